// names.h - names made safe to show on a terminal
#pragma once

#include <string>

namespace vorl {

/// `name` with each byte of a control character (C0, DEL, C1) and each byte that is not part
/// of valid UTF-8 written as \xHH: a name that could move the cursor, retitle the window or
/// forge a line is shown as what it is instead. Everything else passes unchanged.
std::string escape_for_terminal(const std::string& name);

}  // namespace vorl
