// The page's commands, device_list, upload_license and read_license, for the history
// license_history, interrupted_operations and restore_license, and frontpanel_status
// (whether the FrontPanel library is loaded, and if not, why and where it was looked
// for): one row each in the page's call table, run on a worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <frontpanel/library.h>
#include <uvix/operations.h>

#include "shell/call_table.h"

namespace velkor {

// The device operations the commands run, named as libuvix names them; the real ones by
// default.
struct DeviceOps {
    uvix::Result<std::vector<uvix::UVIXInfo>> (*get_uvix_info)(std::string_view,
                                                               const uvix::OperationOptions&) = uvix::get_uvix_info;
    uvix::Result<uvix::Operation> (*upload_license)(std::string_view, std::string_view, std::string_view,
                                                    const uvix::OperationOptions&) = uvix::upload_license;
    uvix::Result<uvix::Operation> (*read_license)(std::string_view, std::string_view,
                                                  const uvix::OperationOptions&) = uvix::read_license;
    uvix::Result<uvix::History> (*license_history)(std::optional<std::string_view>,
                                                   const uvix::OperationOptions&) = uvix::license_history;
    uvix::Result<std::vector<uvix::HistoryEntry>> (*unfinished_operations)(const uvix::OperationOptions&) =
        uvix::unfinished_operations;
    uvix::Result<uvix::Operation> (*restore_license)(std::string_view, std::string_view, std::string_view,
                                                     const uvix::OperationOptions&) = uvix::restore_license;
    const frontpanel::Library& (*frontpanel)() = frontpanel::library;
};

// The commands' rows. Each runs one call to its end on the calling (worker) thread:
// arguments, resource path, the blocking device operation, the answer as JSON. A Program
// (upload_license) or Download (read_license) sends its steps to the page as progress
// events of the operation "program" or "download" while it runs.
shell::CallTable commands(const DeviceOps& ops = {});

}  // namespace velkor
