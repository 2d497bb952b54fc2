// encoder.cpp - greedy LZSS over the window index, one group of eight tokens at a time

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "codec/cores.h"
#include "codec/format.h"
#include "codec/plain_window.h"
#include "codec/window_index.h"

namespace vorl {
namespace {

// Whole groups, written out in large pieces. Tokens go straight into the buffer behind the
// place of their group's flag byte, which is filled in when the group is complete.
class GroupWriter {
 public:
  // The buffer holds the whole packed output of a small input, and no more than that.
  GroupWriter(Sink& output, std::int32_t size)
      : output_(output),
        capacity_(std::min<std::size_t>(
            most_buffered,
            static_cast<std::size_t>(size) / tokens_per_group * group_bytes + group_bytes)),
        buffer_(capacity_ + group_bytes) {}

  void literal(unsigned char byte) {
    flags_ |= 1u << tokens_;
    buffer_[end_++] = byte;
    end_token();
  }

  /// `count` literals, the bytes from `bytes` on: a group of eight at a time where one starts.
  void literals(const unsigned char* bytes, std::size_t count) {
    for (; count > 0 && tokens_ > 0; --count) literal(*bytes++);
    for (; count >= tokens_per_group; count -= tokens_per_group) {
      std::memcpy(&buffer_[end_], bytes, tokens_per_group);
      bytes += tokens_per_group;
      end_ += tokens_per_group;
      end_group(0xFF);
    }
    for (; count > 0; --count) literal(*bytes++);
  }

  void reference(Reference ref) {
    encode_reference(ref, &buffer_[end_]);
    end_ += 2;
    end_token();
  }

  int pending_tokens() const { return tokens_; }

  /// Writes out the complete groups; a group in progress must have been padded first.
  bool flush() {
    assert(tokens_ == 0);
    if (flag_at_ > 0 && ok_) ok_ = output_.write(buffer_.data(), flag_at_);
    end_ = 1;
    flag_at_ = 0;
    return ok_;
  }

  bool ok() const { return ok_; }

 private:
  static constexpr std::size_t most_buffered = 1 << 16;

  void end_token() {
    if (++tokens_ < tokens_per_group) return;
    const unsigned flags = flags_;
    tokens_ = 0;
    flags_ = 0;
    end_group(flags);
  }

  // Puts the flag byte of a group whose tokens are all in the buffer, and the place of the next.
  void end_group(unsigned flags) {
    buffer_[flag_at_] = static_cast<unsigned char>(flags);
    flag_at_ = end_++;
    if (flag_at_ >= capacity_) flush();
  }

  Sink& output_;
  std::size_t capacity_;
  std::vector<unsigned char> buffer_;
  std::size_t flag_at_ = 0;  // the place of the current group's flag byte
  std::size_t end_ = 1;
  int tokens_ = 0;
  unsigned flags_ = 0;
  bool ok_ = true;
};

}  // namespace

PackResult pack(Source& input, std::int32_t size, Sink& output, Progress& progress) {
  assert(size >= 0 && size <= max_plain_size);
  unsigned char header[header_size];
  write_header(size, header);  // a placeholder until the decoded length is known
  bool write_ok = output.write(header, header_size);

  PlainWindow plain(input, size);
  WindowIndex index(size);
  GroupWriter groups(output, size);
  progress.start();
  Progress* const hook = &progress == &no_progress() ? nullptr : &progress;

  std::int32_t i = 0;
  std::int32_t block_end = 0;
  while (i < size && groups.ok()) {
    if (i >= block_end) block_end = index.start_block(i, plain);
    if (hook != nullptr) hook->on_token(i, size);
    const Match match = index.find_match(i);
    if (match.length < shortest_match) {
      groups.literal(*plain.at(i));
      index.add_position(i++);
      // As in noise, the positions after it are often literals too: nothing in the window
      // starts as they do. Those the index tells at once, without a search each, and unless
      // each token is told, they go into the groups at once too.
      const std::int32_t unmatched_end = index.skip_unmatched(i, block_end);
      if (hook == nullptr) {
        groups.literals(plain.at(i), static_cast<std::size_t>(unmatched_end - i));
        i = unmatched_end;
      }
      for (; i < unmatched_end; ++i) {
        hook->on_token(i, size);
        groups.literal(*plain.at(i));
      }
    } else {
      groups.reference({window_position(match.position), match.length});
      index.add_covered(i, i + match.length, i - match.position);
      i += match.length;
    }
  }
  while (groups.pending_tokens() > 0) {
    groups.literal(0);  // padding
    ++i;
  }
  write_ok = groups.flush() && write_ok;
  progress.finish();

  write_header(i, header);
  write_ok = write_ok && output.rewrite_start(header, header_size);

  // The input must end where its size said; the read that tells so may fail too.
  unsigned char more;
  const bool ended_late = !plain.ended_early() && input.read(&more, 1) != 0;
  if (!write_ok) return PackResult::write_failed;
  if (input.failed()) return PackResult::read_failed;
  if (plain.ended_early() || ended_late) return PackResult::input_changed;
  return PackResult::complete;
}

}  // namespace vorl
