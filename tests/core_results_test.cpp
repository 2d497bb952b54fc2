// core_results_test.cpp - every result of both cores, from sources and sinks that fail or end
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/cores.h"
#include "tests/support.h"

namespace vorl::test {
namespace {

// Bytes from memory that fail after `fail_after` of them, or end there without failing.
class ScriptedSource final : public Source {
 public:
  ScriptedSource(const Bytes& bytes, std::size_t fail_after, bool fails)
      : bytes_(bytes), fail_after_(fail_after), fails_(fails) {}
  // Hands out bytes up to the smaller of the data's size and `fail_after_`. Only a read that comes
  // up short exactly at `fail_after_` can fail: with a limit of 100000, a read that ends on byte
  // 100000 still succeeds and the next one gives 0 bytes and sets `failed_`. With `fails_` false
  // the same spot is a plain end of input.
  std::size_t read(unsigned char* to, std::size_t count) override {
    const std::size_t end = std::min(bytes_.size(), fail_after_);
    const std::size_t n = std::min(count, end - at_);
    // The source of the copy may be the null data pointer of an empty vector, which memcpy must
    // not get even for 0 bytes.
    if (n > 0) std::memcpy(to, bytes_.data() + at_, n);
    at_ += n;
    if (n < count && at_ == fail_after_ && fails_) failed_ = true;
    return n;
  }
  bool failed() const override { return failed_; }

 private:
  // Held by reference, so the caller's bytes have to outlive the source.
  const Bytes& bytes_;
  std::size_t fail_after_;
  bool fails_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Keeps the bytes; the write that would pass `fail_at` bytes fails, as may rewriting the start.
class ScriptedSink final : public Sink {
 public:
  explicit ScriptedSink(std::size_t fail_at, bool rewrite_fails = false)
      : fail_at_(fail_at), rewrite_fails_(rewrite_fails) {}
  // All or nothing: a refused write leaves none of its bytes behind. With a limit of 3, a write of
  // 4 bytes into the empty sink fails, since 0 + 4 > 3.
  bool write(const unsigned char* bytes, std::size_t count) override {
    if (bytes_.size() + count > fail_at_) return false;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return true;
  }
  // Overwrites in place, so the size stays as it is and `fail_at_` plays no part. Refused when
  // fewer than `count` bytes have been written so far.
  bool rewrite_start(const unsigned char* bytes, std::size_t count) override {
    if (rewrite_fails_ || bytes_.size() < count) return false;
    std::copy(bytes, bytes + count, bytes_.begin());
    return true;
  }
  Bytes bytes_;

