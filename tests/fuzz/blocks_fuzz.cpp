// blocks_fuzz.cpp - four blocks of the match finder's searches, each a quarter of the input
// repeated, pack exactly as the ordered-map encoder packs them, and back
//
// The match finder chooses the chains of each block from how the block before it went; here
// the fuzzer makes blocks of any kinds follow each other.
#include <cstdint>

#include "codec/window_index.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"
#include "vorl/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  if (size < 4) return 0;
  const std::size_t quarter = size / 4;
  constexpr std::size_t block = WindowIndex::search_block;
  test::Bytes plain;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint8_t* part = data + k * quarter;
    for (std::size_t n = 0; n < block; ++n) plain.push_back(part[n % quarter]);
  }
  test::Bytes packed;
  FUZZ_CHECK(pack_buffer(plain.data(), plain.size(), packed) == PackResult::complete);
  FUZZ_CHECK(packed == reference::pack(plain));
  FUZZ_CHECK(test::round_trip_fault(plain, packed).empty());
  return 0;
}
