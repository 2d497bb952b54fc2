// codec_api_test.cpp - the library's stream and buffer functions agree, and threads do not mix
#include <gtest/gtest.h>

#include <thread>

#include "tests/generators.h"
#include "tests/support.h"
#include "vorl/codec.h"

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

TEST(CodecApi, SizeOutsideTheFormatIsRefusedWithNothingWritten) {
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  EXPECT_EQ(pack_stream(input, -1, output), PackResult::too_large);
  EXPECT_EQ(pack_stream(input, INT32_MAX - 23, output), PackResult::too_large);
  EXPECT_EQ(std::ftell(output), 0);
  std::fclose(input);
  std::fclose(output);
}

TEST(CodecApi, PlainInputThatEndsEarlyIsReported) {
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  std::fputs("abcdef", input);
  EXPECT_EQ(pack_stream(input, 10, output), PackResult::input_changed);
  EXPECT_EQ(pack_stream(input, 4, output), PackResult::input_changed);  // and more than 4
  EXPECT_EQ(pack_stream(input, 6, output), PackResult::complete);
  std::fclose(input);
  std::fclose(output);
}

TEST(CodecApi, ThreadsDecodeAtTheSameTime) {
  const Bytes first = generators()[2].make(300000);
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

}  // namespace
}  // namespace vorl::test
