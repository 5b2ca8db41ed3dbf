// The NiceMock forms of the identity mocks, in a unit of their own so that
// the three halves of the mocks' code compile side by side.
#include "tests/kit/identity_fake.hpp"

template class ::testing::NiceMock<torvane::testkit::MockInstance>;
template class ::testing::NiceMock<torvane::testkit::MockQuorController>;
