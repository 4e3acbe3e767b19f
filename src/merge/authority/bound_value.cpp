/*
 * Decides whether a stored record is the very snapshot a value was bound to, and words the errors
 * for rejected values. `of` copies the identity out of a snapshot, and `same_record` later
 * compares that copy with another snapshot, using `same_path` for the two paths.
 */
#include "merge/authority/bound_value.hpp"

#include <vector>

namespace qvt::merge::authority {
namespace {

std::vector<std::string> path_components(const std::filesystem::path& path) {
    std::vector<std::string> components;
    for (const auto& component : path) {
        const std::string text = component.string();
        // a/./b/ and a/b both give a, b; ".." is kept, so a/../b differs from b.
        if (!text.empty() && text != ".") {
            components.push_back(text);
        }
    }
    return components;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.is_absolute() == b.is_absolute() && path_components(a) == path_components(b);
}

ProofBinding ProofBinding::of(const StoredV1Record& snapshot) {
    return {snapshot.canonical_root,     snapshot.open_path,           snapshot.record.workspace_id,
            snapshot.record.merge_id,    snapshot.record.operation_id, snapshot.source_sha256};
}

bool ProofBinding::same_record(const StoredV1Record& snapshot) const {
    // The digest goes first, so a rewritten record usually fails before any path is split.
    return source_sha256 == snapshot.source_sha256 && same_path(canonical_root, snapshot.canonical_root) &&
           same_path(open_path, snapshot.open_path) && workspace_id == snapshot.record.workspace_id &&
           merge_id == snapshot.record.merge_id && operation_id == snapshot.record.operation_id;
}

// Shares its error code with `dispatch_error`; only the message prefix tells them apart.
model::ModelError authority_error(std::string_view reason) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 transition authority rejected: " + std::string(reason));
}

model::ModelError dispatch_error(std::string_view reason) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 lifecycle dispatch rejected: " + std::string(reason));
}

}  // namespace qvt::merge::authority
