// Classification, refusals and resumption of exact replacement and removal, on hand-made states.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "checked/artifact.hpp"
#include "checked_fixture.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked {
namespace {

using namespace test_support;

// Refusal messages are compared whole, so this prefix must match the text the code under test puts
// before the reason, quotes and path included.
const std::string label = "checked workspace artifact 'docs/managed.txt'";

// googletest builds a new fixture for each test, so no test inherits another's workspace. Loops
// inside one test share it, however, and must clear what the row before left behind.
class ExactTest : public ::testing::Test {
protected:
    Workspace ws;
    std::shared_ptr<const filesystem::FileSystem> service = native();

    // Only the parent directory is made here. Without it a handle would report its parent as
    // missing and answer Ambiguous, while the managed file itself is left to each test because
    // some begin with none.
    void SetUp() override { std::filesystem::create_directories(ws.at("docs")); }

    void put(const std::string& text) { test::write_file(ws.at(managed_relative), text); }
    // Acquires anew on every call, so the handle knows the parent directory as it stands at that
    // moment. A test that needs a handle older than some change must keep it in a local variable.
    [[nodiscard]] CheckedArtifact artifact() const { return ws.acquire(*service, managed_relative); }

    // The evidence directory with one entry of this file's family under `suffix`.
    void plant_family_file(const std::string& suffix, const std::string& content) {
        std::filesystem::create_directories(ws.evidence());
        // The family key comes from a real handle, so the file falls into the family of the
        // managed path whatever the suffix says. The suffix alone decides whether the entry looks
        // like an authority, a goal, a source or junk.
        test::write_file(ws.evidence() / ("ca1-" + artifact().family_key() + "-" + suffix), content);
    }
};

TEST_F(ExactTest, ReplaceCreateRemoveReachTheirGoalAndLeaveNoEvidence) {
    put("old");
    // The source fact states what the caller believes is on disk. The replacement goes ahead only
    // because the bytes "old" are really there.
    ASSERT_TRUE(artifact().replace_exact(CheckedArtifactFact::exact(bytes("old")), bytes("new")));
    EXPECT_EQ(test::read_file(ws.at(managed_relative)), "new");
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});

    // Removal names the bytes the replacement just wrote. With the earlier "old" as its source it
    // would meet other bytes and be refused.
    ASSERT_TRUE(artifact().remove_exact(CheckedArtifactFact::exact(bytes("new"))));
    EXPECT_FALSE(std::filesystem::exists(ws.at(managed_relative)));
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});

    // A file directly in the root: its parent is the root itself.
    const CheckedArtifact top = ws.acquire(*service, "top.txt");
    EXPECT_TRUE(top.parent_path().empty());
    EXPECT_EQ(top.parent().identity, top.root_identity());
    // An empty goal is a file of length zero and not the same as no goal: the file must exist
    // afterwards and read back as "".
    ASSERT_TRUE(top.replace_exact(CheckedArtifactFact::missing(), bytes("")));
    EXPECT_EQ(test::read_file(ws.at("top.txt")), "");
    // The stated source is a missing file although the file now exists. The goal is already met,
    // and that outweighs the source that no longer fits.
    EXPECT_EQ(top.classify_replace(CheckedArtifactFact::missing(), bytes("")), CheckedArtifactState::Complete);
}

TEST_F(ExactTest, WorkAlreadyDoneWritesNothing) {
    struct Case {
        const char* name;
        // Without a value there is no file at the managed path when the row starts.
        std::optional<std::string> on_disk;
        // Without a value the source is the missing fact, which for a replacement means a
        // creation.
        std::optional<std::string> source;
        std::optional<std::string> goal;  // nothing: removal
        CheckedArtifactState state;
    };
    // In the first row source and goal are equal. In the others the disk already differs from the
    // stated source and agrees with the goal, as after an earlier run that got through.
    const Case cases[] = {
        {"replace by the same bytes", "same", "same", "same", CheckedArtifactState::Complete},
        {"create what is already there", "goal", std::nullopt, "goal", CheckedArtifactState::Complete},
        {"replace already done", "goal", "old", "goal", CheckedArtifactState::Complete},
        {"remove what is already gone", std::nullopt, "old", std::nullopt, CheckedArtifactState::Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share the workspace, so the file of the row before has to go. Removing a path that
        // does not exist is no error here.
        std::filesystem::remove(ws.at(managed_relative));
        if (c.on_disk) {
            put(*c.on_disk);
        }
        const auto source = c.source ? CheckedArtifactFact::exact(bytes(*c.source)) : CheckedArtifactFact::missing();
        // Taken before the handle is acquired, so acquisition, classification and execution all
        // have to leave the tree as it was.
        const auto before = snapshot(ws.root());
        auto counting = test::FaultFileSystem::create();
        // The handle works through the recording file system, so the list of mutations read below
        // covers classifying as well as executing.
        const CheckedArtifact handle = ws.acquire(*counting, managed_relative);
        const auto state = c.goal ? handle.classify_replace(source, bytes(*c.goal)) : handle.classify_remove(source);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, c.state);
        const auto done = c.goal ? handle.replace_exact(source, bytes(*c.goal)) : handle.remove_exact(source);
        EXPECT_TRUE(done) << done.error().message();
        EXPECT_EQ(snapshot(ws.root()), before);
        // A directory flush is recorded as a mutation but changes no name and no byte, so it is
        // the one call allowed when the work is already done.
        for (const std::string& call : counting->mutations()) {
            EXPECT_TRUE(call.starts_with("sync_directory_at")) << call;
        }
    }
}

