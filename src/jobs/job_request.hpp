// Job requests as the relay sends them ("job.start"), the texts a job shows
// when it is registered, and the written forms of a job's snapshot.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::records {

// Window events and command replies keep this key order; "syncLinkId" is
// there only while a link's sync runs.
inline auto json_record(json::Tag<BackgroundJob>) {
    return json::record<BackgroundJob>(
        "BackgroundJob", json::field("id", &BackgroundJob::id), json::field("kind", &BackgroundJob::kind),
        json::field("status", &BackgroundJob::status), json::field("message", &BackgroundJob::message),
        json::field("progress", &BackgroundJob::progress), json::field("linkId", &BackgroundJob::link_id),
        json::field("syncLinkId", &BackgroundJob::sync_link_id).omit_when_absent());
}

}  // namespace tolvaranix::records

namespace tolvaranix::jobs {

// "kind" picks the form; a link id that is not a string is none; an
// "agent.run" needs a non-empty string prompt; only the string items of
// "contextIds" are kept.
Result<records::JobRequest> parse_job_request(const nlohmann::json& payload);

// "Indexation en file d'attente…" and the other two.
std::string_view registration_message(records::JobKind kind);

// The relay "job.progress" payload: the snapshot with "jobId" for "id".
nlohmann::json job_progress_payload(const records::BackgroundJob& job);

}  // namespace tolvaranix::jobs
