#include "host/identity/store.hpp"

#include "utils/format.hpp"

namespace host::identity {

using nlohmann::json;
using torvane::util::Errorf;

namespace {

// A missing key and a value of another type both read as the empty string, so callers cannot tell
// them apart. find() on a JSON value that is not an object returns end(), which gives the same
// result.
std::string Str(const json& d, const char* k) {
  auto it = d.find(k);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only JSON integers count: 5 is read, while 5.0 or "5" gives def.
int64_t Int(const json& d, const char* k, int64_t def = 0) {
  auto it = d.find(k);
  return it != d.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}
bool Bool(const json& d, const char* k, bool def = false) {
  auto it = d.find(k);
  return it != d.end() && it->is_boolean() ? it->get<bool>() : def;
}
// Keeps the array's order and drops elements that are not strings; anything but an array gives an
// empty list.
std::vector<std::string> Strs(const json& d, const char* k) {
  std::vector<std::string> out;
  auto it = d.find(k);
  if (it == d.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

json ToDoc(const StoredAccount& a) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null, which a
  // default json would be.
  json nets = json::array();
  for (const auto& n : a.networks)
    nets.push_back({{"network_id", n.network_id}, {"root_id", n.root_id}, {"operations", n.operations},
                    {"with_subnetworks", n.with_subnetworks}});
  json devs = json::array();
  for (const auto& d : a.devices) devs.push_back({{"id", d.id}, {"info", d.info}, {"last_seen_ms", d.last_seen_ms}});
  return {{"id", a.id},
          {"username", a.username},
          {"username_modified", a.username_modified},
          {"metadata", a.metadata},
          {"password_hash", a.password_hash},
          {"email", a.email},
          {"phone_cc", a.phone_cc},
          {"phone_number", a.phone_number},
          {"totp_sealed", a.totp_sealed},
          {"totp_last_step", a.totp_last_step},
          {"totp_pending_sealed", a.totp_pending_sealed},
          {"totp_pending_expires", a.totp_pending_expires},
          {"mfa_enabled", a.mfa_enabled},
          {"service_admin", a.service_admin},
          {"enabled", a.enabled},
          {"groups", a.groups},
          {"networks", nets},
          {"devices", devs},
          {"created_ms", a.created_ms}};
}

StoredAccount AccountFromDoc(const json& d) {
  StoredAccount a;
  a.id = Str(d, "id");
  a.username = Str(d, "username");
  a.username_modified = Bool(d, "username_modified");
  a.metadata = Str(d, "metadata");
  a.password_hash = Str(d, "password_hash");
  a.email = Str(d, "email");
  a.phone_cc = Str(d, "phone_cc");
  a.phone_number = Str(d, "phone_number");
  a.totp_sealed = Str(d, "totp_sealed");
  // The default of -1 keeps "no step recorded" distinct from a recorded step 0.
  a.totp_last_step = Int(d, "totp_last_step", -1);
  a.totp_pending_sealed = Str(d, "totp_pending_sealed");
  a.totp_pending_expires = Int(d, "totp_pending_expires");
  a.mfa_enabled = Bool(d, "mfa_enabled");
  a.service_admin = Bool(d, "service_admin");
  // Unlike the other flags this one defaults to true, so an account document without the field
  // loads as enabled.
  a.enabled = Bool(d, "enabled", true);
  a.groups = Strs(d, "groups");
  if (auto it = d.find("networks"); it != d.end() && it->is_array())
    for (const auto& n : *it) {
      if (!n.is_object()) continue;
      a.networks.push_back({Str(n, "network_id"), Str(n, "root_id"), Strs(n, "operations"), Bool(n, "with_subnetworks")});
    }
  if (auto it = d.find("devices"); it != d.end() && it->is_array())
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      StoredDevice dev;
      dev.id = Str(v, "id");
      // An info that is not an object is ignored, leaving the struct's empty object, so readers
      // can rely on the type.
      if (auto i = v.find("info"); i != v.end() && i->is_object()) dev.info = *i;
      dev.last_seen_ms = Int(v, "last_seen_ms");
      a.devices.push_back(std::move(dev));
    }
  a.created_ms = Int(d, "created_ms");
  return a;
}

json ToDoc(const StoredGroup& g) {
  return {{"id", g.id},
          {"name", g.name},
          {"display_name", g.display_name},
          {"description", g.description},
          {"metadata", g.metadata},
          {"accesses", g.accesses},
          {"created_ms", g.created_ms}};
}

// The initializers are matched to StoredGroup's fields by position. The first five are all
// strings, so reordering the struct would still compile but put values in the wrong fields.
StoredGroup GroupFromDoc(const json& d) {
  return {Str(d, "id"), Str(d, "name"), Str(d, "display_name"), Str(d, "description"), Str(d, "metadata"),
          Strs(d, "accesses"), Int(d, "created_ms")};
}

json ToDoc(const StoredAccess& a) {
  return {{"name", a.name}, {"scope", a.scope}, {"operation", a.operation}, {"window", a.window}};
}

StoredAccess AccessFromDoc(const json& d) {
  StoredAccess a{Str(d, "name"), Str(d, "scope"), Str(d, "operation"), json::object()};
  // The window stays an empty object unless the document holds an object there.
  if (auto it = d.find("window"); it != d.end() && it->is_object()) a.window = *it;
  return a;
}

json ToDoc(const StoredSession& s) {
  return {{"id", s.id},
          {"account_id", s.account_id},
          {"device_id", s.device_id},
          {"refresh_id_hash", s.refresh_id_hash},
          {"refresh_expires", s.refresh_expires},
          {"created", s.created},
          {"mfa_pending", s.mfa_pending},
          {"revoked", s.revoked}};
}

// Filled by position like GroupFromDoc: four strings, two integers, then two flags, in the order
// StoredSession declares them.
StoredSession SessionFromDoc(const json& d) {
  return {Str(d, "id"),          Str(d, "account_id"),   Str(d, "device_id"),      Str(d, "refresh_id_hash"),
          Int(d, "refresh_expires"), Int(d, "created"), Bool(d, "mfa_pending"), Bool(d, "revoked")};
}

quor::Result<std::unique_ptr<Store>> Store::Open(const std::shared_ptr<quor::DocDBHandler>& db) {
  if (!db) return Errorf("identity store: no document database");
  // The constructor is private, so std::make_unique cannot reach it; this static member can.
  std::unique_ptr<Store> s(new Store());
  s->db_ = db;
  // Opens one collection indexed on the field that also keys its map, hands the handle out through
  // `out`, and returns all its documents. The first failure ends Open, and the partly filled Store
  // is freed with `s`.
  auto open = [&](const char* name, const char* key,
                  std::shared_ptr<quor::DocCollection>* out) -> quor::Result<std::vector<quor::Document>> {
    quor::DocCollOptions opts;
    opts.Indexes.push_back({key, {false, true}});
    auto c = db->FindOrCreateCollection(name, opts);
    if (!c) return torvane::util::Errorf("identity store: open %s: %w", name, c.error());
    *out = *c;
    auto docs = (*out)->FindRecords(quor::DocAll());
    if (!docs) return torvane::util::Errorf("identity store: read %s: %w", name, docs.error());
    return docs;
  };
  auto accounts = open("accounts", "id", &s->accounts_c_);
  if (!accounts) return accounts.error();
  for (const auto& d : *accounts) {
    auto a = AccountFromDoc(d);
    // Documents without an id are left out of memory, and of two with the same id the later one
    // wins. std::move is only a cast here, so a.id is still intact when it is used as the key.
    if (!a.id.empty()) s->accounts_[a.id] = std::move(a);
  }
  auto groups = open("groups", "name", &s->groups_c_);
  if (!groups) return groups.error();
  for (const auto& d : *groups) {
    auto g = GroupFromDoc(d);
    if (!g.name.empty()) s->groups_[g.name] = std::move(g);
  }
  auto accesses = open("accesses", "name", &s->accesses_c_);
  if (!accesses) return accesses.error();
  for (const auto& d : *accesses) {
    auto a = AccessFromDoc(d);
    if (!a.name.empty()) s->accesses_[a.name] = std::move(a);
  }
  auto sessions = open("sessions", "id", &s->sessions_c_);
  if (!sessions) return sessions.error();
  for (const auto& d : *sessions) {
    auto x = SessionFromDoc(d);
    if (!x.id.empty()) s->sessions_[x.id] = std::move(x);
  }
  return s;
}

// The pointer refers into the map: it stays valid until that account is erased, and a Put with the
// same id changes the object it points to.
const StoredAccount* Store::Account(const std::string& id) const {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

const StoredAccount* Store::AccountByUsername(const std::string& username) const {
  // Accounts without a username hold an empty string, so an empty search would otherwise match one
  // of them.
  if (username.empty()) return nullptr;
  // A linear scan in id order with an exact, case-sensitive comparison; if two accounts matched,
  // the lower id would be returned.
  for (const auto& [id, a] : accounts_)
    if (a.username == username) return &a;
  return nullptr;
}

const StoredAccount* Store::AccountByEmail(const std::string& email) const {
  if (email.empty()) return nullptr;
  // Only the searched address is lowered, so this relies on stored addresses being lower case
  // already.
  std::string e = AsciiLower(email);
  for (const auto& [id, a] : accounts_)
    if (!a.email.empty() && a.email == e) return &a;
  return nullptr;
}

// Both parts must match exactly as stored: "+1" and "1" are different country codes here. An empty
// cc is allowed and finds only accounts stored without one.
const StoredAccount* Store::AccountByPhone(const std::string& cc, const std::string& number) const {
  if (number.empty()) return nullptr;
  for (const auto& [id, a] : accounts_)
    if (a.phone_number == number && a.phone_cc == cc) return &a;
  return nullptr;
}

const StoredGroup* Store::Group(const std::string& name) const {
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : &it->second;
}

const StoredSession* Store::Session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Inserts or replaces by id. On a write error the map keeps its old entry, so memory never shows a
// change the database refused.
quor::Err Store::Put(const StoredAccount& a) {
  auto r = accounts_c_->ReplaceOrAddRecord(quor::DocEq("id", a.id), ToDoc(a));
  if (!r) return torvane::util::Errorf("identity store: write account: %w", r.error());
  accounts_[a.id] = a;
  return nullptr;
}

// Groups are keyed by name, not id, so a Put under a new name adds an entry and leaves the old one
// in the map.
quor::Err Store::Put(const StoredGroup& g) {
  auto r = groups_c_->ReplaceOrAddRecord(quor::DocEq("name", g.name), ToDoc(g));
  if (!r) return torvane::util::Errorf("identity store: write group: %w", r.error());
  groups_[g.name] = g;
  return nullptr;
}

quor::Err Store::Put(const StoredAccess& a) {
  auto r = accesses_c_->ReplaceOrAddRecord(quor::DocEq("name", a.name), ToDoc(a));
  if (!r) return torvane::util::Errorf("identity store: write access: %w", r.error());
  accesses_[a.name] = a;
  return nullptr;
}

quor::Err Store::Put(const StoredSession& s) {
  auto r = sessions_c_->ReplaceOrAddRecord(quor::DocEq("id", s.id), ToDoc(s));
  if (!r) return torvane::util::Errorf("identity store: write session: %w", r.error());
  sessions_[s.id] = s;
  return nullptr;
}

std::vector<std::string> Store::SessionIds(const std::function<bool(const StoredSession&)>& which) const {
  std::vector<std::string> ids;
  for (const auto& [id, s] : sessions_)
    if (which(s)) ids.push_back(id);
  return ids;
}

quor::Err Store::DeleteAccount(const std::string& id) {
  // The ids are copied before the transaction, so the same list drives both the record deletes and
  // the later map erases.
  const std::vector<std::string> ended = SessionIds([&](const StoredSession& s) { return s.account_id == id; });
  // An error returned from the callback comes back as the transaction's result.
  quor::Err err = db_->RunInTransaction([&]() -> quor::Err {
    for (const auto& sid : ended) {
      auto r = sessions_c_->DeleteRecord(quor::DocEq("id", sid));
      if (!r) return torvane::util::Errorf("identity store: delete session: %w", r.error());
    }
    auto r = accounts_c_->DeleteRecord(quor::DocEq("id", id));
    if (!r) return torvane::util::Errorf("identity store: delete account: %w", r.error());
    return nullptr;
  });
  if (err) return err;
  // The maps change only once the transaction has succeeded, since a rollback could not restore
  // erased entries.
  for (const auto& sid : ended) sessions_.erase(sid);
  accounts_.erase(id);
  return nullptr;
}

// If the record delete fails, the session stays in memory too, and the call can be repeated.
quor::Err Store::DeleteSession(const std::string& id) {
  auto r = sessions_c_->DeleteRecord(quor::DocEq("id", id));
  if (!r) return torvane::util::Errorf("identity store: delete session: %w", r.error());
  sessions_.erase(id);
  return nullptr;
}

quor::Err Store::DeleteSessions(const std::function<bool(const StoredSession&)>& which) {
  // SessionIds returns a copy of the ids, because DeleteSession erases from sessions_ and would
  // invalidate an iterator over it.
  for (const auto& id : SessionIds(which))
    if (quor::Err e = DeleteSession(id)) return e;
  return nullptr;
}

}  // namespace host::identity
