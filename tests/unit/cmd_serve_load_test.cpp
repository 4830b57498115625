// `kestrova serve` under load and under faults a local client can cause: hundreds of
// translations at once, connections held open past the cap, a stop with requests in
// flight, and a process that cannot start threads. Every request is answered exactly
// once, and what serve holds goes back to its idle level.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "scripted_server.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;

const std::string kToken = "plinth-gorse-marrow";

// A llama-server stand-in that takes `delay` for every translation (llama-server's
// speed on a small machine) and answers warm-ups at once.
testing::ScriptedServer::Script slow_backend(std::chrono::milliseconds delay,
                                             testing::ScriptedServer** self) {
  return [delay, self](const testing::ScriptedRequest& r) {
    if (r.path == "/completion" && r.body.find(R"("n_predict":0)") == std::string::npos) {
      (void)(*self)->stopping().wait_for(delay);
      return testing::ScriptedResponse{200, R"({"content":"好"})"};
    }
    return testing::ScriptedResponse{200, R"({"content":"","status":"ok"})"};
  };
}

// What /proc says about a process.
struct ProcessUse {
  int threads = 0;
  int descriptors = 0;
  long rss_kib = 0;
};

ProcessUse use_of(int pid) {
  ProcessUse use;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = testing::read_file(base + "/status");
  for (std::string_view line : split(status, "\n")) {
    if (line.starts_with("Threads:")) {
      use.threads = std::stoi(std::string(trim_space(line.substr(8))));
    } else if (line.starts_with("VmRSS:")) {
      use.rss_kib = std::stol(std::string(trim_space(line.substr(6))));
    }
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++use.descriptors;
  }
  return use;
}

// Polls a process's use (there is no event for threads ending) until `settled` holds
// or the limit passes; returns the last reading.
template <typename F>
ProcessUse settle(int pid, F settled, std::chrono::seconds limit) {
  ProcessUse use = use_of(pid);
  for (auto deadline = Clock::now() + limit; !settled(use) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    use = use_of(pid);
  }
  return use;
}

