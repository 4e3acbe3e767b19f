// Merge planning against workspaces made with `git`: what the plan predicts for each participant
// is what Git's own ancestry says, and every target that cannot start is refused by name before
// anything is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "commands/merge/plan.hpp"
#include "support/merge_workspace.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "records/conf_integrity.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
using git::GitMergeClass;
using merge_record::v1::MergeExecutionMode;
using model::ErrorCode;
using test::MergeWorkspace;

protocol::MergeRequest plan_request(std::vector<std::string> targets = {}, bool dry_run = false) {
    protocol::MergeRequest request;
    request.op = protocol::MergeOp::Start;
    request.source_ref = "feature";
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    if (!targets.empty()) {
        request.meta.selection = protocol::Selection{};
        request.meta.selection->targets = std::move(targets);
    }
    if (dry_run) {
        request.meta.dry_run = true;
    }
    return request;
}

model::Result<MergePlan> plan_in(const MergeWorkspace& ws, const protocol::MergeRequest& request) {
    const auto native = filesystem::NativeFileSystem::create();
    const git::Git2Repository backend = git::Git2Repository::create();
    return plan_merge(PlanningView{*native, backend}, ws.root(), request);
}

bool is_ancestor(const fs::path& dir, const std::string& a, const std::string& b) {
    return test::run_git_command({"-C", dir.string(), "merge-base", "--is-ancestor", a, b}).exit_code == 0;
}

