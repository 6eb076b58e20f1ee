// uvix-license's reading of a licence file: any bytes in a regular file are either
// handed on whole, as a text whose record a board can take, or refused with a one-line
// reason; never more than the cap is kept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "license_file.h"

namespace {

// One scratch file for the whole run, rewritten for each input.
const std::string& scratch() {
    static const std::string path = [] {
        char name[] = "/tmp/fuzz-license-file-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(scratch().c_str()); });
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    {
        std::FILE* file = std::fopen(scratch().c_str(), "wb");
        if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
    }
    const auto read = uvix_cli::read_license_file(scratch());
    const auto refusal = uvix_cli::record_refusal(input);
    if (read.ok()) {
        if (read.value != input || !refusal.empty()) std::abort();
        const std::size_t record = input.size() / 2;
        if (record == 0 || record % 4 != 0 || input.size() > uvix_cli::max_license_file_bytes) std::abort();
    } else {
        if (read.error->message.empty() || read.error->message.find('\n') != std::string::npos) std::abort();
        if (read.error->message != refusal || refusal.empty())
            std::abort();  // a regular file is refused for its record alone
        if (!read.value.empty()) std::abort();
    }
    return 0;
}
