// Models the user adds: from a file, an https address or the Hugging Face Hub; the user
// catalog beside the built-in one; and the refusals that leave everything as it was.
#include "store/user_models.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "model/gguf.hpp"
#include "scripted_server.hpp"
#include "store/hub.hpp"
#include "store/model_files.hpp"
#include "store/model_store.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::store {
namespace {

using testing::ScopedEnv;
using testing::ScriptedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::TempDir;
namespace fs = std::filesystem;

// The bytes of a small GGUF file: its header, then filler.
std::string gguf_bytes(std::size_t size = 4096, char fill = 'x') {
  // The header is laid out by offset: magic at 0 to 3, version at 4 to 7, tensor count at 8 to 15,
  // metadata count at 16 to 23. Other tests patch single bytes by these offsets, so a change of
  // order or width here breaks them.
  std::string data = "GGUF";
  // Appends the value low byte first, as GGUF stores its numbers: put(3, 4) gives 03 00 00 00.
  auto put = [&data](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      data.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  };
  put(3, 4);  // version
  put(2, 8);  // tensors
  put(5, 8);  // metadata entries
  // The header takes 24 bytes (4 + 4 + 8 + 8), so a smaller size would cut it off. The filler is
  // not real metadata, although the header counts five entries: these bytes suit code that reads
  // the header alone.
  data.resize(size, fill);
  return data;
}

// The digest in the form a request's sha256 takes. Its first 12 digits are also what the tests
// expect at the start of a verified model's Version.
std::string digest_of(const std::string& data) {
  return sha256_hex(data).value();
}

// Gives each test a data folder of its own and hides any Hub address or token set on the machine
// running it. The order of the members matters: dir is built first because data takes its path,
// and it is destroyed last, after the variables that refer to it.
struct UserModels : ::testing::Test {
  TempDir dir;
  ScopedEnv data{testing::kDataHomeVariable, dir.path()};
  ScopedEnv endpoint{"HF_ENDPOINT", std::nullopt};
  ScopedEnv token{"HF_TOKEN", std::nullopt};

  std::string folder() const { return testing::data_folder_under(dir.path()); }
  std::string models_folder() const { return join_path({folder(), "models"}); }
  // A missing catalog reads as "(none)", so a test can compare the catalog before and after a step
  // even when no file exists, and can tell a missing file from an empty one.
  std::string catalog_text() const {
    return fs::exists(user_catalog_path()) ? testing::read_file(user_catalog_path()) : "(none)";
  }
  // The model files in the models folder (a download's lock file is not one).
  std::vector<std::string> model_files() const {
    // A missing folder gives an empty list, the same as a folder with no models. The directory's
    // order is unspecified, so a test expecting several names would have to sort them first.
    std::vector<std::string> names;
    if (fs::exists(models_folder())) {
      for (const auto& entry : fs::directory_iterator(models_folder())) {
        if (entry.path().extension() != ".lock") {
          names.push_back(entry.path().filename().string());
        }
      }
    }
    return names;
  }
  std::string put_file(const std::string& name, const std::string& content) const {
    const std::string path = dir.file(name);
    testing::write_file(path, content);
    return path;
  }
  // Takes just the built-in manifest; the tests that list or remove user models through it rely on
  // the store bringing in the user catalog itself. Each call builds a new store.
  ModelStore store() const { return ModelStore(load_builtin_manifest().value()); }
};

TEST_F(UserModels, ALocalFileIsUsedWhereItIsAndNeverDeleted) {
  const std::string file = put_file("Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", gguf_bytes());
  // With no name in the request, the channel comes from the file's name: lower-cased, without its
  // last extension, after "user/". The dots inside "Qwen2.5-1.5B" stay.
  auto added = add_user_model(Context::background(), {.source = file});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->Channel, "user/qwen2.5-1.5b-instruct-q4_k_m");
  EXPECT_EQ(added->named_prompt, model::PromptFormat::chat_v1);
  // Without a digest there is nothing to derive a version from, so the catalog records this fixed
  // word; choose_translator replaces it with one that follows the file.
  EXPECT_EQ(added->Version, "local");
  // Compared in canonical form because the temporary folder may itself be reached through a link,
  // which would make the plain path differ.
  EXPECT_EQ(fs::path(added->Path), fs::canonical(file));
  EXPECT_FALSE(fs::exists(models_folder()));  // not copied

