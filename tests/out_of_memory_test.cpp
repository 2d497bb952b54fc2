// out_of_memory_test.cpp - conversions whose allocations fail, after every count they reach
//
// This program replaces the global allocation functions: on a thread that set a limit, every
// allocation after the first `limit` throws std::bad_alloc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "tests/support.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

namespace {

thread_local long allocation_limit = -1;  // none
thread_local long allocations = 0;

void* allocate(std::size_t size) {
  if (allocation_limit >= 0 && ++allocations > allocation_limit) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace vorl::test {
namespace {

// Runs `call` on a new thread (whose decoder has no buffers yet) with allocations limited to
// `limit`, and returns what it returned.
template <typename Call>
auto with_allocations_limited(long limit, Call call) {
  decltype(call()) result{};
  std::thread thread([&] {
    allocations = 0;
    allocation_limit = limit;
    result = call();
    allocation_limit = -1;
  });
  thread.join();
  return result;
}

TEST(OutOfMemory, CFunctionsReportItAtEveryAllocationTheyMake) {
  const Bytes plain = random_bytes(300000, 21);
  const Bytes packed = pack_bytes(plain);
  Bytes out(vorl_packed_bound(plain.size()) + plain.size() + 64);
  struct Call {
    const char* what;
    vorl_status (*convert)(const void*, size_t, void*, size_t, size_t*);
    const Bytes& input;
  };
  const Call calls[] = {{"pack", vorl_pack, plain}, {"unpack", vorl_unpack, packed}};
  for (const Call& call : calls) {
    long limit = 0;
    for (;; ++limit) {
      std::size_t written = 99;
      const vorl_status status = with_allocations_limited(limit, [&] {
        return call.convert(call.input.data(), call.input.size(), out.data(), out.size(), &written);
      });
      if (status == VORL_OK) break;
      ASSERT_EQ(status, VORL_OUT_OF_MEMORY) << call.what << " after " << limit;
      EXPECT_EQ(written, 0u) << call.what << " after " << limit;
      ASSERT_LT(limit, 1000) << call.what;
    }
    EXPECT_GT(limit, 0) << call.what << " makes no allocation to fail";
  }
}

TEST(OutOfMemory, CppFunctionsThrowBadAlloc) {
  const Bytes plain = random_bytes(100000, 22);
  const Bytes packed = pack_bytes(plain);
  const auto throws = [](auto call) {
    return with_allocations_limited(0, [&] {
      try {
        call();
      } catch (const std::bad_alloc&) {
        return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(throws([&] {
    Bytes out;
    pack_buffer(plain.data(), plain.size(), out);
  }));
  EXPECT_TRUE(throws([&] {
    Bytes out;
    unpack_buffer(packed.data(), packed.size(), out);
  }));
}

}  // namespace
}  // namespace vorl::test
