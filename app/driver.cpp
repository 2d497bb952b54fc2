// driver.cpp - what the tool says and does, from its arguments to its exit status
#include "app/driver.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "app/console.h"
#include "app/progress_bar.h"
#include "jobs/jobs.h"
#include "jobs/names.h"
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
const char* const same_file =
    "Output file \"%s\" is the input file itself; it was left as it was.\n";
const char* const write_failed = "Could not write output file \"%s\": %s\n";
const char* const not_on_disk = "Wrote \"%s\", but writing its folder to disk failed: %s\n";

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

// The system's reason for a failure, where it gave one.
std::string reason(int error) {
  return error != 0 ? std::strerror(error) : "the reason is unknown";
}

// The tool's face on a conversion: the output beside the tool, the question, the bar.
class Tool final : public FrontEnd {
 public:
  explicit Tool(const std::string& tool_path) : tool_path_(tool_path) {}

  std::string name_output(InputKind kind) override {
    kind_ = kind;
    output_ = output_name(tool_path_, input_name_, kind);
    return output_;
  }

  // Keys typed before the question was shown do not answer it.
  bool may_replace(const std::string& output) override {
    print(overwrite_question, shown(output).c_str());
    discard_typed_keys();
    const int key = read_key();
    const bool yes = key == 'y' || key == 'Y';
    if (yes) print("\n");
    return yes;
  }

  Progress& progress(InputKind kind) override {
    bar_ =
        std::make_unique<ProgressBar>(kind == InputKind::packed ? ProgressBar::Direction::decoding
                                                                : ProgressBar::Direction::encoding);
    return *bar_;
  }

  int run(const std::string& input);

 private:
  int report(const JobOutcome& outcome);

  std::string tool_path_;
  std::string input_name_;
  InputKind kind_ = InputKind::unsupported;  // until named
  std::string output_;                       // empty until named
  std::unique_ptr<ProgressBar> bar_;
};

int Tool::run(const std::string& input) {
  input_name_ = input;
  return report(convert_file(input, *this));
}

int Tool::report(const JobOutcome& outcome) {
  const std::string input = shown(input_name_);
  const std::string output = shown(output_);
  // A failure after a bar was drawn starts a line of its own.
  const auto after_bar = [this] {
    if (bar_ != nullptr && bar_->drawn()) print("\n");
  };
  switch (outcome.result) {
    case JobResult::written: print(wrote, output.c_str()); return 0;
    case JobResult::cannot_open: print(cannot_open_input, input.c_str()); return 1;
    case JobResult::unsupported: print("%s", unsupported_type); break;
    case JobResult::no_output_name: print(name_too_long, input.c_str()); break;
    case JobResult::same_file: print(same_file, output.c_str()); break;
    case JobResult::kept:
      // Only a no to the question keeps an output; nothing else the tool does.
      print("%s", cancelled);
      break;
    case JobResult::damaged:
      print(wrote, output.c_str());
      print(input_damaged, input.c_str());
      break;
    case JobResult::not_on_disk:
      print(not_on_disk, output.c_str(), reason(outcome.error).c_str());
      break;
    case JobResult::create_failed:
      after_bar();
      print(failed_to_create, output.c_str());
      break;
    case JobResult::write_failed:
      // Without a reason from the system (another program took the temporary file's name),
      // the output could not be made, no more is known.
      after_bar();
      if (outcome.error == 0) {
        print(failed_to_create, output.c_str());
      } else {
        print(write_failed, output.c_str(), std::strerror(outcome.error));
      }
      break;
    case JobResult::read_failed:
      after_bar();
      print(cannot_read_input, input.c_str());
      break;
    case JobResult::not_regular:
      // Nothing the codec can position: unpacking cannot read it, packing cannot size it.
      print(kind_ == InputKind::packed ? cannot_read_input : size_unknown, input.c_str());
      break;
    case JobResult::size_unknown: print(size_unknown, input.c_str()); break;
    case JobResult::too_large: print(too_large, input.c_str()); break;
    case JobResult::input_changed:
      after_bar();
      print(input_changed, input.c_str());
      break;
    case JobResult::output_appeared: print(output_appeared, output.c_str()); break;
    case JobResult::out_of_memory:
      after_bar();
      print(out_of_memory, input.c_str());
      break;
    case JobResult::cancelled: print("%s", cancelled); break;
  }
  return wait_for_key(1);
}

int run_once(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) {
    for (const char* line : usage_lines) print("%s", line);
    return wait_for_key(0);
  }
  Tool tool(arguments[0]);
  return tool.run(arguments[1]);
}

}  // namespace

std::string output_name(const std::string& tool_path, const std::string& input_name,
                        InputKind kind) {
  if (kind == InputKind::unsupported) return std::string();
  const PathParts tool = split_path(tool_path);
  const std::string name = converted_name(tool.drive + tool.directory, input_name);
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
