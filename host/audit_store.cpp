/*
 * Writes audit records and saved filters to SQLite and answers lists, summaries and exports from
 * them. A filter passes through WhereOf, which turns it into a condition and an ordered list of
 * bound values that the list, summary and export statements share. Rows come back through
 * RecordAt, which relies on the column order that kColumns fixes for inserts and selects alike.
 * Methods that touch the connection hold one non-recursive mutex for their whole run, so none of
 * them may call another. Saved filters are kept as JSON text and pass the same WhereOf check
 * before they are stored.
 */
#include "host/audit_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "host/sqlite.hpp"
#include "host/platform_errors.hpp"
#include "utils/csv.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using torvane::util::Errorf;
using Json = nlohmann::json;

namespace {

// ---- errors: coded records of the platform, as a real one answers ------------------

Err Coded(const std::string& code, const std::string& reason, const std::string& key = "",
          const std::string& value = "") {
  // An empty key means the error concerns no particular field, so it goes out without a parameter.
  if (key.empty()) return PlatformError(code, reason);
  return PlatformError(code, reason, {{key, value}});
}

// Updating and deleting both end here when their statement changed no row, so a wrong owner and an
// unknown identifier give the same answer.
Err NotFound(const std::string& id) {
  return Coded("shared.resource.not_found", "no such saved audit filter", "filterId", id);
}

constexpr const char* kScopeService = "service";

// ---- statements ----------------------------------------------------------------------

using sqlite::Value;
// A named array because a string literal cannot be a template argument; the aliases below are all
// instantiated with it.
constexpr char kOwner[] = "audit store";

// The shared statement layer, its errors naming this store.
using Stmt = sqlite::Owned<kOwner>::Stmt;
using Transaction = sqlite::Owned<kOwner>::Transaction;
using ReadTransaction = sqlite::Owned<kOwner>::ReadTransaction;
constexpr auto Exec = sqlite::Owned<kOwner>::Exec;

// Runs at each Open, and IF NOT EXISTS leaves existing tables as they are: a column added here
// does not reach a file that already has the table. AUTOINCREMENT never reuses a number, so
// ordering by id or seq is the order of insertion even after deletions.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS audit_records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " service TEXT NOT NULL, caller TEXT NOT NULL, root_id TEXT NOT NULL, node_id TEXT NOT NULL,"
    " time_ms INTEGER NOT NULL, time_subms INTEGER NOT NULL,"
    " subject_type TEXT NOT NULL, subject_id TEXT NOT NULL, device_id TEXT NOT NULL, subject_ip TEXT NOT NULL,"
    " event_type TEXT NOT NULL, operation INTEGER NOT NULL, result TEXT NOT NULL, risk_level TEXT NOT NULL,"
    " object_type TEXT NOT NULL, object_id TEXT NOT NULL, object_part TEXT NOT NULL, message TEXT NOT NULL,"
    " tags TEXT NOT NULL, fields TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS audit_records_root_time ON audit_records(service, root_id, time_ms);"
    "CREATE INDEX IF NOT EXISTS audit_records_time ON audit_records(time_ms);"
    "CREATE TABLE IF NOT EXISTS audit_filters ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
    " scope TEXT NOT NULL, root_id TEXT NOT NULL, name TEXT NOT NULL, preset TEXT NOT NULL, filter TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS audit_filters_owner ON audit_filters(scope, root_id);";

// Twenty columns whose order is a contract: the values and placeholders in Append and the offsets
// in RecordAt follow it by position. Adding or moving a column means changing all of them
// together.
constexpr const char* kColumns =
    "service, caller, root_id, node_id, time_ms, time_subms, subject_type, subject_id, device_id, subject_ip,"
    " event_type, operation, result, risk_level, object_type, object_id, object_part, message, tags, fields";

// A failed record counts as an alarm, as does a risk above "low".
constexpr const char* kAlarm = "(result = 'failed' OR risk_level IN ('medium', 'high', 'critical'))";

// Compact JSON on one line. Bytes that are not valid UTF-8 become the replacement character; with
// the library's default handler they would throw, and one bad message could stop a write.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Starts from an explicit object so that an empty map is stored as {} and not as null, which
// MapFrom and json_each both read as an object without members.
Json MapJson(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

std::map<std::string, std::string> MapFrom(const std::string& text) {
  std::map<std::string, std::string> out;
  // Parsing without exceptions yields a discarded value for malformed text. That is not an object,
  // so the caller gets an empty map.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The part of the time that whole milliseconds lose: nsec 123456789 leaves 456789 here while 123
// goes into time_ms. Append stores both, and TimeOf adds them up again.
int64_t SubMilliNanos(const quor::Time& t) { return t.nsec % 1000000; }

// The inverse of the split made in Append. Only the millisecond part is used for filtering,
// sorting and buckets; the remainder serves to give back the exact time.
quor::Time TimeOf(int64_t ms, int64_t subms) { return quor::Time::UnixMilli(ms).Add(quor::Duration(subms)); }

// Reads a record from the columns of kColumns, starting at `c`.
quor::AuditRecord RecordAt(const Stmt& st, int c) {
  // Each offset is a position in kColumns. The callers select exactly those columns and pass 0.
  quor::AuditRecord r;
  r.Service = st.ColText(c + 0);
  r.Caller = st.ColText(c + 1);
  r.RootID = st.ColText(c + 2);
  r.NodeID = st.ColText(c + 3);
  auto& e = r.Event;
  e.Time_ = TimeOf(st.ColInt(c + 4), st.ColInt(c + 5));
  e.SubjectType = st.ColText(c + 6);
  e.SubjectID = st.ColText(c + 7);
  e.DeviceID = st.ColText(c + 8);
  e.SubjectIP = st.ColText(c + 9);
  e.EventType = st.ColText(c + 10);
  e.Operation = st.ColInt(c + 11);
  e.Result = st.ColText(c + 12);
  e.RiskLevel = st.ColText(c + 13);
  e.ObjectType = st.ColText(c + 14);
  e.ObjectID = st.ColText(c + 15);
  e.ObjectPart = st.ColText(c + 16);
  e.Message = st.ColText(c + 17);
  e.Tags = MapFrom(st.ColText(c + 18));
  e.Fields = MapFrom(st.ColText(c + 19));
  // The node is stored once, so it is put back in both places. A record appended with the node
  // only in its event therefore comes back with it in the record too.
  e.NodeID = r.NodeID;
  return r;
}

// ---- filters as SQL ----------------------------------------------------------------------

struct Where {
  std::string sql;  // " WHERE ..." or ""
  // In the order of the question marks in sql. A statement that has further placeholders before or
  // after the condition must add their values at the matching end.
  std::vector<Value> binds;
};

// Collects conditions joined by AND, along with their values, and counts the values against a
// limit. Text and values are added together in Add, which keeps placeholders and binds in step.
class WhereBuilder {
 public:
  // left_ is the number of values still allowed; it may reach zero but not go below.
  explicit WhereBuilder(int64_t max_values) : left_(max_values) {}

  // An empty string means the filter does not ask about this column, so records whose column is
  // empty cannot be selected this way.
  void Equal(const char* column, const std::string& value) {
    if (value.empty()) return;
    Add(std::string(column) + " = ?", {value});
  }
  // Values within one list are alternatives, while separate lists must all match. An empty list
  // adds no condition.
  template <class T>
  void In(const char* column, const std::vector<T>& values) {
    if (values.empty()) return;
    std::vector<Value> b(values.begin(), values.end());
    Add(std::string(column) + " IN (" + Marks(values.size()) + ")", std::move(b));
  }
  // json_each turns the tags object into one row per tag, and EXISTS asks whether one of them
  // fits. Without values, having the key is enough. Each filtered tag gets its own subquery, so a
  // record must carry all of them. The key counts against the limit as well: a key with two values
  // uses three.
  void Tag(const std::string& key, const std::vector<std::string>& values) {
    std::string sql = "EXISTS (SELECT 1 FROM json_each(audit_records.tags) AS t WHERE t.key = ?";
    std::vector<Value> b{key};
    if (!values.empty()) {
      sql += " AND t.value IN (" + Marks(values.size()) + ")";
      b.insert(b.end(), values.begin(), values.end());
    }
    Add(sql + ")", std::move(b));
  }
  // Both ends are inclusive and compared in whole milliseconds, so a record in the same
  // millisecond as the stop still matches, whatever its finer part.
  void Range(const std::optional<quor::Time>& start, const std::optional<quor::Time>& stop) {
    if (start) Add("time_ms >= ?", {start->ToUnixMilli()});
    if (stop) Add("time_ms <= ?", {stop->ToUnixMilli()});
  }

  // Meant to be asked once everything is added: the builder keeps accepting values past the limit
  // and only remembers that it was passed.
  bool overflow() const { return left_ < 0; }
  // Moves the values out, so the builder is spent afterwards.
  Where Take() {
    Where w;
    // The leading space lets the text follow a table name directly, for example " WHERE service =
    // ? AND root_id IN (?,?)". Without parts it stays empty and the statement covers the whole
    // table.
    for (size_t i = 0; i < parts_.size(); ++i) w.sql += (i ? " AND " : " WHERE ") + parts_[i];
    w.binds = std::move(binds_);
    return w;
  }

 private:
  // Three values give "?,?,?". Only the number of values shapes the text; the values themselves
  // are bound.
  static std::string Marks(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
  }
  void Add(std::string sql, std::vector<Value> b) {
    left_ -= static_cast<int64_t>(b.size());
    parts_.push_back(std::move(sql));
    binds_.insert(binds_.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  }

  int64_t left_;
  std::vector<std::string> parts_;
  std::vector<Value> binds_;
};

// Refuses what the table cannot answer before building anything, so such a filter gives an error
// and not a result that ignores part of it. It needs no database, which lets callers run it before
// they take the lock.
Result<Where> WhereOf(const quor::AuditFilter& f, int64_t max_values) {
  // Records carry no network and no origin, so such a filter cannot be answered.
  if (!f.NetworkID.empty() || f.Subnetworks)
    return Coded("shared.request.param_invalid", "audit records are filtered by root network, not by network",
                 "field", "network");
  if (!f.Origins.empty())
    return Coded("shared.request.param_invalid", "audit records carry no origin", "field", "origins");
  WhereBuilder w(max_values);
  w.Equal("service", f.Service);
  w.Equal("caller", f.Caller);
  w.In("root_id", f.RootIDs);
  w.In("node_id", f.NodeIDs);
  w.Equal("subject_id", f.SubjectID);
  w.Equal("device_id", f.DeviceID);
  w.In("subject_type", f.SubjectTypes);
  w.In("event_type", f.EventTypes);
  w.In("operation", f.Operations);
  w.In("result", f.Results);
  w.In("risk_level", f.RiskLevels);
  w.In("object_type", f.ObjectTypes);
  w.In("object_id", f.ObjectIDs);
  for (const auto& [key, values] : f.Tags) w.Tag(key, values);
  w.Range(f.Start, f.Stop);
  // Checked after the last condition and before any SQL runs. With a limit of 1000, a filter using
  // exactly 1000 values passes and one using 1001 is refused.
  if (w.overflow())
    return Coded("shared.request.param_overflow",
                 Errorf("an audit filter holds at most %d values", max_values).Text(), "field", "filter");
  return w.Take();
}

// ---- saved filters as JSON ----------------------------------------------------------------

Json FilterJson(const quor::AuditFilter& f) {
  // Only fields that are set are written, and FilterFrom treats a missing key as unset. The key
  // names must agree between the two functions, as stored filters are read back by them.
  Json j = Json::object();
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  };
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("service", f.Service);
  text("caller", f.Caller);
  list("rootIds", f.RootIDs);
  text("networkId", f.NetworkID);
  if (f.Subnetworks) j["subnetworks"] = true;
  list("nodeIds", f.NodeIDs);
  text("subjectId", f.SubjectID);
  text("deviceId", f.DeviceID);
  list("subjectTypes", f.SubjectTypes);
  list("eventTypes", f.EventTypes);
  if (!f.Operations.empty()) j["operations"] = f.Operations;
  list("results", f.Results);
  list("riskLevels", f.RiskLevels);
  list("objectTypes", f.ObjectTypes);
  list("objectIds", f.ObjectIDs);
  list("origins", f.Origins);
  if (!f.Tags.empty()) j["tags"] = f.Tags;
  // Seconds and nanoseconds as a two-element array, so that a saved bound keeps its full
  // precision.
  if (f.Start) j["start"] = {f.Start->sec, f.Start->nsec};
  if (f.Stop) j["stop"] = {f.Stop->sec, f.Stop->nsec};
  return j;
}

quor::AuditFilter FilterFrom(const std::string& text) {
  quor::AuditFilter f;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return f;
  // A missing key or a value of another type leaves the list empty, and elements that are not
  // strings are skipped.
  auto list = [&](const char* k, std::vector<std::string>& out) {
    if (auto it = j.find(k); it != j.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
  };
  auto text_of = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  // Accepts only the form FilterJson writes, an array of exactly two integers; otherwise the bound
  // stays open.
  auto time_of = [&](const char* k, std::optional<quor::Time>& out) {
    if (auto it = j.find(k); it != j.end() && it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
                             (*it)[1].is_number_integer())
      out = quor::Time::Unix((*it)[0].get<int64_t>(), (*it)[1].get<int64_t>());
  };
  text_of("service", f.Service);
  text_of("caller", f.Caller);
  list("rootIds", f.RootIDs);
  text_of("networkId", f.NetworkID);
  f.Subnetworks = j.value("subnetworks", false);
  list("nodeIds", f.NodeIDs);
  text_of("subjectId", f.SubjectID);
  text_of("deviceId", f.DeviceID);
  list("subjectTypes", f.SubjectTypes);
  list("eventTypes", f.EventTypes);
  if (auto it = j.find("operations"); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_number_integer()) f.Operations.push_back(v.get<int64_t>());
  list("results", f.Results);
  list("riskLevels", f.RiskLevels);
  list("objectTypes", f.ObjectTypes);
  list("objectIds", f.ObjectIDs);
  list("origins", f.Origins);
  if (auto it = j.find("tags"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_array())
        for (const auto& s : v)
          if (s.is_string()) f.Tags[k].push_back(s.get<std::string>());
  time_of("start", f.Start);
  time_of("stop", f.Stop);
  return f;
}

// Saving, listing and deleting all map the scope through this, so a filter saved with an empty
// scope is found again under either spelling.
std::string ScopeOr(const std::string& scope) { return scope.empty() ? kScopeService : scope; }

// ---- export rows --------------------------------------------------------------------------

std::vector<std::string> ExportCells(const quor::AuditRecord& r) {
  // The order must match ExportColumns cell for cell, since Export pairs the two by index. The
  // event's Fields are not exported.
  const auto& e = r.Event;
  return {quor::FormatRFC3339(e.Time_), r.Service,   r.RootID,      r.NodeID,     r.Caller,      e.EventType,
          std::to_string(e.Operation),  e.SubjectType, e.SubjectID, e.SubjectIP,  e.DeviceID,    e.ObjectType,
          e.ObjectID,                   e.ObjectPart,  e.Result,    e.RiskLevel,  e.Message,     Dump(MapJson(e.Tags))};
}

}  // namespace

// ---- the store ------------------------------------------------------------------------------

Result<std::unique_ptr<AuditStore>> AuditStore::Open(const std::string& path, AuditStoreLimits limits) {
  auto opened = sqlite::Open(path, "audit store");
  if (!opened) return opened.error();
  sqlite3* db = *opened;
  // The store owns the connection from here on, so when one of the steps below fails, returning
  // the error also closes it through the destructor.
  std::unique_ptr<AuditStore> store(new AuditStore(db, limits));
  // FULL makes each commit reach the disk before the write is acknowledged.
  if (Err e = Exec(db, "PRAGMA synchronous=FULL;")) return e;
  if (Err e = Exec(db, kSchema)) return e;
  return store;
}

AuditStore::~AuditStore() { sqlite3_close(db_); }

void AuditStore::Close() {
  // Waits for a running call to finish before the connection goes away beneath it.
  std::lock_guard lock(mu_);
  sqlite::CheckpointAndClose(db_);
}

Err AuditStore::Append(const std::vector<quor::AuditRecord>& records) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (!tx.begun()) return tx.begin_error();
  const std::string sql = std::string("INSERT INTO audit_records (") + kColumns +
                          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  for (const auto& r : records) {
    const auto& e = r.Event;
    // The values follow kColumns. A record without a node takes the one from its event.
    Stmt st(db_, sql,
            {r.Service, r.Caller, r.RootID, r.NodeID.empty() ? e.NodeID : r.NodeID, e.Time_.ToUnixMilli(),
             SubMilliNanos(e.Time_), e.SubjectType, e.SubjectID, e.DeviceID, e.SubjectIP, e.EventType, e.Operation,
             e.Result, e.RiskLevel, e.ObjectType, e.ObjectID, e.ObjectPart, e.Message, Dump(MapJson(e.Tags)),
             Dump(MapJson(e.Fields))});
    // Leaving here skips the commit, so records already inserted from this batch are not kept
    // either.
    if (Err err = st.Run("insert")) return err;
  }
  return tx.Commit();
}

Result<int64_t> AuditStore::Count() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT COUNT(*) FROM audit_records");
  // COUNT yields one row even for an empty table, so anything else is a failure.
  if (st.Step() != SQLITE_ROW) return st.Error("count");
  return st.ColInt(0);
}

Result<std::vector<quor::AuditRecord>> AuditStore::All() {
  std::lock_guard lock(mu_);
  Stmt st(db_, std::string("SELECT ") + kColumns + " FROM audit_records ORDER BY id");
  std::vector<quor::AuditRecord> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back(RecordAt(st, 0));
  // The loop also ends on an error. Without this check a read that broke off halfway would pass
  // for a complete result.
  if (rc != SQLITE_DONE) return st.Error("select");
  return out;
}

Result<quor::AuditRecordPage> AuditStore::List(const quor::Page& page, const quor::AuditFilter& filter) {
  auto where = WhereOf(filter, limits_.max_filter_values);
  if (!where) return where.error();
  // A limit of zero or less asks for the largest page, and a larger one is cut down to it: with
  // the default of 500, both 0 and 2000 give 500.
  int64_t limit = page.Limit > 0 ? std::min(page.Limit, limits_.max_page) : limits_.max_page;
  int64_t offset = std::max<int64_t>(0, page.Offset);
  std::lock_guard lock(mu_);
  // One read transaction, so the page and the total see the same records.
  ReadTransaction read(db_);
  if (read.begin_error()) return read.begin_error();
  quor::AuditRecordPage out;
  {
    Stmt st(db_, "SELECT COUNT(*) FROM audit_records" + where->sql, where->binds);
    if (st.Step() != SQLITE_ROW) return st.Error("count");
    out.Total = st.ColInt(0);
  }
  auto binds = where->binds;
  // Placeholders are positional, and LIMIT and OFFSET stand after the condition, so their values
  // go last. The id in the sort order settles ties within a millisecond, which keeps pages from
  // overlapping on them.
  binds.emplace_back(limit);
  binds.emplace_back(offset);
  Stmt st(db_, std::string("SELECT ") + kColumns + " FROM audit_records" + where->sql +
                   " ORDER BY time_ms DESC, id DESC LIMIT ? OFFSET ?",
          binds);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.Records.push_back(RecordAt(st, 0));
  if (rc != SQLITE_DONE) return st.Error("select");
  return out;
}

Result<quor::AuditSummary> AuditStore::Summarize(quor::Duration bucket, int top, const quor::AuditFilter& filter) {
  // The cast drops fractions: 1.9 ms becomes 1, and 0.9 ms becomes 0 and is refused below. The
  // value is later used as a divisor.
  int64_t bucket_ms = std::chrono::duration_cast<std::chrono::milliseconds>(bucket).count();
  if (bucket_ms < 1)
    return Coded("shared.request.param_invalid", "a trend bucket is at least one millisecond", "field", "bucket");
  if (top < 0 || top > limits_.max_top)
    return Coded("shared.request.param_invalid",
                 Errorf("the top list holds 0 to %d subjects", limits_.max_top).Text(), "field", "top");
  auto where = WhereOf(filter, limits_.max_filter_values);
  if (!where) return where.error();

  std::lock_guard lock(mu_);
  // Many statements follow, and one read transaction makes them all count the same set of records.
  ReadTransaction read(db_);
  if (read.begin_error()) return read.begin_error();

  // The trend's bounds: the filter's, or the matching records' first and last.
  int64_t first = 0, last = -1;
  if (filter.Start && filter.Stop) {
    first = filter.Start->ToUnixMilli();
    last = filter.Stop->ToUnixMilli();
  } else {
    Stmt st(db_, "SELECT MIN(time_ms), MAX(time_ms), COUNT(*) FROM audit_records" + where->sql, where->binds);
    if (st.Step() != SQLITE_ROW) return st.Error("range");
    if (st.ColInt(2) > 0) {
      first = filter.Start ? filter.Start->ToUnixMilli() : st.ColInt(0);
      last = filter.Stop ? filter.Stop->ToUnixMilli() : st.ColInt(1);
    }
  }
  // Times lie between year 1 and year 9999; bounds beyond are held there, so
  // the bucket arithmetic below cannot overflow.
  constexpr int64_t kFirstMs = quor::Time::kZeroUnix * 1000, kLastMs = 253402300799999;
  first = std::clamp(first, kFirstMs, kLastMs);
  // The lower limit is one below that of first, so a stop before the earliest time still lies
  // before first and gives no buckets.
  last = std::clamp(last, kFirstMs - 1, kLastMs);
  // Both ends are inclusive, hence the added one. From 1000 to 3500 with buckets of 1000 this is
  // 2500 / 1000 + 1 = 3. A day in one-second buckets needs 86400 and exceeds the default limit of
  // 10000, while ten-second buckets need 8640.
  int64_t buckets = last < first ? 0 : (last - first) / bucket_ms + 1;
  if (buckets > limits_.max_buckets)
    return Coded("shared.request.param_overflow",
                 Errorf("a trend holds at most %d buckets; choose longer buckets", limits_.max_buckets).Text(),
                 "field", "bucket");

  quor::AuditSummary out;
  // Count per value of one column expression.
  auto group = [&](const std::string& expr, const char* what,
                   const std::function<void(const Stmt&)>& row) -> Err {
    // Every row has the value in column 0, the number of records in column 1 and the alarms in
    // column 2. SQLite evaluates the alarm condition to 1 or 0, so its sum is a count.
    Stmt st(db_, "SELECT " + expr + ", COUNT(*), SUM(" + kAlarm + ") FROM audit_records" + where->sql +
                     " GROUP BY 1",
            where->binds);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) row(st);
    return rc == SQLITE_DONE ? nullptr : st.Error(what);
  };
  if (Err e = group("risk_level", "levels", [&](const Stmt& s) { out.ByLevel[s.ColText(0)] = s.ColInt(1); })) return e;
  if (Err e = group("event_type", "types", [&](const Stmt& s) {
        out.EventsByType[s.ColText(0)] = s.ColInt(1);
        out.AlarmsByType[s.ColText(0)] = s.ColInt(2);
      }))
    return e;
  if (Err e = group("subject_type", "subject types", [&](const Stmt& s) { out.BySubjectType[s.ColText(0)] = s.ColInt(1); }))
    return e;
  if (Err e = group("service", "services", [&](const Stmt& s) { out.ByService[s.ColText(0)] = s.ColInt(1); })) return e;
  if (Err e = group("caller", "callers", [&](const Stmt& s) { out.ByCaller[s.ColText(0)] = s.ColInt(1); })) return e;
  {
    // The join gives one row per record and tag: a record with three tags is counted under each of
    // them, and one without tags does not appear. The totals here therefore need not add up to the
    // number of records.
    Stmt st(db_, "SELECT t.key, t.value, COUNT(*) FROM audit_records, json_each(audit_records.tags) AS t" +
                     (where->sql.empty() ? std::string() : where->sql) + " GROUP BY 1, 2",
            where->binds);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out.ByTag[st.ColText(0)][st.ColText(1)] = st.ColInt(2);
    if (rc != SQLITE_DONE) return st.Error("tags");
  }
  if (top > 0) {
    auto binds = where->binds;
    binds.emplace_back(static_cast<int64_t>(top));
    // Equal counts are ordered by type and then identifier, so the cut at the limit falls in the
    // same place each time.
    Stmt st(db_, "SELECT subject_type, subject_id, COUNT(*) AS n FROM audit_records" + where->sql +
                     " GROUP BY 1, 2 ORDER BY n DESC, 1, 2 LIMIT ?",
            binds);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out.TopSubjects.push_back({st.ColText(0), st.ColText(1), st.ColInt(2)});
    if (rc != SQLITE_DONE) return st.Error("top");
  }
  if (buckets > 0) {
    // All buckets are laid out before counting, because GROUP BY returns no row for a stretch
    // without records.
    out.Trend.resize(static_cast<size_t>(buckets));
    for (int64_t i = 0; i < buckets; ++i) {
      auto& b = out.Trend[static_cast<size_t>(i)];
      b.Start = quor::Time::UnixMilli(first + i * bucket_ms);
      // The end is exclusive, and the last bucket is cut just after the final millisecond. For
      // 1000 to 3500 in steps of 1000, the third bucket runs from 3000 to 3501, not to 4000.
      b.End = quor::Time::UnixMilli(std::min(first + (i + 1) * bucket_ms, last + 1));
    }
    auto binds = where->binds;
    binds.insert(binds.begin(), {Value(first), Value(bucket_ms)});
    // The bucket expression comes first in the statement, so its two values are bound first.
    Stmt st(db_, std::string("SELECT (time_ms - ?) / ?, COUNT(*), SUM(") + kAlarm + ") FROM audit_records" +
                     where->sql + " GROUP BY 1",
            binds);
    int rc;
    // Integer division gives the bucket's index: with first 1000 and buckets of 1000, a record at
    // 3500 falls into 2500 / 1000 = 2.
    while ((rc = st.Step()) == SQLITE_ROW) {
      int64_t i = st.ColInt(0);
      if (i < 0 || i >= buckets) continue;  // outside a half-open range the filter left open
      out.Trend[static_cast<size_t>(i)].Events = st.ColInt(1);
      out.Trend[static_cast<size_t>(i)].Alarms = st.ColInt(2);
    }
    if (rc != SQLITE_DONE) return st.Error("trend");
  }
  return out;
}

const std::vector<std::string>& AuditStore::ExportColumns() {
  // These names and their order are the export format. ExportCells must be changed along with
  // them.
  static const std::vector<std::string> kExportColumns = {
      "time",         "service",    "root_id",   "node_id",   "caller",    "event_type",
      "operation",    "subject_type", "subject_id", "subject_ip", "device_id", "object_type",
      "object_id",    "object_part", "result",    "risk_level", "message",   "tags"};
  return kExportColumns;
}

Result<int64_t> AuditStore::Export(const std::string& format, const quor::ContentWriter& out,
                                   const quor::AuditFilter& filter) {
  if (format != "csv" && format != "jsonl")
    return Coded("shared.request.param_invalid", "format is csv or jsonl", "field", "format");
  auto where = WhereOf(filter, limits_.max_filter_values);
  if (!where) return where.error();
  const auto& columns = ExportColumns();
  const bool csv = format == "csv";
  std::string chunk;
  // Hands rows over in pieces of about 64 KiB, so memory stays bounded by that plus one row. It is
  // called only between rows, so no row is split across two pieces.
  auto flush = [&](bool force) -> Err {
    if (chunk.empty() || (!force && chunk.size() < (64u << 10))) return nullptr;
    Err e = out(chunk);
    chunk.clear();
    return e;
  };
  if (csv) {
    torvane::util::AppendCsvHeader(chunk, columns);
  }
  // Held until the last row is out, including while the writer runs. The writer must not call back
  // into this store, and a slow one keeps other calls waiting.
  std::lock_guard lock(mu_);
  auto binds = where->binds;
  binds.emplace_back(limits_.max_export_rows);
  // A single SELECT sees one state of the table throughout, so no separate read transaction is
  // needed.
  Stmt st(db_, std::string("SELECT ") + kColumns + " FROM audit_records" + where->sql +
                   " ORDER BY time_ms DESC, id DESC LIMIT ?",
          binds);
  int64_t rows = 0;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    quor::AuditRecord r = RecordAt(st, 0);
    auto cells = ExportCells(r);
    if (csv) {
      torvane::util::AppendCsvLine(chunk, cells, torvane::util::CsvCell);
    } else {
      // The ordered variant keeps keys in the order they were inserted, which is that of
      // ExportColumns; the plain json type would sort them.
      nlohmann::ordered_json line = nlohmann::ordered_json::object();
      for (size_t i = 0; i < columns.size(); ++i) line[columns[i]] = cells[i];
      // Replaces the text from ExportCells with a number here and an object for tags below.
      // Assigning to an existing key leaves its position unchanged.
      line["operation"] = r.Event.Operation;
      line["tags"] = r.Event.Tags;
      chunk += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      chunk += '\n';
    }
    ++rows;
    if (Err e = flush(false)) return e;
  }
  // Pieces already handed over are not taken back on an error, so the output is complete only when
  // a row count is returned.
  if (rc != SQLITE_DONE) return st.Error("export");
  // Sends the remainder. A CSV export without matches still delivers its header, while an empty
  // jsonl export never calls the writer.
  if (Err e = flush(true)) return e;
  return rows;
}

