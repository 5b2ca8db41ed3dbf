/*
 * Goes through the accounts in order: looks each up by user name, creates it if the lookup says
 * not found, and sets its network scope in both cases. A lookup that fails for another reason ends
 * the run instead of leading to a create. Accounts handled before a failure stay as they are,
 * though their names are not returned.
 */
#include "host/seed_accounts.hpp"

#include <cstdlib>

#include "errors/error.hpp"
#include "utils/format.hpp"

namespace host {

using torvane::util::Errorf;

quor::Result<std::vector<std::string>> SeedAccounts(identity::IdentityService& iam,
                                                    const std::vector<SeedAccount>& accounts,
                                                    const std::shared_ptr<quor::QuorLogger>& log) {
  std::vector<std::string> done;
  for (const auto& a : accounts) {
    std::string password = a.password;
    // A variable that is set and not empty wins over the file's password; otherwise that password
    // stays in force.
    if (!a.password_env.empty())
      if (const char* env = std::getenv(a.password_env.c_str()); env && *env) password = env;
    auto existing = iam.AccountGet({"", a.username, {"", ""}, ""});
    std::string id;
    if (existing.ok()) {
      id = existing->ID;
    } else if (torvane::errors::CodeOf(existing.error()) == "shared.account.not_found") {
      if (password.empty()) {
        if (log)
          log->Warn(torvane::util::Sprintf("torvane-host: account %q is not created: set %s or its password in the seed",
                                           a.username, a.password_env.empty() ? "password_env" : a.password_env));
        continue;
      }
      auto created = iam.AccountCreate({a.username, "", password, a.email, "", true, std::nullopt, "", true});
      if (!created) return Errorf("seed: account %q: %v", a.username, created.error());
      id = *created;
    } else {
      return Errorf("seed: account %q: %v", a.username, existing.error());
    }
    // "networkAdmin" becomes the scope "manage", and other role texts become "view".
    quor::NetworkScope scope{a.root, a.root, {a.role == "networkAdmin" ? "manage" : "view"}, true};
    if (quor::Err e = iam.SetNetworkScopes(id, {scope})) return Errorf("seed: account %q: %v", a.username, e);
    done.push_back(a.username);
  }
  return done;
}

}  // namespace host
