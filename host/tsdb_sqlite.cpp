/*
 * Stores points through one SQLite connection and mutex per file, shared by the databases opened
 * on it and their collections. A write commits its batch first and only then updates the in-memory
 * series index and latest points. Reads pick the matching series in memory, then fetch their
 * points from the tables by time. Aggregation folds points into buckets, sorts these and builds
 * records for the requested page alone. The index has to be loaded before a collection is handed
 * out, since writes look up existing series in it and not in the database.
 */
#include "host/tsdb_sqlite.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/sqlite.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using torvane::util::Errorf;

namespace {

// Times are stored as nanoseconds since the Unix epoch; points outside
// what 64 bits hold (before 1678 or after 2262) are kept at the edge.
int64_t ToNanos(const quor::Time& t) {
  // One second is taken off so that adding nsec cannot overflow: the largest value converted is
  // 9223372035 s, and anything beyond it is clamped.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t.sec > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (t.sec < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return t.sec * 1000000000 + t.nsec;
}
quor::Time FromNanos(int64_t ns) { return quor::Time::Unix(0, ns); }

}  // namespace

// Owned jointly by the database objects and collections that use the file, so the connection
// outlives the last of them.
class SqliteTSStore {
 public:
  ~SqliteTSStore() {
    if (db) sqlite3_close(db);
  }
  static Result<std::shared_ptr<SqliteTSStore>> Open(const std::string& path) {
    auto db = sqlite::Open(path, "time-series database");
    if (!db) return db.error();
    auto s = std::make_shared<SqliteTSStore>();
    // Handed over before the tables are made, so that if that fails the destructor closes the
    // connection.
    s->db = *db;
    if (Err e = sqlite::Exec(s->db,
                             "CREATE TABLE IF NOT EXISTS ts_collections ("
                             " id INTEGER PRIMARY KEY, db TEXT NOT NULL, name TEXT NOT NULL, UNIQUE (db, name));"
                             "CREATE TABLE IF NOT EXISTS ts_series ("
                             " id INTEGER PRIMARY KEY, coll INTEGER NOT NULL, tags TEXT NOT NULL, UNIQUE (coll, tags));"
                             "CREATE TABLE IF NOT EXISTS ts_points ("
                             " coll INTEGER NOT NULL, series INTEGER NOT NULL, at INTEGER NOT NULL, fields TEXT NOT NULL);"
                             "CREATE INDEX IF NOT EXISTS ts_points_series_at ON ts_points(series, at);"
                             "CREATE INDEX IF NOT EXISTS ts_points_coll_at ON ts_points(coll, at);"))
      return e;
    return s;
  }
  std::mutex mu;
  sqlite3* db = nullptr;
  // Weak pointers, because each collection owns a share of the store: strong ones would form a
  // cycle and keep both alive for good.
  std::map<std::pair<std::string, std::string>, std::weak_ptr<quor::TSCollection>> open;  // under mu
};

namespace {

// The latest_ values mean something only once has_latest is set; a series whose points have not
// been read or written yet has none.
struct Series {
  int64_t id = 0;
  std::map<std::string, std::string> tags;
  bool has_latest = false;
  int64_t latest_at = 0;
  quor::Value latest_fields;
};

class SqliteCollection : public quor::TSCollection {
 public:
  SqliteCollection(std::shared_ptr<SqliteTSStore> store, int64_t id) : store_(std::move(store)), id_(id) {}

  // Reads the series and each one's latest point; under the store's mutex.
  Err Load() {
    sqlite::Stmt st(store_->db, "SELECT id, tags FROM ts_series WHERE coll = ?");
    st.Bind(id_);
    while (st.Next()) {
      Series s;
      s.id = st.ColInt(0);
      // Parsing with exceptions off turns unreadable text into a value that is not an object,
      // which leaves the series without tags instead of throwing.
      auto tags = quor::Value::parse(st.ColText(1), nullptr, false);
      if (tags.is_object())
        for (auto& [k, v] : tags.items())
          if (v.is_string()) s.tags[k] = v.get<std::string>();
      Index(std::move(s));
    }
    if (!st.ok()) return st.Error("read series");
    for (auto& s : series_) {
      // One lookup per series, served by the index on series and time. A series without points
      // keeps has_latest false.
      sqlite::Stmt last(store_->db, "SELECT at, fields FROM ts_points WHERE series = ? ORDER BY at DESC LIMIT 1");
      last.Bind(s.id);
      if (last.Next()) SetLatest(s, last.ColInt(0), last.ColText(1));
      if (!last.ok()) return last.Error("read latest point");
    }
    return nullptr;
  }

