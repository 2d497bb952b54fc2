// codec_api_test.cpp - the library's stream, buffer and C functions agree, and threads do not mix
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "tests/form_check.h"
#include "tests/support.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

namespace vorl::test {
namespace {

TEST(CodecApi, StreamsAndBuffersGiveTheSameBytes) {
  std::vector<Bytes> inputs = {{}, random_bytes(1, 2), random_bytes(70001, 3)};
  for (const Generator& generator : generators()) inputs.push_back(generator.make(50000));
  for (const Bytes& plain : inputs) {
    const Bytes packed = pack_bytes(plain);
    EXPECT_EQ(pack_file_bytes(plain), packed) << plain.size();
    UnpackResult from_file, from_buffer;
    EXPECT_EQ(unpack_file_bytes(packed, &from_file), unpack_bytes(packed, &from_buffer));
    EXPECT_EQ(from_file, from_buffer);
    // Cut short: the same damage report either way.
    const Bytes cut(packed.begin(),
                    packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    EXPECT_EQ(unpack_file_bytes(cut, &from_file), unpack_bytes(cut, &from_buffer));
    EXPECT_EQ(from_file, from_buffer);
  }
}

// Every call a conversion makes to its hook, in order.
class RecordingHook final : public Progress {
 public:
  void start() override { calls.push_back({'s', 0, 0}); }
  void on_group(std::int32_t total, std::int32_t length) override {
    calls.push_back({'g', total, length});
  }
  void on_token(std::int32_t position, std::int32_t size) override {
    calls.push_back({'t', position, size});
  }
  void finish() override { calls.push_back({'f', 0, 0}); }
  std::vector<std::array<std::int32_t, 3>> calls;
};

TEST(CodecApi, BuffersTellTheHookWhatStreamsTell) {
  const Bytes plain = generator("atlas").make(30000);
  RecordingHook from_file, from_buffer;
  const Bytes packed = pack_file_bytes(plain, &from_file);
  Bytes packed_again;
  EXPECT_EQ(pack_buffer(plain.data(), plain.size(), packed_again, &from_buffer),
            PackResult::complete);
  EXPECT_EQ(packed_again, packed);
  EXPECT_GT(from_file.calls.size(), plain.size() / 18);
  EXPECT_EQ(from_buffer.calls, from_file.calls);

  RecordingHook unpacking_file, unpacking_buffer;
  UnpackResult result;
  const Bytes back = unpack_file_bytes(packed, &result, &unpacking_file);
  Bytes back_again;
  EXPECT_EQ(unpack_buffer(packed.data(), packed.size(), back_again, &unpacking_buffer),
            UnpackResult::complete);
  EXPECT_EQ(back_again, back);
  EXPECT_GT(unpacking_file.calls.size(), packed.size() / 17);
  EXPECT_EQ(unpacking_buffer.calls, unpacking_file.calls);
}

// Packing tells the hook of every token as it comes, literal or reference, with its position:
// the positions are those where the packed tokens start, in noise (runs of literals), in
// textures and in runs.
TEST(CodecApi, PackingTellsTheHookOfEveryToken) {
  for (const Bytes& plain : {random_bytes(20000, 8), generator("atlas").make(20000),
                             generator("zero_runs").make(20000)}) {
    RecordingHook hook;
    Bytes packed;
    ASSERT_EQ(pack_buffer(plain.data(), plain.size(), packed, &hook), PackResult::complete);
    std::vector<std::array<std::int32_t, 3>> expected = {{'s', 0, 0}};
    const auto size = static_cast<std::int32_t>(plain.size());
    std::int32_t position = 0;
    for (std::size_t at = 4; at < packed.size() && position < size;) {
      const unsigned flags = packed[at++];
      for (int k = 0; k < 8 && position < size; ++k) {
        expected.push_back({'t', position, size});
        const bool literal = (flags >> k & 1) != 0;
        position += literal ? 1 : (packed[at + 1] & 0x0F) + 3;
        at += literal ? 1 : 2;
      }
    }
    expected.push_back({'f', 0, 0});
    EXPECT_EQ(hook.calls, expected);
  }
}

TEST(CodecApi, SizeOutsideTheFormatIsRefusedWithNothingWritten) {
  std::FILE* input = scratch_file();
  std::FILE* output = scratch_file();
  EXPECT_EQ(pack_stream(input, -1, output), PackResult::too_large);
  EXPECT_EQ(pack_stream(input, INT32_MAX - 23, output), PackResult::too_large);
  EXPECT_EQ(std::ftell(output), 0);
  std::fclose(input);
  std::fclose(output);
}

TEST(CodecApi, PlainInputThatEndsEarlyIsReported) {
  std::FILE* input = scratch_file();
  std::FILE* output = scratch_file();
  std::fputs("abcdef", input);
  EXPECT_EQ(pack_stream(input, 10, output), PackResult::input_changed);
  EXPECT_EQ(pack_stream(input, 4, output), PackResult::input_changed);  // and more than 4
  EXPECT_EQ(pack_stream(input, 6, output), PackResult::complete);
  std::fclose(input);
  std::fclose(output);
}

TEST(CodecApi, ThreadsDecodeAtTheSameTime) {
  const Bytes first = generator("zero_runs").make(300000);
  const Bytes second = random_bytes(300000, 9);
  const Bytes first_packed = pack_bytes(first), second_packed = pack_bytes(second);
  bool first_ok = true, second_ok = true;
  const auto decode_often = [](const Bytes& packed, const Bytes& plain, bool& ok) {
    for (int k = 0; k < 20; ++k) {
      const Bytes back = unpack_bytes(packed);
      ok =
          ok && back.size() >= plain.size() && std::equal(plain.begin(), plain.end(), back.begin());
    }
  };
  std::thread one(decode_often, std::cref(first_packed), std::cref(first), std::ref(first_ok));
  std::thread two(decode_often, std::cref(second_packed), std::cref(second), std::ref(second_ok));
  one.join();
  two.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
}

// Linking the codec must not make threads with small stacks impossible: its buffers stay out of
// each thread's static storage.
TEST(CodecApi, ThreadsWithSmallStacksStartAndDecode) {
  struct Work {
    Bytes packed = pack_bytes(random_bytes(10000, 4));
    Bytes plain;
  } work;
  for (const std::size_t stack : {std::size_t{64} << 10, std::size_t{128} << 10}) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack), 0);
    pthread_t thread;
    const auto decode = [](void* data) -> void* {
      auto* w = static_cast<Work*>(data);
      w->plain = unpack_bytes(w->packed);
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, decode, &work), 0) << stack;
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(Bytes(work.plain.begin(), work.plain.begin() + 10000), random_bytes(10000, 4));
  }
}

