// The resource-directory rule, the package folder name and the AppImage check.
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <velkor/appimage.h>
#include <velkor/resource_dir.h>

#include "scratch.h"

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
    const auto root = scratch_folder("velkor-rd-");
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

TEST(AppImageEnvironment, HonouredOnlyInsideAMount) {
    struct Case {
        const char *appimage, *appdir;
        std::optional<std::string> exe;
        const char* tmp;
        bool ok;
    };
    const Case cases[] = {
        {nullptr, nullptr, "/usr/bin/uvix-license", "/tmp", true},
        {"/home/u/x.AppImage", nullptr, "/usr/bin/uvix-license", "/tmp", false},
        {nullptr, "/somewhere", "/usr/bin/uvix-license", "/tmp", false},
        {nullptr, "/tmp/.mount_abc", "/tmp/.mount_abc/usr/bin/uvix-license", "/tmp", true},
        {"x", "y", "/tmp/.mount_abc/usr/bin/uvix-license", "/tmp/", true},
        {nullptr, "/tmp/.mount_abc", "/tmp/.mount_abc/usr/bin/uvix-license", "/var/tmp", false},
        {nullptr, "/tmp/mount_abc", "/tmp/mount_abc/usr/bin/uvix-license", "/tmp", false},
        {nullptr, "/tmp/.mountabc", "/tmp/.mountabc/usr/bin/uvix-license", "/tmp", false},
        {nullptr, "/somewhere", std::nullopt, "/tmp", true},  // no path: no check
    };
    for (const auto& c : cases)
        EXPECT_EQ(velkor::appimage_environment_ok(c.appimage, c.appdir, c.exe, c.tmp), c.ok)
            << (c.appimage ? c.appimage : "-") << " " << (c.appdir ? c.appdir : "-") << " " << c.exe.value_or("?")
            << " " << c.tmp;
}
