// driver.h - the command line: argument checks, output naming, the question, the outcome
#pragma once

#include <string>
#include <vector>

#include "jobs/jobs.h"

namespace vorl {

/// The output name: the drive and directory of the tool's own path, the base name of the input
/// and the new extension (".swp" for a packed input, ".vrl" for a plain one). Empty for an input
/// of neither kind, and when the name is longer than 259 characters, counted as Windows counts
/// them (UTF-16 units).
std::string output_name(const std::string& tool_path, const std::string& input_name,
                        InputKind kind);

/// Runs the tool once on its arguments (UTF-8, the first the tool's own path) and returns the
/// exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace vorl
