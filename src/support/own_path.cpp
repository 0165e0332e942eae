/*
 * Finds this code's library file by calling dladdr on one of its own functions, resolving symbolic
 * links when realpath can; the result is empty when dladdr fails.
 */
#include "support/own_path.hpp"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace tesvan::support {

std::string own_library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&own_library_path), &info) == 0 || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

}  // namespace tesvan::support
