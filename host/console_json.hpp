// The JSON the host's console prints: the platform's records under their own
// field names, as the platform's tools show them. Durations are whole
// nanoseconds, times RFC 3339 texts.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "host/platform_store.hpp"
#include "hostapi/catalog.hpp"
#include "hostapi/metrics.hpp"
#include "hostapi/records.hpp"
#include "hostapi/tsdb.hpp"

namespace host {

nlohmann::ordered_json CatalogJson(const quor::ServiceCatalog& catalog);
nlohmann::ordered_json MetricsTemplateJson(const quor::MetricsTemplate& tmpl);
// {"node", "config_ops": [{"ID", "ConfigParams"}], "applied_ops": [{"Operation", "Text", "Time"}]}
nlohmann::ordered_json NodeConfigJson(const std::string& node, const std::vector<quor::ConfigOp>& ops,
                                      const std::vector<AppliedOp>& applied);
nlohmann::ordered_json PointsJson(const std::vector<quor::TSPoint>& points);

}  // namespace host
