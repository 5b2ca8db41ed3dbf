// The controller's configuration: the records behind the YAML text handed to
// Start, the reader that fills them with their defaults and checks, and the
// getters through which the rest of the system reads them.
//
// The record is one process-wide snapshot (an immutable Config behind a
// shared pointer). Init (NewConfigReader) and Start (LoadConfig) replace it
// under the controller's write lock; every other reader takes the current
// snapshot, which costs a short mutex around the pointer (Snapshot), not the
// controller's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/config/duration.hpp"
#include "controller/outputs/output.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/docdb.hpp"
#include "hostapi/error.hpp"
#include "hostapi/tsdb.hpp"

namespace torvane::config {

inline constexpr const char* kServiceName = "torvane";
inline constexpr const char* kDefaultGrpcAddr = "localhost:9069";

// Limits on the text handed to LoadConfig: its size, and the number of YAML
// nodes reachable from the root with every alias followed, so that a small
// text of nested aliases cannot make the decoding walk explode.
inline constexpr size_t kMaxConfigBytes = 4 << 20;
inline constexpr size_t kMaxConfigNodes = 100000;

struct ConnectionConfig {
  int64_t MaxIdle = 0;
  int64_t MaxAge = 0;
  int64_t MaxAgeGrace = 0;
  friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

struct KeepaliveConfig {
  int64_t Time = 0;
  int64_t Timeout = 0;
  int64_t MinTime = 0;
  bool PermitWithoutStream = false;
  friend bool operator==(const KeepaliveConfig&, const KeepaliveConfig&) = default;
};

struct GrpcConfig {
  std::string Addr;
  ConnectionConfig Connection;
  KeepaliveConfig Keepalive;
  friend bool operator==(const GrpcConfig&, const GrpcConfig&) = default;
};

struct APIConfig {
  GrpcConfig Grpc;
  friend bool operator==(const APIConfig&, const APIConfig&) = default;
};

struct MetricConfig {
  int64_t MaxMetrics = 0;
  int64_t FlushInterval = 0;
  std::vector<std::string> ExceptMetrics;
  friend bool operator==(const MetricConfig&, const MetricConfig&) = default;
};

struct TokenConfig {
  int64_t Access = 0;   // minutes
  int64_t Refresh = 0;  // minutes
  friend bool operator==(const TokenConfig&, const TokenConfig&) = default;
};

struct LoginConfig {
  TokenConfig App;
  TokenConfig Web;
  TokenConfig Token;  // "token_expiration": fills missing app and web values
  friend bool operator==(const LoginConfig&, const LoginConfig&) = default;
};

struct UserConfig {
  LoginConfig Login;
  bool AutoSignup = false;
  bool Rename = false;
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

struct MailConf {
  std::string Provider, Host;
  int64_t Port = 0;
  std::string Email, Username, Password, Nickname;
  bool SkipTLSVerify = false;
  std::string TenantID, ClientID, Certificate, PrivateKey, CertificatePassword, Mailbox;
  friend bool operator==(const MailConf&, const MailConf&) = default;
};

struct AlertResponseConfig {
  std::optional<bool> Enable;
  int64_t Worker = 0;
  Duration DefaultCooldown;
  Duration DefaultRateLimit;
  Duration HistoryRetention;
  MailConf Mail;

  bool IsEnabled() const { return Enable.value_or(true); }
  friend bool operator==(const AlertResponseConfig&, const AlertResponseConfig&) = default;
};

struct AlertEventExpression {
  std::string Bucket, Item, Field;
  std::map<std::string, std::vector<std::string>> Tags;
  std::string Operator, Expected, TimeRange, AggregateType;
  friend bool operator==(const AlertEventExpression&, const AlertEventExpression&) = default;
};

struct AlertEventConfig {
  std::string EventName, EventItem, Rank;
  bool Triggered = false, Enable = false, AllDevices = false;
  std::vector<std::string> Devices;
  std::vector<AlertEventExpression> Expressions;
  friend bool operator==(const AlertEventConfig&, const AlertEventConfig&) = default;
};

struct Config {
  APIConfig Api;
  MetricConfig Metric;
  UserConfig User;
  AlertResponseConfig AlertResponse;
  std::vector<AlertEventConfig> AlertEvent;
  std::vector<outputs::TsOutputRuntime> TsOutputs;
  std::vector<outputs::RltmOutputRuntime> RltmOutputs;
  std::shared_ptr<quor::DocDBHandler> defaultDocDB;
  std::shared_ptr<quor::TSDBHandler> defaultTSDB;
};

// The six alert events used when the configuration names none.
const std::vector<AlertEventConfig>& DefaultAlertEvents();

// Replaces the process-wide reader with a fresh, empty record at once, then
// opens the platform's default document and time-series databases. With no
// controller the reader has no controller and no databases.
quor::Err NewConfigReader(std::shared_ptr<quor::QuorController> controller);

// Loads a configuration text into the current record, section by section.
// The first error stops the load; the sections handled before it keep their
// new values.
quor::Err LoadConfig(std::string_view text);

// The current record (never null) and the reader's platform controller.
std::shared_ptr<const Config> Current();
std::shared_ptr<quor::QuorController> Controller();

// The service's own name gives the database opened at Init; any other name
// is opened through the platform.
quor::Result<std::shared_ptr<quor::TSDBHandler>> GetTSDB(const std::string& name);

std::string GetGrpcAddress();
int64_t GetGrpcConnMaxIdle();
int64_t GetGrpcConnMaxAge();
int64_t GetGrpcConnMaxAgeGrace();
int64_t GetGrpcKeepAliveTime();
int64_t GetGrpcKeepAliveTimeout();
int64_t GetGrpcKeepAliveMinTime();
bool GetGrpcKeepAlivePermitWithoutStream();
quor::Duration GetAppAccessTokenDuration();
quor::Duration GetAppRefreshTokenDuration();
quor::Duration GetWebAccessTokenDuration();
quor::Duration GetWebRefreshTokenDuration();
quor::Duration GetAccessTokenDuration();
bool GetAutoSignup();
bool GetRenameEnabled();
std::shared_ptr<quor::DocDBHandler> GetDocDB();

// The link list: VORL_LINK_LIST, or the default file when that is empty.
std::string MirrorCSVPath();

}  // namespace torvane::config
