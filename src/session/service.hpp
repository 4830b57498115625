// The session layer in front of a translator: a result cache keyed by what decides a
// translation, one shared call for identical requests running at the same time, the
// latest cue of each subtitle track (answers that arrive after a newer cue of their
// track was requested are flagged `superseded`), a warm-up of the next cue after
// every successful current answer, and the priority of current cues over cues asked
// for ahead of playback (PriorityGate). An answer nobody waits for as current (a
// look-ahead one, or one whose callers left) is cached as the least recently used
// entry, so it never pushes out more than one entry that was used.
//
// A shared call runs on a thread of the service's own, under a context of its own: a
// caller whose deadline passes, or who cancels, gets its error at once, and the call
// goes on for the others. When every caller has gone, a call whose translator runs goes
// on to its end (its answer goes into the cache and the store, for a seek back or the
// next round of look-ahead) if fewer than `kept_calls()` such calls run; otherwise, or
// when it has not started (nothing is lost then), it is cancelled. Calls kept so run as
// background work, within the gate's places for it.
// Every call has a hard limit of its own (kCallLimit, or its starter's deadline when
// that is later), and the service's end cancels them all.
//
// Behind the cache, when one is given, is the translation store on disk: a cue that
// is not in the cache is looked for there before the translator runs, and every fresh
// translation is written to it (by the store's own writer thread).
//
// Safe for concurrent use. `mu_` guards the three maps and the count of kept calls and
// is held only for map work and one comparison: never while the wrapped translator
// runs, while waiting for a shared call, or while asking for a warm-up. The service
// must outlive its callers; its destructor cancels the calls and joins their threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/contract.hpp"
#include "session/priority_gate.hpp"
#include "translations/translation_store.hpp"
#include "util/lru_map.hpp"
#include "util/worker_pool.hpp"

namespace kestrova::session {

using runtime::HealthRecord;
using runtime::Profile;
using runtime::TranslateRequest;
using runtime::TranslateResult;
using runtime::Translator;

class Service : public Translator {
 public:
  static std::shared_ptr<Service> NewService(
      std::shared_ptr<Translator> backend, Profile profile,
      std::shared_ptr<translations::TranslationStore> store = nullptr);
  ~Service() override;

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  // A cache hit answered at once, as Translate would answer it (latest cue, superseded
  // flag, warm-up of the next cue); nothing, and nothing changed, on a miss.
  std::optional<TranslateResult> translate_cached(const TranslateRequest& request) override;

  // Bounds of the state the service keeps: least recently used entries go first. An
  // evicted cue is translated again when it comes back; an evicted session starts over.
  static constexpr std::size_t kMaxCachedResults = 10000;
  static constexpr std::size_t kMaxSessions = 1000;
  // The longest a call runs unless its starter allowed longer.
  static constexpr Duration kCallLimit = std::chrono::seconds(60);
  // Calls running at once on threads of the service; past it (or when no thread can be
  // started) a call runs on its caller's thread and ends when its caller leaves.
  static constexpr std::size_t kMaxCalls = 160;
  // How many calls every caller has left may run to their end at once: one per request
  // the server decodes together (the profile's slots).
  std::size_t kept_calls() const { return kept_limit_; }

  // The cache key: SHA-256 (64 hexadecimal digits) of the model, prompt and output
  // settings of the profile and the request's target language, text and context. Kept
  // in the request (its Memo) once computed, so that it is computed once per request.
  Result<std::string> cacheKey(const TranslateRequest& request) const;
  // For tests: this service's mark in a request's Memo.
  std::uint64_t memo_owner() const { return memo_owner_; }

  // How far below a session's latest sequence a cue may arrive and still count as a
  // late neighbour (superseded); a cue further back is a new position in the track
  // (the viewer went back) and becomes the latest.
  static constexpr std::int64_t kReorderWindow = 4;

  // For tests: told when a caller starts waiting for a shared call (joined), when a
  // caller of a shared call stops waiting before it ends (left), and when a call that
  // every caller left ends (kept: its answer was kept; given_up: it was cancelled).
  // Set before use.
  enum class SharedCallEvent { joined, left, kept, given_up };
  void observe_shared_calls(std::function<void(SharedCallEvent)> observer);
  // For tests: the gate that orders current and look-ahead calls.
  PriorityGate& gate() { return gate_; }

 private:
  Service(std::shared_ptr<Translator> backend, Profile profile,
          std::shared_ptr<translations::TranslationStore> store);

  using Observer = std::function<void(SharedCallEvent)>;
  struct InflightCall {
    Event done;
    std::optional<Result<TranslateResult>> result;  // written before done is set
    Context ctx = Context::background();            // the call's own context
    PriorityGate::Ticket ticket;
    std::shared_ptr<const Observer> observer;  // may be null
    std::mutex waiters_mu;                     // guards the fields below
    int waiters = 1;                           // callers still waiting, the starter included
    int current_waiters = 0;                   // of them, callers who see the line now
    bool given_up = false;                     // cancelled when every caller had left
    bool kept = false;                         // counted in kept_calls_ until it ends
  };
  struct LatestCue {
    std::string id;
    std::int64_t sequence = 0;
  };

  // Counts a caller in (a current one promotes the call); false when the call has
  // already been given up.
  bool join_call(InflightCall& call, const TranslateRequest& request);
  // Counts a caller out: the last current one demotes the call, and the last one keeps
  // it running when there is room, or else cancels it.
  void leave_call(InflightCall& call, const TranslateRequest& request);
  // Waits for the call's answer (or the caller's end) and gives it as the caller's.
  Result<TranslateResult> await_call(const Context& ctx, const std::shared_ptr<InflightCall>& call,
                                     const TranslateRequest& request, bool starter);
  // The body of a call's thread: runs the backend, then caches, stores and hands the
  // answer to every waiting caller.
  void run_call(const std::shared_ptr<InflightCall>& call, const TranslateRequest& request,
                const std::string& key);

  // The session's latest cue after this request (under mu_).
  void update_latest(const TranslateRequest& request);
  // A translation the store on disk holds, now cached in memory too (under mu_).
  std::optional<TranslateResult> stored_translation(const std::string& key);
  TranslateResult applySuperseded(const TranslateRequest& request, TranslateResult result);
  // Asks the backend to warm the next cue after a successful, current answer.
  void prefillNext(const TranslateRequest& request, const TranslateResult& result);
  const std::shared_ptr<Translator> backend_;
  const Profile profile_;
  const std::shared_ptr<translations::TranslationStore> store_;  // may be null
  const std::uint64_t memo_owner_;  // this service's mark on the requests it has hashed
  const std::size_t kept_limit_;
  const Context lifetime_ = Context::background().with_cancel();  // ended by the destructor
  std::mutex mu_;  // guards the three maps and kept_calls_
  std::size_t kept_calls_ = 0;
  LruMap<std::string, TranslateResult> cache_{kMaxCachedResults};
  std::unordered_map<std::string, std::shared_ptr<InflightCall>> inflight_;
  LruMap<std::string, LatestCue> latest_{kMaxSessions};
  std::shared_ptr<const Observer> observer_;
  PriorityGate gate_{static_cast<int>(kept_limit_)};
  // Last, so that it is destroyed first: its threads use everything above.
  WorkerPool calls_{kMaxCalls, 0, std::chrono::seconds(5)};
};

}  // namespace kestrova::session
