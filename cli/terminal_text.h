// Texts that come from a board or a file, made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace uvix_cli {

// `text` with every byte a terminal could take for a control written as \xHH: the C0
// controls (ESC, BEL, newline, ...), DEL, the C1 controls (U+0080 to U+009F, byte by
// byte) and every byte that is not part of well-formed UTF-8. A backslash is written as
// \\, so that an escape can be told from the same letters in the text. Printable ASCII
// and the other UTF-8 characters are kept as they are.
std::string escaped(std::string_view text);

// Whether a board's serial is printable ASCII alone (space to tilde) and not empty: such
// a serial is offered to completion as it is; any other is left out.
bool printable_serial(std::string_view serial);

}  // namespace uvix_cli
