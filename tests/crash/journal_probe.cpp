// What a crashed run left in a state folder, as the device layer reads it back: the
// journal through parse_history and each backup through load_backup. Prints one JSON
// object: {"entries": N, "skipped": K, "last": <newest entry or null>,
// "backups": {"<name>": true | "<why it cannot be loaded>"}}. Exit status 0 when the
// journal (if any) could be read as a file, 2 on a usage or read error.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include <uvix/backup_name.h>
#include <uvix/backups.h>
#include <uvix/journal.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: crash-journal-probe STATE_FOLDER\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    nlohmann::json answer{{"entries", 0}, {"skipped", 0}, {"last", nullptr}, {"backups", nlohmann::json::object()}};

    const auto journal = dir / uvix::history_file_name;
    if (std::filesystem::exists(journal)) {
        std::ifstream in(journal, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (!in.good() && !in.eof()) {
            std::cerr << "crash-journal-probe: cannot read " << journal << "\n";
            return 2;
        }
        const auto history = uvix::parse_history(text);
        answer["entries"] = history.entries.size();
        answer["skipped"] = history.skipped;
        if (!history.entries.empty()) answer["last"] = history.entries.back();
    }

    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(dir / "backups", ec)) {
        const auto name = file.path().filename().string();
        if (!uvix::is_backup_name(name)) continue;
        try {
            uvix::load_backup(dir, name);
            answer["backups"][name] = true;
        } catch (const std::exception& e) {
            answer["backups"][name] = e.what();
        }
    }
    std::cout << answer.dump() << "\n";
    return 0;
}
