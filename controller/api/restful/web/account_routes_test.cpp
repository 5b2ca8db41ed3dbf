// Every account route through the web handler to a test gRPC server: the
// route reaches its RPC with the caller's metadata, and the reply comes back
// in the envelope; bodies that cannot be bound, refused method names, server
// errors and transport failures take the envelope's error form.
#include "controller/api/restful/web/routes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "controller/api/restful/grpc/passthrough.hpp"
#include "controller/api/restful/web/web.hpp"
#include "host/http_server.hpp"
#include "errors/error.hpp"
#include "proto/master/methods.hpp"
#include "proto/master/service.hpp"
#include "tests/kit/web_over_grpc.hpp"

namespace torvane::restful::web {
namespace {

using nlohmann::json;

// Records each call; answers with a recognisable reply or the error it is given.
class Recorder : public schema::MasterService<Recorder>, public testkit::CallLog {
 public:
  // Every RPC of the service lands here, with M fixed at compile time. Apart from the two methods
  // singled out below, the reply stays at its defaults, so the tests see an empty or zero-valued
  // record for them.
  template <schema::MethodId M>
  grpc::Status Unary(grpc::ServerContext* ctx, const typename schema::MethodTypes<M>::Request& req,
                     typename schema::MethodTypes<M>::Reply* reply) {
    // The call is logged even when it is about to fail. A status set through FailWith returns
    // before the reply is filled in. The request's debug text is what RepliesAndRequestsConvert
    // compares.
    if (auto failed = Record(ctx, schema::Method(M).full_name, req.ShortDebugString())) return *failed;
    if constexpr (M == schema::MethodId::kAuthFlowInit) {
      // Value 3 comes out as "mfa_setup" in the REST reply, which shows that the state is turned
      // into text on the way back.
      reply->set_state(::master::User_FlowState(3));
      reply->set_flow_token("flow-1");
    }
    if constexpr (M == schema::MethodId::kGetMasterVersion) reply->set_version("27.3.104");
    return grpc::Status::OK;
  }
};

// The routes of the table that carry REST records.
size_t AccountRouteCount() {
  // A build failure is recorded and counted as 0 routes, so the caller's comparison with 42 fails
  // too instead of dereferencing an empty result.
  auto table = BuildApiRoutes();
  EXPECT_TRUE(table) << table.error().Text();
  if (!table) return 0;
  size_t n = 0;
  // Codecs are told apart by address: a route pointing at kMapping adds 0, one with another codec
  // adds 1.
  for (const auto& r : (*table)->Routes()) n += r.codec != &passthrough::kMapping;
  return n;
}

// The base supplies the server's recorder, the handler and the request helpers. Take empties the
// call log, so a test that makes several requests takes after each one it wants to count alone.
class AccountRoutesTest : public testkit::WebOverGrpc<Recorder> {
 protected:
  quor::HttpResponse Do(const std::string& method, const std::string& path, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        quor::BodyState state = quor::BodyState::kOk) {
    return Serve(Request(method, path, body, std::move(headers), state));
  }
};

// The rpc is the bare method name; the test puts "/master.TorvaneMaster/" in front of it before
// comparing.
struct RouteCase {
  const char* method;
  const char* path;
  const char* rpc;
  // Chooses the body that is sent. A wrong false shows up as a 400, because the route then tries
  // to parse text that is not JSON; a wrong true is not detected, since "{}" is harmless to a
  // route that ignores its body.
  bool reads_body;
};

// Written out independently of the route table, which must agree with it.
const RouteCase kRoutes[] = {
    {"PUT", "/user/password", "UserSetPassword", true},
    {"POST", "/user/password/flow/init", "PasswordResetInit", true},
    {"POST", "/user/password/flow/code", "PasswordResetSendCode", true},
    {"POST", "/user/password/flow/verify", "PasswordResetVerify", true},
    {"POST", "/user/password/flow/complete", "PasswordResetComplete", true},
    {"GET", "/user/login/methods", "AuthListLoginMethods", false},
    {"GET", "/user/login/phone-countries", "AuthListPhoneCountries", false},
    {"POST", "/user/auth/flow/init", "AuthFlowInit", true},
    {"POST", "/user/auth/flow/challenge", "AuthFlowGetChallenge", true},
    {"POST", "/user/auth/flow/verify", "AuthFlowVerify", true},
    {"POST", "/user/auth/flow/mfa/setup", "AuthFlowMfaSetupInitiate", true},
    {"POST", "/user/auth/flow/mfa/setup/confirm", "AuthFlowMfaSetupConfirm", true},
    {"POST", "/user/auth/flow/mfa/verify", "AuthFlowMfaVerify", true},
    {"POST", "/user/auth/flow/resume", "AuthFlowResume", false},
    {"POST", "/user/logout", "Logout", false},
    {"GET", "/user/info", "UserInfo", false},
    {"GET", "/user/current-user", "CurrentUser", false},
    {"GET", "/user/nodes", "NodeChooser", false},
    {"GET", "/user/labels", "LabelChooser", false},
    {"POST", "/user/email/code", "SendEmailCode", true},
    {"POST", "/user/phone/code", "SendPhoneCode", true},
    {"POST", "/user/bind/email", "AuthBindEmail", true},
    {"DELETE", "/user/bind/email", "AuthUnbindEmail", false},
    {"POST", "/user/bind/phone", "AuthBindPhone", true},
    {"DELETE", "/user/bind/phone", "AuthUnbindPhone", false},
    {"POST", "/user/mfa/totp", "TotpStart", false},
    {"POST", "/user/mfa/totp/confirm", "TotpConfirm", true},
    {"DELETE", "/user/mfa/totp", "TotpRemove", false},
    {"PUT", "/user/mfa", "MFARequirementSet", true},
    {"POST", "/user/bind/wechat", "AuthBindWeChat", true},
    {"DELETE", "/user/bind/wechat", "AuthUnbindWeChat", false},
    {"POST", "/user/bind/apple", "AuthBindAppleId", true},
    {"DELETE", "/user/bind/apple", "AuthUnbindAppleId", false},
    {"POST", "/user/bind/google", "AuthBindGoogleId", true},
    {"DELETE", "/user/bind/google", "AuthUnbindGoogleId", false},
    {"POST", "/user/bind/passkey/challenge", "AuthGetPasskeyBindChallenge", true},
    {"POST", "/user/bind/passkey", "AuthBindPasskey", true},
    {"DELETE", "/user/bind/passkey", "AuthUnbindPasskey", true},
    {"GET", "/network-scope/roots", "NetworkScopeRootList", false},
    {"POST", "/network-scope/active", "NetworkScopeSetActive", true},
    {"POST", "/auth/refreshToken", "AuthRefreshToken", true},
    {"GET", "/config", "GetMasterVersion", false},
};

// Both counts are pinned to 42, so a route added to only one of the two lists fails here before
// the rows are tried one by one.
TEST_F(AccountRoutesTest, EveryRouteReachesItsMethod) {
  ASSERT_EQ(std::size(kRoutes), 42u);
  ASSERT_EQ(AccountRouteCount(), 42u);
  for (const auto& r : kRoutes) {
    // All rows share the same assertion lines; the trace tells which route failed.
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // Routes without a record never read the body: not even JSON matters there.
    auto resp = Do(r.method, r.path, r.reads_body ? "{}" : "not json at all",
                   {{"x-auth-token", "tok-1"}, {"x-auth-token", "tok-2"}});
    // This has to stop the test: an unrouted path answers plain text, on which the parse below
    // would throw.
    ASSERT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json; charset=utf-8");
    auto env = json::parse(resp.body);
    EXPECT_EQ(env["errCode"], "");
    EXPECT_TRUE(env["resp"].is_object()) << resp.body;  // "{}" for the wire Empty, never null
    // Success carries errCode and resp and nothing else, so no trace id or error field may slip
    // in.
    EXPECT_EQ(env.size(), 2u) << resp.body;
    auto seen = recorder.Take();
    // Exactly one call per request. This holds on every pass because the previous Take left the
    // log empty.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, std::string("/master.TorvaneMaster/") + r.rpc);
    // Two token headers were sent; the first value is the one forwarded.
    EXPECT_EQ(seen[0].authorization, "tok-1");
    // No forwarding header is sent here, so the address has to come from the request's peer rather
    // than from a header.
    EXPECT_EQ(seen[0].client_ip, "192.0.2.7");
    EXPECT_EQ(seen[0].metadata_keys, 2u);
  }
}

// Follows one request through both conversions. The key "Method" binds in spite of its capital, "
// Email_Code " is trimmed and case-folded into LOGIN_METHOD_EMAIL_CODE, and the unknown key
// "extra" is dropped without an error.
TEST_F(AccountRoutesTest, RepliesAndRequestsConvert) {
  auto resp = Do("POST", "/user/auth/flow/init",
                 R"({"Method":" Email_Code ","username":"u","phone":{"countryCode":"+86","number":"1"},"deviceCategory":2,"extra":1})",
                 {{"x-forwarded-for", "203.0.113.9, 10.0.0.1"}});
  EXPECT_EQ(resp.body, R"({"errCode":"","resp":{"state":"mfa_setup","flowToken":"flow-1"}})");
  auto seen = recorder.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request,
            R"(method: LOGIN_METHOD_EMAIL_CODE username: "u" phone { country_code: "+86" number: "1" } device_category: 2)");
  // A missing token header is no error at this level: the call is still made, and the server sees
  // an empty authorization.
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].client_ip, "203.0.113.9");

  // The recorder sets only the version, yet the two false flags appear: REST records write zero
  // values instead of leaving them out.
  EXPECT_EQ(Do("GET", "/config", "").body,
            R"({"errCode":"","resp":{"version":"27.3.104","rename":false,"autoSignup":false}})");
  recorder.Take();
}

