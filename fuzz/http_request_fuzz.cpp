// Raw bytes into the HTTP server's parser and the API's handler, without a socket.
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/translators.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused for later ones, so setup is paid once per process and any
  // state the server keeps carries over between inputs.
  static const auto api = [] {
    kestrova::server::Config config;
    config.Token = "fuzz-token";
    config.MaxBodyBytes = 32768;
    // An eighth of the body limit, so a request can fit the body limit and still carry text over
    // this one.
    config.MaxTextBytes = 4096;
    return kestrova::server::Server::New(config,
                                         std::make_shared<kestrova::runtime::StaticTranslator>(
                                             kestrova::runtime::DefaultProfile(), "好", true));
  }();
  static const kestrova::server::HttpHandler handler = api->Handler();
  static const kestrova::server::HttpServerOptions options = api->http_options();
  (void)kestrova::server::handle_raw_request(
      std::string_view(reinterpret_cast<const char*>(data), size), handler, options);
  return 0;
}
