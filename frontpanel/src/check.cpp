// frontpanel-check LIBRARY: loads a libokFrontPanel.so as the programs do and says
// whether it has every FrontPanel call the device layer uses. Exit status 0 when it has.
#include <frontpanel/library.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: frontpanel-check LIBRARY\n");
        return 2;
    }
    // A path with a folder: the loader opens that file and no other.
    const auto path = std::filesystem::absolute(argv[1]);
    const auto library = frontpanel::load_file(path.string());
    if (!library.loaded) {
        std::fprintf(stderr, "frontpanel-check: %s\n", library.message.c_str());
        return 1;
    }
    std::printf("%s: every FrontPanel call resolved\n", library.path.c_str());
    return 0;
}
