// A Download's outcome as one text, for comparing it in one expectation: the record on
// success, else the message.
#pragma once

#include <string>

#include <uvix/operations.h>

inline std::string record_or_message(const uvix::Result<uvix::Operation>& read) {
    return read.ok() ? read.value.record : read.message();
}
