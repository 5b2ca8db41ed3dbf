// Stand-in (see device_store.hpp).
#include "controller/server/device_store.hpp"
