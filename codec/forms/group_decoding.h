// group_decoding.h - decoding one whole group of tokens, the piece every form of the decoder
// shares: where a group may write, a reference's copy and its distance
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/format.h"
#include "codec/forms/decoder_forms.h"

namespace vorl {

// copy_reference moves a reference at least this far back in one 16-byte piece and the rest
// byte by byte, one at least 8 back in 8-byte pieces, and nearer ones byte by byte (a run of one
// byte by a fill): so it writes up to this many bytes, whatever the length.
constexpr std::size_t wide_copy = 16;
constexpr std::size_t word_copy = 8;
constexpr std::size_t copy_writes_at_most = 3 * word_copy;
static_assert(copy_writes_at_most >= longest_match, "a copy writes the whole reference");
// The most a group can add to the count; below this margin a group needs no count checks.
constexpr std::int32_t group_total_at_most = tokens_per_group * longest_match;

// The eight-lane forms write each token as one 32-byte copy: the last token of a group starts at
// most seven longest references in and writes this far.
constexpr std::size_t lane_copy = 32;
// What one group may write beyond the start of its output, in any form.
constexpr std::size_t group_output = (tokens_per_group - 1) * longest_match + lane_copy;
static_assert(group_output >= tokens_per_group * longest_match, "a whole group fits");
static_assert(lane_copy >= copy_writes_at_most, "the lanes' copies reach furthest");

// Copies a reference of `length` bytes from `distance` back; may write up to
// copy_writes_at_most bytes. Bytes are produced in order, so a distance below the length
// repeats what the same copy has just written; pieces of at most `distance` bytes keep that
// order (each piece reads only bytes written before it).
inline void copy_reference(unsigned char* to, std::size_t distance, int length) {
  assert(distance >= 1 && distance <= window_size);
  assert(length >= shortest_match && length <= longest_match);
  const unsigned char* from = to - distance;
  if (distance >= wide_copy) {
    // The last two bytes one by one, also when the length is below 17 (the slack takes them):
    // a wide load there could straddle the bytes just stored, and wait for them.
    std::memcpy(to, from, wide_copy);
    for (std::size_t k = wide_copy; k < static_cast<std::size_t>(longest_match); ++k) {
      to[k] = from[k];
    }
  } else if (distance >= word_copy) {
    for (int k = 0; k < length; k += static_cast<int>(word_copy)) {
      std::memcpy(to + k, from + k, word_copy);
    }
  } else if (distance == 1) {
    std::memset(to, *from, longest_match);
  } else {
    for (int k = 0; k < length; ++k) to[k] = from[k];
  }
}

// The distance back to the source of a reference at decoded position `total`: the one source
// within the 4096 positions before it whose position is the window position plus 18, modulo
// 4096.
inline std::size_t distance_of(std::int32_t total, int window_position) {
  assert(window_position >= 0 && window_position < window_size);
  const auto back =
      static_cast<std::uint32_t>(total - window_position - position_shift) % window_size;
  return back == 0 ? window_size : back;
}

// Whether a run of whole groups goes on to the group whose flag byte is at `flag`, `group`
// standing just before it: the input holds all of it, the block has room for it, and the count
// cannot pass the largest. Every form stops where this says so.
inline bool run_goes_on(const unsigned char* flag, const GroupCursor& group, const GroupRun& run) {
  return flag <= run.last_flag && group.out <= run.block_end &&
         group.total <= INT32_MAX - group_total_at_most;
}

// A group whose bytes are all present and whose output cannot pass the largest count: no
// checks.
inline void decode_whole_group(unsigned flags, GroupCursor& group) {
  if (flags == 0xFF) {  // eight literals, as in noisy areas
    std::memcpy(group.out, group.in, tokens_per_group);
    group.in += tokens_per_group;
    group.out += tokens_per_group;
    group.total += tokens_per_group;
    return;
  }
  for (unsigned bits = flags | 0x100; bits != 1; bits >>= 1) {
    if (bits & 1) {
      *group.out++ = *group.in++;
      ++group.total;
    } else {
      const Reference ref = decode_reference(group.in[0], group.in[1]);
      group.in += 2;
      copy_reference(group.out, distance_of(group.total, ref.window_position), ref.length);
      group.out += ref.length;
      group.total += ref.length;
    }
  }
}

}  // namespace vorl
