// lanes.cpp - the group loop in its SSSE3 and AVX2 forms: a group's tokens as eight
// lanes of one vector (lanes.inc), compiled once for each instruction set; in
// WebAssembly with SIMD, the SSSE3 form, whose intrinsics the compiler there translates
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/compiler.h"
#include "codec/format.h"
#include "codec/forms/decoder_forms.h"
#include "codec/forms/group_decoding.h"

#if defined(VORL_X86_FORMS)
#define VORL_LANE_FORMS 1
#include <immintrin.h>
#elif defined(VORL_WASM_SIMD)
#define VORL_LANE_FORMS 1
#include <tmmintrin.h>
#endif

namespace vorl {

#ifdef VORL_LANE_FORMS
namespace {

// How far past its flag byte a group in lanes reads: the flag, the literal furthest in (at most
// seven references before it), and its 32-byte copy.
constexpr std::size_t lane_input_reach = 1 + 2 * (tokens_per_group - 1) + lane_copy;

// For each flag byte: the byte shuffle that puts token k's byte (a literal) or bytes (a
// reference, first byte low) into 16-bit lane k, a zero above a literal; which lanes are
// literals (all ones); each lane's length before a reference's length bits are added (1 for a
// literal, the shortest match for a reference); and how many bytes the group's tokens take.
struct LaneEntry {
  alignas(16) unsigned char shuffle[16];
  std::int16_t literal[tokens_per_group];
  std::int16_t base_length[tokens_per_group];
  unsigned char input_size;
};

struct LaneTable {
  LaneEntry entries[256];
};

constexpr LaneTable make_lane_table() {
  LaneTable table{};
  for (unsigned flags = 0; flags < 256; ++flags) {
    LaneEntry& entry = table.entries[flags];
    unsigned char at = 0;
    for (int k = 0; k < tokens_per_group; ++k) {
      const bool literal = (flags >> k & 1) != 0;
      entry.shuffle[2 * k] = at;
      entry.shuffle[2 * k + 1] = literal ? 0x80 : static_cast<unsigned char>(at + 1);
      entry.literal[k] = literal ? -1 : 0;
      entry.base_length[k] = literal ? 1 : shortest_match;
      at = static_cast<unsigned char>(at + (literal ? 1 : 2));
    }
    entry.input_size = at;
  }
  return table;
}

constexpr LaneTable lane_table = make_lane_table();

// For a reference that overlaps itself from d bytes back, d below 16: the shuffles that repeat
// its d-byte pattern over the 32 bytes from its start (byte i of them is byte i modulo d of the
// pattern).
struct NearTable {
  alignas(16) unsigned char repeats[wide_copy][2][16];
};

constexpr NearTable make_near_table() {
  NearTable table{};
  for (std::size_t d = 1; d < wide_copy; ++d) {
    for (std::size_t i = 0; i < 32; ++i) {
      table.repeats[d][i / 16][i % 16] = static_cast<unsigned char>(i % d);
    }
  }
  return table;
}

constexpr NearTable near_table = make_near_table();

}  // namespace

// On x86 each form is compiled for its own instruction set; in WebAssembly the whole file is
// compiled for the engine's vectors, and the SSSE3 form serves for both.
#ifdef VORL_X86_FORMS
VORL_BEGIN_TARGET("ssse3")
#endif
namespace ssse3_lanes {
namespace {
#define VORL_LANES_WIDE 0
#include "codec/forms/lanes.inc"
#undef VORL_LANES_WIDE
}  // namespace
}  // namespace ssse3_lanes
#ifdef VORL_X86_FORMS
VORL_END_TARGET

VORL_BEGIN_TARGET("avx2")
namespace avx2_lanes {
namespace {
#define VORL_LANES_WIDE 1
#include "codec/forms/lanes.inc"
#undef VORL_LANES_WIDE
}  // namespace
}  // namespace avx2_lanes
VORL_END_TARGET
#else
namespace avx2_lanes = ssse3_lanes;
#endif

void decode_groups_ssse3(GroupCursor& group, const GroupRun& run) {
  ssse3_lanes::decode_groups(group, run);
}

void decode_groups_avx2(GroupCursor& group, const GroupRun& run) {
  avx2_lanes::decode_groups(group, run);
}

#else  // no such instruction sets here: the portable form stands in

void decode_groups_ssse3(GroupCursor& group, const GroupRun& run) {
  decode_groups_portable(group, run);
}

void decode_groups_avx2(GroupCursor& group, const GroupRun& run) {
  decode_groups_portable(group, run);
}

#endif

}  // namespace vorl
