// Preservation stashes: a participant's uncommitted work put into a native stash whose message
// names the preservation, so that it survives the merge and is found again without any other
// record. The checked form acts only on the exact checkout whose pre-image digest the journal
// persisted, re-reads everything right before the native write, and verifies the stash after.

#include <algorithm>

#include "base/strings.hpp"
#include "git/merge/preservation.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git::merge::preservation {
namespace {

namespace image = preservation_image;

std::unexpected<model::ModelError> stash_refusal(model::ErrorCode code, std::string message) {
    return model::fail(code, std::move(message));
}

std::unexpected<model::ModelError> evidence_mismatch(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

std::vector<GitStashEntry> stashes_of(const std::vector<GitStashEntry>& all, const std::string& message) {
    std::vector<GitStashEntry> kept;
    std::copy_if(all.begin(), all.end(), std::back_inserter(kept),
                 [&](const GitStashEntry& entry) { return image::canonical_stash_message(entry.message, message); });
    return kept;
}

bool eligible_work(const GitStatus& status, bool include_untracked) {
    return status.staged > 0 || status.unstaged > 0 || (include_untracked && status.untracked > 0);
}

bool holds_work(const GitPreservationImage& capture) {
    return capture.staged || capture.unstaged || capture.untracked;
}

}  // namespace

Result<void> check_preservation_id(const std::string& preservation_id) {
    if (preservation_id.empty() ||
        !std::all_of(preservation_id.begin(), preservation_id.end(), base::is_portable_char)) {
        return stash_refusal(model::ErrorCode::InvalidRequest, "invalid merge preservation id '" + preservation_id + "'");
    }
    return {};
}

Result<GitStashPushResult> stash_for_merge_preservation(const GitRepository& backend, const std::string& path,
                                                        const GitPreservationInputs& inputs) {
    QVT_TRY(check_preservation_id(inputs.preservation_id));
    const std::string message = image::preservation_stash_message(inputs.preservation_id);
    const std::string unclean =
        "merge preservation requires a clean integration state and an index without unresolved entries";
    const GitStatus status = QVT_TRY(backend.status_with_options(path, false));
    if (status.conflicted > 0) {
        return stash_refusal(model::ErrorCode::MergeRecoveryRequired, unclean);
    }
    {
        auto repository = QVT_TRY(open_repo(path));
        if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) {
            return stash_refusal(model::ErrorCode::MergeRecoveryRequired, unclean);
        }
    }
    const auto kept = stashes_of(QVT_TRY(backend.stash_list(path)), message);
    if (kept.size() == 1) {
        if (status.dirty) {
            return stash_refusal(model::ErrorCode::MergeDrift,
                                 "repository contains new work after preservation stash '" + kept.front().oid + "'");
        }
        return GitStashPushResult{kept.front().oid, message};
    }
    if (kept.size() > 1) {
        return stash_refusal(model::ErrorCode::MergeRecoveryRequired,
                             "multiple native stashes use preservation id 'stash_" + inputs.preservation_id + "'");
    }
    if (!eligible_work(status, inputs.include_untracked)) {
        return stash_refusal(model::ErrorCode::MergeRecoveryRequired,
                             "repository has no eligible staged, unstaged, or untracked work to preserve");
    }
    const GitStashPushResult pushed =
        QVT_TRY(backend.stash_push(path, message, GitStashPushFlags{.include_untracked = inputs.include_untracked, .signed_at_ms = inputs.signed_at_ms}));
    const auto after = stashes_of(QVT_TRY(backend.stash_list(path)), message);
    if (std::none_of(after.begin(), after.end(), [&](const GitStashEntry& e) { return e.oid == pushed.oid; })) {
        return stash_refusal(model::ErrorCode::StashIncomplete,
                             "preservation stash '" + pushed.oid + "' was not verified after creation");
    }
    return pushed;
}

