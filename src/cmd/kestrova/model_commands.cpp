// `kestrova model download` and `kestrova model status`.
#include <atomic>
#include <iostream>
#include <memory>

#include "cmd/kestrova/app.hpp"
#include "cmd/kestrova/model_commands.hpp"
#include "model/recommended.hpp"
#include "nativehost/host.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "store/backend_setting.hpp"
#include "store/model_files.hpp"
#include "store/model_store.hpp"
#include "store/translator_choice.hpp"
#include "store/user_models.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using store::checkManagedModel;
using store::modelStateReady;

// The callbacks share the stream, the bar and the verifying flag by reference, so they must not be
// called once this function has returned. The code after the download closes whatever lines they
// left open, on success and on failure alike.
Result<void> download_model_to_console(const Context& ctx, const model::Entry& entry,
                                       const transfer::Limits& limits) {
  std::ostream& out = ui::output();
  ui::ProgressLine line(&out);
  store::DownloadEvents events;
  events.already_present = [&out](const std::string& path) {
    out << ui::OK("\u2713 Model already downloaded") << '\n';
    out << "  File: " << ui::CompactPath(path) << '\n';
  };
  events.starting = [&out](const model::Entry& started) {
    out << "  Downloading " << ui::Bold(started.Path) << "  "
        << ui::Dim("(" + format_bytes(started.SizeBytes) + ")") << '\n';
  };
  events.progress = [&line](const transfer::Progress& p) {
    line.Update(p.done, p.total, p.finished);
  };
  // Tells the code after the download that the checksum line has been started and still lacks its
  // newline. It stays false when the download ends before the check begins.
  bool verifying = false;
  // The bar has to end first, or the checksum text would land on its line. The text is left
  // without a newline so that the outcome can follow it, and flushed so that it shows while the
  // check runs.
  events.verifying = [&] {
    line.end();
    out << "  Verifying checksum..." << std::flush;
    verifying = true;
  };
  auto downloaded = store::downloadModelEntry(ctx, entry, events, limits);
  // Needed when the transfer stops before the verifying event. After a complete one this is the
  // second call, so ending a bar that has already ended must do no harm.
  line.end();
  // Success completes the open line with the check mark and "ok". Failure adds just the newline,
  // so an error printed later starts on a line of its own.
  if (verifying) {
    out << (downloaded ? " " + ui::OK("\u2713 ok") : std::string()) << '\n';
  }
  return downloaded;
}

namespace {

// The channel goes to the manifest lookup as given, even when empty; no default is filled in here.
// With closing_lines false, the summary and the hint about the next command are left out.
Result<void> modelDownloadChannel(const std::string& channel, bool closing_lines) {
  auto manifest = store::loadManifest();
  if (!manifest) {
    return fail(manifest.error());
  }
  // Points into manifest, which therefore has to stay alive until the summary has been printed.
  const model::Entry* entry = manifest->Entry(channel);
  if (entry == nullptr) {
    return fail("unknown model channel " + quote(channel));
  }
  if (auto downloaded = download_model_to_console(Context::background(), *entry); !downloaded) {
    return downloaded;
  }
  if (closing_lines) {
    ui::PrintBlank();
    ui::output() << ui::OK("\u2713 Model ready") << '\n';
    // When no managed path can be made from the entry, the catalog's own path is shown, so the
    // summary cannot turn a finished download into an error.
    ui::PrintRow("File",
                 ui::CompactPath(store::managedModelPath(entry->Path).value_or(entry->Path)));
    ui::PrintBlank();
    ui::PrintDetail("Next: kestrova install");
  }
  return {};
}

}  // namespace

Result<void> modelDownload(const Args& args) {
  FlagSet flags("model download");
  // A reference, not a copy: it is bound before parsing and read afterwards, so it shows what the
  // parser stored. A copy taken here would keep the empty default.
  const std::string& channel =
      flags.add_string("channel", "", "official model channel to download (default: stable)");
  // Parsed directly: a parse error is reported again by the entry point.
  if (auto parsed = flags.parse(args); !parsed) {
    return parsed;
  }
  return modelDownloadChannel(channel, true);
}