// A hook that runs both conversions of other data while the outer one is under way.
class ConvertingHook final : public Progress {
 public:
  ConvertingHook() : plain_(random_bytes(3000, 6)), packed_(pack_bytes(plain_)) {}
  void on_group(std::int32_t, std::int32_t) override {
    if (groups_++ % 500 == 0) convert();
  }
  void on_token(std::int32_t position, std::int32_t) override {
    if (position % 5000 == 0) convert();
  }
  int calls = 0;
  bool all_right = true;

 private:
  void convert() {
    ++calls;
    const Bytes back = unpack_bytes(packed_);
    all_right = all_right && pack_bytes(plain_) == packed_ && pack_file_bytes(plain_) == packed_ &&
                back.size() >= plain_.size() &&
                std::equal(plain_.begin(), plain_.end(), back.begin());
  }
  const Bytes plain_;
  const Bytes packed_;
  int groups_ = 0;
};

TEST(CodecApi, ConversionsRunFromInsideAHook) {
  const Bytes plain = generator("zero_runs").make(60000);
  const Bytes packed = pack_bytes(plain);
  ConvertingHook unpacking, packing;
  UnpackResult result;
  const Bytes back = unpack_file_bytes(packed, &result, &unpacking);
  EXPECT_EQ(result, UnpackResult::complete);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 60000), plain);
  EXPECT_GT(unpacking.calls, 0);
  EXPECT_TRUE(unpacking.all_right);
  EXPECT_EQ(pack_file_bytes(plain, &packing), packed);
  EXPECT_GT(packing.calls, 0);
  EXPECT_TRUE(packing.all_right);
}

TEST(CodecApi, BufferThatIsBothInputAndOutput) {
  const Bytes plain = random_bytes(20000, 5);
  const Bytes packed = pack_bytes(plain);
  const Bytes unpacked = unpack_bytes(packed);

  Bytes v = packed;
  EXPECT_EQ(unpack_buffer(v.data(), v.size(), v), UnpackResult::complete);
  EXPECT_EQ(v, unpacked);
  Bytes w = plain;
  EXPECT_EQ(pack_buffer(w.data(), w.size(), w), PackResult::complete);
  EXPECT_EQ(w, packed);
  // A part of the output's storage, not its start.
  Bytes x = plain;
  x.insert(x.begin(), 7, 0);
  EXPECT_EQ(pack_buffer(x.data() + 7, plain.size(), x), PackResult::complete);
  EXPECT_EQ(x, packed);
}

