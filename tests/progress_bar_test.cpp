// progress_bar_test.cpp - the exact console bytes of both bars, driven by the real cores
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/progress_bar.h"
#include "codec/format.h"
#include "tests/support.h"
#include "vorl/codec.h"

namespace vorl::test {
namespace {

// Compares everything a ProgressBar prints with strings built by bar(). Console lends the bar a
// scratch file and reads it back. Some tests call on_group or on_token and then finish themselves;
// the others run a whole unpack or pack through decode_progress and encode_progress. A whole
// decoding run prints a line break before its first bar, and finish adds one after the closing
// text; encoding prints neither.
const std::string closing = "\b\b\b\b\b\b*] 100%";

// Both counts are held at 0 or more because a negative one would become a huge size_t: 21 stars
// leave no dots, not -1.
std::string bar(const char* label, int stars, int percent) {
  std::string text = std::string("\r") + label;
  text.append(static_cast<std::size_t>(std::max(stars, 0)), '*');
  text.append(static_cast<std::size_t>(std::max(20 - stars, 0)), '.');
  return text + "] " + std::to_string(percent) + "%";
}
std::string decoding_bar(int stars, int percent) { return bar("Uncompressing: [", stars, percent); }
std::string encoding_bar(int stars, int percent) { return bar("Compressing:   [", stars, percent); }

// Captures what a bar prints.
class Console {
 public:
  Console() : stream_(scratch_file()) {}
  ~Console() { std::fclose(stream_); }
  std::FILE* stream() { return stream_; }
  // May be called in the middle of a test. Reading up to EOF leaves the stream at its end, where C
  // allows the next write without another seek, so later bars are appended.
  std::string text() {
    std::rewind(stream_);
    std::string all;
    int c;
    while ((c = std::getc(stream_)) != EOF) all += static_cast<char>(c);
    return all;
  }

