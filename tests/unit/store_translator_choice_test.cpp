// What a front door translates with: store::choose_translator, and every front door (the
// native host, serve, translate, benchmark, doctor's deep check) following it the same
// way, on the real llama-server.
#include "store/translator_choice.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "llama_server_fixture.hpp"
#include "store/model_files.hpp"
#include "store/user_models.hpp"
#include "test_support.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace kestrova::store {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// A private data folder for the in-process choices.
struct Data {
  TempDir dir;
  ScopedEnv data{testing::kDataHomeVariable, dir.path()};
  ScopedEnv backend{"KESTROVA_BACKEND", "cpu"};
  ScopedEnv runtime{"KESTROVA_LLAMA_SERVER_CPU", "/bin/true"};
};

// A GGUF file whose only metadata is its name (or none), with padding after its header.
void write_named_gguf(const std::string& path, const std::string& name, std::size_t padding = 0) {
  testing::write_gguf(path, std::string(padding, '\0'), name);
}

TEST(TranslatorChoice, AModelFileIsAModelOfItsOwn) {
  Data data;
  const std::string file = data.dir.file("Qwen2.5-1.5B-Instruct-Q4_K_M.gguf");
  write_named_gguf(file, "Qwen2.5 1.5B Instruct");
  auto choice = choose_translator({.model = file});
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->entry.ID, "qwen2.5-1.5b-instruct");
  EXPECT_EQ(choice->options.model_id, "qwen2.5-1.5b-instruct");
  EXPECT_EQ(choice->options.prompt, model::PromptFormat::chat_v1);
  EXPECT_EQ(choice->channel, "");
  EXPECT_EQ(choice->options.modelPath, file);
  EXPECT_FALSE(choice->unusable);
  // Its version follows the file: another file in its place is another model.
  const std::string version = choice->entry.Version;
  write_named_gguf(file, "Qwen2.5 1.5B Instruct", 64);
  auto again = choose_translator({.model = file});
  ASSERT_TRUE(again);
  EXPECT_NE(again->entry.Version, version);

  // Without a name of its own, the file's name.
  const std::string unnamed = data.dir.file("My Chat.gguf");
  write_named_gguf(unnamed, "");
  auto plain = choose_translator({.model = unnamed});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->entry.ID, "my-chat");

  // A catalog model's own file keeps the catalog's id and prompt.
  const std::string models = join_path({testing::data_folder_under(data.dir.path()), "models"});
  std::filesystem::create_directories(models);
  const std::string catalog_file = join_path({models, "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf"});
  write_named_gguf(catalog_file, "anything");
  auto catalog = choose_translator({.model = catalog_file});
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->channel, "stable");
  EXPECT_EQ(catalog->entry.ID, "marlo-en-zh-tw-0.6b");
  EXPECT_EQ(catalog->options.prompt, model::PromptFormat::subtitle_v1);
}

// A user model added without a digest has a version that changes with its file, so that
// another file added under the same name never answers with the first one's lines.
TEST(TranslatorChoice, AUserModelsVersionFollowsItsFile) {
  Data data;
  write_named_gguf(data.dir.file("one.gguf"), "one");
  write_named_gguf(data.dir.file("two.gguf"), "two", 128);
  ASSERT_TRUE(
      add_user_model(Context::background(), {.source = data.dir.file("one.gguf"), .name = "mine"}));
  auto first = choose_translator({.model = "user/mine"});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(forget_user_model("user/mine"));
  ASSERT_TRUE(
      add_user_model(Context::background(), {.source = data.dir.file("two.gguf"), .name = "mine"}));
  auto second = choose_translator({.model = "user/mine"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->entry.ID, second->entry.ID);
  EXPECT_NE(first->entry.Version, second->entry.Version);
  EXPECT_NE(first->entry.Version, "local");
}

// What is missing is said before anything starts, with what mends it; what is asked for
// and does not exist is refused.
TEST(TranslatorChoice, WhatIsMissingIsSaidWithItsFix) {
  Data data;
  auto none = choose_translator({});
  ASSERT_TRUE(none) << none.error().message();
  ASSERT_TRUE(none->unusable);
  EXPECT_EQ(none->unusable->what, TranslatorChoice::Missing::model);
  EXPECT_NE(none->unusable->error.message().find("kestrova model add"), std::string::npos)
      << none->unusable->error.message();

  write_named_gguf(data.dir.file("m.gguf"), "m");
  ScopedEnv no_runtime{"KESTROVA_LLAMA_SERVER_CPU", std::nullopt};
  ScopedEnv no_path{"PATH", "/nonexistent"};
  auto no_server = choose_translator({.model = data.dir.file("m.gguf"), .backend_word = "cpu"});
  ASSERT_TRUE(no_server);
  ASSERT_TRUE(no_server->unusable);
  EXPECT_EQ(no_server->unusable->what, TranslatorChoice::Missing::runtime);
  EXPECT_EQ(no_server->unusable->error.message(),
            "no CPU llama-server runtime is installed; run kestrova runtime download --backend "
            "cpu");
  // A backend word that names none (a flag, KESTROVA_BACKEND) is said as what is missing.
  auto bad_word = choose_translator({.model = data.dir.file("m.gguf"), .backend_word = "gpu"});
  ASSERT_TRUE(bad_word);
  ASSERT_TRUE(bad_word->unusable);
  EXPECT_EQ(bad_word->unusable->what, TranslatorChoice::Missing::runtime);
  EXPECT_EQ(bad_word->unusable->error.message(),
            "unsupported backend \"gpu\"; use auto, cpu, or cuda");

  auto unknown = choose_translator({.model = "m"});
  ASSERT_FALSE(unknown);
  auto absent = choose_translator({.model = data.dir.file("absent.gguf")});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "the model file " + data.dir.file("absent.gguf") + " does not exist");
}

