// A preserving abort that must first settle what an interruption left: a start stopped with a
// member's merge step in flight, a preserve stopped right before or right after each of its Git
// steps, and a preserve cut inside a Git step (that half-made state forged with `git`), which the
// user puts back with the command the refusal names. The end state of an undisturbed preserve,
// read with `git`, is the oracle, down to the stash commit's id: every run signs at one clock.
// Then the entry into the rollback once every owner is done, from a preserve stopped right there:
// only on the proof that this very record found the owners done, and never while a publication
// evidence commit stands made but unrecorded.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/merge/dispatch.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/lifecycle/rollback_observer.hpp"
#include "merge/store/record_store.hpp"
#include "support/fixed_merge.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/quoted_commands.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using protocol::MergeOp;
using test::MergeWorkspace;

const std::string backup_ref = std::string("refs/qvt/merge/") + test::fixed_merge_id + "/mem_ff/head";
const std::string stash_message = std::string("qvt:stash_") + test::fixed_merge_id + ": merge preservation";

std::string git(const fs::path& dir, std::vector<std::string> arguments) {
    return MergeWorkspace::git(dir, std::move(arguments));
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

model::Result<protocol::MergeResponse> preserve(const fs::path& root) {
    return test::fixed_merge(test::FaultFileSystem::create(), root, MergeOp::Abort, true);
}

enum class Stop { Before, After };

// `command` in a child process that ends right before (or after) its `k`-th mutating call, as a
// process killed there; answers whether it ended exactly there.
bool stopped_at(std::size_t k, Stop stop, const std::function<void(const std::shared_ptr<test::FaultFileSystem>&)>& command) {
    const pid_t child = fork();
    if (child == 0) {
        auto faults = test::FaultFileSystem::create();
        if (stop == Stop::Before) {
            faults->crash_at_mutation(k);
        } else {
            faults->crash_after_mutation(k);
        }
        command(faults);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == test::FaultFileSystem::crash_exit_status;
}

// The positions (from 1) of the calls `wanted` picks.
std::vector<std::size_t> positions(const std::vector<std::string>& calls,
                                   const std::function<bool(const std::string&)>& wanted) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (wanted(calls[i])) found.push_back(i + 1);
    }
    return found;
}

// The positions of the calls whose text starts with `operation`.
std::vector<std::size_t> calls_of(const std::vector<std::string>& calls, std::string_view operation) {
    return positions(calls, [&](const std::string& call) { return call.starts_with(operation); });
}

// The positions of the renames that publish a version of the open record.
std::vector<std::size_t> record_publications(const std::vector<std::string>& calls) {
    const std::string onto = std::string(" -> ") + test::fixed_merge_id + ".yaml";
    return positions(calls, [&](const std::string& call) { return call.starts_with("rename ") && call.ends_with(onto); });
}

// `bytes` put at the open record's path, and the snapshot the production store loads from them.
authority::StoredV1Record open_as(const fs::path& root, const std::string& bytes) {
    test::write_file(test::fixed_open_path(root), bytes);
    const store::CheckedV1Store records(filesystem::NativeFileSystem::create());
    auto loaded = records.load_open(root, test::fixed_merge_id);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : authority::StoredV1Record{};
}

// A proof that every preservation owner of `snapshot` is done, bound in `phase`.
authority::PreservationExhaustionProof exhaustion_of(const authority::StoredV1Record& snapshot,
                                                     const std::string& phase = "verified") {
    auto proof = authority::PreservationExhaustionProof::issue(authority::AuthorityIssuer(snapshot), "@operation",
                                                               "preservation_exhausted", phase, authority::Unit{});
    EXPECT_TRUE(proof);
    return *proof;
}

// The conflicting workspace (mem_up up to date, mem_ff fast-forwarded, mem_tm in conflict, the
// root up to date), kept as a template and copied to one path before every attempt.
class PreserveResume : public ::testing::Test {
protected:
    fs::path ff() const { return root_ / "libs" / "ff"; }

