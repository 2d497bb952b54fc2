// cpu_forms.h - which form of the codec's inner loops this processor runs
#pragma once

#include <cstdint>

namespace vorl {

// The instruction sets the codec has forms for, each including the ones before it.
enum class CodecForm { portable, ssse3, avx2 };

// What an x86 processor says of itself through CPUID, as far as the forms need it.
struct ProcessorFeatures {
  bool has_leaf1 = false;
  std::uint32_t leaf1_ecx = 0;  // leaf 1: SSSE3 (bit 9), OSXSAVE (27), AVX (28)
  std::uint32_t xcr0 = 0;       // the register states the system saves: read only with OSXSAVE
  bool has_leaf7 = false;
  std::uint32_t leaf7_ebx = 0;  // leaf 7, subleaf 0: AVX2 (bit 5)
};

/// The most capable form that a processor with `features` runs.
CodecForm form_for(const ProcessorFeatures& features);

// A form asked for by name, as VORL_CODEC_FORM does.
struct FormChoice {
  CodecForm form;      // the form that runs
  bool setting_known;  // false: the setting named no form, and the best form runs
};

/// The form that runs on a processor whose best is `best` when `setting` (or null) names one:
/// the form named, lowered to `best` where the processor lacks it.
FormChoice choose_form(CodecForm best, const char* setting);

/// The form this process runs, chosen once: the processor's best, or the one the environment
/// variable VORL_CODEC_FORM names (portable, ssse3, avx2), so that the tests can run each.
const FormChoice& chosen_form_choice();
inline CodecForm chosen_form() { return chosen_form_choice().form; }

/// The form's name, as VORL_CODEC_FORM takes it.
const char* form_name(CodecForm form);

}  // namespace vorl
