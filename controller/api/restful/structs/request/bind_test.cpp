/*
 * Checks BindJSON and BindBody from the outside, through a small record that has one or more
 * fields of each kind. A table of bodies covers what binds, what is refused and which values end
 * up in the record. Two further tests look at the error texts and at the nesting limit. The last
 * one runs BindBody on a real Context and checks the status, the returned error and the log line
 * together.
 */
#include "controller/api/restful/structs/request/bind.hpp"

#include <gtest/gtest.h>

#include "errors/error.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::restful::request {
namespace {

// Fields() hands out pointers into this object, so the record has to stay in place and outlive the
// list. A copied Rec needs its own call.
struct Rec {
  std::string Method, Username;
  std::optional<Phone> Ph;
  int32_t DeviceCategory = 0;
  bool CheckOccupied = false;
  std::vector<Field> Fields() {
    return {Text("method", &Method), Text("username", &Username), PhoneField("phone", &Ph),
            Int32("deviceCategory", &DeviceCategory), Bool("checkOccupied", &CheckOccupied)};
  }
};

TEST(BindJSONTest, Table) {
  // The defaults are the values of an untouched Rec, so a row spells out its members up to the
  // last one that differs. Rows with ok = false stop there, since their values are not compared.
  struct Case {
    std::string body;
    bool ok;
    std::string method = "", username = "";
    bool phone = false;
    std::string cc = "", number = "";
    int32_t category = 0;
    bool occupied = false;
  } cases[] = {
      {R"({"method":"totp","username":"u"})", true, "totp", "u"},
      {R"({"METHOD":"a","UserName":"b"})", true, "a", "b"},                    // keys fold case
      {R"({"method":"a","Method":"b"})", true, "b"},                            // the last one wins
      {R"({"unknown":[1,{"x":2}],"method":"m"})", true, "m"},                   // unknown keys dropped
      {"null", true},                                                            // all empty
      {R"({"method":null,"phone":null})", true},
      {R"({"phone":{}})", true, "", "", true},
      {R"({"phone":{"countryCode":"+86","NUMBER":"1"}})", true, "", "", true, "+86", "1"},
      {R"({"deviceCategory":2147483647,"checkOccupied":true})", true, "", "", false, "", "", 2147483647, true},
      {R"({"deviceCategory":-2147483648})", true, "", "", false, "", "", INT32_MIN},
      {R"({"deviceCategory":-0})", true},
      {R"({"phone":{"countryCode":"+1"},"phone":{"number":"2"}})", true, "", "", true, "+1", "2"},  // merged
      {R"({"phone":{"number":"2"},"phone":null})", true},
      {R"({"method":"x"} trailing garbage {)", true, "x"},                      // only the first value
      {R"(  {"method":"x"}{"method":"y"})", true, "x"},
      {"", false},
      {"   ", false},
      {"not json", false},
      {R"({"method":1})", false},
      {R"({"method":"a")", false},
      {R"({"deviceCategory":"1"})", false},
      {R"({"deviceCategory":1.0})", false},
      {R"({"deviceCategory":1e2})", false},
      {R"({"deviceCategory":2147483648})", false},
      {R"({"deviceCategory":-2147483649})", false},
      {R"({"deviceCategory":99999999999999999999999})", false},
      {R"({"deviceCategory":"1","deviceCategory":1})", false},                  // a bad value is not undone
      {R"({"checkOccupied":"true"})", false},
      {R"({"checkOccupied":1})", false},
      {R"({"phone":"+86 1"})", false},
      {R"({"phone":{"number":5}})", false},
      {R"([{"method":"x"}])", false},
      {R"("text")", false},
      {"42", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // A new record for each row, because a bind leaves fields without a key as they were and
    // values would leak from row to row.
    Rec r;
    auto fields = r.Fields();
    quor::Err err = BindJSON(tc.body, fields);
    ASSERT_EQ(!err, tc.ok) << err.Text();
    // A failed bind may have filled some fields already: {"method":"a" with no closing brace sets
    // Method to "a" before the parse reaches the end. The contents are therefore not part of the
    // contract tested here.
    if (!tc.ok) continue;
    EXPECT_EQ(r.Method, tc.method);
    EXPECT_EQ(r.Username, tc.username);
    EXPECT_EQ(r.Ph.has_value(), tc.phone);
    if (r.Ph) {
      EXPECT_EQ(r.Ph->CountryCode, tc.cc);
      EXPECT_EQ(r.Ph->Number, tc.number);
    }
    EXPECT_EQ(r.DeviceCategory, tc.category);
    EXPECT_EQ(r.CheckOccupied, tc.occupied);
  }
}

TEST(BindJSONTest, ErrorTextsCarryNoBodyContent) {
  Rec r;
  auto fields = r.Fields();
  // The marker sits in a different place each time: in a text cut short, in a key inside an object
  // given for a text, as a bare word, and in a text given for a number. The first and third are
  // syntax errors, the other two type errors.
  for (std::string body : {R"({"username":"hunter2-secret)", R"({"method":{"hunter2-secret":1}})",
                           R"(hunter2-secret)", R"({"deviceCategory":"hunter2-secret"})"}) {
    quor::Err err = BindJSON(body, fields);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
  }
}

// Values under keys the record lacks are parsed and dropped, never built, and
// nesting is bounded: a body of a few megabytes of brackets must not cost
// gigabytes of memory.
TEST(BindJSONTest, NestingIsBounded) {
  // Builds an object whose unknown key holds `depth` arrays inside each other. The closed form
  // ends with a method, so a bind that got past the arrays can be seen in the record.
  auto nested = [](size_t depth, bool closed) {
    std::string body = R"({"x":)" + std::string(depth, '[');
    if (closed) body += std::string(depth, ']') + R"(,"method":"m"})";
    return body;
  };
  Rec r;
  auto fields = r.Fields();
  ASSERT_FALSE(BindJSON(nested(9999, true), fields));  // with the body object, 10000 levels
  EXPECT_EQ(r.Method, "m");
  // 10000 arrays and the body object would need 10001 frames, one more than the limit. The second
  // depth is 4194304 brackets. The parse stops at the first level too many, so the open and closed
  // forms give the same error.
  for (size_t depth : {10000u, 4u << 20}) {
    for (bool closed : {true, false}) {
      SCOPED_TRACE(std::to_string(depth) + (closed ? " closed" : " open"));
      quor::Err err = BindJSON(nested(depth, closed), fields);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "invalid JSON: nesting deeper than 10000");
    }
  }
  // A syntax error anywhere in the first value is the one reported, also after a type error.
  EXPECT_EQ(BindJSON(R"({"method":1,"x":[}])", fields).Text(), "invalid JSON at byte 18");
  // With the array closed the parse reaches its end, and the type error kept from the 1 under
  // "method" is returned.
  EXPECT_EQ(BindJSON(R"({"method":1,"x":[]})", fields).Text(),
            "json: cannot unmarshal number into field method of type string");
}

