// Model catalog, paths and selection, downloads and the model manager.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/kestrova/model_commands.hpp"
#include "scripted_server.hpp"
#include "store/model_files.hpp"
#include "store/model_store.hpp"
#include "test_support.hpp"
#include "ui/console.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::cmd {
namespace {

using namespace std::chrono_literals;
using namespace kestrova::store;
using testing::ScopedEnv;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::TempDir;

namespace fs = std::filesystem;

// A private data folder for each test.
struct DataFolder {
  // `dir` is declared before `env` because the initialiser of `env` reads dir.path(). Members are
  // destroyed in reverse order, so the variable's scope ends before the folder it points to goes
  // away.
  TempDir dir;
  ScopedEnv env{testing::kDataHomeVariable, dir.path()};
  // The accessors only build path strings. A test that writes straight into this folder or the
  // models folder has to create it first; put() does that for model files.
  std::string folder() const { return testing::data_folder_under(dir.path()); }
  std::string models() const { return join_path({folder(), "models"}); }
  std::string model(const std::string& name) const { return join_path({models(), name}); }
  // Creates the models folder on the way, so a test that must see that folder absent cannot call
  // this first.
  void put(const std::string& name, const std::string& content) const {
    fs::create_directories(models());
    testing::write_file(model(name), content);
  }
};

// Repeatable test bytes that depend on their position. i * 7919 alone repeats every 256 bytes;
// adding i / 256 shifts each block by one, so byte 0 is 0 and byte 256 is 1. A transfer resumed
// one block off therefore gives different content instead of passing by luck. The whole pattern
// repeats only after 65536 bytes.
std::string blob(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 7919 + i / 256) & 0xFF);
  }
  return data;
}

// Builds a two-model catalog in which both entries share the address, digest and size, so one
// FileServer can serve either of them. Only the file names and labels differ. An empty `sha` means
// no digest, a `size` of 0 means no size check, and an empty `url` means nothing to download.
model::Manifest catalog(const std::string& url, const std::string& sha, std::int64_t size) {
  model::Manifest m;
  m.SchemaVersion = 1;
  m.DefaultChannel = "stable";
  m.Models.push_back({"stable",
                      "Marlo 0.6B",
                      "marlo-en-zh-tw-0.6b",
                      "2026.10",
                      "llama.cpp",
                      "small.gguf",
                      size,
                      "small",
                      {},
                      url,
                      sha});
  m.Models.push_back({"1.7b",
                      "Marlo 1.7B",
                      "marlo-en-zh-tw-1.7b",
                      "2026.10",
                      "llama.cpp",
                      "large.gguf",
                      size,
                      "large",
                      {},
                      url,
                      sha});
  // small.gguf is listed here although it is also the path of the first model. The overlap lets
  // the prune test show that a file still in the catalog is not counted or deleted as a legacy
  // one.
  m.LegacyFiles = {"old.gguf", "small.gguf"};
  return m;
}

TEST(Catalog, BuiltinCatalogParses) {
  auto m = loadManifest();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->DefaultChannel, "stable");
  // Stops the test here if the count is wrong, since the lines below index both elements.
  ASSERT_EQ(m->Models.size(), 2u);
  EXPECT_EQ(m->Models[0].Channel, "stable");
  EXPECT_EQ(m->Models[0].Path, "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf");
  EXPECT_EQ(m->Models[0].SizeBytes, 381332736);
  EXPECT_EQ(m->Models[0].Profile.CacheReuse, -1);
  EXPECT_EQ(m->Models[1].ID, "marlo-en-zh-tw-1.7b");
  EXPECT_EQ(m->Models[1].SizeBytes, 1134373600);
  EXPECT_EQ(m->LegacyFiles, (std::vector<std::string>{"Kestrova-EN-ZH-TW-0.6B-Q5_K_M.gguf"}));
  // An empty channel stands for the default one. Otherwise the lookup is exact: a different case
  // or a leading space gives a null pointer. Trimming of what a user typed therefore happens in
  // the callers, as the selection tests show.
  EXPECT_EQ(m->Entry("")->Channel, "stable");
  EXPECT_EQ(m->Entry("1.7b")->Name, "Marlo 1.7B");
  EXPECT_EQ(m->Entry("1.7B"), nullptr);
  EXPECT_EQ(m->Entry(" stable"), nullptr);
}

TEST(Catalog, SchemaVersionAndDecodingErrors) {
  // A version of 0 is reported just like an absent key, so 0 cannot be used as a real version. The
  // value -1 passes, and so does an unknown key.
  EXPECT_EQ(model::ParseManifest(R"({"schemaVersion":0})").error().message(),
            "missing schemaVersion");
  EXPECT_EQ(model::ParseManifest(R"({"models":[]})").error().message(), "missing schemaVersion");
  EXPECT_TRUE(model::ParseManifest(R"({"schemaVersion":-1,"extra":true})"));
  EXPECT_FALSE(model::ParseManifest(R"({"schemaVersion":1,"models":"x"})"));
  EXPECT_FALSE(model::ParseManifest("{"));
  // Whole numbers that an int64 holds, however written; nothing wraps or overflows.
  const std::pair<const char*, std::optional<std::int64_t>> sizes[] = {
      {"2e3", 2000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.22222e+32", std::nullopt},
      {"-1e19", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, want] : sizes) {
    // The number is spliced in without quotes, so the parser meets each spelling as a JSON number.
    // For example, 2e3 must arrive as 2000, while 9223372036854775808, one more than INT64_MAX,
    // must be refused rather than wrap to a negative size.
    auto parsed = model::ParseManifest(
        std::string(R"({"schemaVersion":1,"models":[{"channel":"a","sizeBytes":)") + text + "}]}");
    ASSERT_EQ(parsed.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(parsed->Entry("a")->SizeBytes, *want) << text;
    } else {
      // The error has to name the field, so that a bad number can be found in a large catalog.
      EXPECT_NE(parsed.error().message().find("sizeBytes"), std::string::npos) << text;
    }
  }
  // Keys are accepted in any case. The default channel "x" names no model here and parsing still
  // succeeds, so code that looks up the default entry cannot rely on parsing to have checked it.
  auto cased = model::ParseManifest(R"({"SchemaVersion":2,"DEFAULTCHANNEL":"x"})");
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->DefaultChannel, "x");
}

