#include "call.h"

namespace velkor::shell {

std::variant<CallMessage, std::string> parse_call(std::string_view json_text) {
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
