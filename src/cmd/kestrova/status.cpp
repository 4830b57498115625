/*
 * Reports whether translations can be had right now, by one of two paths that statusCommand
 * chooses between: an inspection of this machine, or the /health answer of an HTTP helper when a
 * URL is given. Both end in emit_report, which receives a JSON printer, a human printer, the
 * readiness flag and the message for the not-ready case. When statusHTTP has no usable health
 * record to print, it prints the failure itself and returns a silent error. The human printers
 * only lay out what the status or health record already decided.
 */
#include "cmd/kestrova/status.hpp"

#include "cmd/kestrova/setup.hpp"
#include "config/version.hpp"
#include "platform/platform.hpp"
#include "store/model_files.hpp"
#include "ui/console.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

using namespace std::chrono_literals;
using diagnostics::LocalStatus;

namespace {

// The mark is part of the text, so the verdict does not depend on styling alone; failed does the
// same with a cross.
std::string passed(std::string_view text) {
  return ui::OK("\u2713 " + std::string(text));
}
std::string failed(std::string_view text) {
  return ui::Fail("\u2717 " + std::string(text));
}

// Flushed at once, so the whole record is written before the caller goes on to return its error.
void write_line(const JsonWriter& out) {
  ui::output() << out.str() << '\n';
  ui::output().flush();
}

}  // namespace

// The headline follows status.Ready alone. The rows below each read their own fields and do not
// recompute it, so a new requirement has to reach Ready where the status is collected.
void printLocalStatusHuman(const diagnostics::LocalStatus& status) {
  ui::output() << ui::Bold("Kestrova") << "  "
               << (status.Ready ? passed("Ready") : failed("Needs attention")) << "\n\n";
  const std::string browser = displayBrowserName(status.NativeHost.Browser);
  // The integration needs both the native host and its launcher to be valid; one of them alone
  // gives the failed row.
  if (status.NativeHost.Valid && status.Launcher.Valid) {
    ui::PrintRow(browser, passed("integration ready"));
    ui::PrintHint(ui::CompactPath(status.NativeHost.ManifestPath));
  } else {
    ui::PrintRow(browser, failed("integration unavailable"));
    // The launcher's reason is shown only when the native host is valid and the launcher gives
    // one. With both invalid, the native host's reason is printed.
    ui::PrintHint(status.NativeHost.Valid && !status.Launcher.Reason.empty()
                      ? status.Launcher.Reason
                      : status.NativeHost.Reason);
  }
  if (status.InstalledHelper.Ready) {
    ui::PrintRow("Helper", passed("v" + status.InstalledHelper.Version + " \u00b7 API " +
                                  status.InstalledHelper.APIVersion));
    ui::PrintHint(ui::CompactPath(status.InstalledHelper.Path));
  } else {
    ui::PrintRow("Helper", failed("unavailable"));
    ui::PrintHint(status.InstalledHelper.Reason);
  }
  // A configured backend takes the place of the local runtime: its row is printed even when it is
  // unreachable, and the Runtime row is then skipped.
  if (status.Backend.configured) {
    // With no URL to show, the row is labelled with the name of the configuration file.
    const std::string server = status.Backend.URL.empty() ? "backend.json" : status.Backend.URL;
    ui::PrintRow("Backend", status.Backend.reachable ? passed(server) : failed(server));
    // A reason wins over the API and model line, even when the backend is reachable.
    if (!status.Backend.Reason.empty()) {
      ui::PrintHint(status.Backend.Reason);
    } else if (!status.Backend.Model.empty()) {
      ui::PrintHint(status.Backend.api + " \u00b7 " + status.Backend.Model);
    }
  } else if (status.Runtime.Found) {
    ui::PrintRow("Runtime", passed("llama.cpp " + status.Runtime.Backend + " available"));
    ui::PrintHint(ui::CompactPath(status.Runtime.Path));
  } else {
    ui::PrintRow("Runtime", failed("llama.cpp unavailable"));
    if (!status.Runtime.Reason.empty()) {
      ui::PrintHint(ui::CompactPath(status.Runtime.Reason));
    }
  }
  // The local model matters only without a configured backend, whose own model is hinted at above.
  if (!status.Backend.configured) {
    const bool model_ready = model::usable(status.Model.State);
    const std::string state(model::to_string(status.Model.State));
    ui::PrintRow("Model", status.Model.ID + "  " + ui::Dim(status.Model.Version) + "  " +
                              (model_ready ? passed(state) : failed(state)));
    // The mark follows model::usable, but the reason is held back only for the verified state, so
    // these are two separate tests.
    if (!status.Model.Reason.empty() && status.Model.State != model::FileState::verified) {
      ui::PrintHint(status.Model.Reason);
    }
    // Independent of the model's state: a selection problem is printed under a usable model too.
    if (!status.selection_problem.empty()) {
      ui::PrintHint(status.selection_problem);
    }
  }
  // Warned about rather than failed, and printed whichever backend is in use.
  if (!status.user_catalog_problem.empty()) {
    ui::PrintRow("Your models", ui::Warn("! left out"));
    ui::PrintHint(status.user_catalog_problem);
  }
  ui::PrintBlank();
  // The closing lines depend on Command, not on Ready: a command to run replaces the note about
  // automatic starting.
  if (!status.Command.empty()) {
    ui::output() << ui::Bold("Fix:") << '\n' << "  " << status.Command << '\n';
  } else {
    ui::output() << ui::Dim("The model starts automatically when Chrome requests a translation.")
                 << '\n';
  }
}

