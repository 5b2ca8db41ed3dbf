#include "controller/server/node_messages.hpp"

#include "controller/server/node_json.hpp"
#include "utils/format.hpp"

namespace torvane::server {
namespace {

quor::Err DecodePoint(const nodejson::Json& v, quor::EventPoint* p) {
  using namespace nodejson;
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return util::Errorf("json: cannot unmarshal %s into an event point", KindOf(v));
  for (const auto& [key, e] : v.items()) {
    quor::Err err;
    if (KeyIs(key, "Item")) {
      err = DecodeString(e, "Item", &p->Item);
    } else if (KeyIs(key, "Tags")) {
      err = DecodeStringMap(e, "Tags", &p->Tags);
    } else if (KeyIs(key, "Fields")) {
      if (e.is_null()) {
        p->Fields.clear();
      } else if (!e.is_object()) {
        err = Mismatch(KindOf(e), "Fields", "map[string]interface {}");
      } else {
        for (const auto& [k, f] : e.items()) p->Fields[k] = ToValue(f);
      }
    } else if (KeyIs(key, "Time")) {
      err = DecodeTime(e, "Time", &p->Time_);
    }
    if (err) return err;
  }
  return nullptr;
}

}  // namespace

quor::Result<std::vector<quor::EventPoint>> DecodeEventPoints(std::string_view payload) {
  auto v = nodejson::Parse(payload);
  if (!v.ok()) return v.error();
  std::vector<quor::EventPoint> points;
  if (v->is_null()) return points;
  if (!v->is_array()) return util::Errorf("json: cannot unmarshal %s into a list of event points", nodejson::KindOf(*v));
  points.reserve(v->size());
  for (const auto& e : *v) {
    quor::EventPoint p;
    if (quor::Err err = DecodePoint(e, &p)) return err;
    points.push_back(std::move(p));
  }
  return points;
}

quor::Err HandleMessageFromNode(quor::QuorController& quorc, IndirectDeviceStore& store, quor::QuorLogger* log,
                                const std::string& node_id, const std::string& type, const std::string& payload) {
  if (type == kMsgSnmpRegister) {
    auto device = DecodeSnmpDeviceInfo(payload);
    if (!device.ok()) return util::Errorf("invalid snmp device register data: %v", device.error());
    return store.Register(node_id, *device);
  }
  if (type == kMsgSnmpUnregister) return store.Unregister(node_id, payload);
  if (type == kMsgReportEventPoints) {
    auto points = DecodeEventPoints(payload);
    if (!points.ok()) return util::Errorf("invalid event points: %v", points.error());
    return quorc.WriteEventPoints("", *points);
  }
  if (log)
    log->Debug(util::Sprintf("[HandleMessageFromNode] node %s: unhandled message type %s, dropped", node_id, type));
  return nullptr;
}

}  // namespace torvane::server
