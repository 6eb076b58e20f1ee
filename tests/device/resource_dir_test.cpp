// The resource-directory rule and the package folder name.
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <velkor/resource_dir.h>

TEST(PackageFolder, KebabCase) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Velkor License Updater", "velkor-license-updater"},
        {"fooBar", "foo-bar"},
        {"foo2Bar", "foo2-bar"},
        {"HTMLParser", "html-parser"},
        {"UVIX", "uvix"},
        {"  my__app  v2 ", "my-app-v2"},
        {"ABCdef", "ab-cdef"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velkor::kebab_case(c.in), c.out) << c.in;
}

TEST(ResourceDirectory, RuleByExecutableFolder) {
    const char* pkg = "velkor-license-updater";
    EXPECT_EQ(velkor::resource_directory("/w/p/target/release", nullptr, pkg), "/w/p/target/release");
    EXPECT_EQ(velkor::resource_directory("/w/p/target/debug", "/appdir", pkg), "/w/p/target/debug");
    EXPECT_EQ(velkor::resource_directory("/w/p/target/profile", nullptr, pkg), "/usr/lib/velkor-license-updater");
    EXPECT_EQ(velkor::resource_directory("/w/p/other/release", nullptr, pkg), "/usr/lib/velkor-license-updater");
    EXPECT_EQ(velkor::resource_directory("/usr/bin", nullptr, pkg), "/usr/lib/velkor-license-updater");
    EXPECT_EQ(velkor::resource_directory("/tmp/.mount_x/usr/bin", "/tmp/.mount_x", pkg),
              "/tmp/.mount_x/usr/lib/velkor-license-updater");
}

TEST(ResourceDirectory, PackagedDataFolderMustExist) {
    namespace fs = std::filesystem;
    const auto root = fs::temp_directory_path() / ("velkor-rd-" + std::to_string(::getpid()));
    fs::create_directories(root / "data/usr/bin");
    EXPECT_EQ(velkor::resource_directory((root / "data/usr/bin").string(), nullptr, "pkg"), std::nullopt);
    fs::create_directories(root / "data/usr/lib/pkg");
    EXPECT_EQ(velkor::resource_directory((root / "data/usr/bin").string(), nullptr, "pkg"),
              fs::canonical(root / "data/usr/lib/pkg").string());
    fs::remove_all(root);
}

TEST(JoinPath, OneSlashBetween) {
    EXPECT_EQ(velkor::join_path("/a", "resources"), "/a/resources");
    EXPECT_EQ(velkor::join_path("/a/", "resources"), "/a/resources");
    EXPECT_EQ(velkor::join_path("", "resources"), "resources");
}
