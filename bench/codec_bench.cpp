// codec_bench.cpp - our encoder and decoder against the general-purpose compressors
//
// Every codec runs in this process on the same buffers: the corpus of real textures as one
// stream, and 1 MiB of each generated kind of data. Google Benchmark times each codec and level
// alone (MB/s of plain data); then a table gives, per input, Vorl's pack and unpack speed and its
// ratio to each other codec, from medians of repetitions that take turns with each other, so
// that a slower or faster spell of the machine falls on all of them alike.
//
// Options besides Google Benchmark's: --table_repetitions=N (default 9, 0 for no table),
// --table_size=BYTES (the size of each generated input, default 1 MiB), --corpus=0 (leave the
// corpus out, for a quick run) and --call_repetitions=N (the turns of the table of calls on
// slices of 1 to 256 KiB, the corpus's or generated ones; as many as the first table's, 0 for
// none).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/forms/cpu_forms.h"
#include "samples/corpus.h"
#include "samples/generators.h"
#include "vorl/codec.h"
#include "vorl/vorl.h"

namespace vorl::samples {
namespace {

// One codec at one level: packs `plain` into `packed`, unpacks into `back` (sized to the plain
// size beforehand), each returning the size it produced.
struct Codec {
  std::string name;
  std::function<std::size_t(const Bytes& plain, Bytes& packed)> pack;
  std::function<std::size_t(const Bytes& packed, std::size_t packed_size, Bytes& back)> unpack;
};

Codec vorl_codec() {
  return {"vorl",
          [](const Bytes& plain, Bytes& packed) {
            pack_buffer(plain.data(), plain.size(), packed);
            return packed.size();
          },
          [](const Bytes& packed, std::size_t size, Bytes& back) {
            unpack_buffer(packed.data(), size, back);
            return back.size();
          }};
}

// The C interface into buffers made once, as a program that converts many textures would.
Codec vorl_c_codec() {
  return {"vorl-c",
          [](const Bytes& plain, Bytes& packed) {
            packed.resize(vorl_packed_bound(plain.size()));
            std::size_t written = 0;
            vorl_pack(plain.data(), plain.size(), packed.data(), packed.size(), &written);
            return written;
          },
          [](const Bytes& packed, std::size_t size, Bytes& back) {
            std::size_t written = 0;
            vorl_unpack(packed.data(), size, back.data(), back.size(), &written);
            return written;
          }};
}

Codec zlib_codec(int level) {
  return {"zlib-" + std::to_string(level),
          [level](const Bytes& plain, Bytes& packed) {
            packed.resize(compressBound(static_cast<uLong>(plain.size())));
            uLongf length = static_cast<uLongf>(packed.size());
            compress2(packed.data(), &length, plain.data(), static_cast<uLong>(plain.size()),
                      level);
            return static_cast<std::size_t>(length);
          },
          [](const Bytes& packed, std::size_t size, Bytes& back) {
            uLongf length = static_cast<uLongf>(back.size());
            uncompress(back.data(), &length, packed.data(), static_cast<uLong>(size));
            return static_cast<std::size_t>(length);
          }};
}

// Compressors and decompressors with state are made once, as a program that uses them would.
Codec libdeflate_codec(int level) {
  const std::shared_ptr<libdeflate_compressor> compressor(libdeflate_alloc_compressor(level),
                                                          libdeflate_free_compressor);
  const std::shared_ptr<libdeflate_decompressor> decompressor(libdeflate_alloc_decompressor(),
                                                              libdeflate_free_decompressor);
  return {"libdeflate-" + std::to_string(level),
          [compressor](const Bytes& plain, Bytes& packed) {
            packed.resize(libdeflate_deflate_compress_bound(compressor.get(), plain.size()));
            return libdeflate_deflate_compress(compressor.get(), plain.data(), plain.size(),
                                               packed.data(), packed.size());
          },
          [decompressor](const Bytes& packed, std::size_t size, Bytes& back) {
            std::size_t length = 0;
            libdeflate_deflate_decompress(decompressor.get(), packed.data(), size, back.data(),
                                          back.size(), &length);
            return length;
          }};
}

// A compressor and decompressor made for each call, as a program that converts one texture.
Codec libdeflate_per_call_codec(int level) {
  return {"libdeflate-" + std::to_string(level) + "/call",
          [level](const Bytes& plain, Bytes& packed) {
            libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
            packed.resize(libdeflate_deflate_compress_bound(compressor, plain.size()));
            const std::size_t size = libdeflate_deflate_compress(
                compressor, plain.data(), plain.size(), packed.data(), packed.size());
            libdeflate_free_compressor(compressor);
            return size;
          },
          [](const Bytes& packed, std::size_t size, Bytes& back) {
            libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
            std::size_t length = 0;
            libdeflate_deflate_decompress(decompressor, packed.data(), size, back.data(),
                                          back.size(), &length);
            libdeflate_free_decompressor(decompressor);
            return length;
          }};
}

Codec lz4_codec(int level) {  // 0: the fast compressor, otherwise HC at that level
  return {level == 0 ? std::string("lz4") : "lz4hc-" + std::to_string(level),
          [level](const Bytes& plain, Bytes& packed) {
            const int size = static_cast<int>(plain.size());
            packed.resize(static_cast<std::size_t>(LZ4_compressBound(size)));
            const char* from = reinterpret_cast<const char*>(plain.data());
            char* to = reinterpret_cast<char*>(packed.data());
            const int capacity = static_cast<int>(packed.size());
            return static_cast<std::size_t>(level == 0
                                                ? LZ4_compress_default(from, to, size, capacity)
                                                : LZ4_compress_HC(from, to, size, capacity, level));
          },
          [](const Bytes& packed, std::size_t size, Bytes& back) {
            return static_cast<std::size_t>(LZ4_decompress_safe(
                reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(back.data()),
                static_cast<int>(size), static_cast<int>(back.size())));
          }};
}

Codec zstd_codec(int level) {
  const std::shared_ptr<ZSTD_CCtx> compressor(ZSTD_createCCtx(), ZSTD_freeCCtx);
  const std::shared_ptr<ZSTD_DCtx> decompressor(ZSTD_createDCtx(), ZSTD_freeDCtx);
  return {"zstd-" + std::to_string(level),
          [compressor, level](const Bytes& plain, Bytes& packed) {
            packed.resize(ZSTD_compressBound(plain.size()));
            return ZSTD_compressCCtx(compressor.get(), packed.data(), packed.size(), plain.data(),
                                     plain.size(), level);
          },
          [decompressor](const Bytes& packed, std::size_t size, Bytes& back) {
            return ZSTD_decompressDCtx(decompressor.get(), back.data(), back.size(), packed.data(),
                                       size);
          }};
}

Codec zstd_per_call_codec(int level) {
  return {"zstd-" + std::to_string(level) + "/call",
          [level](const Bytes& plain, Bytes& packed) {
            packed.resize(ZSTD_compressBound(plain.size()));
            return ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), level);
          },
          [](const Bytes& packed, std::size_t size, Bytes& back) {
            return ZSTD_decompress(back.data(), back.size(), packed.data(), size);
          }};
}

