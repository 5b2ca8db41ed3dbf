// Parts of the identity service's request records that the controller fills
// the same way wherever a request starts.
#pragma once

#include <optional>
#include <string>

#include "hostapi/identity_records.hpp"

namespace torvane::user {

// Category 1, type 1, OS "unknown", language 1: what a flow sends for a request without a device.
quor::DeviceInfo defaultDeviceInfo();
// A phone only with a number.
std::optional<quor::Phone> phoneOf(const std::string& countryCode, const std::string& number);

}  // namespace torvane::user
