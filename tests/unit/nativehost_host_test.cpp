// Native messaging: frames, the host's service loop and message tables in-process,
// and the native-host command over pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "llama_server_fixture.hpp"
#include "nativehost/host.hpp"
#include "runtime/translators.hpp"
#include "scripted_server.hpp"
#include "session/service.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace kestrova::nativehost {
namespace {

using namespace std::chrono_literals;

std::string frame(std::string_view json) {
  auto n = static_cast<std::uint32_t>(json.size());
  std::string out = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return out + std::string(json);
}

class StringInput : public InputStream {
 public:
  explicit StringInput(std::string data, std::size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, data_.size() - pos_, chunk_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Gives its data, then blocks until `closed` is set (then reports the end), like a
// pipe whose writer is still there.
class BlockingInput : public InputStream {
 public:
  explicit BlockingInput(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (pos_ < data_.size()) {
      std::size_t n = std::min(size, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, n, buffer);
      pos_ += n;
      return n;
    }
    closed.wait();
    return std::size_t{0};
  }
  void interrupt() override { closed.set(); }
  Event closed;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// An input that the test writes to while the host reads, like a pipe: Read waits for
// data, the writer's close (the end) or Interrupt.
class PipeInput : public InputStream {
 public:
  void write(std::string_view data) {
    std::lock_guard lock(mu_);
    data_.append(data);
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return pos_ < data_.size() || closed_; });
    std::size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  void interrupt() override { close(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

class StringOutput : public OutputStream {
 public:
  Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu);
    ++writes;
    if (fail_writes) {
      return fail("write: broken pipe");
    }
    text.append(data);
    written.notify_all();
    return {};
  }
  // Waits until at least `count` frames have been written, or the limit passes.
  bool wait_for_frames(std::size_t count, std::chrono::nanoseconds limit) {
    auto deadline = Clock::now() + limit;
    std::unique_lock lock(mu);
    return written.wait_until(lock, deadline, [&] { return frames_locked().size() >= count; });
  }
  // The JSON texts of the frames written so far.
  std::vector<std::string> frames() {
    std::lock_guard lock(mu);
    return frames_locked();
  }
  std::vector<std::string> frames_locked() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 4 <= text.size();) {
      std::uint32_t n = static_cast<unsigned char>(text[i]) |
                        (static_cast<unsigned char>(text[i + 1]) << 8) |
                        (static_cast<unsigned char>(text[i + 2]) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 3])) << 24);
      out.push_back(text.substr(i + 4, n));
      i += 4 + n;
    }
    return out;
  }
  std::mutex mu;
  std::condition_variable written;
  std::string text;
  int writes = 0;
  bool fail_writes = false;
};

TEST(Framing, ReadMessageCases) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t limit;
    std::string error;  // empty: decodes
    ErrorKind kind = ErrorKind::generic;
  };
  const std::string max_json = R"({"type":")" + std::string(32768 - 11, 'x') + "\"}";
  const Case cases[] = {
      {"empty object", std::string("\x02\0\0\0{}", 6), 0, ""},
      {"exactly the limit", frame(max_json), 0, ""},
      {"one over the limit", frame(max_json + " "), 0,
       "native message frame is too large: 32769 bytes"},
      {"larger limit", frame(max_json + " "), 1000000, ""},
      {"end before the frame", "", 0, "EOF", ErrorKind::end_of_stream},
      {"three bytes", std::string("\x05\0\0", 3), 0, "unexpected EOF",
       ErrorKind::unexpected_end_of_stream},
      {"end before the text", std::string("\x05\0\0\0", 4), 0, "EOF", ErrorKind::end_of_stream},
      {"text cut short", std::string("\x05\0\0\0{}", 6), 0, "unexpected EOF",
       ErrorKind::unexpected_end_of_stream},
  };
  for (const Case& c : cases) {
    StringInput in(c.bytes);
    auto message = ReadMessage(in, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(message) << c.name << ": " << message.error().message();
    } else {
      ASSERT_FALSE(message) << c.name;
      EXPECT_EQ(message.error().message(), c.error) << c.name;
      if (c.kind != ErrorKind::generic) {
        EXPECT_TRUE(message.error().is(c.kind)) << c.name;
      }
    }
  }
  // Frames whose text is not a message are messages marked invalid (answered with
  // invalid_json), not the end of serving; what can be read of id and type is kept.
  struct Invalid {
    const char* name;
    std::string bytes;
    std::string error;  // a part of the decoder's complaint
    std::string id, type;
  };
  const Invalid invalid[] = {
      {"numeric id", frame(R"({"id":5,"type":"health"})"),
       "json: cannot unmarshal number into field id of type string", "", "health"},
      {"empty text", std::string("\0\0\0\0", 4), "parse error", "", ""},
      {"array", frame("[1]"), "json: cannot unmarshal array into a native message", "", ""},
      {"nested too deep",
       frame(R"({"id":"d","type":"translate","payload":)" + std::string(16000, '[') +
             std::string(16000, ']') + "}"),
       "JSON is nested deeper than 128 levels", "d", "translate"},
  };
  for (const Invalid& c : invalid) {
    StringInput in(c.bytes);
    auto message = ReadMessage(in, 100000);
    ASSERT_TRUE(message) << c.name;
    ASSERT_TRUE(message->invalid) << c.name;
    EXPECT_NE(message->invalid->message().find(c.error), std::string::npos)
        << c.name << ": " << message->invalid->message();
    EXPECT_EQ(message->ID, c.id) << c.name;
    EXPECT_EQ(message->Type, c.type) << c.name;
  }
}

TEST(Framing, FieldsPayloadAndCaseInsensitiveKeys) {
  StringInput in(frame(R"({"ID":"x","id":"a","TYPE":"health","payload":"text"})") +
                 frame(R"({"Type":"translate","Payload":null})") + frame(R"({})") + frame("[1]"));
  auto first = ReadMessage(in, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "a");
  EXPECT_EQ(first->Type, "health");
  EXPECT_EQ(first->Payload, Json("text"));
  auto second = ReadMessage(in, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, "translate");
  EXPECT_EQ(second->Payload, Json(nullptr));
  auto third = ReadMessage(in, 0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ID, "");
  EXPECT_FALSE(third->Payload);
  EXPECT_FALSE(third->invalid);
  auto fourth = ReadMessage(in, 0);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->invalid);
}

TEST(Framing, WriteMessageLengthAndEscapes) {
  StringOutput out;
  ASSERT_TRUE(WriteMessage(out, errorResponse("", "x", "c", "m")));
  ASSERT_TRUE(WriteMessage(
      out, Response{"7", "t.result", true, R"({"translation":"a & <b>"})", std::nullopt}));
  auto frames = out.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"type":"x.error","ok":false,"error":{"code":"c","message":"m"}})");
  EXPECT_EQ(out.writes, 2);  // one write per frame: length and text together
  std::string escaped = encode_response(Response{"", "t", true, std::nullopt, std::nullopt});
  EXPECT_EQ(escaped, R"({"type":"t","ok":true})");
  JsonWriter payload;
  payload.begin_object().field("translation", "a & <b>").end_object();
  EXPECT_EQ(encode_response(Response{"", "t", true, payload.str(), std::nullopt}),
            R"({"type":"t","ok":true,"payload":{"translation":"a \u0026 \u003cb\u003e"}})");
  EXPECT_EQ(out.text.size(), 4 + frames[0].size() + 4 + frames[1].size());

  // Nothing over the browser's 1 MB reaches it: such an answer becomes an error of its id.
  StringOutput large;
  JsonWriter huge;
  huge.begin_object().field("translation", std::string(400 * 1024, '<')).end_object();
  ASSERT_TRUE(WriteMessage(large, Response{"9", "translate.result", true, huge.str(), {}}));
  ASSERT_EQ(large.frames().size(), 1u);
  EXPECT_EQ(large.frames()[0].rfind(R"({"id":"9","type":"translate.result","ok":false,)"
                                    R"("error":{"code":"response_too_large",)",
                                    0),
            0u)
      << large.frames()[0].substr(0, 200);
  EXPECT_LT(large.text.size(), 1024u);
}

