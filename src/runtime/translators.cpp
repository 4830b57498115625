#include "runtime/translators.hpp"

#include "runtime/version.hpp"

namespace kestrova::runtime {

::kestrova::runtime::Health StaticTranslator::Health(const Context&) {
  ::kestrova::runtime::Health h;
  h.OK = Ready;
  h.APIVersion = std::string(APIVersion);
  h.HelperVersion = std::string(HelperVersion);
  h.Backend = BackendState{"fake", Ready, true};
  h.Model = ModelState{profile.ModelID, profile.ModelVersion, Ready ? "ready" : "missing"};
  h.Profile = profile.Name;
  return h;
}

Result<TranslateResult> StaticTranslator::Translate(const Context&, const TranslateRequest&) {
  {
    std::lock_guard lock(mu);
    ++calls_;
  }
  if (!Ready) {
    return fail(ErrModelNotReady());
  }
  return TranslateResult{"ok", Translation, "miss", false, profile.ModelID};
}

int StaticTranslator::Calls() const {
  std::lock_guard lock(mu);
  return calls_;
}

std::shared_ptr<LoadingTranslator> LoadingTranslator::NewLoadingTranslator(Profile profile) {
  return std::make_shared<LoadingTranslator>(std::move(profile));
}

void LoadingTranslator::SetReady(std::shared_ptr<Translator> translator) {
  if (done.is_set()) {
    return;
  }
  inner = std::move(translator);
  done.set();
}

void LoadingTranslator::SetError(Error error) {
  if (done.is_set()) {
    return;
  }
  errInit = std::move(error);
  done.set();
}

::kestrova::runtime::Health LoadingTranslator::initializationHealth(
    const std::string& model_status) const {
  ::kestrova::runtime::Health h;
  h.OK = false;
  h.APIVersion = std::string(APIVersion);
  h.HelperVersion = std::string(HelperVersion);
  h.Backend = BackendState{"llama.cpp", false, true};
  h.Model = ModelState{profile.ModelID, profile.ModelVersion, model_status};
  h.Profile = profile.Name;
  return h;
}

::kestrova::runtime::Health LoadingTranslator::Health(const Context& ctx) {
  if (!done.is_set()) {
    auto h = initializationHealth("loading");
    h.Loading = true;
    return h;
  }
  if (errInit) {
    auto h = initializationHealth("error");
    h.LastError = errInit->message();
    return h;
  }
  return inner->Health(ctx);
}

Result<TranslateResult> LoadingTranslator::Translate(const Context& ctx,
                                                     const TranslateRequest& request) {
  if (!done.is_set()) {
    return fail(ErrModelLoading());
  }
  if (errInit) {
    return fail(ErrInitFailed(errInit->message()));
  }
  return inner->Translate(ctx, request);
}

void LoadingTranslator::PrefillNext(const TranslateRequest& request) {
  if (!done.is_set() || errInit) {
    return;
  }
  if (auto* prefiller = dynamic_cast<NextPrefiller*>(inner.get())) {
    prefiller->PrefillNext(request);
  }
}

}  // namespace kestrova::runtime
