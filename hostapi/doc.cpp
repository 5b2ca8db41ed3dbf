/*
 * Builds change, update and query records, each marked by an Op string, with the members an
 * operation doesn't use left at their defaults. The DocUpdate methods copy the whole update and
 * append through the free builders, so an update can be shared and extended in different ways.
 * Field names and values are stored as given, without checks.
 */
#include "hostapi/doc.hpp"

namespace quor {

DocChange DocSet(const std::string& field, Value value) {
  DocChange c;
  c.Op = "set";
  c.Field = field;
  c.Value_ = std::move(value);
  return c;
}

DocChange DocUnset(const std::string& field) {
  DocChange c;
  c.Op = "unset";
  c.Field = field;
  return c;
}

DocChange DocInc(const std::string& field, Value amount) {
  DocChange c;
  c.Op = "inc";
  c.Field = field;
  c.Value_ = std::move(amount);
  return c;
}

DocUpdate DocUpdates(std::vector<DocChange> changes) { return DocUpdate{std::move(changes)}; }

DocUpdate DocUpdate::Set(const std::string& field, Value value) const {
  DocUpdate u = *this;
  u.Changes.push_back(DocSet(field, std::move(value)));
  return u;
}

DocUpdate DocUpdate::Unset(const std::string& field) const {
  DocUpdate u = *this;
  u.Changes.push_back(DocUnset(field));
  return u;
}

DocUpdate DocUpdate::Inc(const std::string& field, Value amount) const {
  DocUpdate u = *this;
  u.Changes.push_back(DocInc(field, std::move(amount)));
  return u;
}

DocQuery DocEq(const std::string& field, Value value) {
  DocQuery q;
  q.Op = "eq";
  q.Field = field;
  q.Value_ = std::move(value);
  return q;
}

DocQuery DocAnd(std::vector<DocQuery> queries) {
  DocQuery q;
  q.Op = "and";
  q.Subs = std::move(queries);
  return q;
}

DocQuery DocAll() {
  DocQuery q;
  q.Op = "all";
  return q;
}

void DocFindOptions::project(const std::vector<std::string>& fields, bool include) {
  // Even an empty list sets Fields, which turns "no projection" into an empty one.
  if (!Fields) Fields.emplace();
  // Assignment through operator[] overwrites: a and b as true, then a as false, leaves a false and
  // b true.
  for (const auto& f : fields) (*Fields)[f] = include;
}

}  // namespace quor
