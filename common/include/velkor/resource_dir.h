// Where the application's shipped files lie, computed from the executable's location.
// Pure functions, shared by the application and uvix-license.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// The package folder name: the product name in kebab case ("Velkor License Updater" ->
// "velkor-license-updater").
std::string kebab_case(std::string_view name);

// The resource directory for an executable in folder `exe_dir` (symbolic links already
// resolved). `appdir` is the APPDIR environment value, or null. The check that an
// installed package's folder exists is the one file-system access here.
std::optional<std::string> resource_directory(std::string_view exe_dir, const char* appdir,
                                              std::string_view package_folder);

// The rule applied to the running executable and the environment.
std::optional<std::string> current_resource_directory();

// `dir` joined with `name`: a "/" between them unless `dir` is empty or ends with one.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace velkor
