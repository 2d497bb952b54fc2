// progress_bar.cpp - the two update rules and the drawing of one bar
#include "app/progress_bar.h"

#include <string>

#include "app/console.h"

namespace vorl {
namespace {

constexpr int cells = 20;

}  // namespace

void ProgressBar::start() {
  if (direction_ == Direction::decoding) print_to(console_, "\n");
}

// The star count is the number of redraws, not the share decoded: one group that carries the
// total past several steps still adds a single star. Below 20 bytes the step is 0 and no bar is
// drawn.
void ProgressBar::on_group(std::int32_t total, std::int32_t length) {
  const std::int32_t step = length / cells;
  if (step <= 0) return;
  if (total < length && std::int64_t{total} > std::int64_t{last_} + step) {
    last_ = total / step * step;
    ++updates_;
    draw(updates_, 100 * updates_ / cells);
  }
}

// Cells and percentage follow the position itself: a token that carries it past several steps
// draws one bar. Below 100 bytes the step is 0 and no bar is drawn.
void ProgressBar::on_token(std::int32_t position, std::int32_t size) {
  if (size != size_) {  // the size is the same for every token of a run: divide once
    size_ = size;
    step_ = size / 100;
  }
  const std::int32_t step = step_;
  if (step <= 0) return;
  if (position < size && std::int64_t{position} > std::int64_t{last_} + step) {
    last_ = position / step * step;
    draw(position / (size / cells), position / step);
  }
}

void ProgressBar::draw(std::int32_t stars, std::int32_t percent) {
  drawn_ = true;
  held_ += direction_ == Direction::decoding ? "\rUncompressing: [" : "\rCompressing:   [";
  if (stars > 0) held_.append(static_cast<std::size_t>(stars), '*');
  if (cells - stars > 0) held_.append(static_cast<std::size_t>(cells - stars), '.');
  held_ += "] " + std::to_string(percent) + "%";
  const auto now = std::chrono::steady_clock::now();
  if (!shown_ || now - last_shown_ >= std::chrono::milliseconds(100)) {
    show();
    last_shown_ = now;
  }
}

void ProgressBar::show() {
  if (!held_.empty()) print_to(console_, "%s", held_.c_str());
  held_.clear();
  shown_ = true;
}

void ProgressBar::finish() {
  held_ += "\b\b\b\b\b\b*] 100%";
  if (direction_ == Direction::decoding) held_ += "\n";
  show();
}

}  // namespace vorl