// A buffer gets room for the length the header states at once, but a header that states more
// than the tokens behind it can give gets no more room than they can.
TEST(CodecApi, BufferGrowsAsTheHeaderSaysAndNoFurtherThanTheTokensCan) {
  const Bytes plain = random_bytes(300000, 6);
  const Bytes packed = pack_bytes(plain);
  Bytes out;
  EXPECT_EQ(unpack_buffer(packed.data(), packed.size(), out), UnpackResult::complete);
  EXPECT_EQ(out.capacity(), out.size());

  // 2^31 - 1 bytes, from one group of eight references of 18 bytes.
  Bytes lying = {0xFF, 0xFF, 0xFF, 0x7F, 0x00};
  for (int k = 0; k < tokens_per_group; ++k) lying.insert(lying.end(), {0x00, 0x0F});
  Bytes fresh;
  EXPECT_EQ(unpack_buffer(lying.data(), lying.size(), fresh), UnpackResult::damaged);
  EXPECT_EQ(fresh.size(), std::size_t{tokens_per_group * longest_match});
  EXPECT_LT(fresh.capacity(), std::size_t{1} << 10);
}

// The C interface gives the C++ functions' bytes, in buffers of the bound's size.
TEST(CInterface, GivesTheSameBytesWithinTheBound) {
  std::vector<Bytes> inputs = {{}, Bytes(1, 0), Bytes(1, 7), Bytes(17, 0), random_bytes(9, 1)};
  for (std::size_t size = 0; size < 40; ++size) inputs.push_back(random_bytes(size, 5));
  for (const Generator& generator : generators()) inputs.push_back(generator.make(30000));
  for (const Bytes& plain : inputs) {
    const Bytes expected = pack_bytes(plain);
    const std::size_t bound = vorl_packed_bound(plain.size());
    ASSERT_LE(expected.size(), bound) << plain.size();
    Bytes packed(bound);
    std::size_t written = 0;
    ASSERT_EQ(vorl_pack(plain.data(), plain.size(), packed.data(), bound, &written), VORL_OK);
    packed.resize(written);
    EXPECT_EQ(packed, expected);
    const long long size = vorl_unpacked_size(packed.data(), packed.size());
    Bytes back(static_cast<std::size_t>(size));
    ASSERT_EQ(vorl_unpack(packed.data(), packed.size(), back.data(), back.size(), &written),
              VORL_OK);
    EXPECT_EQ(back, unpack_bytes(expected));
  }
  EXPECT_EQ(vorl_packed_bound(static_cast<std::size_t>(max_plain_size) + 1), 0u);
}

// Short references in groups that literals would leave as many of: the bound is reached.
TEST(CInterface, BoundIsReachedByShortReferences) {
  // a1 000 a2 000 a3 000 a4..a14 0: four references (each run of zeros matches the zeros before
  // the data, the last running past the end) among fourteen literals, eighteen tokens in three
  // groups where twenty-four literals would take as many.
  const Bytes four_references = {1, 0, 0, 0, 2, 0, 0,  0,  3,  0,  0,  0,
                                 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
  const struct {
    Bytes plain;
    std::size_t packed_size;
  } cases[] = {
      {{}, 4},
      {Bytes(1, 0), 14},  // one reference that runs past the data
      {random_bytes(16, 5), 22},
      {four_references, 35},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_bytes(c.plain).size(), c.packed_size) << c.plain.size();
    EXPECT_LE(c.packed_size, vorl_packed_bound(c.plain.size())) << c.plain.size();
  }
  EXPECT_EQ(vorl_packed_bound(1), 14u);
  EXPECT_EQ(vorl_packed_bound(24), 35u);
}

TEST(CInterface, RefusesWhatItCannotDo) {
  const Bytes plain = random_bytes(1000, 6);
  Bytes packed = pack_bytes(plain);
  Bytes out(2000, 0xAA);
  std::size_t written = 99;
  EXPECT_EQ(vorl_pack(plain.data(), plain.size(), out.data(), 10, &written), VORL_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out[10], 0xAA);  // nothing past the capacity
  EXPECT_EQ(vorl_unpack(packed.data(), packed.size(), out.data(), 100, &written),
            VORL_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(out[100], 0xAA);
  EXPECT_EQ(vorl_unpack(packed.data(), packed.size() - 3, out.data(), out.size(), &written),
            VORL_DAMAGED);
  EXPECT_TRUE(
      std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written), plain.begin()));
  EXPECT_EQ(vorl_pack(nullptr, 5, out.data(), out.size(), &written), VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_pack(plain.data(), plain.size(), out.data(), out.size(), nullptr),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_unpack(packed.data(), packed.size(), packed.data() + 2, 100, &written),
            VORL_INVALID_ARGUMENT);  // overlapping
  // A size the format cannot hold is refused before a byte is read.
  const auto too_large = static_cast<std::size_t>(max_plain_size) + 1;
  EXPECT_EQ(vorl_pack(plain.data(), too_large, out.data(), out.size(), &written), VORL_TOO_LARGE);
  Bytes refused = {1, 2, 3};
  EXPECT_EQ(pack_buffer(plain.data(), too_large, refused), PackResult::too_large);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(vorl_unpacked_size(packed.data(), 3), -1);
  EXPECT_STREQ(vorl_version(), "0.1");
}

