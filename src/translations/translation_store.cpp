/*
 * Keeps translations in an SQLite file under a size cap, dropping the least recently used ones.
 * Lookups run on a reader connection under read_mu_; new entries and refreshed use times go into a
 * queue that one thread empties through the writer connection, a batch per transaction, under
 * write_mu_. Triggers keep a running total in the usage table, and evict compares that total with
 * the cap. Maintenance calls flush the queue before taking write_mu_, because the thread needs
 * that mutex to settle a batch. Failures in lookups and queued writes end in trouble, which
 * reports them and, for damage, turns the store off.
 */
#include "translations/translation_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "config/paths.hpp"
#include "platform/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::translations {

namespace {

// sql_error, set_up and open attach these codes; trouble and is_store_damaged compare against them
// to tell a store to give up on from one that may work again later.
constexpr const char* kDamaged = "store_damaged";
constexpr const char* kLocked = "store_locked";

// What an entry counts against the cap: its key twice (the table and the index by use),
// the translation and the model, half as much again for the pages' free space (keys
// are digests, so entries land all over the tree and pages stay about two-thirds
// full), and room for SQLite's own bookkeeping of the row and the index entry.
std::string row_cost(std::string_view row) {
  // The cast to BLOB makes length count bytes, not characters. A key of 64 bytes, a translation of
  // 100 and a model of 20 cost 3 * (128 + 100 + 20) / 2 + 64 = 436. Adding and removing must use
  // the same formula or the total drifts, and stores already made keep the triggers they were
  // created with.
  const std::string r(row);
  return "(3 * (2 * length(CAST(" + r + ".key AS BLOB)) + length(CAST(" + r +
         ".translation AS BLOB)) + length(CAST(" + r + ".model AS BLOB))) / 2 + 64)";
}

// Each statement tolerates being run again, which matters when two processes both saw an unmade
// store and the second gets the lock after the first has finished. The change trigger watches
// translation and model alone, so refreshing last_used leaves the usage row untouched.
std::string schema() {
  const std::string added = row_cost("NEW");
  const std::string removed = row_cost("OLD");
  return "CREATE TABLE IF NOT EXISTS translations (id INTEGER PRIMARY KEY, "
         "key TEXT NOT NULL UNIQUE, translation TEXT NOT NULL, model TEXT NOT NULL, "
         "last_used INTEGER NOT NULL);"
         "CREATE INDEX IF NOT EXISTS translations_by_use ON translations (last_used);"
         "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY CHECK (id = 1), "
         "bytes INTEGER NOT NULL, entries INTEGER NOT NULL);"
         "INSERT OR IGNORE INTO usage VALUES (1, 0, 0);"
         "CREATE TRIGGER IF NOT EXISTS translations_added AFTER INSERT ON translations "
         "BEGIN UPDATE usage SET entries = entries + 1, bytes = bytes + " +
         added +
         " WHERE id = 1; END;"
         "CREATE TRIGGER IF NOT EXISTS translations_removed AFTER DELETE ON translations "
         "BEGIN UPDATE usage SET entries = entries - 1, bytes = bytes - " +
         removed +
         " WHERE id = 1; END;"
         "CREATE TRIGGER IF NOT EXISTS translations_changed AFTER UPDATE OF translation, model "
         "ON translations BEGIN UPDATE usage SET bytes = bytes - " +
         removed + " + " + added + " WHERE id = 1; END;";
}

// Uses are kept in microseconds: entries written in one batch get times one apart, in
// the order they were remembered.
std::int64_t now_microseconds() {
  // The system clock is used because these times are stored in the file and compared by later runs
  // and other processes.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SQLite's failure as an error: damaged and locked stores get codes of their own.
Error sql_error(sqlite3* db, int rc, std::string_view what) {
  // An open that fails for lack of memory can leave no handle, so the text then comes from the
  // code itself.
  const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string message = std::string(what) + ": " + (detail != nullptr ? detail : "failed");
  // Connections turn on extended codes, whose low byte is the primary code: SQLITE_BUSY_SNAPSHOT
  // is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return Error::coded(kDamaged, message, 0);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::coded(kLocked, message, 0);
    default:
      return Error(message);
  }
}

// Owns one prepared statement and finalizes it when destroyed; a copy would finalize the same
// handle twice. It has no lock of its own, so whoever uses it must hold the mutex of its
// connection.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Result<void> prepare(sqlite3* db, const char* sql) {
    // Finalizing a null handle does nothing, so this serves both the first prepare and a later one
    // that replaces the statement.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
      return fail(sql_error(db, rc, "prepare"));
    }
    return {};
  }
  sqlite3_stmt* get() const { return stmt_; }
  // Bound values are text or integers, counted from 1.
  void bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be gone by
    // the time the statement runs.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // Runs a statement that returns no rows (or ignores them), then makes it ready again.
  Result<void> run(sqlite3* db, std::string_view what) {
    int rc;
    do {
      rc = sqlite3_step(stmt_);
    } while (rc == SQLITE_ROW);
    // Reset happens on failure too, so the next use starts clean; rc keeps the result of the step.
    // Bound values survive a reset, so each caller binds all its parameters again.
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) {
      return fail(sql_error(db, rc, what));
    }
    return {};
  }
  std::string text(int column) const {
    // Columns count from 0, unlike bound parameters. The text is fetched before its byte count so
    // that the count fits the UTF-8 form, and it is copied because SQLite's buffer does not
    // outlive the next step or reset.
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement that yields a single integer (or 0 for no row).
Result<std::int64_t> query_integer(sqlite3* db, const char* sql) {
  Statement statement;
  if (auto prepared = statement.prepare(db, sql); !prepared) {
    return fail(prepared.error());
  }
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) {
    return statement.integer(0);
  }
  // No row counts as 0, which also means that a caller cannot tell a missing row from a stored
  // zero.
  if (rc == SQLITE_DONE) {
    return std::int64_t{0};
  }
  return fail(sql_error(db, rc, sql));
}

