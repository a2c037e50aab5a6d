// The routines behind the command table, one per window command, grouped by
// the file that holds them. Each reads its arguments from the call, does its
// work and answers the responder exactly once.
#pragma once

#include "commands/command_table.hpp"

namespace tolvaranix::commands::routines {

// Gives the declarations below one identical signature. A definition written with other parameters
// would be a separate overload, and the routine declared here would stay undefined at link time.
// The macro is undefined again at the end, so it does not reach the files that include this
// header.
#define TLX_COMMAND(name) \
    void name(const CommandServices& services, const platform::Invocation& call, platform::Responder& responder)

// inline_commands.cpp
TLX_COMMAND(list_projects);
TLX_COMMAND(update_project);
TLX_COMMAND(get_credentials);
TLX_COMMAND(get_host_settings);
TLX_COMMAND(save_host_settings);
TLX_COMMAND(delete_ollama_model);
TLX_COMMAND(get_default_data_dir);
TLX_COMMAND(get_default_models_dir);
TLX_COMMAND(get_quantization_advice);
TLX_COMMAND(set_context_link_enabled);
TLX_COMMAND(get_cloud_providers_status);
TLX_COMMAND(set_knowledge_base_system_instruction);

// sync_commands.cpp
TLX_COMMAND(open_url);
TLX_COMMAND(open_project);
TLX_COMMAND(create_project);
TLX_COMMAND(delete_project);
TLX_COMMAND(list_git_repos);
TLX_COMMAND(list_audit_log);
TLX_COMMAND(start_agent_job);
TLX_COMMAND(is_gh_available);
TLX_COMMAND(get_user_memory);
TLX_COMMAND(get_disk_free_gb);
TLX_COMMAND(collect_git_diff);
TLX_COMMAND(get_hardware_info);
TLX_COMMAND(cancel_local_chat);
TLX_COMMAND(save_host_data_dir);
TLX_COMMAND(list_context_links);
TLX_COMMAND(collect_gh_pr_diff);
TLX_COMMAND(list_windows_drives);
TLX_COMMAND(unlink_context_link);
TLX_COMMAND(get_host_data_layout);
TLX_COMMAND(list_knowledge_bases);
TLX_COMMAND(list_background_jobs);
TLX_COMMAND(add_user_memory_fact);
TLX_COMMAND(list_installed_models);
TLX_COMMAND(create_knowledge_base);
TLX_COMMAND(delete_knowledge_base);
TLX_COMMAND(export_knowledge_base);
TLX_COMMAND(cancel_background_job);
TLX_COMMAND(list_context_documents);
TLX_COMMAND(save_cloud_provider_key);
TLX_COMMAND(delete_user_memory_fact);
TLX_COMMAND(set_user_memory_enabled);
TLX_COMMAND(delete_cloud_provider_key);

// the asynchronous commands: async_commands.cpp, model_commands.cpp,
// review_chat_commands.cpp, link_commands.cpp, sync_commands_async.cpp
TLX_COMMAND(pull_model);
// Shares its name with the namespace it calls into. That works because a name looked up before ::
// ignores functions, so local_chat::run_local_chat still finds the namespace.
TLX_COMMAND(local_chat);
// With three names and a failure on the second, the third is never pulled and the call is rejected
// with the second's error. An empty list resolves null at once.
TLX_COMMAND(pull_models);
TLX_COMMAND(unpair_host);
TLX_COMMAND(check_ollama);
TLX_COMMAND(get_host_status);
TLX_COMMAND(review_git_diff);
TLX_COMMAND(complete_pairing);
TLX_COMMAND(link_context_file);
TLX_COMMAND(link_context_repo);
TLX_COMMAND(sync_context_link);
TLX_COMMAND(check_for_updates);
TLX_COMMAND(link_context_drive);
TLX_COMMAND(link_context_folder);
TLX_COMMAND(install_host_update);
// Allows a missing server to be installed, unlike local_chat, which passes Install::never.
TLX_COMMAND(ensure_ollama_running);
TLX_COMMAND(import_knowledge_base);
// Can return before it has answered: when long_work is set, a copy of the responder goes into the
// callback, which may run later on another thread.
TLX_COMMAND(ensure_embedding_model);
TLX_COMMAND(sync_all_context_links);
TLX_COMMAND(start_background_services);
TLX_COMMAND(set_context_link_extensions);
TLX_COMMAND(restart_background_services);

#undef TLX_COMMAND

}  // namespace tolvaranix::commands::routines
