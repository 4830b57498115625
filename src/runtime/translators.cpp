#include "runtime/translators.hpp"

#include "config/version.hpp"

namespace kestrova::runtime {

HealthRecord StaticTranslator::Health(const Context&) {
  HealthRecord h;
  h.OK = Ready;
  h.APIVersion = std::string(APIVersion);
  h.HelperVersion = std::string(HelperVersion);
  h.Backend = BackendState{"fake", Ready, true};
  h.Model = ModelState{profile.ModelID, profile.ModelVersion,
                       Ready ? ModelStatus::ready : ModelStatus::missing};
  h.Profile = profile.Name;
  return h;
}

Result<TranslateResult> StaticTranslator::Translate(const Context&, const TranslateRequest&) {
  {
    std::lock_guard lock(mu_);
    // Counted before the readiness test, so refused calls are included.
    ++calls_;
  }
  if (!Ready) {
    return fail(err_model_not_ready());
  }
  return TranslateResult{Translation, runtime::CacheUse::miss, false, profile.ModelID};
}

int StaticTranslator::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::shared_ptr<LoadingTranslator> LoadingTranslator::NewLoadingTranslator(Profile profile) {
  return std::shared_ptr<LoadingTranslator>(new LoadingTranslator(std::move(profile)));
}

void LoadingTranslator::SetReady(std::shared_ptr<Translator> translator) {
  // Once an outcome is set, later calls to either setter are ignored. The test and the store are
  // separate steps, so the setters must not be called concurrently.
  if (done_.is_set()) {
    return;
  }
  inner_ = std::move(translator);
  done_.set();
}

void LoadingTranslator::SetError(Error error) {
  if (done_.is_set()) {
    return;
  }
  err_init_ = std::move(error);
  done_.set();
}

// Built from the profile alone, so it works while there is no inner translator.
HealthRecord LoadingTranslator::initializationHealth(ModelStatus model_status) const {
  HealthRecord h;
  h.OK = false;
  h.APIVersion = std::string(APIVersion);
  h.HelperVersion = std::string(HelperVersion);
  h.Backend = BackendState{"llama.cpp", false, true};
  h.Model = ModelState{profile_.ModelID, profile_.ModelVersion, model_status};
  h.Profile = profile_.Name;
  return h;
}

HealthRecord LoadingTranslator::Health(const Context& ctx) {
  if (!done_.is_set()) {
    auto h = initializationHealth(ModelStatus::loading);
    h.Loading = true;
    return h;
  }
  // Read only after the event was seen set; a failed build leaves inner_ null, so this test must
  // come before the forwarding call.
  if (err_init_) {
    auto h = initializationHealth(ModelStatus::error);
    h.LastError = err_init_->message();
    return h;
  }
  return inner_->Health(ctx);
}

Result<TranslateResult> LoadingTranslator::Translate(const Context& ctx,
                                                     const TranslateRequest& request) {
  if (!done_.is_set()) {
    return fail(err_model_loading());
  }
  if (err_init_) {
    return fail(err_init_failed(err_init_->message()));
  }
  return inner_->Translate(ctx, request);
}

void LoadingTranslator::PrefillNext(const TranslateRequest& request) {
  // The order matters: the error may be read only once the event is set, and the short circuit
  // ensures that.
  if (!done_.is_set() || err_init_) {
    return;
  }
  inner_->PrefillNext(request);
}

}  // namespace kestrova::runtime