// A file found at its goal may be there by a rename that nobody flushed yet (a run that stopped
// between its rename and the flush of the directory): a power loss could still take the goal
// away. It counts as done only once the directory holding its name is flushed; when that flush
// fails, the answer is the failure, never completion.
TEST_F(ExactTest, WorkFoundDoneCountsOnlyOnceItsDirectoryIsFlushed) {
    struct Case {
        const char* name;
        std::optional<std::string> on_disk;
        std::optional<std::string> source;
        std::optional<std::string> goal;  // nothing: removal
    };
    const Case cases[] = {
        {"replace already done", "goal", "old", "goal"},
        {"create already done", "goal", std::nullopt, "goal"},
        {"remove already done", std::nullopt, "old", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ws.at(managed_relative));
        if (c.on_disk) {
            put(*c.on_disk);
        }
        const auto source = c.source ? CheckedArtifactFact::exact(bytes(*c.source)) : CheckedArtifactFact::missing();
        // Each call acquires its own handle through the given file system, so the counting pass
        // and the failing pass do not share recorded calls or faults.
        const auto classify = [&](const filesystem::FileSystem& through) {
            const CheckedArtifact handle = ws.acquire(through, managed_relative);
            return c.goal ? handle.classify_replace(source, bytes(*c.goal)) : handle.classify_remove(source);
        };

        auto counting = test::FaultFileSystem::create();
        const auto state = classify(*counting);
        ASSERT_TRUE(state) << state.error().message();
        EXPECT_EQ(*state, CheckedArtifactState::Complete);
        struct stat docs {};
        ASSERT_EQ(::stat(ws.at("docs").c_str(), &docs), 0);
        // The log names a directory by device and inode, as in "sync_directory_at @5:77" for
        // device 5 and inode 77. Building the text from stat ties the flush to docs, so flushing
        // the root or another directory instead would not pass.
        const std::string docs_flush =
            "sync_directory_at @" + std::to_string(docs.st_dev) + ":" + std::to_string(docs.st_ino);
        // Comparing the whole list demands exactly one flush and nothing beside it, even though
        // the call only classifies.
        EXPECT_EQ(counting->mutations(), std::vector<std::string>{docs_flush});

        auto failing = test::FaultFileSystem::create();
        // The file is at its goal just as in the pass above. The failing flush is the only
        // difference, so the refusal below can come from nothing else.
        failing->fail("sync_directory_at", filesystem::IoError::from_os(EIO));
        const auto refused = classify(*failing);
        ASSERT_FALSE(refused) << "reported done without a durable directory";
        // One injected fault means the flush was tried once and its failure was passed on without
        // a second attempt.
        EXPECT_EQ(failing->faults_injected(), 1u);
        EXPECT_NE(refused.error().message().find("Input/output error"), std::string::npos) << refused.error().message();
    }
}

