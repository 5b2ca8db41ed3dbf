/*
 * Turns platform values into the texts, numbers and rows that scan lists and the situation
 * overview show. The metric readers build on each other: metricAt finds an entry or gives null,
 * metricNumber, metricList and valueText convert it, and saTops combines them into rows. Full
 * times share one formatter, fed by the C library for local time and by a calendar computation for
 * UTC, which is also the fallback when the library cannot convert.
 */
#include "controller/api/grpc/scan.hpp"

#include <ctime>

#include "common/errormng/errormng.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {

scanFilter scanFilterOf(const ::master::ScanListRequest& req) {
  return scanFilter{req.keyword(), req.check(), req.risk(), req.item(), req.start_time(), req.end_time()};
}

std::string valueText(const quor::Value& v) {
  switch (v.type()) {
    case quor::Value::value_t::null: return {};
    case quor::Value::value_t::string: return v.get_ref<const std::string&>();
    case quor::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case quor::Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case quor::Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case quor::Value::value_t::number_float: return util::FormatReal(v.get<double>());
    // Arrays and objects come out as their JSON text.
    default: return v.dump();
  }
}

std::string bucketString(const std::map<std::string, quor::Value>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : valueText(it->second);
}

quor::Result<saWindowOf> saWindow(const std::string& window) {
  using std::chrono::hours;
  if (window == "1h") return saWindowOf{window, hours(1)};
  // An empty window is reported back as "24h", so the reply names the window really used.
  if (window == "24h" || window.empty()) return saWindowOf{"24h", hours(24)};
  if (window == "7d") return saWindowOf{window, hours(24 * 7)};
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "window"), errormng::WithReason("window is 1h, 24h or 7d")});
}

double metricNumber(const quor::Value* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) return v->get<double>();
  // Read as unsigned, since a value above the int64_t maximum would otherwise turn negative.
  if (v->is_number_unsigned()) return static_cast<double>(v->get<uint64_t>());
  return static_cast<double>(v->get<int64_t>());
}

// The pointer leads into the map itself, so it holds only while the map lives and the entry stays;
// the same goes for the overload on a Value.
const quor::Value* metricAt(const quor::MetricValues& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

const quor::Value* metricAt(const quor::Value& item, const std::string& key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

std::string quorStr(const quor::MetricValues& m, const std::string& key) {
  const quor::Value* v = metricAt(m, key);
  return v ? valueText(*v) : std::string();
}

std::vector<quor::Value> metricList(const quor::Value* v) {
  std::vector<quor::Value> out;
  if (!v || !v->is_array()) return out;
  // An item of another shape is replaced, not dropped, so the list keeps its length and positions.
  for (const auto& item : *v) out.push_back(item.is_object() ? item : quor::Value::object());
  return out;
}

std::vector<::master::SaTopRow> saTops(const quor::MetricValues& m, const std::string& key) {
  std::vector<::master::SaTopRow> out;
  for (const auto& item : metricList(metricAt(m, key))) {
    // Keeps the first ten in the order given; nothing is sorted here.
    if (out.size() == 10) break;
    ::master::SaTopRow row;
    const quor::Value* id = metricAt(item, "node_id");
    const quor::Value* name = metricAt(item, "name");
    row.set_node_id(id ? valueText(*id) : std::string());
    row.set_name(name ? valueText(*name) : std::string());
    row.set_value(metricNumber(metricAt(item, "value")));
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

std::string DateTime(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), valid for any year.
std::tm CivilUTC(int64_t unix_sec) {
  // Division rounds towards zero, so a negative remainder takes off one more day: second -1
  // becomes day -1, second 86399.
  int64_t days = unix_sec / 86400 - (unix_sec % 86400 < 0 ? 1 : 0);
  int64_t secs = unix_sec - days * 86400;
  // Counts from 0000-03-01 instead, which puts the leap day at the end of a year; 146097 is the
  // days in 400 years. Day 0 gives z 719468, era 4, doe 135080, yoe 369, y 1969 and doy 306.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. With doy 306, mp is 10, d is 1 and m is 1, which is January.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  std::tm tm{};
  // January and February close the year that began in March, so they belong to the next calendar
  // year: 1969 becomes 1970.
  tm.tm_year = static_cast<int>(y + (m <= 2 ? 1 : 0) - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  return tm;
}

}  // namespace

std::string utcDateTime(const quor::Time& t) { return DateTime(CivilUTC(t.sec)); }

std::string localDateTime(const quor::Time& t) {
  std::time_t s = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  if (!localtime_r(&s, &tm)) return utcDateTime(t);
  return DateTime(tm);
}

std::vector<std::string> detectionDays(const quor::Time& firstDay) {
  std::vector<std::string> out;
  for (int i = 0; i < 7; ++i) {
    std::time_t s = static_cast<std::time_t>(firstDay.sec + int64_t{86400} * i);
    std::tm tm{};
    // Falls back to UTC for this day alone, so the list still has seven labels.
    if (!localtime_r(&s, &tm)) tm = CivilUTC(s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d", tm.tm_mon + 1, tm.tm_mday);
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace torvane::grpcapi