// The spinner's callback hands its status back through a captured local, so the check has to be
// finished when run_with_spinner returns. Both branches run the same check; they differ just in
// what the console shows.
model::Status runModelCheck(const model::Entry& entry) {
  if (!platform::platformStdoutIsTerminal() || entry.SHA256.empty()) {
    return checkManagedModel(entry);
  }
  model::Status result;
  ui::run_with_spinner(ui::output(), "checking model...",
                       [&] { result = checkManagedModel(entry); });
  return result;
}

namespace {

// What makes a model that is not ready usable: a catalog model is downloaded again,
// a user model added again.
std::string fix_command(const model::Entry& entry) {
  if (!store::is_user_channel(entry.Channel)) {
    return "kestrova model download --channel " + entry.Channel;
  }
  // An entry without a recorded source is added again from its own path.
  std::string source = entry.source.empty() ? entry.Path : entry.source;
  // Joined with && so that the shell runs the add only after the removal has succeeded.
  return "kestrova model remove " + entry.Channel + " && kestrova model add " + source;
}

// Takes two views of one model: status holds what the check found, with the full path, while
// selected is the manifest's entry, whose channel decides which command is suggested.
void printModelStatusHuman(const model::Status& status, const model::Entry& selected) {
  ui::PrintRow("Model", status.ID + "  " + ui::Dim("(" + status.Version + ")"));
  ui::PrintRow("File", ui::CompactPath(status.Path));
  bool ready = modelStateReady(status.State);
  const std::string state(model::to_string(status.State));
  ui::PrintRow("State", ready ? ui::OK("\u2713 " + state) : ui::Fail("\u2717 " + state));
  if (!status.Reason.empty()) {
    ui::PrintRow("", ui::Dim(status.Reason));
  }
  if (!ready) {
    ui::PrintBlank();
    ui::output() << ui::Bold("Fix:") << '\n';
    ui::output() << "  "
                 << (store::is_user_channel(selected.Channel) ? fix_command(selected)
                                                              : "kestrova model download")
                 << '\n';
  }
}

}  // namespace

Result<void> modelStatus(const Args& args) {
  FlagSet flags("model status");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto manifest = store::loadManifest();
  if (!manifest) {
    return fail(manifest.error());
  }
  // Kept next to the managed copy made below: the check needs the full path, while the suggested
  // command is built from the manifest's own entry.
  const model::Entry* selected = manifest->Entry(store::selectedModelChannel(*manifest));
  if (selected == nullptr) {
    return fail("selected model channel is missing from the manifest");
  }
  auto entry = store::managed_entry(*selected);
  if (!entry) {
    return fail(entry.error());
  }
  // The check runs once, before the report is chosen, so the JSON and the console text describe
  // the same result.
  model::Status status = runModelCheck(*entry);
  bool ready = modelStateReady(status.State);
  return emit_report(
      json,
      [&](JsonWriter& out) {
        out.begin_object()
            .field("id", status.ID)
            .field("version", status.Version)
            .field("path", status.Path)
            .field("state", model::to_string(status.State))
            .field("reason", status.Reason);
        // The command field is written just for a model that is not ready; readers of the JSON
        // have to treat it as optional.
        if (!ready) {
          out.field("command", fix_command(*selected));
        }
        out.end_object();
      },
      [&] { printModelStatusHuman(status, *selected); }, ready, "model is not ready", 2);
}

