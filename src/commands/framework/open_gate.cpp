/*
 * Decides, from a merge record already in memory, what staging may touch while that merge is open.
 * One function checks a list of repositories against the participant rows, the other turns a
 * selection into participant ids. Only the first looks at a row's state, so the ids from the
 * second can include participants without a conflict.
 */
#include "commands/framework/open_gate.hpp"

#include <algorithm>

namespace qvt::commands::framework {

namespace {

namespace v1 = merge_record::v1;

bool names_every_participant(const std::string& token) { return token == "@all" || token == "@default"; }

// The id itself, or the path of a member participant; never the root by its path.
bool token_names_participant(const std::string& token, const std::string& id, const v1::MergeParticipantRecord& row) {
    return token == id || (row.target_kind == v1::MergeTargetKind::Member && token == row.path);
}

}  // namespace

model::Result<void> enforce_open_merge_stage_targets(const merge_record::MergeStatusRecordView& view,
                                                     const std::vector<std::optional<std::string>>& targets) {
    for (const std::optional<std::string>& target : targets) {
        // With a conflicted member at "lib/a" and a root row in another state, the targets
        // {"lib/a", none} pass the first and fail on the second, since a target without a value
        // matches a root row only.
        const bool allowed = std::ranges::any_of(*view.participants, [&](const auto& entry) {
            const v1::MergeParticipantRecord& row = entry.second;
            if (row.state != v1::ParticipantState::Conflicted) {
                return false;
            }
            return target ? row.target_kind == v1::MergeTargetKind::Member && row.path == *target
                          : row.target_kind == v1::MergeTargetKind::Root;
        });
        if (!allowed) {
            return model::fail(model::ErrorCode::OpenOperation,
                               "merge '" + std::string(view.merge_id) +
                                   "' is open; add may target only its conflicted participants; use merge status to "
                                   "inspect the allowed repositories");
        }
    }
    return {};
}

std::vector<std::string> resolve_open_merge_stage_ids(const merge_record::MergeStatusRecordView& view,
                                                      const protocol::Selection& selection) {
    // Tokens from the three lists are pooled, so each may be an id or a path. A selection holding
    // only exclusions has no include token and so starts from every selected target: with a and b
    // recorded, excluding a leaves b.
    std::vector<std::string> includes = selection.targets;
    includes.insert(includes.end(), selection.paths.begin(), selection.paths.end());
    includes.insert(includes.end(), selection.members.begin(), selection.members.end());
    const bool everything = selection.all.value_or(false) || includes.empty() ||
                            std::ranges::any_of(includes, names_every_participant);
    std::vector<std::string> ids;
    for (const std::string& id : *view.selected_targets) {
        const auto row = view.participants->find(id);
        if (row == view.participants->end()) {
            continue;
        }
        const auto names = [&](const std::string& token) { return token_names_participant(token, id, row->second); };
        const bool included = everything || std::ranges::any_of(includes, names);
        // Exclusion beats inclusion, even by the `all` flag, and "@all" or "@default" here empties
        // the result.
        const bool excluded = std::ranges::any_of(selection.exclude, [&](const std::string& token) {
            return names_every_participant(token) || names(token);
        });
        if (included && !excluded) {
            ids.push_back(id);
        }
    }
    return ids;
}

}  // namespace qvt::commands::framework
