/*
 * Checks how the owners with work to preserve are found from the merge record and the live
 * repositories, and when that lookup refuses. Preserving sets up a workspace whose merged member
 * mem_b is the owner; a test then disturbs Git, the record or both, and asks again. Evidence,
 * pending action and repository have to agree, so many tests change one of the three and expect
 * the refusal that belongs to it. Where the user's own Git work is the cause, the commands quoted
 * in the refusal are run and the owners must then be found. The last two tests cover the stash
 * comparison and the store of repository reads by themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpp/merge/integration/preserving_workspace.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/preservation_owners.hpp"
#include "support/forwarding_git.hpp"
#include "support/quoted_commands.hpp"

namespace qvt::merge::integration::preserve {
namespace {

using PS = v1::ParticipantState;
using Action = v1::PendingPreservationActionV1;
using test::preserving::kMemB;
using test::preserving::Preserving;

// Compares the whole message, so a refusal that goes on with a way back would fail here. The
// member is expected twice, in the text and in the error's own fields. The ASSERT leaves this
// helper only, and context tells which of the caller's cases failed.
void expect_refusal(const model::Result<std::vector<V1PreservationOwnerPlan>>& result, std::string_view message,
                    const std::string& context) {
    ASSERT_FALSE(result.has_value()) << context;
    EXPECT_EQ(result.error().code(), model::ErrorCode::PreservationEvidenceMismatch) << context;
    EXPECT_EQ(result.error().message(), "member 'mem_b' at 'libs/b': " + std::string(message)) << context;
    EXPECT_EQ(result.error().member_id(), "mem_b") << context;
    EXPECT_EQ(result.error().member_path(), "libs/b") << context;
}

// The user committed on top of the merge result: HEAD is the anchor and descends from the result.
TEST(PreservationOwners, MemberWithWorkOnTopIsTheOnlyOwner) {
    Preserving p;
    const std::string user = p.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
    const auto plans = p.owners();
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    ASSERT_EQ(plans->size(), 1U);
    const V1PreservationOwnerPlan& plan = plans->front();
    EXPECT_EQ(plan.owner_id, "mem_b");
    EXPECT_EQ(plan.owner, kMemB);
    EXPECT_EQ(plan.repository_path, p.b());
    EXPECT_EQ(plan.member_path, "libs/b");
    EXPECT_EQ(plan.branch, "main");
    // The protected commit is the merge result, to which the branch is to return. The user's
    // commit on top is both the live head and the anchor, because no backup is recorded yet.
    EXPECT_EQ(plan.protected_commit, p.result);
    EXPECT_EQ(plan.head_commit, user);
    EXPECT_EQ(plan.rollback_anchor, user);
    EXPECT_EQ(plan.backup_ref_name, "refs/qvt/merge/" + p.record.merge_id + "/mem_b/head");
    // There is no publication handoff in this record, and a member's plan has none to carry.
    EXPECT_FALSE(plan.root_publication_handoff.has_value());
}

// After the reset the owner is back at its protected commit; the recorded backup commit stays
// the anchor, and the backup ref must be exactly there.
TEST(PreservationOwners, RecordedBackupIsTheAnchorAfterTheReset) {
    Preserving p;
    const std::string user = p.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
    const std::string ref = "refs/qvt/merge/" + p.record.merge_id + "/mem_b/head";
    // The ref is made before the reset, so the user's commit stays reachable once the branch has
    // left it.
    p.ws.git("libs/b", {"update-ref", ref, user});
    p.ws.git("libs/b", {"reset", "-q", "--hard", p.result});
    v1::PreservationEvidence evidence;
    evidence.backup_ref = ref;
    evidence.backup_commit = user;
    p.record.participants.at("mem_b").preservation = {evidence};

    const auto plans = p.owners();
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    // Head and anchor now differ: the head is read from the repository, the anchor comes from the
    // recorded backup. Taking the live head as anchor here would lose track of the user's commit.
    EXPECT_EQ(plans->front().head_commit, p.result);
    EXPECT_EQ(plans->front().rollback_anchor, user);

    // The merge result is a commit of this very merge, but not the recorded one, so it is refused
    // just like a missing ref.
    p.ws.git("libs/b", {"update-ref", ref, p.result});
    expect_refusal(p.owners(), "preservation backup ref is missing, foreign, or attached to the wrong commit",
                   "moved backup ref");
    p.ws.git("libs/b", {"update-ref", "-d", ref});
    expect_refusal(p.owners(), "preservation backup ref is missing, foreign, or attached to the wrong commit",
                   "deleted backup ref");
}

// A backup ref made just before a crash is accepted only while its pending action names it.
TEST(PreservationOwners, UnrecordedBackupRefNeedsItsPendingAction) {
    Preserving p;
    const std::string user = p.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
    const std::string ref = "refs/qvt/merge/" + p.record.merge_id + "/mem_b/head";
    p.ws.git("libs/b", {"update-ref", ref, user});
    expect_refusal(p.owners(), "preservation backup ref is missing, foreign, or attached to the wrong commit",
                   "no pending action");

    p.record.pending_preservation = Action{Action::BackupRef{kMemB, ref, user}};
    ASSERT_TRUE(p.owners().has_value());
    // Name and target must both agree. This row has the right ref with the wrong commit, and the
    // next one has the right commit under another name.
    p.record.pending_preservation = Action{Action::BackupRef{kMemB, ref, p.result}};
    expect_refusal(p.owners(), "preservation backup ref is missing, foreign, or attached to the wrong commit",
                   "pending action at another commit");
    p.record.pending_preservation = Action{Action::BackupRef{kMemB, ref + "x", user}};
    expect_refusal(p.owners(), "preservation backup ref is missing, foreign, or attached to the wrong commit",
                   "pending action of another ref");
}

// A native stash of this merge: accepted while its action stands at creation and matches it, or
// once its object id is recorded; refused otherwise.
TEST(PreservationOwners, NativeStashAgreesWithItsActionOrEvidence) {
    Preserving p;
    // The returned evidence describes the stash that now exists in Git. The rows below are built
    // from it, so each differs from the real stash just where a case wants it to.
    const git::GitPreservationStashEvidence stash = p.stash_work();
    const std::string refusal = "native preservation stash is missing, duplicated, or has a foreign identity";
    expect_refusal(p.owners(), refusal, "stash without action or evidence");

    // A row at CreateStash is written before the stash exists and so has no stash id or object id.
    // It has to recognise the stash by message, head commit and pre-image hash.
    Action::Stash action{kMemB,         v1::PreservationStashPhaseV1::CreateStash, std::nullopt, std::nullopt,
                         stash.message, stash.head_commit,                         stash.preimage_sha256, std::nullopt};
    p.record.pending_preservation = Action{action};
    ASSERT_TRUE(p.owners().has_value());

    Action::Stash other_image = action;
    // Message and head commit still agree; the hash of the pre-image alone makes this a foreign
    // stash.
    other_image.preimage_sha256 = std::string(64, '0');
    p.record.pending_preservation = Action{other_image};
    expect_refusal(p.owners(), refusal, "stash of another pre-image");

    // Past CreateStash a pending row is no longer enough, even when it names the right object id.
    // The evidence row must hold that id.
    Action::Stash later = action;
    later.phase = v1::PreservationStashPhaseV1::WriteBundle;
    later.stash_id = "stash_" + p.record.merge_id;
    later.stash_object_id = v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, stash.stash_object_id};
    p.record.pending_preservation = Action{later};
    expect_refusal(p.owners(), refusal, "stash past creation without evidence");

    v1::PreservationEvidence evidence;
    evidence.stash_id = later.stash_id;
    evidence.stash_object_id = stash.stash_object_id;
    // With the id recorded, the stash is accepted both while the WriteBundle row is pending and
    // after that row has been cleared.
    p.record.participants.at("mem_b").preservation = {evidence};
    ASSERT_TRUE(p.owners().has_value());
    p.record.pending_preservation.reset();
    ASSERT_TRUE(p.owners().has_value());

    // The stash in Git is unchanged; now the record names another object, so the two disagree
    // again.
    evidence.stash_object_id = std::string(40, 'e');
    p.record.participants.at("mem_b").preservation = {evidence};
    expect_refusal(p.owners(), refusal, "recorded stash of another id");

    // No stash at all while the action has gone past creation.
    p.record.participants.at("mem_b").preservation.clear();
    p.ws.git("libs/b", {"stash", "drop", "-q"});
    // Before its creation is confirmed, a missing stash is normal: the action may simply not have
    // run yet. The ids are cleared because a row in this phase does not know them.
    later.phase = v1::PreservationStashPhaseV1::CreateStash;
    later.stash_id.reset();
    later.stash_object_id.reset();
    p.record.pending_preservation = Action{later};
    ASSERT_TRUE(p.owners().has_value());
    // The same empty repository is refused one phase later, because a row at WriteBundle claims
    // that the stash was already made.
    later.phase = v1::PreservationStashPhaseV1::WriteBundle;
    later.stash_id = "stash_" + p.record.merge_id;
    later.stash_object_id = v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, stash.stash_object_id};
    p.record.pending_preservation = Action{later};
    expect_refusal(p.owners(), refusal, "stash gone after its creation");
}

// Both cases spoil the record and leave Git alone. Their refusals offer no commands, so
// expect_refusal can compare the text in full.
TEST(PreservationOwners, RefusesOwnersNotExactlyWhereTheMergeLeftThem) {
    struct Case {
        const char* name;
        std::function<void(Preserving&)> disturb;
        std::string message;
    };
    const Case cases[] = {
        {"two evidence rows",
         [](Preserving& p) {
             v1::PreservationEvidence noop;
             noop.noop_commit = p.result;
             // The two rows are identical, yet refused: the number of rows counts, not whether
             // they contradict each other.
             p.record.participants.at("mem_b").preservation = {noop, noop};
         },
         "preservation owner has multiple evidence rows"},
        {"no merge result", [](Preserving& p) { p.record.participants.at("mem_b").resulting_commit.reset(); },
         "owner has no merge result"},
    };
    for (const Case& c : cases) {
        // A new workspace for each case, since disturb changes it for good.
        Preserving p;
        c.disturb(p);
        expect_refusal(p.owners(), c.message, c.name);
    }
}

// The user's own Git work on an owner: the refusal keeps its text, says what differs and names the
// commands that put the owner back where preserve goes on; run as written, they keep every commit
// the user made on a ref, and the owners are then found.
TEST(PreservationOwners, OwnerMovedByTheUserIsRefusedWithTheWayBack) {
    struct Case {
        const char* name;
        // What disturb returns is checked twice: the last commit fills the placeholder in live,
        // and each commit must still be on a ref after the way back.
        std::function<std::vector<std::string>(Preserving&)> disturb;  // the user's commits
        std::string message;
        std::string live;  // what differs, after "recorded branch 'main' at <result>, live "
    };
    const Case cases[] = {
        {"detached HEAD",
         [](Preserving& p) {
             // HEAD stays on the same commit and nothing is lost, but without a branch the owner
             // cannot be reset as recorded.
             p.ws.git("libs/b", {"checkout", "-q", "--detach"});
             return std::vector<std::string>{};
         },
         "preservation owner is not attached to its recorded branch", "HEAD detached at {result} (branch 'main' at {result})"},
        {"a commit on another branch",
         [](Preserving& p) {
             // The branch 'main' stays at the merge result while the user's commit lies on
             // 'elsewhere', so the text has to name both branches.
             p.ws.git("libs/b", {"checkout", "-q", "-b", "elsewhere"});
             return std::vector<std::string>{p.ws.commit("libs/b", "mine.txt", "mine\n", "user commit")};
         },
         "preservation owner is not attached to its recorded branch",
         "branch 'elsewhere' at {user} (branch 'main' at {result})"},
        {"rewound below the result",
         [](Preserving& p) {
             // Moves 'main' to the commit before the merge, so the result is no longer part of the
             // branch's history.
             p.ws.git("libs/b", {"reset", "-q", "--hard", p.before});
             return std::vector<std::string>{};
         },
         "preservation owner was rewound or diverged from its immutable anchor", "branch 'main' at {before}"},
        {"result amended",
         [](Preserving& p) {
             // Amending makes a new commit beside the merge result, not on top of it, so the
             // branch no longer descends from the result. The amended commit is on 'main' alone,
             // and the way back has to keep it on another ref before the branch moves.
             p.ws.git("libs/b", {"commit", "-q", "--amend", "-m", "amended"});
             return std::vector<std::string>{p.ws.git("libs/b", {"rev-parse", "HEAD"})};
         },
         "preservation owner was rewound or diverged from its immutable anchor", "branch 'main' at {user}"},
        {"a commit after the recorded backup",
         [](Preserving& p) {
             // The first commit is backed up and recorded, the second comes after it. HEAD is then
             // at neither the merge result nor the recorded backup, which are the two places
             // allowed once a backup is recorded.
             const std::string user = p.ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
             v1::PreservationEvidence evidence;
             evidence.backup_ref = "refs/qvt/merge/" + p.record.merge_id + "/mem_b/head";
             evidence.backup_commit = user;
             p.ws.git("libs/b", {"update-ref", *evidence.backup_ref, user});
             p.record.participants.at("mem_b").preservation = {evidence};
             // The later commit stands last in the list, so it is the one that {user} stands for
             // in the expected text.
             return std::vector<std::string>{user, p.ws.commit("libs/b", "more.txt", "more\n", "after the backup")};
         },
         "preservation owner is neither at its protected commit nor its rollback anchor", "branch 'main' at {user}"},
        {"a merge in progress",
         [](Preserving& p) {
             // The side commit starts below the merge and changes merged.txt, which the merge
             // result changed too. The conflict stops the merge halfway, and the non-zero exit
             // code confirms that the case really is in that state.
             const std::string side = p.ws.side_commit("libs/b", "side", p.before, "merged.txt", "side\n");
             EXPECT_NE(p.ws.try_git("libs/b", {"merge", "-q", "--no-edit", side}).exit_code, 0);
             return std::vector<std::string>{};
         },
         "preservation requires a clean native Git integration state",
         "branch 'main' at {result}, a merge in progress, 1 changed file"},
    };
    for (const Case& c : cases) {
        Preserving p;
        const std::vector<std::string> users = c.disturb(p);
        std::string live = c.live;
        // A case without user commits replaces {user} with nothing; its expected text does not
        // contain that placeholder.
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"{result}", p.result}, {"{before}", p.before}, {"{user}", users.empty() ? "" : users.back()}}) {
            // Replaces each occurrence, as the detached case names {result} twice. Searching from
            // the start again still ends, because a commit id contains no placeholder.
            for (std::size_t at = live.find(from); at != std::string::npos; at = live.find(from)) live.replace(at, from.size(), to);
        }
        const auto refused = p.owners();
        ASSERT_FALSE(refused.has_value()) << c.name;
        const std::string& message = refused.error().message();
        EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch) << c.name;
        // Only the beginning is compared. The commands that follow differ from case to case and
        // are judged by running them.
        EXPECT_TRUE(message.starts_with("member 'mem_b' at 'libs/b': " + c.message + "; recorded branch 'main' at " +
                                        p.result + ", live " + live + "; "))
            << c.name << ": " << message;
        // Runs the quoted Git commands from the workspace root as a user would. The string that
        // comes back is the command with which preserve goes on.
        EXPECT_EQ(test::run_quoted_git_commands(message, p.ws.root()), "qvt merge --abort --preserve") << message;
        for (const std::string& commit : users) {
            // Lists the refs from which the commit can be reached. An empty answer would mean that
            // the way back left the user's work on no ref at all.
            EXPECT_NE(p.ws.git("libs/b", {"for-each-ref", "--contains", commit}), "") << c.name << ": " << message;
        }
        // The lookup runs on the workspace as the commands left it, so this shows that the advice
        // leads to a state preserve accepts.
        const auto found = p.owners();
        EXPECT_TRUE(found.has_value()) << c.name << ": " << (found ? "" : found.error().message()) << " after " << message;
    }
}

// A commit the user makes while preserve reads the owner lands between its reading of HEAD and of
// the branch: the refusal names the way back from where the branch is then, and that way, run as
// written, keeps the commit on a ref and lets preserve find the owners.
class CommitBetweenTheReadings final : public git::test_support::ForwardingGitRepository {
public:
    CommitBetweenTheReadings(std::shared_ptr<const git::GitRepository> inner, std::function<void()> commit)
        : ForwardingGitRepository(std::move(inner)), commit_(std::move(commit)) {}
    [[nodiscard]] git::Result<std::optional<std::string>> read_ref(const std::string& path,
                                                                   const std::string& name) const override {
        // The commit is made before the read is passed on, so this reading already sees the moved
        // branch while HEAD was read earlier. std::exchange empties the callback before it is
        // called, so it runs once and later reads go straight through.
        if (commit_) {
            std::exchange(commit_, nullptr)();
        }
        return inner().read_ref(path, name);
    }

private:
    // Mutable because read_ref is const in the interface, yet has to use up the callback.
    mutable std::function<void()> commit_;
};

TEST(PreservationOwners, ABranchThatMovesBetweenItsReadingsIsRefusedWithTheWayBack) {
    Preserving p;
    std::string user;
    // The callback fills user during the lookup below, so user holds nothing useful before that
    // call returns. It captures p and user by reference, and both outlive racing.
    const CommitBetweenTheReadings racing(std::make_shared<git::Git2Repository>(git::Git2Repository::create()),
                                          [&] { user = p.ws.commit("libs/b", "mine.txt", "mine\n", "user commit"); });
    // Called directly because p.owners() gives no way to pass in the racing repository.
    const auto refused = v1_preservation_owners(test::native_file_system(), racing, p.ws.root(), p.record);
    ASSERT_FALSE(refused.has_value());
    const std::string& message = refused.error().message();
    EXPECT_TRUE(message.starts_with("member 'mem_b' at 'libs/b': preservation branch does not point to live HEAD; "))
        << message;
    // The commands have to fit the branch as it was after the late commit. Advice based on the
    // earlier reading of HEAD would miss that commit.
    EXPECT_EQ(test::run_quoted_git_commands(message, p.ws.root()), "qvt merge --abort --preserve") << message;
    EXPECT_NE(p.ws.git("libs/b", {"for-each-ref", "--contains", user}), "") << message;
    // This lookup goes through the fixture again, without the racing repository, and so sees a
    // branch that stays still.
    const auto found = p.owners();
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message()) << " after " << message;
}

TEST(PreservationOwners, SelectedTargetWithoutRowIsUnreadable) {
    Preserving p;
    // mem_a is still a selected target, so the lookup looks for its row. Missing it makes the
    // record itself unreadable, which is a different error code from evidence that disagrees with
    // a repository.
    p.record.participants.erase("mem_a");
    const auto result = p.owners();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(result.error().message(), "merge record is missing participant 'mem_a'");
}

// A published merge whose root is not a participant: the root's composition commit makes the
// publication root the last owner, on the candidate's root branch, with the handoff's candidate.
TEST(PreservationOwners, PublicationRootIsTheLastOwner) {
    Preserving p;
    // The workspace root becomes a repository of its own. Its base commit is kept so that the root
    // can be moved below the composition commit later.
    const std::string root_base = p.ws.init(".");
    const std::string composition = p.ws.commit(".", "qvt.txt", "composed\n", "composition");
    // Starts from a completed record because that one has a publication, then cuts it down to
    // mem_b. Without a row of its own, the root can come in only as the publication root.
    auto record = test::completed_record();
    record.state = v1::OperationState::Preserving;
    record.selected_targets = {"mem_b"};
    record.participants.erase("mem_a");
    record.participants.erase("@root");
    // Takes the row of the fixture's record, whose merge result exists in this workspace's libs/b.
    record.participants.at("mem_b") = p.record.participants.at("mem_b");
    // Must be a commit that exists in the root repository, since the root's branch is checked
    // against it.
    record.publication->composition_commit = composition;
    const v1::PreservationPublicationCandidateV1 candidate{v1::PublicationPrefixV1::Boundary,
                                                           v1::PublicationIndexFormV1::Staged};
    record.preservation_publication_handoff = v1::PreservationPublicationHandoffV1{candidate};
    p.record = record;

    const auto plans = p.owners();
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    ASSERT_EQ(plans->size(), 2U);
    // Participants come before the publication root, and the handoff's candidate goes to the root
    // alone.
    EXPECT_EQ(plans->at(0).owner_id, "mem_b");
    EXPECT_FALSE(plans->at(0).root_publication_handoff.has_value());
    const V1PreservationOwnerPlan& root = plans->at(1);
    EXPECT_EQ(root.owner, v1::PreservationOwnerV1{v1::PreservationOwnerV1::PublicationRoot{}});
    EXPECT_EQ(root.owner_id, "@root");
    EXPECT_EQ(root.member_path, ".");
    EXPECT_EQ(root.repository_path, p.ws.root().string());
    EXPECT_EQ(root.branch, record.publication->candidate->root_branch);
    // The composition commit plays the part for the root that the merge result plays for a member:
    // it is where the branch has to end up.
    EXPECT_EQ(root.protected_commit, composition);
    // The ref path uses "root" and not the owner id "@root".
    EXPECT_EQ(root.backup_ref_name, "refs/qvt/merge/" + record.merge_id + "/root/head");
    EXPECT_EQ(root.root_publication_handoff, candidate);

    // The root moved back below its composition commit names the workspace root.
    p.ws.git(".", {"reset", "-q", "--hard", root_base});
    // HEAD is now at the parent of the composition commit, so the branch no longer contains what
    // it has to protect.
    const auto rewound = p.owners();
    ASSERT_FALSE(rewound.has_value());
    // The root is named as the workspace root and not as a member, and here the message ends after
    // the reason.
    EXPECT_EQ(rewound.error().message(),
              "workspace root '@root' at '.': preservation owner was rewound or diverged from its immutable anchor");
}

TEST(PreservationOwners, StashMatchComparesEveryIdentityField) {
    const git::GitPreservationStashEvidence stash{std::string(40, 'a'), "qvt:stash_m: merge preservation",
                                                  std::string(40, 'b'), std::string(64, 'c'), true, false, false};
    const Action::Stash base{kMemB,         v1::PreservationStashPhaseV1::CreateStash, std::nullopt, std::nullopt,
                             stash.message, stash.head_commit,                         stash.preimage_sha256, std::nullopt};
    // A row without an object id matches, because it is written before the stash exists and cannot
    // know the id.
    EXPECT_TRUE(v1_stash_matches_action(stash, Action{base}));
    auto with_id = base;
    // Once the row does name an object, the id takes part in the comparison as well.
    with_id.stash_object_id = v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, stash.stash_object_id};
    EXPECT_TRUE(v1_stash_matches_action(stash, Action{with_id}));
    // Each entry changes one field to a value the stash does not have. A comparison that left out
    // one of these fields would let its entry pass.
    const std::function<void(Action::Stash&)> changes[] = {
        [](Action::Stash& a) { a.stash_object_id = v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, std::string(40, 'd')}; },
        [](Action::Stash& a) { a.message = "qvt:stash_other: merge preservation"; },
        [](Action::Stash& a) { a.head_commit = std::string(40, 'd'); },
        [](Action::Stash& a) { a.preimage_sha256 = std::string(64, 'd'); },
    };
    for (const auto& change : changes) {
        // A new copy each time, so that one changed field and not the sum of earlier changes
        // causes the mismatch.
        auto changed = base;
        change(changed);
        EXPECT_FALSE(v1_stash_matches_action(stash, Action{changed}));
    }
    // A backup row is no match, even though its target is the very commit the stash was made on.
    EXPECT_FALSE(v1_stash_matches_action(stash, Action{Action::BackupRef{kMemB, "refs/x", stash.head_commit}}));
}

// A write forgets what was read of the repositories it lies in, the one at its path and those
// above it, and nothing of a repository beside or beneath it.
TEST(OwnerReads, AWriteForgetsTheReadsOfTheRepositoriesItLiesIn) {
    const struct {
        const char* written;
        // The repositories whose reads must survive the write. "/w/ws/libs/ffx" begins with the
        // same characters as "/w/ws/libs/ff" but lies beside it, so a plain comparison of prefixes
        // would forget too much.
        std::vector<std::string> kept;
    } cases[] = {
        {"/w/ws/.qvt/stash/bundles/stash_m.yaml", {"/w/ws/libs/ff", "/w/ws/libs/ffx"}},
        {"/w/ws/libs/ff/a.txt", {"/w/ws/libs/ffx"}},
        {"/w/ws/libs/ff", {"/w/ws/libs/ffx"}},
        {"/w/other/a.txt", {"/w/ws", "/w/ws/libs/ff", "/w/ws/libs/ffx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Forgetting cannot be undone, so each case fills a store of its own.
        OwnerReads reads;
        for (const char* path : {"/w/ws", "/w/ws/libs/ff", "/w/ws/libs/ffx"}) {
            // The image is left empty because the test asks whether it is still there, not what it
            // holds.
            reads.keep_image(path, git::GitPreservationImage{});
            reads.keep_index_clean(path, true);
        }
        reads.forget_holding(c.written);
        std::vector<std::string> kept;
        for (const char* path : {"/w/ws", "/w/ws/libs/ff", "/w/ws/libs/ffx"}) {
            // The image and the index state of a repository must be forgotten together. If one
            // outlived the other, a later lookup would mix readings from before and after the
            // write.
            EXPECT_EQ(reads.image(path) != nullptr, reads.index_clean(path, true)) << path;
            if (reads.image(path) != nullptr) kept.emplace_back(path);
        }
        // For the write to "/w/ws/libs/ff/a.txt", both "/w/ws" and "/w/ws/libs/ff" hold the file
        // and are forgotten, which leaves "/w/ws/libs/ffx".
        EXPECT_EQ(kept, c.kept);
    }
}

}  // namespace
}  // namespace qvt::merge::integration::preserve