  // The whole batch is one transaction: either every point is stored or none is, and the memory
  // follows suit.
  Err Write(const std::vector<quor::TSPoint>& points) override {
    std::lock_guard lock(store_->mu);
    sqlite3* db = store_->db;
    sqlite::Transaction tx(db);
    if (!tx.begun()) return tx.begin_error();
    // Holds positions, not pointers to series, as adding a series can move the vector. The points
    // themselves belong to the caller and stay put during the call.
    std::vector<std::pair<size_t, const quor::TSPoint*>> written;
    Err failed;
    sqlite::Stmt add_series(db, "INSERT INTO ts_series(coll, tags) VALUES (?, ?)");
    sqlite::Stmt add_point(db, "INSERT INTO ts_points(coll, series, at, fields) VALUES (?, ?, ?, ?)");
    size_t new_series = series_.size();
    for (const auto& p : points) {
      // Tags come from a sorted map, so equal tag sets always give the same text, whatever order
      // they were filled in. That text is both the lookup key and the stored column.
      std::string key = quor::Value(p.Tags).dump();
      size_t idx;
      if (auto it = by_tags_.find(key); it != by_tags_.end()) {
        idx = it->second;
      } else {
        add_series.Reset();
        add_series.Bind(id_).Bind(key);
        if ((failed = add_series.Run("add series"))) break;
        Series s;
        s.id = add_series.LastInsertId();
        s.tags = p.Tags;
        idx = Index(std::move(s));
      }
      add_point.Reset();
      add_point.Bind(id_).Bind(series_[idx].id).Bind(ToNanos(p.At)).Bind(quor::Value(p.Fields).dump());
      if ((failed = add_point.Run("add point"))) break;
      written.emplace_back(idx, &p);
    }
    if (!failed) failed = tx.Commit();
    if (failed) {
      // Forget the series that the transaction, rolled back as it ends, made.
      for (size_t i = new_series; i < series_.size(); ++i) by_tags_.erase(quor::Value(series_[i].tags).dump());
      // Shrunk only after the keys are erased, since those are rebuilt from the tags of the series
      // dropped here.
      series_.resize(new_series);
      return failed;
    }
    // Done after the commit, so that readers never see a latest value that was rolled back.
    for (auto [idx, p] : written) {
      int64_t at = ToNanos(p->At);
      Series& s = series_[idx];
      // On equal times the point later in the batch wins, and a point older than the latest
      // changes nothing here.
      if (!s.has_latest || at >= s.latest_at) {
        s.has_latest = true;
        s.latest_at = at;
        s.latest_fields = quor::Value(p->Fields);
      }
    }
    return nullptr;
  }

  Result<std::vector<quor::TSPoint>> Query(const quor::TSQuery& q) override {
    std::lock_guard lock(store_->mu);
    std::vector<quor::TSPoint> out;
    // Pages count from zero: Page 2 with Limit 50 skips 100 points. Without a limit the page
    // number is ignored.
    int64_t skip = q.Limit > 0 ? SaturatingMul(q.Page, q.Limit) : 0;
    Err e = Scan(q, q.Desc, [&](const Series& s, int64_t at, const std::string& fields) {
      if (skip > 0) {
        --skip;
        return true;
      }
      quor::TSPoint p;
      p.At = FromNanos(at);
      p.Tags = s.tags;
      auto f = quor::Value::parse(fields, nullptr, false);
      if (f.is_object())
        for (auto& [k, v] : f.items()) p.Fields[k] = v;
      out.push_back(std::move(p));
      // Ends the scan as soon as the page is full, with the point just added as its last one.
      return q.Limit <= 0 || static_cast<int64_t>(out.size()) < q.Limit;
    });
    if (e) return e;
    return out;
  }