TEST(Catalog, CheckStates) {
  TempDir dir;
  const std::string data = blob(1000);
  const std::string path = dir.file("m.gguf");
  testing::write_file(path, data);
  const std::string digest = sha256_hex(data).value();
  struct Case {
    const char* name;
    std::string path;
    std::int64_t size;
    std::string sha;
    const char* state;
    const char* reason;
  };
  // The rows follow the order of the checks: existence, then size, then digest. The row that is
  // off by one carries the right digest, so only the size can fail it. The "other digest" row has
  // size 0 against a file of 1000 bytes and still gets as far as the digest, which shows that 0
  // switches the size check off. Digests compare exactly, so upper-case hex counts as a mismatch.
  const Case cases[] = {
      {"missing", dir.file("none.gguf"), 0, "", "missing", "model file does not exist"},
      {"no digest, no size", path, 0, "", "ready",
       "file exists and size matches; checksum unavailable in development manifest"},
      {"size off by one", path, 1001, digest, "corrupt", "model file size does not match manifest"},
      {"verified", path, 1000, digest, "verified", "checksum verified"},
      {"upper-case digest", path, 1000, ascii_upper(digest), "corrupt",
       "model checksum does not match manifest"},
      {"other digest", path, 0, sha256_hex("other").value(), "corrupt",
       "model checksum does not match manifest"},
  };
  for (const Case& c : cases) {
    model::Entry entry{.Channel = "c",
                       .Name = "N",
                       .ID = "id",
                       .Version = "v",
                       .Runtime = "llama.cpp",
                       .Path = c.path,
                       .SizeBytes = c.size,
                       .SHA256 = c.sha};
    model::Status status = model::Check(entry);
    EXPECT_EQ(model::to_string(status.State), c.state) << c.name;
    EXPECT_EQ(status.Reason, c.reason) << c.name;
    EXPECT_EQ(status.ID, "id") << c.name;
    EXPECT_EQ(status.Version, "v") << c.name;
    EXPECT_EQ(status.Path, c.path) << c.name;
  }
  // A file of zero bytes still counts as existing: with no size and no digest to compare, it is
  // ready and not missing.
  testing::write_file(dir.file("empty.gguf"), "");
  EXPECT_EQ(
      model::Check({"c", "N", "id", "v", "", dir.file("empty.gguf"), 0, "", {}, "", ""}).State,
      model::FileState::ready);
  // The file hash and the in-memory hash must agree. The next check ties the in-memory one to the
  // standard SHA-256 test value for "abc", since two matching results could otherwise both be
  // wrong.
  EXPECT_EQ(model::sha256File(path).value(), digest);
  EXPECT_EQ(sha256_hex("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ModelPaths, ManagedPathsAcceptOnlyBareFileNames) {
  DataFolder data;
  EXPECT_EQ(managedModelPath("m.gguf").value(), data.model("m.gguf"));
  // Both separators and the drive prefix are refused on every platform, not just where they have a
  // meaning, so a catalog is accepted or rejected alike everywhere. The empty name and the dot
  // names are refused because they would resolve to a folder.
  for (const char* bad : {"", ".", "..", "a/b.gguf", "a\\b.gguf", "/abs.gguf", "C:x.gguf"}) {
    auto path = managedModelPath(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().message(), "invalid model path in catalog");
  }
#ifdef _WIN32
  EXPECT_EQ(resolveModelPath("C:\\abs\\none.gguf"), "C:\\abs\\none.gguf");
#else
  // An absolute path comes back as it is, even though no such file exists; the check for existence
  // is left to the caller.
  EXPECT_EQ(resolveModelPath("/abs/none.gguf"), "/abs/none.gguf");
#endif
  // A bare name that is found nowhere resolves to its place in the models folder, which is also
  // where a download would put it.
  EXPECT_EQ(resolveModelPath("surely-not-here.gguf"), data.model("surely-not-here.gguf"));
}

TEST(ModelPaths, LinksAndFoldersAreCorrupt) {
  DataFolder data;
  data.put("real.gguf", "x");
  fs::create_directories(data.model("folder.gguf"));
  std::vector<std::string> names{"folder.gguf"};
#ifndef _WIN32
  // (Symbolic links need a privilege on Windows.)
  fs::create_symlink(data.model("real.gguf"), data.model("link.gguf"));
  names.push_back("link.gguf");
#endif
  for (const std::string& name : names) {
    // With size 0 and no digest, only the kind of file can make the result corrupt. The link
    // points to a real file that passes the same check below, so a check that followed links would
    // report ready here.
    model::Status s =
        checkManagedModel({"c", "N", "id", "v", "", data.model(name), 0, "", {}, "", ""});
    EXPECT_EQ(s.State, model::FileState::corrupt) << name;
    EXPECT_EQ(s.Reason, "model path must be a regular file managed by Kestrova") << name;
  }
  EXPECT_EQ(checkManagedModel({"c", "N", "id", "v", "", data.model("real.gguf"), 0, "", {}, "", ""})
                .State,
            model::FileState::ready);
}

TEST(ModelSelection, ReadSaveAndFallbacks) {
  DataFolder data;
  auto m = catalog("", "", 0);
  // Neither the data folder nor the selection file exists yet. A missing file simply means the
  // default model and, as the next check shows, is not reported as a problem.
  EXPECT_EQ(selectedModelChannel(m), "stable");
  fs::create_directories(data.folder());
  EXPECT_EQ(read_model_selection(m).problem, "");
  // A selection that cannot be used is reported, not silently replaced.
  struct Damaged {
    std::string text;
    std::string problem;
  };
  // Each row must fall back to "stable" as a whole. The third is a complete object followed by
  // stray characters: a lenient parser would take 1.7b from it, but trailing text makes the file
  // damaged. The last two are valid JSON, so their problem text names the channel instead.
  const Damaged damaged[] = {
      {"{not json", "not a JSON object"},
      {"", "not a JSON object"},
      {R"({"channel":"1.7b"}"})", "not a JSON object"},
      {R"({"channel":"9b"})", "unknown model channel \"9b\""},
      {R"({"channel":7})", "the channel is not a string"},
  };
  for (const Damaged& d : damaged) {
    testing::write_file(modelSelectionPath(), d.text);
    ModelSelection read = read_model_selection(m);
    EXPECT_EQ(read.channel, "stable") << d.text;
    EXPECT_EQ(read.problem, "model-selection.json is damaged (" + d.problem +
                                "); the default model is used until a model is selected again")
        << d.text;
  }
  // An unknown key beside the channel is ignored and does not count as damage.
  testing::write_file(modelSelectionPath(), R"({"channel":"1.7b","other":1})");
  EXPECT_EQ(selectedModelChannel(m), "1.7b");
  // Keys match as in the catalog and native messages: exact first, then any case.
  testing::write_file(modelSelectionPath(), R"({"Channel":"1.7b"})");
  EXPECT_EQ(selectedModelChannel(m), "1.7b");
  // Two keys match when case is ignored. If the first match won, this would read "stable"; the
  // exact spelling takes precedence wherever it stands in the object.
  testing::write_file(modelSelectionPath(), R"({"CHANNEL":"stable","channel":"1.7b"})");
  EXPECT_EQ(selectedModelChannel(m), "1.7b");

  // The returned value says whether the selection changed, not whether the save worked. The file
  // already selects 1.7b, so this gives false; moving to "stable" gives true, with the spaces
  // trimmed before the lookup.
  EXPECT_EQ(saveModelChannel(m, "1.7b").value(), false);
  EXPECT_EQ(saveModelChannel(m, "  stable ").value(), true);
  // The file is written anew with the channel as its only key; nothing else from an earlier file
  // is carried over.
  EXPECT_EQ(testing::read_file(modelSelectionPath()), R"({"channel":"stable"})");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(modelSelectionPath().c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the umask of the process running the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // An unknown channel is refused before anything is written, so the earlier selection survives.
  // The message shows the trimmed name.
  auto unknown = saveModelChannel(m, " 9b ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown model channel \"9b\" (kestrova model list shows the models)");
  EXPECT_EQ(testing::read_file(modelSelectionPath()), R"({"channel":"stable"})");
  // A default-constructed directory_iterator is the end marker, so this counts the entries of the
  // folder. The selection file must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(data.folder()), {}), 1)
      << "no temporary file is left beside the selection";
}

// Writers at once never share a temporary file: every save succeeds and a reader only
// ever sees a whole selection.
TEST(ModelSelection, WritersAtOnceNeverTearTheFile) {
  DataFolder data;
  auto m = catalog("", "", 0);
  fs::create_directories(data.folder());
  std::atomic<int> failed_saves{0};
  std::atomic<int> torn_reads{0};
  std::atomic<bool> writing{true};
  std::vector<std::jthread> writers;
  for (const char* channel : {"stable", "1.7b"}) {
    // `channel` is captured by value because the loop variable is gone before the thread ends;
    // everything else is shared by reference and outlives the threads.
    writers.emplace_back([&, channel] {
      for (int i = 0; i < 300; ++i) {
        // Tests whether the result holds a value, not the bool inside it. A save that leaves the
        // selection unchanged returns false in a successful result and must not count as failed.
        failed_saves += saveModelChannel(m, channel) ? 0 : 1;
      }
    });
  }
#ifndef _WIN32
  // (Windows cannot replace a file while it is open: a reader that never stops would
  // keep the writers' renames waiting; there only the writers race.)
  std::jthread reader([&] {
    while (writing) {
      torn_reads += read_model_selection(m).problem.empty() ? 0 : 1;
    }
  });
#endif
  // Destroying a jthread joins it, so this waits for all 600 saves. The flag is cleared only
  // afterwards, which keeps the reader running alongside the writers for as long as they work.
  writers.clear();
  writing = false;
#ifndef _WIN32
  reader.join();
#endif
  // One read after the writers are done. On Windows, where no reader thread runs, it is the only
  // check that the last save left a whole file.
  torn_reads += read_model_selection(m).problem.empty() ? 0 : 1;
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(data.folder()), {}), 1);
}

