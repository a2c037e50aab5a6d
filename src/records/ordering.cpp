#include "records/ordering.hpp"

#include "base/nlohmann_json.hpp"

namespace tolvaranix::records {

std::string_view folder_entry_name(const nlohmann::json& entry) {
    if (!entry.is_object()) return {};
    const auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

void sort_folder_entries(std::vector<nlohmann::json>& entries) {
    sort_by_text_asc(entries, folder_entry_name);
}

}  // namespace tolvaranix::records
