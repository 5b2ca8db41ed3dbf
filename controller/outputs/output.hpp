// Output interfaces, the registries in which output kinds announce
// themselves by name, and the records in which the configuration keeps each
// declared output.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/outputs/model.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

namespace torvane::outputs {

// One output's settings section as the configuration holds it. Keys are
// matched without regard to letter case; an absent key gives nullopt and a
// value that cannot be read as asked gives an error naming the key.
class SettingsSection {
 public:
  virtual ~SettingsSection() = default;
  virtual quor::Result<std::optional<int64_t>> Int(const std::string& key) const = 0;
  virtual quor::Result<std::optional<std::string>> Text(const std::string& key) const = 0;
};

class RealtimeOutput {
 public:
  virtual ~RealtimeOutput() = default;
  virtual quor::Err Close() = 0;
  virtual quor::Err Connect() = 0;
  virtual quor::Err Write(const RealtimeModel& model) = 0;
  // Takes the kind's own settings; keys it does not know are ignored.
  virtual quor::Err Configure(const SettingsSection& settings) = 0;
};

class TsOutput {
 public:
  virtual ~TsOutput() = default;
  virtual quor::Err Close() = 0;
  virtual quor::Err Connect() = 0;
  virtual quor::Err Write(const std::vector<Metric>& metrics) = 0;
  virtual quor::Err Configure(const SettingsSection& settings) = 0;
};

// Document outputs: the kind exists in the registry's shape only.
class DocOutput {
 public:
  virtual ~DocOutput() = default;
};

using RealtmCreator = std::function<std::shared_ptr<RealtimeOutput>()>;
using TsCreator = std::function<std::shared_ptr<TsOutput>()>;
using DocCreator = std::function<std::shared_ptr<DocOutput>()>;

// Registries. The built-in kinds ("pbstore", "sharemem") are entered on the
// first use of the registry, so a static link cannot drop them.
void AddRealtmOutput(const std::string& name, RealtmCreator creator);
void AddTsOutput(const std::string& name, TsCreator creator);
// The creator registered under the name, or an empty function.
RealtmCreator FindRealtmOutput(const std::string& name);
TsCreator FindTsOutput(const std::string& name);
std::vector<std::string> RealtimeOutputNames();

struct OutputConfig {
  std::string Name;
  quor::Duration FlushInterval{0};
  std::set<std::string> exceptMetrics;
  std::set<std::string> allowdMetrics;
};

struct RltmOutputRuntime {
  OutputConfig Config;
  std::shared_ptr<RealtimeOutput> Output;
};

struct TsOutputRuntime {
  OutputConfig Config;
  std::shared_ptr<TsOutput> Output;
  // Shared so that copies of the configuration record keep one buffer.
  std::shared_ptr<TsBuffer> buffer = std::make_shared<TsBuffer>();

  // Buffers the metric unless its name is excepted; the allow set only
  // overrides the except set.
  void AddMetric(Metric m);
  // Hands the whole buffer to the output; metrics it fails on are not kept.
  quor::Err Write();
};

}  // namespace torvane::outputs
