/* vorl.h - the packed texture format (.vrl) from C and from any language that can call C
 *
 * The same codec as vorl/codec.h, over buffers that the caller owns: packing is greedy and
 * exact (the same plain bytes always give the same packed bytes), and unpacking gives the plain
 * bytes back followed by 0 to 24 zero bytes, as many as the packed header counts. No function
 * keeps state between calls, prints anything or writes past the capacity it is given; each may
 * run in several threads at once, each on its own buffers. The input, the output and the size
 * written of one call must not overlap. When memory runs out a call returns VORL_OUT_OF_MEMORY;
 * it never ends the program.
 */
#ifndef VORL_VORL_H
#define VORL_VORL_H

#include <stddef.h>

#include "vorl/vorl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; vorl_version() gives the library's, which matches it. */
#define VORL_VERSION_MAJOR 0
#define VORL_VERSION_MINOR 1

/* What a call reports; VORL_OK is 0, every other value a reason. */
typedef enum vorl_status {
  VORL_OK = 0,
  VORL_DAMAGED = 1,          /* unpacking: shorter than its header, or cut inside a reference, or
                                past 2^31 - 1 bytes; what the tokens gave is written */
  VORL_TOO_LARGE = 2,        /* packing: more plain bytes than the format holds; nothing written */
  VORL_BUFFER_TOO_SMALL = 3, /* the output did not fit the capacity; what fitted is written */
  VORL_INVALID_ARGUMENT = 4, /* a null pointer with a size above 0, a null `written`, an input
                                that overlaps the output, or a `written` that lies in either;
                                nothing written */
  VORL_OUT_OF_MEMORY = 5     /* memory for the conversion's tables ran out; the output holds
                                no result */
} vorl_status;

/* The largest packed size of `plain_size` plain bytes, so that one allocation always suffices;
 * 0 when the size is more than the format holds (2^31 - 25 bytes). */
VORL_API size_t vorl_packed_bound(size_t plain_size);

/* The number of bytes `packed` decodes to by its header (the plain size and 0 to 24 zeros); -1
 * when the header is missing (fewer than 4 bytes) or negative, which vorl_unpack reports as
 * VORL_DAMAGED. A damaged stream may decode to fewer. */
VORL_API long long vorl_unpacked_size(const void* packed, size_t packed_size);

/* The most bytes that any `packed_size` packed bytes unpack to, whatever their header says: each
 * group of eight tokens under its flag byte as eight references of 18 bytes, and never more
 * than 2^31 - 1. An allocation of the lesser of this and vorl_unpacked_size() is enough for
 * every undamaged stream, and a damaged header cannot make it larger than the stream allows. */
VORL_API size_t vorl_unpacked_bound(size_t packed_size);

/* Packs `plain_size` bytes of `plain` into `packed`, at most `capacity` bytes of it, and sets
 * `*written` to the packed size (0 unless VORL_OK). vorl_packed_bound(plain_size) is always
 * capacity enough. */
VORL_API vorl_status vorl_pack(const void* plain, size_t plain_size, void* packed, size_t capacity,
                               size_t* written);

/* Unpacks `packed_size` bytes of `packed` into `plain`, at most `capacity` bytes of it, and sets
 * `*written` to the bytes written: all the tokens gave (VORL_OK, VORL_DAMAGED), or as many as
 * fitted (VORL_BUFFER_TOO_SMALL). vorl_unpacked_size() is capacity enough for an undamaged
 * stream; a stream without a header, or with a negative one, is damaged. Nothing past
 * `*written` is changed, but for VORL_DAMAGED: the bytes up to the size the header states may
 * hold scratch. */
VORL_API vorl_status vorl_unpack(const void* packed, size_t packed_size, void* plain,
                                 size_t capacity, size_t* written);

/* A sentence in English for `status`, never null. */
VORL_API const char* vorl_status_text(vorl_status status);

/* The library's version, as "MAJOR.MINOR". */
VORL_API const char* vorl_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VORL_VORL_H */
