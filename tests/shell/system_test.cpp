#include "host/os_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using velkor::host::normalize_version;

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
