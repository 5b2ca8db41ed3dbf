/*
 * Keeps a table of devices per reporting node and address in memory and copies each change to a
 * document collection. The factory builds a store and loads the stored documents into it; after
 * that Register and Unregister change the table first and then the collection, under one writer
 * lock, so both see the changes in the same order. Node and address together identify a record in
 * the table and in the database queries. The public JSON decoder and the loader share one field
 * decoder.
 */
#include "controller/server/device_store.hpp"

#include <mutex>

#include "controller/server/node_json.hpp"
#include "hostapi/doc.hpp"
#include "utils/format.hpp"

namespace torvane::server {
namespace {

using nodejson::KeyIs;

// Asks for a unique index named after the two fields that Select matches, in keeping with one
// document per node and address.
quor::DocCollOptions CollectionOptions() {
  quor::DocCollOptions o;
  o.Indexes.push_back(quor::DocIndex{"hostnodeid;ip", quor::DocIndexOptions{.Sparse = false, .Unique = true}});
  o.RebuildIndex = false;
  return o;
}

quor::DocQuery Select(const std::string& host_node, const std::string& address) {
  return quor::DocAnd({quor::DocEq("hostnodeid", host_node), quor::DocEq("ip", address)});
}

// The resolved address is stored as "ip" even when the device's own IP is empty, so such a device
// comes back from a load with IP filled in. Apart from "hostnodeid", the keys are the lower-case
// names of the fields DecodeFields knows; a key renamed only here would be ignored on load.
quor::Document ToDocument(const std::string& host_node, const std::string& address, const SnmpDeviceInfo& d) {
  quor::Document doc = quor::Document::object();
  doc["hostnodeid"] = host_node;
  doc["ip"] = address;
  doc["deviceid"] = d.DeviceId;
  doc["hostname"] = d.HostName;
  doc["type"] = d.Type;
  doc["property"] = d.Property;
  doc["location"] = d.Location;
  doc["platform"] = d.Platform;
  doc["cputype"] = d.CPUType;
  doc["memorytotal"] = d.MemoryTotal;
  doc["disktotal"] = d.DiskTotal;
  doc["ipv4"] = d.IPv4;
  doc["time"] = quor::FormatRFC3339(d.Time);
  doc["uptime"] = d.UpTime;
  return doc;
}

// Fills the fields that the object's keys name; the first failing value fails the whole record.
template <class J>
quor::Err DecodeFields(const J& obj, SnmpDeviceInfo* d) {
  using namespace nodejson;
  // Keys that name no field, such as "hostnodeid", leave `err` empty and are passed over, and
  // fields without a key keep their defaults. If two keys differ only in letter case, both write
  // the same field and the one visited last wins.
  for (const auto& [key, v] : obj.items()) {
    quor::Err err;
    if (KeyIs(key, "DeviceId")) err = DecodeString(v, "DeviceId", &d->DeviceId);
    else if (KeyIs(key, "HostName")) err = DecodeString(v, "HostName", &d->HostName);
    else if (KeyIs(key, "Type")) err = DecodeString(v, "Type", &d->Type);
    else if (KeyIs(key, "Property")) err = DecodeString(v, "Property", &d->Property);
    else if (KeyIs(key, "Location")) err = DecodeString(v, "Location", &d->Location);
    else if (KeyIs(key, "IP")) err = DecodeString(v, "IP", &d->IP);
    else if (KeyIs(key, "Platform")) err = DecodeString(v, "Platform", &d->Platform);
    else if (KeyIs(key, "CPUType")) err = DecodeString(v, "CPUType", &d->CPUType);
    else if (KeyIs(key, "MemoryTotal")) err = DecodeInt64(v, "MemoryTotal", &d->MemoryTotal);
    else if (KeyIs(key, "DiskTotal")) err = DecodeInt64(v, "DiskTotal", &d->DiskTotal);
    else if (KeyIs(key, "IPv4")) err = DecodeStrings(v, "IPv4", &d->IPv4);
    else if (KeyIs(key, "Time")) err = DecodeTime(v, "Time", &d->Time);
    else if (KeyIs(key, "UpTime")) err = DecodeFloat64(v, "UpTime", &d->UpTime);
    // Earlier keys may already have filled part of `d`, so a caller must discard it after an
    // error.
    if (err) return err;
  }
  return nullptr;
}

template <class J>
quor::Result<SnmpDeviceInfo> DecodeRecord(const J& v) {
  SnmpDeviceInfo d;
  // A JSON null counts as a record with every field at its default. It has no address, so Register
  // would refuse it.
  if (v.is_null()) return d;
  if (!v.is_object()) return util::Errorf("json: cannot unmarshal %s into a device record", nodejson::KindOf(v));
  if (quor::Err err = DecodeFields(v, &d)) return err;
  return d;
}

}  // namespace

std::string SnmpDeviceInfo::Address() const {
  if (!IP.empty()) return IP;
  if (!IPv4.empty()) return IPv4.front();
  return {};
}

quor::Result<SnmpDeviceInfo> DecodeSnmpDeviceInfo(std::string_view json) {
  auto v = nodejson::Parse(json);
  if (!v.ok()) return v.error();
  return DecodeRecord(*v);
}

IndirectDeviceStore::IndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db, std::shared_ptr<quor::QuorLogger> log)
    : db_(std::move(db)), log_(std::move(log)) {}

