// torvane-host: the stand-in Quor platform. It loads the controller plug-in,
// initialises and starts it with the configuration file, and serves until it
// receives SIGINT or SIGTERM, when it stops and finishes the controller.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/control_protocol.hpp"
#include "host/control_server.hpp"
#include "host/ctl.hpp"
#include "host/datadir_lock.hpp"
#include "host/first_screen.hpp"
#include "host/http_server.hpp"
#include "host/identity/attach.hpp"
#include "host/platform.hpp"
#include "host/plugin_module.hpp"
#include "host/seed.hpp"
#include "host/syslog_listener.hpp"
#include "host/seed_accounts.hpp"
#include "hostapi/service.hpp"

namespace {

// The executable's directory, so that files installed beside it are found from any working
// directory: for /opt/x/bin/torvane-host it is /opt/x/bin. When the link cannot be read it falls
// back to the working directory.
std::string SelfDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// Returns false only when the file cannot be opened. An empty file is a success with empty text,
// so a caller that needs content checks for that itself.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "torvane-host: %s\n", message.c_str());
  return 1;
}

// The controller is borrowed and may be null when no plug-in is loaded. The console must be gone
// before the controller is destroyed.
quor::Result<std::unique_ptr<host::control::ControlServer>> StartConsole(std::shared_ptr<host::StandInPlatform> platform,
                                                                         quor::QuorServiceController* controller,
                                                                         const std::string& data_dir) {
  host::control::ControlServerOptions options;
  options.socket_path = host::control::SocketPath(data_dir);
  return host::control::ControlServer::Start({std::move(platform), controller}, options);
}

}  // namespace

