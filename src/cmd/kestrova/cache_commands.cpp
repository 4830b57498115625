// `kestrova cache show|clear|limit`: the translations kept on disk.
#include <charconv>
#include <chrono>

#include "cmd/kestrova/app.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "translations/translation_store.hpp"
#include "ui/console.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {

namespace {

using translations::StoreSettings;
using translations::TranslationStore;

// The cast makes the argument match %lld on platforms where std::int64_t is not long long.
std::string megabytes(std::int64_t count) {
  return strformat("%lld MB", static_cast<long long>(count));
}

// Takes seconds since the Unix epoch, so 0 is the first second of 1970, shown in the local time
// zone.
std::string local_time(std::int64_t seconds) {
  return platform::platformLocalTimeRFC3339(
      std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// A link at the path counts as existing, because it is looked at and not followed. A path that
// cannot be examined gives false, just as a missing one does, and callers then leave the store
// unopened.
bool store_exists(const std::string& path) {
  auto file = platform::stat_path(path, platform::Links::no_follow);
  return file && file->kind != platform::FileKind::missing;
}

// The store as it is, without creating one.
Result<std::shared_ptr<TranslationStore>> open_existing(const StoreSettings& settings) {
  // Callers check store_exists first, which is what keeps a mere query from making a store. The
  // limit counts decimal megabytes: 500 becomes 500,000,000 bytes, not 524,288,000.
  return TranslationStore::open(
      {.path = translations::store_path(), .max_bytes = settings.max_megabytes * 1000000});
}

// Empties the store (other processes may hold it open meanwhile); a store that cannot
// be read any more is removed as a whole and made anew by the next translation. What
// was done, for people.
Result<std::string> clear_store() {
  const std::string path = translations::store_path();
  // Nothing to clear is a success with its own message, so running the command twice does not
  // fail.
  if (!store_exists(path)) {
    return std::string("The translation store is empty");
  }
  // A link planted where the store's lock file goes keeps every process out of the
  // store: it goes (never followed), and is said.
  std::string removed_link;
  const std::string lock = path + ".lock";
  if (auto file = platform::stat_path(lock, platform::Links::no_follow);
      file && file->kind == platform::FileKind::symlink) {
    // Stops here if the link cannot be removed, before the store itself is touched.
    if (auto gone = platform::remove_path(lock); !gone) {
      return fail(Error::wrap("remove the link at " + lock, gone.error()));
    }
    removed_link = "; a link at " + lock + " was removed";
  }
  // Declared outside the block because the result must outlive the store. The initial failure is
  // only a placeholder, since both outcomes below overwrite it.
  Result<std::int64_t> cleared = fail("not opened");
  {
    // Settings that cannot be read fall back to the defaults, so they do not stop the user from
    // emptying the store. The block's end drops this function's hold on the store before its files
    // may be deleted further down.
    auto store = open_existing(translations::read_store_settings().value_or(StoreSettings{}));
    cleared = store ? (*store)->clear() : fail(store.error());
  }
  if (cleared) {
    return strformat("Removed %lld stored translations", static_cast<long long>(*cleared)) +
           removed_link;
  }
  // Only damage leads on to deleting the files; every other error returns here with the store left
  // in place.
  if (!translations::is_store_damaged(cleared.error())) {
    // A full disk, a store another process holds: said as it is, nothing removed.
    return fail(Error::wrap("cannot clear the translation store", cleared.error()));
  }
  if (auto removed = translations::remove_store_files(path); !removed) {
    return fail(Error::wrap("remove the damaged translation store", removed.error()));
  }
  // This is a success even though clearing failed: the damaged files are gone, and the reason for
  // removing them is kept in the message.
  return "Removed the damaged translation store (" + cleared.error().message() + ")" + removed_link;
}

}  // namespace

Result<void> cache_show(const Args& args) {
  FlagSet flags("cache show");
  // The reference is bound to storage that parseFlags fills in, so it has its final value only
  // after parsing.
  const bool& json = flags.add_bool("json", false, "output raw JSON");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto settings = translations::read_store_settings();
  if (!settings) {
    return fail(settings.error());
  }
  const std::string path = translations::store_path();
  // A limit of 0 is how the settings say that the store is off.
  const bool on = settings->max_megabytes > 0;
  // Stays as constructed when there is no store or it cannot be read, so the report below is still
  // written in full.
  TranslationStore::Summary summary;
  std::string problem;
  if (store_exists(path)) {
    auto store = open_existing(*settings);
    auto read = store ? (*store)->summarize(true) : fail(store.error());
    if (read) {
      summary = *read;
      // A store can be read and still report damage. Its figures are kept and shown next to the
      // problem.
      if (summary.integrity != "ok") {
        problem = "damaged: " + summary.integrity;
      }
    } else {
      // A failed read is recorded instead of returned, so the path, the state and the limit are
      // still reported.
      problem = read.error().message();
    }
  }
  // Both forms are drawn from the same summary. An empty problem marks the command as successful;
  // otherwise the error text at the end goes with the report.
  return emit_report(
      json,
      [&](JsonWriter& out) {
        out.begin_object()
            .field("path", path)
            .field("enabled", on)
            .field("maxMegabytes", settings->max_megabytes)
            .field("entries", summary.entries)
            .field("bytes", summary.bytes)
            .field("fileBytes", summary.file_bytes);
        // Without entries there is no first or last use, so both dates are left out instead of
        // showing a meaningless time.
        if (summary.entries > 0) {
          out.field("oldestUse", local_time(summary.oldest_use))
              .field("newestUse", local_time(summary.newest_use));
        }
        out.field_unless_empty("problem", problem).end_object();
      },
      [&] {
        ui::PrintRow("Store", ui::CompactPath(path));
        ui::PrintRow("State", on ? "on, up to " + megabytes(settings->max_megabytes)
                                 : std::string("off (kestrova cache limit MB turns it on)"));
        ui::PrintRow("Entries", std::to_string(summary.entries));
        ui::PrintRow("Size", format_bytes(summary.bytes) + " (file " +
                                 format_bytes(summary.file_bytes) + ")");
        if (summary.entries > 0) {
          ui::PrintRow("Used",
                       local_time(summary.oldest_use) + " to " + local_time(summary.newest_use));
        }
        if (!problem.empty()) {
          ui::PrintBlank();
          ui::PrintWarn("Store", problem);
          ui::PrintHint("kestrova cache clear starts it afresh");
        }
      },
      problem.empty(), "the translation store is damaged");
}

Result<void> cache_clear(const Args& args) {
  FlagSet flags("cache clear");
  if (auto parsed = parseFlags(flags, args); !parsed) {
    return parsed;
  }
  auto cleared = clear_store();
  if (!cleared) {
    return fail(cleared.error());
  }
  // The message comes from clear_store, which tells apart an empty store, a cleared one and a
  // damaged one that was removed.
  ui::output() << ui::OK("\u2713 " + *cleared) << '\n';
  return {};
}

Result<void> cache_limit(const Args& args) {
  FlagSet flags("cache limit");
  auto given =
      parse_flags_and_one_argument(flags, args, "number of megabytes (0 turns the store off)");
  if (!given) {
    return fail(given.error());
  }
  std::int64_t count = -1;
  const std::string& text = *given;
  // The whole text must be the number: "12x" parses as 12 but stops before the x, so it is
  // refused. Empty text and values too large for 64 bits set ec, and "-5" parses but falls below
  // 0.
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
      ec != std::errc() || end != text.data() + text.size() || count < 0 ||
      count > StoreSettings::kMaxMegabytes) {
    return fail(strformat("the limit must be a number of megabytes from 0 to %lld",
                          static_cast<long long>(StoreSettings::kMaxMegabytes)));
  }
  StoreSettings settings{.max_megabytes = count};
  // The limit is saved before the store is touched. If clearing or trimming then fails, the
  // command reports an error but the new limit stays in force.
  if (auto saved = translations::save_store_settings(settings); !saved) {
    return fail(saved.error());
  }
  if (count == 0) {
    // Off: what it holds goes too, since nothing reads it any more.
    auto cleared = clear_store();
    if (!cleared) {
      return fail(cleared.error());
    }
    ui::output() << ui::OK("\u2713 Translation store turned off") << '\n';
    ui::PrintDetail(*cleared + "; helpers that are running stop using it when they next start.");
    return {};
  }
  std::int64_t evicted = 0;
  // Without a store there is nothing to trim, and the new limit has already been saved for later.
  if (store_exists(translations::store_path())) {
    // Opened with the new settings, not the earlier ones, so that trim works to the limit just
    // given.
    auto store = open_existing(settings);
    auto trimmed = store ? (*store)->trim() : fail(store.error());
    if (!trimmed) {
      return fail(trimmed.error());
    }
    evicted = *trimmed;
  }
  ui::output() << ui::OK("\u2713 Translation store limit " + megabytes(count)) << '\n';
  // The extra line appears only when something was evicted, so raising the limit normally prints
  // just the confirmation.
  if (evicted > 0) {
    ui::PrintDetail(strformat("%lld least recently used translations removed",
                              static_cast<long long>(evicted)));
  }
  return {};
}

}  // namespace kestrova::cmd