  Result<int64_t> Count(const quor::TSQuery& q) override {
    std::lock_guard lock(store_->mu);
    int64_t n = 0;
    // The comma expression counts the point and then returns true to go on.
    if (Err e = Scan(q, false, [&](const Series&, int64_t, const std::string&) { return ++n, true; })) return e;
    return n;
  }

  Result<quor::TSAggregate> Aggregate(const quor::TSQuery& q, const quor::TSAggregation& agg) override {
    if (agg.Function != "last" && agg.Function != "count")
      return Errorf("time-series aggregate: unknown function %q", agg.Function);
    if (agg.Window.count() < 0) return Errorf("time-series aggregate: negative window");
    std::lock_guard lock(store_->mu);
    const bool last = agg.Function == "last";
    // Times and the window are both handled as nanoseconds from here on.
    const int64_t start = q.Start ? ToNanos(*q.Start) : 0;
    const int64_t window = agg.Window.count();

    // Buckets are kept lean while points are folded in; only the page
    // asked for is turned into records.
    struct Slot {
      // Pointing into the series list is sound because the mutex is held and nothing adds a series
      // during the call.
      const Series* first = nullptr;  // its tags stand for the bucket's until another series joins
      bool mixed = false;
      std::map<std::string, std::string> common;  // when mixed: the tags all its series share
      int64_t index = 0;
      int64_t count = 0;
      int64_t last_at = std::numeric_limits<int64_t>::min();
      // The last point's values: the series' own (it outlives the call), or
      // parsed into `owned` (never pointed at: slots move as the list grows).
      const quor::Value* series_fields = nullptr;
      quor::Value owned;
    };
    std::vector<Slot> slots;
    std::unordered_map<std::string, size_t> by_key;
    std::string key;
    auto slotOf = [&](const Series& s, int64_t at) -> Slot* {
      key.clear();
      for (const auto& tag : agg.GroupBy) {
        auto it = s.tags.find(tag);
        // A series lacking one of the grouping tags belongs to no bucket, so its points are left
        // out of the result.
        if (it == s.tags.end()) return nullptr;
        key += it->second;
        // The separator keeps "ab", "c" apart from "a", "bc".
        key.push_back('\0');
      }
      int64_t index = 0;
      if (window > 0) {
        // Windows are laid from the range's start (the epoch without one).
        int64_t off = at - start;
        // Division truncates towards zero, so a negative remainder needs one less: with a window
        // of 60, an offset of -1 gives 0 and is corrected to -1. Otherwise the windows on both
        // sides of the start would merge.
        index = off / window - (off % window < 0 ? 1 : 0);
        key.append(reinterpret_cast<const char*>(&index), sizeof index);
      }
      // The size before the append is the position the new slot will take.
      auto [it, made] = by_key.try_emplace(key, slots.size());
      if (made) {
        slots.emplace_back();
        slots.back().first = &s;
        slots.back().index = index;
        // Good only until the next call, which may grow the list and move the slots.
        return &slots.back();
      }
      Slot& slot = slots[it->second];
      if (slot.first != &s) {
        // Starts from the first series' tags and drops those that differ. Series {host=a, app=x}
        // and {host=a, app=y} grouped by host leave {host=a}. Meeting a series again removes
        // nothing more.
        if (!slot.mixed) slot.common = slot.first->tags, slot.mixed = true;
        for (auto g = slot.common.begin(); g != slot.common.end();) {
          auto t = s.tags.find(g->first);
          g = (t == s.tags.end() || t->second != g->second) ? slot.common.erase(g) : std::next(g);
        }
      }
      return &slot;
    };

    if (last && window == 0 && !q.Start && !q.Stop) {
      // Every series' latest point is in memory: one step per series.
      for (const auto& s : series_) {
        if (!s.has_latest || !Selected(q, s)) continue;
        Slot* slot = slotOf(s, s.latest_at);
        if (!slot) continue;
        ++slot->count;
        if (s.latest_at >= slot->last_at) slot->last_at = s.latest_at, slot->series_fields = &s.latest_fields;
      }
    } else if (!last && agg.GroupBy.empty() && q.TagsEqual.empty() && q.TagsIn.empty() && q.Start && window > 0) {
      // Counts per window over the whole collection: the database counts.
      sqlite::Stmt st(store_->db,
                      "SELECT (at - ?1) / ?2, count(*), max(at) FROM ts_points WHERE coll = ?3 AND at >= ?1 AND at < ?4 "
                      "GROUP BY 1 ORDER BY 1");
      // Bound by parameter number: ?1 is the start and is used three times. Since at >= ?1, the
      // quotient is never negative and needs no rounding fix as in slotOf.
      st.Bind(start).Bind(window).Bind(id_).Bind(q.Stop ? ToNanos(*q.Stop) : std::numeric_limits<int64_t>::max());
      while (st.Next()) {
        // Has no series, so its group stays empty and it sorts by window alone. A window without
        // points gives no row and so no bucket.
        Slot slot;
        slot.index = st.ColInt(0);
        slot.count = st.ColInt(1);
        slot.last_at = st.ColInt(2);
        slots.push_back(std::move(slot));
      }
      if (!st.ok()) return st.Error("count points");
    } else {
      // Newest first, so that the first point of a bucket is its last one and
      // only that point's values are read.
      Err e = Scan(q, true, last, [&](const Series& s, int64_t at, const std::string& fields) {
        Slot* slot = slotOf(s, at);
        if (!slot) return true;
        ++slot->count;
        if (slot->count == 1) {
          slot->last_at = at;
          if (last) {
            // Kept in the slot because the text belongs to the scan and is gone by the time the
            // page is built.
            slot->owned = quor::Value::parse(fields, nullptr, false);
          }
        }
        return true;
      });
      if (e) return e;
    }

    // Positions are sorted in place of the slots, which are costly to move. The sorts are stable,
    // so ties keep the order in which the buckets were made.
    std::vector<size_t> order(slots.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (agg.OrderBy == "lastTime") {
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return agg.Desc ? slots[b].last_at < slots[a].last_at : slots[a].last_at < slots[b].last_at;
      });
    } else {
      // Group, then window.
      auto groupKey = [&](size_t i) {
        std::string k;
        // The lookup cannot fail: slotOf admitted only series that have every grouping tag.
        for (const auto& tag : agg.GroupBy) k += slots[i].first->tags.at(tag), k.push_back('\0');
        return k;
      };
      // Built once up front, so that comparisons during the sort do not assemble strings.
      std::vector<std::string> keys(slots.size());
      for (size_t i = 0; i < slots.size(); ++i) keys[i] = slots[i].first ? groupKey(i) : std::string();
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (keys[a] != keys[b]) return agg.Desc ? keys[b] < keys[a] : keys[a] < keys[b];
        return agg.Desc ? slots[b].index < slots[a].index : slots[a].index < slots[b].index;
      });
    }

    quor::TSAggregate out;
    // Counts the buckets before paging, so a caller can work out how many pages there are.
    out.Total = static_cast<int64_t>(order.size());
    size_t from = 0, to = order.size();
    if (q.Limit > 0) {
      // With 25 buckets and Limit 10, page 2 covers 20 to 25. A page past the end gets from equal
      // to to, and so no buckets.
      from = static_cast<size_t>(std::min(SaturatingMul(q.Page, q.Limit), out.Total));
      to = static_cast<size_t>(std::min(static_cast<int64_t>(from) + q.Limit, out.Total));
    }
    for (size_t i = from; i < to; ++i) {
      const Slot& slot = slots[order[i]];
      quor::TSBucket b;
      b.Group = slot.mixed ? slot.common : (slot.first ? slot.first->tags : std::map<std::string, std::string>{});
      // With start 100, window 60 and a point at 230, the offset 130 gives index 2 and a bucket
      // starting at 220.
      b.Start = window > 0 ? FromNanos(start + slot.index * window) : (q.Start ? *q.Start : quor::Time{});
      b.LastTime = FromNanos(slot.last_at);
      b.Count = slot.count;
      const quor::Value* values = slot.series_fields ? slot.series_fields : &slot.owned;
      // Only the fields asked for are copied; one that the last point lacks is left out, not set
      // to null.
      if (last && values->is_object())
        for (const auto& f : agg.Fields)
          if (auto it = values->find(f); it != values->end()) b.Values[f] = *it;
      out.Buckets.push_back(std::move(b));
    }
    return out;
  }

 private:
  static int64_t SaturatingMul(int64_t page, int64_t limit) {
    if (page <= 0 || limit <= 0) return 0;
    // Checked by division, as the product itself could overflow. A saturated skip lies past any
    // real result, so such a page is empty.
    if (page > std::numeric_limits<int64_t>::max() / limit) return std::numeric_limits<int64_t>::max();
    return page * limit;
  }

  // Both maps hold positions in series_, so the entries must be made before the push. Positions
  // stay valid because series are only appended, or cut from the end after a failed write.
  size_t Index(Series s) {
    by_tags_[quor::Value(s.tags).dump()] = series_.size();
    by_id_[s.id] = series_.size();
    series_.push_back(std::move(s));
    return series_.size() - 1;
  }

  static void SetLatest(Series& s, int64_t at, const std::string& fields) {
    s.has_latest = true;
    s.latest_at = at;
    s.latest_fields = quor::Value::parse(fields, nullptr, false);
  }

  // All conditions must hold. A missing tag fails, and an empty list in TagsIn matches nothing.
  static bool Selected(const quor::TSQuery& q, const Series& s) {
    for (const auto& [k, v] : q.TagsEqual) {
      auto it = s.tags.find(k);
      if (it == s.tags.end() || it->second != v) return false;
    }
    for (const auto& [k, vs] : q.TagsIn) {
      auto it = s.tags.find(k);
      if (it == s.tags.end() || std::find(vs.begin(), vs.end(), it->second) == vs.end()) return false;
    }
    return true;
  }

  // Calls `row(series, at, fields)` for each point of the query's range whose
  // series the query selects, in time order; `row` returns false to stop.
  template <class Row>
  Err Scan(const quor::TSQuery& q, bool desc, Row&& row) {
    return Scan(q, desc, true, std::forward<Row>(row));
  }
  // As above; without `with_fields` the values are not read (`row` gets "").
  template <class Row>
  Err Scan(const quor::TSQuery& q, bool desc, bool with_fields, Row&& row) {
    std::vector<const Series*> chosen(series_.size(), nullptr);
    // Decides how to read: out of 1000 series, up to 124 chosen are read one by one, while 125 or
    // more take the pass over the collection. Four or fewer are always read singly.
    size_t n = 0;
    for (size_t i = 0; i < series_.size(); ++i)
      if (Selected(q, series_[i])) chosen[i] = &series_[i], ++n;
    // Nothing matches, so no statement is run, and the caller sees an empty result without an
    // error.
    if (n == 0) return nullptr;
    const int64_t from = q.Start ? ToNanos(*q.Start) : std::numeric_limits<int64_t>::min();
    const int64_t to = q.Stop ? ToNanos(*q.Stop) : std::numeric_limits<int64_t>::max();
    if (q.Stop && to <= from) return nullptr;
    auto visit = [&](sqlite::Stmt& st) -> Err {
      while (st.Next()) {
        auto it = by_id_.find(st.ColInt(0));
        // The statement covers the whole collection, so the choice of series is applied here, row
        // by row.
        if (it == by_id_.end() || !chosen[it->second]) continue;
        if (!row(*chosen[it->second], st.ColInt(1), st.ColText(2))) break;
      }
      return st.ok() ? nullptr : st.Error("read points");
    };
    // Few series: walk each series' index (merged in time order below);
    // many: one pass over the collection's time index.
    if (n * 8 < series_.size() || n <= 4) {
      struct P {
        const Series* s;
        int64_t at;
        std::string fields;
      };
      // Every point in the range is gathered before row sees the first, because the series have to
      // be merged. Stopping early therefore saves no reading on this path.
      std::vector<P> pts;
      for (size_t i = 0; i < series_.size(); ++i) {
        if (!chosen[i]) continue;
        // Selecting '' keeps the column in place, so the same code reads both forms.
        sqlite::Stmt st(store_->db, with_fields ? (q.Stop ? "SELECT at, fields FROM ts_points WHERE series = ? AND at >= ? AND at < ?"
                                                          : "SELECT at, fields FROM ts_points WHERE series = ? AND at >= ?")
                                                : (q.Stop ? "SELECT at, '' FROM ts_points WHERE series = ? AND at >= ? AND at < ?"
                                                          : "SELECT at, '' FROM ts_points WHERE series = ? AND at >= ?"));
        st.Bind(series_[i].id).Bind(from);
        if (q.Stop) st.Bind(to);
        while (st.Next()) pts.push_back({chosen[i], st.ColInt(0), st.ColText(1)});
        if (!st.ok()) return st.Error("read points");
      }
      std::stable_sort(pts.begin(), pts.end(), [&](const P& a, const P& b) { return desc ? b.at < a.at : a.at < b.at; });
      for (const auto& p : pts)
        if (!row(*p.s, p.at, p.fields)) break;
      return nullptr;
    }
    static const char* const kSql[2][2] = {
        {"SELECT series, at, '' FROM ts_points WHERE coll = ? AND at >= ? AND at < ? ORDER BY at",
         "SELECT series, at, '' FROM ts_points WHERE coll = ? AND at >= ? AND at < ? ORDER BY at DESC"},
        {"SELECT series, at, fields FROM ts_points WHERE coll = ? AND at >= ? AND at < ? ORDER BY at",
         "SELECT series, at, fields FROM ts_points WHERE coll = ? AND at >= ? AND at < ? ORDER BY at DESC"}};
    sqlite::Stmt st(store_->db, kSql[with_fields ? 1 : 0][desc ? 1 : 0]);
    st.Bind(id_).Bind(from).Bind(q.Stop ? to : std::numeric_limits<int64_t>::max());
    return visit(st);
  }

  std::shared_ptr<SqliteTSStore> store_;
  int64_t id_;
  // Under the store's mutex.
  std::vector<Series> series_;
  std::unordered_map<std::string, size_t> by_tags_;
  std::unordered_map<int64_t, size_t> by_id_;
};

}  // namespace