#ifndef _WIN32
// Links and FIFOs planted in the data folder redirect nothing and block nothing.
TEST(ModelSelection, APlantedLinkOrFifoIsNeitherFollowedNorWaitedOn) {
  DataFolder data;
  auto m = catalog("", "", 0);
  fs::create_directories(data.folder());
  // A FIFO without a writer makes an ordinary open for reading wait until one appears, so a reader
  // that did not look at the file type first would hang here.
  ASSERT_EQ(::mkfifo(modelSelectionPath().c_str(), 0644), 0);
  auto start = Clock::now();
  ModelSelection read = read_model_selection(m);
  EXPECT_LT(Clock::now() - start, 2s) << "a FIFO is not opened for a read that would block";
  EXPECT_EQ(read.channel, "stable");
  // This wording differs from that for damaged content: the file could not be read at all, so
  // nothing is said about its JSON, and selecting a model again is not suggested.
  EXPECT_EQ(read.problem, "model-selection.json cannot be read (" + modelSelectionPath() +
                              " is not a regular file); the default model is used");
  fs::remove(modelSelectionPath());
  // A link at the selection's name (or at any temporary name) writes nothing elsewhere.
  const std::string elsewhere = data.dir.file("elsewhere.json");
  testing::write_file(elsewhere, "precious");
  fs::create_symlink(elsewhere, modelSelectionPath());
  EXPECT_EQ(read_model_selection(m).channel, "stable");
  // The save has to replace the name itself. Opening the existing path for writing would follow
  // the link and overwrite the file it points to.
  ASSERT_TRUE(saveModelChannel(m, "1.7b"));
  EXPECT_EQ(testing::read_file(elsewhere), "precious");
  EXPECT_FALSE(fs::is_symlink(modelSelectionPath())) << "the link is replaced, not written through";
  EXPECT_EQ(selectedModelChannel(m), "1.7b");
}
#endif

