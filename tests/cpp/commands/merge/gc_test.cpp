// The checks gc makes before it deletes anything: the participants' repository paths and each
// owner's backup-ref evidence against the live ref; and the record as it reads once its refs go.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/strings.hpp"
#include "commands/merge/gc.hpp"
#include "commands/merge/status.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/store/gc.hpp"
#include "support/forwarding_git.hpp"
#include "support/merge_context.hpp"
#include "support/git_fixture.hpp"
#include "support/quoted_commands.hpp"
#include "support/fs_forwarding.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
namespace mr = merge_record;
using model::ErrorCode;

// Backup refs as a test sets them: absent, or at a commit.
class FakeRefs final : public git::test_support::ForwardingGitRepository {
public:
    // The base is handed a real Git2Repository; the one call this class answers itself is
    // observe_direct_ref, so a test decides what a ref looks like without creating it in a
    // repository.
    FakeRefs() : ForwardingGitRepository(std::make_shared<git::Git2Repository>(git::Git2Repository::create())) {}
    // The key holds the repository path exactly as the caller spells it, so a test must insert the
    // same string the code under test will pass, such as (dir.path() / "apps/a").string(). A pair
    // that is not in the map reads as an absent ref, not as an error.
    std::map<std::pair<std::string, std::string>, std::string> refs;  // (repository, ref) -> commit
    // Mutable because observe_direct_ref is const. Tests look at this list to prove that a refusal
    // came before any ref was read.
    mutable std::vector<std::string> observed;

    [[nodiscard]] git::Result<git::GitDirectRefObservation> observe_direct_ref(
        const std::string& path, const std::string& reference) const override {
        // Logged before the lookup, so a query for an absent ref counts as an observation too.
        observed.push_back(path + " " + reference);
        const auto found = refs.find({path, reference});
        if (found == refs.end()) {
            return git::GitDirectRefObservation::absent();
        }
        // A test marks a symbolic ref by the target "symbolic".
        if (found->second == "symbolic") {
            // Preflight turns this answer into MergeDrift with "is not a direct ref", unlike an
            // absent ref, which it accepts.
            return git::GitDirectRefObservation::not_direct();
        }
        return git::GitDirectRefObservation::direct(found->second);
    }
};

// Leaves target_kind at its default; tests that need a root set MergeTargetKind::Root on the
// returned row. With no rows given, the participant has nothing preserved and yields no artifact.
mr::v1::MergeParticipantRecord member(std::string path, std::vector<mr::v1::PreservationEvidence> rows = {}) {
    mr::v1::MergeParticipantRecord row;
    row.path = std::move(path);
    row.preservation = std::move(rows);
    return row;
}

// The default commit is forty 'a' characters, which has the length and alphabet of a full
// hexadecimal object id; a shorter value such as "abc" is refused as not canonical. The stash
// fields stay unset.
mr::v1::PreservationEvidence backup(std::string ref, std::string commit = std::string(40, 'a')) {
    mr::v1::PreservationEvidence row;
    row.backup_ref = std::move(ref);
    row.backup_commit = std::move(commit);
    return row;
}

// The id "m1" has to match the one inside the refs the tests build, since preflight refuses a ref
// that belongs to another merge or target. The state is Completed because an open merge is refused
// before its evidence is looked at.
mr::v0::MergeOperationRecordV0 record() {
    mr::v0::MergeOperationRecordV0 out;
    out.merge_id = "m1";
    out.state = mr::v1::OperationState::Completed;
    return out;
}

class GcPreflight : public ::testing::Test {
protected:
    test::TempDir dir;
    FakeRefs git;
    // This member has the same name as the namespace alias fs. Both work in the tests: a name in
    // front of :: is looked up among namespaces and types, so fs::exists means std::filesystem
    // while *fs means this pointer.
    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();

    // Uses the temporary directory as the workspace root, so a participant path "apps/a" resolves
    // to dir.path() / "apps/a" and the root itself to dir.path().
    model::Result<std::vector<BackupArtifact>> preflight(const mr::v0::MergeOperationRecordV0& r) {
        return preflight_backup_artifacts(git, *fs, dir.path(), r);
    }
};

