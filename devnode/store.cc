#include "devnode/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/mutex.h"

namespace corvane::devnode {

struct Store::Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  grp TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  created_ns INTEGER NOT NULL,
  epoch INTEGER,
  UNIQUE (kind, id)
);
CREATE INDEX IF NOT EXISTS records_group ON records (kind, grp, seq);
CREATE INDEX IF NOT EXISTS records_unanchored ON records (kind, seq) WHERE epoch IS NULL;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// Binds text parameters 1..n and resets the statement when it goes out of scope.
class Bound {
 public:
  Bound(sqlite3_stmt* s, std::initializer_list<std::string_view> texts) : s_(s) {
    int i = 1;
    for (auto t : texts) {
      sqlite3_bind_text(s_, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
  }
  ~Bound() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

std::string Column(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  int n = sqlite3_column_bytes(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : "";
}

}  // namespace

Store::~Store() {
  stmts_.clear();
  if (db_) sqlite3_close(db_);
  // After the connection, which checkpoints and removes the WAL as it closes.
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

Error Store::DbError(const std::string& what) {
  return Error("the development node's database failed (" + what +
               "): " + (db_ ? sqlite3_errmsg(db_) : "no database"));
}

Status Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return Error("the development node's database failed: " + text);
  }
  return Ok();
}

Result<Store::Stmt*> Store::prepare(const char* sql) {
  for (auto& [k, v] : stmts_)
    if (k == sql) return v.get();
  auto st = std::make_unique<Stmt>();
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st->s, nullptr) != SQLITE_OK) {
    return DbError("prepare");
  }
  stmts_.emplace_back(sql, std::move(st));
  return stmts_.back().second.get();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> store(new Store());
  MutexLock lock(store->mu_);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
    return Error("the database " + path + " could not be opened: " +
                 (store->db_ ? sqlite3_errmsg(store->db_) : "out of memory"));
  }
  sqlite3_busy_timeout(store->db_, 5000);
  if (path != ":memory:") {
    // SQLite writes commits to the WAL and syncs it only around checkpoints (and each new WAL
    // header); the commits themselves are flushed by MakeDurable.
    if (auto st = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !st.ok())
      return st.error();
  }
  if (auto st = store->exec(kSchema); !st.ok()) return st.error();
  if (path != ":memory:") {
    // The WAL SQLite opened for this database (its name, with links resolved), which it keeps
    // until the connection closes.
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(store->db_, "main"));
    store->wal_fd_ = wal ? ::open(wal, O_RDONLY | O_CLOEXEC) : -1;
    if (store->wal_fd_ < 0) {
      return Error("the database " + path +
                   " has no write-ahead log to flush: " + std::strerror(errno));
    }
  }
  return store;
}

Status Store::Run(const std::function<Status(Txn&)>& fn) {
  auto c = commit(fn);
  if (!c.ok()) return c.error();
  return MakeDurable(*c);
}

Result<Store::Commit> Store::RunBuffered(const std::function<Status(Txn&)>& fn) {
  return commit(fn);
}

Result<Store::Commit> Store::commit(const std::function<Status(Txn&)>& fn) {
  MutexLock lock(mu_);
  if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st.error();
  Txn txn(this);
  Status result = Ok();
  try {
    result = fn(txn);
  } catch (...) {
    (void)exec("ROLLBACK");
    throw;
  }
  if (!result.ok()) {
    (void)exec("ROLLBACK");
    return result.error();
  }
  if (auto st = exec("COMMIT"); !st.ok()) {
    (void)exec("ROLLBACK");
    return st.error();
  }
  // Its writes have returned: a flush that reads this number afterwards covers them.
  return committed_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

Status Store::flush() {
  int rc;
  do {
    rc = ::fdatasync(wal_fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error(std::string("fdatasync: ") + std::strerror(errno));
  return Ok();
}

Status Store::MakeDurable(Commit commit) {
  MutexLock lock(flush_mu_);
  if (wal_fd_ < 0 && !flush_for_test_) return Ok();  // in memory
  // Overlapping flushes end sooner than the same one after the other on this kind of disk
  // (its cache flush is what takes the time); a few are enough for that.
  constexpr size_t kMaxFlushes = 4;
  for (;;) {
    if (failed_) return *failed_;
    if (durable_ >= commit) return Ok();
    if (in_flight_.size() >= kMaxFlushes ||
        std::any_of(in_flight_.begin(), in_flight_.end(), [&](Commit c) { return c >= commit; })) {
      flushed_.wait(lock.native());
      continue;
    }
    // No flush under way covers it: one more, alongside those that are.
    const Commit cover = committed_.load(std::memory_order_acquire);
    in_flight_.push_back(cover);
    ++counts_.flushes;
    std::function<Status()> hook = flush_for_test_;
    lock.Unlock();
    const auto started = std::chrono::steady_clock::now();
    Status st = hook ? hook() : flush();
    const auto took = std::chrono::steady_clock::now() - started;
    lock.Lock();
    counts_.flush_ns +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), cover));
    if (!st.ok() && !failed_) {
      failed_ = Error("the development node's records could not be written to disk (" +
                      st.error().text() + "); restart it");
    } else if (st.ok()) {
      durable_ = std::max(durable_, cover);
    }
    flushed_.notify_all();
  }
}

