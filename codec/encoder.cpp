// encoder.cpp - greedy LZSS over the window index, one group of eight tokens at a time
#include "codec/encoder.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "codec/format.h"
#include "codec/window_index.h"

namespace vorl {
namespace {

// Feeds the lookahead one byte per position. Bytes at and past `size` are zeros: the
// encoder matches as if zeros followed the data, and never lets a file that grows while it
// is read change what it writes.
class Lookahead {
 public:
  Lookahead(std::FILE* input, std::int32_t size) : input_(input), size_(size) {}

  const MatchKey& key() const { return key_; }

  void advance() {
    int byte = 0;
    if (read_ < size_) {
      byte = std::getc(input_);
      if (byte == EOF) {
        byte = 0;
        short_ = true;
      }
      ++read_;
    }
    std::copy(key_.begin() + 1, key_.end(), key_.begin());
    key_.back() = static_cast<unsigned char>(byte);
  }

  bool ended_early() const { return short_; }

 private:
  std::FILE* input_;
  std::int32_t size_;
  std::int32_t read_ = 0;
  bool short_ = false;
  MatchKey key_{};
};

}  // namespace

PackResult pack_stream(std::FILE* input, std::int32_t size, std::FILE* output, Progress& progress) {
  assert(size >= 0 && size <= max_plain_size);
  std::fseek(input, 0, SEEK_SET);
  bool write_ok = std::fseek(output, 0, SEEK_SET) == 0;
  unsigned char header[header_size];
  write_header(size, header);  // a placeholder until the decoded length is known
  write_ok = write_ok && std::fwrite(header, 1, header_size, output) == header_size;

  std::vector<unsigned char> group(1, 0);  // byte 0 is the place of the flag byte
  int tokens = 0;
  unsigned flags = 0;
  WindowIndex index;
  Lookahead lookahead(input, size);
  std::int32_t i = -longest_match;
  progress.start();

  for (; i < 0; ++i) {
    index.add_position(lookahead.key(), i);
    lookahead.advance();
  }
  const auto write_group = [&] {
    group[0] = static_cast<unsigned char>(flags);
    write_ok = write_ok && std::fwrite(group.data(), 1, group.size(), output) == group.size();
    group.resize(1);
    tokens = 0;
    flags = 0;
  };

  while (i < size && write_ok) {
    progress.on_token(i, size);
    const Match match = index.longest_match(lookahead.key(), i);
    std::int32_t covered = 1;
    if (match.length < shortest_match) {
      flags |= 1u << tokens;
      group.push_back(lookahead.key()[0]);
    } else {
      unsigned char bytes[2];
      encode_reference({window_position(match.position), match.length}, bytes);
      group.insert(group.end(), bytes, bytes + 2);
      covered = match.length;
    }
    if (++tokens == tokens_per_group) write_group();
    for (; covered > 0; --covered, ++i) {
      index.add_position(lookahead.key(), i);
      lookahead.advance();
    }
  }
  if (tokens > 0) {
    for (; tokens < tokens_per_group; ++tokens, ++i) {
      flags |= 1u << tokens;
      group.push_back(0);
    }
    write_group();
  }
  progress.finish();

  write_header(i, header);
  write_ok = write_ok && std::fseek(output, 0, SEEK_SET) == 0 &&
             std::fwrite(header, 1, header_size, output) == header_size;

  if (!write_ok) return PackResult::write_failed;
  if (std::ferror(input)) return PackResult::read_failed;
  if (lookahead.ended_early() || std::getc(input) != EOF) return PackResult::input_changed;
  return PackResult::complete;
}

}  // namespace vorl
