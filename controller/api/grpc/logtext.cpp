/*
 * Renders a protobuf message as log text with credential strings emptied and long content cut.
 * logText asks a cached check on the message type whether anything could change; if so it scrubs a
 * copy, otherwise it prints the message directly. The scrub walks the set fields by reflection and
 * descends into submessages whose type passes the same check. Check and walk both rely on
 * TouchesField, so they agree on which fields matter.
 */
#include "controller/api/grpc/logtext.hpp"

#include <array>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <google/protobuf/descriptor.h>

#include "utils/format.hpp"

namespace torvane::grpcapi {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Matching is on the whole, case-sensitive field name, so a credential field under a new name has
// to be added here to be emptied.
constexpr std::array<std::string_view, 8> kCredentialFields = {
    "access_token", "refresh_token", "flow_token", "code", "secret", "qr_png", "totp_secret", "totp_qr_png"};

bool IsContentField(const FieldDescriptor* f) {
  return f->name() == "content" && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
}

// Bytes fields share CPPTYPE_STRING and are covered too; a number or enum named code is left as it
// is.
bool TouchesField(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && (isCredentialField(f->name()) || IsContentField(f));
}

// Whether a message of this type can hold a field that the scrub changes.
// Types are few and fixed, so the answer is cached per descriptor.
bool NeedsScrubUncached(const Descriptor* d, std::unordered_set<const Descriptor*>& seen) {
  if (!seen.insert(d).second) return false;  // recursive types: answered by the first visit
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (TouchesField(f)) return true;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && NeedsScrubUncached(f->message_type(), seen)) return true;
  }
  return false;
}

bool NeedsScrub(const Descriptor* d) {
  static std::shared_mutex mu;
  static std::unordered_map<const Descriptor*, bool> cache;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(d); it != cache.end()) return it->second;
  }
  // No lock is held during the walk, so two threads may work out the same type; emplace keeps the
  // first entry, and the answers are equal.
  std::unordered_set<const Descriptor*> seen;
  bool needs = NeedsScrubUncached(d, seen);
  std::unique_lock lock(mu);
  // Only the answer for d is stored. A nested type's false may just mean that it led back to a
  // type still being visited.
  cache.emplace(d, needs);
  return needs;
}

// Needs text longer than kLoggedContentBytes, since text[cut] is read at that index. With
// three-byte characters, index 512 is the last byte of one, so cut backs off to 510, where that
// character starts.
std::string CutContent(const std::string& text) {
  size_t cut = kLoggedContentBytes;
  // Back off to a code-point boundary so that the cut text stays UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return util::Sprintf("%s... (%d bytes)", text.substr(0, cut), text.size());
}

void ScrubString(Message* m, const Reflection* r, const FieldDescriptor* f) {
  bool credential = isCredentialField(f->name());
  if (f->is_repeated()) {
    for (int i = 0, n = r->FieldSize(*m, f); i < n; ++i) {
      if (credential) r->SetRepeatedString(m, f, i, std::string());
      else if (std::string v = r->GetRepeatedString(*m, f, i); v.size() > kLoggedContentBytes)
        r->SetRepeatedString(m, f, i, CutContent(v));
    }
    return;
  }
  if (credential) {
    r->SetString(m, f, std::string());
    return;
  }
  // v may refer to scratch, so scratch has to outlive it.
  std::string scratch;
  const std::string& v = r->GetStringReference(*m, f, &scratch);
  if (v.size() > kLoggedContentBytes) r->SetString(m, f, CutContent(v));
}

}  // namespace

bool isCredentialField(std::string_view name) {
  for (auto c : kCredentialFields)
    if (c == name) return true;
  return false;
}

void scrubForLog(Message* msg) {
  if (!msg || !NeedsScrub(msg->GetDescriptor())) return;
  const Reflection* r = msg->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Only set fields are listed, so MutableMessage below never creates a submessage that was
  // absent.
  r->ListFields(*msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (TouchesField(f)) {
      ScrubString(msg, r, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && NeedsScrub(f->message_type())) {
      if (f->is_repeated()) {  // map fields too: their entries are messages here
        for (int i = 0, n = r->FieldSize(*msg, f); i < n; ++i) scrubForLog(r->MutableRepeatedMessage(msg, f, i));
      } else {
        scrubForLog(r->MutableMessage(msg, f));
      }
    }
  }
}

std::string logText(const Message& msg) {
  if (!NeedsScrub(msg.GetDescriptor())) return msg.ShortDebugString();
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  scrubForLog(copy.get());
  return copy->ShortDebugString();
}

}  // namespace torvane::grpcapi
