// codec.h - packing and unpacking texture data in the packed (.vrl) format
//
// The packed form is a 4-byte little-endian header, the number of bytes the whole stream
// decodes to, then groups of eight tokens under a flag byte: literal bytes, and references
// that copy 3 to 18 bytes from the last 4096 decoded ones. Packing is greedy and exact: the
// same plain bytes always give the same packed bytes. Unpacking gives the plain bytes back,
// followed by 0 to 24 zero bytes (the padding of the last group and a last reference that ran
// past the end of the data), as many as the header counts.
//
// Each function may run in several threads at once, each on its own data, and may be called
// from a Progress hook of a conversion running on the same thread. When memory for a
// conversion's tables runs out, the function throws std::bad_alloc; what it wrote by then is
// no result. A thread keeps the tables of its last conversion each way for the next one (up to
// 140 KiB for unpacking and 440 KiB for packing), until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vorl/vorl_export.h"

namespace vorl {

/// The largest plain input that can be packed: its decoded length, up to 24 bytes more, must
/// fit the signed 32-bit header.
constexpr std::int64_t max_plain_size = INT32_MAX - 24;

/// What a conversion reports while it runs; every hook does nothing unless overridden.
class Progress {
 public:
  virtual ~Progress() = default;
  /// Once, before the first group (unpacking) or token (packing).
  virtual void start() {}
  /// Unpacking: once per group, right after its flag byte was read, with the bytes decoded so
  /// far and the length stored in the header.
  virtual void on_group(std::int32_t /*total*/, std::int32_t /*length*/) {}
  /// Packing: once per token, before its match is searched, with its position and the size.
  virtual void on_token(std::int32_t /*position*/, std::int32_t /*size*/) {}
  /// Once, at the end: before the last decoded bytes are written (unpacking), or before the
  /// header is rewritten (packing).
  virtual void finish() {}
};

enum class UnpackResult {
  complete,      ///< every token decoded, at least as many bytes as the header states
  damaged,       ///< shorter than its header, ends inside a reference, decodes to fewer bytes
                 ///< than its header states, has a negative header, or would decode past
                 ///< 2^31 - 1 bytes
  read_failed,   ///< reading the input failed for another reason than its end
  write_failed,  ///< writing the output failed
};

enum class PackResult {
  complete,
  too_large,      ///< the size is negative or above max_plain_size; nothing was written
  read_failed,    ///< reading the input failed for another reason than its end
  input_changed,  ///< the input ended before `size` bytes, or holds more than `size`
  write_failed,   ///< writing or positioning the output failed
};

/// Unpacks `input` from offset 0 to its end into `output` from offset 0; both stay open. Every
/// complete token is written, also when the result is `damaged`: the output is always what the
/// tokens produce. A stream that cannot be positioned at 0 (a pipe) gives `read_failed` for the
/// input and `write_failed` for the output, before anything is read or written.
VORL_API UnpackResult unpack_stream(std::FILE* output, std::FILE* input,
                                    Progress* progress = nullptr);

/// Packs the first `size` bytes of `input`, from offset 0, into `output` from offset 0; both
/// stay open, the output positioned just behind the header. A stream that cannot be positioned
/// at 0 gives `read_failed` (the input) or `write_failed` (the output).
VORL_API PackResult pack_stream(std::FILE* input, std::int32_t size, std::FILE* output,
                                Progress* progress = nullptr);

/// Unpacks `size` packed bytes into `plain` (replacing its contents), with the same bytes and
/// the same result as unpack_stream. The packed bytes may lie in `plain` itself.
VORL_API UnpackResult unpack_buffer(const unsigned char* packed, std::size_t size,
                                    std::vector<unsigned char>& plain);
/// The same, telling `progress` (unless null) as unpack_stream does.
VORL_API UnpackResult unpack_buffer(const unsigned char* packed, std::size_t size,
                                    std::vector<unsigned char>& plain, Progress* progress);

/// Packs `size` plain bytes into `packed` (replacing its contents), with the same bytes as
/// pack_stream; `too_large` leaves it empty. The plain bytes may lie in `packed` itself.
VORL_API PackResult pack_buffer(const unsigned char* plain, std::size_t size,
                                std::vector<unsigned char>& packed);
/// The same, telling `progress` (unless null) as pack_stream does.
VORL_API PackResult pack_buffer(const unsigned char* plain, std::size_t size,
                                std::vector<unsigned char>& packed, Progress* progress);

}  // namespace vorl
