// cpu_forms.cpp - the processor's instruction sets, asked once
#include "codec/cpu_forms.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

namespace vorl {
namespace {

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define VORL_ASKS_CPUID 1
#endif

// The three questions the forms need, asked directly: the compiler's own probe asks the
// processor many more, and each question costs a trap into the host in a virtual machine.
CodecForm processor_form() {
#ifdef VORL_ASKS_CPUID
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return CodecForm::portable;
  const bool ssse3 = (c >> 9 & 1) != 0;
  const bool os_saves_registers = (c >> 27 & 1) != 0;
  const bool avx = (c >> 28 & 1) != 0;
  if (!ssse3) return CodecForm::portable;
  if (!avx || !os_saves_registers) return CodecForm::ssse3;
  unsigned saved_low, saved_high;  // which register states the system saves on a switch
  __asm__("xgetbv" : "=a"(saved_low), "=d"(saved_high) : "c"(0));
  (void)saved_high;
  if ((saved_low & 0x6) != 0x6 || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    return CodecForm::ssse3;
  }
  const bool avx2 = (b >> 5 & 1) != 0;
  const bool avx512 = (b >> 16 & 1) != 0 && (b >> 30 & 1) != 0 && (b >> 31 & 1) != 0 &&
                      (saved_low & 0xE0) == 0xE0;  // F, BW and VL, and their registers saved
  if (!avx2) return CodecForm::ssse3;
  return avx512 ? CodecForm::avx512 : CodecForm::avx2;
#elif defined(__wasm_simd128__) && defined(__SSSE3__)
  return CodecForm::ssse3;  // a module built for vectors runs only where the engine has them
#else
  return CodecForm::portable;
#endif
}

}  // namespace

const char* form_name(CodecForm form) {
  switch (form) {
    case CodecForm::portable: return "portable";
    case CodecForm::ssse3: return "ssse3";
    case CodecForm::avx2: return "avx2";
    case CodecForm::avx512: return "avx512";
  }
  return "portable";
}

CodecForm chosen_form() {
  static const CodecForm chosen = [] {
    CodecForm form = processor_form();
    const char* asked = std::getenv("VORL_CODEC_FORM");
    for (const CodecForm lower : {CodecForm::portable, CodecForm::ssse3, CodecForm::avx2}) {
      if (asked != nullptr && std::strcmp(asked, form_name(lower)) == 0 && lower < form) {
        form = lower;
      }
    }
    return form;
  }();
  return chosen;
}

}  // namespace vorl
