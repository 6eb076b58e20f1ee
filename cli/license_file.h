// Reading a licence file the user names, with the bounds a board sets, before any board
// is opened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <uvix/operations.h>

namespace uvix_cli {

// A licence file holds about 1 KB; past 1 MiB a file is refused unread, as the window's
// page refuses it.
inline constexpr std::size_t max_license_file_bytes = 1024 * 1024;

// The longest record one pipe-in transfer of a board carries (a USB 3.0 board's plain
// pipe). A file within the cap above never decodes to more.
inline constexpr std::size_t max_pipe_bytes = 16'777'200;
static_assert(max_license_file_bytes / 2 <= max_pipe_bytes);

// The text of the licence file at `path`: opened without blocking and without taking a
// terminal (a FIFO, a device or a folder is refused by what it is, never read), a regular
// file of at most max_license_file_bytes, whose record a board can take
// (record_refusal). On failure the message says why, in one line without the path.
uvix::Result<std::string> read_license_file(const std::string& path);

// Why no board can take the record that `text` decodes to (two hexadecimal digits a
// byte, a last odd character left out): none at all, or not whole 4-byte words; "" when
// a board can. Whether the digits themselves decode is the upload's own check.
std::string record_refusal(std::string_view text);

}  // namespace uvix_cli
