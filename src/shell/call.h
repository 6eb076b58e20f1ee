// Page calls as they arrive: { "call": NAME, "args": { ... } }, args optional.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velkor::shell {

struct CallMessage {
    std::string name;
    nlohmann::json args;  // always an object
};

// The call named by a message in its JSON text, or the rejection text for a message
// that is not one.
std::variant<CallMessage, std::string> parse_call(std::string_view json_text);

// The page origin is the only one the view may show, and the only one whose calls count.
bool is_page_address(std::string_view uri, std::string_view origin);

// Addresses handed to the desktop instead: mailto:, tel:, http:// or https://, then a
// word character, then at least one more character.
bool opens_externally(std::string_view uri);

}  // namespace velkor::shell
