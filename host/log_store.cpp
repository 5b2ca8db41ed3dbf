/*
 * Keeps log records, log parsers and per-node collection settings in one SQLite file. Appended
 * records are stored twice over: as columns that List filters and sorts on, and as JSON from which
 * it rebuilds each record. Parsers are stored as a JSON body that ParserBody writes and ParserOf
 * reads, while the built-in ones live in code and are merged in when listing. After Open, mu_
 * guards the connection, the running record count and the one prepared statement kept between
 * calls.
 */
#include "host/log_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "host/platform_errors.hpp"
#include "host/sqlite.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace host {

using quor::Err;
using quor::Result;
using torvane::util::Errorf;

namespace {

constexpr size_t kMaxParserText = 4096;   // name, path, one pattern, one field text
constexpr size_t kMaxParserItems = 256;   // patterns, labels, fields of one parser

using sqlite::Value;
// A template argument must be an object with static storage, so this is a named array; a string
// literal could not be passed directly.
constexpr char kOwner[] = "log store";
using Stmt = sqlite::Owned<kOwner>::Stmt;
using Transaction = sqlite::Owned<kOwner>::Transaction;
constexpr auto Exec = sqlite::Owned<kOwner>::Exec;

// An empty value under `a` counts as missing and falls through to `b`. When neither key helps, the
// result is empty, which suits the NOT NULL columns.
std::string TagOr(const std::map<std::string, std::string>& tags, const char* a, const char* b = nullptr) {
  auto it = tags.find(a);
  if (it != tags.end() && !it->second.empty()) return it->second;
  if (b && (it = tags.find(b)) != tags.end()) return it->second;
  return {};
}

// Invalid UTF-8, which logs may well contain, is replaced, so one bad byte does not make the dump
// throw.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A LIKE pattern that matches the text anywhere, with the pattern's own
// characters taken literally.
std::string LikeAnywhere(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    // The text "50%_a" becomes "%50\%\_a%". The backslash works only together with the ESCAPE
    // clause in List.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Nanoseconds since the Unix epoch, saturated outside 1678..2262: one
// integer that the index orders and ranges over.
int64_t TimeKey(const quor::Time& t) {
  // The bound is 9223372035 seconds, one below the largest whole second that fits, so that adding
  // the nanoseconds cannot overflow. Later times share the greatest key and much earlier ones the
  // least.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t.sec > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (t.sec < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return t.sec * 1000000000 + t.nsec;
}

nlohmann::json JsonList(const std::vector<std::string>& v) { return nlohmann::json(v); }

// The identifier and the times are left out because they have columns of their own. ParserOf reads
// the same key names, so a renamed key must change in both and would lose the value in rows
// already stored.
nlohmann::json ParserBody(const quor::LogParser& p) {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& f : p.Fields) fields.push_back({{"name", f.Name}, {"label", f.Label}, {"type", f.Type}});
  return {{"name", p.Name},         {"path", p.Path},     {"patterns", p.Patterns},
          {"label_ids", p.LabelIDs}, {"enable", p.Enable}, {"fields", fields}};
}

// A body that is not a JSON object still yields a parser with its identifier and times, so a
// damaged row stays visible in the list. Missing keys take the defaults given here.
quor::LogParser ParserOf(const std::string& id, const std::string& body, int64_t created, int64_t updated) {
  quor::LogParser p;
  p.ID = id;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    p.Name = j.value("name", "");
    p.Path = j.value("path", "");
    p.Patterns = j.value("patterns", std::vector<std::string>{});
    p.LabelIDs = j.value("label_ids", std::vector<std::string>{});
    p.Enable = j.value("enable", false);
    for (const auto& f : j.value("fields", nlohmann::json::array())) {
      if (!f.is_object()) continue;
      quor::LogParserField field;
      field.Name = f.value("name", "");
      field.Label = f.value("label", std::map<std::string, std::string>{});
      field.Type = f.value("type", "");
      p.Fields.push_back(std::move(field));
    }
  }
  p.CreateTime = quor::Time::Unix(created);
  p.UpdateTime = quor::Time::Unix(updated);
  return p;
}

