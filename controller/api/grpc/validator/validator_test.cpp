/*
 * Tests a message validator and its e-mail matcher against exact expected results. A table pairs
 * message builders with the full, ordered list of violations wanted; one test runs it through a
 * single factory, and another replays it from eight threads on a fresh one. Further tests pin down
 * the error text, compare the matcher with a regular expression and compile the rules of a whole
 * schema file. A fixture builds descriptors at run time for map values, a recursive type and rules
 * that must be refused. Check is the usual path: it takes a new validator from the factory and
 * returns its violations.
 */
#include "controller/api/grpc/validator/validator.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "proto/master/message.pb.h"
#include "proto/master/methods.hpp"

namespace torvane::validate {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// this namespace and not move into the unnamed one below. Without it a failed EXPECT_EQ would not
// show the three fields in readable form.
void PrintTo(const Violation& v, std::ostream* os) {
  *os << "{" << v.field_path << ", " << v.rule_id << ", " << v.message << "}";
}

namespace {

namespace pb = google::protobuf;

// Appends the whole string n times, so a multi-byte character stays intact; std::string(n, c) can
// only repeat a single byte. Zero or a negative n gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A message of `T` from its text form.
template <class T>
std::shared_ptr<pb::Message> Text(const std::string& text) {
  auto m = std::make_shared<T>();
  // A parse failure marks the test as failed and shows the text, but the message is still
  // returned, so the caller never gets a null pointer.
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// Separates two outcomes: violations are an ordinary result and are returned, while a failed
// Result means that validation itself could not run and fails the test. In that case the empty
// list lets the calling test go on. Callers that expect such a failure have to call Validate
// themselves.
Violations Check(const ValidatorFactory& factory, const pb::Message& m) {
  quor::Result<Violations> r = factory.NewValidator().Validate(m);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : Violations{};
}

// One row of the table: a label for failure output, a builder and the exact violations wanted. An
// empty `want` means the message must pass.
struct Case {
  const char* name;
  // A function rather than a finished message, so nothing is parsed during static initialisation
  // and each call gives a fresh message. The concurrent test relies on this to build its own set.
  std::function<std::shared_ptr<pb::Message>()> make;
  Violations want;
};

using namespace master;  // NOLINT: the cases read better with the schema's own names

// Must stay above kCases: both are initialised at program start in the order they appear, and the
// table copies this string into its rows.
const std::string kMinLen1 = "must be at least 1 characters";

// The order of the violations in a row matters, because the lists are compared element by element.
// The boundary rows come in pairs, one on the limit and one just past it, so a comparison that is
// off by one fails in one of them.
const Case kCases[] = {
    // string.min_len: a text without presence is checked at its zero value.
    {"tokens: both set", [] { return Text<Auth_Tokens>(R"(access_token: "a" refresh_token: "r")"); }, {}},
    {"tokens: refresh empty", [] { return Text<Auth_Tokens>(R"(access_token: "a")"); },
     {{"refresh_token", "string.min_len", kMinLen1}}},
    {"tokens: both empty, in declaration order", [] { return Text<Auth_Tokens>(""); },
     {{"access_token", "string.min_len", kMinLen1}, {"refresh_token", "string.min_len", kMinLen1}}},

    // min_len with max_len, counted in code points.
    {"password: 5", [] { return Text<User_SetPasswordRequest>(R"(password: "12345")"); },
     {{"password", "string.min_len", "must be at least 6 characters"}}},
    {"password: 6", [] { return Text<User_SetPasswordRequest>(R"(password: "123456")"); }, {}},
    {"password: 128", [] {
       auto m = std::make_shared<User_SetPasswordRequest>();
       // The upper limit is inclusive: 128 characters pass, and 129 in the next row do not.
       m->set_password(std::string(128, 'x'));
       return m;
     }, {}},
    {"password: 129", [] {
       auto m = std::make_shared<User_SetPasswordRequest>();
       m->set_password(std::string(129, 'x'));
       return m;
     }, {{"password", "string.max_len", "must be at most 128 characters"}}},
    {"password: 128 two-byte characters (256 bytes)", [] {
       auto m = std::make_shared<User_PasswordResetCompleteRequest>();
       // Filled in so that new_password is the only field in question.
       m->set_flow_token("f");
       // 128 characters of two bytes each make 256 bytes. A validator that counted bytes would
       // refuse this against the limit of 128.
       m->set_new_password(Repeat("é", 128));
       return m;
     }, {}},
    {"password: 129 two-byte characters", [] {
       auto m = std::make_shared<User_PasswordResetCompleteRequest>();
       m->set_flow_token("f");
       // One character past the limit, which shows that multi-byte text is still limited and not
       // merely let through.
       m->set_new_password(Repeat("é", 129));
       return m;
     }, {{"new_password", "string.max_len", "must be at most 128 characters"}}},
    {"password: 5 three-byte characters (15 bytes)", [] {
       auto m = std::make_shared<User_SetPasswordRequest>();
       // Five characters but 15 bytes: a byte count would satisfy the minimum of 6, so the
       // expected violation proves that characters are counted at the lower limit too.
       m->set_password(Repeat("€", 5));
       return m;
     }, {{"password", "string.min_len", "must be at least 6 characters"}}},
    {"group name: 36 three-byte characters", [] {
       auto m = std::make_shared<DeviceGroup_GroupDeviceIDs>();
       // 36 characters take 108 bytes in UTF-8 and still sit exactly on the limit of 36.
       m->set_group_name(Repeat("组", 36));
       return m;
     }, {}},
    {"group name: 1 character", [] { return Text<DeviceGroup_GroupDeviceIDs>(R"(group_name: "g")"); },
     {{"group_name", "string.min_len", "must be at least 2 characters"}}},
    {"group name: 37 characters", [] {
       auto m = std::make_shared<DeviceGroup_GroupDeviceIDs>();
       m->set_group_name(std::string(37, 'g'));
       return m;
     }, {{"group_name", "string.max_len", "must be at most 36 characters"}}},

    // string.email
    {"email: empty", [] { return Text<Email_SendCode>(""); },
     {{"email", "string.email_empty", "value is empty, which is not a valid email address"}}},
    {"email: a@b", [] { return Text<Email_SendCode>(R"(email: "a@b")"); }, {}},
    {"email: with plus, dots and sub-domains",
     [] { return Text<Email_SendCode>(R"(email: "first.last+tag@mail.example.co")"); }, {}},
    {"email: a blank in the local part", [] { return Text<Email_SendCode>(R"(email: "a b@c.d")"); },
     {{"email", "string.email", "must be a valid email address"}}},
    {"email: label starting with a hyphen", [] { return Text<Email_SendCode>(R"(email: "a@-b.c")"); },
     {{"email", "string.email", "must be a valid email address"}}},
    {"email: trailing dot", [] { return Text<Email_SendCode>(R"(email: "a@b.c.")"); },
     {{"email", "string.email", "must be a valid email address"}}},
    {"email: trailing new line", [] { return Text<Email_SendCode>(R"(email: "a@b.c\n")"); },
     {{"email", "string.email", "must be a valid email address"}}},
    {"email: two at signs", [] { return Text<Email_SendCode>(R"(email: "a@b@c")"); },
     {{"email", "string.email", "must be a valid email address"}}},
    {"email: label of 63", [] {
       auto m = std::make_shared<Email_SendCode>();
       // A domain label may have at most 63 characters: one at each end and up to 61 between them.
       m->set_email("a@" + std::string(63, 'b') + ".c");
       return m;
     }, {}},
    {"email: label of 64", [] {
       auto m = std::make_shared<Email_SendCode>();
       // One character more than the label limit; the rest of the address is the same as in the
       // row before.
       m->set_email("a@" + std::string(64, 'b') + ".c");
       return m;
     }, {{"email", "string.email", "must be a valid email address"}}},
    {"bind email: address and empty code", [] { return Text<User_BindEmail>(R"(email: "a@b.c")"); },
     {{"code", "string.min_len", kMinLen1}}},

    // string.in
    {"time range: listed", [] { return Text<TimeRange>(R"(time_type: "oneWeek")"); }, {}},
    {"time range: empty", [] { return Text<TimeRange>(""); },
     {{"time_type", "string.in", "must be in list [time, selfDefine, threeDay, oneWeek, oneMonth]"}}},
    {"time range: other letter case", [] { return Text<TimeRange>(R"(time_type: "ONEWEEK")"); },
     {{"time_type", "string.in", "must be in list [time, selfDefine, threeDay, oneWeek, oneMonth]"}}},
    {"parser status: disabled", [] {
       // The second of the two listed values; the parser rows further down use "enabled" and a
       // spelling that is not in the list.
       return Text<LogParser_UpdateStatusRequest>(R"(parser_id: "p" status: "disabled")");
     }, {}},

    // int32.gte / int32.lte
    {"alert events: count unset", [] { return Text<SA_AlertEventsRequest>(""); }, {}},
    {"alert events: count 1000", [] { return Text<SA_AlertEventsRequest>("count: 1000"); }, {}},
    {"alert events: count 1001", [] { return Text<SA_AlertEventsRequest>("count: 1001"); },
     {{"count", "int32.gte_lte", "must be greater than or equal to 0 and less than or equal to 1000"}}},
    {"alert events: count -1", [] { return Text<SA_AlertEventsRequest>("count: -1"); },
     {{"count", "int32.gte_lte", "must be greater than or equal to 0 and less than or equal to 1000"}}},
    {"time window: agg_window 0", [] { return Text<Home_TimeWindow>(""); }, {}},
    {"time window: agg_window -1", [] { return Text<Home_TimeWindow>("agg_window: -1"); },
     {{"agg_window", "int32.gte", "must be greater than or equal to 0"}}},

    // enum.defined_only
    {"create: role left at 0", [] {
       // The role is not set, so the rule sees 0, and the row expects 0 to count as a defined
       // value.
       return Text<User_CreateRequest>(R"(username: "al" password: "123456")");
     }, {}},
    {"create: role 5", [] {
       return Text<User_CreateRequest>(R"(username: "al" password: "123456" role: ROLE_UNASSIGNED)");
     }, {}},
    {"create: role 1 (reserved)", [] {
       // The two text fields are valid, which leaves the role as the only possible violation.
       auto m = Text<User_CreateRequest>(R"(username: "al" password: "123456")");
       // Text returns the base class, so the cast goes back to the type it was made with. The
       // inner cast puts in a number that the enum does not define, and the setter stores it for
       // the rule to find.
       static_cast<User_CreateRequest*>(m.get())->set_role(static_cast<User_Role>(1));
       return m;
     }, {{"role", "enum.defined_only", "value must be one of the defined enum values"}}},
    {"create: role -1", [] {
       auto m = Text<User_CreateRequest>(R"(username: "al" password: "123456")");
       // A negative number checks that the rule looks for membership and not just for an upper
       // bound.
       static_cast<User_CreateRequest*>(m.get())->set_role(static_cast<User_Role>(-1));
       return m;
     }, {{"role", "enum.defined_only", "value must be one of the defined enum values"}}},
    {"update: role 1 carries no rule", [] {
       auto m = Text<User_UpdateRequest>(R"(account_id: "a")");
       // The same number that fails in the create request passes here: the rule belongs to the
       // field that carries it, not to the enum type.
       static_cast<User_UpdateRequest*>(m.get())->set_role(static_cast<User_Role>(1));
       return m;
     }, {}},

    // repeated.min_items
    {"members: none", [] { return Text<ViewerGroupMembersRequest>(R"(name: "v")"); },
     {{"account_ids", "repeated.min_items", "must contain at least 1 item(s)"}}},
    {"members: one empty identifier", [] {
       // min_items counts elements whatever they hold, so a single empty string is enough.
       return Text<ViewerGroupMembersRequest>(R"(name: "v" account_ids: "")");
     }, {}},

    // required, and the rules of a present message
    {"log list: no time range", [] { return Text<LogAudit_Application_ListRequest>(""); },
     {{"time_range", "required", "value is required"}}},
    {"log list: empty time range", [] {
       // The empty braces make the message present, which satisfies `required`. Its own fields are
       // then checked, and the empty time_type is not in the list. The violation therefore moves
       // from time_range to time_range.time_type.
       return Text<LogAudit_Application_ListRequest>("time_range {}");
     }, {{"time_range.time_type", "string.in", "must be in list [time, selfDefine, threeDay, oneWeek, oneMonth]"}}},
    {"log list: valid time range", [] {
       return Text<LogAudit_Application_ListRequest>(R"(time_range { time_type: "time" })");
     }, {}},
    {"event: no time range, not required", [] { return Text<LogAudit_Application_Event>(""); }, {}},
    {"event: bad time range", [] {
       // The field is not required here, yet once it is present its inner rules apply just as they
       // do above.
       return Text<LogAudit_Application_Event>(R"(time_range { time_type: "x" })");
     }, {{"time_range.time_type", "string.in", "must be in list [time, selfDefine, threeDay, oneWeek, oneMonth]"}}},

    // presence: an unset optional skips its rules; a set one is checked even when empty
    {"update: password unset", [] { return Text<User_UpdateRequest>(R"(account_id: "a")"); }, {}},
    {"update: password set empty", [] {
       // Setting the field to an empty text gives it presence, so its length of 0 is checked
       // against the minimum of 6. The row before leaves it unset and passes.
       return Text<User_UpdateRequest>(R"(account_id: "a" password: "")");
     }, {{"password", "string.min_len", "must be at least 6 characters"}}},
    {"update: password set to 6", [] {
       return Text<User_UpdateRequest>(R"(account_id: "a" password: "123456")");
     }, {}},

    // nested message paths
    {"bind phone: no phone", [] { return Text<User_BindPhone>(R"(code: "1")"); }, {}},
    {"bind phone: empty country code", [] {
       // The path joins the outer and inner field names with a dot, so a caller can tell which
       // nested field failed.
       return Text<User_BindPhone>(R"(phone { number: "5550100" } code: "1")");
     }, {{"phone.country_code", "string.min_len", kMinLen1}}},
    {"bind phone: empty phone and code", [] { return Text<User_BindPhone>("phone {}"); },
     {{"phone.country_code", "string.min_len", kMinLen1},
      {"phone.number", "string.min_len", kMinLen1},
      {"code", "string.min_len", kMinLen1}}},
    {"flow init: user-name method with an empty phone number", [] {
       // A user name alone would do, but the phone that is also present is still checked, and its
       // number is empty.
       return Text<User_FlowInitRequest>(R"(username: "al" phone { country_code: "86" })");
     }, {{"phone.number", "string.min_len", kMinLen1}}},
    {"flow init: nothing set", [] { return Text<User_FlowInitRequest>(""); }, {}},
    {"managed info: phone with an empty country code", [] {
       return Text<User_ManagedInfo>(R"(phone { number: "1" })");
     }, {{"phone.country_code", "string.min_len", kMinLen1}}},

    // list element paths
    {"parsers: none", [] { return Text<LogParser_UpdateOnDeviceRequest>(R"(device_id: "d")"); },
     {{"parsers", "repeated.min_items", "must contain at least 1 item(s)"}}},
    {"parsers: second one broken", [] {
       // The first parser is valid, so nothing is reported for index 0. The second, at index 1,
       // has no identifier and a status that differs from the listed one only in its capital
       // letter. Both of its violations carry the zero-based index.
       return Text<LogParser_UpdateOnDeviceRequest>(
           R"(device_id: "d" parsers { parser_id: "p" status: "enabled" } parsers { status: "Enabled" })");
     }, {{"parsers[1].parser_id", "string.min_len", kMinLen1},
         {"parsers[1].status", "string.in", "must be in list [enabled, disabled]"}}},

    // messages without rules
    {"event rule request", [] { return Text<EvRuleRequest>(R"(rule { name: "" })"); }, {}},
    {"empty", [] { return std::make_shared<Empty>(); }, {}},
};

// All rows share one factory, so rules prepared for an earlier row must not affect a later one of
// the same type. The row's name is printed on a mismatch, since the loop gives no other hint of
// which row failed.
TEST(Validator, Cases) {
  ValidatorFactory factory;
  for (const Case& c : kCases) {
    std::shared_ptr<pb::Message> m = c.make();
    EXPECT_EQ(Check(factory, *m), c.want) << c.name;
  }
}

TEST(Validator, ErrorTextForOneAndSeveral) {
  ValidatorFactory factory;
  User_SetPasswordRequest one;
  one.set_password("abc");
  // "abc" has three characters against a minimum of 6, which gives exactly one violation and so
  // the one-line form of the text.
  quor::Err err = ToError(Check(factory, one));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "validation error: password: must be at least 6 characters");
  // The typed error must be reachable through the general one, so that callers can read the
  // violations without parsing the text. ASSERT stops the test before the next line would use a
  // null pointer.
  ASSERT_NE(err.As<ValidationError>(), nullptr);
  EXPECT_EQ(err.As<ValidationError>()->violations().size(), 1u);

  User_CreateRequest several;
  // Three fields fail at once: one character where two are needed, a password left empty and an
  // undefined role 9. More than one violation switches the text to a heading with one line for
  // each.
  several.set_username("a");
  several.set_role(static_cast<User_Role>(9));
  EXPECT_EQ(ToError(Check(factory, several)).Text(),
            "validation errors:\n"
            " - username: must be at least 2 characters\n"
            " - password: must be at least 6 characters\n"
            " - role: value must be one of the defined enum values");

  // No violations must give an empty error, so the result of ToError can be tested directly as
  // success or failure.
  EXPECT_FALSE(ToError({}));
  EXPECT_EQ(FormatViolations({}), "");
  // With an empty field path the text has no path and no colon before the message.
  EXPECT_EQ(FormatViolations({{"", "x", "message only"}}), "validation error: message only");
}

TEST(Validator, ViolationTextsNeverQuoteTheValue) {
  ValidatorFactory factory;
  // Chosen to break all three rules below: it has no at sign, it is not a listed time type and,
  // with 200 more characters, it makes a password of 212 against the limit of 128.
  const std::string secret = "s3cr3t-Value";
  User_BindEmail email;
  email.set_email(secret);
  // Set so that the address is the only violation, as the loop expects exactly one.
  email.set_code("1");
  TimeRange range;
  range.set_time_type(secret);
  User_SetPasswordRequest password;
  password.set_password(secret + std::string(200, 'x'));
  for (const pb::Message* m : std::vector<const pb::Message*>{&email, &range, &password}) {
    Violations v = Check(factory, *m);
    // This has to come before the search: an empty list would give an empty text, and the search
    // for the value would then pass without proving anything.
    ASSERT_EQ(v.size(), 1u) << m->GetTypeName();
    EXPECT_EQ(FormatViolations(v).find(secret), std::string::npos) << FormatViolations(v);
  }
}

// The hand-written e-mail matcher against the published pattern itself.
TEST(Validator, EmailMatcherAgreesWithThePublishedPattern) {
  // The two adjacent raw literals join into one pattern. The last closing bracket of each belongs
  // to the literal's delimiter and not to the expression.
  const re2::RE2 pattern(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
      R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  auto agree = [&](const std::string& s) {
    // Only agreement is tested, not which answer is right, so an input needs no expected value of
    // its own. The text is printed on a mismatch.
    EXPECT_EQ(IsEmailAddress(s), re2::RE2::FullMatch(s, pattern)) << "\"" << s << "\"";
  };
  // Covers the edges one at a time: empty parts, hyphens at either end of a label, empty labels,
  // bytes outside ASCII, and a new line before or after a valid address.
  for (const char* s : {"", "a@b", "a b@c.d", "a@-b.c", "a@b-.c", "a@b--c.d", "a@b.c.", ".@a", "a@b..c",
                        "@b", "a@", "a@b@c", "\xc3\xa9@b.c", "a@\xc3\xa9.c", "a@b.c\n", "\na@b.c",
                        "!#$%&'*+/=?^_`{|}~-@x", "a@B-9.Z", "a@b.c-", "a@0"}) {
    agree(s);
  }
  // Runs label lengths across both limits: 0 is too short, 1 to 63 fit and 64 to 66 are too long,
  // both in the only label and in a middle one.
  for (int n = 0; n <= 66; ++n) {
    agree("a@" + std::string(n, 'b'));
    agree("a@x." + std::string(n, 'b') + ".y");
    // Builds a label of n characters with letters at the ends and hyphens between, from n = 2 on.
    // With n = 63 there are 61 hyphens, the most that fit; for 0 and 1 the label is just "bc".
    agree("a@b" + std::string(n > 1 ? n - 2 : 0, '-') + "c");
  }
  // Random texts over an alphabet that reaches every branch of the pattern.
  const std::string alphabet = "ab0Z.-@@!~_ \xc3\xa9";
  // The fixed seed gives the same sequence on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20240309);
  int valid = 0;
  for (int i = 0; i < 200000; ++i) {
    // Lengths run from 0 to 11. The at sign stands twice in the alphabet, which makes it twice as
    // likely as the other bytes and gives more texts the shape of an address.
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    valid += IsEmailAddress(s);
    agree(s);
  }
  // Guards the test itself: if nearly all random texts were refused, agreement would say little
  // about how valid ones are handled.
  EXPECT_GT(valid, 1000);
}

// Every rule of the schema compiles: the validator knows every rule kind that
// message.proto uses, in every message type, the catalogue's included.
TEST(ValidatorSchema, EveryMessageTypeCompiles) {
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName("proto/master/message.proto");
  // Must be checked first, since the loops below read through this pointer.
  ASSERT_NE(file, nullptr);
  ValidatorFactory factory;
  // A std::function because a lambda cannot call itself by name. Each call counts its own type as
  // 1 and adds the counts of the nested types, so the total covers the whole tree.
  std::function<int(const pb::Descriptor*)> prepare = [&](const pb::Descriptor* d) {
    quor::Err err = factory.Prepare(d);
    EXPECT_FALSE(err) << d->full_name() << ": " << err.Text();
    int n = 1;
    for (int i = 0; i < d->nested_type_count(); ++i) n += prepare(d->nested_type(i));
    return n;
  };
  int types = 0;
  for (int i = 0; i < file->message_type_count(); ++i) types += prepare(file->message_type(i));
  // Shows that the walk really reached the whole file. The number includes nested types, so it has
  // to be updated when a message is added or removed at any depth.
  EXPECT_EQ(types, 357);
  for (const auto& m : schema::kMethods) EXPECT_FALSE(factory.Prepare(m.request())) << m.name;
}

// Descriptors built at run time: map values, cycles, and rules the validator
// does not implement.
class ValidatorFixture : public ::testing::Test {
 protected:
  // Text form of a file descriptor, built afresh for each test. SetUp copies the first message,
  // Item, by its index, so Item has to stay first. Node refers to itself, and Mismatched puts a
  // string rule on an int32 field.
  static constexpr const char* kFile = R"pb(
    name: "validator_fixture.proto"
    package: "fixture"
    dependency: "buf/validate/validate.proto"
    syntax: "proto3"
    message_type {
      name: "Item"
      field {
        name: "x" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING
        options { [buf.validate.field] { string { min_len: 1 } } }
      }
    }
    message_type {
      name: "Holder"
      field { name: "by_tag" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".fixture.Holder.ByTagEntry" }
      field { name: "by_id" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".fixture.Holder.ByIdEntry" }
      nested_type {
        name: "ByTagEntry"
        field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
        field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".fixture.Item" }
        options { map_entry: true }
      }
      nested_type {
        name: "ByIdEntry"
        field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
        field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".fixture.Item" }
        options { map_entry: true }
      }
    }
    message_type {
      name: "Node"
      field { name: "child" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".fixture.Node" }
      field {
        name: "name" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING
        options { [buf.validate.field] { string { min_len: 1 } } }
      }
    }
    message_type {
      name: "Mismatched"
      field {
        name: "n" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32
        options { [buf.validate.field] { string { min_len: 1 } } }
      }
    }
  )pb";

