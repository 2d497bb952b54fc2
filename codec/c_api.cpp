// c_api.cpp - the C interface: the cores over the caller's buffers
#include <algorithm>
#include <cstdint>
#include <new>

#include "codec/cores.h"
#include "codec/format.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

namespace {

using vorl::Progress;

// What a call may do with its arguments: VORL_OK, or why it is refused. The size written goes
// to `*written` after the output is written, so it may lie in neither buffer; it is set to 0
// here wherever it can be without changing them. A plain size the format cannot hold
// (`too_large`) is refused before its extent is measured against anything.
vorl_status check_arguments(const void* input, std::size_t input_size, const void* output,
                            std::size_t capacity, std::size_t* written, bool too_large) {
  const bool written_apart =
      written != nullptr &&
      !vorl::overlap(written, sizeof *written, input, too_large ? 0 : input_size) &&
      !vorl::overlap(written, sizeof *written, output, capacity);
  if (written_apart) *written = 0;
  if (written == nullptr || (input == nullptr && input_size > 0) ||
      (output == nullptr && capacity > 0)) {
    return VORL_INVALID_ARGUMENT;
  }
  if (too_large) return VORL_TOO_LARGE;
  return written_apart && !vorl::overlap(input, input_size, output, capacity)
             ? VORL_OK
             : VORL_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

size_t vorl_packed_bound(size_t plain_size) {
  if (plain_size > static_cast<std::uint64_t>(vorl::max_plain_size)) return 0;
  // Every token takes one byte in a group of eight under a flag byte (the last group filled with
  // literals), and a reference one byte more. A reference covers three plain bytes or more, the
  // last one at least one (it may run past the data), so with r references there are at most
  // n + 2 - 2r tokens. Four more references add four bytes and take away a group of nine: the
  // largest size has at most four.
  const auto groups_of = [](std::size_t tokens) {
    return (tokens + vorl::tokens_per_group - 1) / vorl::tokens_per_group;
  };
  const std::size_t literal_group = 1 + vorl::tokens_per_group;  // flag byte and eight bytes
  std::size_t bound = vorl::header_size + groups_of(plain_size) * literal_group;
  for (std::size_t references = 1; references <= 4 && 3 * references <= plain_size + 2;
       ++references) {
    const std::size_t tokens = plain_size + 2 - 2 * references;
    bound = std::max(bound, vorl::header_size + groups_of(tokens) * literal_group + references);
  }
  return bound;
}

long long vorl_unpacked_size(const void* packed, size_t packed_size) {
  if (packed == nullptr || packed_size < static_cast<std::size_t>(vorl::header_size)) return -1;
  const std::int32_t length = vorl::read_header(static_cast<const unsigned char*>(packed));
  return length < 0 ? -1 : length;
}

size_t vorl_unpacked_bound(size_t packed_size) {
  if (packed_size <= static_cast<std::size_t>(vorl::header_size)) return 0;
  const std::size_t tokens_bytes = packed_size - vorl::header_size;
  const std::size_t groups = tokens_bytes / vorl::group_bytes;
  const std::size_t rest = tokens_bytes % vorl::group_bytes;
  // In a last group cut short, what follows its flag byte: references, and a literal where one
  // byte is left over (half a reference gives nothing).
  const std::size_t last = rest == 0 ? 0 : (rest - 1) / 2 * vorl::longest_match + (rest - 1) % 2;
  const std::uint64_t most =
      std::uint64_t{groups} * vorl::tokens_per_group * vorl::longest_match + last;
  return static_cast<std::size_t>(std::min<std::uint64_t>(most, INT32_MAX));
}

vorl_status vorl_pack(const void* plain, size_t plain_size, void* packed, size_t capacity,
                      size_t* written) {
  const bool too_large = plain_size > static_cast<std::uint64_t>(vorl::max_plain_size);
  const vorl_status allowed =
      check_arguments(plain, plain_size, packed, capacity, written, too_large);
  if (allowed != VORL_OK) return allowed;
  vorl::MemorySource source(static_cast<const unsigned char*>(plain), plain_size);
  vorl::FixedSink sink(static_cast<unsigned char*>(packed), capacity);
  vorl::PackResult result;
  try {
    result = vorl::pack(source, static_cast<std::int32_t>(plain_size), sink, vorl::no_progress());
  } catch (const std::bad_alloc&) {
    return VORL_OUT_OF_MEMORY;
  }
  switch (result) {
    case vorl::PackResult::complete: *written = sink.size(); return VORL_OK;
    case vorl::PackResult::too_large: return VORL_TOO_LARGE;  // refused above, unread
    case vorl::PackResult::write_failed: return VORL_BUFFER_TOO_SMALL;
    case vorl::PackResult::read_failed:  // memory neither fails nor changes
    case vorl::PackResult::input_changed: break;
  }
  return VORL_INVALID_ARGUMENT;
}

vorl_status vorl_unpack(const void* packed, size_t packed_size, void* plain, size_t capacity,
                        size_t* written) {
  const vorl_status allowed = check_arguments(packed, packed_size, plain, capacity, written, false);
  if (allowed != VORL_OK) return allowed;
  vorl::MemorySource source(static_cast<const unsigned char*>(packed), packed_size);
  vorl::FixedSink sink(static_cast<unsigned char*>(plain), capacity);
  vorl::UnpackResult result;
  try {
    result = vorl::unpack(sink, source, vorl::no_progress());
  } catch (const std::bad_alloc&) {
    return VORL_OUT_OF_MEMORY;
  }
  *written = sink.size();
  switch (result) {
    case vorl::UnpackResult::complete: return VORL_OK;
    case vorl::UnpackResult::damaged: return VORL_DAMAGED;
    case vorl::UnpackResult::write_failed: return VORL_BUFFER_TOO_SMALL;
    case vorl::UnpackResult::read_failed: break;  // memory does not fail
  }
  return VORL_INVALID_ARGUMENT;
}

const char* vorl_status_text(vorl_status status) {
  switch (status) {
    case VORL_OK: return "The conversion is complete.";
    case VORL_DAMAGED: return "The packed data is damaged or cut short.";
    case VORL_TOO_LARGE: return "The plain data is too large for the packed format.";
    case VORL_BUFFER_TOO_SMALL: return "The output does not fit the buffer.";
    case VORL_INVALID_ARGUMENT:
      return "An argument is missing, or input, output and the size written overlap.";
    case VORL_OUT_OF_MEMORY: return "There is not enough memory for the conversion.";
  }
  return "Unknown status.";
}

const char* vorl_version(void) { return VORL_VERSION; }

}  // extern "C"