Result<void> exec(sqlite3* db, const std::string& sql, std::string_view what) {
  // The text may hold several statements; SQLite stops at the first that fails. A BEGIN that ran
  // before the failure can therefore leave its transaction open, and the caller has to roll it
  // back.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return fail(sql_error(db, rc, what));
  }
  return {};
}

}  // namespace

// One SQLite handle with the statements prepared on it. The writer fills put, touch, usage and
// evict; the reader fills find alone.
struct TranslationStore::Connection {
  sqlite3* db = nullptr;
  Statement find;
  Statement put;
  Statement touch;
  Statement usage;
  Statement evict;
  // The statements are finalized after this (members go last); close_v2 waits for them.
  ~Connection() { sqlite3_close_v2(db); }

  Result<void> open(const std::string& path, Duration wait) {
    // NOMUTEX leaves out SQLite's own locking of the handle, so threads must take turns through
    // read_mu_ or write_mu_. NOFOLLOW refuses a symbolic link at the path. Even a failed open may
    // set db, which the destructor then closes.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) {
      return fail(sql_error(db, rc, "open " + path));
    }
    sqlite3_extended_result_codes(db, 1);
    // SQLite retries a locked database for up to this long before it returns SQLITE_BUSY; the
    // reader and the writer are given different waits.
    sqlite3_busy_timeout(
        db, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    return {};
  }
};

TranslationStore::TranslationStore(Options options) : options_(std::move(options)) {}

