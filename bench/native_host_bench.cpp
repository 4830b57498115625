// The native host process over pipes, beside a trivial process that echoes frames
// (cat) as the floor, in one run:
// 1. round trip of one cached translate message (frame in to frame out): median and
//    99th percentile, and messages per second with 4 in flight;
// 2. resident memory of a native-host with the fake backend: idle, and after 20,000 and
//    100,000 cached translate messages;
// 3. the translation store on disk, with the fake backend: a cue's round trip when it
//    is new (a miss) with the store on and off, and when a host that has just started
//    (nothing in memory) finds it in the store;
// 4. with the test fixture's real llama-server (KESTROVA_TEST_LLAMA_SERVER and
//    KESTROVA_TEST_MODEL), resident memory after the first translation and after 500
//    different lines, each a real call to llama-server.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// The null-terminated argument vector of `args`, which must outlive it.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  return argv;
}

Child spawn(std::vector<std::string> args) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  std::vector<char*> argv = argv_of(args);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(to[0]);
  close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

void stop(Child& c) {
  close(c.in);
  int status;
  waitpid(c.pid, &status, 0);
  close(c.out);
}

std::string frame(const std::string& json) {
  auto n = static_cast<uint32_t>(json.size());
  std::string out = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  return out + json;
}

// Reads one frame; its body, or nothing when the output ended.
std::optional<std::string> read_frame(int fd) {
  unsigned char len[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t n = read(fd, len + got, 4 - got);
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  uint32_t size = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
  std::string body(size, '\0');
  got = 0;
  while (got < size) {
    ssize_t n = read(fd, body.data() + got, size - got);
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  return body;
}

struct Figures {
  double median_us;
  double p99_us;
  double per_second;
};

Figures measure(Child& c, const std::string& message) {
  // Warm the path (and the cache) first.
  for (int i = 0; i < 50; ++i) {
    (void)!write(c.in, message.data(), message.size());
    read_frame(c.out);
  }
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    (void)!write(c.in, message.data(), message.size());
    read_frame(c.out);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  // Four in flight: keep four messages outstanding.
  const int total = 8000;
  auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    (void)!write(c.in, message.data(), message.size());
  }
  for (int i = 0; i < total; ++i) {
    read_frame(c.out);
    if (i + 4 < total) {
      (void)!write(c.in, message.data(), message.size());
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], total / seconds};
}

// A "Name:   N kB" figure of a /proc file of the process.
long proc_kib(pid_t pid, const char* file, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Resident memory, and the part of it that is the process's own (written pages): the
// rest are library and program pages shared with every process that maps them.
struct Memory {
  long resident_kib;
  long private_kib;
};
Memory memory(pid_t pid) {
  return {proc_kib(pid, "status", "VmRSS"), proc_kib(pid, "smaps_rollup", "Private_Dirty")};
}

// A loopback port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::exit(1);
  }
  close(fd);
  return ntohs(address.sin_port);
}

// Reads one frame and says whether it answers with a translation.
bool read_translation(int fd) {
  auto body = read_frame(fd);
  return body && body->find(R"("ok":true)") != std::string::npos;
}

// Sends `count` different cues one at a time; the round trips in microseconds, sorted.
std::vector<double> distinct_cues(Child& c, const std::string& words, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const std::string message = frame(
        R"({"id":"s)" + std::to_string(i) + R"(","type":"translate","payload":{"currentText":")" +
        words + " " + std::to_string(i) + R"(.","contextLines":["Wait here."]}})");
    auto t0 = Clock::now();
    (void)!write(c.in, message.data(), message.size());
    read_frame(c.out);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

struct StoreFigures {
  std::vector<double> miss_off;
  std::vector<double> miss_on;
  std::vector<double> store_hit;
};

// Three native hosts on one data folder: the store off, then on (new cues), then a new
// host asked for the cues the second one translated.
StoreFigures measure_store(const std::string& data) {
  constexpr int kCues = 3000;
  const std::string settings = data + "/kestrova/translation-store.json";
  std::filesystem::create_directories(data + "/kestrova");
  std::ofstream(settings) << R"({"maxMegabytes": 0})" << '\n';
  auto run = [](const std::string& words) {
    Child host = spawn({KESTROVA_BINARY, "native-host"});
    distinct_cues(host, "Warm-up line", 50);
    std::vector<double> samples = distinct_cues(host, words, kCues);
    stop(host);
    return samples;
  };
  StoreFigures figures;
  figures.miss_off = run("Store off, line");
  std::remove(settings.c_str());
  figures.miss_on = run("Line number");
  figures.store_hit = run("Line number");
  return figures;
}

struct RealBackendMemory {
  Memory first;
  Memory after_500;
};

// The native host in front of a real llama-server: memory once the first translation
// came back (the server may still be loading at first), and after 500 different lines.
std::optional<RealBackendMemory> measure_with_llama_server(const char* server, const char* model) {
  const std::string port = std::to_string(free_port());
  pid_t llama = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{server, "-m", model,  "--host", "127.0.0.1", "--port",
                                port,   "-c", "2048", "-n",     "16",        "--log-disable"};
  std::vector<char*> argv = argv_of(args);
  if (posix_spawn(&llama, server, &quiet, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&quiet);
    return std::nullopt;
  }
  posix_spawn_file_actions_destroy(&quiet);
  Child host = spawn({KESTROVA_BINARY, "native-host", "--backend-url", "http://127.0.0.1:" + port});
  auto line = [](int i) {
    return frame(R"({"id":"r)" + std::to_string(i) +
                 R"(","type":"translate","payload":{"currentText":"This is line number )" +
                 std::to_string(i) + R"(.","contextLines":["Wait here."]}})");
  };
  std::optional<RealBackendMemory> result;
  bool answered = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(60);
       !answered && Clock::now() < deadline;) {
    std::string first = line(0);
    (void)!write(host.in, first.data(), first.size());
    answered = read_translation(host.out);
    if (!answered) {
      usleep(50000);  // the server is loading its model; nothing to wait on from here
    }
  }
  if (answered) {
    usleep(300000);
    Memory first = memory(host.pid);
    bool all = true;
    for (int i = 1; i <= 500; ++i) {
      std::string next = line(i);
      (void)!write(host.in, next.data(), next.size());
      all = read_translation(host.out) && all;
    }
    if (all) {
      result = RealBackendMemory{first, memory(host.pid)};
    }
  }
  stop(host);
  kill(llama, SIGTERM);
  int status;
  waitpid(llama, &status, 0);
  return result;
}

}  // namespace

