// driver.cpp - what the tool says and does, from its arguments to its exit status
#include "app/driver.h"

#include <cstdio>
#include <new>

#include "app/console.h"
#include "app/jobs.h"
#include "app/names.h"
#include "app/progress_bar.h"
#include "platform/platform.h"

namespace vorl {
namespace {

constexpr std::size_t max_path_length = 259;

const char* const usage_lines[] = {
    "Vorl v" VORL_VERSION " - provided as is, without warranty\n",
    " Utility to compress and decompress Trespasser texture files (.swp and .vrl)\n",
    "\nUsage:\n",
    " Drag and drop .vrl or .swp file onto program\n\n Or call from command line:\n",
    "   eg. to uncompress myfile.vrl (creates myfile.swp):  Vorl myfile.vrl\n",
    "   eg.   to compress myfile.swp (creates myfile.vrl):  Vorl myfile.swp\n",
};

const char* const press_any_key = "\nPress any key to exit.\n";
const char* const cannot_open_input = "Could not open input file \"%s\"\n";
const char* const unsupported_type = "Unsupported file type (must be .vrl or .swp).\n";
const char* const name_too_long = "Output name for \"%s\" is too long.\n";
const char* const overwrite_question = "Output file \"%s\" already exists, overwrite?";
const char* const cancelled = "\nOperation cancelled.\n";
const char* const wrote = "Wrote \"%s\"\n";
const char* const failed_to_create = "Failed to create output file \"%s\"\n";
const char* const cannot_read_input = "Could not read input file \"%s\"\n";
const char* const size_unknown = "Could not determine the size of input file \"%s\"\n";
const char* const too_large = "Input file \"%s\" is too large to compress.\n";
const char* const input_changed = "Input file \"%s\" changed while it was being read.\n";
const char* const input_damaged = "Input file \"%s\" is damaged or cut short.\n";
const char* const output_appeared =
    "Output file \"%s\" appeared while converting; it was left as it was.\n";
const char* const out_of_memory = "Not enough memory to convert \"%s\".\n";

// The characters of a UTF-8 name as Windows counts them: one unit each, two beyond U+FFFF.
std::size_t utf16_length(const std::string& name) {
  std::size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // not a continuation byte
    if (byte >= 0xF0) ++units;
  }
  return units;
}

// A name as the console shows it: on a terminal, nothing in it may act on the terminal.
std::string shown(const std::string& name) {
  return is_terminal(stdout) ? escape_for_terminal(name) : name;
}

// Every path that ends with a message that needs reading ends here.
int wait_for_key(int status) {
  print("%s", press_any_key);
  read_key();
  return status;
}

int report(JobResult result, InputKind kind, const std::string& input_name,
           const std::string& output_name) {
  const std::string input = shown(input_name);
  const std::string output = shown(output_name);
  switch (result) {
    case JobResult::written: print(wrote, output.c_str()); return 0;
    case JobResult::damaged:
      print(wrote, output.c_str());
      print(input_damaged, input.c_str());
      break;
    case JobResult::failed: print(failed_to_create, output.c_str()); break;
    case JobResult::read_failed: print(cannot_read_input, input.c_str()); break;
    case JobResult::not_regular:
      // Nothing the codec can position: unpacking cannot read it, packing cannot size it.
      print(kind == InputKind::packed ? cannot_read_input : size_unknown, input.c_str());
      break;
    case JobResult::size_unknown: print(size_unknown, input.c_str()); break;
    case JobResult::too_large: print(too_large, input.c_str()); break;
    case JobResult::input_changed: print(input_changed, input.c_str()); break;
    case JobResult::output_appeared: print(output_appeared, output.c_str()); break;
    case JobResult::out_of_memory: print(out_of_memory, input.c_str()); break;
  }
  return wait_for_key(1);
}

int run_once(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) {
    for (const char* line : usage_lines) print("%s", line);
    return wait_for_key(0);
  }
  const std::string& tool_path = arguments[0];
  const std::string& input = arguments[1];

  std::FILE* probe = open_for_reading(input.c_str());
  if (probe == nullptr) {
    print(cannot_open_input, shown(input).c_str());
    return 1;
  }
  std::fclose(probe);

  const InputKind kind = input_kind(input);
  if (kind == InputKind::unsupported) {
    print("%s", unsupported_type);
    return wait_for_key(1);
  }
  const std::string output = output_name(tool_path, input, kind);
  if (output.empty()) {
    print(name_too_long, shown(input).c_str());
    return wait_for_key(1);
  }

  // Anything standing under the output name, even what cannot be read, is only replaced on y,
  // and only that entry: what takes its place meanwhile is kept. Keys typed before the
  // question was shown do not answer it.
  const Entry existing = look_up(output.c_str());
  if (existing.exists) {
    print(overwrite_question, shown(output).c_str());
    discard_typed_keys();
    const int key = read_key();
    if (key != 'y' && key != 'Y') {
      print("%s", cancelled);
      return wait_for_key(1);
    }
    print("\n");
  }

  ProgressBar bar(kind == InputKind::packed ? ProgressBar::Direction::decoding
                                            : ProgressBar::Direction::encoding);
  const JobOutcome outcome = kind == InputKind::packed ? unpack_file(output, input, existing, bar)
                                                       : pack_file(input, output, existing, bar);
  return report(outcome.result, kind, input, output);
}

}  // namespace

std::string output_name(const std::string& tool_path, const std::string& input_name,
                        InputKind kind) {
  const PathParts tool = split_path(tool_path);
  std::string name = tool.drive + tool.directory + split_path(input_name).base;
  name += kind == InputKind::packed ? ".swp" : ".vrl";
  return utf16_length(name) <= max_path_length ? name : std::string();
}

int run(const std::vector<std::string>& arguments) {
  if (!prepare_process()) return 1;
  try {
    return run_once(arguments);
  } catch (const std::bad_alloc&) {
    // Outside a conversion, which reports its own; nothing was written.
    print("%s", "Not enough memory.\n");
    return 1;
  }
}

}  // namespace vorl
