// Unpacking a runtime archive beside `tar -xzf`, in one run: a tar.gz of about 100 MB
// (200 MB of pseudo-random bytes with four bits of entropy each, so that gzip halves
// them, about as it does a runtime's shared libraries), unpacked by extract_archive and
// by tar into fresh folders, alternately, three times each. Prints the times and the
// ratio of the medians.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "install/runtime_install.hpp"
#include "util/context.hpp"

namespace {

using namespace kestrova;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::string dir = std::filesystem::temp_directory_path() / "kestrova-unpack-bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return 1;
  }
  const std::string content = dir + "/llama-b10240";
  std::filesystem::create_directories(content);
  std::mt19937_64 random(42);
  std::string block(1 << 20, '\0');
  for (int file = 0; file < 40; ++file) {
    std::FILE* out = std::fopen((content + "/lib" + std::to_string(file) + ".so").c_str(), "wb");
    for (int mb = 0; mb < 5; ++mb) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        std::uint64_t value = random() & 0x0F0F0F0F0F0F0F0FULL;
        std::memcpy(block.data() + i, &value, 8);
      }
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
  }
  const std::string archive = dir + "/runtime.tar.gz";
  if (bench::run_quietly({"tar", "-czf", archive, "-C", dir, "llama-b10240"}) != 0) {
    std::fprintf(stderr, "tar could not make the archive\n");
    return 1;
  }
  std::filesystem::remove_all(content);
  const double archive_mb = static_cast<double>(std::filesystem::file_size(archive)) / (1 << 20);

  std::vector<double> ours, tars;
  for (int round = 0; round < 3; ++round) {
    const std::string a = dir + "/ours" + std::to_string(round);
    const std::string b = dir + "/tar" + std::to_string(round);
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    auto t0 = Clock::now();
    auto unpacked = install::extract_archive(archive, a);
    ours.push_back(seconds_since(t0));
    if (!unpacked) {
      std::fprintf(stderr, "extractArchive: %s\n", unpacked.error().message().c_str());
      return 1;
    }
    t0 = Clock::now();
    bench::run_quietly({"tar", "-xzf", archive, "-C", b});
    tars.push_back(seconds_since(t0));
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }
  std::filesystem::remove_all(dir);
  std::printf("archive: %.0f MB tar.gz, 200 MB unpacked\n", archive_mb);
  std::printf("extractArchive: median %.3f s (runs %.3f %.3f %.3f)\n", median(ours), ours[0],
              ours[1], ours[2]);
  std::printf("tar -xzf:       median %.3f s (runs %.3f %.3f %.3f)\n", median(tars), tars[0],
              tars[1], tars[2]);
  std::printf("ratio tar time / extractArchive time: %.2f (above 1: faster than tar)\n",
              median(tars) / median(ours));
  return 0;
}
