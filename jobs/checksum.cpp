// checksum.cpp - NH over 256-byte blocks, twice with shifted keys, then a polynomial over the
// blocks' results modulo the prime 2^61 - 1
//
// NH (the inner hash of UMAC) sums (m[2i] + k[2i]) * (m[2i+1] + k[2i+1]) over the block's
// 32-bit words: for two different blocks, the sums agree for at most one key in 2^32, and the
// second sum, its key moved by four words, makes that about one in 2^64. Each 64-bit sum gives
// two 32-bit coefficients of a polynomial evaluated at a random point, which adds at most one
// chance in 2^61 per coefficient. The last, partial block is padded with zeros, and the count
// of bytes is a coefficient of its own, so no two streams of different lengths share an input.
#include "jobs/checksum.h"

#include <cstring>

#include "platform/platform.h"

namespace vorl {
namespace {

constexpr std::uint64_t prime = (std::uint64_t{1} << 61) - 1;

std::uint64_t reduced(std::uint64_t x) {
  x = (x & prime) + (x >> 61);
  return x >= prime ? x - prime : x;
}

// a * b modulo the prime, for a and b below it; in four 32-bit products, which every compiler
// has (it runs four times a block, so its cost does not show).
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t low = a0 * b0, high = a1 * b1;
  const std::uint64_t middle = a0 * b1 + a1 * b0;  // below 2^62: a1 and b1 are below 2^29
  // The product is high * 2^64 + middle * 2^32 + low, and 2^61 is 1 modulo the prime.
  const std::uint64_t sum =
      (low & prime) + (low >> 61) + ((middle << 32) & prime) + (middle >> 29) + (high << 3);
  return reduced(reduced(sum));
}

std::uint32_t word_at(const unsigned char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

const Checksum::Key& process_key() {
  static const Checksum::Key key = [] {
    Checksum::Key drawn;
    unsigned char bytes[sizeof drawn.words + sizeof drawn.point] = {};  // drawn in one call
    fill_random(bytes, sizeof bytes);
    std::memcpy(drawn.words, bytes, sizeof drawn.words);
    std::uint64_t point;
    std::memcpy(&point, bytes + sizeof drawn.words, sizeof point);
    drawn.point = reduced(point);
    return drawn;
  }();
  return key;
}

}  // namespace

Checksum::Checksum() : Checksum(process_key()) {}

Checksum::Checksum(const Key& key) : key_(key) {}

void Checksum::add_coefficient(std::uint64_t coefficient) {
  hash_ = reduced(multiply(hash_, key_.point) + coefficient);
}

void Checksum::add_block(const unsigned char* block) {
  const std::uint32_t* const k = key_.words;
  std::uint64_t first = 0, second = 0;
  for (std::size_t i = 0; i < hash_block / 4; i += 2) {
    const std::uint32_t a = word_at(block + 4 * i), b = word_at(block + 4 * i + 4);
    first += static_cast<std::uint64_t>(a + k[i]) * static_cast<std::uint32_t>(b + k[i + 1]);
    second += static_cast<std::uint64_t>(a + k[i + 4]) * static_cast<std::uint32_t>(b + k[i + 5]);
  }
  add_coefficient(first & 0xFFFFFFFFu);
  add_coefficient(first >> 32);
  add_coefficient(second & 0xFFFFFFFFu);
  add_coefficient(second >> 32);
}

void Checksum::add(const unsigned char* bytes, std::size_t count) {
  count_ += count;
  if (stashed_ > 0) {
    const std::size_t taken = count < hash_block - stashed_ ? count : hash_block - stashed_;
    std::memcpy(stash_ + stashed_, bytes, taken);
    stashed_ += taken;
    bytes += taken;
    count -= taken;
    if (stashed_ < hash_block) return;
    add_block(stash_);
    stashed_ = 0;
  }
  for (; count >= hash_block; bytes += hash_block, count -= hash_block) add_block(bytes);
  std::memcpy(stash_, bytes, count);
  stashed_ = count;
}

std::uint64_t Checksum::value() const {
  Checksum last = *this;
  if (last.stashed_ > 0) {
    std::memset(last.stash_ + last.stashed_, 0, hash_block - last.stashed_);
    last.add_block(last.stash_);
  }
  last.add_coefficient(reduced(count_));
  return last.hash_;
}

}  // namespace vorl
