// decoder_test.cpp - packed bytes to plain bytes, including damaged and cut-short input
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/cores.h"
#include "codec/format.h"
#include "tests/form_check.h"
#include "tests/support.h"
#include "vorl/vorl.h"

namespace vorl::test {
namespace {

struct DecodeCase {
  const char* name;
  const char* packed;
  const char* plain;
  UnpackResult result;
};

// abcabcabc: header 13, flag F7, literals a b c, a reference back 3 of length 6, four pads.
#define ABC "0D000000 F7 616263 EEF3 00000000"

const DecodeCase decode_cases[] = {
    {"overlapping reference", ABC, "616263616263616263 00000000", UnpackResult::complete},
    {"zero history and past the end",
     "2A000000 FC EDFF FFFF 000000000000",  // a reference to -1, one to 17, six pads
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000 0000",
     UnpackResult::complete},
    {"header only", "00000000", "", UnpackResult::complete},
    {"header zero, data after it", "00000000 F7 616263 EEF3 00000000",
     "616263616263616263 00000000", UnpackResult::complete},
    {"a stray flag byte after the data", ABC "5A", "616263616263616263 00000000",
     UnpackResult::complete},
    {"a further group with one literal", ABC "01 41", "616263616263616263 00000000 41",
     UnpackResult::complete},
    {"cut inside a reference", "0D000000 F7 616263 EE", "616263", UnpackResult::damaged},
    {"cut inside a reference, the header no more than the tokens gave", "03000000 F7 616263 EE",
     "616263", UnpackResult::damaged},
    {"cut after a reference", "0D000000 F7 616263 EEF3", "616263616263616263",
     UnpackResult::damaged},
    {"cut after one pad", "0D000000 F7 616263 EEF3 00", "616263616263616263 00",
     UnpackResult::damaged},
    {"cut after the flag byte", "0D000000 F7", "", UnpackResult::damaged},
    {"empty", "", "", UnpackResult::damaged},
    {"shorter than the header", "0D00", "", UnpackResult::damaged},
    {"header above what the tokens give", "FF000000 01 41", "41", UnpackResult::damaged},
    {"negative header", "FFFFFFFF 01 41", "41", UnpackResult::damaged},  // none a writer writes
};

// Each stream decoded where it lies in memory and read from a file.
TEST(Decoder, DecodesTableOfPackedStreams) {
  for (const DecodeCase& c : decode_cases) {
    UnpackResult result, from_file;
    EXPECT_EQ(to_hex(unpack_bytes(from_hex(c.packed), &result)), to_hex(from_hex(c.plain)))
        << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(to_hex(unpack_file_bytes(from_hex(c.packed), &from_file)), to_hex(from_hex(c.plain)))
        << c.name;
    EXPECT_EQ(from_file, c.result) << c.name;
  }
}

// A stream whose first token is a reference of 18 bytes at window position `w`, then seven
// literals 1 to 7; and what it decodes to: 18 zeros from the history, then the literals.
Bytes first_reference_at(int w) {
  Bytes packed = from_hex("19000000 FE");
  unsigned char ref[2];
  encode_reference({w, longest_match}, ref);
  packed.insert(packed.end(), ref, ref + 2);
  for (unsigned char b = 1; b <= 7; ++b) packed.push_back(b);
  return packed;
}

Bytes zeros_then_literals() {
  Bytes expected(18, 0);
  for (unsigned char b = 1; b <= 7; ++b) expected.push_back(b);
  return expected;
}

TEST(Decoder, FirstReferenceCopiesZerosForEveryWindowPosition) {
  for (int w = 0; w < window_size; ++w) {
    ASSERT_EQ(unpack_bytes(first_reference_at(w)), zeros_then_literals()) << "W = " << w;
  }
}

// The decoder's buffers serve the next call on the thread: after one whose output filled blocks
// (its last bytes left where the history lies), a reference into the history still copies zeros.
TEST(Decoder, TheZeroHistoryHoldsForTheCallAfterOneThatFilledBlocks) {
  const Bytes noise = random_bytes(300000, 21);
  const Bytes noise_packed = pack_bytes(noise);
  for (int w : {0, 1000, window_size - 18, window_size - 1}) {
    const Bytes back = unpack_bytes(noise_packed);
    ASSERT_EQ(Bytes(back.begin(), back.begin() + 300000), noise);
    ASSERT_EQ(unpack_bytes(first_reference_at(w)), zeros_then_literals()) << "W = " << w;
  }
}

// Token by token: a literal is its byte, a reference its window position and length.
struct Token {
  int literal;  // -1 for a reference
  Reference ref;
};

Bytes pack_tokens(const std::vector<Token>& tokens) {
  Bytes packed(header_size, 0);
  for (std::size_t first = 0; first < tokens.size(); first += tokens_per_group) {
    const std::size_t flag_at = packed.size();
    packed.push_back(0);
    for (std::size_t k = 0; k < tokens_per_group && first + k < tokens.size(); ++k) {
      const Token& token = tokens[first + k];
      if (token.literal >= 0) {
        packed[flag_at] = static_cast<unsigned char>(packed[flag_at] | 1u << k);
        packed.push_back(static_cast<unsigned char>(token.literal));
      } else {
        unsigned char bytes[2];
        encode_reference(token.ref, bytes);
        packed.insert(packed.end(), bytes, bytes + 2);
      }
    }
  }
  return packed;
}

// A reference of every distance, starting early in the stream, at the end of the zero history
// and past it; the bytes must be those of the ring.
TEST(Decoder, ReferencesOfEveryDistanceMatchTheRing) {
  const Bytes data = random_bytes(2 * window_size, 7);
  for (const int start : {window_size - 6, window_size, 2 * window_size}) {
    std::vector<Token> tokens;
    for (int k = 0; k < start; ++k) tokens.push_back({data[static_cast<std::size_t>(k)], {}});
    tokens.push_back({-1, {}});
    for (int distance = 1; distance <= window_size; ++distance) {
      tokens.back().ref = {window_position(start - distance), longest_match};
      const Bytes packed = pack_tokens(tokens);
      const Bytes plain = unpack_bytes(packed);
      ASSERT_EQ(plain, ring_decode(packed)) << "start " << start << ", distance " << distance;
      ASSERT_EQ(plain.size(), static_cast<std::size_t>(start + longest_match));
    }
  }
}

// Any bytes are a packed stream. Long random ones cross many output blocks with references of
// every distance and length, at every fill of the window; read from a file, groups also
// straddle the refills of the input.
TEST(Decoder, RandomBytesDecodeLikeTheRing) {
  for (std::uint32_t state = 1; state <= 12; ++state) {
    Bytes packed = random_bytes(100000 + 7919 * state, state);
    // Fewer literals: the flag bytes decide, so clear most of their bits.
    for (std::size_t at = 4; at < packed.size(); at += 9) packed[at] &= 0x11;
    const Bytes plain = unpack_bytes(packed);
    ASSERT_EQ(plain.size(), ring_decode(packed).size()) << state;
    ASSERT_TRUE(plain == ring_decode(packed)) << state;
    ASSERT_TRUE(unpack_file_bytes(packed) == plain) << state;
  }
}

// References near their own output, where the decoder's wide copies are most likely to go
// wrong: every length, at distances from 1 to 40 (so that a reference overlaps itself, ends just
// where it starts, or reads what the token before it wrote), among literals, in every order.
TEST(Decoder, NearReferencesDecodeLikeTheRing) {
  for (std::uint32_t state = 1; state <= 6; ++state) {
    const Bytes noise = random_bytes(400000, state);
    Bytes packed(header_size);
    std::int32_t total = 0;
    std::size_t next = 0;
    while (packed.size() < 150000) {
      const unsigned flags = noise[next] & (state % 2 ? 0x55u : 0xFFu) & noise[next + 1];
      next += 2;
      packed.push_back(static_cast<unsigned char>(flags));
      for (int k = 0; k < tokens_per_group; ++k) {
        if (flags >> k & 1) {
          packed.push_back(noise[next++]);
          ++total;
          continue;
        }
        const int length = shortest_match + noise[next++] % 16;
        const int distance = 1 + noise[next++] % 40;
        unsigned char ref[2];
        encode_reference({window_position(total - distance), length}, ref);
        packed.insert(packed.end(), ref, ref + 2);
        total += length;
      }
    }
    write_header(total, packed.data());
    UnpackResult result;
    const Bytes plain = unpack_bytes(packed, &result);
    EXPECT_EQ(result, UnpackResult::complete) << state;
    ASSERT_TRUE(plain == ring_decode(packed)) << state;
    ASSERT_TRUE(unpack_file_bytes(packed) == plain) << state;
  }
}

// Past the first block, output that lies in memory is decoded in place, into as much room as
// the header states is left: the tokens may give more than that, or fewer, or be cut short; a
// buffer may be smaller than what they give; a vector may hold bytes from before.
TEST(Decoder, DecodesInPlaceAsIntoItsOwnWindow) {
  const Bytes packed = pack_bytes(generator("atlas").make(300000));
  Bytes references = random_bytes(200000, 9);
  for (std::size_t at = 4; at < references.size(); at += 9) references[at] &= 0x11;
  write_header(2000000, references.data());
  std::vector<Bytes> streams = {packed, references};
  for (const std::int32_t header : {100000, 299990, 300010, 5000000}) {
    streams.push_back(packed);
    write_header(header, streams.back().data());
  }
  // Cut short, two thirds in.
  streams.emplace_back(packed.begin(),
                       packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 3 * 2 + 1));
  for (std::size_t k = 0; k < streams.size(); ++k) {
    const Bytes& stream = streams[k];
    UnpackResult expected_result;
    const Bytes expected = unpack_file_bytes(stream, &expected_result);
    ASSERT_TRUE(expected == ring_decode(stream)) << k;
    ASSERT_GT(expected.size(), std::size_t{100000}) << k;

    for (const std::size_t held : {std::size_t{0}, std::size_t{70000}, std::size_t{3000000}}) {
      Bytes used(held, 0xEE);
      EXPECT_EQ(unpack_buffer(stream.data(), stream.size(), used), expected_result) << k;
      ASSERT_TRUE(used == expected) << k << ", held " << held;
    }

    const std::size_t fits = expected.size();
    for (const std::size_t capacity : {fits, fits + 5000, fits - 1, fits / 2}) {
      Bytes buffer(capacity + 64, 0xAA);
      std::size_t written = 0;
      const vorl_status status =
          vorl_unpack(stream.data(), stream.size(), buffer.data(), capacity, &written);
      const std::size_t kept = std::min(capacity, fits);
      EXPECT_EQ(status, capacity < fits                             ? VORL_BUFFER_TOO_SMALL
                        : expected_result == UnpackResult::complete ? VORL_OK
                                                                    : VORL_DAMAGED)
          << k << ", capacity " << capacity;
      EXPECT_EQ(written, kept) << k << ", capacity " << capacity;
      EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(kept),
                             buffer.begin()))
          << k << ", capacity " << capacity;
      // Nothing past what was written, but where damaged tokens gave less than the header states.
      std::size_t untouched = kept;
      if (status == VORL_DAMAGED) {
        untouched = std::max(untouched, static_cast<std::size_t>(read_header(stream.data())));
      }
      untouched = std::min(untouched, capacity);
      EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(untouched), buffer.end(),
                              [](unsigned char b) { return b == 0xAA; }))
          << k << ", capacity " << capacity;
    }
  }
}