// One raw client connection: what it sends and everything it receives until the
// server closes it.
struct Exchange {
  int fd = -1;
  std::string received;
  bool closed = false;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Exchange open_exchange(int port, const std::string& bytes) {
  Exchange e;
  e.fd = connect_to(port);
  if (e.fd >= 0 && !bytes.empty()) {
    EXPECT_EQ(::send(e.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  return e;
}

// Reads on every exchange until the server has closed each of them or the limit passes.
void read_all(std::vector<Exchange*>& exchanges, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::vector<pollfd> waiting;
    std::vector<Exchange*> owners;
    for (Exchange* e : exchanges) {
      if (!e->closed && e->fd >= 0) {
        waiting.push_back({e->fd, POLLIN, 0});
        owners.push_back(e);
      }
    }
    if (waiting.empty()) {
      return;
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) {
        continue;
      }
      char chunk[8192];
      ssize_t n = ::recv(waiting[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        owners[i]->closed = true;
      } else {
        owners[i]->received.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
}

std::string translate_request(int port, const std::string& text) {
  const std::string body = R"({"currentText":")" + text + R"("})";
  return "POST /translate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The answer's status, and whether it is a translation or the API's coded error.
struct Answer {
  int status = 0;
  bool translated = false;
  std::string code;
};

Answer read_answer(const std::string& received) {
  Answer a;
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) {
    return a;
  }
  a.status = std::stoi(received.substr(9, 3));
  std::size_t body_at = received.find("\r\n\r\n");
  if (body_at == std::string::npos) {
    return a;
  }
  auto body = parse_json(received.substr(body_at + 4));
  if (!body || !body->is_object()) {
    return a;
  }
  a.translated = body->value("status", "") == "ok" && body->value("translation", "") == "好";
  if (body->value("status", "") == "error") {
    a.code = body->value("code", "");
  }
  return a;
}

// serve against a scripted llama-server, started through a shell so that limits can be
// set for it alone.
struct ServeProcess {
  testing::TempDir data;
  std::unique_ptr<BackgroundProcess> process;
  int port = 0;

  // `limits` are options of the shell's `ulimit`, one each ("-n 1024").
  ServeProcess(const std::string& backend_url, const std::vector<std::string>& limits,
               std::vector<std::string> prefix = {}) {
    std::string script;
    for (const std::string& limit : limits) {
      script += "ulimit " + limit + " && ";
    }
    script += "exec \"$0\" \"$@\"";
    std::filesystem::permissions(data.path(), std::filesystem::perms::all);
    std::vector<std::string> argv = std::move(prefix);
    for (const std::string& arg :
         {std::string("/bin/bash"), std::string("-c"), script, std::string(KESTROVA_BINARY),
          std::string("serve"), std::string("--port"), std::string("0"),
          std::string("--backend-url"), backend_url}) {
      argv.push_back(arg);
    }
    process = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", data.path()},
                                                                {"NO_COLOR", "1"}});
    std::string line = process->wait_for_line("listening on http://", 30s);
    if (!line.empty()) {
      port = std::stoi(line.substr(line.rfind(':') + 1));
    }
  }
  int pid() const { return process->pid(); }
};

TEST(ServeLoad, FiveHundredTranslationsAtOnceWithConnectionsHeldPastTheCap) {
  // The test holds about 2,200 connections of its own.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 6000) {
    GTEST_SKIP() << "needs 6000 open files; the hard limit is " << files.rlim_max;
  }
  // During a burst, translations wait until every connection of it is open (the gate),
  // then take 20 ms each.
  std::mutex gate_mu;
  std::optional<Event> gate;
  testing::ScriptedServer* self = nullptr;
  auto slow = slow_backend(20ms, &self);
  testing::ScriptedServer backend([&](const testing::ScriptedRequest& r) {
    std::optional<Event> wait_for;
    {
      std::lock_guard lock(gate_mu);
      wait_for = gate;
    }
    if (r.path == "/completion" && wait_for) {
      wait_any({*wait_for, self->stopping()});
    }
    return slow(r);
  });
  self = &backend;
  // 4096 descriptors: serve caps its connections at 2048.
  ServeProcess serve(backend.url(), {"-n 4096"});
  ASSERT_GT(serve.port, 0);

  // The idle level: after a burst like the one below (but small), once serve has let
  // its idle handler threads go.
  auto warm_up = [&](int count, const std::string& tag) {
    std::vector<Exchange> warm;
    for (int i = 0; i < count; ++i) {
      warm.push_back(
          open_exchange(serve.port, translate_request(serve.port, tag + std::to_string(i))));
    }
    std::vector<Exchange*> all;
    for (Exchange& e : warm) {
      all.push_back(&e);
    }
    read_all(all, 30s);
    for (Exchange& e : warm) {
      EXPECT_TRUE(read_answer(e.received).translated) << e.received;
      ::close(e.fd);
    }
  };
  warm_up(16, "warm ");
  const ProcessUse before = use_of(serve.pid());
  const ProcessUse idle = settle(
      serve.pid(), [&](const ProcessUse& u) { return u.threads < before.threads; }, 15s);

  // One burst; `settled` gets serve's use once it is idle again.
  auto burst = [&](const std::string& tag, ProcessUse& settled) {
    // 500 translations, then idle connections and half-sent requests past the cap.
    Event let_go;
    {
      std::lock_guard lock(gate_mu);
      gate = let_go;
    }
    std::vector<Exchange> translations, idlers, half_sent;
    for (int i = 0; i < 500; ++i) {
      translations.push_back(open_exchange(
          serve.port, translate_request(serve.port, tag + " line " + std::to_string(i))));
    }
    for (int i = 0; i < 1400; ++i) {
      idlers.push_back(open_exchange(serve.port, ""));
    }
    std::string half = translate_request(serve.port, std::string(100, 'h'));
    half.resize(half.size() - 60);
    for (int i = 0; i < 200; ++i) {
      half_sent.push_back(open_exchange(serve.port, half));
    }
    for (const auto* group : {&translations, &idlers, &half_sent}) {
      for (const Exchange& e : *group) {
        ASSERT_GE(e.fd, 0) << "could not connect";
      }
    }
    std::vector<Exchange*> late;
    for (auto* group : {&idlers, &half_sent}) {
      for (Exchange& e : *group) {
        late.push_back(&e);
      }
    }
    // The connections past the cap are refused at once; the rest wait silently.
    read_all(late, 2s);
    int busy = 0;
    for (const Exchange* e : late) {
      if (!e->received.empty()) {
        Answer a = read_answer(e->received);
        EXPECT_EQ(a.status, 503) << e->received;
        EXPECT_EQ(a.code, "server_busy") << e->received;
        EXPECT_TRUE(e->closed);
        ++busy;
      }
    }
    // 2,100 connections for 2,048 places (a few of the warm-up's may still be closing).
    EXPECT_GE(busy, 500 + 1400 + 200 - 2048);
    EXPECT_LE(busy, 500 + 1400 + 200 - 2048 + 16);

    let_go.set();
    {
      std::lock_guard lock(gate_mu);
      gate.reset();
    }
    std::vector<Exchange*> awaited;
    for (Exchange& e : translations) {
      awaited.push_back(&e);
    }
    read_all(awaited, 60s);
    int translated = 0, refused = 0;
    for (const Exchange& e : translations) {
      ASSERT_TRUE(e.closed) << "a translation was never answered";
      ASSERT_EQ(count_of(e.received, "HTTP/1.1 "), 1u) << e.received;
      Answer a = read_answer(e.received);
      if (a.translated) {
        EXPECT_EQ(a.status, 200);
        ++translated;
      } else {
        EXPECT_EQ(a.status, 503) << e.received;
        EXPECT_EQ(a.code, "server_busy") << e.received;
        ++refused;
      }
    }
    // Every translation fitted under the cap.
    EXPECT_EQ(translated, 500);
    EXPECT_EQ(refused, 0);
    // Once the held connections go, serve takes new ones again.
    for (auto* group : {&idlers, &half_sent}) {
      for (Exchange& e : *group) {
        ::close(e.fd);
      }
    }
    Exchange after = open_exchange(serve.port, translate_request(serve.port, tag + " after"));
    std::vector<Exchange*> one{&after};
    read_all(one, 10s);
    EXPECT_TRUE(read_answer(after.received).translated) << after.received;
    ::close(after.fd);

    // Back to the idle level: handler threads leave after five idle seconds and
    // connections close.
    const ProcessUse end = settle(
        serve.pid(),
        [&](const ProcessUse& u) {
          return u.threads <= idle.threads && u.descriptors <= idle.descriptors;
        },
        20s);
    EXPECT_LE(end.threads, idle.threads);
    EXPECT_LE(end.descriptors, idle.descriptors);
    settled = end;
  };
  ProcessUse first, second;
  burst("first", first);
  ASSERT_FALSE(HasFatalFailure());
  burst("second", second);
  ASSERT_FALSE(HasFatalFailure());
  // Memory: the first burst leaves what its peak needs (the allocator's and the I/O
  // library's per-connection records); a second one of the same size adds nothing.
  std::cout << "serve idle: " << idle.threads << " threads, " << idle.descriptors
            << " descriptors, " << idle.rss_kib << " KiB; after a burst: " << first.threads << ", "
            << first.descriptors << ", " << first.rss_kib
            << " KiB; after another: " << second.threads << ", " << second.descriptors << ", "
            << second.rss_kib << " KiB\n";
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory in quarantine: resident memory says nothing
  // there.)
  EXPECT_LE(second.rss_kib, first.rss_kib + 1024);
  EXPECT_LE(first.rss_kib, idle.rss_kib + 16 * 1024);
#endif
  EXPECT_EQ(serve.process->signal_and_wait(SIGTERM, 10s), 0);
}

TEST(ServeLoad, StopAnswersEveryRequestInFlight) {
  testing::ScriptedServer* self = nullptr;
  testing::ScriptedServer backend(slow_backend(60s, &self));  // holds every translation
  self = &backend;
  ServeProcess serve(backend.url(), {"-n 1024"});
  ASSERT_GT(serve.port, 0);
  std::vector<Exchange> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(
        open_exchange(serve.port, translate_request(serve.port, "held " + std::to_string(i))));
  }
  // Eight reach llama-server (one per handler thread); the others wait for a thread.
  ASSERT_TRUE(backend.wait_for_requests(8, 10s));
  // A request the server refuses on its I/O thread, sent after the hundred: once it is
  // answered, the connections accepted before it have been read.
  Exchange probe =
      open_exchange(serve.port,
                    "POST /translate HTTP/1.1\r\nHost: probe.example\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n");
  std::vector<Exchange*> probing{&probe};
  read_all(probing, 10s);
  ASSERT_EQ(read_answer(probe.received).code, "forbidden_host") << probe.received;
  ::close(probe.fd);

  EXPECT_EQ(serve.process->signal_and_wait(SIGTERM, 10s), 0);
  std::vector<Exchange*> all;
  for (Exchange& e : clients) {
    all.push_back(&e);
  }
  read_all(all, 10s);
  int answered = 0;
  for (const Exchange& e : clients) {
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(count_of(e.received, "HTTP/1.1 "), 1u) << e.received;
    Answer a = read_answer(e.received);
    EXPECT_EQ(a.code, "request_canceled") << e.received;
    answered += a.code.empty() ? 0 : 1;
    ::close(e.fd);
  }
  EXPECT_EQ(answered, 100);
}

TEST(ServeLoad, AProcessThatCannotStartThreadsAnswersInsteadOfAborting) {
  // The thread limit counts every thread of a user and is not enforced for root, so
  // serve runs as "nobody", whose only process it is (the "pids" limit of a container
  // or "ulimit -u" does this to users).
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run serve as another user";
  }
  testing::ScriptedServer* self = nullptr;
  testing::ScriptedServer backend(slow_backend(100ms, &self));
  self = &backend;
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  // The threads serve has before any request; the limit then leaves room for one more.
  int threads_at_start = 0;
  {
    ServeProcess unlimited(backend.url(), {"-n 1024"}, as_nobody);
    ASSERT_GT(unlimited.port, 0);
    threads_at_start = use_of(unlimited.pid()).threads;
  }
  ServeProcess serve(backend.url(), {"-n 1024", "-u " + std::to_string(threads_at_start + 1)},
                     as_nobody);
  ASSERT_GT(serve.port, 0);

  std::vector<Exchange> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(
        open_exchange(serve.port, translate_request(serve.port, "cue " + std::to_string(i))));
  }
  std::vector<Exchange*> all;
  for (Exchange& e : clients) {
    all.push_back(&e);
  }
  read_all(all, 60s);
  int translated = 0;
  for (const Exchange& e : clients) {
    ASSERT_TRUE(e.closed) << "a request was never answered";
    ASSERT_EQ(count_of(e.received, "HTTP/1.1 "), 1u) << e.received;
    Answer a = read_answer(e.received);
    EXPECT_TRUE(a.translated || a.code == "server_busy") << e.received;
    translated += a.translated ? 1 : 0;
    ::close(e.fd);
  }
  // The one handler thread that could start serves them one after another; the head
  // start for the next cue, which needs a thread of its own, is skipped.
  EXPECT_GT(translated, 0);
  EXPECT_TRUE(testing::process_running(serve.pid()));
  EXPECT_EQ(serve.process->signal_and_wait(SIGTERM, 10s), 0);
}

