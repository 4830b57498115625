#include "session/service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "runtime/llama_client.hpp"
#include "scripted_server.hpp"

namespace kestrova::session {
namespace {

using namespace std::chrono_literals;
using runtime::HealthRecord;

// A translator whose answers the test controls: requests whose text is in `gated`
// wait for `release` (or their context's end); "fail" fails.
class ScriptedTranslator : public Translator {
 public:
  HealthRecord Health(const Context&) override {
    HealthRecord h;
    h.OK = true;
    h.Profile = "scripted";
    return h;
  }
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& r) override {
    ++calls;
    entered.set();
    {
      std::lock_guard lock(mu);
      ++running;
    }
    running_changed.notify_all();
    if (gated.contains(r.CurrentText)) {
      if (wait_any({release, ctx.done_event()}) != 0) {
        return fail(*ctx.err());
      }
    }
    if (r.CurrentText == "fail") {
      return fail(runtime::err_backend_error());
    }
    return TranslateResult{"[" + r.CurrentText + "]", runtime::CacheUse::none, true, "model"};
  }
  void PrefillNext(const TranslateRequest& r) override {
    std::lock_guard lock(mu);
    prefilled.push_back(r.CurrentText);
  }
  std::vector<std::string> prefills() {
    std::lock_guard lock(mu);
    return prefilled;
  }
  // Waits until `n` calls have started (within five seconds).
  bool started(int n) {
    std::unique_lock lock(mu);
    return running_changed.wait_for(lock, 5s, [&] { return running >= n; });
  }