std::vector<Codec> codecs() {
  return {vorl_codec(),        zlib_codec(1),       zlib_codec(6),        zlib_codec(9),
          libdeflate_codec(1), libdeflate_codec(6), libdeflate_codec(12), lz4_codec(0),
          lz4_codec(9),        zstd_codec(1),       zstd_codec(3),        zstd_codec(19)};
}

struct Input {
  std::string name;
  Bytes plain;
};

void set_rate(benchmark::State& state, std::size_t plain_size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plain_size));
}

void register_benchmarks(const std::vector<Input>& inputs, const std::vector<Codec>& all) {
  for (const Input& input : inputs) {
    for (const Codec& codec : all) {
      benchmark::RegisterBenchmark((input.name + "/" + codec.name + "/pack").c_str(),
                                   [&input, &codec](benchmark::State& state) {
                                     Bytes packed;
                                     for (auto _ : state)
                                       benchmark::DoNotOptimize(codec.pack(input.plain, packed));
                                     set_rate(state, input.plain.size());
                                   })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((input.name + "/" + codec.name + "/unpack").c_str(),
                                   [&input, &codec](benchmark::State& state) {
                                     Bytes packed;
                                     const std::size_t size = codec.pack(input.plain, packed);
                                     Bytes back(input.plain.size() + 64);
                                     for (auto _ : state)
                                       benchmark::DoNotOptimize(codec.unpack(packed, size, back));
                                     set_rate(state, input.plain.size());
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Seconds for one call, the best of as many calls as fill about 20 ms.
double seconds_per_call(const std::function<void()>& call) {
  using clock = std::chrono::steady_clock;
  double best = 1e9;
  const auto start = clock::now();
  do {
    const auto before = clock::now();
    call();
    best = std::min(best, std::chrono::duration<double>(clock::now() - before).count());
  } while (std::chrono::duration<double>(clock::now() - start).count() < 0.02);
  return best;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds per call of each codec on `input`, the median of `repetitions` turns of all of them.
std::vector<double> median_seconds(const Input& input, const std::vector<Codec>& all, bool packing,
                                   int repetitions) {
  std::vector<std::vector<double>> times(all.size());
  std::vector<Bytes> packed(all.size());
  std::vector<std::size_t> sizes(all.size());
  for (std::size_t c = 0; c < all.size(); ++c) sizes[c] = all[c].pack(input.plain, packed[c]);
  Bytes scratch, back(input.plain.size() + 64);
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t c = 0; c < all.size(); ++c) {
      times[c].push_back(packing
                             ? seconds_per_call([&] { all[c].pack(input.plain, scratch); })
                             : seconds_per_call([&] { all[c].unpack(packed[c], sizes[c], back); }));
    }
  }
  std::vector<double> medians;
  for (const std::vector<double>& codec_times : times) medians.push_back(median(codec_times));
  return medians;
}

// MB/s (10^6 plain bytes a second) of Vorl, and its ratio to every other codec.
void print_table(const std::vector<Input>& inputs, const std::vector<Codec>& all, int repetitions) {
  std::printf(
      "\nVorl's speed in MB/s (its %s form) and its ratio to each codec (medians of %d "
      "turns)\n",
      form_name(chosen_form()), repetitions);
  for (const bool packing : {true, false}) {
    std::printf("\n%-12s %9s", packing ? "pack" : "unpack", "vorl MB/s");
    for (std::size_t c = 1; c < all.size(); ++c) std::printf(" %13s", all[c].name.c_str());
    std::printf("\n");
    for (const Input& input : inputs) {
      const std::vector<double> seconds = median_seconds(input, all, packing, repetitions);
      std::printf("%-12s %9.1f", input.name.c_str(),
                  static_cast<double>(input.plain.size()) / seconds[0] / 1e6);
      for (std::size_t c = 1; c < all.size(); ++c) std::printf(" %13.2f", seconds[c] / seconds[0]);
      std::printf("\n");
    }
  }
  std::printf("\nA ratio above 1 means Vorl is faster.\n");
}

// Texture-sized calls: the stream cut into slices of one size, one call per slice, for the
// codecs a converter of many textures would weigh. Every round trip is checked.
std::vector<Codec> call_codecs() {
  return {vorl_codec(),  vorl_c_codec(),         libdeflate_codec(6), libdeflate_per_call_codec(6),
          zstd_codec(3), zstd_per_call_codec(3), lz4_codec(0)};
}

std::vector<Input> slices_of(const Bytes& stream, std::size_t size) {
  std::vector<Input> slices;
  for (std::size_t at = 0; at + size <= stream.size(); at += size) {
    slices.push_back({"", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(at + size))});
  }
  return slices;
}

// Whether `back` (the `length` bytes a codec unpacked) gives `plain`; Vorl's may end in zeros.
bool round_trips(const Codec& codec, const Bytes& plain, const Bytes& back, std::size_t length) {
  const bool padded = codec.name.rfind("vorl", 0) == 0;
  if (length < plain.size() || (!padded && length != plain.size())) return false;
  return std::equal(plain.begin(), plain.end(), back.begin()) &&
         std::all_of(back.begin() + static_cast<std::ptrdiff_t>(plain.size()),
                     back.begin() + static_cast<std::ptrdiff_t>(length),
                     [](unsigned char b) { return b == 0; });
}

// Each codec's packing of each slice, and its size; every round trip is checked on the way.
struct PackedSlices {
  std::vector<std::vector<Bytes>> packed;
  std::vector<std::vector<std::size_t>> sizes;
};

PackedSlices pack_and_check(const std::vector<Codec>& all, const std::vector<Input>& slices,
                            std::size_t size) {
  PackedSlices result{
      std::vector<std::vector<Bytes>>(all.size(), std::vector<Bytes>(slices.size())),
      std::vector<std::vector<std::size_t>>(all.size(), std::vector<std::size_t>(slices.size()))};
  Bytes back(size + 64);
  for (std::size_t c = 0; c < all.size(); ++c) {
    for (std::size_t k = 0; k < slices.size(); ++k) {
      result.sizes[c][k] = all[c].pack(slices[k].plain, result.packed[c][k]);
      const std::size_t length = all[c].unpack(result.packed[c][k], result.sizes[c][k], back);
      if (round_trips(all[c], slices[k].plain, back, length)) continue;
      std::fprintf(stderr, "%s does not round-trip slice %zu of %zu bytes\n", all[c].name.c_str(),
                   k, size);
      std::exit(1);
    }
  }
  return result;
}

// Seconds for one call on every slice, per codec: the median of `repetitions` turns.
std::vector<double> call_seconds(const std::vector<Codec>& all, const std::vector<Input>& slices,
                                 const PackedSlices& packed, bool packing, int repetitions,
                                 std::size_t size) {
  std::vector<std::vector<double>> times(all.size());
  Bytes scratch, back(size + 64);
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t c = 0; c < all.size(); ++c) {
      const auto one_call = [&](std::size_t k) {
        if (packing) return all[c].pack(slices[k].plain, scratch);
        return all[c].unpack(packed.packed[c][k], packed.sizes[c][k], back);
      };
      const auto one_turn = [&] {
        for (std::size_t k = 0; k < slices.size(); ++k) one_call(k);
      };
      times[c].push_back(seconds_per_call(one_turn));
    }
  }
  std::vector<double> seconds;
  for (const std::vector<double>& codec_times : times) seconds.push_back(median(codec_times));
  return seconds;
}

void print_call_table(const Bytes& stream, int repetitions) {
  const std::vector<Codec> all = call_codecs();
  std::printf(
      "\nCalls on slices of the stream: Vorl's MB/s (its %s form) and its ratio to each codec "
      "(medians of %d turns)\n",
      form_name(chosen_form()), repetitions);
  for (const bool packing : {true, false}) {
    std::printf("\n%-12s %9s", packing ? "pack" : "unpack", "vorl MB/s");
    for (std::size_t c = 1; c < all.size(); ++c) std::printf(" %13s", all[c].name.c_str());
    std::printf("\n");
    for (const std::size_t size : {1u << 10, 4u << 10, 16u << 10, 64u << 10, 256u << 10}) {
      const std::vector<Input> slices = slices_of(stream, size);
      if (slices.empty()) continue;
      const PackedSlices packed = pack_and_check(all, slices, size);
      const std::vector<double> seconds =
          call_seconds(all, slices, packed, packing, repetitions, size);
      std::printf("%-12s %9.1f", (std::to_string(size >> 10) + " KiB").c_str(),
                  static_cast<double>(size * slices.size()) / seconds[0] / 1e6);
      for (std::size_t c = 1; c < all.size(); ++c) std::printf(" %13.2f", seconds[c] / seconds[0]);
      std::printf("\n");
    }
  }
  std::printf("\nA ratio above 1 means Vorl is faster.\n");
}

// Takes --NAME=VALUE out of the arguments; `fallback` when it is not there.
long take_option(int& argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], prefix.c_str(), prefix.size()) != 0) continue;
    const long value = std::strtol(argv[k] + prefix.size(), nullptr, 10);
    for (int j = k; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return fallback;
}

}  // namespace
}  // namespace vorl::samples