TEST_F(AccountRoutesTest, UnboundBodiesAnswer400WithTheEnvelope) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    // Stands in for what the host reports about reading the body. In the last two cases the body
    // "{}" would bind, so the state alone causes the refusal.
    quor::BodyState state;
    int status;
  } cases[] = {
      {"POST", "/user/auth/flow/init", "", quor::BodyState::kOk, 400},
      {"POST", "/user/auth/flow/init", "{\"deviceCategory\":\"1\"}", quor::BodyState::kOk, 400},
      {"DELETE", "/user/bind/passkey", "", quor::BodyState::kOk, 400},
      {"PUT", "/user/mfa", "{\"enabled\":\"yes\"}", quor::BodyState::kOk, 400},
      {"POST", "/auth/refreshToken", "[]", quor::BodyState::kOk, 400},
      {"POST", "/network-scope/active", "{}", quor::BodyState::kTooLarge, 413},
      {"POST", "/user/bind/email", "{}", quor::BodyState::kReadFailed, 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + " " + tc.body);
    auto resp = Do(tc.method, tc.path, tc.body, {}, tc.state);
    EXPECT_EQ(resp.status, tc.status);
    // The JSON content type comes after the status went out.
    EXPECT_EQ(resp.Header("Content-Type"), "");
    auto env = json::parse(resp.body);
    EXPECT_EQ(env["errCode"], "shared.request.param_invalid");
    // The trace id differs from run to run, so only its presence can be checked.
    EXPECT_FALSE(env["traceId"].get<std::string>().empty());
    // Empty error fields are left out altogether, not sent as null; resp is the one that stays as
    // null.
    EXPECT_FALSE(env.contains("errMeta"));
    EXPECT_FALSE(env.contains("errReason"));
    EXPECT_TRUE(env["resp"].is_null());
  }
  // Checked once after the loop, because a call leaked by any of the cases would still be in the
  // log.
  EXPECT_TRUE(recorder.Take().empty());
}

