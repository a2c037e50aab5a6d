// Start-up recovery of the work an ended process left half done: links left
// "syncing" and uploaded documents left "indexing".
//
// Run once per start, paired or not, before the folder watcher and the relay
// start: nothing of this process then uploads yet, and a link this process
// syncs is never touched. Safe from any thread.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::sync {

// Left on an uploaded document whose indexing ended with its process.
inline constexpr const char* kUploadInterrupted = "Indexation interrompue par l'arrêt de l'hôte";

// Every uploaded document still "indexing" waits for its indexing again
// (indexing::kWaitingUpload, with kUploadInterrupted; its file was written
// whole before its row), and every partial upload file in the bases'
// folders below `data_dir` is removed. index_waiting_uploads then indexes them.
Status recover_interrupted_uploads(store::ContextStore& store, const std::filesystem::path& data_dir);

// recover_interrupted_syncs, then recover_interrupted_uploads; both run
// whatever the first answers. The first error. Nothing at all when
// `data_dir` holds no store yet: no store file and no seal key are made.
Status recover_interrupted_work(store::ContextStore& store, const std::filesystem::path& data_dir);

}  // namespace tolvaranix::sync
