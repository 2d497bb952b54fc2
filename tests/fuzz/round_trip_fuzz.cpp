// round_trip_fuzz.cpp - any bytes pack exactly as the ordered-map encoder packs them, and back
#include <cstdint>

#include "tests/fuzz/fuzz_check.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  const test::Bytes plain(data, data + size);
  test::Bytes packed;
  FUZZ_CHECK(pack_buffer(data, size, packed) == PackResult::complete);
  FUZZ_CHECK(packed == reference::pack(plain));
  FUZZ_CHECK(packed.size() <= vorl_packed_bound(size));
  FUZZ_CHECK(test::round_trip_fault(plain, packed).empty());
  return 0;
}