// A download as `model download` runs it, its console lines and bar in `console`.
Result<void> console_download(std::ostringstream& console, const model::Entry& entry) {
  // The console output is shared by the whole process, so it is pointed at `console` only for this
  // call. The result is kept in a variable so that std::cout can be put back before returning.
  ui::set_output(console);
  auto downloaded = download_model_to_console(Context::background(), entry);
  ui::set_output(std::cout);
  return downloaded;
}

TEST(Download, FormatBytes) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // The unit is chosen from the byte count before any rounding. KB are cut off: 1048575 / 1024 is
  // 1023.999 and shows as 1023. MB are rounded: 1073741823 is just under one GB and shows as 1024
  // MB, and 381332736 is 363.67 MB and shows as 364. GB keep one decimal, so 1.056 becomes 1.1.
  const Case cases[] = {{0, "0 B"},
                        {1023, "1023 B"},
                        {1024, "1 KB"},
                        {1048575, "1023 KB"},
                        {1073741823, "1024 MB"},
                        {381332736, "364 MB"},
                        {1134373600, "1.1 GB"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
  }
}

// Serves one file with Range support; the test sets how the next answers misbehave.
struct FileServer {
  std::string content;
  std::mutex mu;
  // Used up from the front, one per request. A fault that returns nullopt leaves that request to
  // the normal answer, and once the list is empty the server behaves properly again, so a test can
  // break one attempt and let the next succeed.
  std::vector<std::function<std::optional<ScriptedResponse>(const ScriptedRequest&)>> faults;
  // Declared last because its handler uses the other members: they exist before the server can
  // call answer(), and they are still there while it is being destroyed.
  ScriptedServer server{[this](const ScriptedRequest& r) { return answer(r); }};

  explicit FileServer(std::string data) : content(std::move(data)) {}
  std::string url() const { return server.url() + "/model.gguf"; }

  ScriptedResponse answer(const ScriptedRequest& r) {
    {
      // The fault runs while `mu` is held, so it must not call add_fault(), which would lock the
      // same mutex again. The inner block releases the lock before the normal answer is built.
      std::lock_guard lock(mu);
      if (!faults.empty()) {
        // Copied out before the erase, which destroys the stored function.
        auto fault = faults.front();
        faults.erase(faults.begin());
        if (auto scripted = fault(r)) {
          return *scripted;
        }
      }
    }
    if (r.path == "/moved") {
      return ScriptedResponse{302, "", {{"Location", "/model.gguf"}}};
    }
    auto range = r.headers.find("range");
    if (range != r.headers.end()) {
      // Skips the six characters of "bytes=" and lets stoul stop at the dash: "bytes=70000-" gives
      // 70000. Only this open-ended form is handled, and it is the form the tests expect the
      // downloader to send.
      size_t from = std::stoul(range->second.substr(6));
      // Nothing is left to send from the end onwards. This also keeps substr below from throwing
      // when the offset lies beyond the content.
      if (from >= content.size()) {
        return ScriptedResponse{416, ""};
      }
      // The end position in Content-Range is inclusive, hence the minus one. For a file of 200000
      // bytes asked from 70000 the header reads "bytes 70000-199999/200000".
      return ScriptedResponse{206,
                              content.substr(from),
                              {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(content.size() - 1) + "/" +
                                                     std::to_string(content.size())}}};
    }
    return ScriptedResponse{200, content};
  }
  void add_fault(std::function<std::optional<ScriptedResponse>(const ScriptedRequest&)> f) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(f));
  }
};

TEST(Download, CompleteTransferIsVerifiedAndNamedAtTheEnd) {
  DataFolder data;
  FileServer files(blob(300000));
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 300000);
  std::ostringstream console;
  // Colour is forced off so that the exact text comparisons below do not depend on where the test
  // runs. The override is global and is taken back at the end of the test.
  ui::override_colour(false);
  ASSERT_TRUE(console_download(console, m.Models[0]));
  EXPECT_EQ(testing::read_file(data.model("small.gguf")), files.content);
  EXPECT_FALSE(fs::exists(data.model("small.gguf.part")));
  auto requests = files.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["user-agent"], "kestrova/0.6.0");
  EXPECT_EQ(requests[0].headers.count("range"), 0u);
  std::string shown = console.str();
  // Searching backwards from position 0 can only match at the start, so this is a "starts with"
  // test. The carriage return before the bracket is what lets the bar redraw on one line. 300000
  // bytes are 292.97 KB, cut to 292.
  EXPECT_EQ(shown.rfind("  Downloading small.gguf  (292 KB)\n\r  [", 0), 0u) << shown;
  EXPECT_NE(shown.find("100.0%  292 KB / 292 KB"), std::string::npos) << shown;
  // The finished line is drawn once, not again at the end of the body.
  EXPECT_EQ(shown.find("100.0%"), shown.rfind("100.0%")) << shown;
  EXPECT_NE(shown.find("\n  Verifying checksum... \u2713 ok\n"), std::string::npos) << shown;

  // Present and verified: nothing is transferred again. (The path is shown in full: the
  // temporary folder may lie in the home folder, as on Windows.)
  ScopedEnv no_home(testing::kHomeVariable, std::nullopt);
  std::ostringstream again;
  ASSERT_TRUE(console_download(again, m.Models[0]));
  // Still one request in total: the existing file was hashed and accepted without contacting the
  // server.
  EXPECT_EQ(files.server.requests().size(), 1u);
  EXPECT_EQ(again.str(),
            "\u2713 Model already downloaded\n  File: " + data.model("small.gguf") + "\n");
  ui::override_colour(std::nullopt);
}