// The count before each group, as a plain walk over the groups gives it: one for every flag
// byte that the data holds.
std::vector<std::int32_t> counts_before_groups(const Bytes& packed) {
  std::vector<std::int32_t> counts;
  std::size_t at = header_size;
  std::int32_t total = 0;
  while (at < packed.size()) {
    counts.push_back(total);
    const unsigned flags = packed[at++];
    for (int k = 0; k < tokens_per_group && at < packed.size(); ++k) {
      if (flags >> k & 1) {
        ++at;
        ++total;
      } else if (packed.size() - at < 2) {
        return counts;
      } else {
        total += decode_reference(packed[at], packed[at + 1]).length;
        at += 2;
      }
    }
  }
  return counts;
}

class GroupRecorder final : public Progress {
 public:
  void on_group(std::int32_t total, std::int32_t length) override {
    totals.push_back(total);
    lengths.push_back(length);
  }
  std::vector<std::int32_t> totals;
  std::vector<std::int32_t> lengths;
};

// Every group is reported once, before it is decoded, with the count so far and the header's
// length: in runs of whole groups, across output blocks and input refills, and in a damaged end.
TEST(Decoder, ReportsEveryGroupWithTheCountBeforeIt) {
  const Bytes literals = pack_bytes(random_bytes(300000, 21));
  Bytes references = random_bytes(200000, 22);
  for (std::size_t at = 4; at < references.size(); at += 9) references[at] &= 0x11;
  const std::vector<Bytes> streams = {
      literals,
      references,
      pack_bytes(periodic(150000, 7)),
      Bytes(literals.begin(), literals.begin() + 100005),  // cut inside a group
      from_hex(ABC),
      from_hex("0D000000 F7 616263 EE"),  // cut inside a reference
      from_hex("0D000000 F7"),
  };
  for (const Bytes& packed : streams) {
    GroupRecorder progress;
    UnpackResult result;
    unpack_file_bytes(packed, &result, &progress);
    const std::vector<std::int32_t> expected = counts_before_groups(packed);
    ASSERT_EQ(progress.totals, expected) << packed.size();
    const std::int32_t length = read_header(packed.data());
    EXPECT_EQ(progress.lengths, std::vector<std::int32_t>(expected.size(), length));
  }
}