// A translator that holds translations of texts in `gated` until released (or their
// context ends), counting how many run at once.
class GateTranslator : public runtime::Translator {
 public:
  runtime::HealthRecord Health(const Context&) override {
    runtime::HealthRecord h;
    h.OK = true;
    h.Profile = "gate";
    return h;
  }
  // "cached" is the one cue this translator has at hand.
  std::optional<runtime::TranslateResult> translate_cached(
      const runtime::TranslateRequest& r) override {
    if (r.CurrentText != "cached") {
      return std::nullopt;
    }
    return runtime::TranslateResult{"<cached>", runtime::CacheUse::hit, false, "m"};
  }
  Result<runtime::TranslateResult> Translate(const Context& ctx,
                                             const runtime::TranslateRequest& r) override {
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    const int count = ++started;
    if (count == 3) {
      three_started.set();
    }
    if (count == 4) {
      four_started.set();
    }
    Result<runtime::TranslateResult> out =
        runtime::TranslateResult{"<" + r.CurrentText + ">", runtime::CacheUse::miss, false, "m"};
    if (gated) {
      if (wait_any({release, ctx.done_event()}) == 1) {
        out = fail(*ctx.err());
      }
    }
    --running;
    return out;
  }
  bool gated = false;
  Event release;
  Event three_started;
  Event four_started;
  std::atomic<int> running{0}, peak{0}, started{0};
};

// Handles one message whose payload is given as JSON text ("" for none).
Response handle(Host& host, const std::string& type, const std::string& payload,
                const std::string& id = "i") {
  Message message{id, type, message_kind_of(type), std::nullopt};
  if (!payload.empty()) {
    message.Payload = Json::parse(payload);
  }
  return host.Handle(Context::background(), message);
}

TEST(Host, TranslateAndHealthMessages) {
  auto fake =
      std::make_shared<runtime::StaticTranslator>(runtime::DefaultProfile(), "我馬上回來。", true);
  auto host = Host::New({}, fake);
  struct Case {
    const char* name;
    std::string type;
    std::string payload;
    std::string encoded;
  };
  const std::string fake_result =
      R"({"status":"ok","translation":"我馬上回來。","cache":"miss","superseded":false,"model":"marlo-en-zh-tw-0.6b"})";
  const Case cases[] = {
      {"translate", "translate", R"({"currentText":"Hi"})",
       R"({"id":"i","type":"translate.result","ok":true,"payload":)" + fake_result + "}"},
      {"alias", "TRANSLATE_SUBTITLE", R"({"text":"Hi"})",
       R"({"id":"i","type":"TRANSLATE_SUBTITLE.result","ok":true,"payload":)" + fake_result + "}"},
      {"no payload", "translate", "",
       R"({"id":"i","type":"translate.error","ok":false,"error":{"code":"invalid_request","message":"Missing payload."}})"},
      {"array payload", "translate", "[1]",
       R"({"id":"i","type":"translate.error","ok":false,"error":{"code":"invalid_json","message":"Payload must be valid JSON."}})"},
      {"string payload", "translate", "\"x\"",
       R"({"id":"i","type":"translate.error","ok":false,"error":{"code":"invalid_json","message":"Payload must be valid JSON."}})"},
      {"null payload", "translate", "null",
       R"({"id":"i","type":"translate.error","ok":false,"error":{"code":"unsupported_request","message":"Missing currentText or legacy text field."}})"},
      {"empty cue", "translate", R"({"currentText":" "})",
       R"({"id":"i","type":"translate.result","ok":true,"payload":{"status":"ok","translation":"","cache":"none","superseded":false,"model":"marlo-en-zh-tw-0.6b"}})"},
      {"text too large", "translate", R"({"currentText":")" + std::string(4097, 'a') + "\"}",
       R"({"id":"i","type":"translate.error","ok":false,"error":{"code":"text_too_large","message":"Subtitle text is too large."}})"},
      {"capital Health", "Health", "",
       R"({"id":"i","type":"Health.error","ok":false,"error":{"code":"unsupported_message","message":"Unsupported native message type."}})"},
      {"no type", "", "",
       R"({"id":"i","type":".error","ok":false,"error":{"code":"unsupported_message","message":"Unsupported native message type."}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_response(handle(*host, c.type, c.payload)), c.encoded) << c.name;
  }
  // The empty-cue answer names the model that is loaded.
  Config loaded;
  loaded.ModelID = "marlo-en-zh-tw-1.7b";
  auto other = Host::New(loaded, fake);
  EXPECT_NE(encode_response(handle(*other, "translate", R"({"currentText":""})"))
                .find(R"("cache":"none","superseded":false,"model":"marlo-en-zh-tw-1.7b")"),
            std::string::npos);

  Response health = handle(*host, "CHECK_LOCAL_TRANSLATOR", "", "a");
  EXPECT_EQ(health.Type, "CHECK_LOCAL_TRANSLATOR.result");
  EXPECT_TRUE(health.OK);
  EXPECT_NE(health.Payload->find(R"("kind":"fake")"), std::string::npos);

  // While the model loads: health says so, an empty cue is still answered at once.
  auto loading =
      Host::New({}, runtime::LoadingTranslator::NewLoadingTranslator(runtime::DefaultProfile()));
  Response loading_health = handle(*loading, "health", "");
  EXPECT_TRUE(loading_health.OK);
  EXPECT_NE(loading_health.Payload->find(R"("ok":false,"loading":true)"), std::string::npos);
  EXPECT_EQ(
      handle(*loading, "translate", R"({"currentText":""})").Payload->find(R"("cache":"none")") !=
          std::string::npos,
      true);
  EXPECT_EQ(handle(*loading, "translate", R"({"currentText":"x"})").Error->Code, "model_loading");
}

TEST(Host, CodedErrorResponses) {
  EXPECT_EQ(codedErrorResponse("", "t", kestrova::Error::wrap("x", deadline_exceeded_error()))
                .Error->Code,
            "request_timeout");
  EXPECT_EQ(codedErrorResponse("", "t", canceled_error()).Error->Message,
            "Translation request was canceled.");
  Response timeout408 = codedErrorResponse("", "t", runtime::CodedError("slow", "Too slow.", 408));
  EXPECT_EQ(timeout408.Error->Code, "request_timeout");
  EXPECT_EQ(timeout408.Error->Message, "Too slow.");
  Response empty_message = codedErrorResponse("", "t", runtime::CodedError("c", "", 500));
  EXPECT_EQ(empty_message.Error->Message, "");
  Response plain = codedErrorResponse("", "t", kestrova::Error("boom"));
  EXPECT_EQ(plain.Error->Code, "internal_error");
  EXPECT_EQ(plain.Error->Message, "Internal helper error.");
}

// Model operations whose answers the test scripts.
struct ScriptedModels : store::ModelOperations {
  std::function<Result<std::vector<store::ModelRecord>>()> on_list = [] {
    return Result<std::vector<store::ModelRecord>>(std::vector<store::ModelRecord>{});
  };
  std::function<Result<bool>(std::string_view)> on_select = [](std::string_view) { return false; };
  std::function<Result<bool>(const Context&, std::string_view)> on_download =
      [](const Context&, std::string_view) { return false; };
  std::function<Result<void>(std::string_view)> on_remove = [](std::string_view) {
    return Result<void>();
  };
  std::function<Result<store::LegacyFiles>()> on_legacy = [] {
    return Result<store::LegacyFiles>(store::LegacyFiles{});
  };
  std::function<Result<store::LegacyFiles>()> on_prune = [] {
    return Result<store::LegacyFiles>(store::LegacyFiles{});
  };

  Result<std::vector<store::ModelRecord>> list() override { return on_list(); }
  Result<bool> select(std::string_view c) override { return on_select(c); }
  Result<bool> download(const Context& ctx, std::string_view c) override {
    return on_download(ctx, c);
  }
  Result<void> remove(std::string_view c) override { return on_remove(c); }
  Result<store::LegacyFiles> legacy() override { return on_legacy(); }
  Result<store::LegacyFiles> prune_legacy() override { return on_prune(); }
};

store::ModelRecord record(std::string channel, store::ModelFileState state) {
  return {.Channel = std::move(channel),
          .Name = "Marlo 0.6B",
          .ID = "id",
          .Version = "v",
          .SizeBytes = 5,
          .Description = "d",
          .State = state,
          .Selected = true,
          .Downloadable = false,
          .CanRemove = false};
}