  std::atomic<int> calls{0};
  std::set<std::string> gated;
  Event entered;
  Event release;
  std::mutex mu;
  std::vector<std::string> prefilled;
  int running = 0;  // calls started (under mu)
  std::condition_variable running_changed;
};

TranslateRequest cue(std::string text, std::string session = "", std::string id = "",
                     std::int64_t sequence = 0) {
  TranslateRequest r;
  r.SessionID = std::move(session);
  r.CueID = std::move(id);
  r.CueSequence = sequence;
  r.CurrentText = std::move(text);
  r.ContextLimit = 1;
  r.SourceLanguage = "en";
  r.TargetLanguage = "zh-Hant";
  return r;
}

TranslateRequest ahead(std::string text, std::string session = "", std::string id = "",
                       std::int64_t sequence = 0) {
  TranslateRequest r = cue(std::move(text), std::move(session), std::move(id), sequence);
  r.ahead = true;
  return r;
}

struct Fixture {
  std::shared_ptr<ScriptedTranslator> backend = std::make_shared<ScriptedTranslator>();
  std::shared_ptr<Service> service = Service::NewService(backend, runtime::DefaultProfile());
  Result<TranslateResult> translate(const TranslateRequest& r,
                                    Context ctx = Context::background()) {
    return service->Translate(ctx, r);
  }
};

TEST(SessionService, RepeatedCueIsACacheHit) {
  Fixture f;
  auto first = f.translate(cue("Hello."));
  auto second = f.translate(cue("Hello.", "other-session", "x", 9));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Cache, runtime::CacheUse::miss);
  EXPECT_FALSE(first->Superseded);  // the wrapped translator's flag is reset
  EXPECT_EQ(second->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(second->Translation, "[Hello.]");
  EXPECT_EQ(f.backend->calls.load(), 1);
  EXPECT_EQ(f.service->Health(Context::background()).Profile, "scripted");
}

TEST(SessionService, CacheKeyCoversExactlyTheFieldsThatDecideATranslation) {
  Fixture f;
  TranslateRequest base = cue("Hello.");
  base.ContextLines = {"a", "b"};
  const std::string key = f.service->cacheKey(base).value();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto with = [&](auto change) {
    TranslateRequest r = base;
    change(r);
    return f.service->cacheKey(r).value();
  };
  EXPECT_EQ(with([](TranslateRequest& r) { r.ContextLimit = 7; }), key);
  EXPECT_EQ(with([](TranslateRequest& r) { r.SourceLanguage = "fr"; }), key);
  EXPECT_EQ(with([](TranslateRequest& r) {
              r.SessionID = "s";
              r.CueID = "c";
              r.CueSequence = 4;
            }),
            key);
  EXPECT_NE(with([](TranslateRequest& r) { r.TargetLanguage = "ja"; }), key);
  EXPECT_NE(with([](TranslateRequest& r) { r.ContextLines[1] = "c"; }), key);
  EXPECT_NE(with([](TranslateRequest& r) { r.ContextLines = {"a\"", "b"}; }), key);
  EXPECT_NE(with([](TranslateRequest& r) { r.ContextLines = {"a", "b", ""}; }), key);
  // Neighbouring fields do not run together.
  EXPECT_NE(with([](TranslateRequest& r) { r.ContextLines = {"ab"}; }), key);
  EXPECT_NE(with([](TranslateRequest& r) { r.ContextLines = {"a", "", "b"}; }), key);
  EXPECT_NE(with([](TranslateRequest& r) {
              r.CurrentText = "Hello.a";
              r.ContextLines = {"b"};
            }),
            key);
  EXPECT_NE(with([](TranslateRequest& r) { r.CurrentText = "Hello"; }), key);
  // The key is computed once per request and service: a request that was looked up is
  // not hashed again, a copy (which may change) is, and so is the request for another
  // service.
  auto memo_of = [&](const TranslateRequest& r) -> std::optional<std::string> {
    const std::string* known = r.memo.get(f.service->memo_owner());
    return known != nullptr ? std::optional<std::string>(*known) : std::nullopt;
  };
  EXPECT_EQ(memo_of(base), key);
  TranslateRequest copied = base;
  EXPECT_EQ(memo_of(copied), std::nullopt);
  // What decides a translation besides the request: the model, its version, the prompt
  // and how much is generated; what does not (where the file is) leaves the key alone.
  struct ProfileCase {
    const char* what;
    std::function<void(runtime::Profile&)> change;
    bool same;
  };
  const ProfileCase profiles[] = {
      {"tokens generated", [](runtime::Profile& p) { p.NPredict = 32; }, false},
      {"model", [](runtime::Profile& p) { p.ModelID = "another"; }, false},
      {"model version", [](runtime::Profile& p) { p.ModelVersion = "2099.1"; }, false},
      {"prompt format",
       [](runtime::Profile& p) { p.PromptTemplate = model::PromptFormat::chat_v1; }, false},
      {"file path", [](runtime::Profile& p) { p.ModelPath = "/elsewhere/m.gguf"; }, true},
  };
  for (const ProfileCase& c : profiles) {
    runtime::Profile other = runtime::DefaultProfile();
    c.change(other);
    EXPECT_EQ(Service::NewService(f.backend, other)->cacheKey(base).value() == key, c.same)
        << c.what;
  }
}

// Sets `joined` when a caller starts waiting for a shared call.
void watch_joins(Fixture& f, Event joined) {
  f.service->observe_shared_calls([joined](Service::SharedCallEvent e) {
    if (e == Service::SharedCallEvent::joined) {
      joined.set();
    }
  });
}

TEST(SessionService, IdenticalConcurrentRequestsShareOneCall) {
  Fixture f;
  f.backend->gated = {"Hello."};
  Event joined;
  watch_joins(f, joined);
  auto starter = std::async(std::launch::async, [&] { return f.translate(cue("Hello.")); });
  ASSERT_TRUE(f.backend->entered.wait_for(5s));
  auto waiter = std::async(std::launch::async, [&] { return f.translate(cue("Hello.")); });
  ASSERT_TRUE(joined.wait_for(5s));
  f.backend->release.set();
  auto a = starter.get();
  auto b = waiter.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.backend->calls.load(), 1);
  EXPECT_EQ(a->Cache, runtime::CacheUse::miss);
  EXPECT_EQ(b->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(a->Translation, b->Translation);
  // Every successful current answer warms the next cue, the shared one included.
  EXPECT_EQ(f.backend->prefills().size(), 2u);
}

// A whole file's cues ask for no warm-up: their next cues are in flight already.
TEST(SessionService, ARequestThatAsksForNoWarmUpGetsNone) {
  Fixture f;
  TranslateRequest request = cue("line a");
  request.warm_next = false;
  ASSERT_TRUE(f.translate(request));
  ASSERT_TRUE(f.translate(request));  // a hit
  EXPECT_TRUE(f.backend->prefills().empty());
  ASSERT_TRUE(f.translate(cue("line a")));
  EXPECT_EQ(f.backend->prefills().size(), 1u);
}

TEST(SessionService, ResultOfASupersededCueIsFlaggedCachedAndNotPrefilled) {
  Fixture f;
  f.backend->gated = {"line a"};
  auto a = std::async(std::launch::async, [&] { return f.translate(cue("line a", "s", "a", 1)); });
  ASSERT_TRUE(f.backend->entered.wait_for(5s));
  auto b = f.translate(cue("line b", "s", "b", 2));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Superseded);
  f.backend->release.set();
  auto late = a.get();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Superseded);
  EXPECT_EQ(late->Cache, runtime::CacheUse::miss);
  EXPECT_EQ(f.backend->prefills(), (std::vector<std::string>{"line b"}));
  // Asked again with its old sequence: from the cache, still superseded (b stays latest).
  auto again = f.translate(cue("line a", "s", "a", 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Cache, runtime::CacheUse::hit);
  EXPECT_TRUE(again->Superseded);
  EXPECT_EQ(f.backend->calls.load(), 2);
}

