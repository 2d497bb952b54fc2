// codec_bench.cpp - our encoder and decoder against zlib's deflate and inflate at level 6
//
// Every case runs on the same bytes for both: the corpus of real textures as one stream, and
// 1 MiB of each generated kind of data. Reports MB/s of plain data; compare the rows of a kind.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "tests/generators.h"
#include "tests/support.h"

namespace vorl::test {
namespace {

// A temporary file holding `bytes`, positioned at the start.
std::FILE* file_with(const Bytes& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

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
  std::FILE* input = file_with(plain);
  std::FILE* output = std::tmpfile();
  Progress quiet;
  for (auto _ : state) {
    pack_stream(input, static_cast<std::int32_t>(plain.size()), output, quiet);
  }
  set_rate(state, plain.size());
  std::fclose(input);
  std::fclose(output);
}

void unpack(benchmark::State& state, const Bytes& plain) {
  std::FILE* input = file_with(pack_bytes(plain));
  std::FILE* output = std::tmpfile();
  Progress quiet;
  for (auto _ : state) unpack_stream(output, input, quiet);
  set_rate(state, plain.size());
  std::fclose(input);
  std::fclose(output);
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