Result<std::shared_ptr<TranslationStore>> TranslationStore::open(Options options) {
  if (auto made = platform::create_directories(dir_name(options.path)); !made) {
    return fail(made.error());
  }
  // Created here first, so that it is readable by its owner only (it holds the lines
  // people watched); never through a link.
  if (auto file = platform::stat_path(options.path, platform::Links::no_follow); !file) {
    return fail(file.error());
  } else if (file->kind == platform::FileKind::missing) {
    auto created = platform::File::open(options.path, platform::File::Mode::create, 0600);
    // Another process may create the file between the look above and this call; its file is as
    // good as ours, so that outcome is not a failure.
    if (!created && !created.error().is(ErrorKind::already_exists)) {
      return fail(created.error());
    }
  } else if (file->kind != platform::FileKind::regular) {
    return fail(Error::coded(kDamaged, options.path + " is not a regular file", 0));
  }
  std::shared_ptr<TranslationStore> store(new TranslationStore(std::move(options)));
  if (auto opened = store->open_connections(); !opened) {
    return fail(opened.error());
  }
  // Started last, because write_loop uses the writer connection and its statements. It captures a
  // plain pointer: a shared one would keep the store alive forever, and the destructor joins the
  // thread before the members go.
  store->writer_thread_ = std::thread([raw = store.get()] { raw->write_loop(); });
  return store;
}

// The layout of a store this version writes (`PRAGMA user_version`).
constexpr std::int64_t kStoreVersion = 1;

// Brings a new file, whose user_version is 0, to the current layout. A file already at
// kStoreVersion returns early without the lock file. A higher version is refused under the damaged
// code, so is_store_damaged is true for it as well.
Result<void> TranslationStore::set_up(sqlite3* db) {
  auto version = query_integer(db, "PRAGMA user_version");
  if (!version) {
    return fail(version.error());
  }
  if (*version == kStoreVersion) {
    return {};
  }
  if (*version > kStoreVersion) {
    return fail(Error::coded(kDamaged, "it was made by a newer Kestrova", 0));
  }
  // Made once, by one process: two making it at once would find each other's locks
  // before write-ahead logging is on, where SQLite gives up at once instead of waiting.
  auto lock =
      platform::FileLock::acquire(options_.path + ".lock", Context::background(), kWriteWait);
  if (!lock) {
    return fail(Error::coded(kLocked, lock.error().message(), 0));
  }
  // Write-ahead logging lets readers go on while one process writes.
  if (auto mode = exec(db, "PRAGMA journal_mode=WAL", "open the store"); !mode) {
    return mode;
  }
  // The version is set in the same transaction as the tables, so a file that says 1 has the whole
  // schema. The journal mode is changed before it because SQLite does not allow that inside a
  // transaction; the file remembers the mode, so later opens need not set it.
  auto made = exec(
      db,
      "BEGIN IMMEDIATE;" + schema() +
          strformat("PRAGMA user_version = %lld; COMMIT;", static_cast<long long>(kStoreVersion)),
      "create the store");
  // SQLite rolls back by itself after some errors; autocommit being off shows that the transaction
  // is still open.
  if (!made && !sqlite3_get_autocommit(db)) {
    static_cast<void>(exec(db, "ROLLBACK", "create the store"));
  }
  return made;
}

