// Page calls as they arrive: { "call": NAME, "args": { ... } }, args optional.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velkor::shell {

struct CallMessage {
    std::string name;
    nlohmann::json args;  // always an object
};

// The longest message read, as JSON text: room for the largest licence file the page
// reads (1 MiB) even with every character escaped, and no more.
inline constexpr std::size_t max_call_length = 8u << 20;

// The call named by a message in its JSON text, or the rejection text for a message
// that is not one. A text longer than max_call_length is refused before it is parsed.
std::variant<CallMessage, std::string> parse_call(std::string_view json_text);

// The text of a message or question box: at most max_box_text bytes, a longer one cut
// at a character's boundary and ended with "…". A box never has to lay out megabytes.
inline constexpr std::size_t max_box_text = 8u << 10;
std::string box_text(std::string_view text);

// The page origin is the only one the view may show, and the only one whose calls count.
bool is_page_address(std::string_view uri, std::string_view origin);

// Addresses handed to the desktop instead: mailto:, tel:, http:// or https://, then a
// word character, then at least one more character.
bool opens_externally(std::string_view uri);

}  // namespace velkor::shell
