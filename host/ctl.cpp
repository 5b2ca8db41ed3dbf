/*
 * Parses the ctl command line, sends requests to the running host's control socket and turns the
 * answers into output and an exit code. Most subcommands build a single request in Main, which
 * goes through Call and Print. The run subcommand is different: RunCommand loads the plug-in into
 * this process, and the plug-in's command reaches the host through HostContext, whose ApplyOps
 * also ends in Call. Each Call opens its own connection, so requests share no state on this side.
 * Failures, local or sent by the host, are printed by Error as one line on standard error.
 */
#include "host/ctl.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "host/control_protocol.hpp"
#include "host/identity/crypto.hpp"
#include "host/plugin_module.hpp"
#include "utils/file.hpp"
#include "utils/format.hpp"

namespace host::ctl {

using json = nlohmann::json;
using control::kExitRefused;
using control::kExitUsage;

namespace {

// Must stay above the server's reconcile_wait, 120 s by default. Otherwise this side would give up
// before the host could report that a pass has not ended.
constexpr time_t kReplyWaitSeconds = 180;

// Raw bytes that still fit a request once base64-encoded.
constexpr size_t kMaxPayloadBytes = control::kMaxRequestBytes / 4 * 3 - 4096;

// One line on standard error, whatever the text held.
int Error(int code, std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fprintf(stderr, "torvane-host ctl: %s\n", text.c_str());
  return code;
}

// The host's answer as read from its JSON line. Failures on this side use the same form, so Print
// treats both alike.
struct Reply {
  int exit = 0;
  std::string out, error;
};

// Sends one request and reads its answer; an unreachable host is a refusal.
Reply Call(const std::string& socket, const json& request) {
  auto fd = control::ConnectUnix(socket);
  if (!fd) return {kExitRefused, {}, fd.error().Text() + " (is torvane-host running on this data directory?)"};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  // The host answers every request in bounded time (a reconcile pass within
  // two minutes); a host that hangs is not waited for beyond that.
  timeval tv{kReplyWaitSeconds, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The request must be a single line, hence the dump without indentation. Arguments that are not
  // valid UTF-8 get replacement characters instead of making dump throw.
  if (quor::Err e = control::WriteAll(*fd, request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"))
    return {kExitRefused, {}, e.Text()};
  ::shutdown(*fd, SHUT_WR);
  auto line = control::ReadLine(*fd, control::kMaxReplyBytes);
  if (!line) return {kExitRefused, {}, "no answer from the host: " + line.error().Text()};
  json r = json::parse(*line, nullptr, false);
  // Bad JSON gives a discarded value, which is no object, so this test catches it too.
  if (!r.is_object() || !r.contains("exit") || !r["exit"].is_number_integer())
    return {kExitRefused, {}, "the host's answer is not understood"};
  Reply out;
  out.exit = r["exit"].get<int>();
  // Missing texts stay empty; Print then says "refused" for a failure without a message.
  if (auto it = r.find("out"); it != r.end() && it->is_string()) out.out = it->get<std::string>();
  if (auto it = r.find("error"); it != r.end() && it->is_string()) out.error = it->get<std::string>();
  return out;
}

int Print(const Reply& r) {
  if (r.exit != 0) return Error(r.exit, r.error.empty() ? "refused" : r.error);
  // Written by length, so the text is not read as a format and may hold zero bytes.
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  return 0;
}

// The platform's command-line context: operations go to the host, the
// command's confirmation to standard output.
class HostContext : public quor::CLIContext {
 public:
  explicit HostContext(std::string socket) : socket_(std::move(socket)) {}
  quor::Err ApplyOps(quor::ServiceScope scope, const std::vector<std::string>& targets, const std::string& operation,
                     const std::string& text) override {
    // Base64 makes 4 bytes out of 3. With requests of at most 16777216 bytes the bound is
    // 12578816, which leaves about 5400 bytes for the other fields.
    if (text.size() > kMaxPayloadBytes)
      return torvane::util::Errorf("the operation's text has %d bytes, more than the host takes (%d)", text.size(),
                                   kMaxPayloadBytes);
    json req = {{"cmd", "apply-ops"},
                {"scope", static_cast<int>(scope)},
                {"targets", targets},
                {"operation", operation},
                {"text_b64", identity::Base64UrlEncode(text)}};
    Reply r = Call(socket_, req);
    // The host's refusal becomes an ordinary error for the plug-in's command, which can return it
    // from Run.
    if (r.exit != 0) return quor::MakeError(r.error);
    return nullptr;
  }
  void Print(const std::string& line) override {
    // No line feed is added; the line is written as the command gave it.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string socket_;
};

// Runs the plug-in's command named by args[0] with the rest as its arguments.
int RunCommand(const std::string& plugin, const std::string& socket, std::vector<std::string> args) {
  if (args.empty()) return Error(kExitUsage, "run: name the command to run (the plug-in offers set-config)");
  // A profiling listener belongs to the host, not to this short-lived process.
  ::unsetenv("QUOR_PPROF_PORT");
  // The plug-in's code runs here and not in the host. The controller stays in scope until the
  // command has run, since the resource and its commands are obtained from it.
  auto controller = LoadController(plugin);
  if (!controller) return Error(kExitRefused, controller.error().Text());
  auto resource = (*controller)->StaticResource();
  if (!resource) return Error(kExitRefused, "the plug-in offers no static resource");
  auto commands = resource->CLICommands(std::make_shared<HostContext>(socket));
  auto cmd = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.Use == args[0]; });
  if (cmd == commands.end()) {
    std::string names;
    for (const auto& c : commands) names += (names.empty() ? "" : ", ") + c.Use;
    return Error(kExitUsage, torvane::util::Sprintf("run: unknown command %q (the plug-in offers %s)", args[0], names));
  }

  CLI::App app{cmd->Short, cmd->Use};
  std::map<std::string, std::string> values;
  for (const auto& f : cmd->Flags) {
    // The default is stored first and the option is bound to this map element, so a flag that is
    // not given keeps its default. References into a std::map stay valid while further flags are
    // inserted.
    values[f.Name] = f.Default;
    // A flag named node with the shorthand n becomes "--node,-n".
    std::string names = "--" + f.Name + (f.Shorthand.empty() ? "" : ",-" + f.Shorthand);
    auto* opt = app.add_option(names, values[f.Name], f.Usage);
    if (f.Required) opt->required();
  }
  std::vector<std::string> ignored;  // positional arguments are accepted and ignored
  app.add_option("args", ignored);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // For example, "--node a" is handed over as {"a", "--node"}.
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments from the back
  try {
    // CallForHelp derives from ParseError, so it must be caught first, or asking for help would
    // end as a usage error.
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Error(kExitUsage, cmd->Use + ": " + e.what());
  }
  if (quor::Err e = cmd->Run(values)) return Error(kExitRefused, e.Text());
  return 0;
}

// Returns nullopt only after the error was printed and `*code` set, so the caller just returns the
// code. Without a source the payload is empty, which is valid.
std::optional<std::string> ReadPayload(const std::string& source, int* code) {
  if (source.empty()) return std::string();
  auto data = torvane::util::ReadWholeFile(source == "-" ? "/dev/stdin" : source, kMaxPayloadBytes,
                                           torvane::util::Errorf("payload larger than %d bytes", kMaxPayloadBytes));
  if (!data) {
    *code = Error(kExitUsage, "node-message: " + data.error().Text());
    return std::nullopt;
  }
  return *std::move(data);
}

}  // namespace

int Main(int argc, char** argv, const std::string& default_plugin) {
  CLI::App app{
      "Drive a running torvane-host: node messages, commands, catalogue, metrics, configuration "
      "operations, reconcile passes and time series",
      "torvane-host ctl"};
  std::string data_dir = "var";
  std::string plugin = default_plugin;
  app.add_option("--data", data_dir, "the running host's data directory (its control socket)")->capture_default_str();
  app.add_option("--plugin", plugin, "the controller plug-in (for run)")->capture_default_str();
  // Exactly one subcommand must be given, so the front() call after parsing has an element to
  // return.
  app.require_subcommand(1);

  // `node` serves both node-message and node-config; that is possible because only one subcommand
  // is parsed per run.
  std::string node, type, payload_source, target, collection;
  int64_t limit = 20;
  auto* msg = app.add_subcommand("node-message", "deliver a node message (payload from FILE, - for standard input)");
  msg->add_option("NODE", node, "the sending node")->required();
  msg->add_option("TYPE", type, "the message type")->required();
  msg->add_option("FILE", payload_source, "the payload; none for an empty one");
  auto* run = app.add_subcommand("run", "run a command that the plug-in declares: run set-config --node N --file F");
  // Leaves everything after "run" unparsed, so that the plug-in's own flags, unknown to this
  // parser, reach RunCommand through remaining().
  run->prefix_command();
  app.add_subcommand("catalog", "print the service catalogue as JSON");
  auto* metrics = app.add_subcommand("metrics", "print the metrics of a node or a network as JSON");
  metrics->add_option("TARGET", target, "a node or network identifier")->required();
  app.add_subcommand("metrics-template", "print the metrics template as JSON");
  auto* cfg = app.add_subcommand("node-config", "list a node's configuration operations as the platform holds them");
  cfg->add_option("NODE", node, "the node")->required();
  app.add_subcommand("reconcile", "run one reconcile pass now and wait for it to end");
  auto* points = app.add_subcommand("points", "print the newest points of a time-series collection as JSON");
  points->add_option("COLLECTION", collection, "the collection, e.g. torvane.scan")->required();
  points->add_option("--limit", limit, "how many, newest first (1 to 1000)")->capture_default_str();

  // CLI11 reports a misspelt subcommand as a missing one; name it instead.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" || a == "--plugin") {
      // Skips the option's value as well: in "--data d pints" the word d is passed over and
      // "pints" is reported as unknown. The form "--data=d" is a single word and falls under the
      // dash test.
      ++i;
      continue;
    }
    if (a.rfind("-", 0) == 0) continue;
    if (app.get_subcommands([&](CLI::App* sub) { return sub->check_name(a); }).empty())
      return Error(kExitUsage, torvane::util::Sprintf("unknown subcommand %q (see --help)", a));
    // Only the first plain word can be the subcommand; what follows belongs to it and is left to
    // the parser.
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::printf("%s", app.help("", CLI::AppFormatMode::All).c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Error(kExitUsage, e.what());
  }

  const std::string socket = control::SocketPath(data_dir);
  CLI::App* sub = app.get_subcommands().front();
  const std::string name = sub->get_name();
  // Leaves before a request is built, because the plug-in's command decides what is sent.
  if (name == "run") return RunCommand(plugin, socket, run->remaining());
  // The subcommand's name is also the command name in the request, so renaming one means changing
  // HandleControlRequest too. The names without a branch below need no further fields.
  json req = {{"cmd", name}};
  if (name == "node-message") {
    int code = 0;
    auto payload = ReadPayload(payload_source, &code);
    if (!payload) return code;
    req["node"] = node;
    req["type"] = type;
    req["payload_b64"] = identity::Base64UrlEncode(*payload);
  } else if (name == "metrics") {
    req["target"] = target;
  } else if (name == "node-config") {
    req["node"] = node;
  } else if (name == "points") {
    req["collection"] = collection;
    // The range is checked by the host, so a limit of 5000 is sent and comes back as a usage
    // error.
    req["limit"] = limit;
  }
  return Print(Call(socket, req));
}

}  // namespace host::ctl
