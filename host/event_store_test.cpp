// The event store as a careful platform keeps it: confined lists with their
// totals, creates that never replace, updates that keep what the caller does
// not own, built-in rules that stay, and rows that survive reopening the file.
#include "host/event_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>
#include <utility>

#include "errors/error.hpp"

namespace host {
namespace {

using torvane::errors::CodeOf;

// Each test gets a fresh directory with its own database file, so no rows pass from one test to
// the next; Reopen puts a new store over the same file.
class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes over the six X characters in place, so the template has to be a string that
    // can be changed and that outlives the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "event-store-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Reopen();
  }
  void TearDown() override {
    // The store goes before its directory, so nothing is removed from under an open database. With
    // the error_code overload a failed removal does not throw out of the teardown.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Reopen() {
    // The old store is destroyed before the file is opened again, so what a test reads afterwards
    // can only have come from the file.
    store_.reset();
    auto s = EventStore::Open(dir_ + "/torvane.db");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
  }
  // The scope follows from the root: "a" gives "root", an empty one gives "platform". The ID stays
  // unset; a test that needs a certain one sets it on the result.
  quor::EventRule Rule(const std::string& root, const std::string& name) {
    quor::EventRule r;
    r.RootID = root;
    r.Scope = root.empty() ? "platform" : "root";
    r.Name = name;
    return r;
  }

  std::string dir_;
  std::unique_ptr<EventStore> store_;
};

TEST_F(EventStoreTest, RuleListsAreConfinedAndCountBeforePaging) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->CreateEventRule(Rule("a", "alpha " + std::to_string(i))).ok());
  ASSERT_TRUE(store_->CreateEventRule(Rule("b", "beta")).ok());
  ASSERT_TRUE(store_->CreateEventRule(Rule("", "everywhere")).ok());
  quor::EventRuleFilter f;
  f.RootID = "a";
  auto page = store_->ListEventRules({2, 2}, f, {});
  ASSERT_TRUE(page.ok());
  // Total counts every match, not the two rows of the page: alpha 0 to alpha 4 and "everywhere"
  // make six, while "beta" belongs to root b and stays out.
  EXPECT_EQ(page->Total, 6);  // the root's five and the platform's one
  ASSERT_EQ(page->Rules.size(), 2u);
  EXPECT_EQ(page->Rules[0].Name, "alpha 2");
  // An empty root is no wildcard: it reads the platform's rules only.
  f.RootID = "";
  // The page asks for no rows, yet the total is still counted.
  EXPECT_EQ(store_->ListEventRules({0, 0}, f, {})->Total, 1);
  // Text that would mean something to SQL is only text.
  f.RootID = "a";
  // Pasted into a quoted pattern, the quote would end the string and OR 1=1 would match every row.
  // A total of 0 shows that it was looked for as plain text.
  f.Keyword = "%' OR 1=1 --";
  EXPECT_EQ(store_->ListEventRules({0, 20}, f, {})->Total, 0);
  // The search ignores letter case: this finds "alpha 4" and none of the other four.
  f.Keyword = "ALPHA 4";
  EXPECT_EQ(store_->ListEventRules({0, 20}, f, {})->Total, 1);
}

TEST_F(EventStoreTest, CreatesNeverReplaceAndUpdatesKeepWhatTheCallerDoesNotOwn) {
  quor::EventRule chosen = Rule("a", "mine");
  chosen.ID = "quor-rule";
  chosen.Service = "quor";
  ASSERT_TRUE(store_->CreateEventRule(chosen).ok());
  // Same ID, other root: the create has to fail, and the read after it proves that root a's rule
  // was not overwritten on the way.
  quor::EventRule thief = Rule("b", "theirs");
  thief.ID = "quor-rule";
  auto again = store_->CreateEventRule(thief);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(CodeOf(again.error()), kCodeAlreadyExists);
  EXPECT_EQ((*store_->GetEventRule("quor-rule"))->RootID, "a");

  quor::EventRule squatter = Rule("b", "not built in");
  // No rule has this ID yet, so the refusal is about the ID itself and not a duplicate.
  // SeedBuiltinRule takes the very same ID below.
  squatter.ID = "builtin-a-1";
  EXPECT_EQ(CodeOf(store_->CreateEventRule(squatter).error()), "shared.request.param_invalid");

  quor::EventRule builtin = Rule("a", "scan alert");
  builtin.ID = "builtin-a-1";
  ASSERT_FALSE(store_->SeedBuiltinRule(builtin));
  auto stored = *store_->GetEventRule("builtin-a-1");
  // The edit starts from the stored rule and changes three fields. Only the new name may get
  // through; the built-in flag and the creation time have to come back as they were stored.
  quor::EventRule edit = *stored;
  edit.Builtin = false;
  edit.CreateTime = quor::Time::Unix(1);
  edit.Name = "tuned";
  auto updated = store_->UpdateEventRule(edit);
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated->Builtin);
  EXPECT_EQ(updated->CreateTime, stored->CreateTime);
  auto del = store_->DeleteEventRule("builtin-a-1");
  EXPECT_EQ(CodeOf(del), kCodeBuiltinRule);
  // Seeding again keeps the tuned rule.
  ASSERT_FALSE(store_->SeedBuiltinRule(builtin));
  EXPECT_EQ((*store_->GetEventRule("builtin-a-1"))->Name, "tuned");

  // Reading an unknown ID is no error: the call succeeds and holds nothing. The updates, deletes
  // and switches below report not_found instead.
  EXPECT_FALSE(*store_->GetEventRule("nope"));
  EXPECT_EQ(CodeOf(store_->UpdateEventRule(Rule("a", "x")).error()), "shared.resource.not_found");
  EXPECT_EQ(CodeOf(store_->DeleteEventRule("nope")), "shared.resource.not_found");
  EXPECT_EQ(CodeOf(store_->SetEventRuleEnable("nope", true)), "shared.resource.not_found");
  EXPECT_EQ(CodeOf(store_->DeleteContactGroup("nope")), "shared.resource.not_found");
  EXPECT_EQ(CodeOf(store_->SetNotifyRuleEnable("nope", true)), "shared.resource.not_found");
}

