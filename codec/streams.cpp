// streams.cpp - sources and sinks in memory
#include "codec/streams.h"

#include <algorithm>
#include <cstring>

namespace vorl {

std::size_t MemorySource::read(unsigned char* to, std::size_t count) {
  const std::size_t n = std::min(count, left_);
  if (n > 0) std::memcpy(to, bytes_, n);
  bytes_ += n;
  left_ -= n;
  return n;
}

bool MemorySink::write(const unsigned char* bytes, std::size_t count) {
  bytes_.insert(bytes_.end(), bytes, bytes + count);
  return true;
}

bool MemorySink::rewrite_start(const unsigned char* bytes, std::size_t count) {
  if (bytes_.size() < count) return false;
  std::copy(bytes, bytes + count, bytes_.begin());
  return true;
}

}  // namespace vorl
