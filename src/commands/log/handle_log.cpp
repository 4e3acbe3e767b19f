/*
 * Plans the histories of a request, merges them into a newly created spool and answers with that
 * spool's log id. Planning comes before the output is created, so a request that cannot be planned
 * leaves nothing in the registry. Once the output exists, the failure branches for merging,
 * writing and sealing release its id before they return.
 */
#include "commands/log/handle_log.hpp"

#include "commands/log/request.hpp"
#include "commit_log/merge.hpp"
#include "operation/context.hpp"

namespace qvt::commands::log {

namespace cl = qvt::commit_log;

model::Result<protocol::LogResponse> handle_log(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                const protocol::LogRequest& request,
                                                const std::string& operation_id,
                                                const std::filesystem::path& current_directory,
                                                cl::CommitLogOutputRegistry& registry) {
    // A request whose context cannot be built fails here, before any repository is opened.
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Log, request.meta).context(operation_id));
    CommitLogHistories planned = QVT_TRY(open_request_histories(fs, git, current_directory, request));
    const cl::CommitLogMergeOptions options =
        cl::CommitLogMergeOptions::from_request(request, planned.has_range_operand);
    const cl::CreatedOutput created = QVT_TRY(registry.create());

    // The first failure to project or append is kept; the merge still runs to its end, and
    // nothing after the failure is written.
    std::optional<model::ModelError> failure;
    const bool include_body = request.options && request.options->include_body.value_or(false);
    const cl::MergedEventSink sink = [&](cl::CommitLogMergedEvent event) {
        // The sink returns nothing and so cannot stop the merge; once `failure` is set, each later
        // event is dropped here.
        if (failure) return;
        auto record = cl::project_merged_event(event, include_body);
        if (!record) {
            failure = std::move(record).error();
            return;
        }
        if (auto appended = created.spool->append(*record); !appended) {
            failure = std::move(appended).error();
        }
    };
    auto status = cl::stream_request_histories(std::move(planned.histories), planned.strict, options, sink);
    // An error of the merge itself outranks one kept by the sink: `failure` is answered only when
    // `status` holds a value.
    if (!status || failure) {
        registry.release(created.log_id);
        return std::unexpected(status ? std::move(*failure) : std::move(status).error());
    }
    if (auto sealed = created.spool->seal(); !sealed) {
        registry.release(created.log_id);
        return std::unexpected(std::move(sealed).error());
    }

    protocol::LogResponse response;
    // The aggregate status comes from the merge; the row list is empty, because the history is
    // reached through the log id.
    response.envelope = operation::response_envelope(context, *status, {});
    response.output.log_id = created.log_id;
    return response;
}

model::Result<protocol::LogResponse> handle_log_request(const git::OperationServices& services,
                                                        const std::filesystem::path& caller_dir,
                                                        const protocol::LogRequest& request,
                                                        const std::string& operation_id) {
    return handle_log(*services.file_system, *services.repository, request, operation_id, caller_dir,
                      cl::process_registry());
}

}  // namespace qvt::commands::log
