/*
 * Derives the exact stash bundle file that a list of owners should have produced, and compares or
 * moves the file on disk accordingly. The expected bundle is rebuilt on each call from the record
 * and the live Git stashes. The writer and the observer build it twice, for the owners before a
 * given owner and for those up to and including it, and let the checked layer say where the file
 * stands between the two texts; the cursor check compares with a single prefix. A position in the
 * plan list defines a prefix, so callers must pass the owners in one fixed order.
 */
#include "merge/integration/preservation_bundle.hpp"

#include <algorithm>
#include <optional>

#include "checked/entry.hpp"
#include "merge_record/v1/validate_preservation.hpp"

namespace qvt::merge::integration::checked_bundle {
namespace {

namespace stash = records::stash;

// For faults of the file or the owner list as a whole; a fault of one owner's stash goes through
// preserve::owner_error, which carries the owner and its path.
model::ModelError bundle_mismatch(std::string message) {
    return model::ModelError(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

// The rendered bundle; none for a bundle without rows, which is the file's absence.
model::Result<std::optional<std::string>> rendered(const stash::StashBundle& bundle) {
    if (bundle.members.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(QVT_TRY(bundle.to_yaml()));
}

checked::Bytes text_bytes(const std::string& text) {
    return checked::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A view of the text itself, never of a copy: the caller keeps `text` alive while it is used.
std::optional<checked::Bytes> optional_bytes(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return text_bytes(*text);
}

// The two texts mark an absent file differently: `prior` is an empty optional, `completed` an
// empty string. Code that uses `completed` has to test for empty before treating it as file
// content.
struct BundlePair {
    std::string relative;
    std::optional<std::string> prior;
    std::string completed;
};

// The bundles before and after `owner`, and the file they live in.
model::Result<BundlePair> bundle_pair(const git::GitReader& git, const v1::MergeOperationRecordV1& record,
                                      const std::vector<V1PreservationOwnerPlan>& plans,
                                      const v1::PreservationOwnerV1& owner) {
    const std::optional<std::size_t> index = owner_index(plans, owner);
    if (!index) {
        return std::unexpected(bundle_mismatch("bundle owner is outside the preservation cursor"));
    }
    // With plans a, b, c and owner b the index is 1, so `before` is a and `through` is a, b. For
    // the first owner `before` is empty and the prior state is no file.
    const std::vector<V1PreservationOwnerPlan> before(plans.begin(), plans.begin() + static_cast<std::ptrdiff_t>(*index));
    const std::vector<V1PreservationOwnerPlan> through(plans.begin(),
                                                       plans.begin() + static_cast<std::ptrdiff_t>(*index + 1));
    const stash::StashBundle prior = QVT_TRY(expected_bundle(git, record, before));
    const stash::StashBundle completed = QVT_TRY(expected_bundle(git, record, through));
    BundlePair pair{bundle_relative(completed.stash_id), QVT_TRY(rendered(prior)), {}};
    // A bundle without rows is the file's absence; the owner being completed may add none, in
    // which case the completed text equals the prior one (or there is none at all).
    const std::optional<std::string> completed_text = QVT_TRY(rendered(completed));
    pair.completed = completed_text.value_or(std::string());
    return pair;
}

}  // namespace

std::string bundle_relative(const std::string& stash_id) { return ".qvt/stash/bundles/" + stash_id + ".yaml"; }

// The result serves as a position and as a length: an index of 2 also says that two owners come
// before this one.
std::optional<std::size_t> owner_index(const std::vector<V1PreservationOwnerPlan>& plans,
                                       const v1::PreservationOwnerV1& owner) {
    const auto found = std::ranges::find_if(plans, [&](const V1PreservationOwnerPlan& plan) { return plan.owner == owner; });
    if (found == plans.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - plans.begin());
}

// The header fields come from the record or are constants, so that repeated calls can yield the
// same bytes. A value read from the clock here would make the file on disk look foreign to a later
// run.
model::Result<stash::StashBundle> expected_bundle(const git::GitReader& git, const v1::MergeOperationRecordV1& record,
                                                  const std::vector<V1PreservationOwnerPlan>& plans) {
    const std::string stash_id = v1::expected_stash_id(record);
    // Has to stay identical to the message that stash_intent puts in its action, because it is
    // compared below with the message of the live stash.
    const std::string message = "qvt:" + stash_id + ": merge preservation";
    stash::StashBundle bundle;
    bundle.schema = std::string(stash::stash_bundle_schema_v0);
    bundle.workspace_id = record.workspace_id;
    bundle.stash_id = stash_id;
    bundle.created_at = record.created_at;
    bundle.message_suffix = "merge preservation";
    bundle.include_untracked = true;
    bundle.include_ignored = false;
    for (const V1PreservationOwnerPlan& plan : plans) {
        const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
        // An owner with no recorded stash adds no row, and Git is not asked about it. This is what
        // lets callers pass the full owner list while later owners are still untouched.
        if (evidence == nullptr || !evidence->stash_object_id) {
            continue;
        }
        auto listed = git.preservation_stashes(plan.repository_path, record.merge_id);
        if (!listed) {
            return std::unexpected(preserve::attach_v1(std::move(listed).error(), plan));
        }
        // None means the recorded stash is gone, and with two there is no telling which one the
        // row should describe; both are refused.
        if (listed->size() != 1) {
            return std::unexpected(
                preserve::owner_error(plan.owner, plan.member_path, "bundle source stash is missing or duplicated"));
        }
        const git::GitPreservationStashEvidence& native = listed->front();
        // The live stash must be the recorded object, made on the owner's rollback anchor, with
        // the expected message and at least one kind of change in it. The stash id in the evidence
        // must also be the one derived from this record.
        if (native.stash_object_id != *evidence->stash_object_id || evidence->stash_id != stash_id ||
            native.head_commit != plan.rollback_anchor || native.message != message ||
            !(native.staged || native.unstaged || native.untracked)) {
            return std::unexpected(preserve::owner_error(plan.owner, plan.member_path,
                                                         "bundle source stash does not match durable preservation evidence"));
        }
        bundle.selected_members.push_back(plan.owner_id);
        bundle.members.push_back(stash::StashBundleMember{
            plan.owner_id,
            plan.member_path,
            stash::StashParticipation::Stashed,
            stash::StashPushLifecycle::Saved,
            stash::StashRestoreState::Pending,
            plan.branch,
            native.head_commit,
            native.message,
            stash::StashDirtySummary{native.staged, native.unstaged, native.untracked, false},
            native.stash_object_id,
            std::nullopt,
            std::nullopt,
        });
    }
    // Rows are ordered by id, not by plan order, so plans b, a give rows a, b. A new owner can
    // thus land between existing rows, and the file has to be replaced as a whole rather than
    // appended to.
    std::ranges::sort(bundle.selected_members);
    std::ranges::stable_sort(bundle.members, {}, &stash::StashBundleMember::member_id);
    return bundle;
}

// Can be repeated after an interruption: it classifies the file first and writes only when the
// file is at, or on its way from, the prior text.
model::Result<void> v1_write_bundle_checked(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const git::GitReader& git, const v1::MergeOperationRecordV1& record,
                                            const std::vector<V1PreservationOwnerPlan>& plans,
                                            const v1::PreservationOwnerV1& owner) {
    // Must outlive every call below, since `prior` and `goal` are views into its strings.
    const BundlePair pair = QVT_TRY(bundle_pair(git, record, plans, owner));
    const std::optional<checked::Bytes> prior = optional_bytes(pair.prior);
    if (pair.completed.empty()) {
        // Nobody before or at this owner kept a stash: the exact bundle is no file at all.
        if (QVT_TRY(checked::observe_merge_preservation_bundle(fs, root, pair.relative, std::nullopt))) {
            return {};
        }
        return std::unexpected(
            bundle_mismatch("preservation bundle is neither the exact prior prefix nor the exact completed prefix"));
    }
    const checked::Bytes goal = text_bytes(pair.completed);
    using State = checked::CheckedArtifactState;
    const State state = QVT_TRY(checked::classify_merge_preservation_bundle(fs, root, pair.relative, prior, goal));
    if (state == State::Complete) {
        return {};
    }
    if (state == State::Ambiguous) {
        return std::unexpected(
            bundle_mismatch("preservation bundle is neither the exact prior prefix nor the exact completed prefix"));
    }
    // Reached for NotStarted and Resumable only. The prior text is passed along with the goal, so
    // that the layer knows which state it is replacing.
    QVT_TRY(checked::replace_merge_preservation_bundle(fs, root, pair.relative, prior, goal));
    // The write counts as done only once a fresh classification finds the goal text on disk.
    if (QVT_TRY(checked::classify_merge_preservation_bundle(fs, root, pair.relative, prior, goal)) != State::Complete) {
        return std::unexpected(bundle_mismatch("preservation bundle failed exact post-write verification"));
    }
    return {};
}

// The read-only counterpart of v1_write_bundle_checked, built on the same pair of texts.
model::Result<BundleObservation> v1_bundle_observation(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root,
                                                       const git::GitReader& git,
                                                       const v1::MergeOperationRecordV1& record,
                                                       const std::vector<V1PreservationOwnerPlan>& plans,
                                                       const v1::PreservationOwnerV1& owner) {
    const BundlePair pair = QVT_TRY(bundle_pair(git, record, plans, owner));
    if (pair.completed.empty()) {
        // Prior and completed are both the absent file.
        const bool absent = QVT_TRY(checked::observe_merge_preservation_bundle(fs, root, pair.relative, std::nullopt));
        // An absent file is both the prior and the completed state here; it is reported as
        // Completed because nothing remains to be written.
        return absent ? BundleObservation::Completed : BundleObservation::Ambiguous;
    }
    using State = checked::CheckedArtifactState;
    switch (QVT_TRY(checked::classify_merge_preservation_bundle(fs, root, pair.relative, optional_bytes(pair.prior),
                                                                text_bytes(pair.completed)))) {
        case State::NotStarted:
        // A half-finished replacement is reported as Prior, since the write still has to be run to
        // finish it.
        case State::Resumable:
            return BundleObservation::Prior;
        case State::Complete:
            return BundleObservation::Completed;
        case State::Ambiguous:
            return BundleObservation::Ambiguous;
    }
    // Reached only for a value outside the enumerators, which is treated like a file nobody can
    // place.
    return BundleObservation::Ambiguous;
}

// Compares with one text only, so a file still one owner behind gives false here, where
// v1_bundle_observation would give Prior.
model::Result<bool> v1_bundle_cursor_is_exact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              const git::GitReader& git, const v1::MergeOperationRecordV1& record,
                                              const std::vector<V1PreservationOwnerPlan>& prefix) {
    const stash::StashBundle bundle = QVT_TRY(expected_bundle(git, record, prefix));
    const std::optional<std::string> text = QVT_TRY(rendered(bundle));
    // The view points into the local `text`, which lives until the call has returned.
    return checked::observe_merge_preservation_bundle(fs, root, bundle_relative(bundle.stash_id), optional_bytes(text));
}

}  // namespace qvt::merge::integration::checked_bundle
