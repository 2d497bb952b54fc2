// round_trip_fuzz.cpp - any bytes pack exactly as the ordered-map encoder packs them, and back
#include <cstdint>

#include "codec/window_index.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

namespace {

using vorl::test::Bytes;

void check_packing(const Bytes& plain) {
  using namespace vorl;
  Bytes packed;
  FUZZ_CHECK(pack_buffer(plain.data(), plain.size(), packed) == PackResult::complete);
  FUZZ_CHECK(packed == reference::pack(plain));
  FUZZ_CHECK(packed.size() <= vorl_packed_bound(plain.size()));
  FUZZ_CHECK(test::round_trip_fault(plain, packed).empty());
}

// The match finder chooses the chains of each block of its searches from how the block before
// it went, so one input also stands for four blocks, each a quarter of the rest repeated.
constexpr std::uint8_t four_blocks = 0xB1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_packing(Bytes(data, data + size));
  if (size >= 5 && data[0] == four_blocks) {
    const std::size_t quarter = (size - 1) / 4;
    constexpr std::size_t block = vorl::WindowIndex::search_block;
    Bytes blocks;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t* part = data + 1 + k * quarter;
      for (std::size_t n = 0; n < block; ++n) blocks.push_back(part[n % quarter]);
    }
    check_packing(blocks);
  }
  return 0;
}
