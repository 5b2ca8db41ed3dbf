// Pieces of the security-scan and situation-overview operations that need
// no server: reading platform values, the overview's window, and the plain
// CSV of their exports.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/doc.hpp"
#include "hostapi/error.hpp"
#include "hostapi/metrics.hpp"
#include "hostapi/time.hpp"
#include "proto/master/message.pb.h"

namespace torvane::grpcapi {

// A service node as the scan rows and the overview show it.
struct scanNodeInfo {
  std::string name;
  std::string ip;
};
using scanNodeMap = std::map<std::string, scanNodeInfo>;

struct scanFilter {
  std::string keyword, check, risk, item;
  int64_t startTime = 0, endTime = 0;  // milliseconds; 0 or less is unset
};
scanFilter scanFilterOf(const ::master::ScanListRequest& req);

// A value in its plain text form: a text as it is, a number as Go prints
// it ("%v"), a boolean as true or false; empty for a missing key or null.
std::string valueText(const quor::Value& v);
std::string bucketString(const std::map<std::string, quor::Value>& values, const std::string& key);

// "1h", "24h" (also for ""), "7d": the window text and its length.
struct saWindowOf {
  std::string text;
  quor::Duration length;
};
quor::Result<saWindowOf> saWindow(const std::string& window);

// Readers of the platform's metric values; a value of another shape reads
// as 0, an empty text or an empty list.
double metricNumber(const quor::Value* v);
const quor::Value* metricAt(const quor::MetricValues& m, const std::string& key);
const quor::Value* metricAt(const quor::Value& item, const std::string& key);
std::string quorStr(const quor::MetricValues& m, const std::string& key);
std::vector<quor::Value> metricList(const quor::Value* v);  // each item a map, else an empty map
std::vector<::master::SaTopRow> saTops(const quor::MetricValues& m, const std::string& key);

// "2006-01-02 15:04:05" of a time in the local zone, or in UTC.
std::string localDateTime(const quor::Time& t);
std::string utcDateTime(const quor::Time& t);

// The seven day labels ("05-01") from the first day, in the local zone.
std::vector<std::string> detectionDays(const quor::Time& firstDay);

}  // namespace torvane::grpcapi
