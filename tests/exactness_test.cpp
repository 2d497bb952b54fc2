// exactness_test.cpp - the encoder's packed bytes against the plain ordered-map encoder
#include <gtest/gtest.h>

#include "tests/form_check.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"

namespace vorl::test {
namespace {

// A failed ASSERT returns from this helper alone, so the caller's loop goes on to its next input.
void expect_same_as_reference(const Bytes& plain, const std::string& what) {
  const Bytes packed = pack_bytes(plain);
  const Bytes expected = reference::pack(plain);
  // Sizes must agree first: the three-iterator mismatch below reads as many bytes of expected as
  // packed holds, and would run past a shorter one.
  ASSERT_EQ(packed.size(), expected.size()) << what;
  const auto diff = std::mismatch(packed.begin(), packed.end(), expected.begin());
  ASSERT_TRUE(diff.first == packed.end())
      << what << ": first difference at byte " << (diff.first - packed.begin());
}

TEST(Exactness, GeneratedDataPacksLikeTheOrderedMap) {
  for (const Generator& generator : generators()) {
    // 4113 and 4115 lie one either side of 4114, the 4096-byte window plus a longest match of 18.
    for (const std::size_t size : {1, 100, 4113, 4115, 40000, 70001, 200000}) {
      expect_same_as_reference(generator.make(size), generator.name + " " + std::to_string(size));
    }
  }
}

TEST(Exactness, EveryPeriodUpTo64PacksLikeTheOrderedMap) {
  for (std::size_t period = 1; period <= 64; ++period) {
    // 9000 bytes outrun two windows of 4096.
    expect_same_as_reference(periodic(9000, period), "period " + std::to_string(period));
  }
}

TEST(Exactness, CorpusPacksLikeTheOrderedMap) {
  const std::vector<std::string> files = corpus_files();
  // Without this an empty list would pass having compared nothing.
  if (files.empty()) GTEST_SKIP() << "no corpus beside the checkout";
  for (const std::string& file : files) expect_same_as_reference(read_file(file), file);
}

}  // namespace
}  // namespace vorl::test
