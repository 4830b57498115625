// The runtime installer and the runtime commands, on archives the tests make (zip and
// tar.gz, through tests/tools/make_archive.py) served by the scripted HTTP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cmd/kestrova/runtime_command.hpp"
#include "install/release.hpp"
#include "install/runtime_install.hpp"
#include "scripted_server.hpp"
#include "test_support.hpp"
#include "ui/console.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using namespace kestrova::runtime;
using namespace kestrova::install;
using testing::ScopedEnv;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::TempDir;

// Writes an archive (the format follows the name's suffix) from JSON entries.
void make_archive(const std::string& path, const Json& entries) {
  auto made = testing::run_process(
      {"/usr/bin/python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/tools/make_archive.py", path},
      {}, entries.dump());
  ASSERT_EQ(made.status, 0) << made.err;
}

Json file(const std::string& name, const std::string& data, int mode = 0644) {
  return {{"name", name}, {"type", "file"}, {"data", data}, {"mode", mode}};
}
Json link(const std::string& name, const std::string& target) {
  return {{"name", name}, {"type", "symlink"}, {"target", target}};
}

// A script that answers --version, standing in for llama-server.
const std::string kServerScript = "#!/bin/sh\necho 'version: 1 (test)'\n";

struct Workspace {
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", dir.file("data")};
  std::string archive(const std::string& name) const { return dir.file(name); }
  std::string runtime(const std::string& rest) const {
    return dir.file("data/kestrova/runtime/" + rest);
  }
};