// health.OK decides the headline, the Helper row and the closing advice, while Backend and Model
// carry marks from their own fields. A helper that answered can therefore still be shown as
// unavailable.
void printStatusHuman(const std::string& url, const runtime::HealthRecord& health) {
  ui::output() << ui::Bold("Kestrova Service") << "  "
               << (health.OK ? passed("Ready") : failed("Needs attention")) << "\n\n";
  if (health.OK) {
    ui::PrintRow("Helper", passed("running") + "  " + ui::Dim(url));
  } else {
    ui::PrintRow("Helper", failed("unavailable"));
    if (!health.LastError.empty()) {
      ui::PrintHint(health.LastError);
    }
  }
  ui::PrintRow("API", "v" + health.APIVersion + "  \u00b7  helper " + health.HelperVersion);
  ui::PrintRow("Backend", health.Backend.Kind + "  " +
                              (health.Backend.Ready ? passed("ready") : failed("not ready")));
  // Only the ready status earns the check mark; every other one is printed by name with a cross.
  ui::PrintRow("Model", health.Model.ID + "  " + ui::Dim(health.Model.Version) + "  " +
                            (health.Model.Status == runtime::ModelStatus::ready
                                 ? passed(to_string(health.Model.Status))
                                 : failed(to_string(health.Model.Status))));
  ui::PrintRow("Profile", health.Profile);
  if (!health.OK) {
    ui::PrintBlank();
    ui::output() << ui::Bold("Next:") << '\n' << "  kestrova doctor\n";
  }
}

namespace {

// Prints the JSON error record of the --url mode; the error comes back as reported.
Error writeStatusJSONError(const std::string& code, const std::string& message,
                           const std::string& detail, const std::string& command) {
  JsonWriter out;
  out.begin_object().field("ok", false).key("error").begin_object();
  out.field("code", code).field("message", message);
  // Detail and command are left out of the record when empty, so readers of the JSON must treat
  // both as optional.
  out.field_unless_empty("detail", detail);
  out.field_unless_empty("command", command);
  out.end_object().end_object();
  write_line(out);
  // The returned error carries the message alone; the detail is only in the printed record.
  return silentError(Error(message));
}

}  // namespace