int main() {
  char data[] = "/tmp/kestrova-nh-bench.XXXXXX";
  if (mkdtemp(data) == nullptr) {
    return 1;
  }
  setenv("XDG_DATA_HOME", data, 1);
  setenv("KESTROVA_E2E_FAKE_BACKEND", "1", 1);
  const std::string message = frame(
      R"({"id":"1","type":"translate","payload":{"currentText":"I'll be right back.","contextLines":["Wait here."]}})");

  Child host = spawn({KESTROVA_BINARY, "native-host"});
  // Idle memory: after start-up and one answered message.
  std::string health = frame(R"({"id":"h","type":"health"})");
  (void)!write(host.in, health.data(), health.size());
  read_frame(host.out);
  usleep(300000);
  Memory idle = memory(host.pid);
  Figures ours = measure(host, message);  // 10,050 messages
  // Memory after 20,000 and after 100,000 messages, four in flight.
  auto send_until = [&](int& sent, int total) {
    const int in_flight = 4;
    for (int i = 0; i < in_flight; ++i) {
      (void)!write(host.in, message.data(), message.size());
    }
    for (; sent < total; ++sent) {
      read_frame(host.out);
      if (sent + in_flight < total) {
        (void)!write(host.in, message.data(), message.size());
      }
    }
  };
  int sent = 10050;
  send_until(sent, 20000);
  Memory after_20k = memory(host.pid);
  send_until(sent, 100000);
  Memory after_100k = memory(host.pid);
  stop(host);
  const StoreFigures store = measure_store(data);

  std::optional<RealBackendMemory> real;
  const char* llama_server = std::getenv("KESTROVA_TEST_LLAMA_SERVER");
  const char* llama_model = std::getenv("KESTROVA_TEST_MODEL");
  if (llama_server != nullptr && llama_model != nullptr) {
    unsetenv("KESTROVA_E2E_FAKE_BACKEND");
    real = measure_with_llama_server(llama_server, llama_model);
  }

  Child echo = spawn({"cat"});
  Figures floor = measure(echo, message);
  stop(echo);
  std::string cleanup = std::string("rm -rf ") + data;
  (void)!std::system(cleanup.c_str());

  std::printf(
      "native-host, cached translate: median %.1f us, p99 %.1f us, %.0f messages/s with 4 in "
      "flight\n",
      ours.median_us, ours.p99_us, ours.per_second);
  std::printf(
      "echo process (cat), same frame: median %.1f us, p99 %.1f us, %.0f messages/s with 4 in "
      "flight\n",
      floor.median_us, floor.p99_us, floor.per_second);
  std::printf("ratio of medians native-host/echo: %.2f\n", ours.median_us / floor.median_us);
  auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf(
      "native-host resident memory (fake backend): idle %.1f MB, after 20,000 messages "
      "%.1f MB, after 100,000 %.1f MB (growth %+.2f MB)\n",
      mb(idle.resident_kib), mb(after_20k.resident_kib), mb(after_100k.resident_kib),
      mb(after_100k.resident_kib - after_20k.resident_kib));
  std::printf(
      "  of which its own (private dirty pages): idle %.1f MB, after 20,000 %.1f MB, after "
      "100,000 %.1f MB; the rest are shared library pages\n",
      mb(idle.private_kib), mb(after_20k.private_kib), mb(after_100k.private_kib));
  auto at = [](const std::vector<double>& sorted, int percent) {
    return sorted[sorted.size() * static_cast<std::size_t>(percent) / 100];
  };
  std::printf(
      "new cue (fake backend), store off: median %.1f us, p99 %.1f us; store on: median %.1f "
      "us, p99 %.1f us; the store adds %+.1f us (median), %+.1f us (p99) (target <= 1000)\n",
      at(store.miss_off, 50), at(store.miss_off, 99), at(store.miss_on, 50), at(store.miss_on, 99),
      at(store.miss_on, 50) - at(store.miss_off, 50),
      at(store.miss_on, 99) - at(store.miss_off, 99));
  std::printf(
      "cue from the store (a new host, nothing in memory): median %.1f us, p99 %.1f us (target "
      "p99 < 200); from memory: median %.1f us, p99 %.1f us\n",
      at(store.store_hit, 50), at(store.store_hit, 99), ours.median_us, ours.p99_us);
  if (real) {
    std::printf(
        "native-host resident memory (real llama-server, --backend-url): after the first "
        "translation %.1f MB, after 500 more %.1f MB (its own %.1f and %.1f MB)\n",
        mb(real->first.resident_kib), mb(real->after_500.resident_kib), mb(real->first.private_kib),
        mb(real->after_500.private_kib));
  } else {
    std::printf(
        "native-host with a real llama-server: not measured (KESTROVA_TEST_LLAMA_SERVER and "
        "KESTROVA_TEST_MODEL unset, or the server gave no translation)\n");
  }
  return 0;
}
