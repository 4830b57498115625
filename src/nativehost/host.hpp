// The native messaging host: serves one browser connection, handling several messages
// at once and writing each response as soon as it is ready.
//
// Threads: Serve runs the service loop on the calling thread; one reader thread is the
// only one that reads the input (interrupted and joined when serving ends) and answers
// itself what needs no waiting (a cached translation, a refused or unreadable
// message); translations and health run on handler threads (at most
// MaxConcurrentRequests at a time, each within RequestTimeout of being read); model
// operations have places of their own (one download at a time, a second one answered
// at once with "model_download_running"; the quick ones one at a time, at most 8
// waiting), so that a download never holds up a subtitle. An output lock keeps
// response frames whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nativehost/framing.hpp"
#include "runtime/contract.hpp"
#include "session/front_door.hpp"
#include "store/model_store.hpp"
#include "util/context.hpp"

namespace kestrova::nativehost {

struct Config {
  std::uint32_t MaxFrameBytes = 0;             // 0 becomes 32768
  std::int64_t MaxTextBytes = 0;               // below 1 becomes 4096
  std::int64_t DefaultContextLines = 0;        // negative becomes 1
  int MaxConcurrentRequests = 0;               // below 1 becomes 4
  std::chrono::nanoseconds RequestTimeout{0};  // 0 or less becomes 10 seconds
  // The limit of a cue asked for ahead of playback: long, since the extension cancels
  // what it no longer wants (0 or less becomes 60 seconds).
  std::chrono::nanoseconds ahead_timeout{0};
  std::chrono::nanoseconds IdleTimeout{0};  // 0 or less: no limit
  std::string ModelChannel;                 // the channel the host loaded at start
  std::string ModelID;                      // the model loaded; empty: the default

  // For tests: called by the service loop when a message has to wait for a free slot.
  std::function<void()> on_all_slots_busy;
};

class Host {
 public:
  // `models` answers the model messages; without it they are refused as unavailable.
  static std::shared_ptr<Host> New(Config config, std::shared_ptr<runtime::Translator> translator,
                                   std::shared_ptr<store::ModelOperations> models = nullptr);

  // Serves until the input ends or the idle limit passes (no error), a write or read
  // fails, a frame is undecodable or too large (that error), or the context ends (its
  // error). Returns only after every handler has finished.
  Result<void> Serve(const Context& ctx, std::shared_ptr<InputStream> input, OutputStream& output);

  // One message to its response; never fails (every failure is an error response).
  Response Handle(const Context& ctx, const Message& message);
  // The response when it is known at once (a cached or empty cue, a refused or
  // unreadable message); nullopt when the message has work to wait for (a translation
  // is then admitted into the message, for Handle).
  std::optional<Response> handle_now(Message& message);

  const Config& config() const { return config_; }

 private:
  Host(Config config, std::shared_ptr<runtime::Translator> translator,
       std::shared_ptr<store::ModelOperations> models);
  Response handleTranslate(const Context& ctx, const Message& message);
  session::FrontDoorLimits limits() const;
  // A model message of the table in host.cpp; nullopt for another type.
  std::optional<Response> handle_model_message(const Context& ctx, const Message& message);

  Config config_;
  std::shared_ptr<runtime::Translator> translator_;
  std::shared_ptr<store::ModelOperations> models_;
};

void write_json(JsonWriter& out, const store::ModelRecord& record);
void write_json(JsonWriter& out, const store::LegacyFiles& files);

Response errorResponse(const std::string& id, const std::string& type, const std::string& code,
                       const std::string& message);
Response codedErrorResponse(const std::string& id, const std::string& type,
                            const kestrova::Error& error);

// The channel of a model message's payload: a non-empty `channel` string, or the error
// "a model channel is required".
Result<std::string> modelChannelFromMessage(const std::optional<Json>& payload);

}  // namespace kestrova::nativehost
