/*
 * Answers a status request from the archive. Without a merge id it gives the idle answer; with
 * one, it looks up both record locations together and accepts only an archived copy with no open
 * one beside it.
 */
#include "commands/merge/status.hpp"

#include "base/strings.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/response/status_response.hpp"
#include "merge_record/store/locations.hpp"

namespace qvt::commands::merge {

model::Result<protocol::MergeResponse> handle_status_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root,
                                                        const std::optional<std::string>& merge_id,
                                                        const operation::OperationContext& context) {
    if (!merge_id) {
        return merge_record::response::idle_status_response(context);
    }
    const std::string& id = *merge_id;
    // The escaped form is for error messages only; lookups use the id as given.
    const std::string shown = base::escaped_operand(id);
    const merge_record::store::CanonicalMergeLocations locations =
        QVT_TRY(merge_record::store::acquire_canonical_merge_locations_in(fs, root, id));
    // An id found in neither place is reported as not found, while an open copy alone asks for
    // recovery.
    if (!locations.archived) {
        if (locations.open) {
            // The front door found no open record a moment ago; one appeared since.
            return model::fail(model::ErrorCode::MergeRecoveryRequired,
                               "merge record '" + shown + "' changed during both status attempts");
        }
        return model::fail(model::ErrorCode::OperationNotFound, "merge record '" + shown + "' was not found");
    }
    // Two copies could disagree, so neither is preferred.
    if (locations.open) {
        return model::fail(model::ErrorCode::MergeRecoveryRequired,
                           "open and archived copies of merge record '" + shown + "' are contradictory");
    }
    // The archived pointer is set here, because the branch above returned otherwise.
    const merge_record::archive::CheckedArchivedRecord archived =
        QVT_TRY(merge_record::archive::check_archived(*locations.archived->bytes, id));
    return merge_record::response::archived_status_response(id, archived.projection, context);
}

}  // namespace qvt::commands::merge
