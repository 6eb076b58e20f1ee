#include "host/scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using velkor::host::Scope;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A home folder with Downloads and a resource directory, and a folder outside both.
class ScopeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velkor-scope-XXXXXX";
        root = mkdtemp(tmpl);
        downloads = root / "home/user/Downloads";
        resources = root / "usr/lib/velkor-license-updater";
        outside = root / "outside";
        for (const auto& d : {downloads / "sub", resources, outside}) fs::create_directories(d);
        scope.emplace(resources.string(), downloads.string());
    }
    void TearDown() override { fs::remove_all(root); }

    std::optional<std::string> write(const fs::path& path, const std::string& text = "record") {
        return velkor::host::write_text_file(*scope, path.string(), text);
    }

    fs::path root, downloads, resources, outside;
    std::optional<Scope> scope;
};

}  // namespace

TEST(ScopeMatch, StarStaysInOneFolderAndSkipsHiddenNames) {
    const Scope scope(std::string("/home/user/Downloads"), std::nullopt);
    const struct {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/home/user/Downloads/license_ABC123.hex", true},
        {"/home/user/Downloads/x", true},
        {"/home/user/Downloads/a.b.c", true},
        {"/home/user/Downloads/sub/x.hex", false},
        {"/home/user/Downloads/.hidden", false},
        {"/home/user/Downloads/.", false},
        {"/home/user/downloads/x.hex", false},  // letters compare exactly
        {"/home/user/DOWNLOADS/x.hex", false},
        {"/home/user/Downloads", false},
        {"/home/user/Downloadsx/y", false},
        {"/tmp/x.hex", false},
        {"home/user/Downloads/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST(ScopeMatch, FolderNamesAreLiteral) {
    // Pattern characters in the folder itself match only themselves.
    const Scope scope(std::string("/data/[ab]*?\\dir"), std::nullopt);
    EXPECT_TRUE(scope.allows("/data/[ab]*?\\dir/file"));
    EXPECT_FALSE(scope.allows("/data/a-x-dir/file"));
    EXPECT_FALSE(scope.allows("/data/bzz\\dir/file"));
    EXPECT_EQ(velkor::host::fnmatch_literal("/a[1]*?\\"), "/a\\[1\\]\\*\\?\\\\");
}

TEST(ScopeMatch, UnknownFoldersAreDropped) {
    EXPECT_TRUE(Scope(std::nullopt, std::nullopt).patterns().empty());
    const Scope scope(std::nullopt, std::string("/home/u/Downloads"));
    EXPECT_FALSE(scope.allows("/usr/lib/velkor-license-updater/x"));
    EXPECT_TRUE(scope.allows("/home/u/Downloads/x"));
}

TEST(ParentComponent, OnlyWholeDotDot) {
    EXPECT_TRUE(velkor::host::has_parent_component("/home/u/Downloads/../x.hex"));
    EXPECT_TRUE(velkor::host::has_parent_component(".."));
    EXPECT_TRUE(velkor::host::has_parent_component("/a/.."));
    EXPECT_FALSE(velkor::host::has_parent_component("/a/..b/c"));
    EXPECT_FALSE(velkor::host::has_parent_component("/a/b../c"));
    EXPECT_FALSE(velkor::host::has_parent_component("/a/./c"));
}

TEST_F(ScopeFixture, WritesAndReplacesInsideTheScope) {
    const auto file = downloads / "license_ABC123.hex";
    EXPECT_EQ(write(file, "a much longer first record"), std::nullopt);
    EXPECT_EQ(write(file, "second"), std::nullopt);
    EXPECT_EQ(slurp(file), "second");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    EXPECT_EQ(write(resources / "note.txt", "\u00e9"), std::nullopt);
    EXPECT_EQ(slurp(resources / "note.txt"), "\xc3\xa9");
    EXPECT_EQ(write(downloads / "empty.hex", ""), std::nullopt);
    EXPECT_TRUE(fs::exists(downloads / "empty.hex"));
}

TEST_F(ScopeFixture, RefusalsWriteNothing) {
    const std::string refused = "path not allowed on the configured scope: ";
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {downloads / "sub/x.hex", refused + (downloads / "sub/x.hex").string()},
        {downloads / ".hidden", refused + (downloads / ".hidden").string()},
        {outside / "x.hex", refused + (outside / "x.hex").string()},
        {root / "home/user/downloads/x.hex", refused + (root / "home/user/downloads/x.hex").string()},
        {downloads / "../x.hex", "cannot traverse directory, rewrite the path without the use of `../`"},
        {"relative.hex", refused + "relative.hex"},
    };
    for (const auto& c : cases) {
        const auto error = write(c.path);
        ASSERT_TRUE(error) << c.path;
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        EXPECT_FALSE(fs::exists(c.path)) << c.path;
    }
    const std::string with_nul = (downloads / "a").string() + std::string("\0/../../outside/x", 17);
    EXPECT_TRUE(velkor::host::write_text_file(*scope, with_nul, "x"));
    EXPECT_FALSE(fs::exists(downloads / "a"));
}

TEST_F(ScopeFixture, LinksAreJudgedByWhereTheyLead) {
    // An existing file behind a link is checked at its real place.
    std::ofstream(outside / "target.txt") << "keep";
    fs::create_symlink(outside / "target.txt", downloads / "link.hex");
    auto error = write(downloads / "link.hex");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "path not allowed on the configured scope: " + (downloads / "link.hex").string());
    EXPECT_EQ(slurp(outside / "target.txt"), "keep");

    // A dangling link would create a file outside: refused when opened.
    fs::create_symlink(outside / "new.txt", downloads / "dangling.hex");
    error = write(downloads / "dangling.hex");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("path: " + (downloads / "dangling.hex").string() + ": ")) << *error;
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    // A link to a file in the scope writes that file.
    std::ofstream(downloads / "real.hex") << "old";
    fs::create_symlink(downloads / "real.hex", downloads / "alias.hex");
    EXPECT_EQ(write(downloads / "alias.hex", "new"), std::nullopt);
    EXPECT_EQ(slurp(downloads / "real.hex"), "new");
}

TEST_F(ScopeFixture, ADownloadsFolderReachedThroughALinkKeepsWorking) {
    fs::create_symlink(downloads, root / "Downloads-link");
    const Scope linked(std::nullopt, (root / "Downloads-link").string());
    const auto file = (root / "Downloads-link/license_1A2B.hex").string();
    EXPECT_EQ(velkor::host::write_text_file(linked, file, "first"), std::nullopt);
    // Now the file exists and is checked at its canonical place.
    EXPECT_EQ(velkor::host::write_text_file(linked, file, "second"), std::nullopt);
    EXPECT_EQ(slurp(downloads / "license_1A2B.hex"), "second");
}

TEST_F(ScopeFixture, SystemErrorsNameThePath) {
    const auto dir = downloads / "folder.hex";
    fs::create_directory(dir);
    const auto error = write(dir);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "path: " + dir.string() + ": Is a directory");
}
