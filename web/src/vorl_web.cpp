// vorl_web.cpp - the codec for the browser page: one conversion of a file's bytes in memory,
// with its progress told to the page as it goes
//
// The page converts with the library's buffer functions and the progress hook the tool's bar
// is told through: the same calls, and no copy through a file system.
#include <emscripten.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/forms/cpu_forms.h"
#include "vorl/codec.h"

namespace {

// Calls the page's onProgress(done, total).
EM_JS(void, report_progress, (double done, double total), {
  if (Module.onProgress) Module.onProgress(done, total);
});

// Tells the page when the work done has moved on by a percent and by 64 KiB since it last
// told it: a bar that moves, and few calls out of the module, whose cost a small conversion
// would feel. Between reports, a call costs one comparison.
class PageProgress final : public vorl::Progress {
 public:
  void on_group(std::int32_t total, std::int32_t length) override { report(total, length); }
  void on_token(std::int32_t position, std::int32_t size) override { report(position, size); }
  void finish() override { report_progress(1, 1); }

 private:
  static constexpr std::int64_t least_step = 1 << 16;

  void report(std::int32_t done, std::int32_t total) {
    if (done < next_ || total <= 0) return;
    report_progress(done, total);
    next_ = done + std::max<std::int64_t>(least_step, total / 100);
  }
  std::int64_t next_ = 0;
};

// The size of packed input from which an unpacking tells the page how far it got as it goes.
constexpr std::size_t unpacking_told_from = 1 << 20;

// The result of the last conversion, kept until the page has copied it; its storage stays for
// the next one, as the module's memory would anyway.
std::vector<unsigned char> result;

// What a conversion ends in, as vorl_web_convert returns it and vorl_web_outcome names it.
enum WebStatus : int { complete, damaged, too_large, failed };

}  // namespace

extern "C" {

/// Converts `size` bytes at `input`: packs them when `pack` is 1, unpacks them when it is 0.
/// Returns a WebStatus: complete; damaged, for a packed input damaged or cut short (the result
/// is what its tokens gave); too_large, for a plain input too large for the format; failed. The
/// result stays at vorl_web_result() until the next call. Memory running out ends the module
/// (the page then starts a new one).
EMSCRIPTEN_KEEPALIVE int vorl_web_convert(int pack, const unsigned char* input, std::size_t size) {
  result.clear();
  // An unpacking that ends within a frame or two is told only its end: its loop then runs
  // without a call for each group, which it would feel. Packing is told throughout.
  PageProgress page;
  const bool told = pack || size >= unpacking_told_from;
  vorl::Progress* const progress = told ? &page : nullptr;
  WebStatus status = failed;
  if (pack) {
    switch (vorl::pack_buffer(input, size, result, progress)) {
      case vorl::PackResult::complete: status = complete; break;
      case vorl::PackResult::too_large: status = too_large; break;
      default: break;
    }
  } else {
    switch (vorl::unpack_buffer(input, size, result, progress)) {
      case vorl::UnpackResult::complete: status = complete; break;
      case vorl::UnpackResult::damaged: status = damaged; break;
      default: break;
    }
  }
  if (!told && (status == complete || status == damaged)) report_progress(1, 1);
  return status;
}

/// The page's word for a status: "complete", "damaged", "too large" or "failed".
EMSCRIPTEN_KEEPALIVE const char* vorl_web_outcome(int status) {
  switch (status) {
    case complete: return "complete";
    case damaged: return "damaged";
    case too_large: return "too large";
    default: return "failed";
  }
}

/// The largest plain input the format holds, which the page refuses before reading more.
EMSCRIPTEN_KEEPALIVE double vorl_web_max_plain_size() {
  return static_cast<double>(vorl::max_plain_size);
}

/// The form of the codec's loops this module runs: "ssse3" for the module built for the engine's
/// vectors, "portable" for the other.
EMSCRIPTEN_KEEPALIVE const char* vorl_web_form() { return vorl::form_name(vorl::chosen_form()); }

EMSCRIPTEN_KEEPALIVE unsigned char* vorl_web_result() { return result.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t vorl_web_result_size() { return result.size(); }
EMSCRIPTEN_KEEPALIVE const char* vorl_web_version() { return VORL_VERSION; }

}  // extern "C"
