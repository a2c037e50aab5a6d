#include "commands/command_table.hpp"

#include <array>

#include "commands/routines.hpp"

namespace tolvaranix::commands {
namespace {

using K = CommandKind;

constexpr std::array<CommandEntry, 66> kTable{{
    {"open_url", K::sync_command, routines::open_url},
    {"pull_model", K::async_command, routines::pull_model},
    {"local_chat", K::async_command, routines::local_chat},
    {"pull_models", K::async_command, routines::pull_models},
    {"unpair_host", K::async_command, routines::unpair_host},
    {"check_ollama", K::async_command, routines::check_ollama},
    {"open_project", K::sync_command, routines::open_project},
    {"list_projects", K::inline_command, routines::list_projects},
    {"update_project", K::inline_command, routines::update_project},
    {"create_project", K::sync_command, routines::create_project},
    {"delete_project", K::sync_command, routines::delete_project},
    {"list_git_repos", K::sync_command, routines::list_git_repos},
    {"list_audit_log", K::sync_command, routines::list_audit_log},
    {"get_credentials", K::inline_command, routines::get_credentials},
    {"get_host_status", K::async_command, routines::get_host_status},
    {"start_agent_job", K::sync_command, routines::start_agent_job},
    {"is_gh_available", K::sync_command, routines::is_gh_available},
    {"review_git_diff", K::async_command, routines::review_git_diff},
    {"get_user_memory", K::sync_command, routines::get_user_memory},
    {"complete_pairing", K::async_command, routines::complete_pairing},
    {"get_disk_free_gb", K::sync_command, routines::get_disk_free_gb},
    {"collect_git_diff", K::sync_command, routines::collect_git_diff},
    {"get_host_settings", K::inline_command, routines::get_host_settings},
    {"get_hardware_info", K::sync_command, routines::get_hardware_info},
    {"link_context_file", K::async_command, routines::link_context_file},
    {"link_context_repo", K::async_command, routines::link_context_repo},
    {"sync_context_link", K::async_command, routines::sync_context_link},
    {"cancel_local_chat", K::sync_command, routines::cancel_local_chat},
    {"check_for_updates", K::async_command, routines::check_for_updates},
    {"save_host_settings", K::inline_command, routines::save_host_settings},
    {"save_host_data_dir", K::sync_command, routines::save_host_data_dir},
    {"list_context_links", K::sync_command, routines::list_context_links},
    {"link_context_drive", K::async_command, routines::link_context_drive},
    {"collect_gh_pr_diff", K::sync_command, routines::collect_gh_pr_diff},
    {"delete_ollama_model", K::inline_command, routines::delete_ollama_model},
    {"link_context_folder", K::async_command, routines::link_context_folder},
    {"list_windows_drives", K::sync_command, routines::list_windows_drives},
    {"unlink_context_link", K::sync_command, routines::unlink_context_link},
    {"install_host_update", K::async_command, routines::install_host_update},
    {"get_default_data_dir", K::inline_command, routines::get_default_data_dir},
    {"get_host_data_layout", K::sync_command, routines::get_host_data_layout},
    {"list_knowledge_bases", K::sync_command, routines::list_knowledge_bases},
    {"list_background_jobs", K::sync_command, routines::list_background_jobs},
    {"add_user_memory_fact", K::sync_command, routines::add_user_memory_fact},
    {"ensure_ollama_running", K::async_command, routines::ensure_ollama_running},
    {"list_installed_models", K::sync_command, routines::list_installed_models},
    {"create_knowledge_base", K::sync_command, routines::create_knowledge_base},
    {"delete_knowledge_base", K::sync_command, routines::delete_knowledge_base},
    {"export_knowledge_base", K::sync_command, routines::export_knowledge_base},
    {"import_knowledge_base", K::async_command, routines::import_knowledge_base},
    {"cancel_background_job", K::sync_command, routines::cancel_background_job},
    {"get_default_models_dir", K::inline_command, routines::get_default_models_dir},
    {"ensure_embedding_model", K::async_command, routines::ensure_embedding_model},
    {"list_context_documents", K::sync_command, routines::list_context_documents},
    {"sync_all_context_links", K::async_command, routines::sync_all_context_links},
    {"get_quantization_advice", K::inline_command, routines::get_quantization_advice},
    {"save_cloud_provider_key", K::sync_command, routines::save_cloud_provider_key},
    {"delete_user_memory_fact", K::sync_command, routines::delete_user_memory_fact},
    {"set_user_memory_enabled", K::sync_command, routines::set_user_memory_enabled},
    {"set_context_link_enabled", K::inline_command, routines::set_context_link_enabled},
    {"start_background_services", K::async_command, routines::start_background_services},
    {"delete_cloud_provider_key", K::sync_command, routines::delete_cloud_provider_key},
    {"get_cloud_providers_status", K::inline_command, routines::get_cloud_providers_status},
    {"set_context_link_extensions", K::async_command, routines::set_context_link_extensions},
    {"restart_background_services", K::async_command, routines::restart_background_services},
    {"set_knowledge_base_system_instruction", K::inline_command, routines::set_knowledge_base_system_instruction},
}};

// Whether any name of the table has this length; names are 8 to 37 bytes.
constexpr std::size_t kLongest = 37;
constexpr std::array<bool, kLongest + 1> kLengths = [] {
    std::array<bool, kLongest + 1> out{};
    for (const CommandEntry& e : kTable) out[e.name.size()] = true;
    return out;
}();

}  // namespace

const CommandEntry* find_command(std::string_view name) noexcept {
    if (name.size() > kLongest || !kLengths[name.size()]) return nullptr;
    for (const CommandEntry& e : kTable) {
        if (e.name.size() == name.size() && e.name == name) return &e;
    }
    return nullptr;
}

}  // namespace tolvaranix::commands