Err InvalidParser(const std::string& reason) { return PlatformError("quor.logparser.invalid", reason); }

// Lengths are counted in bytes, not characters, and exactly 4096 bytes or 256 items still pass. A
// name of spaces alone counts as no name. The first broken rule decides the error.
Err CheckParser(const quor::LogParser& p) {
  if (torvane::util::TrimAsciiSpace(p.Name).empty()) return InvalidParser("a log parser needs a name");
  if (p.Name.size() > kMaxParserText || p.Path.size() > kMaxParserText)
    return InvalidParser("the name and path of a log parser are at most 4096 bytes");
  if (p.Patterns.size() > kMaxParserItems || p.LabelIDs.size() > kMaxParserItems || p.Fields.size() > kMaxParserItems)
    return InvalidParser("a log parser has at most 256 patterns, labels and fields");
  for (const auto& s : p.Patterns)
    if (s.size() > kMaxParserText) return InvalidParser("a pattern is at most 4096 bytes");
  for (const auto& s : p.LabelIDs)
    if (s.size() > kMaxParserText) return InvalidParser("a label identifier is at most 4096 bytes");
  for (const auto& f : p.Fields) {
    if (f.Name.size() > kMaxParserText || f.Type.size() > kMaxParserText || f.Label.size() > kMaxParserItems)
      return InvalidParser("a parser field's name and type are at most 4096 bytes, its labels at most 256");
    for (const auto& [k, v] : f.Label)
      if (k.size() > kMaxParserText || v.size() > kMaxParserText)
        return InvalidParser("a parser field's label is at most 4096 bytes");
  }
  return nullptr;
}

// Built-in parsers are always enabled and carry the epoch as both times, since no row records when
// they were made or changed.
quor::LogParser Builtin(std::string id, std::string name, std::string path, std::vector<std::string> patterns,
                        std::vector<quor::LogParserField> fields) {
  quor::LogParser p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Path = std::move(path);
  p.Patterns = std::move(patterns);
  p.Enable = true;
  p.Builtin = true;
  p.Fields = std::move(fields);
  p.CreateTime = quor::Time::Unix(0);
  p.UpdateTime = p.CreateTime;
  return p;
}

}  // namespace

// Built at the first call and constant from then on, so callers read it without mu_. SaveParser
// and DeleteParser compare against these identifiers to refuse changes.
const std::vector<quor::LogParser>& LogStore::BuiltinParsers() {
  static const std::vector<quor::LogParser> kBuiltins = {
      Builtin("builtin-syslog", "System log", "/var/log/syslog",
              {R"(^(?P<time>\S+\s+\d+\s+[\d:]+)\s+(?P<host>\S+)\s+(?P<app>[^:\[]+)(\[(?P<pid>\d+)\])?:\s*(?P<message>.*)$)"},
              {{"host", {{"zh-CN", "主机"}, {"en-US", "Host"}}, "string"},
               {"app", {{"zh-CN", "程序"}, {"en-US", "Application"}}, "string"},
               {"pid", {{"zh-CN", "进程号"}, {"en-US", "Process ID"}}, "int"}}),
      Builtin("builtin-auth", "Authentication log", "/var/log/auth.log",
              {R"(^(?P<time>\S+\s+\d+\s+[\d:]+)\s+(?P<host>\S+)\s+sshd\[(?P<pid>\d+)\]:\s*(?P<message>.*)$)"},
              {{"host", {{"zh-CN", "主机"}, {"en-US", "Host"}}, "string"},
               {"pid", {{"zh-CN", "进程号"}, {"en-US", "Process ID"}}, "int"}}),
  };
  return kBuiltins;
}

