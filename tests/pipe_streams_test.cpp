// pipe_streams_test.cpp - the stream functions refuse streams they cannot position (POSIX pipes)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support.h"
#include "vorl/codec.h"

namespace vorl::test {
namespace {

// Puts a pipe end in place of the input and then of the output of both stream functions, with a
// scratch file on the other side, and expects the result to tell which side failed. unpack_stream
// takes its output first, pack_stream its input.
TEST(CoreResults, StreamsThatCannotBePositionedAreRefused) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* reading = fdopen(ends[0], "rb");
  std::FILE* writing = fdopen(ends[1], "wb");
  std::FILE* file = scratch_file();
  EXPECT_EQ(unpack_stream(file, reading), UnpackResult::read_failed);
  EXPECT_EQ(unpack_stream(writing, file), UnpackResult::write_failed);
  EXPECT_EQ(pack_stream(reading, 0, file), PackResult::read_failed);
  EXPECT_EQ(pack_stream(file, 0, writing), PackResult::write_failed);
  std::fclose(reading);
  std::fclose(writing);
  std::fclose(file);
}

}  // namespace
}  // namespace vorl::test
