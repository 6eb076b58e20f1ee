// The names of the backups kept in the state folder's backups/ folder, as the history's
// entries give them.
#pragma once

#include <string_view>

namespace uvix {

// Whether `name` may name a backup: a plain file name ending in ".hex", no "/", no NUL,
// not "." or "..". It says nothing about whether such a backup exists.
bool is_backup_name(std::string_view name);

}  // namespace uvix