  // A fatal failure here keeps the test body from running, so the tests can rely on the types
  // being there.
  void SetUp() override {
    pb::FileDescriptorProto proto;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kFile, &proto));
    // A rule of the published schema that our validate.proto does not declare
    // (string.pattern, number 6): it arrives as an unknown field.
    pb::DescriptorProto* unknown = proto.add_message_type();
    *unknown = proto.message_type(0);
    unknown->set_name("WithPattern");
    unknown->mutable_field(0)
        ->mutable_options()
        ->MutableExtension(buf::validate::field)
        ->mutable_string()
        ->mutable_unknown_fields()
        ->AddLengthDelimited(6, "^[a-z]+$");
    // Only now are the types usable: the pool links the type names and finds the imported file in
    // the generated pool beneath it.
    file_ = pool_.BuildFile(proto);
    ASSERT_NE(file_, nullptr);
  }

  // Gives null for a name that is not in the fixture.
  const pb::Descriptor* Type(const std::string& name) { return pool_.FindMessageTypeByName("fixture." + name); }

  // Makes an empty message from the factory's prototype and fills it from text. The message
  // depends on messages_ and pool_, so it must be gone before the fixture is.
  std::unique_ptr<pb::Message> New(const std::string& name, const std::string& text) {
    std::unique_ptr<pb::Message> m(messages_.GetPrototype(Type(name))->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  // The generated pool lies underneath, so the import of validate.proto resolves to the
  // compiled-in file.
  pb::DescriptorPool pool_{pb::DescriptorPool::generated_pool()};
  // Declared after the pool because it uses it: members are destroyed in reverse order, so the
  // factory goes first.
  pb::DynamicMessageFactory messages_{&pool_};
  const pb::FileDescriptor* file_ = nullptr;
  ValidatorFactory factory_;
};

// The entry with a filled value passes and the other three fail. An entry without a value counts
// as one with an empty Item. Text keys appear quoted and escaped in the path, number keys bare.
TEST_F(ValidatorFixture, MapValuesAreCheckedWithTheKeyInThePath) {
  auto m = New("Holder", R"(by_tag { key: "ok" value { x: "1" } }
                           by_tag { key: "b\"ad" value {} }
                           by_tag { key: "no value" }
                           by_id { key: 7 value {} })");
  EXPECT_EQ(Check(factory_, *m), (Violations{{R"(by_tag["b\"ad"].x)", "string.min_len", kMinLen1},
                                             {R"(by_tag["no value"].x)", "string.min_len", kMinLen1},
                                             {"by_id[7].x", "string.min_len", kMinLen1}}));
}

