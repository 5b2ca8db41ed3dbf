// The identity service's building blocks: hashing, tokens, TOTP, codes, outbox and store.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "host/docdb_sqlite.hpp"
#include "host/identity/codes.hpp"
#include "host/identity/crypto.hpp"
#include "host/identity/password.hpp"
#include "host/identity/qr.hpp"
#include "host/identity/store.hpp"
#include "host/identity/token.hpp"
#include "host/identity/totp.hpp"

namespace host::identity {
namespace {

// Gives a test a directory of its own and removes it with its contents at the end of the scope.
// Locals are destroyed in reverse order, so declare it before anything that keeps files open
// inside it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // that ends with them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "iam-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the modes the tests
  // expect.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions alone.
  return st.st_mode & 0777;
}

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
  // The lengths run from 0 to 6 and so cover each remainder modulo 3 twice or more. The last
  // sample needs its explicit length because it starts with a NUL byte.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(s), &back)) << s;
    EXPECT_EQ(back, s);
  }
  std::string out;
  EXPECT_FALSE(Base64UrlDecode("Zm9v+", &out));  // standard alphabet
  EXPECT_FALSE(Base64UrlDecode("Zm9=", &out));
  // The byte 0x66 splits into 011001 and 10, padded to 100000, which gives "Zg". An "h" is 100001,
  // so one of the unused bits is set and the text is refused.
  EXPECT_FALSE(Base64UrlDecode("Zh", &out));     // "Zg" is the only form of "f"
  // One character holds six bits, too few for a byte.
  EXPECT_FALSE(Base64UrlDecode("Z", &out));
}