// Participants are inserted out of order on purpose. "@root" sorts before "mem_a" because '@'
// precedes the letters, so plain key order would put the root first; the result must be mem_a,
// mem_b, @root.
TEST_F(GcPreflight, ArtifactsInParticipantOrderWithTheRootLast) {
    mr::v0::MergeOperationRecordV0 r = record();
    mr::v1::MergeParticipantRecord root = member(".", {backup("refs/qvt/merge/m1/root/head", std::string(40, 'b'))});
    root.target_kind = mr::v1::MergeTargetKind::Root;
    r.participants.emplace("@root", root);
    r.participants.emplace("mem_b", member("libs/b", {backup("refs/qvt/merge/m1/mem_b/head")}));
    r.participants.emplace("mem_a", member("apps/a", {backup("refs/qvt/merge/m1/mem_a/head")}));
    // Has no evidence rows, so four participants give three artifacts.
    r.participants.emplace("mem_c", member("libs/c"));
    // The one live ref of this test, at the commit its row records. The refs of mem_b and the root
    // are absent, which preflight accepts, so that a ref that is already gone does not stop the
    // collection.
    git.refs[{(dir.path() / "apps/a").string(), "refs/qvt/merge/m1/mem_a/head"}] = std::string(40, 'a');
    const auto artifacts = preflight(r);
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error().message();
    ASSERT_EQ(artifacts->size(), 3U);
    // The expected fields are owner id, recorded path, resolved repository path, ref and commit.
    EXPECT_EQ((*artifacts)[0], (BackupArtifact{"mem_a", "apps/a", dir.path() / "apps/a", "refs/qvt/merge/m1/mem_a/head",
                                               std::string(40, 'a')}));
    EXPECT_EQ((*artifacts)[1].member_id, "mem_b");  // its ref is already gone: accepted as absent
    EXPECT_EQ((*artifacts)[2], (BackupArtifact{"@root", ".", dir.path(), "refs/qvt/merge/m1/root/head",
                                               std::string(40, 'b')}));
}

// Runs one faulty evidence list at a time for the same member and checks the code, the whole
// message, and the member id and path that the error carries apart from its text.
TEST_F(GcPreflight, RefusalsNameTheOwner) {
    struct OwnerCase {
        const char* name;
        std::vector<mr::v1::PreservationEvidence> rows;
        ErrorCode code;
        std::string message;
    };
    // backup() fills in both fields, so the commit is cleared afterwards to get a ref without one.
    mr::v1::PreservationEvidence no_commit = backup("refs/qvt/merge/m1/mem_a/head");
    no_commit.backup_commit.reset();
    const std::string prefix = "member 'mem_a' at 'apps/a': ";
    // The first four cases are faults in the record itself and give MergeRecordUnreadable. Two
    // rows are refused even though they are identical: the count matters, not a difference. In the
    // last case forty 'c' characters are a well-formed id, so the check of the form passes and the
    // comparison with the live ref is what fails, giving MergeDrift.
    const OwnerCase cases[] = {
        {"two rows", {backup("refs/qvt/merge/m1/mem_a/head"), backup("refs/qvt/merge/m1/mem_a/head")},
         ErrorCode::MergeRecordUnreadable, prefix + "preservation owner has multiple evidence rows"},
        {"ref without commit", {no_commit}, ErrorCode::MergeRecordUnreadable,
         prefix + "preservation evidence is incomplete"},
        {"short commit", {backup("refs/qvt/merge/m1/mem_a/head", "abc")}, ErrorCode::MergeRecordUnreadable,
         prefix + "preservation backup commit is not a canonical Git object id"},
        {"ref of another target", {backup("refs/qvt/merge/m1/mem_b/head")}, ErrorCode::MergeRecordUnreadable,
         prefix + "preservation ref 'refs/qvt/merge/m1/mem_b/head' is not owned by merge 'm1' target 'mem_a'"},
        {"moved ref", {backup("refs/qvt/merge/m1/mem_a/head", std::string(40, 'c'))}, ErrorCode::MergeDrift,
         prefix + "preservation ref 'refs/qvt/merge/m1/mem_a/head' no longer points to recorded commit '" +
             std::string(40, 'c') + "'"},
    };
    // The live ref agrees with the default commit of backup(), so in the two-row case either row
    // alone would match it and the refusal must come from there being two.
    git.refs[{(dir.path() / "apps/a").string(), "refs/qvt/merge/m1/mem_a/head"}] = std::string(40, 'a');
    for (const OwnerCase& c : cases) {
        // A new record for each case, because emplace does not replace an existing key: with a
        // shared record "mem_a" would keep the rows of the first case.
        mr::v0::MergeOperationRecordV0 r = record();
        r.participants.emplace("mem_a", member("apps/a", c.rows));
        const auto refused = preflight(r);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().code(), c.code) << c.name;
        EXPECT_EQ(refused.error().message(), c.message) << c.name;
        EXPECT_EQ(refused.error().member_id(), "mem_a") << c.name;
        EXPECT_EQ(refused.error().member_path(), "apps/a") << c.name;
    }
}

