#include "nativehost/host.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "session/front_door.hpp"
#include "util/json.hpp"
#include "util/worker_pool.hpp"

namespace kestrova::nativehost {

using namespace std::chrono_literals;

Response errorResponse(const std::string& id, const std::string& type, const std::string& code,
                       const std::string& message) {
  return Response{id, type + ".error", false, std::nullopt, nativehost::Error{code, message}, ""};
}

Response codedErrorResponse(const std::string& id, const std::string& type,
                            const kestrova::Error& error) {
  runtime::FailureDescription failure = runtime::describe(error);
  // The native host reports every time limit under one code.
  if (failure.HTTPStatus == 408 && !error.is(ErrorKind::canceled)) {
    failure.Code = "request_timeout";
  }
  return errorResponse(id, type, failure.Code, failure.Message);
}

namespace {

Response success(const std::string& id, const std::string& type, std::string payload) {
  return Response{id, type + ".result", true, std::move(payload), std::nullopt, ""};
}

// Decodes a model message's payload into its request object ({"channel": string});
// fails for an absent payload or one of another shape.
Result<std::string> decode_channel_request(const std::optional<Json>& payload) {
  if (!payload) {
    return fail("missing payload");
  }
  if (payload->is_null()) {
    return std::string();
  }
  if (!payload->is_object()) {
    return fail("payload is not an object");
  }
  const Json* channel = find_member(*payload, "channel");
  if (channel == nullptr || channel->is_null()) {
    return std::string();
  }
  if (!channel->is_string()) {
    return fail("channel is not a string");
  }
  return channel->get<std::string>();
}

// A translate message's answer: the result, or its coded failure.
Response translate_response(const std::string& id, const std::string& type,
                            const Result<runtime::TranslateResult>& result) {
  if (!result) {
    return codedErrorResponse(id, type, result.error());
  }
  JsonWriter out;
  runtime::write_json(out, *result);
  return success(id, type, out.take());
}

std::string channel_result(const std::string& channel, std::optional<bool> restart_required) {
  JsonWriter out;
  out.begin_object().field("channel", channel);
  if (restart_required) {
    out.field("restartRequired", *restart_required);
  }
  out.end_object();
  return out.take();
}

}  // namespace

Result<std::string> modelChannelFromMessage(const std::optional<Json>& payload) {
  auto channel = decode_channel_request(payload);
  if (!channel || channel->empty()) {
    return fail("a model channel is required");
  }
  return channel;
}

std::shared_ptr<Host> Host::New(Config config, std::shared_ptr<runtime::Translator> translator,
                                std::shared_ptr<store::ModelOperations> models) {
  return std::shared_ptr<Host>(
      new Host(std::move(config), std::move(translator), std::move(models)));
}

Host::Host(Config config, std::shared_ptr<runtime::Translator> translator,
           std::shared_ptr<store::ModelOperations> models)
    : config_(std::move(config)), translator_(std::move(translator)), models_(std::move(models)) {
  if (config_.MaxFrameBytes == 0) {
    config_.MaxFrameBytes = 32768;
  }
  if (config_.MaxTextBytes < 1) {
    config_.MaxTextBytes = 4096;
  }
  if (config_.DefaultContextLines < 0) {
    config_.DefaultContextLines = 1;
  }
  if (config_.MaxConcurrentRequests < 1) {
    config_.MaxConcurrentRequests = 4;
  }
  if (config_.RequestTimeout <= 0ns) {
    config_.RequestTimeout = 10s;
  }
  if (config_.ahead_timeout <= 0ns) {
    config_.ahead_timeout = 60s;
  }
}

Response Host::Handle(const Context& ctx, const Message& message) {
  const std::string& type = message.Type;
  if (message.invalid) {
    return errorResponse(message.ID, type, "invalid_json", "Message must be valid JSON.");
  }
  if (message.Kind == MessageKind::health) {
    JsonWriter out;
    runtime::write_json(out, translator_->Health(ctx));
    return success(message.ID, type, out.take());
  }
  if (message.Kind == MessageKind::translate) {
    return handleTranslate(ctx, message);
  }
  if (auto answered = handle_model_message(ctx, message)) {
    return *answered;
  }
  return errorResponse(message.ID, type, "unsupported_message", "Unsupported native message type.");
}

std::optional<Response> Host::handle_now(Message& message) {
  const std::string& type = message.Type;
  if (message.invalid) {
    return errorResponse(message.ID, type, "invalid_json", "Message must be valid JSON.");
  }
  if (message.Kind != MessageKind::translate) {
    return std::nullopt;
  }
  if (!message.Payload || (!message.Payload->is_object() && !message.Payload->is_null())) {
    return std::nullopt;  // refused by handleTranslate, which says why
  }
  auto admitted = session::admit(*message.Payload, limits());
  if (!admitted) {
    return translate_response(message.ID, type, fail(admitted.error()));
  }
  if (auto now = session::answer_now(*translator_, *admitted, limits())) {
    return translate_response(message.ID, type, *now);
  }
  message.admitted = std::move(*admitted);
  return std::nullopt;
}

Response Host::handleTranslate(const Context& ctx, const Message& message) {
  const std::string& id = message.ID;
  const std::string& type = message.Type;
  if (!message.Payload) {
    return errorResponse(id, type, "invalid_request", "Missing payload.");
  }
  if (!message.Payload->is_object() && !message.Payload->is_null()) {
    return errorResponse(id, type, "invalid_json", "Payload must be valid JSON.");
  }
  if (message.admitted) {
    return translate_response(
        id, type, session::translate_admitted(ctx, *translator_, *message.admitted, limits()));
  }
  return translate_response(
      id, type, session::translate_at_front_door(ctx, *translator_, *message.Payload, limits()));
}

session::FrontDoorLimits Host::limits() const {
  return {.MaxTextBytes = config_.MaxTextBytes,
          .DefaultContextLines = config_.DefaultContextLines,
          .RequestTimeout = config_.RequestTimeout,
          .ahead_timeout = config_.ahead_timeout,
          .ModelID = config_.ModelID};
}

void write_json(JsonWriter& out, const store::ModelRecord& record) {
  out.begin_object()
      .field("channel", record.Channel)
      .field("name", record.Name)
      .field("id", record.ID)
      .field("version", record.Version)
      .field("sizeBytes", record.SizeBytes)
      .field("description", record.Description)
      .field("state", store::to_string(record.State))
      .field("selected", record.Selected)
      .field("downloadable", record.Downloadable)
      .field("canRemove", record.CanRemove)
      .field("user", record.user)
      .field("prompt", model::to_string(record.prompt))
      .end_object();
}

void write_json(JsonWriter& out, const store::LegacyFiles& files) {
  out.begin_object().field("files", files.Files).field("sizeBytes", files.SizeBytes).end_object();
}

namespace {

// How a model message names its channel.
enum class ChannelRule {
  none,      // it names none
  optional,  // a "channel" string or none ("" selects the default)
  required,  // a non-empty "channel" string
};

// Where a message runs. Model operations have places of their own, so that a download
// that takes minutes (or a request waiting for one) never takes a place a subtitle
// needs: one place for a download, one for the quick model operations. Cues asked for
// ahead of playback have places of their own too (a translate message's priority says
// so), so that they never hold a place a current cue needs (the session service also
// lets current cues go first at the translator).
enum class Lane { translation, ahead, model, download };

using ModelRun = Result<std::string> (*)(const Context& ctx, store::ModelOperations& models,
                                         const std::string& channel, const Config& config);

// What the host does with a kind of message: where it runs, and for a model operation
// how it is refused when there are no model operations, how it reads its channel, the
// code of its failures, and what it does (the answer's payload).
struct MessageRule {
  MessageKind kind;
  Lane lane;
  std::string_view unavailable_code = {};
  std::string_view unavailable_message = {};
  ChannelRule channel = ChannelRule::none;
  std::string_view failure_code = {};
  ModelRun run = nullptr;
};

Result<std::string> list_models(const Context&, store::ModelOperations& models, const std::string&,
                                const Config&) {
  auto listed = models.list();
  if (!listed) {
    return fail(listed.error());
  }
  JsonWriter out;
  out.begin_object();
  if (auto legacy = models.legacy()) {
    out.key("legacy");
    write_json(out, *legacy);
  }
  out.key("models").begin_array();
  for (const store::ModelRecord& record : *listed) {
    write_json(out, record);
  }
  out.end_array().end_object();
  return out.take();
}

Result<std::string> select_model(const Context&, store::ModelOperations& models,
                                 const std::string& channel, const Config& config) {
  auto changed = models.select(channel);
  if (!changed) {
    return fail(changed.error());
  }
  // The host keeps the model it loaded: another one takes a new host.
  bool restart = *changed || (!config.ModelChannel.empty() && config.ModelChannel != channel);
  return channel_result(channel, restart);
}

Result<std::string> download_model(const Context& ctx, store::ModelOperations& models,
                                   const std::string& channel, const Config&) {
  auto restart = models.download(ctx, channel);
  if (!restart) {
    return fail(restart.error());
  }
  return channel_result(channel, *restart);
}

Result<std::string> remove_model(const Context&, store::ModelOperations& models,
                                 const std::string& channel, const Config&) {
  if (auto removed = models.remove(channel); !removed) {
    return fail(removed.error());
  }
  return channel_result(channel, std::nullopt);
}

Result<std::string> prune_legacy_models(const Context&, store::ModelOperations& models,
                                        const std::string&, const Config&) {
  auto removed = models.prune_legacy();
  if (!removed) {
    return fail(removed.error());
  }
  JsonWriter out;
  out.begin_object().key("removed");
  write_json(out, *removed);
  out.end_object();
  return out.take();
}

constexpr std::string_view kUnavailable = "model_management_unavailable";

// Every message the host knows (a cancel is answered where it is read).
constexpr MessageRule kMessageRules[] = {
    {MessageKind::unknown, Lane::translation},
    {MessageKind::health, Lane::translation},
    {MessageKind::translate, Lane::translation},
    {MessageKind::cancel, Lane::translation},
    {MessageKind::list_models, Lane::model, kUnavailable, "Model management is unavailable.",
     ChannelRule::none, "model_list_failed", list_models},
    {MessageKind::select_model, Lane::model, "model_selection_unavailable",
     "Model selection is unavailable.", ChannelRule::optional, "invalid_model", select_model},
    {MessageKind::download_model, Lane::download, kUnavailable, "Model downloads are unavailable.",
     ChannelRule::required, "model_download_failed", download_model},
    {MessageKind::remove_model, Lane::model, kUnavailable, "Model removal is unavailable.",
     ChannelRule::required, "model_remove_failed", remove_model},
    {MessageKind::prune_legacy_models, Lane::model, kUnavailable, "Model cleanup is unavailable.",
     ChannelRule::none, "model_prune_failed", prune_legacy_models},
};

const MessageRule& rule_of(MessageKind kind) {
  for (const MessageRule& rule : kMessageRules) {
    if (rule.kind == kind) {
      return rule;
    }
  }
  return kMessageRules[0];
}

Lane lane_of(const Message& message) {
  if (message.admitted && message.admitted->request.ahead) {
    return Lane::ahead;
  }
  return rule_of(message.Kind).lane;
}

}  // namespace

std::optional<Response> Host::handle_model_message(const Context& ctx, const Message& message) {
  const std::string& id = message.ID;
  const std::string& type = message.Type;
  for (const MessageRule& kind : kMessageRules) {
    if (kind.kind != message.Kind || kind.run == nullptr) {
      continue;
    }
    if (!models_) {
      return errorResponse(id, type, std::string(kind.unavailable_code),
                           std::string(kind.unavailable_message));
    }
    std::string channel;
    if (kind.channel == ChannelRule::optional) {
      auto named = decode_channel_request(message.Payload);
      if (!named) {
        return errorResponse(id, type, "invalid_request", "A model channel is required.");
      }
      channel = std::move(*named);
    } else if (kind.channel == ChannelRule::required) {
      auto named = modelChannelFromMessage(message.Payload);
      if (!named) {
        return errorResponse(id, type, "invalid_request", named.error().message());
      }
      channel = std::move(*named);
    }
    auto payload = kind.run(ctx, *models_, channel, config_);
    if (!payload) {
      return errorResponse(id, type, std::string(kind.failure_code), payload.error().message());
    }
    return success(id, type, std::move(*payload));
  }
  return std::nullopt;
}

namespace {

// A read result with the time it was read: a translation's time limit starts then, not
// when a place becomes free.
struct ReadResult {
  Result<Message> message;
  Clock::time_point read_at;
};

// What the service loop waits on, shared with the reader thread and the handler
// threads.
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReadResult> pending;  // the one-place queue of read results
  bool reader_stop = false;
  std::optional<kestrova::Error> write_error;  // the one-place queue of write errors
  int running = 0;
  bool ctx_done = false;
  // When the reader last answered a message itself (steady clock, nanoseconds): the
  // loop counts it as activity without being woken for it.
  std::atomic<Clock::rep> answered_at{0};
};

// A lane's places, what a message is answered when they are all taken, and the time
// limit of its messages (0: none).
struct LaneRule {
  WorkerPool* pool;
  std::string_view busy_code;
  std::string_view busy_message;
  Duration limit;
};

// Look-ahead translations running at once, and waiting for a place.
constexpr std::size_t kAheadPlaces = 2;
constexpr std::size_t kAheadQueue = 8;

// The translations read and not yet answered, by message id, each with a context of
// its own that a "cancel" message ends. At most the handler places, the look-ahead
// places and queue, and the one read ahead are in it: the reader waits while the loop
// holds a read message.
class CancelableRequests {
 public:
  // Registers a translation; a second one with an id already registered is not
  // cancelable (the sender reused an id).
  Context add(const Context& serving, const std::string& id) {
    Context scope = serving.with_cancel();
    std::lock_guard lock(mu_);
    if (!entries_.try_emplace(id, Entry{scope, nullptr}).second) {
      return serving;
    }
    return scope;
  }
  // The context the translation runs under (`serving` when it is not registered).
  Context scope_of(const Context& serving, const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? serving : it->second.scope;
  }
  // What a cancel does besides ending the context: answer a translation still waiting
  // for a place (it would otherwise be answered only when it gets one).
  void on_cancel(const std::string& id, std::function<void()> action) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.on_cancel = std::move(action);
    }
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // Ends the translation's context; whether one was running or waiting.
  bool cancel(const std::string& id) {
    std::optional<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        return false;
      }
      entry = it->second;
    }
    entry->scope.cancel();
    if (entry->on_cancel) {
      entry->on_cancel();
    }
    return true;
  }

 private:
  struct Entry {
    Context scope;
    std::function<void()> on_cancel;  // may be null
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The answer to a "cancel" message: {"id": ID} names the translation; answered at once,
// and harmless when it is already answered ("canceled": false).
Response cancel_response(const Message& message, CancelableRequests& requests) {
  const Json* target = message.Payload && message.Payload->is_object()
                           ? find_member(*message.Payload, "id")
                           : nullptr;
  if (target == nullptr || !target->is_string()) {
    return errorResponse(message.ID, message.Type, "invalid_request",
                         "A cancel message names the request's id.");
  }
  const bool canceled = requests.cancel(target->get<std::string>());
  JsonWriter out;
  out.begin_object().field("canceled", canceled).end_object();
  return success(message.ID, message.Type, out.take());
}

// Reads frames and hands them to the service loop, one at a time; `answer_now`
// answers on this thread a message that has nothing to wait for (returns whether it
// did).
void read_loop(std::shared_ptr<LoopState> state, std::shared_ptr<InputStream> input,
               std::uint32_t limit, const std::function<bool(Message&)>& answer_now) {
  BufferedInput buffered(*input);
  while (true) {
    Result<Message> result = ReadMessage(buffered, limit);
    const Clock::time_point read_at = Clock::now();
    if (result && answer_now(*result)) {
      state->answered_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      continue;
    }
    bool failed = !result;
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return !state->pending || state->reader_stop; });
    if (state->reader_stop) {
      return;
    }
    state->pending = ReadResult{std::move(result), read_at};
    state->cv.notify_all();
    if (failed) {
      return;
    }
  }
}

}  // namespace

