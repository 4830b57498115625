#include "util/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "util/duration.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace kestrova {
namespace {

// libcurl is set up once and never torn down: a background transfer may still be
// running while the process exits, and the system reclaims everything anyway.
void ensure_curl_initialised() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

long to_millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

// "Post", "Get": how messages name the method, followed by the quoted address.
std::string describe(const HttpRequest& request) {
  std::string method = ascii_lower(request.method);
  if (!method.empty()) {
    method[0] = static_cast<char>(method[0] - 'a' + 'A');
  }
  return method + " " + quote(request.url);
}

constexpr std::size_t kMaxIdleTransfers = 16;

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) {
      return value;
    }
  }
  return {};
}

// An easy handle inside a multi handle of its own. Both keep their connections
// between requests, so a transfer taken again reuses its open connection.
struct HttpClient::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Transfer() {
    ensure_curl_initialised();
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Transfer>> idle;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {
  ensure_curl_initialised();
}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient::Transfer> HttpClient::take_transfer() {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      auto transfer = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return transfer;
    }
  }
  return std::make_shared<Transfer>();
}

void HttpClient::give_back(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(pool_->mu);
  if (pool_->idle.size() < kMaxIdleTransfers) {
    pool_->idle.push_back(std::move(transfer));
  }
}

namespace {

struct CallState {
  CURL* easy;
  bool follows_redirects;
  const HttpClient::ResponseHandler* on_response;
  const HttpClient::DataHandler* on_data;
  HttpHeaders headers;
  bool delivered = false;
  std::optional<Error> stop;                       // why a handler stopped the transfer
  Clock::time_point last_activity = Clock::now();  // when bytes last arrived

  std::string location() const {
    for (const auto& [name, value] : headers) {
      if (ascii_lower(name) == "location") {
        return value;
      }
    }
    return "";
  }

  bool deliver_response() {
    if (delivered) {
      return true;
    }
    delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (auto accepted = (*on_response)(static_cast<int>(status), headers); !accepted) {
      stop = accepted.error();
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  state->last_activity = Clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state->headers.clear();  // a new response (after a redirect or an interim answer)
    return size * count;
  }
  if (state->follows_redirects && trim_space(line).empty()) {
    // The end of a response's headers: a redirect is followed only to an address that
    // may be fetched (https, or http to this machine).
    // A relative Location stays where the request went; an absolute one is checked.
    long status = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string next = state->location();
    if (status >= 300 && status < 400 && next.find("://") != std::string::npos) {
      if (auto trusted = require_trusted_url(next, "a redirect"); !trusted) {
        state->stop = Error("redirected to " + excerpt(next, 200) +
                            ", which is neither https nor this machine");
        return 0;
      }
    }
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = trim_space(line.substr(colon + 1));
    state->headers.emplace_back(std::string(trim_space(line.substr(0, colon))), std::string(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  state->last_activity = Clock::now();
  if (!state->deliver_response()) {
    return 0;
  }
  if (auto accepted = (*state->on_data)(std::string_view(data, size * count)); !accepted) {
    state->stop = accepted.error();
    return 0;
  }
  return size * count;
}

}  // namespace

// One function on purpose: the error buffer, the header list and the call state are
// pointed at by the curl handle from setup to the end of the transfer, and must be
// unhooked (and the handle given back) on every way out.
Result<int> HttpClient::stream(const Context& ctx, const HttpRequest& request,
                               const ResponseHandler& on_response, const DataHandler& on_data) {
  if (auto err = ctx.err()) {
    return fail(Error::wrap(describe(request), *err));
  }
  std::shared_ptr<Transfer> transfer = take_transfer();
  if (transfer->easy == nullptr || transfer->multi == nullptr) {
    return fail(describe(request) + ": cannot create an HTTP transfer");
  }
  CURL* easy = transfer->easy;
  curl_easy_reset(easy);  // keeps the open connections

  CallState state{easy, options_.follow_redirects, &on_response, &on_data, {}, false, std::nullopt};
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* header_list = nullptr;
  // Without this, curl asks for "100 Continue" before larger bodies and waits for it.
  header_list = curl_slist_append(header_list, "Expect:");
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  if (options_.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!options_.use_proxy_environment) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  // The context's deadline is watched below; this is the client's own limit.
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_millis(options_.timeout));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options_.connect_timeout));
  }

  CURLM* multi = transfer->multi;
  curl_multi_add_handle(multi, easy);
  // Ending the context wakes the poll below at once.
  Subscription wake = ctx.on_done([transfer] { curl_multi_wakeup(transfer->multi); });

  std::optional<Error> ended;
  bool stalled = false;
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) {
      break;
    }
    if (auto err = ctx.err()) {
      ended = *err;
      break;
    }
    int timeout_ms = 1000;
    // A transfer that receives nothing for the stall limit is given up.
    if (options_.stall_timeout.count() > 0) {
      auto quiet = Clock::now() - state.last_activity;
      if (quiet >= options_.stall_timeout) {
        stalled = true;
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(options_.stall_timeout - quiet);
      timeout_ms = static_cast<int>(std::min<std::int64_t>(timeout_ms, left.count()));
    }
    curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!ended && !stalled) {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
      }
    }
  }
  wake.reset();
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(header_list);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  give_back(std::move(transfer));

  if (ended) {
    return fail(Error::wrap(describe(request), *ended));
  }
  if (stalled) {
    return fail(describe(request) + ": no data received for " +
                format_duration(options_.stall_timeout));
  }
  if (state.stop) {
    return fail(*state.stop);
  }
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    ErrorKind kind = ErrorKind::generic;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      kind = ErrorKind::deadline_exceeded;
    }
    // The reason without the address, for messages that are shown beyond the program:
    // curl's text for the failure and the system's for the last socket call, if any.
    std::string reason = ascii_lower(curl_easy_strerror(code));
    if (os_errno != 0) {
      reason += ": " + Error::from_errno(static_cast<int>(os_errno)).message();
    }
    return fail(Error::with_cause(describe(request) + ": " + detail, Error(reason, kind), kind));
  }
  if (!state.deliver_response()) {
    return fail(*state.stop);
  }
  return static_cast<int>(status);
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) {
  HttpResponse response;
  const std::size_t limit = options_.max_body_bytes;
  // The marker error that stops reading at the body limit; not a failure.
  const Error limit_reached("response body limit reached");
  ResponseHandler on_response = [&](int status, const HttpHeaders& headers) -> Result<void> {
    response.status = status;
    response.headers = headers;
    return {};
  };
  DataHandler on_data = [&](std::string_view data) -> Result<void> {
    std::size_t room = limit - response.body.size();
    if (data.size() > room) {
      response.body.append(data.substr(0, room));
      response.truncated = true;
      return fail(limit_reached);
    }
    response.body.append(data);
    return {};
  };
  auto status = stream(ctx, request, on_response, on_data);
  if (!status && !response.truncated) {
    return fail(status.error());
  }
  return response;
}

}  // namespace kestrova
