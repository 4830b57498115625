// Browser registration (manifest, registration link, inspection, removal) and the
// install, setup and uninstall commands, in private configuration and data folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/kestrova/uninstall.hpp"
#include "nativehost/install.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace kestrova::nativehost {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Two runs of the sixteen letters a to p: 32 letters in the permitted range, so it passes the ID
// check, yet it is neither of the two IDs allowed by default. That makes it fit to show
// replacement and retention.
const std::string kOtherID = "abcdefghijklmnopabcdefghijklmnop";

// A private home, configuration folder and data folder: nothing of the user's is read
// or written.
struct Machine {
  // Must stay the first member: the ones below build their values from it, and members are
  // initialised in declaration order. It is also destroyed last, after the environment guards.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path()};
  ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  // Given no value, so that entry() can expect Chrome's folder under XDG_CONFIG_HOME like the
  // other browsers'.
  ScopedEnv chrome_config{"CHROME_CONFIG_HOME", std::nullopt};
  ScopedEnv data{"XDG_DATA_HOME", dir.file("data")};
  std::string host = dir.file("kestrova");  // an executable helper
  Machine() {
    // The content does not matter to the registration tests; that the file exists and carries the
    // executable bits set next does, because inspection checks both.
    testing::write_file(host, "#!/bin/sh\n");
    ::chmod(host.c_str(), 0755);
  }
  // One path for all browsers, since their registrations link to the same file. It follows
  // XDG_DATA_HOME, so installs with a home override put theirs elsewhere.
  std::string manifest() const {
    return dir.file("data/kestrova/native-messaging/kestrova_helper.json");
  }
  // Takes the browser's configuration folder, not its command-line name: "google-chrome" for
  // chrome, "microsoft-edge" for edge, "chromium" for chromium.
  std::string entry(const std::string& folder) const {
    return dir.file("config/" + folder + "/NativeMessagingHosts/kestrova_helper.json");
  }
  // The same settings as the guards above, for child processes. The two must agree, or a command
  // would write in one place while the test looks in another. NO_COLOR keeps the output plain
  // enough to compare exactly.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.file("config")},
            {"CHROME_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", dir.file("data")},
            {"NO_COLOR", "1"}};
  }
};

// The fields are filled by position. The first is the home override, left empty so that the
// environment decides; an empty id leaves the choice of allowed extensions to the install.
InstallRequest request(const std::string& browser, const std::string& id, const std::string& host) {
  return InstallRequest{"", browser, "", id, host, ""};
}

TEST(BrowserRegistration, ManifestIsWrittenIndentedAndTheEntryLinksToIt) {
  Machine m;
  // The spaces and the capital are deliberate: the name is trimmed and matched without regard to
  // case before the browser is looked up.
  auto installed = InstallManifest(request(" Edge ", "", m.host));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->ManifestPath, m.manifest());
  // Compared byte for byte, so key order, two-space indentation, the slash ending each origin and
  // the final newline are all fixed here.
  EXPECT_EQ(testing::read_file(m.manifest()),
            "{\n"
            "  \"name\": \"kestrova_helper\",\n"
            "  \"description\": \"Kestrova local helper\",\n"
            "  \"path\": \"" +
                m.host +
                "\",\n"
                "  \"type\": \"stdio\",\n"
                "  \"allowed_origins\": [\n"
                "    \"chrome-extension://kgnagajaedmgcfkfbbknjfgmnnejdnbb/\",\n"
                "    \"chrome-extension://khfapmdnbolcegjiapfhmbnkdleocgji/\"\n"
                "  ]\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(m.manifest().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::is_symlink(m.entry("microsoft-edge")));
  // The link holds the full path of the manifest, exactly as the install reported it, not one
  // relative to the browser's folder.
  EXPECT_EQ(fs::read_symlink(m.entry("microsoft-edge")).string(), m.manifest());
  EXPECT_TRUE(fs::is_directory(m.dir.file("data/kestrova/logs")));
  // No temporary files are left beside either.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(m.manifest()).parent_path()), {}), 1);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fs::path(m.entry("microsoft-edge")).parent_path()), {}),
      1);

  // An unknown browser is refused before a folder is made for it, which the last check of this
  // test confirms.
  auto refused = InstallManifest(request("firefox", "", m.host));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported browser \"firefox\"");
  EXPECT_FALSE(fs::exists(m.dir.file("config/firefox")));
}