// What is started later uses what was started earlier: platform, identity, syslog, controller,
// web, console. Shutdown therefore lets the callers go first and closes the database last. A new
// part belongs after everything it uses and must be stopped before it.
int main(int argc, char** argv) {
  // The console: `torvane-host ctl ...` talks to a running host.
  if (argc > 1 && std::string(argv[1]) == "ctl")
    return host::ctl::Main(argc - 1, argv + 1, SelfDir() + "/../lib/libtorvane.so");

  CLI::App app{"torvane-host: the stand-in Quor platform that runs the Torvane controller plug-in"};
  app.footer("The console of a running host: torvane-host ctl --help");
  // Only the plug-in's default follows the executable; the other default paths are relative to the
  // working directory.
  std::string plugin = SelfDir() + "/../lib/libtorvane.so";
  std::string config = "examples/torvane.yaml";
  std::string seed_path = "examples/seed.yaml";
  std::string http = "127.0.0.1:8080";
  std::string static_dir = "examples/static";
  std::string data_dir = "var";
  std::string log_level = "info";
  std::string syslog_udp, syslog_tcp;
  std::string admin_password_file;
  app.add_option("--plugin", plugin, "the controller plug-in")->capture_default_str();
  app.add_option("--config", config, "the controller's YAML configuration")->capture_default_str();
  app.add_option("--seed", seed_path, "networks, nodes and the first administrator")->capture_default_str();
  app.add_option("--http", http, "HTTP listen address of the web handler")->capture_default_str();
  app.add_option("--static", static_dir, "the front end's files")->capture_default_str();
  app.add_option("--data", data_dir, "SQLite file, outbox and keys")->capture_default_str();
  app.add_option("--log-level", log_level, "trace, debug, info, warn or error")->capture_default_str();
  app.add_option("--admin-password-file", admin_password_file,
                 "the first administrator's password, read from FILE (instead of TORVANE_ADMIN_PASSWORD)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // scripts/run.sh passes one; a later one wins
  app.add_option("--syslog-udp", syslog_udp, "receive nodes' syslog over UDP on HOST:PORT (off when empty)");
  app.add_option("--syslog-tcp", syslog_tcp, "receive nodes' syslog over TCP on HOST:PORT (off when empty)");
  host::HttpServerOptions web_options;
  app.add_option("--http-max-connections", web_options.max_connections,
                 "HTTP connections at once; near it the oldest idle ones are closed for new clients")
      ->check(CLI::Range(size_t{1}, size_t{1} << 20))
      ->capture_default_str();
  // The macro returns from main itself for --help and for a bad option, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  auto sink = std::make_shared<host::LogSink>();
  // Has no value until ParseLogLevel succeeds; the failing path returns before it is read.
  quor::LogLevel level;
  if (!host::ParseLogLevel(log_level, &level)) return Fail("unknown log level \"" + log_level + "\"");
  sink->SetMinLevel(level);

  auto seed = host::LoadSeedFile(seed_path);
  if (!seed) return Fail(seed.error().Text());
  // Three sources in rising order of precedence: seed file, environment, password file. With all
  // three given, the file's password is used. This record keeps where the password came from, for
  // the first screen, while the password itself travels in the seed.
  host::AdminPassword admin_password;
  if (!seed->admin.password.empty()) admin_password = {host::AdminPassword::Source::kSeedFile, seed_path};
  if (const char* pw = std::getenv("TORVANE_ADMIN_PASSWORD"); pw && *pw) {
    seed->admin.password = pw;
    admin_password = {host::AdminPassword::Source::kEnvironment, ""};
  }
  if (!admin_password_file.empty()) {
    std::string text;
    if (!ReadFile(admin_password_file, &text)) return Fail("cannot read the password file \"" + admin_password_file + "\"");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // An empty file is refused instead of falling back to another source, while an empty
    // environment variable counts as not set. Only line ends are stripped, so "pw" followed by a
    // newline gives "pw" but a trailing space stays part of the password.
    if (text.empty()) return Fail("the password file \"" + admin_password_file + "\" is empty");
    seed->admin.password = std::move(text);
    admin_password = {host::AdminPassword::Source::kFile, admin_password_file};
  }
  if (seed->admin.username.empty()) return Fail("the seed file names no administrator (admin.username)");
  // Without a password the administrator must exist already: the identity service says which.

  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Fail("cannot create the data directory \"" + data_dir + "\": " + ec.message());
  ::chmod(data_dir.c_str(), 0700);
  // Held until the process ends: a second host on this directory would lose writes.
  auto data_lock = host::DataDirLock::Acquire(data_dir);
  if (!data_lock) return Fail(data_lock.error().Text());

  // Read before the database is opened, so a wrong path ends the start early. The text itself goes
  // to the controller's Start and later to GrpcAddress.
  std::string config_text;
  if (!ReadFile(config, &config_text)) return Fail("cannot read the configuration file \"" + config + "\"");

  // Signals are taken by a waiting thread, not by handlers.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so it is set before the platform and the servers start theirs.
  // A thread without it could receive the signal and end the process with no shutdown. A signal
  // that arrives during the start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  host::PlatformOptions options;
  options.docdb_path = data_dir + "/torvane.db";
  options.tsdb_path = data_dir + "/tsdb.db";
  options.log_sink = sink;
  // The seed moves into the platform here; from now on it is read through the platform's seed().
  auto platform = host::StandInPlatform::Create(*std::move(seed), options);
  if (!platform) return Fail(platform.error().Text());
  auto log = host::MakeLoggers(sink).R;

  host::identity::IdentityOptions identity;
  identity.data_dir = data_dir;
  if (const char* key = std::getenv(host::identity::kKeyVariable)) identity.signing_key = key;
  identity.log = log;
  auto iam = host::identity::AttachIdentity(**platform, identity);
  if (!iam) return Fail(iam.error().Text());
  // A password given now is not the account's once it was changed or reset.
  if (admin_password.source != host::AdminPassword::Source::kNone) {
    auto stands = (*iam)->PasswordStands((*platform)->seed().admin.username, (*platform)->seed().admin.password);
    // A check that fails counts as not standing, so the first screen is not told that the password
    // works unless that was confirmed.
    admin_password.stands = stands.ok() && *stands;
  }
  // The seed's accounts with roles in one root each.
  auto accounts = host::SeedAccounts(**iam, (*platform)->seed().accounts, log);
  if (!accounts) return Fail(accounts.error().Text());
  for (const auto& name : *accounts) log->Info("torvane-host: seeded account \"" + name + "\"");

  std::unique_ptr<host::SyslogListener> syslog;
  // One address is enough to start the listener.
  if (!syslog_udp.empty() || !syslog_tcp.empty()) {
    auto started = host::StartSyslog(**platform, syslog_udp, syslog_tcp, log);
    if (!started) return Fail(started.error().Text());
    syslog = std::move(started).value();
  }

  if (!std::filesystem::exists(plugin)) {
    // Without a controller the host still serves its stand-in platform.
    log->Warn("torvane-host: no controller plug-in at " + plugin + "; serving the stand-in platform only (" +
              std::to_string((*platform)->seed().networks.size()) + " networks, " +
              std::to_string((*platform)->seed().nodes.size()) + " nodes)");
    // There is no controller, so the console gets a null one and no web handler is served.
    auto console = StartConsole(*platform, nullptr, data_dir);
    if (!console) return Fail(console.error().Text());
    log->Info("torvane-host: console on " + (*console)->path() + "; stop with Ctrl-C");
    int sig = 0;
    sigwait(&signals, &sig);
    console->reset();
    syslog.reset();  // its writer stores into the database
    (*platform)->CloseDatabase();
    return 0;
  }
  auto loaded = host::LoadController(plugin);
  if (!loaded) return Fail(loaded.error().Text());
  // Declared after the platform, so an early return destroys the controller first, while the
  // platform it was given still exists.
  std::unique_ptr<quor::QuorServiceController> controller = std::move(loaded).value();
  // The service's default event rules, as the platform installs a service's catalogue.
  if (auto res = controller->StaticResource(); res && res->Catalog())
    if (quor::Err e = (*platform)->InstallBuiltinRules(res->Catalog()->DefaultRules))
      return Fail("built-in event rules: " + e.Text());

  // Once Init has succeeded, each way out of main calls Finish, and once Start has succeeded, Stop
  // comes before it. A new early return below has to do the same.
  if (quor::Err e = controller->Init(*platform)) return Fail("Init: " + e.Text());
  if (quor::Err e = controller->Start(config_text)) {
    controller->Finish();
    return Fail("Start: " + e.Text());
  }
  log->Info("torvane-host: controller started with " + config);

  // Web: the controller's web handler on --http, stopped before the controller.
  web_options.address = http;
  {
    // Each HTTP connection holds a descriptor: room for the cap and the rest.
    rlimit files{};
    // A process may raise its soft limit as far as the hard one without privilege: a soft 1024
    // under a hard 4096 becomes 4096. A failure is ignored and the host runs on with the old
    // limit.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  auto served = host::ServeWebHandler(*controller, static_dir, web_options);
  if (!served) {
    if (quor::Err e = controller->Stop()) log->Warn("torvane-host: Stop: " + e.Text());
    controller->Finish();
    return Fail("web: " + served.error().Text());
  }
  std::unique_ptr<host::HttpServer> web = std::move(served).value();
  log->Info("torvane-host: web handler on http://" + web->Address() + "/manager");

  auto console = StartConsole(*platform, controller.get(), data_dir);
  if (!console) {
    // The web server goes first because its requests run in the controller's handler.
    web.reset();
    (void)controller->Stop();  // always succeeds; the console's error is the one to report
    controller->Finish();
    return Fail(console.error().Text());
  }
  log->Info("torvane-host: console on " + (*console)->path() + " (torvane-host ctl --data " + data_dir + " ...)");
  {
    const host::Seed& s = (*platform)->seed();
    host::FirstScreen screen{web->Address(), host::GrpcAddress(config_text), static_dir, s.admin.username,
                             admin_password, s.accounts, *accounts, s.networks, (*iam)->outbox_dir(),
                             (*console)->path(), data_dir};
    // The screen goes to standard output while log lines go to standard error, so the two can be
    // redirected apart.
    std::fputs(host::RenderFirstScreen(screen).c_str(), stdout);
    // Output to a pipe or file is buffered in full, and the process now waits for a signal, so
    // without the flush the screen might not show until exit.
    std::fflush(stdout);
  }

  int sig = 0;
  sigwait(&signals, &sig);
  log->Info("torvane-host: stopping");
  console->reset();  // its requests call into the controller
  // No request may still be inside the handler when the controller stops.
  web.reset();
  // The listener stores records, so it ends before the database closes.
  syslog.reset();
  // A failed Stop is only logged; the remaining steps must still run so that the database gets
  // closed.
  if (quor::Err e = controller->Stop()) log->Warn("torvane-host: Stop: " + e.Text());
  controller->Finish();
  controller.reset();
  (*platform)->CloseDatabase();
  log->Info("torvane-host: stopped; the database is closed");
  return 0;
}