TEST(Host, ModelMessages) {
  Config config;
  config.ModelChannel = "stable";
  std::vector<std::string> seen;
  auto models = std::make_shared<ScriptedModels>();
  models->on_select = [&](std::string_view c) -> Result<bool> {
    seen.push_back("select " + std::string(c));
    if (c == "9b") {
      return fail("unknown model channel \"9b\"");
    }
    return c == "1.7b";
  };
  models->on_list = [] {
    return Result<std::vector<store::ModelRecord>>(
        std::vector<store::ModelRecord>{record("stable", store::ModelFileState::missing)});
  };
  models->on_legacy = []() -> Result<store::LegacyFiles> { return fail("legacy query failed"); };
  models->on_download = [&](const Context&, std::string_view c) -> Result<bool> {
    seen.push_back("download " + std::string(c));
    return c == "stable";
  };
  models->on_remove = [](std::string_view) -> Result<void> {
    return fail("switch to another downloaded model before removing the active model");
  };
  models->on_prune = []() -> Result<store::LegacyFiles> { return store::LegacyFiles{2, 300}; };
  auto host = Host::New(
      config, std::make_shared<runtime::StaticTranslator>(runtime::DefaultProfile(), "x", true),
      models);
  struct Case {
    std::string type;
    std::string payload;
    std::string encoded;
  };
  const Case cases[] = {
      {"select_model", R"({"channel":"1.7b"})",
       R"({"id":"7","type":"select_model.result","ok":true,"payload":{"channel":"1.7b","restartRequired":true}})"},
      {"select_model", R"({"channel":"stable"})",
       R"({"id":"7","type":"select_model.result","ok":true,"payload":{"channel":"stable","restartRequired":false}})"},
      {"select_model", R"({"channel":""})",
       R"({"id":"7","type":"select_model.result","ok":true,"payload":{"channel":"","restartRequired":true}})"},
      {"select_model", "",
       R"({"id":"7","type":"select_model.error","ok":false,"error":{"code":"invalid_request","message":"A model channel is required."}})"},
      {"select_model", R"({"channel":"9b"})",
       R"({"id":"7","type":"select_model.error","ok":false,"error":{"code":"invalid_model","message":"unknown model channel \"9b\""}})"},
      {"download_model", R"({"channel":""})",
       R"({"id":"7","type":"download_model.error","ok":false,"error":{"code":"invalid_request","message":"a model channel is required"}})"},
      {"download_model", R"({"channel":"stable","extra":1})",
       R"({"id":"7","type":"download_model.result","ok":true,"payload":{"channel":"stable","restartRequired":true}})"},
      {"remove_model", R"({"channel":"stable"})",
       R"({"id":"7","type":"remove_model.error","ok":false,"error":{"code":"model_remove_failed","message":"switch to another downloaded model before removing the active model"}})"},
      {"remove_model", "null",
       R"({"id":"7","type":"remove_model.error","ok":false,"error":{"code":"invalid_request","message":"a model channel is required"}})"},
      {"list_models", "",
       R"({"id":"7","type":"list_models.result","ok":true,"payload":{"models":[{"channel":"stable","name":"Marlo 0.6B","id":"id","version":"v","sizeBytes":5,"description":"d","state":"missing","selected":true,"downloadable":false,"canRemove":false,"user":false,"prompt":"subtitle-v1"}]}})"},
      {"prune_legacy_models", "",
       R"({"id":"7","type":"prune_legacy_models.result","ok":true,"payload":{"removed":{"files":2,"sizeBytes":300}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_response(handle(*host, c.type, c.payload, "7")), c.encoded)
        << c.type << " " << c.payload;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"select 1.7b", "select stable", "select ", "select 9b",
                                            "download stable"}));

  auto bare = Host::New(
      {}, std::make_shared<runtime::StaticTranslator>(runtime::DefaultProfile(), "x", true));
  const std::pair<const char*, const char*> unavailable[] = {
      {"list_models", "Model management is unavailable."},
      {"select_model", "Model selection is unavailable."},
      {"download_model", "Model downloads are unavailable."},
      {"remove_model", "Model removal is unavailable."},
      {"prune_legacy_models", "Model cleanup is unavailable."},
  };
  for (auto [type, message] : unavailable) {
    Response r = handle(*bare, type, R"({"channel":"stable"})");
    EXPECT_EQ(r.Error->Message, message) << type;
    EXPECT_EQ(r.Error->Code, std::string(type) == "select_model" ? "model_selection_unavailable"
                                                                 : "model_management_unavailable");
  }
}

// A model download runs under the host's context: when the browser goes, it ends.
TEST(HostServe, TheBrowserLeavingEndsADownload) {
  Event download_ended;
  auto models = std::make_shared<ScriptedModels>();
  models->on_download = [&](const Context& ctx, std::string_view) -> Result<bool> {
    ctx.wait();
    download_ended.set();
    return fail(*ctx.err());
  };
  auto host = Host::New(
      {}, std::make_shared<runtime::StaticTranslator>(runtime::DefaultProfile(), "x", true),
      models);
  auto pipe = std::make_shared<PipeInput>();
  StringOutput out;
  Result<void> served;
  std::thread serving([&] { served = host->Serve(Context::background(), pipe, out); });
  testing::AtScopeEnd end_serving([&] {
    pipe->close();
    if (serving.joinable()) {
      serving.join();
    }
  });
  pipe->write(frame(R"({"id":"d","type":"download_model","payload":{"channel":"stable"}})"));
  pipe->close();  // the browser closes the connection
  EXPECT_TRUE(download_ended.wait_for(5s));
  serving.join();
  EXPECT_TRUE(served);
}

// What re-opening the options page sends during a download (three lists) and a second
// download never take the places subtitles need: a cue is answered at once meanwhile,
// the lists are answered, the second download is told one runs.
TEST(HostServe, ADownloadNeverHoldsUpSubtitlesOrListing) {
  Event release_download;
  auto models = std::make_shared<ScriptedModels>();
  models->on_download = [&](const Context& ctx, std::string_view) -> Result<bool> {
    if (wait_any({release_download, ctx.done_event()}) != 0) {
      return fail(*ctx.err());
    }
    return true;
  };
  models->on_list = [] {
    return Result<std::vector<store::ModelRecord>>(
        std::vector<store::ModelRecord>{record("stable", store::ModelFileState::downloading)});
  };
  auto gate = std::make_shared<GateTranslator>();  // not gated: answers at once
  auto host = Host::New({}, gate, models);
  auto pipe = std::make_shared<PipeInput>();
  StringOutput out;
  Result<void> served;
  std::thread serving([&] { served = host->Serve(Context::background(), pipe, out); });
  testing::AtScopeEnd end_serving([&] {
    release_download.set();
    pipe->close();
    if (serving.joinable()) {
      serving.join();
    }
  });
  pipe->write(frame(R"({"id":"d1","type":"download_model","payload":{"channel":"stable"}})"));
  for (int i = 0; i < 3; ++i) {
    pipe->write(frame(R"({"id":"l)" + std::to_string(i) + R"(","type":"list_models"})"));
  }
  pipe->write(frame(R"({"id":"d2","type":"download_model","payload":{"channel":"1.7b"}})"));
  auto sent = Clock::now();
  pipe->write(frame(R"({"id":"cue","type":"translate","payload":{"currentText":"hello"}})"));
  ASSERT_TRUE(out.wait_for_frames(5, 5s)) << "the cue, three lists and the refused download";
  EXPECT_LT(Clock::now() - sent, 2s) << "answered while the download runs";
  std::map<std::string, Json> answers;
  for (const std::string& f : out.frames()) {
    Json j = Json::parse(f);
    answers[j["id"].get<std::string>()] = j;
  }
  EXPECT_EQ(answers["cue"]["payload"]["translation"], "<hello>");
  for (const char* id : {"l0", "l1", "l2"}) {
    EXPECT_EQ(answers[id]["payload"]["models"][0]["state"], "downloading") << id;
  }
  EXPECT_EQ(answers["d2"]["error"]["code"], "model_download_running");
  EXPECT_FALSE(answers.contains("d1"));
  release_download.set();
  ASSERT_TRUE(out.wait_for_frames(6, 5s));
  EXPECT_EQ(Json::parse(out.frames().back())["id"], "d1");
}

