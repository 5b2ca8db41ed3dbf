// The platform's service-metrics records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/doc.hpp"

namespace quor {

struct MetricsTarget {
  std::string NetworkID;
  std::string NodeID;
};

struct MetricsOption {
  std::string Key, Name, Level;
};

struct MetricsField {
  std::string Type, Name, Unit;
  // Absent and zero are different here, so test for presence before using the number.
  std::optional<int64_t> Precision;
  std::string Suffix, Help, Level, Scope;
  std::vector<MetricsOption> Options;
  std::map<std::string, MetricsField> Fields;
  // A struct cannot hold itself by value, so the vector plays the part of an optional. Check
  // empty() before reading the first element.
  std::vector<MetricsField> Item;  // zero or one: the element field
};

struct MetricsThresholds {
  double Warn = 0, Error = 0;
};

struct MetricsSeries {
  std::string Field, X, Y, Name, Level;
};

struct MetricsWidget {
  std::string Widget, Title, Help, Field;
  std::vector<std::string> Fields;
  std::string Total, Secondary;
  // Both thresholds default to 0, so the optional is what tells a widget without thresholds from
  // one whose limits are zero.
  std::optional<MetricsThresholds> Thresholds;
  std::string Style, Label, Value_;
  int64_t Limit = 0;
  std::vector<MetricsSeries> Series;
  std::string Detail;
  std::vector<std::string> Columns;
};

struct MetricsPanel {
  std::string Title;
  std::vector<MetricsWidget> Widgets;
};

// The controller hands this out as a shared pointer to const, so fill it completely before
// returning it.
struct MetricsTemplate {
  std::string Title;
  std::map<std::string, MetricsField> Fields;
  std::vector<MetricsPanel> Layout;
  std::map<std::string, std::map<std::string, std::string>> Dict;
  std::vector<std::string> Windows;
  std::string DefaultWindow;
};

using MetricValues = std::map<std::string, Value>;

}  // namespace quor
