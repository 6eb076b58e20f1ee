// Drives the shared library from its own process, for tests of what several processes share.
//   frontpanel-sim-probe write SERIAL BITFILE FIRST LAST   writes the records FIRST..LAST in turn
//   frontpanel-sim-probe read SERIAL BITFILE               prints the board's area as hex
#include "library_port.h"
#include "mcu.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace simtest;

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "write") == 0) {
        for (int seed = std::stoi(argv[4]); seed <= std::stoi(argv[5]); ++seed) {
            LibraryPort p;
            if (!bring_up(p, argv[2], argv[3])) return std::fprintf(stderr, "cannot open %s\n", argv[2]), 1;
            if (write_record(p, record(seed)) != 0u) return std::fprintf(stderr, "record %d not written\n", seed), 1;
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "read") == 0) {
        LibraryPort p;
        if (!bring_up(p, argv[2], argv[3])) return std::fprintf(stderr, "cannot open %s\n", argv[2]), 1;
        auto area = read_area(p);
        if (!area) return std::fprintf(stderr, "area not read\n"), 1;
        for (auto byte : *area) std::printf("%02x", byte);
        std::printf("\n");
        return 0;
    }
    std::fprintf(stderr, "usage: frontpanel-sim-probe write SERIAL BITFILE FIRST LAST | read SERIAL BITFILE\n");
    return 2;
}
