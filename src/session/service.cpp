/*
 * Answers translate requests from memory, from an optional store, or by a backend call that
 * identical requests share. A digest key identifies each translation; Translate looks it up, joins
 * a call in flight under that key, or starts one on a pool thread through the priority gate.
 * Callers wait in await_call and may leave early, which can demote or cancel the call, while
 * run_call publishes the result to the caches and the waiters. mu_ guards the cache, the latest
 * cues and the table of calls; where a call's waiters_mu is needed too, it is taken first.
 */
#include "session/service.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::session {

std::shared_ptr<Service> Service::NewService(
    std::shared_ptr<Translator> backend, Profile profile,
    std::shared_ptr<translations::TranslationStore> store) {
  return std::shared_ptr<Service>(
      new Service(std::move(backend), std::move(profile), std::move(store)));
}

namespace {

// A key depends on the service's profile, so a key memoized in a request is filed under the number
// of the service that computed it. Two services in one process therefore don't take each other's
// keys.
std::uint64_t next_memo_owner() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

}  // namespace

Service::Service(std::shared_ptr<Translator> backend, Profile profile,
                 std::shared_ptr<translations::TranslationStore> store)
    : backend_(std::move(backend)),
      profile_(std::move(profile)),
      store_(std::move(store)),
      memo_owner_(next_memo_owner()),
      // One kept call per slot of the server, and at least two: a llama-server started
      // without -np decodes four requests together.
      kept_limit_(static_cast<std::size_t>(std::max(2, profile_.slots))) {}

Service::~Service() {
  // Every call ends now; the pool's destructor then joins their threads.
  lifetime_.cancel();
}

HealthRecord Service::Health(const Context& ctx) {
  return backend_->Health(ctx);
}

// A digest of everything that decides a translation. Each field goes in after its
// length, so that no two different requests run together into the same bytes.
Result<std::string> Service::cacheKey(const TranslateRequest& request) const {
  // The request carries its key along once computed, so a cache lookup followed by Translate
  // hashes the text once.
  if (const std::string* known = request.memo.get(memo_owner_)) {
    return *known;
  }
  Sha256 digest;
  // Without the length, the fields "ab", "c" and "a", "bc" would both feed the bytes "abc" and
  // share a key.
  auto field = [&digest](std::string_view text) {
    const std::uint64_t size = text.size();
    char length[sizeof size];
    std::memcpy(length, &size, sizeof size);
    digest.update({length, sizeof length});
    digest.update(text);
  };
  field(profile_.ModelID);
  field(profile_.ModelVersion);
  field(request.TargetLanguage);
  field(std::string(model::to_string(profile_.PromptTemplate)));
  field(request.CurrentText);
  // The line count goes in before the lines, so the fields after the context can't be mistaken for
  // further context lines.
  field(std::to_string(request.ContextLines.size()));
  for (const std::string& line : request.ContextLines) {
    field(line);
  }
  field(std::to_string(profile_.NPredict));
  field(profile_.CachePrompt ? "1" : "0");
  auto key = digest.hex_digest();
  if (key) {
    request.memo.set(memo_owner_, *key);
  }
  return key;
}

// Call with mu_ held. Look-ahead requests and those lacking a session or cue ID don't touch the
// record, as they say nothing of what the viewer sees now.
void Service::update_latest(const TranslateRequest& request) {
  if (request.ahead || request.SessionID.empty() || request.CueID.empty()) {
    return;
  }
  LatestCue& cue = latest_[request.SessionID];  // a new session counts as sequence 0
  // A cue slightly behind the latest is taken as a late arrival and changes nothing; one further
  // back replaces it. With a latest sequence of 100 and a window of 8, say, 92 to 99 are ignored
  // and 91 is accepted. A sequence of 0 on either side means there is no order to compare, so the
  // newcomer wins.
  if (request.CueSequence == 0 || cue.sequence == 0 || request.CueSequence >= cue.sequence ||
      request.CueSequence < cue.sequence - kReorderWindow) {
    cue.id = request.CueID;
    cue.sequence = request.CueSequence;
  }
}

// Takes mu_ itself, so callers must have released it. The flag is worked out per caller when the
// answer is ready, since the session may have moved to another cue during the translation.
TranslateResult Service::applySuperseded(const TranslateRequest& request, TranslateResult result) {
  if (request.ahead || request.SessionID.empty() || request.CueID.empty()) {
    result.Superseded = false;
    return result;
  }
  std::lock_guard lock(mu_);
  const LatestCue* cue = latest_.find(request.SessionID);
  result.Superseded = cue != nullptr && cue->id != request.CueID;
  return result;
}

