// encoder_test.cpp - plain bytes to the exact packed bytes, and back again
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codec/format.h"
#include "tests/support.h"

namespace vorl::test {
namespace {

void expect_round_trip(const Bytes& plain, const Bytes& packed, const std::string& what) {
  EXPECT_EQ(round_trip_fault(plain, packed), "") << what;
}

Bytes repeat(const std::string& text, int times) {
  Bytes bytes(text.size() * static_cast<std::size_t>(times));
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = static_cast<unsigned char>(text[k % text.size()]);
  }
  return bytes;
}

struct EncodeCase {
  const char* name;
  Bytes plain;
  const char* packed;
};

TEST(Encoder, WritesTheExactBytesOfWorkedExamples) {
  const EncodeCase cases[] = {
      {"empty", {}, "00000000"},
      {"five zeros", Bytes(5, 0), "19000000 FE EDFF 00000000000000"},  // to -1, seven pads
      {"ABCDE", repeat("ABCDE", 1), "08000000 FF 4142434445 000000"},
      {"300 x A", Bytes(300, 0x41),
       "32010000"
       "01 41 EEFF 000F 120F 240F 360F 480F 5A0F"  // A, then 18 bytes at distance 1
       "00 6C0F 7E0F 900F A20F B40F C60F D80F EA0F"
       "FC FC0F 0E18 000000000000"},  // 18 and 11 bytes, six pads
      {"abcabcabcabc- text", repeat("abcabcabcabc-abcabcabcabc-", 4),
       "6D000000"
       "17 616263 EEF6 2D EEFF 000F 120F"  // a b c, 9 from 0, -, 18 from 0, 18, 36
       "FC 240F 360F 2D 0000000000"},      // 18 from 54 and 72, -, five pads
      {"abcabcabc", repeat("abc", 3), "0D000000 F7 616263 EEF3 00000000"},
      {"twenty zeros", Bytes(20, 0), "2A000000 FC EDFF FFFF 000000000000"},
  };
  for (const EncodeCase& c : cases) {
    const Bytes packed = pack_bytes(c.plain);
    EXPECT_EQ(to_hex(packed), to_hex(from_hex(c.packed))) << c.name;
    expect_round_trip(c.plain, packed, c.name);
  }
}

TEST(Encoder, LeadingZerosReferToTheZeroHistory) {
  for (int k = 3; k <= 17; ++k) {
    Bytes plain(static_cast<std::size_t>(k), 0);
    plain.push_back(1);
    plain.push_back(2);
    const Bytes packed = pack_bytes(plain);
    EXPECT_EQ(packed[4] & 1, 0) << k;  // the first token is a reference
    EXPECT_EQ(to_hex({packed[5], packed[6]}),
              to_hex({0xED, static_cast<unsigned char>(0xF0 | (k - 3))}))
        << k;
    expect_round_trip(plain, packed, std::to_string(k) + " zeros");
  }
}

// A block with no zero byte in which no 3-byte string occurs twice, even read cyclically.
Bytes unrepeating_block(std::size_t size) {
  for (std::uint32_t state = 1;; ++state) {
    Bytes block = random_bytes(size, state);
    std::set<std::uint32_t> seen;
    bool unique = true;
    for (std::size_t k = 0; k < size && unique; ++k) {
      if (block[k] == 0) block[k] = 1;
    }
    for (std::size_t k = 0; k < size && unique; ++k) {
      const std::uint32_t triple = std::uint32_t{block[k]} << 16 |
                                   std::uint32_t{block[(k + 1) % size]} << 8 |
                                   block[(k + 2) % size];
      unique = seen.insert(triple).second;
    }
    if (unique) return block;
  }
}

// A block that repeats no 3 bytes, twice: at distance 4096 the second copy is referenced whole
// (227 references of 18 and one of 10), at 4097 it lies beyond the window and is literals.
TEST(Encoder, BlockRepeatedAtTheEdgeOfTheWindow) {
  struct Case {
    std::size_t block;
    std::size_t references;  // after the first copy's literals
    std::size_t padding;     // literals that fill the last group
  };
  for (const Case c : {Case{4096, 228, 4}, Case{4097, 0, 6}}) {
    const Bytes block = unrepeating_block(c.block);
    Bytes plain = block;
    plain.insert(plain.end(), block.begin(), block.end());
    const Bytes packed = pack_bytes(plain);
    const std::vector<ParsedToken> tokens = tokens_of(packed);
    const std::size_t literals = c.references > 0 ? c.block : 2 * c.block;
    ASSERT_EQ(tokens.size(), literals + c.references + c.padding) << c.block;
    for (std::size_t k = 0; k < literals; ++k) ASSERT_TRUE(tokens[k].literal) << k;
    for (std::size_t k = literals; k < literals + c.references; ++k) {
      ASSERT_FALSE(tokens[k].literal) << k;
      EXPECT_EQ(tokens[k].distance, 4096) << k;
      EXPECT_EQ(tokens[k].length, k < literals + c.references - 1 ? 18 : 10) << k;
    }
    for (std::size_t k = literals + c.references; k < tokens.size(); ++k) {
      ASSERT_TRUE(tokens[k].literal) << k;
    }
    expect_round_trip(plain, packed, std::to_string(c.block) + "-byte block twice");
  }
}

TEST(Encoder, RoundTripsRandomDataOfAwkwardSizes) {
  for (const std::size_t size : {0, 1, 17, 18, 19, 4095, 4096, 4097, 8191, 8192, 8193, 300000}) {
    const Bytes noisy = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
    expect_round_trip(noisy, pack_bytes(noisy), "random " + std::to_string(size));
    // Few symbols: long matches everywhere.
    Bytes sparse = noisy;
    for (auto& b : sparse) b = static_cast<unsigned char>(b % 3 == 0 ? b & 3 : 0);
    expect_round_trip(sparse, pack_bytes(sparse), "sparse " + std::to_string(size));
  }
}

TEST(Encoder, RoundTripsTheCorpus) {
  const std::vector<std::string> files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the checkout";
  for (const std::string& file : files) {
    const Bytes plain = read_file(file);
    expect_round_trip(plain, pack_bytes(plain), file);
  }
}

}  // namespace
}  // namespace vorl::test
