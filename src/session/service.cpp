#include "session/service.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "util/sha256.hpp"

namespace kestrova::session {

std::shared_ptr<Service> Service::NewService(
    std::shared_ptr<Translator> backend, Profile profile,
    std::shared_ptr<translations::TranslationStore> store) {
  return std::shared_ptr<Service>(
      new Service(std::move(backend), std::move(profile), std::move(store)));
}

namespace {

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
      memoOwner_(next_memo_owner()) {}

HealthRecord Service::Health(const Context& ctx) {
  return backend_->Health(ctx);
}

// A digest of everything that decides a translation. Each field goes in after its
// length, so that no two different requests run together into the same bytes.
Result<std::string> Service::cacheKey(const TranslateRequest& request) const {
  if (const std::string* known = request.Memo.get(memoOwner_)) {
    return *known;
  }
  Sha256 digest;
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
  field(profile_.PromptTemplate);
  field(request.CurrentText);
  field(std::to_string(request.ContextLines.size()));
  for (const std::string& line : request.ContextLines) {
    field(line);
  }
  field(std::to_string(profile_.NPredict));
  field(profile_.CachePrompt ? "1" : "0");
  auto key = digest.hex_digest();
  if (key) {
    request.Memo.set(memoOwner_, *key);
  }
  return key;
}

void Service::update_latest(const TranslateRequest& request) {
  if (request.Ahead || request.SessionID.empty() || request.CueID.empty()) {
    return;
  }
  latestCue& cue = latest_[request.SessionID];  // a new session counts as sequence 0
  if (request.CueSequence == 0 || cue.sequence == 0 || request.CueSequence >= cue.sequence ||
      request.CueSequence < cue.sequence - kReorderWindow) {
    cue.id = request.CueID;
    cue.sequence = request.CueSequence;
  }
}

TranslateResult Service::applySuperseded(const TranslateRequest& request, TranslateResult result) {
  if (request.Ahead || request.SessionID.empty() || request.CueID.empty()) {
    result.Superseded = false;
    return result;
  }
  std::lock_guard lock(mu_);
  const latestCue* cue = latest_.find(request.SessionID);
  result.Superseded = cue != nullptr && cue->id != request.CueID;
  return result;
}

std::optional<TranslateResult> Service::TranslateCached(const TranslateRequest& request) {
  const auto key = cacheKey(request);
  if (!key) {
    return std::nullopt;  // Translate reports it
  }
  std::unique_lock lock(mu_);
  std::optional<TranslateResult> found;
  if (TranslateResult* hit = cache_.find(*key)) {
    found = *hit;
  } else if (store_) {
    lock.unlock();
    found = stored_translation(*key);
    lock.lock();
  }
  if (!found) {
    return std::nullopt;
  }
  TranslateResult result = std::move(*found);
  update_latest(request);
  lock.unlock();
  result.Cache = "hit";
  result = applySuperseded(request, std::move(result));
  prefillNext(request, result);
  return result;
}

std::optional<TranslateResult> Service::stored_translation(const std::string& key) {
  std::optional<translations::StoredTranslation> stored = store_->Find(key);
  if (!stored) {
    return std::nullopt;
  }
  TranslateResult result{.Status = "ok",
                         .Translation = std::move(stored->translation),
                         .Cache = "hit",
                         .Superseded = false,
                         .Model = std::move(stored->model)};
  std::lock_guard lock(mu_);
  cache_.put(key, result);
  return result;
}

void Service::prefillNext(const TranslateRequest& request, const TranslateResult& result) {
  if (!result.Superseded && !request.Ahead && request.WarmNext) {
    backend_->PrefillNext(request);
  }
}

void Service::observe_shared_calls(std::function<void(SharedCallEvent)> observer) {
  observer_ = std::make_shared<const Observer>(std::move(observer));
}

bool Service::join_call(inflightCall& call) {
  std::lock_guard lock(call.waitersMu);
  if (call.waiters == 0) {
    return false;
  }
  ++call.waiters;
  return true;
}

void Service::leave_call(inflightCall& call) {
  bool last;
  {
    std::lock_guard lock(call.waitersMu);
    last = --call.waiters == 0;
  }
  if (last) {
    call.ctx.cancel();
  }
  if (call.observer) {
    (*call.observer)(SharedCallEvent::left);
  }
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
    found = *hit;
  } else if (store_ && !inflight_.contains(key)) {
    lock.unlock();
    found = stored_translation(key);
    lock.lock();
  }
  if (found) {
    TranslateResult result = std::move(*found);
    result.Cache = "hit";
    lock.unlock();
    result = applySuperseded(request, std::move(result));
    prefillNext(request, result);
    return result;
  }
  if (auto running = inflight_.find(key);
      running != inflight_.end() && join_call(*running->second)) {
    std::shared_ptr<inflightCall> call = running->second;
    lock.unlock();
    if (!request.Ahead) {
      call->promoted.set();  // a current cue waits for it: it runs now
    }
    if (call->observer) {
      (*call->observer)(SharedCallEvent::joined);
    }
    if (wait_any({call->done, ctx.done_event()}) != 0) {
      leave_call(*call);
      return fail(*ctx.err());
    }
    const Result<TranslateResult>& shared = *call->result;
    if (!shared) {
      return fail(shared.error());
    }
    TranslateResult result = *shared;
    result.Cache = "hit";
    result = applySuperseded(request, std::move(result));
    prefillNext(request, result);
    return result;
  }
  // A new call (or one in place of a call that every caller has given up).
  auto call = std::make_shared<inflightCall>();
  call->ctx = ctx.deadline() ? Context::background().with_deadline(*ctx.deadline())
                             : Context::background().with_cancel();
  call->observer = observer_;
  if (!request.Ahead) {
    call->promoted.set();
  }
  inflight_.insert_or_assign(key, call);
  lock.unlock();

