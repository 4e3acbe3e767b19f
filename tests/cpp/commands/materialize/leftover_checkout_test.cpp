// A materialize whose checkout of a member was stopped half-way: the files of the target it already
// wrote (new files untracked, tracked ones rewritten or removed, or all of them staged when it got
// as far as the index; the target's bytes and mode) are its own and the next run finishes the checkout;
// beside a Git lock file of the stopped process it is refused naming the files, the lock and the
// command that removes it, and that command run as written lets the retry finish. A file the user
// made stays the user's.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/materialize/materialize.hpp"
#include "records/store.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/materialize_request.hpp"
#include "support/fault_sweep.hpp"
#include "support/services.hpp"
#include "support/syscall_fault.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using protocol::MaterializeTargetKind;
using test::HandWorkspace;

// Two members on `main` with `README.md` and `old.txt`; `feat` adds `feat.txt` and an executable
// `run.sh`, rewrites `README.md` and removes `old.txt`. The target moves both.
class LeftoverCheckout : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            static_cast<void>(ws_.make_member_repo(path));
            test::write_file(ws_.member_dir(path) / "old.txt", "old\n");
            member_git(path, {"add", "-A"});
            member_git(path, {"commit", "-q", "-m", "old"});
            member_git(path, {"checkout", "-q", "-b", "feat"});
            test::write_file(ws_.member_dir(path) / "feat.txt", "feature of " + id + "\n");
            test::write_file(ws_.member_dir(path) / "README.md", "member " + path + " on feat\n");
            fs::remove(ws_.member_dir(path) / "old.txt");
            test::write_file(ws_.member_dir(path) / "run.sh", "#!/bin/sh\n");
            fs::permissions(ws_.member_dir(path) / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
            member_git(path, {"add", "-A"});
            member_git(path, {"commit", "-q", "-m", "feat"});
            tip_.push_back(member_git(path, {"rev-parse", "HEAD"}));
            member_git(path, {"checkout", "-q", "main"});
            ws_.lock_from_checkout(id);
        }
    }

    void commit_workspace() { ws_.commit_root(); }

    std::string member_git(const std::string& path, std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.member_dir(path), std::move(arguments));
    }

    model::Result<protocol::MaterializeResponse> materialize(MaterializeTargetKind kind, bool dry_run = false) const {
        protocol::MaterializeRequest request = test::materialize_request(
            kind, kind == MaterializeTargetKind::Branch ? std::optional<std::string>("feat") : std::nullopt);
        if (dry_run) request.meta.dry_run = true;
        return handle_materialize(test::native_services(), ws_.root(), request, "op_r1");
    }

    // What a checkout stopped in `mem_b` left: `feat.txt` written with the target's bytes.
    void leave_written_file() const {
        test::write_file(ws_.member_dir("libs/b") / "feat.txt", "feature of mem_b\n");
    }

    void expect_finished() const {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const auto& [id, path] = members_[i];
            EXPECT_EQ(member_git(path, {"rev-parse", "HEAD"}), tip_[i]) << id;
            EXPECT_EQ(member_git(path, {"status", "--porcelain"}), "") << id;
            const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
            ASSERT_TRUE(lock) << lock.error().display();
            EXPECT_EQ(lock->members.at(id).commit, tip_[i]) << id;
        }
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    HandWorkspace ws_;
    std::vector<std::string> tip_;
};

struct TargetCase {
    const char* name;
    MaterializeTargetKind kind;
};

const std::vector<TargetCase> targets{{"branch", MaterializeTargetKind::Branch}, {"lock", MaterializeTargetKind::Lock}};

