/*
 * Reads, merges and rewrites the catalog of models a user adds, and picks the model to translate
 * with. Readers parse the user catalog afresh and append its acceptable entries to the built-in
 * manifest, carrying damage along as a problem text instead of failing. Adding first validates the
 * request, then places the file (used where it is, or downloaded), and records the entry last, so
 * a failure on the way leaves the catalog unchanged. Adding and forgetting both go through one
 * locked read, change and write, which is what keeps two processes from losing each other's
 * entries.
 */
#include "store/user_models.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "config/paths.hpp"
#include "model/gguf.hpp"
#include "platform/files.hpp"
#include "store/hub.hpp"
#include "store/model_files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace kestrova::store {
namespace {

// Shared by the check on a given name and the cut of a derived one; the error text in
// add_user_model spells out 64, so change both together.
constexpr std::size_t kMaxNameLength = 64;
// The user catalog is small; a larger file is not one.
constexpr std::size_t kMaxCatalogBytes = 4 << 20;
// Models of one's own: enough for anyone, few enough that listing them stays a small
// message to the browser.
constexpr std::size_t kMaxUserModels = 256;
// How long a rewrite of the user catalog waits for another process's rewrite.
constexpr Duration kCatalogLockLimit = std::chrono::seconds(10);

// The name becomes part of a channel and of a download's file name, so path separators and spaces
// must stay out.
bool valid_name(std::string_view name) {
  // isalnum lets an upper-case first letter through here; the loop below then refuses it.
  if (name.empty() || name.size() > kMaxNameLength ||
      !std::isalnum(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (char c : name) {
    const bool lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!lower_or_digit && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// Upper-case digits pass, but add_user_model lower-cases the digest before calling, so later
// comparisons are between lower-case strings.
bool valid_sha256(std::string_view hex) {
  return hex.size() == 64 &&
         hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Replaces the whole catalog with `models`, so the caller must hold the catalog lock and pass
// every entry that is to survive.
Result<void> write_user_catalog(const std::vector<model::Entry>& models) {
  model::Manifest catalog;
  catalog.SchemaVersion = 1;
  catalog.Models = models;
  JsonWriter out(2);
  model::write_json(out, catalog);
  if (auto made = platform::create_directories(config::AppDataDir()); !made) {
    return made;
  }
  return platform::write_file_atomically(user_catalog_path(), out.str() + "\n", 0644, ".tmp");
}

// Runs `change` on the user catalog read under its lock and writes what it leaves. A
// damaged catalog is never written over: the user's entries in it would be lost.
Result<void> rewrite_user_catalog(
    const std::function<Result<void>(std::vector<model::Entry>&)>& change) {
  // The lock file lives in this folder, so on a first run the folder has to exist before the lock
  // can be taken.
  if (auto made = platform::create_directories(config::AppDataDir()); !made) {
    return made;
  }
  // Held until this function returns, so reading, changing and writing are one step to other
  // processes that take the same lock.
  auto lock = platform::FileLock::acquire(user_catalog_path() + ".lock", Context::background(),
                                          kCatalogLockLimit);
  if (!lock) {
    return fail(lock.error());
  }
  UserCatalog current = read_user_catalog();
  if (!current.problem.empty()) {
    return fail(current.problem + "; fix or delete it, then try again");
  }
  // A refusal from `change` returns before the write, so whatever it did to the list in memory is
  // dropped.
  if (auto changed = change(current.models); !changed) {
    return changed;
  }
  return write_user_catalog(current.models);
}

Error taken(std::string_view channel) {
  return Error("a model with the channel " + quote(channel) +
               " exists already; remove it first (kestrova model remove " + std::string(channel) +
               ") or choose another --name");
}

// Refuses a channel that the merged catalog has.
Result<void> check_free(std::string_view channel) {
  // Looks without the lock, so the answer can be out of date by the time the entry is saved;
  // add_user_model checks the user's entries again under the lock.
  auto catalog = load_catalog();
  if (!catalog) {
    return fail(catalog.error());
  }
  if (catalog->manifest.Entry(channel) != nullptr) {
    return fail(taken(channel));
  }
  return {};
}

// Twelve digits serve as the version: a digest starting "ABCDEF0123456789" gives "abcdef012345". A
// digest with other leading digits therefore gives another version.
std::string short_digest(std::string_view sha256) {
  return ascii_lower(sha256.substr(0, 12));
}

}  // namespace

bool is_user_channel(std::string_view channel) {
  return channel.starts_with(kUserChannelPrefix);
}

// Both conditions matter: a downloaded user model has a bare file name as its path, so it is not
// referenced.
bool is_referenced(const model::Entry& entry) {
  return is_user_channel(entry.Channel) && is_absolute_path(entry.Path);
}

std::string user_catalog_path() {
  return join_path({config::AppDataDir(), "user-models.json"});
}

UserCatalog read_user_catalog() {
  auto text = platform::read_regular_file(user_catalog_path(), kMaxCatalogBytes);
  if (!text) {
    // No file yet is the normal state before the first model is added, so it is an empty catalog
    // without a problem; other read errors are reported.
    if (text.error().is(ErrorKind::not_found)) {
      return {};
    }
    return {{}, "user-models.json cannot be read (" + text.error().message() + ")"};
  }
  auto parsed = model::ParseManifest(*text);
  if (!parsed) {
    return {{}, "user-models.json is damaged (" + parsed.error().message() + ")"};
  }
  return {std::move(parsed->Models), ""};
}

// Takes entries in file order, so of two with the same channel the first is kept and the later one
// is listed as ignored.
Catalog merge_user_models(model::Manifest builtin, const UserCatalog& user) {
  Catalog catalog{std::move(builtin), user.problem};
  std::set<std::string> channels;
  for (const model::Entry& entry : catalog.manifest.Models) {
    channels.insert(entry.Channel);
  }
  std::vector<std::string> ignored;
  // Counts accepted entries, so ignored ones do not use up the limit.
  std::size_t taken = 0;
  for (const model::Entry& entry : user.models) {
    if (taken == kMaxUserModels) {
      ignored.push_back(
          strformat("%zu more past the first %zu", user.models.size() - taken, kMaxUserModels));
      break;
    }
    // A user model's file is either referenced by an absolute path or a bare name in
    // the models folder; anything else is not one Kestrova wrote.
    const bool path_ok = is_absolute_path(entry.Path) || managedModelPath(entry.Path).has_value();
    // The insert comes last on purpose: short-circuiting means an entry refused for its prefix or
    // path does not reserve its channel, and a later good entry can still take it.
    if (!is_user_channel(entry.Channel) || !path_ok || !channels.insert(entry.Channel).second) {
      ignored.push_back(quote(entry.Channel));
      continue;
    }
    catalog.manifest.Models.push_back(entry);
    ++taken;
  }
  if (!ignored.empty()) {
    const std::string text = "user-models.json has entries that are ignored (" +
                             join(ignored, ", ") + "): their channel or path is not a user model's";
    // Keeps an earlier problem from reading the file and appends this one after "; ".
    catalog.user_problem = catalog.user_problem.empty() ? text : catalog.user_problem + "; " + text;
  }
  return catalog;
}

Result<Catalog> load_catalog() {
  auto builtin = load_builtin_manifest();
  if (!builtin) {
    return fail(builtin.error());
  }
  return merge_user_models(std::move(*builtin), read_user_catalog());
}

Result<ChosenModel> choose_model(std::string_view channel) {
  auto builtin = load_builtin_manifest();
  if (!builtin) {
    return fail(Error::wrap("load model manifest", builtin.error()));
  }
  // Copied here because the next statement moves the manifest into the merge.
  ChosenModel chosen{.builtin = *builtin};
  Catalog catalog = merge_user_models(std::move(*builtin), read_user_catalog());
  if (!catalog.user_problem.empty()) {
    chosen.problems.push_back(std::move(catalog.user_problem));
  }
  const model::Entry* entry = nullptr;
  if (channel.empty()) {
    // The selection is read against the merged manifest, so a saved choice can be one of the
    // user's models.
    ModelSelection selection = read_model_selection(catalog.manifest);
    if (!selection.problem.empty()) {
      chosen.problems.push_back(std::move(selection.problem));
    }
    entry = catalog.manifest.Entry(selection.channel);
    if (entry == nullptr) {
      return fail("model channel " + quote(selection.channel) + " is missing from the manifest");
    }
  } else {
    auto found = lookup_model_channel(catalog.manifest, channel);
    if (!found) {
      return fail(found.error());
    }
    entry = *found;
  }
  auto path = model_file_path(*entry);
  if (!path) {
    return fail(path.error());
  }
  // `entry` points into the local catalog, which ends with this function, so the result takes a
  // copy.
  chosen.entry = *entry;
  chosen.path = std::move(*path);
  return chosen;
}

// For example "My Model (v2).GGUF" becomes "my model (v2)", then "my-model-v2-" as each run of
// other characters turns into one '-', and "my-model-v2" once the end is trimmed.
std::string name_from_file_name(std::string_view file) {
  std::string stem = ascii_lower(base_name(file));
  if (stem.ends_with(".gguf")) {
    stem.resize(stem.size() - 5);
  }
  std::string name;
  for (char c : stem) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (keep) {
      name += c;
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  }
  // valid_name wants a letter or digit first, so a leading '.' or '_' goes, along with a '-' that
  // this uncovers.
  while (!name.empty() && !std::isalnum(static_cast<unsigned char>(name.front()))) {
    name.erase(name.begin());
  }
  // Cut before the end is trimmed, since the cut itself can leave a '-' or '.' last.
  if (name.size() > kMaxNameLength) {
    name.resize(kMaxNameLength);
  }
  while (!name.empty() && (name.back() == '-' || name.back() == '.')) {
    name.pop_back();
  }
  // A file name with no usable character, such as one wholly in Chinese, would otherwise give an
  // empty name that valid_name refuses.
  return name.empty() ? "model" : name;
}

namespace {

// A file on this machine is used where it is: model files are large, and the user
// keeps them; Kestrova never deletes it. Fills in `entry` and gives the file's path.
Result<std::string> use_local_model(model::Entry& entry, const std::string& sha256,
                                    const AddModelEvents& events) {
  auto given = absolute_path(entry.source);
  if (!given) {
    return fail(given.error());
  }
  // Recorded by its real path: a link at the name could later point anywhere.
  std::error_code resolve_error;
  auto real = std::filesystem::canonical(std::filesystem::path(*given), resolve_error);
  // When the path cannot be resolved, the given one is kept and the checks below report what is
  // wrong with it.
  auto absolute = resolve_error ? *given : real.string();
  auto info = platform::stat_path(absolute);
  if (!info) {
    return fail(info.error());
  }
  if (info->kind == platform::FileKind::missing) {
    return fail("no file at " + quote(absolute));
  }
  if (info->kind != platform::FileKind::regular) {
    return fail(quote(absolute) + " is not a regular file");
  }
  if (auto header = model::read_gguf_header(absolute); !header) {
    return fail(header.error());
  }
  // Path, size and digest are filled in before model::Check, which is handed the entry itself.
  entry.Path = absolute;
  entry.SizeBytes = info->size;
  entry.source = absolute;
  entry.Description = "Added from " + absolute;
  // Without a digest the file is not hashed: SHA256 stays unset and the version stays "local".
  if (!sha256.empty()) {
    if (events.hashing) {
      events.hashing();
    }
    entry.SHA256 = sha256;
    if (model::Check(entry).State != model::FileState::verified) {
      return fail("the SHA-256 digest of " + quote(absolute) +
                  " is not the --sha256 given; nothing was added");
    }
    entry.Version = short_digest(sha256);
  }
  return absolute;
}

// A model from the Hugging Face Hub (`hub`) or an address is downloaded into the data
// folder and verified against its digest (the Hub's, or the one given). Fills in
// `entry` and gives the downloaded file's path.
Result<std::string> download_user_model(const Context& ctx, model::Entry& entry,
                                        const std::optional<HubReference>& hub, std::string sha256,
                                        const AddModelEvents& events,
                                        const transfer::Limits& limits) {
  HttpHeaders headers;
  if (hub) {
    auto access = hub_access_from_environment();
    if (!access) {
      return fail(access.error());
    }
    if (events.resolving) {
      events.resolving(entry.source);
    }
    auto file = resolve_hub_file(ctx, *hub, *access);
    if (!file) {
      return fail(file.error());
    }
    // Compared before the download, so a mismatch costs no transfer.
    if (!sha256.empty() && sha256 != file->sha256) {
      return fail("the Hugging Face Hub lists the SHA-256 " + file->sha256 + " for " +
                  quote(hub->file) + ", not the --sha256 given; nothing was added");
    }
    sha256 = file->sha256;
    entry.URL = file->url;
    entry.SizeBytes = file->size;
    headers = hub_headers(*access);
  } else {
    if (sha256.empty()) {
      return fail(
          "a download needs its SHA-256 digest to be verified: add --sha256 HEX (the "
          "digest the publisher lists)");
    }
    entry.URL = entry.source;
  }
  entry.SHA256 = sha256;
  entry.Version = short_digest(sha256);
  // A bare name, resolved in the models folder: the name "qwen" gives "user-qwen.gguf".
  entry.Path = "user-" + entry.Name + ".gguf";
  auto downloaded = downloadModelEntry(ctx, entry, events.download, limits, headers);
  if (!downloaded) {
    return fail(downloaded.error());
  }
  // The full path goes to the caller separately; `entry.Path` keeps the bare name, which is the
  // form the catalog stores.
  return managedModelPath(entry.Path).value_or(entry.Path);
}

}  // namespace

Result<model::Entry> add_user_model(const Context& ctx, const AddModelRequest& request,
                                    const AddModelEvents& events, const transfer::Limits& limits) {
  const std::string source(trim_space(request.source));
  if (source.empty()) {
    return fail("give a model to add: a .gguf file, an https:// address or " +
                std::string("hf:OWNER/REPO/FILE.gguf"));
  }
  std::string sha256 = ascii_lower(trim_space(request.sha256));
  if (!sha256.empty() && !valid_sha256(sha256)) {
    return fail("--sha256 must be 64 hexadecimal digits");
  }

  // An early refusal, before a possibly long download; the count that decides is taken again under
  // the lock.
  if (read_user_catalog().models.size() >= kMaxUserModels) {
    return fail(
        strformat("there are %zu models of your own already; remove one first (kestrova "
                  "model remove user/NAME)",
                  kMaxUserModels));
  }

  const bool from_hub = source.starts_with(kHubPrefix);
  const bool from_web = !from_hub && (ascii_lower(source).starts_with("https://") ||
                                      ascii_lower(source).starts_with("http://"));
  std::optional<HubReference> hub;
  std::string file_name = source;
  if (from_hub) {
    auto parsed = parse_hub_reference(source);
    if (!parsed) {
      return fail(parsed.error());
    }
    hub = *parsed;
    file_name = hub->file;
  } else if (from_web) {
    auto url = require_trusted_url(source, "a model address");
    if (!url) {
      return fail(url.error());
    }
    // Drops query and fragment so they do not end up in the name: "/a/m.gguf?download=true" gives
    // "/a/m.gguf", and from that "m".
    std::string path = url->path.substr(0, url->path.find_first_of("?#"));
    file_name = path.empty() ? std::string("model") : path;
  }
  // A given name is lower-cased but not otherwise repaired: "My Model" becomes "my model" and is
  // refused for its space, while a derived name has such characters replaced.
  const std::string name = trim_space(request.name).empty() ? name_from_file_name(file_name)
                                                            : ascii_lower(trim_space(request.name));
  if (!valid_name(name)) {
    return fail("model name " + quote(name) +
                " must be 1 to 64 lower-case letters, digits, '.', '-' or '_', starting with a "
                "letter or digit");
  }
  const std::string channel = std::string(kUserChannelPrefix) + name;
  if (auto free = check_free(channel); !free) {
    return fail(free.error());
  }

  // "local" is a placeholder version that a known digest replaces while the file is placed.
  model::Entry entry{.Channel = channel,
                     .Name = name,
                     .ID = name,
                     .Version = "local",
                     .Runtime = "llama.cpp",
                     .Description = "Added from " + source,
                     .named_prompt = request.prompt,
                     .source = source};
  auto placed = from_hub || from_web ? download_user_model(ctx, entry, hub, sha256, events, limits)
                                     : use_local_model(entry, sha256, events);
  if (!placed) {
    return fail(placed.error());
  }
  const std::string full_path = *placed;

  auto saved = rewrite_user_catalog([&](std::vector<model::Entry>& models) -> Result<void> {
    // Another process may have added this channel since check_free, for instance during the
    // download.
    for (const model::Entry& existing : models) {
      if (existing.Channel == channel) {
        return fail(taken(channel));
      }
    }
    if (models.size() >= kMaxUserModels) {
      return fail(
          strformat("there are %zu models of your own already; remove one first", kMaxUserModels));
    }
    models.push_back(entry);
    return {};
  });
  if (!saved) {
    return fail(saved.error());
  }
  // Set after saving, so the catalog holds the bare name of a download while the caller gets a
  // path it can open.
  entry.Path = full_path;
  return entry;
}

// An unknown channel fails inside the callback, so the catalog is not rewritten.
Result<void> forget_user_model(std::string_view channel) {
  return rewrite_user_catalog([&](std::vector<model::Entry>& models) -> Result<void> {
    auto it = std::find_if(models.begin(), models.end(),
                           [&](const model::Entry& e) { return e.Channel == channel; });
    if (it == models.end()) {
      return fail("unknown model channel " + quote(channel));
    }
    models.erase(it);
    return {};
  });
}

}  // namespace kestrova::store