int main(int argc, char** argv) {
  using namespace vorl::samples;
  const long repetitions = take_option(argc, argv, "table_repetitions", 9);
  const long size = take_option(argc, argv, "table_size", 1 << 20);
  const bool with_corpus = take_option(argc, argv, "corpus", 1) != 0;
  const long call_repetitions = take_option(argc, argv, "call_repetitions", repetitions);
  if (!vorl::chosen_form_choice().setting_known) {
    std::fprintf(stderr,
                 "VORL_CODEC_FORM=%s names no form of the codec (portable, ssse3, avx2): "
                 "the benchmark would not measure the form asked for.\n",
                 std::getenv("VORL_CODEC_FORM"));
    return 2;
  }
  std::vector<Input> inputs;
  Bytes corpus = with_corpus ? corpus_stream() : Bytes();
  if (!corpus.empty()) {
    inputs.push_back({"corpus", corpus});
  } else if (with_corpus) {
    std::fprintf(stderr, "No corpus in %s: the benchmark runs on generated data only.\n",
                 corpus_directory());
  }
  for (const Generator& generator : generators()) {
    inputs.push_back({generator.name, generator.make(static_cast<std::size_t>(size))});
  }
  const std::vector<Codec> all = codecs();
  register_benchmarks(inputs, all);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (repetitions > 0) print_table(inputs, all, static_cast<int>(repetitions));
  if (call_repetitions > 0) {
    // The slices come from the corpus, or from a generated gradient of 1 MiB without it.
    const Bytes stream =
        !corpus.empty() ? corpus : generator("gradient8").make(std::size_t{1} << 20);
    print_call_table(stream, static_cast<int>(call_repetitions));
  }
  return 0;
}