Result<std::shared_ptr<LogStore>> LogStore::Open(const std::string& path, LogStoreOptions options) {
  auto opened = sqlite::Open(path, "log store");
  if (!opened) return opened.error();
  sqlite3* db = *opened;
  // The store owns the connection from here on, so each early return below closes it through the
  // destructor.
  std::shared_ptr<LogStore> s(new LogStore(db, options));
  (void)Exec(s->db_, "PRAGMA synchronous=NORMAL;");
  // Every statement is IF NOT EXISTS, so an existing file passes through unchanged. t_key serves
  // ordering and ranges, while t_sec and t_nsec keep the exact time even where t_key is saturated.
  if (Err e = Exec(s->db_, 
          "CREATE TABLE IF NOT EXISTS log_records ("
          " id INTEGER PRIMARY KEY,"
          " root_id TEXT NOT NULL, node_id TEXT NOT NULL,"
          " t_key INTEGER NOT NULL, t_sec INTEGER NOT NULL, t_nsec INTEGER NOT NULL,"
          " item TEXT NOT NULL, severity TEXT NOT NULL, facility TEXT NOT NULL,"
          " app TEXT NOT NULL, parser TEXT NOT NULL, message TEXT NOT NULL,"
          " tags TEXT NOT NULL, fields TEXT NOT NULL);"
          "CREATE INDEX IF NOT EXISTS log_records_node_time ON log_records(root_id, node_id, t_key);"
          "CREATE INDEX IF NOT EXISTS log_records_root_time ON log_records(root_id, t_key);"
          "CREATE TABLE IF NOT EXISTS log_parsers ("
          " seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, body TEXT NOT NULL,"
          " created INTEGER NOT NULL, updated INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS log_collection ("
          " node_id TEXT PRIMARY KEY, local INTEGER, remote_enable INTEGER NOT NULL,"
          " remote_protocol TEXT NOT NULL, remote_port INTEGER NOT NULL);"))
    return e;
  // The table is counted once at opening; after that Append and Trim adjust count_, which spares a
  // full count on every append.
  Stmt count(db, "SELECT COUNT(*) FROM log_records");
  if (count.Step() != SQLITE_ROW) return count.Error("count");
  s->count_ = count.ColInt(0);
  return s;
}

LogStore::LogStore(sqlite3* db, LogStoreOptions options) : db_(db), options_(options) {}

// A kept statement goes before its connection, or the file would stay open.
LogStore::~LogStore() {
  list_parsers_.reset();
  sqlite::CheckpointAndClose(db_);
}

// Taking mu_ lets a call in progress finish before the connection goes away.
void LogStore::Close() {
  std::lock_guard lock(mu_);
  list_parsers_.reset();
  sqlite::CheckpointAndClose(db_);
}

int64_t LogStore::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

// ---- Log records ------------------------------------------------------------------------

Err LogStore::Append(const std::vector<StoredLogRecord>& records) {
  if (records.empty()) return nullptr;
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (!tx.begun()) return tx.begin_error();
  // Declared after the transaction, the statement is destroyed before it, so it is gone by the
  // time a rollback runs.
  Stmt ins(db_,
           "INSERT INTO log_records (root_id, node_id, t_sec, t_nsec, item, severity, facility, app, parser, message,"
           " tags, fields, t_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  // A failed prepare is carried in `failed`, which stops the loop before its first record.
  Err failed = ins.ok() ? nullptr : ins.Error("insert");
  for (const auto& r : records) {
    if (failed) break;
    const auto& rec = r.record;
    auto msg = rec.Fields.find("message");
    std::string message;
    // A string message is stored as it is, without JSON quotes, so that keyword search sees the
    // plain text. Any other type is stored as JSON text, and a missing message as an empty one.
    if (msg != rec.Fields.end()) message = msg->second.is_string() ? msg->second.get<std::string>() : Dump(msg->second);
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [k, v] : rec.Fields) fields[k] = v;
    // The order must follow ?1 to ?13 in the statement, where t_key comes last.
    ins.Rebind({r.root_id, rec.NodeID, rec.Time_.sec, int64_t{rec.Time_.nsec}, r.item,
                TagOr(rec.Tags, "Severity", "severity"), TagOr(rec.Tags, "Facility"), TagOr(rec.Tags, "AppName"),
                TagOr(rec.Tags, "Parser"), message, Dump(nlohmann::json(rec.Tags)), Dump(fields),
                TimeKey(rec.Time_)});
    if (ins.Step() != SQLITE_DONE) failed = ins.Error("insert");
  }
  if (failed) return failed;  // rolled back
  if (Err e = tx.Commit()) return e;
  // Counted only after the commit, so a batch that was rolled back leaves count_ as it was.
  count_ += static_cast<int64_t>(records.size());
  return Trim();
}