namespace {

// Shared by `model recommended` and by `model add` without a source. The closing hint uses the
// first model as its example, so the list needs at least one.
void print_recommended(const std::vector<model::RecommendedModel>& models) {
  ui::output() << ui::Bold("Recommended models") << "  "
               << ui::Dim("(English to Traditional Chinese, from the Hugging Face Hub)") << "\n\n";
  // The widths 14 and 9 are repeated in the rows below; change them together or the headings no
  // longer stand over their columns.
  ui::output() << "  "
               << ui::Dim(pad_right("NAME", 14) + " " + pad_right("DOWNLOAD", 9) + " " +
                          "MEMORY, SPEED")
               << '\n';
  for (const model::RecommendedModel& m : models) {
    ui::output() << "  " << ui::Bold(pad_right(m.name, 14)) << ' '
                 << pad_right("~" + format_bytes(m.approx_bytes), 9) << ' ' << m.memory << ", "
                 << m.speed << '\n';
    // Fifteen spaces are the 14 of the name column plus the one after it, so the details start
    // under DOWNLOAD.
    ui::output() << "  " << std::string(15, ' ')
                 << ui::Dim(m.title + " \u00b7 " + m.note + " \u00b7 " + m.license) << '\n';
  }
  ui::PrintBlank();
  ui::PrintDetail("Add one: kestrova model add " + models.front().name +
                  "   (or its source: " + models.front().source + ")");
}

}  // namespace

Result<void> model_recommended(const Args& args) {
  FlagSet flags("model recommended");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // Loaded before any output is begun, so a failure is returned as an error and leaves no
  // half-written JSON.
  auto models = model::recommended_models();
  if (!models) {
    return fail(models.error());
  }
  return emit_report(
      json,
      [&](JsonWriter& w) {
        w.begin_object().key("models").begin_array();
        for (const model::RecommendedModel& m : *models) {
          w.begin_object()
              .field("name", m.name)
              .field("title", m.title)
              .field("source", m.source)
              .field("approxBytes", m.approx_bytes)
              .field("memory", m.memory)
              .field("speed", m.speed)
              .field("license", m.license)
              .field("note", m.note)
              .end_object();
        }
        w.end_array().end_object();
      },
      [&] { print_recommended(*models); }, true, "");
}

Result<model::Entry> add_model_to_console(const store::AddModelRequest& request) {
  std::ostream& out = ui::output();
  ui::ProgressLine line(&out);
  store::AddModelEvents events;
  events.resolving = [&out](const std::string& reference) {
    out << "  Asking the Hub about " << ui::Bold(reference) << '\n';
  };
  events.hashing = [&out] { out << "  Computing its SHA-256..." << std::endl; };
  events.download.starting = [&out](const model::Entry& started) {
    out << "  Downloading " << ui::Bold(started.Path) << "  "
        << ui::Dim("(" + format_bytes(started.SizeBytes) + ")") << '\n';
  };
  events.download.progress = [&line](const transfer::Progress& p) {
    line.Update(p.done, p.total, p.finished);
  };
  // Ends the bar before writing below it; std::endl also flushes, so the line is visible during
  // the check.
  events.download.verifying = [&line, &out] {
    line.end();
    out << "  Verifying checksum..." << std::endl;
  };
  auto added = store::add_user_model(Context::background(), request, events);
  // Covers an add that stopped before the verifying event, which would leave the bar's line open.
  line.end();
  return added;
}

// Returns false when the current choice is left alone and true when the added model was selected;
// an error means that the selection was tried or prepared and failed.
Result<bool> select_if_nothing_works(const model::Entry& added) {
  auto choice = store::choose_translator({.allow_configured = false});
  // Three outcomes count as working or not: a usable choice works; one that is unusable for a
  // reason other than its model also counts, since another model would not help; a failed choice,
  // or one whose model is missing, does not, and the added model is selected.
  const bool working = choice && (!choice->unusable || choice->unusable->what !=
                                                           store::TranslatorChoice::Missing::model);
  if (working) {
    return false;
  }
  auto builtin = store::load_builtin_manifest();
  if (!builtin) {
    return fail(builtin.error());
  }
  store::ModelStore models(*builtin);
  if (auto selected = models.select(added.Channel); !selected) {
    return fail(selected.error());
  }
  return true;
}