// Every front door translates with what `model use` and `backend set` chose, as
// `translate` does: the model's own id, or the server.
TEST(FrontDoors, EveryOneFollowsModelUseAndBackendSet) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ASSERT_FALSE(fixture.chat_model.empty());
  TempDir dir;
  const std::map<std::string, std::optional<std::string>> env{
      {testing::kDataHomeVariable, dir.path()},
      {"HOME", dir.path()},
      {"NO_COLOR", "1"},
      {"KESTROVA_BACKEND", "cpu"},
      {"KESTROVA_LLAMA_SERVER_CPU", fixture.server}};
  auto kestrova = [&](const std::vector<std::string>& args) {
    return testing::run_kestrova(args, env);
  };
  ASSERT_EQ(kestrova({"model", "add", fixture.chat_model, "--name", "chat"}).status, 0);
  ASSERT_EQ(kestrova({"model", "use", "user/chat"}).status, 0);
  testing::write_file(dir.file("a.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHello there.\n");

  // What each front door says it translated with.
  struct Door {
    std::string name;
    std::function<std::string()> translated_with;
  };
  const std::vector<Door> doors = {
      {"translate",
       [&] {
         auto r = kestrova({"translate", dir.file("a.srt"), "--force"});
         EXPECT_EQ(r.status, 0) << r.err;
         return r.out;
       }},
      {"serve",
       [&] {
         testing::BackgroundProcess serve({KESTROVA_BINARY, "serve", "--port", "0"}, env);
         const std::string line = serve.wait_for_line("listening on http://", 60s);
         const std::string with = serve.wait_for_line("translating with", 5s);
         if (line.empty()) {
           return std::string("serve did not start");
         }
         HttpClient client;
         auto health = client.send(Context::background(),
                                   {"GET", line.substr(line.find("http://")) + "/health", {}, ""});
         EXPECT_EQ(serve.signal_and_wait(SIGTERM, 10000ms), 0);
         return with + (health ? health->body : health.error().message());
       }},
      {"native-host",
       [&] {
         testing::PipedProcess host({KESTROVA_BINARY, "native-host"}, env);
         const std::string body =
             R"({"id":"t","type":"translate","payload":{"currentText":"Hi."}})";
         std::string frame(4, '\0');
         for (int i = 0; i < 4; ++i) {
           frame[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
         }
         // Asked until the model has loaded.
         std::string answer;
         for (int attempt = 0; attempt < 300; ++attempt) {
           EXPECT_TRUE(host.write(frame + body));
           char header[4];
           std::size_t have = 0;
           while (have < 4) {
             const std::size_t n = host.read(header + have, 4 - have);
             if (n == 0) {
               return std::string("the host ended");
             }
             have += n;
           }
           std::size_t size = 0;
           for (int i = 3; i >= 0; --i) {
             size = (size << 8) | static_cast<unsigned char>(header[i]);
           }
           answer.assign(size, '\0');
           for (std::size_t got = 0; got < size;) {
             got += host.read(answer.data() + got, size - got);
           }
           if (answer.find("model_loading") == std::string::npos) {
             break;
           }
           std::this_thread::sleep_for(100ms);  // the helper has no event a client can see
         }
         EXPECT_EQ(host.finish(), 0);
         return answer;
       }},
      {"benchmark",
       [&] {
         auto r = kestrova({"benchmark", "--backend", "cpu", "--runtime", fixture.server, "--limit",
                            "1", "--warmup", "0", "--json"});
         EXPECT_EQ(r.status, 0) << r.err;
         return r.out;
       }},
      {"doctor --deep",
       [&] {
         auto r = kestrova({"doctor", "--deep", "--json"});
         return r.out;
       }},
  };
  for (const Door& door : doors) {
    const std::string said = door.translated_with();
    const bool named = said.find("user/chat") != std::string::npos ||
                       said.find("\"model\":\"chat\"") != std::string::npos ||
                       said.find("\"id\":\"chat\"") != std::string::npos ||
                       said.find(fixture.chat_model) != std::string::npos;
    EXPECT_TRUE(named) << door.name << ": " << said;
  }

  // A server chosen with `backend set` stands in for the model everywhere.
  testing::RealLlamaServer real(fixture, fixture.chat_model, {"--jinja", "-c", "2048"});
  ASSERT_EQ(real.failure(), "");
  ASSERT_EQ(kestrova({"backend", "set", real.url()}).status, 0);
  for (const Door& door : doors) {
    if (door.name == "benchmark") {
      // (A named runtime measures that runtime: the server is measured without one.)
      auto r = kestrova({"benchmark", "--limit", "1", "--warmup", "0", "--json"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\"backend\": \"remote\""), std::string::npos) << r.out;
      continue;
    }
    const std::string said = door.translated_with();
    EXPECT_NE(said.find(real.url()), std::string::npos) << door.name << ": " << said;
  }
}

}  // namespace
}  // namespace kestrova::store