// The extension this repository ships and the one published first are both allowed
// unless an install names one; an install that names none keeps what is allowed.
TEST(BrowserRegistration, ExtensionIDsAllowedByDefaultAndKeptOnReinstall) {
  Machine m;
  ASSERT_TRUE(InstallManifest(request("chromium", "", m.host)));
  for (const std::string& id :
       {std::string(kShippedExtensionID), std::string(kDefaultExtensionID), std::string()}) {
    // An empty ID does not switch the check off. It stands for a default extension, which is why
    // the same call fails in the next test once another ID has replaced the defaults.
    EXPECT_TRUE(InspectInstalledForExtension("", "chromium", id).Valid) << id;
  }
  EXPECT_FALSE(InspectInstalledForExtension("", "chromium", kOtherID).Valid);
  // Naming an ID replaces the allowed list. The install after it names none and is for another
  // browser, yet it must keep kOtherID, because the list is taken from the shared manifest and not
  // from the browser's own registration.
  ASSERT_TRUE(InstallManifest(request("chromium", kOtherID, m.host)));
  ASSERT_TRUE(InstallManifest(request("chrome", "", m.host)));
  EXPECT_TRUE(InspectInstalledForExtension("", "chrome", kOtherID).Valid)
      << testing::read_file(m.manifest());
  // Chromium was installed first but chrome is listed first, so the order is not that of
  // installation. Edge has no registration here and is left out.
  EXPECT_EQ(registered_browsers(), (std::vector<std::string>{"chrome", "chromium"}));
  // One defect each, from a good ID: 31 letters, 33 letters, capitals, and a first letter q, just
  // past the permitted range. The last is not shaped like an ID at all.
  for (const char* bad :
       {"kgnagajaedmgcfkfbbknjfgmnnejdnb", "kgnagajaedmgcfkfbbknjfgmnnejdnbbb",
        "KGNAGAJAEDMGCFKFBBKNJFGMNNEJDNBB", "qgnagajaedmgcfkfbbknjfgmnnejdnbb", "not-an-id"}) {
    auto refused = InstallManifest(request("chrome", bad, m.host));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid extension ID \"" + std::string(bad) +
                                             "\": an extension ID is 32 letters from a to p");
  }
  // Still valid after five refusals, so a bad ID is caught before the manifest is rewritten.
  EXPECT_TRUE(InspectInstalledForExtension("", "chrome", kOtherID).Valid);
}

TEST(BrowserRegistration, BrowsersShareOneManifestAndTheLatestExtensionWins) {
  Machine m;
  ASSERT_TRUE(InstallManifest(request("chrome", "", m.host)));
  // Only edge is named, but the rewrite reaches chrome too, since both links lead to the same
  // file. The loop then expects the same answers from either browser.
  ASSERT_TRUE(InstallManifest(request("edge", kOtherID, m.host)));
  for (const char* browser : {"chrome", "edge"}) {
    EXPECT_TRUE(InspectInstalledForExtension("", browser, kOtherID).Valid) << browser;
    // The default extension, allowed by the first install, is no longer in the list: the second
    // install replaced it and did not add to it.
    InstalledStatus old = InspectInstalledForExtension("", browser, "");
    EXPECT_FALSE(old.Valid);
    EXPECT_EQ(old.Reason, "native messaging manifest does not allow the expected extension");
  }
  EXPECT_EQ(fs::read_symlink(m.entry("google-chrome")),
            fs::read_symlink(m.entry("microsoft-edge")));
}

