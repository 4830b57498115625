#include "session/service.hpp"

#include "util/json.hpp"
#include "util/sha256.hpp"

namespace kestrova::session {

std::shared_ptr<Service> Service::NewService(std::shared_ptr<Translator> backend, Profile profile) {
  return std::make_shared<Service>(std::move(backend), std::move(profile));
}

Service::Service(std::shared_ptr<Translator> backend_translator, Profile p)
    : backend(std::move(backend_translator)),
      prefiller(dynamic_cast<runtime::NextPrefiller*>(backend.get())),
      profile(std::move(p)) {}

::kestrova::runtime::Health Service::Health(const Context& ctx) {
  return backend->Health(ctx);
}

std::string Service::cacheKey(const TranslateRequest& request) const {
  JsonWriter key;
  key.begin_object()
      .field("ModelID", profile.ModelID)
      .field("ModelVersion", profile.ModelVersion)
      .field("TargetLanguage", request.TargetLanguage)
      .field("PromptVersion", profile.PromptTemplate)
      .field("CurrentText", request.CurrentText)
      .field("ContextLines", request.ContextLines)
      .field("NPredict", profile.NPredict)
      .field("CachePrompt", profile.CachePrompt)
      .end_object();
  return sha256_hex(key.str());
}

TranslateResult Service::applySuperseded(const TranslateRequest& request, TranslateResult result) {
  if (request.SessionID.empty() || request.CueID.empty()) {
    return result;
  }
  std::lock_guard lock(mu);
  auto it = latest.find(request.SessionID);
  result.Superseded = it != latest.end() && it->second.id != request.CueID;
  return result;
}

void Service::prefillNext(bool failed, const TranslateRequest& request,
                          const TranslateResult& result) {
  if (failed || result.Superseded || prefiller == nullptr) {
    return;
  }
  prefiller->PrefillNext(request);
}

Result<TranslateResult> Service::Translate(const Context& ctx, const TranslateRequest& request) {
  const std::string key = cacheKey(request);
  std::unique_lock lock(mu);
  if (!request.SessionID.empty() && !request.CueID.empty()) {
    latestCue& cue = latest[request.SessionID];  // a new session counts as sequence 0
    if (request.CueSequence == 0 || cue.sequence == 0 || request.CueSequence >= cue.sequence) {
      cue.id = request.CueID;
      cue.sequence = request.CueSequence;
    }
  }
  if (auto hit = cache.find(key); hit != cache.end()) {
    TranslateResult result = hit->second;
    result.Cache = "hit";
    lock.unlock();
    result = applySuperseded(request, std::move(result));
    prefillNext(false, request, result);
    return result;
  }
  if (auto running = inflight.find(key); running != inflight.end()) {
    std::shared_ptr<inflightCall> call = running->second;
    lock.unlock();
    if (wait_any({call->done, ctx.done_event()}) != 0) {
      return fail(*ctx.err());
    }
    const Result<TranslateResult>& shared = *call->result;
    if (!shared) {
      return fail(shared.error());
    }
    TranslateResult result = *shared;
    result.Cache = "hit";
    result = applySuperseded(request, std::move(result));
    prefillNext(false, request, result);
    return result;
  }
  auto call = std::make_shared<inflightCall>();
  inflight.emplace(key, call);
  lock.unlock();

  Result<TranslateResult> outcome = backend->Translate(ctx, request);
  if (outcome) {
    outcome->Cache = "miss";
    outcome->Superseded = false;
  }
  lock.lock();
  if (outcome) {
    cache.insert_or_assign(key, *outcome);
  }
  call->result = outcome;
  call->done.set();
  inflight.erase(key);
  lock.unlock();

  if (!outcome) {
    return outcome;
  }
  TranslateResult result = applySuperseded(request, std::move(*outcome));
  prefillNext(false, request, result);
  return result;
}

}  // namespace kestrova::session
