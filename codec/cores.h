// cores.h - the codec's cores over any source and sink: what the library's own functions, the
// jobs and the Python extension build on. Part of no installed interface.
#pragma once

#include <cstdint>

#include "codec/streams.h"
#include "vorl/codec.h"

namespace vorl {

/// Decodes the whole of `source` into `output`, as unpack_stream does.
UnpackResult unpack(Sink& output, Source& source, Progress& progress);

/// Packs the first `size` bytes of `input` (0 to max_plain_size) into `output`, as pack_stream
/// does.
PackResult pack(Source& input, std::int32_t size, Sink& output, Progress& progress);

}  // namespace vorl
