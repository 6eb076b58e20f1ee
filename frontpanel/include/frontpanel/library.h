// The FrontPanel library, loaded at run time. The programs start without it and say so:
// libokFrontPanel.so is looked for first in the folder "lib" beside the executable's
// folder ($ORIGIN/../lib), then by name on the system's library path (LD_LIBRARY_PATH,
// the loader's cache, /lib and /usr/lib), and every call below is resolved once.
#pragma once

#include <string>
#include <vector>

#include <frontpanel/frontpanel.h>

namespace frontpanel {

inline constexpr const char* library_name = "libokFrontPanel.so";

// The calls the device layer makes, one pointer each, named after the C calls.
struct Calls {
    decltype(&okFrontPanel_Construct) Construct;
    decltype(&okFrontPanel_Destruct) Destruct;
    decltype(&okFrontPanel_GetDeviceCount) GetDeviceCount;
    decltype(&okFrontPanel_GetDeviceListModel) GetDeviceListModel;
    decltype(&okFrontPanel_GetDeviceListSerial) GetDeviceListSerial;
    decltype(&okFrontPanel_OpenBySerial) OpenBySerial;
    decltype(&okFrontPanel_ResetFPGA) ResetFPGA;
    decltype(&okFrontPanel_ConfigureFPGA) ConfigureFPGA;
    decltype(&okFrontPanel_IsFrontPanelEnabled) IsFrontPanelEnabled;
    decltype(&okFrontPanel_SetWireInValue) SetWireInValue;
    decltype(&okFrontPanel_UpdateWireIns) UpdateWireIns;
    decltype(&okFrontPanel_UpdateWireOuts) UpdateWireOuts;
    decltype(&okFrontPanel_GetWireOutValue) GetWireOutValue;
    decltype(&okFrontPanel_ActivateTriggerIn) ActivateTriggerIn;
    decltype(&okFrontPanel_WriteToPipeIn) WriteToPipeIn;
    decltype(&okFrontPanel_WriteToBlockPipeIn) WriteToBlockPipeIn;
    decltype(&okFrontPanel_ReadFromPipeOut) ReadFromPipeOut;
    decltype(&okFrontPanel_ReadFromBlockPipeOut) ReadFromBlockPipeOut;
};

inline constexpr std::size_t call_count = sizeof(Calls) / sizeof(void (*)());

// The outcome of one load.
struct Library {
    bool loaded = false;
    Calls calls{};
    // The file loaded (also one that lacks calls); empty when none was.
    std::string path;
    // The calls the file at `path` lacks, in the order of Calls.
    std::vector<std::string> missing;
    // Where it was looked for, in order: the folder beside the program's folder (when
    // the program's own path is known), then "the system's library path".
    std::vector<std::string> searched;
    // Empty when loaded; otherwise the first line of the notice: not installed, or
    // found but not usable (with the loader's reason).
    std::string message;
    // What to do about it, one sentence; empty when loaded.
    std::string help;
};

// Looks for the library as described above, beside the folder of `executable` (the
// program's own path; empty: only the system's library path). Never unloads it.
Library load(const std::string& executable);

// The library at `path` and nothing else: for checking a vendor's file.
Library load_file(const std::string& path);

// This program's library: loaded on the first call, from any thread, once.
const Library& library();

// The calls of this program's library; throws std::runtime_error with the notice's
// first line when it is not loaded.
const Calls& calls();

// The notice as text: its message, where it looked and what to do, one line each.
std::string notice(const Library& library);

}  // namespace frontpanel