TEST_F(LeftoverCheckout, WrittenFilesOfTheTargetAreFinishedNotRefused) {
    for (const TargetCase& target : targets) {
        SCOPED_TRACE(target.name);
        if (target.kind == MaterializeTargetKind::Lock) {
            for (std::size_t i = 0; i < members_.size(); ++i) {
                ws_.lock().members.at(members_[i].first).commit = tip_[i];
                ws_.lock().members.at(members_[i].first).branch = "feat";
            }
        }
        commit_workspace();
        for (const auto& [id, path] : members_) {
            member_git(path, {"checkout", "-q", "-f", "main"});
        }
        leave_written_file();
        test::write_file(ws_.member_dir("libs/b") / "run.sh", "#!/bin/sh\n");
        fs::permissions(ws_.member_dir("libs/b") / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        auto answer = materialize(target.kind);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
        expect_finished();
    }
}

// Further than new files: tracked files rewritten or removed, or the index written too while HEAD
// stayed; each is the checkout's own and the next run finishes it.
TEST_F(LeftoverCheckout, TrackedFilesTheCheckoutRewroteAreFinishedNotRefused) {
    const fs::path member = ws_.member_dir("libs/b");
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases{
        {"a tracked file rewritten beside a new file",
         [&] {
             leave_written_file();
             test::write_file(member / "README.md", "member libs/b on feat\n");
         }},
        {"a tracked file removed beside a rewritten one",
         [&] {
             fs::remove(member / "old.txt");
             test::write_file(member / "README.md", "member libs/b on feat\n");
         }},
        {"the index written, HEAD not moved", [&] { member_git("libs/b", {"read-tree", "-m", "-u", "HEAD", "feat"}); }},
    };
    for (const TargetCase& target : targets) {
        if (target.kind == MaterializeTargetKind::Lock) {
            for (std::size_t i = 0; i < members_.size(); ++i) {
                ws_.lock().members.at(members_[i].first).commit = tip_[i];
                ws_.lock().members.at(members_[i].first).branch = "feat";
            }
        }
        commit_workspace();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target.name) + ": " + c.name);
            for (const auto& [id, path] : members_) {
                member_git(path, {"checkout", "-q", "-f", "main"});
                member_git(path, {"clean", "-fdxq"});
            }
            c.leave();
            ASSERT_NE(member_git("libs/b", {"status", "--porcelain"}), "");
            auto answer = materialize(target.kind);
            ASSERT_TRUE(answer) << answer.error().display();
            EXPECT_EQ(answer->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
            expect_finished();
        }
    }
}

TEST_F(LeftoverCheckout, BesideALockFileOfTheStoppedProcessTheRefusalSaysWhatToRunAndThatWorks) {
    commit_workspace();
    leave_written_file();
    const fs::path lock_file = ws_.member_dir("libs/b") / ".git" / "index.lock";
    test::write_file(lock_file, "");

    auto refused = materialize(MaterializeTargetKind::Branch);
    ASSERT_FALSE(refused);
    const std::string message = refused.error().message();
    EXPECT_EQ(refused.error().member_id(), "mem_b");
    EXPECT_TRUE(message.starts_with("member 'mem_b' at 'libs/b': ")) << message;
    EXPECT_NE(message.find("'feat.txt'"), std::string::npos) << message;
    EXPECT_NE(message.find(lock_file.string()), std::string::npos) << message;
    EXPECT_EQ(message.find("uncommitted"), std::string::npos) << message;
    // Nothing moved anywhere and the written file is still there.
    for (const auto& [id, path] : members_) {
        EXPECT_EQ(member_git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "main") << id;
    }
    EXPECT_TRUE(fs::exists(ws_.member_dir("libs/b") / "feat.txt"));

    // The quoted command, run as written, then the same materialize finishes.
    const std::size_t open = message.find('`');
    const std::size_t close = message.find('`', open + 1);
    ASSERT_NE(close, std::string::npos) << message;
    const std::string command = message.substr(open + 1, close - open - 1);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_FALSE(fs::exists(lock_file));
    auto finished = materialize(MaterializeTargetKind::Branch);
    ASSERT_TRUE(finished) << finished.error().display();
    expect_finished();
}