  Result<TranslateResult> outcome;
  {
    // The starter's own end counts it out, but the call goes on for the others.
    Subscription starter_left = ctx.on_done([call] { leave_call(*call); });
    outcome = run_call(*call, request);
  }
  if (outcome) {
    outcome->Cache = "miss";
    outcome->Superseded = false;
    if (store_) {
      store_->Remember(key, {outcome->Translation, outcome->Model});
    }
  }
  lock.lock();
  if (outcome) {
    if (call->promoted.is_set()) {
      cache_.put(key, *outcome);
    } else {
      cache_.put_least_recent(key, *outcome);
    }
  }
  call->result = outcome;
  call->done.set();
  if (auto entry = inflight_.find(key); entry != inflight_.end() && entry->second == call) {
    inflight_.erase(entry);
  }
  lock.unlock();

  if (auto ended = ctx.err()) {
    return fail(*ended);  // the starter left; the others had their answer
  }
  if (!outcome) {
    return outcome;
  }
  TranslateResult result = applySuperseded(request, std::move(*outcome));
  prefillNext(request, result);
  return result;
}

Result<TranslateResult> Service::run_call(inflightCall& call, const TranslateRequest& request) {
  while (!call.promoted.is_set()) {
    auto waited = gate_.wait_for_ahead_turn(call.ctx, call.promoted);
    if (!waited) {
      return fail(waited.error());
    }
    if (waited->outcome == PriorityGate::Wait::promoted) {
      break;
    }
    PriorityGate::AheadTurn& turn = *waited->turn;
    Result<TranslateResult> outcome = backend_->Translate(turn.ctx, request);
    // Cut short by a current cue (not by its own end): it runs again when the current
    // cues are done.
    if (outcome || call.ctx.done() || !turn.preempted()) {
      return outcome;
    }
  }
  PriorityGate::CurrentTurn turn(gate_);
  return backend_->Translate(call.ctx, request);
}

}  // namespace kestrova::session
