// streams.cpp - sources and sinks in memory
#include "codec/streams.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorl {

// Moves bytes between callers and memory buffers, and tells whether two ranges share a byte. Sinks
// append at the count written so far: a write advances it at once, while bytes placed through
// room() count only after keep(). Rewriting the start leaves that count alone.
bool overlap(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  if (a_size == 0 || b_size == 0) return false;
  // As addresses, so that a size that runs past the end of the address space (a capacity of
  // SIZE_MAX, say) ends there instead of wrapping around.
  const auto a_start = reinterpret_cast<std::uintptr_t>(a);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b);
  // Last addresses are inclusive, hence the sizes above 0: 4 bytes at 100 end at 103 and miss a
  // range from 104.
  const std::uintptr_t a_last =
      a_start + std::min<std::uintptr_t>(a_size - 1, UINTPTR_MAX - a_start);
  const std::uintptr_t b_last =
      b_start + std::min<std::uintptr_t>(b_size - 1, UINTPTR_MAX - b_start);
  return a_start <= b_last && b_start <= a_last;
}

std::size_t MemorySource::read(unsigned char* to, std::size_t count) {
  const std::size_t n = std::min(count, left_);
  // memcpy needs valid pointers even for 0 bytes, and an empty source may hold null.
  if (n > 0) std::memcpy(to, bytes_, n);
  bytes_ += n;
  left_ -= n;
  return n;
}

Progress& no_progress() {
  static Progress quiet;  // no state: one serves every thread
  return quiet;
}

bool MemorySink::write(const unsigned char* bytes, std::size_t count) {
  // With 10 bytes held and 8 written, a write of 5 overwrites 2 and appends 3.
  const std::size_t over = std::min(count, bytes_.size() - size_);
  if (over > 0) std::memcpy(bytes_.data() + size_, bytes, over);
  bytes_.insert(bytes_.end(), bytes + over, bytes + count);
  size_ += count;
  return true;
}

bool MemorySink::rewrite_start(const unsigned char* bytes, std::size_t count) {
  // Bytes left from the vector's earlier use do not count as written.
  if (size_ < count) return false;
  std::copy(bytes, bytes + count, bytes_.begin());
  return true;
}

unsigned char* MemorySink::room(std::size_t wanted, std::size_t& given) {
  // Growing may move the bytes, so a pointer from an earlier room is then invalid.
  if (bytes_.size() - size_ < wanted) bytes_.resize(size_ + wanted);
  given = wanted;
  return bytes_.data() + size_;
}

bool FixedSink::write(const unsigned char* bytes, std::size_t count) {
  const std::size_t fits = std::min(count, capacity_ - size_);
  if (fits > 0) std::memcpy(bytes_ + size_, bytes, fits);
  size_ += fits;
  return fits == count;
}

unsigned char* FixedSink::room(std::size_t wanted, std::size_t& given) {
  // A full buffer gives 0, not null.
  given = std::min(wanted, capacity_ - size_);
  return bytes_ + size_;
}

bool FixedSink::rewrite_start(const unsigned char* bytes, std::size_t count) {
  if (size_ < count) return false;
  std::memcpy(bytes_, bytes, count);
  return true;
}

}  // namespace vorl