TEST_F(LeftoverCheckout, AFileTheUserMadeStaysTheUsersAndIsRefused) {
    commit_workspace();
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const fs::path file = ws_.member_dir("libs/b") / "feat.txt";
    const std::vector<Case> cases{
        {"other bytes", [&] { test::write_file(file, "the user's own\n"); }},
        {"the target's bytes but executable",
         [&] {
             leave_written_file();
             fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"the target's bytes beside another file of the user's",
         [&] {
             leave_written_file();
             test::write_file(ws_.member_dir("libs/b") / "notes.txt", "mine\n");
         }},
        {"the target's bytes beside an edit of a tracked file",
         [&] {
             leave_written_file();
             test::write_file(ws_.member_dir("libs/b") / "README.md", "edited\n");
         }},
        {"the target's index with the user's edit in the work tree",
         [&] {
             member_git("libs/b", {"read-tree", "-m", "-u", "HEAD", "feat"});
             test::write_file(file, "the user's own\n");
         }},
        {"the target's bytes beside an edit of a file the target removes",
         [&] {
             leave_written_file();
             test::write_file(ws_.member_dir("libs/b") / "old.txt", "the user's own\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        member_git("libs/b", {"checkout", "-q", "-f", "main"});
        member_git("libs/b", {"clean", "-fdxq"});
        c.make();
        const std::string before = test::read_file(file);
        auto refused = materialize(MaterializeTargetKind::Branch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), model::ErrorCode::DirtyMember) << refused.error().display();
        EXPECT_EQ(test::read_file(file), before);
        EXPECT_EQ(member_git("libs/a", {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    }
}

// A materialize killed inside libgit2's write of a file of a member: right after it made the file
// of a path it rewrites, or right before it wrote a file that is new. The next run finishes the
// checkout, nothing of the stopped one taken for the user's change; a file the user put at that
// path since is the user's, refused and kept.
TEST_F(LeftoverCheckout, AMaterializeKilledInsideAFileWriteIsFinishedByTheNextRun) {
    if (test::run_case_with_syscall_fault()) return;
    commit_workspace();
    const auto back_to_main = [&] {
        for (const auto& [id, path] : members_) {
            member_git(path, {"checkout", "-q", "-f", "main"});
            member_git(path, {"clean", "-fdxq"});
        }
        HandWorkspace::git(ws_.root(), {"reset", "-q", "--hard"});
    };
    // The calls of a run as a run after the first makes them.
    ASSERT_TRUE(materialize(MaterializeTargetKind::Branch));
    back_to_main();
    const fs::path log = ws_.root().parent_path() / "calls.log";
    pid_t child = 0;
    const auto counted = test::status_of_child(
        [&] {
            test::arm_syscall_fault(0, test::SyscallFaultAction::Eio, log);
            return materialize(MaterializeTargetKind::Branch) ? 0 : 1;
        },
        child);
    ASSERT_TRUE(counted && WIFEXITED(*counted) && WEXITSTATUS(*counted) == 0);
    const std::vector<std::string> calls = test::read_syscall_log(log);
    const fs::path member = ws_.member_dir("libs/a");

    struct Case {
        const char* name;
        std::string call;
        test::SyscallFaultAction action;
        std::string file;
        // What the user writes at `file` after the stop, if anything.
        const char* users = nullptr;
    };
    const std::vector<Case> cases{
        {"a rewritten file made empty", "open " + (member / "README.md").string() + " create",
         test::SyscallFaultAction::KillAfter, "README.md"},
        {"a new file made empty", "write " + (member / "feat.txt").string(), test::SyscallFaultAction::KillBefore,
         "feat.txt"},
        {"the user's file where the new one was being made", "write " + (member / "feat.txt").string(),
         test::SyscallFaultAction::KillBefore, "feat.txt", "the user's own\n"},
        {"the user's edit of the file being rewritten", "open " + (member / "README.md").string() + " create",
         test::SyscallFaultAction::KillAfter, "README.md", "the user's own\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = std::find(calls.begin(), calls.end(), c.call);
        ASSERT_NE(at, calls.end()) << "no call " << c.call;
        back_to_main();
        const auto killed = test::status_of_child(
            [&] {
                test::arm_syscall_fault_at_logged(calls, static_cast<std::size_t>(at - calls.begin()) + 1, c.action);
                return materialize(MaterializeTargetKind::Branch) ? 0 : 1;
            },
            child);
        ASSERT_TRUE(killed && WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
        // The stopped run left the file holding neither commit's bytes.
        ASSERT_EQ(fs::file_size(member / c.file), 0U);
        if (c.users != nullptr) {
            test::write_file(member / c.file, c.users);
            // The dry run answers what the run answers.
            auto previewed = materialize(MaterializeTargetKind::Branch, true);
            ASSERT_FALSE(previewed);
            EXPECT_EQ(previewed.error().code(), model::ErrorCode::DirtyMember) << previewed.error().display();
            auto refused = materialize(MaterializeTargetKind::Branch);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code(), model::ErrorCode::DirtyMember) << refused.error().display();
            EXPECT_NE(refused.error().message().find("'" + c.file + "'"), std::string::npos)
                << refused.error().display();
            EXPECT_EQ(test::read_file(member / c.file), c.users);
            // A second run finds the same, the user's file still there.
            auto again = materialize(MaterializeTargetKind::Branch);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().code(), model::ErrorCode::DirtyMember) << again.error().display();
            EXPECT_EQ(test::read_file(member / c.file), c.users);
            continue;
        }
        // A dry run first: it answers what the run does (the stopped checkout is the command's own,
        // which the run settles and finishes) and changes nothing.
        const test::WorkspaceSnapshot stopped = test::WorkspaceSnapshot::of(ws_.root());
        auto previewed = materialize(MaterializeTargetKind::Branch, true);
        ASSERT_TRUE(previewed) << previewed.error().display();
        EXPECT_EQ(previewed->envelope.meta.aggregate_status, protocol::AggregateStatus::Accepted);
        EXPECT_EQ(test::WorkspaceSnapshot::of(ws_.root()), stopped)
            << test::describe_differences(stopped, test::WorkspaceSnapshot::of(ws_.root()));
        auto answer = materialize(MaterializeTargetKind::Branch);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
        expect_finished();
    }
}

}  // namespace
}  // namespace qvt::commands::materialize
