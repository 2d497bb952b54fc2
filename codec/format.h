// format.h - constants and byte layout of the packed texture format
//
// A packed file is a 4-byte little-endian header (the number of bytes all tokens produce)
// followed by groups of eight tokens, each group led by a flag byte. Bit k of the flag byte
// set means token k is a literal byte; clear means a two-byte reference that copies 3 to 18
// bytes from the last 4096 decoded bytes. The 4096 positions before the data hold zeros.
#pragma once

#include <cstdint>

namespace vorl {

constexpr int window_size = 4096;
constexpr int longest_match = 18;
constexpr int shortest_match = 3;
constexpr int tokens_per_group = 8;
constexpr int position_shift = 18;
constexpr int header_size = 4;
constexpr int group_bytes = 1 + 2 * tokens_per_group;  // the most one group takes
// The most zero bytes unpacking adds after the plain data: the padding literals of the last
// group and a last reference that ran past the end.
constexpr int padding_at_most = (tokens_per_group - 1) + (longest_match - 1);

/// The most bytes that `packed_bytes` bytes of groups can decode to: each group, whole or cut
/// short, gives at most eight of the longest references.
inline std::uint64_t decoded_at_most(std::uint64_t packed_bytes) {
  return (packed_bytes / group_bytes + 1) * std::uint64_t{tokens_per_group * longest_match};
}

inline std::int32_t read_header(const unsigned char bytes[header_size]) {
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                              std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(value);
}

inline void write_header(std::int32_t value, unsigned char bytes[header_size]) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int k = 0; k < header_size; ++k) bytes[k] = static_cast<unsigned char>(bits >> (8 * k));
}

/// Window position of a reference whose first source byte is at stream position `source`.
inline int window_position(std::int32_t source) {
  return static_cast<int>(static_cast<std::uint32_t>(source - position_shift) % window_size);
}

struct Reference {
  int window_position;  // 0..4095
  int length;           // 3..18
};

inline Reference decode_reference(unsigned char first, unsigned char second) {
  return {first | (second & 0xF0) << 4, (second & 0x0F) + shortest_match};
}

inline void encode_reference(Reference ref, unsigned char bytes[2]) {
  bytes[0] = static_cast<unsigned char>(ref.window_position & 0xFF);
  bytes[1] = static_cast<unsigned char>((ref.window_position >> 8 & 0x0F) << 4 |
                                        (ref.length - shortest_match));
}

}  // namespace vorl