// Drops the oldest records past the bound (mu_ held).
Err LogStore::Trim() {
  // A bound of zero or less means that records are kept without limit.
  if (options_.max_records <= 0 || count_ <= options_.max_records) return nullptr;
  // Oldest means lowest id, which is order of arrival and not the records' own time. With a bound
  // of 1000 and 1030 records, the 30 lowest ids go.
  Stmt del(db_, "DELETE FROM log_records WHERE id IN (SELECT id FROM log_records ORDER BY id LIMIT ?1)",
           {count_ - options_.max_records});
  if (Err e = del.Run("trim")) return e;
  // Subtracts what was really deleted, so count_ keeps matching the table.
  count_ -= del.Changes();
  return nullptr;
}

// The total and the page come from the same WHERE text and binds under one hold of mu_, so no
// append through this store can fall between them.
Result<quor::LogRecordPage> LogStore::List(const quor::Page& page, const quor::LogQuery& q) {
  if (q.RootID.empty()) return PlatformError("quor.request.param_invalid", "a log query needs a root network");
  quor::LogRecordPage out;
  if (q.NodeIDs.empty()) return out;  // no node of the root: nothing, never every node

  // One fixed statement: the list filters are JSON arrays read by json_each,
  // empty texts and arrays switching a filter off.
  std::string where =
      " FROM log_records WHERE root_id = ?1"
      " AND node_id IN (SELECT value FROM json_each(?2))"
      " AND t_key BETWEEN ?3 AND ?4"
      " AND (?5 = '' OR item = ?5)"
      " AND (json_array_length(?6) = 0 OR severity IN (SELECT value FROM json_each(?6)))"
      " AND (json_array_length(?7) = 0 OR facility IN (SELECT value FROM json_each(?7)))"
      " AND (?8 = '' OR app = ?8)"
      " AND (?9 = '' OR parser = ?9)"
      " AND (?10 = '' OR message LIKE ?10 ESCAPE '\\')";
  // A keyword of spaces alone becomes empty and switches the message filter off.
  std::string keyword(torvane::util::TrimAsciiSpace(q.Keyword));
  // Position decides meaning: the first value is ?1 and the tenth ?10, with limit and offset added
  // later as ?11 and ?12. A missing start or stop becomes the smallest or largest key, and both
  // ends of the range are inclusive.
  std::vector<Value> binds = {q.RootID,
                             Dump(JsonList(q.NodeIDs)),
                             q.Start ? TimeKey(*q.Start) : std::numeric_limits<int64_t>::min(),
                             q.Stop ? TimeKey(*q.Stop) : std::numeric_limits<int64_t>::max(),
                             q.Item,
                             Dump(JsonList(q.Severities)),
                             Dump(JsonList(q.Facilities)),
                             q.AppName,
                             q.ParserID,
                             keyword.empty() ? std::string() : LikeAnywhere(keyword)};

  std::lock_guard lock(mu_);
  Stmt count(db_, "SELECT COUNT(*)" + where, binds);
  if (count.Step() != SQLITE_ROW) return count.Error("count");
  out.Total = count.ColInt(0);
  // A limit of zero or less asks for the total alone, and an offset at or past the total needs no
  // second query: with 40 matches, offset 40 returns here.
  if (page.Limit <= 0 || page.Offset >= out.Total) return out;

  // The page's identifiers first (the index alone orders them), then its rows.
  binds.push_back(page.Limit);
  // A negative offset is read as the first page.
  binds.push_back(std::max<int64_t>(0, page.Offset));
  // The outer query sorts again because IN does not keep the order of the inner one. The id breaks
  // ties between equal times, so that records sharing a key keep a fixed place across pages.
  Stmt rows(db_,
            "SELECT node_id, t_sec, t_nsec, tags, fields FROM log_records WHERE id IN (SELECT id" + where +
                " ORDER BY t_key DESC, id DESC LIMIT ?11 OFFSET ?12) ORDER BY t_key DESC, id DESC",
            binds);

  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    quor::LogRecord rec;
    rec.NodeID = rows.ColText(0);
    // The time is rebuilt from seconds and nanoseconds, not from t_key, which may be saturated.
    rec.Time_ = quor::Time{rows.ColInt(1), static_cast<int32_t>(rows.ColInt(2))};
    // Tags that do not parse leave the record without tags and do not fail the page; values that
    // are not strings are skipped.
    auto tags = nlohmann::json::parse(rows.ColText(3), nullptr, false);
    if (tags.is_object())
      for (const auto& [k, v] : tags.items())
        if (v.is_string()) rec.Tags[k] = v.get<std::string>();
    auto fields = nlohmann::json::parse(rows.ColText(4), nullptr, false);
    if (fields.is_object())
      for (const auto& [k, v] : fields.items()) rec.Fields[k] = v;
    out.Records.push_back(std::move(rec));
  }
  // The loop also ends on an error, in which case the rows gathered so far are discarded.
  if (rc != SQLITE_DONE) return rows.Error("select");
  return out;
}