// Each argument's refusal on its own, and the edge of the overlap check: buffers that touch do
// not share a byte; one shared byte is refused.
TEST(CInterface, RefusesEachMissingBufferAndOnlyBuffersThatShareAByte) {
  const Bytes plain = random_bytes(100, 9);
  const Bytes packed = pack_bytes(plain);
  Bytes out(400);
  std::size_t written = 0;
  EXPECT_EQ(vorl_pack(plain.data(), plain.size(), nullptr, 100, &written), VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_unpack(nullptr, 5, out.data(), out.size(), &written), VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_unpack(packed.data(), packed.size(), nullptr, 100, &written),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_unpack(packed.data(), packed.size(), out.data(), out.size(), nullptr),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_pack(plain.data(), plain.size(), nullptr, 0, &written), VORL_BUFFER_TOO_SMALL);
  EXPECT_EQ(vorl_pack(nullptr, 0, out.data(), out.size(), &written), VORL_OK);  // nothing to pack
  EXPECT_EQ(written, 4u);

  Bytes buffer(packed.size() + 400);
  std::copy(packed.begin(), packed.end(), buffer.begin());
  unsigned char* const after = buffer.data() + packed.size();
  EXPECT_EQ(vorl_unpack(buffer.data(), packed.size(), after, 400, &written), VORL_OK);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), after));
  std::copy(plain.begin(), plain.end(), buffer.begin());
  EXPECT_EQ(vorl_pack(buffer.data(), plain.size(), buffer.data() + plain.size(), 300, &written),
            VORL_OK);
  EXPECT_EQ(Bytes(buffer.data() + plain.size(), buffer.data() + plain.size() + written), packed);
  EXPECT_EQ(vorl_pack(buffer.data(), plain.size(), buffer.data() + plain.size() - 1, 300, &written),
            VORL_INVALID_ARGUMENT);
}