  // Listed after the built-in models, usable, selectable.
  ModelStore models = store();
  auto listed = models.list().value();
  // Two built-in models and the one just added, which comes last, at index 2.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed[0].user);
  // Refers into listed, which is this test's own copy, so the channel stays readable after the
  // model is removed from the store below.
  const ModelRecord& mine = listed[2];
  EXPECT_EQ(mine.Channel, "user/qwen2.5-1.5b-instruct-q4_k_m");
  EXPECT_TRUE(mine.user);
  EXPECT_EQ(mine.prompt, model::PromptFormat::chat_v1);
  EXPECT_EQ(mine.State, ModelFileState::downloaded);
  EXPECT_TRUE(mine.CanRemove);
  ASSERT_TRUE(models.select(mine.Channel)) << models.select(mine.Channel).error().message();
  EXPECT_EQ(selectedModelChannel(models.manifest()), mine.Channel);
  // The model in use is not removed; once another is chosen it is, and its file stays.
  EXPECT_FALSE(models.remove(mine.Channel));
  // Deleting the selection file ends the choice of this model, so the same remove call that was
  // refused a moment ago now goes through.
  fs::remove(modelSelectionPath());
  ASSERT_TRUE(models.remove(mine.Channel));
  EXPECT_EQ(testing::read_file(file), gguf_bytes());
  // The same store object sees the removal; no new one has to be built.
  EXPECT_EQ(models.manifest().Entry(mine.Channel), nullptr);

  // A name of one's own, a digest that is checked, and the fine-tuned prompt.
  auto named = add_user_model(Context::background(), {.source = file,
                                                      .name = "Mine",
                                                      .sha256 = digest_of(gguf_bytes()),
                                                      .prompt = model::PromptFormat::subtitle_v1});
  ASSERT_TRUE(named) << named.error().message();
  // A name given in the request is lower-cased too: "Mine" becomes user/mine.
  EXPECT_EQ(named->Channel, "user/mine");
  EXPECT_EQ(named->named_prompt, model::PromptFormat::subtitle_v1);
  // With a digest given and matched, the version is its first 12 digits in place of "local", even
  // though the file is still used where it lies.
  EXPECT_EQ(named->Version, digest_of(gguf_bytes()).substr(0, 12));
}

#ifndef _WIN32
TEST_F(UserModels, AFileGivenThroughALinkIsRecordedByItsRealPath) {
  const std::string file = put_file("real.gguf", gguf_bytes());
  fs::create_symlink(file, dir.file("link.gguf"));
  auto added = add_user_model(Context::background(), {.source = dir.file("link.gguf")});
  ASSERT_TRUE(added) << added.error().message();
  // The name follows the link and the path follows its target, so pointing the link elsewhere
  // later does not change which file this model uses.
  EXPECT_EQ(added->Channel, "user/link");
  EXPECT_EQ(fs::path(added->Path), fs::canonical(file));
}
#endif

