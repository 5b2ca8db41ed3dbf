// The registered schema against the published shape: files, counts, the
// position of messages, their fields, presence, JSON names, reserved items,
// map entries, rules and the method table of the service.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "proto/master/enum_name.hpp"
#include "proto/master/master.pb.h"
#include "proto/master/message.pb.h"
#include "proto/master/methods.hpp"

namespace torvane::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The lookup goes by the exact path the file was registered under. The generated pool owns the
// descriptor, so callers keep the plain pointer and free nothing.
const FileDescriptor* MessageFile() {
  return DescriptorPool::generated_pool()->FindFileByName("proto/master/message.proto");
}

// Uses EXPECT_NE because the ASSERT macros need a function that returns void. An unknown name
// therefore marks the test as failed and still returns null, and the table loops below skip that
// row and go on with the next.
const Descriptor* Msg(const std::string& full_name) {
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(d, nullptr) << full_name;
  return d;
}

// Every message of the file in flattened order: top-level first, each followed
// by what it nests, depth first.
void Collect(const Descriptor* d, std::vector<const Descriptor*>* out) {
  // Pushing the message before its nested types is what gives the flattened order. MapEntries
  // compares against a list in this order, so swapping the two steps would break it.
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}
// The result also holds the entry types that protobuf creates for map fields, since they are
// registered as nested messages. Tests that want declared messages alone have to filter on the
// map_entry option.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> out;
  const FileDescriptor* f = MessageFile();
  for (int i = 0; i < f->message_type_count(); ++i) Collect(f->message_type(i), &out);
  return out;
}

// Gives the position of a message in its file, outermost index first. The walk runs from the
// inside out, so each index goes in at the front: for master.LogParser.Info.DevicesEntry it meets
// 0, then 19, then 27, and returns {27, 19, 0}.
std::vector<int> IndexPath(const Descriptor* d) {
  std::vector<int> path;
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

std::string TypeText(const FieldDescriptor* f) {
  // A map field has type TYPE_MESSAGE and points at its entry type, so this check must come before
  // the switch. Without it the devices field of master.LogParser.Info would read as
  // master.LogParser.Info.DevicesEntry instead of map<string, string>. The recursion lets a map
  // value be a message, as in map<string, master.AuditTagCounts>.
  if (f->is_map()) {
    return "map<" + TypeText(f->message_type()->map_key()) + ", " +
           TypeText(f->message_type()->map_value()) + ">";
  }
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return f->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return f->enum_type()->full_name();
    default:
      // Scalar types print under their schema keyword, such as string, int64 or bytes.
      return f->type_name();
  }
}

// The fields of a message in declaration order, written as in a schema file.
std::string Signature(const Descriptor* d) {
  std::string out;
  // field(i) goes by declaration order, not by field number. In master.User.Info, account_id = 14
  // therefore stands second, right after username = 1.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!out.empty()) out += "; ";
    // Descriptors report map fields as repeated too, yet a schema file writes them without that
    // word, so maps are left out here.
    if (f->is_repeated() && !f->is_map()) out += "repeated ";
    // True for fields written with the optional keyword. A plain proto3 field gets no label in the
    // text.
    if (f->has_optional_keyword()) out += "optional ";
    out += TypeText(f) + " " + f->name() + " = " + std::to_string(f->number());
  }
  return out;
}

// Recomputes the default JSON name of a field without asking the library. Underscores are dropped
// and the character after one is raised, so quor_node_id becomes quorNodeId and a name without
// underscores comes out unchanged.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values, which a plain char may hold.
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

TEST(SchemaFiles, RegisteredByPathWithTheirImports) {
  const FileDescriptor* message = MessageFile();
  const FileDescriptor* master =
      DescriptorPool::generated_pool()->FindFileByName("proto/master/master.proto");
  // Both lookups return null for an unregistered path, and the checks below dereference the
  // results, so these two must stop the test rather than just record a failure.
  ASSERT_NE(message, nullptr);
  ASSERT_NE(master, nullptr);

  EXPECT_EQ(message->package(), "master");
  EXPECT_EQ(message->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The count is asserted first because dependency(0) is valid only if there is at least one
  // import.
  ASSERT_EQ(message->dependency_count(), 1);
  EXPECT_EQ(message->dependency(0)->name(), "buf/validate/validate.proto");
  EXPECT_EQ(message->service_count(), 0);
  EXPECT_EQ(message->extension_count(), 0);
  EXPECT_EQ(message->enum_type_count(), 0);

  EXPECT_EQ(master->package(), "master");
  EXPECT_EQ(master->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(master->dependency_count(), 1);
  // Comparing pointers is enough, since the pool holds a single descriptor per registered file.
  // The service file imports the very descriptor that MessageFile found.
  EXPECT_EQ(master->dependency(0), message);
  // The service file declares no types of its own, so the messages its RPCs use have to come from
  // its one import.
  EXPECT_EQ(master->message_type_count(), 0);
  EXPECT_EQ(master->enum_type_count(), 0);
  EXPECT_EQ(master->extension_count(), 0);
  ASSERT_EQ(master->service_count(), 1);
  EXPECT_EQ(master->service(0)->full_name(), "master.TorvaneMaster");
  // Finding the service by name must lead to the same object as reaching it through its file.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindServiceByName("master.TorvaneMaster"),
            master->service(0));

  // The rules file is registered once, under its import path only.
  const FileDescriptor* rules = message->dependency(0);
  EXPECT_EQ(rules->package(), "buf.validate");
  EXPECT_EQ(rules->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("proto/buf/validate/validate.proto"),
            nullptr);
  // RuleText reads field rules through this extension. Its number is part of the encoded options,
  // so a rules file with another number would not read the options stored in the message file.
  const FieldDescriptor* ext =
      DescriptorPool::generated_pool()->FindExtensionByName("buf.validate.field");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 1159);
  EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.FieldOptions");
}

