// portable.cpp - the group loop in plain C++, for every processor, and the choice of the form
// that runs
#include "codec/forms/cpu_forms.h"
#include "codec/forms/decoder_forms.h"
#include "codec/forms/group_decoding.h"

namespace vorl {

void decode_groups_portable(GroupCursor& group, const GroupRun& run) {
  for (;;) {
    decode_whole_group(group.in[-1], group);
    const unsigned char* const flag = group.in;
    if (!run_goes_on(flag, group, run)) return;
    group.in = flag + 1;
    if (run.progress != nullptr) run.progress->on_group(group.total, run.length);
  }
}

DecodeGroups chosen_decode_groups() {
  switch (chosen_form()) {
    case CodecForm::avx2: return decode_groups_avx2;
    case CodecForm::ssse3: return decode_groups_ssse3;
    case CodecForm::portable: break;
  }
  return decode_groups_portable;
}

}  // namespace vorl
