// cpu_forms.cpp - the processor's instruction sets, asked once
#include "codec/cpu_forms.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vorl {
namespace {

CodecForm processor_form() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    return CodecForm::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return CodecForm::avx2;
  if (__builtin_cpu_supports("ssse3")) return CodecForm::ssse3;
#endif
  return CodecForm::portable;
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
