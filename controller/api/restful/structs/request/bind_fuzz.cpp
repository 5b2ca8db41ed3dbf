// Any bytes as a REST body, bound into records shaped like the account
// routes' (texts, flags, 32-bit numbers and a nested phone).
#include <cstdint>
#include <string>

#include "controller/api/restful/structs/request/bind.hpp"

using namespace torvane::restful::request;

// The results are dropped, so an input shows something when it makes the binder crash, hang or
// trip a sanitizer. The view carries its own length, as the raw bytes need not end in a zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string method, username, email, device_id;
  std::optional<Phone> phone;
  int32_t category = 0, type = 0, language = 0;
  bool occupied = false, with_token = false;
  const Field flow_init[] = {Text("method", &method),          Text("username", &username),
                             PhoneField("phone", &phone),       Text("email", &email),
                             Text("deviceId", &device_id),      Int32("deviceCategory", &category),
                             Int32("deviceType", &type),        Int32("deviceLanguage", &language)};
  (void)BindJSON(body, flow_init);
  // `email` may still hold text from the first bind, so this one also writes over a target that is
  // already filled.
  const Field send_email[] = {Text("email", &email), Bool("checkOccupied", &occupied), Bool("withToken", &with_token)};
  (void)BindJSON(body, send_email);
  const Field none[] = {Text("passkeyId", &method)};
  (void)BindJSON(body, none);
  return 0;
}
