/*
 * Walks the preservation cursor over a Git workspace and checks which step it answers for a given
 * record and repository state. The cursor answers nothing when preservation is exhausted, a
 * not-started row to carry out, or a completed fact for the reducer. Carrying out a row changes
 * the repository and applying a fact changes the record, so each round takes a new snapshot and
 * asks again. One test repeats that loop by hand to look at the action each fact is bound to, and
 * the last one hands the cursor and two of its helpers states that contradict each other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cpp/merge/integration/preserving_workspace.hpp"
#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/preservation_cursor.hpp"
#include "merge/lifecycle/reduce.hpp"
#include "records/stash/bundle.hpp"

namespace qvt::merge::integration::preserve_cursor {
namespace {

using test::preserving::kMemB;
using test::preserving::Preserving;
using Action = v1::PendingPreservationActionV1;
using authority::PreservationObservation;
using Kind = PreservationObservation::Kind;

// Drives the cursor the way the lifecycle does: each completed fact is applied by the reducer,
// each not-started row is carried out on the repository, until preservation is exhausted.
struct Driver : Preserving {
    // Initialised from ws.root(), which the base class has set up before any member here is built.
    // The reducer takes this lease with each transition.
    test::RootLease lease;
    // Kinds of the completed facts in the order they were answered. Carried-out rows are not
    // listed, so an action shows up here through the fact that later observes its result.
    std::vector<Kind> steps;

    Driver() : lease(ws.root()) { std::filesystem::create_directories(ws.root() / ".qvt/stash/bundles"); }
    [[nodiscard]] PhaseServices services() const { return {&git, &test::native_file_system()}; }
    // Reflects the record as it stands at the call. Once record is replaced, a snapshot taken
    // earlier belongs to the old state and a new one is needed.
    [[nodiscard]] authority::StoredV1Record snapshot() const { return test::snapshot_of(record, ws.root()); }

    // Carries out one row in Git or on disk and leaves record alone, so the next observation has
    // to find the result by itself. A failed ASSERT_TRUE returns from this helper but not from its
    // caller, whose loop goes on.
    void execute(const Action& row) {
        if (const auto* backup = std::get_if<Action::BackupRef>(&row.value)) {
            ASSERT_TRUE(git.create_backup_ref(b(), backup->name, backup->target_commit).has_value());
        } else if (const auto* stash = std::get_if<Action::Stash>(&row.value)) {
            if (stash->phase == v1::PreservationStashPhaseV1::CreateStash) {
                ASSERT_TRUE(git.stash_for_merge_preservation(b(), {record.merge_id, true, 1700000000123}).has_value());
            } else {
                // Any phase but CreateStash lands here; for a member, the phase after CreateStash
                // is WriteBundle. The owners are found anew, because the repository has changed
                // since the stash was made.
                const auto plans = owners();
                ASSERT_TRUE(plans.has_value());
                ASSERT_TRUE(checked_bundle::v1_write_bundle_checked(test::native_file_system(), ws.root(), git, record,
                                                                    *plans, stash->owner));
            }
        } else {
            // std::get throws if the row holds yet another kind of action, so a new kind cannot
            // pass unnoticed.
            const auto& reset = std::get<Action::ResetAttachedRef>(row.value);
            // One hard reset moves branch, index and tracked files together. The edits it would
            // overwrite are in the stash by then, since the stash steps come before the reset.
            ws.git("libs/b", {"reset", "-q", "--hard", reset.restore_commit});
        }
    }
    // Runs to exhaustion; false when the cursor answered anything but a step.
    bool run() {
        // The longest expected walk has nine completed steps, plus the rounds that carry out a row
        // and the final empty answer. Thirty leaves room for that and still ends a cursor that
        // repeats itself.
        for (int guard = 0; guard < 30; ++guard) {
            const authority::StoredV1Record s = snapshot();
            auto answer = observe_cursor(services(), s);
            EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message());
            if (!answer) {
                return false;
            }
            // The answer has two layers: an error is a refusal, while a success holding nothing
            // means that no step is left.
            if (!answer->has_value()) {
                return true;
            }
            auto& fact = **answer;
            if (auto* not_started = std::get_if<authority::NotStartedObservation>(&fact.value)) {
                // The record stays as it was, so the next round observes the same row against the
                // changed repository and should answer a completed fact.
                execute(std::get<authority::NotStartedObservation::Preservation>(not_started->value).row);
                continue;
            }
            // EXPECT_NE records the failure but does not return, so the null check after it keeps
            // the dereference below from being reached.
            auto* done = std::get_if<authority::CompletedObservation>(&fact.value);
            EXPECT_NE(done, nullptr) << "ambiguous at step " << steps.size();
            if (done == nullptr) {
                return false;
            }
            const auto& observation = std::get<PreservationObservation>(done->value);
            steps.push_back(observation.kind);
            // The observation's kind becomes a reducer step through its numeric value, so Kind and
            // PreservationStep must give matching steps the same number. Reordering one enum alone
            // would apply the wrong transition.
            auto next = lifecycle::transition::prepare(
                lease, s,
                authority::V1Transition{authority::PreservationTransition{static_cast<authority::PreservationStep>(std::to_underlying(observation.kind)),
                                                                          observation.step}});
            EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().message());
            if (!next) {
                return false;
            }
            record = next->record;
        }
        ADD_FAILURE() << "the cursor did not exhaust";
        return false;
    }
};

// The user committed on top of the merged member and left an edit: a backup ref keeps the commit,
// a stash and its bundle keep the edit, and the branch goes back to the merge result.
TEST(PreservationCursor, MemberWithCommitsAndEditsIsPreservedInOrder) {
    Driver d;
    const std::string user = d.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
    // One edit to a merged file and one untracked file, so that both the unstaged and the
    // untracked flag of the stash are put to the test.
    d.ws.write("libs/b", "merged.txt", "edited on top\n");
    d.ws.write("libs/b", "new.txt", "untracked\n");
    ASSERT_TRUE(d.run());
    // Each intent journals a row before its action runs. StashPhase comes twice because a member's
    // stash moves from CreateStash to WriteBundle and then past WriteBundle, before
    // StashCompletion closes it.
    EXPECT_EQ(d.steps, (std::vector<Kind>{Kind::BackupRefIntent, Kind::BackupRef, Kind::StashIntent, Kind::StashPhase,
                                          Kind::StashPhase, Kind::StashCompletion, Kind::RefResetIntent,
                                          Kind::RefResetPhase, Kind::RefResetCompletion}));
    EXPECT_FALSE(d.record.pending_preservation.has_value());

    const std::string ref = "refs/qvt/merge/" + d.record.merge_id + "/mem_b/head";
    EXPECT_EQ(d.ws.git("libs/b", {"rev-parse", ref}), user);
    EXPECT_EQ(d.ws.git("libs/b", {"rev-parse", "HEAD"}), d.result);
    // A hard reset leaves untracked files in place, so an empty status also shows that the stash
    // took new.txt away.
    EXPECT_EQ(d.ws.git("libs/b", {"status", "--porcelain", "--untracked-files=all"}), "");
    const auto stashes = d.git.preservation_stashes(d.b(), d.record.merge_id);
    ASSERT_TRUE(stashes && stashes->size() == 1);
    // The stash sits on the user's commit, not on the merge result, which shows it was made before
    // the branch went back.
    EXPECT_EQ(stashes->front().head_commit, user);
    EXPECT_TRUE(stashes->front().unstaged && stashes->front().untracked);

    const v1::PreservationEvidence& evidence = d.record.participants.at("mem_b").preservation.at(0);
    EXPECT_EQ(evidence.backup_ref, ref);
    EXPECT_EQ(evidence.backup_commit, user);
    EXPECT_EQ(evidence.stash_object_id, stashes->front().stash_object_id);
    EXPECT_EQ(evidence.reset_commit, d.result);
    EXPECT_FALSE(evidence.noop_commit.has_value());

    const auto bundle = records::stash::StashBundle::from_yaml(
        test::read_file(d.ws.root() / checked_bundle::bundle_relative("stash_" + d.record.merge_id)));
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    ASSERT_EQ(bundle->members.size(), 1U);
    EXPECT_EQ(bundle->members[0].native_stash_object_id, stashes->front().stash_object_id);

    // Exhausted stays exhausted.
    const auto again = observe_cursor(d.services(), d.snapshot());
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

// Each fact the cursor answers is bound to a physical action the resolver can compare with the
// attempt that ran before it: a step of a journalled row names that row (the action just run),
// a step that opens the journal names the row it opens.
TEST(PreservationCursor, EveryStepIsBoundToTheActionItClassified) {
    Driver d;
    d.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
    d.ws.write("libs/b", "merged.txt", "edited on top\n");
    int journalled = 0;
    for (int guard = 0; guard < 30; ++guard) {
        const authority::StoredV1Record s = d.snapshot();
        auto answer = observe_cursor(d.services(), s);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        if (!answer->has_value()) {
            break;
        }
        auto request = authority::BoundObservationRequest::issue(
            s, authority::V1LifecycleRequest::Preserve,
            authority::ObservationKind{authority::ObservationKind::Kind::PreservationCursor, {}});
        ASSERT_TRUE(request.has_value());
        auto* not_started = std::get_if<authority::NotStartedObservation>(&(*answer)->value);
        // Both rows are copied out now because the answer is moved into the bound observation
        // below and cannot be read after that.
        std::optional<Action> opened;
        std::optional<Action> to_run;
        if (not_started != nullptr) {
            to_run = std::get<authority::NotStartedObservation::Preservation>(not_started->value).row;
        } else {
            const auto& observation =
                std::get<PreservationObservation>(std::get<authority::CompletedObservation>((*answer)->value).value);
            if (const auto* next = observation.next_pending(); next != nullptr) {
                opened = *next;
            }
        }
        auto bound = authority::BoundExactObservation::issue(s, *request, std::move(**answer));
        ASSERT_TRUE(bound.has_value());
        const std::optional<authority::PhysicalActionKind>& physical = bound->key().physical;
        // A journalled row takes precedence over the row a step opens. When a stash moves from
        // CreateStash to WriteBundle, the key must still name the CreateStash row, since that is
        // the action that just ran.
        if (d.record.pending_preservation) {
            // Not-started and completed rounds both count: a backup row alone gives two, one
            // before its ref is made and one after.
            ++journalled;
            ASSERT_TRUE(physical.has_value());
            EXPECT_EQ(*physical, authority::PhysicalActionKind::of_preservation(*d.record.pending_preservation));
        } else if (opened) {
            ASSERT_TRUE(physical.has_value());
            EXPECT_EQ(*physical, authority::PhysicalActionKind::of_preservation(*opened));
        }
        if (to_run) {
            d.execute(*to_run);
            continue;
        }
        // The first answer was moved away, so the cursor is asked again. Neither the snapshot nor
        // the repository has changed since, so it has to come to the same step.
        auto again = observe_cursor(d.services(), s);
        ASSERT_TRUE(again && again->has_value());
        const auto& observation =
            std::get<PreservationObservation>(std::get<authority::CompletedObservation>((**again).value).value);
        auto next = lifecycle::transition::prepare(
            d.lease, s,
            authority::V1Transition{authority::PreservationTransition{static_cast<authority::PreservationStep>(std::to_underlying(observation.kind)),
                                                                      observation.step}});
        ASSERT_TRUE(next.has_value()) << next.error().message();
        d.record = next->record;
    }
    EXPECT_FALSE(d.record.pending_preservation.has_value());
    // The stash's create and write_bundle phases and the reset's phases were judged on a journalled row.
    EXPECT_GE(journalled, 4);
}

// Nothing of the user's on top: only the two no-op marks are recorded, nothing is made in Git.
TEST(PreservationCursor, OwnerWithoutWorkRecordsOnlyNoops) {
    Driver d;
    ASSERT_TRUE(d.run());
    // The artifact mark comes before the reset mark, and both name the merge result, where the
    // owner already stands.
    EXPECT_EQ(d.steps, (std::vector<Kind>{Kind::ArtifactNoop, Kind::ResetNoop}));
    const v1::PreservationEvidence& evidence = d.record.participants.at("mem_b").preservation.at(0);
    EXPECT_EQ(evidence.noop_commit, d.result);
    EXPECT_EQ(evidence.reset_commit, d.result);
    EXPECT_FALSE(evidence.backup_ref.has_value());
    EXPECT_EQ(d.ws.git("libs/b", {"for-each-ref", "refs/qvt"}), "");
    EXPECT_FALSE(std::filesystem::exists(d.ws.root() / checked_bundle::bundle_relative("stash_" + d.record.merge_id)));
}

// Each block has its own workspace, so one contradiction cannot hide another, and the full message
// is compared to tell which check refused.
TEST(PreservationCursor, RefusesADurablePrefixThatIsNotExact) {
    {
        // No owners at all, but a bundle file.
        Driver d;
        // With mem_b up to date no owner is left. An empty owner set needs no bundle, so the stray
        // file makes this a refusal instead of plain exhaustion.
        test::set_row_state(d.record, "mem_b", v1::ParticipantState::UpToDate);
        test::write_file(d.ws.root() / checked_bundle::bundle_relative("stash_" + d.record.merge_id), "stray\n");
        const auto refused = observe_cursor(d.services(), d.snapshot());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "preservation bundle exists for an empty owner set");
    }
    {
        // A backup row journalled again for an owner whose backup is already recorded.
        Driver d;
        const std::string user = d.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
        const std::string ref = "refs/qvt/merge/" + d.record.merge_id + "/mem_b/head";
        // The ref is made in Git to agree with the evidence. Without it the owner lookup would
        // have its own reason to refuse, and the repeated backup row would not be what is tested.
        d.ws.git("libs/b", {"update-ref", ref, user});
        v1::PreservationEvidence evidence;
        evidence.backup_ref = ref;
        evidence.backup_commit = user;
        d.record.participants.at("mem_b").preservation = {evidence};
        const Action row{Action::BackupRef{kMemB, ref, user}};
        const auto refused = execution_prefix_is_exact(d.services(), d.snapshot(), row);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "member 'mem_b' at 'libs/b': pending backup follows durable backup evidence");
    }
    {
        // A clean owner never begins a stash.
        Driver d;
        const auto plans = d.owners();
        ASSERT_TRUE(plans.has_value());
        // Called directly, because the cursor itself answers a clean owner with no-op marks and
        // would not get to a stash intent.
        const auto refused = stash_intent(d.services(), d.snapshot(), plans->front());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "member 'mem_b' at 'libs/b': clean owner cannot begin a preservation stash");
    }
}

}  // namespace
}  // namespace qvt::merge::integration::preserve_cursor
