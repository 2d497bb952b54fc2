// decoder.cpp - the packed-format decoder and its two-block output window
#include "codec/decoder.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "codec/format.h"

namespace vorl {
namespace {

// The last 4096 decoded bytes (`history`) and the block being filled (`current`) in one area,
// so that a block index from -4096 to 4095, counted from the start of `current`, addresses
// the area at 4096 + index. Output goes out in whole 4096-byte blocks; a full block is written
// just before the next byte is stored, so a reference can still read from it.
struct OutputWindow {
  std::FILE* output = nullptr;
  unsigned char area[2 * window_size] = {};
  std::int32_t fill = 0;
  std::int32_t total = 0;
  bool write_failed = false;
};

OutputWindow window;

unsigned char* const current = window.area + window_size;

void window_begin(std::FILE* output) {
  window.output = output;
  std::memset(window.area, 0, sizeof window.area);
  window.fill = 0;
  window.total = 0;
  window.write_failed = false;
}

void window_write(std::size_t count) {
  if (count > 0 && std::fwrite(current, 1, count, window.output) != count) {
    window.write_failed = true;
  }
}

void window_flush() {
  if (window.fill >= window_size) {
    window_write(window_size);
    std::memcpy(window.area, current, window_size);
    std::memset(current, 0, window_size);
    window.fill = 0;
  } else {
    window_write(static_cast<std::size_t>(window.fill));
  }
}

void window_end() {
  window_flush();
  window.output = nullptr;
}

void store(unsigned char byte) {
  if (window.fill >= window_size) window_flush();
  current[window.fill] = byte;
  ++window.fill;
  ++window.total;
}

// The one block index from fill - 4096 to fill - 1 that is congruent to q modulo 4096.
std::int32_t block_index(std::int32_t q) {
  if (q < window.fill) return q;
  return q - window_size * ((q - window.fill + window_size) / window_size);
}

// Copies byte by byte: where the distance is below the length, the copy reads bytes it has just
// stored. q stays counted from the block that was current when the copy began; block_index
// finds the byte in `history` once a flush in the middle of the copy has moved it there.
void copy_reference(Reference ref) {
  std::int32_t q = block_index(ref.window_position + position_shift);
  for (int k = 0; k < ref.length; ++k, ++q) {
    const std::int32_t i = block_index(q);
    assert(i >= -window_size && i < window_size);
    store(current[i]);
  }
}

}  // namespace

UnpackResult unpack_stream(std::FILE* output, std::FILE* input, Progress& progress) {
  window_begin(output);
  std::fseek(output, 0, SEEK_SET);

  std::fseek(input, 0, SEEK_SET);
  unsigned char header_bytes[header_size];
  const bool header_complete = std::fread(header_bytes, 1, header_size, input) == header_size;
  const std::int32_t length = header_complete ? read_header(header_bytes) : 0;
  // Seeking also clears the end-of-file indicator, so a first flag byte is always tried.
  std::fseek(input, header_size, SEEK_SET);

  progress.start();
  bool cut_short = !header_complete;
  bool too_long = false;
  int flags;
  while (!window.write_failed && (flags = std::getc(input)) != EOF) {
    progress.on_group(window.total, length);
    for (int k = 0; k < tokens_per_group; ++k) {
      if (flags >> k & 1) {
        const int byte = std::getc(input);
        if (byte == EOF) break;
        if (window.total == INT32_MAX) {
          too_long = true;
          break;
        }
        store(static_cast<unsigned char>(byte));
      } else {
        const int first = std::getc(input);
        if (first == EOF) break;
        const int second = std::getc(input);
        if (second == EOF) {
          cut_short = true;  // a reference with only its first byte
          break;
        }
        const Reference ref =
            decode_reference(static_cast<unsigned char>(first), static_cast<unsigned char>(second));
        if (window.total > INT32_MAX - ref.length) {
          too_long = true;
          break;
        }
        copy_reference(ref);
      }
    }
    if (too_long || std::feof(input) || std::ferror(input)) break;
  }
  progress.finish();
  window_end();

  if (window.write_failed) return UnpackResult::write_failed;
  if (std::ferror(input)) return UnpackResult::read_failed;
  if (cut_short || too_long || window.total < length) return UnpackResult::damaged;
  return UnpackResult::complete;
}

}  // namespace vorl
