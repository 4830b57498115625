/*
 * Completes a runtime bundle with the digests, sizes and addresses that its release publishes, so
 * that its archives can be verified after download. A bundle that can already be verified is
 * returned without network access. Otherwise the listing is fetched from a checked address, parsed
 * into plain records and matched to the bundle's assets by name. The first problem ends the work
 * with an error, so a partly completed bundle is never returned.
 */
#include "install/release.hpp"

#include "config/version.hpp"
#include "platform/platform.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace kestrova::install {

namespace {

using namespace std::chrono_literals;

// A release's listing is a few hundred KiB at most.
constexpr std::size_t kMaxMetadataBytes = 4 << 20;

// The name without ".tar.gz" or ".zip".
std::string_view archive_stem(std::string_view name) {
  // "x.tar.gz" and "x.zip" both give "x"; a name with neither ending comes back whole, which the
  // matching below uses to tell that it is not an archive.
  for (std::string_view extension : {".tar.gz", ".zip"}) {
    if (name.ends_with(extension)) {
      return name.substr(0, name.size() - extension.size());
    }
  }
  return name;
}

// Accepts lowercase digits only, so the caller lowers the text first.
bool is_sha256_hex(std::string_view hex) {
  return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct PublishedAsset {
  std::string name;
  std::string url;
  std::string digest;
  std::int64_t size = 0;
};

// A blank digest or a size of 0 is let through here, since complete_bundle_from_metadata judges
// only the asset it picks. An unrelated asset without a digest thus does not spoil the release.
Result<std::vector<PublishedAsset>> published_assets(std::string_view metadata) {
  auto parsed = parse_json(metadata);
  if (!parsed) {
    return fail(Error::wrap("the runtime release metadata is not JSON", parsed.error()));
  }
  if (!parsed->is_object() || !parsed->contains("assets") || !(*parsed)["assets"].is_array()) {
    return fail("the runtime release metadata lists no assets");
  }
  std::vector<PublishedAsset> assets;
  for (const Json& item : (*parsed)["assets"]) {
    if (!item.is_object()) {
      continue;
    }
    PublishedAsset asset;
    auto read = RecordReader(item)
                    .read("name", asset.name)
                    .read("browser_download_url", asset.url)
                    .read("digest", asset.digest)
                    .read("size", asset.size)
                    .error();
    if (!read) {
      return fail(Error::wrap("the runtime release metadata is damaged", read.error()));
    }
    assets.push_back(std::move(asset));
  }
  return assets;
}

}  // namespace

std::string release_metadata_url() {
  // A value of blanks counts as unset. The address is not checked here; verifiable_runtime_bundle
  // does that before it connects.
  std::string configured(
      trim_space(platform::platformGetEnvOrEmpty("KESTROVA_RUNTIME_RELEASE_API")));
  if (!configured.empty()) {
    return configured;
  }
  return "https://api.github.com/repos/ggml-org/llama.cpp/releases/tags/" +
         std::string(kRuntimeBuild);
}

Result<RuntimeBundle> complete_bundle_from_metadata(RuntimeBundle bundle,
                                                    std::string_view metadata) {
  auto published = published_assets(metadata);
  if (!published) {
    return fail(published.error());
  }
  for (RuntimeAsset& asset : bundle.Assets) {
    // An asset that has both a digest and an address keeps its own values; if either is blank, all
    // its details are taken from the release.
    if (!trim_space(asset.SHA256).empty() && !trim_space(asset.URL).empty()) {
      continue;
    }
    // The exact name first, then the same archive packed the other way.
    const PublishedAsset* match = nullptr;
    for (const PublishedAsset& candidate : *published) {
      if (candidate.name == asset.Name) {
        match = &candidate;
        break;
      }
      if (match == nullptr && archive_stem(candidate.name) == archive_stem(asset.Name) &&
          archive_stem(candidate.name) != candidate.name) {
        match = &candidate;
      }
    }
    if (match == nullptr) {
      return fail("the runtime release has no archive " + std::string(archive_stem(asset.Name)) +
                  " (.zip or .tar.gz)");
    }
    constexpr std::string_view kPrefix = "sha256:";
    // Lowered before the test, so "SHA256:AB..." is accepted as "sha256:ab...". The prefix must be
    // there and exactly 64 hex digits must follow it.
    const std::string digest = ascii_lower(trim_space(match->digest));
    if (!digest.starts_with(kPrefix) ||
        !is_sha256_hex(std::string_view(digest).substr(kPrefix.size()))) {
      return fail("the runtime release publishes no SHA-256 digest for " + match->name +
                  "; it is not downloaded");
    }
    // The address comes from the fetched text, so it is checked separately from the metadata
    // address.
    if (auto trusted = require_trusted_url(match->url, "runtime download address"); !trusted) {
      return fail(trusted.error());
    }
    if (match->size <= 0) {
      return fail("the runtime release gives no size for " + match->name);
    }
    asset.Name = match->name;
    asset.SHA256 = digest.substr(kPrefix.size());
    asset.SizeBytes = match->size;
    asset.URL = match->url;
  }
  return bundle;
}

Result<RuntimeBundle> verifiable_runtime_bundle(const Context& ctx, RuntimeBundle bundle) {
  // This test comes first so that a bundle with everything it needs installs without asking the
  // release server.
  if (verified_download_possible(bundle)) {
    return bundle;
  }
  const std::string url = release_metadata_url();
  if (auto trusted = require_trusted_url(url, "runtime release metadata address"); !trusted) {
    return fail(trusted.error());
  }
  // Redirects are not followed, so the answer can only come from the address checked above; a 302
  // ends at the status test below as an error.
  HttpClient client(HttpClientOptions{.timeout = 30s,
                                      .connect_timeout = 10s,
                                      .max_body_bytes = kMaxMetadataBytes,
                                      .follow_redirects = false,
                                      .use_proxy_environment = true});
  // GitHub's API turns away requests that carry no User-Agent.
  auto response = client.send(ctx, {"GET",
                                    url,
                                    {{"Accept", "application/vnd.github+json"},
                                     {"User-Agent", "kestrova/" + std::string(HelperVersion)}},
                                    ""});
  if (!response) {
    return fail(Error::wrap("read the runtime release metadata", response.error()));
  }
  if (response->status != 200) {
    return fail(strformat("the runtime release metadata at %s answered HTTP %d", url.c_str(),
                          response->status));
  }
  // A body cut off at the 4 MiB limit is reported as too large here, rather than as damaged JSON
  // by the parser.
  if (response->truncated) {
    return fail("the runtime release metadata is larger than " +
                format_bytes(static_cast<std::int64_t>(kMaxMetadataBytes)));
  }
  return complete_bundle_from_metadata(std::move(bundle), response->body);
}

}  // namespace kestrova::install
