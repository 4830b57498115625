/*
 * Gives tests a controlled surrounding: temporary folders, environment values restored at scope
 * end, small files and the paths of the llama fixture. Environment changes made here act on the
 * whole test process, and run_kestrova's child starts from that environment with its own overrides
 * on top. ScopedEnv objects for one name must therefore end in reverse order of creation, as
 * nested scopes do, for the first value to come back.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "util/paths.hpp"
#ifndef _WIN32
#include <unistd.h>
#endif

namespace kestrova::testing {
namespace {

// Sets a variable of this process's environment, or removes it (nullopt).
void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // With an empty value _putenv_s removes the variable, so on Windows an empty string and nullopt
  // have the same effect.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

// Tests talk to this machine only: the runtime release's metadata is read from a
// loopback port where nothing listens unless a test names its own scripted release.
const bool kNoReleaseMetadataFromTheNetwork = [] {
  // Runs during static initialisation; a value already in the environment is kept.
  if (std::getenv("KESTROVA_RUNTIME_RELEASE_API") == nullptr) {
    set_variable("KESTROVA_RUNTIME_RELEASE_API", "http://127.0.0.1:9/no-release-in-tests");
  }
  return true;
}();

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device seed;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate =
        std::filesystem::temp_directory_path() / ("kestrova-test." + std::to_string(seed()));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name is accepted only
    // when this call made it; otherwise the next attempt draws a new number.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
    }
  }
  if (path_.empty()) {
    throw std::runtime_error("cannot make a temporary folder");
  }
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the pointer it
  // returns leads into pattern.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = made;
#endif
}

TempDir::~TempDir() {
  // The error_code overloads report failures without throwing, since an exception leaving a
  // destructor would end the test process.
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value must be copied before the change, because setting the variable can invalidate
  // the pointer getenv returned. An unset variable leaves old_ empty, and the destructor then
  // unsets it again.
  if (const char* old = std::getenv(name_.c_str())) {
    old_ = old;
  }
  set_variable(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_variable(name_, old_);
}

#ifndef _WIN32
const char* kestrova_binary() {
  return KESTROVA_BUILT_BINARY;
}

const char* source_folder() {
  return KESTROVA_SOURCE_FOLDER;
}
#endif

ProcessResult run_kestrova(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& input) {
  std::vector<std::string> argv{KESTROVA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, input);
}

std::string data_folder_under(const std::string& data_home) {
#ifdef _WIN32
  return join_path({data_home, "Kestrova"});
#else
  return join_path({data_home, "kestrova"});
#endif
}

std::string read_file(const std::string& path) {
  // Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
  // string, which process_running relies on once a process is gone.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool llama_tests_skipped() {
  const char* skip = std::getenv("KESTROVA_SKIP_LLAMA_TESTS");
  const char* ci = std::getenv("CI");
  bool in_ci = ci != nullptr && std::string_view(ci) == "true";
  // CI wins over the skip request: with CI=true and KESTROVA_SKIP_LLAMA_TESTS=1 this is false, so
  // a missing fixture fails the test.
  return !in_ci && skip != nullptr && std::string_view(skip) == "1";
}

std::string llama_fixture_missing_message() {
  return "this test needs the real llama-server fixture: run it through `make test`, or set "
         "KESTROVA_TEST_LLAMA_SERVER and KESTROVA_TEST_MODEL (see docs/TEST-FIXTURE.md); "
         "KESTROVA_SKIP_LLAMA_TESTS=1 skips such tests outside CI";
}

std::optional<LlamaFixture> llama_fixture() {
  const char* server = std::getenv("KESTROVA_TEST_LLAMA_SERVER");
  const char* model = std::getenv("KESTROVA_TEST_MODEL");
  if (server == nullptr || model == nullptr || *server == '\0' || *model == '\0') {
    return std::nullopt;
  }
  if (access(server, X_OK) != 0 || access(model, R_OK) != 0) {
    return std::nullopt;
  }
  // The same tiny model with a chat template of its own, when the fixture made it.
  const char* chat_model = std::getenv("KESTROVA_TEST_CHAT_MODEL");
  std::string chat;
  // An unreadable chat model does not reject the fixture; it only leaves chat_model empty.
  if (chat_model != nullptr && access(chat_model, R_OK) == 0) {
    chat = chat_model;
  }
  return LlamaFixture{server, model, chat};
}

void write_gguf(const std::string& path, std::string_view rest, std::string_view name) {
  std::string bytes("GGUF", 4);
  // Appends the lowest byte first whatever the host's byte order: put(3, 4) adds 03 00 00 00.
  auto put = [&bytes](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  };
  auto put_string_entry = [&](std::string_view key, std::string_view value) {
    put(key.size(), 8);
    bytes += key;
    put(8, 4);  // a string
    put(value.size(), 8);
    bytes += value;
  };
  put(3, 4);
  put(1, 8);
  // This count must match the entries written below, or a reader would take the bytes of rest for
  // metadata.
  put(name.empty() ? 0 : 2, 8);
  if (!name.empty()) {
    put_string_entry("general.architecture", "qwen2");
    put_string_entry("general.name", name);
  }
  bytes += rest;
  write_file(path, bytes);
}

}  // namespace kestrova::testing