TEST_F(ExactTest, TargetsThatAreNotTheStatedSourceAreRefusedUntouched) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool removal;
        const char* text;
    };
    // The link leads to a file that holds exactly the source bytes. Code that followed the link
    // would see "old" and go ahead, so the refusal depends on looking at the name itself.
    const auto link = [&] {
        test::write_file(ws.at("docs/real.txt"), "old");
        std::filesystem::create_symlink("real.txt", ws.at(managed_relative));
    };
    const auto directory = [&] { std::filesystem::create_directories(ws.at(managed_relative)); };
    const auto other_bytes = [&] { put("not the source"); };
    // The bytes equal the stated source and only the owner's execute bit differs, so equal content
    // alone does not make a file the source.
    const auto executable = [&] {
        put("old");
        std::filesystem::permissions(ws.at(managed_relative), std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
    };
    const Case cases[] = {
        {"symbolic link, replace", link, false, "replacement evidence is ambiguous"},
        {"symbolic link, remove", link, true, "removal evidence is ambiguous"},
        {"directory, replace", directory, false, "replacement evidence is ambiguous"},
        {"directory, remove", directory, true, "removal evidence is ambiguous"},
        {"other bytes, replace", other_bytes, false, "replacement evidence is ambiguous"},
        {"other bytes, remove", other_bytes, true, "removal evidence is ambiguous"},
        {"executable, replace", executable, false, "replacement evidence is ambiguous"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left a link, a directory or an executable file at the managed
        // name. Removing the whole parent clears each kind, and a link is removed without touching
        // what it leads to.
        std::filesystem::remove_all(ws.at("docs"));
        std::filesystem::remove_all(ws.at(".qvt"));
        std::filesystem::create_directories(ws.at("docs"));
        c.make();
        // Taken after the state is made, so it holds the unfit target itself. The comparison below
        // then shows that the refusal neither repaired nor removed it.
        const auto before = snapshot(ws.root());
        const auto source = CheckedArtifactFact::exact(bytes("old"));
        const auto result = c.removal ? artifact().remove_exact(source) : artifact().replace_exact(source, bytes("new"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(result.error().message(), label + ": " + c.text);
        EXPECT_EQ(snapshot(ws.root()), before);
        // Classification answers the same state with a value and not an error: Ambiguous is a
        // legitimate answer there, while replacing or removing turns it into a refusal.
        const auto state = c.removal ? artifact().classify_remove(source) : artifact().classify_replace(source, bytes("new"));
        EXPECT_EQ(state, CheckedArtifactState::Ambiguous);
    }
}

TEST_F(ExactTest, ForeignOrOversizedFamiliesAreRefusedUntouched) {
    struct Case {
        const char* name;
        // Runs after the managed file is back in place, so the planted entries are the only reason
        // for a refusal.
        std::function<void()> plant;
    };
    // Has the length of a key but is not the action key computed for the source and goal used
    // here. The names built from it belong to this family and to a different action.
    const std::string key(64, 'a');
    const Case cases[] = {
        {"another action's authority", [&] { plant_family_file(key + ".authority", "QVTCAUTH"); }},
        {"another action's source", [&] { plant_family_file(key + "-" + std::string(32, '0') + ".source", "old"); }},
        {"an evidence file without authority",
         [&] { plant_family_file(key + "-" + std::string(32, '0') + ".goal", "new"); }},
        {"a directory in the family", [&] {
             // A directory whose name carries the family prefix counts as an entry of the family
             // even though it can hold no evidence bytes.
             std::filesystem::create_directories(ws.evidence() / ("ca1-" + artifact().family_key() + "-dir"));
         }},
        {"65 entries", [&] {
             // Counts from 0 to 64, which makes 65 entries. Junk names are ambiguous even in
             // smaller numbers, so it is the next test, by watching for observations, that fixes
             // where the bound lies.
             for (int i = 0; i < 65; ++i) {
                 plant_family_file("junk-" + std::to_string(i), "");
             }
         }},
        {"one byte over 1 MiB", [&] {
             // 524288 and 524289 bytes add up to 1048577, one more than 1 MiB. Neither file comes
             // near the limit alone.
             plant_family_file("big-a", std::string(524288, 'x'));
             plant_family_file("big-b", std::string(524289, 'x'));
         }},
    };
    for (const Case& c : cases) {
        // Both operations must refuse the same family. Only the wording of the message differs
        // between them.
        for (const bool removal : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (removal ? ", remove" : ", replace"));
            // Evidence is cleared for each pass, otherwise the entries planted for the replacement
            // would add to those of the removal.
            std::filesystem::remove_all(ws.at(".qvt"));
            put("old");
            c.plant();
            const auto before = snapshot(ws.root());
            const auto source = CheckedArtifactFact::exact(bytes("old"));
            const auto result =
                removal ? artifact().remove_exact(source) : artifact().replace_exact(source, bytes("new"));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      label + (removal ? ": removal evidence is ambiguous" : ": replacement evidence is ambiguous"));
            EXPECT_EQ(snapshot(ws.root()), before);
            // A goal without a value asks about a removal. The inspection itself succeeds and
            // reports the ambiguity as a flag.
            EXPECT_TRUE(artifact().inspect_family(source, removal ? Goal() : Goal(bytes("new")))->ambiguous);
        }
    }
}

TEST_F(ExactTest, FamilyBoundsAreInclusiveAndCountUntypedEntries) {
    put("old");
    const auto source = CheckedArtifactFact::exact(bytes("old"));
    // Entries are observed one by one (each observation re-binds its file) only within the bound;
    // beyond it the family is refused while it is being listed.
    struct Case {
        const char* name;
        int entries;
        std::size_t first_length;  // the other entries are empty
        // The listing then does not say what kind each entry is, as some file systems do. The size
        // bound has to hold there too.
        bool hide_types;
        // Whether entries are looked at one by one, which is how the test tells a family within
        // the bound from one beyond it.
        bool observed;
    };
    // The first row stands on both limits at once and is still observed. The next two pass one
    // limit each, by a single entry or a single byte, and the last two repeat the size limit
    // without entry types.
    const Case cases[] = {
        {"64 entries, 1 MiB", 64, 1048576, false, true},
        {"65 entries", 65, 0, false, false},
        {"1 MiB and one byte", 2, 1048577, false, false},
        {"1 MiB, untyped listing", 3, 1048576, true, true},
        {"1 MiB and one byte, untyped listing", 3, 1048577, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ws.at(".qvt"));
        for (int i = 0; i < c.entries; ++i) {
            // Only entry 0 has content, so the total size of the family is exactly first_length
            // whatever the number of entries.
            plant_family_file("junk-" + std::to_string(i), i == 0 ? std::string(c.first_length, 'x') : "");
        }
        // Another family's files neither count nor matter.
        for (int i = 0; i < 10; ++i) {
            // Were these counted, the first row would come to 74 entries and 1048586 bytes, beyond
            // both limits, and would no longer be observed. The directory exists by now because
            // planting created it.
            test::write_file(ws.evidence() / ("ca1-" + std::string(64, 'b') + "-" + std::to_string(i)), "x");
        }
        auto counting = test::FaultFileSystem::create();
        counting->hide_entry_types(c.hide_types);
        const auto residue = ws.acquire(*counting, managed_relative).inspect_family(source, bytes("new"));
        ASSERT_TRUE(residue) << residue.error().message();
        // Junk names are ambiguous in every row, within the bound or not, so this flag cannot show
        // where the bound lies. The call count below does.
        EXPECT_TRUE(residue->ambiguous);
        EXPECT_FALSE(residue->authority.has_value());
        EXPECT_EQ(counting->call_count("file_entry_matches") > 0, c.observed);
    }
}

TEST_F(ExactTest, AuthorityIsWrittenOnceAndReused) {
    put("old");
    const CheckedArtifact handle = artifact();
    const auto source = CheckedArtifactFact::exact(bytes("old"));
    // The observation is made first and passed in, so that the authority can be tied to the file
    // the caller saw and not merely to its bytes.
    const auto observed = handle.observe_leaf_exact_current();
    ASSERT_TRUE(observed);
    const auto first = handle.ensure_authority(source, bytes("new"), *observed);
    ASSERT_TRUE(first) << first.error().message();
    const auto name = ws.evidence() / authority_name(first->family_key, first->action_key);
    // Writing the authority again through a scratch file and a rename would give the name another
    // inode. An unchanged inode shows the published file was left in place.
    const auto inode = inode_of(name);
    ASSERT_TRUE(inode);
    const auto second = handle.ensure_authority(source, bytes("new"), *observed);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(inode_of(name), inode);
    EXPECT_TRUE(first->source_identity.has_value());
    EXPECT_EQ(first->operation, AuthorityOperation::WriteGoal);
    // An authority exists and the managed file is still the source, so the work has begun and a
    // later run may carry on.
    EXPECT_EQ(handle.classify_replace(source, bytes("new")), CheckedArtifactState::Resumable);

    // A source rewritten after the caller observed it is not authorised.
    std::filesystem::remove_all(ws.at(".qvt"));
    // The earlier observation still describes the file with "old". With the evidence cleared just
    // before, no existing authority can answer in place of a new check.
    put("changed");
    const auto refused = handle.ensure_authority(source, bytes("new"), *observed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), label + ": source changed before authority publication");
    // The refusal comes before publication, so no authority is left that a later run could take as
    // permission.
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
}

