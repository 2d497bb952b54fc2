// decoder_forms.h - the decoder's loop over whole groups, in one form for each instruction set
//
// This folder holds everything of the codec that differs by processor:
//   decoder_forms.h   the loop's interface, which the decoder (decoder.cpp) calls
//   group_decoding.h  what every form shares: one whole group, a reference's copy, where a run
//                     of groups stops (run_goes_on)
//   portable.cpp      the loop in plain C++, and the choice of the form that runs
//   lanes.cpp, .inc   the SSSE3 and AVX2 forms (and WebAssembly's vectors): a group as lanes
//   cpu_forms.*       what the processor has, asked once, and the form that follows from it
// What the compiler and the target offer is asked in codec/compiler.h alone.
//
// Every form gives the same bytes; the fastest the processor has is chosen once, or the one the
// environment variable VORL_CODEC_FORM names (portable, ssse3, avx2), if the processor has it,
// so that the tests can run each.
#pragma once

#include <cstdint>

#include "vorl/codec.h"

namespace vorl {

// Where a group is decoded from and to: the decoder's window, and its input buffer or the
// caller's memory, always within 2^30 bytes of each other, so that a 32-bit offset from the
// output reaches the input.
struct GroupCursor {
  const unsigned char* in;  // just after the flag byte
  unsigned char* out;
  std::int32_t total;  // bytes decoded before `out`
};

// How far a run of whole groups may go: the next group is decoded while its flag byte lies at
// or before `last_flag` (so that the input holds all of it), the output before `block_end`
// (the window has room for a group beyond it) and the count below the largest less a group.
struct GroupRun {
  const unsigned char* last_flag;
  const unsigned char* block_end;
  Progress* progress;   // told of every group after the first, as its flag byte is read; or null
  std::int32_t length;  // the header's count, for the progress
};

/// Decodes the group whose flag byte is at `group.in - 1`, then the ones after it while `run`
/// allows; leaves `group` just after the last.
using DecodeGroups = void (*)(GroupCursor& group, const GroupRun& run);

void decode_groups_portable(GroupCursor& group, const GroupRun& run);
void decode_groups_ssse3(GroupCursor& group, const GroupRun& run);
void decode_groups_avx2(GroupCursor& group, const GroupRun& run);

/// The form for this processor, or the one the environment asks for.
DecodeGroups chosen_decode_groups();

}  // namespace vorl
