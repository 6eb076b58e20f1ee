#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using velkor::shell::AssetEntry;
using velkor::shell::AssetTable;

namespace {

constexpr const char* origin = "velkor://localhost";

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, '\0');

// A small table like the generator writes: compressed entries sorted by key. Values
// are stored as given, so a test can plant a damaged one.
class Table {
public:
    explicit Table(std::map<std::string, std::string> stored) : stored_(std::move(stored)) {
        for (const auto& [key, bytes] : stored_)
            entries_.push_back({key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    }
    AssetTable table() const { return AssetTable(entries_); }

private:
    std::map<std::string, std::string> stored_;
    std::vector<AssetEntry> entries_;
};

Table page_table() {
    return Table({{"/index.html", compress("<!doctype html><p>home</p>")},
                  {"/_app/version.json", compress("{\"version\":\"1700000000000\"}")},
                  {"/Velkor-logo.png", compress(png_bytes)},
                  {"/docs.html", compress("<!doctype html><p>docs</p>")},
                  {"/guide/index.html", compress("<!doctype html><p>guide</p>")},
                  {"/a b/c.css", compress("body{}")},
                  {"/broken.js", "not brotli at all"}});
}

// Everything written to a FILE*, read back.
class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    ~Captured() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    std::FILE* file_;
};

}  // namespace