// The root's evidence can also sit in the publication, outside the participants. It is then
// reported under the owner "@root" with path ".", although this record has no participant of that
// name.
TEST_F(GcPreflight, ThePublicationsRootPreservationRefComesLast) {
    mr::v0::MergeOperationRecordV0 r = record();
    r.participants.emplace("mem_a", member("apps/a", {backup("refs/qvt/merge/m1/mem_a/head")}));
    // publication is optional and starts out empty here; it must be created before
    // root_preservation can be assigned.
    r.publication.emplace();
    r.publication->root_preservation = {backup("refs/qvt/merge/m1/root/head", std::string(40, 'b'))};
    git.refs[{dir.path().string(), "refs/qvt/merge/m1/root/head"}] = std::string(40, 'b');
    const auto artifacts = preflight(r);
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error().message();
    ASSERT_EQ(artifacts->size(), 2U);
    EXPECT_EQ((*artifacts)[1], (BackupArtifact{"@root", ".", dir.path(), "refs/qvt/merge/m1/root/head",
                                               std::string(40, 'b')}));

    // A symbolic ref under the backup name is refused, naming the root.
    git.refs[{dir.path().string(), "refs/qvt/merge/m1/root/head"}] = "symbolic";
    // The record is the same as in the accepted call above; just the live ref has changed, so the
    // refusal is drift and not an unreadable record.
    const auto refused = preflight(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(refused.error().message(),
              "workspace root '@root' at '.': preservation ref 'refs/qvt/merge/m1/root/head' is not a direct ref");
}

// Covers two refusals on one record: two root participants that claim the same ref, then a state
// that is not terminal.
TEST_F(GcPreflight, OneRefClaimedTwiceAndStatesThatAreNotTerminal) {
    mr::v0::MergeOperationRecordV0 r = record();
    // Both entries are of kind Root, so ".../root/head" fits either of them and the ownership
    // check does not refuse first. What remains is that one ref is claimed twice.
    mr::v1::MergeParticipantRecord extra_root = member(".", {backup("refs/qvt/merge/m1/root/head")});
    extra_root.target_kind = mr::v1::MergeTargetKind::Root;
    r.participants.emplace("root_alias", extra_root);
    r.participants.emplace("@root", extra_root);
    auto refused = preflight(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': duplicate preservation backup ref evidence");

    // Drops what the first call may have logged, so that the check for an empty list at the end
    // speaks about the second call alone.
    git.observed.clear();
    // The duplicate evidence is still in the record, yet the refusal below is about the state.
    // This fixes the order: the state is checked before the evidence, and no ref is observed.
    r.state = mr::v1::OperationState::AwaitingResolution;
    refused = preflight(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message(), "cannot collect open merge 'm1' in state AwaitingResolution");
    EXPECT_TRUE(git.observed.empty());
}

// "apps" is a link to "real", so "apps/a" does resolve to an existing directory, and its ref is
// absent, which would be accepted. The link on the way is therefore the sole reason to refuse.
TEST_F(GcPreflight, ParticipantPathsCrossNoLink) {
    fs::create_directories(dir.path() / "real/a");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "apps");
    mr::v0::MergeOperationRecordV0 r = record();
    r.participants.emplace("mem_a", member("apps/a", {backup("refs/qvt/merge/m1/mem_a/head")}));
    const auto refused = preflight(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::PathEscape);
    // The link was made with an absolute target, so the message is expected to name the absolute
    // path in both places.
    const std::string real = (dir.path() / "real").string();
    EXPECT_EQ(refused.error().message(),
              "invalid durable participant path: durable participant path crosses a symlink or non-directory; member "
              "'mem_a' at 'apps/a': 'apps' is a symbolic link to '" + real + "' where a directory was; move the "
              "directory back in the workspace root: `rm -- 'apps' && mv -- '" + real + "' 'apps'`, then run the "
              "command again");
    EXPECT_EQ(refused.error().member_id(), "mem_a");
    // The way works as written: after it the member's directory is where its row says.
    EXPECT_EQ(qvt::test::run_quoted_git_commands(refused.error().message(), dir.path()), "");
    // is_directory follows links and would hold for "apps/a" even with the link still there; the
    // is_symlink check is what proves that the real directory is back.
    EXPECT_TRUE(fs::is_directory(dir.path() / "apps/a") && !fs::is_symlink(dir.path() / "apps"));
    // The path is refused before a ref is looked up through it.
    EXPECT_TRUE(git.observed.empty());
}

// The directory moved to a name with a backquote, a byte that is not UTF-8 or a newline at its end:
// the way names it so that, run as written, it moves exactly that directory back and runs no part
// of its name.
TEST_F(GcPreflight, TheWayBackOfAMovedDirectoryTakesItsNameAsItIs) {
    // The last name starts with a hyphen, which a command could take for an option if the name
    // were not set apart from the options.
    for (const std::string moved : {"re`touch PWNED`al", "real\xff", "real\n", "-real"}) {
        SCOPED_TRACE(base::debug_quoted(moved));
        // The pass before left "apps" as a real directory, and creating the link over it would
        // fail. On the first pass there is nothing to remove, which remove_all does not treat as
        // an error.
        fs::remove_all(dir.path() / "apps");
        fs::create_directories(dir.path() / moved / "a");
        // The target is the bare relative name, not an absolute path as in the test above, so a
        // leading hyphen or a trailing newline is part of the link's own text.
        fs::create_directory_symlink(moved, dir.path() / "apps");
        mr::v0::MergeOperationRecordV0 r = record();
        r.participants.emplace("mem_a", member("apps/a", {backup("refs/qvt/merge/m1/mem_a/head")}));
        const auto refused = preflight(r);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::PathEscape);
        const std::string message = refused.error().message();
        // The message sets its command between backquotes, so a backquote in the directory name
        // must not end the command early or make a second one out of the rest.
        EXPECT_EQ(qvt::test::quoted_commands(message, dir.path()).size(), 1U) << message;
        EXPECT_EQ(qvt::test::run_quoted_git_commands(message, dir.path()), "");
        EXPECT_TRUE(fs::is_directory(dir.path() / "apps/a") && !fs::is_symlink(dir.path() / "apps"));
        // symlink_status does not follow links, so this also fails if a dangling link were left
        // under the old name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / moved)));
        // The first name contains a command substitution that would create this file if a shell
        // expanded it while running the command in the workspace root.
        EXPECT_FALSE(fs::exists(dir.path() / "PWNED"));
    }
}