// The writer comes first: set_up creates the tables that the other statements, and the reader's,
// must find when they are prepared.
Result<void> TranslationStore::open_connections() {
  writer_ = std::make_unique<Connection>();
  if (auto opened = writer_->open(options_.path, kWriteWait); !opened) {
    return opened;
  }
  sqlite3* db = writer_->db;
  if (auto made = set_up(db); !made) {
    return made;
  }
  // A commit is durable once the log is checkpointed, which is enough for a cache.
  if (auto sync = exec(db, "PRAGMA synchronous=NORMAL", "open the store"); !sync) {
    return sync;
  }
  // A known key is updated in place instead of replaced, so the change trigger corrects the bytes
  // and the entry count stays as it is.
  if (auto p = writer_->put.prepare(
          db,
          "INSERT INTO translations (key, translation, model, last_used) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT (key) DO UPDATE SET translation = excluded.translation, "
          "model = excluded.model, last_used = excluded.last_used");
      !p) {
    return p;
  }
  // The last condition keeps a use time from moving backwards when another process has stored a
  // later one. A key evicted meanwhile matches no row, which is not an error.
  if (auto p = writer_->touch.prepare(
          db, "UPDATE translations SET last_used = ?2 WHERE key = ?1 AND last_used < ?2");
      !p) {
    return p;
  }
  if (auto p = writer_->usage.prepare(db, "SELECT bytes, entries FROM usage WHERE id = 1"); !p) {
    return p;
  }
  // The index on last_used yields the oldest entries without sorting the table.
  if (auto p = writer_->evict.prepare(db,
                                      "DELETE FROM translations WHERE key IN "
                                      "(SELECT key FROM translations ORDER BY last_used LIMIT ?1)");
      !p) {
    return p;
  }
  reader_ = std::make_unique<Connection>();
  if (auto opened = reader_->open(options_.path, kReadWait); !opened) {
    return opened;
  }
  return reader_->find.prepare(reader_->db,
                               "SELECT translation, model, last_used FROM translations "
                               "WHERE key = ?1");
}

TranslationStore::~TranslationStore() {
  // This wait is bounded, but the join below is not: write_loop returns once the queue is empty,
  // so entries still waiting are handled first.
  flush(kCloseLimit);
  {
    std::lock_guard lock(queue_mu_);
    // Set under queue_mu_ so that a thread between checking its condition and going to sleep
    // cannot miss the change.
    stopping_ = true;
  }
  queue_cv_.notify_all();
  written_cv_.notify_all();
  if (writer_thread_.joinable()) {
    writer_thread_.join();
  }
}

// Lets several scopes share one file without seeing each other's entries: scope "a" and key "k1"
// give "a:k1". Pending entries hold the bare key, and write_batch adds the scope.
std::string TranslationStore::scoped(std::string_view key) const {
  return options_.scope.empty() ? std::string(key) : options_.scope + ":" + std::string(key);
}

bool TranslationStore::bypassed() const {
  return bypassed_.load();
}

// Runs on a thread that called find or on the writer thread, so the report callback must cope with
// both. Damage turns the store off for the rest of this object's life; other errors, not just
// locks, leave it in use.
void TranslationStore::trouble(const Error& error) {
  const bool damaged = error.code() == kDamaged;
  if (damaged) {
    bypassed_ = true;
  }
  std::atomic<bool>& reported = damaged ? reported_damage_ : reported_lock_;
  // exchange returns the earlier value, so each of the two kinds is reported at most once per
  // store, even when threads fail together.
  if (reported.exchange(true) || !options_.report) {
    return;
  }
  if (damaged) {
    options_.report(Error::wrap("the translation store " + options_.path +
                                    " is damaged; translating without it (kestrova cache "
                                    "clear starts it afresh)",
                                error));
  } else {
    options_.report(Error::wrap("the translation store " + options_.path +
                                    " could not be used; translating without it meanwhile",
                                error));
  }
}