// ---- Log parsers --------------------------------------------------------------------------

Result<std::vector<quor::LogParser>> LogStore::ListParsers() {
  // Built-in parsers come first, followed by the stored ones in the order they were added.
  std::vector<quor::LogParser> out = BuiltinParsers();
  std::lock_guard lock(mu_);
  // Prepared at the first call and reused by later ones; mu_ must stay held while it is stepped,
  // because its position is shared.
  if (!list_parsers_)
    list_parsers_ = std::make_unique<sqlite::Stmt>(
        db_, "SELECT id, body, created, updated FROM log_parsers ORDER BY seq", sqlite::Stmt::Kept{}, kOwner);
  sqlite::Stmt& st = *list_parsers_;
  // Reset on every way out, a throw included: the next call starts at the
  // first row, and no read of the file stays open.
  struct Rewind {
    sqlite::Stmt& st;
    ~Rewind() { st.Reset(); }
  };
  Err failed;
  {
    // The inner scope makes the reset happen before the statement may be destroyed below, yet
    // after its error has been read.
    Rewind rewind{st};
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW)
      out.push_back(ParserOf(st.ColText(0), st.ColText(1), st.ColInt(2), st.ColInt(3)));
    if (rc != SQLITE_DONE) failed = st.Error("select");
  }
  if (failed) {
    list_parsers_.reset();  // prepared again at the next call
    return failed;
  }
  return out;
}

// An empty identifier creates a parser; any other must name a stored one, which is replaced as a
// whole apart from its creation time.
Result<quor::LogParser> LogStore::SaveParser(const quor::LogParser& in) {
  for (const auto& b : BuiltinParsers())
    if (b.ID == in.ID)
      return PlatformError("quor.logparser.builtin", "a built-in log parser cannot be changed", {{"parserId", in.ID}});
  if (Err e = CheckParser(in)) return e;
  const int64_t now = quor::Time::Now().sec;
  std::lock_guard lock(mu_);
  if (in.ID.empty()) {
    Stmt count(db_, "SELECT COUNT(*) FROM log_parsers");
    if (count.Step() != SQLITE_ROW) return count.Error("count");
    // Only stored parsers count towards the limit, not the built-in ones, and updates skip the
    // check because they add no row.
    if (count.ColInt(0) >= options_.max_parsers)
      return PlatformError("quor.logparser.limit", Errorf("at most %d log parsers", options_.max_parsers).Text());
    quor::LogParser p = in;
    p.ID = "lp-" + torvane::errors::NewTraceID();
    // ?3 is used twice, so a new parser starts with equal creation and update times.
    Stmt ins(db_, "INSERT INTO log_parsers (id, body, created, updated) VALUES (?1, ?2, ?3, ?3)",
             {p.ID, Dump(ParserBody(p)), now});
    if (Err e = ins.Run("insert")) return e;
    // The answer is read back from the stored form, so it matches what ListParsers will return,
    // replaced bytes included.
    return ParserOf(p.ID, Dump(ParserBody(p)), now, now);
  }
  // RETURNING makes one statement do both jobs: a row means the parser existed and supplies its
  // creation time, while finishing without a row means there was none.
  Stmt upd(db_, "UPDATE log_parsers SET body = ?2, updated = ?3 WHERE id = ?1 RETURNING created",
           {in.ID, Dump(ParserBody(in)), now});
  int rc = upd.Step();
  if (rc == SQLITE_DONE)
    return PlatformError("quor.logparser.not_found", "no log parser has this identifier", {{"parserId", in.ID}});
  if (rc != SQLITE_ROW) return upd.Error("update");
  // Read while the statement still stands on its row, before Run carries it further.
  int64_t created = upd.ColInt(0);
  if (Err e = upd.Run("update")) return e;
  return ParserOf(in.ID, Dump(ParserBody(in)), created, now);
}