// Published HMAC vectors (RFC 4231 cases 1, 2 and 6; RFC 2202 case 2 for
// SHA-1), taken in an order that changes key and digest between calls on
// one thread and comes back to each, so that no call answers with the key
// or digest of the call before; and the same from other threads at once.
TEST(Hmac, MatchesThePublishedVectorsWhateverTheOrderOfKeys) {
  struct Case {
    bool sha1;
    std::string key, data, want;
  };
  // The two "Jefe" cases stand next to each other and differ only in the digest, so a context
  // reused for the key alone would give a wrong answer. The 131-byte key exceeds SHA-256's 64-byte
  // block, which makes HMAC hash the key first.
  const std::vector<Case> cases = {
      {false, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {false, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {true, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {false, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {false, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  auto check = [&] {
    // Repeating the rounds also puts the first case directly after the last one.
    for (int round = 0; round < 3; ++round)
      for (const auto& c : cases)
        EXPECT_EQ(HexEncode(c.sha1 ? HmacSha1(c.key, c.data) : HmacSha256(c.key, c.data)), c.want) << c.data;
  };
  check();
  std::vector<std::thread> threads;
  // The threads share `cases` by reference and only read it. They must be joined before it goes
  // out of scope.
  for (int i = 0; i < 4; ++i) threads.emplace_back(check);
  for (auto& t : threads) t.join();
}

TEST(Password, HashesWithArgon2idAndVerifies) {
  // Minimum cost keeps the repeated hashing in this test cheap.
  PasswordHasher h(PasswordCost::Minimum());
  auto hash = h.Hash("correct horse");
  ASSERT_TRUE(hash.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(hash->find("correct horse"), std::string::npos);
  EXPECT_TRUE(h.Verify(*hash, "correct horse"));
  EXPECT_FALSE(h.Verify(*hash, "correct horsE"));
  EXPECT_FALSE(h.Verify(*hash, ""));
  EXPECT_FALSE(h.Verify("", "correct horse"));
  // A stored value with the right prefix but an unreadable rest counts as a mismatch.
  EXPECT_FALSE(h.Verify("$argon2id$garbage", "correct horse"));
  auto again = h.Hash("correct horse");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *hash);  // salted
}

// Builds claims that differ only in type and expiry. They are issued at 1000, so with an expiry of
// 2000 a check at 1500 falls within the lifetime.
TokenClaims Claims(const char* type, int64_t exp) {
  TokenClaims c;
  c.type = type;
  c.subject = "acc-1";
  c.username = "alice";
  c.device_id = "dev-1";
  c.session_id = "sid-1";
  c.token_id = "jti-1";
  c.issued_at = 1000;
  c.expires_at = exp;
  c.user_claims = R"({"root_id":"net-hq"})";
  return c;
}

TEST(Token, SignsAndVerifiesAndCarriesUserClaimsAsText) {
  TokenSigner s(std::string(32, 'k'));
  std::string t = s.Sign(Claims(kAccessType, 2000));
  TokenClaims out;
  ASSERT_EQ(s.Verify(t, 1500, &out), TokenFault::kNone);
  EXPECT_EQ(out.subject, "acc-1");
  EXPECT_EQ(out.session_id, "sid-1");
  EXPECT_EQ(out.user_claims, R"({"root_id":"net-hq"})");
  // The payload holds "user_claims" as a JSON string, as the controller reads it unsigned.
  std::string payload;
  // A token is three parts joined by dots, so the text between the first and second dot is the
  // payload.
  size_t d1 = t.find('.'), d2 = t.find('.', d1 + 1);
  ASSERT_TRUE(Base64UrlDecode(t.substr(d1 + 1, d2 - d1 - 1), &payload));
  auto j = nlohmann::json::parse(payload);
  // A nested object would hold the same data but fail here, since the claims must stay text.
  ASSERT_TRUE(j["user_claims"].is_string());
  EXPECT_EQ(j["user_claims"], R"({"root_id":"net-hq"})");
}

TEST(Token, RefusesTamperingOtherKeysOtherAlgorithmsAndExpiry) {
  TokenSigner s(std::string(32, 'k'));
  TokenSigner other(std::string(32, 'o'));
  std::string t = s.Sign(Claims(kAccessType, 2000));
  TokenClaims out;
  EXPECT_EQ(other.Verify(t, 1500, &out), TokenFault::kSignature);
  // The expiry second itself is already too late: a token that expires at 2000 is refused at 2000.
  EXPECT_EQ(s.Verify(t, 2000, &out), TokenFault::kExpired);

  // A payload changed to claim another account.
  size_t d1 = t.find('.'), d2 = t.find('.', d1 + 1);
  auto c = Claims(kAccessType, 2000);
  c.subject = "acc-admin";
  std::string forged = s.Sign(c);
  size_t f1 = forged.find('.'), f2 = forged.find('.', f1 + 1);
  // Joins the header and signature of `t` to the payload of `forged`. Each piece came from the
  // right key, but the signature belongs to a different payload.
  std::string spliced = t.substr(0, d1 + 1) + forged.substr(f1 + 1, f2 - f1 - 1) + t.substr(d2);
  EXPECT_EQ(s.Verify(spliced, 1500, &out), TokenFault::kSignature);

  // "alg":"none" with no signature.
  std::string none = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + t.substr(d1 + 1, d2 - d1 - 1) + ".";
  // The fault expected is kMalformed and not kSignature, so such a token is rejected for its form.
  EXPECT_EQ(s.Verify(none, 1500, &out), TokenFault::kMalformed);

  // Besides the empty text, these are too few parts, too many parts, characters outside the
  // alphabet, and a text one byte over the length limit.
  for (std::string bad : {std::string(), std::string("a.b"), std::string("a.b.c.d"), std::string("!!.??.**"),
                          std::string(kMaxTokenBytes + 1, 'a')})
    EXPECT_EQ(s.Verify(bad, 1500, &out), TokenFault::kMalformed) << bad.substr(0, 20);
}

TEST(MasterKey, IsMadeOnceWithMode0600AndReadBack) {
  TempDir dir;
  auto k1 = LoadOrCreateMasterKey("", dir.path());
  ASSERT_TRUE(k1.ok()) << k1.error().Text();
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_EQ(ModeOf(dir.path() + "/identity.key"), 0600u);
  auto k2 = LoadOrCreateMasterKey("", dir.path());
  ASSERT_TRUE(k2.ok());
  // The second call has to read the file back, because a newly made key would differ.
  EXPECT_EQ(*k1, *k2);

  ::chmod((dir.path() + "/identity.key").c_str(), 0644);
  // Once others can read the file, loading fails; it neither repairs the mode nor makes a new key.
  auto k3 = LoadOrCreateMasterKey("", dir.path());
  ASSERT_FALSE(k3.ok());
  EXPECT_NE(k3.error().Text().find("mode 0600"), std::string::npos);
}

TEST(MasterKey, ComesFromTheSettingWhenGiven) {
  TempDir dir;
  auto short_key = LoadOrCreateMasterKey("too-short", dir.path());
  ASSERT_FALSE(short_key.ok());
  // The error must not repeat the rejected key, since error texts tend to end up in logs.
  EXPECT_EQ(short_key.error().Text().find("too-short"), std::string::npos);
  auto k = LoadOrCreateMasterKey(std::string(40, 'x'), dir.path());
  ASSERT_TRUE(k.ok());
  // A key from the setting is used without being written to the directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/identity.key"));
  // Different labels derive different keys from one master key, so the keys for tokens and for
  // sealing are kept apart.
  EXPECT_NE(DeriveKey(*k, "jwt"), DeriveKey(*k, "seal"));
}

// The published test values of time-based one-time passwords (SHA-1, 8 digits).
TEST(Totp, MatchesThePublishedVectors) {
  const std::string key = "12345678901234567890";
  struct Case {
    int64_t t;
    const char* code;
  } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  // The times 1111111109 and 1111111111 lie on either side of a step boundary, 37037037 * 30 =
  // 1111111110, so their codes differ. The last time exceeds 32 bits and would expose a truncated
  // counter.
  for (const auto& c : cases) EXPECT_EQ(TotpAt(key, c.t, 8), c.code) << c.t;
  EXPECT_EQ(TotpAt(key, 59), "287082");  // six digits: the last six
}

TEST(Totp, AcceptsOneStepOfDriftAndEachStepOnce) {
  const std::string key = RandomBytes(kTotpSecretBytes);
  const int64_t now = 1'700'000'000;
  const int64_t step = TotpStepOf(now);
  // The last argument is the latest step already used, with -1 for none. The result is the step
  // that matched, which the caller passes back next time to prevent reuse.
  EXPECT_EQ(TotpMatch(key, TotpAt(key, now), now, -1), step);
  EXPECT_EQ(TotpMatch(key, TotpAt(key, now - 30), now, -1), step - 1);
  EXPECT_EQ(TotpMatch(key, TotpAt(key, now + 30), now, -1), step + 1);
  // Sixty seconds is two steps away, one more than the drift allowed.
  EXPECT_FALSE(TotpMatch(key, TotpAt(key, now - 60), now, -1));
  EXPECT_FALSE(TotpMatch(key, TotpAt(key, now + 60), now, -1));
  // Used once: the same step, or an earlier one, is refused.
  EXPECT_FALSE(TotpMatch(key, TotpAt(key, now), now, step));
  EXPECT_FALSE(TotpMatch(key, TotpAt(key, now - 30), now, step));
  // Spending the current step blocks it and earlier ones, but the next step is still accepted
  // within the drift.
  EXPECT_EQ(TotpMatch(key, TotpAt(key, now + 30), now, step), step + 1);
  EXPECT_FALSE(TotpMatch(key, "12345", now, -1));
  EXPECT_FALSE(TotpMatch(key, "1234567", now, -1));
}

TEST(Totp, Base32AndOtpauthUri) {
  // Twenty bytes are 160 bits, exactly 32 characters of five bits, so no padding arises.
  EXPECT_EQ(Base32Encode("12345678901234567890"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  std::string back;
  ASSERT_TRUE(Base32Decode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", &back));
  EXPECT_EQ(back, "12345678901234567890");
  // The Base32 alphabet has the digits 2 to 7 only, so "1" is invalid.
  EXPECT_FALSE(Base32Decode("GEZ1", &back));
  EXPECT_EQ(OtpauthUri("Torvane", "a b@x", "12345678901234567890"),
            "otpauth://totp/Torvane:a%20b@x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Torvane"
            "&algorithm=SHA1&digits=6&period=30");
}

TEST(Codes, ExpireAreUsedOnceAndLimitTries) {
  CodePolicy p;
  p.lifetime = 100;
  p.cooldown = 10;
  p.max_tries = 3;
  CodeBook book(std::string(32, 'h'), p);
  auto a = book.Issue("login:f1", "a@x", 1000);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->code.size(), 6u);
  // A wrong address or a wrong flow finds no code at all and doesn't spend the real one, which
  // still passes two lines below.
  EXPECT_EQ(book.Check("login:f1", "b@x", a->code, 1001), CodeCheck::kNone);
  EXPECT_EQ(book.Check("login:f2", "a@x", a->code, 1001), CodeCheck::kNone);
  EXPECT_EQ(book.Check("login:f1", "a@x", a->code, 1001), CodeCheck::kOk);
  EXPECT_EQ(book.Check("login:f1", "a@x", a->code, 1002), CodeCheck::kUsed);

  // Each part of this test uses its own flow and address, so neither the cooldown nor earlier
  // checks affect it.
  auto b = book.Issue("login:f3", "b@x", 1000);
  ASSERT_TRUE(b.ok());
  // Issued at 1000 with a lifetime of 100, the code is already expired at exactly 1100.
  EXPECT_EQ(book.Check("login:f3", "b@x", b->code, 1100), CodeCheck::kExpired);

  auto c = book.Issue("login:f4", "c@x", 1000);
  ASSERT_TRUE(c.ok());
  // Chosen by comparison, so the guess can't happen to equal the random code.
  std::string wrong = c->code == "000000" ? "111111" : "000000";
  EXPECT_EQ(book.Check("login:f4", "c@x", wrong, 1001), CodeCheck::kWrong);
  EXPECT_EQ(book.Check("login:f4", "c@x", wrong, 1001), CodeCheck::kWrong);
  // The third wrong try uses up max_tries and reports that itself. From then on even the right
  // code is refused.
  EXPECT_EQ(book.Check("login:f4", "c@x", wrong, 1001), CodeCheck::kExhausted);
  EXPECT_EQ(book.Check("login:f4", "c@x", c->code, 1001), CodeCheck::kExhausted);
}

TEST(Codes, CoolDownPerAddress) {
  CodePolicy p;
  p.cooldown = 60;
  CodeBook book(std::string(32, 'h'), p);
  ASSERT_FALSE(book.Issue("x", "a@x", 1000)->cooldown);
  // A different flow but the same address, so the wait follows the address.
  auto again = book.Issue("y", "a@x", 1030);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->cooldown);
  EXPECT_TRUE(again->code.empty());
  // This is the number of seconds left, not a point in time: 1000 + 60 - 1030 = 30.
  EXPECT_EQ(again->next_allowed, 30);
  EXPECT_FALSE(book.Issue("y", "b@x", 1030)->cooldown);
  // The wait ends at exactly 1060, which also shows that the refused request at 1030 didn't start
  // it anew.
  EXPECT_FALSE(book.Issue("y", "a@x", 1060)->cooldown);
}

TEST(Outbox, WritesOneFilePerMessageWithMode0600) {
  TempDir dir;
  auto box = Outbox::Open(dir.path() + "/outbox");
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(ModeOf(dir.path() + "/outbox"), 0700u);
  // An address full of slashes and dots must not steer the file elsewhere; the parent path check
  // below confirms that it lands in the outbox.
  auto p1 = box->Write("email", "../../etc/passwd", "Code", "Your code is 123456\n");
  auto p2 = box->Write("sms", "+86 138", "Code", "Your code is 654321\n");
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_NE(*p1, *p2);
  for (const auto& p : {*p1, *p2}) {
    EXPECT_EQ(std::filesystem::path(p).parent_path(), std::filesystem::path(dir.path() + "/outbox"));
    EXPECT_EQ(ModeOf(p), 0600u);
  }
  std::ifstream in(*p1);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("123456"), std::string::npos);
}

TEST(Store, KeepsEveryRecordAcrossAReopen) {
  TempDir dir;
  std::string file = dir.path() + "/t.db";
  {
    auto db = SqliteDocDB::Open(file, "iam");
    ASSERT_TRUE(db.ok());
    auto s = Store::Open(*db);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    StoredAccount a;
    a.id = "acc-1";
    a.username = "alice";
    a.email = "alice@x";
    a.password_hash = "$argon2id$...";
    a.groups = {"viewer"};
    a.networks.push_back({"net-hq", "net-hq", {"manage"}, true});
    a.devices.push_back({"dev-1", {{"os", "linux"}}, 5});
    ASSERT_FALSE((*s)->Put(a));
    ASSERT_FALSE((*s)->Put(StoredGroup{"grp-1", "viewer", "", "", R"({"rootIDs":null})", {"event.read"}, 7}));
    ASSERT_FALSE((*s)->Put(StoredAccess{"event.read", "event", "read", {{"k", 1}}}));
    // The last two flags differ, so the check of `revoked` after the reopen would notice if they
    // were swapped.
    ASSERT_FALSE((*s)->Put(StoredSession{"sid-1", "acc-1", "dev-1", "h", 99, 1, false, true}));
  }
  // The first database and store ended with their scope, so what is read from here on has to come
  // from the file.
  auto db = SqliteDocDB::Open(file, "iam");
  ASSERT_TRUE(db.ok());
  auto s = Store::Open(*db);
  ASSERT_TRUE(s.ok());
  // The address was stored in lower case, so the lookup must ignore case.
  const auto* a = (*s)->AccountByEmail("ALICE@x");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->username, "alice");
  ASSERT_EQ(a->networks.size(), 1u);
  EXPECT_EQ(a->networks[0].operations, std::vector<std::string>{"manage"});
  EXPECT_TRUE(a->networks[0].with_subnetworks);
  EXPECT_EQ(a->devices.at(0).info["os"], "linux");
  ASSERT_NE((*s)->Group("viewer"), nullptr);
  EXPECT_EQ((*s)->Group("viewer")->accesses, std::vector<std::string>{"event.read"});
  EXPECT_EQ((*s)->accesses().at("event.read").scope, "event");
  ASSERT_NE((*s)->Session("sid-1"), nullptr);
  EXPECT_TRUE((*s)->Session("sid-1")->revoked);
}

TEST(Seal, OpensOnlyWithItsKey) {
  std::string k1(32, '1'), k2(32, '2');
  std::string sealed = Seal(k1, "totp secret");
  EXPECT_EQ(sealed.find("totp secret"), std::string::npos);
  auto back = Open(k1, sealed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "totp secret");
  // Since the box is authenticated, a wrong key gives an error instead of garbled text.
  EXPECT_FALSE(Open(k2, sealed).ok());
  // A nonce of 24 bytes and a tag of 16 need at least 54 base64url characters, so this text can't
  // be a sealed value.
  EXPECT_FALSE(Open(k1, "short").ok());
}

TEST(Qr, IsAPngOfTheSymbol) {
  std::string png = QrPng("otpauth://totp/Torvane:admin?secret=GEZDGNBVGY3TQOJQ&issuer=Torvane");
  // 33 bytes are the 8-byte PNG signature and the complete IHDR chunk of 25.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The chunk type follows the 8-byte signature and a 4-byte length, hence offset 12.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The file ends with the IEND type and its 4-byte checksum, so the type starts eight bytes from
  // the end.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  EXPECT_EQ(QrPngDataUri("x").rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(QrPng(std::string(8000, 'x')), "");  // too long for any symbol
}

}  // namespace
}  // namespace host::identity

namespace host::identity {
namespace {

// At most `slots` hashes run; up to `queue` wait; the next is refused at once.
TEST(HashGate, BoundsRunningAndWaitingHashes) {
  // One slot and one queue place: the holder takes the first, the waiter the second, and a third
  // caller has nowhere to go.
  HashGate gate(HashLimits{1, 1});
  EXPECT_EQ(gate.slots(), 1u);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, running = false;
  std::thread holder([&] {
    gate.Run([&] {
      std::unique_lock lock(mu);
      running = true;
      cv.notify_all();
      // The wait gives up `mu` while it sleeps but keeps the gate's slot occupied, because the
      // function passed to Run hasn't returned.
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(mu);
    // The waiter may start only once the holder is inside the gate, or it could take the slot
    // itself and never queue.
    cv.wait(lock, [&] { return running; });
  }
  std::atomic<bool> waiter_ran{false};
  std::thread waiter([&] { EXPECT_TRUE(gate.Run([&] { waiter_ran = true; })); });
  // Once the waiter holds the one queue place, the next caller is refused at once.
  for (int i = 0; i < 5000 && gate.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above polls for up to 5000 sleeps of a millisecond, so a waiter that never queues
  // fails the test here instead of hanging it.
  ASSERT_EQ(gate.waiting(), 1u);
  // This call runs on the main thread, which sets `release` only later. If the gate queued it, the
  // test would block forever.
  bool refused = !gate.Run([] {});
  EXPECT_TRUE(refused);
  EXPECT_FALSE(waiter_ran);
  {
    // Changing the flag under the mutex keeps the holder from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  waiter.join();
  EXPECT_TRUE(waiter_ran);
  // With both threads joined, the slot and the queue place must be free again.
  EXPECT_TRUE(gate.Run([] {}));
}

}  // namespace
}  // namespace host::identity