// These bodies bind, but their method name is unknown. The answer is therefore 200 with the error
// in the envelope, unlike the 400 for a body that does not bind.
TEST_F(AccountRoutesTest, RefusedMethodNamesMakeNoCall) {
  struct Case {
    const char* path;
    const char* body;
    // The name is echoed as the client wrote it, before trimming: two blanks give "unknown MFA
    // method:" followed by three spaces, one from the message and two from the input.
    const char* reason;
  } cases[] = {
      {"/user/auth/flow/init", R"({"method":"LOGIN_METHOD_WECHAT"})", "unknown login method: LOGIN_METHOD_WECHAT"},
      {"/user/auth/flow/challenge", R"({"mfaMethod":"fax"})", "unknown MFA method: fax"},
      {"/user/auth/flow/mfa/setup", R"({"method":"  "})", "unknown MFA method:   "},
      {"/user/password/flow/code", R"({"method":"totp"})", "unknown password verify method: totp"},
  };
  for (const auto& tc : cases) {
    auto resp = Do("POST", tc.path, tc.body);
    EXPECT_EQ(resp.status, 200);
    auto env = json::parse(resp.body);
    EXPECT_EQ(env["errCode"], "shared.request.param_invalid");
    // The field is reported as "method" even for the challenge route, whose body key is
    // "mfaMethod".
    EXPECT_EQ(env["errMeta"], json({{"field", "method"}}));
    EXPECT_EQ(env["errReason"], tc.reason);
    EXPECT_TRUE(env["resp"].is_null());
  }
  EXPECT_TRUE(recorder.Take().empty());
}

