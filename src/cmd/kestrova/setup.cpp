// `kestrova install` (and `install-native-host`) and `kestrova setup`: connecting a
// browser to Kestrova, and preparing a machine in one run (runtime, then browser).
#include "cmd/kestrova/setup.hpp"

#include <iostream>
#include "cmd/kestrova/model_commands.hpp"
#include "cmd/kestrova/runtime_command.hpp"

#include "config/version.hpp"
#include "diagnostics/readiness.hpp"
#include "model/recommended.hpp"
#include "nativehost/install.hpp"
#include "platform/platform.hpp"
#include "runtime/backend.hpp"
#include "store/model_files.hpp"
#include "store/model_store.hpp"
#include "store/translator_choice.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

// Never fails, so messages can use it freely: a blank or unrecognised name comes back exactly as
// it was given.
std::string displayBrowserName(std::string_view browser) {
  if (trim_space(browser).empty()) {
    return std::string(browser);
  }
  auto parsed = nativehost::parse_browser(browser);
  return parsed ? std::string(nativehost::display_name(*parsed)) : std::string(browser);
}

// Shared by the install command and by setup, which passes its choices as command-line arguments
// so that both go through the same flags and defaults. Setup turns `next_step` off because it
// prints a closing hint of its own after the model step.
Result<void> installWithNextStep(const Args& args, bool next_step) {
  FlagSet flags("install");
  const std::string& browser =
      flags.add_string("browser", "chrome", "browser to connect: chrome, chromium, edge");
  const std::string& extension_id =
      flags.add_string("extension-id", "",
                       "extension ID allowed to connect (default: keep the ones installed, or "
                       "the Kestrova extension)");
  const std::string& path =
      flags.add_string("path", "", "helper binary path; defaults to current executable");
  const std::string& workdir = flags.add_string("workdir", "", "working directory override");
  const std::string& home = flags.add_string("home", "", "home directory override");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // The default is chrome, so a blank value can only come from an explicit option; it is refused
  // before anything is written.
  if (trim_space(browser).empty()) {
    return fail("browser must not be empty");
  }
  // The request is filled by position and its fields are all given as strings, so a changed field
  // order would still compile while sending values to the wrong place.
  auto installed = nativehost::InstallManifest({home, browser, "", extension_id, path, workdir});
  if (!installed) {
    return fail(installed.error());
  }
  const std::string name = displayBrowserName(browser);
  ui::output() << ui::OK("\u2713 " + name + " integration installed") << '\n';
  ui::PrintBlank();
  ui::PrintRow("Config", ui::CompactPath(installed->ManifestPath));
  // Only the first origin carries the label. With two origins, the first is printed as the
  // "Origin" row and the second as a hint beneath it.
  for (std::size_t i = 0; i < installed->Manifest.AllowedOrigins.size(); ++i) {
    if (i == 0) {
      ui::PrintRow("Origin", installed->Manifest.AllowedOrigins[i]);
    } else {
      ui::PrintHint(installed->Manifest.AllowedOrigins[i]);
    }
  }
  if (next_step) {
    ui::PrintBlank();
    ui::PrintDetail("Next: reload the Kestrova extension in " + name + ".");
  }
  return {};
}

Result<void> installCommand(const Args& args) {
  return installWithNextStep(args, true);
}

namespace {

// The runtime step of setup where an installed runtime counts (Linux): the first
// discovered llama-server that answers --version is reported and nothing is
// downloaded; otherwise the runtime is downloaded, when this build can verify one.
Result<void> find_or_download_runtime(runtime::BackendMode backend) {
  // A failed discovery is not an error here: like an empty list, it leads to the download below.
  if (auto candidates = runtime::DiscoverRuntimeCandidates(backend)) {
    for (const runtime::RuntimeCandidate& candidate : *candidates) {
      // A candidate that fails the probe is passed over silently, so a broken llama-server early
      // in the list does not hide a working one after it.
      if (runtimeExecutableHealthy(candidate.Path)) {
        // A browser starts the host without this shell's PATH and variables: the host
        // finds the runtime through this record.
        if (auto recorded = runtime::record_runtime(candidate); !recorded) {
          // A working runtime that cannot be recorded ends the step with an error instead of
          // trying the next candidate.
          return fail(Error::wrap("record the runtime for the browser", recorded.error()));
        }
        ui::output() << ui::OK("\u2713 " + ascii_upper(runtime::to_string(candidate.Backend)) +
                               " runtime found")
                     << '\n';
        ui::PrintRow("File", ui::CompactPath(candidate.Path));
        return {};
      }
    }
  }
  // "auto" has to become a concrete backend first, since the word selects the bundle and also
  // completes the variable name in the error below: "cuda" gives KESTROVA_LLAMA_SERVER_CUDA.
  const std::string word(runtime::to_string(
      backend == runtime::BackendMode::automatic ? runtime::PreferredBackend() : backend));
  auto bundle = verifiable_bundle_for(word);
  Result<void> downloadable = bundle ? Result<void>() : Result<void>(fail(bundle.error()));
  if (!downloadable) {
    // At this point neither an installed nor a downloadable runtime is left, so the message names
    // the ways out: install llama-server or point to one. The hint about the distribution is added
    // for CPU only, and the bundle's error is kept as the cause.
    return fail(Error::with_cause(
        "no working llama-server was found and no runtime can be downloaded (" +
            downloadable.error().message() + "); install llama.cpp's llama-server" +
            (word == "cpu" ? " (for example from your distribution)" : "") +
            " or name it with KESTROVA_LLAMA_SERVER_" + ascii_upper(word) +
            ", then run kestrova setup again",
        downloadable.error()));
  }
  // The bundle resolved above is handed straight back, whatever backend is asked for, so the
  // release's digests are not read a second time. Capturing it by reference is enough because the
  // download finishes before this function returns.
  return runtime_download_with(
      {"--backend", word},
      [&bundle](std::string_view) -> Result<runtime::RuntimeBundle> { return *bundle; },
      console_install_options(ui::output()));
}

}  // namespace

