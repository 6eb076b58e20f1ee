#include "host/os_version.h"
#include "host/xdg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using velkor::host::normalize_version;
using velkor::host::parse_user_dir;

TEST(OsVersion, Normalisation) {
    const struct {
        const char* raw;
        std::optional<std::string> version;
    } cases[] = {
        {"22.04", "22.4.0"},
        {"12", "12.0.0"},
        {"12.5", "12.5.0"},
        {"1.2.3", "1.2.3"},
        {" 8.10\n", "8.10.0"},
        {"rolling", "Rolling Release"},
        {"Rolling", "Rolling Release"},
        {"1.2.3.4", "1.2.3.4"},
        {"12.x", "12.x"},
        {"bookworm/sid", "bookworm/sid"},
        {"", std::nullopt},
        {"n/a", std::nullopt},
        {"99999999999999999999999", "99999999999999999999999"},  // too big for a number
        {"-1", "-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_version(c.raw), c.version) << c.raw;
}

TEST(OsVersion, FromToolAndFiles) {
    EXPECT_EQ(velkor::host::version_from_lsb_release("Distributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 "
                                                     "(bookworm)\nRelease:\t12\nCodename:\tbookworm\n"),
              "12.0.0");
    EXPECT_EQ(velkor::host::version_from_lsb_release("Distributor ID:\tUbuntu\nRelease:\t22.04\n"), "22.4.0");
    EXPECT_EQ(velkor::host::version_from_lsb_release("Distributor ID:\tArch\nRelease:\trolling\n"), "Rolling Release");
    EXPECT_EQ(velkor::host::version_from_lsb_release("Release:\tn/a\n"), std::nullopt);
    EXPECT_EQ(velkor::host::version_from_lsb_release(""), std::nullopt);

    EXPECT_EQ(velkor::host::version_from_os_release("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "12.0.0");
    EXPECT_EQ(velkor::host::version_from_os_release("VERSION_ID=22.04\n"), "22.4.0");
    EXPECT_EQ(velkor::host::version_from_os_release("VERSION_ID='3.19.1'\n"), "3.19.1");
    EXPECT_EQ(velkor::host::version_from_os_release("NAME=\"Arch Linux\"\nBUILD_ID=rolling\n"), "Rolling Release");
    EXPECT_EQ(velkor::host::version_from_os_release("NAME=Gentoo\n"), std::nullopt);
    EXPECT_EQ(velkor::host::version_from_os_release("MY_VERSION_ID=1\n"), std::nullopt);
}

TEST(UserDirs, DownloadEntry) {
    const std::string key = "XDG_DOWNLOAD_DIR";
    const struct {
        const char* text;
        std::optional<std::string> dir;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         "/home/u/Téléchargements"},
        {"XDG_DOWNLOAD_DIR=\"/srv/downloads/\"", "/srv/downloads"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/a\"\n", "/home/u/a"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},  // last wins
        {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "/home/u/with \"quote\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
        {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},  // unquoted
        {"XDG_DOWNLOAD_DIR=\"$HOME/open\n", std::nullopt},     // unterminated
        {"#XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRS=\"$HOME/Downloads\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_dir(c.text, key, "/home/u"), c.dir) << c.text;
    EXPECT_EQ(parse_user_dir("XDG_DOWNLOAD_DIR=\"$HOME/D\"", key, "/home/u/"), "/home/u/D");
}

// The real lookup: $XDG_CONFIG_HOME, else ~/.config, with $HOME from the environment.
TEST(UserDirs, ConfigFolderFromTheEnvironment) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/velkor-xdg-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_config_value = saved_config ? saved_config : "";

    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(velkor::host::download_dir(), std::nullopt);  // no file
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    EXPECT_EQ(velkor::host::download_dir(), (home / "Downloads").string());

    fs::create_directories(home / "xdg");
    std::ofstream(home / "xdg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/dl\"\n";
    ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
    EXPECT_EQ(velkor::host::download_dir(), "/data/dl");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(velkor::host::download_dir(), (home / "Downloads").string());

    ::setenv("HOME", saved_home.c_str(), 1);
    if (saved_config)
        ::setenv("XDG_CONFIG_HOME", saved_config_value.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}