TEST(Download, CutTransferResumesFromThePartFile) {
  DataFolder data;
  FileServer files(blob(200000));
  files.add_fault([](const ScriptedRequest&) {
    // Promises 200000 bytes but breaks off after 70000, so the client sees a failed transfer with
    // part of the file already on disk.
    return ScriptedResponse{200, std::string(200000, 'x'), {}, false, false, 70000};
  });
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 200000);
  auto first = downloadModelEntry(Context::background(), m.Models[0]);
  ASSERT_FALSE(first);
  ASSERT_TRUE(fs::exists(data.model("small.gguf.part")));
  EXPECT_EQ(fs::file_size(data.model("small.gguf.part")), 70000u);
  // The cut bytes came from a different answer; make the part file hold the real ones.
  testing::write_file(data.model("small.gguf.part"), files.content.substr(0, 70000));
  ASSERT_TRUE(downloadModelEntry(Context::background(), m.Models[0]));
  // The offset asked for is the size of the part file. The digest check that follows covers the
  // whole file, so it would catch bytes that were repeated or skipped at the seam.
  EXPECT_EQ(files.server.requests().back().headers["range"], "bytes=70000-");
  EXPECT_EQ(model::sha256File(data.model("small.gguf")).value(), sha256_hex(files.content).value());
}

TEST(Download, AnswersToARangeRequest) {
  DataFolder data;
  const std::string url_content = blob(50000);
  struct Case {
    const char* name;
    std::function<std::optional<ScriptedResponse>(const ScriptedRequest&)> fault;
    std::string part;
    bool ok;
    std::string error;
  };
  // Every part file here is 100 bytes long, so the first request always asks for "bytes=100-". In
  // the first row the part is filled with 'z': appending the full body to it instead of replacing
  // it would fail the digest. The failing rows expect the part to come through unchanged.
  const Case cases[] = {
      {"200 replaces the part file",
       [&](const ScriptedRequest&) {
         return ScriptedResponse{200, url_content};
       },
       std::string(100, 'z'), true, ""},
      {"wrong Content-Range restarts from byte 0",
       [&](const ScriptedRequest&) {
         // The body starts at byte 10 although 100 was asked for, so appending it would corrupt
         // the file. The fault is used only once, so the restarted transfer gets a proper answer.
         return ScriptedResponse{
             206, url_content.substr(10), {{"Content-Range", "bytes 10-49999/50000"}}};
       },
       url_content.substr(0, 100), true, ""},
      {"404 keeps the part file",
       [](const ScriptedRequest&) {
         return ScriptedResponse{404, "no"};
       },
       url_content.substr(0, 100), false, "server returned HTTP 404"},
      {"416 keeps the part file",
       [](const ScriptedRequest&) {
         return ScriptedResponse{416, ""};
       },
       url_content.substr(0, 100), false, "server returned HTTP 416"},
  };
  for (const Case& c : cases) {
    // A new server for each row, so that request 0 is the first request of this row.
    FileServer files(url_content);
    files.add_fault(c.fault);
    data.put("small.gguf.part", c.part);
    auto m = catalog(files.url(), sha256_hex(url_content).value(), 50000);
    auto result = downloadModelEntry(Context::background(), m.Models[0]);
    EXPECT_EQ(files.server.requests().at(0).headers["range"], "bytes=100-") << c.name;
    if (c.ok) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(testing::read_file(data.model("small.gguf")), url_content) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      EXPECT_EQ(testing::read_file(data.model("small.gguf.part")), c.part) << c.name;
    }
    // The rows share one data folder. A verified small.gguf left behind would make the next row
    // finish without a transfer. fs::remove does not fail on a file that is absent.
    fs::remove(data.model("small.gguf"));
    fs::remove(data.model("small.gguf.part"));
  }
}

TEST(Download, StalledTransferGivesUpAndKeepsThePart) {
  DataFolder data;
  FileServer files(blob(100000));
  files.add_fault([&](const ScriptedRequest&) {
    // Sends 30000 bytes and then goes quiet with the connection open, so only a limit on silence
    // can end the transfer.
    return ScriptedResponse{200, files.content, {}, false, false, std::nullopt, 30000};
  });
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 100000);
  auto start = Clock::now();
  // The second duration is the stall limit and appears as "1s" in the error. The lower time bound
  // below leaves some room for timer slack, and the upper one shows that the 30 s value is not
  // what ended the transfer.
  auto result = downloadModelEntry(Context::background(), m.Models[0], {}, {30s, 1s});
  ASSERT_FALSE(result);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(result.error().message(), "Get \"" + files.url() + "\": no data received for 1s");
  EXPECT_EQ(fs::file_size(data.model("small.gguf.part")), 30000u);
}

// A download ends with its context (a native host whose browser went away), not at the
// stall limit; what arrived stays for the next attempt.
TEST(Download, StopsWhenItsContextEnds) {
  DataFolder data;
  FileServer files(blob(100000));
  files.add_fault([&](const ScriptedRequest&) {
    return ScriptedResponse{200, files.content, {}, false, false, std::nullopt, 30000};
  });
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 100000);
  ModelStore manager(m);
  Context ctx = Context::background().with_cancel();
  // The thread holds its own copy of the context, yet cancelling it stops the download, so copies
  // share one state. The delay gives the first 30000 bytes time to arrive, as the last check needs
  // them in the part file.
  std::jthread leaves([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto result = manager.download(ctx, "stable");
  ASSERT_FALSE(result);
  // The error has its own kind, so a caller can tell a cancelled download from a stalled or failed
  // one.
  EXPECT_TRUE(result.error().is(ErrorKind::canceled)) << result.error().message();
  EXPECT_LT(Clock::now() - start, 10s) << "stopped by its context, not by the 60 s stall limit";
  EXPECT_EQ(fs::file_size(data.model("small.gguf.part")), 30000u);
}

#ifndef _WIN32
// A link planted at the download's .part name does not redirect the transfer.
TEST(Download, APartFileThatIsALinkIsNotWrittenThrough) {
  DataFolder data;
  FileServer files(blob(5000));
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 5000);
  const std::string elsewhere = data.dir.file("elsewhere");
  testing::write_file(elsewhere, "precious");
  fs::create_directories(data.models());
  fs::create_symlink(elsewhere, data.model("small.gguf.part"));
  auto result = downloadModelEntry(Context::background(), m.Models[0]);
  // Either outcome is accepted: the download may refuse, or it may succeed with a regular file.
  // What must not happen is success with a link under the model's name.
  EXPECT_FALSE(result && fs::is_symlink(data.model("small.gguf"))) << "never a link in place";
  EXPECT_EQ(testing::read_file(elsewhere), "precious");
}
#endif

