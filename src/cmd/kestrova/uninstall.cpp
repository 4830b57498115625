// `kestrova uninstall`: disconnects browsers and, when asked twice over, deletes the
// whole data folder.
#include "cmd/kestrova/uninstall.hpp"

#include "cmd/kestrova/setup.hpp"
#include "config/paths.hpp"
#include "nativehost/install.hpp"
#include "platform/files.hpp"
#include "ui/console.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

// The trimmed, lowercased word serves only to recognise "all", so " ALL " gives the three names.
// Anything else goes to browserRegistryRoot exactly as it was typed; its answer is the name used
// and its error is passed on unchanged.
Result<std::vector<std::string>> uninstallBrowserList(std::string_view option) {
  std::string word = ascii_lower(trim_space(option));
  if (word == "all") {
    return std::vector<std::string>{"chrome", "chromium", "edge"};
  }
  auto browser = nativehost::browserRegistryRoot(option);
  if (!browser) {
    return fail(browser.error());
  }
  return std::vector<std::string>{*browser};
}

// The checks run on the cleaned path, so dots cannot hide the real target: "/data/kestrova/.."
// cleans to "/data", whose last element is not "kestrova", and is refused.
Result<void> validatePurgePath(const std::string& path) {
  Error refused("refusing to purge unsafe data path " + quote(path));
  // A data folder that is not absolute is the "." fallback (no home folder is known):
  // it names whatever folder the command runs in, never one Kestrova made.
  if (!is_absolute_path(path)) {
    return fail(refused);
  }
  auto absolute = absolute_path(path);
  if (!absolute) {
    return fail(absolute.error());
  }
  const std::string cleaned = clean_path(*absolute);
  // A root is its own parent, which is how the first half detects it. The second half accepts
  // "Kestrova" as well as "kestrova".
  if (dir_name(cleaned) == cleaned || ascii_lower(base_name(cleaned)) != "kestrova") {
    return fail(refused);
  }
  return {};
}

void printUninstallReport(const std::vector<nativehost::UninstallResult>& results,
                          const std::string& data_path, const PurgeOutcome& purge) {
  ui::output() << ui::OK("\u2713 Browser integrations removed") << '\n';
  for (const nativehost::UninstallResult& result : results) {
    // One browser's integration has three parts, and removing a single one of them is enough to
    // print "removed".
    bool removed = result.RegistrationRemoved || result.ManifestRemoved || result.LauncherRemoved;
    ui::PrintRow(displayBrowserName(result.Browser), removed ? "removed" : "not installed");
  }
  ui::PrintBlank();
  // The link case has to come before the plain one, because purged is true in both.
  if (purge.purged && !purge.kept_link_target.empty()) {
    ui::PrintRow("Data", ui::OK("\u2713 link removed"));
    ui::PrintHint(ui::CompactPath(data_path) + " was a link; what it points to was kept: " +
                  ui::CompactPath(purge.kept_link_target));
  } else if (purge.purged) {
    ui::PrintRow("Data", ui::OK("\u2713 removed"));
  } else {
    ui::PrintRow("Data", "preserved");
    ui::PrintHint(ui::CompactPath(data_path));
  }
}

// Wrong flags are refused before anything is removed. After that the browsers are disconnected
// first and the data folder goes last.
Result<void> uninstallCommand(const Args& args) {
  FlagSet flags("uninstall");
  // The flag values are held by reference and change when parseFlags runs, so they must not be
  // read before it.
  const std::string& browser =
      flags.add_string("browser", "all", "browser to disconnect: chrome, chromium, edge, or all");
  const std::string& home = flags.add_string("home", "", "home directory override");
  const bool& purge =
      flags.add_bool("purge", false, "also remove models, runtimes, logs, and settings");
  const bool& yes = flags.add_bool("yes", false, "confirm destructive data removal with --purge");
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto browsers = uninstallBrowserList(browser);
  if (!browsers) {
    return fail(browsers.error());
  }
  if (purge) {
    if (!yes) {
      return fail("--purge permanently removes Kestrova data; repeat with --yes");
    }
    // The data folder is shared: it also holds the host manifest the browsers use, so it cannot go
    // while only one of them is disconnected.
    if (ascii_lower(trim_space(browser)) != "all") {
      return fail("--purge requires --browser all");
    }
  }
  std::vector<nativehost::UninstallResult> results;
  for (const std::string& name : *browsers) {
    auto [result, failure] = nativehost::UninstallManifest(home, name, "");
    if (failure) {
      // The first failure ends the command. Browsers handled earlier in the loop are not connected
      // again, and the data folder is not reached.
      return fail(*failure);
    }
    results.push_back(result);
  }
  // Computed without --purge too, since both forms of the report name the folder.
  const std::string data_path = config::AppDataDirForHome(home);
  PurgeOutcome purged;
  if (purge) {
    if (auto safe = validatePurgePath(data_path); !safe) {
      return safe;
    }
    // A data folder that is a link: the link goes, never what it points to.
    auto info = platform::stat_path(data_path, platform::Links::no_follow);
    if (!info) {
      return fail(info.error());
    }
    if (info->kind == platform::FileKind::symlink) {
      auto target = platform::read_symlink(data_path);
      if (!target) {
        return fail(target.error());
      }
      // A relative target counts from the folder that holds the link: a link /srv/kestrova
      // pointing to "data" is reported as /srv/data.
      purged.kept_link_target =
          is_absolute_path(*target) ? *target : join_path({dir_name(data_path), *target});
    }
    if (auto removed = platform::remove_tree(data_path); !removed) {
      return removed;
    }
    // Set only after the removal succeeded, so the report cannot claim a purge that failed.
    purged.purged = true;
  }
  if (json) {
    JsonWriter out;
    out.begin_object().key("integrations").begin_array();
    for (const nativehost::UninstallResult& result : results) {
      nativehost::write_json(out, result);
    }
    out.end_array().field("dataPath", data_path).field("dataPurged", purged.purged);
    // The key appears only when a link was removed, so a reader must treat it as optional.
    out.field_unless_empty("dataKept", purged.kept_link_target);
    out.end_object();
    ui::output() << out.str() << '\n';
    return {};
  }
  printUninstallReport(results, data_path, purged);
  return {};
}

}  // namespace kestrova::cmd
