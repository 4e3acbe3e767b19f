/*
 * Decides where a root preservation step stands and carries it out at most once. Observation first
 * validates the specification, then tests repository state, head, boundary, guard and the managed
 * objects, and answers before, after, published parent or ambiguous. Execution observes, changes
 * something only when the answer is before, and observes again to confirm the result; a repeated
 * call finds the step done and changes nothing. Managed steps follow a fixed order for their
 * direction, so each step also checks that the objects ahead of it have moved and those behind it
 * have not. Evidence that fits no position is refused rather than repaired.
 */
#include "checked/root/preservation_steps.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/utf8.hpp"
#include "checked/root/managed_files.hpp"
#include "checked/root/pinned_config.hpp"

namespace qvt::checked::root {

namespace {

using git::GitRootManagedForm;
using git::GitRootPreservationSpec;
using RootObject = GitRootManagedObject;
using StepObservation = GitRootStepObservation;

constexpr std::string_view preservation_lock_path = "qvt.conf/qvt.lock.yml";

std::unexpected<model::ModelError> preservation_evidence_error(std::string text) {
    return model::fail(ErrorCode::PreservationEvidenceMismatch, std::move(text));
}

// Towards the handoff form the index and lock come back first and the marker last; towards a
// clean form the marker leaves first, so that a half-done sequence is always one of the
// patterns below.
constexpr std::array<RootObject, 4> restore_order = {RootObject::Index, RootObject::Lock, RootObject::Parent, RootObject::Marker};
// `Parent` stands ahead of `Marker` in both orders, and `observe_parent` relies on that when it
// expects the marker still in its old form.
constexpr std::array<RootObject, 4> normalize_order = {RootObject::Parent, RootObject::Marker, RootObject::Lock, RootObject::Index};

// Everything one observation or execution works with. `pinned` is set only for a `Parent`
// execution, which observes and mutates through one handle on "qvt.conf". Git is only read
// here; an execution's Git changes go through the roles `perform_step` takes.
struct StepContext {
    // The references borrow from the caller's arguments, so a context must not outlive the call it
    // was built for.
    const filesystem::FileSystem& fs;
    const git::GitReader& git;
    const std::string& path;
    const GitRootPreservationSpec& spec;
    const PinnedConfig* pinned = nullptr;
    // When a stash made here is signed.
    std::int64_t signed_at_ms = 0;
};

// Must run before `step.from` or `step.to` is used as an index into `spec.forms`. Both are
// unsigned, so the upper bound is enough.
Result<void> check_step_forms(const GitRootManagedStep& step) {
    if (step.from > 2 || step.to > 2) {
        return model::fail(ErrorCode::InvalidRequest, "root preservation step names an unknown managed form");
    }
    return {};
}

const std::array<RootObject, 4>& direction_order(const GitRootManagedStep& step) {
    // Only form 2 is the handoff form. A step from 0 to 2 restores; steps from 2 to 0 or from 2 to
    // 1 normalize.
    return step.to == 2 ? restore_order : normalize_order;
}

// The restore side of a branch reset runs on the target commit against its clean form; every
// other managed step runs on the base commit against the base form.
bool on_reset_restore_side(const GitRootManagedStep& step) {
    return (step.from == 1 && step.to == 2) || (step.from == 2 && step.to == 1);
}

Result<bool> exact_head(const StepContext& c, const std::string& commit) {
    const git::GitHeadState head = QVT_TRY(c.git.head(c.path));
    // A detached head fails even on the right commit, since the steps are about a named branch.
    if (head.detached || head.branch != c.spec.branch || head.commit != commit) {
        return false;
    }
    // The branch ref is read on its own too, so that head and ref must both name the commit.
    const auto tip = QVT_TRY(c.git.read_ref(c.path, "refs/heads/" + c.spec.branch));
    return tip == commit;
}

Result<bool> repository_clean(const StepContext& c) {
    // An unfinished Git operation, such as a merge or rebase, makes this false, and the step
    // observers then answer ambiguous.
    return QVT_TRY(c.git.repository_state(c.path)) == git::GitRepositoryState::None;
}

Result<bool> boundary_matches(const StepContext& c) {
    return observe_boundary(c.fs, c.git, c.path, c.spec.boundary);
}

// The same tree yields different images for different forms, so hashes may only be compared when
// they were taken against the same form.
Result<git::GitPreservationImage> normalized_image(const StepContext& c, const GitRootManagedForm& form) {
    return c.git.root_preservation_image(c.path, form, c.spec.excluded_paths);
}

bool holds_work(const git::GitPreservationImage& image) { return image.staged || image.unstaged || image.untracked; }

Result<bool> otherwise_clean(const StepContext& c, const GitRootManagedForm& form) {
    return !holds_work(QVT_TRY(normalized_image(c, form)));
}

// With a guard, work may be present but must be exactly the work the guard was taken from. The
// hash is taken against the base form even on the target side, because
// `prepare_root_preservation_stash` uses that form. Without a guard no work may be present beyond
// `form`.
Result<bool> guard_matches(const StepContext& c, const std::optional<std::string>& guard,
                           const GitRootManagedForm& form) {
    if (guard) {
        return QVT_TRY(normalized_image(c, c.spec.forms[0])).preimage_sha256 == *guard;
    }
    return otherwise_clean(c, form);
}

Result<MarkerParentState> parent_state(const StepContext& c, std::string_view staging) {
    // A pinned context must not open "qvt.conf" afresh, or observation and change could concern
    // two different directories.
    if (c.pinned != nullptr) {
        return c.pinned->observe(c.spec.marker_path, staging);
    }
    return PinnedConfig::observe_once(c.fs, c.path, c.spec.marker_path, staging);
}

// The path comes from the index fact, which is there even when the form has no marker. A path that
// is not UTF-8 is a bad request, not mismatching evidence.
Result<std::string> utf8_marker_path(const GitRootManagedForm& form) {
    if (!base::valid_utf8(form.marker_index.path)) {
        return model::fail(ErrorCode::InvalidRequest, "managed index path is not UTF-8");
    }
    return form.marker_index.path;
}

// No marker becomes an empty `ManagedForm`, which the file functions read as "the file must be
// missing".
ManagedForm marker_bytes(const GitRootManagedForm& form) {
    return form.marker ? ManagedForm(form.marker->bytes) : ManagedForm();
}

Result<bool> object_matches(const StepContext& c, RootObject object, const GitRootManagedForm& form,
                            std::string_view staging) {
    switch (object) {
        case RootObject::Marker:
            return observe_relative(c.fs, c.path, marker_bytes(form), QVT_TRY(utf8_marker_path(form)));
        case RootObject::Lock:
            return observe_relative(c.fs, c.path, form.lock.bytes, preservation_lock_path);
        case RootObject::Index:
            // Both managed entries are compared in one call, so the index counts as moved only
            // when marker and lock entries agree.
            return c.git.root_managed_index_matches(c.path, {form.marker_index, form.lock_index});
        case RootObject::Parent: {
            const MarkerParentState state = QVT_TRY(parent_state(c, staging));
            const bool real_parent = state == MarkerParentState::EmptyParent || state == MarkerParentState::MarkerOnly;
            // A real directory suits every form, because whether the marker belongs in it is the
            // `Marker` object's question. No directory at all suits only a form without a marker.
            // `StagedParent` and `Unrecognized` never match.
            return real_parent || (!form.marker && state == MarkerParentState::NoParent);
        }
    }
    return false;
}

Result<bool> full_form_matches(const StepContext& c, const GitRootManagedForm& form) {
    // Whichever step's name is used, the result is the same: a staging directory under this name
    // gives `StagedParent` or `Unrecognized`, one under another name gives `Unrecognized`, and
    // neither matches. A full form therefore requires that no staging directory is left.
    const std::string staging = QVT_TRY(staging_name(c.spec, 0, 2));
    for (const RootObject object : {RootObject::Marker, RootObject::Lock, RootObject::Index, RootObject::Parent}) {
        if (!QVT_TRY(object_matches(c, object, form, staging))) {
            return false;
        }
    }
    return true;
}

// Which end the step's own object is expected at; its neighbours do not depend on it.
enum class Side : std::uint8_t { Before, After };

// Every object of the step's direction is where the step's position says it must be: those
// ordered before the step's object already at `to`, those after it still at `from`, the step's
// own object at `from` or `to` by side.
Result<bool> pattern_matches(const StepContext& c, const GitRootManagedStep& step, Side side,
                             std::optional<RootObject> skipped) {
    const std::string staging = QVT_TRY(staging_name(c.spec, step.from, step.to));
    const auto& order = direction_order(step);
    // The search always succeeds, because both orders contain all four objects.
    const auto own = static_cast<std::size_t>(std::find(order.begin(), order.end(), step.object) - order.begin());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // File steps skip their own object, which `observe_transition` has already judged.
        if (skipped && order[i] == *skipped) {
            continue;
        }
        // For the lock step from 0 to 2 the order is index, lock, parent, marker and `own` is 1.
        // The index must match form 2, parent and marker form 0, and the lock form 2 on the after
        // side or form 0 on the before side.
        const std::uint8_t form = i < own ? step.to : i > own ? step.from : side == Side::After ? step.to : step.from;
        if (!QVT_TRY(object_matches(c, order[i], c.spec.forms[form], staging))) {
            return false;
        }
    }
    return true;
}

StepObservation parent_table(bool from_marker, bool to_marker, MarkerParentState state) {
    using S = MarkerParentState;
    // No marker at either end needs no directory, so an absent or empty one already counts as
    // done.
    if (!from_marker && !to_marker) {
        return state == S::NoParent || state == S::EmptyParent ? StepObservation::After : StepObservation::Ambiguous;
    }
    // Taking a marker away never removes the directory, so nothing is to be done here whether it
    // is absent, empty or still holds the marker. `StagedParent` does not belong to this direction
    // and is ambiguous.
    if (from_marker && !to_marker) {
        return state == S::NoParent || state == S::EmptyParent || state == S::MarkerOnly ? StepObservation::After
                                                                                         : StepObservation::Ambiguous;
    }
    // Only a step that brings a marker in can be `Before`. `StagedParent` is included because
    // `publish` continues from it.
    if (!from_marker) {
        if (state == S::NoParent || state == S::StagedParent) {
            return StepObservation::Before;
        }
        // The directory is there, but its rename may not have been flushed yet. That is why this
        // is `ParentPublished` and not `After`: the caller must run the barrier first.
        return state == S::EmptyParent ? StepObservation::ParentPublished : StepObservation::Ambiguous;
    }
    // With a marker at both ends the directory must already hold it.
    return state == S::MarkerOnly ? StepObservation::After : StepObservation::Ambiguous;
}

Result<StepObservation> observe_parent(const StepContext& c, const GitRootManagedStep& step) {
    const GitRootManagedForm& from = c.spec.forms[step.from];
    const GitRootManagedForm& to = c.spec.forms[step.to];
    // The index and the lock move before the parent towards the handoff form and after it
    // otherwise; the marker always moves after it.
    const GitRootManagedForm& settled = step.to == 2 ? to : from;
    const std::string marker = QVT_TRY(utf8_marker_path(from));
    if (!QVT_TRY(c.git.root_managed_index_matches(c.path, {settled.marker_index, settled.lock_index})) ||
        !QVT_TRY(observe_relative(c.fs, c.path, settled.lock.bytes, preservation_lock_path)) ||
        !QVT_TRY(observe_relative(c.fs, c.path, marker_bytes(from), marker))) {
        return StepObservation::Ambiguous;
    }
    const std::string staging = QVT_TRY(staging_name(c.spec, step.from, step.to));
    return parent_table(from.marker.has_value(), to.marker.has_value(), QVT_TRY(parent_state(c, staging)));
}

Result<StepObservation> observe_file_step(const StepContext& c, const GitRootManagedStep& step) {
    const GitRootManagedForm& from = c.spec.forms[step.from];
    const GitRootManagedForm& to = c.spec.forms[step.to];
    const bool lock = step.object == RootObject::Lock;
    // The marker path is taken from the source form here and in `perform_managed`; both must use
    // the same one, or the check would concern another file than the change.
    const std::string relative = lock ? std::string(preservation_lock_path) : QVT_TRY(utf8_marker_path(from));
    const ManagedForm source = lock ? ManagedForm(from.lock.bytes) : marker_bytes(from);
    const ManagedForm goal = lock ? ManagedForm(to.lock.bytes) : marker_bytes(to);
    const CheckedArtifactState state = QVT_TRY(observe_transition(c.fs, c.path, relative, source, goal));
    // An ambiguous file ends the observation at once, as no position of the other objects could
    // make up for it.
    if (state == CheckedArtifactState::Ambiguous) {
        return StepObservation::Ambiguous;
    }
    // Only `Complete` means the goal was reached. Any other state that is not ambiguous still has
    // work to do and counts as before.
    const bool at_goal = state == CheckedArtifactState::Complete;
    if (!QVT_TRY(pattern_matches(c, step, at_goal ? Side::After : Side::Before, step.object))) {
        return StepObservation::Ambiguous;
    }
    return at_goal ? StepObservation::After : StepObservation::Before;
}

Result<StepObservation> observe_index_step(const StepContext& c, const GitRootManagedStep& step) {
    // The after side is tried first, so if both forms have equal index entries and the rest fits,
    // the step is done and nothing is written.
    if (QVT_TRY(pattern_matches(c, step, Side::After, std::nullopt))) {
        return StepObservation::After;
    }
    const GitRootManagedForm& from = c.spec.forms[step.from];
    const GitRootManagedForm& to = c.spec.forms[step.to];
    // Before requires that the index matches the old entries and does not match the new ones. If
    // it matches both, the after pattern has already failed because of another object, and
    // rewriting the index would not help.
    if (QVT_TRY(c.git.root_managed_index_matches(c.path, {from.marker_index, from.lock_index})) &&
        !QVT_TRY(c.git.root_managed_index_matches(c.path, {to.marker_index, to.lock_index})) &&
        QVT_TRY(pattern_matches(c, step, Side::Before, std::nullopt))) {
        return StepObservation::Before;
    }
    return StepObservation::Ambiguous;
}

Result<StepObservation> observe_managed_step(const StepContext& c, const GitRootManagedStep& step,
                                    const std::optional<std::string>& guard) {
    // Comes ahead of everything else because the forms are indexed by the step's numbers from here
    // on.
    QVT_TRY(check_step_forms(step));
    // The flag picks commit and clean form together. A step from 1 to 2 expects the target commit
    // and form 1; a step from 0 to 2 expects the base commit and form 0.
    const bool reset_side = on_reset_restore_side(step);
    const std::string& commit = reset_side ? c.spec.target_commit : c.spec.base_commit;
    const GitRootManagedForm& clean = c.spec.forms[reset_side ? 1 : 0];
    // These conditions hold before and after every managed step, so they are tested before the
    // step's own object. The first failure ends the test, and a read error is passed on instead of
    // becoming `Ambiguous`.
    if (!QVT_TRY(repository_clean(c)) || !QVT_TRY(exact_head(c, commit)) || !QVT_TRY(boundary_matches(c)) ||
        !QVT_TRY(guard_matches(c, guard, clean))) {
        return StepObservation::Ambiguous;
    }
    switch (step.object) {
        case RootObject::Parent:
            return observe_parent(c, step);
        case RootObject::Lock:
        case RootObject::Marker:
            return observe_file_step(c, step);
        case RootObject::Index:
            return observe_index_step(c, step);
    }
    return StepObservation::Ambiguous;
}

Result<StepObservation> observe_create_stash(const StepContext& c, const GitRootCreateStash& step,
                                         const std::optional<std::string>& guard) {
    // The guard identifies both the work to be stashed and the stash made from it, so without one
    // neither side can be recognized.
    if (!guard) {
        return model::fail(ErrorCode::InvalidRequest, "CreateStash requires a normalized-preimage guard");
    }
    const GitRootManagedForm& base = c.spec.forms[0];
    // The managed files must be back in the base form before the stash is made, and making it must
    // not alter them, so this holds on both sides.
    if (!QVT_TRY(repository_clean(c)) || !QVT_TRY(exact_head(c, c.spec.base_commit)) ||
        !QVT_TRY(boundary_matches(c)) || !QVT_TRY(full_form_matches(c, base))) {
        return StepObservation::Ambiguous;
    }
    const auto stashes = QVT_TRY(c.git.preservation_stashes(c.path, step.stash));
    if (stashes.empty()) {
        // With no stash yet, the work must still hash to the guard. If it has changed since the
        // preparation, stashing would keep something else, so the step is ambiguous.
        return QVT_TRY(normalized_image(c, base)).preimage_sha256 == *guard ? StepObservation::Before
                                                                              : StepObservation::Ambiguous;
    }
    // A single stash on the base commit with the guard's hash is this step's own. Several stashes
    // or one with other contents are ambiguous, even if one of them would fit.
    if (stashes.size() == 1 && stashes.front().head_commit == c.spec.base_commit &&
        stashes.front().preimage_sha256 == *guard) {
        // A matching stash while the tree still holds work is neither side, so it is not taken for
        // a finished step.
        return QVT_TRY(otherwise_clean(c, base)) ? StepObservation::After : StepObservation::Ambiguous;
    }
    return StepObservation::Ambiguous;
}

Result<StepObservation> observe_reset_branch(const StepContext& c, const std::optional<std::string>& guard) {
    // A branch reset takes no guard: the tree must hold no work on either side, so there is
    // nothing to hash. A guard passed anyway makes the step ambiguous.
    if (guard || !QVT_TRY(repository_clean(c)) || !QVT_TRY(boundary_matches(c))) {
        return StepObservation::Ambiguous;
    }
    const GitRootManagedForm& target = c.spec.forms[1];
    // Head, managed files and remaining tree must all be on the target side. A branch that has
    // moved while the files have not fits neither this test nor the next and ends as ambiguous.
    if (QVT_TRY(exact_head(c, c.spec.target_commit)) && QVT_TRY(full_form_matches(c, target)) &&
        QVT_TRY(otherwise_clean(c, target))) {
        return StepObservation::After;
    }
    const GitRootManagedForm& base = c.spec.forms[0];
    if (QVT_TRY(exact_head(c, c.spec.base_commit)) && QVT_TRY(full_form_matches(c, base)) &&
        QVT_TRY(otherwise_clean(c, base))) {
        return StepObservation::Before;
    }
    return StepObservation::Ambiguous;
}

Result<StepObservation> observe_step(const StepContext& c, const GitRootPreservationStep& step,
                                 const std::optional<std::string>& guard) {
    // Runs on every observation, so the check after a change validates the specification again as
    // well.
    QVT_TRY(c.git.validate_root_preservation_spec(c.path, c.spec));
    if (const auto* managed = std::get_if<GitRootManagedStep>(&step)) {
        return observe_managed_step(c, *managed, guard);
    }
    if (const auto* stash = std::get_if<GitRootCreateStash>(&step)) {
        return observe_create_stash(c, *stash, guard);
    }
    // The two `get_if` tests above leave the branch reset as the only other step. A further step
    // kind would end up here too unless it gets its own test.
    return observe_reset_branch(c, guard);
}

// To be called only after an observation that answered before; that observation has also checked
// that the form numbers are in range.
Result<GitCheckedPreservationMutation> perform_managed(const StepContext& c, const git::GitPreservation& preservation,
                                                       const GitRootManagedStep& step) {
    const GitRootManagedForm& from = c.spec.forms[step.from];
    const GitRootManagedForm& to = c.spec.forms[step.to];
    switch (step.object) {
        case RootObject::Lock:
            // The old bytes go along with the new ones, so the replacement still insists on the
            // source form although it was observed a moment ago.
            QVT_TRY(replace_relative(c.fs, c.path, preservation_lock_path, from.lock.bytes, to.lock.bytes));
            break;
        case RootObject::Marker: {
            const std::string marker = QVT_TRY(utf8_marker_path(from));
            QVT_TRY(replace_relative(c.fs, c.path, marker, marker_bytes(from), marker_bytes(to)));
            break;
        }
        case RootObject::Index:
            QVT_TRY(preservation.rewrite_root_managed_index_checked(c.path, {to.marker_index, to.lock_index}));
            break;
        case RootObject::Parent: {
            const std::string staging = QVT_TRY(staging_name(c.spec, step.from, step.to));
            // `pinned` is set because `execute_root_preservation_step_checked` opens it for every
            // parent step. The staging name is derived exactly as in `observe_parent`, so a
            // directory seen there as staged is the one continued here.
            QVT_TRY(c.pinned->publish(staging));
            break;
        }
    }
    return GitRootStepApplied{};
}

// The root's index and its stash change through the preservation role, its branch through the
// merge execution role.
Result<GitCheckedPreservationMutation> perform_step(const StepContext& c, const git::GitPreservation& preservation,
                                                    const git::GitMergeExecution& merge,
                                                    const GitRootPreservationStep& step) {
    if (const auto* managed = std::get_if<GitRootManagedStep>(&step)) {
        return perform_managed(c, preservation, *managed);
    }
    if (const auto* stash = std::get_if<GitRootCreateStash>(&step)) {
        // The signing time comes from the context, not from a clock read here.
        const git::GitPreservationInputs inputs{stash->stash, true, c.signed_at_ms};
        return GitRootStepStashed{QVT_TRY(preservation.stash_for_merge_preservation(c.path, inputs))};
    }
    // Both ends are passed: the base commit the branch must be on and the target commit it goes
    // to.
    return GitRootStepBranchReset{QVT_TRY(
        merge.set_branch_target_checked(c.path, c.spec.branch, c.spec.base_commit, c.spec.target_commit,
                                        c.signed_at_ms))};
}

bool is_parent_step(const GitRootPreservationStep& step) {
    // `get_if` gives null for a stash or branch step, so the object is read only for managed
    // steps.
    const auto* managed = std::get_if<GitRootManagedStep>(&step);
    return managed != nullptr && managed->object == RootObject::Parent;
}

}  // namespace

