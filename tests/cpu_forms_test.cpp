// The form of the codec's inner loops: chosen from what the processor says of itself, lowered
// by the setting, and (in each suite that runs in every form) the one that really runs.
#include "codec/forms/cpu_forms.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorl {
namespace {

// Bits of CPUID leaf 1, register ECX.
constexpr std::uint32_t ssse3 = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;
// A bit of CPUID leaf 7, register EBX.
constexpr std::uint32_t avx2 = 1u << 5;
// Bits 1 and 2 of the XCR0 register, by which the system says that it saves the SSE registers and
// the upper halves of the AVX ones. Both are needed.
constexpr std::uint32_t sse_and_avx_states = 0x6;

TEST(FormFor, TakesEachBitThatTheFormNeeds) {
  struct Processor {
    const char* what;
    ProcessorFeatures features;
    CodecForm form;
  };
  // Most rows take a processor fit for AVX2 and remove one condition, so a check left out of
  // form_for() fails under its own name. For the saved states, 0xE7 & 0x6 is 6 and passes, while
  // 0x3 & 0x6 is 2 and does not. Without SSSE3 the answer is portable even if AVX2 is there.
  const Processor processors[] = {
      {"no CPUID leaf 1", {false, ssse3 | osxsave | avx, 0x7, true, avx2}, CodecForm::portable},
      {"SSE2 alone", {true, 0, 0, true, 0}, CodecForm::portable},
      {"SSSE3 alone", {true, ssse3, 0, false, 0}, CodecForm::ssse3},
      {"AVX and AVX2",
       {true, ssse3 | osxsave | avx, sse_and_avx_states, true, avx2},
       CodecForm::avx2},
      {"AVX2, all states saved (AVX-512 too)",
       {true, ssse3 | osxsave | avx, 0xE7, true, avx2 | 1u << 16 | 1u << 30 | 1u << 31},
       CodecForm::avx2},
      {"AVX-512 bits, its registers not saved",
       {true, ssse3 | osxsave | avx, sse_and_avx_states, true,
        avx2 | 1u << 16 | 1u << 30 | 1u << 31},
       CodecForm::avx2},
      {"AVX2 but no leaf 7",
       {true, ssse3 | osxsave | avx, sse_and_avx_states, false, avx2},
       CodecForm::ssse3},
      {"AVX without AVX2",
       {true, ssse3 | osxsave | avx, sse_and_avx_states, true, 0},
       CodecForm::ssse3},
      {"AVX2, the system saves no vector state",
       {true, ssse3 | avx, 0x7, true, avx2},
       CodecForm::ssse3},
      {"AVX2, the upper halves not saved",
       {true, ssse3 | osxsave | avx, 0x3, true, avx2},
       CodecForm::ssse3},
      {"AVX2 without the AVX bit",
       {true, ssse3 | osxsave, sse_and_avx_states, true, avx2},
       CodecForm::ssse3},
      {"AVX2 without SSSE3",
       {true, osxsave | avx, sse_and_avx_states, true, avx2},
       CodecForm::portable},
  };
  for (const Processor& processor : processors) {
    EXPECT_EQ(form_for(processor.features), processor.form) << processor.what;
  }
}

// The result is the lower of the best form and the one asked for. A known name above the best form
// still counts as known: ssse3 asked for avx2 stays ssse3.
TEST(ChooseForm, TheSettingLowersTheFormAndNeverRaisesIt) {
  struct Case {
    CodecForm best;
    const char* setting;
    CodecForm form;
    bool known;
  };
  // No setting at all (null) is fine, but an empty one is an unknown name. Names are matched by
  // exact case, and an unknown one leaves the best form in place.
  const Case cases[] = {
      {CodecForm::avx2, nullptr, CodecForm::avx2, true},
      {CodecForm::avx2, "portable", CodecForm::portable, true},
      {CodecForm::avx2, "ssse3", CodecForm::ssse3, true},
      {CodecForm::avx2, "avx2", CodecForm::avx2, true},
      {CodecForm::ssse3, "avx2", CodecForm::ssse3, true},
      {CodecForm::portable, "ssse3", CodecForm::portable, true},
      {CodecForm::ssse3, "portable", CodecForm::portable, true},
      {CodecForm::avx2, "AVX2", CodecForm::avx2, false},
      {CodecForm::avx2, "avx512", CodecForm::avx2, false},
      {CodecForm::avx2, "", CodecForm::avx2, false},
  };
  for (const Case& c : cases) {
    const FormChoice choice = choose_form(c.best, c.setting);
    // Keeps the null setting apart from the empty one in the messages.
    const char* const setting = c.setting != nullptr ? c.setting : "(none)";
    EXPECT_EQ(choice.form, c.form) << form_name(c.best) << " asked " << setting;
    EXPECT_EQ(choice.setting_known, c.known) << setting;
  }
}

TEST(ChooseForm, NamesRoundTrip) {
  for (const CodecForm form : {CodecForm::portable, CodecForm::ssse3, CodecForm::avx2}) {
    // The best form has to be avx2 here, as a lower one would cap the answer: with ssse3 as the
    // best, the name of avx2 would come back as ssse3.
    EXPECT_EQ(choose_form(CodecForm::avx2, form_name(form)).form, form);
  }
}

}  // namespace
}  // namespace vorl
