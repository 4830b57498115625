// The session layer in front of a translator: a result cache keyed by what decides a
// translation, one shared call for identical requests running at the same time, the
// latest cue of each subtitle track (answers that arrive after a newer cue of their
// track was requested are flagged `superseded`), a warm-up of the next cue after
// every successful current answer, and the priority of current cues over cues asked
// for ahead of playback (PriorityGate). A look-ahead answer is cached as the least
// recently used entry, so it never pushes out more than one entry that was used.
//
// A shared call runs under a context of its own, with the deadline of the request that
// started it: it is cancelled only when every caller waiting for it has gone, so one
// caller leaving never fails the others.
//
// Behind the cache, when one is given, is the translation store on disk: a cue that
// is not in the cache is looked for there before the translator runs, and every fresh
// translation is written to it (by the store's own writer thread).
//
// Safe for concurrent use. `mu_` guards the three maps and is held only for map work
// and one comparison: never while the wrapped translator runs, while waiting for a
// shared call, or while asking for a warm-up.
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

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  // A cache hit answered at once, as Translate would answer it (latest cue, superseded
  // flag, warm-up of the next cue); nothing, and nothing changed, on a miss.
  std::optional<TranslateResult> TranslateCached(const TranslateRequest& request) override;

  // Bounds of the state the service keeps: least recently used entries go first. An
  // evicted cue is translated again when it comes back; an evicted session starts over.
  static constexpr std::size_t kMaxCachedResults = 10000;
  static constexpr std::size_t kMaxSessions = 1000;

  // The cache key: SHA-256 (64 hexadecimal digits) of the model, prompt and output
  // settings of the profile and the request's target language, text and context. Kept
  // in the request (its Memo) once computed, so that it is computed once per request.
  Result<std::string> cacheKey(const TranslateRequest& request) const;
  // For tests: this service's mark in a request's Memo.
  std::uint64_t memo_owner() const { return memoOwner_; }

  // How far below a session's latest sequence a cue may arrive and still count as a
  // late neighbour (superseded); a cue further back is a new position in the track
  // (the viewer went back) and becomes the latest.
  static constexpr std::int64_t kReorderWindow = 4;

  // For tests: told when a caller starts waiting for a shared call (joined) and when a
  // caller of a shared call stops waiting before it ends (left). Set before use.
  enum class SharedCallEvent { joined, left };
  void observe_shared_calls(std::function<void(SharedCallEvent)> observer);

 private:
  Service(std::shared_ptr<Translator> backend, Profile profile,
          std::shared_ptr<translations::TranslationStore> store);

  using Observer = std::function<void(SharedCallEvent)>;
  struct inflightCall {
    Event done;
    Event promoted;  // set when a current caller joins a look-ahead call
    std::optional<Result<TranslateResult>> result;  // written before done is set
    Context ctx = Context::background();            // the call's own context
    std::shared_ptr<const Observer> observer;       // may be null
    std::mutex waitersMu;
    int waiters = 1;  // callers still waiting, the starter included; 0: cancelled
  };
  struct latestCue {
    std::string id;
    std::int64_t sequence = 0;
  };

  // Counts a caller in; false when the call has already been given up.
  static bool join_call(inflightCall& call);
  // Counts a caller out; the last one to leave cancels the call. Runs on the thread
  // that ends the caller's context, so it touches only the call.
  static void leave_call(inflightCall& call);

  // The session's latest cue after this request (under mu_).
  void update_latest(const TranslateRequest& request);
  // A translation the store on disk holds, now cached in memory too (under mu_).
  std::optional<TranslateResult> stored_translation(const std::string& key);
  TranslateResult applySuperseded(const TranslateRequest& request, TranslateResult result);
  // Asks the backend to warm the next cue after a successful, current answer.
  void prefillNext(const TranslateRequest& request, const TranslateResult& result);
  // Runs the backend for a new call: a current one at once, a look-ahead one when no
  // current call runs (again when a current call cut it short), or at once when a
  // current caller joined it meanwhile.
  Result<TranslateResult> run_call(inflightCall& call, const TranslateRequest& request);

  const std::shared_ptr<Translator> backend_;
  const Profile profile_;
  const std::shared_ptr<translations::TranslationStore> store_;  // may be null
  const std::uint64_t memoOwner_;  // this service's mark on the requests it has hashed
  std::mutex mu_;                  // guards the three maps
  LruMap<std::string, TranslateResult> cache_{kMaxCachedResults};
  std::unordered_map<std::string, std::shared_ptr<inflightCall>> inflight_;
  LruMap<std::string, latestCue> latest_{kMaxSessions};
  std::shared_ptr<const Observer> observer_;
  PriorityGate gate_;
};

}  // namespace kestrova::session