// Two downloads of one model at once (the extension's host and a terminal): the second
// is refused while the first runs, and the file put in place is whole and verified.
// (flock locks open files, so two threads conflict exactly as two processes do.)
TEST(Download, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
  DataFolder data;
  FileServer files(blob(20000));
  files.add_fault([&](const ScriptedRequest&) {
    // 20000 bytes in pieces of 2000 make ten pieces, which keeps the first download busy long
    // enough for the second to run into it.
    ScriptedResponse slow{200, files.content};
    slow.drip_bytes = 2000;
    slow.drip_interval = 50ms;  // half a second in all
    return slow;
  });
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 20000);
  // Filled by the thread and read only after join(), so it needs no lock.
  std::optional<Result<void>> first;
  std::jthread downloading([&] { first = downloadModelEntry(Context::background(), m.Models[0]); });
  // The first transfer has begun once its part file exists.
  for (auto until = Clock::now() + 5s;
       !fs::exists(data.model("small.gguf.part")) && Clock::now() < until;) {
    // The wait has a deadline of five seconds, so a first download that never starts makes the
    // test fail instead of hang.
    std::this_thread::sleep_for(5ms);
  }
  auto second = downloadModelEntry(Context::background(), m.Models[0]);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "model \"Marlo 0.6B\" is being downloaded by another Kestrova process; try again when "
            "it has finished");
  downloading.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(testing::read_file(data.model("small.gguf")), files.content);
  // Once it is done the next download finds the verified file.
  EXPECT_TRUE(downloadModelEntry(Context::background(), m.Models[0]));
  // The refused attempt and the one after completion both ended without a request; only the first
  // download reached the server.
  EXPECT_EQ(files.server.requests().size(), 1u);
}

TEST(Download, SlowButSteadyTransferOutlastsTheStallLimit) {
  DataFolder data;
  FileServer files(blob(12000));
  files.add_fault([&](const ScriptedRequest&) {
    ScriptedResponse slow{200, files.content};
    slow.drip_bytes = 1000;
    slow.drip_interval = 100ms;  // 1.2 s in all, never quiet for the 400 ms limit
    return slow;
  });
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 12000);
  // The transfer takes three times the stall limit and still succeeds, because the limit counts
  // from the last data received and not from the start.
  auto result = downloadModelEntry(Context::background(), m.Models[0], {}, {30s, 400ms});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testing::read_file(data.model("small.gguf")), files.content);
}

TEST(Download, TransferOfTheWrongSizeIsNotPutInPlace) {
  DataFolder data;
  const std::string content = blob(10000);
  struct Case {
    const char* name;
    std::string sent;
    std::string error;
    bool part_kept;
    bool with_length = false;  // the answer announces its length
  };
  // Only a short transfer keeps its part file, because those bytes can still be the start of the
  // right file. When the server sends or announces another size, the file is not the one in the
  // catalog and nothing is worth resuming. An announced length is reported as such: 10005 for the
  // content plus "extra".
  const Case cases[] = {
      {"cut early without a length", content.substr(0, 4000),
       "download of " + data.model("small.gguf") +
           " ended early: 4000 of 10000 bytes received; run the download again to resume",
       true},
      {"longer than the catalog says, stopped at the size", content + std::string(1 << 20, 'x'),
       "the server sent more than the 10000 bytes expected; nothing was kept", false},
      {"a file of another size announced", content.substr(0, 900),
       "the server's file is 900 bytes, not the 10000 expected; nothing was kept", false, true},
      {"a larger file announced", content + "extra",
       "the server's file is 10005 bytes, not the 10000 expected; nothing was kept", false, true},
  };
  for (const Case& c : cases) {
    FileServer files(content);
    files.add_fault([&](const ScriptedRequest&) {
      ScriptedResponse answer{200, c.sent};
      // Without a length the end of the body is just the closed connection, so a short body looks
      // complete and only the size in the catalog can expose it.
      answer.close_delimited = !c.with_length;
      return answer;
    });
    auto m = catalog(files.url(), "", 10000);  // a size but no digest
    std::ostringstream console;
    auto result = console_download(console, m.Models[0]);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(data.model("small.gguf"))) << c.name;
    EXPECT_EQ(fs::exists(data.model("small.gguf.part")), c.part_kept) << c.name;
    // The error line that follows starts on a line of its own.
    EXPECT_EQ(console.str().back(), '\n') << c.name;
    if (c.part_kept) {
      // The next attempt resumes and completes.
      ASSERT_TRUE(downloadModelEntry(Context::background(), m.Models[0])) << c.name;
      // The fault has been used up, so the same server now continues properly from byte 4000.
      EXPECT_EQ(files.server.requests().back().headers["range"], "bytes=4000-");
      EXPECT_EQ(testing::read_file(data.model("small.gguf")), content);
    }
    fs::remove(data.model("small.gguf"));
    fs::remove(data.model("small.gguf.part"));
  }
  // A part file longer than the whole file is not resumed: the transfer starts over.
  FileServer files(content);
  // Four bytes more than the model has. Asking for a range from 10004 could not succeed, so the
  // request below must carry no Range header.
  data.put("small.gguf.part", content + "junk");
  auto m = catalog(files.url(), "", 10000);
  ASSERT_TRUE(downloadModelEntry(Context::background(), m.Models[0]));
  EXPECT_EQ(files.server.requests().back().headers.count("range"), 0u);
  EXPECT_EQ(testing::read_file(data.model("small.gguf")), content);
}

