/*
 * Finds catalogue entries by exact name and checks the spelling of audit tag keys and metric
 * names. The lookups share one linear search that returns a pointer into the catalogue's own
 * vectors, so a result is valid only while that catalogue lives and the vector is unchanged. The
 * name checks compare ASCII ranges directly and so don't depend on the locale.
 */
#include "hostapi/catalog.hpp"

namespace quor {
namespace {

template <class T>
const T* FirstNamed(const std::vector<T>& list, const std::string& name) {
  // Must iterate by reference: the address of a copy would dangle after the return.
  for (const auto& e : list)
    if (e.Name == name) return &e;
  return nullptr;
}

}  // namespace

const CatalogItemField* CatalogItem::Field(const std::string& name) const { return FirstNamed(Fields, name); }
const CatalogItemField* CatalogItem::Tag(const std::string& name) const { return FirstNamed(Tags, name); }
const CatalogItem* ServiceCatalog::Item(const std::string& name) const { return FirstNamed(Items, name); }

const CatalogItem* CatalogItemOf(const ServiceCatalog* catalog, const std::string& name) {
  return catalog ? catalog->Item(name) : nullptr;
}

bool IsAuditTagKey(const std::string& key) {
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool IsMetricsName(const std::string& name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace quor