TEST(SessionService, LatestCueRules) {
  Fixture f;
  ASSERT_TRUE(f.translate(cue("five", "s", "c5", 5)));
  // An older sequence does not become latest: its own answer is superseded at once.
  auto older = f.translate(cue("three", "s", "c3", 3));
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->Superseded);
  // Sequence 0 always becomes latest.
  auto zero = f.translate(cue("zero", "s", "c0", 0));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->Superseded);
  // After a stored 0, any sequence becomes latest.
  auto two = f.translate(cue("two", "s", "c2", 2));
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->Superseded);
  // Requests without a session or cue ID neither change the latest cue nor are flagged.
  auto anonymous = f.translate(cue("anon", "s", "", 100));
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->Superseded);
  auto no_session = f.translate(cue("nosession", "", "c9", 100));
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(no_session->Superseded);
  auto still_latest = f.translate(cue("two", "s", "c2", 2));
  ASSERT_TRUE(still_latest);
  EXPECT_FALSE(still_latest->Superseded);
  // Sessions are independent.
  auto other = f.translate(cue("three", "t", "c3", 3));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Superseded);
}

TEST(SessionService, CacheAndSessionsForgetTheLeastRecentlyUsedPastTheirBounds) {
  Fixture f;
  // Results: c0 and c1, then c0 used again, so c1 is the least recent when the cache
  // overflows by one.
  ASSERT_TRUE(f.translate(cue("c0")));
  ASSERT_TRUE(f.translate(cue("c1")));
  ASSERT_TRUE(f.translate(cue("c0")));
  for (std::size_t i = 2; i <= Service::kMaxCachedResults; ++i) {
    ASSERT_TRUE(f.translate(cue("c" + std::to_string(i))));
  }
  const int calls = f.backend->calls.load();
  EXPECT_EQ(calls, static_cast<int>(Service::kMaxCachedResults) + 1);
  auto kept = f.translate(cue("c0"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(f.backend->calls.load(), calls);
  auto evicted = f.translate(cue("c1"));  // translated again, with the same answer
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->Translation, "[c1]");
  EXPECT_EQ(f.backend->calls.load(), calls + 1);

  // Sessions: "old" and "kept" are at cue 10, "kept" is used again, then enough other
  // sessions arrive to push "old" out. A cue just below 10 is stale only where the
  // session is still known.
  ASSERT_TRUE(f.translate(cue("s10", "old", "a", 10)));
  ASSERT_TRUE(f.translate(cue("s10", "kept", "a", 10)));
  for (std::size_t i = 0; i + 1 < Service::kMaxSessions; ++i) {
    if (i == 0) {
      ASSERT_TRUE(f.translate(cue("s11", "kept", "b", 11)));
    }
    ASSERT_TRUE(f.translate(cue("x", "other" + std::to_string(i), "a", 1)));
  }
  auto known = f.translate(cue("s9", "kept", "c", 9));
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->Superseded);
  auto forgotten = f.translate(cue("s9", "old", "c", 9));
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(forgotten->Superseded);
}

