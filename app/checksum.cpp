// checksum.cpp - four independent multiply-rotate lanes, one 8-byte word each in turn
#include "app/checksum.h"

#include <cstring>

namespace vorl {
namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Fu;

// `bits` must stay within 1 to 63, since 0 would shift by 64, which is undefined.
std::uint64_t rotate(std::uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

}  // namespace

void Checksum::add_word(std::uint64_t word) {
  std::uint64_t& lane = lanes_[next_lane_];
  lane = rotate(lane + word * prime2, 31) * prime1;
  // Wraps 3 to 0. The turn outlasts the call, so word n meets lane n mod 4 however the stream was
  // cut.
  next_lane_ = (next_lane_ + 1) & 3;
}

void Checksum::add(const unsigned char* bytes, std::size_t count) {
  count_ += count;
  if (stashed_ > 0) {
    // With 5 bytes stashed and 10 given, 3 complete the word and 7 go on; with 2 given, all are
    // stashed.
    const std::size_t taken = count < 8 - stashed_ ? count : 8 - stashed_;
    std::memcpy(stash_ + stashed_, bytes, taken);
    stashed_ += taken;
    bytes += taken;
    count -= taken;
    if (stashed_ < 8) return;
    std::uint64_t word;
    // Words load in the machine's byte order, so sums compare only between machines that share it.
    std::memcpy(&word, stash_, 8);
    add_word(word);
    stashed_ = 0;
  }
  // The lanes do not depend on each other, so four words are in flight at once.
  while (next_lane_ != 0 && count >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    add_word(word);
    bytes += 8;
    count -= 8;
  }
  // A block of 32 bytes implies lane 0 is next, and its four words leave `next_lane_` as it was.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; count >= 32; bytes += 32, count -= 32) {
    std::uint64_t words[4];
    std::memcpy(words, bytes, 32);
    a = rotate(a + words[0] * prime2, 31) * prime1;
    b = rotate(b + words[1] * prime2, 31) * prime1;
    c = rotate(c + words[2] * prime2, 31) * prime1;
    d = rotate(d + words[3] * prime2, 31) * prime1;
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
  for (; count >= 8; bytes += 8, count -= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    add_word(word);
  }
  // At most 7 bytes remain, and the stash is empty by now.
  std::memcpy(stash_, bytes, count);
  stashed_ = count;
}

std::uint64_t Checksum::value() const {
  std::uint64_t sum = count_ * prime1;
  for (const std::uint64_t lane : lanes_) sum = rotate(sum ^ lane, 27) * prime1 + prime2;
  // Reads the stash without emptying it, so adding may continue afterwards.
  for (std::size_t k = 0; k < stashed_; ++k) sum = rotate(sum ^ stash_[k], 11) * prime1;
  return sum ^ sum >> 29;
}

}  // namespace vorl