Result<GitStashPushResult> stash_for_merge_preservation_checked(const GitRepository& backend,
                                                                const filesystem::FileSystem& file_system,
                                                                const std::string& path,
                                                                const GitCheckedPreservationInputs& inputs,
                                                                image::KnownFiles* known) {
    QVT_TRY(check_preservation_id(inputs.preservation_id));
    auto repository = QVT_TRY(open_repo(path));
    const git_oid head = QVT_TRY(parse_commit(repository.get(), inputs.head_commit));
    const std::string branch_ref = "refs/heads/" + inputs.branch;
    QVT_TRY(require_attached_head(repository.get(), branch_ref, head));
    if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) {
        return evidence_mismatch("preservation stash no longer has a clean native Git state");
    }
    const std::string message = image::preservation_stash_message(inputs.preservation_id);
    const GitStatus status = QVT_TRY(backend.status_with_options(path, false));
    if (status.conflicted > 0) {
        return evidence_mismatch("preservation stash has unresolved index entries");
    }

    const std::vector<GitStashEntry> listed = QVT_TRY(backend.stash_list(path));
    const auto decoded = QVT_TRY(image::decode_stashes(path, inputs.preservation_id, known));
    const GitPreservationImage captured = QVT_TRY(image::capture(file_system, path, inputs.include_untracked, known));
    const std::string disagree = "native preservation stash is missing, duplicated, or disagrees with the persisted action";
    if (decoded.size() == 1) {
        const GitPreservationStashEvidence& done = decoded.front();
        if (done.message == message && done.head_commit == inputs.head_commit &&
            done.preimage_sha256 == inputs.preimage_sha256 && !holds_work(captured)) {
            return GitStashPushResult{done.stash_object_id, message};
        }
        return evidence_mismatch(disagree);
    }
    if (decoded.size() > 1) {
        return evidence_mismatch(disagree);
    }
    if (!eligible_work(status, inputs.include_untracked)) {
        return evidence_mismatch("repository has no eligible work matching the persisted stash action");
    }
    if (captured.preimage_sha256 != inputs.preimage_sha256 || !holds_work(captured)) {
        return evidence_mismatch("preservation checkout no longer matches the persisted stash preimage");
    }

    // The mutation boundary: everything the decision rested on is read again right before the
    // native write, to narrow the window in which another process could change it.
    auto signature = QVT_TRY(merge_signature_at(repository.get(), inputs.signed_at_ms));
    const std::string changed = "preservation checkout or stash set changed at the native mutation boundary";
    if (auto attached = require_attached_head(repository.get(), branch_ref, head); !attached) {
        if (attached.error().code() == model::ErrorCode::PreservationEvidenceMismatch) {
            return evidence_mismatch(changed);
        }
        return std::unexpected(std::move(attached).error());
    }
    if (QVT_TRY(backend.repository_state(path)) != GitRepositoryState::None) {
        return evidence_mismatch(changed);
    }
    if (QVT_TRY(backend.stash_list(path)) != listed || !QVT_TRY(image::decode_stashes(path, inputs.preservation_id, known)).empty()) {
        return evidence_mismatch(changed);
    }
    if (QVT_TRY(image::capture(file_system, path, inputs.include_untracked, known)).preimage_sha256 != inputs.preimage_sha256) {
        return evidence_mismatch(changed);
    }

    std::uint32_t flags = GIT_STASH_DEFAULT;
    if (inputs.include_untracked) {
        flags |= GIT_STASH_INCLUDE_UNTRACKED;
    }
    QVT_TRY(require_no_obstacles(repository.get(), nullptr, inputs.include_untracked));
    WorktreeWriter writer(repository.get());
    QVT_TRY(writer.replace_before_stash_save(flags));
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of(repository.get(), {"refs/stash"}));
    git_oid stash_id;
    if (git_stash_save(&stash_id, repository.get(), signature.get(), message.c_str(), flags) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(stamp.sign_added(repository.get(), inputs.signed_at_ms));
    const std::string stash_text = oid_hex(stash_id);

    const auto after = QVT_TRY(image::decode_stashes(path, inputs.preservation_id, known));
    const GitPreservationImage left = QVT_TRY(image::capture(file_system, path, inputs.include_untracked, known));
    const bool exact = after.size() == 1 && after.front().stash_object_id == stash_text &&
                       after.front().message == message && after.front().head_commit == inputs.head_commit &&
                       after.front().preimage_sha256 == inputs.preimage_sha256 && !holds_work(left);
    if (!exact) {
        return evidence_mismatch("preservation stash failed exact post-mutation verification");
    }
    return GitStashPushResult{stash_text, message};
}

}  // namespace qvt::git::merge::preservation