// Returns nothing for a miss, a failure or a store that is off, so a caller simply translates
// again. Keys over the limit are skipped because remember does not accept them either.
std::optional<StoredTranslation> TranslationStore::find(std::string_view key) {
  if (bypassed_ || key.size() > kMaxKeyBytes) {
    return std::nullopt;
  }
  const std::string full = scoped(key);
  std::optional<StoredTranslation> found;
  std::int64_t last_used = 0;
  std::optional<Error> failed;
  {
    // Held from bind to reset, since all lookups share one statement and one connection; the error
    // text is also read under it, before another call can replace it.
    std::lock_guard lock(read_mu_);
    Statement& find = reader_->find;
    find.bind(1, full);
    const int rc = sqlite3_step(find.get());
    if (rc == SQLITE_ROW) {
      found = StoredTranslation{find.text(0), find.text(1)};
      last_used = find.integer(2);
    } else if (rc != SQLITE_DONE) {
      failed = sql_error(reader_->db, rc, "read");
    }
    // Ends the read. A statement left on its row would hold an old snapshot open and keep the log
    // from being fully checkpointed.
    sqlite3_reset(find.get());
  }
  // Handled after read_mu_ is released, so the report callback does not run while other lookups
  // are blocked.
  if (failed) {
    trouble(*failed);
    return std::nullopt;
  }
  // The resolution is divided by 1000 to turn nanoseconds into microseconds. With one hour, an
  // entry used ten minutes ago queues nothing, which spares a write on every repeated lookup. A
  // Pending without a value means "refresh the use time".
  if (found && now_microseconds() - last_used >= options_.use_resolution.count() / 1000) {
    queue(Pending{std::string(key), std::nullopt});
  }
  return found;
}

// Returns before anything is on disk; an oversized entry, or any entry while the store is off, is
// silently skipped.
void TranslationStore::remember(std::string_view key, StoredTranslation value) {
  if (bypassed_ || key.size() > kMaxKeyBytes || value.translation.size() > kMaxTranslationBytes ||
      value.model.size() > kMaxKeyBytes) {
    return;
  }
  queue(Pending{std::string(key), std::move(value)});
}

// With a limit of zero or less, queue drops an entry at once when there is no room.
void TranslationStore::wait_when_full(Duration limit) {
  std::lock_guard lock(queue_mu_);
  full_wait_ = limit;
}

void TranslationStore::queue(Pending pending) {
  {
    std::unique_lock lock(queue_mu_);
    // Counted before its fate is known; a dropped entry is counted in settled_ too, so the two
    // counters meet again and flush does not wait for something that was not queued.
    ++queued_;
    if (queue_.size() >= kMaxQueued && full_wait_ > Duration::zero()) {
      // The writer settles a whole batch at a time, so room comes all at once.
      written_cv_.wait_for(lock, full_wait_,
                           [&] { return queue_.size() < kMaxQueued || stopping_; });
    }
    if (queue_.size() >= kMaxQueued || stopping_) {
      ++settled_;  // dropped: the translation is made again if it is needed
      return;
    }
    queue_.push_back(std::move(pending));
  }
  queue_cv_.notify_one();
}

// Waits for the count reached at the call, not for entries queued later: with 10 queued and 7
// settled it waits for settled_ to reach 10. False means the limit passed. Settled does not mean
// written, since dropped and failed entries count.
bool TranslationStore::flush(Duration limit) {
  std::unique_lock lock(queue_mu_);
  const std::uint64_t target = queued_;
  return written_cv_.wait_for(lock, limit, [&] { return settled_ >= target; });
}

void TranslationStore::write_loop() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stopping, with nothing left
    }
    std::deque<Pending> batch;
    // Takes the whole queue in one step, and the mutex is then released so that callers can go on
    // queueing while the disk is busy.
    batch.swap(queue_);
    lock.unlock();
    if (!bypassed_) {
      std::lock_guard write_lock(write_mu_);
      if (auto written = write_batch(batch); !written) {
        trouble(written.error());
      }
    }
    lock.lock();
    // Counted even if the batch failed or was skipped because the store is off; otherwise flush
    // would wait out its full limit.
    settled_ += batch.size();
    written_cv_.notify_all();
  }
}

