/* main.c - a C program that uses the library through vorl/vorl.h, as a modding tool would
 *
 * Usage: c_consumer [TEXTURE.swp]; without a texture, a generated one. Packs it, unpacks it
 * back, and checks the bytes, the statuses of a buffer too small and of a damaged stream, and
 * the texts. Prints "N passed, N failed".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorl/vorl.h>

static int passed = 0, failed = 0;

static void check(int condition, const char* what) {
  if (condition) {
    ++passed;
  } else {
    ++failed;
    printf("failed: %s\n", what);
  }
}

static unsigned char* read_texture(const char* name, size_t* size) {
  FILE* file = fopen(name, "rb");
  unsigned char* bytes;
  long length;
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  length = ftell(file);
  fseek(file, 0, SEEK_SET);
  bytes = malloc(length > 0 ? (size_t)length : 1);
  *size = fread(bytes, 1, (size_t)length, file);
  fclose(file);
  return bytes;
}

static unsigned char* generated_texture(size_t* size) {
  size_t k;
  unsigned char* bytes = malloc(64 * 64);
  for (k = 0; k < 64 * 64; ++k) bytes[k] = (unsigned char)((k / 64) ^ (k % 7));
  *size = 64 * 64;
  return bytes;
}

int main(int argc, char** argv) {
  size_t plain_size = 0, packed_size = 0, unpacked = 0, bound, written = 0;
  unsigned char* plain =
      argc > 1 ? read_texture(argv[1], &plain_size) : generated_texture(&plain_size);
  unsigned char *packed, *back;
  long long expected;
  if (plain == NULL) {
    printf("cannot read %s\n", argv[1]);
    return 2;
  }

  bound = vorl_packed_bound(plain_size);
  packed = malloc(bound);
  check(vorl_pack(plain, plain_size, packed, bound, &packed_size) == VORL_OK, "pack");
  check(packed_size > 4 && packed_size <= bound, "packed size within the bound");
  expected = vorl_unpacked_size(packed, packed_size);
  check(expected >= (long long)plain_size && expected <= (long long)plain_size + 24,
        "unpacked size from the header");

  back = malloc((size_t)expected);
  check(vorl_unpack(packed, packed_size, back, (size_t)expected, &unpacked) == VORL_OK, "unpack");
  check(unpacked == (size_t)expected && memcmp(back, plain, plain_size) == 0, "the same bytes");

  /* Too small: nothing past the capacity, what fitted is written. */
  memset(back, 0xAA, (size_t)expected);
  check(vorl_unpack(packed, packed_size, back, 100, &written) == VORL_BUFFER_TOO_SMALL,
        "unpack into too small a buffer");
  check(written == 100 && memcmp(back, plain, 100) == 0 && back[100] == 0xAA,
        "what fits, and no more");
  check(vorl_pack(plain, plain_size, packed, 10, &written) == VORL_BUFFER_TOO_SMALL && written == 0,
        "pack into too small a buffer");

  /* Cut short: what the tokens gave. */
  vorl_pack(plain, plain_size, packed, bound, &packed_size);
  check(vorl_unpack(packed, packed_size / 2, back, (size_t)expected, &written) == VORL_DAMAGED,
        "a cut stream is damaged");
  check(written > 0 && written < plain_size && memcmp(back, plain, written) == 0,
        "a cut stream gives what its tokens give");

  check(vorl_unpacked_size(packed, 3) == -1, "a missing header");
  /* A header that claims 2 GiB over 9 bytes of tokens: the bound from the packed size holds. */
  packed[0] = packed[1] = packed[2] = 0xFF;
  packed[3] = 0x7F;
  check(vorl_unpacked_size(packed, 13) == 2147483647 && vorl_unpacked_bound(13) == 72,
        "a bound from the packed size");
  check(VORL_VERSION_MAJOR == 0 && VORL_VERSION_MINOR == 1, "version macros");
  check(vorl_pack(plain, plain_size, NULL, 0, NULL) == VORL_INVALID_ARGUMENT, "no written");
  check(vorl_packed_bound((size_t)2147483647) == 0, "a size the format cannot hold");
  check(strcmp(vorl_status_text(VORL_DAMAGED), "The packed data is damaged or cut short.") == 0,
        "status text");
  check(strcmp(vorl_version(), "0.1") == 0, "version");

  free(plain);
  free(packed);
  free(back);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
