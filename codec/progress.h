// progress.h - what the codec cores report while they run
//
// The cores know nothing of consoles: they call these hooks, and the program decides what to
// show. A caller that wants no display passes a `Progress` whose hooks do nothing.
#pragma once

#include <cstdint>

namespace vorl {

class Progress {
 public:
  virtual ~Progress() = default;

  /// Once, before the first group (decoding) or token (encoding).
  virtual void start() {}
  /// Decoding: once per group, right after its flag byte was read, with the bytes decoded so
  /// far and the length stored in the header.
  virtual void on_group(std::int32_t /*total*/, std::int32_t /*length*/) {}
  /// Encoding: once per token, before its search, with its position and the plain size.
  virtual void on_token(std::int32_t /*position*/, std::int32_t /*size*/) {}
  /// Once, at the end: after the last group (decoding, before the last block is written out;
  /// encoding, before the header is rewritten).
  virtual void finish() {}
};

}  // namespace vorl
