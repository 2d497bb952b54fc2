// plain_window.h - the plain bytes the match finder's current block reads
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/format.h"
#include "codec/streams.h"

namespace vorl {

// The plain bytes of positions base_ onwards, as far as they have been read: zeros before
// position 0 and from `size` on, so that keys near either end see the zeros the format
// implies. Reads stop at `size` whatever the file holds by then. A slide may move the bytes.
class PlainWindow {
 public:
  PlainWindow(Source& input, std::int32_t size)
      : input_(input), size_(size), bytes_(static_cast<std::size_t>(longest_match), 0) {}

  const unsigned char* at(std::int32_t position) const {
    return bytes_.data() + (position - base_);
  }

  /// Drops the bytes before `first` and reads on until the bytes before `end` are present.
  /// `end` may lie past the largest position: the zeros after the data reach that far.
  void slide(std::int32_t first, std::int64_t end) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + (first - base_));
    base_ = first;
    const std::int64_t have = base_ + static_cast<std::int64_t>(bytes_.size());
    if (end <= have) return;
    const std::size_t old_size = bytes_.size();
    bytes_.resize(old_size + static_cast<std::size_t>(end - have), 0);
    const std::int64_t wanted =
        std::min<std::int64_t>(end, size_) - std::max<std::int64_t>(have, 0);
    if (wanted > 0) {
      const auto count = static_cast<std::size_t>(wanted);
      if (input_.read(bytes_.data() + old_size + (have < 0 ? -have : 0), count) != count) {
        ended_early_ = true;
      }
    }
  }

  bool ended_early() const { return ended_early_; }

 private:
  Source& input_;
  std::int32_t size_;
  std::int32_t base_ = -longest_match;
  std::vector<unsigned char> bytes_;
  bool ended_early_ = false;
};

}  // namespace vorl