TEST(BrowserRegistration, InspectionReportsTheFirstFailingCheck) {
  Machine m;
  struct Case {
    const char* name;
    // Damages the fresh registration in one way; an empty function leaves it valid.
    std::function<void()> prepare;  // after a valid install for chrome
    std::string reason;
    // True for every case but the stale link: a manifest that is present but wrong still counts as
    // installed, while Valid tells whether it can be used.
    bool installed = true;
  };
  // Writes to the manifest and leaves the browser's link alone, so inspection has to follow the
  // link to meet the damage.
  auto rewrite = [&](const std::string& json) { testing::write_file(m.manifest(), json); };
  // The origins are inserted as raw JSON, without quotes added, so a case can pass a list, an
  // empty list or a value of the wrong kind.
  auto manifest_with = [&](const std::string& name, const std::string& path,
                           const std::string& type, const std::string& origins) {
    return R"({"name":")" + name + R"(","description":"d","path":")" + path + R"(","type":")" +
           type + R"(","allowed_origins":)" + origins + "}";
  };
  // Satisfies the extension check, so the cases about the host path can reach the later checks
  // they are meant for.
  const std::string good_origin = R"(["chrome-extension://khfapmdnbolcegjiapfhmbnkdleocgji/"])";
  // Apart from the truncated text, each rewritten manifest has a single wrong field, so the reason
  // reported can be traced to that field. A new case should keep to this.
  const Case cases[] = {
      {"valid", [] {}, ""},
      {"stale link", [&] { fs::remove(m.manifest()); },
       "native messaging manifest is not installed", false},
      {"truncated", [&] { rewrite("{\"name\":"); }, "native messaging manifest is invalid JSON"},
      {"origins of the wrong kind",
       [&] { rewrite(manifest_with("kestrova_helper", m.host, "stdio", "\"x\"")); },
       "native messaging manifest is invalid JSON"},
      {"other name", [&] { rewrite(manifest_with("other", m.host, "stdio", good_origin)); },
       "native messaging manifest has an unexpected host name"},
      {"not stdio", [&] { rewrite(manifest_with("kestrova_helper", m.host, "tcp", good_origin)); },
       "native messaging manifest must use stdio"},
      {"relative path",
       [&] { rewrite(manifest_with("kestrova_helper", "kestrova", "stdio", good_origin)); },
       "native messaging host path is not absolute"},
      {"no origins", [&] { rewrite(manifest_with("kestrova_helper", m.host, "stdio", "[]")); },
       "native messaging manifest has invalid allowed extension origins"},
      {"missing host",
       [&] { rewrite(manifest_with("kestrova_helper", m.dir.file("gone"), "stdio", good_origin)); },
       "native messaging host path does not exist"},
      {"host is a folder",
       [&] { rewrite(manifest_with("kestrova_helper", m.dir.path(), "stdio", good_origin)); },
       "native messaging host path is a directory"},
      {"host not executable", [&] { ::chmod(m.host.c_str(), 0644); },
       "native messaging host path is not executable"},
  };
  for (const Case& c : cases) {
    ::chmod(m.host.c_str(), 0755);
    // Makes each case independent of the one before. The install has to succeed over whatever was
    // left behind, be it a missing manifest, half a JSON object or wrong fields, and the mode is
    // put back first because the host file is shared too.
    ASSERT_TRUE(InstallManifest(request("chrome", "", m.host)));
    c.prepare();
    InstalledStatus status = InspectInstalledForExtension("", "chrome", "");
    EXPECT_EQ(status.Reason, c.reason) << c.name;
    // An empty reason and Valid go together: a status is valid exactly when no check has failed.
    EXPECT_EQ(status.Valid, c.reason.empty()) << c.name;
    EXPECT_EQ(status.Installed, c.installed) << c.name;
    // Holds for the stale link as well: the path comes from the link, which can be read although
    // its target is gone.
    EXPECT_EQ(status.ManifestPath, m.manifest()) << c.name;
  }
  // Nothing registered: not installed, no error.
  InstalledStatus none = InspectInstalledForExtension("", "chromium", "");
  EXPECT_EQ(none.Reason, "native messaging manifest is not installed");
  // The reason is the same as for a stale link; the empty path is what tells the two apart.
  EXPECT_EQ(none.ManifestPath, "");
  EXPECT_FALSE(none.Installed);
  // An unknown browser is reported as a reason in the status, where InstallManifest returns an
  // error with the same words.
  EXPECT_EQ(InspectInstalledForExtension("", "opera", "").Reason, "unsupported browser \"opera\"");
}