// Look-ahead answers go in as the least recently used: they are the first to go when
// the viewer's lines need room, never those lines.
TEST(SessionService, LookAheadAnswersGoFirstWhenTheCacheIsFull) {
  Fixture f;
  for (std::size_t i = 0; i < Service::kMaxCachedResults; ++i) {
    ASSERT_TRUE(f.translate(cue("seen" + std::to_string(i))));
  }
  TranslateRequest ahead = cue("ahead");
  ahead.ahead = true;
  ASSERT_TRUE(f.translate(ahead));
  ASSERT_TRUE(f.translate(cue("seen next")));  // needs room: the look-ahead answer goes
  const int calls = f.backend->calls.load();
  auto older = f.translate(cue("seen1"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(f.backend->calls.load(), calls);
  ASSERT_TRUE(f.translate(ahead));
  EXPECT_EQ(f.backend->calls.load(), calls + 1) << "the look-ahead answer was kept instead";
}

TEST(SessionService, FailuresAreSharedButNotCached) {
  Fixture f;
  f.backend->gated = {"fail"};
  Event joined;
  watch_joins(f, joined);
  auto starter = std::async(std::launch::async, [&] { return f.translate(cue("fail")); });
  ASSERT_TRUE(f.backend->entered.wait_for(5s));
  auto waiter = std::async(std::launch::async, [&] { return f.translate(cue("fail")); });
  ASSERT_TRUE(joined.wait_for(5s));
  f.backend->release.set();
  auto a = starter.get();
  auto b = waiter.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().code(), "backend_error");
  EXPECT_EQ(b.error().code(), "backend_error");
  EXPECT_EQ(f.backend->calls.load(), 1);
  ASSERT_FALSE(f.translate(cue("fail")));
  EXPECT_EQ(f.backend->calls.load(), 2);
  EXPECT_TRUE(f.backend->prefills().empty());
}

// An answer longer than any subtitle line is an error, never cached or stored.
TEST(SessionService, AnAnswerLongerThanAnyLineIsRefusedAndNotCached) {
  Fixture f;
  const std::string long_line(runtime::kMaxTranslationBytes, 'x');  // answered with 2 more
  auto first = f.translate(cue(long_line));
  ASSERT_FALSE(first);
  const Error* coded = first.error().find(ErrorKind::coded);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code(), "translation_too_large");
  ASSERT_FALSE(f.translate(cue(long_line)));
  EXPECT_EQ(f.backend->calls.load(), 2);
}

