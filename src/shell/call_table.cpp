#include "shell/call_table.h"

#include <algorithm>
#include <stdexcept>

namespace velkor::shell {

CallTable::CallTable(std::vector<CallRow> rows) {
    for (auto& row : rows) add(std::move(row));
}

CallTable& CallTable::add(CallRow row) {
    if (find(row.name)) throw std::logic_error("two page calls are named " + row.name);
    rows_.push_back(std::move(row));
    return *this;
}

CallTable& CallTable::add(CallTable rows) {
    for (auto& row : rows.rows_) add(std::move(row));
    return *this;
}

const CallRow* CallTable::find(std::string_view name) const {
    const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const CallRow& row) { return row.name == name; });
    return it == rows_.end() ? nullptr : &*it;
}

std::string not_found(std::string_view name) { return "command " + std::string(name) + " not found"; }

Answer answer_here(const CallTable& table, const App& app, std::string_view name, const nlohmann::json& args) {
    const CallRow* row = table.find(name);
    if (!row) return {false, not_found(name)};
    const auto* handler = std::get_if<WorkerHandler>(&row->handler);
    if (!handler) throw std::logic_error("the call " + row->name + " runs on the window thread");
    return (*handler)(app, args);
}

Arg<std::string> string_arg(const nlohmann::json& args, const std::string& key, std::string_view name) {
    const auto prefix = "invalid args `" + key + "` for command `" + std::string(name) + "`: ";
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end())
        return Arg<std::string>::rejected(prefix + "command " + std::string(name) + " missing required key " + key);
    try {
        return it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return Arg<std::string>::rejected(prefix + e.what());
    }
}

std::optional<std::string> optional_string_arg(const nlohmann::json& args, const std::string& key) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace velkor::shell