// A translation's time limit counts from its reading: the cue read while four slow ones
// take every place is answered when its own limit passes, not a whole limit after it
// got a place. (The reader reads the next message once this one has a place; what
// waits in the pipe meanwhile has not been read.)
TEST(HostServe, TheTimeLimitIncludesTheWaitForAPlace) {
  auto gate = std::make_shared<GateTranslator>();
  gate->gated = true;  // never released: every translation runs to its limit
  Config config;
  config.RequestTimeout = 1s;
  auto host = Host::New(config, gate);
  auto pipe = std::make_shared<PipeInput>();
  StringOutput out;
  Result<void> served;
  std::thread serving([&] { served = host->Serve(Context::background(), pipe, out); });
  testing::AtScopeEnd end_serving([&] {
    gate->release.set();
    pipe->close();
    if (serving.joinable()) {
      serving.join();
    }
  });
  auto sent = Clock::now();
  for (int i = 0; i < 5; ++i) {
    pipe->write(frame(R"({"id":"c)" + std::to_string(i) +
                      R"(","type":"translate","payload":{"currentText":"cue )" + std::to_string(i) +
                      R"("}})"));
  }
  ASSERT_TRUE(out.wait_for_frames(5, 10s));
  // Four run for their second; the fifth, read at the same moment, is past its limit
  // when it gets a place (two seconds if its limit started then).
  EXPECT_LT(Clock::now() - sent, 1800ms);
  for (const std::string& f : out.frames()) {
    EXPECT_EQ(Json::parse(f)["error"]["code"], "request_timeout") << f;
  }
}

// A host serving a pipe on a thread of its own, with a translator that holds every
// translation until released; released, closed and joined at the end of its scope.
struct GatedHost {
  explicit GatedHost(Config config = {}) {
    gate->gated = true;
    host = Host::New(std::move(config), gate);
    serving = std::thread([this] { EXPECT_TRUE(host->Serve(Context::background(), pipe, out)); });
  }
  ~GatedHost() { stop(); }
  // Look-ahead requests a0, a1, ... for the lines "ahead 0", "ahead 1", ...
  void send_ahead(int count) {
    for (int i = 0; i < count; ++i) {
      pipe->write(frame(R"({"id":"a)" + std::to_string(i) +
                        R"(","type":"translate","payload":{"currentText":"ahead )" +
                        std::to_string(i) + R"(","priority":"ahead"}})"));
    }
  }
  void stop() {
    gate->release.set();
    pipe->close();
    if (serving.joinable()) {
      serving.join();
    }
  }
  std::shared_ptr<GateTranslator> gate = std::make_shared<GateTranslator>();
  std::shared_ptr<Host> host;
  std::shared_ptr<PipeInput> pipe = std::make_shared<PipeInput>();
  StringOutput out;
  std::thread serving;
};

// Look-ahead runs in two places of its own under a long limit of its own (the sender
// cancels what it no longer wants), and a cancelled look-ahead request that still waits
// for a place is answered at once, not when it gets one.
TEST(HostServe, LookAheadHasALongLimitAndACancelledWaitingOneIsAnsweredAtOnce) {
  Config config;
  config.RequestTimeout = 200ms;  // current cues: short
  GatedHost h(config);
  h.send_ahead(3);
  // Past a current cue's limit, the two running ones still run; the third waits.
  EXPECT_FALSE(h.out.wait_for_frames(1, 400ms)) << ::testing::PrintToString(h.out.frames());
  EXPECT_EQ(h.gate->running.load(), 2);
  h.pipe->write(frame(R"({"id":"c","type":"cancel","payload":{"id":"a2"}})"));
  ASSERT_TRUE(h.out.wait_for_frames(2, 5s));
  const auto frames = h.out.frames();
  EXPECT_EQ(Json::parse(frames[0])["id"], "a2") << frames[0];
  EXPECT_EQ(Json::parse(frames[0])["error"]["code"], "request_canceled") << frames[0];
  EXPECT_EQ(Json::parse(frames[1])["payload"]["canceled"], true) << frames[1];
  EXPECT_EQ(h.gate->running.load(), 2) << "the waiting one never ran";
  h.gate->release.set();
  ASSERT_TRUE(h.out.wait_for_frames(4, 5s));
  h.stop();
  EXPECT_EQ(h.out.frames().size(), 4u) << "answered once";
  for (const std::string& f : h.out.frames()) {
    EXPECT_NE(Json::parse(f)["error"]["code"], "request_timeout") << f;
  }
  EXPECT_EQ(h.gate->started.load(), 2);
}

// Look-ahead is bounded: 2 running and 8 waiting; one more is answered "ahead_busy" at
// once, and a current cue still runs.
TEST(HostServe, LookAheadPastItsPlacesIsAheadBusy) {
  GatedHost h;
  h.send_ahead(11);
  ASSERT_TRUE(h.out.wait_for_frames(1, 5s));
  const Json busy = Json::parse(h.out.frames()[0]);
  EXPECT_EQ(busy["id"], "a10");
  EXPECT_EQ(busy["error"]["code"], "ahead_busy");
  h.pipe->write(frame(R"({"id":"c","type":"translate","payload":{"currentText":"now"}})"));
  EXPECT_TRUE(h.gate->three_started.wait_for(5s)) << "the current cue waited behind look-ahead";
  h.gate->release.set();
  ASSERT_TRUE(h.out.wait_for_frames(12, 5s));
}

TEST(HostServe, FourSlotsAndAnswersInFinishingOrder) {
  auto gate = std::make_shared<GateTranslator>();
  gate->gated = true;
  Event all_busy;
  Config config;
  config.on_all_slots_busy = [all_busy] { all_busy.set(); };
  auto host = Host::New(config, gate);
  std::string input;
  for (int i = 0; i < 5; ++i) {
    input +=
        frame(R"({"id":")" + std::to_string(i) +
              R"(","type":"translate","payload":{"currentText":"t)" + std::to_string(i) + R"("}})");
  }
  input += frame(R"({"id":"h","type":"health"})");
  // The input stays open until the test is done looking.
  auto pipe = std::make_shared<PipeInput>();
  pipe->write(input);
  StringOutput out;
  std::thread serving([&] { EXPECT_TRUE(host->Serve(Context::background(), pipe, out)); });
  // The fifth message waits for a slot while four translations hold theirs.
  ASSERT_TRUE(all_busy.wait_for(5s));
  ASSERT_TRUE(gate->four_started.wait_for(5s));
  EXPECT_EQ(gate->started.load(), 4);
  EXPECT_TRUE(out.frames().empty());  // the health message waits for a slot too
  gate->release.set();
  ASSERT_TRUE(out.wait_for_frames(6, 5s));
  pipe->close();
  serving.join();
  EXPECT_EQ(gate->peak.load(), 4);
  std::set<std::string> ids;
  for (const std::string& f : out.frames()) {
    ids.insert(Json::parse(f)["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"0", "1", "2", "3", "4", "h"}));
}

TEST(HostServe, WhileEverySlotIsBusyWhatNeedsNoWaitingIsAnsweredAtOnce) {
  auto gate = std::make_shared<GateTranslator>();
  gate->gated = true;
  Config config;
  config.IdleTimeout = 400ms;
  auto host = Host::New(config, gate);
  auto pipe = std::make_shared<PipeInput>();
  auto send = [&](const std::string& json) { pipe->write(frame(json)); };
  StringOutput out;
  Result<void> served;
  std::thread serving([&] { served = host->Serve(Context::background(), pipe, out); });
  // An assertion that fails below leaves the test early: the host is released and ended.
  testing::AtScopeEnd end_serving([&] {
    gate->release.set();
    pipe->close();
    if (serving.joinable()) {
      serving.join();
    }
  });
  for (int i = 0; i < 4; ++i) {
    send(R"({"id":"slow)" + std::to_string(i) +
         R"(","type":"translate","payload":{"currentText":"slow"}})");
  }
  ASSERT_TRUE(gate->four_started.wait_for(5s));
  // Every slot is taken; these are answered anyway, and keep the host from idling out
  // although the service loop never sees them.
  for (int i = 0; i < 6; ++i) {
    send(R"({"id":"c)" + std::to_string(i) +
         R"(","type":"translate","payload":{"currentText":"cached"}})");
    send(R"({"id":"e)" + std::to_string(i) +
         R"(","type":"translate","payload":{"currentText":"  "}})");
    send(R"({"id":"x)" + std::to_string(i) + R"(","type":"translate","payload":{"other":1}})");
    send(R"({"id":"j)" + std::to_string(i) + R"(","type":5})");
    ASSERT_TRUE(out.wait_for_frames(static_cast<std::size_t>(4 * (i + 1)), 5s));
    std::this_thread::sleep_for(100ms);  // 600 ms in all: past the idle limit
  }
  std::map<std::string, std::string> answers;
  for (const std::string& f : out.frames()) {
    auto j = Json::parse(f);
    answers[j["id"].get<std::string>()] = j["ok"].get<bool>()
                                              ? j["payload"]["translation"].get<std::string>()
                                              : j["error"]["code"].get<std::string>();
  }
  EXPECT_EQ(answers["c5"], "<cached>");
  EXPECT_EQ(answers["e5"], "");
  EXPECT_EQ(answers["x5"], "unsupported_request");
  EXPECT_EQ(answers["j5"], "invalid_json");
  EXPECT_EQ(gate->started.load(), 4);
  gate->release.set();
  ASSERT_TRUE(out.wait_for_frames(28, 5s));
  serving.join();  // the idle limit ends it once the slow four are answered
  EXPECT_TRUE(served);
  pipe->close();
}

