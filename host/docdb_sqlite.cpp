/*
 * Stores JSON documents as text rows of one SQLite table and answers queries by loading a
 * collection's rows and filtering them in memory. A SqliteDocDB pairs a database name with a
 * shared SqliteDocStore, which owns the connection and its mutex; a collection reaches both
 * through its database. Collection operations take the mutex, load the rows in id order, test them
 * with DocMatches and write back by row id. RunInTransaction holds the same mutex around its body,
 * so operations called there on the same thread become part of the transaction.
 */
#include "host/docdb_sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "host/sqlite.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Document;
using quor::DocQuery;
using quor::Err;
using quor::Result;
using torvane::util::Errorf;

// One SQLite connection shared by the databases of a file, used under a mutex.
class SqliteDocStore {
 public:
  ~SqliteDocStore() {
    if (db_) sqlite3_close(db_);
  }

  static Result<std::shared_ptr<SqliteDocStore>> Open(const std::string& path) {
    auto db = sqlite::Open(path, "document database");
    if (!db) return db.error();
    auto s = std::make_shared<SqliteDocStore>();
    // Handing over the connection before the schema runs lets the destructor close it when Exec
    // fails.
    s->db_ = *db;
    // AUTOINCREMENT does not hand out an id twice, so ordering by id is insertion order. The index
    // on (db, coll) serves the select in LoadLocked, and the primary key of collections lets
    // FindOrCreateCollection replace a row instead of adding a second one.
    constexpr const char* kSchema =
        "CREATE TABLE IF NOT EXISTS documents ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " db TEXT NOT NULL, coll TEXT NOT NULL, body TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS documents_coll ON documents(db, coll);"
        "CREATE TABLE IF NOT EXISTS collections ("
        " db TEXT NOT NULL, coll TEXT NOT NULL, options TEXT NOT NULL, PRIMARY KEY (db, coll));";
    if (Err e = sqlite::Exec(s->db_, kSchema)) return e;
    return s;
  }

  // Folds the write-ahead log into the file and closes it; later calls fail.
  void Close() {
    std::lock_guard lock(mu);
    sqlite::CheckpointAndClose(db_);
  }

  // Recursive so that the collections' operations inside a transaction, on
  // the thread that holds it, take it again.
  std::recursive_mutex mu;
  sqlite3* db_ = nullptr;
};