// Three kinds of row are tried: a ref with a whole stash keeps the stash and loses its backup
// fields, while a ref alone and a stash without its object id are dropped altogether.
TEST(PostGcRecord, OnlyWholeStashesStayWithoutTheirRefs) {
    mr::v1::PreservationEvidence stash_and_ref = backup("refs/qvt/merge/m1/mem_a/head");
    stash_and_ref.stash_id = "stash_m1";
    stash_and_ref.stash_object_id = std::string(40, 'e');
    // Has a stash id but no stash object id, so it does not count as a whole stash.
    mr::v1::PreservationEvidence half_stash;
    half_stash.stash_id = "stash_m1";
    mr::v0::MergeOperationRecordV0 r = record();
    r.participants.emplace("mem_a", member("apps/a", {stash_and_ref}));
    r.participants.emplace("mem_b", member("libs/b", {backup("refs/qvt/merge/m1/mem_b/head"), half_stash}));
    const mr::v0::MergeOperationRecordV0 after = post_gc_record(r);
    // Must stop the test on failure, since front() on an empty list is undefined behaviour.
    ASSERT_EQ(after.participants.at("mem_a").preservation.size(), 1U);
    const mr::v1::PreservationEvidence& kept = after.participants.at("mem_a").preservation.front();
    EXPECT_FALSE(kept.backup_ref || kept.backup_commit);
    EXPECT_EQ(kept.stash_id, "stash_m1");
    EXPECT_TRUE(after.participants.at("mem_b").preservation.empty());
}

