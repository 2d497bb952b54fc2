// cpu_forms.h - which form of the codec's inner loops this processor runs
#pragma once

namespace vorl {

// The instruction sets the codec has forms for, each including the ones before it.
enum class CodecForm { portable, ssse3, avx2, avx512 };

/// The most capable form the processor runs, chosen once; lowered to the form that the
/// environment variable VORL_CODEC_FORM names (portable, ssse3, avx2, avx512), where it names
/// one, so that the tests can run each.
CodecForm chosen_form();

/// The form's name, as VORL_CODEC_FORM takes it.
const char* form_name(CodecForm form);

}  // namespace vorl