TEST(RequestName, FromAddress) {
    const struct {
        const char* uri;
        const char* name;
    } cases[] = {
        {"velkor://localhost", "index.html"},
        {"velkor://localhost/", "index.html"},
        {"velkor://localhost/?a=1#top", "index.html"},
        {"velkor://localhost/_app/version.json?x=1#y", "_app/version.json"},
        {"velkor://localhost/about", "about"},
        {"velkor://localhost/about/", "about"},
        {"velkor://localhost/about//", "about/"},  // only one "/" goes
        {"velkor://localhost/a%20b/c.css", "a b/c.css"},
        {"velkor://localhost/%E2%82%AC", "\u20ac"},
        {"velkor://localhost/%FF.js", "\ufffd.js"},  // not UTF-8
        {"velkor://localhost/100%", "100%"},         // no escape: kept
        {"velkor://localhost/%zz%4", "%zz%4"},
        {"other://host/x", "index.html"},      // not the origin: empty path
        {"velkor://localhost\xc3\xa9x", "x"},  // the first character goes whole
        {"velkor://localhost\xd7\xd7", "\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(velkor::shell::request_name(c.uri, origin), c.name) << c.uri;
    // An escaped NUL never reaches a key lookup as a NUL.
    EXPECT_EQ(velkor::shell::request_name("velkor://localhost/a%00b", origin).find('\0'), std::string::npos);
}

TEST(ContentType, SniffedThenByExtension) {
    const std::string html = "<!DOCTYPE html><html></html>";
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
    const struct {
        const char* name;
        std::string bytes;
        const char* type;
    } cases[] = {
        {"index.html", html, "text/html"},
        {"Velkor-logo.png", png_bytes, "image/png"},  // not in the extension table
        {"logo.bin", png_bytes, "image/png"},         // the bytes win
        {"about", html, "text/html"},
        {"start.abc123.js", "export const a = 1;", "text/javascript"},  // sniffs as text/plain
        {"x.mjs", "import a from './a.js';", "text/javascript"},
        // Text that GIO would take for something else keeps the type of its name.
        {"start.js", "// router\nexport {}", "text/javascript"},
        {"bootstrap.css", "/*!\n * Bootstrap v5.2.1\n */\n:root{}", "text/css"},
        {"cli.js", "#!/bin/sh\necho", "text/javascript"},
        {"mail.js", "From x\n", "text/javascript"},
        {"data.json", "<?xml version=\"1.0\"?><svg/>", "application/json"},
        {"_page.css", "body{color:red}", "text/css"},
        {"x.less", "a{}", "text/css"},
        {"x.sass", "a{}", "text/css"},
        {"x.styl", "a{}", "text/css"},
        {"version.json", "{\"version\":\"1\"}", "application/json"},
        {"x.jsonld", "{}", "application/ld+json"},
        {"x.csv", "a,b", "text/csv"},
        {"favicon.ico", "ico?", "image/vnd.microsoft.icon"},
        {"x.rtf", "text", "application/rtf"},
        {"clip.mp4", "text", "video/mp4"},
        {"icon.svg", svg, "image/svg+xml"},
        {"icon.svg", html, "image/svg+xml"},  // .svg is never sniffed
        {"data.bin", std::string("\x01\x02\x03", 3), "application/octet-stream"},
        {"empty.js", "", "text/javascript"},
        {"README", "plain words", "text/html"},  // no "." and no sniffed type
        {"archive.tar.xyz", "plain words", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(velkor::shell::content_type(c.name, c.bytes), c.type) << c.name;
}

TEST(BrotliDecode, WholeStreamsOnly) {
    const std::string plain(100000, 'x');
    const std::string packed = compress(plain);
    auto data = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    EXPECT_EQ(velkor::shell::brotli_decode(data(packed), packed.size()), plain);
    EXPECT_EQ(velkor::shell::brotli_decode(data(packed), packed.size() - 1), std::nullopt);
    EXPECT_EQ(velkor::shell::brotli_decode(data(std::string("junk")), 4), std::nullopt);
    EXPECT_EQ(velkor::shell::brotli_decode(nullptr, 0), std::nullopt);
}

TEST(Serve, KeysFallbacksAndTheMissLine) {
    const auto fixture = page_table();
    const auto table = fixture.table();
    const struct {
        const char* uri;
        const char* key;
        const char* type;
        const char* log;
    } cases[] = {
        {"velkor://localhost", "/index.html", "text/html", ""},
        {"velkor://localhost/", "/index.html", "text/html", ""},
        {"velkor://localhost/_app/version.json?x=1#y", "/_app/version.json", "application/json", ""},
        {"velkor://localhost/Velkor-logo.png", "/Velkor-logo.png", "image/png", ""},
        {"velkor://localhost/a%20b/c.css", "/a b/c.css", "text/css", ""},
        {"velkor://localhost/docs", "/docs.html", "text/html", "Asset `docs` not found; fallback to docs.html\n"},
        {"velkor://localhost/guide/", "/guide/index.html", "text/html",
         "Asset `guide` not found; fallback to guide.html\n"},
        {"velkor://localhost/about", "/index.html", "text/html", "Asset `about` not found; fallback to about.html\n"},
        // A stored entry that does not decode counts as absent.
        {"velkor://localhost/broken.js", "/index.html", "text/html",
         "Asset `broken.js` not found; fallback to broken.js.html\n"},
    };
    for (const auto& c : cases) {
        Captured log;
        const auto asset = velkor::shell::serve(table, c.uri, origin, log.file());
        ASSERT_TRUE(asset) << c.uri;
        EXPECT_EQ(asset->key, c.key) << c.uri;
        EXPECT_EQ(asset->content_type, c.type) << c.uri;
        EXPECT_EQ(log.text(), c.log) << c.uri;
    }
    Captured log;
    const auto logo = velkor::shell::serve(table, "velkor://localhost/Velkor-logo.png", origin, log.file());
    EXPECT_EQ(logo->bytes, png_bytes);  // binary assets pass through untouched
}

TEST(Serve, HtmlIsMadeValidUtf8AndNothingIsAdded) {
    const std::string page = "<!doctype html><meta http-equiv=\"Content-Security-Policy\" content=\"\">\xff";
    Table fixture({{"/index.html", compress(page)}});
    Captured log;
    const auto asset = velkor::shell::serve(fixture.table(), "velkor://localhost/", origin, log.file());
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes, page.substr(0, page.size() - 1) + "\ufffd");
}

TEST(Serve, WithoutAnIndexAMissFails) {
    Table fixture({{"/app.js", compress("x")}, {"/index.html", "damaged"}});
    Captured log;
    EXPECT_FALSE(velkor::shell::serve(fixture.table(), "velkor://localhost/nothing", origin, log.file()));
    EXPECT_EQ(log.text(), "Asset `nothing` not found; fallback to nothing.html\n");
    Captured log2;
    EXPECT_FALSE(velkor::shell::serve(fixture.table(), "velkor://localhost/", origin, log2.file()));
    EXPECT_TRUE(velkor::shell::serve(fixture.table(), "velkor://localhost/app.js", origin, log2.file()));
}

TEST(Serve, OddAddressesNeverCrash) {
    const auto fixture = page_table();
    Captured log;
    const std::string long_path = "velkor://localhost/" + std::string(100000, 'a');
    const auto asset = velkor::shell::serve(fixture.table(), long_path, origin, log.file());
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->key, "/index.html");
    const std::string with_nul("velkor://localhost/index.html\0.js", 33);
    EXPECT_EQ(velkor::shell::serve(fixture.table(), with_nul, origin, log.file())->key, "/index.html");
}