TEST(Download, ErrorTextsNameTheFileAndTheOffsetAsked) {
  DataFolder data;
  FileServer files(blob(5000));
  // The part file's place is taken by a folder: the error names the file.
  fs::create_directories(data.model("small.gguf.part"));
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 5000);
  auto blocked = downloadModelEntry(Context::background(), m.Models[0]);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "open " + data.model("small.gguf.part") + ": is a directory");
  // fs::remove also deletes an empty folder, which frees the name for the part file written next.
  fs::remove(data.model("small.gguf.part"));
  // A server that never continues where the part file ends: the offset asked is named.
  data.put("small.gguf.part", files.content.substr(0, 100));
  // Two wrong answers are needed: after a single one the downloader tries again and succeeds, as
  // the range test shows. The error names byte 100, where the part file ends, and not the 10 that
  // the server offered.
  for (int i = 0; i < 2; ++i) {
    files.add_fault([&](const ScriptedRequest&) {
      return ScriptedResponse{
          206, files.content.substr(10), {{"Content-Range", "bytes 10-4999/5000"}}};
    });
  }
  auto wrong = downloadModelEntry(Context::background(), m.Models[0]);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "server does not resume the download at byte 100");
}

TEST(Download, WrongDigestRemovesTheFile) {
  DataFolder data;
  FileServer files(blob(1000));
  // Right size, wrong digest, so the transfer itself completes and only the checksum can reject
  // it.
  auto m = catalog(files.url(), sha256_hex("something else").value(), 1000);
  auto result = downloadModelEntry(Context::background(), m.Models[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "checksum mismatch for model \"Marlo 0.6B\" \u2014 file removed, please try again");
  EXPECT_FALSE(fs::exists(data.model("small.gguf")));
  // The part file must go as well. One of full size would be put in place without a request on the
  // next try and fail the same check again.
  EXPECT_FALSE(fs::exists(data.model("small.gguf.part")));
}

TEST(Download, RedirectsFullPartFilesAndMissingAddresses) {
  DataFolder data;
  FileServer files(blob(5000));
  auto m = catalog(files.server.url() + "/moved", sha256_hex(files.content).value(), 5000);
  ASSERT_TRUE(downloadModelEntry(Context::background(), m.Models[0]));
  EXPECT_EQ(testing::read_file(data.model("small.gguf")), files.content);

  // A part file of the full size is promoted without a request, then verified.
  data.put("large.gguf.part", files.content);
  size_t before = files.server.requests().size();
  ASSERT_TRUE(downloadModelEntry(Context::background(), m.Models[1]));
  EXPECT_EQ(files.server.requests().size(), before);
  EXPECT_TRUE(fs::exists(data.model("large.gguf")));

  // A second folder takes over the environment variable for the rest of the test, so the models
  // folder made above cannot affect the last check.
  DataFolder empty;
  // An address of only a space counts as none. The refusal comes before the models folder is
  // created.
  auto no_url = catalog(" ", "", 0);
  auto refused = downloadModelEntry(Context::background(), no_url.Models[0]);
  EXPECT_EQ(refused.error().message(), "model \"Marlo 0.6B\" is not available for download");
  EXPECT_FALSE(fs::exists(empty.models()));
}

TEST(ModelManager, ListStates) {
  DataFolder data;
  // No digest is given, so a file of 4 bytes is enough to count as downloaded.
  auto m = catalog("https://example.invalid/x", "", 4);
  m.Models.push_back({"link", "L", "l", "v", "", "link.gguf", 4, "", {}, "", ""});
  m.Models.push_back({"folder", "F", "f", "v", "", "folder.gguf", 4, "", {}, "", ""});
  m.Models.push_back({"sized", "S", "s", "v", "", "sized.gguf", 4, "", {}, "", ""});
  m.Models.push_back({"both", "B", "b", "v", "", "both.gguf", 4, "", {}, "", ""});
  data.put("small.gguf", "1234");
  data.put("large.gguf.part", "12");
#ifdef _WIN32
  data.put("link.gguf", "1234");  // (no link: they need a privilege; a folder stands in)
  fs::remove(data.model("link.gguf"));
  fs::create_directories(data.model("link.gguf"));
#else
  // The target has the right size, so a listing that followed the link would call this model
  // downloaded.
  fs::create_symlink(data.model("small.gguf"), data.model("link.gguf"));
#endif
  fs::create_directories(data.model("folder.gguf"));
  data.put("sized.gguf", "123");
  data.put("both.gguf", "1234");
  // A whole file together with a leftover part: the whole file decides the state, so this must not
  // be listed as partial.
  data.put("both.gguf.part", "1");
  ModelStore manager(m);
  auto list = manager.list();
  ASSERT_TRUE(list) << list.error().message();
  struct Expect {
    const char* state;
    bool selected;
    bool can_remove;
  };
  // In the order of m.Models: small, large, link, folder, sized, both. The first is downloaded but
  // cannot be removed because it is the selected model by default. Partial and corrupt entries can
  // be removed, so a user can get rid of them.
  const Expect expected[] = {{"downloaded", true, false}, {"partial", false, true},
                             {"corrupt", false, true},    {"corrupt", false, true},
                             {"corrupt", false, true},    {"downloaded", false, true}};
  ASSERT_EQ(list->size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(to_string((*list)[i].State), expected[i].state) << (*list)[i].Channel;
    EXPECT_EQ((*list)[i].Selected, expected[i].selected) << (*list)[i].Channel;
    EXPECT_EQ((*list)[i].CanRemove, expected[i].can_remove) << (*list)[i].Channel;
  }
  EXPECT_TRUE((*list)[0].Downloadable);
  EXPECT_FALSE((*list)[2].Downloadable);
  fs::remove(data.model("small.gguf"));
  EXPECT_EQ(manager.list()->at(0).State, ModelFileState::missing);
  EXPECT_FALSE(manager.list()->at(0).CanRemove);
}

TEST(ModelManager, SelectRemoveAndPrune) {
  DataFolder data;
  const std::string content = blob(64);
  auto m = catalog("", sha256_hex(content).value(), 64);
  ModelStore manager(m);
  auto not_there = manager.select("1.7b");
  EXPECT_EQ(not_there.error().message(), "model \"Marlo 1.7B\" is not downloaded and verified");
  // The refused select must not create the selection file either.
  EXPECT_FALSE(fs::exists(modelSelectionPath()));
  EXPECT_EQ(manager.select("9b").error().message(),
            "unknown model channel \"9b\" (kestrova model list shows the models)");

  data.put("small.gguf", content);
  data.put("large.gguf", content);
  // Gives false although no selection file exists yet, because "stable" is already in effect as
  // the default.
  EXPECT_EQ(manager.select("stable").value(), false);
  EXPECT_EQ(manager.select(" 1.7b ").value(), true);
  EXPECT_EQ(manager.remove("1.7b").error().message(),
            "switch to another downloaded model before removing the active model");
  ASSERT_TRUE(manager.remove("stable"));
  EXPECT_FALSE(fs::exists(data.model("small.gguf")));
  ASSERT_TRUE(manager.remove("stable"));  // both files absent: still fine

  data.put("old.gguf", "legacy bytes");
  // The part file is deleted along with its model but does not count: the totals stay at one file
  // and the 12 bytes of "legacy bytes".
  data.put("old.gguf.part", "p");
  auto legacy = manager.legacy();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Files, 1);  // small.gguf is a catalog file, never legacy
  EXPECT_EQ(legacy->SizeBytes, 12);
  auto removed = manager.prune_legacy();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->Files, 1);
  EXPECT_EQ(removed->SizeBytes, 12);
  EXPECT_FALSE(fs::exists(data.model("old.gguf")));
  EXPECT_FALSE(fs::exists(data.model("old.gguf.part")));

  // A selected model without a digest is only "ready": legacy files are kept.
  auto no_digest = catalog("", "", 64);
  // This second manager reads the same data folder, so 1.7b is still selected and large.gguf still
  // has its 64 bytes. Only the digest is gone, and that alone is enough to stop the pruning.
  ModelStore unverified(no_digest);
  data.put("old.gguf", "legacy bytes");
  auto refusal = unverified.prune_legacy();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message(),
            "selected model \"Marlo 1.7B\" is not verified; keeping legacy models");
  EXPECT_TRUE(fs::exists(data.model("old.gguf")));

  auto unsafe = catalog("", "", 0);
  // One bad path makes the whole list fail, not just its own entry, and each operation on that
  // model gives the same error before doing anything.
  unsafe.Models[0].Path = "../escape.gguf";
  ModelStore guarded(unsafe);
  for (auto message : {guarded.list().error().message(), guarded.select("stable").error().message(),
                       guarded.remove("stable").error().message(),
                       guarded.download(Context::background(), "stable").error().message()}) {
    EXPECT_EQ(message, "invalid model path in catalog");
  }
}

