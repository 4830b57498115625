// The progress line of a transfer on the console: "  [██░░…] 42.0%  154 MB / 364 MB
// 12.5 MB/s", redrawn in place at most every 150 ms and once more at the end when it
// changed; without a known total, the bytes and the rate.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "util/context.hpp"

namespace kestrova::ui {

class ProgressLine {
 public:
  // Draws to `out` (nothing when null).
  explicit ProgressLine(std::ostream* out) : out_(out), started_at_(Clock::now()) {}

  // Where the transfer stands; `finished` marks the end of the body.
  void Update(std::int64_t done, std::int64_t total, bool finished);
  // Ends the line (a line feed) when one was drawn, so that what follows starts on a
  // line of its own.
  void end();
  bool drawn() const { return last_drawn_.has_value(); }

 private:
  void draw(std::int64_t done, std::int64_t total);

  std::ostream* out_;
  Clock::time_point started_at_;
  std::optional<Clock::time_point> last_drawn_;
  std::int64_t drawn_at_ = -1;  // the count the line was last drawn with
  bool ended_ = false;
};

// Runs `work` on a thread of its own while a spinner and `label` turn on `out` (a frame
// every 100 ms), then clears the spinner's line. The cursor stays visible: an
// interrupted run (Ctrl+C during the hash of a large file) must not leave the terminal
// without one.
void run_with_spinner(std::ostream& out, std::string_view label, const std::function<void()>& work);

}  // namespace kestrova::ui
