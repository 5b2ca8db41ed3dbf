// Records that realtime and time-series outputs carry: metrics, the realtime
// model around one measurement, and the buffer that batches metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

namespace torvane::outputs {

enum class ModelType : int { TimeSeries = 1, Document = 2, RealTime = 3, Bucket = 4 };

enum class MetricType : int {
  Counter = 1,
  Gauge = 2,
  Unknown = 3,
  Summary = 4,
  Histogram = 5,
  StateSet = 6,
  Info = 7,
  GaugeHistogram = 8,
};

using Bytes = std::vector<uint8_t>;

// A field value of any of the kinds a measurement holds; a byte list in the
// field "meta" carries a binary traffic-sample record.
using FieldValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes>;

// A measurement that a realtime model carries.
class Model {
 public:
  virtual ~Model() = default;
  virtual void AddTag(const std::string& key, const std::string& value) = 0;
  virtual quor::Time TimeStamp() const = 0;
  // The model's JSON form (what RealtimeModel writes under "model").
  virtual nlohmann::json ToJson() const = 0;
};

class Metric final : public Model {
 public:
  std::string Name;
  std::optional<std::map<std::string, std::string>> Tags;  // absent until the first tag
  std::map<std::string, FieldValue> Fields;
  quor::Time Tm;
  MetricType Mtp = MetricType::Unknown;

  void AddTag(const std::string& key, const std::string& value) override;
  quor::Time TimeStamp() const override { return Tm; }
  nlohmann::json ToJson() const override;
  // New tag and field tables with the same entries (byte lists are copied too:
  // a C++ value has no shared backing array).
  Metric Copy() const { return *this; }
};

struct RealtimeModel {
  ModelType ModelType_ = ModelType::RealTime;
  std::shared_ptr<Model> Model_;
  std::string FieldName;
  std::shared_ptr<const Bytes> Content;  // shared by copies, as the record's bytes are

  void AddTag(const std::string& key, const std::string& value);
  // Keys "model_type", "model", "field_name", "content" (base64).
  quor::Result<std::string> JsonEncode() const;
  // Shares the model and the content bytes.
  RealtimeModel Copy() const { return *this; }
};

// Metrics gathered for one time-series output between two writes.
class TsBuffer {
 public:
  void AddMetric(Metric m);
  void AddMetrics(std::vector<Metric> ms);
  // Takes everything buffered; the buffer is left empty.
  std::vector<Metric> Copy();
  // Read without the lock; may lag behind a concurrent add.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::vector<Metric> buf_;
  std::atomic<int64_t> size_{0};
};

// Go's standard base64 with padding.
std::string Base64(const Bytes& bytes);

}  // namespace torvane::outputs
