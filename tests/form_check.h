// form_check.h - in each suite that runs once in every form of the codec: a test that the form
// VORL_CODEC_FORM asks for is the one whose loop decodes, by the processor's own account as
// the compiler's builtin gives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codec/compiler.h"
#include "codec/forms/cpu_forms.h"
#include "codec/forms/decoder_forms.h"

namespace vorl {
namespace {

TEST(CodecForm, TheFormAskedForIsTheOneThatRuns) {
  const char* const asked = std::getenv("VORL_CODEC_FORM");
  struct Form {
    const char* name;
    DecodeGroups loop;
    bool processor_has;
  };
#if defined(VORL_X86_FORMS)
  __builtin_cpu_init();
  const bool has_ssse3 = __builtin_cpu_supports("ssse3") != 0;
  const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
#else
  const bool has_ssse3 = false, has_avx2 = false;
  if (asked != nullptr && std::strcmp(asked, "portable") != 0) {
    GTEST_SKIP() << "no processor's account of its instruction sets here";
  }
#endif
  const Form forms[] = {{"portable", decode_groups_portable, true},
                        {"ssse3", decode_groups_ssse3, has_ssse3},
                        {"avx2", decode_groups_avx2, has_avx2 && has_ssse3}};
  const Form* wanted = nullptr;
  for (const Form& form : forms) {
    if (asked == nullptr ? form.processor_has : std::strcmp(asked, form.name) == 0) {
      wanted = &form;
    }
  }
  ASSERT_NE(wanted, nullptr) << "VORL_CODEC_FORM=" << asked << " names no form";
  if (!wanted->processor_has) GTEST_SKIP() << "this processor lacks " << wanted->name;
  EXPECT_STREQ(form_name(chosen_form()), wanted->name);
  EXPECT_EQ(chosen_decode_groups(), wanted->loop) << "asked for " << wanted->name;
}

}  // namespace
}  // namespace vorl