namespace {

// One run of Host::Serve: the reader thread hands messages to the loop, which gives
// each to its lane's places; handlers write their answers as they finish. The worker
// pools are the last members, so they are finished first when it ends.
class ServeLoop {
 public:
  ServeLoop(Host& host, const Context& ctx, OutputStream& output)
      : host_(host),
        config_(host.config()),
        ctx_(ctx),
        serving_(ctx.with_cancel()),
        state_(std::make_shared<LoopState>()),
        output_(output),
        on_end_(ctx.on_done([state = state_] {
          std::lock_guard lock(state->mu);
          state->ctx_done = true;
          state->cv.notify_all();
        })),
        idle_deadline_(Clock::now() + config_.IdleTimeout),
        handlers_(slots(), slots()),
        model_work_(1, 8),
        downloads_(1, 0),
        ahead_work_(kAheadPlaces, kAheadQueue),
        // Each lane: its places, the answer when they are all taken, and the time limit
        // of its messages (counted from the read: waiting for a place is part of it;
        // none for model operations, which their own contexts bound). Model operations
        // wait in a short queue of their own; a second download while one runs is
        // answered at once.
        lanes_{{
            {&handlers_, "internal_error", "Internal helper error.", config_.RequestTimeout},
            {&ahead_work_, "ahead_busy", "Too many cues asked for ahead; ask again later.",
             config_.ahead_timeout},
            {&model_work_, "model_busy", "Model operations are busy, please retry.", 0ns},
            {&downloads_, "model_download_running", "A model download is already running.", 0ns},
        }} {}