TEST(SchemaFiles, CountsOfMessagesAndEnums) {
  const FileDescriptor* f = MessageFile();
  // The top-level count comes straight from the file, while the loop fills in the other three.
  // Each nested type falls into exactly one of two groups: map entries or declared messages.
  int top = f->message_type_count(), nested = 0, entries = 0, enums = 0;
  for (const Descriptor* d : AllMessages()) {
    // Enums are added before top-level messages are skipped, because User is itself top-level and
    // would otherwise lose its six.
    enums += d->enum_type_count();
    if (d->containing_type() == nullptr) continue;
    (d->options().map_entry() ? entries : nested)++;
  }
  EXPECT_EQ(top, 108);
  EXPECT_EQ(nested, 232);
  EXPECT_EQ(entries, 17);
  // 108 top-level messages, 232 nested ones and 17 map entries make 357, the number of descriptors
  // AllMessages returns.
  EXPECT_EQ(top + nested + entries, 357);
  EXPECT_EQ(enums, 6);
  // The whole file holds six enums and User holds six, so together the two checks show that no
  // other message declares one.
  EXPECT_EQ(Msg("master.User")->enum_type_count(), 6);

  // Namespace sizes at all depths, map entries included.
  auto count_below = [](const Descriptor* d) {
    std::vector<const Descriptor*> all;
    Collect(d, &all);
    // Collect pushes the starting message as well, so one is taken off to count what lies below
    // it.
    return static_cast<int>(all.size()) - 1;
  };
  // The count covers every depth. BucketAndMeasurement has index 24, which makes 25 messages
  // directly inside LogParser, and the DevicesEntry inside Info brings the total to 26.
  EXPECT_EQ(count_below(Msg("master.LogParser")), 26);
  EXPECT_EQ(count_below(Msg("master.LogAudit")), 31);
  EXPECT_EQ(count_below(Msg("master.SA")), 51);
  EXPECT_EQ(count_below(Msg("master.Home")), 31);
  EXPECT_EQ(count_below(Msg("master.AlertResponse")), 30);
  EXPECT_EQ(count_below(Msg("master.Device")), 7);
  EXPECT_EQ(count_below(Msg("master.DeviceGroup")), 8);
  EXPECT_EQ(count_below(Msg("master.User")), 48);
}

// Pins where messages stand in the file, which the name lookups elsewhere cannot notice. A message
// inserted ahead of master.Version would move it from 21 to 22 and shift the first index of
// everything after it, so new top-level messages belong at the end if these paths are to hold.
TEST(SchemaFiles, IndexPaths) {
  const struct {
    const char* name;
    // One index per nesting level, as IndexPath builds it. The last row, {107}, is the final one
    // of the 108 top-level messages.
    std::vector<int> path;
  } cases[] = {
      {"master.Empty", {0}},
      {"master.ViewerGroup", {1}},
      {"master.ViewerGroupMembersResponse", {6}},
      {"master.NetworkScopeRoot", {7}},
      {"master.ServiceNodeId", {11}},
      {"master.FetchScriptResponse", {20}},
      {"master.Version", {21}},
      {"master.Device", {22}},
      {"master.DeviceGroup.GroupMembers", {23, 7}},
      {"master.Auth.Tokens", {24, 0}},
      {"master.User.SetPasswordRequest", {25, 0}},
      {"master.User.FlowInitRequest", {25, 9}},
      {"master.User.BindPhone", {25, 39}},
      {"master.User.RoleInRoot", {25, 40}},
      {"master.User.RenameRequest", {25, 47}},
      {"master.Email.CodeResult", {26, 1}},
      {"master.LogParser.Info", {27, 19}},
      {"master.LogParser.Info.DevicesEntry", {27, 19, 0}},
      {"master.LogParser.BucketAndMeasurement", {27, 24}},
      {"master.TimeRange", {28}},
      {"master.LogAudit.Syslog.ListElement", {29, 0, 1}},
      {"master.LogAudit.Application.IsEventExistedResponse", {29, 1, 13}},
      {"master.Filter", {30}},
      {"master.SA.AssetList", {31, 2}},
      {"master.SA.InternetBehaviorFilter", {31, 50}},
      {"master.Home.DiskDetail", {32, 30}},
      {"master.AlertResponse.UserEvent", {33, 21}},
      {"master.EvPage", {34}},
      {"master.EvIncidentExportRequest", {46}},
      {"master.EvDeliveryList", {64}},
      {"master.AuditRow", {65}},
      {"master.AuditSavedID", {78}},
      {"master.LogRow", {79}},
      {"master.ScanRow", {90}},
      {"master.SaKeyCount", {98}},
      {"master.SaExportResult", {107}},
  };
  for (const auto& c : cases) {
    const Descriptor* d = Msg(c.name);
    // Msg has already recorded the failure. Going on would add a second, misleading one, because
    // IndexPath turns null into an empty path.
    if (d == nullptr) continue;
    EXPECT_EQ(IndexPath(d), c.path) << c.name;
  }
}

