// encoder.h - the encoder's core, over any source and sink
#pragma once

#include <cstdint>

#include "codec/streams.h"
#include "vorl/codec.h"

namespace vorl {

/// Packs the first `size` bytes of `input` (0 to max_plain_size) into `output`, as pack_stream
/// does.
PackResult pack(Source& input, std::int32_t size, Sink& output, Progress& progress);

}  // namespace vorl