// The two kOk bodies fail inside BindJSON. The other two hold valid JSON and are refused for their
// body state alone, which shows that the state is looked at before the body.
TEST(BindBodyTest, StatusGoesOutBeforeTheEnvelope) {
  struct Case {
    std::string body;
    quor::BodyState state;
    int status;
  } cases[] = {
      {"", quor::BodyState::kOk, 400},
      {"{", quor::BodyState::kOk, 400},
      {R"({"method":"x"})", quor::BodyState::kTooLarge, 413},
      {R"({"method":"x"})", quor::BodyState::kReadFailed, 400},
  };
  for (const auto& tc : cases) {
    quor::HttpRequest req;
    req.method = "POST";
    req.body = tc.body;
    req.body_state = tc.state;
    quor::HttpResponse resp;
    engine::Context c(req, resp, "");
    testkit::MemoryLogger log;
    Rec r;
    auto fields = r.Fields();
    quor::Err err = BindBody(c, fields, &log);
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::CodeOf(err), "shared.request.param_invalid");
    auto rec = err.As<errors::Error>();
    ASSERT_TRUE(rec);
    // The returned error carries no detail of what was wrong with the body; that goes to the log.
    EXPECT_TRUE(rec->Reason.empty());
    EXPECT_TRUE(rec->Meta.empty());
    EXPECT_FALSE(rec->TraceID.empty());
    EXPECT_TRUE(c.HeadersSent());
    EXPECT_EQ(resp.status, tc.status);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with start 0 matches at the beginning or not at all, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("WARN Bind body error: ", 0), 0u) << lines[0];
  }
}

}  // namespace
}  // namespace torvane::restful::request
