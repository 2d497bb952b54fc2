// far_memory_test.cpp - packed input and plain output far apart in memory, more than a 32-bit
// offset reaches, decode as near ones do
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/form_check.h"
#include "tests/support.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

namespace vorl::test {
namespace {

// Past what a 32-bit offset reaches, but not by much.
constexpr std::uintptr_t far_apart = (std::uintptr_t{5} << 30) / 2;

bool far_from(const void* a, const void* b) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return (x > y ? x - y : y - x) > far_apart;
}

// Anonymous memory, unmapped when it goes.
class Mapping {
 public:
  Mapping(void* hint, std::size_t size) : size_(size) {
    void* const at = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bytes_ = at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
  }
  ~Mapping() {
    if (bytes_ != nullptr) munmap(bytes_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  unsigned char* bytes() const { return bytes_; }

 private:
  unsigned char* bytes_;
  std::size_t size_;
};

// Memory far from both the heap and the mappings the allocator makes for large blocks, where
// the decoder's own buffers lie: 3 GiB from the latter, or else much further; null where the
// system puts it elsewhere.
std::unique_ptr<Mapping> map_far(std::size_t size) {
  const auto small = std::make_unique<unsigned char[]>(64);
  const auto large = std::make_unique<unsigned char[]>(std::size_t{1} << 22);
  const std::uintptr_t near_large =
      reinterpret_cast<std::uintptr_t>(large.get()) & ~std::uintptr_t{0xFFFFF};
  for (const std::uintptr_t hint :
       {near_large + (std::uintptr_t{3} << 30), near_large - (std::uintptr_t{3} << 30),
        std::uintptr_t{1} << 44}) {
    auto mapping = std::make_unique<Mapping>(reinterpret_cast<void*>(hint), size);
    if (mapping->bytes() != nullptr && far_from(mapping->bytes(), small.get()) &&
        far_from(mapping->bytes(), large.get())) {
      return mapping;
    }
  }
  return nullptr;
}

TEST(FarMemory, InputAndOutputFarFromEachOtherDecodeAsNearOnes) {
  const Bytes plain = generator("atlas").make(300000);
  const Bytes packed = pack_bytes(plain);
  const Bytes expected = unpack_bytes(packed);
  ASSERT_TRUE(std::equal(plain.begin(), plain.end(), expected.begin()));
  const std::size_t half = std::size_t{1} << 20;
  const std::unique_ptr<Mapping> far = map_far(2 * half);
  if (far == nullptr) GTEST_SKIP() << "no memory far from the heap";
  unsigned char* const far_input = far->bytes();
  unsigned char* const far_output = far->bytes() + half;
  std::memcpy(far_input, packed.data(), packed.size());

  Bytes near_output;
  EXPECT_EQ(unpack_buffer(far_input, packed.size(), near_output), UnpackResult::complete);
  EXPECT_TRUE(near_output == expected);

  const struct {
    const char* name;
    const unsigned char* input;
  } inputs[] = {{"near input", packed.data()}, {"far input", far_input}};
  for (const auto& input : inputs) {
    std::memset(far_output, 0, half);
    std::size_t written = 0;
    EXPECT_EQ(vorl_unpack(input.input, packed.size(), far_output, half, &written), VORL_OK)
        << input.name;
    EXPECT_EQ(written, expected.size()) << input.name;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), far_output)) << input.name;
  }
}

}  // namespace
}  // namespace vorl::test
