// The translation store on disk: what it keeps across opens, its cap, damaged files,
// and the session service in front of it.
#include "translations/translation_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "session/service.hpp"
#include "test_support.hpp"

namespace kestrova::translations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string key_of(int n) {
  return std::string(60, 'k') + std::to_string(1000 + n);  // as long as a cache key
}

std::shared_ptr<TranslationStore> open_store(const std::string& path,
                                             TranslationStore::Options options = {}) {
  options.path = path;
  auto store = TranslationStore::open(options);
  EXPECT_TRUE(store) << store.error().message();
  return store ? *store : nullptr;
}

TEST(TranslationStore, KeepsTranslationsAcrossOpensAndScopesApart) {
  testing::TempDir dir;
  const std::string path = dir.file("data/translations.db");
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->find(key_of(1)));
    store->remember(key_of(1), {"你好。", "model-a"});
    store->remember(key_of(2), {"再見。", "model-a"});
  }  // closing writes what was queued
  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto found = store->find(key_of(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->translation, "你好。");
  EXPECT_EQ(found->model, "model-a");
  EXPECT_EQ(store->find(key_of(2))->translation, "再見。");
  auto other = open_store(path, {.scope = "fake"});
  EXPECT_FALSE(other->find(key_of(1)));
  auto summary = store->summarize(true);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->entries, 2);
  EXPECT_EQ(summary->integrity, "ok");
#ifndef _WIN32
  // It holds the lines people watched: readable by its owner only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(*store->clear(), 2);
  EXPECT_FALSE(store->find(key_of(1)));
  EXPECT_EQ(store->summarize(false)->bytes, 0);
}

// Past the cap, the least recently used entries go; finding an entry counts as a use.
TEST(TranslationStore, EvictsTheLeastRecentlyUsedPastItsCap) {
  testing::TempDir dir;
  auto store = open_store(dir.file("t.db"), {.max_bytes = 4000, .use_resolution = 0s});
  ASSERT_TRUE(store);
  const std::string text(40, 'x');
  for (int n = 0; n < 10; ++n) {
    store->remember(key_of(n), {text, "m"});
    ASSERT_TRUE(store->flush(5s));
  }
  ASSERT_TRUE(store->find(key_of(0)));  // 0 is now the most recently used
  ASSERT_TRUE(store->flush(5s));
  for (int n = 10; n < 20; ++n) {
    store->remember(key_of(n), {text, "m"});
    ASSERT_TRUE(store->flush(5s));
  }
  auto summary = store->summarize(false);
  ASSERT_TRUE(summary);
  EXPECT_LE(summary->bytes, 4000);
  EXPECT_GT(summary->entries, 8);
  EXPECT_TRUE(store->find(key_of(0))) << "used after 1..9, so kept longer";
  EXPECT_FALSE(store->find(key_of(1))) << "the least recently used goes first";
  EXPECT_TRUE(store->find(key_of(19)));
  // Every entry still there is newer than every one evicted.
  int kept_from = 20;
  for (int n = 19; n >= 1 && store->find(key_of(n)); --n) {
    kept_from = n;
  }
  for (int n = 1; n < kept_from; ++n) {
    EXPECT_FALSE(store->find(key_of(n))) << n;
  }
}

// The cap bounds the file too, not only the count it keeps: short and long lines.
TEST(TranslationStore, TheFileStaysNearItsCap) {
  constexpr std::int64_t kCap = 1000000;
  for (const std::size_t length : {12, 120, 900}) {
    testing::TempDir dir;
    auto store = open_store(dir.file("t.db"), {.max_bytes = kCap});
    ASSERT_TRUE(store);
    const std::string text(length, 'y');
    const int count = static_cast<int>(3 * kCap / (length + 150));  // about three caps
    for (int n = 0; n < count; ++n) {
      store->remember(key_of(n), {text, "marlo-en-zh-tw-0.6b"});
      if (n % 1000 == 999) {
        ASSERT_TRUE(store->flush(10s));
      }
    }
    auto summary = store->summarize(false);
    ASSERT_TRUE(summary);
    EXPECT_LE(summary->bytes, kCap) << length;
    EXPECT_LE(summary->file_bytes, kCap) << length << ": " << summary->entries;
    EXPECT_GE(summary->file_bytes, kCap * 6 / 10) << length << ": " << summary->entries;
    EXPECT_TRUE(store->find(key_of(count - 1)));
    EXPECT_FALSE(store->find(key_of(0)));
  }
}

// One key written again costs what it cost once.
TEST(TranslationStore, ARewrittenKeyIsCountedOnce) {
  testing::TempDir dir;
  auto store = open_store(dir.file("t.db"));
  ASSERT_TRUE(store);
  store->remember(key_of(1), {"first", "m"});
  ASSERT_TRUE(store->flush(5s));
  const auto once = store->summarize(false).value();
  store->remember(key_of(1), {"first", "m"});
  store->remember(key_of(1), {"first", "m"});
  ASSERT_TRUE(store->flush(5s));
  const auto again = store->summarize(false).value();
  EXPECT_EQ(again.entries, 1);
  EXPECT_EQ(again.bytes, once.bytes);
}

