// decoder.h - turns a packed texture stream back into plain bytes
#pragma once

#include <cstdio>

#include "codec/progress.h"

namespace vorl {

enum class UnpackResult {
  complete,      ///< every token decoded; at least as many bytes as the header states
  damaged,       ///< the input is shorter than its header, ends inside a reference, decodes to
                 ///< fewer bytes than its header states, or would decode past 2^31 - 1 bytes
  read_failed,   ///< reading the input failed for another reason than its end
  write_failed,  ///< writing the output failed
};

/// Decodes the packed `input` from offset 0 to its end and writes the plain bytes to `output`
/// from offset 0. Both streams stay open. Every complete token is written, also when the
/// input is damaged: the output is always exactly what the tokens produce. Progress is
/// reported as start, one on_group per group, finish. Not reentrant: one decode at a time.
UnpackResult unpack_stream(std::FILE* output, std::FILE* input, Progress& progress);

}  // namespace vorl
