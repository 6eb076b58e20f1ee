#include "assets.h"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>
#include <gio/gio.h>

namespace velkor::shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// By hand because g_uri_unescape_* refuses a whole string for one bad escape; here a
// "%" that starts no escape stays as it is, like in any URL parser.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string make_valid_utf8(std::string_view s) {
    g_autofree gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    return valid;
}

bool ends_with(std::string_view s, std::string_view end) { return s.ends_with(end); }

}  // namespace

std::string request_name(std::string_view uri, std::string_view origin) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    if (uri.starts_with(origin) && uri.size() > origin.size()) path = uri.substr(origin.size());
    if (path.ends_with('/')) path.remove_suffix(1);
    const std::string decoded = make_valid_utf8(percent_decode(path));
    if (decoded.empty()) return "index.html";
    // The first character, normally the "/", whole even when it is not ASCII.
    const char* rest = g_utf8_next_char(decoded.c_str());
    return std::string(rest, decoded.c_str() + decoded.size());
}

std::string content_type(std::string_view name, std::string_view bytes) {
    if (!ends_with(name, ".svg") && !bytes.empty()) {
        gboolean uncertain = FALSE;
        g_autofree gchar* guessed =
            g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &uncertain);
        // Text is told apart by its name: GIO reads a script or style sheet that starts
        // with a comment as C source, and a script served so would not run. HTML is the
        // one text type its first bytes settle.
        const bool text =
            guessed && g_content_type_is_a(guessed, "text/plain") && !g_content_type_equals(guessed, "text/html");
        g_autofree gchar* mime = guessed && !text ? g_content_type_get_mime_type(guessed) : nullptr;
        const std::string_view type = mime ? mime : "";
        if (!uncertain && !type.empty() && type != "application/octet-stream") return std::string(type);
    }
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
    };
    for (const auto& [e, type] : table)
        if (e == ext) return std::string(type);
    return "text/html";
}

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> chunk;
    std::size_t in_left = size;
    const std::uint8_t* in = data;
    for (;;) {
        std::size_t out_left = chunk.size();
        std::uint8_t* next = chunk.data();
        const auto result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - out_left);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // error, or input ended mid-stream
    }
}

std::optional<Asset> serve(const AssetTable& table, std::string_view uri, std::string_view origin, std::FILE* log) {
    const std::string name = request_name(uri, origin);
    const std::string keys[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const AssetEntry* entry = table.find(keys[i]);
        auto bytes = entry ? brotli_decode(entry->data, entry->size) : std::nullopt;
        if (!bytes) {
            if (i == 0 && log) {
                const std::string line = "Asset `" + name + "` not found; fallback to " + name + ".html\n";
                std::fwrite(line.data(), 1, line.size(), log);
            }
            continue;
        }
        if (ends_with(keys[i], ".html")) *bytes = make_valid_utf8(*bytes);
        auto type = content_type(name, *bytes);
        return Asset{keys[i], std::move(*bytes), std::move(type)};
    }
    return std::nullopt;
}

}  // namespace velkor::shell
