// generators.cpp - kinds of plain data that stress the match finder in different ways
#include "samples/generators.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorl::samples {

// Makes byte sequences of a requested size, and lists their makers by name for callers to look up.
// Randomness comes from Noise with fixed seeds, so the same name and size give the same bytes
// again.
Bytes random_bytes(std::size_t count, std::uint32_t state) {
  // The state must not be zero: xorshift never leaves it, and each byte would be 0.
  Noise noise(state);
  Bytes bytes(count);
  for (auto& b : bytes) b = noise.byte();
  return bytes;
}

namespace {

Bytes random_data(std::size_t size) { return random_bytes(size, 11); }

Bytes zeros(std::size_t size) { return Bytes(size, 0); }

// As at the transparent edges of sprites: short zero runs between random bytes.
Bytes zero_runs(std::size_t size) {
  Noise noise(5);
  Bytes data;
  while (data.size() < size) {
    data.insert(data.end(), 3 + noise.next() % 15, 0);
    // Setting the low bit keeps these one to four bytes nonzero, so they cannot lengthen a zero
    // run.
    for (std::uint32_t k = 1 + noise.next() % 4; k > 0; --k) data.push_back(noise.byte() | 1);
  }
  // The last round can overshoot, by up to 20 bytes (17 zeros and 4 others, begun one byte short).
  data.resize(size);
  return data;
}

Bytes gradient8(std::size_t size) {
  Bytes data(size);
  for (std::size_t k = 0; k < size; ++k) {
    const std::size_t x = k % 256, y = k / 256;
    // Byte 515 has x = 3 and y = 2, so it holds 2; sums past 511 wrap in the cast.
    data[k] = static_cast<unsigned char>((x + y) / 2);
  }
  return data;
}

// RGB565 pixels of a smooth colour ramp.
Bytes gradient16(std::size_t size) {
  Bytes data(size);
  // An odd size leaves its last byte zero, as no whole pixel fits there.
  for (std::size_t k = 0; k + 1 < size; k += 2) {
    const std::size_t pixel = k / 2, x = pixel % 512, y = pixel / 512;
    const unsigned r = static_cast<unsigned>(x / 16) & 31, g = static_cast<unsigned>(y / 8) & 63,
                   b = static_cast<unsigned>((x + y) / 32) & 31;
    const unsigned value = r << 11 | g << 5 | b;
    // Low byte first: pixel 4112 (x = 16, y = 8) has r = 1, g = 1, b = 0, so 0x0820 is stored as
    // 20 08.
    data[k] = static_cast<unsigned char>(value);
    data[k + 1] = static_cast<unsigned char>(value >> 8);
  }
  return data;
}

Bytes sparse(std::size_t size) {
  Noise noise(9);
  Bytes data(size, 0);
  // Steps of 20 to 219 bytes leave at least 19 zeros between the bytes set.
  for (std::size_t k = 0; k < size; k += 20 + noise.next() % 200) data[k] = noise.byte();
  return data;
}

// 64x64 tiles of a few noisy textures, laid out on a 1024-wide sheet.
Bytes atlas(std::size_t size) {
  Noise noise(3);
  std::vector<Bytes> tiles(6, Bytes(64 * 64));
  for (Bytes& tile : tiles) {
    const unsigned char base = noise.byte();
    for (auto& b : tile) b = static_cast<unsigned char>(base + noise.next() % 6);
  }
  Bytes data(size);
  for (std::size_t k = 0; k < size; ++k) {
    const std::size_t x = k % 1024, y = k / 1024;
    // Each row of tiles starts three tiles further on; with six tiles, the layout repeats every
    // two rows, or 128 lines.
    const std::size_t tile = (x / 64 + 3 * (y / 64)) % tiles.size();
    data[k] = tiles[tile][(y % 64) * 64 + x % 64];
  }
  return data;
}

// The period is a template argument so that each instance fits the table's plain function pointer,
// which takes a size alone.
template <std::size_t period>
Bytes repeated(std::size_t size) {
  return periodic(size, period);
}

}  // namespace

Bytes periodic(std::size_t size, std::size_t period) {
  // The seed follows from the period, so period 1 draws from state 8 and period 2 from 15.
  const Bytes pattern = random_bytes(period, static_cast<std::uint32_t>(period) * 7 + 1);
  Bytes data(size);
  for (std::size_t k = 0; k < size; ++k) data[k] = pattern[k % period];
  return data;
}

const std::vector<Generator>& generators() {
  // Built once, on the first call, so references into the table stay valid until the program ends.
  static const std::vector<Generator> all = {
      {"random", random_data},
      {"zeros", zeros},
      {"zero_runs", zero_runs},
      {"gradient8", gradient8},
      {"gradient16", gradient16},
      {"sparse", sparse},
      {"atlas", atlas},
      {"period1", repeated<1>},
      {"period2", repeated<2>},
      {"period3", repeated<3>},
      {"period7", repeated<7>},
      {"period17", repeated<17>},
      {"period18", repeated<18>},
      {"period19", repeated<19>},
      {"period64", repeated<64>},
      {"period4095", repeated<4095>},
      {"period4096", repeated<4096>},
      {"period4097", repeated<4097>},
  };
  return all;
}

const Generator& generator(const std::string& name) {
  for (const Generator& each : generators()) {
    if (each.name == name) return each;
  }
  std::fprintf(stderr, "no generator named %s\n", name.c_str());
  std::abort();
}

}  // namespace vorl::samples
