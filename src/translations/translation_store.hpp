// Translations kept on disk: one SQLite file in the data folder ("translations.db"),
// shared by every Kestrova process at once (the native host of each browser, serve,
// translate). Each entry is keyed like the session cache (the digest of model, prompt
// format, context lines and current text) and holds the cleaned translation, the model
// that made it and when it was last used. The store is bounded: past its cap the least
// recently used entries go.
//
// The store never fails a translation. Reads run on the caller's thread with a short
// wait for a lock; writes (new entries and the use of old ones) are queued for one
// writer thread that commits them in batches, off the request path. A store that turns
// out damaged (or is not a SQLite file) is reported once and bypassed from then on; a
// store locked past the wait is reported once and skipped for that read or batch.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/context.hpp"
#include "util/error.hpp"

struct sqlite3;  // a SQLite connection

namespace kestrova::translations {

// The cap people set, in megabytes (1,000,000 bytes); 0 turns the store off.
struct StoreSettings {
  static constexpr std::int64_t kDefaultMegabytes = 64;
  static constexpr std::int64_t kMaxMegabytes = 100000;
  std::int64_t max_megabytes = kDefaultMegabytes;
};

// "<data folder>/translations.db" and "<data folder>/translation-store.json".
std::string store_path();
std::string settings_path();
// The saved settings, the defaults when none are saved; an error when the file is
// damaged ("translation-store.json is damaged: ...").
Result<StoreSettings> read_store_settings();
Result<void> save_store_settings(const StoreSettings& settings);

struct StoredTranslation {
  std::string translation;
  std::string model;
};

class TranslationStore {
 public:
  struct Options {
    std::string path;
    std::int64_t max_bytes = StoreSettings::kDefaultMegabytes * 1000000;
    // Entries of different scopes never meet: the fake backend's answers are kept
    // apart from a model's.
    std::string scope;
    // Told once about a damaged store and once about a locked one, on the thread that
    // met it.
    std::function<void(const Error&)> report;
    // A use is written when the entry's last one is older than this: the order of
    // eviction is kept to this precision without a write per hit.
    Duration use_resolution = std::chrono::seconds(60);
  };

  // Opens the store, creating it (readable by its owner only) when missing. Fails when
  // the file cannot be opened as a store: a link, not a SQLite file, damaged, locked.
  static Result<std::shared_ptr<TranslationStore>> open(Options options);
  // Writes what is queued (within kCloseLimit), then closes.
  ~TranslationStore();
  TranslationStore(const TranslationStore&) = delete;
  TranslationStore& operator=(const TranslationStore&) = delete;

  // The stored translation of `key`, or nothing (a miss, or a store bypassed).
  std::optional<StoredTranslation> find(std::string_view key);
  // Queues a new translation; dropped when the queue is full (kMaxQueued), unless
  // wait_when_full gave its caller a time to wait for room.
  void remember(std::string_view key, StoredTranslation value);
  // For a run whose every translation should be kept (a whole file): a full queue makes
  // Remember wait up to `limit` for the writer, instead of dropping the entry.
  void wait_when_full(Duration limit);
  // Waits until everything queued before the call has been written or given up; false
  // when `limit` passed first.
  bool flush(Duration limit);
  // Whether the store is bypassed (it turned out damaged).
  bool bypassed() const;

  struct Summary {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;       // what the entries take, as the cap counts it
    std::int64_t file_bytes = 0;  // the file's pages
    std::int64_t oldest_use = 0;  // seconds since 1970; 0 when empty
    std::int64_t newest_use = 0;
    std::string integrity;  // "ok", or SQLite's first complaint; empty unless checked
  };
  Result<Summary> summarize(bool check_integrity);
  // Removes every entry (of every scope) and gives the space back where no other
  // process holds the file open; the number removed.
  Result<std::int64_t> clear();
  // Evicts least recently used entries until the store is within its cap; the number
  // removed.
  Result<std::int64_t> trim();

  static constexpr std::size_t kMaxQueued = 4096;
  // Entries removed per transaction by Clear and Trim.
  static constexpr std::int64_t kRowsPerTransaction = 2000;
  static constexpr std::size_t kMaxKeyBytes = 256;
  static constexpr std::size_t kMaxTranslationBytes = 16384;
  static constexpr Duration kReadWait = std::chrono::milliseconds(20);
  static constexpr Duration kWriteWait = std::chrono::seconds(2);
  static constexpr Duration kCloseLimit = std::chrono::seconds(5);

 private:
  struct Connection;
  struct Pending {
    std::string key;
    std::optional<StoredTranslation> value;  // nothing: only the use is recorded
  };
  explicit TranslationStore(Options options);
  Result<void> open_connections();
  // Creates the tables of a new store; nothing for one made before.
  Result<void> set_up(sqlite3* db);
  std::string scoped(std::string_view key) const;
  void queue(Pending pending);
  void write_loop();
  Result<void> write_batch(std::deque<Pending>& batch);
  // Evicts down to nine tenths of the cap, at most `max_rows` entries.
  Result<std::int64_t> evict(Connection& connection,
                             std::int64_t max_rows = std::numeric_limits<std::int64_t>::max());
  // VACUUM and a checkpoint: the file gives back what entries left (when nobody reads).
  void compact(sqlite3* db);
  // Reports the failure once for its kind and bypasses the store when it is damaged.
  void trouble(const Error& error);

  const Options options_;
  std::unique_ptr<Connection> reader_;  // guarded by read_mu_
  std::unique_ptr<Connection> writer_;  // the writer thread's, and the management calls'
  std::mutex read_mu_;
  std::mutex write_mu_;  // guards writer_ between the thread and management calls

  std::mutex queue_mu_;  // guards the queue, the counters and stopping_
  std::condition_variable queue_cv_;
  std::condition_variable written_cv_;
  std::deque<Pending> queue_;
  std::uint64_t queued_ = 0;   // entries ever queued (dropped ones included)
  std::uint64_t settled_ = 0;  // of those, written or given up
  bool stopping_ = false;
  Duration full_wait_{0};  // guarded by queue_mu_

  std::atomic<bool> bypassed_{false};
  std::atomic<bool> reported_damage_{false};
  std::atomic<bool> reported_lock_{false};
  std::thread writer_thread_;
};

// The store the front doors share, as the settings say: nothing when it is turned off,
// or when it cannot be opened (told to `report`, once).
std::shared_ptr<TranslationStore> open_configured_store(std::string scope,
                                                        std::function<void(const Error&)> report);
// Removes the store's files (the store, its write-ahead log and shared-memory index);
// whether there was a store. For a store that cannot be opened any more.
Result<bool> remove_store_files(const std::string& path);
// Whether an error of the store says that the file is damaged (not full, not locked).
bool is_store_damaged(const Error& error);

}  // namespace kestrova::translations