Result<git::GitPreservationImage> prepare_root_preservation_stash(const filesystem::FileSystem& fs,
                                                                  const git::GitReader& git,
                                                                  const std::string& path,
                                                                  const GitRootPreservationSpec& spec) {
    QVT_TRY(git.validate_root_preservation_spec(path, spec));
    const StepContext c{fs, git, path, spec};
    // The handoff form must be complete here, with index, lock, marker and parent in form 2 and no
    // staging directory left.
    if (!QVT_TRY(exact_head(c, spec.base_commit)) || !QVT_TRY(repository_clean(c)) ||
        !QVT_TRY(full_form_matches(c, spec.forms[2])) || !QVT_TRY(boundary_matches(c))) {
        return preservation_evidence_error("root preservation preparation requires the exact durable handoff");
    }
    // Checked against the handoff form but taken against the base form, like every guard
    // comparison. The image's `preimage_sha256` can therefore be passed as guard to the later
    // steps.
    return normalized_image(c, spec.forms[0]);
}

Result<GitRootStepObservation> observe_root_preservation_step(const filesystem::FileSystem& fs,
                                                              const git::GitReader& git, const std::string& path,
                                                              const GitRootPreservationSpec& spec,
                                                              const GitRootPreservationStep& step,
                                                              const std::optional<std::string>& guard) {
    // No handle is pinned, so each parent observation opens "qvt.conf" afresh and the answer holds
    // only for that moment.
    return observe_step({fs, git, path, spec}, step, guard);
}

