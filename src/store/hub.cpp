/*
 * Turns a short model reference into a download address with the digest and size to check the
 * download against. The path is parse_hub_reference, then hub_access_from_environment, then
 * resolve_hub_file, which asks for one folder listing and picks the entry of the wanted file. The
 * address is built from the same endpoint, owner, repository and revision as the listing request.
 * No model data is fetched here, and the functions share no state beyond what they are passed.
 * Names are checked when parsed and escaped when they are placed in an address.
 */
#include "store/hub.hpp"

#include <cctype>

#include "config/version.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace kestrova::store {
namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
constexpr std::string_view kUsage = "hf:OWNER/REPO/FILE.gguf[@REVISION]";
// A listing of one folder is small; a larger answer is not one.
constexpr std::size_t kMaxListingBytes = 16 << 20;

// The cast to unsigned char is needed because isalnum is undefined for negative values, which a
// char above 0x7F can be.
bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 96) {
    return false;
  }
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

// The explicit length 2 makes the search cover the backslash and the NUL byte; without it the
// literal would end at the NUL. A "/" cannot occur here, since the caller has split on it. Other
// characters, such as spaces, pass and are left to the escaping.
bool valid_file_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find_first_of("\\\0", 0, 2) == std::string_view::npos;
}

// Escapes the segments one by one, so that the slashes between them stay separators. The test on
// `out` relies on the first segment not being empty, which parse_hub_reference ensures for file
// paths.
std::string escape_path(std::string_view path) {
  std::string out;
  for (std::string_view segment : split(path, "/")) {
    if (!out.empty()) {
      out += '/';
    }
    out += url_escape_segment(segment);
  }
  return out;
}

std::string repo_name(const HubReference& r) {
  return r.owner + "/" + r.repo;
}

}  // namespace

Result<HubReference> parse_hub_reference(std::string_view text) {
  text = trim_space(text);
  if (text.starts_with(kHubPrefix)) {
    text.remove_prefix(kHubPrefix.size());
  }
  // Puts back the prefix that was stripped above. `text` is captured by reference, so a message
  // made after the revision is cut off shows the reference without it.
  auto bad = [&](std::string_view why) {
    return fail("bad Hugging Face reference " + quote(std::string(kHubPrefix) + std::string(text)) +
                ": " + std::string(why) + "; write " + std::string(kUsage));
  };
  HubReference reference;
  // An "@" starts a revision only after the last slash. In "o/r/v@2/f.gguf" the "@" is at 5 and
  // the last slash at 7, so "v@2" stays a folder name; in "o/r/f.gguf@v2" the revision is "v2".
  const std::size_t last_slash = text.rfind('/');
  if (const std::size_t at = text.rfind('@');
      at != std::string_view::npos && (last_slash == std::string_view::npos || at > last_slash)) {
    reference.revision = std::string(text.substr(at + 1));
    text = text.substr(0, at);
    if (reference.revision.empty() || reference.revision.size() > 255) {
      return bad("an empty revision after @");
    }
  }
  std::vector<std::string_view> parts = split(text, "/");
  if (parts.size() < 3) {
    return bad("it names no file");
  }
  if (!valid_name(parts[0]) || !valid_name(parts[1])) {
    return bad("the owner and repository are letters, digits, '-', '_' and '.'");
  }
  reference.owner = parts[0];
  reference.repo = parts[1];
  // Everything from the third part on is the file path: for "o/r/Q4/m.gguf", i = 2 gives "Q4" and
  // i = 3 adds "/m.gguf".
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (!valid_file_segment(parts[i])) {
      return bad("the file path has an empty, '.' or '..' part");
    }
    reference.file += (i > 2 ? "/" : "") + std::string(parts[i]);
  }
  // Only the comparison ignores case. The file keeps its own spelling, because the listing is
  // searched for an exact match.
  if (!ascii_lower(reference.file).ends_with(".gguf")) {
    return bad("the file must be a .gguf file");
  }
  return reference;
}

Result<HubAccess> hub_access_from_environment() {
  HubAccess access;
  access.endpoint = platform::platformGetEnv("HF_ENDPOINT").value_or(std::string(kDefaultEndpoint));
  access.endpoint = std::string(trim_space(access.endpoint));
  // Request paths are appended with a leading "/", so all trailing ones go: "host//" becomes
  // "host".
  while (access.endpoint.ends_with('/')) {
    access.endpoint.pop_back();
  }
  // An endpoint that fails this check ends the call before the token is read, so no HubAccess
  // pairs the two.
  if (auto url = require_trusted_url(access.endpoint, "HF_ENDPOINT"); !url) {
    return fail(url.error());
  }
  access.token = std::string(trim_space(platform::platformGetEnvOrEmpty("HF_TOKEN")));
  return access;
}