TEST_F(EventStoreTest, RecordsSurviveReopeningTheFile) {
  quor::EventRule r = Rule("a", "kept");
  quor::EventCondition c;
  c.Mode = "threshold";
  // 90.7 seconds on purpose: storage in whole seconds would bring back 90000 or 91000 and fail the
  // comparison after reopening.
  c.Window = std::chrono::milliseconds(90700);
  c.Tags = {{"k", {"v1", "v2"}}};
  r.Conditions = {c};
  r.LevelFrom = quor::EventLevelFrom{"sev", "", {{"1", "low"}}, "medium"};
  r.ResolveAfter = std::chrono::seconds(600);
  auto rule = store_->CreateEventRule(r);
  quor::NotifyRule n;
  n.Name = "pager";
  n.RootID = "a";
  n.Cooldown = std::chrono::minutes(5);
  n.ContactGroupIDs = {"g"};
  auto notify = store_->CreateNotifyRule(n);
  quor::ContactGroup g;
  g.Name = "team";
  g.RootID = "a";
  g.To = {{"lead", "lead@a.example"}};
  auto group = store_->CreateContactGroup(g);
  quor::Incident i;
  i.ID = "i1";
  i.RootID = "a";
  // The 5 has to survive too, since the start time is compared whole after the file is reopened.
  i.StartTime = quor::Time::Unix(1714543200, 5);
  i.Detail = {{"file", "/etc/x"}};
  ASSERT_FALSE(store_->SeedIncidents({i}));
  ASSERT_TRUE(rule.ok() && notify.ok() && group.ok());
  // 3600 seconds after the start. The result has two layers, the call's success and the incident,
  // which is absent for an unknown ID, so both are checked.
  auto resolved = store_->ResolveIncident("i1", quor::Time::Unix(1714546800));
  ASSERT_TRUE(resolved.ok() && *resolved);

  Reopen();
  auto r2 = *store_->GetEventRule(rule->ID);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Conditions.at(0).Window, std::chrono::milliseconds(90700));
  EXPECT_EQ(r2->Conditions.at(0).Tags, c.Tags);
  ASSERT_TRUE(r2->LevelFrom);
  EXPECT_EQ(r2->LevelFrom->Default, "medium");
  EXPECT_EQ(r2->ResolveAfter, std::chrono::seconds(600));
  // Compared with what the create returned, because r itself never set a creation time; the IDs
  // used for these reads come from there as well.
  EXPECT_EQ(r2->CreateTime, rule->CreateTime);
  auto n2 = *store_->GetNotifyRule(notify->ID);
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->Cooldown, std::chrono::minutes(5));
  EXPECT_EQ(n2->ContactGroupIDs, n.ContactGroupIDs);
  EXPECT_EQ((*store_->GetContactGroup(group->ID))->To, g.To);
  auto i2 = *store_->GetIncident("i1");
  ASSERT_TRUE(i2);
  EXPECT_EQ(i2->State, "resolved");
  EXPECT_EQ(i2->StartTime, i.StartTime);
  EXPECT_EQ(i2->EndTime, quor::Time::Unix(1714546800));
  // A second resolve changes nothing.
  auto again = store_->ResolveIncident("i1", quor::Time::Unix(1800000000));
  // The later time is ignored: the end stays at the first resolve's 1714546800. An unknown ID,
  // next, yields an empty result and not an error.
  EXPECT_EQ((*again)->EndTime, quor::Time::Unix(1714546800));
  EXPECT_FALSE(*store_->ResolveIncident("nope", quor::Time::Now()));
}

TEST_F(EventStoreTest, AfterCloseEveryCallFailsSayingSo) {
  store_->Close();
  // Some calls return a bare Err, which is true on failure, others a result that carries one. The
  // branch is chosen at compile time because neither type has the other's members; decay_t drops
  // the const reference so that the types can match.
  auto err = [](const auto& result) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(result)>, quor::Err>) return result ? result.Text() : "";
    else return result.ok() ? "" : result.error().Text();
  };
  // The calls run while this array is built, so it has to come after Close. The label is the step
  // that the message names, not always the method: DeleteEventRule fails at "read event rule",
  // ListNotifyRules at "count".
  const std::pair<const char*, std::string> cases[] = {
      {"seed label", err(store_->SeedLabel({"l", "label", "a"}))},
      {"list labels", err(store_->ListLabels("a"))},
      {"count event rules", err(store_->ListEventRules({0, 10}, {}, {}))},
      {"create event rule", err(store_->CreateEventRule(Rule("a", "x")))},
      {"read event rule", err(store_->DeleteEventRule("r"))},
      {"get incident", err(store_->GetIncident("i"))},
      {"count", err(store_->ListNotifyRules("", "a", {0, 10}))},
      {"write", err(store_->CreateContactGroup({}))},
      {"delete", err(store_->DeleteNotifyRule("n"))},
      {"seed delivery", err(store_->SeedDispatch({}))},
  };
  // A call that wrongly succeeds gives an empty text and fails here too. The first case expects
  // "event store: seed label: the database is closed".
  for (const auto& [what, text] : cases)
    EXPECT_EQ(text, std::string("event store: ") + what + ": the database is closed");
}

}  // namespace
}  // namespace host
