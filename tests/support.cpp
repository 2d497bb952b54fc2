// support.cpp - byte helpers shared by the codec tests
#include "tests/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "codec/format.h"
#include "platform/platform.h"
#include "vorl/codec.h"

namespace vorl {

// Lets tests hand whole byte vectors to the codec's buffer and stream functions and get vectors
// back, and checks packed data by other means. The stream wrappers go through scratch files that
// disappear once closed. ring_decode decodes without calling the library. round_trip_fault decodes
// with the library, then uses the positions and distances from tokens_of to see how far back
// references reach.
void PrintTo(const Match& match, std::ostream* out) {
  *out << "(" << match.length << ", " << match.position << ")";
}

namespace test {
namespace {

Bytes read_all(std::FILE* stream) {
  Bytes bytes;
  std::rewind(stream);
  int byte;
  while ((byte = std::getc(stream)) != EOF) bytes.push_back(static_cast<unsigned char>(byte));
  return bytes;
}

std::FILE* file_holding(const Bytes& bytes) {
  std::FILE* stream = scratch_file();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream);
  // Back to the first byte, or the function under test would start reading at the end.
  std::rewind(stream);
  return stream;
}

}  // namespace

std::FILE* scratch_file() {
  const TempFile temp = create_temp_file("scratch");
  // Stops the whole test program, so callers use the stream without checking it for null.
  if (temp.stream == nullptr) {
    std::perror("a temporary file in the current directory");
    std::abort();
  }
  if (!temp.name.empty()) std::remove(temp.name.c_str());  // the open file stays until closed
  return temp.stream;
}

Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    // A byte is added once two digits are collected; a single digit left at the end is dropped, so
    // "0D F" gives one byte.
    if (digits.size() == 2) {
      bytes.push_back(static_cast<unsigned char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

std::string to_hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

Bytes unpack_bytes(const Bytes& packed, UnpackResult* result) {
  Bytes plain;
  const UnpackResult r = unpack_buffer(packed.data(), packed.size(), plain);
  if (result != nullptr) *result = r;
  // Returned whatever the result, so a test can look at what a damaged stream gave before it
  // failed.
  return plain;
}

Bytes pack_bytes(const Bytes& plain) {
  Bytes packed;
  pack_buffer(plain.data(), plain.size(), packed);
  return packed;
}

Bytes unpack_file_bytes(const Bytes& packed, UnpackResult* result, Progress* progress) {
  std::FILE* input = file_holding(packed);
  std::FILE* output = scratch_file();
  const UnpackResult r = unpack_stream(output, input, progress);
  if (result != nullptr) *result = r;
  Bytes plain = read_all(output);
  std::fclose(input);
  std::fclose(output);
  return plain;
}

Bytes pack_file_bytes(const Bytes& plain, Progress* progress) {
  std::FILE* input = file_holding(plain);
  std::FILE* output = scratch_file();
  pack_stream(input, static_cast<std::int32_t>(plain.size()), output, progress);
  Bytes packed = read_all(output);
  std::fclose(input);
  std::fclose(output);
  return packed;
}

Bytes ring_decode(const Bytes& packed) {
  unsigned char ring[4096] = {};
  int next = 4078;
  Bytes plain;
  std::size_t at = 4;
  while (at < packed.size()) {
    const unsigned flags = packed[at++];
    for (int k = 0; k < 8; ++k) {
      if (flags >> k & 1) {
        if (at >= packed.size()) return plain;
        plain.push_back(ring[next] = packed[at++]);
        next = (next + 1) % 4096;
      } else {
        if (at + 1 >= packed.size()) return plain;
        // The second byte holds the upper four bits of the window position and, below them, the
        // length less 3: 0xEE 0xF2 gives position 0xFEE, which is 4078, and length 5.
        const int w = packed[at] | (packed[at + 1] & 0xF0) << 4;
        const int n = (packed[at + 1] & 0x0F) + 3;
        at += 2;
        for (int j = 0; j < n; ++j) {
          // Reads and stores one byte at a time because a reference may overlap its own output:
          // with w one place behind next, the last byte is repeated n times.
          const unsigned char byte = ring[(w + j) % 4096];
          plain.push_back(ring[next] = byte);
          next = (next + 1) % 4096;
        }
      }
    }
  }
  return plain;
}

std::vector<ParsedToken> tokens_of(const Bytes& packed) {
  std::vector<ParsedToken> tokens;
  std::int32_t position = 0;
  for (std::size_t at = header_size; at < packed.size();) {
    const unsigned flags = packed[at++];
    for (int k = 0; k < tokens_per_group && at < packed.size(); ++k) {
      if (flags >> k & 1) {
        tokens.push_back({true, position++, 1, 0});
        ++at;
        continue;
      }
      if (at + 1 >= packed.size()) return tokens;
      const Reference ref = decode_reference(packed[at], packed[at + 1]);
      // The source is the one position of the 4096 before this one that is congruent to
      // W + 18; a remainder of 0 is the distance 4096.
      const auto back = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(position - ref.window_position - position_shift) %
          window_size);
      // At position 5 with window position 4078, 5 - 4078 - 18 is -4091, which leaves 5, so the
      // source is position 0. The unsigned cast keeps the remainder of a negative difference from
      // being negative.
      tokens.push_back({false, position, ref.length, back == 0 ? window_size : back});
      position += ref.length;
      at += 2;
    }
  }
  return tokens;
}

std::string round_trip_fault(const Bytes& plain, const Bytes& packed) {
  if (packed.size() < static_cast<std::size_t>(header_size)) return "no header";
  UnpackResult result;
  const Bytes decoded = unpack_bytes(packed, &result);
  if (result != UnpackResult::complete) return "not decoded completely";
  // 24 is the most that padding can add: a reference of 18 starting on the last byte runs 17 past
  // the end, and seven zero literals may fill its group.
  if (decoded.size() < plain.size() || decoded.size() > plain.size() + 24) {
    return "decoded to " + std::to_string(decoded.size()) + " bytes from " +
           std::to_string(plain.size());
  }
  if (!std::equal(plain.begin(), plain.end(), decoded.begin())) return "other bytes decoded";
  if (!std::all_of(decoded.begin() + static_cast<std::ptrdiff_t>(plain.size()), decoded.end(),
                   [](unsigned char b) { return b == 0; })) {
    return "decoded past the data to other bytes than zeros";
  }
  if (static_cast<std::size_t>(read_header(packed.data())) != decoded.size()) {
    return "header other than the decoded length";
  }
  for (const ParsedToken& token : tokens_of(packed)) {
    // The encoder's history begins at -18, so at position 5 a distance of 23 is allowed and 24 is
    // not. Decoding alone need not show this, as the ring holds zeros further back too.
    if (!token.literal && token.position - token.distance < -longest_match) {
      return "reference at " + std::to_string(token.position) + " reaches before -18";
    }
  }
  return std::string();
}

}  // namespace test
}  // namespace vorl