// Writes the batch as one transaction: the first failure rolls back the whole batch, evictions
// included. The caller must hold write_mu_.
Result<void> TranslationStore::write_batch(std::deque<Pending>& batch) {
  sqlite3* db = writer_->db;
  // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
  // not halfway through the batch.
  if (auto begun = exec(db, "BEGIN IMMEDIATE", "write"); !begun) {
    return begun;
  }
  std::int64_t now = now_microseconds();
  Result<void> written;
  for (const Pending& pending : batch) {
    // Gives each entry its own time: a batch begun at 1000 stores 1001, 1002, 1003, so eviction
    // can tell which is older.
    ++now;
    const std::string key = scoped(pending.key);
    if (pending.value) {
      Statement& put = writer_->put;
      put.bind(1, key);
      put.bind(2, pending.value->translation);
      put.bind(3, pending.value->model);
      put.bind(4, now);
      written = put.run(db, "write");
      // Evicted as it grows, so that a large batch never carries the file past its cap.
      if (auto evicted = written ? evict(*writer_) : Result<std::int64_t>(0); !evicted) {
        written = fail(evicted.error());
      }
    } else {
      Statement& touch = writer_->touch;
      touch.bind(1, key);
      touch.bind(2, now);
      written = touch.run(db, "write");
    }
    if (!written) {
      break;
    }
  }
  if (!written) {
    static_cast<void>(exec(db, "ROLLBACK", "write"));
    return written;
  }
  return exec(db, "COMMIT", "write");
}

// Deletes the oldest entries, at most max_rows of them, and returns how many went. It opens no
// transaction itself: both callers run it inside theirs, so their rollback undoes it. At or below
// the cap it does nothing.
Result<std::int64_t> TranslationStore::evict(Connection& connection, std::int64_t max_rows) {
  struct Usage {
    std::int64_t bytes = 0;
    std::int64_t entries = 0;
  };
  auto usage = [&]() -> Result<Usage> {
    Statement& read = connection.usage;
    const int rc = sqlite3_step(read.get());
    const Usage now = rc == SQLITE_ROW ? Usage{read.integer(0), read.integer(1)} : Usage{};
    sqlite3_reset(read.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return fail(sql_error(connection.db, rc, "read the store's size"));
    }
    return now;
  };
  auto used = usage();
  if (!used) {
    return fail(used.error());
  }
  if (used->bytes <= options_.max_bytes) {
    return std::int64_t{0};
  }
  // Down to nine tenths of the cap, so that eviction runs once per many new entries:
  // as many of the oldest entries as that takes on average, then more if need be.
  const std::int64_t goal = options_.max_bytes / 10 * 9;
  std::int64_t removed = 0;
  while (used->bytes > goal && used->entries > 0 && removed < max_rows) {
    // With 1000400 bytes in 1000 entries the average is 1000, and the excess of 100400 rounds up
    // to 101 rows. The loop measures again afterwards, because old entries may be smaller than
    // average.
    const std::int64_t average = std::max<std::int64_t>(1, used->bytes / used->entries);
    connection.evict.bind(
        1, std::min((used->bytes - goal + average - 1) / average, max_rows - removed));
    if (auto ran = connection.evict.run(connection.db, "evict"); !ran) {
      return fail(ran.error());
    }
    // Counts the rows the DELETE itself removed, not the updates its trigger made to usage.
    const int changed = sqlite3_changes(connection.db);
    removed += changed;
    // Without this, a usage total that disagrees with the table would keep the loop running
    // forever.
    if (changed == 0) {
      break;
    }
    used = usage();
    if (!used) {
      return fail(used.error());
    }
  }
  return removed;
}

