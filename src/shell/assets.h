// The page's files, compiled in as brotli-compressed entries, and the rules by which a
// request of the page origin finds one of them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::shell {

struct AssetEntry {
    std::string_view key;  // "/" + path inside the page's build output
    const unsigned char* data;
    std::size_t size;
};

// Entries sorted by key (the generator writes them so); lookup is exact.
class AssetTable {
public:
    constexpr explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}
    const AssetEntry* find(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
};

// The asset name a request address asks for: query and fragment cut off, the page
// origin and one trailing "/" removed, percent escapes decoded (invalid UTF-8 becomes
// U+FFFD), "index.html" for the bare origin.
std::string request_name(std::string_view uri, std::string_view origin);

// "text/html", "image/png", ...: sniffed from the bytes, else by the name's extension.
std::string content_type(std::string_view name, std::string_view bytes);

// The whole brotli stream decoded, or nothing if it is damaged or truncated.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

struct Asset {
    std::string key;
    std::string bytes;
    std::string content_type;
};

// Answers one request from the table: the first key present among "/"+name,
// "/"+name+".html", "/"+name+"/index.html" and "/index.html", decompressed anew. A miss
// of the first key is reported on `log`, once.
std::optional<Asset> serve(const AssetTable& table, std::string_view uri, std::string_view origin, std::FILE* log);

}  // namespace velkor::shell