  Result<void> run(const std::shared_ptr<InputStream>& input) {
    const std::function<bool(Message&)> answer_now = [this](Message& m) { return reply_now(m); };
    std::thread reader(read_loop, state_, input, config_.MaxFrameBytes, std::cref(answer_now));
    std::unique_lock lock(state_->mu);
    Result<void> outcome = loop(lock);
    // Finish: cut running work short, wait for every handler and the reader, then report.
    state_->reader_stop = true;
    state_->cv.notify_all();
    lock.unlock();
    serving_.cancel();
    input->interrupt();
    reader.join();
    lock.lock();
    state_->cv.wait(lock, [&] { return state_->running == 0; });
    if (!outcome) {
      return outcome;
    }
    if (state_->write_error) {
      return fail(*state_->write_error);
    }
    return {};
  }

 private:
  std::size_t slots() const { return static_cast<std::size_t>(config_.MaxConcurrentRequests); }

  // Takes each message the reader read to its lane, until the input ends or serving
  // must end.
  Result<void> loop(std::unique_lock<std::mutex>& lock) {
    while (true) {
      if (auto end = wait_or_end(lock, [&] { return state_->pending.has_value(); })) {
        return *end;
      }
      Result<Message> read = std::move(state_->pending->message);
      const Clock::time_point read_at = state_->pending->read_at;
      state_->pending.reset();
      state_->cv.notify_all();
      if (!read) {
        const kestrova::Error& e = read.error();
        if (e.is(ErrorKind::end_of_stream) || e.is(ErrorKind::unexpected_end_of_stream)) {
          return {};
        }
        return fail(e);
      }
      if (config_.IdleTimeout > 0ns) {
        idle_deadline_ = Clock::now() + config_.IdleTimeout;
      }
      const Lane lane = lane_of(*read);
      if (lane == Lane::translation) {
        // Current cues wait for a place (the reader stops meanwhile): the browser's
        // requests queue in the pipe, not here.
        const int places = config_.MaxConcurrentRequests;
        if (state_->running >= places && config_.on_all_slots_busy) {
          config_.on_all_slots_busy();
        }
        if (auto end = wait_or_end(lock, [&] { return state_->running < places; })) {
          return *end;
        }
        ++state_->running;
      }
      lock.unlock();
      dispatch(lanes_[static_cast<std::size_t>(lane)], std::move(*read), read_at);
      lock.lock();
    }
  }

