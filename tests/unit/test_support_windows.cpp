// The helpers that start and watch processes, the Windows way: CreateProcess with
// pipes for the standard streams, each child given exactly its own pipe ends.
#include <windows.h>
// (after windows.h, which the snapshot header needs)
#include <tlhelp32.h>

#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <thread>

#include "platform/windows_text.hpp"
#include "test_support.hpp"

namespace kestrova::testing {

using platform::Handle;
using platform::narrow;
using platform::widen;

namespace {

// Environment names compare without case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

// This process's environment with the overrides applied (a nullopt value removes a
// variable), as the sorted block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::wstring, std::wstring, NameLess> merged;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* e = strings; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring entry(e);
      // Names like "=C:" (the current folder of a drive) start with '='.
      std::size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) {
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      merged[widen(name)] = widen(*value);
    } else {
      merged.erase(widen(name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : merged) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A pipe whose child end is inheritable and whose parent end is not.
bool make_pipe(Handle& parent, Handle& child, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return false;
  }
  parent.value = child_reads ? write_end : read_end;
  child.value = child_reads ? read_end : write_end;
  return SetHandleInformation(parent.value, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Starts the program with the three standard handles and no other inherited handle.
bool start_process(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env, HANDLE in,
                   HANDLE out, HANDLE err, PROCESS_INFORMATION& started) {
  std::wstring command;
  for (const std::string& argument : argv) {
    platform::append_command_line_argument(command, widen(argument));
  }
  std::wstring block = environment_block(env);
  HANDLE inherited[3] = {in, out, err};
  DWORD count = err == out ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return false;
  }
  bool ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      count * sizeof(HANDLE), nullptr, nullptr) != 0;
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes;
  // Under wine a start now and then fails with ERROR_INTERNAL_ERROR (once in some
  // hundreds of starts, under load): that one is tried again, a few times.
  bool started_ok = false;
  for (int attempt = 0; ok && !started_ok && attempt < 3; ++attempt) {
    started_ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                block.data(), nullptr, &info.StartupInfo, &started) != 0;
    ok = started_ok || GetLastError() == ERROR_INTERNAL_ERROR;
  }
  ok = ok && started_ok;
  if (!ok) {
    // (A test that finds its process not started says why here.)
    std::fprintf(stderr, "test support: starting %s failed: Windows error %lu\n",
                 argv.empty() ? "" : argv.front().c_str(), GetLastError());
  }
  DeleteProcThreadAttributeList(attributes);
  return ok;
}

// The null device, inheritable, for a standard handle the test does not want.
HANDLE open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                     nullptr);
}

// Writes all of the data in pieces that fit the API's 32-bit lengths; false when the
// reader is gone.
bool write_all(HANDLE to, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(to, data.data(), want, &n, nullptr) || n == 0) {
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

void read_all(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    into.append(buffer, n);
  }
}

int exit_status(HANDLE process) {
  DWORD code = 0;
  return GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& input) {
  ProcessResult result;
  Handle in_parent, in_child, out_parent, out_child, err_parent, err_child;
  if (!make_pipe(in_parent, in_child, true) || !make_pipe(out_parent, out_child, false) ||
      !make_pipe(err_parent, err_child, false)) {
    result.err = "pipe failed";
    return result;
  }
  PROCESS_INFORMATION started{};
  if (!start_process(argv, env, in_child.value, out_child.value, err_child.value, started)) {
    result.err = "spawn failed";
    return result;
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  in_child.reset();
  out_child.reset();
  err_child.reset();
  // Input and standard error on threads of their own, so no pipe can fill up.
  std::thread writer([&] {
    write_all(in_parent.value, input);
    in_parent.reset();
  });
  std::thread errors([&] { read_all(err_parent.value, result.err); });
  read_all(out_parent.value, result.out);
  errors.join();
  writer.join();
  WaitForSingleObject(process.value, INFINITE);
  result.status = exit_status(process.value);
  return result;
}

const std::string& kestrova_binary() {
  static const std::string path = [] {
    std::wstring self(MAX_PATH, L'\0');
    DWORD n = 0;
    while ((n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()))) ==
           self.size()) {
      self.resize(self.size() * 2);
    }
    self.resize(n);
    return narrow(self.substr(0, self.find_last_of(L"\\/") + 1)) + "kestrova.exe";
  }();
  return path;
}

