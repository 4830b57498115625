// Model files on the Hugging Face Hub, named "hf:OWNER/REPO/FILE.gguf" (optionally
// "@REVISION", default "main"): the file's size and SHA-256 digest from the Hub's file
// listing (GET /api/models/OWNER/REPO/tree/REVISION[/FOLDER], the file's "lfs" record),
// and its download address (/OWNER/REPO/resolve/REVISION/FILE).
//
// The Hub's address is HF_ENDPOINT when set (as the Hub's own tools read it), else
// https://huggingface.co. A token in HF_TOKEN is sent as a bearer token to the Hub
// (never to a server a download is redirected to, never printed or logged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"

namespace kestrova::store {

inline constexpr std::string_view kHubPrefix = "hf:";

struct HubReference {
  std::string owner;
  std::string repo;
  std::string file;  // may lie in folders: "Q4_K_M/model.gguf"
  std::string revision = "main";
};

// Reads what follows "hf:" (or a whole "hf:..." text).
Result<HubReference> parse_hub_reference(std::string_view text);

struct HubFile {
  std::string url;     // where the file is downloaded from
  std::string sha256;  // lower case
  std::int64_t size = 0;
};

struct HubAccess {
  std::string endpoint;  // no trailing "/"
  std::string token;     // empty: none
};

// HF_ENDPOINT (checked: https, or http to this machine) and HF_TOKEN.
Result<HubAccess> hub_access_from_environment();

// The headers that carry the token, if any.
HttpHeaders hub_headers(const HubAccess& access);

// Looks the file up in the Hub's listing. Errors say what to do: a repository or
// revision the Hub does not know, access refused (a private or gated repository), a
// file that is not listed, a file stored without an LFS digest.
Result<HubFile> resolve_hub_file(const Context& ctx, const HubReference& reference,
                                 const HubAccess& access);

}  // namespace kestrova::store