// Groups of eight references of 18 bytes at distance 1, without end, under a header of 0.
class EndlessReferences final : public Source {
 public:
  std::size_t read(unsigned char* to, std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k, ++at_) {
      if (at_ < header_size) {
        to[k] = 0;
        continue;
      }
      const std::uint64_t in_group = (at_ - header_size) % 17;
      to[k] = in_group == 0 ? 0x00 : 0xFF;  // a flag byte, or half of FF FF: W = 4095, N = 18
    }
    return count;
  }
  bool failed() const override { return false; }

 private:
  std::uint64_t at_ = 0;
};

class CountingSink final : public Sink {
 public:
  bool write(const unsigned char*, std::size_t count) override {
    written += count;
    return true;
  }
  bool rewrite_start(const unsigned char*, std::size_t) override { return true; }
  std::uint64_t written = 0;
};

// References of 18 bytes until the count is one below 2^31 - 1, one literal that makes it
// 2^31 - 1, then literals without end; a header of 0.
class ReferencesThenLiterals final : public Source {
 public:
  std::size_t read(unsigned char* to, std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k) {
      if (next_ == group_.size()) next_group();
      to[k] = group_[next_++];
    }
    return count;
  }
  bool failed() const override { return false; }

 private:
  void next_group() {
    constexpr std::uint64_t references = INT32_MAX / 18;  // then 2^31 - 2 bytes decoded
    constexpr std::uint64_t full_groups = references / 8;
    group_.clear();
    next_ = 0;
    if (groups_ == 0) group_.assign(header_size, 0);
    if (groups_ < full_groups) {
      group_.push_back(0x00);
      group_.insert(group_.end(), 16, 0xFF);  // FF FF: W = 4095, N = 18
    } else if (groups_ == full_groups) {
      const unsigned left = references % 8;
      group_.push_back(static_cast<unsigned char>(0xFF << left));
      group_.insert(group_.end(), 2 * left, 0xFF);
      group_.insert(group_.end(), 8 - left, 'L');
    } else {
      group_.push_back(0xFF);
      group_.insert(group_.end(), 8, 'L');
    }
    ++groups_;
  }

  std::vector<unsigned char> group_;
  std::size_t next_ = 0;
  std::uint64_t groups_ = 0;
};

TEST(Decoder, StopsBeforeTheCountPasses2GiB) {
  Progress quiet;
  {
    EndlessReferences input;
    CountingSink output;
    EXPECT_EQ(unpack(output, input, quiet), UnpackResult::damaged);
    EXPECT_EQ(output.written, std::uint64_t{INT32_MAX} / 18 * 18);
  }
  {
    ReferencesThenLiterals input;  // the last byte that fits is a literal
    CountingSink output;
    EXPECT_EQ(unpack(output, input, quiet), UnpackResult::damaged);
    EXPECT_EQ(output.written, std::uint64_t{INT32_MAX});
  }
}

}  // namespace
}  // namespace vorl::test
