/*
 * Starts a child process with CreateProcessW, reads its output through a pipe, collects its exit
 * code, and looks programs up along a search path. A child is created suspended, put into a job
 * shared by all children, and only then allowed to run; the resulting object owns the process
 * handle and the pipe's read end until its destructor. Captured output has to be drained while the
 * child runs, because a full pipe blocks it and a wait alone would then never end. wait sets
 * reaped_ under mu_, and kill and the destructor check it there before terminating anything.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows_text.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::platform {
namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Every child joins this job; the job kills its processes when its last handle
// closes, which happens when this process ends, however it ends. Never closed.
HANDLE kill_on_close_job() {
  // Created on first use, once, even when several threads start children together. A null result
  // is kept as well, and start then refuses every child.
  static HANDLE const job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return created;
  }();
  return job;
}

bool is_executable_file(const std::string& path) {
  // Any existing path that is not a folder passes; neither the extension nor the contents are
  // examined.
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_extension(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  std::size_t dot = name.rfind('.');
  // The dot must come after the last separator: "run.exe" has an extension, "C:\tools.d\run" has
  // none.
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          Options options) {
  const std::string prefix = "fork/exec " + path;
  // Windows passes a child one command line instead of an array, so the pieces are joined here,
  // with the path first, in the place of argv[0].
  std::wstring command;
  append_command_line_argument(command, widen(path));
  for (const std::string& argument : args) {
    append_command_line_argument(command, widen(argument));
  }

  // Handles given to the child as standard streams must be inheritable, which this structure
  // requests for both the null device and the pipe.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                 nullptr));
  if (null_device.value == INVALID_HANDLE_VALUE) {
    return fail(windows_error(GetLastError(), prefix));
  }
  Handle output_read;
  Handle output_write;
  if (options.capture_output) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &inheritable, 0) == 0) {
      return fail(windows_error(GetLastError(), prefix));
    }
    output_read.value = read_end;
    output_write.value = write_end;
    // Only the child's end is inherited.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.value;
  startup.StartupInfo.hStdOutput = options.capture_output ? output_write.value : null_device.value;
  // Errors share the output's pipe, so both arrive in one stream. Without capture_output,
  // capture_errors has no effect.
  startup.StartupInfo.hStdError =
      options.capture_output && options.capture_errors ? output_write.value : null_device.value;

  // Nothing but these handles reaches the child (no socket, pipe or file of ours).
  HANDLE inherited[2] = {null_device.value, output_write.value};
  // Without capture there is no write end, and the list may hold valid handles only, so the second
  // slot is left out.
  DWORD inherited_count = options.capture_output ? 2 : 1;
  SIZE_T attribute_size = 0;
  // This call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  // The list keeps a pointer to the inherited array instead of a copy, so both the array and
  // attribute_storage must stay alive until the list is deleted after CreateProcessW.
  bool have_list =
      InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) != 0 &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                inherited_count * sizeof(HANDLE), nullptr, nullptr) != 0;
  if (have_list) {
    startup.lpAttributeList = attributes;
  }

  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. Giving the
  // path separately means that no search takes place, and the null environment and folder make the
  // child inherit ours.
  BOOL created = CreateProcessW(widen(path).c_str(), command.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                    (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                nullptr, nullptr, &startup.StartupInfo, &info);
  // Saved at once, since deleting the list may change the last error.
  DWORD start_error = GetLastError();
  if (have_list) {
    DeleteProcThreadAttributeList(attributes);
  }
  if (created == 0) {
    return fail(windows_error(start_error, prefix));
  }
  Handle thread(info.hThread);
  // Join the job before the child runs a single instruction, so that none of its own
  // children escape it either.
  if (HANDLE job = kill_on_close_job();
      job == nullptr || AssignProcessToJobObject(job, info.hProcess) == 0) {
    // The reason why the job could not be created is no longer known at this point, so a fixed
    // code stands for it.
    DWORD code = job == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
    // The child is still suspended and has run nothing; left alone, it would stay so.
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    return fail(windows_error(code, prefix + ": join job"));
  }
  ResumeThread(info.hThread);
  // Ownership of the process handle and the read end moves to the object, with -1 marking "not
  // captured". Our copy of the write end must not outlive this function, or the reader would never
  // see the pipe break.
  return std::unique_ptr<ChildProcess>(new ChildProcess(
      static_cast<int>(info.dwProcessId), reinterpret_cast<std::intptr_t>(info.hProcess),
      options.capture_output ? reinterpret_cast<std::intptr_t>(output_read.release()) : -1));
}

Result<void> ChildProcess::stream_output(const std::function<void(std::string_view)>& sink) {
  if (output_ == -1) {
    return {};
  }
  char buffer[8192];
  while (true) {
    DWORD n = 0;
    if (ReadFile(handle_of(output_), buffer, sizeof buffer, &n, nullptr) == 0) {
      DWORD code = GetLastError();
      // A broken pipe is the normal end: every copy of the write end is closed, including those
      // inherited by the child's own children.
      if (code == ERROR_BROKEN_PIPE) {
        return {};
      }
      return fail(windows_error(code, "read output"));
    }
    if (n == 0) {
      return {};
    }
    // The view points into the local buffer, which the next read overwrites, so the sink must copy
    // what it keeps.
    sink(std::string_view(buffer, n));
  }
}

ChildProcess::~ChildProcess() {
  if (output_ != -1) {
    CloseHandle(handle_of(output_));
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    TerminateProcess(handle_of(process_), 1);
    // TerminateProcess returns before the process is gone; waiting ensures that it has ended when
    // the destructor returns.
    WaitForSingleObject(handle_of(process_), INFINITE);
    reaped_ = true;
  }
  CloseHandle(handle_of(process_));
}

void ChildProcess::kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) {
    // Ends the child alone, where the Linux variant kills a whole group; programs it started stay
    // in the job. A later wait reports exit status 1.
    TerminateProcess(handle_of(process_), 1);
  }
}

Result<void> ChildProcess::wait() {
  // The handle stays open until the destructor, so Kill can never reach another process.
  WaitForSingleObject(handle_of(process_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handle_of(process_), &code);
  {
    std::lock_guard lock(mu_);
    // The lock is not held during the wait above, so another thread can call kill to cut it short.
    reaped_ = true;
  }
  if (code == 0) {
    return {};
  }
  // Codes above the int range differ between text and number: 0xC0000005 reads "exit status
  // 3221225477" but is passed on as -1073741819.
  return fail(Error::process_exit(strformat("exit status %lu", static_cast<unsigned long>(code)),
                                  static_cast<int>(code)));
}

Result<std::string> platformLookPath(const std::string& name) {
  return platformLookPathIn(name, platformGetEnvOrEmpty("PATH"));
}

std::string platformSystemSearchPath() {
  return platformGetEnvOrEmpty("PATH");
}

Result<std::string> platformLookPathIn(const std::string& name, const std::string& search_path) {
  auto candidates = [](const std::string& base) {
    std::vector<std::string> names;
    if (!has_extension(base)) {
      // ".exe" is tried before the bare name, so "tool" finds tool.exe even if a file called tool
      // lies beside it.
      names.push_back(base + ".exe");
    }
    names.push_back(base);
    return names;
  };
  // A name with a separator is tested where it points, and search_path is ignored.
  if (name.find_first_of("/\\") != std::string::npos) {
    for (const std::string& candidate : candidates(name)) {
      if (is_executable_file(candidate)) {
        return candidate;
      }
    }
    return fail(Error("exec: " + quote(name) + ": no such file", ErrorKind::not_found));
  }
  for (std::string_view dir : split(search_path, ";")) {
    // Folder order counts before extension: for "tool" in A;B the order is A\tool.exe, A\tool,
    // B\tool.exe, B\tool. An empty entry stands for the current folder.
    for (const std::string& candidate : candidates(join_path({dir.empty() ? "." : dir, name}))) {
      if (is_executable_file(candidate)) {
        return candidate;
      }
    }
  }
  return fail(Error("exec: " + quote(name) + ": executable file not found in %PATH%",
                    ErrorKind::not_found));
}

}  // namespace kestrova::platform
