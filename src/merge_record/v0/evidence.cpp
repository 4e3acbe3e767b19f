/*
 * Holds the checks that tie a legacy merge record to its surrounding evidence: the form of ids,
 * digests and commit messages, the published marker and lock, and the state of the root. The small
 * predicates judge one value or list and return false on the first breach. The marker check
 * compares a view of the record, so the same code can serve any record that can be expressed as
 * such a view. The root projection turns the baseline and the root participant, if there is one,
 * into a commit, a branch and a base kind, or rejects them.
 */
#include "merge_record/v0/evidence.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "merge_record/v1/validate.hpp"
#include "records/validation.hpp"

namespace qvt::merge_record::v0 {
namespace {

bool lower_hex_of(std::string_view value, std::size_t length) {
    return value.size() == length && base::is_lower_hex(value);
}

// Compares only whether both sides are Root, because the two enums are separate types; kinds other
// than Root count as equal.
bool same_kind(v1::MergeTargetKind record_kind, records::MarkerMergeTargetKind marker_kind) {
    return (record_kind == v1::MergeTargetKind::Root) == (marker_kind == records::MarkerMergeTargetKind::Root);
}

// States in which the marker's result must differ from the commit the participant started at.
// RolledBack belongs here too, so it is not treated like Aborted.
bool changed_state(v1::ParticipantState state) {
    using enum v1::ParticipantState;
    return state == FastForwarded || state == Merged || state == Continued || state == RolledBack;
}

}  // namespace

MergeRecordView view_of(const MergeOperationRecordV0& record) {
    return MergeRecordView{record.created_at,       record.merge_id,     record.operation_id, record.source_ref,
                           record.selected_targets, record.participants, record.baseline};
}

// Lowercase hex, to agree with the form is_digest accepts. Empty when the hash could not be
// computed, which recorded_digest_matches turns into a mismatch.
std::optional<std::string> digest(std::string_view bytes) {
    const auto sum = base::sha256(base::bytes_of(bytes));
    if (!sum) {
        return std::nullopt;
    }
    return base::hex_lower(*sum);
}

bool recorded_digest_matches(std::string_view text, std::string_view expected) {
    const auto sum = digest(text);
    return sum && *sum == expected;
}

// Full ids only: 40 digits for a SHA-1 object name, 64 for SHA-256. Uppercase digits and shortened
// ids fail.
bool is_commit_id(std::string_view value) { return lower_hex_of(value, 40) || lower_hex_of(value, 64); }

bool is_digest(std::string_view value) { return lower_hex_of(value, 64); }

bool target_id(std::string_view target) {
    if (target == root_target) {
        return true;
    }
    // The size test refuses the bare prefix "mem_", which has exactly 4 characters.
    return target.starts_with("mem_") && target.size() > 4 && records::validation::is_portable(target);
}

bool short_branch(std::string_view branch) { return v1::is_canonical_short_branch(branch); }

// The message must end with exactly this record's two trailer lines, so a commit made for another
// merge or operation does not pass.
bool commit_message(const MergeOperationRecordV0& record, std::string_view message) {
    const std::string trailer = "\n\nQVT-Merge-ID: " + record.merge_id + "\nQVT-Operation-ID: " + record.operation_id;
    if (!message.ends_with(trailer)) {
        return false;
    }
    // The subtraction cannot wrap, since ends_with has shown that the message is at least as long
    // as the trailer.
    const std::string_view body = message.substr(0, message.size() - trailer.size());
    // The body may not end in a newline because the trailer brings its own blank line. "Merge x"
    // passes, while "Merge x\n" would leave an extra newline before the trailer and fails.
    return !records::validation::is_blank(body) && body.find('\0') == std::string_view::npos &&
           body.find('\r') == std::string_view::npos && !body.ends_with('\n');
}

// Each field may be absent, but one that is present must be well formed. An empty list passes.
bool preservation_rows(const std::vector<v1::PreservationEvidence>& rows) {
    return std::ranges::all_of(rows, [](const v1::PreservationEvidence& row) {
        return (!row.backup_ref || !records::validation::is_blank(*row.backup_ref)) &&
               (!row.backup_commit || is_commit_id(*row.backup_commit)) &&
               (!row.stash_id || !records::validation::is_blank(*row.stash_id)) &&
               (!row.stash_object_id || is_commit_id(*row.stash_object_id));
    });
}

bool conflict_rows(const std::vector<v1::ConflictFileEvidence>& rows) {
    return std::ranges::all_of(rows, [](const v1::ConflictFileEvidence& row) {
        return !records::validation::is_blank(row.path) && is_digest(row.sha256);
    });
}

bool candidate_hash_order(const std::vector<v1::PublicationCandidateHash>& hashes) {
    for (std::size_t i = 1; i < hashes.size(); ++i) {
        // Strict comparison demands ascending paths without repeats: a, b passes, while b, a and
        // a, a fail. Lists with no or one entry pass.
        if (!(hashes[i - 1].path < hashes[i].path)) {
            return false;
        }
    }
    return true;
}

bool preservation_prefix(const std::optional<std::string>& prefix) {
    return !prefix || *prefix == "lock" || *prefix == "marker" || *prefix == "baseline" || *prefix == "boundary";
}

// Checks that a participant's state and the marker's result tell the same story: a changed state
// needs a new commit, UpToDate and Aborted need the old one. Any other state fails, whatever the
// commit.
bool marker_result_matches_state(const v1::MergeParticipantRecord& participant, std::string_view marker_result) {
    using enum v1::ParticipantState;
    if (changed_state(participant.state)) {
        return marker_result != participant.before_commit;
    }
    if (participant.state == UpToDate || participant.state == Aborted) {
        return marker_result == participant.before_commit;
    }
    return false;
}

// Holds the marker against the view field by field, then against the lock, the root and the list
// of committed targets. The first difference ends it with false.
bool validate_marker_merge_view(const MergeRecordView& view, const v1::PublicationProgress& publication,
                                const records::MarkerArtifact& marker, const records::LockArtifact& lock,
                                bool compare_root_merge_commit) {
    if (!marker.merge) {
        return false;
    }
    const records::MarkerMergeArtifact& merge = *marker.merge;
    if (marker.created_at != view.created_at || merge.merge_id != view.merge_id ||
        merge.operation_id != view.operation_id || merge.source_ref != view.source_ref ||
        merge.selected_targets != view.selected_targets) {
        return false;
    }
    // Equal sizes, together with the lookup of each target below, mean that both sides name the
    // same participants; without this test an extra one in the marker would go unnoticed.
    if (merge.participants.size() != view.participants.size()) {
        return false;
    }
    if (compare_root_merge_commit && merge.root_merge_commit != publication.root_merge_commit) {
        return false;
    }
    for (const auto& [target, participant] : view.participants) {
        const auto found = merge.participants.find(target);
        if (found == merge.participants.end()) {
            return false;
        }
        const records::MarkerMergeParticipantArtifact& marked = found->second;
        if (!same_kind(participant.target_kind, marked.target_kind) ||
            marked.target_branch != participant.target_branch || marked.before_commit != participant.before_commit ||
            marked.source_commit != participant.source_commit) {
            return false;
        }
        // A record that has no resulting commit yet does not conflict with the marker. The state
        // check further down still limits what the marker may claim.
        if (participant.resulting_commit && *participant.resulting_commit != marked.resulting_commit) {
            return false;
        }
        // A lock that has no row for the target, or a row without a commit, is accepted; only a
        // commit that differs fails.
        if (const auto row = lock.members.find(target);
            row != lock.members.end() && row->second.commit && *row->second.commit != marked.resulting_commit) {
            return false;
        }
        if (!marker_result_matches_state(participant, marked.resulting_commit)) {
            return false;
        }
        // Applies even when compare_root_merge_commit is false, because it compares two values
        // within the marker and not the publication progress.
        if (target == root_target &&
            (!merge.root_merge_commit || *merge.root_merge_commit != marked.resulting_commit)) {
            return false;
        }
    }
    const auto root = merge.participants.find(std::string(root_target));
    const bool has_root = root != merge.participants.end();
    // Without a root head and a root participant there is no earlier root commit, so with a
    // recorded branch the marker must not name one.
    if (!view.baseline.root_head && !has_root) {
        if (view.baseline.root_branch && marker.root.before_commit) {
            return false;
        }
    } else {
        // The expected commit is where the root stood after its own merge, if it took part, and
        // otherwise the baseline head. The dereference holds because this branch needs one of the
        // two.
        const std::string& expected = has_root ? root->second.resulting_commit : *view.baseline.root_head;
        if (!marker.root.before_commit || *marker.root.before_commit != expected) {
            return false;
        }
    }
    // Rebuilds the list in selection order, since it is compared as a sequence. If mem_a moved and
    // mem_b stayed at its before commit, the result is mem_a followed by root_target.
    std::vector<std::string> committed;
    for (const std::string& target : view.selected_targets) {
        const auto participant = view.participants.find(target);
        const auto marked = merge.participants.find(target);
        if (participant != view.participants.end() && marked != merge.participants.end() &&
            marked->second.resulting_commit != participant->second.before_commit) {
            committed.push_back(target);
        }
    }
    // The root always belongs in the list. If its own merge moved it, it keeps its selected
    // position; otherwise it goes last, even if it was selected.
    if (std::ranges::find(committed, root_target) == committed.end()) {
        committed.emplace_back(root_target);
    }
    return marker.committed_targets == committed;
}

bool validate_marker_merge(const MergeOperationRecordV0& record, const v1::PublicationProgress& publication,
                           const records::MarkerArtifact& marker, const records::LockArtifact& lock) {
    return validate_marker_merge_view(view_of(record), publication, marker, lock);
}

// Tries the root participant first, then the baseline with head and branch, branch only, and head
// only. The tests must stay in this order, since the later ones rely on the earlier ones having
// failed.
RootVerdict project_root(const MergeOperationRecordV0& record, const std::optional<std::string>& expected_branch) {
    const v1::MergeBaseline& baseline = record.baseline;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    archive::RootBaseKind kind = archive::RootBaseKind::BornAttached;
    if (const auto root = record.participants.find(std::string(root_target)); root != record.participants.end()) {
        const v1::MergeParticipantRecord& participant = root->second;
        // A root that took part must have started from the baseline's head and branch, and both
        // committed digests must have been recorded; otherwise the record disagrees with itself.
        if (!baseline.root_head || *baseline.root_head != participant.before_commit || !baseline.root_branch ||
            *baseline.root_branch != participant.target_branch || !baseline.lock_commit_sha256 ||
            !baseline.manifest_commit_sha256) {
            return {.rejected = true, .root = std::nullopt};
        }
        if (!participant.resulting_commit) {
            return {};
        }
        // The accepted commit is the one the merge produced, not the baseline head it started
        // from.
        commit = participant.resulting_commit;
        branch = participant.target_branch;
    } else if (baseline.root_head && baseline.root_branch) {
        commit = baseline.root_head;
        branch = baseline.root_branch;
    } else if (baseline.root_branch) {
        branch = baseline.root_branch;
        kind = archive::RootBaseKind::UnbornAttached;
    } else if (baseline.root_head) {
        // A detached root has no branch, so it cannot satisfy a caller that expects one.
        if (expected_branch) {
            return {.rejected = true, .root = std::nullopt};
        }
        commit = baseline.root_head;
        kind = archive::RootBaseKind::BornDetached;
    } else {
        return {};
    }
    // Covers every case that has a branch, including an unborn one. Without an expected branch
    // nothing is compared.
    if (expected_branch && branch && *branch != *expected_branch) {
        return {.rejected = true, .root = std::nullopt};
    }
    archive::AcceptedRootProjection out;
    // The digests come from the baseline in every case and may be absent, except that a
    // participating root has already been required to have both commit digests.
    out.lock_worktree_sha256 = baseline.lock_sha256;
    out.manifest_worktree_sha256 = baseline.manifest_sha256;
    out.lock_commit_sha256 = baseline.lock_commit_sha256;
    out.manifest_commit_sha256 = baseline.manifest_commit_sha256;
    out.publication_branch = branch;
    out.symbolic_branch = branch;
    out.commit = std::move(commit);
    out.base_kind = kind;
    return {.rejected = false, .root = std::move(out)};
}

}  // namespace qvt::merge_record::v0