// Callers have three outcomes to tell apart: an error, a null handle when there is no database,
// and a usable handle. Test ok() first, then the pointer.
quor::Result<std::shared_ptr<quor::DocCollection>> IndirectDeviceStore::Collection() const {
  if (!db_) return std::shared_ptr<quor::DocCollection>();
  auto c = db_->FindOrCreateCollection(kIndirectDeviceCollection, CollectionOptions());
  // A null handle means "no database" to the callers, who then skip the write quietly, so a null
  // from a real database is turned into an error.
  if (c.ok() && !*c) return quor::MakeError("no collection handle");
  return c;
}

void IndirectDeviceStore::Load() {
  auto coll = Collection();
  if (!coll.ok()) {
    Warn(util::Sprintf("[indirectDeviceStore] open collection failed: %v", coll.error()));
    return;
  }
  if (!*coll) return;
  // The query runs before the lock is taken. A Register in between could be overwritten by the
  // older document, which is why loading must finish before the store is shared.
  auto docs = (*coll)->FindRecords(quor::DocAll());
  if (!docs.ok()) {
    Warn(util::Sprintf("[indirectDeviceStore] load failed: %v", docs.error()));
    return;
  }
  util::WriterLock lock(mu_);
  for (const auto& doc : *docs) {
    // An unusable document is skipped without a log line, here and in the checks below, so one bad
    // record does not keep the others from loading.
    if (!doc.is_object()) continue;
    auto d = DecodeRecord(doc);
    if (!d.ok()) continue;
    // These two keys must be present in exactly this spelling, although the field decoder accepts
    // any letter case. They form the table key, and the node is not part of the device record at
    // all.
    auto host = doc.find("hostnodeid");
    auto ip = doc.find("ip");
    if (host == doc.end() || ip == doc.end() || !host->is_string() || !ip->is_string()) continue;
    const auto& h = host->get_ref<const std::string&>();
    const auto& a = ip->get_ref<const std::string&>();
    if (h.empty() || a.empty()) continue;
    devices_[h][a] = std::move(*d);
  }
}

quor::Err IndirectDeviceStore::Register(const std::string& host_node, const SnmpDeviceInfo& device) {
  // A record that could not be told apart from others, or never be loaded back, is refused.
  std::string address = device.Address();
  if (address.empty()) return quor::MakeError("invalid snmp device register data: the device has no IP or IPv4 address");
  if (host_node.empty()) return quor::MakeError("invalid snmp device register data: no host node");
  util::WriterLock lock(mu_);
  // The address is the key, not the DeviceId: a new id at a known address replaces the old record,
  // while one id at two addresses gives two records.
  devices_[host_node][address] = device;
  // A failed write is only logged, so the call still succeeds and the device is missing after the
  // next load.
  Persist(host_node, address, device);
  if (log_)
    log_->Debug(util::Sprintf("[indirectDeviceStore] node %s: device %s registered", host_node, device.DeviceId));
  return nullptr;
}

quor::Err IndirectDeviceStore::Unregister(const std::string& host_node, const std::string& device_id) {
  util::WriterLock lock(mu_);
  auto node = devices_.find(host_node);
  if (node == devices_.end()) return nullptr;
  for (auto it = node->second.begin(); it != node->second.end(); ++it) {
    if (it->second.DeviceId != device_id) continue;
    // Copied because erasing the entry destroys the key, which Remove still needs.
    std::string address = it->first;
    node->second.erase(it);
    Remove(host_node, address);
    if (log_) log_->Debug(util::Sprintf("[indirectDeviceStore] node %s: device %s unregistered", host_node, device_id));
    // Returning here also keeps the loop from advancing an iterator that the erase has
    // invalidated.
    return nullptr;
  }
  return nullptr;
}

std::vector<SnmpDeviceInfo> IndirectDeviceStore::List(const std::string& host_node) const {
  util::ReaderLock lock(mu_);
  std::vector<SnmpDeviceInfo> out;
  auto node = devices_.find(host_node);
  if (node == devices_.end()) return out;
  out.reserve(node->second.size());
  for (const auto& [address, d] : node->second) out.push_back(d);
  return out;
}

void IndirectDeviceStore::Persist(const std::string& host_node, const std::string& address,
                                  const SnmpDeviceInfo& device) {
  // The collection is asked for again on each write, so a failed open costs only that write and
  // the next one tries afresh.
  auto coll = Collection();
  if (!coll.ok()) {
    Warn(util::Sprintf("[indirectDeviceStore] open collection failed: %v", coll.error()));
    return;
  }
  if (!*coll) return;
  auto r = (*coll)->ReplaceOrAddRecord(Select(host_node, address), ToDocument(host_node, address, device));
  if (!r.ok()) Warn(util::Sprintf("[indirectDeviceStore] persist %s/%s failed: %v", host_node, address, r.error()));
}

void IndirectDeviceStore::Remove(const std::string& host_node, const std::string& address) {
  auto coll = Collection();
  // Unlike in Persist, a failed open is not logged here. The document then stays and brings the
  // device back on the next load.
  if (!coll.ok() || !*coll) return;
  auto r = (*coll)->DeleteRecord(Select(host_node, address));
  if (!r.ok()) Warn(util::Sprintf("[indirectDeviceStore] delete %s/%s failed: %v", host_node, address, r.error()));
}

std::shared_ptr<IndirectDeviceStore> NewIndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db,
                                                            std::shared_ptr<quor::QuorLogger> log) {
  auto store = std::make_shared<IndirectDeviceStore>(std::move(db), std::move(log));
  // Nobody else holds the store yet, as Load requires. If loading fails, the caller still gets a
  // working store, only an empty one.
  store->Load();
  return store;
}

}  // namespace torvane::server
