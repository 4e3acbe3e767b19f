// States a kill cannot leave, since each lies inside one libgit2 call, built with `git` after a
// process stopped right before that call: the next command finishes the half-made step or takes
// it back, and a state that is not the half of the step the record says was under way is refused
// for recovery with everything left as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "git/lock_failure.hpp"
#include "merge_sweep_support.hpp"
#include "support/quoted_commands.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

// `FixedThenAborted`: the abort refuses, changing nothing, and names the `git` command that puts
// the member where an abort goes on; the test runs it as written, then aborts again.
// `AbortedPastLock`: the abort ends, and its answer names the lock file the stop left behind,
// which it never removes; the user removes it as the answer says.
enum class Outcome { StartStopped, ContinueResolved, Aborted, RecoveryRequired, FixedThenAborted, AbortedPastLock };

struct InsideCallCase {
    std::string name;
    // Before the stop: the state the stopped command ran from.
    enum class From { Template, Stopped, Resolved } from;
    MergeOp stopped;  // the command that stopped
    std::string operation;  // right before this Git call
    std::string member;  // on this member
    // The rest of the call, made with `git`: `target` the commit the call moves to, `message` the
    // message of the commit it makes.
    std::function<void(const fs::path& repo, const std::string& target, const std::string& message)> half;
    MergeOp next;
    Outcome outcome;
    // Where this build is known to answer otherwise: what it does instead. The case then skips,
    // naming it, until the lane that owns the step finishes it.
    std::string known_violation = {};
    // A file of the member the user changed after the stop, with what it holds: the refusal
    // names it and leaves it as it is, and the commands it names are run only after that.
    std::string edited = {};
    std::string edit = {};
    // The stopped abort's record then sent to recovery with its step still journalled, as an
    // earlier build left it or an abort stopped there for another reason: the next command starts
    // from recovery.
    bool from_recovery = false;
};

// The record at `record` in recovery from its rollback, the row under way kept.
void send_to_recovery(const fs::path& record) {
    std::string text = read_file(record);
    const std::string rolling = "\nstate: rolling_back\n";
    const std::size_t state = text.find(rolling);
    const std::size_t pending = text.find("\npending_rollback:\n");
    ASSERT_TRUE(state != std::string::npos && pending != std::string::npos) << text;
    text.insert(pending + 1, "recovery_context:\n  origin_state: rolling_back\n");
    text.replace(state, rolling.size(), "\nstate: recovery_required\n");
    write_file(record, text);
}

void PrintTo(const InsideCallCase& c, std::ostream* out) { *out << c.name; }

std::string head_of(const fs::path& repo, const std::string& rev) { return MergeWorkspace::git(repo, {"rev-parse", rev}); }

