// main.cpp - packs and unpacks a texture in memory through the installed library
#include <vorl/codec.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// Packs a generated 4096-byte pattern into a vector, unpacks it again and compares the two,
// returning 1 at the first step that fails. The unpacked bytes may outnumber the input, so only as
// many as went in are compared.
int main() {
  std::vector<unsigned char> plain(64 * 64);
  for (std::size_t k = 0; k < plain.size(); ++k)
    plain[k] = static_cast<unsigned char>(k / 64 ^ k % 7);
  std::vector<unsigned char> packed, back;
  if (vorl::pack_buffer(plain.data(), plain.size(), packed) != vorl::PackResult::complete) return 1;
  if (vorl::unpack_buffer(packed.data(), packed.size(), back) != vorl::UnpackResult::complete)
    return 1;
  if (back.size() < plain.size() || !std::equal(plain.begin(), plain.end(), back.begin())) return 1;
  std::printf("packed %zu bytes into %zu and back\n", plain.size(), packed.size());
  return 0;
}