void Store::SetFlushForTest(std::function<Status()> flush) {
  MutexLock lock(flush_mu_);
  flush_for_test_ = std::move(flush);
}

Store::FlushCounts Store::Flushes() {
  MutexLock lock(flush_mu_);
  return counts_;
}

Result<std::optional<std::string>> Store::Get(const std::string& kind, const std::string& id) {
  MutexLock lock(mu_);
  Txn txn(this);
  return txn.Get(kind, id);
}

Result<std::vector<StoredRecord>> Store::List(const std::string& kind, const std::string& group) {
  MutexLock lock(mu_);
  Txn txn(this);
  return txn.List(kind, group);
}

Status Txn::Put(const std::string& kind, const std::string& group, const std::string& id,
                const std::string& body, int64_t now_ns) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare(
      "INSERT INTO records (kind, id, grp, body, created_ns) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (kind, id) DO UPDATE SET grp = excluded.grp, body = excluded.body");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind, id, group, body});
  sqlite3_bind_int64(b.get(), 5, now_ns);
  if (sqlite3_step(b.get()) != SQLITE_DONE) return store_->DbError("put");
  return Ok();
}

Result<std::optional<std::string>> Txn::Get(const std::string& kind, const std::string& id) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare("SELECT body FROM records WHERE kind = ?1 AND id = ?2");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind, id});
  int rc = sqlite3_step(b.get());
  if (rc == SQLITE_ROW) return std::optional<std::string>(Column(b.get(), 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return store_->DbError("get");
}

Result<std::vector<StoredRecord>> Txn::List(const std::string& kind, const std::string& group) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare(
      "SELECT id, body, created_ns FROM records WHERE kind = ?1 AND grp = ?2 ORDER BY seq");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind, group});
  std::vector<StoredRecord> out;
  int rc;
  while ((rc = sqlite3_step(b.get())) == SQLITE_ROW) {
    out.push_back({Column(b.get(), 0), Column(b.get(), 1), sqlite3_column_int64(b.get(), 2)});
  }
  if (rc != SQLITE_DONE) return store_->DbError("list");
  return out;
}

Status Txn::Delete(const std::string& kind, const std::string& id) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare("DELETE FROM records WHERE kind = ?1 AND id = ?2");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind, id});
  if (sqlite3_step(b.get()) != SQLITE_DONE) return store_->DbError("delete");
  return Ok();
}

Result<std::vector<StoredRecord>> Txn::Unanchored(const std::string& kind, size_t limit) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare(
      "SELECT id, body, created_ns FROM records WHERE kind = ?1 AND epoch IS NULL "
      "ORDER BY seq LIMIT ?2");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind});
  sqlite3_bind_int64(b.get(), 2, static_cast<sqlite3_int64>(limit));
  std::vector<StoredRecord> out;
  int rc;
  while ((rc = sqlite3_step(b.get())) == SQLITE_ROW) {
    out.push_back({Column(b.get(), 0), Column(b.get(), 1), sqlite3_column_int64(b.get(), 2)});
  }
  if (rc != SQLITE_DONE) return store_->DbError("unanchored");
  return out;
}

Status Txn::SetEpoch(const std::string& kind, const std::string& id, uint64_t epoch) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare("UPDATE records SET epoch = ?3 WHERE kind = ?1 AND id = ?2");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind, id});
  sqlite3_bind_int64(b.get(), 3, static_cast<sqlite3_int64>(epoch));
  if (sqlite3_step(b.get()) != SQLITE_DONE) return store_->DbError("epoch");
  return Ok();
}

Result<int64_t> Txn::Count(const std::string& kind) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare("SELECT COUNT(*) FROM records WHERE kind = ?1");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind});
  if (sqlite3_step(b.get()) != SQLITE_ROW) return store_->DbError("count");
  return static_cast<int64_t>(sqlite3_column_int64(b.get(), 0));
}

Result<std::vector<std::string>> Txn::IdsWithout(const std::string& kind,
                                                 const std::string& other_kind) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare(
      "SELECT r.id FROM records r WHERE r.kind = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM records o WHERE o.kind = ?2 AND o.id = r.id) ORDER BY r.seq");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {kind, other_kind});
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(b.get())) == SQLITE_ROW) out.push_back(Column(b.get(), 0));
  if (rc != SQLITE_DONE) return store_->DbError("ids");
  return out;
}

Result<std::optional<std::string>> Txn::GetMeta(const std::string& key) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {key});
  int rc = sqlite3_step(b.get());
  if (rc == SQLITE_ROW) return std::optional<std::string>(Column(b.get(), 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return store_->DbError("meta");
}

Status Txn::PutMeta(const std::string& key, const std::string& value) {
  store_->mu_.AssertHeld();
  auto st = store_->prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!st.ok()) return st.error();
  Bound b((*st)->s, {key, value});
  if (sqlite3_step(b.get()) != SQLITE_DONE) return store_->DbError("meta");
  return Ok();
}

}  // namespace corvane::devnode