std::string file_sha256(const fs::path& path) {
    const std::string text = test::read_file(path);
    return *records::conf_integrity::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(MergePlan, PredictionIsWhatGitAncestrySaysAndTheRootComesLast) {
    MergeWorkspace ws;
    auto planned = plan_in(ws, plan_request());
    ASSERT_TRUE(planned) << planned.error().display();
    ASSERT_EQ(planned->participants.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        const MergeParticipantPlan& row = planned->participants[i];
        const MergeWorkspace::Member member = MergeWorkspace::members()[i];
        SCOPED_TRACE(member.id);
        const fs::path dir = ws.dir(member.path);
        EXPECT_EQ(row.target_id, member.id);
        EXPECT_EQ(row.path, member.path);
        EXPECT_FALSE(row.is_root);
        EXPECT_EQ(row.target_branch, "main");
        EXPECT_EQ(row.before_commit, MergeWorkspace::git(dir, {"rev-parse", "main"}));
        EXPECT_EQ(row.source_commit, MergeWorkspace::git(dir, {"rev-parse", "feature"}));
        const GitMergeClass expected = is_ancestor(dir, "feature", "main")   ? GitMergeClass::UpToDate
                                       : is_ancestor(dir, "main", "feature") ? GitMergeClass::FastForward
                                                                             : GitMergeClass::TrueMerge;
        EXPECT_EQ(row.prediction, expected);
        EXPECT_EQ(row.conflicts_known, expected != GitMergeClass::TrueMerge);
        EXPECT_TRUE(row.predicted_conflicts.empty());
        EXPECT_EQ(row.commit_message, "Merge feature into main");
    }
    // The three relations are really there, so the comparison above covered each of them.
    EXPECT_EQ(planned->participants[0].prediction, GitMergeClass::UpToDate);
    EXPECT_EQ(planned->participants[1].prediction, GitMergeClass::FastForward);
    EXPECT_EQ(planned->participants[2].prediction, GitMergeClass::TrueMerge);

    const MergeParticipantPlan& root = planned->participants.back();
    EXPECT_EQ(root.target_id, "@root");
    EXPECT_EQ(root.path, ".");
    EXPECT_TRUE(root.is_root);
    EXPECT_EQ(root.prediction, GitMergeClass::UpToDate);

    const auto& baseline = planned->baseline;
    EXPECT_EQ(baseline.root_head, MergeWorkspace::git(ws.root(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(baseline.root_branch, "main");
    EXPECT_EQ(baseline.lock_yaml, test::read_file(ws.root() / "qvt.conf/qvt.lock.yml"));
    EXPECT_EQ(baseline.manifest_yaml, test::read_file(ws.root() / "qvt.conf/qvt.yml"));
    EXPECT_EQ(baseline.lock_sha256, file_sha256(ws.root() / "qvt.conf/qvt.lock.yml"));
    EXPECT_EQ(baseline.manifest_sha256, file_sha256(ws.root() / "qvt.conf/qvt.yml"));
    // Committed as they are in the worktree: the commit digests are the worktree digests.
    EXPECT_EQ(baseline.lock_commit_sha256, baseline.lock_sha256);
    EXPECT_EQ(baseline.manifest_commit_sha256, baseline.manifest_sha256);
    EXPECT_EQ(planned->mode, MergeExecutionMode::Normal);
}

TEST(MergePlan, RootNamedFirstStillComesLastAndMembersFollowTheManifest) {
    MergeWorkspace ws;
    auto planned = plan_in(ws, plan_request({"@root", "mem_tm", "mem_up"}));
    ASSERT_TRUE(planned) << planned.error().display();
    std::vector<std::string> ids;
    for (const MergeParticipantPlan& row : planned->participants) {
        ids.push_back(row.target_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"mem_up", "mem_tm", "@root"}));
}

TEST(MergePlan, WithoutTheRootNoCommitDigestsAreFrozen) {
    MergeWorkspace ws;
    auto planned = plan_in(ws, plan_request({"mem_ff"}));
    ASSERT_TRUE(planned) << planned.error().display();
    ASSERT_EQ(planned->participants.size(), 1u);
    EXPECT_FALSE(planned->baseline.lock_commit_sha256);
    EXPECT_FALSE(planned->baseline.manifest_commit_sha256);
    EXPECT_TRUE(planned->baseline.root_head);
}

TEST(MergePlan, TheRootAloneIsPlannedWithTheDigestsOfItsCommittedFiles) {
    MergeWorkspace ws;
    auto planned = plan_in(ws, plan_request({"@root"}));
    ASSERT_TRUE(planned) << planned.error().display();
    ASSERT_EQ(planned->participants.size(), 1u);
    EXPECT_TRUE(planned->participants.front().is_root);
    EXPECT_EQ(planned->baseline.lock_commit_sha256, planned->baseline.lock_sha256);
    EXPECT_EQ(planned->baseline.manifest_commit_sha256, planned->baseline.manifest_sha256);
}

struct Refusal {
    std::string name;
    std::function<void(MergeWorkspace&)> arrange;
    std::vector<std::string> targets;
    ErrorCode code;
    std::string message;
    std::string member_id;
};

TEST(MergePlan, TargetsThatCannotStartAreRefusedByName) {
    const std::vector<Refusal> cases = {
        {"untracked file in a member",
         [](MergeWorkspace& ws) { test::write_file(ws.dir("libs/ff") / "scratch.txt", "x\n"); },
         {},
         ErrorCode::DirtyMember,
         "member 'mem_ff' at 'libs/ff': has index or worktree changes",
         "mem_ff"},
        {"staged change in a member",
         [](MergeWorkspace& ws) {
             test::write_file(ws.dir("libs/up") / "README.md", "edited\n");
             MergeWorkspace::git(ws.dir("libs/up"), {"add", "README.md"});
         },
         {},
         ErrorCode::DirtyMember,
         "member 'mem_up' at 'libs/up': has index or worktree changes",
         "mem_up"},
        {"detached member",
         [](MergeWorkspace& ws) { MergeWorkspace::git(ws.dir("libs/up"), {"checkout", "-q", "--detach"}); },
         {},
         ErrorCode::BranchDetachedHead,
         "member 'mem_up' at 'libs/up': HEAD is detached",
         "mem_up"},
        {"lock row not materialized",
         [](MergeWorkspace& ws) {
             ws.hand().lock().members["mem_ff"].materialized = false;
             ws.hand().write();
             MergeWorkspace::commit_all(ws.root(), "lock");
         },
         {},
         ErrorCode::MemberNotFound,
         "member 'mem_ff' at 'libs/ff': is not materialized at its manifest path",
         "mem_ff"},
        {"member without a lock row",
         [](MergeWorkspace& ws) {
             ws.hand().lock().members.erase("mem_tm");
             ws.hand().write();
             MergeWorkspace::commit_all(ws.root(), "lock");
         },
         {},
         ErrorCode::LockNotFound,
         "member 'mem_tm' at 'libs/tm': has no lock record",
         "mem_tm"},
        {"member directory missing",
         [](MergeWorkspace& ws) { fs::remove_all(ws.dir("libs/ff")); },
         {},
         ErrorCode::MemberNotFound,
         "member 'mem_ff' at 'libs/ff': is not a materialized Git repository",
         "mem_ff"},
        {"member directory that is no repository",
         [](MergeWorkspace& ws) { fs::remove_all(ws.dir("libs/ff") / ".git"); },
         {},
         ErrorCode::MemberNotFound,
         "member 'mem_ff' at 'libs/ff': is not a materialized Git repository",
         "mem_ff"},
        {"root with an untracked file",
         [](MergeWorkspace& ws) { test::write_file(ws.root() / "notes.txt", "x\n"); },
         {},
         ErrorCode::DirtyMember,
         "workspace root '@root' at '.': has index or worktree changes",
         "@root"},
        {"detached root is told so before its dirt",
         [](MergeWorkspace& ws) {
             MergeWorkspace::git(ws.root(), {"checkout", "-q", "--detach"});
             test::write_file(ws.root() / "notes.txt", "x\n");
         },
         {"mem_up", "@root"},
         ErrorCode::BranchDetachedHead,
         "workspace root '@root' at '.': HEAD is detached",
         "@root"},
        {"root whose HEAD lacks the lock",
         [](MergeWorkspace& ws) {
             MergeWorkspace::git(ws.root(), {"rm", "-q", "--cached", "qvt.conf/qvt.lock.yml"});
             test::write_file(ws.root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n/qvt.conf/qvt.lock.yml\n");
             MergeWorkspace::git(ws.root(), {"commit", "-q", "-m", "drop lock"});
         },
         {},
         ErrorCode::MergeValidationFailed,
         "workspace root '@root' at '.': before commit does not contain required workspace artifact "
         "'qvt.conf/qvt.lock.yml'",
         "@root"},
        {"a member lacking the source ref",
         [](MergeWorkspace& ws) { MergeWorkspace::git(ws.dir("libs/tm"), {"branch", "-q", "-D", "feature"}); },
         {},
         ErrorCode::Ok,  // the backend's code; only the member naming is checked
         "",
         "mem_tm"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        MergeWorkspace ws;
        c.arrange(ws);
        auto planned = plan_in(ws, plan_request(c.targets));
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error().member_id(), c.member_id);
        if (!c.message.empty()) {
            EXPECT_EQ(planned.error().code(), c.code);
            EXPECT_EQ(planned.error().message(), c.message);
        } else {
            EXPECT_TRUE(planned.error().message().starts_with("member '" + c.member_id + "' at '"))
                << planned.error().message();
        }
    }
}

TEST(MergePlan, TheFirstRefusalInTheManifestsOrderAnswersWhicheverMemberIsReadFirst) {
    // The members are read side by side; several refuse, and the answer must be the first
    // member's in the manifest (mem_up, mem_ff, mem_tm), then the root's, as when they were read
    // in turn.
    const auto detach_up = [](MergeWorkspace& ws) {
        MergeWorkspace::git(ws.dir("libs/up"), {"checkout", "-q", "--detach"});
    };
    const auto dirty_ff = [](MergeWorkspace& ws) { test::write_file(ws.dir("libs/ff") / "scratch.txt", "x\n"); };
    const auto no_source_in_tm = [](MergeWorkspace& ws) {
        MergeWorkspace::git(ws.dir("libs/tm"), {"branch", "-q", "-D", "feature"});
    };
    // The root is read beside the members, and first; its refusal still comes after theirs.
    const auto dirty_root = [](MergeWorkspace& ws) { test::write_file(ws.root() / "notes.txt", "x\n"); };
    struct Case {
        std::string name;
        std::vector<std::function<void(MergeWorkspace&)>> arrange;
        std::string member_id;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"all three refuse", {detach_up, dirty_ff, no_source_in_tm}, "mem_up",
         "member 'mem_up' at 'libs/up': HEAD is detached"},
        {"the second and the last refuse", {dirty_ff, no_source_in_tm}, "mem_ff",
         "member 'mem_ff' at 'libs/ff': has index or worktree changes"},
        {"the first and the last refuse", {detach_up, no_source_in_tm}, "mem_up",
         "member 'mem_up' at 'libs/up': HEAD is detached"},
        {"the root and a member refuse", {dirty_root, dirty_ff}, "mem_ff",
         "member 'mem_ff' at 'libs/ff': has index or worktree changes"},
        {"the root alone refuses", {dirty_root}, "@root",
         "workspace root '@root' at '.': has index or worktree changes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeWorkspace ws;
        for (const auto& arrange : c.arrange) {
            arrange(ws);
        }
        for (int run = 0; run < 20; ++run) {
            auto planned = plan_in(ws, plan_request());
            ASSERT_FALSE(planned);
            EXPECT_EQ(planned.error().member_id(), c.member_id);
            EXPECT_EQ(planned.error().message(), c.message);
        }
    }
}

TEST(MergePlan, IgnoredFilesDoNotMakeAMemberDirty) {
    MergeWorkspace ws;
    test::write_file(ws.dir("libs/ff") / ".git" / "info" / "exclude", "*.log\n");
    test::write_file(ws.dir("libs/ff") / "build.log", "noise\n");
    auto planned = plan_in(ws, plan_request({"mem_ff"}));
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(planned->participants.front().prediction, GitMergeClass::FastForward);
}

TEST(MergePlan, LockOfAnotherWorkspaceIsRefusedBeforeAnyRepositoryIsRead) {
    MergeWorkspace ws;
    ws.hand().lock().workspace_id = "ws_other";
    ws.hand().write();
    // A member that would be refused if it were read.
    fs::remove_all(ws.dir("libs/up"));
    auto planned = plan_in(ws, plan_request());
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code(), ErrorCode::SourceIdentityMismatch);
    EXPECT_EQ(planned.error().message(), "workspace manifest and lock identify different workspaces");
}

TEST(MergePlan, FastForwardOnlyRefusesTheFirstTrueMergeOtherModesAcceptIt) {
    MergeWorkspace ws;
    for (const auto& [mode, accepted] : {std::pair{protocol::MergeMode::FfOnly, false},
                                        std::pair{protocol::MergeMode::NoFf, true},
                                        std::pair{protocol::MergeMode::Normal, true}}) {
        protocol::MergeRequest request = plan_request({"mem_ff", "mem_tm"});
        request.mode = mode;
        auto planned = plan_in(ws, request);
        ASSERT_EQ(planned.has_value(), accepted) << static_cast<int>(mode);
        if (!accepted) {
            EXPECT_EQ(planned.error().code(), ErrorCode::MergeValidationFailed);
            EXPECT_EQ(planned.error().message(),
                      "member 'mem_tm' at 'libs/tm': merge requires a merge commit but --ff-only was requested");
        }
    }
    // Fast-forward only with nothing that needs a merge commit.
    protocol::MergeRequest request = plan_request({"mem_up", "mem_ff"});
    request.mode = protocol::MergeMode::FfOnly;
    auto planned = plan_in(ws, request);
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(planned->mode, MergeExecutionMode::FfOnly);
}

TEST(MergePlan, DetachedRootBlocksOnlyAPlanThatChangesSomething) {
    MergeWorkspace ws;
    MergeWorkspace::git(ws.root(), {"checkout", "-q", "--detach"});
    auto quiet = plan_in(ws, plan_request({"mem_up"}));
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_FALSE(quiet->baseline.root_branch);

    auto moving = plan_in(ws, plan_request({"mem_up", "mem_ff"}));
    ASSERT_FALSE(moving);
    EXPECT_EQ(moving.error().code(), ErrorCode::BranchDetachedHead);
    EXPECT_EQ(moving.error().message(),
              "workspace root '@root' at '.': workspace root must be on an attached branch to publish merge evidence");
}

// The conflicted paths `git merge-tree` reports for merging `source` into `target`.
std::vector<std::string> git_conflicts(const fs::path& dir, const std::string& target, const std::string& source) {
    const test::GitCommandResult merged =
        test::run_git_command({"-C", dir.string(), "merge-tree", "--write-tree", "--name-only", target, source});
    std::vector<std::string> paths;
    if (merged.exit_code != 1) {
        return paths;
    }
    std::istringstream lines(merged.output);
    std::string line;
    std::getline(lines, line);  // the tree
    while (std::getline(lines, line) && !line.empty()) {
        paths.push_back(line);
    }
    return paths;
}

TEST(MergePlan, DryRunPredictsTheConflictsGitFinds) {
    MergeWorkspace ws;
    const fs::path tm = ws.dir("libs/tm");
    // A second, clean true merge in mem_ff: main moves on in another file.
    test::write_file(ws.dir("libs/ff") / "other.txt", "main only\n");
    MergeWorkspace::commit_all(ws.dir("libs/ff"), "main elsewhere");
    ws.hand().lock_from_checkout("mem_ff");
    ws.hand().write();
    MergeWorkspace::commit_all(ws.root(), "lock");

    auto wet = plan_in(ws, plan_request({"mem_ff", "mem_tm"}));
    ASSERT_TRUE(wet) << wet.error().display();
    for (const MergeParticipantPlan& row : wet->participants) {
        EXPECT_FALSE(row.conflicts_known);
        EXPECT_TRUE(row.predicted_conflicts.empty());
    }
    auto dry = plan_in(ws, plan_request({"mem_ff", "mem_tm"}, true));
    ASSERT_TRUE(dry) << dry.error().display();
    ASSERT_EQ(dry->participants.size(), 2u);
    const std::vector<std::string> expected = git_conflicts(tm, "main", "feature");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(dry->participants[1].predicted_conflicts, expected);
    EXPECT_TRUE(dry->participants[1].conflicts_known);
    EXPECT_EQ(dry->participants[0].prediction, GitMergeClass::TrueMerge);
    EXPECT_TRUE(git_conflicts(ws.dir("libs/ff"), "main", "feature").empty());
    EXPECT_TRUE(dry->participants[0].conflicts_known);
    EXPECT_TRUE(dry->participants[0].predicted_conflicts.empty());
}

// A merge that renames a member's file in letter case alone where its work tree folds case
// (core.ignorecase) would half-move it: its checkout forward, and a rollback's back, take the two
// names for one file. The start is refused while planning, naming the member, both paths and git's
// own merge; that merge run as written leaves the member up to date for the next start.
TEST(MergePlan, ACaseOnlyRenameWhereTheWorkTreeFoldsCaseIsRefusedBeforeAnythingMoves) {
    struct Case {
        const char* id;
        const char* path;
        GitMergeClass prediction;
    };
    for (const Case& c : {Case{"mem_ff", "libs/ff", GitMergeClass::FastForward},
                          Case{"mem_tm", "libs/tm", GitMergeClass::TrueMerge}}) {
        SCOPED_TRACE(c.id);
        MergeWorkspace ws(MergeWorkspace::Diverged::Clean);
        const fs::path dir = ws.dir(c.path);
        MergeWorkspace::git(dir, {"checkout", "-q", "feature"});
        MergeWorkspace::git(dir, {"mv", "README.md", "ReadMe.MD"});
        MergeWorkspace::git(dir, {"commit", "-q", "-m", "rename in case alone"});
        MergeWorkspace::git(dir, {"checkout", "-q", "main"});
        const std::string source = MergeWorkspace::git(dir, {"rev-parse", "feature"});
        const std::string before = MergeWorkspace::git(dir, {"rev-parse", "HEAD"});
        // Without folding the rename is the merge's to make.
        auto planned = plan_in(ws, plan_request({c.id}));
        ASSERT_TRUE(planned) << planned.error().display();
        EXPECT_EQ(planned->participants.front().prediction, c.prediction);

        MergeWorkspace::git(dir, {"config", "core.ignorecase", "true"});
        auto refused = plan_in(ws, plan_request({c.id}));
        ASSERT_FALSE(refused) << "the merge was planned";
        const std::string message = refused.error().message();
        EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation) << message;
        EXPECT_EQ(refused.error().member_id(), c.id);
        EXPECT_NE(message.find("'README.md' to 'ReadMe.MD'"), std::string::npos) << message;
        const std::string way = "git -C '" + dir.string() + "' merge " + source;
        EXPECT_NE(message.find("`" + way + "`"), std::string::npos) << message;
        EXPECT_EQ(MergeWorkspace::git(dir, {"rev-parse", "HEAD"}), before);
        EXPECT_EQ(MergeWorkspace::git(dir, {"status", "--porcelain"}), "");

        ASSERT_EQ(test::run_git_command({"-C", dir.string(), "merge", "-q", "--no-edit", source}).exit_code, 0);
        auto after = plan_in(ws, plan_request({c.id}));
        ASSERT_TRUE(after) << after.error().display();
        EXPECT_EQ(after->participants.front().prediction, GitMergeClass::UpToDate);
    }
}

// A true merge checks out what it merges: a case-only rename the member made on its own side, which
// the source leaves alone, is kept where it is by the merge (as git's merge keeps it), so nothing
// moves and the start goes on where the work tree folds case.
TEST(MergePlan, ACaseOnlyRenameOnTheMembersOwnSideAloneIsPlannedWhereTheWorkTreeFoldsCase) {
    MergeWorkspace ws(MergeWorkspace::Diverged::Clean);
    const fs::path dir = ws.dir("libs/tm");
    MergeWorkspace::git(dir, {"mv", "README.md", "ReadMe.MD"});
    MergeWorkspace::git(dir, {"commit", "-q", "-m", "rename in case alone, on main"});
    MergeWorkspace::git(dir, {"config", "core.ignorecase", "true"});
    const std::string before = MergeWorkspace::git(dir, {"rev-parse", "HEAD"});

    auto planned = plan_in(ws, plan_request({"mem_tm"}));
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(planned->participants.front().prediction, GitMergeClass::TrueMerge);
    EXPECT_EQ(MergeWorkspace::git(dir, {"rev-parse", "HEAD"}), before);

    // git's own merge of the same source keeps the member's name: no path changes case.
    ASSERT_EQ(test::run_git_command({"-C", dir.string(), "merge", "-q", "--no-edit", "feature"}).exit_code, 0);
    EXPECT_EQ(MergeWorkspace::git(dir, {"ls-files"}), "FEATURE.md\nReadMe.MD");
}

}  // namespace
}  // namespace qvt::commands::merge