 private:
  std::size_t fail_at_;
  bool rewrite_fails_;
};

// As a limit this switches the failure off in both classes: a source's position stops at its
// data's size and cannot equal it, and a sink's total cannot exceed it.
constexpr std::size_t never = std::numeric_limits<std::size_t>::max();

TEST(CoreResults, PackReportsEachFailureOfItsSourceAndSink) {
  const Bytes plain = random_bytes(200000, 11);  // several blocks and group writes
  const Bytes packed = pack_bytes(plain);
  // Passed to pack() in each case, whatever the source really holds; the two input_changed cases
  // rest on that mismatch.
  const auto size = static_cast<std::int32_t>(plain.size());
  // One byte beyond the stated size, which can only be noticed by trying to read past that size.
  const Bytes longer = [&plain] {
    Bytes bytes = plain;
    bytes.push_back(1);
    return bytes;
  }();
  struct Case {
    const char* what;
    const Bytes& input;
    std::size_t input_ends;  // where the source ends or fails
    bool read_fails;
    std::size_t sink_fails_at;
    bool rewrite_fails;
    PackResult expected;
  };
  // The sources that stop at 100000 differ only in whether they fail, which separates read_failed
  // from input_changed. A limit of packed.size() - 1 lets everything through but the write that
  // holds the last byte, and the final case accepts every write and refuses only the rewriting of
  // the header.
  const Case cases[] = {
      {"all well", plain, never, false, never, false, PackResult::complete},
      {"a read fails at once", plain, 0, true, never, false, PackResult::read_failed},
      {"a read fails midway", plain, 100000, true, never, false, PackResult::read_failed},
      {"only the read past the end fails", plain, plain.size(), true, never, false,
       PackResult::read_failed},
      {"the input ends early", plain, 100000, false, never, false, PackResult::input_changed},
      {"the input holds more", longer, never, false, never, false, PackResult::input_changed},
      {"the header cannot be written", plain, never, false, 3, false, PackResult::write_failed},
      {"a group cannot be written", plain, never, false, 70000, false, PackResult::write_failed},
      {"the last group cannot be written", plain, never, false, packed.size() - 1, false,
       PackResult::write_failed},
      {"the header cannot be rewritten", plain, never, false, never, true,
       PackResult::write_failed},
  };
  Progress quiet;
  // Each case gets a new source and sink, because both carry their position and failure from call
  // to call.
  for (const Case& c : cases) {
    ScriptedSource source(c.input, c.input_ends, c.read_fails);
    ScriptedSink sink(c.sink_fails_at, c.rewrite_fails);
    EXPECT_EQ(pack(source, size, sink, quiet), c.expected) << c.what;
    // After a failure only the result is checked; what the sink holds by then is left open.
    if (c.expected == PackResult::complete) {
      EXPECT_EQ(sink.bytes_, packed);
    }
  }
}

TEST(CoreResults, UnpackReportsEachFailureOfItsSourceAndSink) {
  const Bytes plain = random_bytes(200000, 12);
  const Bytes packed = pack_bytes(plain);
  // The expected bytes come from unpack_bytes() and not from `plain`, since unpacking may give
  // more bytes than were packed.
  const Bytes decoded = unpack_bytes(packed);
  struct Case {
    const char* what;
    std::size_t input_ends;
    bool read_fails;
    std::size_t sink_fails_at;
    UnpackResult expected;
  };
  // When the source stops at packed.size() and fails, every token has already arrived, yet the
  // result must still be read_failed: an error at the end may not pass for a normal end.
  const Case cases[] = {
      {"all well", never, false, never, UnpackResult::complete},
      {"a read fails at once", 0, true, never, UnpackResult::read_failed},
      {"a read fails midway", 100000, true, never, UnpackResult::read_failed},
      {"only the read past the end fails", packed.size(), true, never, UnpackResult::read_failed},
      {"cut short", 100000, false, never, UnpackResult::damaged},
      {"the first block cannot be written", never, false, 10, UnpackResult::write_failed},
      {"the last block cannot be written", never, false, decoded.size() - 1,
       UnpackResult::write_failed},
  };
  Progress quiet;
  for (const Case& c : cases) {
    ScriptedSource source(packed, c.input_ends, c.read_fails);
    ScriptedSink sink(c.sink_fails_at);
    EXPECT_EQ(unpack(sink, source, quiet), c.expected) << c.what;
    if (c.expected == UnpackResult::complete) {
      EXPECT_EQ(sink.bytes_, decoded);
    }
  }
}

// The header states 13 bytes: 3 literals, a reference of (0xF3 & 0x0F) + 3 = 6 bytes, and 4
// literal zeros. The longest cut gives 9 of them, so each length here falls short.
TEST(CoreResults, ShortStreamsCutInsideATokenAreDamaged) {
  // abcabcabc: 0D 00 00 00 | F7 | 61 62 63 | EE F3 (a reference) | 00 00 00 00
  const Bytes packed = from_hex("0D000000 F7 616263 EEF3 00000000");
  struct Case {
    std::size_t length;
    const char* decoded;
  };
  const Case cases[] = {
      {0, ""},        // no header
      {3, ""},        // part of one
      {4, ""},        // a header, no group
      {8, "616263"},  // the literals
      {9, "616263"},  // and the first byte of the reference
      {10, "616263616263616263"},
  };
  for (const Case& c : cases) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(c.length));
    UnpackResult result;
    // What was decoded before the cut is still handed back. The expected text passes through
    // from_hex() and to_hex() too, so its spelling does not matter.
    EXPECT_EQ(to_hex(unpack_bytes(cut, &result)), to_hex(from_hex(c.decoded))) << c.length;
    EXPECT_EQ(result, UnpackResult::damaged) << c.length;  // all shorter than their header
  }
}

// Both functions must go to the start of their files by themselves, since each file is handed over
// with its position elsewhere. Note the order of arguments: pack_stream() takes the input first,
// unpack_stream() the output first.
TEST(CoreResults, StreamsAreReadAndWrittenFromTheirStart) {
  const Bytes plain = random_bytes(5000, 13);
  const Bytes packed = pack_bytes(plain);
  std::FILE* input = scratch_file();
  std::FILE* output = scratch_file();
  std::fwrite(plain.data(), 1, plain.size(), input);  // left at its end
  std::fputs("stale bytes in the output", output);
  ASSERT_EQ(pack_stream(input, static_cast<std::int32_t>(plain.size()), output),
            PackResult::complete);
  std::fflush(output);
  std::rewind(output);
  // Ten bytes of spare room, so that output longer than expected shows up as a difference and is
  // not cut off unseen.
  Bytes written(packed.size() + 10);
  written.resize(std::fread(written.data(), 1, written.size(), output));
  EXPECT_EQ(written, packed);

  std::FILE* plain_out = scratch_file();  // the packed stream is at its end now
  ASSERT_EQ(unpack_stream(plain_out, output), UnpackResult::complete);
  std::fflush(plain_out);
  std::rewind(plain_out);
  Bytes back(plain.size() + 30);
  back.resize(std::fread(back.data(), 1, back.size(), plain_out));
  EXPECT_EQ(back, unpack_bytes(packed));
  std::fclose(input);
  std::fclose(output);
  std::fclose(plain_out);
}

}  // namespace
}  // namespace vorl::test
