// checksum.h - a fast 64-bit sum of a byte stream, for telling whether a file's bytes changed
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorl {

/// Sums the bytes handed to add(), in any pieces: the same bytes give the same value however
/// they were cut. Not a defence against a file made to collide on purpose; a writer who can do
/// that can write any input it likes.
class Checksum {
 public:
  void add(const unsigned char* bytes, std::size_t count);
  /// The sum of every byte added so far and of their count.
  std::uint64_t value() const;
  std::uint64_t count() const { return count_; }

 private:
  void add_word(std::uint64_t word);

  std::uint64_t lanes_[4] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                             0x85EBCA77C2B2AE63u};
  unsigned char stash_[8] = {};  // the bytes of a word not complete yet
  std::size_t stashed_ = 0;
  std::size_t next_lane_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace vorl