// Compares whole messages as one text, so a changed type, name, number, label or order in a listed
// message fails, and so does an added or removed field.
TEST(SchemaFiles, FieldsInDeclarationOrder) {
  const struct {
    const char* name;
    // Written in the format of Signature: label, type, name and number, joined by semicolons. The
    // text is empty for a message without fields, such as master.SA, which serves as a namespace
    // for nested messages. Names are compared letter by letter, so attact_type has to stay as the
    // schema spells it.
    const char* fields;
  } cases[] = {
      {"master.Empty", ""},
      {"master.SA", ""},
      {"master.Version", "string version = 1; bool rename = 2; bool auto_signup = 3"},
      {"master.Auth.Tokens", "string access_token = 1; string refresh_token = 2"},
      {"master.User.FlowInitRequest",
       "master.User.LoginMethod method = 1; string username = 2; master.User.Phone phone = 3; "
       "string email = 4; string device_id = 5; int32 device_category = 6; int32 device_type = 7; "
       "string device_os = 8; int32 device_language = 9; string device_name = 10; "
       "string device_model = 11; string device_serial = 12; string device_version = 13"},
      {"master.User.FlowResult",
       "master.User.FlowState state = 1; string access_token = 2; string refresh_token = 3; "
       "string flow_token = 4; bool account_created = 5; "
       "repeated master.User.FlowMfaMethodInfo available_mfa_methods = 6; "
       "repeated master.User.MfaMethod available_setup_methods = 7"},
      {"master.User.Info",
       "string username = 1; string account_id = 14; bool need_mfa = 2; bool can_update_name = 15; "
       "bool is_super_admin = 3; repeated string accesses = 4; string role = 5; string email = 6; "
       "bool totp = 7; bool mfa_enabled = 8; master.User.Phone phone = 9; bool apple = 10; "
       "bool google = 11; bool wechat = 12; int32 passkey_count = 13; bool has_password = 16; "
       "string active_root_id = 17; repeated master.NetworkScopeRoot roots = 18; "
       "string active_root_role = 19"},
      {"master.EvRuleListRequest",
       "string keyword = 1; optional bool enable = 2; string service = 3; string scope = 4; "
       "string devices = 5; string node_id = 6; bool include_quor_bound = 7; "
       "master.EvPage page = 8; repeated string items = 9"},
      {"master.EvContactGroup",
       "string group_id = 1; string name = 2; map<string, string> to = 3; "
       "map<string, string> cc = 4; string root_id = 9; bool can_update = 5; bool can_delete = 6; "
       "string service = 7; string root_name = 8"},
      {"master.AuditAggregateResult",
       "map<string, int64> by_level = 1; map<string, int64> events_by_type = 2; "
       "map<string, int64> alarms_by_type = 3; map<string, master.AuditTagCounts> by_tag = 4; "
       "repeated master.AuditTrendBucket trend = 5"},
      {"master.SaDetectionSeries", "string name = 1; repeated int64 daily = 2"},
      {"master.SA.NetworkAttackAlertData",
       "string threat_type = 1; string attact_type = 2; string attack_type_item = 3; "
       "string threat_name = 4; string severity_level = 5; string alert_time = 6; "
       "string source_security_domain = 7; string destination_security_domain = 8; "
       "string source_ip = 9; string source_port = 10; string destination_ip = 11; "
       "string destination_port = 12; string application = 13; string protocol = 14; "
       "string file = 15"},
      {"master.SA.AlertAssetResponse",
       "repeated master.SA.AlertAsset data = 1; int32 total = 2; int64 current = 3"},
      {"master.Home.BasicInfo",
       "string device_name = 1; string device_type = 2; string location = 3; "
       "repeated string groups = 4; string device_status = 5; string service_status = 6; "
       "int64 uptime = 7; string device_ip = 8; string device_id = 9; bool installed = 11; "
       "bool need_update = 12; string version = 13; bool snmp_sub_device = 14; "
       "string node_state = 15; bool task_running = 16; bool auto_upgrade = 17; "
       "bool auto_upgrade_held = 18; bool ever_installed = 19; bool request_ended = 20; "
       "string request_status = 21; string task_id = 22; string pending_reason = 23"},
      {"master.AlertResponse.NotifyRule",
       "string rule_name = 1; bool enable = 2; string min_rank = 3; repeated string send_on = 4; "
       "string cooldown = 5; repeated string recipients = 6; string create_time = 7; "
       "string update_time = 8; string original_name = 10; repeated string dev_ids = 11; "
       "optional bool no_devices = 15; repeated master.AlertResponse.DeviceRef devices = 12; "
       "string rate_limit = 9; string root_id = 13; string owner_account_id = 14"},
      {"master.LogAudit.Application.Event",
       "string event_id = 1; string app_name = 2; string log_name = 3; string event_name = 4; "
       "map<string, master.LogAudit.Application.EventTagValues> tags = 5; "
       "master.TimeRange time_range = 6; int64 create_time = 7"},
      {"master.LogParser.Info",
       "string parser_id = 2; string bucket = 3; string measurement = 4; string log_path = 5; "
       "repeated string patterns = 6; map<string, string> devices = 7; int32 state = 9; "
       "string time_stamp = 10"},
      {"master.DeviceGroup.ID", "string group_id = 2; int64 start = 3; int64 stop = 4"},
      {"master.FetchScriptResponse", "bytes content = 1; string content_type = 2"},
      {"master.User.UpdateRequest",
       "string account_id = 1; optional master.User.Role role = 2; optional bool mfa_enabled = 3; "
       "optional string password = 4; repeated string root_ids = 5; "
       "repeated string remove_root_ids = 6; repeated master.User.RoleInRoot roles = 7"},
      {"master.User.ManagedInfo",
       "string account_id = 1; string username = 2; string email = 3; bool totp = 4; "
       "bool mfa_enabled = 5; int64 created_at = 7; bool can_update = 8; bool can_delete = 9; "
       "bool can_change_role = 10; bool is_super_admin = 11; master.User.Phone phone = 12; "
       "bool apple = 13; bool google = 14; bool wechat = 15; int32 passkey_count = 16; "
       "bool has_password = 17; repeated master.User.RoleInRoot roles = 18"},
  };
  for (const auto& c : cases) {
    const Descriptor* d = Msg(c.name);
    // Signature dereferences its argument at once, so a missing message must be skipped here.
    if (d == nullptr) continue;
    EXPECT_EQ(Signature(d), c.fields) << c.name;
  }
}