TEST(HostServe, EndingTheInputCancelsRunningWorkAndAnswersIt) {
  auto gate = std::make_shared<GateTranslator>();
  gate->gated = true;
  auto host = Host::New({}, gate);
  StringOutput out;
  auto input = std::make_shared<StringInput>(
      frame(R"({"id":"a","type":"translate","payload":{"currentText":"a"}})") +
      frame(R"({"id":"b","type":"translate","payload":{"currentText":"b"}})"));
  // The input ends right after the two frames; both running translations are cut short.
  auto result = host->Serve(Context::background(), input, out);
  EXPECT_TRUE(result);
  auto frames = out.frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const std::string& f : frames) {
    EXPECT_NE(f.find(R"("code":"request_canceled")"), std::string::npos) << f;
  }
}

TEST(HostServe, OversizedFrameEndsServingAfterRunningWorkIsAnswered) {
  auto gate = std::make_shared<GateTranslator>();
  gate->gated = true;
  auto host = Host::New({}, gate);
  StringOutput out;
  auto input = std::make_shared<StringInput>(
      frame(R"({"id":"a","type":"translate","payload":{"currentText":"a"}})") +
      frame(std::string(40000, ' ')));
  auto result = host->Serve(Context::background(), input, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "native message frame is too large: 40000 bytes");
  ASSERT_EQ(out.frames().size(), 1u);
  EXPECT_NE(out.frames()[0].find("request_canceled"), std::string::npos);
}

TEST(HostServe, IdleLimitEndsASilentHost) {
  Config config;
  config.IdleTimeout = 200ms;
  auto host = Host::New(config, std::make_shared<GateTranslator>());
  auto input = std::make_shared<BlockingInput>(frame(R"({"id":"a","type":"health"})"));
  StringOutput out;
  auto start = Clock::now();
  EXPECT_TRUE(host->Serve(Context::background(), input, out));
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(out.frames().size(), 1u);
  input->closed.set();
}

TEST(HostServe, WriteFailureEndsServingWithTheError) {
  auto host = Host::New({}, std::make_shared<GateTranslator>());
  StringOutput out;
  out.fail_writes = true;
  auto input = std::make_shared<BlockingInput>(frame(R"({"id":"a","type":"health"})"));
  auto result = host->Serve(Context::background(), input, out);
  input->closed.set();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "write: broken pipe");
}

// The native-host process over pipes.
struct HostProcess {
  testing::TempDir data;
  std::unique_ptr<testing::PipedProcess> process;

  // `extra_env` holds "NAME=value" texts. `limits` are shell `ulimit` options set in the
  // host's own process only (POSIX).
  explicit HostProcess(std::vector<std::string> extra_env = {},
                       std::vector<std::string> options = {}, std::string limits = "") {
    std::map<std::string, std::optional<std::string>> env{
        {testing::kDataHomeVariable, data.path()}};
    if (options.empty()) {
      env["KESTROVA_E2E_FAKE_BACKEND"] = "1";
    }
    for (const std::string& e : extra_env) {
      const std::size_t eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    std::vector<std::string> argv{KESTROVA_BINARY, "native-host"};
    if (!limits.empty()) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit " + limits + " && exec \"$0\" \"$@\""});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    process = std::make_unique<testing::PipedProcess>(argv, env);
    EXPECT_TRUE(process->started());
  }
  // A host started with exactly this command line and environment, as a browser
  // starts it.
  struct Exactly {};
  HostProcess(Exactly, const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env) {
    process = std::make_unique<testing::PipedProcess>(argv, env);
    EXPECT_TRUE(process->started());
  }
  bool write(std::string_view data_to_send) { return process->write(data_to_send); }
  int finish() { return process->finish(); }
  std::string log_path() const {
    return join_path({testing::data_folder_under(data.path()), "logs", "native-host.log"});
  }
  // Asks for health until the backend is no longer loading (its build runs on a thread
  // of its own, which a busy machine may start late); whether that happened in time.
  bool wait_until_ready(std::chrono::seconds limit = 10s) {
    const std::string health = frame(R"({"id":"ready","type":"health"})");
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (!write(health)) {
        return false;
      }
      auto answer = read_frames(1);
      if (answer.size() != 1) {
        return false;
      }
      if (answer[0].find(R"("loading":true)") == std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(10ms);  // the build has no event the test can see
    }
    return false;
  }
  // Reads frames until at least `count` have arrived or the output ends; returns every
  // whole frame read (a part of the next one is kept for the next call).
  std::string buffer;
  std::vector<std::string> read_frames(std::size_t count) {
    std::vector<std::string> frames;
    char chunk[65536];
    while (frames.size() < count) {
      std::size_t n = process->read(chunk, sizeof chunk);
      if (n == 0) {
        break;
      }
      buffer.append(chunk, n);
      std::size_t pos = 0;
      while (buffer.size() - pos >= 4) {
        std::uint32_t len =
            static_cast<unsigned char>(buffer[pos]) |
            (static_cast<unsigned char>(buffer[pos + 1]) << 8) |
            (static_cast<unsigned char>(buffer[pos + 2]) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[pos + 3])) << 24);
        if (buffer.size() - pos - 4 < len) {
          break;
        }
        frames.push_back(buffer.substr(pos + 4, len));
        pos += 4 + len;
      }
      buffer.erase(0, pos);
    }
    return frames;
  }
};

// What one host translated, the next one (another browser start) answers from the
// translation store on disk.
TEST(NativeHostPipe, ALaterHostAnswersFromTheTranslationStore) {
  testing::TempDir shared;
  const std::string data_home = std::string(testing::kDataHomeVariable) + "=" + shared.path();
  const std::string message = frame(
      R"({"id":"a","type":"translate","payload":{"currentText":"Hello from the first host."}})");
  for (const char* expected : {R"("cache":"miss")", R"("cache":"hit")"}) {
    HostProcess host({data_home});
    ASSERT_TRUE(host.wait_until_ready());
    ASSERT_TRUE(host.write(message));
    auto frames = host.read_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find(expected), std::string::npos) << frames[0];
    EXPECT_EQ(host.finish(), 0);
  }
}