TEST(CInterface, RefusesBuffersThatShareBytesWhateverTheCapacity) {
  // The size written first, then the output, which starts before the input and reaches to the
  // end of the address space.
  Bytes buffer(4000, 0xAA);
  const Bytes plain = random_bytes(1000, 7);
  std::copy(plain.begin(), plain.end(), buffer.begin() + 100);
  const Bytes packed = pack_bytes(plain);
  auto* written_before = reinterpret_cast<std::size_t*>(buffer.data());
  *written_before = 99;
  const Bytes before = buffer;
  EXPECT_EQ(
      vorl_pack(buffer.data() + 100, plain.size(), buffer.data() + 16, SIZE_MAX, written_before),
      VORL_INVALID_ARGUMENT);
  EXPECT_EQ(*written_before, 0u);
  *written_before = 99;
  EXPECT_EQ(vorl_unpack(buffer.data() + 100, 500, buffer.data() + 16, SIZE_MAX, written_before),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(*written_before, 0u);
  *written_before = 99;
  EXPECT_EQ(buffer, before);

  // A `written` inside either buffer is refused, and neither buffer changes.
  Bytes in = plain, out(vorl_packed_bound(plain.size()), 0);
  const Bytes in_before = in, out_before = out;
  auto* in_written = reinterpret_cast<std::size_t*>(in.data() + 16);
  auto* out_written = reinterpret_cast<std::size_t*>(out.data() + 16);
  EXPECT_EQ(vorl_pack(in.data(), in.size(), out.data(), out.size(), in_written),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(vorl_pack(in.data(), in.size(), out.data(), out.size(), out_written),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(in, in_before);
  EXPECT_EQ(out, out_before);
  Bytes packed_in = packed;
  Bytes plain_out(plain.size() + 64, 0);
  EXPECT_EQ(vorl_unpack(packed_in.data(), packed_in.size(), plain_out.data(), plain_out.size(),
                        reinterpret_cast<std::size_t*>(plain_out.data() + 8)),
            VORL_INVALID_ARGUMENT);
  EXPECT_EQ(plain_out, Bytes(plain.size() + 64, 0));
}

TEST(CInterface, SizeAndUnpackingAgreeOnANegativeHeader) {
  Bytes packed = pack_bytes(random_bytes(300, 8));
  Bytes plain(400);
  std::size_t written;
  ASSERT_EQ(vorl_unpack(packed.data(), packed.size(), plain.data(), plain.size(), &written),
            VORL_OK);
  const std::size_t complete = written;
  packed[0] = packed[1] = packed[2] = packed[3] = 0xFF;  // -1
  EXPECT_EQ(vorl_unpacked_size(packed.data(), packed.size()), -1);
  EXPECT_EQ(vorl_unpack(packed.data(), packed.size(), plain.data(), plain.size(), &written),
            VORL_DAMAGED);
  EXPECT_EQ(written, complete);  // what the tokens gave, all the same
}

// The bound from the packed size alone: every stream unpacks within it, one of eight references
// to a group (and a last group cut short) reaches it, and a header that claims gigabytes
// changes nothing of it.
TEST(CInterface, UnpackedBoundHoldsForAnyStreamAndIsReached) {
  struct Case {
    std::size_t packed_size;
    std::size_t bound;
  };
  const Case cases[] = {
      {0, 0},
      {4, 0},  // no tokens
      {5, 0},  // a flag byte alone
      {6, 1},  // one literal
      {7, 18},
      {8, 19},  // a reference; and a literal
      {21, 144},
      {22, 144},
      {23, 145},
      {24, 162},              // a whole group, then the next one's start
      {SIZE_MAX, INT32_MAX},  // never more than the decoder gives
  };
  for (const Case& c : cases)
    EXPECT_EQ(vorl_unpacked_bound(c.packed_size), c.bound) << c.packed_size;

  // Reached: flag bytes of 0 and references of 18 at distance 1, under a header that says 2 GiB.
  for (const std::size_t groups : {std::size_t{1}, std::size_t{5}}) {
    for (const std::size_t tail : {std::size_t{0}, std::size_t{3}, std::size_t{4}}) {
      Bytes packed = from_hex("FF FF FF 7F");
      for (std::size_t g = 0; g < groups; ++g) {
        packed.push_back(0x00);
        for (int k = 0; k < 8; ++k) packed.insert(packed.end(), {0xEF, 0xFF});
      }
      if (tail > 0) {  // a flag byte that makes the last token a literal, then references
        packed.push_back(tail % 2 == 0 ? 0x02 : 0x00);
        for (std::size_t k = 1; k + 1 < tail; k += 2) packed.insert(packed.end(), {0xEF, 0xFF});
        if (tail % 2 == 0) packed.push_back(0x41);
      }
      Bytes plain(vorl_unpacked_bound(packed.size()) + 100);
      std::size_t written = 0;
      vorl_unpack(packed.data(), packed.size(), plain.data(), plain.size(), &written);
      EXPECT_EQ(written, vorl_unpacked_bound(packed.size())) << groups << " " << tail;
    }
  }
  // And any bytes at all, read as a packed stream, stay within it.
  for (std::uint32_t k = 0; k < 200; ++k) {
    const Bytes any = random_bytes(k * 3, k);
    Bytes plain(vorl_unpacked_bound(any.size()) + 64);
    std::size_t written = 0;
    vorl_unpack(any.data(), any.size(), plain.data(), plain.size(), &written);
    EXPECT_LE(written, vorl_unpacked_bound(any.size())) << k;
  }
}

TEST(CInterface, VersionMacrosAreTheLibrarysVersion) {
  EXPECT_EQ(std::to_string(VORL_VERSION_MAJOR) + "." + std::to_string(VORL_VERSION_MINOR),
            vorl_version());
}

// A text for every status, a different one each, and one for a value that is none.
TEST(CInterface, NamesEveryStatus) {
  const vorl_status statuses[] = {VORL_OK,
                                  VORL_DAMAGED,
                                  VORL_TOO_LARGE,
                                  VORL_BUFFER_TOO_SMALL,
                                  VORL_INVALID_ARGUMENT,
                                  VORL_OUT_OF_MEMORY,
                                  static_cast<vorl_status>(6)};
  std::set<std::string> texts;
  for (const vorl_status status : statuses) texts.insert(vorl_status_text(status));
  EXPECT_EQ(texts.size(), std::size(statuses));
  EXPECT_STREQ(vorl_status_text(VORL_TOO_LARGE),
               "The plain data is too large for the packed format.");
  EXPECT_STREQ(vorl_status_text(static_cast<vorl_status>(6)), "Unknown status.");
}

}  // namespace
}  // namespace vorl::test