// The peak resident memory of a process (VmHWM), in KiB.
long peak_rss_kib(int pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  for (std::string_view line : split(status, "\n")) {
    if (line.starts_with("VmHWM:")) {
      return std::stol(std::string(trim_space(line.substr(6))));
    }
  }
  return -1;
}

// What a chunked body's framing adds (a chunk extension or a trailer that never ends,
// trailer fields without end) is held by the server only up to what one request may
// be: the client is refused and the connection closed, whatever it goes on sending.
TEST(ServeLoad, FramingThatNeverEndsIsRefusedWithinTheRequestBound) {
  testing::ScriptedServer* self = nullptr;
  testing::ScriptedServer backend(slow_backend(1ms, &self));
  self = &backend;
  ServeProcess serve(backend.url(), {});
  ASSERT_GT(serve.port, 0);
  const long before = peak_rss_kib(serve.pid());
  const std::string head =
      "POST /translate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port) +
      "\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;  // after the headers
    std::string piece;  // then sent again and again
  };
  const Case cases[] = {
      {"chunk extension", "2;x=", std::string(65536, 'a')},
      {"trailer field", "0\r\nX-Long: ", std::string(65536, 'b')},
      {"many trailer fields", "0\r\n", "X-Field: value\r\n"},
  };
  for (const Case& c : cases) {
    Exchange e = open_exchange(serve.port, head + c.start);
    ASSERT_GE(e.fd, 0) << c.name;
    // Up to 256 MiB; the server refuses long before.
    std::size_t sent = 0;
    const std::size_t most = std::size_t{256} << 20;
    while (sent < most) {
      std::string burst;
      while (burst.size() < 65536) {
        burst += c.piece;
      }
      ssize_t n = ::send(e.fd, burst.data(), burst.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        break;  // refused and closed
      }
      sent += static_cast<std::size_t>(n);
    }
    std::vector<Exchange*> one{&e};
    read_all(one, 10s);
    EXPECT_LT(sent, most) << c.name << ": the server read on";
    if (!e.received.empty()) {
      Answer a = read_answer(e.received);
      EXPECT_TRUE(a.status == 413 || a.status == 400) << c.name << ": " << e.received;
    }
    ::close(e.fd);
  }
  // Each connection held at most one request's worth: the peak grew by a few MiB at most.
  const long after = peak_rss_kib(serve.pid());
  EXPECT_LT(after - before, 16 * 1024)
      << "peak resident KiB before " << before << ", after " << after;
  EXPECT_TRUE(testing::process_running(serve.pid()));
}

// Without the deadline timer no request would ever time out: a server that cannot
// start it says so and does not start.
TEST(ServeLoad, AServerThatCannotStartItsDeadlineTimerDoesNotStart) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  testing::TempDir dir;
  const std::vector<std::string> commands[] = {{"serve", "--fake-backend", "--port", "0"},
                                               {"native-host", "--fake-backend"}};
  for (const std::vector<std::string>& command : commands) {
    // One process for the user "nobody": the program's own, so no thread can start.
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  "/bin/bash",
                                  "-c",
                                  "ulimit -u 1 && exec \"$0\" \"$@\"",
                                  KESTROVA_BINARY};
    argv.insert(argv.end(), command.begin(), command.end());
    // A leak check at exit would need a thread of its own, which this process cannot have.
    auto r = testing::run_process(argv, {{"XDG_DATA_HOME", dir.file("data")},
                                         {"NO_COLOR", "1"},
                                         {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, 1) << command[0];
    EXPECT_EQ(r.err, "Error: start the deadline timer: resource temporarily unavailable\n")
        << command[0];
  }
}

}  // namespace
}  // namespace kestrova