  // Waits until `ready` holds or serving must end (a failed write, the context, the
  // idle limit); returns how it ends, if it does.
  std::optional<Result<void>> wait_or_end(std::unique_lock<std::mutex>& lock,
                                          const std::function<bool()>& ready) {
    const bool has_idle_limit = config_.IdleTimeout > 0ns;
    while (true) {
      if (state_->write_error) {
        return Result<void>(fail(*state_->write_error));
      }
      if (state_->ctx_done) {
        return Result<void>(fail(ctx_.err().value_or(canceled_error())));
      }
      if (has_idle_limit && Clock::now() >= idle_deadline_) {
        const Clock::time_point answered{
            Clock::duration(state_->answered_at.load(std::memory_order_relaxed))};
        idle_deadline_ = std::max(idle_deadline_, answered + config_.IdleTimeout);
        if (Clock::now() >= idle_deadline_) {
          return Result<void>();
        }
        continue;
      }
      if (ready()) {
        return std::nullopt;
      }
      if (has_idle_limit) {
        state_->cv.wait_until(lock, idle_deadline_);
      } else {
        state_->cv.wait(lock);
      }
    }
  }

  // Writes a response frame, carrying the id as the sender wrote it; a failed write
  // ends serving.
  void write(Response response, const std::string& raw_id) {
    response.raw_id = raw_id;
    Result<void> written;
    {
      std::lock_guard out_lock(output_mu_);
      written = WriteMessage(output_, response);
    }
    if (!written) {
      serving_.cancel();
      std::lock_guard state_lock(state_->mu);
      if (!state_->write_error) {
        state_->write_error = written.error();
      }
      state_->cv.notify_all();
    }
  }