std::vector<InsideCallCase> inside_call_cases() {
    using From = InsideCallCase::From;
    const auto checkout_only = [](const fs::path& repo, const std::string& target, const std::string&) {
        MergeWorkspace::git(repo, {"read-tree", "-u", "--reset", target});
    };
    // What a merge that stops in its conflict writes first: the merge's state files, with the
    // index and the work tree still the commit before.
    const auto merge_state_only = [](const fs::path& repo, const std::string&, const std::string&) {
        write_file(repo / ".git" / "MERGE_HEAD", MergeWorkspace::git(repo, {"rev-parse", "feature"}));
        write_file(repo / ".git" / "MERGE_MSG", "Merge 'feature' into 'main'\n");
        write_file(repo / ".git" / "MERGE_MODE", "no-ff");
    };
    // An abort of the conflicting member goes through one Git call: under its branch's lock, a
    // forced checkout of the commit before the merge (the files first, the index last), the index
    // written again, then the merge's state removed. A kill lands anywhere in it.
    const auto branch_lock = [](const fs::path& repo) { write_file(repo / ".git/refs/heads/main.lock", ""); };
    const auto abort_checked_out = [](const fs::path& repo, const std::string& target, const std::string&) {
        MergeWorkspace::git(repo, {"read-tree", "-u", "--reset", target});
    };
    const auto abort_state_cleaned = [abort_checked_out, branch_lock](const fs::path& repo, const std::string& target,
                                                                    const std::string& message) {
        abort_checked_out(repo, target, message);
        for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) fs::remove(repo / ".git" / name);
        branch_lock(repo);
    };
    // The checkout stopped inside its write of the conflicted file, the index still the conflict's.
    const auto abort_cut_in_checkout = [branch_lock](const fs::path& repo, const std::string&, const std::string&) {
        write_file(repo / "README.md", "main si");
        branch_lock(repo);
    };
    // The index already the commit before, the conflicted file not yet written.
    const auto abort_index_only = [branch_lock](const fs::path& repo, const std::string& target, const std::string&) {
        MergeWorkspace::git(repo, {"read-tree", "--reset", target});
        branch_lock(repo);
    };
    // A reset of a merged member back to its commit before goes through one Git call too: under its
    // branch's lock, a checkout of that commit, then the branch moved. Cut inside the checkout's
    // write of a file it changes.
    const auto reset_cut_in_checkout = [branch_lock](const fs::path& repo, const std::string& target,
                                                     const std::string&) {
        const std::string changed = MergeWorkspace::git(repo, {"diff", "--name-only", "HEAD", target});
        ASSERT_FALSE(changed.empty());
        write_file(repo / changed.substr(0, changed.find('\n')), "half writ");
        branch_lock(repo);
    };
    const std::string edit = "the user's own words\n";
    const auto edited = [edit](auto half) {
        return [half, edit](const fs::path& repo, const std::string& target, const std::string& message) {
            half(repo, target, message);
            write_file(repo / "README.md", edit);
        };
    };
    return {
        // A fast-forward's checkout landed, its branch still at the commit before.
        {"FastForwardCheckedOutThenContinue", From::Template, MergeOp::Start, "execute_prepared_merge_upstream_checked",
         "libs/ff", checkout_only, MergeOp::Continue, Outcome::StartStopped},
        // The same checkout with a file of the user's changed on top: not the half of any step.
        {"FastForwardCheckedOutAndEditedThenContinue", From::Template, MergeOp::Start,
         "execute_prepared_merge_upstream_checked", "libs/ff",
         [checkout_only](const fs::path& repo, const std::string& target, const std::string& message) {
             checkout_only(repo, target, message);
             write_file(repo / "new.txt", "edited on top\n");
         },
         MergeOp::Continue, Outcome::RecoveryRequired},
        // The resolution commit made and the branch moved to it, MERGE_HEAD still in place.
        {"ResolutionCommittedMergeHeadLeftThenContinue", From::Resolved, MergeOp::Continue,
         "commit_prepared_merge_resolution_checked", "libs/tm",
         [](const fs::path& repo, const std::string&, const std::string&) {
             // The commit the journalled action prepared, made with `git`, then the branch moved to
             // it; MERGE_HEAD stays.
             const fs::path root = repo.parent_path().parent_path();
             const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
             auto loaded = store.load_open(root, sweep_merge_id);
             ASSERT_TRUE(loaded) << loaded.error().display();
             const auto& action = loaded->record.participants.at("mem_tm").pending_action;
             ASSERT_TRUE(action && action->commit_spec);
             const auto signature_env = [](const std::string& who, const merge_record::v1::PendingGitSignature& sig) {
                 const int offset = sig.timezone_offset_minutes;
                 const int magnitude = offset < 0 ? -offset : offset;
                 char zone[16];
                 std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
                 return std::vector<std::string>{"GIT_" + who + "_NAME=" + sig.name, "GIT_" + who + "_EMAIL=" + sig.email,
                                                 "GIT_" + who + "_DATE=@" + std::to_string(sig.time_seconds) + " " + zone};
             };
             std::vector<std::string> env = signature_env("AUTHOR", action->commit_spec->author);
             for (std::string& line : signature_env("COMMITTER", action->commit_spec->committer)) env.push_back(line);
             const fs::path message_file = root.parent_path() / "resolution-message";
             write_file(message_file, action->commit_message);
             const std::string commit = git_output({"-C", repo.string(), "commit-tree", action->commit_spec->tree_oid, "-p",
                                                    action->before_commit, "-p", action->source_commit, "-F",
                                                    message_file.string()},
                                                   env);
             MergeWorkspace::git(repo, {"update-ref", "refs/heads/main", commit});
         },
         MergeOp::Continue, Outcome::ContinueResolved},
        // The conflicting merge stopped once it had written its merge state, and with it the index's
        // and the branch's lock files: the start carried on, past the locks once the user removed
        // them, stops in the conflict as the undisturbed start does.
        {"ConflictMergeStateWrittenThenContinue", From::Template, MergeOp::Start,
         "execute_prepared_merge_upstream_checked", "libs/tm", merge_state_only, MergeOp::Continue,
         Outcome::StartStopped},
        {"ConflictMergeStateAndLocksWrittenThenContinue", From::Template, MergeOp::Start,
         "execute_prepared_merge_upstream_checked", "libs/tm",
         [merge_state_only](const fs::path& repo, const std::string& target, const std::string& message) {
             merge_state_only(repo, target, message);
             write_file(repo / ".git" / "index.lock", "");
             write_file(repo / ".git" / "refs/heads/main.lock", "");
         },
         MergeOp::Continue, Outcome::StartStopped},
        // The same state met by an abort: it names the command that takes the half-made merge back.
        {"ConflictMergeStateWrittenThenAbort", From::Template, MergeOp::Start, "execute_prepared_merge_upstream_checked",
         "libs/tm", merge_state_only, MergeOp::Abort, Outcome::FixedThenAborted},
        // An abort's rollback checkout landed on the member's commit before the merge, its branch
        // still at the merged commit.
        {"RollbackCheckedOutThenAbort", From::Stopped, MergeOp::Abort, "set_branch_target_checked", "libs/ff",
         checkout_only, MergeOp::Abort, Outcome::Aborted},
        // The same with a file of the user's on top: not the half of the reset, so nothing is moved.
        {"RollbackCheckedOutAndEditedThenAbort", From::Stopped, MergeOp::Abort, "set_branch_target_checked", "libs/ff",
         [checkout_only](const fs::path& repo, const std::string& target, const std::string& message) {
             checkout_only(repo, target, message);
             write_file(repo / "new.txt", "edited on top\n");
         },
         MergeOp::Abort, Outcome::RecoveryRequired},
        // Cut inside its checkout, the branch's lock left: the abort refuses, changing nothing, and
        // names what puts the member back; from recovery alike.
        {"RollbackCutInCheckoutThenAbort", From::Stopped, MergeOp::Abort, "set_branch_target_checked", "libs/ff",
         reset_cut_in_checkout, MergeOp::Abort, Outcome::FixedThenAborted},
        {"RollbackCutInCheckoutFromRecoveryThenAbort", From::Stopped, MergeOp::Abort, "set_branch_target_checked",
         "libs/ff", reset_cut_in_checkout, MergeOp::Abort, Outcome::FixedThenAborted, {}, {}, {}, true},
        // The abort's Git call of the conflicting member: nothing of it made yet.
        {"AbortMergeNotBegunThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         [](const fs::path&, const std::string&, const std::string&) {}, MergeOp::Abort, Outcome::Aborted},
        // Its checkout and index done, the merge's state left: the next abort removes that state
        // alone, past the branch's lock file once the user removed it.
        {"AbortMergeCheckedOutThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm", abort_checked_out,
         MergeOp::Abort, Outcome::Aborted},
        {"AbortMergeCheckedOutLockLeftThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         [abort_checked_out, branch_lock](const fs::path& repo, const std::string& target, const std::string& message) {
             abort_checked_out(repo, target, message);
             branch_lock(repo);
         },
         MergeOp::Abort, Outcome::Aborted},
        // All of it done but the release of the branch's lock.
        {"AbortMergeStateCleanedLockLeftThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         abort_state_cleaned, MergeOp::Abort, Outcome::AbortedPastLock},
        // Cut inside its checkout: nothing tells what the checkout had not reached from a change,
        // so the abort refuses, naming what puts the member back.
        {"AbortMergeCutInCheckoutThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         abort_cut_in_checkout, MergeOp::Abort, Outcome::FixedThenAborted},
        {"AbortMergeIndexWrittenFilesNotThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         abort_index_only, MergeOp::Abort, Outcome::FixedThenAborted},
        // The conflicted file edited by the user after either stop: never the abort's to discard.
        {"AbortMergeCheckedOutAndEditedThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         edited(abort_checked_out), MergeOp::Abort, Outcome::FixedThenAborted, {}, "README.md", edit},
        {"AbortMergeCutInCheckoutAndEditedThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         edited(abort_cut_in_checkout), MergeOp::Abort, Outcome::FixedThenAborted, {}, "README.md", edit},
        // The same states met from recovery.
        {"AbortMergeNotBegunFromRecoveryThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         [](const fs::path&, const std::string&, const std::string&) {}, MergeOp::Abort, Outcome::Aborted, {}, {}, {},
         true},
        {"AbortMergeCheckedOutFromRecoveryThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         abort_checked_out, MergeOp::Abort, Outcome::Aborted, {}, {}, {}, true},
        {"AbortMergeCutInCheckoutFromRecoveryThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         abort_cut_in_checkout, MergeOp::Abort, Outcome::FixedThenAborted, {}, {}, {}, true},
        {"AbortMergeCheckedOutAndEditedFromRecoveryThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm",
         edited(abort_checked_out), MergeOp::Abort, Outcome::FixedThenAborted, {}, "README.md", edit, true},
    };
}

class MergeInsideOneCall : public ::testing::TestWithParam<InsideCallCase> {};

TEST_P(MergeInsideOneCall, TheNextCommandFinishesOrTakesBackTheHalfMadeStep) {
    const InsideCallCase& c = GetParam();
    if (!c.known_violation.empty()) {
        GTEST_SKIP() << "known violation: " << c.known_violation;
    }
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceTemplate& workspace = *ground.workspace;
    const WorkspaceSnapshot& before = ground.before;
    const fs::path repo = root / c.member;
    const std::string before_commit = head_of(repo, "main");
    start_to_conflict(root);
    const WorkspaceSnapshot stopped = WorkspaceSnapshot::of(root);
    const std::string merged_commit = head_of(repo, "main");
    resolve_and_continue(root);
    const ResolvedEnd resolved = ResolvedEnd::of(root);
    const std::string resolution_message = MergeWorkspace::git(root / "libs/tm", {"show", "-s", "--format=%B", "main"});

    const auto prepare = [&] {
        workspace.restore();
        if (c.from == InsideCallCase::From::Template) return;
        start_to_conflict(root);
        if (c.from == InsideCallCase::From::Resolved) resolve_conflict(root);
    };
    ASSERT_NO_FATAL_FAILURE(stop_before(prepare, root, c.stopped, c.operation, repo));
    // The half of the call still to make, from the commit the stopped process's target names.
    const std::string target = c.stopped == MergeOp::Abort ? before_commit : merged_commit;
    c.half(repo, target, resolution_message);
    const WorkspaceSnapshot half_made = WorkspaceSnapshot::of(root);
    const fs::path record = root / ".qvt/merge" / (std::string(sweep_merge_id) + ".yaml");
    if (c.from_recovery) {
        ASSERT_NO_FATAL_FAILURE(send_to_recovery(record));
    }
    const std::string half_made_record = fs::is_regular_file(record) ? read_file(record) : std::string();

    auto answer = merge_fresh(root, c.next);
    // A lock file the stop left is the user's to remove, never the command's: the answer names it,
    // the user removes it and runs the command again.
    for (int removed = 0; !answer && git::is_held_lock_failure(answer.error().message()) && removed < 2; ++removed) {
        const std::string& message = answer.error().message();
        const std::size_t from = message.find("failed to lock file '") + std::string("failed to lock file '").size();
        const fs::path lock = message.substr(from, message.find('\'', from) - from);
        ASSERT_TRUE(lock.string().starts_with(root.string()) && fs::exists(lock)) << message;
        fs::remove(lock);
        answer = merge_fresh(root, c.next);
    }
    if (c.outcome == Outcome::FixedThenAborted) {
        ASSERT_FALSE(answer) << "the abort went on over the half-made step";
        const std::string message = answer.error().message();
        ASSERT_TRUE(fs::is_regular_file(record));
        EXPECT_EQ(read_file(record), half_made_record);
        EXPECT_EQ(WorkspaceSnapshot::of(root), half_made) << describe_differences(half_made, WorkspaceSnapshot::of(root));
        if (!c.edited.empty()) {
            EXPECT_EQ(read_file(repo / c.edited), c.edit);
            // The edit is the user's: kept in a stash, never written over.
            EXPECT_NE(message.find("keeps the edits of '" + c.edited + "'"), std::string::npos) << message;
            EXPECT_EQ(message.find("copy first what you want to keep"), std::string::npos) << message;
        }
        // The way as the answer quotes it, run as written: the removal of a lock file the stop left
        // first, then what puts the member back, then the abort.
        EXPECT_NE(message.find("member '"), std::string::npos) << message;
        EXPECT_NE(message.find("'" + c.member + "'"), std::string::npos) << message;
        const std::optional<std::pair<MergeOp, bool>> named =
            named_merge_command(run_quoted_git_commands(message, root));
        ASSERT_TRUE(named && named->first == MergeOp::Abort && !named->second) << message;
        answer = merge_fresh(root, c.next);
        if (!c.edited.empty() && answer) {
            // The pop the text names after the abort gives the edit back on the before commit; the
            // rest of the workspace is then exactly as before the start.
            ASSERT_NE(message.find("then `git stash pop` in '" + c.member + "'"), std::string::npos) << message;
            MergeWorkspace::git(repo, {"stash", "pop", "-q"});
            EXPECT_EQ(read_file(repo / c.edited), c.edit);
            MergeWorkspace::git(repo, {"checkout", "-q", "--", c.edited});
        }
    }
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    const std::optional<RecordProgress> left = open_progress(root);
    SCOPED_TRACE("record left " + (left ? std::to_string(static_cast<int>(left->state)) : std::string("none")) +
                 "; from the half-made state:" + describe_differences(half_made, now));
    switch (c.outcome) {
        case Outcome::StartStopped:
            EXPECT_TRUE(answer || asks_for_resolution(answer.error())) << answer.error().display();
            EXPECT_EQ(now, stopped) << describe_differences(stopped, now);
            break;
        case Outcome::ContinueResolved:
            EXPECT_TRUE(continue_went_through(answer)) << answer.error().display();
            expect_resolved_end(root, resolved);
            break;
        case Outcome::AbortedPastLock: {
            ASSERT_TRUE(answer) << answer.error().display();
            const fs::path lock = repo / ".git/refs/heads/main.lock";
            EXPECT_TRUE(fs::exists(lock));
            const std::string removal = "rm -f -- '" + lock.string() + "'";
            EXPECT_NE(answer->envelope.meta.message.value_or("").find("run `" + removal + "`"), std::string::npos)
                << answer->envelope.meta.message.value_or("");
            ASSERT_EQ(std::system(removal.c_str()), 0);
            EXPECT_EQ(WorkspaceSnapshot::of(root), before) << describe_differences(before, WorkspaceSnapshot::of(root));
            EXPECT_TRUE(open_record_names(root).empty());
            expect_archived_aborted(root);
            break;
        }
        case Outcome::Aborted:
        case Outcome::FixedThenAborted:
            EXPECT_TRUE(answer) << answer.error().display();
            EXPECT_EQ(now, before) << describe_differences(before, now);
            EXPECT_TRUE(open_record_names(root).empty());
            expect_archived_aborted(root);
            break;
        case Outcome::RecoveryRequired:
            // The merge is sent to recovery and the answer shows it; nothing of the user's is touched.
            if (!answer) {
                EXPECT_EQ(answer.error().code(), model::ErrorCode::MergeRecoveryRequired) << answer.error().display();
            }
            ASSERT_TRUE(left);
            EXPECT_EQ(left->state, merge_record::v1::OperationState::RecoveryRequired);
            EXPECT_EQ(now, half_made) << describe_differences(half_made, now);
            expect_valid_open_record(root, sweep_merge_id);
            break;
    }
}

std::string inside_call_case_name(const ::testing::TestParamInfo<InsideCallCase>& case_info) {
    return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(States, MergeInsideOneCall, ::testing::ValuesIn(inside_call_cases()), inside_call_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