std::optional<TranslateResult> Service::translate_cached(const TranslateRequest& request) {
  const auto key = cacheKey(request);
  if (!key) {
    return std::nullopt;  // Translate reports it
  }
  std::unique_lock lock(mu_);
  std::optional<TranslateResult> found;
  // The entry is copied while the lock is held; the pointer refers to the cache's own entry, which
  // other threads may change after the unlock.
  if (TranslateResult* hit = cache_.find(*key)) {
    found = *hit;
  } else if (store_) {
    // stored_translation locks mu_ itself, so holding it here would deadlock; it also lets other
    // requests proceed during the store lookup.
    lock.unlock();
    found = stored_translation(*key);
    lock.lock();
  }
  if (!found) {
    return std::nullopt;
  }
  TranslateResult result = std::move(*found);
  // Recorded before applySuperseded runs, or this request would be judged against the cue before
  // it and come back superseded. A miss records nothing here: Translate does that.
  update_latest(request);
  lock.unlock();
  result.Cache = runtime::CacheUse::hit;
  result = applySuperseded(request, std::move(result));
  prefillNext(request, result);
  return result;
}

// Call without mu_, and only when store_ is set. A translation found is also put in the memory
// cache, so the next lookup can skip the store.
std::optional<TranslateResult> Service::stored_translation(const std::string& key) {
  std::optional<translations::StoredTranslation> stored = store_->find(key);
  if (!stored) {
    return std::nullopt;
  }
  TranslateResult result{.Translation = std::move(stored->translation),
                         .Cache = runtime::CacheUse::hit,
                         .Superseded = false,
                         .Model = std::move(stored->model)};
  std::lock_guard lock(mu_);
  cache_.put(key, result);
  return result;
}

void Service::prefillNext(const TranslateRequest& request, const TranslateResult& result) {
  if (!result.Superseded && !request.ahead && request.warm_next) {
    backend_->PrefillNext(request);
  }
}

void Service::observe_shared_calls(std::function<void(SharedCallEvent)> observer) {
  observer_ = std::make_shared<const Observer>(std::move(observer));
}

// Returns false when the call was already given up, and the caller must then start a new one.
// Look-ahead callers count as waiters but not as current ones, so only the first current caller
// promotes the call.
bool Service::join_call(InflightCall& call, const TranslateRequest& request) {
  bool promote;
  {
    std::lock_guard lock(call.waiters_mu);
    if (call.given_up) {
      return false;
    }
    ++call.waiters;
    promote = !request.ahead && call.current_waiters++ == 0;
  }
  if (promote) {
    gate_.promote(call.ticket, request.ends_at);  // a current cue waits for it: it runs now
  }
  return true;
}

void Service::leave_call(InflightCall& call, const TranslateRequest& request) {
  bool demote = false;
  bool give_up = false;
  {
    // The decision to give up is made under the same lock that join_call takes, so a newcomer
    // either is counted before it or sees given_up and stays away.
    std::lock_guard lock(call.waiters_mu);
    if (!request.ahead) {
      demote = --call.current_waiters == 0;
    }
    // Once done is set the result is already there, so the last caller leaving has nothing to
    // cancel.
    if (--call.waiters == 0 && !call.done.is_set()) {
      const bool running = gate_.running(call.ticket);
      std::lock_guard service_lock(mu_);
      if (running && kept_calls_ < kept_limit_) {
        ++kept_calls_;
        call.kept = true;
      } else {
        call.given_up = true;
        give_up = true;
      }
    }
  }
  if (give_up) {
    // Cancelled only after the locks are released, because cancelling can run callbacks.
    call.ctx.cancel();
  } else if (demote) {
    gate_.demote(call.ticket);
  }
  if (call.observer) {
    (*call.observer)(SharedCallEvent::left);
  }
}

Result<TranslateResult> Service::await_call(const Context& ctx,
                                            const std::shared_ptr<InflightCall>& call,
                                            const TranslateRequest& request, bool starter) {
  // wait_any gives the index of the event that fired: 0 is the call's end, anything else means
  // this caller's own context ended first.
  if (wait_any({call->done, ctx.done_event()}) != 0) {
    leave_call(*call, request);
    return fail(*ctx.err());
  }
  // Readable without a lock, since run_call writes the result before it sets done. Each caller
  // then works on its own copy, because Cache and Superseded differ between callers of one call.
  const Result<TranslateResult>& shared = *call->result;
  if (!shared) {
    return fail(shared.error());
  }
  TranslateResult result = *shared;
  result.Cache = starter ? runtime::CacheUse::miss : runtime::CacheUse::hit;
  result = applySuperseded(request, std::move(result));
  prefillNext(request, result);
  return result;
}