    void put(const fs::path& from) {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::copy(from, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The user's own work on the merged mem_ff: a commit, an edit of a tracked file and an
    // untracked file.
    void add_work() {
        test::write_file(ff() / "mine.txt", "user commit\n");
        MergeWorkspace::commit_all(ff(), "user work");
        user_commit_ = trimmed(git(ff(), {"rev-parse", "HEAD"}));
        test::write_file(ff() / "new.txt", "edited on top\n");
        test::write_file(ff() / "scratch.txt", "untracked\n");
    }

    // The start stopped on mem_tm's conflict with the user's work on top, kept as a second
    // template so that every attempt starts from the same commits.
    void make_stopped() {
        put(template_.root());
        ff_before_ = trimmed(git(ff(), {"rev-parse", "HEAD"}));
        auto started = test::fixed_merge(test::FaultFileSystem::create(), root_, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        add_work();
        std::error_code ec;
        fs::copy(root_, stopped_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // Every repository's refs, HEAD, stashes and status, and the bundle and records the merge
    // leaves.
    std::string end_state() const {
        std::string state = repositories();
        const fs::path bundle = test::fixed_preservation_bundle_path(root_);
        state += "bundle: " + std::string(fs::exists(bundle) ? "present" : "absent") + "\n";
        state += test::read_file(bundle);
        state += "open: " + std::to_string(fs::exists(test::fixed_open_path(root_)));
        state += " archived: " + std::to_string(fs::exists(test::fixed_archived_path(root_)));
        return state;
    }

    std::string repositories() const {
        std::string state;
        for (const char* path : {".", "libs/up", "libs/ff", "libs/tm"}) {
            const fs::path dir = root_ / path;
            state += std::string("== ") + path + "\n" + git(dir, {"symbolic-ref", "HEAD"}) + "\n" +
                     git(dir, {"for-each-ref", "--format=%(refname) %(objectname)"}) +
                     "\n" + git(dir, {"stash", "list", "--format=%H %gs"}) + "\n" +
                     git(dir, {"status", "--porcelain", "--untracked-files=all"}) + "\n";
        }
        return state;
    }

    // What a preserving abort leaves for mem_ff's work, read with `git`: the commit kept by its
    // backup ref, the uncommitted work in one stash named after the merge and signed at the
    // request's clock, the bundle naming that stash, the branch back where the merge found it,
    // the record archived.
    void expect_preserved(const std::string& where) const {
        SCOPED_TRACE(where);
        EXPECT_EQ(git(ff(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/qvt"}),
                  backup_ref + " " + user_commit_);
        EXPECT_EQ(git(ff(), {"stash", "list", "--format=%gs"}), "On main: " + stash_message);
        EXPECT_EQ(git(ff(), {"stash", "show", "--include-untracked", "--name-status", "stash@{0}"}),
                  "M\tnew.txt\nA\tscratch.txt");
        EXPECT_EQ(git(ff(), {"show", "stash@{0}:new.txt"}), "edited on top");
        const std::string stash = trimmed(git(ff(), {"rev-parse", "stash@{0}"}));
        const fs::path bundle = test::fixed_preservation_bundle_path(root_);
        EXPECT_NE(test::read_file(bundle).find(stash), std::string::npos) << test::read_file(bundle);
        EXPECT_EQ(git(ff(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(trimmed(git(ff(), {"rev-parse", "HEAD"})), ff_before_);
        for (const char* path : {".", "libs/up", "libs/ff", "libs/tm"}) {
            EXPECT_EQ(git(root_ / path, {"status", "--porcelain", "--untracked-files=all"}), "") << path;
        }
        EXPECT_FALSE(fs::exists(root_ / "libs" / "tm" / ".git" / "MERGE_HEAD"));
        EXPECT_FALSE(test::fixed_open_record(root_).has_value());
        EXPECT_TRUE(fs::exists(test::fixed_archived_path(root_)));
    }

    static void expect_aborted(const model::Result<protocol::MergeResponse>& response, const std::string& where) {
        ASSERT_TRUE(response) << where << ": " << response.error().display();
        EXPECT_EQ(response->state, protocol::MergeOperationState::Aborted) << where;
        EXPECT_FALSE(response->open) << where;
    }

    MergeWorkspace template_;
    test::TempDir tmp_;
    fs::path root_ = fs::weakly_canonical(tmp_.path()) / "ws";
    fs::path stopped_ = fs::weakly_canonical(tmp_.path()) / "stopped";
    std::string ff_before_;
    std::string user_commit_;
};

// The reference: an undisturbed preserve keeps the work, and signs its stash at the request's
// clock, so that a second run from the same state makes the very same stash commit.
TEST_F(PreserveResume, AnUndisturbedPreserveSignsItsStashAtTheRequestsClock) {
    make_stopped();
    put(stopped_);
    expect_aborted(preserve(root_), "first run");
    expect_preserved("first run");
    EXPECT_EQ(git(ff(), {"log", "-1", "--format=%ct %at", "stash@{0}"}), "1700000000 1700000000");
    const std::string first = end_state();
    put(stopped_);
    expect_aborted(preserve(root_), "second run");
    EXPECT_EQ(end_state(), first);
}

// A preserve stopped right before and right after each of its Git steps (the backup ref, the
// stash, the branch reset) is finished by the next preserve: the same end, no second stash or ref.
TEST_F(PreserveResume, APreserveStoppedAtEachGitStepIsFinishedAlike) {
    make_stopped();
    put(stopped_);
    auto counted = test::FaultFileSystem::create();
    expect_aborted(test::fixed_merge(counted, root_, MergeOp::Abort, true), "undisturbed");
    const std::string reference = end_state();
    const std::vector<std::string> calls = counted->mutations();
    for (const char* operation : {"git.create_backup_ref_checked", "git.stash_for_merge_preservation_checked",
                                  "git.set_branch_target_checked"}) {
        const std::vector<std::size_t> at = calls_of(calls, operation);
        ASSERT_FALSE(at.empty()) << operation << " is not among the preserve's calls";
        for (const Stop stop : {Stop::Before, Stop::After}) {
            const std::string where = std::string(operation) + (stop == Stop::Before ? ", stopped before" : ", stopped after");
            put(stopped_);
            ASSERT_TRUE(stopped_at(at.front(), stop, [&](const auto& faults) {
                (void)test::fixed_merge(faults, root_, MergeOp::Abort, true);
            })) << where;
            const auto left = test::fixed_open_record(root_);
            ASSERT_TRUE(left && left->state == mv1::OperationState::Preserving && left->pending_preservation) << where;
            expect_aborted(preserve(root_), where);
            EXPECT_EQ(end_state(), reference) << where;
        }
    }
}

// A start stopped with mem_ff's merge step journalled: before the step the preserve abandons it,
// after it the preserve records the step's outcome first (the archived record keeps mem_ff's
// result); either way every repository is given back as the start found it.
TEST_F(PreserveResume, APreserveSettlesAMemberStepLeftInFlight) {
    put(template_.root());
    ff_before_ = trimmed(git(ff(), {"rev-parse", "HEAD"}));
    const std::string untouched = repositories();
    auto counted = test::FaultFileSystem::create();
    ASSERT_TRUE(test::fixed_merge(counted, root_, MergeOp::Start));
    const std::vector<std::string> calls = counted->mutations();
    std::optional<std::size_t> step;
    for (std::size_t i = 0; i < calls.size() && !step; ++i) {
        if (calls[i].starts_with("git.") && calls[i].ends_with("libs/ff")) step = i + 1;
    }
    ASSERT_TRUE(step) << "the start made no Git step on mem_ff";
    const std::string merged = trimmed(git(ff(), {"rev-parse", "feature"}));
    const fs::path archived = test::fixed_archived_path(root_);
    for (const Stop stop : {Stop::Before, Stop::After}) {
        const std::string where = stop == Stop::Before ? "stopped before the step" : "stopped after the step";
        put(template_.root());
        ASSERT_TRUE(stopped_at(*step, stop,
                               [&](const auto& faults) { (void)test::fixed_merge(faults, root_, MergeOp::Start); }))
            << where;
        const auto left = test::fixed_open_record(root_);
        ASSERT_TRUE(left && left->participants.at("mem_ff").pending_action) << where;
        expect_aborted(preserve(root_), where);
        EXPECT_EQ(repositories(), untouched) << where;
        EXPECT_EQ(test::read_file(archived).find("state: rolled_back\n    resulting_commit: " + merged) != std::string::npos,
                  stop == Stop::After)
            << where << "\n"
            << test::read_file(archived);
    }
}

// A preserve cut inside one Git step (forged here with `git` after a preserve stopped right at the
// step). A stash saved with its checkout not yet cleaned is the step's own first half: the next
// preserve finishes it and goes on to the undisturbed end. A branch moved with its checkout not
// moved is neither that step's before nor its after: the merge goes to recovery, and each later
// preserve refuses, naming the command that puts the repository back, until the user runs it; the
// next preserve then goes on to the undisturbed end, the very stash and refs included.
TEST_F(PreserveResume, APreserveCutInsideAGitStepResumesOnceTheUserPutsItBack) {
    make_stopped();
    put(stopped_);
    auto counted = test::FaultFileSystem::create();
    expect_aborted(test::fixed_merge(counted, root_, MergeOp::Abort, true), "undisturbed");
    const std::string reference = end_state();
    const std::vector<std::string> calls = counted->mutations();
    const std::string merged = trimmed(git(ff(), {"rev-parse", "feature"}));
    struct Case {
        const char* operation;
        Stop stop;
        std::function<void()> half_made;
        std::string fix;  // what the refusal names; none where the next preserve finishes the step
        std::function<void()> put_back;
    };
    const std::vector<Case> cases = {
        // The stash was saved but its checkout not cleaned.
        {"git.stash_for_merge_preservation_checked", Stop::After, [&] { git(ff(), {"stash", "apply", "--index"}); },
         "", [] {}},
        // The branch moved back to where the merge left it, but its checkout did not.
        {"git.set_branch_target_checked", Stop::Before, [&] { git(ff(), {"update-ref", "refs/heads/main", merged}); },
         "git reset --hard " + merged, [&] { git(ff(), {"reset", "--hard", merged}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::vector<std::size_t> at = calls_of(calls, c.operation);
        ASSERT_FALSE(at.empty());
        put(stopped_);
        ASSERT_TRUE(stopped_at(at.front(), c.stop, [&](const auto& faults) {
            (void)test::fixed_merge(faults, root_, MergeOp::Abort, true);
        }));
        c.half_made();
        if (c.fix.empty()) {
            expect_aborted(preserve(root_), "the step finished");
            expect_preserved("the step finished");
            EXPECT_EQ(end_state(), reference);
            continue;
        }
        // The preserve that finds the step half made records that, and answers with the merge open.
        const auto entered = preserve(root_);
        ASSERT_TRUE(entered) << entered.error().display();
        EXPECT_EQ(entered->state, protocol::MergeOperationState::RecoveryRequired);
        EXPECT_TRUE(entered->open);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = preserve(root_);
            ASSERT_FALSE(refused) << "attempt " << attempt;
            EXPECT_EQ(refused.error().code(), model::ErrorCode::RecoveryEvidenceMismatch) << refused.error().display();
            EXPECT_TRUE(refused.error().message().starts_with(
                "member 'mem_ff' at 'libs/ff': live preservation state is neither the exact before nor after state; "))
                << refused.error().message();
            EXPECT_NE(refused.error().message().find(c.fix), std::string::npos) << refused.error().message();
            EXPECT_EQ(refused.error().member_id(), std::optional<std::string>("mem_ff"));
            const auto left = test::fixed_open_record(root_);
            ASSERT_TRUE(left && left->state == mv1::OperationState::RecoveryRequired && left->pending_preservation);
        }
        c.put_back();
        expect_aborted(preserve(root_), "after the fix");
        expect_preserved("after the fix");
        EXPECT_EQ(end_state(), reference);
    }
}

// A preserve cut inside its stash's reset (forged as above), then new work made in the checkout: an
// edit of a file the reset had not yet written back, and a new file. That checkout is no longer
// the stash's own, so the merge goes to recovery; the refusal names a way that keeps the new work
// (a stash of exactly the paths the preservation's stash does not hold as they are now), and,
// followed as written, the next preserve finishes the reset and ends as the undisturbed one, its
// stash the very same commit, the new work whole in the user's stash and in no other.
TEST_F(PreserveResume, NewWorkBesideACutShortStashResetIsKeptByTheWayTheRefusalNames) {
    make_stopped();
    put(stopped_);
    auto counted = test::FaultFileSystem::create();
    expect_aborted(test::fixed_merge(counted, root_, MergeOp::Abort, true), "undisturbed");
    const std::string preserved = trimmed(git(ff(), {"rev-parse", "stash@{0}"}));
    const std::vector<std::size_t> at = calls_of(counted->mutations(), "git.stash_for_merge_preservation_checked");
    ASSERT_FALSE(at.empty());
    put(stopped_);
    ASSERT_TRUE(stopped_at(at.front(), Stop::After, [&](const auto& faults) {
        (void)test::fixed_merge(faults, root_, MergeOp::Abort, true);
    }));
    git(ff(), {"stash", "apply", "--index"});
    test::write_file(ff() / "new.txt", "edited again since\n");
    test::write_file(ff() / "later.txt", "made since\n");

    const auto entered = preserve(root_);
    ASSERT_TRUE(entered) << entered.error().display();
    EXPECT_EQ(entered->state, protocol::MergeOperationState::RecoveryRequired);
    auto refused = preserve(root_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::RecoveryEvidenceMismatch) << refused.error().display();
    EXPECT_EQ(refused.error().member_id(), std::optional<std::string>("mem_ff"));
    EXPECT_EQ(test::run_quoted_git_commands(refused.error().message(), root_), "qvt merge --abort --preserve")
        << refused.error().message();

    expect_aborted(preserve(root_), "after the way");
    EXPECT_EQ(git(ff(), {"stash", "list", "--format=%gs"}),
              "WIP on main: " + trimmed(git(ff(), {"log", "-1", "--format=%h %s", "stash@{0}^1"})) +
                  "\nOn main: " + stash_message);
    EXPECT_EQ(trimmed(git(ff(), {"rev-parse", "stash@{1}"})), preserved);
    EXPECT_EQ(git(ff(), {"stash", "show", "--include-untracked", "--name-status", "stash@{0}"}),
              "A\tlater.txt\nM\tnew.txt");
    EXPECT_EQ(git(ff(), {"show", "stash@{0}:new.txt"}), "edited again since");
    EXPECT_EQ(git(ff(), {"show", "stash@{0}^3:later.txt"}), "made since");
    EXPECT_EQ(git(ff(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/qvt"}),
              backup_ref + " " + user_commit_);
    EXPECT_EQ(trimmed(git(ff(), {"rev-parse", "HEAD"})), ff_before_);
    for (const char* path : {".", "libs/up", "libs/ff", "libs/tm"}) {
        EXPECT_EQ(git(root_ / path, {"status", "--porcelain", "--untracked-files=all"}), "") << path;
    }
    EXPECT_NE(test::read_file(test::fixed_preservation_bundle_path(root_)).find(preserved), std::string::npos);
    EXPECT_TRUE(fs::exists(test::fixed_archived_path(root_)));
}

// A preserve stopped right after it recorded its last owner done: the rollback it enters next is
// prepared only on an exhaustion proof of that very record. A proof made from the version before
// (the last owner's step still journalled), or bound in another phase, is refused as stale and
// changes nothing; this record's own proof prepares the entry.
TEST_F(PreserveResume, TheRollbackAfterAPreserveTakesOnlyThisRecordsExhaustion) {
    make_stopped();
    put(stopped_);
    auto counted = test::FaultFileSystem::create();
    expect_aborted(test::fixed_merge(counted, root_, MergeOp::Abort, true), "undisturbed");
    const auto stop_preserve = [&](const auto& faults) { (void)test::fixed_merge(faults, root_, MergeOp::Abort, true); };
    // The last preserving version before the rollback entry, and the version before it.
    std::optional<std::size_t> exhausted_at;
    std::string exhausted, earlier;
    for (const std::size_t at : record_publications(counted->mutations())) {
        put(stopped_);
        ASSERT_TRUE(stopped_at(at, Stop::After, stop_preserve)) << at;
        const auto left = test::fixed_open_record(root_);
        ASSERT_TRUE(left) << at;
        if (left->state == mv1::OperationState::RollingBack) break;
        if (left->state != mv1::OperationState::Preserving) continue;
        earlier = exhausted;
        exhausted = test::file_text(test::fixed_open_path(root_)).value_or("");
        exhausted_at = at;
    }
    ASSERT_TRUE(exhausted_at) << "the preserve recorded no preserving version before its rollback";
    put(stopped_);
    ASSERT_TRUE(stopped_at(*exhausted_at, Stop::After, stop_preserve));
    const authority::StoredV1Record before_last = open_as(root_, earlier);
    ASSERT_TRUE(before_last.record.pending_preservation) << earlier;
    const authority::StoredV1Record snapshot = open_as(root_, exhausted);
    ASSERT_EQ(snapshot.record.state, mv1::OperationState::Preserving);
    ASSERT_FALSE(snapshot.record.pending_preservation);
    const test::WorkspaceSnapshot untouched = test::WorkspaceSnapshot::of(root_);

    const git::Git2Repository git = git::Git2Repository::create();
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const rollback::RollbackServices services{.git = &git, .work = &git, .execution = &git, .preservation = &git,
                                              .fs = native.get(), .now_ms = &test::fixed_merge_clock_ms};
    struct Case {
        const char* name;
        const authority::StoredV1Record* of;
        std::string phase;
    };
    for (const Case& c : {Case{"the version before the last owner was done", &before_last, "verified"},
                          Case{"another phase", &snapshot, "observed"}}) {
        SCOPED_TRACE(c.name);
        auto refused = rollback::prepare_exhausted_rollback_entry(services, snapshot, exhaustion_of(*c.of, c.phase));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message(), "preservation exhaustion authority is stale");
        EXPECT_FALSE(refused.error().member_id());
    }
    auto entered = rollback::prepare_exhausted_rollback_entry(services, snapshot, exhaustion_of(snapshot));
    ASSERT_TRUE(entered) << entered.error().display();
    EXPECT_TRUE((*entered)->matches(snapshot, "@operation", "begin_rollback", "preflight"));
    EXPECT_EQ((*entered)->entry().origin, authority::RollbackEntryOrigin::FromPreserving);
    const test::WorkspaceSnapshot now = test::WorkspaceSnapshot::of(root_);
    EXPECT_EQ(now, untouched) << test::describe_differences(untouched, now);
    EXPECT_EQ(test::file_text(test::fixed_open_path(root_)), exhausted);
}

// The engine records a made evidence commit before a preserve enters, so a preserving record whose
// publication still waits for its evidence commit while that commit stands made is a hand edit's:
// a clean merge's start stopped right before, and right after, it made the commit, its record
// edited into a preserve entered before the commit with every owner done. Without the commit the
// rollback entry is prepared; with it, the evidence cannot be left behind: refused, naming no
// member, and nothing changes.
TEST_F(PreserveResume, TheRollbackAfterAPreserveCannotLeaveAMadeEvidenceCommitUnrecorded) {
    const MergeWorkspace clean(MergeWorkspace::Diverged::Clean);
    put(clean.root());
    auto counted = test::FaultFileSystem::create();
    const auto started = test::fixed_merge(counted, root_, MergeOp::Start);
    ASSERT_TRUE(started) << started.error().display();
    const std::vector<std::size_t> evidence = calls_of(counted->mutations(), "git.commit_qvt_paths_checked");
    ASSERT_EQ(evidence.size(), 1u) << "the clean merge made no single evidence commit";

    const git::Git2Repository git = git::Git2Repository::create();
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const rollback::RollbackServices services{.git = &git, .work = &git, .execution = &git, .preservation = &git,
                                              .fs = native.get(), .now_ms = &test::fixed_merge_clock_ms};
    for (const Stop stop : {Stop::Before, Stop::After}) {
        const bool made = stop == Stop::After;
        SCOPED_TRACE(made ? "evidence commit made" : "evidence commit not made");
        put(clean.root());
        ASSERT_TRUE(stopped_at(evidence.front(), stop,
                               [&](const auto& faults) { (void)test::fixed_merge(faults, root_, MergeOp::Start); }));
        auto left = test::fixed_open_record(root_);
        ASSERT_TRUE(left && left->state == mv1::OperationState::Finalizing && left->publication &&
                    left->publication->step == mv1::PublicationStep::CommittingEvidence &&
                    !left->publication->composition_commit);
        left->state = mv1::OperationState::Preserving;
        left->preservation_publication_handoff =
            mv1::PreservationPublicationHandoffV1{mv1::PreservationPublicationHandoffV1::EvidencePending{}};
        const auto text = mv1::render_record(*left);
        ASSERT_TRUE(text);
        const authority::StoredV1Record snapshot = open_as(root_, *text);
        const test::WorkspaceSnapshot untouched = test::WorkspaceSnapshot::of(root_);

        auto entered = rollback::prepare_exhausted_rollback_entry(services, snapshot, exhaustion_of(snapshot));
        if (made) {
            ASSERT_FALSE(entered);
            EXPECT_EQ(entered.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
            EXPECT_EQ(entered.error().message(), "preservation exhaustion cannot defer publication evidence");
            EXPECT_FALSE(entered.error().member_id());
        } else {
            ASSERT_TRUE(entered) << entered.error().display();
            EXPECT_TRUE((*entered)->matches(snapshot, "@operation", "begin_rollback", "preflight"));
        }
        const test::WorkspaceSnapshot now = test::WorkspaceSnapshot::of(root_);
        EXPECT_EQ(now, untouched) << test::describe_differences(untouched, now);
        EXPECT_EQ(test::file_text(test::fixed_open_path(root_)), *text);
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
