// progress_bar.h - the 20-cell console progress bar of both conversions
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vorl/codec.h"

namespace vorl {

/// Redraws "\rLabel: [****....] N%" in place. Decoding counts its redraws and scales them by
/// the length in the header; encoding takes cells and percentage from its position. Both end
/// with "] 100%"; decoding also writes a line end before the first bar and after the last.
/// The first bar is shown at once, the ones after it at least every tenth of a second, several
/// in one write, and the closing text with whatever is still held: the same bytes in far fewer
/// writes.
class ProgressBar final : public Progress {
 public:
  enum class Direction { decoding, encoding };

  explicit ProgressBar(Direction direction, std::FILE* console = stdout)
      : direction_(direction), console_(console) {}

  void start() override;
  void on_group(std::int32_t total, std::int32_t length) override;
  void on_token(std::int32_t position, std::int32_t size) override;
  void finish() override;

  /// Whether any bar was drawn, so that a text after it needs a line of its own.
  bool drawn() const { return drawn_; }

 private:
  /// One bar: the label, `stars` cells of '*', the rest of the 20 cells '.', the percentage.
  void draw(std::int32_t stars, std::int32_t percent);
  /// Writes out the bars held so far.
  void show();

  Direction direction_;
  std::FILE* console_;
  std::int32_t last_ = 0;     // progress at the last redraw, cut down to a multiple of the step
  std::int32_t updates_ = 0;  // decoding: bars drawn so far
  std::int32_t size_ = -1;    // encoding: the plain size, and one hundredth of it
  std::int32_t step_ = 0;
  std::string held_;  // bars drawn but not written yet
  bool shown_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_shown_;
};

}  // namespace vorl