// ---- saved filters ------------------------------------------------------------------------------

Result<std::vector<quor::SavedAuditFilter>> AuditStore::ListFilters(const std::string& scope, const std::string& root) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "SELECT id, scope, root_id, name, preset, filter FROM audit_filters"
          " WHERE scope = ? AND (root_id = ? OR root_id = '') ORDER BY seq",
          {ScopeOr(scope), root});
  std::vector<quor::SavedAuditFilter> out;
  int rc;
  // The initializer follows the member order of SavedAuditFilter, not that of the select, so name,
  // column 3, comes second and preset, column 4, comes last.
  while ((rc = st.Step()) == SQLITE_ROW)
    out.push_back({st.ColText(0), st.ColText(3), st.ColText(1), st.ColText(2), FilterFrom(st.ColText(5)), st.ColText(4)});
  if (rc != SQLITE_DONE) return st.Error("filters");
  return out;
}

Result<quor::SavedAuditFilter> AuditStore::SaveFilter(const quor::SavedAuditFilter& in) {
  quor::SavedAuditFilter f = in;
  f.Scope = ScopeOr(f.Scope);
  // The filter must itself be answerable and within the value limit.
  if (auto where = WhereOf(f.Filter, limits_.max_filter_values); !where) return where.error();
  const std::string body = Dump(FilterJson(f.Filter));
  // Held across the count and the insert, so two saves through this store cannot both take the
  // last free place.
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (!tx.begun()) return tx.begin_error();
  if (f.ID.empty()) {
    Stmt count(db_, "SELECT COUNT(*) FROM audit_filters WHERE scope = ? AND root_id = ?", {f.Scope, f.RootID});
    if (count.Step() != SQLITE_ROW) return count.Error("count");
    // Applies to new filters only: an owner at the limit can still change existing ones. Filters
    // with an empty root are counted as an owner of their own.
    if (count.ColInt(0) >= limits_.max_filters_per_owner)
      return Coded("shared.request.param_overflow",
                   Errorf("at most %d saved audit filters per scope and root", limits_.max_filters_per_owner).Text(),
                   "field", "filter");
    f.ID = torvane::errors::NewTraceID();  // a random UUID
    Stmt st(db_, "INSERT INTO audit_filters (id, scope, root_id, name, preset, filter) VALUES (?,?,?,?,?,?)",
            {f.ID, f.Scope, f.RootID, f.Name, f.Preset, body});
    if (Err e = st.Run("insert filter")) return e;
  } else {
    // Another scope's or root's filter reads as absent: it is neither changed nor revealed.
    Stmt st(db_, "UPDATE audit_filters SET name = ?, preset = ?, filter = ? WHERE id = ? AND scope = ? AND root_id = ?",
            {f.Name, f.Preset, body, f.ID, f.Scope, f.RootID});
    if (Err e = st.Run("update filter")) return e;
    // SQLite also counts a row rewritten with identical values as changed, so zero means that no
    // row matched and not that nothing differed.
    if (st.Changes() == 0) return NotFound(f.ID);
  }
  if (Err e = tx.Commit()) return e;
  // Read back from the stored text, so the caller sees the filter as a later ListFilters will
  // return it, for instance with invalid UTF-8 already replaced.
  f.Filter = FilterFrom(body);
  return f;
}

Err AuditStore::DeleteFilter(const std::string& scope, const std::string& root, const std::string& id) {
  std::lock_guard lock(mu_);
  // Wider than the update in SaveFilter: a shared filter can be deleted while naming a root, but
  // changed only by saving with an empty one. A single statement commits by itself, so no
  // transaction is opened.
  Stmt st(db_, "DELETE FROM audit_filters WHERE id = ? AND scope = ? AND (root_id = ? OR root_id = '')",
          {id, ScopeOr(scope), root});
  if (Err e = st.Run("delete filter")) return e;
  if (st.Changes() == 0) return NotFound(id);
  return nullptr;
}

}  // namespace host
