// round_trip_fuzz.cpp - any bytes pack exactly as the ordered-map encoder packs them, and back
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "codec/format.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"
#include "vorl/codec.h"

namespace {

// Every reference copies from the 4096 positions before it, and never from before -18.
bool sources_in_window(const vorl::test::Bytes& packed) {
  using namespace vorl;
  std::int64_t position = 0;
  for (std::size_t at = header_size; at < packed.size();) {
    const unsigned flags = packed[at++];
    for (int k = 0; k < tokens_per_group && at < packed.size(); ++k) {
      if (flags >> k & 1) {
        ++position;
        ++at;
        continue;
      }
      if (at + 1 >= packed.size()) return false;
      const Reference ref = decode_reference(packed[at], packed[at + 1]);
      at += 2;
      const auto back = static_cast<std::int64_t>(
          static_cast<std::uint32_t>(position - ref.window_position - position_shift) %
          window_size);
      const std::int64_t distance = back == 0 ? window_size : back;
      if (position - distance < -longest_match) return false;
      position += ref.length;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  const test::Bytes plain(data, data + size);
  test::Bytes packed, decoded;
  if (pack_buffer(data, size, packed) != PackResult::complete) std::abort();
  if (packed != reference::pack(plain)) std::abort();
  if (unpack_buffer(packed.data(), packed.size(), decoded) != UnpackResult::complete) std::abort();
  if (decoded.size() < size || decoded.size() > size + 24) std::abort();
  if (!std::equal(plain.begin(), plain.end(), decoded.begin())) std::abort();
  if (std::any_of(decoded.begin() + static_cast<std::ptrdiff_t>(size), decoded.end(),
                  [](unsigned char b) { return b != 0; })) {
    std::abort();
  }
  if (static_cast<std::size_t>(read_header(packed.data())) != decoded.size()) std::abort();
  if (!sources_in_window(packed)) std::abort();
  return 0;
}