TEST(SchemaFiles, JsonNamesArePlainLowerCamel) {
  int fields = 0;
  for (const Descriptor* d : AllMessages()) {
    // The field counter moves on with the index, so it adds up over all messages and feeds the
    // lower bound checked after the loops.
    for (int i = 0; i < d->field_count(); ++i, ++fields) {
      const FieldDescriptor* f = d->field(i);
      // True only if the schema writes a json_name option itself. Without one, the library derives
      // the name, and the next check compares that with LowerCamel.
      EXPECT_FALSE(f->has_json_name()) << f->full_name() << " declares a JSON name";
      EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << f->full_name();
    }
  }
  // Guards against a walk that finds nothing: with no messages or fields the loops above would
  // pass without checking a single name.
  EXPECT_GT(fields, 1000);
  // Pins literal results next to the computed ones, so a mistake in LowerCamel cannot hide behind
  // the same mistake elsewhere.
  EXPECT_EQ(Msg("master.ServiceNodeRecord")->FindFieldByName("quor_node_id")->json_name(),
            "quorNodeId");
  EXPECT_EQ(Msg("master.SA.AssetList")->FindFieldByName("in")->json_name(), "in");
}

// Presence decides whether a reader can tell an unset field from one set to its default. For a
// plain proto3 bool, false and absent look the same; with optional they differ, so adding or
// dropping that keyword changes what receivers can see.
TEST(SchemaFiles, PresenceOnlyWhereDeclaredOptional) {
  std::set<std::string> optional_fields, messages_with_optional;
  for (const Descriptor* d : AllMessages()) {
    // The compiler wraps each proto3 optional field in a synthetic oneof, which this count leaves
    // out. Zero therefore means that the schema declares no oneof of its own, while optional
    // fields may still exist.
    EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->has_optional_keyword()) {
        optional_fields.insert(f->full_name());
        messages_with_optional.insert(d->full_name());
        // Asserted because the next line dereferences the oneof. Its name is the field name with a
        // leading underscore, so enable sits in _enable.
        ASSERT_NE(f->containing_oneof(), nullptr);
        EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
      }
      // Only message fields and the optional ones track presence.
      const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
      // Repeated and map fields have no presence, singular messages do, and other singular fields
      // have it only with optional. In master.EvRuleListRequest that gives true for enable and
      // page, and false for include_quor_bound and items.
      EXPECT_EQ(f->has_presence(), !f->is_repeated() && (message || f->has_optional_keyword()))
          << f->full_name();
    }
  }
  // The set must match exactly, so a new optional field has to be added here as well. The eight
  // fields belong to five messages, three of them to UpdateRequest alone, which explains the next
  // count.
  EXPECT_EQ(optional_fields,
            (std::set<std::string>{"master.EvRuleListRequest.enable",
                                   "master.AlertResponse.NotifyRule.no_devices",
                                   "master.AlertResponse.EventListRequest.builtin",
                                   "master.AlertResponse.EventListRequest.enable",
                                   "master.ServiceNodeStatusListRequest.online",
                                   "master.User.UpdateRequest.role",
                                   "master.User.UpdateRequest.mfa_enabled",
                                   "master.User.UpdateRequest.password"}));
  EXPECT_EQ(messages_with_optional.size(), 5u);
}

