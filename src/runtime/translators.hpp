// The in-process fake translator, and the placeholder that answers while the real
// translator is being built in the background.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/contract.hpp"

namespace kestrova::runtime {

// Answers every request with the same translation (the fake backend).
class StaticTranslator : public Translator {
 public:
  StaticTranslator(Profile p, std::string translation, bool ready)
      : profile(std::move(p)), Translation(std::move(translation)), Ready(ready) {}

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  int Calls() const;

  const Profile profile;
  const std::string Translation;
  const bool Ready;

 private:
  mutable std::mutex mu_;  // guards calls_
  int calls_ = 0;
};

// Loading until SetReady or SetError is called (exactly one of them, once): while
// loading it answers "model_loading" at once; after a failure "init_failed" with the
// build error's text; when ready it forwards to the built translator. The switch
// happens once; readers look at the built translator only after seeing `done_`.
class LoadingTranslator : public Translator {
 public:
  static std::shared_ptr<LoadingTranslator> NewLoadingTranslator(Profile profile);

  void SetReady(std::shared_ptr<Translator> translator);
  void SetError(Error error);
  bool isReady() const { return done_.is_set(); }

  HealthRecord Health(const Context& ctx) override;
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& request) override;
  void PrefillNext(const TranslateRequest& request) override;

 private:
  explicit LoadingTranslator(Profile p) : profile_(std::move(p)) {}
  HealthRecord initializationHealth(ModelStatus model_status) const;

  Event done_;
  std::shared_ptr<Translator> inner_;  // set before `done_`
  std::optional<Error> err_init_;      // set before `done_`
  const Profile profile_;
};

}  // namespace kestrova::runtime
