// Request address -> asset: any address finds one of its four keys or fails, never more.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "shell/assets.h"

namespace {

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

const velkor::shell::AssetTable& table() {
    static const std::vector<std::pair<std::string, std::string>> stored = {
        {"/a b.css", compress("body{}")},
        {"/about.html", compress("<!doctype html><p>about</p>")},
        {"/broken.js", "not brotli"},
        {"/docs/index.html", compress("<p>docs</p>")},
        {"/index.html", compress("<!doctype html><p>home</p>")},
        {"/\xe2\x82\xac.js", compress("export {}")},
    };
    static const auto entries = [] {
        std::vector<velkor::shell::AssetEntry> out;
        for (const auto& [key, bytes] : stored)
            out.push_back({key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        return out;
    }();
    static const velkor::shell::AssetTable t(entries);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    static std::FILE* sink = std::fopen("/dev/null", "w");
    const std::string name = velkor::shell::request_name(uri, "velkor://localhost");
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) std::abort();

    const auto asset = velkor::shell::serve(table(), uri, "velkor://localhost", sink);
    if (!asset) std::abort();  // the table has an index, so every request is answered
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    bool listed = false;
    for (const auto& key : candidates) listed |= key == asset->key;
    if (!listed || asset->key == "/broken.js" || asset->content_type.empty()) std::abort();
    return 0;
}
