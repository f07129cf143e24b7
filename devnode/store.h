// The development node's records in SQLite. One connection, serialised by one mutex; every
// change runs in a transaction that is on disk before it returns (or, through RunBuffered, before
// MakeDurable returns), so a record that was acknowledged survives a kill of the process and a
// crash of the machine.
//
// Commits are written to the WAL without waiting (synchronous=NORMAL), and this store flushes the
// WAL itself (fdatasync) outside the connection's lock: the next transaction is written while an
// earlier one's flush runs, and writers whose commits came before a flush began share it. The WAL
// is a log, so a flush makes every earlier commit durable with it, in order.
//
// Layout: one table of records, each with a kind ("binding", "proof", "attestation", ...), an
// identifier unique within its kind, a group (the e-mail address a record is filed under, or
// empty), the JSON body, the time it was stored, and the epoch that anchored it (NULL until then).
// A second table holds small named values (the epoch chain's head).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

struct sqlite3;

namespace corvane::devnode {

struct StoredRecord {
  std::string id;
  std::string body;
  int64_t created_ns = 0;
};

class Store;

// The operations available inside one transaction (see Store::Run). A Txn is made only with
// the store's lock held, and its methods run under it.
class Txn {
 public:
  // Inserts, or replaces the body (and group) of the record with this kind and id.
  Status Put(const std::string& kind, const std::string& group, const std::string& id,
             const std::string& body, int64_t now_ns);
  Result<std::optional<std::string>> Get(const std::string& kind, const std::string& id);
  // The records of a kind filed under `group`, oldest first.
  Result<std::vector<StoredRecord>> List(const std::string& kind, const std::string& group);
  Status Delete(const std::string& kind, const std::string& id);
  // Records of a kind that no epoch has anchored yet, oldest first, at most `limit`.
  Result<std::vector<StoredRecord>> Unanchored(const std::string& kind, size_t limit);
  Status SetEpoch(const std::string& kind, const std::string& id, uint64_t epoch);
  Result<int64_t> Count(const std::string& kind);
  // The ids of records of `kind` that have no record of `other_kind` with the same id.
  Result<std::vector<std::string>> IdsWithout(const std::string& kind,
                                              const std::string& other_kind);

  Result<std::optional<std::string>> GetMeta(const std::string& key);
  Status PutMeta(const std::string& key, const std::string& value);

 private:
  friend class Store;
  explicit Txn(Store* store) : store_(store) {}
  Store* store_;
};

class Store {
 public:
  // `path` ":memory:" keeps everything in memory for a throw-away run.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `fn` in one write transaction: committed and on disk when it returns success, rolled
  // back otherwise (its error is returned).
  Status Run(const std::function<Status(Txn&)>& fn);

  // The same, but returns once the transaction is committed (others see it), before it is known
  // to be on disk: the answer is for MakeDurable, which must succeed before anyone is told that
  // the change was kept.
  using Commit = uint64_t;
  Result<Commit> RunBuffered(const std::function<Status(Txn&)>& fn);
  // Returns once `commit` (and every commit before it) is on disk: at the end of a flush that
  // began after it, this caller's own or one already under way. After a failed flush every call
  // fails: what was written may be lost, and a later flush cannot tell.
  Status MakeDurable(Commit commit);

  // Tests see and fault the flushes: `flush` runs instead of fdatasync of the WAL.
  void SetFlushForTest(std::function<Status()> flush);
  struct FlushCounts {
    uint64_t flushes = 0;
    uint64_t flush_ns = 0;  // the time they took, added
  };
  FlushCounts Flushes();

  // Single reads without an explicit transaction.
  Result<std::optional<std::string>> Get(const std::string& kind, const std::string& id);
  Result<std::vector<StoredRecord>> List(const std::string& kind, const std::string& group);

 private:
  friend class Txn;
  Store() = default;
  struct Stmt;
  Result<Stmt*> prepare(const char* sql) REQUIRES(mu_);  // cached
  Status exec(const char* sql) REQUIRES(mu_);
  Error DbError(const std::string& what) REQUIRES(mu_);

  Result<Commit> commit(const std::function<Status(Txn&)>& fn);
  Status flush();

  Mutex mu_;  // guards db_ and stmts_
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  std::vector<std::pair<const char*, std::unique_ptr<Stmt>>> stmts_ GUARDED_BY(mu_);
  // The last commit whose writes to the WAL have returned: a flush begun after reading it
  // covers it. Written under mu_, read by flushes without it.
  std::atomic<Commit> committed_{0};
  int wal_fd_ = -1;  // the WAL, read-only, for fdatasync; -1 in memory

  Mutex flush_mu_;
  std::condition_variable flushed_;
  Commit durable_ GUARDED_BY(flush_mu_) = 0;             // every commit up to this is on disk
  std::vector<Commit> in_flight_ GUARDED_BY(flush_mu_);  // what each running flush will cover
  std::optional<Error> failed_ GUARDED_BY(flush_mu_);    // the first flush that failed
  std::function<Status()> flush_for_test_ GUARDED_BY(flush_mu_);
  FlushCounts counts_ GUARDED_BY(flush_mu_);
};

}  // namespace corvane::devnode
