// Video files read with FFmpeg's libavformat, loaded when a video file is first read:
// the browser's helper, which never reads one, does not load the library and the forty
// codec libraries it brings.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <memory>

#include "platform/files.hpp"
#include "platform/shared_library.hpp"
#include "subtitles/video_file.hpp"
#include "util/text.hpp"

namespace kestrova::subtitles {
namespace {

// The most subtitle text one track may hold, and the most cues.
constexpr std::size_t kMaxTrackBytes = 64 << 20;
// Both limits are tested after a packet has been added, so exactly this many cues still pass; one
// more is an error, not a shortened file.
constexpr std::size_t kMaxCues = 1'000'000;

// The functions of the three libraries this file calls.
struct Libav {
  // The function pointers below lead into these three libraries, so the handles must be kept for
  // as long as any pointer may be called.
  std::unique_ptr<platform::SharedLibrary> format;
  std::unique_ptr<platform::SharedLibrary> codec;
  std::unique_ptr<platform::SharedLibrary> util;
  // decltype takes each signature from FFmpeg's header without evaluating the name, so nothing
  // here needs the library at link time.
  decltype(&avformat_open_input) open_input = nullptr;
  decltype(&avformat_find_stream_info) find_stream_info = nullptr;
  decltype(&avformat_close_input) close_input = nullptr;
  decltype(&av_read_frame) read_frame = nullptr;
  decltype(&av_packet_alloc) packet_alloc = nullptr;
  decltype(&av_packet_free) packet_free = nullptr;
  decltype(&av_packet_unref) packet_unref = nullptr;
  decltype(&avcodec_descriptor_get) descriptor_get = nullptr;
  decltype(&av_dict_get) dict_get = nullptr;
  decltype(&av_log_set_level) log_set_level = nullptr;
};

// Function is deduced from the Libav member passed in, so the symbol gets the type that member was
// declared with. `error` is written only on failure, which lets load_libav chain these calls with
// || and report the first name that is missing.
template <typename Function>
bool find(const platform::SharedLibrary& library, const char* name, Function*& function,
          Error& error) {
  auto found = library.find<Function>(name);
  if (!found) {
    error = found.error();
    return false;
  }
  function = *found;
  return true;
}

Result<Libav> load_libav() {
  Libav libav;
  // The major version comes from the headers compiled against: the code reads fields of FFmpeg's
  // structs directly, and their layout may change between majors, so a library of another major
  // must not be loaded.
  auto util =
      platform::SharedLibrary::load("libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
  auto codec =
      platform::SharedLibrary::load("libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
  auto format =
      platform::SharedLibrary::load("libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR));
  // All three loads have been tried by now; the error reported is that of the first to fail in
  // this order.
  for (auto* loaded : {&util, &codec, &format}) {
    if (!*loaded) {
      return fail(Error::wrap(
          "reading subtitles inside video files needs FFmpeg's libavformat (Debian: apt "
          "install libavformat59)",
          loaded->error()));
    }
  }
  libav.util = std::move(*util);
  libav.codec = std::move(*codec);
  libav.format = std::move(*format);
  Error error("");
  if (!find(*libav.format, "avformat_open_input", libav.open_input, error) ||
      !find(*libav.format, "avformat_find_stream_info", libav.find_stream_info, error) ||
      !find(*libav.format, "avformat_close_input", libav.close_input, error) ||
      !find(*libav.format, "av_read_frame", libav.read_frame, error) ||
      !find(*libav.codec, "av_packet_alloc", libav.packet_alloc, error) ||
      !find(*libav.codec, "av_packet_free", libav.packet_free, error) ||
      !find(*libav.codec, "av_packet_unref", libav.packet_unref, error) ||
      !find(*libav.codec, "avcodec_descriptor_get", libav.descriptor_get, error) ||
      !find(*libav.util, "av_dict_get", libav.dict_get, error) ||
      !find(*libav.util, "av_log_set_level", libav.log_set_level, error)) {
    return fail(error);
  }
  libav.log_set_level(AV_LOG_QUIET);  // failures come back as values, said once by us
  return libav;
}

// Loaded once, kept for the life of the process and never unloaded: FFmpeg keeps
// tables of its own that live as long as it is loaded, and unloading it at exit would
// strand them.
Result<const Libav*> libav() {
  // A static local is initialised once even when several threads arrive together. A failed load is
  // kept as well: later calls return the same error and do not try again.
  static const Result<Libav>* const loaded = new Result<Libav>(load_libav());
  if (!*loaded) {
    return fail(loaded->error());
  }
  return &**loaded;
}

// An opened file, closed at the end of its scope.
struct Input {
  const Libav& av;
  AVFormatContext* context = nullptr;
  // `context` stays null until a file has been opened, so an Input whose opening failed has
  // nothing to close.
  ~Input() {
    if (context != nullptr) {
      av.close_input(&context);
    }
  }
};

// The file opened and its streams told.
Result<std::unique_ptr<Input>> open_input(const std::string& path) {
  // A FIFO or a device would keep FFmpeg reading (or waiting) without end.
  if (auto file = platform::stat_path(path); !file) {
    return fail(file.error());
  } else if (file->kind != platform::FileKind::regular) {
    return fail(path + " is not a regular file");
  }
  auto av = libav();
  if (!av) {
    return fail(av.error());
  }
  // `context` starts null, which tells avformat_open_input to allocate it. The reference to Libav
  // stays valid because libav() never frees what it returns.
  auto input = std::make_unique<Input>(**av);
  if (int status = input->av.open_input(&input->context, path.c_str(), nullptr, nullptr);
      status < 0) {
    // FFmpeg frees the context itself when opening fails; null keeps ~Input from closing it again.
    input->context = nullptr;
    return fail(
        path + " cannot be read as a video file (" +
        (status == AVERROR(ENOENT) ? std::string("no such file") : "not a format FFmpeg reads") +
        ")");
  }
  // Some containers tell little of their streams up front, so FFmpeg reads ahead here to fill in
  // their parameters. On failure the Input closes the file as it goes out of scope.
  if (input->av.find_stream_info(input->context, nullptr) < 0) {
    return fail(path + ": its streams cannot be told");
  }
  return input;
}

// The value is copied, as the entry belongs to the open file; a missing tag gives "".
std::string tag(const Libav& av, AVDictionary* metadata, const char* key) {
  AVDictionaryEntry* entry = av.dict_get(metadata, key, nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? entry->value : "";
}

// Milliseconds as each format writes a time.
std::string srt_time(std::int64_t ms) {
  // 3723456 ms is written 01:02:03,456.
  return strformat("%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                   static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                   static_cast<long long>(ms % 1000));
}
std::string vtt_time(std::int64_t ms) {
  std::string time = srt_time(ms);
  // Index 8 is the comma after two-digit hours, minutes and seconds: 01:02:03,456 becomes
  // 01:02:03.456.
  time[8] = '.';
  return time;
}
std::string ass_time(std::int64_t ms) {
  // ASS times have hundredths, cut and not rounded: 3723456 ms is written 1:02:03.45.
  return strformat("%lld:%02lld:%02lld.%02lld", static_cast<long long>(ms / 3600000),
                   static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                   static_cast<long long>(ms / 10 % 100));
}

struct Event {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

// A packet's text: mov_text (MP4) leads with its length in two bytes and may end with
// style boxes; the others are the text itself. Line ends become "\n".
std::string packet_text(const AVPacket& packet, AVCodecID codec) {
  // The clamp keeps a negative size from turning into a huge one in the cast.
  std::string_view data(reinterpret_cast<const char*>(packet.data),
                        static_cast<std::size_t>(std::max(packet.size, 0)));
  if (codec == AV_CODEC_ID_MOV_TEXT) {
    if (data.size() < 2) {
      return "";
    }
    // The length is big-endian: bytes 0x01 0x02 give 258. Taking just that many bytes leaves the
    // style boxes out, and substr stops at the packet's end if the length claims more.
    const std::size_t length =
        (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
    data = data.substr(2, length);
  }
  while (!data.empty() && data.back() == '\0') {
    data.remove_suffix(1);
  }
  std::string text;
  text.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      // In "\r\n" the "\r" is dropped and the "\n" is added on the next turn, so the pair counts
      // as one line end; a lone "\r" becomes "\n" itself.
      if (i + 1 < data.size() && data[i + 1] == '\n') {
        continue;
      }
      text += '\n';
    } else {
      text += data[i];
    }
  }
  return text;
}

}  // namespace

Result<std::vector<SubtitleTrack>> list_subtitle_tracks(const Context& ctx,
                                                        const std::string& path) {
  if (ctx.done()) {
    return fail(ctx.err().value_or(Error("canceled")));
  }
  auto input = open_input(path);
  if (!input) {
    return fail(input.error());
  }
  const Libav& av = (*input)->av;
  std::vector<SubtitleTrack> tracks;
  for (unsigned i = 0; i < (*input)->context->nb_streams; ++i) {
    const AVStream* stream = (*input)->context->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
      continue;
    }
    const AVCodecDescriptor* descriptor = av.descriptor_get(stream->codecpar->codec_id);
    SubtitleTrack track;
    track.index = stream->index;
    track.codec = descriptor != nullptr ? descriptor->name : "unknown";
    // A codec FFmpeg has no descriptor for is listed as "unknown" and not as text, so choose_track
    // will not pick it.
    track.text = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) != 0;
    track.language = tag(av, stream->metadata, "language");
    track.title = tag(av, stream->metadata, "title");
    tracks.push_back(std::move(track));
  }
  return tracks;
}

// One function on purpose: FFmpeg's demuxer, decoder and packet are owned together and
// freed together on every way out of the read loop.
Result<ExtractedTrack> extract_subtitle_track(const Context& ctx, const std::string& path,
                                              const SubtitleTrack& track) {
  auto opened = open_input(path);
  if (!opened) {
    return fail(opened.error());
  }
  Input& input = **opened;
  const Libav* av = &input.av;
  AVStream* chosen = nullptr;
  for (unsigned i = 0; i < input.context->nb_streams; ++i) {
    AVStream* stream = input.context->streams[i];
    if (stream->index == track.index) {
      chosen = stream;
    } else {
      stream->discard = AVDISCARD_ALL;  // the demuxer skips what is not read
    }
  }
  // The index may name a video or audio stream, so its type is checked too.
  if (chosen == nullptr || chosen->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
    return fail(strformat("there is no subtitle track %d", track.index));
  }
  const AVCodecID codec = chosen->codecpar->codec_id;
  const AVRational base = chosen->time_base;
  // Time base 1/90000 turns 180000 into 2000 ms. The product is taken in long double because it
  // could overflow 64-bit integers; the fraction of a millisecond is cut.
  auto to_ms = [&](std::int64_t value) {
    return static_cast<std::int64_t>(static_cast<long double>(value) * base.num * 1000 / base.den);
  };
  // The deleter must convert to a plain function pointer, so it cannot capture `av`; it calls
  // libav() again, which just returns what is already loaded.
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av->packet_alloc(), [](AVPacket* p) {
    auto loaded = libav();
    if (loaded) {
      (*loaded)->packet_free(&p);
    }
  });
  if (!packet) {
    return fail("out of memory");
  }
  std::vector<Event> events;
  std::size_t bytes = 0;
  while (av->read_frame(input.context, packet.get()) >= 0) {
    if (ctx.done()) {
      av->packet_unref(packet.get());
      return fail(ctx.err().value_or(Error("canceled")));
    }
    // A packet without a timestamp cannot be placed in time and is passed over.
    if (packet->stream_index == chosen->index && packet->pts != AV_NOPTS_VALUE) {
      Event event;
      event.start_ms = to_ms(packet->pts);
      // A packet that gives no duration is shown for three seconds.
      event.end_ms =
          packet->duration > 0 ? to_ms(packet->pts + packet->duration) : event.start_ms + 3000;
      event.text = packet_text(*packet, codec);
      bytes += event.text.size();
      // MP4 tracks fill the gaps between cues with empty samples, which are no cues.
      if (!event.text.empty()) {
        events.push_back(std::move(event));
      }
    }
    // Each packet's buffer is released before the next read; packet_text has copied the words by
    // then.
    av->packet_unref(packet.get());
    if (bytes > kMaxTrackBytes || events.size() > kMaxCues) {
      return fail(strformat("track %d holds more subtitles than Kestrova reads (%zu MB, %zu cues)",
                            track.index, kMaxTrackBytes >> 20, kMaxCues));
    }
  }
  // Packets may come out of time order. The stable sort keeps cues that start together in the
  // order they were read.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.start_ms < b.start_ms; });

  ExtractedTrack out;
  if (codec == AV_CODEC_ID_ASS || codec == AV_CODEC_ID_SSA) {
    // The header is the track's own ([Script Info], styles, the events' Format line); each
    // packet is "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text".
    out.format = Format::ass;
    const AVCodecParameters& parameters = *chosen->codecpar;
    std::string header(reinterpret_cast<const char*>(parameters.extradata),
                       static_cast<std::size_t>(std::max(parameters.extradata_size, 0)));
    // A NUL left at the end would stand in the middle of the file once the events are added.
    while (!header.empty() && header.back() == '\0') {
      header.pop_back();
    }
    if (!header.starts_with("[Script Info]")) {
      header = "[Script Info]\nScriptType: v4.00+\n\n" + header;
    }
    // The fallback Format line names its fields in the order in which the Dialogue lines below are
    // written.
    if (header.find("[Events]") == std::string::npos) {
      header +=
          "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
          "Effect, Text\n";
    }
    out.bytes = header;
    if (!out.bytes.ends_with('\n')) {
      out.bytes += '\n';
    }
    for (const Event& event : events) {
      const std::size_t read_order_end = event.text.find(',');
      const std::size_t layer_end = read_order_end == std::string::npos
                                        ? std::string::npos
                                        : event.text.find(',', read_order_end + 1);
      // Without two commas there is no layer to take out, and the event is dropped.
      if (layer_end == std::string::npos) {
        continue;
      }
      // The read order goes and the times are put in after the layer: "5,0,Default,,0,0,0,,Hello"
      // from 1 s to 2.5 s becomes "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello". The
      // rest keeps its leading comma, so none is added before it.
      out.bytes +=
          "Dialogue: " + event.text.substr(read_order_end + 1, layer_end - read_order_end - 1) +
          "," + ass_time(event.start_ms) + "," + ass_time(event.end_ms) +
          event.text.substr(layer_end) + "\n";
    }
    return out;
  }
  const bool vtt = codec == AV_CODEC_ID_WEBVTT;
  out.format = vtt ? Format::vtt : Format::srt;
  // The blank line that the loop puts before a cue also parts the first one from this header;
  // SubRip starts empty and gets none there.
  out.bytes = vtt ? "WEBVTT\n" : "";
  std::size_t number = 0;
  for (const Event& event : events) {
    std::string text = std::string(trim_space(event.text));
    if (text.empty()) {
      continue;
    }
    if (!out.bytes.empty()) {
      out.bytes += '\n';
    }
    // Counted after the blank cues are skipped, so the numbers run from 1 without gaps.
    ++number;
    if (!vtt) {
      out.bytes += std::to_string(number) + "\n";
    }
    // A blank line ends a WebVTT cue, so one inside the text would cut it short.
    out.bytes += (vtt ? vtt_time(event.start_ms) + " --> " + vtt_time(event.end_ms)
                      : srt_time(event.start_ms) + " --> " + srt_time(event.end_ms)) +
                 "\n" + join_nonblank_lines(split(text, "\n")) + "\n";
  }
  return out;
}

}  // namespace kestrova::subtitles