// Checks in order that the helper answers, that the status is 200 and that the body decodes. Each
// step has its own JSON error code, so scripts can tell the three failures apart.
Result<void> statusHTTP(const std::string& url, bool json) {
  std::string base = url;
  // Trailing slashes are dropped so that joining gives a single one: "host//" becomes "host", then
  // "host/health".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  // The short timeout keeps a helper that never replies from holding up the command.
  HttpClient client(HttpClientOptions{.timeout = 2s});
  auto response = client.send(Context::background(), {"GET", base + "/health", {}, ""});
  if (!response) {
    const std::string detail = response.error().message();
    if (json) {
      return fail(writeStatusJSONError("helper_unreachable", "Helper is not reachable", detail,
                                       "kestrova doctor"));
    }
    ui::output() << ui::Bold("Kestrova Service") << "  " << failed("Needs attention") << "\n\n";
    ui::PrintRow("Helper", failed("unreachable"));
    ui::PrintHint(detail);
    ui::PrintBlank();
    ui::output() << ui::Bold("Next:") << '\n' << "  kestrova doctor\n";
    return fail(silentError(Error::wrap("helper not reachable", response.error())));
  }
  // Anything but exactly 200 stops here with the body unread; a 503 becomes "helper returned HTTP
  // 503".
  if (response->status != 200) {
    const std::string detail = strformat("helper returned HTTP %d", response->status);
    if (json) {
      return fail(writeStatusJSONError("helper_http_error", "Helper returned an error", detail,
                                       "kestrova doctor"));
    }
    ui::PrintRow("Helper", failed("not ready"));
    ui::PrintHint(detail);
    return fail(silentError(Error(detail)));
  }
  // On failure the body is parsed once more, only to choose the wording: JSON that the decoder
  // refuses keeps the decoder's message, while something like an HTML page is reported as not
  // being JSON.
  auto health = runtime::decode_health(response->body);
  if (!health) {
    // A parser's own words mean nothing to a user; what is wrong with the answer does.
    const std::string detail = parse_json(response->body)
                                   ? health.error().message()
                                   : base + "/health did not answer with JSON";
    if (json) {
      return fail(writeStatusJSONError("invalid_helper_response",
                                       "Helper returned an invalid response", detail,
                                       "kestrova doctor"));
    }
    ui::output() << ui::Bold("Kestrova Service") << "  " << failed("Needs attention") << "\n\n";
    ui::PrintRow("Helper", failed("invalid response"));
    ui::PrintHint(detail);
    ui::PrintBlank();
    ui::output() << ui::Bold("Next:") << '\n' << "  kestrova doctor\n";
    return fail(silentError(Error("helper returned an invalid response: " + detail)));
  }
  // A well-formed answer with OK false is no decoding failure: it is printed in full and then
  // reported as not ready.
  return emit_report(
      json, [&](JsonWriter& out) { runtime::write_json(out, *health); },
      [&] { printStatusHuman(url, *health); }, health->OK, "helper is not ready");
}

Result<void> statusCommand(const Args& args) {
  FlagSet flags("status");
  // The flag variables are references that hold the parsed values only after parseFlags, so they
  // must not be read before it.
  const std::string& url =
      flags.add_string("url", "", "advanced: inspect an explicitly started HTTP helper URL");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  auto [browser, extension_id] = add_inspection_flags(flags);
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  // A URL of nothing but spaces counts as not given. With a real one, the browser and extension
  // flags play no part.
  if (!trim_space(url).empty()) {
    return statusHTTP(url, json);
  }
  // The version probe is handed over as a function, which leaves calling it to collectLocalStatus.
  LocalStatus status = diagnostics::collectLocalStatus(
      platform::platformHomeDir(), diagnostics::browser_to_inspect(browser), extension_id,
      diagnostics::probeHelperVersion);
  return emit_report(
      json, [&](JsonWriter& out) { write_json(out, status); },
      [&] { printLocalStatusHuman(status); }, status.Ready, "Kestrova is not ready");
}

}  // namespace kestrova::cmd
