/*
 * Turns metrics and the realtime model around a measurement into JSON, and batches metrics between
 * two writes of a time-series output. RealtimeModel::JsonEncode builds the outer object and calls
 * the model's own ToJson, which for a Metric converts each field by its held type; byte lists end
 * up as base64 text. TsBuffer stands apart from the encoding: its adders and Copy share one mutex,
 * and each updates the atomic size before releasing it.
 */
#include "controller/outputs/model.hpp"

#include "hostapi/time.hpp"

namespace torvane::outputs {
namespace {

nlohmann::json FieldJson(const FieldValue& v) {
  struct Visitor {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(int64_t i) const { return i; }
    nlohmann::json operator()(uint64_t u) const { return u; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    // Without the base64 step a byte list would become a JSON array of numbers.
    nlohmann::json operator()(const Bytes& b) const { return Base64(b); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string Base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters, so 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with zero bits. 0xAA gives
  // indexes 42 and 32, hence "qg==".
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

void Metric::AddTag(const std::string& key, const std::string& value) {
  if (!Tags) Tags.emplace();
  (*Tags)[key] = value;
}

nlohmann::json Metric::ToJson() const {
  nlohmann::json j;
  j["Name"] = Name;
  j["Tags"] = Tags ? nlohmann::json(*Tags) : nlohmann::json(nullptr);
  // Starts as an object so that a metric without fields gives {} and not null.
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [k, v] : Fields) fields[k] = FieldJson(v);
  j["Fields"] = std::move(fields);
  j["Tm"] = quor::FormatRFC3339(Tm);
  j["Mtp"] = static_cast<int>(Mtp);
  return j;
}

void RealtimeModel::AddTag(const std::string& key, const std::string& value) {
  // Copies of a RealtimeModel share the model, so the tag shows up in all of them; without a model
  // it is dropped.
  if (Model_) Model_->AddTag(key, value);
}

quor::Result<std::string> RealtimeModel::JsonEncode() const {
  try {
    nlohmann::json j;
    j["model_type"] = static_cast<int>(ModelType_);
    j["model"] = Model_ ? Model_->ToJson() : nlohmann::json(nullptr);
    j["field_name"] = FieldName;
    j["content"] = Content ? nlohmann::json(Base64(*Content)) : nlohmann::json(nullptr);
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw and
    // lose the whole record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return quor::MakeError(e.what());
  }
}

void TsBuffer::AddMetric(Metric m) {
  // The mutex is not recursive: a thread that holds it through Lock() must not call the adders or
  // Copy.
  std::lock_guard lock(mu_);
  buf_.push_back(std::move(m));
  size_.fetch_add(1, std::memory_order_relaxed);
}

void TsBuffer::AddMetrics(std::vector<Metric> ms) {
  std::lock_guard lock(mu_);
  const auto n = static_cast<int64_t>(ms.size());
  for (auto& m : ms) buf_.push_back(std::move(m));
  size_.fetch_add(n, std::memory_order_relaxed);
}

std::vector<Metric> TsBuffer::Copy() {
  std::lock_guard lock(mu_);
  std::vector<Metric> out;
  // Swapping hands over the storage without copying a metric, which keeps the lock short.
  out.swap(buf_);
  size_.store(0, std::memory_order_relaxed);
  return out;
}

}  // namespace torvane::outputs