TEST(NativeHostPipe, TenThousandMessagesAreEachAnsweredOnce) {
  HostProcess host;
  ASSERT_TRUE(host.wait_until_ready());
  const int count = 10000;
  std::thread writer([&] {
    std::string all;
    for (int i = 0; i < count; ++i) {
      all += frame(R"({"id":"m)" + std::to_string(i) +
                   R"(","type":"translate","payload":{"currentText":"cue )" +
                   std::to_string(i % 50) + R"("}})");
    }
    host.write(all);
  });
  auto frames = host.read_frames(count);
  writer.join();
  EXPECT_EQ(host.finish(), 0);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
  std::set<std::string> ids;
  for (const std::string& f : frames) {
    auto parsed = parse_json(f);
    ASSERT_TRUE(parsed) << f;
    EXPECT_EQ((*parsed)["ok"], true) << f;
    ids.insert((*parsed)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
}

TEST(NativeHostPipe, AHundredThousandMessagesFourInFlightAreEachAnsweredOnce) {
  // An extension that keeps four requests outstanding: each answer lets the next go.
  HostProcess host;
  ASSERT_TRUE(host.wait_until_ready());
  const int count = 100000;
  const int in_flight = 4;
  auto message = [](int i) {
    return frame(R"({"id":"m)" + std::to_string(i) + R"(","type":")" +
                 (i % 10 == 0 ? std::string("health") : std::string("translate")) +
                 R"(","payload":{"currentText":"cue )" + std::to_string(i % 300) +
                 R"(","sessionId":"s","cueId":")" + std::to_string(i % 300) + R"("}})");
  };
  int sent = 0;
  for (; sent < in_flight; ++sent) {
    std::string f = message(sent);
    ASSERT_TRUE(host.write(f));
  }
  std::vector<char> seen(count, 0);
  int answered = 0;
  while (answered < count) {
    auto frames = host.read_frames(1);
    ASSERT_FALSE(frames.empty()) << "the host stopped answering after " << answered;
    for (const std::string& f : frames) {
      auto parsed = parse_json(f);
      ASSERT_TRUE(parsed) << f;
      const std::string id = (*parsed)["id"].get<std::string>();
      const int index = std::stoi(id.substr(1));
      ASSERT_EQ(seen[static_cast<std::size_t>(index)], 0) << id << " answered twice";
      seen[static_cast<std::size_t>(index)] = 1;
      ASSERT_EQ((*parsed)["ok"], true) << f;
      ++answered;
      if (sent < count) {
        std::string next = message(sent++);
        ASSERT_TRUE(host.write(next));
      }
    }
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(NativeHostPipe, TextThatJavaScriptCanSendIsAnsweredAndTheSessionGoesOn) {
  HostProcess host;
  ASSERT_TRUE(host.wait_until_ready());  // else a translation may meet "model_loading"
  const std::string frames[] = {
      frame(R"({"id":"surrogate","type":"translate","payload":{"currentText":"Wow \ud83d"}})"),
      frame("{\"id\":\"bytes\",\"type\":\"translate\",\"payload\":{\"currentText\":\"caf\xe9\"}}"),
      frame(
          R"({"id":"number","type":"translate","payload":{"currentText":"x","cueSequence":1e400}})"),
      frame(R"({"id":"elsewhere","type":"health","extra":[1e400]})"),
      // An id with a lone surrogate (JavaScript strings may hold one): the answer must
      // carry the id as sent, or the sender cannot match it.
      frame(R"({"type":"health","id":"lone \udc00 id"})"),
  };
  for (const std::string& f : frames) {
    ASSERT_TRUE(host.write(f));
  }
  auto answers = host.read_frames(5);
  ASSERT_EQ(answers.size(), 5u);
  std::map<std::string, Json> by_id;
  for (const std::string& a : answers) {
    if (a.find("lone") != std::string::npos) {
      EXPECT_EQ(a.rfind(R"({"id":"lone \udc00 id","type":"health.result","ok":true)", 0), 0u) << a;
      continue;
    }
    Json parsed = Json::parse(a);
    by_id[parsed["id"].get<std::string>()] = parsed;
  }
  EXPECT_EQ(by_id["surrogate"]["ok"], true) << by_id["surrogate"];
  EXPECT_EQ(by_id["bytes"]["ok"], true) << by_id["bytes"];
  EXPECT_EQ(by_id["number"]["error"]["code"], "invalid_field") << by_id["number"];
  EXPECT_EQ(by_id["elsewhere"]["type"], "health.result") << by_id["elsewhere"];
  EXPECT_EQ(host.finish(), 0);
}

TEST(NativeHostPipe, ClosingTheInputWhileAWarmUpIsInFlightEndsCleanly) {
  for (int run = 0; run < 20; ++run) {
    // A llama-server that answers translations and holds every warm-up open.
    Event warm_up_arrived;
    testing::ScriptedServer backend([&](const testing::ScriptedRequest& r) {
      if (r.path == "/completion" && r.body.find(R"("n_predict":0)") != std::string::npos) {
        warm_up_arrived.set();
        return testing::ScriptedResponse{.hang = true};
      }
      return testing::ScriptedResponse{200, R"({"content":"好"})"};
    });
    HostProcess host({}, {"--backend-url", backend.url()});
    std::string cue = frame(
        R"({"id":"c","type":"translate","payload":{"currentText":"Good.","sessionId":"s","cueId":"1","cueSequence":1}})");
    // Asked again while the host is still connecting to the server ("model_loading").
    std::vector<std::string> answers;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      ASSERT_TRUE(host.write(cue));
      answers = host.read_frames(1);
      ASSERT_EQ(answers.size(), 1u);
      if (answers[0].find("model_loading") == std::string::npos) {
        break;
      }
    }
    EXPECT_NE(answers[0].find(R"("translation":"好")"), std::string::npos) << answers[0];
    ASSERT_TRUE(warm_up_arrived.wait_for(5s)) << "run " << run;
    EXPECT_EQ(host.finish(), 0) << "run " << run;
    EXPECT_FALSE(std::filesystem::exists(host.log_path()));
  }
}

// A model the user added is listed to the extension, selected through `select_model`,
// and the next host translates with it on a llama-server of its own, through the
// model's chat template.
TEST(NativeHostPipe, AUserModelIsSelectedAndThenTranslates) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ASSERT_FALSE(fixture.chat_model.empty()) << "the fixture has no chat model (run make fixture)";
  const std::vector<std::string> runtime_env = {"KESTROVA_LLAMA_SERVER_CPU=" + fixture.server};
  HostProcess first(runtime_env, {"--backend", "cpu"});
  // The host has chosen what it translates with (nothing usable yet) before the model is
  // added: a host that started later would already have chosen the added one.
  ASSERT_TRUE(first.write(frame(R"({"id":"h","type":"health"})")));
  ASSERT_EQ(first.read_frames(1).size(), 1u);
  auto added = testing::run_kestrova({"model", "add", fixture.chat_model, "--name", "tiny-chat"},
                                     {{testing::kDataHomeVariable, first.data.path()}});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(first.write(frame(R"({"id":"l","type":"list_models"})")));
  ASSERT_TRUE(first.write(
      frame(R"({"id":"s","type":"select_model","payload":{"channel":"user/tiny-chat"}})")));
  auto answers = first.read_frames(2);
  ASSERT_EQ(answers.size(), 2u);
  auto listed = Json::parse(answers[0]);
  ASSERT_EQ(listed["payload"]["models"].size(), 3u) << answers[0];
  const Json& mine = listed["payload"]["models"][2];
  EXPECT_EQ(mine["channel"], "user/tiny-chat");
  EXPECT_EQ(mine["user"], true);
  EXPECT_EQ(mine["prompt"], "chat-v1");
  EXPECT_EQ(mine["state"], "downloaded");
  // `model add` chose it (no other model of this machine works), and the model in use is
  // not removed from under the browser.
  EXPECT_EQ(mine["selected"], true);
  EXPECT_EQ(mine["canRemove"], false);
  EXPECT_NE(answers[1].find(R"("ok":true)"), std::string::npos) << answers[1];
  EXPECT_NE(answers[1].find(R"("restartRequired":true)"), std::string::npos) << answers[1];
  EXPECT_EQ(first.finish(), 0);

  // The same data folder: the selection and the user catalog are in it.
  HostProcess second({testing::kDataHomeVariable + ("=" + first.data.path()), runtime_env[0]},
                     {"--backend", "cpu"});
  ASSERT_TRUE(second.wait_until_ready(60s));
  ASSERT_TRUE(second.write(frame(
      R"({"id":"t","type":"translate","payload":{"currentText":"How are you?","contextLines":["Hello."]}})")));
  answers = second.read_frames(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find(R"("ok":true)"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(R"("model":"tiny-chat")"), std::string::npos) << answers[0];
  EXPECT_EQ(second.finish(), 0);
}

