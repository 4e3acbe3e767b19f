/*
 * Takes one member repository through its journalled preservation phases on a real Git checkout
 * and checks what each observation reports. A pending row in the record names the action and its
 * phase; observing compares that row with the live repository and gives not started, completed,
 * ambiguous or an error. The tests do the Git work themselves between observations, so a phase can
 * be seen before and after it happens. A completed fact goes through the reducer, whose record
 * replaces the old one and so moves the row on or clears it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cpp/merge/integration/preserving_workspace.hpp"
#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/preservation_intents.hpp"
#include "merge/integration/preservation_phase.hpp"
#include "merge/lifecycle/reduce.hpp"

namespace qvt::merge::integration::preserve_phase {
namespace {

using test::preserving::kMemB;
using test::preserving::Preserving;
using Action = v1::PendingPreservationActionV1;
using authority::ExactObservationFact;
using authority::PreservationCursorPosition;
using authority::PreservationObservation;
using SP = v1::PreservationStashPhaseV1;
using RP = v1::PreservationRefResetPhaseV1;

// The three answers of step(). Ambiguous also stands in for an observation that returned an error,
// but step() has then already recorded a test failure.
enum class Seen { NotStarted, Completed, Ambiguous };

// mem_b with a commit of the user's on top of the merge result and an uncommitted edit, walked
// through its preservation one journalled phase at a time: each fact observed on the live
// repository, each completed fact applied by the reducer to the record it was observed on.
struct Walk : Preserving {
    // Id of the user's commit on libs/b: the backup ref has to point at it, and the reset moves
    // the branch away from it.
    std::string user;
    // Lease on the workspace root, held for the whole walk because preparing a transition takes
    // it.
    test::RootLease lease;

    Walk() : lease(ws.root()) {
        std::filesystem::create_directories(ws.root() / ".qvt/stash/bundles");
        // The commit comes before the edit, so mine.txt is in history while the change to
        // merged.txt stays uncommitted. The backup ref covers the first and the stash the second.
        user = ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
        ws.write("libs/b", "merged.txt", "edited on top\n");
    }
    // Plans again from the live repository on each call, so it must run while the repository is
    // still in a state the planner accepts. EXPECT does not stop the caller, hence the default
    // plan when there is none to return.
    [[nodiscard]] V1PreservationOwnerPlan plan() const {
        const auto plans = owners();
        EXPECT_TRUE(plans && plans->size() == 1) << (plans ? "" : plans.error().message());
        return plans && !plans->empty() ? plans->front() : V1PreservationOwnerPlan{};
    }
    // Derives the cursor position from the pending row, so the two cannot disagree. A row must be
    // pending, since the optional is dereferenced unchecked; a row that is neither a stash nor a
    // reset counts as a backup ref.
    [[nodiscard]] PreservationCursorPosition position() const {
        const Action& row = *record.pending_preservation;
        if (const auto* stash = std::get_if<Action::Stash>(&row.value)) {
            return PreservationCursorPosition::stash(stash->phase);
        }
        if (const auto* reset = std::get_if<Action::ResetAttachedRef>(&row.value)) {
            return PreservationCursorPosition::reset(reset->phase);
        }
        return PreservationCursorPosition::backup_ref();
    }
    [[nodiscard]] authority::StoredV1Record snapshot() const { return test::snapshot_of(record, ws.root()); }
    // Planning may fail, and that error is passed on as the result. The prefix is issued for the
    // same snapshot, plan and position as the observation, and is moved into it, so a second
    // observation needs a new one.
    [[nodiscard]] model::Result<ExactObservationFact> observe(const authority::StoredV1Record& s) const {
        const auto plans = owners();
        if (!plans) {
            return std::unexpected(plans.error());
        }
        auto prefix = preserve_cursor::issue_prefix(s, plans->front(), position());
        EXPECT_TRUE(prefix.has_value());
        return observe_pending({&git, &test::native_file_system()}, s, *plans, plans->front(),
                               *record.pending_preservation, std::move(*prefix));
    }
    // Observes the pending row; a completed fact is applied and becomes the record.
    Seen step() {
        // Kept for the whole step: the transition has to be prepared from the very snapshot the
        // fact was observed on.
        const authority::StoredV1Record s = snapshot();
        auto fact = observe(s);
        EXPECT_TRUE(fact.has_value()) << (fact ? "" : fact.error().message());
        if (!fact) {
            return Seen::Ambiguous;
        }
        // Not started returns without touching the record, so the same row can be observed again
        // once the Git work is done.
        if (std::holds_alternative<authority::NotStartedObservation>(fact->value)) {
            return Seen::NotStarted;
        }
        if (!std::holds_alternative<authority::CompletedObservation>(fact->value)) {
            return Seen::Ambiguous;
        }
        apply(s, std::get<PreservationObservation>(std::get<authority::CompletedObservation>(fact->value).value));
        return Seen::Completed;
    }
    // Turns an observation into a reducer transition and adopts the resulting record. A failed
    // ASSERT leaves only this function, so the record then stays as it was while step() still
    // returns Completed.
    void apply(const authority::StoredV1Record& s, const PreservationObservation& observation) {
        const authority::V1Transition transition{
            authority::PreservationTransition{static_cast<authority::PreservationStep>(std::to_underlying(observation.kind)), observation.step}};
        auto next = lifecycle::transition::prepare(lease, s, transition);
        ASSERT_TRUE(next.has_value()) << next.error().message();
        record = next->record;
    }
    // Journals a new action. The intent comes back as a completed fact, and applying it puts the
    // pending row into the record; the Git work itself is still to be done, which is why the next
    // step() reports NotStarted.
    void begin(const std::function<model::Result<ExactObservationFact>(const authority::StoredV1Record&)>& intent) {
        const authority::StoredV1Record s = snapshot();
        auto fact = intent(s);
        ASSERT_TRUE(fact.has_value()) << fact.error().message();
        apply(s, std::get<PreservationObservation>(std::get<authority::CompletedObservation>(fact->value).value));
    }
    // Writes the stash row straight into the record instead of going through an intent. The
    // pre-image hash is taken from the checkout at this moment, so an edit made after this call no
    // longer matches the row.
    void begin_stash() {
        const V1PreservationOwnerPlan p = plan();
        const auto image = git.preservation_image(b(), true);
        ASSERT_TRUE(image.has_value());
        record.pending_preservation = Action{Action::Stash{kMemB, SP::CreateStash, std::nullopt, std::nullopt,
                                                           "qvt:stash_" + record.merge_id + ": merge preservation",
                                                           p.rollback_anchor, image->preimage_sha256, std::nullopt}};
    }
    // Throws when no evidence has been recorded yet. The reference points into the record, which
    // apply() replaces, so it should be read afresh after each step.
    [[nodiscard]] const v1::PreservationEvidence& evidence() const {
        return record.participants.at("mem_b").preservation.at(0);
    }
};

// Follows one pattern for each Git action: observe NotStarted, do the work, observe Completed. The
// order matters, because the stash must take the uncommitted edit before the hard reset would
// discard it.
TEST(PreservationPhase, MemberWalksBackupStashBundleAndReset) {
    Walk w;
    // Backup ref: not started until the ref exists at the user's commit.
    w.begin([&](const auto& s) { return preserve_cursor::backup_intent(s, w.plan()); });
    EXPECT_EQ(w.step(), Seen::NotStarted);
    ASSERT_TRUE(w.git.create_backup_ref(w.b(), w.plan().backup_ref_name, w.user).has_value());
    ASSERT_EQ(w.step(), Seen::Completed);
    // A backup ref has a single phase, so completing it clears the row at once; the commit it
    // saved lives on in the evidence.
    EXPECT_FALSE(w.record.pending_preservation.has_value());
    EXPECT_EQ(w.evidence().backup_commit, w.user);

    // Stash: created from the checkout the row's pre-image names, then recorded, then bundled.
    w.begin_stash();
    EXPECT_EQ(w.step(), Seen::NotStarted);
    // Uses the record's merge id, which is also part of the message in the row, so that the stash
    // can be found again by that id.
    ASSERT_TRUE(w.git.stash_for_merge_preservation(w.b(), {w.record.merge_id, true, 1700000000123}).has_value());
    ASSERT_EQ(w.step(), Seen::Completed);
    const auto native = w.git.preservation_stashes(w.b(), w.record.merge_id);
    ASSERT_TRUE(native && native->size() == 1);
    EXPECT_EQ(w.evidence().stash_object_id, native->front().stash_object_id);
    EXPECT_EQ(w.evidence().stash_id, "stash_" + w.record.merge_id);
    // Completing the creation keeps the row and moves its phase on: CreateStash becomes
    // WriteBundle, then Complete, and one more step clears it.
    EXPECT_EQ(std::get<Action::Stash>(w.record.pending_preservation->value).phase, SP::WriteBundle);
    EXPECT_EQ(w.step(), Seen::NotStarted);
    // Runs on the record that already carries the stash evidence from the step before.
    ASSERT_TRUE(checked_bundle::v1_write_bundle_checked(test::native_file_system(), w.ws.root(), w.git, w.record,
                                                        *w.owners(), kMemB));
    ASSERT_EQ(w.step(), Seen::Completed);
    EXPECT_EQ(std::get<Action::Stash>(w.record.pending_preservation->value).phase, SP::Complete);
    // Complete needs no Git work of its own: observing it finishes the row.
    ASSERT_EQ(w.step(), Seen::Completed);
    EXPECT_FALSE(w.record.pending_preservation.has_value());

    // Reset: the branch goes back to the merge result; the user's commit stays on the backup ref.
    w.begin([&](const auto& s) { return preserve_cursor::reset_intent(s, w.plan()); });
    EXPECT_EQ(w.step(), Seen::NotStarted);
    w.ws.git("libs/b", {"reset", "-q", "--hard", w.result});
    ASSERT_EQ(w.step(), Seen::Completed);
    EXPECT_EQ(std::get<Action::ResetAttachedRef>(w.record.pending_preservation->value).phase, RP::Complete);
    ASSERT_EQ(w.step(), Seen::Completed);
    EXPECT_FALSE(w.record.pending_preservation.has_value());
    EXPECT_EQ(w.evidence().reset_commit, w.result);
    // The branch really moved, so the evidence names a reset commit and no no-op commit.
    EXPECT_FALSE(w.evidence().noop_commit.has_value());
    EXPECT_EQ(w.evidence().backup_commit, w.user);
}

// Separates two outcomes: a ref at the wrong commit is a readable but ambiguous state, while a
// moved HEAD breaks what the row relies on and comes back as an error.
TEST(PreservationPhase, BackupRefElsewhereIsAmbiguousAndMovedHeadIsRefused) {
    Walk w;
    w.begin([&](const auto& s) { return preserve_cursor::backup_intent(s, w.plan()); });
    const std::string ref = w.plan().backup_ref_name;
    {
        // Planned before the ref appeared elsewhere (planning itself refuses such a ref).
        const auto plans = w.owners();
        ASSERT_TRUE(plans.has_value());
        w.ws.git("libs/b", {"update-ref", ref, w.result});
        const auto s = w.snapshot();
        auto prefix = preserve_cursor::issue_prefix(s, plans->front(), PreservationCursorPosition::backup_ref());
        ASSERT_TRUE(prefix.has_value());
        // Called directly because observe() would plan again and fail on the misplaced ref before
        // reaching the observation.
        const auto fact = observe_pending({&w.git, &test::native_file_system()}, s, *plans, plans->front(),
                                          *w.record.pending_preservation, std::move(*prefix));
        ASSERT_TRUE(fact.has_value()) << fact.error().message();
        EXPECT_TRUE(std::holds_alternative<ExactObservationFact::PreservationAmbiguous>(fact->value));
    }

    // With the ref gone, observe() can plan again. Stashing the edit keeps it out of the new
    // commit, which moves HEAD off the commit the row recorded.
    w.ws.git("libs/b", {"update-ref", "-d", ref});
    w.ws.git("libs/b", {"stash", "-q"});
    w.ws.commit("libs/b", "later.txt", "later\n", "a commit after the row was journalled");
    const auto s = w.snapshot();
    // HEAD moved past the commit the row keeps, before any ref was made.
    const auto refused = w.observe(s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(refused.error().message(),
              "member 'mem_b' at 'libs/b': persisted backup-ref action no longer has its recorded attached HEAD");
}

// Each block builds its own Walk and finishes the backup first, so the blocks share no repository
// or record.
TEST(PreservationPhase, StashCreationStatesFromTheLiveCheckout) {
    {
        // A stash made, then new work: neither before nor after the creation.
        Walk w;
        w.begin([&](const auto& s) { return preserve_cursor::backup_intent(s, w.plan()); });
        ASSERT_TRUE(w.git.create_backup_ref(w.b(), w.plan().backup_ref_name, w.user).has_value());
        ASSERT_EQ(w.step(), Seen::Completed);
        w.begin_stash();
        ASSERT_TRUE(w.git.stash_for_merge_preservation(w.b(), {w.record.merge_id, true, 1700000000123}).has_value());
        // The stash exists, but the new file means the checkout is not the one that creating the
        // stash left behind.
        w.ws.write("libs/b", "fresh.txt", "work after the stash\n");
        EXPECT_EQ(w.step(), Seen::Ambiguous);
    }
    {
        // No stash yet, but the checkout changed since the row recorded its pre-image.
        Walk w;
        w.begin([&](const auto& s) { return preserve_cursor::backup_intent(s, w.plan()); });
        ASSERT_TRUE(w.git.create_backup_ref(w.b(), w.plan().backup_ref_name, w.user).has_value());
        ASSERT_EQ(w.step(), Seen::Completed);
        w.begin_stash();
        // With no stash to explain the difference, the changed text makes the pre-image hash fail,
        // and the answer is an error rather than Ambiguous.
        w.ws.write("libs/b", "merged.txt", "edited again\n");
        const auto refused = w.observe(w.snapshot());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(),
                  "member 'mem_b' at 'libs/b': persisted stash action no longer has its recorded HEAD and preimage");
    }
    {
        // A member's row at a root-only phase.
        Walk w;
        w.begin([&](const auto& s) { return preserve_cursor::backup_intent(s, w.plan()); });
        ASSERT_TRUE(w.git.create_backup_ref(w.b(), w.plan().backup_ref_name, w.user).has_value());
        ASSERT_EQ(w.step(), Seen::Completed);
        w.begin_stash();
        // Only the phase is overwritten; the rest of the row still fits the checkout, so the
        // refusal comes from the phase not being allowed for a member.
        std::get<Action::Stash>(w.record.pending_preservation->value).phase = SP::NormalizeLock;
        const auto refused = w.observe(w.snapshot());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "member 'mem_b' at 'libs/b': non-root stash carries a root-only phase");
    }
}

// Calls stash_evidence directly with a row and a plan, so no backup ref or cursor prefix is
// needed. It goes from no stash, to one that does not fit the row, to one that does.
TEST(PreservationPhase, StashEvidenceNeedsExactlyOneMatchingStash) {
    Walk w;
    w.begin_stash();
    const Action row = *w.record.pending_preservation;
    const V1PreservationOwnerPlan plan = w.plan();
    const auto none = stash_evidence(w.git, w.record, plan, row);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(),
              "member 'mem_b' at 'libs/b': completed stash has missing or duplicate native evidence");
    ASSERT_TRUE(w.git.stash_for_merge_preservation(w.b(), {w.record.merge_id, true, 1700000000123}).has_value());
    Action other = row;
    // The merge id still finds exactly one stash, so the count check passes and the refusal comes
    // from comparing pre-image hashes.
    std::get<Action::Stash>(other.value).preimage_sha256 = std::string(64, '0');
    const auto foreign = stash_evidence(w.git, w.record, plan, other);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().message(), "member 'mem_b' at 'libs/b': completed stash does not match its persisted preimage");
    // The same stash is accepted with the unchanged row, which shows that the refusal above left
    // it usable.
    const auto made = stash_evidence(w.git, w.record, plan, row);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->stash_id, "stash_" + w.record.merge_id);
}

// The reset is judged by the checkout: at the user's commit not started, at the merge result
// completed, anywhere else ambiguous.
TEST(PreservationPhase, ResetStatesFromTheCheckout) {
    Walk w;
    // Drops the uncommitted edit, so there is nothing to stash and the walk can go from the backup
    // straight to the reset.
    w.ws.git("libs/b", {"checkout", "-q", "--", "."});
    w.begin([&](const auto& s) { return preserve_cursor::backup_intent(s, w.plan()); });
    ASSERT_TRUE(w.git.create_backup_ref(w.b(), w.plan().backup_ref_name, w.user).has_value());
    ASSERT_EQ(w.step(), Seen::Completed);
    w.begin([&](const auto& s) { return preserve_cursor::reset_intent(s, w.plan()); });
    EXPECT_EQ(w.step(), Seen::NotStarted);
    // HEAD is still at the user's commit, but a tracked file now differs from it, so the checkout
    // matches neither end of the reset.
    w.ws.write("libs/b", "mine.txt", "changed under the reset\n");
    EXPECT_EQ(w.step(), Seen::Ambiguous);
}

}  // namespace
}  // namespace qvt::merge::integration::preserve_phase
