// The names of the 66 window commands, written out apart from the product's
// table so the tests check the table against a list of their own.
#pragma once

#include <array>
#include <string_view>

namespace tolvaranix::testing {

inline constexpr std::array<std::string_view, 66> kCommandNames = {
    "open_url", "pull_model", "local_chat", "pull_models", "unpair_host", "check_ollama",
    "open_project", "list_projects", "update_project", "create_project", "delete_project",
    "list_git_repos", "list_audit_log", "get_credentials", "get_host_status", "start_agent_job",
    "is_gh_available", "review_git_diff", "get_user_memory", "complete_pairing", "get_disk_free_gb",
    "collect_git_diff", "get_host_settings", "get_hardware_info", "link_context_file",
    "link_context_repo", "sync_context_link", "cancel_local_chat", "check_for_updates",
    "save_host_settings", "save_host_data_dir", "list_context_links", "link_context_drive",
    "collect_gh_pr_diff", "delete_ollama_model", "link_context_folder", "list_windows_drives",
    "unlink_context_link", "install_host_update", "get_default_data_dir", "get_host_data_layout",
    "list_knowledge_bases", "list_background_jobs", "add_user_memory_fact", "ensure_ollama_running",
    "list_installed_models", "create_knowledge_base", "delete_knowledge_base",
    "export_knowledge_base", "import_knowledge_base", "cancel_background_job",
    "get_default_models_dir", "ensure_embedding_model", "list_context_documents",
    "sync_all_context_links", "get_quantization_advice", "save_cloud_provider_key",
    "delete_user_memory_fact", "set_user_memory_enabled", "set_context_link_enabled",
    "start_background_services", "delete_cloud_provider_key", "get_cloud_providers_status",
    "set_context_link_extensions", "restart_background_services",
    "set_knowledge_base_system_instruction",
};

}  // namespace tolvaranix::testing