// Everything that can be judged without the model, such as the number of arguments and the prompt
// format, is settled before the add starts, so a mistyped option costs no download.
Result<void> model_add(const Args& args) {
  FlagSet flags("model add");
  const std::string& name =
      flags.add_string("name", "", "name of the model (default: made from its file name)");
  const std::string& sha256 =
      flags.add_string("sha256", "", "SHA-256 of the file (required for an https:// address)");
  const std::string& prompt = flags.add_string(
      "prompt", "", "prompt format: chat (any chat model) or subtitle-v1 (default: chat)");
  auto arguments = parse_flags_and_arguments(flags, args);
  if (!arguments) {
    return fail(arguments.error());
  }
  // Needed by both paths below, as the list to print and as the table of short names, so it is
  // loaded before the arguments are looked at.
  auto recommended = model::recommended_models();
  if (!recommended) {
    return fail(recommended.error());
  }
  if (arguments->empty()) {
    // No source: the models that are worth adding.
    print_recommended(*recommended);
    return {};
  }
  if (arguments->size() != 1) {
    return fail(
        "model add takes one SOURCE: a .gguf file, an https:// address, "
        "hf:OWNER/REPO/FILE.gguf or a recommended model's name");
  }
  auto format = model::parse_prompt_format(prompt, model::PromptFormat::chat_v1);
  if (!format) {
    return fail(format.error());
  }
  store::AddModelRequest request{
      .source = arguments->front(), .name = name, .sha256 = sha256, .prompt = *format};
  // A recommended name is replaced by its source. Its name is taken over just when --name was not
  // given: `model add X --name mine` fetches X's source and keeps "mine". The prompt and the
  // digest stay as the user gave them.
  if (const model::RecommendedModel* known =
          model::find_recommended(*recommended, request.source)) {
    request.source = known->source;
    if (request.name.empty()) {
      request.name = known->name;
    }
  }
  auto added = add_model_to_console(request);
  if (!added) {
    return fail(added.error());
  }
  // A first model that works is the one used: nothing else would translate.
  auto selected = select_if_nothing_works(*added);
  // The model has been added by now, so an error from here means that choosing it failed, not the
  // add.
  if (!selected) {
    return fail(selected.error());
  }
  std::ostream& out = ui::output();
  ui::PrintBlank();
  out << ui::OK(*selected ? "\u2713 Model added and chosen" : "\u2713 Model added") << '\n';
  ui::PrintRow("Channel", added->Channel);
  ui::PrintRow("File", ui::CompactPath(added->Path));
  ui::PrintRow("Prompt", model::to_string(added->prompt()));
  ui::PrintBlank();
  // A chosen model needs no further command about models; one that was merely added still has to
  // be picked with `model use`.
  ui::PrintDetail(*selected ? "Next: reload the Kestrova extension, then play a video with "
                              "subtitles (kestrova status checks everything)"
                            : "Next: kestrova model use " + added->Channel);
  return {};
}

Result<void> model_list(const Args& args) {
  FlagSet flags("model list");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto builtin = store::load_builtin_manifest();
  if (!builtin) {
    return fail(builtin.error());
  }
  store::ModelStore models(*builtin);
  auto listed = models.list();
  if (!listed) {
    return fail(listed.error());
  }
  // A problem with the user's catalog does not fail the command. It is reported beside the models
  // that could be listed, in both output forms.
  const std::string problem = store::read_user_catalog().problem;
  return emit_report(
      json,
      [&](JsonWriter& w) {
        w.begin_object().key("models").begin_array();
        for (const store::ModelRecord& record : *listed) {
          nativehost::write_json(w, record);
        }
        w.end_array();
        // Written after the array is closed, as a sibling of "models", and left out when there is
        // no problem.
        if (!problem.empty()) {
          w.field("userCatalogProblem", problem);
        }
        w.end_object();
      },
      [&] {
        // The widths 22, 34, 10 and 11 are repeated in the rows. The two leading spaces stand over
        // the selection mark, which is a dot and a space, or two spaces for a model that is not
        // selected.
        ui::output() << "  "
                     << ui::Dim(pad_right("CHANNEL", 22) + " " + pad_right("NAME", 34) + " " +
                                pad_right("SIZE", 10) + " " + pad_right("STATE", 11) + " PROMPT")
                     << '\n';
        for (const store::ModelRecord& record : *listed) {
          const std::string mark = record.Selected ? ui::OK("\u25cf ") : "  ";
          std::string state(store::to_string(record.State));
          ui::output() << mark << pad_right(record.Channel, 22) << ' ' << pad_right(record.Name, 34)
                       << ' '
                       << pad_right(record.SizeBytes > 0 ? format_bytes(record.SizeBytes) : "-", 10)
                       << ' ' << pad_right(state, 11) << ' '
                       << ui::Dim(std::string(model::to_string(record.prompt))) << '\n';
        }
        if (!problem.empty()) {
          ui::PrintBlank();
          ui::output() << ui::Warn("! " + problem) << '\n';
        }
      },
      true, "");
}

