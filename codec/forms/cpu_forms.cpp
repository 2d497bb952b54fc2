// cpu_forms.cpp - the processor's instruction sets, asked once
#include "codec/forms/cpu_forms.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codec/compiler.h"

#if defined(VORL_X86_FORMS)
#include <cpuid.h>
#endif

namespace vorl {
namespace {

// The three questions the forms need, asked directly: the compiler's own probe asks the
// processor many more, and each question costs a trap into the host in a virtual machine.
CodecForm processor_form() {
#if defined(VORL_X86_FORMS)
  ProcessorFeatures features;
  unsigned a = 0, b = 0, c = 0, d = 0;
  features.has_leaf1 = __get_cpuid(1, &a, &b, &c, &d) != 0;
  features.leaf1_ecx = c;
  if (features.has_leaf1 && (c >> 27 & 1) != 0) {
    unsigned saved_low, saved_high;
    __asm__("xgetbv" : "=a"(saved_low), "=d"(saved_high) : "c"(0));
    (void)saved_high;
    features.xcr0 = saved_low;
  }
  features.has_leaf7 = __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0;
  features.leaf7_ebx = b;
  return form_for(features);
#elif defined(VORL_WASM_SIMD)
  return CodecForm::ssse3;  // a module built for vectors runs only where the engine has them
#else
  return CodecForm::portable;
#endif
}

}  // namespace

CodecForm form_for(const ProcessorFeatures& features) {
  const std::uint32_t c = features.has_leaf1 ? features.leaf1_ecx : 0;
  if ((c >> 9 & 1) == 0) return CodecForm::portable;
  // AVX2 needs the system to save the vector registers' upper halves on a switch: OSXSAVE,
  // then the SSE and AVX states (bits 1 and 2) in XCR0.
  const bool avx = (c >> 28 & 1) != 0 && (c >> 27 & 1) != 0 && (features.xcr0 & 0x6) == 0x6;
  const bool avx2 = features.has_leaf7 && (features.leaf7_ebx >> 5 & 1) != 0;
  return avx && avx2 ? CodecForm::avx2 : CodecForm::ssse3;
}

const char* form_name(CodecForm form) {
  switch (form) {
    case CodecForm::portable: return "portable";
    case CodecForm::ssse3: return "ssse3";
    case CodecForm::avx2: return "avx2";
  }
  return "portable";
}

FormChoice choose_form(CodecForm best, const char* setting) {
  if (setting == nullptr) return {best, true};
  for (const CodecForm form : {CodecForm::portable, CodecForm::ssse3, CodecForm::avx2}) {
    if (std::strcmp(setting, form_name(form)) == 0) return {form < best ? form : best, true};
  }
  return {best, false};
}

const FormChoice& chosen_form_choice() {
  static const FormChoice chosen = choose_form(processor_form(), std::getenv("VORL_CODEC_FORM"));
  return chosen;
}

}  // namespace vorl
