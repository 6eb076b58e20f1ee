#include <frontpanel/library.h>

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace frontpanel {

namespace {

constexpr std::string_view system_path = "the system's library path";

std::string loader_error() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

// Resolves every call in the opened library; the names of those missing, in order.
std::vector<std::string> resolve(void* handle, Calls& calls) {
    std::vector<std::string> missing;
    const auto one = [handle, &missing](auto& slot, const char* name) {
        if (void* symbol = dlsym(handle, name))
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        else
            missing.emplace_back(name);
    };
#define FRONTPANEL_RESOLVE(call) one(calls.call, "okFrontPanel_" #call);
    FRONTPANEL_RESOLVE(Construct)
    FRONTPANEL_RESOLVE(Destruct)
    FRONTPANEL_RESOLVE(GetDeviceCount)
    FRONTPANEL_RESOLVE(GetDeviceListModel)
    FRONTPANEL_RESOLVE(GetDeviceListSerial)
    FRONTPANEL_RESOLVE(OpenBySerial)
    FRONTPANEL_RESOLVE(ResetFPGA)
    FRONTPANEL_RESOLVE(ConfigureFPGA)
    FRONTPANEL_RESOLVE(IsFrontPanelEnabled)
    FRONTPANEL_RESOLVE(SetWireInValue)
    FRONTPANEL_RESOLVE(UpdateWireIns)
    FRONTPANEL_RESOLVE(UpdateWireOuts)
    FRONTPANEL_RESOLVE(GetWireOutValue)
    FRONTPANEL_RESOLVE(ActivateTriggerIn)
    FRONTPANEL_RESOLVE(WriteToPipeIn)
    FRONTPANEL_RESOLVE(WriteToBlockPipeIn)
    FRONTPANEL_RESOLVE(ReadFromPipeOut)
    FRONTPANEL_RESOLVE(ReadFromBlockPipeOut)
#undef FRONTPANEL_RESOLVE
    return missing;
}

// The file the loader mapped for `handle`: the path dlopen was given, or the one its
// search found.
std::string mapped_path(void* handle, const std::string& fallback) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) return map->l_name;
    return fallback;
}

// The library opened as `file` (a path, or the bare name for the loader's own search);
// the loader's own error when it cannot be opened, else empty.
std::string open(Library& library, const std::string& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const std::string error = loader_error();
        library.message = std::string("The FrontPanel library (") + library_name + ") could not be loaded: " + error;
        library.help =
            "Check that it is the board vendor's file for this computer and that the libraries it "
            "needs are installed.";
        return error;
    }
    const std::string path = mapped_path(handle, file);
    library.path = path;
    library.missing = resolve(handle, library.calls);
    if (!library.missing.empty()) {
        // Kept open, as a loaded library always is: its code may already have run.
        library.message =
            std::string("The FrontPanel library ") + path + " lacks the call " + library.missing.front() + ".";
        library.help = "Replace " + path + " with the board vendor's file.";
        library.calls = {};
        return {};
    }
    library.loaded = true;
    return {};
}

}  // namespace

Library load(const std::string& executable) {
    Library library;
    if (!executable.empty()) {
        const std::filesystem::path beside = std::filesystem::path(executable).parent_path().parent_path() / "lib";
        library.searched.push_back(beside.string());
        const auto candidate = beside / library_name;
        std::error_code error;
        // The file there is the one meant: when it cannot be used, nothing else is tried.
        if (std::filesystem::exists(candidate, error)) {
            open(library, candidate.string());
            return library;
        }
    }
    library.searched.emplace_back(system_path);
    const std::string folder = library.searched.front();
    const std::string error = open(library, library_name);
    // Only the library's own name not found means none is installed; a library it
    // needs that is missing is a reason for it not to load.
    if (error.starts_with(std::string(library_name) + ": cannot open shared object file")) {
        library.message = std::string("The FrontPanel library (") + library_name + ") is not installed.";
        library.help = std::string("Put the board vendor's ") + library_name + " in " +
                       (folder == system_path ? "/usr/lib" : folder) +
                       " (or install velkor-license-updater-sim to try the tool on simulated boards): "
                       "see \"Using it with real boards\" in the README.";
    }
    return library;
}

Library load_file(const std::string& path) {
    Library library;
    library.searched.push_back(path);
    open(library, path);
    return library;
}

const Library& library() {
    static const Library loaded = [] {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        return load(error ? std::string() : self.string());
    }();
    return loaded;
}

const Calls& calls() {
    const auto& loaded = library();
    if (!loaded.loaded) throw std::runtime_error(loaded.message);
    return loaded.calls;
}

std::string notice(const Library& library) {
    if (library.loaded) return {};
    std::string text = library.message + "\nLooked in ";
    for (std::size_t i = 0; i < library.searched.size(); ++i)
        text += (i == 0 ? "" : ", then in ") + library.searched[i];
    text += ".\n" + library.help + "\n";
    return text;
}

}  // namespace frontpanel