TEST_F(ExactTest, StaleScratchFilesAreEmptiedAndIgnored) {
    put("old");
    const CheckedArtifact handle = artifact();
    const auto source = CheckedArtifactFact::exact(bytes("old"));
    // The action key depends on source and goal, so the scratch names below are the very ones this
    // replacement will use and it cannot avoid the stale files.
    const std::string action = handle.action_key(source, bytes("new")).value();
    std::filesystem::create_directories(ws.evidence());
    for (const char* kind : {"authority", "goal"}) {
        // 5000 bytes are far more than the three of the goal. Writing "new" over them without
        // emptying the file first would leave 4997 stale bytes behind it.
        test::write_file(ws.evidence() / scratch_name(handle.family_key(), action, kind),
                         std::string(5000, 'z'));
    }
    // Scratch files are no evidence: they do not make the family ambiguous, nor do they count as a
    // start.
    EXPECT_EQ(handle.classify_replace(source, bytes("new")), CheckedArtifactState::NotStarted);
    ASSERT_TRUE(handle.replace_exact(source, bytes("new")));
    EXPECT_EQ(test::read_file(ws.at(managed_relative)), "new");
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
}

TEST_F(ExactTest, ParentStatesAreSeenAndChecked) {
    // A missing parent: Missing durably, Ambiguous to classify; an invalid parent: Invalid.
    const CheckedArtifact missing = ws.acquire(*service, "absent/dir/file.txt");
    EXPECT_EQ(missing.parent().kind, CheckedArtifact::ParentState::Kind::Missing);
    EXPECT_EQ(missing.observe_durable(), CheckedArtifactFact::missing());
    // A missing file in a missing directory could pass for an ordinary creation, but there is no
    // parent to create it in, so the answer is not NotStarted.
    EXPECT_EQ(missing.classify_replace(CheckedArtifactFact::missing(), bytes("x")), CheckedArtifactState::Ambiguous);

    test::write_file(ws.at("plain"), "file");
    // The link target is read relative to the link, so it leads to the real docs directory. The
    // parent is still invalid, because a component that is a link is not accepted even when it
    // leads to a directory.
    std::filesystem::create_directory_symlink("docs", ws.at("linked"));
    for (const char* path : {"plain/file.txt", "linked/file.txt"}) {
        const CheckedArtifact invalid = ws.acquire(*service, path);
        EXPECT_EQ(invalid.parent().kind, CheckedArtifact::ParentState::Kind::Invalid) << path;
        EXPECT_EQ(invalid.observe_durable(), CheckedArtifactFact::invalid()) << path;
    }

    // The parent replaced by another directory of the same name after acquisition.
    put("old");
    // This handle keeps the identity of the directory as it was at acquisition, and the changes
    // below happen behind its back.
    const CheckedArtifact pinned = artifact();
    std::filesystem::rename(ws.at("docs"), ws.at("docs-old"));
    std::filesystem::create_directories(ws.at("docs"));
    // Path and bytes are the same as before, so only the identity of the directory can give the
    // exchange away.
    test::write_file(ws.at(managed_relative), "old");
    EXPECT_EQ(pinned.parent_is_current(*pinned.parent().identity), false);
    // Reading by path would give exactly "old". The handle answers invalid because the file lies
    // in a directory it was not acquired for.
    EXPECT_EQ(pinned.observe_durable(), CheckedArtifactFact::invalid());
    const auto refused = pinned.replace_exact(CheckedArtifactFact::exact(bytes("old")), bytes("new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), label + ": replacement evidence is ambiguous");
    // The file in the new directory keeps its bytes, so the refusal came before anything was
    // moved.
    EXPECT_EQ(test::read_file(ws.at(managed_relative)), "old");
}

TEST_F(ExactTest, InvalidSourcesAreRefusedBeforeAnythingIsRead) {
    const CheckedArtifact handle = artifact();
    // An invalid fact says the target could not be taken as a plain file or as absent, so there is
    // nothing a replacement could be measured against.
    const auto replace = handle.classify_replace_exact(CheckedArtifactFact::invalid(), bytes("x"));
    ASSERT_FALSE(replace);
    EXPECT_EQ(replace.error().message(), label + ": invalid source cannot authorize mutation");
    // A removal needs the bytes it is to remove. A missing source is refused as well, although no
    // file is there, whereas for a replacement it is the ordinary source of a creation.
    for (const auto& source : {CheckedArtifactFact::missing(), CheckedArtifactFact::invalid()}) {
        const auto removal = handle.remove_exact(source);
        ASSERT_FALSE(removal);
        EXPECT_EQ(removal.error().message(), label + ": checked removal requires exact existing source bytes");
        // Here even classification is an error and not the answer Ambiguous, since the request
        // itself makes no sense.
        EXPECT_FALSE(handle.classify_remove(source));
    }
}

TEST_F(ExactTest, PrivateDirectoryIsCreatedOnlyOnDemand) {
    put("old");
    const CheckedArtifact handle = artifact();
    const auto absent = handle.open_private(false);
    ASSERT_TRUE(absent);
    // An absent directory is a success without a value, so a caller that only looks can tell "no
    // evidence yet" from a failure.
    EXPECT_FALSE(absent->has_value());
    EXPECT_FALSE(std::filesystem::exists(ws.at(".qvt")));
    const auto created = handle.open_private(true);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->has_value());
    EXPECT_TRUE(std::filesystem::is_directory(ws.evidence()));

    // A ".qvt" that is a link to a directory is not followed.
    std::filesystem::remove_all(ws.at(".qvt"));
    // The directory behind the link is complete, so following the link would succeed for both
    // values of create. Only the check on the link itself can refuse.
    std::filesystem::create_directories(ws.at("elsewhere/checked-artifacts"));
    std::filesystem::create_directory_symlink("elsewhere", ws.at(".qvt"));
    for (const bool create : {false, true}) {
        const auto refused = handle.open_private(create);
        ASSERT_FALSE(refused) << create;
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
    }
    // Preparing a parent below .qvt goes through the same link and must refuse it too. The last
    // argument becomes part of the message, which lets other callers name their own directory.
    const auto prepared = CheckedArtifact::prepare_parent_in(*service, ws.root(), ".qvt/merge",
                                                             ErrorCode::MergeRecoveryRequired, "merge record parent");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "checked merge record parent: parent component is noncanonical");
}