// Each refusal says what to do and leaves the catalog, the selection and files as they
// were.
TEST_F(UserModels, RefusalsLoseNothing) {
  const std::string good = put_file("good.gguf", gguf_bytes());
  // Takes the channel user/good, which the cases below that add the same file without a name then
  // run into.
  ASSERT_TRUE(add_user_model(Context::background(), {.source = good}));
  // Written directly, so the selection has known bytes that can be compared exactly after each
  // refusal.
  testing::write_file(modelSelectionPath(), R"({"channel":"user/good"})");
  const std::string catalog_before = catalog_text();
  const std::string not_gguf = put_file("notes.gguf", "just some text, not a model at all");
  std::string wrong_version = gguf_bytes();
  // Byte 4 is the low byte of the version, so 3 becomes 9 while the magic and the counts stay
  // valid.
  wrong_version[4] = 9;
  const std::string old_format = put_file("old.gguf", wrong_version);
  struct Case {
    AddModelRequest request;
    std::string error;  // the start of the message
  };
  // The two digest cases use the free name "other", so that the taken channel user/good cannot be
  // what refuses them. fs::canonical throws for a path that does not exist, so the files it names
  // must be written before this table is built, and the case of the missing file expects just the
  // fixed start of its message.
  const Case cases[] = {
      {{.source = not_gguf},
       quote(fs::canonical(not_gguf).string()) +
           " is not a GGUF model file (it does not start with the GGUF "
           "header)"},
      {{.source = old_format},
       quote(fs::canonical(old_format).string()) +
           " is not a GGUF model file (unknown GGUF version 9)"},
      {{.source = dir.file("missing.gguf")}, "no file at "},
      {{.source = good},
       "a model with the channel \"user/good\" exists already; remove it first (kestrova model "
       "remove user/good) or choose another --name"},
      {{.source = good, .name = "bad name"}, "model name \"bad name\" must be 1 to 64"},
      {{.source = good, .name = "a/b"}, "model name \"a/b\" must be 1 to 64"},
      {{.source = good, .name = ".."}, "model name \"..\" must be 1 to 64"},
      {{.source = good, .name = "other", .sha256 = std::string(64, 'a')}, "the SHA-256 digest of "},
      {{.source = good, .name = "other", .sha256 = "abc"},
       "--sha256 must be 64 hexadecimal digits"},
      {{.source = "https://models.example.org/m.gguf"},
       "a download needs its SHA-256 digest to be verified: add --sha256 HEX"},
      {{.source = "http://models.example.org/m.gguf", .sha256 = std::string(64, 'a')},
       "a model address must use https://"},
      {{.source = "hf:acme"}, "bad Hugging Face reference \"hf:acme\": it names no file"},
  };
  for (const Case& c : cases) {
    auto added = add_user_model(Context::background(), c.request);
    ASSERT_FALSE(added) << c.request.source;
    EXPECT_TRUE(added.error().message().starts_with(c.error))
        << c.request.source << ": " << added.error().message();
    // Checked after every case rather than once at the end, so a failure names the request that
    // left something behind.
    EXPECT_EQ(catalog_text(), catalog_before) << c.request.source;
    EXPECT_EQ(testing::read_file(modelSelectionPath()), R"({"channel":"user/good"})");
    // The one model added so far is used in place, so the folder should not exist at all; even an
    // empty one would show that a refused request had begun to store something.
    EXPECT_FALSE(fs::exists(models_folder())) << c.request.source;
  }
}

// A damaged user catalog is reported and left alone; the built-in models work on.
TEST_F(UserModels, ADamagedUserCatalogNeverStopsTheBuiltInOnes) {
  // Nothing has been added yet, so the data folder has to be made before a catalog can be written
  // into it.
  fs::create_directories(folder());
  testing::write_file(user_catalog_path(), "{not json");
  auto catalog = load_catalog();
  // Loading succeeds in spite of the damage: the problem is reported in user_problem beside a
  // manifest that still holds the built-in models. Callers that look just at success would miss
  // it.
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->manifest.Models.size(), 2u);
  EXPECT_TRUE(catalog->user_problem.starts_with("user-models.json is damaged ("))
      << catalog->user_problem;
  EXPECT_EQ(store().list().value().size(), 2u);
  auto added = add_user_model(Context::background(), {.source = put_file("a.gguf", gguf_bytes())});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().message().ends_with("; fix or delete it, then try again"))
      << added.error().message();
  // The refused addition has not replaced the damaged text, so whatever the user could still
  // rescue from it is there.
  EXPECT_EQ(testing::read_file(user_catalog_path()), "{not json");

  // Entries that are not a user model's are left out and named.
  testing::write_file(user_catalog_path(), R"({"schemaVersion":1,"models":[
      {"channel":"stable","name":"x","id":"x","version":"v","runtime":"llama.cpp","path":"x.gguf"},
      {"channel":"user/up","name":"x","id":"x","version":"v","runtime":"llama.cpp","path":"../x.gguf"},
      {"channel":"user/ok","name":"ok","id":"ok","version":"v","runtime":"llama.cpp","path":"user-ok.gguf"}]})");
  catalog = load_catalog();
  ASSERT_TRUE(catalog);
  // Two built-in models and user/ok. The entry "stable" lacks the user channel prefix, and the
  // path of user/up climbs out of the models folder.
  EXPECT_EQ(catalog->manifest.Models.size(), 3u);
  EXPECT_NE(catalog->manifest.Entry("user/ok"), nullptr);
  // The ignored entry called itself "x"; the built-in name shows that a user catalog cannot take
  // over a built-in channel.
  EXPECT_EQ(catalog->manifest.Entry("stable")->Name, "Marlo 0.6B");
  EXPECT_EQ(catalog->user_problem,
            "user-models.json has entries that are ignored (\"stable\", \"user/up\"): their "
            "channel or path is not a user model's");
}

