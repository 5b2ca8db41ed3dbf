/*
 * Turns the spelled rows of route groups into resolved routes, failing on the first row that does
 * not fit the method table or the descriptors. Build walks groups and rows in order and hands each
 * row to Resolve, which looks up the RPC, compares the codec's wire types with it and ties a path
 * parameter to a request field. Mistakes in a row thus surface while the table is built, not while
 * a request is served.
 */
#include "controller/api/restful/grpc/route_table.hpp"

#include "utils/format.hpp"

namespace torvane::restful::bridge {

namespace pb = google::protobuf;

namespace {

// The one ":name" segment of a path, "" when there is none; two are an error.
quor::Result<std::string> ParamOf(std::string_view path) {
  // For "/rules/:ruleId" the first pass sees "rules" and the second ":ruleId", giving "ruleId".
  // The character at start is skipped as the slash, so a path has to begin with one.
  std::string param;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start + 1, end - start - 1);
    if (!segment.empty() && segment[0] == ':') {
      if (!param.empty()) return quor::MakeError("more than one path parameter");
      param = segment.substr(1);
    }
    start = end;
  }
  return param;
}

quor::Result<Route> Resolve(std::string_view group, const RouteRow& row) {
  auto where = [&] { return std::string(row.method) + " " + std::string(group) + std::string(row.path); };
  const auto index = static_cast<size_t>(row.rpc);
  // This must come before kMethods is indexed.
  if (index >= schema::kMethodCount) return util::Errorf("route %s: no RPC of the method table", where());
  if (!row.codec) return util::Errorf("route %s: no codec", where());
  const schema::MethodInfo& rpc = schema::kMethods[index];
  const pb::Descriptor* in = rpc.request();
  const pb::Descriptor* out = rpc.reply();
  if ((row.codec->request_type && row.codec->request_type() != in) ||
      (row.codec->reply_type && row.codec->reply_type() != out))
    return util::Errorf("route %s: %s takes %s and gives %s, which the %s codec does not carry", where(), rpc.name,
                        in->full_name(), out->full_name(), row.codec->name);

  // Prototypes of the generated factory live as long as the program, so a route can keep plain
  // pointers to them.
  auto* factory = pb::MessageFactory::generated_factory();
  Route r;
  r.group = group;
  r.method = row.method;
  r.path = row.path;
  r.full_method = rpc.full_name;
  r.request = factory->GetPrototype(in);
  r.reply = factory->GetPrototype(out);
  r.codec = row.codec;
  auto param = ParamOf(row.path);
  if (!param) return util::Errorf("route %s: %w", where(), param.error());
  if (!param->empty()) {
    const pb::FieldDescriptor* f = in->FindFieldByNumber(1);
    // The comparison uses the JSON name, so ":ruleId" fits a field declared as rule_id.
    if (!f || f->json_name() != *param || f->type() != pb::FieldDescriptor::TYPE_STRING || f->is_repeated())
      return util::Errorf("route %s: :%s is not the text field 1 of %s", where(), *param, in->full_name());
    r.param = std::move(*param);
    r.id_field = f;
  }
  return r;
}

}  // namespace

quor::Result<std::shared_ptr<const RouteTable>> RouteTable::Build(std::span<const RouteGroup> groups) {
  auto table = std::make_shared<RouteTable>();
  for (const RouteGroup& g : groups) {
    for (const RouteRow& row : g.rows) {
      auto r = Resolve(g.prefix, row);
      // No partial table is returned.
      if (!r) return r.error();
      table->routes_.push_back(std::move(*r));
    }
  }
  return std::shared_ptr<const RouteTable>(std::move(table));
}

}  // namespace torvane::restful::bridge