// A replacement that cannot move its evidence into place (a file system without no-replace
// renames, as FUSE mounts may be; a full disk) leaves no scratch file behind, only what it did
// publish; the next run on a file system that can completes it.
TEST_F(ExactTest, AFailedEvidenceMoveLeavesNoScratchFile) {
    struct Case {
        const char* name;
        const char* operation;
        int error;
        // The authority is written and moved before the goal. A value of 0 therefore fails the
        // authority, while 1 lets it through and fails the goal.
        std::size_t after;     // calls of the operation that succeed first
        bool authority_kept;   // the authority was published before the failure
    };
    const Case cases[] = {
        {"no-replace rename refused for the authority", "rename_at", EINVAL, 0, false},
        {"no-replace rename refused for the goal", "rename_at", EINVAL, 1, true},
        {"authority bytes refused", "write_at", ENOSPC, 0, false},
        {"goal bytes refused", "write_at", ENOSPC, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ws.at(".qvt"));
        put("old");
        const auto source = CheckedArtifactFact::exact(bytes("old"));
        auto faulty = test::FaultFileSystem::create();
        // The fault hits either the write into the scratch file or the rename out of it, so the
        // cleanup is tested with the scratch file unfinished and with it complete.
        faulty->fail(c.operation, filesystem::IoError::from_os(c.error), c.after, 1000);
        const CheckedArtifact handle = ws.acquire(*faulty, managed_relative);
        ASSERT_FALSE(handle.replace_exact(source, bytes("new")));
        // Makes sure the replacement failed through the planted fault and not for some other
        // reason.
        EXPECT_GT(faulty->faults_injected(), 0u);
        const std::string action = handle.action_key(source, bytes("new")).value();
        // A published authority has to stay, since the next run resumes from it. In the other rows
        // nothing was published and the directory must be empty.
        const std::vector<std::string> kept =
            c.authority_kept ? std::vector<std::string>{authority_name(handle.family_key(), action)}
                             : std::vector<std::string>{};
        EXPECT_EQ(ws.evidence_entries(), kept);
        // The managed file is detached only after the goal is staged, so a failure up to that
        // point leaves the old bytes in place.
        EXPECT_EQ(test::read_file(ws.at(managed_relative)), "old");

        // A new handle on the ordinary file system finishes the work, in one half of the rows from
        // the authority that was kept and in the other from the beginning.
        ASSERT_TRUE(artifact().replace_exact(source, bytes("new")));
        EXPECT_EQ(test::read_file(ws.at(managed_relative)), "new");
        EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
    }
}