// A lower cap (cache limit) and cache clear work in short transactions, many of them,
// and the file gives the space back.
TEST(TranslationStore, TrimAndClearGoInChunksAndTheFileShrinks) {
  testing::TempDir dir;
  constexpr int kEntries = 3 * TranslationStore::kRowsPerTransaction + 500;
  {
    auto store = open_store(dir.file("t.db"), {.max_bytes = 100'000'000});
    ASSERT_TRUE(store);
    for (int n = 0; n < kEntries; ++n) {
      store->remember(key_of(n), {std::string(100, 'y'), "m"});
      if (n % 1000 == 999) {
        ASSERT_TRUE(store->flush(10s));
      }
    }
    ASSERT_TRUE(store->flush(10s));
  }
  constexpr std::int64_t kCap = 100'000;
  auto store = open_store(dir.file("t.db"), {.max_bytes = kCap});
  ASSERT_TRUE(store);
  auto trimmed = store->trim();
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_GT(*trimmed, 2 * TranslationStore::kRowsPerTransaction);
  auto summary = store->summarize(false);
  ASSERT_TRUE(summary);
  EXPECT_LE(summary->bytes, kCap);
  EXPECT_LE(summary->file_bytes, 2 * kCap) << "the file keeps the evicted entries' space";
  auto cleared = store->clear();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, summary->entries);
  EXPECT_EQ(store->summarize(false)->entries, 0);
}

// A file that is not a store is refused at the open (and, through the front doors'
// opening, reported once); one damaged later is bypassed from its first failure on.
TEST(TranslationStore, ADamagedFileIsReportedOnceAndBypassed) {
  testing::TempDir dir;
  const std::string garbage = dir.file("garbage.db");
  testing::write_file(garbage, std::string(8192, 'G'));
  auto refused = TranslationStore::open({.path = garbage});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not a database"), std::string::npos)
      << refused.error().message();

  const std::string path = dir.file("t.db");
  std::atomic<int> reports{0};
  std::string said;
  {
    auto store = open_store(path);
    for (int n = 0; n < 400; ++n) {
      store->remember(key_of(n), {std::string(200, 'z'), "m"});
    }
  }
  auto store = open_store(path, {.report = [&](const Error& e) {
                            ++reports;
                            said = e.message();
                          }});
  ASSERT_TRUE(store);
  {
    // Every page after the first overwritten, behind SQLite's back.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    const std::string noise(1 << 16, '\xA5');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  for (int n = 0; n < 50; ++n) {
    EXPECT_FALSE(store->find(key_of(n)));
  }
  store->remember(key_of(1000), {"新的", "m"});
  EXPECT_TRUE(store->flush(5s));
  EXPECT_TRUE(store->bypassed());
  EXPECT_EQ(reports.load(), 1) << said;
  EXPECT_NE(said.find("is damaged; translating without it"), std::string::npos) << said;
}

// A translator that counts its calls and answers with the text reversed in brackets.
class CountingTranslator : public runtime::Translator {
 public:
  runtime::HealthRecord Health(const Context&) override { return {}; }
  Result<runtime::TranslateResult> Translate(const Context&,
                                             const runtime::TranslateRequest& r) override {
    ++calls;
    return runtime::TranslateResult{"[" + r.CurrentText + "]", runtime::CacheUse::miss, false,
                                    "model-a"};
  }
  std::atomic<int> calls{0};
};

// A second service (another process, a later start) answers from the store what the
// first one translated, both through Translate and through the reader thread's
// translate_cached, without running its translator.
TEST(TranslationStore, ServicesShareTranslationsThroughIt) {
  testing::TempDir dir;
  const std::string path = dir.file("t.db");
  runtime::TranslateRequest first;
  first.CurrentText = "Hello.";
  first.ContextLines = {"Before."};
  runtime::TranslateRequest second = first;
  second.CurrentText = "Goodbye.";
  {
    auto translator = std::make_shared<CountingTranslator>();
    auto service =
        session::Service::NewService(translator, runtime::DefaultProfile(), open_store(path));
    ASSERT_TRUE(service->Translate(Context::background(), first));
    ASSERT_TRUE(service->Translate(Context::background(), second));
    EXPECT_EQ(translator->calls, 2);
  }
  auto translator = std::make_shared<CountingTranslator>();
  auto service =
      session::Service::NewService(translator, runtime::DefaultProfile(), open_store(path));
  auto cached = service->translate_cached(runtime::TranslateRequest(first));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Translation, "[Hello.]");
  EXPECT_EQ(cached->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(cached->Model, "model-a");
  auto translated = service->Translate(Context::background(), runtime::TranslateRequest(second));
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->Translation, "[Goodbye.]");
  EXPECT_EQ(translated->Cache, runtime::CacheUse::hit);
  // Another context line is another translation.
  runtime::TranslateRequest other = first;
  other.ContextLines = {"Something else."};
  EXPECT_FALSE(service->translate_cached(other));
  EXPECT_EQ(service->Translate(Context::background(), other)->Cache, runtime::CacheUse::miss);
  EXPECT_EQ(translator->calls, 1);
}

}  // namespace
}  // namespace kestrova::translations
