/*
 * Builds the text shown once the host is serving, and separately picks the gRPC address out of the
 * controller's YAML. RenderFirstScreen works only from the struct it is given and returns a string
 * without printing it; PasswordLine and RootName word the parts that depend on a case. The
 * password itself is not among its inputs, only where it came from.
 */
#include "host/first_screen.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace host {

namespace {

// The controller's own default for api.grpc.addr.
constexpr const char* kDefaultGrpcAddress = "localhost:9069";

std::string PasswordLine(const AdminPassword& p) {
  std::string from;
  switch (p.source) {
    case AdminPassword::Source::kNone:
      return "the one it has (no password was given to this start)";
    case AdminPassword::Source::kFile: from = p.where; break;
    case AdminPassword::Source::kEnvironment: from = "TORVANE_ADMIN_PASSWORD"; break;
    case AdminPassword::Source::kSeedFile: from = "admin.password in " + p.where; break;
  }
  // A file holds the password as its content, hence "in"; the other sources name a value. kNone
  // has already returned above, so stands does not matter for it.
  if (p.stands) return p.source == AdminPassword::Source::kFile ? "in " + from : "the value of " + from;
  return "the one set last; " + from + " no longer holds it (it was changed or reset)";
}

// An unknown ID is shown as it is, and so is a network without a name; otherwise "Lab" with ID
// "n1" reads "Lab (n1)".
std::string RootName(const std::vector<quor::Network>& networks, const std::string& id) {
  for (const auto& n : networks)
    if (n.ID == id) return n.Name.empty() ? id : n.Name + " (" + id + ")";
  return id;
}

}  // namespace

std::string RenderFirstScreen(const FirstScreen& s) {
  constexpr size_t kLabel = 16;
  // Two spaces of indent plus the label column, so further accounts line up under the first one's
  // text.
  const std::string pad(kLabel + 2, ' ');
  std::string out = "\ntorvane-host is serving\n";
  auto row = [&](const std::string& label, const std::string& text) {
    // The min leaves at least one space after a long label and keeps the unsigned subtraction from
    // wrapping. "REST" gets 12 spaces.
    out += "  " + label + std::string(kLabel - std::min(label.size(), kLabel - 1), ' ') + text + "\n";
  };
  row("REST", "http://" + s.web + "  (routes: docs/rest-routes.md)");
  row("front end", "http://" + s.web + "/manager  (" + s.static_dir + "/manager; a placeholder page until a front end's build is put there)");
  row("gRPC", s.grpc + "  (master.TorvaneMaster, plaintext)");
  row("administrator", s.admin + ", password: " + PasswordLine(s.password));
  bool first = true;
  for (const auto& a : s.accounts) {
    std::string role = a.role == "networkAdmin" ? "network administrator" : a.role == "viewer" ? "viewer" : a.role;
    std::string text = a.username + ": " + role + " of " + RootName(s.networks, a.root);
    if (std::find(s.seeded.begin(), s.seeded.end(), a.username) == s.seeded.end())
      text += "; not created: set " + (a.password_env.empty() ? std::string("its password in the seed") : a.password_env) +
              " and start again";
    else if (!a.password_env.empty())
      text += ", password from " + a.password_env + " at its first start";
    if (first) row("accounts", text);
    else out += pad + text + "\n";
    first = false;
  }
  row("codes", "written to " + s.outbox + "/, one file each, not sent");
  row("console", "torvane-host ctl --data " + s.data_dir + " --help  (" + s.console + ")");
  out += "Stop with Ctrl-C.\n";
  return out;
}

std::string GrpcAddress(const std::string& config_text) {
  try {
    // The nodes are const so that looking up a missing key inserts nothing. Going on through a
    // missing key, or into a scalar as in "api: 3", throws a YAML::Exception, which ends at the
    // default just as unreadable text does.
    const YAML::Node root = YAML::Load(config_text);
    const YAML::Node addr = root["api"]["grpc"]["addr"];
    if (addr && addr.IsScalar() && !addr.Scalar().empty()) return addr.Scalar();
  } catch (const YAML::Exception&) {
  }
  return kDefaultGrpcAddress;
}

}  // namespace host