TEST_F(ExactTest, StagingScratchIsReusedEmpty) {
    const CheckedArtifact handle = artifact();
    test::write_file(ws.at("docs/.scratch"), "left over");
    auto dir = service->open_directory(ws.at("docs"));
    ASSERT_TRUE(dir);
    // The file already exists with nine bytes. Opening it for staging must take it over and empty
    // it, so that no old byte can end up in what is staged.
    const auto file = handle.open_staging(*dir, ".scratch");
    ASSERT_TRUE(file);
    EXPECT_EQ(service->file_len(*file), 0u);
}

}  // namespace
}  // namespace qvt::checked

namespace qvt::checked {
namespace {

using namespace test_support;

// States between the steps, made by running the steps one by one, and states no step makes
// (a second name for an evidence file, a tampered file) made by hand.
class StepsTest : public ::testing::Test {
protected:
    Workspace ws;
    std::shared_ptr<const filesystem::FileSystem> service = native();
    // Source and goal are fixed for the whole fixture, so all steps of a test speak of the same
    // action and find the same evidence names.
    const CheckedArtifactFact old = CheckedArtifactFact::exact(bytes("old"));
    const FsBytes goal = bytes("new");

    void SetUp() override { test::write_file(ws.at("docs/managed.txt"), "old"); }
    // Every step gets a handle of its own. Nothing passes from one to the next but the disk and
    // the authority, just as between separate runs.
    [[nodiscard]] CheckedArtifact artifact() const { return ws.acquire(*service, "docs/managed.txt"); }
    // Finds evidence by its ending, so a test need not know the variable part of the name. If
    // nothing matches, the test is marked as failed but goes on with an empty name.
    [[nodiscard]] std::string with_suffix(const std::string& suffix) const {
        for (const std::string& name : ws.evidence_entries()) {
            if (name.ends_with(suffix)) {
                return name;
            }
        }
        ADD_FAILURE() << "no evidence ending in " << suffix;
        return {};
    }
    [[nodiscard]] ExactClassification classify(const CheckedArtifactFact& source, Goal g) const {
        auto outcome = artifact().classify_exact(source, g);
        EXPECT_TRUE(outcome) << outcome.error().message();
        // An error has already failed the test above. The fallback only gives the caller something
        // to compare.
        return outcome.value_or(ExactClassification::Ambiguous);
    }
    // Goal staging as a step that answers nothing.
    [[nodiscard]] Result<void> staged(const CheckedArtifactAuthority& authority) const {
        // Staging answers with the file, while the table of steps below wants functions that
        // answer nothing. The file is dropped and only an error is passed on.
        auto file = artifact().ensure_goal(authority, old, goal);
        if (!file) {
            return std::unexpected(file.error());
        }
        return {};
    }
    CheckedArtifactAuthority authorise(const CheckedArtifactFact& source, Goal g) const {
        const CheckedArtifact handle = artifact();
        // The leaf is observed immediately before, so the authority covers the file as it is now.
        // A failed observation throws from value() and ends the test.
        auto authority = handle.ensure_authority(source, g, handle.observe_leaf_exact_current().value());
        EXPECT_TRUE(authority) << authority.error().message();
        return authority.value_or(CheckedArtifactAuthority{});
    }
};

TEST_F(StepsTest, EachStepLeavesTheStateTheTableNames) {
    EXPECT_EQ(classify(old, goal), ExactClassification::Untouched);
    const CheckedArtifactAuthority authority = authorise(old, goal);
    EXPECT_EQ(classify(old, goal), ExactClassification::Authorized);
    ASSERT_TRUE(artifact().ensure_goal(authority, old, goal));
    // With the managed file still in place, a staged goal does not change the answer: a
    // replacement stays Authorized until the source is detached. A creation, which has nothing to
    // detach, becomes GoalStaged instead.
    EXPECT_EQ(classify(old, goal), ExactClassification::Authorized);
    ASSERT_TRUE(artifact().detach_existing(authority, old, goal));
    EXPECT_EQ(classify(old, goal), ExactClassification::SourceDetached);
    // Between detaching and publishing, the managed name leads to nothing. The old bytes then live
    // only under the evidence name, which is why that file must survive until the goal is
    // published.
    EXPECT_FALSE(std::filesystem::exists(ws.at("docs/managed.txt")));
    EXPECT_EQ(test::read_file(ws.evidence() / with_suffix(".source")), "old");
    ASSERT_TRUE(artifact().publish_goal(authority, old, goal));
    // The goal is in place but the evidence is still there, so the state differs from AlreadyGoal
    // until finish has cleared it.
    EXPECT_EQ(classify(old, goal), ExactClassification::GoalPublished);
    ASSERT_TRUE(artifact().finish(authority, old, goal));
    EXPECT_EQ(classify(old, goal), ExactClassification::AlreadyGoal);
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
}

TEST_F(StepsTest, AnAuthorityLeftForAReplacedParentIsAmbiguous) {
    // Only the file this leaves behind matters here, so the returned authority is discarded on
    // purpose.
    static_cast<void>(authorise(old, goal));
    ASSERT_EQ(classify(old, goal), ExactClassification::Authorized);
    // The parent directory is swapped for another one holding the same file: the authority was
    // given for the old directory and vouches for nothing in the new one.
    std::filesystem::rename(ws.at("docs"), ws.at("docs-before"));
    std::filesystem::create_directory(ws.at("docs"));
    test::write_file(ws.at("docs/managed.txt"), "old");
    EXPECT_EQ(classify(old, goal), ExactClassification::Ambiguous);
    EXPECT_EQ(test::read_file(ws.at("docs/managed.txt")), "old");
}

TEST_F(StepsTest, LinkedEvidenceIsResolvedByTheNextRun) {
    // The managed name and the source evidence name lead to one file.
    const CheckedArtifactAuthority authority = authorise(old, goal);
    ASSERT_TRUE(artifact().ensure_goal(authority, old, goal));
    ASSERT_TRUE(artifact().detach_existing(authority, old, goal));
    // Detaching took the managed name away. The hard link brings it back on the same inode, so two
    // names lead to the source, and the next run must not take this for a second, foreign file.
    std::filesystem::create_hard_link(ws.evidence() / with_suffix(".source"), ws.at("docs/managed.txt"));
    EXPECT_EQ(classify(old, goal), ExactClassification::SourceLinked);
    // The whole operation resumes from the linked state, using the authority already on disk.
    ASSERT_TRUE(artifact().replace_exact(old, goal));
    EXPECT_EQ(test::read_file(ws.at("docs/managed.txt")), "new");
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});

