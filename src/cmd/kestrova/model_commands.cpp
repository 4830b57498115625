// `kestrova model download` and `kestrova model status`.
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "cmd/kestrova/app.hpp"
#include "cmd/kestrova/model_commands.hpp"
#include "nativehost/host.hpp"
#include "platform/platform.hpp"
#include "store/model_files.hpp"
#include "store/model_store.hpp"
#include "store/user_models.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using store::checkManagedModel;
using store::modelStateReady;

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
  bool verifying = false;
  events.verifying = [&] {
    line.End();
    out << "  Verifying checksum..." << std::flush;
    verifying = true;
  };
  auto downloaded = store::downloadModelEntry(ctx, entry, events, limits);
  line.End();
  if (verifying) {
    out << (downloaded ? " " + ui::OK("\u2713 ok") : std::string()) << '\n';
  }
  return downloaded;
}

namespace {

Result<void> modelDownloadChannel(const std::string& channel, bool closing_lines) {
  auto manifest = store::loadManifest();
  if (!manifest) {
    return fail(manifest.error());
  }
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
  const std::string& channel =
      flags.add_string("channel", "", "official model channel to download (default: stable)");
  // Parsed directly: a parse error is reported again by the entry point.
  if (auto parsed = flags.parse(args); !parsed) {
    return parsed;
  }
  return modelDownloadChannel(channel, true);
}

namespace {

// The spinner screen shown while a checksum is computed on an interactive console.
struct modelCheckSpinner {
  static constexpr const char* kFrames[] = {"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ",
                                            "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "};
  model::Entry entry;
  model::Status result;
  bool done = false;
  std::size_t frame = 0;

  std::string View() const {
    if (done) {
      return "";
    }
    const char* glyph = frame < std::size(kFrames) ? kFrames[frame] : "(error)";
    return std::string("  ") + glyph + "  checking model...\n";
  }
};

}  // namespace

model::Status runModelCheck(const model::Entry& entry) {
  if (!platform::platformStdoutIsTerminal() || entry.SHA256.empty()) {
    return checkManagedModel(entry);
  }
  modelCheckSpinner screen{entry, {}, false, 0};
  Event finished;
  std::thread checker([&] {
    screen.result = checkManagedModel(entry);
    finished.set();
  });
  // The cursor stays visible: an interrupted check (Ctrl+C during the hash of a large
  // file) must not leave the terminal without one.
  std::ostream& out = ui::output();
  out << screen.View() << std::flush;
  while (!finished.wait_for(std::chrono::milliseconds(100))) {
    screen.frame = (screen.frame + 1) % std::size(modelCheckSpinner::kFrames);
    out << "\x1b[1A\r\x1b[2K" << screen.View() << std::flush;
  }
  checker.join();
  screen.done = true;
  out << "\x1b[1A\r\x1b[2K" << screen.View() << std::flush;
  return screen.result;
}

namespace {

// What makes a model that is not ready usable: a catalog model is downloaded again,
// a user model added again.
std::string fix_command(const model::Entry& entry) {
  if (!store::is_user_channel(entry.Channel)) {
    return "kestrova model download --channel " + entry.Channel;
  }
  std::string source = entry.Source.empty() ? entry.Path : entry.Source;
  return "kestrova model remove " + entry.Channel + " && kestrova model add " + source;
}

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
  FlagSet flags("model-status");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto manifest = store::loadManifest();
  if (!manifest) {
    return fail(manifest.error());
  }
  const model::Entry* selected = manifest->Entry(store::selectedModelChannel(*manifest));
  if (selected == nullptr) {
    return fail("selected model channel is missing from the manifest");
  }
  auto entry = store::managed_entry(*selected);
  if (!entry) {
    return fail(entry.error());
  }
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
        if (!ready) {
          out.field("command", fix_command(*selected));
        }
        out.end_object();
      },
      [&] { printModelStatusHuman(status, *selected); }, ready, "model is not ready", 2);
}