// Counts how often files of one name are opened, in whatever directory.
class OpenCounter final : public test::ForwardingFileSystem {
public:
    // The constructor is private, so std::make_shared could not call it; the object is created
    // with new inside the class instead.
    static std::shared_ptr<OpenCounter> make(std::string name) {
        return std::shared_ptr<OpenCounter>(new OpenCounter(std::move(name)));
    }
    // Mutable because intercept is const. Tests set it back to zero between the two operations
    // they compare.
    mutable int opens = 0;

protected:
    // Counts and then returns no error, so the operation goes ahead as usual. The detail is
    // compared with the bare file name, which is why the directory plays no part.
    std::optional<filesystem::IoError> intercept(std::string_view operation, const std::string& detail) const override {
        if (operation == "open_file_at" && detail == name_) {
            ++opens;
        }
        return std::nullopt;
    }

private:
    explicit OpenCounter(std::string name) : ForwardingFileSystem(nullptr), name_(std::move(name)) {}
    std::string name_;
};

operation::OperationContext context() { return qvt::test::merge_context("op_gc"); }

// Gives status and gc the same archive through the same counter. Status has to run first, because
// gc deletes the file; its result supplies both the expected projection and the expected number of
// opens.
TEST(GcCollect, OpensTheArchiveNoMoreOftenThanStatusDoes) {
    const test::GitFixture dir("ws");  // the lock gc takes lives in the workspace repository
    const fs::path archived = dir.path() / ".qvt/merge/done/merge-aborted.yaml";
    fs::create_directories(archived.parent_path());
    fs::copy_file(fs::path(QVT_MERGE_RECORD_DATA_DIR) / "archives/v1_aborted.yaml", archived);
    const auto counter = OpenCounter::make("merge-aborted.yaml");

    const auto status = handle_status_in(*counter, dir.path(), "merge-aborted", context());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    const int status_opens = counter->opens;
    // Guards the comparison at the end: if the counter never matched the file name, both counts
    // would be zero and would agree without showing anything.
    ASSERT_GT(status_opens, 0);

    counter->opens = 0;
    // The counter stands behind the git services here and behind the merge store below, so an open
    // through either one is counted.
    const git::OperationServices services = git::Git2Repository::with_file_system(counter).operation_services(&operation::wall_clock_ms);
    const auto collected =
        handle_gc(services, mr::store::FileMergeStore(counter), dir.path(), "merge-aborted", context());
    ASSERT_TRUE(collected.has_value()) << collected.error().message();
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_EQ(collected->projection, status->projection);
    // Stricter than the test's name: the counts must be equal, so fewer opens than status makes
    // would fail as well.
    EXPECT_EQ(counter->opens, status_opens);
}

// The archive of a completed merge that preserved a member: gc deletes exactly the ref it lists,
// in the member's repository, and then the archive; refs it does not list stay.
TEST(GcCollect, DeletesExactlyTheListedBackupRefsAndTheArchive) {
    const test::GitFixture ws("ws");
    const std::string root_commit = ws.commit_file("README", "root\n", "root");
    const fs::path member_dir = ws.path() / "apps/a";
    test::git_output({"init", "-q", "-b", "main", member_dir.string()});
    test::git_output({"-C", member_dir.string(), "commit", "-q", "--allow-empty", "-m", "member"});
    // The real id is needed in the archive text below, since gc compares the recorded commit with
    // what the ref points to.
    const std::string member_commit = test::git_output({"-C", member_dir.string(), "rev-parse", "HEAD"});
    // Builds the ref of one target of this merge: "mem_a" gives
    // "refs/qvt/merge/legacy-settled/mem_a/head".
    const auto ref = [](const std::string& target) { return "refs/qvt/merge/legacy-settled/" + target + "/head"; };
    test::git_output({"-C", member_dir.string(), "update-ref", ref("mem_a"), member_commit});
    // This ref has the right form for this merge's root, but the archive has no evidence row for
    // it, so it must survive; the final listing expects it.
    ws.git({"update-ref", ref("root"), root_commit});
    // Refs the archive does not list stay: another merge's, and the root's and another target's of
    // this merge.
    test::git_output({"-C", member_dir.string(), "update-ref", "refs/qvt/merge/other/mem_a/head", member_commit});
    ws.git({"update-ref", ref("mem_z"), root_commit});

    std::string text = test::read_file(fs::path(QVT_MERGE_RECORD_DATA_DIR) / "archives/v0_settled.yaml");
    // Serves as the anchor for the insertion: the preservation rows go right after this line, at
    // the same indentation, and so become part of the same participant. The check below makes sure
    // the anchor exists before its position is used.
    const std::string mem_a_row = "    resulting_commit: cccccccccccccccccccccccccccccccccccccccc\n";
    ASSERT_NE(text.find(mem_a_row), std::string::npos);
    text.insert(text.find(mem_a_row) + mem_a_row.size(),
                "    preservation:\n    - backup_ref: " + ref("mem_a") + "\n      backup_commit: " + member_commit +
                    "\n      stash_id: null\n      stash_object_id: null\n");
    const fs::path archived = ws.path() / ".qvt/merge/done/legacy-settled.yaml";
    test::write_file(archived, text);

    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const git::OperationServices services = git::Git2Repository::with_file_system(native).operation_services(&operation::wall_clock_ms);
    const auto collected = handle_gc(services, mr::store::FileMergeStore(native), ws.path(), "legacy-settled", context());
    ASSERT_TRUE(collected.has_value()) << collected.error().display();
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_EQ(test::git_output({"-C", member_dir.string(), "for-each-ref", "--format=%(refname)", "refs/qvt"}),
              "refs/qvt/merge/other/mem_a/head");
    // for-each-ref sorts by ref name, so "mem_z" comes before "root".
    EXPECT_EQ(ws.git({"for-each-ref", "--format=%(refname)", "refs/qvt"}), ref("mem_z") + "\n" + ref("root"));
}

