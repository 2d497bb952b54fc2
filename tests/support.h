// support.h - byte helpers shared by the codec tests
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "codec/window_index.h"
#include "samples/corpus.h"
#include "samples/generators.h"
#include "vorl/codec.h"

namespace vorl {

/// How GoogleTest shows a match finder's answer: (length, position).
void PrintTo(const Match& match, std::ostream* out);

namespace test {

using samples::Bytes;
using samples::corpus_files;
using samples::Generator;
using samples::generator;
using samples::generators;
using samples::Noise;
using samples::periodic;
using samples::random_bytes;
using samples::read_file;

/// "0D 00 00 00 F7 61" -> bytes; blanks are ignored.
Bytes from_hex(const std::string& hex);
std::string to_hex(const Bytes& bytes);

/// An empty temporary file in the current directory, open for reading and writing, removed
/// once closed. (The C library's own temporary files go to the root of the drive on Windows,
/// where users may not write and parallel processes pick the same names.)
std::FILE* scratch_file();

/// The buffer functions.
Bytes unpack_bytes(const Bytes& packed, UnpackResult* result = nullptr);
Bytes pack_bytes(const Bytes& plain);
/// The stream functions, through temporary files.
Bytes unpack_file_bytes(const Bytes& packed, UnpackResult* result = nullptr,
                        Progress* progress = nullptr);
Bytes pack_file_bytes(const Bytes& plain, Progress* progress = nullptr);

/// The obviously right decoder: a 4096-byte zero ring, the first byte stored at 4078, each
/// reference read from its window position one byte at a time.
Bytes ring_decode(const Bytes& packed);

struct ParsedToken {
  bool literal;
  std::int32_t position;  // the first byte it produces
  int length;
  std::int32_t distance;  // references only: 1 to 4096
};

/// What is wrong with `packed` as the packing of `plain`, or empty when nothing is: it must
/// decode completely to the plain bytes and then only zeros (0 to 24 of them, as many as the
/// header counts), and no reference may reach before position -18.
std::string round_trip_fault(const Bytes& plain, const Bytes& packed);

/// The tokens of a packed stream, up to the first incomplete one.
std::vector<ParsedToken> tokens_of(const Bytes& packed);

}  // namespace test
}  // namespace vorl
