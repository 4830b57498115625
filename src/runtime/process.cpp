/*
 * Builds the llama-server command line, spawns the child and polls it until it is healthy. Each
 * child has two threads: one keeps the end of its output, the other waits for the exit, joins the
 * first, stores the result and then sets `done_`. That event is the hand-over point: the exit
 * result is written once before it and read after it. StartManagedBackend hooks the kill to the
 * context before it waits for readiness, and Stop kills the child and then waits on the same
 * event.
 */
#include "runtime/process.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "platform/platform.hpp"
#include "runtime/backend.hpp"
#include "util/duration.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace kestrova::runtime {

Result<int> AllocateLocalPort() {
  return platform::platformFreeLoopbackPort();
}

int llama_server_threads(bool all_processors) {
  const std::string configured(trim_space(platform::platformGetEnvOrEmpty("KESTROVA_THREADS")));
  // The whole value must be a number from 1 to 256: "8" is used, while "8x" (parsing stops early),
  // "0" and "300" fall through to the processor count.
  if (!configured.empty()) {
    int threads = 0;
    auto [end, error] =
        std::from_chars(configured.data(), configured.data() + configured.size(), threads);
    if (error == std::errc() && end == configured.data() + configured.size() && threads >= 1 &&
        threads <= 256) {
      return threads;
    }
  }
  // Half the logical processors (about the physical cores), leaving room for the
  // browser that plays the video: on a busy machine more threads than cores make
  // llama.cpp several times slower, never faster.
  const unsigned processors = std::thread::hardware_concurrency();
  if (all_processors) {
    return static_cast<int>(std::clamp(processors, 1U, 16U));
  }
  // The lower bound also covers hardware_concurrency() returning 0 when the count is unknown. 1
  // processor gives 0, raised to 1; 12 give 6; 32 give 16, cut to 8.
  return static_cast<int>(std::clamp(processors / 2, 1U, 8U));
}

std::vector<std::string> LlamaServerCommand::Args() const {
  // llama-server divides the -c context among its slots, so the profile's size is multiplied by
  // them: 2048 with 4 slots asks for 8192.
  std::vector<std::string> args{
      "-m",     ModelPath,
      "--host", Host,
      "--port", std::to_string(Port),
      "-ngl",   std::to_string(profile.GPULayers),
      "-c",     std::to_string(profile.LlamaContext * std::max(1, profile.slots)),
      "-t",     std::to_string(llama_server_threads(profile.all_processors)),
      "-lv",    "1"};
  if (profile.slots > 1) {
    args.push_back("-np");
    args.push_back(std::to_string(profile.slots));
  }
  if (profile.PromptTemplate == model::PromptFormat::chat_v1) {
    // The model's own chat template renders the messages (/apply-template).
    args.push_back("--jinja");
  }
  if (profile.CacheReuse) {
    args.push_back("--cache-reuse");
    args.push_back(std::to_string(*profile.CacheReuse));
  }
  return args;
}

namespace {

constexpr std::size_t kOutputTailBytes = 4096;

}  // namespace

ManagedBackend::ManagedBackend(std::string base_url, std::shared_ptr<platform::ChildProcess> child)
    : BaseURL(std::move(base_url)), child_(std::move(child)) {
  // The output is drained as it comes (a full pipe would stop the server); only the
  // tail is kept.
  output_reader_ = std::thread([this] {
    (void)child_->stream_output([this](std::string_view piece) {
      std::lock_guard lock(output_mu_);
      output_tail_.append(piece);
      if (output_tail_.size() > kOutputTailBytes) {
        output_tail_.erase(0, output_tail_.size() - kOutputTailBytes);
      }
    });
  });
  // Started after the reader, which it joins. Storing the result before setting `done_` lets
  // whoever sees the event set read `wait_err_` without a lock.
  watcher_ = std::thread([this] {
    Result<void> exit = child_->wait();
    // What the server printed last is read before its exit is told.
    output_reader_.join();
    wait_err_ = std::move(exit);
    done_.set();
  });
}

ManagedBackend::~ManagedBackend() {
  (void)Stop();
  // The join lets the watcher finish before the members it uses are destroyed; destroying a
  // joinable std::thread would end the program. The watcher has already joined the reader.
  watcher_.join();
}