TEST_F(AccountRoutesTest, TokensGRPCCannotCarryAreRefusedBeforeTheCall) {
  // One token for each refused kind: a control character, bytes above ASCII, DEL and NUL. The last
  // needs its explicit length of 5, since a plain C string would end at "nul" and be a valid
  // token.
  for (std::string token : {std::string("a\tb"), std::string("caf\xc3\xa9"), std::string("x\x7f"),
                            std::string("nul\0x", 5)}) {
    auto resp = Do("GET", "/user/info", "", {{"x-auth-token", token}});
    EXPECT_EQ(resp.status, 200);
    auto env = json::parse(resp.body);
    EXPECT_EQ(env["errCode"], "shared.system.internal");
    // The reason must not repeat the token, which is a credential and would otherwise end up in
    // the reply.
    EXPECT_EQ(env["errReason"].get<std::string>().find(token), std::string::npos);
  }
  EXPECT_TRUE(recorder.Take().empty());
  // Printable ASCII, spaces included, goes through unchanged.
  Do("GET", "/user/info", "", {{"X-Auth-Token", "Bearer a b=c"}});
  auto seen = recorder.Take();
  ASSERT_EQ(seen.size(), 1u);
  // The "Bearer " prefix is not stripped; the header value is passed on whole.
  EXPECT_EQ(seen[0].authorization, "Bearer a b=c");
}

// A server error travels as a marshalled record inside the gRPC status message. The handler has to
// unpack it and keep its code, reason and trace id rather than report a generic failure.
TEST_F(AccountRoutesTest, ServerErrorsKeepTheirRecord) {
  errors::Error rec;
  rec.Code = "shared.auth.access_token_invalid";
  rec.Meta = {{"z", "1"}, {"a", "<2>"}};
  rec.Reason = "expired";
  // The chain is set to show that it stays out of the envelope.
  rec.Chain = std::vector<std::string>{"torvane"};
  rec.TraceID = "11111111-2222-3333-4444-555555555555";
  recorder.FailWith(grpc::Status(grpc::StatusCode::UNKNOWN, rec.Marshal()));
  auto resp = Do("GET", "/user/info", "");
  EXPECT_EQ(resp.status, 200);
  // Comparing the raw text also pins key order and escaping, which a comparison of parsed JSON
  // would hide.
  EXPECT_EQ(resp.body,
            R"({"errCode":"shared.auth.access_token_invalid","errMeta":{"a":"\u003c2\u003e","z":"1"},)"
            R"("errReason":"expired","traceId":"11111111-2222-3333-4444-555555555555","resp":null})");
  recorder.FailWith(std::nullopt);
}

