// decoder.h - the decoder's core, over any source and sink
#pragma once

#include "codec/streams.h"
#include "vorl/codec.h"

namespace vorl {

/// Decodes the whole of `source` into `output`, as unpack_stream does.
UnpackResult unpack(Sink& output, Source& source, Progress& progress);

}  // namespace vorl