 private:
  std::FILE* stream_;
};

std::string decode_progress(const Bytes& packed) {
  Console console;
  ProgressBar progress(ProgressBar::Direction::decoding, console.stream());
  unpack_file_bytes(packed, nullptr, &progress);
  return console.text();
}

std::string encode_progress(const Bytes& plain) {
  Console console;
  ProgressBar progress(ProgressBar::Direction::encoding, console.stream());
  pack_file_bytes(plain, &progress);
  return console.text();
}

// `count` literals under a header that states `length`.
Bytes literals(int count, std::int32_t length) {
  Bytes packed(header_size);
  write_header(length, packed.data());
  for (int k = 0; k < count; ++k) {
    // Eight literals share a flag byte: with a count of 10, 0xFF goes in at k = 0 and k = 8, and
    // the second group holds two literals.
    if (k % 8 == 0) packed.push_back(0xFF);
    packed.push_back(static_cast<unsigned char>(k));
  }
  return packed;
}

TEST(ProgressBar, DecodingCountsRedrawsUpTo95Percent) {
  std::string expected = "\n";
  for (int k = 1; k <= 19; ++k) expected += decoding_bar(k, 5 * k);
  // The last bar ends in ".] 95%". The six backspaces of the closing text go back over "] 95%" and
  // the dot, so its star fills the twentieth place.
  EXPECT_EQ(decode_progress(literals(100000, 100000)), expected + closing + "\n");
  EXPECT_EQ(decoding_bar(19, 95), "\rUncompressing: [*******************.] 95%");
}

TEST(ProgressBar, DecodingStepsFromTheLastMultipleOfTheStep) {
  Console console;
  ProgressBar progress(ProgressBar::Direction::decoding, console.stream());
  progress.on_group(40, 1000);   // not past one step of 50
  // Decoding shows 5% per redraw, not the true share: 184 of 1000 is over 18%, yet it prints one
  // star and 5%.
  progress.on_group(184, 1000);  // one bar, however far past; last becomes 150
  progress.on_group(200, 1000);  // not past 150 + 50
  progress.on_group(201, 1000);
  progress.on_group(300, 1000);  // exactly on a step: one bar, and last becomes 300 itself
  progress.on_group(350, 1000);
  progress.on_group(351, 1000);
  progress.finish();
  EXPECT_EQ(console.text(), decoding_bar(1, 5) + decoding_bar(2, 10) + decoding_bar(3, 15) +
                                decoding_bar(4, 20) + closing + "\n");
}

// A bar is drawn only past a whole step, and never at or past the end: a total that lands
// exactly one step on from the last drawn multiple draws nothing, whatever follows it.
TEST(ProgressBar, StepsAndTheEndAreBoundsNotDraws) {
  struct Case {
    ProgressBar::Direction direction;
    std::vector<std::int32_t> done;  // totals (decoding) or positions (encoding)
    std::int32_t length;
    std::string bars;
  };
  using D = ProgressBar::Direction;
  const Case cases[] = {
      {D::decoding,
       {5, 6, 10, 11, 99, 100, 150},
       100,
       decoding_bar(1, 5) + decoding_bar(2, 10) + decoding_bar(3, 15)},
      {D::decoding, {5, 10, 15}, 100, decoding_bar(1, 5)},  // each exactly on the next step
      {D::decoding, {10}, 100, decoding_bar(1, 5)},
      {D::decoding, {5}, 100, ""},
      {D::encoding,
       {10, 11, 20, 21, 999, 1000, 1500},
       1000,
       encoding_bar(0, 1) + encoding_bar(0, 2) + encoding_bar(19, 99)},
      {D::encoding, {10, 20, 30}, 1000, encoding_bar(0, 2)},
      {D::encoding, {10}, 1000, ""},
  };
  for (const Case& c : cases) {
    Console console;
    ProgressBar progress(c.direction, console.stream());
    for (const std::int32_t done : c.done) {
      if (c.direction == D::decoding) {
        progress.on_group(done, c.length);
      } else {
        progress.on_token(done, c.length);
      }
    }
    progress.finish();
    const std::string end = c.direction == D::decoding ? closing + "\n" : closing;
    EXPECT_EQ(console.text(), c.bars + end) << ::testing::PrintToString(c.done);
  }
}

// The first bar is written at once, the rest held for a tenth of a second and written together,
// the last with the closing text: the same bytes in a few writes.
TEST(ProgressBar, BarsAfterTheFirstAreWrittenTogether) {
  Console console;
  ProgressBar progress(ProgressBar::Direction::encoding, console.stream());
  progress.on_token(20, 1000);
  const std::string first = encoding_bar(0, 2);
  EXPECT_EQ(console.text(), first);  // at once
  progress.on_token(40, 1000);
  progress.on_token(60, 1000);
  EXPECT_EQ(console.text(), first);  // held
  // Longer than the hold, so the call for 80 writes its own bar together with those for 40 and 60.
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  progress.on_token(80, 1000);
  const std::string four = first + encoding_bar(0, 4) + encoding_bar(1, 6) + encoding_bar(1, 8);
  EXPECT_EQ(console.text(), four);
  progress.on_token(100, 1000);
  progress.finish();
  EXPECT_EQ(console.text(), four + encoding_bar(2, 10) + closing);
}

TEST(ProgressBar, HeaderOnlyFileShowsJustTheClosingText) {
  EXPECT_EQ(decode_progress(from_hex("A0860100")), "\n" + closing + "\n");
}

TEST(ProgressBar, EncodingFollowsThePosition) {
  std::string expected;
  for (int n = 1; n <= 99; ++n) expected += encoding_bar(n / 5, n);
  EXPECT_EQ(encode_progress(random_bytes(100000, 5)), expected + closing);
  EXPECT_EQ(encoding_bar(0, 1), "\rCompressing:   [....................] 1%");
}

TEST(ProgressBar, SmallStepsPassTwentyStarsAndOneHundredPercent) {
  Bytes plain;
  for (int b = 1; b <= 150; ++b) plain.push_back(static_cast<unsigned char>(b));
  std::string expected;
  // In whole numbers 150 / 100 is 1 byte per percent and 150 / 20 is 7 per star, so position 148
  // shows 148% and 21 stars. The input bytes all differ, so each token covers one byte, and a bar
  // comes at every second position, the first one more than 1 past the last drawn.
  for (int p = 2; p <= 148; p += 2) expected += encoding_bar(p / 7, p);
  EXPECT_EQ(encode_progress(plain), expected + closing);
  EXPECT_EQ(encoding_bar(21, 148), "\rCompressing:   [*********************] 148%");
}

TEST(ProgressBar, DataBelowOneStepDrawsNoBar) {
  EXPECT_EQ(encode_progress({}), closing);
  EXPECT_EQ(encode_progress(random_bytes(99, 1)), closing);
  EXPECT_EQ(decode_progress(literals(19, 19)), "\n" + closing + "\n");
  // The step follows the length in the header, not the bytes produced: 19 / 20 is 0, so even 40
  // literals draw nothing.
  EXPECT_EQ(decode_progress(literals(40, 19)), "\n" + closing + "\n");
}

}  // namespace
}  // namespace vorl::test