TEST(SchemaFiles, ReservedNumbersAndNames) {
  struct Reserved {
    std::vector<std::pair<int, int>> ranges;  // [start, end)
    std::vector<std::string> names;
    bool operator==(const Reserved&) const = default;
  };
  // Ranges are kept as the schema writes them and are not merged. InfoOnDevice reserves 8, 9, 10
  // and 11 one by one and yields four ranges; the same numbers written as a single span would
  // yield {8, 12} and fail the comparison.
  const std::map<std::string, Reserved> want = {
      {"master.LogParser.InfoOnDevice", {{{8, 9}, {9, 10}, {10, 11}, {11, 12}}, {}}},
      {"master.LogParser.DefaultLog", {{{2, 3}}, {"devices"}}},
      {"master.Home.BasicInfo", {{{10, 11}}, {}}},
      {"master.AlertResponse.NotifyHistory", {{{13, 14}, {14, 15}}, {}}},
      {"master.ServiceNodeStatusInfo", {{{4, 5}, {5, 6}, {6, 7}}, {}}},
      {"master.ServiceNodeStatusListRequest", {{{3, 4}}, {}}},
      {"master.User.ListRequest", {{{7, 8}}, {"role_less_only"}}},
      {"master.User.ManagedInfo", {{{6, 7}}, {"role"}}},
  };
  std::map<std::string, Reserved> got;
  for (const Descriptor* d : AllMessages()) {
    // The subscript below creates a map entry on first use, so messages that reserve nothing must
    // be skipped first. Otherwise they would add empty records and the maps could not be equal.
    if (d->reserved_range_count() == 0 && d->reserved_name_count() == 0) continue;
    Reserved& r = got[d->full_name()];
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      r.ranges.emplace_back(d->reserved_range(i)->start, d->reserved_range(i)->end);
    }
    for (int i = 0; i < d->reserved_name_count(); ++i) r.names.push_back(d->reserved_name(i));
  }
  // Compares the complete maps, so a reservation in a message that is not listed fails too, as
  // does one that was removed.
  EXPECT_TRUE(got == want);
  for (const auto& [name, r] : got) {
    for (const auto& [start, end] : r.ranges) {
      // A reserved number must not come back as a field, because data written with the old meaning
      // would then be read as the new field. The end is exclusive: {13, 14} checks 13 alone.
      for (int n = start; n < end; ++n) EXPECT_EQ(Msg(name)->FindFieldByNumber(n), nullptr);
    }
  }

  // Role keeps number 1 and the name ROLE_ADMIN out of use. EnumsOfUser below accordingly goes
  // from 0 straight to 2.
  const EnumDescriptor* role = Msg("master.User")->FindEnumTypeByName("Role");
  ASSERT_NE(role, nullptr);
  ASSERT_EQ(role->reserved_range_count(), 1);
  EXPECT_EQ(role->reserved_range(0)->start, 1);
  EXPECT_EQ(role->reserved_range(0)->end, 1);  // enum ranges are inclusive
  ASSERT_EQ(role->reserved_name_count(), 1);
  EXPECT_EQ(role->reserved_name(0), "ROLE_ADMIN");
}

TEST(SchemaFiles, MapEntries) {
  std::vector<std::string> entries;
  for (const Descriptor* d : AllMessages()) {
    // Checks the entry types behind the map fields; the option is what tells them from declared
    // messages.
    if (!d->options().map_entry()) continue;
    entries.push_back(d->full_name());
    // Stops before field(0) and field(1) are read if the entry does not have its two fields.
    ASSERT_EQ(d->field_count(), 2);
    EXPECT_EQ(d->field(0)->name(), "key");
    EXPECT_EQ(d->field(0)->number(), 1);
    // Keys are strings in every map of the file. The value type is left unchecked here because it
    // varies between maps, for example string, int64 or a message.
    EXPECT_EQ(d->field(0)->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(d->field(1)->name(), "value");
    EXPECT_EQ(d->field(1)->number(), 2);
  }
  // Listed in the order of AllMessages, so a map field that moves in the file changes this list.
  // The names derive from the fields, events_by_type giving EventsByTypeEntry, so renaming a map
  // field shows up here as well. The 17 names agree with the entry count in
  // CountsOfMessagesAndEnums.
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "master.LogParser.Info.DevicesEntry",
                         "master.LogAudit.Application.Event.TagsEntry",
                         "master.AlertResponse.UserExpression.TagsEntry",
                         "master.EvLevelFrom.MappingEntry",
                         "master.EvIncident.GroupEntry",
                         "master.EvIncident.DetailEntry",
                         "master.EvContactGroup.ToEntry",
                         "master.EvContactGroup.CcEntry",
                         "master.AuditRow.TagsEntry",
                         "master.AuditQueryRequest.TagsEntry",
                         "master.AuditAggregateResult.ByLevelEntry",
                         "master.AuditAggregateResult.EventsByTypeEntry",
                         "master.AuditAggregateResult.AlarmsByTypeEntry",
                         "master.AuditAggregateResult.ByTagEntry",
                         "master.AuditTagCounts.CountsEntry",
                         "master.LogRow.FieldsEntry",
                         "master.LogParserField.LabelEntry",
                     }));
}

