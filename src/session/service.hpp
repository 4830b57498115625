// The session layer in front of a translator: a result cache keyed by what decides a
// translation, one shared call for identical requests running at the same time, the
// latest cue of each subtitle track (answers that arrive after a newer cue of their
// track was requested are flagged `superseded`), and a warm-up of the next cue after
// every successful current answer.
//
// Safe for concurrent use. `mu` guards the three maps and is held only for map work
// and one comparison: never while the wrapped translator runs, while waiting for a
// shared call, or while asking for a warm-up.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/contract.hpp"

namespace kestrova::session {

using runtime::Profile;
using runtime::TranslateRequest;
using runtime::TranslateResult;
using runtime::Translator;

class Service : public Translator {
 public:
  static std::shared_ptr<Service> NewService(std::shared_ptr<Translator> backend, Profile profile);
  Service(std::shared_ptr<Translator> backend, Profile profile);

  ::kestrova::runtime::Health Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;

  // The cache key: SHA-256 (64 hexadecimal digits) of the model, prompt and output
  // settings of the profile and the request's target language, text and context.
  std::string cacheKey(const TranslateRequest& request) const;

 private:
  struct inflightCall {
    Event done;
    std::optional<Result<TranslateResult>> result;  // written before done is set
  };
  struct latestCue {
    std::string id;
    std::int64_t sequence = 0;
  };

  TranslateResult applySuperseded(const TranslateRequest& request, TranslateResult result);
  void prefillNext(bool failed, const TranslateRequest& request, const TranslateResult& result);

  std::shared_ptr<Translator> backend;
  runtime::NextPrefiller* prefiller;  // the backend's warm-up capability, if it has one
  Profile profile;
  std::mutex mu;
  std::unordered_map<std::string, TranslateResult> cache;
  std::unordered_map<std::string, std::shared_ptr<inflightCall>> inflight;
  std::unordered_map<std::string, latestCue> latest;
};

}  // namespace kestrova::session
