// Model file work measured beside the standard tools, in one run:
// 1. sha256File on a 1 GiB file versus `sha256sum` on the same file;
// 2. a 1 GiB download from a loopback HTTP server versus `curl -o` of the same URL.
// Prints times, rates and ratios.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "model/catalog.hpp"
#include "platform/process.hpp"
#include "runtime/process.hpp"
#include "transfer/download.hpp"
#include "util/http_client.hpp"

namespace {

using namespace kestrova;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::int64_t kSize = 1LL << 30;
  // mkdtemp overwrites the X's in place, so the string must be writable and holds the real folder
  // name afterwards.
  std::string dir = std::filesystem::temp_directory_path() / "kestrova-model-bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return 1;
  }
  const std::string file = dir + "/blob.bin";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
      // The cast keeps the low eight bits, so the bytes run 7, 38, 69 and so on, and repeat every
      // 256 positions.
      block[i] = static_cast<char>(i * 31 + 7);
    }
    for (std::int64_t written = 0; written < kSize;
         written += static_cast<std::int64_t>(block.size())) {
      // Stamps the block with its own number, so that neighbouring blocks differ. The number runs
      // from 0 to 1023 and is cut to one byte, so the stamps repeat after 256 blocks.
      block[0] = static_cast<char>(written >> 20);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
  }
  // Both read the file from the page cache: warm it once.
  (void)model::sha256File(file);

  auto t0 = Clock::now();
  auto digest = model::sha256File(file);
  double ours = seconds_since(t0);
  t0 = Clock::now();
  // Process start and exit count towards this time, while sha256File runs inside this process.
  bench::run_quietly({"sha256sum", file});
  double theirs = seconds_since(t0);
  double gib = static_cast<double>(kSize) / (1 << 30);
  std::printf("sha256File, 1 GiB:  %.3f s (%.2f GiB/s)\n", ours, gib / ours);
  std::printf("sha256sum, 1 GiB:   %.3f s (%.2f GiB/s)\n", theirs, gib / theirs);
  std::printf("ratio sha256sum time / sha256File time: %.2f (target: at least 1)\n\n",
              theirs / ours);

  int port = runtime::AllocateLocalPort().value();
  auto server = platform::ChildProcess::start(
      "/usr/bin/python3",
      {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob.bin";
  HttpClient probe;
  // Waits up to about 5 seconds for the server to answer. Running out of tries is not treated as
  // an error here; the result of the download below decides.
  for (int i = 0; i < 100; ++i) {
    auto r = probe.send(Context::background(),
                        {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
    if (r && r->status == 200) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  t0 = Clock::now();
  auto downloaded = transfer::download(Context::background(), dir + "/ours.bin", url, kSize, {});
  double download = seconds_since(t0);
  t0 = Clock::now();
  bench::run_quietly({"curl", "-s", "-o", dir + "/curl.bin", url});
  double curl = seconds_since(t0);
  (*server)->kill();
  (void)(*server)->wait();
  // Comes after the server has stopped, as this is the folder it serves, and before the download
  // result is checked, so a failed download leaves no large files behind either.
  std::filesystem::remove_all(dir);
  if (!downloaded) {
    std::fprintf(stderr, "download failed: %s\n", downloaded.error().message().c_str());
    return 1;
  }
  std::printf("download, 1 GiB:    %.3f s (%.0f MB/s)\n", download, 1024 / download);
  std::printf("curl -o, 1 GiB:     %.3f s (%.0f MB/s)\n", curl, 1024 / curl);
  // Both transfers have the same size, so the ratio of rates is the inverse ratio of times: 1.8 s
  // for curl against 2.0 s for the download gives 0.90.
  std::printf("ratio download rate / curl rate: %.2f (target: at least 0.9)\n", curl / download);
  (void)digest;
  return 0;
}
