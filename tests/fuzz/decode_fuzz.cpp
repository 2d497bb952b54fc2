// decode_fuzz.cpp - any bytes decode without a fault, as the plain ring decoder decodes them
#include <cstdint>

#include "codec/format.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support.h"
#include "vorl/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  const test::Bytes packed(data, data + size);
  test::Bytes plain;
  const UnpackResult result = unpack_buffer(data, size, plain);
  FUZZ_CHECK(plain == test::ring_decode(packed));
  // Again into a vector that holds bytes from before, which are written over.
  test::Bytes again(3 * size, 0xEE);
  FUZZ_CHECK(unpack_buffer(data, size, again) == result && again == plain);
  // A complete decode gives at least what the header states.
  if (result == UnpackResult::complete && size >= header_size) {
    const std::int32_t header = read_header(data);
    FUZZ_CHECK(header <= 0 || plain.size() >= static_cast<std::size_t>(header));
  }
  FUZZ_CHECK(result == UnpackResult::complete || result == UnpackResult::damaged);
  return 0;
}