TEST(SessionService, WaiterWhoseDeadlinePassesLeavesTheCallRunning) {
  Fixture f;
  f.backend->gated = {"slow"};
  auto starter = std::async(std::launch::async, [&] { return f.translate(cue("slow")); });
  ASSERT_TRUE(f.backend->entered.wait_for(5s));
  auto start = Clock::now();
  auto waiter = f.translate(cue("slow"), Context::background().with_timeout(50ms));
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(waiter.error().is(ErrorKind::deadline_exceeded));
  EXPECT_EQ(runtime::ErrorCode(waiter.error()), "request_timeout");
  EXPECT_LT(Clock::now() - start, 2s);
  f.backend->release.set();
  auto a = starter.get();
  ASSERT_TRUE(a);
  auto cached = f.translate(cue("slow"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(f.backend->calls.load(), 1);
}

TEST(SessionService, StarterLeavingDoesNotFailTheOthers) {
  Fixture f;
  f.backend->gated = {"slow"};
  Event joined, left;
  f.service->observe_shared_calls([&](Service::SharedCallEvent e) {
    (e == Service::SharedCallEvent::joined ? joined : left).set();
  });
  Context starter_ctx = Context::background().with_cancel();
  auto starter =
      std::async(std::launch::async, [&] { return f.translate(cue("slow"), starter_ctx); });
  ASSERT_TRUE(f.backend->entered.wait_for(5s));
  auto waiter = std::async(std::launch::async, [&] {
    return f.translate(cue("slow"), Context::background().with_timeout(1h));
  });
  ASSERT_TRUE(joined.wait_for(5s));
  starter_ctx.cancel();
  ASSERT_TRUE(left.wait_for(5s));
  f.backend->release.set();
  auto a = starter.get();
  auto b = waiter.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(ErrorKind::canceled));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Translation, "[slow]");
  EXPECT_EQ(b->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(f.backend->calls.load(), 1);
  auto cached = f.translate(cue("slow"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Cache, runtime::CacheUse::hit);
}

// Callers who leave get their error at once; a call they leave behind that runs goes
// on to fill the cache while there is room for it (kept_calls); one past the room, or
// one still waiting for its turn, is cancelled. (Look-ahead cues: they run in the
// gate's places for background work, as many as there is room to keep.)
TEST(SessionService, CallsEveryCallerLeftRunOnWhileThereIsRoomAndAreCancelledPastIt) {
  Fixture f;
  const std::size_t room = f.service->kept_calls();
  ASSERT_GE(room, 1u);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i <= room; ++i) {
    texts.push_back("slow " + std::to_string(i));
  }
  f.backend->gated = {texts.begin(), texts.end()};
  std::mutex mu;
  std::map<Service::SharedCallEvent, int> events;
  Event all_ended;
  f.service->observe_shared_calls([&](Service::SharedCallEvent e) {
    std::lock_guard lock(mu);
    ++events[e];
    if (events[Service::SharedCallEvent::kept] + events[Service::SharedCallEvent::given_up] ==
        static_cast<int>(room) + 1) {
      all_ended.set();
    }
  });
  std::vector<Context> callers;
  std::vector<std::future<Result<TranslateResult>>> pending;
  for (const std::string& text : texts) {
    callers.push_back(Context::background().with_cancel());
    pending.push_back(std::async(std::launch::async, [&f, text, caller = callers.back()] {
      return f.translate(ahead(text), caller);
    }));
  }
  // `room` run; the last waits for a place.
  ASSERT_TRUE(f.backend->started(static_cast<int>(room)));
  for (std::size_t i = 0; i < callers.size(); ++i) {
    callers[i].cancel();
    auto gone = pending[i].get();
    ASSERT_FALSE(gone);
    EXPECT_EQ(runtime::ErrorCode(gone.error()), "request_canceled");
  }
  f.backend->release.set();
  ASSERT_TRUE(all_ended.wait_for(5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events[Service::SharedCallEvent::kept], static_cast<int>(room));
    EXPECT_EQ(events[Service::SharedCallEvent::given_up], 1);
  }
  EXPECT_EQ(f.backend->calls.load(), static_cast<int>(room)) << "the waiting one never ran";
  std::size_t hits = 0;
  for (const std::string& text : texts) {
    auto again = f.translate(ahead(text));
    ASSERT_TRUE(again) << again.error().message();
    hits += again->Cache == runtime::CacheUse::hit ? 1 : 0;
  }
  EXPECT_EQ(hits, room);
  EXPECT_EQ(f.backend->calls.load(), static_cast<int>(room) + 1);
}

// A caller's deadline ends its wait on time, not the call: the server's late answer
// is cached and stored, and the next identical request is answered at once. Against a
// stand-in server that answers after the caller's deadline.
TEST(SessionService, AnAnswerThatComesAfterTheCallersDeadlineIsKept) {
  Event answer;
  testing::ScriptedServer server([&](const testing::ScriptedRequest& r) {
    if (r.path != "/completion") {
      return testing::ScriptedResponse{200, R"({"status":"ok"})"};
    }
    answer.wait_for(10s);
    return testing::ScriptedResponse{200, R"({"content":"來得晚"})"};
  });
  auto client = runtime::LlamaClient::NewLlamaClient(server.url(), runtime::ServerOwner::outside,
                                                     runtime::DefaultProfile());
  auto service = Service::NewService(client, runtime::DefaultProfile());
  Event kept;
  service->observe_shared_calls([&](Service::SharedCallEvent e) {
    if (e == Service::SharedCallEvent::kept) {
      kept.set();
    }
  });
  const auto started = Clock::now();
  auto late = service->Translate(Context::background().with_timeout(200ms), cue("Too late."));
  ASSERT_FALSE(late);
  EXPECT_EQ(runtime::ErrorCode(late.error()), "request_timeout");
  EXPECT_LT(Clock::now() - started, 5s);
  answer.set();
  ASSERT_TRUE(kept.wait_for(10s));
  auto again = service->Translate(Context::background().with_timeout(200ms), cue("Too late."));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Cache, runtime::CacheUse::hit);
  EXPECT_EQ(again->Translation, "來得晚");
  std::size_t completions = 0;
  for (const auto& request : server.requests()) {
    completions += request.path == "/completion" ? 1 : 0;
  }
  EXPECT_EQ(completions, 1u);
}