Result<void> modelAdd(const Args& args) {
  FlagSet flags("model add");
  const std::string& name =
      flags.add_string("name", "", "name of the model (default: made from its file name)");
  const std::string& sha256 =
      flags.add_string("sha256", "", "SHA-256 of the file (required for an https:// address)");
  const std::string& prompt = flags.add_string(
      "prompt", "", "prompt format: chat (any chat model) or subtitle-v1 (default: chat)");
  auto source = parse_flags_and_one_argument(
      flags, args, "SOURCE: a .gguf file, an https:// address or hf:OWNER/REPO/FILE.gguf");
  if (!source) {
    return fail(source.error());
  }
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
  events.download.verifying = [&line, &out] {
    line.End();
    out << "  Verifying checksum..." << std::endl;
  };
  auto added = store::addUserModel(
      Context::background(),
      store::AddModelRequest{.source = *source, .name = name, .sha256 = sha256, .prompt = prompt},
      events);
  line.End();
  if (!added) {
    return fail(added.error());
  }
  ui::PrintBlank();
  out << ui::OK("\u2713 Model added") << '\n';
  ui::PrintRow("Channel", added->Channel);
  ui::PrintRow("File", ui::CompactPath(added->Path));
  ui::PrintRow("Prompt", added->Prompt);
  ui::PrintBlank();
  ui::PrintDetail("Next: kestrova model use " + added->Channel);
  return {};
}

Result<void> modelList(const Args& args) {
  FlagSet flags("model list");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto builtin = store::loadBuiltinManifest();
  if (!builtin) {
    return fail(builtin.error());
  }
  store::ModelStore models(*builtin);
  auto listed = models.List();
  if (!listed) {
    return fail(listed.error());
  }
  const std::string problem = store::readUserCatalog().problem;
  return emit_report(
      json,
      [&](JsonWriter& w) {
        w.begin_object().key("models").begin_array();
        for (const store::ModelRecord& record : *listed) {
          nativehost::WriteJson(w, record);
        }
        w.end_array();
        if (!problem.empty()) {
          w.field("userCatalogProblem", problem);
        }
        w.end_object();
      },
      [&] {
        for (const store::ModelRecord& record : *listed) {
          const std::string mark = record.Selected ? ui::OK("\u25cf ") : "  ";
          std::string state(store::to_string(record.State));
          ui::output() << mark << pad_right(record.Channel, 22) << ' ' << pad_right(record.Name, 34)
                       << ' '
                       << pad_right(record.SizeBytes > 0 ? format_bytes(record.SizeBytes) : "-", 10)
                       << ' ' << pad_right(state, 11) << ' ' << ui::Dim(record.Prompt) << '\n';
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
  std::unique_ptr<store::ModelStore> models;
};

Result<ChannelCommand> channel_command(std::string name, const Args& args) {
  FlagSet flags(std::move(name));
  auto channel = parse_flags_and_one_argument(flags, args, "CHANNEL (see kestrova model list)");
  if (!channel) {
    return fail(channel.error());
  }
  auto builtin = store::loadBuiltinManifest();
  if (!builtin) {
    return fail(builtin.error());
  }
  return ChannelCommand{*channel, std::make_unique<store::ModelStore>(std::move(*builtin))};
}

}  // namespace

Result<void> modelUse(const Args& args) {
  auto command = channel_command("model use", args);
  if (!command) {
    return fail(command.error());
  }
  const std::string* channel = &command->channel;
  store::ModelStore& models = *command->models;
  if (auto selected = models.Select(*channel); !selected) {
    return fail(selected.error());
  }
  ui::output() << ui::OK("\u2713 Using " + *channel) << '\n';
  ui::PrintDetail("The browser uses it from its next start of the helper.");
  return {};
}

Result<void> modelRemove(const Args& args) {
  auto command = channel_command("model remove", args);
  if (!command) {
    return fail(command.error());
  }
  const std::string* channel = &command->channel;
  store::ModelStore& models = *command->models;
  const model::Manifest catalog = models.manifest();
  const model::Entry* entry = catalog.Entry(trim_space(*channel));
  const bool kept = entry != nullptr && store::is_referenced(*entry);
  if (auto removed = models.Remove(*channel); !removed) {
    return fail(removed.error());
  }
  ui::output() << ui::OK("\u2713 Removed " + std::string(trim_space(*channel))) << '\n';
  if (kept) {
    ui::PrintDetail("Its file stays where it is: " + ui::CompactPath(entry->Path));
  }
  return {};
}

}  // namespace kestrova::cmd