TEST(SchemaFiles, EnumsOfUser) {
  const Descriptor* user = Msg("master.User");
  // Enums and their values are matched by position, so the rows must follow the declaration order
  // of the schema. Position and number can differ: in Role, the value at position 1 is ROLE_VIEWER
  // with number 2.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, int>> values;
  } want[] = {
      {"PasswordVerifyMethod",
       {{"PASSWORD_VERIFY_UNSPECIFIED", 0}, {"PASSWORD_VERIFY_OLD_PASSWORD", 1},
        {"PASSWORD_VERIFY_EMAIL", 2}, {"PASSWORD_VERIFY_SMS", 3}}},
      {"PasswordResetInitState",
       {{"PASSWORD_RESET_INIT_UNSPECIFIED", 0}, {"PASSWORD_RESET_INIT_METHOD_REQUIRED", 1},
        {"PASSWORD_RESET_INIT_NO_RECOVERY", 2}}},
      {"LoginMethod",
       {{"LOGIN_METHOD_UNSPECIFIED", 0}, {"LOGIN_METHOD_USERNAME_PASSWORD", 1},
        {"LOGIN_METHOD_PHONE_PASSWORD", 2}, {"LOGIN_METHOD_EMAIL_PASSWORD", 3},
        {"LOGIN_METHOD_PHONE_CODE", 4}, {"LOGIN_METHOD_EMAIL_CODE", 5},
        {"LOGIN_METHOD_WECHAT", 6}, {"LOGIN_METHOD_APPLE", 7}, {"LOGIN_METHOD_GOOGLE", 8},
        {"LOGIN_METHOD_PASSKEY", 9}}},
      {"MfaMethod",
       {{"MFA_METHOD_UNSPECIFIED", 0}, {"MFA_METHOD_TOTP", 1}, {"MFA_METHOD_EMAIL", 2},
        {"MFA_METHOD_SMS", 3}}},
      {"FlowState",
       {{"FLOW_STATE_UNSPECIFIED", 0}, {"FLOW_STATE_AUTHENTICATED", 1},
        {"FLOW_STATE_MFA_VERIFY", 2}, {"FLOW_STATE_MFA_SETUP", 3},
        {"FLOW_STATE_CHALLENGE_REQUIRED", 4}, {"FLOW_STATE_VERIFY_REQUIRED", 5}}},
      {"Role",
       {{"ROLE_UNSPECIFIED", 0}, {"ROLE_VIEWER", 2}, {"ROLE_NETWORK_ADMIN", 3},
        {"ROLE_SERVICE_ADMIN", 4}, {"ROLE_UNASSIGNED", 5}}},
  };
  // Equal sizes keep want[i] inside the table in the loop below.
  ASSERT_EQ(user->enum_type_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < user->enum_type_count(); ++i) {
    const EnumDescriptor* e = user->enum_type(i);
    EXPECT_EQ(e->name(), want[i].name);
    // Does the same for values[j], and catches a value added to the schema but not to this table.
    ASSERT_EQ(e->value_count(), static_cast<int>(want[i].values.size())) << e->name();
    for (int j = 0; j < e->value_count(); ++j) {
      EXPECT_EQ(e->value(j)->name(), want[i].values[j].first);
      EXPECT_EQ(e->value(j)->number(), want[i].values[j].second);
    }
  }
}

TEST(EnumName, DeclaredNameOrDecimalNumber) {
  EXPECT_EQ(EnumName(master::User_LoginMethod_LOGIN_METHOD_EMAIL_CODE), "LOGIN_METHOD_EMAIL_CODE");
  // LoginMethod declares 0 to 9, so neither 12 nor -3 has a name and both print as decimal text.
  EXPECT_EQ(EnumName(static_cast<master::User_LoginMethod>(12)), "12");
  EXPECT_EQ(EnumName(static_cast<master::User_LoginMethod>(-3)), "-3");
  EXPECT_EQ(EnumName(static_cast<master::User_Role>(1)), "1");  // reserved, not declared
  EXPECT_EQ(EnumName(master::User_MfaMethod_MFA_METHOD_UNSPECIFIED), "MFA_METHOD_UNSPECIFIED");

  // A number decoded from the wire keeps its value and prints as a number.
  master::User_FlowInitRequest request;
  // The method field arrives holding 12, which LoginMethod does not declare. Proto3 enums are
  // open, so parsing succeeds and method() returns 12 instead of falling back to
  // LOGIN_METHOD_UNSPECIFIED.
  ASSERT_TRUE(request.ParseFromString(std::string("\x08\x0c", 2)));
  EXPECT_EQ(EnumName(request.method()), "12");

  master::User_MfaMethod method;
  // The generated parser takes the full declared value name, so the short form SMS is refused two
  // lines further down.
  ASSERT_TRUE(master::User_MfaMethod_Parse("MFA_METHOD_SMS", &method));
  EXPECT_EQ(method, master::User_MfaMethod_MFA_METHOD_SMS);
  EXPECT_FALSE(master::User_MfaMethod_Parse("SMS", &method));
}

