// encoder.h - the greedy compressor into the packed texture format
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/progress.h"

namespace vorl {

enum class PackResult {
  complete,
  read_failed,    ///< reading the input failed for another reason than its end
  input_changed,  ///< the input ended before `size` bytes, or holds more than `size`
  write_failed,   ///< writing or positioning the output failed
};

/// Compresses the first `size` bytes of `input` (0 to max_plain_size, taken by the caller,
/// who also refuses larger inputs) into `output` from offset 0. At every position the longest
/// match of up to 18 bytes within the last 4096 positions becomes a reference when it is at
/// least 3 bytes long, a literal otherwise. Every group holds eight tokens; the last is padded
/// with zero literals, and the header gets the number of bytes all tokens produce. Both streams
/// stay open; progress is reported as start, one on_token per token, finish.
PackResult pack_stream(std::FILE* input, std::int32_t size, std::FILE* output, Progress& progress);

}  // namespace vorl
