#include <uvix/license_names.h>

#include <algorithm>
#include <utility>

#include <glib.h>

namespace uvix {

namespace {

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return g_ascii_toupper(x) == g_ascii_toupper(y); });
}

constexpr std::string_view license_suffix = ".hex";

bool is_hex_serial(std::string_view part) {
    return !part.empty() && part.size() <= 8 &&
           std::all_of(part.begin(), part.end(), [](char c) { return g_ascii_isxdigit(c); });
}

}  // namespace

bool has_license_suffix(std::string_view file_name) {
    return file_name.size() >= license_suffix.size() &&
           ascii_iequal(file_name.substr(file_name.size() - license_suffix.size()), license_suffix);
}

std::vector<std::string> license_name_parts(std::string_view file_name) {
    std::string_view name = last_component(file_name);
    if (!has_license_suffix(name)) return {};
    name.remove_suffix(license_suffix.size());

    std::vector<std::string> parts;
    std::string part;
    const auto end_part = [&] {
        if (!part.empty()) parts.push_back(std::exchange(part, {}));
    };
    const char* p = name.data();
    const char* const end = name.data() + name.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            end_part();  // an invalid byte is no letter
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (g_unichar_isalnum(c))
            part.append(p, next);
        else
            end_part();
        p = next;
    }
    end_part();
    return parts;
}

bool license_names_board(std::string_view file_name, std::string_view uvix_serial) {
    if (uvix_serial.empty()) return false;
    const auto parts = license_name_parts(file_name);
    return std::any_of(parts.begin(), parts.end(), [&](const std::string& p) { return ascii_iequal(p, uvix_serial); });
}

std::vector<UVIXInfo> boards_named(std::string_view file_name, std::span<const UVIXInfo> boards) {
    std::vector<UVIXInfo> named;
    for (const auto& board : boards)
        if (board.uvix_type != "Unknown" && license_names_board(file_name, board.uvix_serial)) named.push_back(board);
    return named;
}

bool could_name_a_board(std::string_view file_name) {
    const auto parts = license_name_parts(file_name);
    return std::any_of(parts.begin(), parts.end(), is_hex_serial);
}

LicensePlan plan_licenses(std::span<const UVIXInfo> boards, std::span<const std::string> files) {
    LicensePlan plan;
    for (const auto& board : boards) {
        if (board.uvix_type == "Unknown")
            plan.unreadable.push_back(board);
        else
            plan.boards.push_back({board, {}});
    }
    for (const auto& file : files) {
        std::vector<LicensePlan::Board*> named;
        for (auto& board : plan.boards)
            if (license_names_board(file, board.info.uvix_serial)) named.push_back(&board);
        if (named.empty())
            plan.unmatched.push_back(file);
        else if (named.size() > 1)
            plan.names_several.push_back(file);
        else
            named.front()->files.push_back(file);
    }
    return plan;
}

}  // namespace uvix