TEST(BrowserRegistration, ARegistrationWrittenByHandIsTheManifestItself) {
  Machine m;
  fs::create_directories(fs::path(m.entry("chromium")).parent_path());
  // A regular file in place of the link. It has no description, and inspection accepts it without
  // one.
  testing::write_file(
      m.entry("chromium"),
      R"({"name":"kestrova_helper","path":")" + m.host +
          R"(","type":"stdio","allowed_origins":["chrome-extension://khfapmdnbolcegjiapfhmbnkdleocgji/"]})");
  auto checked = CheckInstalled("", "chromium");
  ASSERT_TRUE(checked);
  // With no link to follow, the registration's own path is reported as the manifest.
  EXPECT_EQ(checked->ManifestPath, m.entry("chromium"));
  EXPECT_TRUE(checked->Installed);
  EXPECT_TRUE(InspectInstalledForExtension("", "chromium", "").Valid);
  // Installing replaces the hand-written file with the link.
  ASSERT_TRUE(InstallManifest(request("chromium", "", m.host)));
  // is_symlink looks at the entry itself, so a regular file left in place would fail here even
  // with the right content.
  EXPECT_TRUE(fs::is_symlink(m.entry("chromium")));
}

TEST(BrowserRegistration, RegistrationFolderThatCannotBeWritten) {
  Machine m;
  // A file where the browser's folder of hosts should be.
  fs::create_directories(m.dir.file("config/chromium"));
  // A file in the way stops the folder from being created whoever runs the test; removed write
  // permission would not stop root.
  testing::write_file(m.dir.file("config/chromium/NativeMessagingHosts"), "in the way");
  auto installed = InstallManifest(request("chromium", "", m.host));
  ASSERT_FALSE(installed);
  // rfind with position 0 is a prefix test. What follows the prefix comes from the failed step and
  // is left uncompared.
  EXPECT_EQ(installed.error().message().rfind("register native messaging host: ", 0), 0u)
      << installed.error().message();
  // The obstacle is kept as it was: a failed registration does not clear the way by deleting it.
  EXPECT_EQ(testing::read_file(m.dir.file("config/chromium/NativeMessagingHosts")), "in the way");
}

TEST(BrowserRegistration, ExecutablesAndLaunchers) {
  Machine m;
  testing::write_file(m.dir.file("plain"), "x");
  ::chmod(m.dir.file("plain").c_str(), 0644);
  struct Case {
    std::string path;
    bool valid;
    std::string reason;
  };
  // A folder normally has execute bits too, so testing the bits alone would accept it.
  // InspectLauncher gives it the same reason as a plain file, whereas the manifest inspection
  // above has a separate wording for folders.
  const Case cases[] = {
      {m.host, true, ""},
      {m.dir.file("plain"), false, "native messaging host path is not executable"},
      {m.dir.path(), false, "native messaging host path is not executable"},
      {m.dir.file("missing"), false, "native messaging host executable does not exist"},
  };
  for (const Case& c : cases) {
    LauncherStatus status = InspectLauncher(c.path);
    EXPECT_EQ(status.Valid, c.valid) << c.path;
    EXPECT_EQ(status.Reason, c.reason) << c.path;
    // The path comes back as given, whether or not it passed.
    EXPECT_EQ(status.BinaryPath, c.path);
  }
}