TEST(ModelManager, DownloadReportsWhetherTheSelectedModelChanged) {
  DataFolder data;
  FileServer files(blob(2000));
  auto m = catalog(files.url(), sha256_hex(files.content).value(), 2000);
  ModelStore manager(m);
  // An empty channel means the selected model, here the default, so the result is true.
  // Downloading 1.7b gives false and does not switch to it.
  EXPECT_EQ(manager.download(Context::background(), "").value(), true);
  EXPECT_EQ(manager.download(Context::background(), "1.7b").value(), false);
  EXPECT_TRUE(fs::exists(data.model("large.gguf")));
}

#ifndef _WIN32
// (A pseudo-terminal is POSIX's.)
TEST(ModelCommands, SpinnerOnlyOnATerminal) {
  DataFolder data;
  const std::string content = blob(64 << 20);  // big enough to hash for a while
  data.put("small.gguf", content);
  model::Entry entry{.Channel = "stable",
                     .Name = "N",
                     .ID = "id",
                     .Version = "v",
                     .Path = data.model("small.gguf"),
                     .SHA256 = sha256_hex(content).value()};

  // Runs the check with descriptor 1 replaced and returns what was written there. It closes both
  // descriptors it is given, so each pair serves one call. Nothing reads until the check has
  // ended, so the output must fit in the buffer of the pipe or terminal.
  auto capture = [&](int target_fd, int read_fd) {
    int saved = ::dup(1);
    ::dup2(target_fd, 1);
    model::Status status = runModelCheck(entry);
    // Text still buffered in std::cout has to go out while descriptor 1 points at the target;
    // flushed later, it would land in the real output.
    std::cout.flush();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(target_fd);
    std::string out;
    char buf[4096];
    ssize_t n;
    // For the pipe, read returns 0 once the write end is closed. The terminal side is set to
    // non-blocking, so it returns an error instead of waiting when nothing is left. Both end the
    // loop.
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(read_fd);
    // An ASSERT would not compile here, since it returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(status.State, model::FileState::verified);
    return out;
  };
  int master, slave;
  // What is written to the slave side can be read from the master side, and the slave counts as a
  // terminal, so the check behaves as it would for a user.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string on_terminal = capture(slave, master);
  EXPECT_NE(on_terminal.find("\u28fe   checking model..."), std::string::npos) << on_terminal;
  // This sequence erases the line, so the spinner does not stay on the screen after the check.
  EXPECT_NE(on_terminal.find("\x1b[2K"), std::string::npos);
  // The cursor is never hidden, so no way out can leave the terminal without one.
  EXPECT_EQ(on_terminal.find("\x1b[?25l"), std::string::npos);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::string in_pipe = capture(pipe_fds[1], pipe_fds[0]);
  // Output sent to a pipe must stay empty, so that a script reading it meets no spinner frames or
  // control sequences.
  EXPECT_EQ(in_pipe, "");
}
#endif

}  // namespace
}  // namespace kestrova::cmd
