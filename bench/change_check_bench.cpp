// change_check_bench.cpp - what the tool's change check costs next to the conversion it guards
//
// A conversion sums the input's bytes as it reads them, then reads the file once more and sums
// it again. On the corpus of real textures as one stream (or a generated texture without it),
// this times packing and unpacking in memory, the sum over the bytes, and the second read of a
// file the system has cached, each in MB/s of the bytes it goes over. The check of a packing
// goes over the plain bytes twice; that of an unpacking over the packed bytes, which are fewer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jobs/checksum.h"
#include "tests/support.h"
#include "vorl/codec.h"

namespace vorl::samples {
namespace {

const Bytes& plain_input() {
  static const Bytes plain = [] {
    const Bytes corpus = corpus_stream();
    return corpus.empty() ? generator("random").make(4 << 20) : corpus;
  }();
  return plain;
}

const Bytes& packed_input() {
  static const Bytes packed = [] {
    Bytes bytes;
    pack_buffer(plain_input().data(), plain_input().size(), bytes);
    return bytes;
  }();
  return packed;
}

void set_speed(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void pack(benchmark::State& state) {
  Bytes packed;
  for (auto _ : state) pack_buffer(plain_input().data(), plain_input().size(), packed);
  set_speed(state, plain_input().size());
}

void unpack(benchmark::State& state) {
  Bytes plain;
  for (auto _ : state) unpack_buffer(packed_input().data(), packed_input().size(), plain);
  set_speed(state, plain_input().size());
}

void sum(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    Checksum checksum;
    checksum.add(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(checksum.value());
  }
  set_speed(state, bytes.size());
}

// The second read, as the tool makes it: 64 KiB at a time from a cached file, summed.
void read_again(benchmark::State& state, const Bytes& bytes) {
  std::FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
  std::vector<unsigned char> buffer(1 << 16);
  for (auto _ : state) {
    std::fseek(file, 0, SEEK_SET);
    Checksum checksum;
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
      checksum.add(buffer.data(), got);
    }
    benchmark::DoNotOptimize(checksum.value());
  }
  set_speed(state, bytes.size());
  std::fclose(file);
}

BENCHMARK(pack)->Unit(benchmark::kMillisecond);
BENCHMARK(unpack)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sum, plain, plain_input())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_again, plain, plain_input())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sum, packed, packed_input())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_again, packed, packed_input())->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorl::samples

BENCHMARK_MAIN();
