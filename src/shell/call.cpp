#include "call.h"

namespace velkor::shell {

std::variant<CallMessage, std::string> parse_call(std::string_view json_text) {
    if (json_text.size() > max_call_length)
        return std::string("invalid call: the message is longer than ") + std::to_string(max_call_length >> 20) +
               " MiB";
    auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::string("invalid call: the message must be an object");
    const auto name = message.find("call");
    if (name == message.end() || !name->is_string())
        return std::string("invalid call: \"call\" must name the call as a string");
    const auto args = message.find("args");
    if (args != message.end() && !args->is_object()) return std::string("invalid call: \"args\" must be an object");
    return CallMessage{name->get<std::string>(), args != message.end() ? std::move(*args) : nlohmann::json::object()};
}

std::string box_text(std::string_view text) {
    if (text.size() <= max_box_text) return std::string(text);
    constexpr std::string_view ellipsis = "\u2026";
    std::size_t end = max_box_text - ellipsis.size();
    // Back to the first byte of a character (never a UTF-8 continuation byte).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + std::string(ellipsis);
}

bool is_page_address(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    const auto rest = uri.substr(origin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool opens_externally(std::string_view uri) {
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (!uri.starts_with(scheme)) continue;
        const auto rest = uri.substr(scheme.size());
        if (rest.size() < 2) return false;
        const unsigned char c = rest[0];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return false;
}

}  // namespace velkor::shell
