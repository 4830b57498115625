// What running a program to its end is on every system, built on ChildProcess.
#include "platform/process.hpp"

#include <algorithm>

namespace kestrova::platform {

Result<std::string> ChildProcess::read_output(std::size_t limit) {
  std::string output;
  auto streamed = stream_output([&](std::string_view piece) {
    output.append(piece.substr(0, std::min(piece.size(), limit - output.size())));
  });
  if (!streamed) {
    return fail(streamed.error());
  }
  return output;
}

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const Context& ctx, bool include_errors) {
  ChildProcess::Options options;
  options.capture_output = true;
  options.capture_errors = include_errors;
  auto child = ChildProcess::start(path, args, options);
  if (!child) {
    return {fail(child.error()), ""};
  }
  // Shared with the context's callback, which may still run while this returns.
  std::shared_ptr<ChildProcess> process = std::move(*child);
  Subscription kill_on_end = ctx.on_done([process] { process->kill(); });
  auto output = process->read_output();
  Result<void> exit = process->wait();
  kill_on_end.reset();
  return {std::move(exit), output ? std::move(*output) : std::string()};
}

}  // namespace kestrova::platform