// Runs the three steps strictly in order and stops at the first error, so the browser is not
// connected without a runtime. The steps are passed in as functions, which keeps the order and the
// messages here apart from the real work. The model step has three outcomes: an error ends setup,
// true means translation has what it needs, and false means the user still has to add a model,
// which counts as complete.
Result<void> runSetup(const std::string& browser, const std::string& extension_id,
                      const std::string& backend,
                      const std::function<Result<void>(const std::string&)>& runtime_step,
                      const std::function<Result<void>(const Args&)>& install_step,
                      const std::function<Result<bool>()>& model_step) {
  ui::output() << ui::Bold("Kestrova Setup") << "  " << ui::Dim("v" + std::string(HelperVersion))
               << "\n\n";
  int step = 0;
  const int total = 3;
  // The counter is raised inside each header call, giving 1, 2 and 3 in turn; a new step also
  // needs `total` raised.
  ui::PrintHeader(strformat("Step %d of %d \u00b7 Inference runtime", ++step, total));
  if (auto installed = runtime_step(backend); !installed) {
    return installed;
  }
  ui::PrintBlank();
  ui::PrintHeader(strformat("Step %d of %d \u00b7 %s integration", ++step, total,
                            displayBrowserName(browser).c_str()));
  Args install_args{"--browser", browser};
  // An empty ID is left out, so that install applies its own default.
  if (!extension_id.empty()) {
    install_args.insert(install_args.end(), {"--extension-id", extension_id});
  }
  if (auto installed = install_step(install_args); !installed) {
    return installed;
  }
  ui::PrintBlank();
  ui::PrintHeader(strformat("Step %d of %d \u00b7 Translation model", ++step, total));
  auto model_works = model_step();
  if (!model_works) {
    return fail(model_works.error());
  }
  ui::PrintBlank();
  ui::output() << ui::OK("\u2713 Setup complete") << '\n';
  // The closing advice depends on the model step: without a model, the command that adds one has
  // to come before reloading the extension.
  if (*model_works) {
    ui::PrintDetail("Next: reload the Kestrova extension in " + displayBrowserName(browser) +
                    ", then play a video with subtitles.");
  } else {
    ui::PrintDetail("Next: " + diagnostics::first_model_command() +
                    ", then reload the Kestrova extension in " + displayBrowserName(browser) + ".");
  }
  return {};
}

namespace {

// Asks a yes-or-no question on the terminal; an empty answer is yes.
bool ask_yes(const std::string& question) {
  // Flushed explicitly because the prompt ends without a newline and the program then waits for
  // input.
  ui::output() << question << " [Y/n] " << std::flush;
  std::string answer;
  // End of input is a no, unlike an empty line, since nobody confirmed anything. The newline
  // closes the prompt's line.
  if (!std::getline(std::cin, answer)) {
    ui::output() << '\n';
    return false;
  }
  // Case and surrounding spaces do not matter, so " YES " agrees; any other word, such as "sure",
  // counts as no.
  const std::string word = ascii_lower(trim_space(answer));
  return word.empty() || word == "y" || word == "yes";
}

}  // namespace

