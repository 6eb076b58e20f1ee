// The Downloads folder of the XDG user-directories file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>

#include <velkor/xdg.h>

using velkor::parse_user_dir;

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
    EXPECT_EQ(velkor::download_dir(), std::nullopt);  // no file
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    EXPECT_EQ(velkor::download_dir(), (home / "Downloads").string());

    fs::create_directories(home / "xdg");
    std::ofstream(home / "xdg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/dl\"\n";
    ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
    EXPECT_EQ(velkor::download_dir(), "/data/dl");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(velkor::download_dir(), (home / "Downloads").string());

    ::setenv("HOME", saved_home.c_str(), 1);
    if (saved_config)
        ::setenv("XDG_CONFIG_HOME", saved_config_value.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}