TEST(BrowserRegistration, UninstallKeepsTheManifestWhileAnotherBrowserUsesIt) {
  Machine m;
  ASSERT_TRUE(InstallManifest(request("chrome", "", m.host)));
  ASSERT_TRUE(InstallManifest(request("edge", "", m.host)));
  // The result and the failure are returned side by side, so the result can be read even when a
  // failure is set, as the last case here does.
  auto [chrome, chrome_failure] = UninstallManifest("", "chrome", "");
  ASSERT_FALSE(chrome_failure);
  EXPECT_TRUE(chrome.RegistrationRemoved);
  // Edge still links to the manifest. Removing it now would leave that browser with a stale link.
  EXPECT_FALSE(chrome.ManifestRemoved);
  EXPECT_FALSE(fs::exists(m.entry("google-chrome")));
  EXPECT_TRUE(fs::exists(m.manifest()));
  auto [edge, edge_failure] = UninstallManifest("", " EDGE ", "");
  ASSERT_FALSE(edge_failure);
  // Trimmed, but the capitals stay: the name is reported nearly as typed, while the lookup ignores
  // case.
  EXPECT_EQ(edge.Browser, "EDGE");
  EXPECT_TRUE(edge.RegistrationRemoved);
  // Edge was the last registration pointing here, so the shared file goes with it.
  EXPECT_TRUE(edge.ManifestRemoved);
  EXPECT_FALSE(fs::exists(m.manifest()));
  // Never registered and no manifest: nothing removed; a stray manifest goes.
  auto [nothing, nothing_failure] = UninstallManifest("", "", "");
  ASSERT_FALSE(nothing_failure);
  // An empty browser name means chrome.
  EXPECT_EQ(nothing.Browser, "chrome");
  EXPECT_FALSE(nothing.RegistrationRemoved || nothing.ManifestRemoved);
  fs::create_directories(fs::path(m.manifest()).parent_path());
  // Not a usable manifest, which shows that removal does not depend on what the file holds.
  testing::write_file(m.manifest(), "{}");
  auto [stray, stray_failure] = UninstallManifest("", "chromium", "");
  ASSERT_FALSE(stray_failure);
  EXPECT_FALSE(stray.RegistrationRemoved);
  EXPECT_TRUE(stray.ManifestRemoved);
  auto [bad, bad_failure] = UninstallManifest("", "safari", "");
  ASSERT_TRUE(bad_failure);
  EXPECT_EQ(bad_failure->message(), "unsupported browser \"safari\"");
  // The name is refused before any path is worked out, so the result carries none.
  EXPECT_EQ(bad.ManifestPath, "");
}

TEST(BrowserRegistration, HomeOverridePlacesTheManifestUnderThatHome) {
  Machine m;
  // By position: home override, browser, an empty field, extension ID, host, and a last field
  // holding a folder the test does not create. The install succeeds regardless.
  auto installed = InstallManifest({m.dir.file("other"), "chrome", "", "", m.host, "/anywhere"});
  ASSERT_TRUE(installed);
  // The override leads to the default .local/share below that home; XDG_DATA_HOME, though set, is
  // not used.
  EXPECT_EQ(installed->ManifestPath,
            m.dir.file("other/.local/share/kestrova/native-messaging/kestrova_helper.json"));
  // The registration itself is the current user's.
  EXPECT_EQ(fs::read_symlink(m.entry("google-chrome")).string(), installed->ManifestPath);
}

// The commands, run as users run them.
struct Commands : Machine {
  // Lets a test write run({...}). The command runs as a child process, while the guards inherited
  // from Machine keep this process looking at the same folders.
  testing::ProcessResult operator()(const std::vector<std::string>& args,
                                    std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = Machine::env();
    for (auto& [k, v] : extra) {
      // Assignment and not insertion, so an extra setting replaces the one Machine supplies. Setup
      // tests rely on adding variables such as PATH this way.
      env[k] = v;
    }
    return testing::run_kestrova(args, env);
  }
};