// Returns true when a remote server or a chosen model is in place, false when the user was offered
// a model and it was not added, and an error when adding or choosing failed. A blank `model` means
// that the user named none: a working model is then kept, otherwise the first recommended one is
// offered.
Result<bool> setup_model_step(const std::string& model) {
  auto choice = store::choose_translator({});
  // A configured remote server settles the step before `model` is looked at, because translations
  // then do not use a local model.
  if (choice && choice->remote) {
    ui::output() << ui::OK("\u2713 Translations go to " + choice->remote->backend.url) << '\n';
    ui::PrintDetail("(the server chosen with kestrova backend set)");
    return true;
  }
  // A choice that is unusable for another reason than its model still counts as working, since
  // this step can supply nothing but a model. A choice that failed altogether does not count.
  const bool works = choice && (!choice->unusable ||
                                choice->unusable->what != store::TranslatorChoice::Missing::model);
  // A model named by the user skips this return, so it is added even where another one already
  // works.
  if (works && trim_space(model).empty()) {
    ui::output() << ui::OK("\u2713 Model ready") << "  " << choice->describe() << '\n';
    return true;
  }
  auto recommended = model::recommended_models();
  // An empty list is refused here because the offer below takes the first entry without checking
  // again.
  if (!recommended || recommended->empty()) {
    return fail(recommended ? Error("no model is recommended in this build") : recommended.error());
  }
  store::AddModelRequest request;
  // Three cases fill the request: no name offers the first recommended model, a recommended name
  // takes that entry's source and name, and any other text is used as a source itself, with the
  // request's name left at its default.
  if (trim_space(model).empty()) {
    const model::RecommendedModel& offer = recommended->front();
    ui::output() << "  No model is on this machine yet. Recommended for English to Traditional "
                    "Chinese:\n";
    ui::output() << "  " << ui::Bold(offer.title) << "  "
                 << ui::Dim("(~" + format_bytes(offer.approx_bytes) + " to download, " +
                            offer.memory + ")")
                 << '\n';
    ui::PrintDetail(offer.note + "; " + offer.speed + ".");
    const std::string later =
        "kestrova model add " + offer.name + " (kestrova model recommended lists others)";
    // The question needs a terminal on both sides, one to show it and one to answer. A scripted or
    // piped run gets the command to use later and returns false, so it neither waits for input nor
    // downloads without consent.
    if (!platform::platformStdinIsTerminal() || !platform::platformStdoutIsTerminal()) {
      ui::PrintDetail("To add it: " + later);
      return false;
    }
    if (!ask_yes("  Download it now from the Hugging Face Hub?")) {
      ui::PrintDetail("Later: " + later);
      return false;
    }
    request.source = offer.source;
    request.name = offer.name;
  } else if (const model::RecommendedModel* named = model::find_recommended(*recommended, model)) {
    request.source = named->source;
    request.name = named->name;
  } else {
    request.source = std::string(trim_space(model));
  }
  auto added = add_model_to_console(request);
  if (!added) {
    return fail(added.error());
  }
  // False is not a failure: it means that the added model has not been made the choice, which the
  // block below then does explicitly.
  auto selected = select_if_nothing_works(*added);
  if (!selected) {
    return fail(selected.error());
  }
  if (!*selected) {
    // Asked for by name over a model that works: the user's choice is the new one.
    auto builtin = store::load_builtin_manifest();
    if (!builtin) {
      return fail(builtin.error());
    }
    // Selection goes by channel, the value that adding the model returned, and not by the name or
    // source in the request.
    if (auto chosen = store::ModelStore(*builtin).select(added->Channel); !chosen) {
      return fail(chosen.error());
    }
  }
  ui::output() << ui::OK("\u2713 Model added and chosen") << "  " << added->Channel << '\n';
  return true;
}

// Checks all options that can be checked cheaply, then hands the real steps to runSetup.
Result<void> setupCommand(const Args& args) {
  FlagSet flags("setup");
  const std::string& browser =
      flags.add_string("browser", "chrome", "browser to configure: chrome, chromium, edge");
  const std::string& extension_id =
      flags.add_string("extension-id", "",
                       "extension ID allowed to connect (default: keep the ones installed, or "
                       "the Kestrova extension)");
  const std::string& backend =
      flags.add_string("backend", "auto", "inference backend: auto, cpu, or cuda");
  const std::string& model = flags.add_string(
      "model", "", "model to add without asking: a recommended name or a source (hf:..., a file)");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  if (trim_space(browser).empty()) {
    return fail("browser must not be empty");
  }
  // Parsed only to refuse a bad word early; the runtime step receives the original text and parses
  // it again, so "auto" reaches it unresolved.
  auto mode = runtime::ParseBackendMode(backend);
  if (!mode) {
    return fail(mode.error());
  }
  // An unsupported browser (or an unreadable registration) fails before any download.
  if (auto checked = nativehost::CheckInstalled("", browser); !checked) {
    // Only an error matters here; what the check says about an existing installation is not used.
    return fail(checked.error());
  }
  auto runtime_step = [](const std::string& word) -> Result<void> {
    // Where installed runtimes count, one already on the machine is tried before a download.
    // Elsewhere the step is the ordinary download command, which itself stops early if its own
    // installation is healthy.
    if (runtime::platformSetupUsesInstalledRuntime()) {
      auto parsed = runtime::ParseBackendMode(word);
      if (!parsed) {
        return fail(parsed.error());
      }
      return find_or_download_runtime(*parsed);
    }
    return runtimeDownload({"--backend", word});
  };
  auto install_step = [](const Args& install_args) {
    return installWithNextStep(install_args, false);
  };
  // The model step refers to a value held by `flags`, which stays alive until runSetup has
  // returned.
  return runSetup(browser, extension_id, backend, runtime_step, install_step,
                  [&model] { return setup_model_step(model); });
}

}  // namespace kestrova::cmd
