// decoder.cpp - the packed-format decoder and its output window
#include "codec/cores.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/format.h"
#include "codec/forms/decoder_forms.h"
#include "codec/forms/group_decoding.h"

namespace vorl {
namespace {

constexpr std::size_t input_capacity = 1 << 16;
constexpr std::size_t flush_block = 1 << 16;  // decoded bytes handed to the sink at once
// A group starts with at most a full block decoded: the window flushes before it otherwise.
constexpr std::size_t window_area = window_size + flush_block + group_output;

// The decoded bytes: the 4096 before the current block (all zero at the start, which is the
// zero history every reference may reach into), then the block being filled. A full block is
// written out in one piece and its last 4096 bytes become the history of the next.
struct OutputWindow {
  Sink* output = nullptr;
  // Left unfilled: window_begin sees that the history is zero, and only decoded bytes reach
  // the output.
  unsigned char area[window_area];
  std::size_t fill = window_size;  // the end of the decoded bytes in `area`
  std::int32_t total = 0;          // bytes decoded since window_begin
  bool write_failed = false;
  bool history_zero = false;  // the 4096 bytes before the block still hold the zero history
};

void window_begin(OutputWindow& window, Sink* output) {
  window.output = output;
  // A call whose output never filled a block left the history as it found it: the next call
  // on the same buffers need not clear it again.
  if (!window.history_zero) std::memset(window.area, 0, window_size);
  window.history_zero = true;
  window.fill = window_size;
  window.total = 0;
  window.write_failed = false;
}

// Writes out the decoded bytes; unless it is the last flush, the last 4096 of them stay as the
// history of the next block.
void window_flush(OutputWindow& window, bool last) {
  assert(window.fill >= window_size && window.fill <= window_size + flush_block + group_output);
  const std::size_t count = window.fill - window_size;
  if (count > 0 && !window.write_failed &&
      !window.output->write(window.area + window_size, count)) {
    window.write_failed = true;
  }
  if (last) return;
  std::memmove(window.area, window.area + window.fill - window_size, window_size);
  window.history_zero = false;
  window.fill = window_size;
}

// The packed input: read in large pieces into `storage`, or where it lies when the source holds
// all of it in memory within reach of the window.
struct InputBuffer {
  Source* source = nullptr;
  const unsigned char* bytes = nullptr;  // `storage`, or the source's own memory
  std::size_t next = 0;
  std::size_t end = 0;
  bool ended = false;
  unsigned char storage[input_capacity];
};

// Whether every byte of [bytes, bytes + size) lies within reach of a 32-bit offset from every
// byte of the window: the lanes address a group's input from its output so.
bool within_reach(const unsigned char* bytes, std::size_t size, const OutputWindow& window) {
  constexpr std::uintptr_t reach = std::uintptr_t{1} << 30;
  if (size > reach) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  const auto area = reinterpret_cast<std::uintptr_t>(window.area);
  return std::max(start + size, area + sizeof window.area) - std::min(start, area) < reach;
}

void input_begin(InputBuffer& input, Source* source, const OutputWindow& window) {
  input.source = source;
  input.next = 0;
  std::size_t size = 0;
  const unsigned char* const held = source->in_memory(size);
  if (held != nullptr && within_reach(held, size, window)) {
    input.bytes = held;
    input.end = size;
    input.ended = true;
    return;
  }
  input.bytes = input.storage;
  input.end = 0;
  input.ended = false;
}

// Makes at least `count` bytes available unless the input ends first; returns how many are.
std::size_t input_refill(InputBuffer& input, std::size_t count) {
  if (input.end - input.next < count && !input.ended) {
    assert(input.bytes == input.storage);
    std::memmove(input.storage, input.bytes + input.next, input.end - input.next);
    input.end -= input.next;
    input.next = 0;
    while (input.end < count && !input.ended) {
      const std::size_t wanted = input_capacity - input.end;
      const std::size_t got = input.source->read(input.storage + input.end, wanted);
      input.end += got;
      if (got < wanted) input.ended = true;
    }
  }
  return input.end - input.next;
}

inline std::size_t input_want(InputBuffer& input, std::size_t count) {
  const std::size_t available = input.end - input.next;
  return available >= count ? available : input_refill(input, count);
}

// A decoder's buffers, about 136 KiB: on the heap, so that no thread of a program that links the
// codec pays for them in its thread-local storage, and reused by the next call on the same
// thread. A call made while another runs on the same thread (from a progress hook) gets buffers
// of its own.
struct Buffers {
  OutputWindow window;
  InputBuffer input;
};

thread_local std::unique_ptr<Buffers> spare_buffers;

class BuffersInUse {
 public:
  BuffersInUse() : buffers_(std::move(spare_buffers)) {
    // Not value-initialized: the pages of the buffers are touched only as far as a call uses them.
    if (buffers_ == nullptr) buffers_.reset(new Buffers);
  }
  ~BuffersInUse() {
    if (spare_buffers == nullptr) spare_buffers = std::move(buffers_);
  }
  BuffersInUse(const BuffersInUse&) = delete;
  BuffersInUse& operator=(const BuffersInUse&) = delete;
  Buffers& operator*() const { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// How a stream can end badly inside a group.
struct Damage {
  bool cut_short = false;  // the data ends inside a reference, or before the header ends
  bool too_long = false;   // the count would pass 2^31 - 1
};

// A group near the end of the data (which ends at `in_end`) or of what the count can hold:
// token by token, with checks. True when all eight tokens were decoded.
bool decode_checked_group(unsigned flags, const unsigned char* in_end, GroupCursor& group,
                          Damage& damage) {
  for (int k = 0; k < tokens_per_group; ++k) {
    if (flags >> k & 1) {
      if (group.in == in_end) return false;
      if (group.total == INT32_MAX) {
        damage.too_long = true;
        return false;
      }
      *group.out++ = *group.in++;
      ++group.total;
    } else {
      if (in_end - group.in < 2) {
        damage.cut_short = group.in != in_end;  // a reference with only its first byte
        group.in = in_end;
        return false;
      }
      const Reference ref = decode_reference(group.in[0], group.in[1]);
      if (group.total > INT32_MAX - ref.length) {
        damage.too_long = true;
        return false;
      }
      group.in += 2;
      copy_reference(group.out, distance_of(group.total, ref.window_position), ref.length);
      group.out += ref.length;
      group.total += ref.length;
    }
  }
  return true;
}

}  // namespace

UnpackResult unpack(Sink& output, Source& source, Progress& progress) {
  const BuffersInUse buffers;
  OutputWindow& window = (*buffers).window;
  InputBuffer& input = (*buffers).input;
  window_begin(window, &output);
  input_begin(input, &source, window);
  const bool header_complete = input_want(input, header_size) >= header_size;
  std::int32_t length = 0;
  if (header_complete) {
    length = read_header(input.bytes + input.next);
    input.next += header_size;
  } else {
    input.next = input.end;  // the first flag byte would lie past the end
  }

  progress.start();
  Progress* const hook = &progress == &no_progress() ? nullptr : &progress;
  Damage damage;
  damage.cut_short = !header_complete;
  bool group_complete = true;
  const unsigned char* const block_end = window.area + window_size + flush_block;
  while (group_complete && !window.write_failed) {
    const std::size_t available = input_want(input, group_bytes);
    if (available == 0) break;
    const unsigned char* flag = input.bytes + input.next;
    progress.on_group(window.total, length);
    if (window.fill > window_size + flush_block) window_flush(window, false);
    GroupCursor group{flag + 1, window.area + window.fill, window.total};
    if (available >= group_bytes && group.total <= INT32_MAX - group_total_at_most) {
      // Whole groups on, while the input holds them and the block has room for them.
      static const DecodeGroups decode_groups = chosen_decode_groups();
      decode_groups(group, GroupRun{flag + (available - group_bytes), block_end, hook, length});
      flag = group.in;
    } else {
      group_complete = decode_checked_group(*flag, flag + available, group, damage);
    }
    input.next = static_cast<std::size_t>(group.in - input.bytes);
    window.fill = static_cast<std::size_t>(group.out - window.area);
    window.total = group.total;
  }
  progress.finish();
  window_flush(window, true);
  window.output = nullptr;

  if (window.write_failed) return UnpackResult::write_failed;
  if (source.failed()) return UnpackResult::read_failed;
  // A negative header is none a writer writes.
  if (damage.cut_short || damage.too_long || length < 0 || window.total < length) {
    return UnpackResult::damaged;
  }
  return UnpackResult::complete;
}

}  // namespace vorl