// A completed merge's archive whose cleanup worklist lists a member's backup ref and the root's
// preservation ref (owner "@root"): gc deletes exactly those two, each in its own repository, and
// the archive. Every other ref of both repositories stays, with its target.
TEST(GcCollect, DeletesTheMemberAndRootPreservationRefsAndNothingElse) {
    const test::GitFixture ws("ws");
    const std::string root_first = ws.commit_file("README", "root\n", "root");
    // Puts HEAD on a different commit from the one the root's backup ref records, so the last
    // check can tell that gc left HEAD where it was.
    const std::string root_second = ws.commit_file("README", "root 2\n", "root 2");
    const fs::path member_dir = ws.path() / "apps/a";
    test::git_output({"init", "-q", "-b", "main", member_dir.string()});
    test::git_output({"-C", member_dir.string(), "commit", "-q", "--allow-empty", "-m", "member"});
    const std::string member_commit = test::git_output({"-C", member_dir.string(), "rev-parse", "HEAD"});
    const auto ref = [](const std::string& target) { return "refs/qvt/merge/merge-1/" + target + "/head"; };
    // Takes the arguments by value because it puts "-C" and the member's directory in front of
    // them.
    const auto member_git = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-C", member_dir.string()});
        return test::git_output(arguments);
    };
    member_git({"update-ref", ref("mem_a"), member_commit});
    ws.git({"update-ref", ref("root"), root_first});
    // What must stay: this merge's ref of an unlisted target, another merge's refs, a root-named
    // ref in the member, branches and tags.
    ws.git({"update-ref", ref("mem_b"), root_second});
    ws.git({"update-ref", "refs/qvt/merge/other/root/head", root_first});
    ws.git({"tag", "v1", root_first});
    ws.git({"branch", "side", root_first});
    member_git({"update-ref", "refs/qvt/merge/other/mem_a/head", member_commit});
    // The same ref name as the root's listed one, but in the member's repository. It would vanish
    // if gc deleted by name without regard to the owner's repository.
    member_git({"update-ref", ref("root"), member_commit});
    // Has no ref pattern, so branches and tags are listed too, and prints the object id, so a ref
    // that was moved shows up as well as one that was deleted.
    const std::vector<std::string> listing = {"for-each-ref", "--format=%(refname) %(objectname)"};
    // Gives the listing with one exact line left out: "a\nb\nc" without "b" becomes "a\nc". The
    // result has no newline at its end, to compare equal with the captured git output.
    const auto without = [](const std::string& lines, const std::string& line) {
        std::string out;
        std::istringstream in(lines);
        for (std::string each; std::getline(in, each);) {
            if (each != line) {
                out += (out.empty() ? "" : "\n") + each;
            }
        }
        return out;
    };
    const std::string root_before = ws.git(listing);
    const std::string member_before = member_git(listing);
    // Without these two checks a missing ref would go unnoticed: the helper would then remove
    // nothing, and the listings before and after would still agree.
    ASSERT_NE(root_before.find(ref("root") + " " + root_first), std::string::npos);
    ASSERT_NE(member_before.find(ref("mem_a") + " " + member_commit), std::string::npos);

    std::string text = test::read_file(fs::path(QVT_MERGE_RECORD_DATA_DIR) / "valid_completed.yaml");
    // Inserts one evidence row after the first occurrence of the given line. The ASSERT inside
    // leaves just the lambda, not the test, but the failure is still recorded.
    const auto add_row = [&](const std::string& after, const std::string& backup, const std::string& commit) {
        const auto at = text.find(after);
        ASSERT_NE(at, std::string::npos) << after;
        text.insert(at + after.size(), "    preservation:\n    - backup_ref: " + backup + "\n      backup_commit: " +
                                           commit + "\n      stash_id: null\n      stash_object_id: null\n");
    };
    // The first rows of these resulting commits are the participants' own.
    add_row("    resulting_commit: " + std::string(40, 'a') + "\n", ref("root"), root_first);
    add_row("    resulting_commit: " + std::string(40, 'f') + "\n", ref("mem_a"), member_commit);
    // Decodes the edited text before gc sees it, which shows that the inserted rows reach the
    // cleanup worklist with the intended owner, path, ref and commit. A later failure then points
    // at gc and not at the way the archive was put together.
    const auto decoded = mr::archive::decode_archived(text, "merge-1");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    const std::vector<mr::archive::ArchivedBackupRefOwner> listed = {
        {"@root", ".", ref("root"), root_first}, {"mem_a", "apps/a", ref("mem_a"), member_commit}};
    EXPECT_EQ(decoded->cleanup.backup_refs, listed);
    const fs::path archived = ws.path() / ".qvt/merge/done/merge-1.yaml";
    test::write_file(archived, text);

    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const git::OperationServices services = git::Git2Repository::with_file_system(native).operation_services(&operation::wall_clock_ms);
    const auto collected = handle_gc(services, mr::store::FileMergeStore(native), ws.path(), "merge-1", context());
    ASSERT_TRUE(collected.has_value()) << collected.error().display();
    EXPECT_FALSE(fs::exists(archived));
    // The expected listing is the earlier one minus a single line, so a ref that was lost, moved
    // or added by mistake fails the test in either repository.
    EXPECT_EQ(ws.git(listing), without(root_before, ref("root") + " " + root_first));
    EXPECT_EQ(member_git(listing), without(member_before, ref("mem_a") + " " + member_commit));
    EXPECT_EQ(ws.rev("HEAD"), root_second);
}