    // The managed name and the staged goal's name lead to one file (a creation).
    const CheckedArtifactFact none = CheckedArtifactFact::missing();
    // A creation starts from an absent file, so the result of the first half has to go. Its
    // evidence was already cleared by the run above.
    std::filesystem::remove(ws.at("docs/managed.txt"));
    const CheckedArtifactAuthority creation = authorise(none, goal);
    ASSERT_TRUE(artifact().ensure_goal(creation, none, goal));
    EXPECT_EQ(classify(none, goal), ExactClassification::GoalStaged);
    // The managed file is now the staged goal itself, which sets this apart from a copy with the
    // same bytes that the next test has refused.
    std::filesystem::create_hard_link(ws.evidence() / with_suffix(".goal"), ws.at("docs/managed.txt"));
    EXPECT_EQ(classify(none, goal), ExactClassification::GoalLinked);
    ASSERT_TRUE(artifact().replace_exact(none, goal));
    EXPECT_EQ(test::read_file(ws.at("docs/managed.txt")), "new");
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
}

TEST_F(StepsTest, StatesNoStepMakesAreAmbiguousAndStepsRefuseThem) {
    struct Case {
        const char* name;
        std::function<void(const CheckedArtifactAuthority&)> tamper;
        // The single step that would come next, called directly with the authority still in hand.
        // It must check the disk again and not rely on an earlier classification.
        std::function<Result<void>(const CheckedArtifactAuthority&)> step;
        const char* refusal;
    };
    const Case cases[] = {
        {"the managed file rewritten after authorisation",
         [&](const auto&) { test::write_file(ws.at("docs/managed.txt"), "rewritten"); },
         [&](const auto& a) { return artifact().detach_existing(a, old, goal); },
         "source or retained parent changed before detach"},
        {"a copy of the goal at the managed name",
         [&](const auto&) {
             std::filesystem::remove(ws.at("docs/managed.txt"));
             // Writing after the removal gives a new inode. The bytes are those of the goal, but
             // the file is not the staged one, so it cannot be taken for the result of publishing.
             test::write_file(ws.at("docs/managed.txt"), "new");
         },
         [&](const auto& a) { return artifact().publish_goal(a, old, goal); },
         "managed goal is a different-identity duplicate"},
        {"a second goal file",
         [&](const auto&) {
             const std::string staged = with_suffix(".goal");
             // A goal name ends in 32 characters and ".goal", together 37. Cutting these off and
             // adding 32 times 'e' gives a second goal name with the same family and action keys.
             test::write_file(ws.evidence() / (staged.substr(0, staged.size() - 37) + std::string(32, 'e') + ".goal"),
                              "new");
         },
         [&](const auto& a) { return staged(a); },
         "authority changed before goal staging"},
        {"an authority with an execute bit",
         [&](const CheckedArtifactAuthority& a) {
             // The bytes of the authority stay the same and only its mode changes, so reading its
             // content alone would not notice.
             std::filesystem::permissions(ws.evidence() / authority_name(a.family_key, a.action_key),
                                          std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
         },
         [&](const auto& a) { return staged(a); },
         "authority changed before goal staging"},
        {"an authority with one trailing byte",
         [&](const CheckedArtifactAuthority& a) {
             // Everything before the added byte is still a complete authority. It must be refused
             // all the same, so the whole file has to match and not just its beginning.
             std::ofstream(ws.evidence() / authority_name(a.family_key, a.action_key), std::ios::app) << '\0';
         },
         [&](const auto& a) { return staged(a); },
         "authority changed before goal staging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ws.at(".qvt"));
        std::filesystem::remove(ws.at("docs/managed.txt"));
        test::write_file(ws.at("docs/managed.txt"), "old");
        const CheckedArtifactAuthority authority = authorise(old, goal);
        // The goal is staged before the tampering, so each row starts from a state that could have
        // been resumed.
        ASSERT_TRUE(artifact().ensure_goal(authority, old, goal));
        c.tamper(authority);
        EXPECT_EQ(classify(old, goal), ExactClassification::Ambiguous);
        const auto before = snapshot(ws.root());
        const auto refused = c.step(authority);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "checked workspace artifact 'docs/managed.txt': " + std::string(c.refusal));
        EXPECT_EQ(snapshot(ws.root()), before);
        // The full replacement meets the same state and must refuse it too, without tidying up
        // anything it cannot account for.
        EXPECT_FALSE(artifact().replace_exact(old, goal));
        EXPECT_EQ(snapshot(ws.root()), before);
    }
}

TEST_F(StepsTest, ARemovalAuthorityWithAMissingFileFinishesWithoutMoving) {
    const CheckedArtifactAuthority authority = authorise(old, std::nullopt);
    EXPECT_EQ(authority.operation, AuthorityOperation::Remove);
    // A removal has no goal bytes, so its authority has no digest to record.
    EXPECT_FALSE(authority.goal_digest.has_value());
    std::filesystem::remove(ws.at("docs/managed.txt"));
    // The file vanished without being detached, so there is no source evidence. The aim of the
    // removal is met nonetheless, and only the authority is left to clear.
    EXPECT_EQ(classify(old, std::nullopt), ExactClassification::CleanupPending);
    ASSERT_TRUE(artifact().remove_exact(old));
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvt::checked

namespace qvt::checked {
namespace {

using namespace test_support;

// Answers a different rename domain for every second directory asked, as a private directory on
// another mount than the managed parent would.
class SplitDomains final : public test::ForwardingFileSystem {
public:
    // The constructor is private, which keeps std::make_shared from reaching it, so the object is
    // made with new inside the class.
    static std::shared_ptr<SplitDomains> make() { return std::shared_ptr<SplitDomains>(new SplitDomains()); }
    R<filesystem::FsLegacyRenameDomain> legacy_rename_domain(const Dir& dir) const override {
        auto domain = ForwardingFileSystem::legacy_rename_domain(dir);
        // The first answer is the true one and the second is one higher, say mount 30 and then 31,
        // so two directories asked in turn seem to lie on different mounts. A failed query is
        // passed on and does not advance the count.
        if (domain && ++asked_ % 2 == 0) {
            std::get<filesystem::FsLegacyRenameDomain::Linux>(domain->value).mount_id += 1;
        }
        return domain;
    }

private:
    SplitDomains() : ForwardingFileSystem(nullptr) {}
    // Mutable because the overridden query is const and still has to count its calls.
    mutable int asked_ = 0;
};

TEST(PrivateDirectory, AnotherRenameDomainIsRefusedBeforeAnyEvidence) {
    Workspace ws;
    test::write_file(ws.at("docs/managed.txt"), "old");
    auto split = SplitDomains::make();
    const CheckedArtifact handle = ws.acquire(*split, "docs/managed.txt");
    const auto refused = handle.replace_exact(CheckedArtifactFact::exact(bytes("old")), bytes("new"));
    ASSERT_FALSE(refused);
    // The code differs from that of ambiguous evidence: there is nothing to recover here, the
    // layout simply does not allow the operation.
    EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(refused.error().message(), "checked workspace artifact 'docs/managed.txt': managed and private parents "
                                         "are not in one atomic rename domain");
    // The check has to come before the authority is published, otherwise a refused run would leave
    // evidence behind that no run on this layout could finish.
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(ws.at("docs/managed.txt")), "old");
}

}  // namespace
}  // namespace qvt::checked
