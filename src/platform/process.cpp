// What running a program to its end is on every system, built on ChildProcess.
#include "platform/process.hpp"

#include <algorithm>

namespace kestrova::platform {

Result<std::string> ChildProcess::ReadOutput(std::size_t limit) {
  std::string output;
  auto streamed = StreamOutput([&](std::string_view piece) {
    output.append(piece.substr(0, std::min(piece.size(), limit - output.size())));
  });
  if (!streamed) {
    return fail(streamed.error());
  }
  return output;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const Context& ctx, bool include_errors) {
  ChildProcess::Options options;
  options.capture_output = true;
  options.capture_errors = include_errors;
  auto child = ChildProcess::Start(path, args, options);
  if (!child) {
    return {fail(child.error()), ""};
  }
  // Shared with the context's callback, which may still run while this returns.
  std::shared_ptr<ChildProcess> process = std::move(*child);
  Subscription kill_on_end = ctx.on_done([process] { process->Kill(); });
  auto output = process->ReadOutput();
  Result<void> exit = process->Wait();
  kill_on_end.reset();
  return {std::move(exit), output ? std::move(*output) : std::string()};
}

}  // namespace kestrova::platform