TEST(InstallCommand, RegistersAndPrintsTheNextStep) {
  Commands run;
  // Both names must behave alike. The second run finds the registration made by the first and
  // still prints the same text, so installing again is not an error.
  for (const char* command : {"install", "install-native-host"}) {
    auto r = run({command, "--path", run.host});
    EXPECT_EQ(r.status, 0) << r.err;
    // The temporary folder is HOME here, so paths below it are shortened to start with ~.
    EXPECT_EQ(r.out,
              "\u2713 Chrome integration installed\n"
              "\n"
              "  Config      ~/data/kestrova/native-messaging/kestrova_helper.json\n"
              "  Origin      chrome-extension://kgnagajaedmgcfkfbbknjfgmnnejdnbb/\n"
              "              chrome-extension://khfapmdnbolcegjiapfhmbnkdleocgji/\n"
              "\n"
              "     Next: reload the Kestrova extension in Chrome.\n")
        << command;
  }
  // The name is matched in any case but printed in its display form. The working folder need not
  // exist for the install to succeed.
  auto edge = run({"install", "--browser", "EDGE", "--path", run.host, "--workdir", "/nowhere"});
  EXPECT_EQ(edge.status, 0);
  EXPECT_EQ(edge.out.rfind("\u2713 Microsoft Edge integration installed\n", 0), 0u) << edge.out;
  EXPECT_TRUE(fs::is_symlink(run.entry("microsoft-edge")));
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Names are quoted as typed, capitals included. Two spaces count as empty, so trimming comes
  // before that check. An unknown browser gets a different message from a missing one.
  const Refusal refusals[] = {
      {{"install", "--browser", "Brave"}, "Error: unsupported browser \"Brave\"\n"},
      {{"install", "--browser", "  "}, "Error: browser must not be empty\n"},
      {{"setup", "--browser", ""}, "Error: browser must not be empty\n"},
      {{"setup", "--backend", "gpu"},
       "Error: unsupported backend \"gpu\"; use auto, cpu, or cuda\n"},
      {{"setup", "--browser", "opera"}, "Error: unsupported browser \"opera\"\n"},
  };
  for (const Refusal& refusal : refusals) {
    auto r = run(refusal.args);
    EXPECT_EQ(r.status, 1);
    // Nothing on standard output, not even the setup heading: the options are checked before the
    // first step begins.
    EXPECT_EQ(r.out, "") << refusal.err;
    EXPECT_EQ(r.err, refusal.err);
  }
}

