#include "cmd/kestrova/app.hpp"

#include <iostream>
#include <span>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "nativehost/host_log.hpp"
#include "nativehost/origin.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/backend.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

using Handler = Result<void> (*)(const Args&);

struct Command {
  std::string_view word;
  Handler handler;
};

Result<void> printUsageCommand(const Args&) {
  printUsage();
  return {};
}

// One row per command word; the usage text below is written separately because its
// rows describe invocations rather than words.
constexpr Command kCommands[] = {
    {"-h", printUsageCommand},
    {"--help", printUsageCommand},
    {"help", printUsageCommand},
    {"version", version},
    {"logs", logs},
    {"setup", setupCommand},
    {"install", installCommand},
    {"install-native-host", installCommand},
    {"uninstall", uninstallCommand},
    {"runtime", runtimeCommand},
    {"model", modelCommand},
    {"status", statusCommand},
    {"doctor", doctorCommand},
    {"benchmark", benchmarkCommand},
    {"serve", serve},
    {"native-host", nativeHost},
};

struct UsageRow {
  std::string_view text;
  std::string_view description;
};

const UsageRow kSetupRows[] = {
    {"setup [--browser ...]", "Install runtime and browser integration"},
    {"runtime download --backend ...", runtime::platformRuntimeDownloadDescription()},
    {"model download [--channel ID]", "Download an official model"},
    {"install", "Install the Chrome integration"},
    {"uninstall [--browser all]", "Remove browser integration and optionally local data"},
};

constexpr UsageRow kCommandRows[] = {
    {"benchmark --backend cpu|cuda", "Benchmark llama.cpp with a JSONL subtitle set"},
    {"serve [--model FILE]", "Serve the translation API on 127.0.0.1"},
    {"status [--json]", "Check whether Kestrova is ready"},
    {"doctor [--json] [--deep]", "Diagnose setup and inference problems"},
    {"model status [--json]", "Inspect the installed model"},
    {"logs", "Print the Native Host log path"},
    {"version", "Print helper and API versions"},
};

void printRows(std::ostream& out, std::span<const UsageRow> rows) {
  constexpr size_t kTextWidth = 32;
  for (const UsageRow& row : rows) {
    out << "  " << pad_right(row.text, kTextWidth);
    if (count_code_points(row.text) >= kTextWidth) {
      out << "  ";
    }
    out << ui::Dim(row.description) << '\n';
  }
}

}  // namespace

Args normalizeInvocation(const Args& args) {
  if (nativehost::IsBrowserInvocation(args)) {
    return {"native-host"};
  }
  return args;
}

void printUsageTo(std::ostream& out) {
  out << ui::Bold("kestrova") << "  " << ui::Dim("v" + std::string(HelperVersion)) << "\n\n";
  out << ui::Bold("Setup:") << '\n';
  printRows(out, kSetupRows);
  out << '\n';
  out << ui::Bold("Commands:") << '\n';
  printRows(out, kCommandRows);
}

void printUsage() {
  printUsageTo(ui::output());
}

Result<void> run(const Args& args) {
  if (args.empty()) {
    printUsage();
    return {};
  }
  const Args rest(args.begin() + 1, args.end());
  for (const Command& command : kCommands) {
    if (command.word == args[0]) {
      return command.handler(rest);
    }
  }
  Error unknown("unknown command: " + args[0]);
  ui::PrintError(unknown);
  std::cerr << '\n';
  printUsageTo(std::cerr);
  return fail(silentError(std::move(unknown)));
}

int entry(const Args& raw_args) {
  Args args = normalizeInvocation(raw_args);
  bool from_browser = args != raw_args;
  Result<void> result = run(args);
  std::cout.flush();
  if (result) {
    return 0;
  }
  const Error& error = result.error();
  if (error.is(ErrorKind::help_requested)) {
    return 0;
  }
  if (!error.is(ErrorKind::silent)) {
    ui::PrintError(error);
  }
  if (from_browser || (!args.empty() && args[0] == "native-host")) {
    writeNativeHostError(error);
  }
  return 1;
}

Error silentError(Error cause) {
  return Error::silent(std::move(cause));
}

Result<void> parseFlags(FlagSet& flags, const Args& args) {
  auto parsed = flags.parse(args);
  if (parsed || parsed.error().is(ErrorKind::help_requested)) {
    return parsed;
  }
  return fail(silentError(parsed.error()));
}

bool defaultFakeBackend() {
  return platform::platformGetEnvOrEmpty("KESTROVA_E2E_FAKE_BACKEND") == "1";
}

std::string defaultBackendMode() {
  const std::string value = platform::platformGetEnvOrEmpty("KESTROVA_BACKEND");
  std::string_view trimmed = trim_space(value);
  return trimmed.empty() ? "auto" : std::string(trimmed);
}

BackendFlags addBackendFlags(FlagSet& flags) {
  const bool& fake =
      flags.add_bool("fake-backend", defaultFakeBackend(), "use in-process fake backend");
  const std::string& url =
      flags.add_string("backend-url", "", "existing llama-server URL for development");
  const std::string& model =
      flags.add_string("model", "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf", "GGUF model path");
  const std::string& backend =
      flags.add_string("backend", defaultBackendMode(), "inference backend: auto, cpu, or cuda");
  return BackendFlags{fake, url, model, backend};
}

void writeNativeHostError(const Error& error) {
  (void)nativehost::AppendLogEntry(
      config::NativeHostLogPath(),
      platform::platformLocalTimeRFC3339(std::chrono::system_clock::now()), error.message());
}

Result<void> version(const Args&) {
  ui::output() << ui::Bold("kestrova " + std::string(HelperVersion)) << "  api " << APIVersion
               << '\n';
  return {};
}

Result<void> logs(const Args&) {
  ui::output() << config::NativeHostLogPath() << '\n';
  return {};
}

}  // namespace kestrova::cmd
