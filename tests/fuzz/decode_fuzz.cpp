// decode_fuzz.cpp - any bytes decode without a fault, as the plain ring decoder decodes them
#include <cstdint>
#include <cstdlib>

#include "tests/support.h"
#include "vorl/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  const test::Bytes packed(data, data + size);
  test::Bytes plain, again;
  const UnpackResult result = unpack_buffer(data, size, plain);
  if (plain != test::ring_decode(packed)) std::abort();
  if (unpack_buffer(data, size, again) != result || again != plain) std::abort();
  // A complete decode gives at least what the header states.
  if (result == UnpackResult::complete && size >= 4) {
    const auto header =
        static_cast<std::int32_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                  std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
    if (header > 0 && plain.size() < static_cast<std::size_t>(header)) std::abort();
  }
  if (result != UnpackResult::complete && result != UnpackResult::damaged) std::abort();
  return 0;
}