// Through the host's socket: the server's body limit gives 413, a body that
// is no JSON 400, both followed by the envelope; a bound call answers 200.
TEST_F(AccountRoutesTest, ThroughTheHostSocket) {
  host::HttpServerOptions opts;
  // Port 0 lets the system pick a free port; Port() then tells which one.
  opts.address = "127.0.0.1:0";
  // Lies between the bodies used below: 40 bytes exceed it, 3 and 2 do not.
  opts.body_limit = 32;
  auto srv = host::HttpServer::Start(handler, opts);
  ASSERT_TRUE(srv) << srv.error().Text();
  namespace http = boost::beast::http;
  // Sends hand-written bytes over a new connection each time and reads one complete response. The
  // calls take no error code, so a connection or parse failure throws and fails the test.
  auto send = [&](const std::string& raw) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), (*srv)->Port()});
    boost::asio::write(sock, boost::asio::buffer(raw));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  };
  std::string big(40, ' ');
  auto too_large = send("POST /user/bind/email HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + big);
  EXPECT_EQ(too_large.result_int(), 413);
  EXPECT_EQ(json::parse(too_large.body())["errCode"], "shared.request.param_invalid");
  auto bad = send("POST /user/bind/email HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz");
  EXPECT_EQ(bad.result_int(), 400);
  // The handler leaves the type unset on this path, so the client sees plain text although the
  // body is JSON.
  EXPECT_EQ(std::string(bad[http::field::content_type]), "text/plain; charset=utf-8");
  EXPECT_EQ(json::parse(bad.body())["errCode"], "shared.request.param_invalid");
  auto ok = send("POST /user/bind/email HTTP/1.1\r\nHost: x\r\nX-Auth-Token: t\r\nContent-Length: 2\r\n"
                 "Connection: close\r\n\r\n{}");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), R"({"errCode":"","resp":{}})");
  auto seen = recorder.Take();
  // Of the three requests only the last gets as far as an RPC.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "/master.TorvaneMaster/AuthBindEmail");
  EXPECT_EQ(seen[0].client_ip, "127.0.0.1");
}

TEST(AccountRoutesTransport, NothingListeningIsInternalWithTheTransportMessage) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 reserves a free port. The socket never listens and is closed again, so a
  // later connection to that port finds no server.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  // The handler is built directly, without the fixture and its server. This succeeds because the
  // address is only parsed here; the failure comes with the first call.
  auto h = GetWebHandler("", "127.0.0.1:" + std::to_string(port), nullptr);
  ASSERT_TRUE(h);
  quor::HttpRequest req;
  req.method = "POST";
  req.path = "/user/logout";
  req.peer = "127.0.0.1:1";
  quor::HttpResponse resp;
  (*h)->ServeHTTP(req, resp);
  EXPECT_EQ(resp.status, 200);
  auto env = json::parse(resp.body);
  EXPECT_EQ(env["errCode"], "shared.system.internal");
  // The wording belongs to the gRPC library, so only its presence is checked.
  EXPECT_FALSE(env["errReason"].get<std::string>().empty());
  EXPECT_FALSE(env["traceId"].get<std::string>().empty());
  EXPECT_TRUE(env["resp"].is_null());
}

// An unusable address is reported when the handler is built, not on the first request.
TEST(AccountRoutesBuild, BadAddressFailsTheBuild) {
  EXPECT_FALSE(GetWebHandler("", "", nullptr));
  EXPECT_FALSE(GetWebHandler("", "host name:1", nullptr));
  EXPECT_TRUE(GetWebHandler("", "localhost:9069", nullptr));  // nothing is dialled
}

// Matching is exact: a trailing slash is not redirected, HEAD is not answered by the GET route,
// and a known path with another method gives 404, not 405. These replies are plain text without
// the envelope.
TEST_F(AccountRoutesTest, UnlistedMethodsAndSlashesAreNoRoute) {
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/config/"}, {"GET", "/user/bind/email"}, {"GET", "/user/info/"}, {"POST", "/config"},
           {"HEAD", "/user/info"}, {"PUT", "/user/mfa/totp"}}) {
    auto resp = Do(m, p, "");
    EXPECT_EQ(resp.status, 404) << m << " " << p;
    EXPECT_EQ(resp.body, "404 page not found");
  }
  EXPECT_TRUE(recorder.Take().empty());
}

}  // namespace
}  // namespace torvane::restful::web