// A file at an https address (here plain http to this machine, as tests may) is
// downloaded into the models folder and verified before it is put in place.
// Models of one's own are bounded: a catalog holding more lists the first 256 and says
// so, and adding one more is refused before anything is fetched.
TEST_F(UserModels, AtMost256ModelsOfOnesOwn) {
  const std::string file = put_file("m.gguf", gguf_bytes());
  // Adds one model the ordinary way so that its catalog entry can serve as a template with valid
  // fields for the 300 written below.
  ASSERT_TRUE(add_user_model(Context::background(), {.source = file}));
  Json catalog_json = Json::parse(testing::read_file(user_catalog_path()));
  Json one = catalog_json["models"][0];
  catalog_json["models"] = Json::array();
  for (int i = 0; i < 300; ++i) {
    // Channels run from user/m0 to user/m299. All share one file path, so the number of entries is
    // what is tested, not their files.
    one["channel"] = "user/m" + std::to_string(i);
    catalog_json["models"].push_back(one);
  }
  testing::write_file(user_catalog_path(), catalog_json.dump());
  auto catalog = load_catalog();
  ASSERT_TRUE(catalog);
  // The manifest holds the built-in models as well, so the user's are counted by their channel.
  const auto users =
      std::count_if(catalog->manifest.Models.begin(), catalog->manifest.Models.end(),
                    [](const model::Entry& e) { return is_user_channel(e.Channel); });
  EXPECT_EQ(users, 256);
  // 300 entries less the 256 listed leaves 44.
  EXPECT_NE(catalog->user_problem.find("44 more past the first 256"), std::string::npos)
      << catalog->user_problem;
  // The file is valid and the name is free, which leaves the limit as the reason to refuse.
  auto refused = add_user_model(Context::background(), {.source = file, .name = "another"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("256 models of your own already"), std::string::npos);
}

TEST_F(UserModels, ADownloadIsVerifiedBeforeItIsAdded) {
  // Both bodies are 64 KiB, so their length cannot tell them apart: the digest or the header has
  // to.
  const std::string model = gguf_bytes(64 * 1024);
  const std::string text(64 * 1024, 't');
  ScriptedServer server([&](const ScriptedRequest& r) {
    return ScriptedResponse{200, r.path == "/text.gguf" ? text : model};
  });
  // Serves the model but claims the digest of the text, so the digest check must fail although the
  // file is a proper GGUF.
  auto wrong = add_user_model(Context::background(),
                              {.source = server.url() + "/m.gguf", .sha256 = digest_of(text)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(catalog_text(), "(none)");
  EXPECT_EQ(model_files(), std::vector<std::string>{}) << "a failed check leaves no file";
  // The opposite case: the digest matches what was served, so the refusal has to come from the
  // header check. A matching digest alone does not make a file a model.
  auto not_gguf = add_user_model(
      Context::background(), {.source = server.url() + "/text.gguf", .sha256 = digest_of(text)});
  ASSERT_FALSE(not_gguf);
  EXPECT_NE(not_gguf.error().message().find("is not a GGUF model file"), std::string::npos)
      << not_gguf.error().message();
  EXPECT_EQ(model_files(), std::vector<std::string>{});

  // The query is no part of the name: "/m.gguf?download=1" gives the channel user/m and the stored
  // file user-m.gguf.
  auto added = add_user_model(Context::background(), {.source = server.url() + "/m.gguf?download=1",
                                                      .sha256 = digest_of(model)});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->Channel, "user/m");
  EXPECT_EQ(added->Path, join_path({models_folder(), "user-m.gguf"}));
  EXPECT_EQ(testing::read_file(added->Path), model);
  // Removing it deletes the copy Kestrova made.
  ModelStore models = store();
  ASSERT_TRUE(models.remove("user/m"));
  // Unlike a local file used in place, which stays when its model is removed.
  EXPECT_FALSE(fs::exists(added->Path));
}

// The Hub's listing gives the digest and size; the file comes from wherever the Hub
// redirects, and the token goes to the Hub only.
TEST_F(UserModels, FromTheHuggingFaceHub) {
  const std::string model = gguf_bytes(32 * 1024, 'q');
  ScriptedServer cdn([&](const ScriptedRequest&) { return ScriptedResponse{200, model}; });
  // Three kinds of entry: a file that is no model, one with an LFS digest and size, and one
  // without the LFS part. The pointerSize of 134 differs from the real size of 32768, so taking
  // the wrong field would show in SizeBytes.
  const std::string listing = R"([{"type":"file","path":"README.md","size":12},)"
                              R"({"type":"file","path":"q4/tiny-q4.gguf","size":)" +
                              std::to_string(model.size()) + R"(,"lfs":{"oid":")" +
                              digest_of(model) + R"(","size":)" + std::to_string(model.size()) +
                              R"(,"pointerSize":134}},)"
                              R"({"type":"file","path":"q4/plain.gguf","size":99}])";
  const std::string cdn_address = "http://localhost:" + std::to_string(cdn.port()) + "/blob";
  // Paths are matched exactly, which fixes the requests expected: the listing is asked for the
  // file's own folder (tree/main/q4), or for the root when the file has none. Whatever is not
  // matched, such as acme/Nothing, gets the 404 at the end.
  ScriptedServer hub([&](const ScriptedRequest& r) {
    if (r.path == "/api/models/acme/Tiny-GGUF/tree/main/q4") {
      return ScriptedResponse{200, listing};
    }
    if (r.path == "/api/models/acme/Private-GGUF/tree/main") {
      return ScriptedResponse{401, R"({"error":"Invalid credentials"})"};
    }
    if (r.path == "/acme/Tiny-GGUF/resolve/main/q4/tiny-q4.gguf") {
      return ScriptedResponse{302, "", {{"Location", cdn_address}}};
    }
    return ScriptedResponse{404, R"({"error":"Repository not found"})"};
  });
  // These override the fixture's unset variables for this test and are undone before the fixture's
  // own are.
  ScopedEnv endpoint_here{"HF_ENDPOINT", hub.url()};
  ScopedEnv token_here{"HF_TOKEN", "hf_secret"};

  struct Refusal {
    std::string source;
    std::string error;
  };
  // Whole messages, compared exactly: a 401 while a token is set, an unknown repository, a file
  // absent from the listing, and a file listed without a digest.
  const Refusal refusals[] = {
      {"hf:acme/Private-GGUF/m.gguf",
       "the Hugging Face Hub refused to list acme/Private-GGUF at revision \"main\" (HTTP 401): "
       "the token in HF_TOKEN has no access to it"},
      {"hf:acme/Nothing/m.gguf",
       "the Hugging Face Hub has no model acme/Nothing at revision \"main\" (HTTP 404); check "
       "the owner, repository and revision"},
      {"hf:acme/Tiny-GGUF/q4/absent.gguf",
       "acme/Tiny-GGUF at revision \"main\" has no file \"q4/absent.gguf\" on the Hugging Face "
       "Hub; see the repository's file list for the exact name"},
      {"hf:acme/Tiny-GGUF/q4/plain.gguf",
       "\"q4/plain.gguf\" in acme/Tiny-GGUF at revision \"main\" has no LFS digest on the Hub; "
       "Kestrova cannot verify it"},
  };
  for (const Refusal& r : refusals) {
    auto added = add_user_model(Context::background(), {.source = r.source});
    ASSERT_FALSE(added) << r.source;
    EXPECT_EQ(added.error().message(), r.error);
    // The token must not reach an error message, which may end up in a terminal or a log.
    EXPECT_EQ(added.error().message().find("hf_secret"), std::string::npos);
  }
  EXPECT_EQ(catalog_text(), "(none)");

  std::string resolving;
  auto added =
      add_user_model(Context::background(), {.source = "hf:acme/Tiny-GGUF/q4/tiny-q4.gguf"},
                     {.resolving = [&](const std::string& reference) { resolving = reference; }});
  ASSERT_TRUE(added) << added.error().message();
  // The callback receives the reference as it was given, with its "hf:" prefix.
  EXPECT_EQ(resolving, "hf:acme/Tiny-GGUF/q4/tiny-q4.gguf");
  EXPECT_EQ(added->Channel, "user/tiny-q4");
  EXPECT_EQ(added->SHA256, digest_of(model));
  EXPECT_EQ(added->SizeBytes, static_cast<std::int64_t>(model.size()));  // the listed size
  // Just the start is compared, so a version from the Hub may carry more after the 12 digits.
  EXPECT_TRUE(added->Version.starts_with(digest_of(model).substr(0, 12)));
  EXPECT_EQ(testing::read_file(added->Path), model);
  // Covers the refused listings too, since the server keeps the requests from the whole test.
  for (const ScriptedRequest& r : hub.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer hf_secret") << r.path;
  }
  // Without a request recorded here, the loop below would pass without checking anything.
  ASSERT_FALSE(cdn.requests().empty());
  for (const ScriptedRequest& r : cdn.requests()) {
    EXPECT_EQ(r.headers.count("authorization"), 0u) << "the token went to " << r.path;
  }
  // The catalog keeps where the model came from, never the token.
  EXPECT_NE(catalog_text().find("hf:acme/Tiny-GGUF/q4/tiny-q4.gguf"), std::string::npos);
  EXPECT_EQ(catalog_text().find("hf_secret"), std::string::npos);
}

