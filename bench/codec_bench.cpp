// codec_bench.cpp - our encoder and decoder against zlib's deflate and inflate at level 6
//
// Every case runs on the same bytes for both: the corpus of real textures as one stream, and
// 1 MiB of each generated kind of data. Reports MB/s of plain data; compare the rows of a kind.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/generators.h"
#include "tests/support.h"
#include "vorl/codec.h"

namespace vorl::test {
namespace {

Bytes corpus_stream() {
  Bytes all;
  for (const std::string& file : corpus_files()) {
    const Bytes data = read_file(file);
    all.insert(all.end(), data.begin(), data.end());
  }
  return all;
}

void set_rate(benchmark::State& state, std::size_t plain_size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plain_size));
}

void pack(benchmark::State& state, const Bytes& plain) {
  Bytes packed;
  for (auto _ : state) pack_buffer(plain.data(), plain.size(), packed);
  set_rate(state, plain.size());
}

void unpack(benchmark::State& state, const Bytes& plain) {
  const Bytes packed = pack_bytes(plain);
  Bytes back;
  for (auto _ : state) unpack_buffer(packed.data(), packed.size(), back);
  set_rate(state, plain.size());
}

void deflate6(benchmark::State& state, const Bytes& plain) {
  Bytes packed(compressBound(static_cast<uLong>(plain.size())));
  for (auto _ : state) {
    uLongf length = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &length, plain.data(), static_cast<uLong>(plain.size()), 6);
    benchmark::DoNotOptimize(length);
  }
  set_rate(state, plain.size());
}

void inflate6(benchmark::State& state, const Bytes& plain) {
  Bytes packed(compressBound(static_cast<uLong>(plain.size())));
  uLongf packed_length = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &packed_length, plain.data(), static_cast<uLong>(plain.size()), 6);
  Bytes back(plain.size());
  for (auto _ : state) {
    uLongf length = static_cast<uLongf>(back.size());
    uncompress(back.data(), &length, packed.data(), packed_length);
    benchmark::DoNotOptimize(length);
  }
  set_rate(state, plain.size());
}

void register_kind(const std::string& name, const Bytes& plain) {
  const auto add = [&](const char* what, void (*run)(benchmark::State&, const Bytes&)) {
    benchmark::RegisterBenchmark((name + "/" + what).c_str(), run, plain)
        ->Unit(benchmark::kMillisecond);
  };
  add("vorl_pack", pack);
  add("deflate6", deflate6);
  add("vorl_unpack", unpack);
  add("inflate6", inflate6);
}

}  // namespace
}  // namespace vorl::test

int main(int argc, char** argv) {
  using namespace vorl::test;
  const Bytes corpus = corpus_stream();
  if (!corpus.empty()) register_kind("corpus", corpus);
  for (const Generator& generator : generators()) {
    register_kind(generator.name, generator.make(std::size_t{1} << 20));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