Result<TranslateResult> Service::Translate(const Context& ctx, const TranslateRequest& request) {
  const auto hashed = cacheKey(request);
  if (!hashed) {
    return fail(hashed.error());  // answered as internal_error
  }
  const std::string& key = *hashed;
  std::unique_lock lock(mu_);
  update_latest(request);
  std::optional<TranslateResult> found;
  if (TranslateResult* hit = cache_.find(key)) {
    // When a call for this key is in flight, the store is skipped and the request goes on to join
    // it.
    found = *hit;
  } else if (store_ && !inflight_.contains(key)) {
    lock.unlock();
    found = stored_translation(key);
    lock.lock();
  }
  if (found) {
    TranslateResult result = std::move(*found);
    result.Cache = runtime::CacheUse::hit;
    lock.unlock();
    result = applySuperseded(request, std::move(result));
    prefillNext(request, result);
    return result;
  }
  // Looked up after mu_ is retaken, so a call that another thread started during the store lookup
  // is found too.
  if (auto running = inflight_.find(key); running != inflight_.end()) {
    std::shared_ptr<InflightCall> call = running->second;
    lock.unlock();
    if (join_call(*call, request)) {
      if (call->observer) {
        (*call->observer)(SharedCallEvent::joined);
      }
      return await_call(ctx, call, request, false);
    }
    lock.lock();
  }
  // A new call (or one in place of a call that every caller has given up).
  auto call = std::make_shared<InflightCall>();
  const Clock::time_point limit = Clock::now() + kCallLimit;
  // Derived from the service's lifetime and not from the starter's context, so that the starter
  // can leave without ending the call for others. The later deadline wins: if kCallLimit were 30
  // seconds, a caller with 10 left would give the call 30, and one with 60 would give it 60.
  call->ctx = lifetime_.with_deadline(ctx.deadline() ? std::max(*ctx.deadline(), limit) : limit);
  call->observer = observer_;
  call->current_waiters = request.ahead ? 0 : 1;
  call->ticket = gate_.enter(
      request.ahead ? PriorityGate::Priority::background : PriorityGate::Priority::current,
      {.shows_at = request.shows_at, .ends_at = request.ends_at});
  // Replaces the entry if one exists, as a given-up call can still sit under this key until its
  // thread finishes.
  inflight_.insert_or_assign(key, call);
  lock.unlock();
  // The call's thread has its own copy of the request: the caller may leave first.
  if (!calls_.submit([this, call, copy = request, key] { run_call(call, copy, key); })) {
    // No thread could be started for it (a process limit, or kMaxCalls): it runs on the
    // caller's thread, and ends with the caller.
    Subscription starter_left = ctx.on_done([call] { call->ctx.cancel(); });
    run_call(call, request, key);
  }
  return await_call(ctx, call, request, true);
}

void Service::run_call(const std::shared_ptr<InflightCall>& call, const TranslateRequest& request,
                       const std::string& key) {
  // The gate may run this more than once, when a current call cuts a background attempt short, so
  // it uses the attempt's context and leaves the request unchanged.
  Result<TranslateResult> outcome = gate_.run(call->ticket, call->ctx, [&](const Context& ctx) {
    return backend_->Translate(ctx, request);
  });
  if (outcome && outcome->Translation.size() > runtime::kMaxTranslationBytes) {
    // A server that runs on (or answers with anything): never cached, stored or sent.
    outcome = fail(
        Error::with_cause(strformat("the translation is %zu bytes", outcome->Translation.size()),
                          runtime::err_translation_too_large()));
  }
  if (outcome) {
    // Caller-specific fields are reset before the answer is shared; await_call sets them for each
    // caller.
    outcome->Cache = runtime::CacheUse::miss;
    outcome->Superseded = false;
    if (store_) {
      store_->remember(key, {outcome->Translation, outcome->Model});
    }
  }
  bool kept;
  bool given_up;
  bool for_viewer;
  {
    // Held until done is set, so a leaving caller either has its departure seen here or finds the
    // call finished.
    std::lock_guard waiters(call->waiters_mu);
    kept = call->kept;
    given_up = call->given_up;
    for_viewer = call->current_waiters > 0;
    std::lock_guard lock(mu_);
    if (outcome) {
      if (for_viewer) {
        cache_.put(key, *outcome);
      } else {
        cache_.put_least_recent(key, *outcome);
      }
    }
    if (kept) {
      --kept_calls_;
    }
    call->result = outcome;
    call->done.set();
    // Erases only its own entry: a newer call may have taken the key after this one was given up,
    // and must stay joinable.
    if (auto entry = inflight_.find(key); entry != inflight_.end() && entry->second == call) {
      inflight_.erase(entry);
    }
  }
  call->ctx.cancel();  // its deadline's timer entry goes
  if (call->observer && (kept || given_up)) {
    (*call->observer)(outcome && kept ? SharedCallEvent::kept : SharedCallEvent::given_up);
  }
}

}  // namespace kestrova::session