TEST(SessionService, GoingBackInATrackMakesTheEarlierCueLatest) {
  Fixture f;
  ASSERT_TRUE(f.translate(cue("hundred", "s", "c100", 100)));
  // Neighbours arriving out of order stay superseded...
  for (std::int64_t sequence : {99, 96}) {
    auto late = f.translate(
        cue("late " + std::to_string(sequence), "s", "c" + std::to_string(sequence), sequence));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->Superseded) << sequence;
  }
  // ...but a cue further back is where the viewer went: it and its followers are current.
  for (std::int64_t sequence : {10, 11, 12}) {
    auto back = f.translate(
        cue("back " + std::to_string(sequence), "s", "c" + std::to_string(sequence), sequence));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->Superseded) << sequence;
  }
  EXPECT_EQ(f.backend->prefills(),
            (std::vector<std::string>{"hundred", "back 10", "back 11", "back 12"}));
}

// The front doors answer cached cues through translate_cached without waiting: after a
// rewind those answers must move the session's latest cue as Translate does, or every
// cue already seen would come back superseded.
TEST(SessionService, CachedAnswersAfterARewindAreCurrentAndMoveTheLatestCue) {
  Fixture f;
  for (std::int64_t sequence = 1; sequence <= 20; ++sequence) {
    ASSERT_TRUE(f.translate(
        cue("line " + std::to_string(sequence), "s", "c" + std::to_string(sequence), sequence)));
  }
  for (std::int64_t sequence : {2, 3}) {
    auto hit = f.service->translate_cached(
        cue("line " + std::to_string(sequence), "s", "c" + std::to_string(sequence), sequence));
    ASSERT_TRUE(hit) << sequence;
    EXPECT_EQ(hit->Cache, runtime::CacheUse::hit);
    EXPECT_FALSE(hit->Superseded) << sequence;
  }
  // Cue 3 is now the latest: an answer for cue 20 that arrives now is the late one.
  auto old = f.service->translate_cached(cue("line 20", "s", "c20", 20));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Superseded) << "20 is past 3, so it is the newest position";
  auto late = f.service->translate_cached(cue("line 19", "s", "c19", 19));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Superseded) << "19 arrived after 20";
  // A miss answers nothing and changes nothing.
  EXPECT_FALSE(f.service->translate_cached(cue("never seen", "s", "c99", 99)));
  auto after_miss = f.service->translate_cached(cue("line 20", "s", "c20", 20));
  ASSERT_TRUE(after_miss);
  EXPECT_FALSE(after_miss->Superseded);
}