TEST(SetupCommand, UsesAWorkingRuntimeItFindsAndInstallsTheBrowser) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  Commands run;
  // The runtime is named by the variable, and PATH is cut down to the system folders so that the
  // machine's own setup has little say in what is found.
  auto r = run({"setup", "--browser", "chromium"},
               {{"KESTROVA_LLAMA_SERVER_CPU", fixture.server}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared whole, so a change to the version, the recommended model or any wording shows up
  // here. The missing model does not make setup fail; it is turned into the next step.
  EXPECT_EQ(r.out,
            "Kestrova Setup  v0.6.0\n"
            "\n"
            "Step 1 of 3 \u00b7 Inference runtime\n"
            "\u2713 CPU runtime found\n"
            "  File        " +
                fixture.server +
                "\n"
                "\n"
                "Step 2 of 3 \u00b7 Chromium integration\n"
                "\u2713 Chromium integration installed\n"
                "\n"
                "  Config      ~/data/kestrova/native-messaging/kestrova_helper.json\n"
                "  Origin      chrome-extension://kgnagajaedmgcfkfbbknjfgmnnejdnbb/\n"
                "              chrome-extension://khfapmdnbolcegjiapfhmbnkdleocgji/\n"
                "\n"
                "Step 3 of 3 \u00b7 Translation model\n"
                "  No model is on this machine yet. Recommended for English to Traditional "
                "Chinese:\n"
                "  Qwen2.5 1.5B Instruct, Q4_K_M  (~940 MB to download, about 1.5 GB of memory)\n"
                "     good Traditional Chinese for its size; the one to start with; about 1 to 2 "
                "seconds a line on a laptop processor.\n"
                "     To add it: kestrova model add qwen2.5-1.5b (kestrova model recommended lists "
                "others)\n"
                "\n"
                "\u2713 Setup complete\n"
                "     Next: kestrova model add qwen2.5-1.5b, then reload the Kestrova extension "
                "in Chromium.\n");
  EXPECT_TRUE(fs::is_symlink(run.entry("chromium")));
}

TEST(SetupCommand, WithoutARuntimeSaysWhatToDoAndLeavesTheBrowserAlone) {
  Commands run;
  // Both variables are withdrawn and PATH holds just the test's folder, which has the helper but
  // no llama-server, so the search is bound to come up empty.
  auto r = run({"setup", "--browser", "chromium"}, {{"KESTROVA_LLAMA_SERVER_CPU", std::nullopt},
                                                    {"KESTROVA_LLAMA_SERVER_CUDA", std::nullopt},
                                                    {"PATH", run.dir.path()}});
  EXPECT_EQ(r.status, 1);
  // This build carries no digests and the release's metadata cannot be read (the
  // tests' metadata address answers nothing).
  EXPECT_TRUE(
      r.err.starts_with("Error: no working llama-server was found and no runtime can be "
                        "downloaded (read the runtime release metadata: "))
      << r.err;
  // Only the start and the end are fixed. The text between the brackets comes from the failed
  // metadata request and may differ.
  EXPECT_TRUE(
      r.err.ends_with("); install llama.cpp's llama-server (for example from your "
                      "distribution) or name it with KESTROVA_LLAMA_SERVER_CPU, then run "
                      "kestrova setup again\n"))
      << r.err;
  // The steps run in order and stop at the first failure: without a runtime the browser step is
  // not reached, and no half-made runtime folder stays behind.
  EXPECT_FALSE(fs::exists(run.entry("chromium")));
  EXPECT_FALSE(fs::exists(run.dir.file("data/kestrova/runtime")));
}

TEST(UninstallCommand, RemovesRegistrationsAndPurgesOnlyWhenConfirmed) {
  Commands run;
  // Gives the refusals below something to lose; the link is checked after each of them.
  ASSERT_EQ(run({"install", "--browser", "edge", "--path", run.host}).status, 0);
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // The two conditions are separate: --yes does not lift the rule about browsers, so a purge for
  // one browser is refused even when confirmed.
  const Refusal refusals[] = {
      {{"uninstall", "--purge"},
       "Error: --purge permanently removes Kestrova data; repeat with --yes\n"},
      {{"uninstall", "--purge", "--yes", "--browser", "chrome"},
       "Error: --purge requires --browser all\n"},
      {{"uninstall", "--browser", "opera"}, "Error: unsupported browser \"opera\"\n"},
  };
  for (const Refusal& refusal : refusals) {
    auto r = run(refusal.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal.err);
    EXPECT_TRUE(fs::is_symlink(run.entry("microsoft-edge"))) << "nothing is removed";
  }
  // Without --browser all three browsers are handled. Those not registered are listed as such and
  // do not change the exit status.
  auto removed = run({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "\u2713 Browser integrations removed\n"
            "  Chrome      not installed\n"
            "  Chromium    not installed\n"
            "  Microsoft Edge  removed\n"
            "\n"
            "  Data        preserved\n"
            "              ~/data/kestrova\n");
  EXPECT_FALSE(fs::exists(run.entry("microsoft-edge")));
  EXPECT_FALSE(fs::exists(run.manifest()));
  // A second uninstall has nothing left to do and still succeeds in its report: every flag is
  // false, yet each browser gets the manifest path, which therefore does not depend on a
  // registration.
  auto json = run({"uninstall", "--json"});
  EXPECT_EQ(
      json.out,
      R"({"integrations":[{"browser":"chrome","manifestPath":")" + run.manifest() +
          R"(","registrationRemoved":false,"manifestRemoved":false,"launcherRemoved":false},{"browser":"chromium","manifestPath":")" +
          run.manifest() +
          R"(","registrationRemoved":false,"manifestRemoved":false,"launcherRemoved":false},{"browser":"edge","manifestPath":")" +
          run.manifest() +
          R"(","registrationRemoved":false,"manifestRemoved":false,"launcherRemoved":false}],"dataPath":")" +
          run.dir.file("data/kestrova") + R"(","dataPurged":false})" + "\n");
  // No --browser is given, and the rule that a purge covers all browsers is met by the default.
  auto purged = run({"uninstall", "--purge", "--yes", "--json"});
  EXPECT_EQ(purged.status, 0);
  EXPECT_NE(purged.out.find(R"("dataPurged":true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(run.dir.file("data/kestrova")));
  // The purge stops at Kestrova's own folder; the parent, which other programs share, remains.
  EXPECT_TRUE(fs::exists(run.dir.file("data")));
}

TEST(UninstallCommand, PurgeWithAHomeOverrideTouchesOnlyThatHome) {
  Commands run;
  const std::string other = run.dir.file("other");
  fs::create_directories(other + "/.local/share/kestrova/models");
  // Both data folders exist before the purge, so the test can tell which one was chosen: --home
  // wins over XDG_DATA_HOME.
  fs::create_directories(run.dir.file("data/kestrova/models"));
  auto r = run({"uninstall", "--purge", "--yes", "--home", other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Data        \u2713 removed\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(other + "/.local/share/kestrova"));
  EXPECT_TRUE(fs::exists(run.dir.file("data/kestrova/models")));
}

TEST(UninstallCommand, PurgeGuard) {
  TempDir dir;
  struct Case {
    std::string path;
    bool accepted;
  };
  // What counts is the last part of the path, in any case and with or without a closing slash. A
  // path ending in ".." is refused although it mentions kestrova, because it leads to the parent.
  // The accepted folders do not exist, so this is a check on the path alone.
  const Case cases[] = {
      {"/", false},
      {dir.path(), false},
      {dir.file("Kestrova"), true},
      {dir.file("KESTROVA") + "/", true},
      {dir.file("kestrova/.."), false},
      {".", false},
  };
  for (const Case& c : cases) {
    auto checked = cmd::validatePurgePath(c.path);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.path;
    if (!c.accepted && !checked) {
      // The path is quoted unchanged, so kestrova/.. appears as given and not resolved.
      EXPECT_EQ(checked.error().message(), "refusing to purge unsafe data path \"" + c.path + "\"");
    }
  }
  // Without a home folder the data folder falls back to ".": run inside a folder named
  // like the data folder (a source checkout), the purge is refused and nothing in it
  // is touched.
  Commands run;
  const std::string checkout = dir.file("kestrova");
  fs::create_directories(checkout + "/src");
  testing::write_file(checkout + "/src/main.cpp", "int main() {}\n");
  auto env = run.env();
  env["XDG_DATA_HOME"] = "";
  env["HOME"] = std::nullopt;
  // The shell takes the first word after the script as $0, here the folder, and the rest as the
  // command in "$@". The && keeps the purge from running elsewhere if cd fails, and exec makes the
  // exit status the program's own.
  auto r = testing::run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", checkout,
                                 KESTROVA_BINARY, "uninstall", "--purge", "--yes"},
                                env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: refusing to purge unsafe data path \".\"\n");
  EXPECT_EQ(testing::read_file(checkout + "/src/main.cpp"), "int main() {}\n");
}

TEST(UninstallCommand, PurgeOfADataFolderThatIsALinkRemovesTheLinkOnly) {
  Commands run;
  const std::string elsewhere = run.dir.file("elsewhere");
  fs::create_directories(elsewhere + "/models");
  testing::write_file(elsewhere + "/models/model.gguf", "GGUF");
  // The parent has to exist before the link can be created in it; no install has run to make it.
  fs::create_directories(run.dir.file("data"));
  fs::create_symlink(elsewhere, run.dir.file("data/kestrova"));
  auto r = run({"uninstall", "--purge", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Data        \u2713 link removed\n"
                       "              ~/data/kestrova was a link; what it points to was kept: "
                       "~/elsewhere\n"),
            std::string::npos)
      << r.out;
  // symlink_status examines the link itself. Plain exists would follow it and could report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(run.dir.file("data/kestrova"))));
  // The model file is intact, so the purge did not descend through the link into the folder behind
  // it.
  EXPECT_EQ(testing::read_file(elsewhere + "/models/model.gguf"), "GGUF");
}

}  // namespace
}  // namespace kestrova::nativehost