// A newcomer with llama-server on the machine and nothing else follows only what the
// tool prints: setup names the recommended model to add, adding it downloads it from
// the Hub (here a scripted one on loopback) and verifies it, status says ready, and the
// browser's helper, started as a browser starts it, translates with that model.
TEST(NativeHostPipe, ANewcomerReachesATranslatedLineByFollowingWhatTheToolPrints) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  ASSERT_FALSE(fixture.chat_model.empty()) << "the fixture has no chat model (run make fixture)";
  const std::string model = testing::read_file(fixture.chat_model);
  const std::string digest = sha256_hex(model).value();
  const std::string repo = "/bartowski/Qwen2.5-1.5B-Instruct-GGUF";
  const std::string file = "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf";
  testing::ScriptedServer hub([&](const testing::ScriptedRequest& r) {
    if (r.path == "/api/models" + repo + "/tree/main") {
      return testing::ScriptedResponse{200, R"([{"type":"file","path":")" + file + R"(","size":)" +
                                                std::to_string(model.size()) +
                                                R"(,"lfs":{"oid":")" + digest + R"(","size":)" +
                                                std::to_string(model.size()) + "}}]"};
    }
    if (r.path == repo + "/resolve/main/" + file) {
      return testing::ScriptedResponse{200, model};
    }
    return testing::ScriptedResponse{404, R"({"error":"Entry not found"})"};
  });
  testing::TempDir home;
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", home.file("config")},
      {"CHROME_CONFIG_HOME", std::nullopt},
      {"XDG_DATA_HOME", home.file("data")},
      {"KESTROVA_LLAMA_SERVER_CPU", std::nullopt},
      {"KESTROVA_LLAMA_SERVER_CUDA", std::nullopt},
      {"KESTROVA_BACKEND", std::nullopt},
      {"KESTROVA_E2E_FAKE_BACKEND", std::nullopt},
      {"HF_TOKEN", std::nullopt},
      {"NO_COLOR", "1"}};
  auto kestrova = [&](const std::vector<std::string>& args) {
    auto shell_env = env;
    shell_env["KESTROVA_LLAMA_SERVER_CPU"] = fixture.server;  // the user's llama-server
    shell_env["HF_ENDPOINT"] = hub.url();
    return testing::run_kestrova(args, shell_env);
  };
  // The command a printed line names, up to the end of the command.
  auto printed_command = [](const std::string& out, const std::string& start) {
    const std::size_t at = out.find(start);
    if (at == std::string::npos) {
      return std::vector<std::string>{};
    }
    const std::size_t end = out.find_first_of(",(\n", at);
    std::vector<std::string> words;
    std::istringstream line(out.substr(at, end - at));
    for (std::string word; line >> word;) {
      words.push_back(word);
    }
    words.erase(words.begin());  // "kestrova"
    return words;
  };

  auto setup = kestrova({"setup", "--browser", "chromium"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  EXPECT_NE(setup.out.find("Qwen2.5 1.5B Instruct, Q4_K_M"), std::string::npos) << setup.out;
  const std::vector<std::string> add = printed_command(setup.out, "kestrova model add ");
  ASSERT_EQ(add, (std::vector<std::string>{"model", "add", "qwen2.5-1.5b"})) << setup.out;

  auto added = kestrova(add);
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("Model added and chosen"), std::string::npos) << added.out;
  EXPECT_EQ(testing::read_file(home.file("data/kestrova/models/user-qwen2.5-1.5b.gguf")), model);

  auto status = kestrova({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.out.rfind("Kestrova  \u2713 Ready\n", 0), 0u) << status.out;

  // The helper as the browser starts it: the manifest's program with the extension's
  // origin, without the shell's variables (the runtime comes from what setup recorded).
  const Json manifest = Json::parse(
      testing::read_file(home.file("data/kestrova/native-messaging/kestrova_helper.json")));
  HostProcess host(
      HostProcess::Exactly{},
      {manifest["path"].get<std::string>(), "chrome-extension://kgnagajaedmgcfkfbbknjfgmnnejdnbb/"},
      env);
  ASSERT_TRUE(host.wait_until_ready(60s));
  ASSERT_TRUE(host.write(frame(
      R"({"id":"t","type":"translate","payload":{"currentText":"How are you?","contextLines":["Hello."]}})")));
  auto answers = host.read_frames(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find(R"("ok":true)"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(R"("model":"qwen2.5-1.5b")"), std::string::npos) << answers[0];
  EXPECT_EQ(host.finish(), 0);
}

// A server chosen with `backend set` is what the native host translates with; the
// setting names the server, never a key.
TEST(NativeHostPipe, AConfiguredBackendIsUsedInsteadOfAManagedServer) {
  KESTROVA_REQUIRE_LLAMA(fixture);
  testing::RealLlamaServer real(fixture, fixture.chat_model, {"--jinja", "-c", "2048"});
  ASSERT_EQ(real.failure(), "");
  testing::TempDir data;
  auto kestrova = [&](const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
    env[testing::kDataHomeVariable] = data.path();
    env["NO_COLOR"] = "1";
    return testing::run_kestrova(args, env);
  };
  // Refused without saving anything: a plain-http server elsewhere, a key variable that
  // is not set.
  auto elsewhere = kestrova({"backend", "set", "http://10.1.2.3:8080"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err,
            "Error: the backend URL must use https://, or http:// to this machine (127.0.0.1, "
            "localhost): \"http://10.1.2.3:8080\"\n");
  auto no_key = kestrova({"backend", "set", real.url(), "--api-key-env", "KESTROVA_TEST_NO_KEY"},
                         {{"KESTROVA_TEST_NO_KEY", std::nullopt}});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err,
            "Error: the API key variable KESTROVA_TEST_NO_KEY is not set; export it and try "
            "again\n");
  // A server that does not answer its probe is not saved either.
  auto unanswered = kestrova({"backend", "set", "http://127.0.0.1:1"});
  EXPECT_EQ(unanswered.status, 1);
  EXPECT_EQ(kestrova({"backend", "show", "--json"}).out, "{\"configured\":false}\n");

  auto set = kestrova({"backend", "set", real.url() + "/v1", "--api-key-env", "KESTROVA_TEST_KEY"},
                      {{"KESTROVA_TEST_KEY", "sk-local"}});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("\u2713 Backend set"), std::string::npos) << set.out;
  auto shown = Json::parse(kestrova({"backend", "show", "--json"}).out);
  EXPECT_EQ(shown["url"], real.url());
  EXPECT_EQ(shown["api"], "llama-server");
  EXPECT_EQ(shown["prompt"], "chat-v1");
  EXPECT_EQ(shown["apiKeyEnv"], "KESTROVA_TEST_KEY");
  const std::string saved =
      testing::read_file(join_path({testing::data_folder_under(data.path()), "backend.json"}));
  EXPECT_EQ(saved.find("sk-local"), std::string::npos) << saved;

  // status: the server stands in for the runtime and the model, with a key a browser
  // will have: one set only in this shell does not count, and the fix says where to
  // set it.
  const std::map<std::string, std::optional<std::string>> shell_key{
      {"KESTROVA_TEST_KEY", "sk-local"}, {"HOME", data.path()}};
  auto only_here = Json::parse(kestrova({"status", "--json"}, shell_key).out);
  EXPECT_EQ(only_here["backend"]["reachable"], false) << only_here.dump();
  EXPECT_NE(only_here["backend"]["reason"].get<std::string>().find("KESTROVA_TEST_KEY"),
            std::string::npos);
  std::filesystem::create_directories(data.file(".config/environment.d"));
  testing::write_file(data.file(".config/environment.d/kestrova.conf"),
                      "KESTROVA_TEST_KEY=sk-local\n");
  auto status = Json::parse(kestrova({"status", "--json"}, shell_key).out);
  EXPECT_EQ(status["backend"]["reachable"], true) << status.dump();
  EXPECT_EQ(status["backend"]["url"], real.url());

  HostProcess host({testing::kDataHomeVariable + ("=" + data.path()), "KESTROVA_TEST_KEY=sk-local"},
                   {"--backend", "cpu"});
  ASSERT_TRUE(host.wait_until_ready(20s));
  ASSERT_TRUE(host.write(
      frame(R"({"id":"t","type":"translate","payload":{"currentText":"How are you?"}})")));
  auto answers = host.read_frames(1);
  ASSERT_EQ(answers.size(), 1u);
  const std::string& answer = answers[0];
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("model":")" + real.url() + "\""), std::string::npos) << answer;
  EXPECT_EQ(host.finish(), 0);

  EXPECT_EQ(kestrova({"backend", "clear"}).status, 0);
  EXPECT_EQ(kestrova({"backend", "show", "--json"}).out, "{\"configured\":false}\n");
}