TEST(SessionService, ManyConcurrentCallersOfFewCues) {
  Fixture f;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = f.translate(cue("cue " + std::to_string(i % 10), "s" + std::to_string(t),
                                 "c" + std::to_string(i), i));
        if (r && r->Translation == "[cue " + std::to_string(i % 10) + "]") {
          ++ok;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_LE(f.backend->calls.load(), 40);
}

// A translator that logs when each call starts and how it ends, and holds the texts
// the test gates until they are released (or their context ends).
class LoggingTranslator : public Translator {
 public:
  HealthRecord Health(const Context&) override { return {}; }
  Result<TranslateResult> Translate(const Context& ctx, const TranslateRequest& r) override {
    Event release;
    {
      std::lock_guard lock(mu);
      log.push_back("start " + r.CurrentText);
      started[r.CurrentText].set();
      release = gates[r.CurrentText];
    }
    // The context's end first: a call cut short and released at about the same time
    // was cut short.
    if (wait_any({ctx.done_event(), release}) == 0) {
      std::lock_guard lock(mu);
      log.push_back("cut " + r.CurrentText);
      return fail(*ctx.err());
    }
    std::lock_guard lock(mu);
    log.push_back("end " + r.CurrentText);
    return TranslateResult{"[" + r.CurrentText + "]", runtime::CacheUse::none, false, "model"};
  }
  void PrefillNext(const TranslateRequest& r) override {
    std::lock_guard lock(mu);
    log.push_back("prefill " + r.CurrentText);
  }
  // The event set when a call of the text starts (made on first use).
  Event started_event(const std::string& text) {
    std::lock_guard lock(mu);
    return started[text];
  }
  void release(const std::string& text) {
    std::lock_guard lock(mu);
    gates[text].set();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, Event> started;
  std::map<std::string, Event> gates;
};

// A current cue never waits behind look-ahead work: a running look-ahead call is cut
// short when a current cue arrives and runs again when the current cues are done;
// a look-ahead call waits while a current one runs.
TEST(SessionService, CurrentCuesGoFirstAndCutLookAheadShort) {
  auto backend = std::make_shared<LoggingTranslator>();
  auto service = Service::NewService(backend, runtime::DefaultProfile());
  backend->release("current");
  auto later = std::async(std::launch::async, [&] {
    return service->Translate(Context::background(), ahead("later"));
  });
  ASSERT_TRUE(backend->started_event("later").wait_for(5s));
  auto now = service->Translate(Context::background(), cue("current"));
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->Translation, "[current]");
  backend->release("later");
  auto done = later.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Translation, "[later]");
  // (The warm-up of the next cue is asked for after the answer, on its own thread.)
  auto calls = [](std::vector<std::string> log) {
    std::erase_if(log, [](const std::string& entry) { return entry.starts_with("prefill"); });
    return log;
  };
  // The look-ahead call was cut short when the current one started (the two threads
  // log in either order), and ran again after the current one ended.
  const std::vector<std::string> log = calls(backend->entries());
  auto at = [&log](const std::string& entry, int nth = 1) {
    int seen = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i] == entry && ++seen == nth) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  EXPECT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(at("start later"), 0) << ::testing::PrintToString(log);
  EXPECT_GT(at("cut later"), 0) << ::testing::PrintToString(log);
  EXPECT_GT(at("end current"), at("start current")) << ::testing::PrintToString(log);
  EXPECT_GT(at("start later", 2), at("end current")) << ::testing::PrintToString(log);
  EXPECT_GT(at("start later", 2), at("cut later")) << ::testing::PrintToString(log);
  EXPECT_EQ(log.back(), "end later") << ::testing::PrintToString(log);

  // While a current call runs, a look-ahead call does not start.
  auto backend2 = std::make_shared<LoggingTranslator>();
  auto service2 = Service::NewService(backend2, runtime::DefaultProfile());
  backend2->release("ahead");
  auto running = std::async(std::launch::async, [&] {
    return service2->Translate(Context::background(), cue("slow current"));
  });
  ASSERT_TRUE(backend2->started_event("slow current").wait_for(5s));
  auto waiting = std::async(std::launch::async, [&] {
    return service2->Translate(Context::background(), ahead("ahead"));
  });
  EXPECT_FALSE(backend2->started_event("ahead").wait_for(200ms));
  backend2->release("slow current");
  ASSERT_TRUE(running.get());
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(calls(backend2->entries()),
            (std::vector<std::string>{"start slow current", "end slow current", "start ahead",
                                      "end ahead"}));
}