namespace {

// nlohmann compares numbers of different kinds by value, so 1 == 1.0 == 1u.
bool ValuesEqual(const quor::Value& a, const quor::Value& b) { return a == b; }

// A dotted field path into nested objects; null when absent.
const quor::Value* Lookup(const Document& doc, const std::string& field) {
  // Each round takes one path segment: for a.b on {"a":{"b":1}} the first round steps to the
  // object under a and the second returns the 1. Only objects are entered, so array elements
  // cannot be reached, nor can a key that itself contains a dot.
  const quor::Value* cur = &doc;
  size_t start = 0;
  while (true) {
    if (!cur->is_object()) return nullptr;
    size_t dot = field.find('.', start);
    std::string key = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// A null pointer means the field is absent, and absent sorts first: a null and b set gives 0 - 1 =
// -1. Numbers compare as doubles and strings by their bytes. Other or mixed kinds compare as JSON
// text, so the string "a" comes before the number 5, because its text begins with a quote
// character.
int CompareValues(const quor::Value* a, const quor::Value* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  if (a->is_number() && b->is_number()) {
    double x = a->get<double>(), y = b->get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->is_string() && b->is_string()) return a->get_ref<const std::string&>().compare(b->get_ref<const std::string&>());
  return a->dump().compare(b->dump());
}

// Splits an index name into its field paths: "hostnodeid;ip" gives hostnodeid and ip. A name
// without a semicolon is a single key.
std::vector<std::string> IndexKeys(const std::string& name) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    size_t semi = name.find(';', start);
    keys.push_back(name.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return keys;
}

}  // namespace

Result<bool> DocMatches(const DocQuery& q, const Document& doc) {
  if (q.Op == "all") return true;
  if (q.Op == "eq") {
    const quor::Value* v = Lookup(doc, q.Field);
    // Asking for null also finds documents that lack the field.
    if (!v) return q.Value_.is_null();
    return ValuesEqual(*v, q.Value_);
  }
  if (q.Op == "and") {
    // Stops at the first part that does not match, so an unsupported operation behind it goes
    // unreported. With no parts at all the document matches.
    for (const auto& sub : q.Subs) {
      auto m = DocMatches(sub, doc);
      if (!m) return m;
      if (!*m) return false;
    }
    return true;
  }
  // Reached while a document is being tested, so a bad query over an empty collection gives an
  // empty result and not this error.
  return Errorf("unsupported document query operation %q", q.Op);
}

// A handle on one named collection. It caches no documents: operations reload the rows, so two
// handles on the same collection see each other's writes. The shared pointer to the database keeps
// the store alive for as long as the handle exists.
class SqliteCollection : public quor::DocCollection {
 public:
  SqliteCollection(std::shared_ptr<SqliteDocDB> db, std::string name, quor::DocCollOptions options)
      : db_(std::move(db)), name_(std::move(name)), options_(std::move(options)) {}

  Result<std::vector<Document>> FindRecords(const DocQuery& query, const quor::DocFindOptions* options) override {
    std::lock_guard lock(db_->store_->mu);
    auto rows = LoadLocked();
    if (!rows) return rows.error();
    std::vector<Document> out;
    for (auto& row : *rows) {
      auto m = DocMatches(query, row.second);
      if (!m) return m.error();
      if (*m) out.push_back(std::move(row.second));
    }
    if (options) Apply(*options, &out);
    return out;
  }

  // Replaces the match with the lowest id, or inserts when nothing matches; the result is true for
  // a replacement and false for an addition. Further matches stay as they are.
  Result<bool> ReplaceOrAddRecord(const DocQuery& query, const Document& doc) override {
    if (!doc.is_object()) return Errorf("a document must be a JSON object");
    std::lock_guard lock(db_->store_->mu);
    auto rows = LoadLocked();
    if (!rows) return rows.error();
    // Row ids start at 1, so -1 can mean "no match", and passing it to CheckUnique exempts no row.
    int64_t target = -1;
    for (const auto& [id, body] : *rows) {
      auto m = DocMatches(query, body);
      if (!m) return m.error();
      if (*m) {
        target = id;
        break;
      }
    }
    if (Err e = CheckUnique(*rows, target, doc)) return e;
    // Invalid UTF-8 becomes replacement characters; with the default handler dump would throw.
    std::string body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto* db = db_->store_->db_;
    if (target >= 0) {
      sqlite::Stmt st(db, "UPDATE documents SET body = ?1 WHERE id = ?2", {body, target});
      if (Err e = st.Run("update")) return e;
      return true;
    }
    if (Err e = InsertLocked(body)) return e;
    return false;
  }

  Err AddRecord(const Document& doc) override {
    if (!doc.is_object()) return Errorf("a document must be a JSON object");
    std::lock_guard lock(db_->store_->mu);
    auto rows = LoadLocked();
    if (!rows) return rows.error();
    if (Err e = CheckUnique(*rows, -1, doc)) return e;
    return InsertLocked(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // Deletes at most one document, the match with the lowest id; false means that nothing matched.
  Result<bool> DeleteRecord(const DocQuery& query) override {
    std::lock_guard lock(db_->store_->mu);
    auto rows = LoadLocked();
    if (!rows) return rows.error();
    for (const auto& [id, body] : *rows) {
      auto m = DocMatches(query, body);
      if (!m) return m.error();
      if (!*m) continue;
      sqlite::Stmt st(db_->store_->db_, "DELETE FROM documents WHERE id = ?1", {id});
      if (Err e = st.Run("delete")) return e;
      return true;
    }
    return false;
  }

  // Applies the changes in order to the loaded copy of a matching row, then writes that copy back.
  // The count covers the rows the query matched, also those whose changes were all skipped by
  // their Where.
  Result<int64_t> UpdateRecords(const DocQuery& query, const quor::DocUpdate& update) override {
    std::lock_guard lock(db_->store_->mu);
    auto rows = LoadLocked();
    if (!rows) return rows.error();
    int64_t changed = 0;
    for (auto& [id, body] : *rows) {
      auto m = DocMatches(query, body);
      if (!m) return m.error();
      if (!*m) continue;
      for (const auto& c : update.Changes) {
        // Tested against the body as the earlier changes of this update left it.
        if (c.Where) {
          auto w = DocMatches(*c.Where, body);
          if (!w) return w.error();
          if (!*w) continue;
        }
        if (c.Op == "set") {
          body[c.Field] = c.Value_;
        } else if (c.Op == "unset") {
          body.erase(c.Field);
        } else if (c.Op == "inc") {
          if (!c.Value_.is_number()) return Errorf("inc of %q needs a number", c.Field);
          auto& cur = body[c.Field];
          // The subscript above created a null for a missing field, so counting starts at 0 and an
          // inc by 10 stores 10. Two integers stay an integer, while 1 plus 0.5 is stored as 1.5.
          if (cur.is_null()) cur = 0;
          if (!cur.is_number()) return Errorf("inc of %q: the field is not a number", c.Field);
          if (cur.is_number_integer() && c.Value_.is_number_integer())
            cur = cur.get<int64_t>() + c.Value_.get<int64_t>();
          else
            cur = cur.get<double>() + c.Value_.get<double>();
        } else {
          return Errorf("unsupported update operation %q", c.Op);
        }
      }
      // The rows hold the bodies already changed by this loop, so two updated documents that now
      // collide are caught; rows still to come are compared in their old form.
      if (Err e = CheckUnique(*rows, id, body)) return e;
      sqlite::Stmt st(db_->store_->db_, "UPDATE documents SET body = ?1 WHERE id = ?2",
                      {body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), id});
      if (Err e = st.Run("update")) return e;
      ++changed;
    }
    return changed;
  }

 private:
  using Rows = std::vector<std::pair<int64_t, Document>>;

  // The caller holds the store's mutex. The ascending id order is what makes "first match"
  // predictable in the methods above.
  Result<Rows> LoadLocked() {
    sqlite::Stmt st(db_->store_->db_, "SELECT id, body FROM documents WHERE db = ?1 AND coll = ?2 ORDER BY id",
                    {db_->name_, name_});
    if (!st.ok()) return st.Error("select");
    Rows rows;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      int64_t id = st.ColInt(0);
      Document doc = Document::parse(st.ColText(1), nullptr, false);
      if (doc.is_discarded()) continue;  // never written by us; skip rather than fail the read
      rows.emplace_back(id, std::move(doc));
    }
    if (rc != SQLITE_DONE) return st.Error("select");
    return rows;
  }

  Err InsertLocked(const std::string& body) {
    sqlite::Stmt st(db_->store_->db_, "INSERT INTO documents (db, coll, body) VALUES (?1, ?2, ?3)",
                    {db_->name_, name_, body});
    return st.Run("insert");
  }

  // A unique index refuses a second document with the same key values (a
  // sparse one ignores documents that lack every key).
  Err CheckUnique(const Rows& rows, int64_t self, const Document& doc) {
    for (const auto& idx : options_.Indexes) {
      if (!idx.Options.Unique) continue;
      auto keys = IndexKeys(idx.Name);
      std::vector<const quor::Value*> mine;
      bool any = false;
      for (const auto& k : keys) {
        mine.push_back(Lookup(doc, k));
        any = any || mine.back();
      }
      if (idx.Options.Sparse && !any) continue;
      for (const auto& [id, other] : rows) {
        if (id == self) continue;
        bool same = true;
        for (size_t i = 0; i < keys.size() && same; ++i) {
          const quor::Value* theirs = Lookup(other, keys[i]);
          // Two absent fields count as equal, but an absent field and a stored null do not. With
          // keys hostnodeid and ip, two documents that both hold n1 and both lack ip are therefore
          // duplicates.
          same = (!mine[i] && !theirs) || (mine[i] && theirs && ValuesEqual(*mine[i], *theirs));
        }
        if (same) return Errorf("duplicate key in unique index %q of collection %q", idx.Name, name_);
      }
    }
    return nullptr;
  }

  // The order is fixed: sort, skip, limit, then projection. Projecting earlier could remove a
  // field that the sort needs, and limiting before the skip would shorten the page.
  static void Apply(const quor::DocFindOptions& o, std::vector<Document>* docs) {
    if (!o.Sort.empty()) {
      std::stable_sort(docs->begin(), docs->end(), [&](const Document& a, const Document& b) {
        for (const auto& key : o.Sort) {
          int c = CompareValues(Lookup(a, key.Field), Lookup(b, key.Field));
          if (c != 0) return key.Desc ? c > 0 : c < 0;
        }
        return false;
      });
    }
    if (o.Skip > 0) docs->erase(docs->begin(), docs->begin() + std::min<size_t>(o.Skip, docs->size()));
    if (o.Limit > 0 && static_cast<size_t>(o.Limit) < docs->size()) docs->resize(o.Limit);
    if (o.Fields && !o.Fields->empty()) {
      // One field marked true turns the projection into a list of what to keep, and entries marked
      // false are then ignored. If all are false, they name what to remove.
      bool include = std::any_of(o.Fields->begin(), o.Fields->end(), [](const auto& f) { return f.second; });
      for (auto& d : *docs) {
        if (include) {
          Document kept = Document::object();
          for (const auto& [f, on] : *o.Fields)
            if (on && d.contains(f)) kept[f] = d[f];
          d = std::move(kept);
        } else {
          for (const auto& [f, on] : *o.Fields)
            if (!on) d.erase(f);
        }
      }
    }
  }

  std::shared_ptr<SqliteDocDB> db_;
  std::string name_;
  quor::DocCollOptions options_;
};

Result<std::shared_ptr<SqliteDocDB>> SqliteDocDB::Open(const std::string& path, const std::string& db_name) {
  auto store = SqliteDocStore::Open(path);
  if (!store) return store.error();
  return std::shared_ptr<SqliteDocDB>(new SqliteDocDB(*store, db_name));
}

SqliteDocDB::~SqliteDocDB() = default;

Err SqliteDocDB::RunInTransaction(const std::function<Err()>& body) {
  // Declared before the transaction, so it is released after it: a rollback on the way out still
  // runs under the mutex.
  std::lock_guard lock(store_->mu);
  sqlite::Transaction tx(store_->db_);
  if (!tx.begun()) return tx.begin_error();
  if (Err e = body()) return e;  // rolled back
  return tx.Commit();
}

void SqliteDocDB::Close() { store_->Close(); }

// Shares the store, and with it the connection, mutex and any open transaction.
std::shared_ptr<SqliteDocDB> SqliteDocDB::Sibling(const std::string& db_name) {
  return std::shared_ptr<SqliteDocDB>(new SqliteDocDB(store_, db_name));
}

Result<std::shared_ptr<quor::DocCollection>> SqliteDocDB::FindOrCreateCollection(const std::string& name,
                                                                                 const quor::DocCollOptions& options) {
  if (name.empty()) return Errorf("a collection needs a name");
  nlohmann::json opts = nlohmann::json::array();
  for (const auto& idx : options.Indexes)
    opts.push_back({{"name", idx.Name}, {"unique", idx.Options.Unique}, {"sparse", idx.Options.Sparse}});
  {
    std::lock_guard lock(store_->mu);
    sqlite::Stmt st(store_->db_, "INSERT OR REPLACE INTO collections (db, coll, options) VALUES (?1, ?2, ?3)",
                    {name_, name, opts.dump()});
    if (Err e = st.Run("collection")) return e;
  }
  // The handle enforces the indexes passed in this call. shared_from_this works because the
  // constructor is private and both factories return a shared pointer.
  return std::shared_ptr<quor::DocCollection>(
      std::make_shared<SqliteCollection>(shared_from_this(), name, options));
}

}  // namespace host