// The rules attached to fields: a sample of every kind, and how many fields
// carry each kind.
std::string RuleText(const FieldDescriptor* f) {
  // An empty text stands for a field without rules, and the counting loop below relies on that.
  // The check comes first because GetExtension would return a default object for an absent
  // extension, hiding the difference.
  if (!f->options().HasExtension(buf::validate::field)) return "";
  const buf::validate::FieldRules& r = f->options().GetExtension(buf::validate::field);
  std::string out;
  // Puts a comma between parts but not before the first. The order of the calls below fixes the
  // order of the text, and the counting loop takes its first word as the kind, so reordering them
  // would change the counts.
  auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
  if (r.required()) add("required");
  if (r.has_string()) {
    const auto& s = r.string();
    // Tests whether a bound is set, not whether it is nonzero. That is how a lower bound of 0
    // still appears in the int32 branch, as gte 0.
    if (s.has_min_len()) add("min_len " + std::to_string(s.min_len()));
    if (s.has_max_len()) add("max_len " + std::to_string(s.max_len()));
    if (s.has_email()) add(s.email() ? "email" : "email false");
    // The allowed values are joined by blanks into one part, giving for example "in enabled
    // disabled".
    if (s.in_size() > 0) {
      std::string in;
      for (const auto& v : s.in()) in += (in.empty() ? "" : " ") + v;
      add("in " + in);
    }
  }
  if (r.has_int32()) {
    if (r.int32().has_gte()) add("gte " + std::to_string(r.int32().gte()));
    if (r.int32().has_lte()) add("lte " + std::to_string(r.int32().lte()));
  }
  // A rule kind shows up in the text only through a branch in this function, so a new kind needs
  // one before the table and the counts below can see it.
  if (r.has_enum_() && r.enum_().has_defined_only()) add("defined_only");
  if (r.has_repeated() && r.repeated().has_min_items()) {
    add("min_items " + std::to_string(r.repeated().min_items()));
  }
  return out;
}

TEST(SchemaRules, AttachedToFields) {
  // Rules belong to a single field, not to its name or type, so similar fields can differ.
  // time_range is required in ListRequest but free in Event, and agg_window has a lower bound
  // under Home but none under SA. An empty text asserts that the field carries no rule.
  const struct {
    const char* field;
    const char* rules;
  } cases[] = {
      {"master.Auth.Tokens.access_token", "min_len 1"},
      {"master.User.PasswordResetCompleteRequest.new_password", "min_len 6, max_len 128"},
      {"master.User.PasswordResetCompleteRequest.flow_token", "min_len 1"},
      {"master.User.Phone.number", "min_len 1"},
      {"master.User.BindPhone.phone", ""},
      {"master.User.FlowInitRequest.username", ""},
      {"master.Email.SendCode.email", "email"},
      {"master.User.BindEmail.email", "email"},
      {"master.EvRuleListRequest.enable", ""},
      {"master.TimeRange.time_type", "in time selfDefine threeDay oneWeek oneMonth"},
      {"master.LogParser.UpdateStatus.status", "in enabled disabled"},
      {"master.LogParser.Creation.bucket", "min_len 1, max_len 64"},
      {"master.LogParser.Creation.patterns", "min_items 1"},
      {"master.LogParser.AddDevices.devices", ""},
      {"master.LogParser.RemoveDevices.devices", "min_items 1"},
      {"master.LogAudit.Application.ListRequest.time_range", "required"},
      {"master.LogAudit.Application.Event.time_range", ""},
      {"master.LogAudit.Application.CreateEvent.event_name", "min_len 2, max_len 36"},
      {"master.SA.AlertEventsRequest.count", "gte 0, lte 1000"},
      {"master.Home.TimeWindow.agg_window", "gte 0"},
      {"master.SA.TimeWindow.agg_window", ""},
      {"master.DeviceGroup.GroupDeviceIDs.group_name", "min_len 2, max_len 36"},
      {"master.DeviceGroup.Info.group_name", ""},
      {"master.Device.RenameRequest.new_name", "min_len 1, max_len 128"},
      {"master.ViewerGroupMembersRequest.account_ids", "min_items 1"},
      {"master.ServiceNodeCreateRequest.ip", "min_len 1"},
      {"master.User.CreateRequest.username", "min_len 2, max_len 64"},
      {"master.User.CreateRequest.role", "defined_only"},
      {"master.User.UpdateRequest.role", ""},
      {"master.User.UpdateRequest.password", "min_len 6, max_len 128"},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(c.field);
    // RuleText dereferences the field, so an unknown name ends the test here.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(RuleText(f), c.rules) << c.field;
  }

  std::map<std::string, int> kinds;
  int ruled = 0, ruled_requests = 0;
  // Collects the input types of the RPCs. Several RPCs share one, such as Empty, and the set keeps
  // each name once. Building it in a lambda that is called on the spot allows the set to be const.
  const std::set<std::string> operation_messages = [] {
    std::set<std::string> s;
    for (const auto& m : kMethods) s.insert(m.request()->full_name());
    return s;
  }();
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const std::string text = RuleText(d->field(i));
      if (text.empty()) continue;
      ++ruled;
      // Counts each field once, under its first rule. "min_len 6, max_len 128" goes to min_len,
      // and a single word such as "required" is taken whole, because find returns npos when there
      // is no blank.
      ++kinds[text.substr(0, text.find(' '))];
      // User.Phone is reached through requests; it counts with them.
      if (operation_messages.count(d->full_name()) || d->full_name() == "master.User.Phone") {
        ++ruled_requests;
      }
    }
  }
  // Counts ruled fields that sit directly in an RPC input type or in User.Phone. Other messages
  // nested in a request count only if they are input types themselves.
  EXPECT_EQ(ruled_requests, 30);
  EXPECT_EQ(ruled, 94);
  // The kinds add up to the total above: 74 + 2 + 3 + 2 + 6 + 6 + 1 = 94. Adding a rule to a field
  // without one changes both this map and that total.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"min_len", 74},
                                                {"email", 2},
                                                {"in", 3},
                                                {"gte", 2},
                                                {"min_items", 6},
                                                {"required", 6},
                                                {"defined_only", 1}}));
}