Err LogStore::DeleteParser(const std::string& id) {
  for (const auto& b : BuiltinParsers())
    if (b.ID == id) return PlatformError("quor.logparser.builtin", "a built-in log parser cannot be deleted", {{"parserId", id}});
  std::lock_guard lock(mu_);
  Stmt del(db_, "DELETE FROM log_parsers WHERE id = ?1", {id});
  if (Err e = del.Run("delete")) return e;
  // Deleting nothing is not an SQL error, so the number of changed rows is what reveals an unknown
  // identifier.
  if (del.Changes() == 0)
    return PlatformError("quor.logparser.not_found", "no log parser has this identifier", {{"parserId", id}});
  return nullptr;
}

// ---- System-log collection ------------------------------------------------------------------

Result<quor::LogCollection> LogStore::GetCollection(const std::string& node_id) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT local, remote_enable, remote_protocol, remote_port FROM log_collection WHERE node_id = ?1",
          {node_id});
  quor::LogCollection c;
  int rc = st.Step();
  // A node without a row gets the default settings, not an error.
  if (rc == SQLITE_DONE) return c;
  if (rc != SQLITE_ROW) return st.Error("select");
  // NULL leaves Local unset, which is kept distinct from an explicit false.
  if (!st.ColNull(0)) c.Local = st.ColInt(0) != 0;
  c.RemoteEnable = st.ColInt(1) != 0;
  c.RemoteProtocol = st.ColText(2);
  c.RemotePort = st.ColInt(3);
  return c;
}

// Both checks come before the lock and the write, so a refused setting leaves the stored row
// alone. Port 0 is accepted.
Err LogStore::SetCollection(const std::string& node_id, const quor::LogCollection& c) {
  if (c.RemoteProtocol != "tcp" && c.RemoteProtocol != "udp")
    return PlatformError("quor.request.param_invalid", "the remote protocol is tcp or udp");
  if (c.RemotePort < 0 || c.RemotePort > 65535)
    return PlatformError("quor.request.param_invalid", "the remote port is 0 to 65535");
  std::lock_guard lock(mu_);
  // Each node has one row, and a second call overwrites all of its settings. An unset Local is
  // written as NULL, so it also clears a value stored earlier.
  Stmt st(db_,
          "INSERT INTO log_collection (node_id, local, remote_enable, remote_protocol, remote_port)"
          " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(node_id) DO UPDATE SET local = excluded.local,"
          " remote_enable = excluded.remote_enable, remote_protocol = excluded.remote_protocol,"
          " remote_port = excluded.remote_port",
          {node_id, c.Local ? Value(int64_t{*c.Local ? 1 : 0}) : Value(nullptr), int64_t{c.RemoteEnable ? 1 : 0},
           c.RemoteProtocol, c.RemotePort});
  if (Err e = st.Run("upsert")) return e;
  return nullptr;
}

}  // namespace host