TEST(ExtractArchive, UnpacksFilesFoldersAndInsideLinksWithSafeModes) {
  for (const char* suffix : {".tar.gz", ".zip"}) {
    Workspace s;
    const std::string archive = s.archive(std::string("ok") + suffix);
    make_archive(archive, Json::array({file("bin/llama-server", kServerScript, 04755),
                                       file("lib/libggml.so.0.1", "lib", 02644),
                                       link("lib/libggml.so.0", "libggml.so.0.1"),
                                       link("lib/libggml.so", "libggml.so.0"),
                                       link("bin/lib", "../lib"),
                                       {{"name", "empty/"}, {"type", "dir"}}}));
    const std::string out = s.dir.file("out");
    fs::create_directories(out);
    ASSERT_TRUE(extract_archive(archive, out)) << suffix;
    EXPECT_EQ(testing::read_file(out + "/bin/llama-server"), kServerScript);
    EXPECT_EQ(testing::read_file(out + "/lib/libggml.so"), "lib") << suffix;
    EXPECT_EQ(fs::read_symlink(out + "/lib/libggml.so").string(), "libggml.so.0");
    EXPECT_TRUE(fs::is_directory(out + "/empty"));
    struct stat st {};
    ASSERT_EQ(::stat((out + "/bin/llama-server").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << suffix << ": no set-uid";
    ASSERT_EQ(::stat((out + "/lib/libggml.so.0.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << suffix << ": no set-gid";
  }
}

TEST(ExtractArchive, RefusesWhatWouldLeaveTheFolderOrIsNotAFile) {
  struct Case {
    const char* name;
    const char* suffix;
    Json entries;
    std::string error;
  };
  const Case cases[] = {
      {"zip slip", ".zip", Json::array({file("../evil.so", "x")}),
       "unsafe runtime archive path: ../evil.so"},
      {"zip slip in tar", ".tar.gz", Json::array({file("ok", "x"), file("a/../../evil", "x")}),
       "unsafe runtime archive path: a/../../evil"},
      {"absolute name", ".tar.gz", Json::array({file("/tmp/kestrova-absolute-evil", "x")}),
       "unsafe runtime archive path: /tmp/kestrova-absolute-evil"},
      {"backslashes", ".tar.gz", Json::array({file("..\\evil.dll", "x")}),
       "unsafe runtime archive path: ..\\evil.dll"},
      {"link outside", ".tar.gz", Json::array({link("lib/escape", "../../outside")}),
       "unsafe runtime archive path: lib/escape"},
      {"absolute link", ".zip", Json::array({link("passwd", "/etc/passwd")}),
       "unsafe runtime archive path: passwd"},
      {"hard link", ".tar.gz",
       Json::array({file("a", "x"), {{"name", "b"}, {"type", "hardlink"}, {"target", "a"}}}),
       "runtime archive entry b is a hard link, which is refused"},
      {"fifo", ".tar.gz", Json::array({{{"name", "pipe"}, {"type", "fifo"}}}),
       "runtime archive entry pipe is not a file, folder or link (devices, FIFOs and sockets are "
       "refused)"},
      {"device", ".tar.gz", Json::array({{{"name", "null"}, {"type", "chardev"}}}),
       "runtime archive entry null is not a file, folder or link (devices, FIFOs and sockets are "
       "refused)"},
      // "a" is the root, so "a/a/x" -> "../.." is two folders above it although the text
      // stays inside; "x/evil" would then be written there, and the plain files "x" and
      // "a" would hide the links before any later check could see them.
      {"write through a chain of links", ".tar.gz",
       Json::array({file("llama-server", kServerScript, 0755), link("a", "."),
                    link("a/a/x", "../.."), file("x/evil", "x"), file("x", "x"), file("a", "x")}),
       "unsafe runtime archive path: a/a/x"},
      {"write through a chain of links in zip", ".zip",
       Json::array({file("llama-server", kServerScript, 0755), link("a", "."),
                    link("a/a/x", "../.."), file("x/evil", "x"), file("x", "x"), file("a", "x")}),
       "unsafe runtime archive path: a/a/x"},
      // The link is inside by its text, but "b" is the root: "b/.." is above it.
      {"link through a link", ".tar.gz",
       Json::array({link("b", "."), link("c", "b/../evil"), file("d", "x")}),
       "unsafe runtime archive path: c"},
      {"folder replaced by a link after a link through it", ".tar.gz",
       Json::array({{{"name", "d/"}, {"type", "dir"}}, link("c", "d/../evil"), link("d", ".")}),
       "unsafe runtime archive path: c"},
  };
  for (const Case& c : cases) {
    Workspace s;
    const std::string archive = s.archive(std::string("bad") + c.suffix);
    make_archive(archive, c.entries);
    const std::string out = s.dir.file("out/inner");
    fs::create_directories(out);
    auto result = extract_archive(archive, out);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(s.dir.file("out/evil.so"))) << c.name;
    EXPECT_FALSE(fs::exists(s.dir.file("evil"))) << c.name;
    EXPECT_FALSE(fs::exists(s.dir.file("out/outside"))) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/kestrova-absolute-evil"));
}

TEST(ExtractArchive, BoundsWhatAnArchiveMayUnpack) {
  Workspace s;
  // A decompression bomb (tiny compressed, large unpacked) against a 1 MiB limit.
  const std::string bomb = s.archive("bomb.tar.gz");
  make_archive(bomb, Json::array({{{"name", "zeros"}, {"type", "file"}, {"zeros", 8 << 20}}}));
  ASSERT_LT(fs::file_size(bomb), 64u << 10);
  fs::create_directories(s.dir.file("out"));
  auto result = extract_archive(bomb, s.dir.file("out"), {.max_total_bytes = 1 << 20});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "runtime archive bomb.tar.gz unpacks to more than 1 MB");
  EXPECT_LE(fs::file_size(s.dir.file("out/zeros")), (1u << 20) + (1u << 16));
  // The limit is on all the files together, not on each: three of 400 KB each pass it.
  const std::string three = s.archive("three.tar.gz");
  make_archive(three, Json::array({{{"name", "a"}, {"type", "file"}, {"zeros", 400 << 10}},
                                   {{"name", "b"}, {"type", "file"}, {"zeros", 400 << 10}},
                                   {{"name", "c"}, {"type", "file"}, {"zeros", 400 << 10}}}));
  fs::create_directories(s.dir.file("three"));
  auto together = extract_archive(three, s.dir.file("three"), {.max_total_bytes = 1 << 20});
  ASSERT_FALSE(together);
  EXPECT_EQ(together.error().message(), "runtime archive three.tar.gz unpacks to more than 1 MB");
  // A file longer than the archive says.
  const std::string liar = s.archive("liar.zip");
  make_archive(liar, Json::array({{{"name", "f"},
                                   {"type", "file"},
                                   {"data", std::string(100000, 'A')},
                                   {"declare", 10}}}));
  auto longer = extract_archive(liar, s.dir.file("out"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "runtime archive entry f is larger than the archive says");
  EXPECT_LE(fs::file_size(s.dir.file("out/f")), 10u);
  // Too many entries.
  const std::string many = s.archive("many.zip");
  Json entries = Json::array();
  for (int i = 0; i < 20; ++i) {
    entries.push_back(file("f" + std::to_string(i), "x"));
  }
  make_archive(many, entries);
  auto crowded = extract_archive(many, s.dir.file("out"), {.max_entries = 10});
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message(), "runtime archive many.zip has more than 10 entries");
  // Not an archive at all.
  testing::write_file(s.archive("plain.zip"), "not an archive");
  EXPECT_FALSE(extract_archive(s.archive("plain.zip"), s.dir.file("out")));
}

TEST(FileMatchesSHA256, DigestsInEitherCase) {
  Workspace s;
  testing::write_file(s.archive("a"), "content");
  const std::string digest = sha256_hex("content").value();
  EXPECT_TRUE(fileMatchesSHA256(s.archive("a"), digest).value());
  EXPECT_TRUE(fileMatchesSHA256(s.archive("a"), ascii_upper(digest)).value());
  EXPECT_FALSE(fileMatchesSHA256(s.archive("a"), sha256_hex("other").value()).value());
  auto missing = fileMatchesSHA256(s.archive("none"), digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
}

// Archives served over loopback; `bodies` maps a path to its content.
struct ArchiveServer {
  std::map<std::string, std::string> bodies;
  ScriptedServer server{[this](const ScriptedRequest& r) {
    auto it = bodies.find(r.path);
    return it == bodies.end() ? ScriptedResponse{404, "no"} : ScriptedResponse{200, it->second};
  }};
  runtime::RuntimeAsset asset(const std::string& name, const std::string& content,
                              std::string digest = "") {
    bodies["/" + name] = content;
    return {name, server.url() + "/" + name, digest.empty() ? sha256_hex(content).value() : digest,
            static_cast<std::int64_t>(content.size())};
  }
};

std::string bytes_of(const std::string& path) {
  return testing::read_file(path);
}

InstallOptions quiet() {
  return InstallOptions{};
}

TEST(InstallRuntimeBundle, InstallsWritesTheMarkerAndMovesAnOldInstallationAside) {
  Workspace s;
  ArchiveServer files;
  // One top-level folder, as llama.cpp's Linux archives have: its content is installed.
  make_archive(s.archive("cpu.tar.gz"),
               Json::array({file("llama-b10240/llama-server", kServerScript, 0755),
                            file("llama-b10240/libllama.so.0", "lib"),
                            link("llama-b10240/libllama.so", "libllama.so.0")}));
  auto asset = files.asset("cpu.tar.gz", bytes_of(s.archive("cpu.tar.gz")));
  const std::string install = s.runtime("b10240/cpu");
  fs::create_directories(install);
  testing::write_file(install + "/old-file", "old");
  ASSERT_TRUE(
      installRuntimeBundle(Context::background(), "b10240", "cpu", {asset}, install, quiet()));
  EXPECT_EQ(bytes_of(install + "/llama-server"), kServerScript);
  EXPECT_EQ(fs::read_symlink(install + "/libllama.so").string(), "libllama.so.0");
  EXPECT_FALSE(fs::exists(install + "/old-file"));
  // The marker: indented, keys in order, a final line end.
  Json marker = Json::parse(bytes_of(install + "/runtime.json"));
  EXPECT_EQ(marker["version"], "b10240");
  EXPECT_EQ(marker["backend"], "cpu");
  EXPECT_EQ(marker["assets"][0]["sha256"], asset.SHA256);
  const std::string text = bytes_of(install + "/runtime.json");
  EXPECT_EQ(text.rfind(
                "{\n  \"version\": \"b10240\",\n  \"backend\": \"cpu\",\n  \"installedAt\": \"", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\"assets\": [\n    {\n      \"name\": \"cpu.tar.gz\",\n      \"url\": "),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // The old installation was moved aside under its UTC stamp; nothing temporary is left.
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(s.runtime("b10240"))) {
    siblings.push_back(entry.path().filename().string());
  }
  std::sort(siblings.begin(), siblings.end());
  ASSERT_EQ(siblings.size(), 2u);
  EXPECT_EQ(siblings[0], "cpu");
  EXPECT_EQ(siblings[1].rfind("cpu.invalid-20", 0), 0u) << siblings[1];
  EXPECT_EQ(siblings[1].size(), std::string("cpu.invalid-20261102T091530Z").size());
  EXPECT_EQ(siblings[1].back(), 'Z');
  EXPECT_EQ(bytes_of(s.runtime("b10240/" + siblings[1] + "/old-file")), "old");
  // The archive stays in the download cache.
  EXPECT_TRUE(fs::exists(s.runtime("downloads/b10240/cpu.tar.gz")));
}

// Installations replaced within one second each keep a name of their own.
TEST(InstallRuntimeBundle, ReinstallsWithinOneSecondKeepEveryEarlierInstallation) {
  Workspace s;
  ArchiveServer files;
  make_archive(s.archive("cpu.tar.gz"), Json::array({file("llama-server", kServerScript, 0755)}));
  auto asset = files.asset("cpu.tar.gz", bytes_of(s.archive("cpu.tar.gz")));
  const std::string install = s.runtime("b10240/cpu");
  for (int i = 0; i < 3; ++i) {
    auto installed =
        installRuntimeBundle(Context::background(), "b10240", "cpu", {asset}, install, quiet());
    ASSERT_TRUE(installed) << i << ": " << installed.error().message();
  }
  // Whatever seconds the three fell in, every earlier installation is kept; the two
  // names of one second differ by a suffix. Names of the seconds to come are taken
  // first, so that the next installation has to find a free name.
  auto now = std::chrono::system_clock::now();
  for (int ahead = 0; ahead < 3; ++ahead) {
    const std::string taken = install + ".invalid-" + utc_stamp(now + std::chrono::seconds(ahead));
    fs::create_directories(taken);
    testing::write_file(taken + "/kept", "an earlier installation");
  }
  ASSERT_TRUE(
      installRuntimeBundle(Context::background(), "b10240", "cpu", {asset}, install, quiet()));
  std::size_t aside = 0;
  std::size_t untouched = 0;
  for (const auto& entry : fs::directory_iterator(s.runtime("b10240"))) {
    const std::string name = entry.path().filename().string();
    aside += name.rfind("cpu.invalid-", 0) == 0 && fs::exists(entry.path() / "llama-server");
    untouched += fs::exists(entry.path() / "kept");
  }
  EXPECT_EQ(aside, 3u);
  EXPECT_EQ(untouched, 3u);
}

TEST(InstallRuntimeBundle, CachedArchivesAreReusedAndWrongOnesReplaced) {
  Workspace s;
  ArchiveServer files;
  make_archive(s.archive("cpu.zip"), Json::array({file("llama-server", kServerScript, 0755)}));
  const std::string content = bytes_of(s.archive("cpu.zip"));
  // The digest written in capitals still matches.
  auto asset = files.asset("cpu.zip", content, ascii_upper(sha256_hex(content).value()));
  const std::string cached = s.runtime("downloads/b10240/cpu.zip");
  fs::create_directories(fs::path(cached).parent_path());
  testing::write_file(cached, content);
  std::ostringstream console;
  InstallOptions options = cmd::console_install_options(console);
  ASSERT_TRUE(installRuntimeBundle(Context::background(), "b10240", "cpu", {asset},
                                   s.runtime("b10240/cpu"), options));
  EXPECT_TRUE(files.server.requests().empty());
  EXPECT_EQ(console.str(), "");  // nothing printed before unpacking
  // A wrong cached archive is downloaded again and replaced.
  testing::write_file(cached, "damaged");
  ui::override_colour(false);
  ASSERT_TRUE(installRuntimeBundle(Context::background(), "b10240", "cpu", {asset},
                                   s.runtime("b10240/cpu"), options));
  ui::override_colour(std::nullopt);
  EXPECT_EQ(files.server.requests().size(), 1u);
  EXPECT_EQ(bytes_of(cached), content);
  EXPECT_EQ(console.str().rfind("  Downloading cpu.zip  (", 0), 0u) << console.str();
}

TEST(InstallRuntimeBundle, FailuresLeaveNoInstallationAndNoTemporaryFolder) {
  struct Case {
    const char* name;
    std::function<std::vector<runtime::RuntimeAsset>(Workspace&, ArchiveServer&)> bundle;
    std::string error;
    std::size_t requests;
  };
  auto archive_of = [](Workspace& s, const std::string& name, const Json& entries) {
    make_archive(s.archive(name), entries);
    return bytes_of(s.archive(name));
  };
  const Case cases[] = {
      {"wrong download",
       [&](Workspace& s, ArchiveServer& f) {
         auto a = f.asset("cpu.zip",
                          archive_of(s, "cpu.zip", Json::array({file("llama-server", "x", 0755)})),
                          sha256_hex("something else").value());
         return std::vector<runtime::RuntimeAsset>{a};
       },
       "runtime archive checksum mismatch: cpu.zip", 1},
      {"zip slip",
       [&](Workspace& s, ArchiveServer& f) {
         return std::vector<runtime::RuntimeAsset>{f.asset(
             "cpu.zip",
             archive_of(s, "cpu.zip",
                        Json::array({file("llama-server", "x", 0755), file("../evil.so", "x")})))};
       },
       "unsafe runtime archive path: ../evil.so", 1},
      {"server in a subfolder",
       [&](Workspace& s, ArchiveServer& f) {
         return std::vector<runtime::RuntimeAsset>{f.asset(
             "cpu.tar.gz", archive_of(s, "cpu.tar.gz",
                                      Json::array({file("build/bin/llama-server", "x", 0755),
                                                   file("README.md", "read me")})))};
       },
       "runtime archive does not contain llama-server", 1},
      {"asset without a digest",
       [&](Workspace& s, ArchiveServer& f) {
         auto a = f.asset("cpu.zip",
                          archive_of(s, "cpu.zip", Json::array({file("llama-server", "x", 0755)})));
         a.SHA256 = "";
         return std::vector<runtime::RuntimeAsset>{a};
       },
       "runtime asset cpu.zip has no published checksum in this build", 0},
      {"archive not found",
       [&](Workspace&, ArchiveServer& f) {
         runtime::RuntimeAsset a{"gone.zip", f.server.url() + "/gone.zip", sha256_hex("x").value(),
                                 1};
         return std::vector<runtime::RuntimeAsset>{a};
       },
       "server returned HTTP 404", 1},
  };
  for (const Case& c : cases) {
    Workspace s;
    ArchiveServer files;
    auto assets = c.bundle(s, files);
    const std::string install = s.runtime("b10240/cpu");
    auto result =
        installRuntimeBundle(Context::background(), "b10240", "cpu", assets, install, quiet());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(files.server.requests().size(), c.requests) << c.name;
    EXPECT_FALSE(fs::exists(install)) << c.name;
    if (fs::exists(s.runtime("b10240"))) {
      EXPECT_TRUE(fs::is_empty(s.runtime("b10240"))) << c.name << ": temporary folder left";
    }
  }
  // A wrong download is not kept in the cache either.
  Workspace s;
  ArchiveServer files;
  auto a = files.asset("cpu.zip", "not the archive", sha256_hex("the archive").value());
  ASSERT_FALSE(installRuntimeBundle(Context::background(), "b10240", "cpu", {a},
                                    s.runtime("b10240/cpu"), quiet()));
  EXPECT_FALSE(fs::exists(s.runtime("downloads/b10240/cpu.zip")));
}

TEST(InstallRuntimeBundle, LaterArchivesReplaceFilesOfEarlierOnes) {
  Workspace s;
  ArchiveServer files;
  // The CUDA order: the server archive, then the run-time libraries.
  make_archive(s.archive("server.zip"), Json::array({file("llama-server", kServerScript, 0755),
                                                     file("cudart.dll", "from the server")}));
  make_archive(s.archive("cudart.zip"),
               Json::array({file("cudart.dll", "from the libraries"), file("cublas.dll", "blas")}));
  std::vector<runtime::RuntimeAsset> assets{
      files.asset("server.zip", bytes_of(s.archive("server.zip"))),
      files.asset("cudart.zip", bytes_of(s.archive("cudart.zip")))};
  const std::string install = s.runtime("b10240/cuda");
  ASSERT_TRUE(
      installRuntimeBundle(Context::background(), "b10240", "cuda", assets, install, quiet()));
  EXPECT_EQ(bytes_of(install + "/cudart.dll"), "from the libraries");
  EXPECT_EQ(bytes_of(install + "/cublas.dll"), "blas");
  EXPECT_EQ(files.server.requests().at(0).path, "/server.zip");
  EXPECT_EQ(files.server.requests().at(1).path, "/cudart.zip");
}

// `runtime download` with a bundle of the test's own; `serve` then runs on the runtime it
// installed in the data folder.
TEST(RuntimeDownload, InstallsARealServerThatServeThenStarts) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Workspace s;
  ScopedEnv no_cpu("KESTROVA_LLAMA_SERVER_CPU", std::nullopt);
  ScopedEnv home("HOME", s.dir.path());
  // The fixture's server with the CPU backends ggml loads from beside it, in one folder.
  const std::string bin = fs::path(fixture.server).parent_path().string();
  Json entries = Json::array({{{"name", "llama-b10240/llama-server"},
                               {"type", "file"},
                               {"source", fixture.server},
                               {"mode", 0755}}});
  for (const auto& entry : fs::directory_iterator(bin)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("libggml-cpu", 0) == 0) {
      entries.push_back({{"name", "llama-b10240/" + name},
                         {"type", "file"},
                         {"source", entry.path().string()},
                         {"mode", 0644}});
    }
  }
  make_archive(s.archive("llama-b10240-bin-ubuntu-x64.tar.gz"), entries);
  ArchiveServer files;
  auto asset = files.asset("llama-b10240-bin-ubuntu-x64.tar.gz",
                           bytes_of(s.archive("llama-b10240-bin-ubuntu-x64.tar.gz")));
  BundleSource bundle = [&](std::string_view backend) -> Result<runtime::RuntimeBundle> {
    return runtime::RuntimeBundle{"b10240", runtime::ParseBackendMode(backend).value(), {asset}};
  };
  std::ostringstream out;
  ui::set_output(out);
  ui::override_colour(false);
  InstallOptions options = console_install_options(out);
  auto downloaded = runtime_download_with({"--backend", "cpu"}, bundle, options);
  auto again = runtime_download_with({"--backend", "auto"}, bundle, options);
  auto status = runtimeStatus({"--json"});
  ui::set_output(std::cout);
  ui::override_colour(std::nullopt);
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  ASSERT_TRUE(again) << again.error().message();
  const std::string executable = s.runtime("b10240/cpu/llama-server");
  const std::string shown = out.str();
  EXPECT_NE(shown.find("\u2713 CPU runtime ready\n  Version     b10240\n  File        "
                       "~/data/kestrova/runtime/b10240/cpu/llama-server\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\u2713 CPU runtime already installed\n"), std::string::npos) << shown;
  EXPECT_EQ(files.server.requests().size(), 1u);
  ASSERT_TRUE(status);
  EXPECT_NE(shown.find(R"([{"backend":"cpu","installed":true,"healthy":true,"path":")" +
                       executable + R"("},{"backend":"cuda","installed":false,"healthy":false)"),
            std::string::npos)
      << shown;

  // serve finds the runtime in the data folder and runs the model on it.
  testing::BackgroundProcess serve(
      {KESTROVA_BINARY, "serve", "--port", "0", "--backend", "cpu", "--model", fixture.model},
      {{"XDG_DATA_HOME", s.dir.file("data")},
       {"KESTROVA_LLAMA_SERVER_CPU", std::nullopt},
       {"PATH", "/usr/bin:/bin"},
       {"NO_COLOR", "1"}});
  ASSERT_FALSE(serve.wait_for_line("listening on http://", std::chrono::seconds(60)).empty());
  auto children = testing::child_pids(serve.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(children[0]) + "/exe").string(), executable);
  EXPECT_EQ(serve.signal_and_wait(SIGTERM, std::chrono::seconds(10)), 0);
}

// Every run of a runtime's --version has a limit, and what it starts ends with it.
TEST(ProbeRuntime, AnswersWithinTheLimitAndSaysWhyNot) {
  Workspace s;
  const std::string grandchild_pid = s.dir.file("grandchild.pid");
  struct Case {
    const char* name;
    std::string script;
    std::string answer;  // the version, or the error's message
    bool ok;
  };
  const Case cases[] = {
      {"answers", "echo 'version: 10240 (abc)'", "version: 10240 (abc)", true},
      {"cannot load a library",
       "echo './llama-server: error while loading shared libraries: libggml.so: cannot open "
       "shared object file' >&2\nexit 127",
       "exit status 127: ./llama-server: error while loading shared libraries: libggml.so: "
       "cannot open shared object file",
       false},
      {"hangs", "exec sleep 30", "", false},
      // The script waits for a child that keeps the output open.
      {"hangs in a child", "sleep 30 &\necho $! > " + grandchild_pid + "\nwait", "", false},
  };
  for (const Case& c : cases) {
    const std::string server = s.dir.file("llama-server");
    testing::write_file(server, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(server.c_str(), 0755);
    auto start = Clock::now();
    auto probed =
        runtime::probe_runtime(Context::background(), server, std::chrono::milliseconds(500));
    auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    ASSERT_EQ(probed.has_value(), c.ok) << c.name;
    const std::string answer = probed ? *probed : probed.error().message();
    if (c.answer.empty()) {
      EXPECT_EQ(answer, server + " did not answer --version within 500ms") << c.name;
    } else {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
  }
  int pid = std::stoi(testing::read_file(grandchild_pid));
  EXPECT_TRUE(testing::wait_for_exit(pid, std::chrono::seconds(2)))
      << "the child of a runtime that did not answer was left running";
}

TEST(RuntimeCommand, StatusAndRefusals) {
  Workspace s;
  auto status = testing::run_kestrova(
      {"runtime", "status"},
      {{"XDG_DATA_HOME", s.dir.file("data")}, {"HOME", s.dir.path()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            "  CPU         \u2717 not installed\n"
            "              ~/data/kestrova/runtime/b10240/cpu/llama-server\n"
            "  CUDA        \u2717 not installed\n"
            "              ~/data/kestrova/runtime/b10240/cuda/llama-server\n");
  // Installed but unable to start.
  fs::create_directories(s.runtime("b10240/cpu"));
  testing::write_file(s.runtime("b10240/cpu/llama-server"), "#!/bin/sh\nexit 3\n");
  ::chmod(s.runtime("b10240/cpu/llama-server").c_str(), 0755);
  auto unhealthy = testing::run_kestrova({"runtime", "status", "--json"},
                                         {{"XDG_DATA_HOME", s.dir.file("data")}});
  EXPECT_EQ(unhealthy.out.rfind(R"([{"backend":"cpu","installed":true,"healthy":false,)", 0), 0u)
      << unhealthy.out;
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"runtime", "download", "--backend", "metal"},
       "Error: Metal runtime is supported on macOS only\n"},
      {{"runtime", "download", "--backend", "cuda"},
       "Error: no cuda runtime bundle is published for this platform\n"},
      // No digest in this build, and no release metadata to read one from.
      {{"runtime", "download"},
       "Error: read the runtime release metadata: Get "
       "\"http://127.0.0.1:9/no-release-in-tests\": "},
  };
  for (const Refusal& refusal : refusals) {
    auto r = testing::run_kestrova(refusal.args,
                                   {{"XDG_DATA_HOME", s.dir.file("data")}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1);
    if (refusal.err.ends_with("\n")) {
      EXPECT_EQ(r.err, refusal.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(refusal.err)) << r.err;
    }
  }
}

// A build without digests takes the release's published ones: the archive for this
// system is matched by its name (either packing), and one without a SHA-256 digest or
// with an address that is not safe to fetch is refused.
TEST(RuntimeRelease, CompletesTheBundleFromThePublishedMetadata) {
  const std::string digest(64, 'c');
  auto asset_json = [](const std::string& name, const std::string& digest_field,
                       const std::string& url) {
    Json asset = {{"name", name}, {"size", 1234}, {"browser_download_url", url}};
    asset["digest"] = digest_field.empty() ? Json(nullptr) : Json(digest_field);
    return asset;
  };
  const std::string from = "https://github.com/ggml-org/llama.cpp/releases/download/b10240/";
  struct Case {
    const char* name;
    Json assets;
    std::string error;      // "" when the bundle is completed
    std::string file_name;  // the archive chosen
  };
  const Case cases[] = {
      {"the same name",
       Json::array({asset_json("llama-b10240-bin-win-cpu-x64.zip", "sha256:" + std::string(64, 'a'),
                               from + "w.zip"),
                    asset_json("llama-b10240-bin-ubuntu-x64.tar.gz", "sha256:" + digest,
                               from + "llama-b10240-bin-ubuntu-x64.tar.gz")}),
       "", "llama-b10240-bin-ubuntu-x64.tar.gz"},
      {"packed the other way",
       Json::array({asset_json("llama-b10240-bin-ubuntu-x64.zip", "sha256:" + digest,
                               from + "llama-b10240-bin-ubuntu-x64.zip")}),
       "", "llama-b10240-bin-ubuntu-x64.zip"},
      {"no digest",
       Json::array({asset_json("llama-b10240-bin-ubuntu-x64.tar.gz", "", from + "a.tar.gz")}),
       "the runtime release publishes no SHA-256 digest for llama-b10240-bin-ubuntu-x64.tar.gz; "
       "it is not downloaded",
       ""},
      {"another kind of digest",
       Json::array({asset_json("llama-b10240-bin-ubuntu-x64.tar.gz", "sha1:" + std::string(40, 'a'),
                               from + "a.tar.gz")}),
       "the runtime release publishes no SHA-256 digest for llama-b10240-bin-ubuntu-x64.tar.gz; "
       "it is not downloaded",
       ""},
      {"an address in the clear",
       Json::array({asset_json("llama-b10240-bin-ubuntu-x64.tar.gz", "sha256:" + digest,
                               "http://mirror.example.org/a.tar.gz")}),
       "runtime download address must use https://", ""},
      {"not in the release",
       Json::array(
           {asset_json("llama-b10240-bin-macos-arm64.zip", "sha256:" + digest, from + "m.zip")}),
       "the runtime release has no archive llama-b10240-bin-ubuntu-x64 (.zip or .tar.gz)", ""},
  };
  for (const Case& c : cases) {
    runtime::RuntimeBundle bundle{
        "b10240", runtime::BackendMode::cpu, {{"llama-b10240-bin-ubuntu-x64.tar.gz", "", "", 0}}};
    Json metadata = {{"tag_name", "b10240"}, {"assets", c.assets}};
    auto completed = install::complete_bundle_from_metadata(bundle, metadata.dump());
    if (!c.error.empty()) {
      ASSERT_FALSE(completed) << c.name;
      EXPECT_TRUE(completed.error().message().starts_with(c.error))
          << c.name << ": " << completed.error().message();
      continue;
    }
    ASSERT_TRUE(completed) << c.name << ": " << completed.error().message();
    ASSERT_EQ(completed->Assets.size(), 1u);
    const runtime::RuntimeAsset& asset = completed->Assets[0];
    EXPECT_EQ(asset.Name, c.file_name) << c.name;
    EXPECT_EQ(asset.SHA256, digest) << c.name;
    EXPECT_EQ(asset.SizeBytes, 1234) << c.name;
    EXPECT_EQ(asset.URL, from + c.file_name) << c.name;
    EXPECT_TRUE(runtime::verified_download_possible(*completed)) << c.name;
  }
  EXPECT_FALSE(install::complete_bundle_from_metadata(
      {"b10240", runtime::BackendMode::cpu, {{"x.zip", "", "", 0}}}, "<html>"));
}

// `runtime download` of a default build, end to end: the metadata from a scripted
// release, the archive from where it points, verified, installed and probed.
TEST(RuntimeRelease, ADefaultBuildInstallsWhatTheReleasePublishes) {
  Workspace s;
  make_archive(s.archive("a.tar.gz"),
               Json::array({file("llama-b10240/llama-server", kServerScript, 0755)}));
  const std::string archive = bytes_of(s.archive("a.tar.gz"));
  ArchiveServer files;
  auto asset = files.asset("llama-b10240-bin-ubuntu-x64.tar.gz", archive);
  std::string digest_field = "sha256:" + asset.SHA256;
  ScriptedServer release([&](const ScriptedRequest& r) {
    if (r.path != "/repos/ggml-org/llama.cpp/releases/tags/b10240") {
      return ScriptedResponse{404, R"({"message":"Not Found"})"};
    }
    Json metadata = {{"tag_name", "b10240"},
                     {"assets", Json::array({{{"name", asset.Name},
                                              {"size", asset.SizeBytes},
                                              {"digest", digest_field},
                                              {"browser_download_url", asset.URL}}})}};
    return ScriptedResponse{200, metadata.dump()};
  });
  auto download = [&](const std::string& api) {
    return testing::run_kestrova({"runtime", "download", "--backend", "cpu"},
                                 {{"XDG_DATA_HOME", s.dir.file("data")},
                                  {"NO_COLOR", "1"},
                                  {"KESTROVA_RUNTIME_RELEASE_API", api}});
  };
  const std::string api = release.url() + "/repos/ggml-org/llama.cpp/releases/tags/b10240";

  // A release that publishes no digest gets nothing downloaded.
  digest_field = "";
  auto refused = download(api);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: the runtime release publishes no SHA-256 digest for "
            "llama-b10240-bin-ubuntu-x64.tar.gz; it is not downloaded\n");
  EXPECT_TRUE(files.server.requests().empty());
  auto missing = download(release.url() + "/repos/ggml-org/llama.cpp/releases/tags/b1");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: the runtime release metadata at " + release.url() +
                             "/repos/ggml-org/llama.cpp/releases/tags/b1 answered HTTP 404\n");

  digest_field = "sha256:" + asset.SHA256;
  auto installed = download(api);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("Reading the llama.cpp b10240 release's digests..."),
            std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("\u2713 CPU runtime ready"), std::string::npos) << installed.out;
  EXPECT_EQ(bytes_of(s.runtime("b10240/cpu/llama-server")), kServerScript);
  const auto asked = release.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().headers.at("accept"), "application/vnd.github+json");
  EXPECT_TRUE(asked.back().headers.at("user-agent").starts_with("kestrova/"));
}

}  // namespace
}  // namespace kestrova::cmd