Result<GitCheckedPreservationMutation> execute_root_preservation_step_checked(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitPreservation& preservation,
    const git::GitMergeExecution& merge, const std::string& path, const GitRootPreservationSpec& spec,
    const GitRootPreservationStep& step, const std::optional<std::string>& guard, std::int64_t signed_at_ms) {
    // A parent step pins "qvt.conf" once, so that a directory replaced between the observation
    // and the publication is noticed rather than followed.
    std::optional<PinnedConfig> pinned;
    // Opened before the first observation and kept until the last, so all of them and the
    // publication concern one directory. If "qvt.conf" cannot be opened, the step fails before
    // anything is changed.
    if (is_parent_step(step)) {
        pinned.emplace(QVT_TRY(PinnedConfig::open(fs, path)));
    }
    // The pointer leads into the local optional, which outlives the context. Resetting or
    // refilling `pinned` later on would leave it dangling or pointing to another handle.
    const StepContext c{fs, git, path, spec, pinned ? &*pinned : nullptr, signed_at_ms};
    switch (QVT_TRY(observe_step(c, step, guard))) {
        case StepObservation::Ambiguous:
            return preservation_evidence_error("root preservation step has ambiguous physical evidence");
        // Where a repeated call ends after a run that made the change but stopped before reporting
        // it. The result carries no stash or branch details, since none were produced here.
        case StepObservation::After:
            return GitRootStepAlreadyAfter{};
        case StepObservation::ParentPublished:
            // Only `observe_parent` answers `ParentPublished`, so a missing handle means step and
            // observation disagree. The test also protects the dereference below.
            if (!pinned) {
                return preservation_evidence_error("non-parent step requested a durability barrier");
            }
            // An earlier run may have renamed the directory and stopped before the flush. After
            // the flush the step is observed again, because only an unchanged `ParentPublished`
            // shows that the flushed directory is still the goal.
            QVT_TRY(pinned->barrier());
            if (QVT_TRY(observe_step(c, step, guard)) != StepObservation::ParentPublished) {
                return preservation_evidence_error("marker-parent barrier lost its exact goal");
            }
            return GitRootStepAlreadyAfter{};
        case StepObservation::Before:
            break;
    }
    const GitCheckedPreservationMutation result = QVT_TRY(perform_step(c, preservation, merge, step));
    // A parent step that had something to do has just created an empty "markers" whose marker is
    // still to come, so success looks like `ParentPublished` there. `publish` has already flushed
    // "qvt.conf", so no barrier follows.
    const StepObservation expected = is_parent_step(step) ? StepObservation::ParentPublished : StepObservation::After;
    // The whole observation is repeated, with head, boundary and guard, so a change that hit its
    // object but disturbed something else fails too. Nothing is rolled back on failure; the next
    // call judges whatever is then on disk.
    if (QVT_TRY(observe_step(c, step, guard)) != expected) {
        return preservation_evidence_error("root preservation mutation failed exact post-verification");
    }
    return result;
}

}  // namespace qvt::checked::root