HttpHeaders hub_headers(const HubAccess& access) {
  if (access.token.empty()) {
    return {};
  }
  return {{"Authorization", "Bearer " + access.token}};
}

Result<HubFile> resolve_hub_file(const Context& ctx, const HubReference& reference,
                                 const HubAccess& access) {
  // A file at the repository's root gets an empty folder, which leaves the folder part out of the
  // listing address. "Q4/m.gguf" asks for the listing of "Q4".
  const std::string folder =
      reference.file.find('/') == std::string::npos ? std::string() : dir_name(reference.file);
  std::string listing = access.endpoint + "/api/models/" + url_escape_segment(reference.owner) +
                        "/" + url_escape_segment(reference.repo) + "/tree/" +
                        url_escape_segment(reference.revision);
  if (!folder.empty()) {
    listing += "/" + escape_path(folder);
  }
  HttpClient client(HttpClientOptions{.timeout = std::chrono::seconds(60),
                                      .connect_timeout = std::chrono::seconds(30),
                                      .max_body_bytes = kMaxListingBytes,
                                      .follow_redirects = true,
                                      .use_proxy_environment = true});
  HttpHeaders headers = hub_headers(access);
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("User-Agent", "kestrova/" + std::string(HelperVersion));
  auto response = client.send(ctx, {"GET", listing, headers, ""});
  if (!response) {
    // When the caller's own context has ended, its error goes back unwrapped, so a cancelled call
    // is not reported as a Hub that cannot be reached.
    if (ctx.done()) {
      return fail(response.error());
    }
    const Error& why =
        response.error().causes().empty() ? response.error() : response.error().causes()[0];
    return fail(Error::wrap("cannot reach the Hugging Face Hub at " + access.endpoint, why));
  }
  const std::string where = repo_name(reference) + " at revision " + quote(reference.revision);
  if (response->status == 401 || response->status == 403) {
    return fail(strformat("the Hugging Face Hub refused to list %s (HTTP %d): ", where.c_str(),
                          response->status) +
                (access.token.empty()
                     ? "it may be private or gated; accept its terms on the Hub and set HF_TOKEN "
                       "to an access token"
                     : "the token in HF_TOKEN has no access to it"));
  }
  if (response->status == 404) {
    return fail("the Hugging Face Hub has no model " + where +
                " (HTTP 404); check the owner, repository and revision");
  }
  if (response->status != 200) {
    return fail(
        strformat("the Hugging Face Hub answered HTTP %d for %s", response->status, where.c_str()));
  }
  auto parsed = parse_json(response->body);
  // A body cut off at the size limit is refused even if it parses, since the wanted entry could be
  // in the lost part.
  if (!parsed || !parsed->is_array() || response->truncated) {
    return fail("the Hugging Face Hub's file listing of " + where + " is not a JSON list");
  }
  // Entries of an unexpected shape are skipped, so one of them does not hide the wanted file. The
  // path is compared in full and by case: for "Q4/m.gguf", an entry "m.gguf" is no match.
  for (const Json& item : *parsed) {
    if (!item.is_object()) {
      continue;
    }
    const Json* path = find_member(item, "path");
    if (path == nullptr || !path->is_string() || path->get<std::string>() != reference.file) {
      continue;
    }
    // Both pointers stay null when the record is absent or not an object, so the one test below
    // covers a missing record, a missing member and a wrong type.
    const Json* lfs = find_member(item, "lfs");
    const Json* oid = lfs != nullptr && lfs->is_object() ? find_member(*lfs, "oid") : nullptr;
    const Json* size = lfs != nullptr && lfs->is_object() ? find_member(*lfs, "size") : nullptr;
    if (oid == nullptr || !oid->is_string() || size == nullptr || !size->is_number_integer()) {
      return fail(quote(reference.file) + " in " + where +
                  " has no LFS digest on the Hub; Kestrova cannot verify it");
    }
    // SHA-256 has 32 bytes, hence 64 hexadecimal digits. Lowering first accepts upper-case digests
    // and gives later comparisons one spelling.
    std::string digest = ascii_lower(oid->get<std::string>());
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return fail(quote(reference.file) + " in " + where +
                  " has an LFS digest that is not SHA-256; Kestrova cannot verify it");
    }
    HubFile file;
    file.sha256 = std::move(digest);
    file.size = size->get<std::int64_t>();
    // A branch name such as "main" can move between listing and download; the digest then no
    // longer matches the data that arrives.
    file.url = access.endpoint + "/" + url_escape_segment(reference.owner) + "/" +
               url_escape_segment(reference.repo) + "/resolve/" +
               url_escape_segment(reference.revision) + "/" + escape_path(reference.file);
    return file;
  }
  return fail(where + " has no file " + quote(reference.file) +
              " on the Hugging Face Hub; see the repository's file list for the exact name");
}

}  // namespace kestrova::store
