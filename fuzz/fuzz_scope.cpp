// Scope check: an allowed path is always a direct, non-hidden child of a scope folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input: folder, a newline, the path.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    if (cut == std::string_view::npos) return 0;
    const std::string folder(input.substr(0, cut)), path(input.substr(cut + 1));
    if (folder.find('\0') != std::string::npos || path.find('\0') != std::string::npos) return 0;

    const velkor::host::Scope scope(std::vector<std::string>{velkor::host::fnmatch_literal(folder) + "/*"});
    if (scope.allows(path)) {
        const std::string_view rest = std::string_view(path).substr(folder.size() + 1);
        if (!path.starts_with(folder + "/") || rest.find('/') != std::string_view::npos || rest.starts_with('.'))
            std::abort();
    }
    (void)velkor::host::has_parent_component(path);
    return 0;
}