// The child's process handle and a thread that reads its standard output into a buffer.
struct BackgroundProcess::Native {
  Handle process;
  Handle output;
  std::mutex mu;
  std::condition_variable changed;
  std::string received;
  bool ended = false;
  std::thread reader;
  Handle reader_handle;  // the reader thread's own handle, for cancelling its read
};

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env)
    : native_(std::make_unique<Native>()) {
  Handle out_child;
  Handle null_input(open_null_device(GENERIC_READ));
  PROCESS_INFORMATION started{};
  if (!make_pipe(native_->output, out_child, false) ||
      !start_process(argv, env, null_input.value, out_child.value, out_child.value, started)) {
    return;
  }
  CloseHandle(started.hThread);
  native_->process.value = started.hProcess;
  pid_ = static_cast<int>(started.dwProcessId);
  out_child.reset();
  native_->reader = std::thread([native = native_.get()] {
    {
      std::lock_guard lock(native->mu);
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                      &native->reader_handle.value, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(native->output.value, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard lock(native->mu);
      native->received.append(buffer, n);
      native->changed.notify_all();
    }
    std::lock_guard lock(native->mu);
    native->ended = true;
    native->changed.notify_all();
  });
}

BackgroundProcess::~BackgroundProcess() {
  if (native_->process.value != nullptr && !reaped_) {
    TerminateProcess(native_->process.value, 137);
    WaitForSingleObject(native_->process.value, INFINITE);
  }
  if (native_->reader.joinable()) {
    // The output may stay open in processes that inherited it; the reader's blocking
    // read is cancelled until it has seen that and ended (a cancel that comes between
    // two reads is lost, hence the repeats).
    std::unique_lock lock(native_->mu);
    for (int attempt = 0; attempt < 500 && !native_->ended; ++attempt) {
      if (native_->reader_handle.value != nullptr) {
        CancelSynchronousIo(native_->reader_handle.value);
      }
      native_->changed.wait_for(lock, std::chrono::milliseconds(10),
                                [&] { return native_->ended; });
    }
    lock.unlock();
    native_->reader.join();
  }
}

std::string BackgroundProcess::wait_for_line(const std::string& text,
                                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(native_->mu);
  while (true) {
    buffered_ += native_->received;
    native_->received.clear();
    size_t newline;
    while ((newline = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }
    if (native_->ended || !native_->changed.wait_until(lock, deadline, [&] {
          return native_->ended || !native_->received.empty();
        })) {
      return "";  // the output ended or the limit passed with no line of it
    }
  }
}

// Windows has no signals: the process is terminated at once, with 128 + the signal
// number as its exit status.
int BackgroundProcess::signal_and_wait(int signal_number, std::chrono::milliseconds limit) {
  TerminateProcess(native_->process.value, static_cast<UINT>(128 + signal_number));
  if (WaitForSingleObject(native_->process.value, static_cast<DWORD>(limit.count())) !=
      WAIT_OBJECT_0) {
    return -1;
  }
  reaped_ = true;
  return exit_status(native_->process.value);
}

namespace {

HANDLE handle_of(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

void close_handle(std::intptr_t& value) {
  if (value != -1) {
    CloseHandle(handle_of(value));
    value = -1;
  }
}

}  // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
  Handle in_parent, in_child, out_parent, out_child;
  Handle null_errors(open_null_device(GENERIC_WRITE));
  PROCESS_INFORMATION started{};
  if (!make_pipe(in_parent, in_child, true) || !make_pipe(out_parent, out_child, false) ||
      !start_process(argv, env, in_child.value, out_child.value, null_errors.value, started)) {
    return;
  }
  CloseHandle(started.hThread);
  process_ = reinterpret_cast<std::intptr_t>(started.hProcess);
  pid_ = static_cast<int>(started.dwProcessId);
  in_ = reinterpret_cast<std::intptr_t>(in_parent.release());
  out_ = reinterpret_cast<std::intptr_t>(out_parent.release());
}

PipedProcess::~PipedProcess() {
  close_input();
  if (process_ != -1) {
    TerminateProcess(handle_of(process_), 137);
    WaitForSingleObject(handle_of(process_), INFINITE);
    close_handle(process_);
  }
  close_output();
}

bool PipedProcess::write(std::string_view data) {
  return write_all(handle_of(in_), data);
}

std::size_t PipedProcess::read(char* buffer, std::size_t size) {
  DWORD n = 0;
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  return ReadFile(handle_of(out_), buffer, want, &n, nullptr) ? n : 0;
}

void PipedProcess::close_input() {
  close_handle(in_);
}

void PipedProcess::close_output() {
  close_handle(out_);
}

int PipedProcess::finish() {
  close_input();
  if (process_ == -1) {
    return -1;
  }
  WaitForSingleObject(handle_of(process_), INFINITE);
  int status = exit_status(handle_of(process_));
  close_handle(process_);
  pid_ = -1;
  return status;
}

bool wait_for_exit(int pid, std::chrono::milliseconds limit) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (process.value == nullptr) {
    return true;  // already gone
  }
  return WaitForSingleObject(process.value, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

std::vector<int> child_pids(int pid) {
  std::vector<int> children;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.value == INVALID_HANDLE_VALUE) {
    return children;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.value, &entry); more;
       more = Process32NextW(snapshot.value, &entry)) {
    if (entry.th32ParentProcessID == static_cast<DWORD>(pid) &&
        process_running(static_cast<int>(entry.th32ProcessID))) {
      children.push_back(static_cast<int>(entry.th32ProcessID));
    }
  }
  return children;
}

bool process_running(int pid) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process.value != nullptr && WaitForSingleObject(process.value, 0) == WAIT_TIMEOUT;
}

}  // namespace kestrova::testing