namespace {

// The channel a model command names, and the model store it works on.
struct ChannelCommand {
  std::string channel;
  // Held by pointer, so moving the struct into and out of a Result leaves the store itself where
  // it is.
  std::unique_ptr<store::ModelStore> models;
};

// Parses before loading the manifest, so a usage error is reported first. The channel is handed on
// as typed, spaces included; callers trim it where they look it up or print it.
Result<ChannelCommand> channel_command(std::string name, const Args& args) {
  FlagSet flags(std::move(name));
  auto channel = parse_flags_and_one_argument(flags, args, "CHANNEL (see kestrova model list)");
  if (!channel) {
    return fail(channel.error());
  }
  auto builtin = store::load_builtin_manifest();
  if (!builtin) {
    return fail(builtin.error());
  }
  // The manifest is moved into the store, so builtin must not be used after this.
  return ChannelCommand{*channel, std::make_unique<store::ModelStore>(std::move(*builtin))};
}

}  // namespace

Result<void> model_use(const Args& args) {
  auto command = channel_command("model use", args);
  if (!command) {
    return fail(command.error());
  }
  // This and the store reference below point into command, which has to live until the function
  // ends.
  const std::string* channel = &command->channel;
  store::ModelStore& models = *command->models;
  if (auto selected = models.select(*channel); !selected) {
    return fail(selected.error());
  }
  ui::output() << ui::OK("\u2713 Using " + std::string(trim_space(*channel))) << '\n';
  // Just the hint depends on this: the model has been selected already. A setting that cannot be
  // read is treated like one that is not set, so it does not make the command fail.
  if (auto setting = store::read_backend_setting(); setting && *setting) {
    // The server chosen with `backend set` wins over any model.
    ui::PrintDetail("Translations still go to the server " + (*setting)->URL +
                    " (kestrova backend set); kestrova backend clear uses this model.");
  } else {
    ui::PrintDetail("The browser uses it from its next start of the helper.");
  }
  return {};
}

Result<void> model_remove(const Args& args) {
  auto command = channel_command("model remove", args);
  if (!command) {
    return fail(command.error());
  }
  const std::string* channel = &command->channel;
  store::ModelStore& models = *command->models;
  // A copy, because entry points into it and its path is still printed after the store has removed
  // the model.
  const model::Manifest catalog = models.manifest();
  const model::Entry* entry = catalog.Entry(trim_space(*channel));
  // Asked before the removal, while the entry is still in the store. For an unknown channel entry
  // is null, and the answer is left to the store's remove.
  const bool kept = entry != nullptr && store::is_referenced(*entry);
  if (entry != nullptr && !store::is_user_channel(entry->Channel)) {
    // A catalog model is its file: without one there is nothing to remove.
    auto file = store::managedModelPath(entry->Path);
    // A path that cannot be made becomes a failed stat, so one test covers both. After either
    // failure the early return is skipped and the removal goes ahead.
    auto info = file ? platform::stat_path(*file) : Result<platform::FileInfo>(fail(file.error()));
    // Removing a catalog model that is already absent counts as success, so the command can be
    // repeated.
    if (info && info->kind == platform::FileKind::missing) {
      ui::output() << ui::Dim("\u25cb " + entry->Channel +
                              " is not on this machine; nothing to remove")
                   << '\n';
      return {};
    }
  }
  if (auto removed = models.remove(*channel); !removed) {
    return fail(removed.error());
  }
  ui::output() << ui::OK("\u2713 Removed " + std::string(trim_space(*channel))) << '\n';
  if (kept) {
    ui::PrintDetail("Its file stays where it is: " + ui::CompactPath(entry->Path));
  }
  return {};
}

}  // namespace kestrova::cmd
