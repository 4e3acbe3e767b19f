/*
 * Checks how a merge's stash bundle file is written and observed, using git repositories and files
 * on disk. Each test starts from a fixture that stashes mem_b's work and puts the stash's object
 * id in the merge record. The tests then change the record, the owner plans, the repository or the
 * file, and look at what the write or the observation returns. The plans act as an ordered cursor:
 * for a given owner the file must match either the state before that owner's step or the state
 * after it, and anything else is refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cpp/merge/integration/preserving_workspace.hpp"
#include "merge/integration/preservation_bundle.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::integration::checked_bundle {
namespace {

using test::preserving::kMemB;
using test::preserving::Preserving;
namespace stash = records::stash;

// mem_b's uncommitted work stashed and recorded, the bundle directory a merge start makes.
struct Stashed : Preserving {
    git::GitPreservationStashEvidence native;
    // The owner cursor handed to each write and observation; it stays empty if the owners can't be
    // computed.
    std::vector<V1PreservationOwnerPlan> plans;

    // The bundle directory has to exist before a write, because the write refuses a missing parent
    // instead of creating it. A failure here is reported with EXPECT, since ASSERT macros return
    // from the function and can't be used in a constructor.
    Stashed() {
        std::filesystem::create_directories(ws.root() / ".qvt/stash/bundles");
        native = stash_work();
        record_stash(native.stash_object_id);
        auto owners_now = owners();
        EXPECT_TRUE(owners_now.has_value()) << (owners_now ? "" : owners_now.error().message());
        if (owners_now) {
            plans = *owners_now;
        }
    }
    // Replaces mem_b's whole evidence list, so a second call overwrites the real object id instead
    // of adding a second entry.
    void record_stash(const std::string& object_id) {
        v1::PreservationEvidence evidence;
        evidence.stash_id = "stash_" + record.merge_id;
        evidence.stash_object_id = object_id;
        record.participants.at("mem_b").preservation = {evidence};
    }
    // The name is built from the same "stash_" plus merge id string that the evidence carries as
    // its stash_id.
    [[nodiscard]] std::filesystem::path file() const {
        return ws.root() / bundle_relative("stash_" + record.merge_id);
    }
    // Always acts for mem_b; tests that need another owner call the checked function directly.
    [[nodiscard]] model::Result<void> write() const {
        return v1_write_bundle_checked(test::native_file_system(), ws.root(), git, record, plans, kMemB);
    }
    [[nodiscard]] model::Result<BundleObservation> observe() const {
        return v1_bundle_observation(test::native_file_system(), ws.root(), git, record, plans, kMemB);
    }
};

TEST(PreservationBundle, FirstOwnerWithAStashWritesItsRowOnce) {
    Stashed s;
    ASSERT_EQ(s.plans.size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(s.file()));
    // For the first owner the prior state is an empty bundle, which is represented by no file at
    // all. An empty cursor is therefore exact here too.
    EXPECT_EQ(s.observe(), BundleObservation::Prior);
    EXPECT_EQ(v1_bundle_cursor_is_exact(test::native_file_system(), s.ws.root(), s.git, s.record, {}), true);

    ASSERT_TRUE(s.write().has_value());
    const std::string written = test::read_file(s.file());
    auto bundle = stash::StashBundle::from_yaml(written);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    EXPECT_EQ(bundle->stash_id, "stash_" + s.record.merge_id);
    EXPECT_EQ(bundle->workspace_id, s.record.workspace_id);
    EXPECT_EQ(bundle->created_at, s.record.created_at);
    EXPECT_EQ(bundle->message_suffix, "merge preservation");
    EXPECT_TRUE(bundle->include_untracked);
    EXPECT_FALSE(bundle->include_ignored);
    EXPECT_EQ(bundle->selected_members, std::vector<std::string>{"mem_b"});
    ASSERT_EQ(bundle->members.size(), 1U);
    const stash::StashBundleMember& row = bundle->members.front();
    EXPECT_EQ(row.member_id, "mem_b");
    EXPECT_EQ(row.path, "libs/b");
    EXPECT_EQ(row.participation, stash::StashParticipation::Stashed);
    EXPECT_EQ(row.push_lifecycle, stash::StashPushLifecycle::Saved);
    EXPECT_EQ(row.restore_state, stash::StashRestoreState::Pending);
    EXPECT_EQ(row.branch_before, "main");
    EXPECT_EQ(row.head_before, s.result);
    EXPECT_EQ(row.full_stash_message, "qvt:stash_" + s.record.merge_id + ": merge preservation");
    // Only the second flag is set for mem_b's work; an untracked file sets the third, as the
    // root's row shows further down.
    EXPECT_EQ(row.dirty_summary, (stash::StashDirtySummary{false, true, false, false}));
    EXPECT_EQ(row.native_stash_object_id, s.native.stash_object_id);

    EXPECT_EQ(s.observe(), BundleObservation::Completed);
    EXPECT_EQ(v1_bundle_cursor_is_exact(test::native_file_system(), s.ws.root(), s.git, s.record, s.plans), true);
    // The file now holds mem_b's row, so the empty cursor that matched before the write no longer
    // does.
    EXPECT_EQ(v1_bundle_cursor_is_exact(test::native_file_system(), s.ws.root(), s.git, s.record, {}), false);
    // Repeating a completed step succeeds and leaves the same bytes, so a step can be run again.
    ASSERT_TRUE(s.write().has_value());
    EXPECT_EQ(test::read_file(s.file()), written);
}

TEST(PreservationBundle, HandEditedBundleIsNeitherPrefix) {
    Stashed s;
    ASSERT_TRUE(s.write().has_value());
    // A trailing YAML comment carries no data, yet it is enough to break the match: the file is
    // held to its exact text, not just its parsed fields.
    test::write_file(s.file(), test::read_file(s.file()) + "# edited\n");
    EXPECT_EQ(s.observe(), BundleObservation::Ambiguous);
    const auto refused = s.write();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(refused.error().message(),
              "preservation bundle is neither the exact prior prefix nor the exact completed prefix");

    // A bundle where none may be yet: the owner kept no stash, so the file must be absent.
    Stashed none;
    none.record.participants.at("mem_b").preservation.clear();
    test::write_file(none.file(), "stray\n");
    EXPECT_EQ(none.observe(), BundleObservation::Ambiguous);
    EXPECT_FALSE(none.write().has_value());
}

TEST(PreservationBundle, OwnerWithoutAStashWritesNothing) {
    Stashed s;
    v1::PreservationEvidence noop;
    noop.noop_commit = s.result;
    s.record.participants.at("mem_b").preservation = {noop};
    // With no stash this owner adds no row, so its prior and completed states are both an absent
    // file. Completed is the answer when the two coincide, unlike the Prior seen for an owner
    // whose stash is still unwritten.
    EXPECT_EQ(s.observe(), BundleObservation::Completed);
    ASSERT_TRUE(s.write().has_value());
    EXPECT_FALSE(std::filesystem::exists(s.file()));
}

TEST(PreservationBundle, SourceStashMustMatchTheEvidence) {
    const std::string mismatch = "member 'mem_b' at 'libs/b': bundle source stash does not match durable preservation evidence";
    {
        Stashed s;
        // The real stash is still in the repository, so the refusal is about the differing id and
        // not about a missing stash.
        s.record_stash(std::string(40, 'e'));
        const auto refused = s.write();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), mismatch);
        EXPECT_FALSE(std::filesystem::exists(s.file()));
    }
    {
        // Made on a HEAD other than the owner's anchor.
        Stashed s;
        // The recorded object id still matches here, so the anchor alone causes the refusal.
        s.plans.front().rollback_anchor = s.before;
        const auto refused = s.write();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), mismatch);
    }
    {
        Stashed s;
        // The record keeps naming the dropped stash, so the lookup finds none and the error
        // carries the member's id.
        s.ws.git("libs/b", {"stash", "drop", "-q"});
        const auto refused = s.write();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "member 'mem_b' at 'libs/b': bundle source stash is missing or duplicated");
        EXPECT_EQ(refused.error().member_id(), "mem_b");
    }
    {
        Stashed s;
        // The plans hold only mem_b, so mem_a has no position in the cursor.
        const v1::PreservationOwnerV1 stranger{v1::PreservationOwnerV1::Participant{"mem_a"}};
        const auto refused = v1_write_bundle_checked(test::native_file_system(), s.ws.root(), s.git, s.record, s.plans,
                                                     stranger);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "bundle owner is outside the preservation cursor");
    }
}

// Rows are sorted by owner id whatever the owner order: the root sorts first.
TEST(PreservationBundle, RootRowSortsBeforeMembers) {
    Stashed s;
    s.ws.init(".");
    // As in a workspace, the root ignores its members and its own state directory.
    s.ws.write(".", ".git/info/exclude", "/.qvt/\n/libs/\n");
    s.ws.write(".", "root-notes.txt", "untracked in the root\n");
    const auto made = s.git.stash_for_merge_preservation(s.ws.root().string(), {s.record.merge_id, true, 1700000000123});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // Both stashes share one merge id but live in separate repositories, so the root's list holds
    // exactly one.
    const auto listed = s.git.preservation_stashes(s.ws.root().string(), s.record.merge_id);
    ASSERT_TRUE(listed && listed->size() == 1);
    v1::PreservationEvidence root_evidence;
    root_evidence.stash_id = "stash_" + s.record.merge_id;
    root_evidence.stash_object_id = listed->front().stash_object_id;
    s.record.participants.at("@root").preservation = {root_evidence};
    // Starts from mem_b's plan and overrides the fields that tie it to a repository. The anchor
    // must be the HEAD the root stash was made on, or the source check would reject it.
    V1PreservationOwnerPlan root_plan = s.plans.front();
    root_plan.owner_id = "@root";
    root_plan.owner = v1::PreservationOwnerV1{v1::PreservationOwnerV1::Participant{"@root"}};
    root_plan.repository_path = s.ws.root().string();
    root_plan.member_path = ".";
    root_plan.rollback_anchor = listed->front().head_commit;
    // The cursor order is now mem_b, @root, while the rows come out as @root, mem_b because '@'
    // sorts before 'm'.
    s.plans.push_back(root_plan);

    const auto bundle = expected_bundle(s.git, s.record, s.plans);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    EXPECT_EQ(bundle->selected_members, (std::vector<std::string>{"@root", "mem_b"}));
    ASSERT_EQ(bundle->members.size(), 2U);
    EXPECT_EQ(bundle->members[0].member_id, "@root");
    EXPECT_EQ(bundle->members[0].path, ".");
    EXPECT_EQ(bundle->members[0].dirty_summary, (stash::StashDirtySummary{false, false, true, false}));
    EXPECT_EQ(bundle->members[1].member_id, "mem_b");

    // The root's step moves the file from mem_b's bundle to both.
    const auto first = s.write();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // A file with only mem_b's row is the root's prior state, so mem_b's write has to come first.
    EXPECT_EQ(v1_bundle_observation(test::native_file_system(), s.ws.root(), s.git, s.record, s.plans, root_plan.owner),
              BundleObservation::Prior);
    ASSERT_TRUE(v1_write_bundle_checked(test::native_file_system(), s.ws.root(), s.git, s.record, s.plans, root_plan.owner));
    EXPECT_EQ(test::read_file(s.file()), *bundle->to_yaml());
}

TEST(PreservationBundle, MissingBundleDirectoryIsRefused) {
    Stashed s;
    // Removes the directory tree the fixture made, leaving the workspace root itself in place.
    std::filesystem::remove_all(s.ws.root() / ".qvt");
    const auto refused = s.write();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
    EXPECT_NE(refused.error().message().find("preservation bundle parent hierarchy is missing or noncanonical"),
              std::string::npos)
        << refused.error().message();
}

}  // namespace
}  // namespace qvt::merge::integration::checked_bundle