std::optional<Result<void>> ManagedBackend::exit_result() const {
  if (!done_.is_set()) {
    return std::nullopt;
  }
  return wait_err_;
}

std::string ManagedBackend::output_tail() const {
  // Held until the return, because `tail` and the lines split from it point into output_tail_,
  // which the reader thread may change.
  std::lock_guard lock(output_mu_);
  std::string_view tail = output_tail_;
  // A line cut at the front is dropped, and so are the lines that are no error
  // (llama.cpp warns on standard error that a CPU build has no GPU).
  if (output_tail_.size() >= kOutputTailBytes) {
    if (std::size_t line = tail.find('\n'); line != std::string_view::npos) {
      tail.remove_prefix(line + 1);
    }
  }
  std::string kept;
  for (std::string_view line : split(tail, "\n")) {
    line = trim_space(line);
    if (line.empty() || line.starts_with("warning:")) {
      continue;
    }
    if (!kept.empty()) {
      kept += " | ";
    }
    kept += line;
  }
  return kept;
}

Result<void> ManagedBackend::Stop() {
  child_->kill();
  done_.wait();
  return *wait_err_;
}

// Call only once `done_` is set, since it reads `wait_err_`. A server that exited with success
// gives a message without a cause, but still with its last output.
Error ManagedBackend::exitedBeforeReadyError() const {
  std::string said = output_tail();
  if (!said.empty()) {
    said = ": " + said;
  }
  if (wait_err_ && !*wait_err_) {
    const Error& exit = wait_err_->error();
    return Error::with_cause("llama-server exited before becoming ready: " + exit.message() + said,
                             exit);
  }
  return Error("llama-server exited before becoming ready" + said);
}

Result<void> ManagedBackend::waitReady(const Context& ctx, Duration limit) {
  using namespace std::chrono_literals;
  if (limit < 1ns) {
    limit = 60s;
  }
  const auto deadline = Clock::now() + limit;
  HttpClient probe(HttpClientOptions{.timeout = 1s});
  const std::string health_url = BaseURL + "/health";
  while (Clock::now() < deadline) {
    if (auto err = ctx.err()) {
      return fail(*err);
    }
    if (done_.is_set()) {
      return fail(exitedBeforeReadyError());
    }
    // A failed request or another status only means "not yet": the server may still be loading its
    // model.
    auto answer = probe.send(ctx, {"GET", health_url, {}, {}});
    if (answer && answer->status == 200) {
      return {};
    }
    // Pauses up to 200 ms between probes, but the context's end (0) or the child's exit (1) cuts
    // the pause short.
    switch (wait_any({ctx.done_event(), done_}, Clock::now() + 200ms)) {
      case 0:
        return fail(*ctx.err());
      case 1:
        return fail(exitedBeforeReadyError());
      default:
        break;
    }
  }
  return fail("llama-server did not become ready within " + format_duration(limit));
}

Result<std::shared_ptr<ManagedBackend>> StartManagedBackend(const Context& ctx, Duration limit,
                                                            const LlamaServerCommand& command) {
  auto executable =
      resolveExecutable(command.Executable.empty() ? "llama-server" : command.Executable);
  if (!executable) {
    return fail(executable.error());
  }
  platform::ChildProcess::Options options;
  options.capture_output = true;
  auto child = platform::ChildProcess::start(*executable, command.Args(), options);
  if (!child) {
    return fail(child.error());
  }
  std::shared_ptr<platform::ChildProcess> process = std::move(*child);
  std::shared_ptr<ManagedBackend> backend(
      new ManagedBackend("http://" + command.Host + ":" + std::to_string(command.Port), process));
  // The callback holds the process, not the backend: the backend keeps this subscription, so
  // capturing its shared_ptr would make it own itself. Set before the wait, so that a context
  // ending during startup kills the child too.
  backend->kill_on_context_end_ = ctx.on_done([process] { process->kill(); });
  if (auto ready = backend->waitReady(ctx, limit); !ready) {
    (void)backend->Stop();
    return fail(ready.error());
  }
  return backend;
}

}  // namespace kestrova::runtime