// A current cue identical to a look-ahead call waiting for its turn joins it, and the
// call runs at once; a look-ahead answer never moves the latest cue nor is flagged.
TEST(SessionService, LookAheadJoinedByItsCurrentCueRunsAtOnceAndNeverSupersedes) {
  auto backend = std::make_shared<LoggingTranslator>();
  auto service = Service::NewService(backend, runtime::DefaultProfile());
  backend->release("two");
  backend->release("three");
  auto blocking = std::async(std::launch::async, [&] {
    return service->Translate(Context::background(), cue("one", "s", "1", 1));
  });
  ASSERT_TRUE(backend->started_event("one").wait_for(5s));
  auto two_ahead = std::async(std::launch::async, [&] {
    return service->Translate(Context::background(), ahead("two", "s", "2", 2));
  });
  EXPECT_FALSE(backend->started_event("two").wait_for(100ms)) << "waits for the current cue";
  // The viewer reaches cue 2 while cue 1 still runs: it joins the look-ahead call.
  auto two_now = service->Translate(Context::background(), cue("two", "s", "2", 2));
  ASSERT_TRUE(two_now) << two_now.error().message();
  EXPECT_EQ(two_now->Translation, "[two]");
  EXPECT_FALSE(two_now->Superseded);
  ASSERT_TRUE(two_ahead.get());
  backend->release("one");
  auto one = blocking.get();
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->Superseded) << "cue 2 was asked for as current since";

  // Look-ahead of cue 3 after cue 2 is current: never superseded, and cue 2 stays the
  // latest (a current answer to cue 2 is not flagged).
  auto three = service->Translate(Context::background(), ahead("three", "s", "3", 3));
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->Superseded);
  auto two_again = service->translate_cached(cue("two", "s", "2", 2));
  ASSERT_TRUE(two_again);
  EXPECT_FALSE(two_again->Superseded);
  auto three_cached = service->translate_cached(ahead("three", "s", "3", 3));
  ASSERT_TRUE(three_cached);
  EXPECT_EQ(three_cached->Cache, runtime::CacheUse::hit);
  const auto log = backend->entries();
  EXPECT_EQ(std::count(log.begin(), log.end(), "prefill three"), 0) << "no warm-up for look-ahead";
  EXPECT_EQ(std::count(log.begin(), log.end(), "start two"), 1) << "one call for both";
}

// A current cue that joins a look-ahead call makes it current only while it waits: when
// its line ends and it leaves, the call is look-ahead work again, which the next
// current cue may cut short (and which still runs to its end afterwards).
TEST(SessionService, APromotedCallDropsBackWhenItsCurrentCallerLeaves) {
  auto backend = std::make_shared<LoggingTranslator>();
  auto service = Service::NewService(backend, runtime::DefaultProfile());
  backend->release("next line");
  Event joined_call;
  service->observe_shared_calls([joined_call](Service::SharedCallEvent e) {
    if (e == Service::SharedCallEvent::joined) {
      joined_call.set();
    }
  });
  auto asked_ahead = std::async(std::launch::async, [&] {
    return service->Translate(Context::background(), ahead("ahead line"));
  });
  ASSERT_TRUE(backend->started_event("ahead line").wait_for(5s));
  Context viewer = Context::background().with_cancel();
  auto joined =
      std::async(std::launch::async, [&] { return service->Translate(viewer, cue("ahead line")); });
  ASSERT_TRUE(joined_call.wait_for(5s));
  EXPECT_EQ(service->gate().current_calls(), 1) << "promoted";
  viewer.cancel();  // the line ended before its answer came
  ASSERT_FALSE(joined.get());
  EXPECT_EQ(service->gate().current_calls(), 0);
  auto next = service->Translate(Context::background(), cue("next line"));
  ASSERT_TRUE(next) << next.error().message();
  backend->release("ahead line");
  ASSERT_TRUE(asked_ahead.get());
  const auto log = backend->entries();
  EXPECT_EQ(std::count(log.begin(), log.end(), "cut ahead line"), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), "end ahead line"), 1)
      << ::testing::PrintToString(log);
}

TEST(LruMap, LeastRecentPutsGoFirst) {
  LruMap<int, int> map(3);
  map.put(1, 1);
  map.put(2, 2);
  map.put_least_recent(3, 3);  // 2, 1, 3 from most recent
  map.put(4, 4);               // evicts 3, the look-ahead one
  EXPECT_EQ(map.find(3), nullptr);
  ASSERT_NE(map.find(1), nullptr);
  map.put_least_recent(5, 5);  // full: evicts the least recent (2), comes in last
  EXPECT_EQ(map.find(2), nullptr);
  map.put_least_recent(1, 10);  // present: value set, place kept
  EXPECT_EQ(*map.find(1), 10);
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
}  // namespace kestrova::session