// A translation whose cue has ended is cancelled by id: it is answered at once and its
// llama-server request is given up; a cancel for a request already answered, or for
// none, is harmless.
TEST(NativeHostPipe, ACancelledTranslationIsAnsweredAtOnce) {
  Event held;
  testing::ScriptedServer backend([&](const testing::ScriptedRequest& r) {
    if (r.path == "/completion" && r.body.find("Hold on.") != std::string::npos &&
        r.body.find(R"("n_predict":0)") == std::string::npos) {
      held.set();
      return testing::ScriptedResponse{.hang = true};
    }
    return testing::ScriptedResponse{200, R"({"content":"好"})"};
  });
  HostProcess host({}, {"--backend-url", backend.url()});
  ASSERT_TRUE(host.wait_until_ready());
  ASSERT_TRUE(
      host.write(frame(R"({"id":"t1","type":"translate","payload":{"currentText":"Hold on."}})")));
  ASSERT_TRUE(held.wait_for(5s));
  const auto asked = Clock::now();
  ASSERT_TRUE(host.write(frame(R"({"id":"c1","type":"cancel","payload":{"id":"t1"}})")));
  auto answers = host.read_frames(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_LT(Clock::now() - asked, 5s) << "answered long before the 10-second limit";
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0],
            R"({"id":"c1","type":"cancel.result","ok":true,"payload":{"canceled":true}})");
  EXPECT_NE(answers[1].find(R"("id":"t1")"), std::string::npos) << answers[1];
  EXPECT_NE(answers[1].find(R"("code":"request_canceled")"), std::string::npos) << answers[1];

  // Already answered, never sent, or not naming one.
  ASSERT_TRUE(
      host.write(frame(R"({"id":"t2","type":"translate","payload":{"currentText":"Fine."}})")));
  answers = host.read_frames(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find(R"("translation":"好")"), std::string::npos) << answers[0];
  ASSERT_TRUE(host.write(frame(R"({"id":"c2","type":"cancel","payload":{"id":"t2"}})")));
  ASSERT_TRUE(host.write(frame(R"({"id":"c3","type":"cancel","payload":{"id":"nobody"}})")));
  ASSERT_TRUE(host.write(frame(R"({"id":"c4","type":"cancel","payload":{}})")));
  answers = host.read_frames(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0],
            R"({"id":"c2","type":"cancel.result","ok":true,"payload":{"canceled":false}})");
  EXPECT_EQ(answers[1],
            R"({"id":"c3","type":"cancel.result","ok":true,"payload":{"canceled":false}})");
  EXPECT_NE(answers[2].find(R"("code":"invalid_request")"), std::string::npos) << answers[2];
  EXPECT_EQ(host.finish(), 0);
}

// A current cue sent while a look-ahead inference runs is answered first: the
// look-ahead request to llama-server is given up, and sent again after the current one.
TEST(NativeHostPipe, ACurrentCueGoesBeforeRunningLookAhead) {
  std::mutex mu;
  std::vector<std::string> asked;  // the current line of each /completion, in order
  Event ahead_running;
  testing::ScriptedServer backend([&](const testing::ScriptedRequest& r) {
    if (r.path != "/completion" || r.body.find(R"("n_predict":0)") != std::string::npos) {
      return testing::ScriptedResponse{200, R"({"content":""})"};
    }
    const bool later = r.body.find("Later line.") != std::string::npos;
    bool first_later = false;
    {
      std::lock_guard lock(mu);
      asked.push_back(later ? "later" : "now");
      first_later = later && std::count(asked.begin(), asked.end(), "later") == 1;
    }
    if (first_later) {
      ahead_running.set();
      return testing::ScriptedResponse{.hang = true};
    }
    return testing::ScriptedResponse{200,
                                     later ? R"({"content":"稍後"})" : R"({"content":"現在"})"};
  });
  HostProcess host({}, {"--backend-url", backend.url()});
  ASSERT_TRUE(host.wait_until_ready());
  ASSERT_TRUE(host.write(frame(
      R"({"id":"a","type":"translate","payload":{"currentText":"Later line.","priority":"ahead"}})")));
  ASSERT_TRUE(ahead_running.wait_for(5s));
  ASSERT_TRUE(
      host.write(frame(R"({"id":"c","type":"translate","payload":{"currentText":"Now line."}})")));
  auto answers = host.read_frames(2);
  ASSERT_EQ(answers.size(), 2u);
  // (The two answers may be written in either order: the look-ahead runs again as soon
  // as the current inference is done, before the current answer is written.)
  std::sort(answers.begin(), answers.end());
  EXPECT_NE(answers[0].find(R"("id":"a")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(R"("translation":"稍後")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(R"("superseded":false)"), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find(R"("id":"c")"), std::string::npos) << answers[1];
  EXPECT_NE(answers[1].find(R"("translation":"現在")"), std::string::npos) << answers[1];
  {
    // What llama-server was asked, in order: the look-ahead, cut short by the current
    // cue, which went first, then the look-ahead again.
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"later", "now", "later"}));
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(NativeHostPipe, OversizedFrameEndsWithStatusOneAndALogLine) {
  HostProcess host;
  std::string big = frame(std::string(40000, ' '));
  host.write(std::string_view(big).substr(0, 4));
  EXPECT_EQ(host.finish(), 1);
  std::string log = testing::read_file(host.log_path());
  EXPECT_NE(log.find(" native message frame is too large: 40000 bytes\n"), std::string::npos)
      << log;
}

#ifndef _WIN32
// (The small stack is set with the shell's ulimit.)
TEST(NativeHostPipe, DeepMessagesOnASmallStackAreRefusedOneByOne) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's instrumentation needs more than the 256 KiB of stack this "
                  "test gives the host; the plain and AddressSanitizer builds run it";
#endif
  HostProcess host({}, {}, "-s 256");
  std::string deep = std::string(16000, '[') + std::string(16000, ']');
  const std::string frames[] = {
      frame(R"({"id":"d1","type":"translate","payload":{"currentText":"x","extra":)" + deep + "}}"),
      frame(R"({"id":"d2","type":"health","payload":)" + deep + "}"),
      frame(R"({"id":"h","type":"health"})"),
  };
  for (const std::string& f : frames) {
    ASSERT_TRUE(host.write(f));
  }
  auto answers = host.read_frames(3);
  ASSERT_EQ(answers.size(), 3u);
  std::map<std::string, Json> by_id;
  for (const std::string& a : answers) {
    Json parsed = Json::parse(a);
    by_id[parsed["id"].get<std::string>()] = parsed;
  }
  EXPECT_EQ(by_id["d1"]["type"], "translate.error");
  EXPECT_EQ(by_id["d1"]["error"]["code"], "invalid_json");
  EXPECT_EQ(by_id["d2"]["error"]["code"], "invalid_json");
  EXPECT_EQ(by_id["h"]["ok"], true);
  EXPECT_EQ(host.finish(), 0);
}

#endif

TEST(NativeHostPipe, AClosedOutputEndsServingWithALogLineInsteadOfASignal) {
  HostProcess host;
  host.process->close_output();  // the browser is gone
  std::string health = frame(R"({"id":"h","type":"health"})");
  ASSERT_TRUE(host.write(health));
  EXPECT_EQ(host.finish(), 1);
  std::string log = testing::read_file(host.log_path());
  EXPECT_NE(log.find("broken pipe\n"), std::string::npos) << log;
}

TEST(NativeHostPipe, ClosingTheInputEndsNormallyAndStdoutCarriesOnlyFrames) {
  HostProcess host;
  std::string health = frame(R"({"id":"h","type":"health"})");
  ASSERT_TRUE(host.write(health));
  auto frames = host.read_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rfind(R"({"id":"h","type":"health.result","ok":true,"payload":{)", 0), 0u)
      << frames[0];
  EXPECT_EQ(host.finish(), 0);
  char extra;
  EXPECT_EQ(host.process->read(&extra, 1), 0u);  // nothing after the frames
}

}  // namespace
}  // namespace kestrova::nativehost
