// api.cpp - the library's public functions: the cores over files and over buffers
#include "vorl/codec.h"

#include <algorithm>

#include "codec/cores.h"
#include "codec/format.h"

namespace vorl {

// The sum is exactly INT32_MAX, so even the largest input plus its full padding still fits a
// signed 32-bit length.
static_assert(max_plain_size == INT32_MAX - padding_at_most,
              "every plain input that packs decodes to a length the header holds");

namespace {

Progress& or_quiet(Progress* progress) { return progress != nullptr ? *progress : no_progress(); }

// True when the bytes lie in the storage of `buffer`, which the result will overwrite.
bool inside(const unsigned char* bytes, std::size_t size,
            const std::vector<unsigned char>& buffer) {
  // Measured by capacity, not size: bytes past size() are still storage that a growing result
  // writes into before it reallocates.
  return overlap(bytes, size, buffer.data(), buffer.capacity());
}

}  // namespace

// Both files are rewound, so the caller's positions do not matter; when neither can seek, the
// output's failure is the one reported.
UnpackResult unpack_stream(std::FILE* output, std::FILE* input, Progress* progress) {
  if (std::fseek(output, 0, SEEK_SET) != 0) return UnpackResult::write_failed;
  if (std::fseek(input, 0, SEEK_SET) != 0) return UnpackResult::read_failed;
  FileSink sink(output);
  FileSource source(input);
  return unpack(sink, source, or_quiet(progress));
}

PackResult pack_stream(std::FILE* input, std::int32_t size, std::FILE* output, Progress* progress) {
  // Checked before either seek, so a refused size leaves both file positions as they were.
  if (size < 0 || size > max_plain_size) return PackResult::too_large;
  if (std::fseek(input, 0, SEEK_SET) != 0) return PackResult::read_failed;
  if (std::fseek(output, 0, SEEK_SET) != 0) return PackResult::write_failed;
  FileSource source(input);
  FileSink sink(output);
  return pack(source, size, sink, or_quiet(progress));
}

UnpackResult unpack_buffer(const unsigned char* packed, std::size_t size,
                           std::vector<unsigned char>& plain, Progress* progress) {
  if (inside(packed, size, plain)) {
    const std::vector<unsigned char> copy(packed, packed + size);
    return unpack_buffer(copy.data(), copy.size(), plain, progress);
  }
  if (size >= static_cast<std::size_t>(header_size)) {
    // Room for the length the header states, so that the output is not moved as it grows; but
    // no more than the tokens can give, whatever a damaged header says. What the vector held is
    // written over, unless it must move: then it is not worth moving.
    const std::int32_t length = read_header(packed);
    const std::uint64_t most = decoded_at_most(size);
    const auto wanted =
        static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(std::max(length, 0)), most));
    if (plain.capacity() < wanted) {
      plain.clear();
      plain.reserve(wanted);
    }
  }
  MemorySink sink(plain);
  MemorySource source(packed, size);
  return unpack(sink, source, or_quiet(progress));
}

UnpackResult unpack_buffer(const unsigned char* packed, std::size_t size,
                           std::vector<unsigned char>& plain) {
  return unpack_buffer(packed, size, plain, nullptr);
}

PackResult pack_buffer(const unsigned char* plain, std::size_t size,
                       std::vector<unsigned char>& packed, Progress* progress) {
  // Compared at full width, before the cast to 32 bits below could cut the size down; clearing
  // leaves no earlier result to be mistaken for this one.
  if (size > static_cast<std::uint64_t>(max_plain_size)) {
    packed.clear();
    return PackResult::too_large;
  }
  if (inside(plain, size, packed)) {
    const std::vector<unsigned char> copy(plain, plain + size);
    return pack_buffer(copy.data(), copy.size(), packed, progress);
  }
  MemorySource source(plain, size);
  MemorySink sink(packed);
  return pack(source, static_cast<std::int32_t>(size), sink, or_quiet(progress));
}

// The null progress becomes no_progress() through or_quiet.
PackResult pack_buffer(const unsigned char* plain, std::size_t size,
                       std::vector<unsigned char>& packed) {
  return pack_buffer(plain, size, packed, nullptr);
}

}  // namespace vorl