Result<std::shared_ptr<SqliteTSDB>> SqliteTSDB::Open(const std::string& path, const std::string& name) {
  auto store = SqliteTSStore::Open(path);
  if (!store) return store.error();
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<SqliteTSDB>(new SqliteTSDB(*store, name));
}

void SqliteTSDB::Close() {
  std::lock_guard lock(store_->mu);
  sqlite::CheckpointAndClose(store_->db);
}

// Shares the connection and mutex. Collections are looked up by database name and collection name
// together, so equal names in two siblings stay separate.
std::shared_ptr<SqliteTSDB> SqliteTSDB::Sibling(const std::string& name) const {
  return std::shared_ptr<SqliteTSDB>(new SqliteTSDB(store_, name));
}

Result<std::shared_ptr<quor::TSCollection>> SqliteTSDB::FindOrCreateCollection(const std::string& name,
                                                                                const quor::TSCollOptions&) {
  if (name.empty()) return Errorf("time-series collection name is empty");
  std::lock_guard lock(store_->mu);
  // One object per collection, so that its in-memory index is the only one.
  auto& slot = store_->open[{name_, name}];
  if (auto live = slot.lock()) return live;
  sqlite::Stmt add(store_->db, "INSERT OR IGNORE INTO ts_collections(db, name) VALUES (?, ?)");
  add.Bind(name_).Bind(name);
  if (Err e = add.Run("add collection")) return e;
  // Read back in a second step, since an ignored insert yields no id for the row that was already
  // there.
  sqlite::Stmt get(store_->db, "SELECT id FROM ts_collections WHERE db = ? AND name = ?");
  get.Bind(name_).Bind(name);
  if (!get.Next()) return get.ok() ? Errorf("time-series collection %q vanished", name) : get.Error("find collection");
  auto coll = std::make_shared<SqliteCollection>(store_, get.ColInt(0));
  if (Err e = coll->Load()) return e;
  // Set only after loading succeeds, so that a failed load leaves the entry empty and the next
  // call tries again.
  slot = coll;
  return std::shared_ptr<quor::TSCollection>(coll);
}

}  // namespace host
