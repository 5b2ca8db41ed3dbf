// What the identity service keeps: accounts, groups, accesses and sessions,
// each a document of its own collection in the host's document database.
// Everything is read once at start and kept in memory; each change is
// written through before it counts, so a restart keeps it.
//
// Secrets are stored only as hashes (passwords, refresh-token ids) or sealed
// with the service's key (TOTP secrets).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapi/docdb.hpp"
#include "utils/text.hpp"

namespace host::identity {

struct StoredScope {
  std::string network_id;
  std::string root_id;
  std::vector<std::string> operations;
  bool with_subnetworks = false;
};

struct StoredDevice {
  std::string id;
  nlohmann::json info = nlohmann::json::object();  // the device description as given at sign-in
  int64_t last_seen_ms = 0;
};

struct StoredAccount {
  std::string id;
  std::string username;
  bool username_modified = false;
  std::string metadata;
  std::string password_hash;  // Argon2id; empty: no password
  std::string email;          // lower case
  std::string phone_cc, phone_number;
  std::string totp_sealed;    // bound TOTP secret
  int64_t totp_last_step = -1;
  std::string totp_pending_sealed;  // enrolment waiting for its first code
  int64_t totp_pending_expires = 0;
  bool mfa_enabled = false;
  bool service_admin = false;
  bool enabled = true;
  std::vector<std::string> groups;  // names, in joining order
  std::vector<StoredScope> networks;
  std::vector<StoredDevice> devices;
  int64_t created_ms = 0;
};

struct StoredGroup {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string metadata;
  std::vector<std::string> accesses;  // granted access names
  int64_t created_ms = 0;
};

struct StoredAccess {
  std::string name;
  std::string scope;
  std::string operation;
  nlohmann::json window = nlohmann::json::object();
};

struct StoredSession {
  std::string id;
  std::string account_id;
  std::string device_id;
  std::string refresh_id_hash;  // hash of the current refresh token's id; rotation voids older ones
  int64_t refresh_expires = 0;  // Unix seconds
  int64_t created = 0;
  bool mfa_pending = false;
  bool revoked = false;
};

nlohmann::json ToDoc(const StoredAccount& a);
nlohmann::json ToDoc(const StoredGroup& g);
nlohmann::json ToDoc(const StoredAccess& a);
nlohmann::json ToDoc(const StoredSession& s);
StoredAccount AccountFromDoc(const nlohmann::json& d);
StoredGroup GroupFromDoc(const nlohmann::json& d);
StoredAccess AccessFromDoc(const nlohmann::json& d);
StoredSession SessionFromDoc(const nlohmann::json& d);

class Store {
 public:
  static quor::Result<std::unique_ptr<Store>> Open(const std::shared_ptr<quor::DocDBHandler>& db);

  const std::map<std::string, StoredAccount>& accounts() const { return accounts_; }
  const std::map<std::string, StoredGroup>& groups() const { return groups_; }  // by name
  const std::map<std::string, StoredAccess>& accesses() const { return accesses_; }
  const std::map<std::string, StoredSession>& sessions() const { return sessions_; }

  const StoredAccount* Account(const std::string& id) const;
  const StoredAccount* AccountByUsername(const std::string& username) const;
  const StoredAccount* AccountByEmail(const std::string& email) const;  // any case
  const StoredAccount* AccountByPhone(const std::string& cc, const std::string& number) const;
  const StoredGroup* Group(const std::string& name) const;
  const StoredSession* Session(const std::string& id) const;

  quor::Err Put(const StoredAccount& a);
  quor::Err Put(const StoredGroup& g);
  quor::Err Put(const StoredAccess& a);
  quor::Err Put(const StoredSession& s);
  // The account with its sessions, in one transaction: all of it goes, or
  // nothing and the error. Its credentials and its group memberships are part
  // of the account's own document.
  quor::Err DeleteAccount(const std::string& id);
  quor::Err DeleteSession(const std::string& id);
  // Every session `which` picks; those before a failure stay deleted.
  quor::Err DeleteSessions(const std::function<bool(const StoredSession&)>& which);

 private:
  Store() = default;
  std::vector<std::string> SessionIds(const std::function<bool(const StoredSession&)>& which) const;
  std::shared_ptr<quor::DocDBHandler> db_;
  std::shared_ptr<quor::DocCollection> accounts_c_, groups_c_, accesses_c_, sessions_c_;
  std::map<std::string, StoredAccount> accounts_;
  std::map<std::string, StoredGroup> groups_;
  std::map<std::string, StoredAccess> accesses_;
  std::map<std::string, StoredSession> sessions_;
};

// E-mail addresses are compared in the lower case of their ASCII letters.
using torvane::util::AsciiLower;

}  // namespace host::identity
