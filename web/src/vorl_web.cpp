// vorl_web.cpp - the codec for the browser page: one conversion of a file's bytes in memory,
// with its progress told to the page as it goes
//
// The bytes pass through the in-memory file system of the WebAssembly runtime, so that the
// page converts with the same stream functions and progress hooks as the tool.
#include <emscripten.h>

#include <cstdio>
#include <cstdlib>

#include "vorl/codec.h"

namespace {

// Calls the page's onProgress(done, total) whenever the share done moves by a percent.
EM_JS(void, report_progress, (double done, double total), {
  if (Module.onProgress) Module.onProgress(done, total);
});

class PageProgress final : public vorl::Progress {
 public:
  void on_group(std::int32_t total, std::int32_t length) override { report(total, length); }
  void on_token(std::int32_t position, std::int32_t size) override { report(position, size); }
  void finish() override { report_progress(1, 1); }

 private:
  void report(std::int32_t done, std::int32_t total) {
    if (total <= 0) return;
    const int percent = static_cast<int>(100.0 * done / total);
    if (percent == last_) return;
    last_ = percent;
    report_progress(done, total);
  }
  int last_ = -1;
};

// The result of the last conversion, kept until the page has copied it.
unsigned char* result = nullptr;
std::size_t result_size = 0;

std::FILE* file_holding(const unsigned char* bytes, std::size_t size, const char* name) {
  std::FILE* file = std::fopen(name, "w+b");
  if (file == nullptr) return nullptr;
  if (size > 0 && std::fwrite(bytes, 1, size, file) != size) {
    std::fclose(file);
    return nullptr;
  }
  std::rewind(file);
  return file;
}

}  // namespace

extern "C" {

/// Converts `size` bytes at `input`: packs them when `pack` is 1, unpacks them when it is 0.
/// Returns 0 when the conversion is complete, 1 when a packed input was damaged or cut short
/// (the result is what its tokens gave), 2 for a plain input too large for the format and 3
/// for any other failure. The result stays at vorl_web_result() until the next call.
EMSCRIPTEN_KEEPALIVE int vorl_web_convert(int pack, const unsigned char* input, std::size_t size) {
  std::free(result);
  result = nullptr;
  result_size = 0;
  if (pack && size > static_cast<std::size_t>(vorl::max_plain_size)) return 2;
  std::FILE* in = file_holding(input, size, "/input");
  std::FILE* out = std::fopen("/output", "w+b");
  int status = 3;
  if (in != nullptr && out != nullptr) {
    PageProgress progress;
    if (pack) {
      const vorl::PackResult packed =
          vorl::pack_stream(in, static_cast<std::int32_t>(size), out, &progress);
      status = packed == vorl::PackResult::complete ? 0 : 3;
    } else {
      const vorl::UnpackResult unpacked = vorl::unpack_stream(out, in, &progress);
      status = unpacked == vorl::UnpackResult::complete  ? 0
               : unpacked == vorl::UnpackResult::damaged ? 1
                                                         : 3;
    }
    if (status <= 1 && std::fseek(out, 0, SEEK_END) == 0) {
      result_size = static_cast<std::size_t>(std::ftell(out));
      result = static_cast<unsigned char*>(std::malloc(result_size == 0 ? 1 : result_size));
      std::rewind(out);
      if (result == nullptr || std::fread(result, 1, result_size, out) != result_size) status = 3;
    }
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) std::fclose(out);
  std::remove("/input");
  std::remove("/output");
  return status;
}

EMSCRIPTEN_KEEPALIVE unsigned char* vorl_web_result() { return result; }
EMSCRIPTEN_KEEPALIVE std::size_t vorl_web_result_size() { return result_size; }
EMSCRIPTEN_KEEPALIVE const char* vorl_web_version() { return VORL_VERSION; }

}  // extern "C"