Result<TranslationStore::Summary> TranslationStore::summarize(bool check_integrity) {
  flush(kCloseLimit);
  std::lock_guard lock(write_mu_);
  sqlite3* db = writer_->db;
  Summary summary;
  // Pairs each query with a reference into summary, so the loop below fills the fields directly.
  struct Field {
    const char* sql;
    std::int64_t& out;
  };
  const Field fields[] = {
      {"SELECT count(*) FROM translations", summary.entries},
      {"SELECT bytes FROM usage WHERE id = 1", summary.bytes},
      {"SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
       summary.file_bytes},
      {"SELECT coalesce(min(last_used), 0) FROM translations", summary.oldest_use},
      {"SELECT coalesce(max(last_used), 0) FROM translations", summary.newest_use},
  };
  for (const Field& field : fields) {
    auto value = query_integer(db, field.sql);
    if (!value) {
      return fail(value.error());
    }
    field.out = *value;
  }
  // From microseconds to whole seconds: 5250000 becomes 5. An empty table gives 0 for both,
  // through coalesce.
  summary.oldest_use /= 1000000;
  summary.newest_use /= 1000000;
  if (check_integrity) {
    Statement check;
    if (auto prepared = check.prepare(db, "PRAGMA quick_check(1)"); !prepared) {
      return fail(prepared.error());
    }
    // Problems the check finds come back as a row of text, not as a failed step, so a damaged
    // store can still yield a summary; integrity then holds the first problem, or "ok".
    const int rc = sqlite3_step(check.get());
    if (rc != SQLITE_ROW) {
      return fail(sql_error(db, rc, "check the store"));
    }
    summary.integrity = check.text(0);
  }
  return summary;
}

Result<std::int64_t> TranslationStore::clear() {
  flush(kCloseLimit);
  std::lock_guard lock(write_mu_);
  sqlite3* db = writer_->db;
  // Freed pages are overwritten, so that the lines are gone from the file too.
  if (auto secure = exec(db, "PRAGMA secure_delete=ON", "clear the store"); !secure) {
    return fail(secure.error());
  }
  // In short transactions, so that other processes' writes wait at most a moment
  // between them (never long enough to give up).
  std::int64_t count = 0;
  // Each DELETE commits by itself, so a failure partway keeps what was already removed. The loop
  // ends on a round that finds nothing: 2500 entries at 1000 a round take 1000, 1000, 500 and 0.
  // The delete trigger lowers the usage total along the way.
  for (;;) {
    if (auto removed = exec(db,
                            strformat("DELETE FROM translations WHERE id IN (SELECT id FROM "
                                      "translations LIMIT %lld)",
                                      static_cast<long long>(kRowsPerTransaction)),
                            "clear the store");
        !removed) {
      return fail(removed.error());
    }
    const int changed = sqlite3_changes(db);
    count += changed;
    if (changed == 0) {
      break;
    }
  }
  compact(db);
  return count;
}

