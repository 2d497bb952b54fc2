// round_trip_fuzz.cpp - any bytes pack exactly as the ordered-map encoder packs them, and back
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "codec/format.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"
#include "vorl/codec.h"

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
  // Every reference copies from the 4096 positions before it, and never from before -18.
  for (const test::ParsedToken& token : test::tokens_of(packed)) {
    if (!token.literal && token.position - token.distance < -longest_match) std::abort();
  }
  return 0;
}