TEST(HubReference, Parsing) {
  struct Case {
    const char* text;
    const char* owner;  // "" when refused
    const char* repo;
    const char* file;
    const char* revision;
  };
  // The "hf:" prefix may be left out and the revision defaults to main, but an "@" with nothing
  // after it is refused. "." and ".." are refused as owner, repository or folder, since they would
  // change the path of an address built from them.
  const Case cases[] = {
      {"hf:Qwen/Qwen2.5-1.5B-Instruct-GGUF/qwen2.5-1.5b-instruct-q4_k_m.gguf", "Qwen",
       "Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf", "main"},
      {"hf:acme/repo/sub/dir/m.gguf@v1.2", "acme", "repo", "sub/dir/m.gguf", "v1.2"},
      {"acme/repo/m.gguf", "acme", "repo", "m.gguf", "main"},
      {"hf:acme/repo", "", "", "", ""},
      {"hf:acme/repo/m.bin", "", "", "", ""},
      {"hf:acme/repo/../m.gguf", "", "", "", ""},
      {"hf:../repo/m.gguf", "", "", "", ""},
      {"hf:./repo/m.gguf", "", "", "", ""},
      {"hf:acme/../m.gguf", "", "", "", ""},
      {"hf:acme/./m.gguf", "", "", "", ""},
      {"hf:acme/repo/m.gguf@", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_hub_reference(c.text);
    // The fields of a refused reference must not be read, so such a row ends here.
    if (*c.owner == '\0') {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->owner, c.owner);
    EXPECT_EQ(parsed->repo, c.repo);
    EXPECT_EQ(parsed->file, c.file);
    EXPECT_EQ(parsed->revision, c.revision);
  }
}

TEST(GgufHeader, MagicVersionAndCounts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  std::string v2 = gguf_bytes();
  // Lowers the version's low byte from 3 to 2 and leaves the rest of the header as it was.
  v2[4] = 2;
  std::string no_tensors = gguf_bytes();
  // Bytes 8 to 15 hold the tensor count, so this turns 2 into 0.
  for (int i = 8; i < 16; ++i) {
    no_tensors[i] = 0;
  }
  // Each refused case has one defect: "short" has the right magic but ends before the version, and
  // "other magic" keeps everything after its first four bytes valid.
  const Case cases[] = {
      {"version 3", gguf_bytes(), true},
      {"version 2", v2, true},
      {"no tensors", no_tensors, false},
      {"short", "GGUF", false},
      {"empty", "", false},
      {"other magic", "GGML" + gguf_bytes().substr(4), false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("m.gguf");
    testing::write_file(path, c.bytes);
    EXPECT_EQ(model::read_gguf_header(path).has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::store