// A listed ref moved by hand since the merge: nothing is deleted, not even the other ref.
TEST(GcCollect, AMovedRefStopsGcBeforeAnyDeletion) {
    const test::GitFixture ws("ws");
    const std::string first = ws.commit_file("README", "one\n", "one");
    const std::string second = ws.commit_file("README", "two\n", "two");
    const std::string ref = "refs/qvt/merge/legacy-settled/root/head";
    // The live ref is at the second commit while the archive below records the first, so both ids
    // are real and differ.
    ws.git({"update-ref", ref, second});
    std::string text = test::read_file(fs::path(QVT_MERGE_RECORD_DATA_DIR) / "archives/v0_settled.yaml");
    const std::string step = "publication:\n  step: complete\n";
    // Places the evidence under publication, the other spot where a root's backup ref may be
    // recorded, so this also takes that path through the whole of gc.
    text.insert(text.find(step) + step.size(), "  root_preservation:\n  - backup_ref: " + ref +
                                                   "\n    backup_commit: " + first +
                                                   "\n    stash_id: null\n    stash_object_id: null\n");
    const fs::path archived = ws.path() / ".qvt/merge/done/legacy-settled.yaml";
    test::write_file(archived, text);
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const git::OperationServices services = git::Git2Repository::with_file_system(native).operation_services(&operation::wall_clock_ms);
    const auto refused = handle_gc(services, mr::store::FileMergeStore(native), ws.path(), "legacy-settled", context());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
    // The same wording the preflight tests expect, here coming out of handle_gc.
    EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': preservation ref '" + ref +
                                             "' no longer points to recorded commit '" + first + "'");
    // The archive has to survive the refusal: it is what lists the ref and its recorded commit,
    // and a later gc needs both.
    EXPECT_TRUE(fs::exists(archived));
    // The ref keeps the commit it was moved to; gc neither deletes it nor sets it back to the
    // recorded one.
    EXPECT_EQ(ws.rev(ref), second);
}

}  // namespace
}  // namespace qvt::commands::merge
