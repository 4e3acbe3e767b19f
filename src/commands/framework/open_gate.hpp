#pragma once

// What staging may touch while a merge is open: only the merge's own participants, and of
// those only the ones stopped on a conflict. The record is the one the caller read under the
// workspace mutator lock; nothing here reads or writes.

#include <optional>
#include <string>
#include <vector>

#include "merge_record/status_view.hpp"
#include "model/error.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::commands::framework {

// Every target (none: the root; else a member path) must be a conflicted participant: the root
// the conflicted root row, a member the conflicted member row with exactly that path. The first
// that is not is OpenOperation "merge '{}' is open; add may target only its conflicted
// participants; use merge status to inspect the allowed repositories". No target passes.
[[nodiscard]] model::Result<void> enforce_open_merge_stage_targets(
    const merge_record::MergeStatusRecordView& view, const std::vector<std::optional<std::string>>& targets);

// The merge's target ids, in record order, that the selection names: a token names a
// participant by its id or, for a member participant, by its path; "@all" and "@default"
// (or no include token, or the `all` flag) name every participant. Ids without a participant
// row are left out. Tokens that name no participant are the caller's to refuse.
[[nodiscard]] std::vector<std::string> resolve_open_merge_stage_ids(const merge_record::MergeStatusRecordView& view,
                                                                    const protocol::Selection& selection);

}  // namespace qvt::commands::framework
