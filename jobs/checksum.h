// checksum.h - a keyed 61-bit hash of a byte stream, for telling whether a file's bytes changed
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorl {

/// Hashes the bytes handed to add(), in any pieces: the same bytes give the same value however
/// they were cut. The key is drawn at random once per process, so a writer who wants a changed
/// file to hash as the old one cannot know which change would: two different byte strings give
/// the same value with a chance of about 2^-59 per 256 bytes, whatever they are.
class Checksum {
 public:
  static constexpr std::size_t hash_block = 256;
  static constexpr std::size_t key_words = hash_block / 4 + 4;  ///< the blocks' keys and more

  struct Key {
    std::uint32_t words[key_words];  ///< the blocks' key, overlapping by four words
    std::uint64_t point;             ///< where the polynomial over the blocks is evaluated
  };

  /// With this process's key.
  Checksum();
  explicit Checksum(const Key& key);

  void add(const unsigned char* bytes, std::size_t count);
  /// The hash of every byte added so far, and of their count.
  std::uint64_t value() const;
  std::uint64_t count() const { return count_; }

 private:
  void add_block(const unsigned char* block);
  void add_coefficient(std::uint64_t coefficient);

  Key key_;
  std::uint64_t hash_ = 0;                // modulo 2^61 - 1
  unsigned char stash_[hash_block] = {};  // the bytes of a block not complete yet
  std::size_t stashed_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace vorl