void TranslationStore::compact(sqlite3* db) {
  // Gives the space back; another process reading the store keeps it from happening,
  // which leaves the file its size (its pages free for new entries).
  static_cast<void>(exec(db, "VACUUM", "compact the store"));
  // In write-ahead mode the compacted pages land in the log first; the checkpoint moves them into
  // the main file, which can shrink only then, and cuts the log to zero length. Both steps need
  // the caller's transaction to be finished.
  static_cast<void>(exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", "compact the store"));
}

// Brings the store under its cap at once, for instance after the limit was lowered, instead of
// waiting for the next write to do it.
Result<std::int64_t> TranslationStore::trim() {
  flush(kCloseLimit);
  std::lock_guard lock(write_mu_);
  sqlite3* db = writer_->db;
  // In short transactions, as Clear.
  std::int64_t total = 0;
  for (;;) {
    if (auto begun = exec(db, "BEGIN IMMEDIATE", "trim the store"); !begun) {
      return fail(begun.error());
    }
    auto removed = evict(*writer_, kRowsPerTransaction);
    if (!removed) {
      static_cast<void>(exec(db, "ROLLBACK", "trim the store"));
      return removed;
    }
    if (auto committed = exec(db, "COMMIT", "trim the store"); !committed) {
      return fail(committed.error());
    }
    total += *removed;
    // A round that removed fewer rows than it was allowed had no more to do; a full one may have
    // been stopped by the row limit, so another follows.
    if (*removed < kRowsPerTransaction) {
      break;
    }
  }
  // Rewriting the whole file is costly, so it is done only when entries were removed.
  if (total > 0) {
    compact(db);
  }
  return total;
}

std::string store_path() {
  return join_path({config::AppDataDir(), "translations.db"});
}

std::string settings_path() {
  return join_path({config::AppDataDir(), "translation-store.json"});
}

// A missing file means the default settings, while one that is unreadable, malformed or out of
// range is an error, so a broken limit is not quietly replaced by the default. At most 64 KiB is
// read.
Result<StoreSettings> read_store_settings() {
  auto text = platform::read_regular_file(settings_path(), 64 << 10);
  if (!text) {
    if (text.error().is(ErrorKind::not_found)) {
      return StoreSettings{};
    }
    return fail(Error::wrap("translation-store.json cannot be read", text.error()));
  }
  auto damaged = [](const Error& why) {
    return fail(Error::wrap(
        "translation-store.json is damaged (kestrova cache limit MB writes it afresh)", why));
  };
  auto parsed = parse_json(*text);
  if (!parsed) {
    return damaged(parsed.error());
  }
  if (!parsed->is_object()) {
    return damaged(json_record_error(*parsed, "translation store settings"));
  }
  StoreSettings settings;
  if (auto read = RecordReader(*parsed).read("maxMegabytes", settings.max_megabytes).error();
      !read) {
    return damaged(read.error());
  }
  if (settings.max_megabytes < 0 || settings.max_megabytes > StoreSettings::kMaxMegabytes) {
    return damaged(Error(strformat("maxMegabytes must be 0 to %lld",
                                   static_cast<long long>(StoreSettings::kMaxMegabytes))));
  }
  return settings;
}

// The range is checked on reading, not here, so a caller must pass 0 to kMaxMegabytes or the next
// read calls the file damaged.
Result<void> save_store_settings(const StoreSettings& settings) {
  JsonWriter out(2);
  out.begin_object().field("maxMegabytes", settings.max_megabytes).end_object();
  if (auto made = platform::create_directories(config::AppDataDir()); !made) {
    return made;
  }
  return platform::write_file_atomically(settings_path(), out.str() + "\n", 0600, ".tmp");
}

// A null result means translating without a store. A limit of 0 gives it silently, as that is how
// the store is switched off; failed settings or a failed open are reported first.
std::shared_ptr<TranslationStore> open_configured_store(std::string scope,
                                                        std::function<void(const Error&)> report) {
  auto settings = read_store_settings();
  if (!settings) {
    if (report) {
      report(settings.error());
    }
    return nullptr;
  }
  if (settings->max_megabytes == 0) {
    return nullptr;
  }
  const std::string path = store_path();
  // Megabytes are decimal here: 500 becomes 500000000 bytes. The callback is copied, not moved,
  // because it is needed again if the open fails.
  auto store = TranslationStore::open({.path = path,
                                       .max_bytes = settings->max_megabytes * 1000000,
                                       .scope = std::move(scope),
                                       .report = report});
  if (!store) {
    if (report) {
      report(Error::wrap("the translation store " + path +
                             " cannot be used; translating without it (kestrova cache clear "
                             "starts it afresh)",
                         store.error()));
    }
    return nullptr;
  }
  return std::move(*store);
}

// An error without a code counts as not damaged. True also covers a path that is not a regular
// file.
bool is_store_damaged(const Error& error) {
  const Error* coded = error.find(ErrorKind::coded);
  return coded != nullptr && coded->code() == kDamaged;
}

// Removes the database with the log and shared-memory files SQLite keeps beside it, since a
// leftover log does not belong to a new database. The first failure stops it, leaving later files
// in place.
Result<bool> remove_store_files(const std::string& path) {
  bool removed = false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto gone = platform::remove_path(path + suffix);
    if (!gone) {
      return fail(gone.error());
    }
    // Only the empty suffix, the database itself, decides the result; removing a stray log alone
    // returns false.
    removed = removed || (*gone && *suffix == '\0');
  }
  return removed;
}

}  // namespace kestrova::translations