TEST_F(ValidatorFixture, RecursiveTypesAreWalkedAsDeepAsTheyAreSet) {
  // The chain is root, "a", an unnamed node and "c". Only the third has no name, and its path is
  // the two steps that lead to it. Compiling must also cope with a type that contains itself.
  auto m = New("Node", R"(name: "root" child { name: "a" child { child { name: "c" } } })");
  EXPECT_EQ(Check(factory_, *m), (Violations{{"child.child.name", "string.min_len", kMinLen1}}));
}

TEST_F(ValidatorFixture, UnknownRuleKindFailsToCompile) {
  quor::Err err = factory_.Prepare(Type("WithPattern"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("unsupported validation rule"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("fixture.WithPattern.x"), std::string::npos) << err.Text();
  // Validating such a message reports the error instead of passing it.
  auto m = New("WithPattern", R"(x: "ABC")");
  // Calls Validate directly, because Check would count the expected error as a test failure.
  EXPECT_FALSE(factory_.NewValidator().Validate(*m).ok());
  // The other types of the file are not affected.
  EXPECT_FALSE(factory_.Prepare(Type("Holder")));
}

// A string rule on an int32 field has to be refused while compiling, before a message is seen,
// rather than skipped.
TEST_F(ValidatorFixture, RuleOfAnotherTypeFailsToCompile) {
  quor::Err err = factory_.Prepare(Type("Mismatched"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("string rules do not apply"), std::string::npos) << err.Text();
}

TEST(Validator, ConcurrentFirstUseGivesTheSameResults) {
  std::vector<std::shared_ptr<pb::Message>> messages;
  // Violations of all messages in table order. Each thread walks the messages in the same order,
  // so the flat lists can be compared directly.
  Violations want_all;
  {
    // A separate factory works out the expected result, so the shared one below is still unused
    // when the threads start and they meet at its first use.
    ValidatorFactory reference;
    for (const Case& c : kCases) messages.push_back(c.make());
    for (const auto& m : messages) {
      for (const Violation& v : Check(reference, *m)) want_all.push_back(v);
    }
  }
  ValidatorFactory shared;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<Violations> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Violations all;
        for (const auto& m : messages) {
          auto r = shared.NewValidator().Validate(*m);
          // A failed result adds nothing, which makes the list shorter than the expected one and
          // shows up in the comparison at the end.
          if (r.ok()) all.insert(all.end(), r->begin(), r->end());
        }
        got[t] = std::move(all);
      }
    });
  }
  // The results may only be read after the join, which also makes the threads' writes visible
  // here.
  for (auto& th : threads) th.join();
  for (const Violations& v : got) EXPECT_EQ(v, want_all);
}

}  // namespace
}  // namespace torvane::validate
