/*
 * Shows a transfer or a long job on one console line that is overwritten in place. ProgressLine is
 * driven by its caller: Update decides whether a redraw is due, draw writes the line and end
 * closes it once. run_with_spinner keeps the calling thread for drawing and gives the job a second
 * one, with an event to say when it is over.
 */
#include "ui/progress.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <thread>

#include "util/text.hpp"

namespace kestrova::ui {

using namespace std::chrono_literals;

void ProgressLine::Update(std::int64_t done, std::int64_t total, bool finished) {
  if (out_ == nullptr) {
    return;
  }
  auto now = Clock::now();
  // The end draws the line once more only when it changed since it was last drawn.
  if (!last_drawn_ || now - *last_drawn_ >= 150ms || (finished && done > 0 && done != drawn_at_)) {
    draw(done, total);
    last_drawn_ = now;
    drawn_at_ = done;
  }
}

void ProgressLine::end() {
  if (out_ != nullptr && last_drawn_ && !ended_) {
    *out_ << '\n' << std::flush;
    ended_ = true;
  }
}

void ProgressLine::draw(std::int64_t done, std::int64_t total) {
  double fraction = 0;
  if (total >= 1) {
    fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  }
  constexpr int kBarCells = 26;
  // Truncated, not rounded: 99 of 100 gives 25.74, so 25 of the 26 cells are full.
  const int filled = static_cast<int>(fraction * kBarCells);
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) {
    bar += i < filled ? "\u2588" : "\u2591";
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_at_).count();
  std::string speed;
  // The rate is the average since construction; in the first half second it would rest on too
  // short a time.
  if (elapsed > 0.5) {
    speed = strformat("  %.1f MB/s", static_cast<double>(done) / elapsed / 1024 / 1024);
  }
  if (total < 1) {
    *out_ << "\r  " << format_bytes(done) << speed;
  } else {
    *out_ << strformat("\r  [%s] %5.1f%%  %s / %s%s", bar.c_str(), fraction * 100,
                       format_bytes(done).c_str(), format_bytes(total).c_str(), speed.c_str());
  }
  out_->flush();
}

void run_with_spinner(std::ostream& out, std::string_view label,
                      const std::function<void()>& work) {
  static constexpr const char* kFrames[] = {"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ",
                                            "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "};
  const auto frame_line = [&](std::size_t frame) {
    return std::string("  ") + kFrames[frame] + "  " + std::string(label) + "\n";
  };
  Event finished;
  std::thread worker([&] {
    work();
    finished.set();
  });
  std::size_t frame = 0;
  out << frame_line(frame) << std::flush;
  while (!finished.wait_for(100ms)) {
    frame = (frame + 1) % std::size(kFrames);
    // Each frame ends with a line feed, so the cursor sits below it: go up one line, clear it,
    // write the next. A label that wraps or holds a line feed would leave rows behind.
    out << "\x1b[1A\r\x1b[2K" << frame_line(frame) << std::flush;
  }
  worker.join();
  out << "\x1b[1A\r\x1b[2K" << std::flush;
}

}  // namespace kestrova::ui
