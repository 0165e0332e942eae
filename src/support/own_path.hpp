// Location of the shared library this code is linked into.
#pragma once

#include <string>

namespace tesvan::support {

// Absolute path of the extension module file that contains this function.
// Each module links its own copy of the support library, so the answer is the
// calling module's own file.
std::string own_library_path();

}  // namespace tesvan::support
