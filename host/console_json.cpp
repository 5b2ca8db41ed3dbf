/*
 * Turns the platform's records into JSON for the console. The four public functions at the end of
 * their sections assemble objects from small helpers, one per record type, which call each other
 * for nested parts and share no state. The ordered JSON type keeps keys in the order they are
 * written here, so moving a line changes the printed output. An absent optional part is printed as
 * null, while an empty list or map stays [] or {}. Text that may hold arbitrary bytes is made
 * valid UTF-8 on the way.
 */
#include "host/console_json.hpp"

#include "utils/format.hpp"
#include "utils/text.hpp"

namespace host {

using J = nlohmann::ordered_json;

namespace {

// Texts from nodes need not be UTF-8; JSON output must be.
std::string Text(const std::string& s) { return torvane::util::ValidUtf8(s); }

// Starts from an explicit object, as a default JSON value is null and an empty label map would
// then print as null instead of {}.
J Labels(const quor::Labels& l) {
  J out = J::object();
  for (const auto& [k, v] : l) out[k] = v;
  return out;
}

// Explicitly an array for the same reason: no strings give [], not null. Each entry is made valid
// UTF-8.
J Strings(const std::vector<std::string>& v) {
  J out = J::array();
  for (const auto& s : v) out.push_back(Text(s));
  return out;
}

// Null means no bound was set, which differs from a bound of 0.
J Opt(const std::optional<double>& v) { return v ? J(*v) : J(nullptr); }

// Calls itself for the element type and for the sub-fields; a field with neither ends the
// recursion.
J Field(const quor::CatalogField& f) {
  J elem = nullptr, fields = J::array();
  // Elem is a container used as an optional value: empty means no element type and prints null,
  // otherwise the first entry is the one shown.
  if (!f.Elem.empty()) elem = Field(f.Elem.front());
  for (const auto& sub : f.Fields) fields.push_back(Field(sub));
  // The JSON library reads a braced list as an object when every entry is a pair that starts with
  // a string. An entry of another shape would silently turn the whole result into an array.
  return {{"Name", f.Name},
          {"Type", f.Type},
          {"Required", f.Required},
          {"Min", Opt(f.Min)},
          {"Max", Opt(f.Max)},
          {"Values", Strings(f.Values)},
          {"Elem", elem},
          {"Fields", fields},
          {"RestartRequired", f.RestartRequired},
          {"Label", Labels(f.Label)}};
}

// Serves both the fields and the tags of a catalog item, which share one record type.
J ItemField(const quor::CatalogItemField& f) {
  return {
      {"Name", f.Name}, {"Type", f.Type}, {"Unit", f.Unit}, {"Values", Strings(f.Values)}, {"Label", Labels(f.Label)}};
}

// Prints the same 14 keys whatever the condition's mode is, so a reader need not know which of
// them a mode uses.
J Condition(const quor::EventCondition& c) {
  J tags = J::object();
  // Each tag maps to a list of values, even when it holds just one.
  for (const auto& [k, v] : c.Tags) tags[k] = Strings(v);
  return {{"Item", c.Item},
          {"Tags", tags},
          {"Mode", c.Mode},
          {"Field", c.Field},
          {"Tag", c.Tag},
          {"Op", c.Op},
          {"Value", c.Value},
          {"Values", Strings(c.Values)},
          {"Window", c.Window.count()},
          {"Aggregate", c.Aggregate},
          {"Count", c.Count},
          {"Percent", c.Percent},
          {"Change", c.Change},
          {"MaxGap", c.MaxGap.count()}};
}

// Rules, applied operations and points all take their times from here, so they share one format.
J Time(const quor::Time& t) { return quor::FormatRFC3339(t); }

// Filters and conditions keep the order they have in the rule.
J Rule(const quor::EventRule& r) {
  J filters = J::array(), conditions = J::array(), level_from = nullptr;
  for (const auto& f : r.Filters)
    filters.push_back({{"Tag", f.Tag}, {"Values", Strings(f.Values)}, {"Exclude", f.Exclude}});
  for (const auto& c : r.Conditions) conditions.push_back(Condition(c));
  // Without this block LevelFrom stays null, which tells a rule with a fixed level from one that
  // takes its level from a tag or field.
  if (r.LevelFrom) {
    J map = J::object();
    for (const auto& [k, v] : r.LevelFrom->Map) map[k] = v;
    level_from = {
        {"Tag", r.LevelFrom->Tag}, {"Field", r.LevelFrom->Field}, {"Map", map}, {"Default", r.LevelFrom->Default}};
  }
  return {{"ID", r.ID},
          {"Name", r.Name},
          {"Enable", r.Enable},
          {"Service", r.Service},
          {"Scope", r.Scope},
          {"RootID", r.RootID},
          {"Devices", r.Devices},
          {"LabelID", r.LabelID},
          {"NodeIDs", Strings(r.NodeIDs)},
          {"Item", r.Item},
          {"Filters", filters},
          {"Conditions", conditions},
          {"GroupBy", Strings(r.GroupBy)},
          {"Level", r.Level},
          {"LevelFrom", level_from},
          {"Handling", r.Handling},
          {"ResolveAfter", r.ResolveAfter.count()},
          {"Capture", Strings(r.Capture)},
          {"Bound", r.Bound},
          {"Builtin", r.Builtin},
          {"CreateTime", Time(r.CreateTime)},
          {"UpdateTime", Time(r.UpdateTime)}};
}

// Builds four separate lists; only tag keys go one level deeper, with their known values and the
// names of those.
J Audit(const quor::AuditCatalog& a) {
  J types = J::array(), ops = J::array(), objects = J::array(), keys = J::array();
  for (const auto& t : a.EventTypes) types.push_back({{"Type", t.Type}, {"Names", Labels(t.Names)}});
  for (const auto& o : a.Operations)
    ops.push_back({{"Code", o.Code}, {"EventType", o.EventType}, {"Names", Labels(o.Names)}});
  for (const auto& o : a.ObjectTypes) objects.push_back({{"Type", o.Type}, {"Names", Labels(o.Names)}});
  for (const auto& k : a.TagKeys) {
    J values = J::array();
    for (const auto& v : k.Values) values.push_back({{"Value", v.Value}, {"Names", Labels(v.Names)}});
    keys.push_back({{"Key", k.Key}, {"Names", Labels(k.Names)}, {"Values", values}});
  }
  return {{"EventTypes", types}, {"Operations", ops}, {"ObjectTypes", objects}, {"TagKeys", keys}};
}

// Calls itself for named sub-fields and for the item type, until a field has neither. Unlike the
// catalog's fields, which form an array with a Name in each, sub-fields here are an object keyed
// by the map's key.
J MetricsFieldJson(const quor::MetricsField& f) {
  J options = J::array(), fields = J::object(), item = nullptr;
  for (const auto& o : f.Options) options.push_back({{"Key", o.Key}, {"Name", o.Name}, {"Level", o.Level}});
  for (const auto& [k, v] : f.Fields) fields[k] = MetricsFieldJson(v);
  if (!f.Item.empty()) item = MetricsFieldJson(f.Item.front());
  // Precision is null when unset, so that 0, meaning no decimals, stays distinct.
  return {{"Type", f.Type},     {"Name", f.Name},
          {"Unit", f.Unit},     {"Precision", f.Precision ? J(*f.Precision) : J(nullptr)},
          {"Suffix", f.Suffix}, {"Help", f.Help},
          {"Level", f.Level},   {"Scope", f.Scope},
          {"Options", options}, {"Fields", fields},
          {"Item", item}};
}

// Writes every member for every kind of widget; only Thresholds can be null.
J Widget(const quor::MetricsWidget& w) {
  J series = J::array(), thresholds = nullptr;
  for (const auto& s : w.Series)
    series.push_back({{"Field", s.Field}, {"X", s.X}, {"Y", s.Y}, {"Name", s.Name}, {"Level", s.Level}});
  if (w.Thresholds) thresholds = {{"Warn", w.Thresholds->Warn}, {"Error", w.Thresholds->Error}};
  return {{"Widget", w.Widget},
          {"Title", w.Title},
          {"Help", w.Help},
          {"Field", w.Field},
          {"Fields", Strings(w.Fields)},
          {"Total", w.Total},
          {"Secondary", w.Secondary},
          {"Thresholds", thresholds},
          {"Style", w.Style},
          {"Label", w.Label},
          {"Value", w.Value_},
          {"Limit", w.Limit},
          {"Series", series},
          {"Detail", w.Detail},
          {"Columns", Strings(w.Columns)}};
}

}  // namespace

// Config and Audit print null when the service has none, so that differs from a configuration with
// no fields. Items and DefaultRules are arrays even when empty.
J CatalogJson(const quor::ServiceCatalog& c) {
  J config = nullptr, items = J::array(), rules = J::array();
  if (c.Config) {
    J fields = J::array();
    for (const auto& f : c.Config->Fields) fields.push_back(Field(f));
    // Replaces the null set above, so a present configuration always has both Raw and Fields.
    config = {{"Raw", c.Config->Raw}, {"Fields", fields}};
  }
  for (const auto& it : c.Items) {
    J fields = J::array(), tags = J::array();
    for (const auto& f : it.Fields) fields.push_back(ItemField(f));
    for (const auto& t : it.Tags) tags.push_back(ItemField(t));
    items.push_back({{"Name", it.Name},
                     {"Demand", it.Demand},
                     {"Node", it.Node},
                     {"Fields", fields},
                     {"Tags", tags},
                     {"Label", Labels(it.Label)}});
  }
  for (const auto& r : c.DefaultRules) rules.push_back(Rule(r));
  return {{"Service", c.Service},
          {"Display",
           {{"Name", Labels(c.Display.Name)},
            {"Icon", c.Display.Icon},
            {"Order", c.Display.Order},
            {"URL", c.Display.URL}}},
          {"Grouping", c.Grouping},
          {"Config", config},
          {"Items", items},
          {"PacketCapture", c.PacketCapture},
          {"Audit", c.Audit ? Audit(*c.Audit) : J(nullptr)},
          {"DefaultRules", rules}};
}

// Layout is an array because the order of panels and widgets matters, while Fields and Dict are
// objects looked up by key.
J MetricsTemplateJson(const quor::MetricsTemplate& t) {
  J fields = J::object(), layout = J::array(), dict = J::object();
  for (const auto& [k, v] : t.Fields) fields[k] = MetricsFieldJson(v);
  for (const auto& p : t.Layout) {
    J widgets = J::array();
    for (const auto& w : p.Widgets) widgets.push_back(Widget(w));
    layout.push_back({{"Title", p.Title}, {"Widgets", widgets}});
  }
  for (const auto& [k, v] : t.Dict) dict[k] = Labels(v);
  return {{"Title", t.Title},
          {"Fields", fields},
          {"Layout", layout},
          {"Dict", dict},
          {"Windows", Strings(t.Windows)},
          {"DefaultWindow", t.DefaultWindow}};
}

// The parameters stay one JSON string and are not parsed, so a payload that is not JSON can still
// be shown. Bytes that are not UTF-8 are replaced, so the printed text need not equal the stored
// bytes.
J NodeConfigJson(const std::string& node, const std::vector<quor::ConfigOp>& ops,
                 const std::vector<AppliedOp>& applied) {
  J config = J::array(), done = J::array();
  for (const auto& op : ops) config.push_back({{"ID", op.ID}, {"ConfigParams", Text(op.ConfigParams)}});
  for (const auto& a : applied)
    done.push_back({{"Operation", Text(a.Operation)}, {"Text", Text(a.Text)}, {"Time", Time(a.At)}});
  return {{"node", Text(node)}, {"config_ops", config}, {"applied_ops", done}};
}

// Names and values of tags are cleaned before use, as an invalid byte in a key would make the
// later dump throw just like one in a value.
J PointsJson(const std::vector<quor::TSPoint>& points) {
  J out = J::array();
  for (const auto& p : points) {
    J tags = J::object(), fields = J::object();
    for (const auto& [k, v] : p.Tags) tags[Text(k)] = Text(v);
    // Field values are JSON of the library's other, sorted type. Dumping them with the "replace"
    // handler swaps invalid UTF-8 for the replacement character, where the default handler would
    // throw, and parsing the text again yields the ordered type used here.
    for (const auto& [k, v] : p.Fields)
      fields[Text(k)] = J::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back({{"Time", Time(p.At)}, {"Tags", tags}, {"Fields", fields}});
  }
  return out;
}

}  // namespace host
