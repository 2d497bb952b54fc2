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
//
// Once the first block is out, a sink that holds its output in memory may give room for the
// rest: that is decoded in place, with no copy, the 4096 bytes written before the room its
// history. Should the room fill up, its last 4096 bytes become the area's history again.
struct OutputWindow {
  Sink* output = nullptr;
  unsigned char* base = nullptr;   // `area`, or 4096 bytes before the room
  std::size_t fill = window_size;  // the end of the decoded bytes, from `base`
  std::size_t block_limit = 0;     // the fill at or below which a group may start
  bool in_room = false;
  bool room_wanted = false;  // to be asked for once, after the first block
  std::int32_t total = 0;    // bytes decoded since window_begin
  bool write_failed = false;
  bool history_zero = false;  // the 4096 bytes before the area's block still hold the zero history
  // Left unfilled: window_begin sees that the history is zero, and only decoded bytes reach
  // the output.
  unsigned char area[window_area];
};

void block_begin(OutputWindow& window) {
  window.base = window.area;
  window.fill = window_size;
  window.block_limit = window_size + flush_block;
  window.in_room = false;
}

void window_begin(OutputWindow& window, Sink* output, bool room_wanted) {
  window.output = output;
  // A call whose output never filled a block left the history as it found it: the next call
  // on the same buffers need not clear it again.
  if (!window.history_zero) std::memset(window.area, 0, window_size);
  window.history_zero = true;
  block_begin(window);
  window.room_wanted = room_wanted;
  window.total = 0;
  window.write_failed = false;
}

// Writes out the area's block; unless it is the last flush, its last 4096 bytes stay as the
// history of the next block.
void window_flush(OutputWindow& window, bool last) {
  assert(!window.in_room);
  assert(window.fill >= window_size && window.fill <= window.block_limit + group_output);
  const std::size_t count = window.fill - window_size;
  if (count > 0 && !window.write_failed &&
      !window.output->write(window.area + window_size, count)) {
    window.write_failed = true;
  }
  if (last) return;
  std::memmove(window.area, window.area + window.fill - window_size, window_size);
  window.history_zero = false;
  block_begin(window);
}

// Whether every byte of [a, a + a_size) lies within reach of a 32-bit offset from every byte of
// [b, b + b_size): the lanes address a group's input from its output so.
bool within_reach(const unsigned char* a, std::size_t a_size, const unsigned char* b,
                  std::size_t b_size) {
  constexpr std::uintptr_t reach = std::uintptr_t{1} << 30;
  if (a_size > reach || b_size > reach) return false;
  const auto a_start = reinterpret_cast<std::uintptr_t>(a);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b);
  return std::max(a_start + a_size, b_start + b_size) - std::min(a_start, b_start) < reach;
}

// Moves the decoding into room of up to `wanted` bytes that the sink gives, when that is more
// than a group's slack and lies within reach of the input `[in, in + in_size)`.
void window_enter_room(OutputWindow& window, std::size_t wanted, const unsigned char* in,
                       std::size_t in_size) {
  assert(window.total >= window_size);  // the room's history is in the sink
  std::size_t given = 0;
  unsigned char* const room = window.output->room(wanted, given);
  if (room == nullptr) return;
  if (given <= group_output ||
      !within_reach(in, in_size, room - window_size, window_size + given)) {
    window.output->keep(0);
    return;
  }
  window.base = room - window_size;
  window.block_limit = window_size + (given - group_output);
  window.in_room = true;
}

void window_leave_room(OutputWindow& window) {
  window.output->keep(window.fill - window_size);
  std::memcpy(window.area, window.base + window.fill - window_size, window_size);
  window.history_zero = false;
  block_begin(window);
}

// Makes room for the next group once the last one passed the block's limit. The sink's room is
// asked for what the header's `length` says is left, no more than the input `[in, in + in_size)`
// can give.
void window_next(OutputWindow& window, std::int32_t length, const unsigned char* in,
                 std::size_t in_size) {
  if (window.in_room) {
    window_leave_room(window);
    return;
  }
  window_flush(window, false);
  if (!window.room_wanted || window.write_failed) return;
  window.room_wanted = false;
  const std::uint64_t stated =
      length > window.total ? static_cast<std::uint64_t>(length - window.total) : 0;
  const std::uint64_t most = decoded_at_most(in_size);
  if (stated > 0) {
    window_enter_room(window, static_cast<std::size_t>(std::min(stated, most)), in, in_size);
  }
}

void window_end(OutputWindow& window) {
  if (window.in_room) {
    window.output->keep(window.fill - window_size);
  } else {
    window_flush(window, true);
  }
  window.output = nullptr;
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

void input_begin(InputBuffer& input, Source* source, const OutputWindow& window) {
  input.source = source;
  input.next = 0;
  std::size_t size = 0;
  const unsigned char* const held = source->in_memory(size);
  if (held != nullptr && within_reach(held, size, window.area, sizeof window.area)) {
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
  input_begin(input, &source, window);
  // Room only for input that lies in memory, which bounds it, whatever the header says.
  window_begin(window, &output, input.ended);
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
  while (group_complete && !window.write_failed) {
    const std::size_t available = input_want(input, group_bytes);
    if (available == 0) break;
    const unsigned char* flag = input.bytes + input.next;
    progress.on_group(window.total, length);
    if (window.fill > window.block_limit) window_next(window, length, flag, available);
    GroupCursor group{flag + 1, window.base + window.fill, window.total};
    if (available >= group_bytes && group.total <= INT32_MAX - group_total_at_most) {
      // Whole groups on, while the input holds them and the block has room for them.
      static const DecodeGroups decode_groups = chosen_decode_groups();
      const unsigned char* const block_end = window.base + window.block_limit;
      decode_groups(group, GroupRun{flag + (available - group_bytes), block_end, hook, length});
      flag = group.in;
    } else {
      group_complete = decode_checked_group(*flag, flag + available, group, damage);
    }
    input.next = static_cast<std::size_t>(group.in - input.bytes);
    window.fill = static_cast<std::size_t>(group.out - window.base);
    window.total = group.total;
  }
  progress.finish();
  window_end(window);

  if (window.write_failed) return UnpackResult::write_failed;
  if (source.failed()) return UnpackResult::read_failed;
  // A negative header is none a writer writes.
  if (damage.cut_short || damage.too_long || length < 0 || window.total < length) {
    return UnpackResult::damaged;
  }
  return UnpackResult::complete;
}

}  // namespace vorl