  // On the reader's thread: answers a message that has nothing to wait for (a cancel,
  // a refused or cached translation); returns whether it did.
  bool reply_now(Message& message) {
    if (message.Kind == MessageKind::cancel && !message.invalid) {
      write(cancel_response(message, cancelable_), message.raw_id);
      return true;
    }
    std::optional<Response> response = host_.handle_now(message);
    if (!response) {
      if (message.admitted) {
        (void)cancelable_.add(serving_, message.ID);
      }
      return false;
    }
    write(std::move(*response), message.raw_id);
    return true;
  }

  // Hands a message to its lane. A translation runs under a context of its own that a
  // cancel message ends; one canceled while it waits for a place is answered at once.
  // Called without the state lock.
  void dispatch(const LaneRule& rule, Message message, Clock::time_point read_at) {
    const bool counted = rule.pool == &handlers_;
    const bool cancelable = message.admitted.has_value();
    const std::string id = message.ID;
    const std::string raw_id = message.raw_id;
    const std::string type = message.Type;
    Context limited = rule.limit > 0ns
                          ? cancelable_.scope_of(serving_, id).with_deadline(read_at + rule.limit)
                          : serving_;
    // Set once a place took the message or a cancel answered it: whichever is first.
    auto started = std::make_shared<std::atomic<bool>>(false);
    // Out of the registry before the answer goes: a cancel sent after the answer finds
    // nothing to cancel. The place is given back once the answer is written.
    auto unregister = [this, cancelable, id] {
      if (cancelable) {
        cancelable_.remove(id);
      }
    };
    auto release = [this, counted] {
      if (counted) {
        std::lock_guard state_lock(state_->mu);
        --state_->running;
        state_->cv.notify_all();
      }
    };
    const bool taken = rule.pool->submit(
        [this, limited, started, unregister, release, message = std::move(message)] {
          if (!started->exchange(true)) {
            Response response = host_.Handle(limited, message);
            unregister();
            write(std::move(response), message.raw_id);
          } else {
            unregister();
          }
          release();
        });
    if (!taken) {
      unregister();
      release();
      write(errorResponse(id, type, std::string(rule.busy_code), std::string(rule.busy_message)),
            raw_id);
      return;
    }
    if (cancelable) {
      cancelable_.on_cancel(id, [this, started, id, raw_id, type] {
        if (!started->exchange(true)) {
          write(codedErrorResponse(id, type, canceled_error()), raw_id);
        }
      });
    }
  }

  Host& host_;
  const Config& config_;
  const Context& ctx_;
  Context serving_;
  std::shared_ptr<LoopState> state_;
  OutputStream& output_;
  std::mutex output_mu_;
  CancelableRequests cancelable_;
  Subscription on_end_;
  Clock::time_point idle_deadline_;
  WorkerPool handlers_;
  WorkerPool model_work_;
  WorkerPool downloads_;
  WorkerPool ahead_work_;
  std::array<LaneRule, 4> lanes_;
};

}  // namespace

Result<void> Host::Serve(const Context& ctx, std::shared_ptr<InputStream> input,
                         OutputStream& output) {
  ServeLoop loop(*this, ctx, output);
  return loop.run(input);
}

}  // namespace kestrova::nativehost