TEST(SchemaService, MethodTableMatchesTheService) {
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName(std::string(kServiceName));
  ASSERT_NE(service, nullptr);
  // Makes kMethods[i] valid throughout the loop, since the service and the table then have the
  // same length.
  ASSERT_EQ(service->method_count(), static_cast<int>(kMethodCount));
  int empty_requests = 0, empty_replies = 0, with_empty = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const MethodInfo& row = kMethods[i];
    // Method() uses the id as an index into kMethods, so id and position must agree. Together with
    // the name check this also ties the order of methods.def to the order of RPCs in the service.
    EXPECT_EQ(static_cast<int>(row.id), i);
    EXPECT_EQ(row.name, m->name());
    EXPECT_EQ(row.full_name, "/master.TorvaneMaster/" + m->name());
    // The table stores functions that return descriptors. The generated types and the service
    // share one pool, so equal pointers mean the same message type.
    EXPECT_EQ(row.request(), m->input_type()) << m->name();
    EXPECT_EQ(row.reply(), m->output_type()) << m->name();
    // Neither side may stream, so each RPC takes one request and returns one reply.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    const bool req_empty = m->input_type() == master::Empty::descriptor();
    const bool rep_empty = m->output_type() == master::Empty::descriptor();
    empty_requests += req_empty;
    empty_replies += rep_empty;
    // An RPC with Empty on both sides counts once here but in both sums above. The totals 18 + 26
    // - 37 show that seven RPCs are of that sort.
    with_empty += req_empty || rep_empty;
  }
  EXPECT_EQ(empty_requests, 18);
  EXPECT_EQ(empty_replies, 26);
  EXPECT_EQ(with_empty, 37);

  // Pins a sample of RPCs to literal names. The loop above compares the table with the service, so
  // a type changed in both would pass there but fail here.
  const struct {
    MethodId id;
    const char* name;
    const char* request;
    const char* reply;
  } rows[] = {
      {MethodId::kGetMasterVersion, "GetMasterVersion", "master.Empty", "master.Version"},
      {MethodId::kAuthFlowInit, "AuthFlowInit", "master.User.FlowInitRequest",
       "master.User.FlowInitResult"},
      {MethodId::kAuthFlowMfaSetupConfirm, "AuthFlowMfaSetupConfirm", "master.User.FlowMfaRequest",
       "master.User.FlowResult"},
      {MethodId::kAuthFlowMfaVerify, "AuthFlowMfaVerify", "master.User.FlowMfaRequest",
       "master.User.FlowResult"},
      {MethodId::kMFARequirementSet, "MFARequirementSet", "master.User.MFARequest", "master.Empty"},
      {MethodId::kAuthRefreshToken, "AuthRefreshToken", "master.Auth.Tokens", "master.Auth.Tokens"},
      {MethodId::kSendPhoneCode, "SendPhoneCode", "master.User.PhoneSendCodeRequest",
       "master.Email.CodeResult"},
      {MethodId::kEventIncidentResolve, "EventIncidentResolve", "master.EvIncidentID",
       "master.EvIncident"},
      {MethodId::kDeliveryList, "DeliveryList", "master.EvDeliveryListRequest",
       "master.EvDeliveryList"},
      {MethodId::kAuditExport, "AuditExport", "master.AuditCSVRequest", "master.AuditExportResult"},
      {MethodId::kLogParserList, "LogParserList", "master.Empty", "master.LogParsers"},
      {MethodId::kSystemLogConfigSet, "SystemLogConfigSet", "master.SystemLogConfig",
       "master.SystemLogConfig"},
      {MethodId::kScanNow, "ScanNow", "master.ScanNowRequest", "master.ScanNowResult"},
      {MethodId::kSituationExport, "SituationExport", "master.SaExportRequest",
       "master.SaExportResult"},
      {MethodId::kNetworkScopeSetActive, "NetworkScopeSetActive",
       "master.NetworkScopeSetActiveRequest", "master.NetworkScopeSetActiveResponse"},
  };
  for (const auto& r : rows) {
    // Looks the row up by id instead of by loop position, the way other code reaches the table.
    const MethodInfo& m = Method(r.id);
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(m.request()->full_name(), r.request) << r.name;
    EXPECT_EQ(m.reply()->full_name(), r.reply) << r.name;
  }
  // Fixes the enum at its start, near the middle and at its end. The last id is 80 because 81 RPCs
  // count from 0, and an RPC inserted before kEventRuleList would move it away from 40.
  EXPECT_EQ(static_cast<int>(MethodId::kGetMasterVersion), 0);
  EXPECT_EQ(static_cast<int>(MethodId::kEventRuleList), 40);
  EXPECT_EQ(static_cast<int>(MethodId::kNetworkScopeSetActive), 80);
}

}  // namespace
}  // namespace torvane::schema
