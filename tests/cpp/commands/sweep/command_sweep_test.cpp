// The fault sweep of every mutating command, one row a command (see support/command_sweep.hpp):
// whichever mutating call of a run is killed before it, killed right after it (a Git call), or
// refused (EIO anywhere, ENOSPC or EROFS at a write), status answers, nothing of the user's is
// lost, and the same command again completes it, gives everything back, or refuses naming a way
// that works as written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/local_family/create.hpp"
#include "commands/materialize/capture.hpp"
#include "commands/materialize/clone_workspace.hpp"
#include "commands/materialize/materialize.hpp"
#include "commands/materialize/snapshot.hpp"
#include "commands/member_git/branch.hpp"
#include "commands/member_git/commit.hpp"
#include "commands/member_git/stage.hpp"
#include "commands/member_git/stash.hpp"
#include "commands/membership/clone_repo_member.hpp"
#include "commands/membership/create_workspace.hpp"
#include "commands/membership/init_from_sources.hpp"
#include "commands/membership/repo_attach.hpp"
#include "commands/membership/repo_commands.hpp"
#include "commands/membership/repo_detach.hpp"
#include "commands/membership/repo_sync.hpp"
#include "commands/publish/push.hpp"
#include "commands/publish/tag.hpp"
#include "commands/pull/pull.hpp"
#include "records/stash/store.hpp"
#include "support/checkout_cut.hpp"
#include "support/command_sweep.hpp"
#include "support/fault_sweep.hpp"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
namespace st = records::stash;
using protocol::MaterializeTargetKind;
using Ws = SweepWorkspace;

template <typename Request>
Request with_meta(Request request) {
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    // One member at a time: the sweep counts the calls of one run in a fixed order.
    protocol::OperationPolicy policy;
    policy.concurrency = 1;
    policy.max_connections_per_host = 1;
    request.meta.policy = policy;
    return request;
}

std::size_t git_calls_in(const std::vector<std::string>& calls) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("git."); }));
}

bool clean(const Ws& ws, const std::string& path) { return ws.member_git(path, {"status", "--porcelain"}).empty(); }

// ---- commit ------------------------------------------------------------------------------------

std::string change_of(const std::string& id) { return "change of " + id + "\n"; }

// The member's change is still staged on its first commit, or committed once on it.
void expect_change_kept(const Ws& ws, const std::string& id, const std::string& path, const std::string& when) {
    if (ws.head_of(path) == ws.initial(id)) {
        EXPECT_EQ(ws.member_git(path, {"diff", "--cached", "--name-only"}), "change.txt") << id << " " << when;
        return;
    }
    EXPECT_EQ(ws.member_git(path, {"rev-parse", "HEAD^"}), ws.initial(id)) << id << ": committed more than once " << when;
    EXPECT_EQ(ws.member_git(path, {"show", "HEAD:change.txt"}) + "\n", change_of(id)) << id << " " << when;
    EXPECT_TRUE(clean(ws, path)) << id << " " << when;
}

CommandRow commit_row() {
    CommandRow row;
    row.name = "commit";
    row.parts = 2;
    row.prepare = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            write_file(ws.member_dir(path) / "change.txt", change_of(id));
            ws.member_git(path, {"add", "change.txt"});
        }
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::CommitRequest request;
        request.message = "sweep";
        return answer_of(commands::member_git::handle_commit(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            if (ws.head_of(path) == ws.initial(id)) return false;
        }
        // The root's commit made, on the start: its first commit has no parent to ask for before.
        return ws.lock_agrees() && ws.root_git({"rev-parse", "HEAD"}) != ws.root_start() &&
               ws.root_git({"rev-parse", "HEAD^"}) == ws.root_start();
    };
    row.after_fault = [](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>&) {
        for (const auto& [id, path] : Ws::members) expect_change_kept(ws, id, path, describe(point));
        if (point.kind == FaultKind::IoError && point.call().starts_with("git.")) {
            EXPECT_FALSE(point.succeeded) << "a failed Git call was reported as success";
        }
    };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        const std::string when = "after the re-run of " + describe(point);
        for (const auto& [id, path] : Ws::members) {
            expect_change_kept(ws, id, path, when);
            ws.expect_lock_agrees(id, path, when);
        }
        // The root committed the lock and the marker it holds, once, and nothing else.
        EXPECT_EQ(ws.root_git({"rev-parse", "HEAD^"}), ws.root_start()) << when;
        EXPECT_EQ(ws.root_git({"status", "--porcelain", "--", "qvt.conf"}), "") << when;
        const std::string committed = ws.root_git({"diff", "--name-only", "HEAD^", "HEAD"});
        EXPECT_EQ(committed.find(".tmp"), std::string::npos) << committed;
        EXPECT_NE(committed.find("qvt.conf/qvt.lock.yml"), std::string::npos) << committed;
        EXPECT_NE(committed.find("qvt.conf/markers/conf-integrity.yml"), std::string::npos) << committed;
        EXPECT_EQ(std::count(committed.begin(), committed.end(), '\n'), 2) << "one commit marker: " << committed;
        EXPECT_FALSE(fs::exists(ws.root() / ".qvt" / "commit-in-progress.yml")) << when;
    };
    row.calls_check = [](Ws& ws, const std::vector<std::string>& calls) {
        // One commit per member, then the root's files staged and committed.
        std::vector<std::string> git_calls;
        for (const std::string& call : calls) {
            if (call.starts_with("git.")) git_calls.push_back(call);
        }
        EXPECT_EQ(git_calls, (std::vector<std::string>{"git.commit " + ws.member_dir("libs/a").string(),
                                                        "git.commit " + ws.member_dir("libs/b").string(),
                                                        "git.stage_paths " + ws.root().string(),
                                                        "git.stage_paths_forced " + ws.root().string(),
                                                        "git.commit " + ws.root().string()}));
    };
    return row;
}

// ---- branch ------------------------------------------------------------------------------------

const std::string user_edit = "the user's edit\n";
const std::string user_notes = "the user's notes\n";

void expect_edit_kept(const Ws& ws, const std::string& when) {
    EXPECT_EQ(read_file(ws.member_dir("libs/a") / "README.md"), user_edit) << when;
    EXPECT_EQ(read_file(ws.member_dir("libs/a") / "scratch.txt"), user_notes) << when;
}

CommandAnswer run_branch(const git::OperationServices& services, const Ws& ws, protocol::BranchOp op,
                         std::optional<bool> switch_) {
    protocol::BranchRequest request;
    request.op = op;
    request.name = "topic";
    request.switch_ = switch_;
    return answer_of(commands::member_git::handle_branch(services, ws.root(), with_meta(request), "op_r1"));
}

CommandRow branch_create_row() {
    CommandRow row;
    row.name = "branch_create_switch";
    row.parts = 2;
    // The user's edit of a tracked file and a file of theirs in `mem_a`: a switch carries both.
    row.prepare = [](Ws& ws) {
        write_file(ws.member_dir("libs/a") / "README.md", user_edit);
        write_file(ws.member_dir("libs/a") / "scratch.txt", user_notes);
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return run_branch(services, ws, protocol::BranchOp::Create, true);
    };
    row.completed = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            if (ws.branch_of(path) != "topic" || ws.head_of(path) != ws.initial(id)) return false;
        }
        return ws.lock_agrees();
    };
    row.after_fault = [](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>& answer) {
        const std::string when = "after " + describe(point);
        expect_edit_kept(ws, when);
        if (!answer) return;
        // A failure that came back: the lock says where every member it switched is.
        const bool lock_step = point.after_last_member_move();
        bool any_switched = false;
        for (const auto& [id, path] : Ws::members) {
            const bool switched = ws.branch_of(path) != "main";
            any_switched = any_switched || switched;
            if (switched && !lock_step) ws.expect_lock_agrees(id, path, when);
        }
        if (answer->partial) {
            EXPECT_EQ(answer->envelope.members.size(), Ws::members.size()) << when;
            EXPECT_TRUE(any_switched) << "Partial where nothing changed " << when;
        }
        Ws::expect_rows_name_members(*answer, when);
    };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        const std::string when = "after the re-run of " + describe(point);
        expect_edit_kept(ws, when);
        for (const auto& [id, path] : Ws::members) ws.expect_lock_agrees(id, path, when);
    };
    return row;
}

CommandRow branch_delete_row() {
    CommandRow row;
    row.name = "branch_delete";
    row.setup = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) ws.member_git(path, {"branch", "topic", "feat"});
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return run_branch(services, ws, protocol::BranchOp::Delete, std::nullopt);
    };
    row.completed = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            if (!ws.member_git(path, {"branch", "--list", "topic"}).empty()) return false;
        }
        return true;
    };
    return row;
}

// ---- materialize -------------------------------------------------------------------------------

// Both members at `feat`'s tip: done, with the lock agreeing.
bool members_at_tip(Ws& ws) {
    for (const auto& [id, path] : Ws::members) {
        if (ws.head_of(path) != ws.tip(id) || !clean(ws, path)) return false;
    }
    return ws.lock_agrees();
}

// Whether the process a fault stopped left the record of a work-tree writer in `repo`, by which
// the next command settles the files it was writing.
bool writer_record_left(const fs::path& repo, const FaultPoint& point) {
    if (point.kind != FaultKind::Crash && point.kind != FaultKind::CrashAfter) return false;
    const auto left = native_services().repository->stopped_writes_left(repo.string());
    return left && *left;
}

CommandRow materialize_row(const std::string& name, MaterializeTargetKind kind) {
    CommandRow row;
    row.name = "materialize_" + name;
    row.parts = 2;
    row.count_checkout_writes = true;
    row.setup = [kind](Ws& ws) {
        if (kind == MaterializeTargetKind::Lock) {
            for (const auto& [id, path] : Ws::members) {
                ws.hand().lock().members.at(id).commit = ws.tip(id);
                ws.hand().lock().members.at(id).branch = "feat";
            }
            ws.hand().write();
            ws.commit_root("the lock on feat");
        }
        if (kind == MaterializeTargetKind::Snapshot) {
            records::SnapshotArtifact snapshot;
            snapshot.schema = std::string(records::snapshot_schema_v0);
            snapshot.workspace_id = ws.hand().manifest().workspace.id;
            snapshot.snapshot_id = "feat-state";
            snapshot.created_at = "2026-01-01T00:00:00Z";
            snapshot.created_by.actor_id = "tester";
            for (const auto& [id, path] : Ws::members) {
                snapshot.selected_members.push_back(id);
                records::ResolvedMemberArtifact member = ws.hand().lock().members.at(id);
                member.commit = ws.tip(id);
                member.branch = "feat";
                snapshot.members[id] = member;
            }
            auto written = records::store::write_snapshot_in(native_file_system(), ws.root(), snapshot);
            ASSERT_TRUE(written) << written.error().display();
            ws.commit_root("a snapshot on feat");
        }
    };
    row.run = [kind](const git::OperationServices& services, Ws& ws) {
        protocol::MaterializeRequest request;
        request.target.kind = kind;
        if (kind == MaterializeTargetKind::Branch) request.target.name = "feat";
        if (kind == MaterializeTargetKind::Tag) request.target.name = "v1";
        if (kind == MaterializeTargetKind::Snapshot) request.target.name = "feat-state";
        return answer_of(commands::materialize::handle_materialize(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = members_at_tip;
    row.after_fault = [kind](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>& answer) {
        const std::string when = "after " + describe(point);
        // A member is where it was or at its target; a checkout cut short leaves files of either
        // commit and nothing else.
        for (const auto& [id, path] : Ws::members) {
            expect_checkout_between(ws.member_dir(path), ws.initial(id), ws.tip(id), id,
                                    writer_record_left(ws.member_dir(path), point));
        }
        if (!answer) return;
        const bool lock_step = point.after_last_member_move();
        for (const auto& [id, path] : Ws::members) {
            const bool moved = ws.head_of(path) != ws.initial(id) || ws.branch_of(path) != "main";
            if (moved && kind != MaterializeTargetKind::Lock && !lock_step) ws.expect_lock_agrees(id, path, when);
        }
        if (answer->partial) {
            EXPECT_EQ(answer->envelope.members.size(), Ws::members.size()) << when;
        }
        Ws::expect_rows_name_members(*answer, when);
    };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        for (const auto& [id, path] : Ws::members) ws.expect_lock_agrees(id, path, "after the re-run of " + describe(point));
    };
    return row;
}

// ---- pull --------------------------------------------------------------------------------------

CommandRow pull_row() {
    CommandRow row;
    row.name = "pull_head";
    row.parts = 2;
    row.shape = {.remotes = true, .upstream = true};
    row.count_checkout_writes = true;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::PullHeadRequest request = with_meta(protocol::PullHeadRequest{});
        request.meta.selection = protocol::Selection{};
        request.meta.selection->targets = {"@root", "mem_a", "mem_b"};
        return answer_of(commands::pull::handle_pull_head(services, ws.root(), request, "op_r1"));
    };
    row.completed = [](Ws& ws) {
        if (ws.root_git({"rev-parse", "HEAD"}) != ws.root_upstream()) return false;
        if (!ws.root_git({"status", "--porcelain", "--", "README.root"}).empty()) return false;
        for (const auto& [id, path] : Ws::members) {
            if (ws.head_of(path) != ws.upstream(id) || !clean(ws, path)) return false;
        }
        return ws.lock_agrees();
    };
    row.after_fault = [](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>& answer) {
        const std::string when = "after " + describe(point);
        // A fast-forward cut short leaves files of either commit and nothing else.
        for (const auto& [id, path] : Ws::members) {
            expect_checkout_between(ws.member_dir(path), ws.initial(id), ws.upstream(id), id,
                                    writer_record_left(ws.member_dir(path), point));
        }
        if (!answer || point.after_last_member_move()) return;
        // The lock the root holds now (its own, or the one the root's fast-forward brought) says
        // where each member that moved is.
        for (const auto& [id, path] : Ws::members) {
            if (ws.head_of(path) != ws.initial(id)) ws.expect_lock_agrees(id, path, when);
        }
        Ws::expect_rows_name_members(*answer, when);
    };
    return row;
}

// ---- stash -------------------------------------------------------------------------------------

// The work a stash keeps: `Full`, a member's tracked file edited, a new file staged, an untracked
// file and an untracked directory, pushed with the untracked files; `Edits`, its tracked file
// edited and made executable alone, in the work tree only, pushed without them.
enum class StashWork { Full, Edits };

void make_work(const Ws& ws, StashWork work = StashWork::Full) {
    for (const auto& [id, path] : Ws::members) {
        const fs::path dir = ws.member_dir(path);
        write_file(dir / "README.md", "edited " + id + "\n");
        if (work == StashWork::Edits) {
            fs::permissions(dir / "README.md", fs::perms::owner_exec, fs::perm_options::add);
            continue;
        }
        write_file(dir / "staged.txt", "staged " + id + "\n");
        ws.member_git(path, {"add", "staged.txt"});
        write_file(dir / "loose.txt", "untracked " + id + "\n");
        write_file(dir / "notes" / "todo.txt", "notes of " + id + "\n");
    }
}

bool work_in_tree(const Ws& ws, const std::string& id, const std::string& path, StashWork work = StashWork::Full) {
    const fs::path dir = ws.member_dir(path);
    if (work == StashWork::Edits) {
        return read_file(dir / "README.md") == "edited " + id + "\n" &&
               (fs::status(dir / "README.md").permissions() & fs::perms::owner_exec) != fs::perms::none &&
               ws.member_git(path, {"status", "--porcelain"}) == " M README.md";
    }
    return fs::exists(dir / "loose.txt") && read_file(dir / "README.md") == "edited " + id + "\n" &&
           read_file(dir / "staged.txt") == "staged " + id + "\n" &&
           read_file(dir / "loose.txt") == "untracked " + id + "\n" && fs::exists(dir / "notes" / "todo.txt") &&
           read_file(dir / "notes" / "todo.txt") == "notes of " + id + "\n" &&
           ws.member_git(path, {"status", "--porcelain"}) == " M README.md\nA  staged.txt\n?? loose.txt\n?? notes/";
}

void expect_work_in_tree(const Ws& ws, const std::string& when, StashWork work = StashWork::Full) {
    for (const auto& [id, path] : Ws::members) {
        EXPECT_TRUE(work_in_tree(ws, id, path, work))
            << id << " " << when << ": " << ws.member_git(path, {"status", "--porcelain"});
    }
}

std::size_t native_stashes(const Ws& ws, const std::string& path) {
    const std::string listed = ws.member_git(path, {"stash", "list", "--format=%H"});
    return listed.empty() ? 0 : static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')) + 1;
}

const std::string restored_id = "stash_restored";

CommandAnswer run_stash(const git::OperationServices& services, const Ws& ws, protocol::StashOp op,
                        std::optional<std::string> id, StashWork work = StashWork::Full) {
    protocol::StashRequest request;
    request.op = op;
    request.stash_id = std::move(id);
    request.include_untracked = work == StashWork::Full;
    return answer_of(commands::member_git::handle_stash(services, ws.root(), with_meta(request), "op_r1"));
}

// Every native stash of the members is one a listed bundle shows as pending: a pop reaches it.
void expect_every_native_stash_listed(const Ws& ws, const std::string& when) {
    protocol::StashRequest request;
    request.op = protocol::StashOp::List;
    const auto listed = commands::member_git::handle_stash(native_services(), ws.root(), with_meta(request), "op_list");
    ASSERT_TRUE(listed) << listed.error().display() << " " << when;
    std::map<std::string, std::size_t> pending;
    for (const protocol::StashBundle& bundle : listed->bundles.value_or(std::vector<protocol::StashBundle>{})) {
        EXPECT_TRUE(bundle.warnings.empty()) << bundle.stash_id << ": a native stash no bundle accounts for " << when;
        for (const protocol::StashBundleMember& member : bundle.members) {
            if (member.restore_state == protocol::StashRestoreState::Pending ||
                member.restore_state == protocol::StashRestoreState::Applied) {
                ++pending[member.member_id];
            }
        }
    }
    for (const auto& [id, path] : Ws::members) {
        EXPECT_EQ(native_stashes(ws, path), pending[id]) << id << ": a native stash no listed bundle restores " << when;
    }
}

// Pops every bundle, newest first, as a user would; then all work is back and nothing is kept.
void pop_everything(const Ws& ws, const std::string& when, StashWork work = StashWork::Full) {
    std::string last_pop;
    for (int round = 0; round < 4; ++round) {
        const CommandAnswer popped = run_stash(native_services(), ws, protocol::StashOp::Pop, std::nullopt, work);
        last_pop = popped.message;
        if (!popped.ok) break;
    }
    expect_work_in_tree(ws, when + " (the last pop: " + last_pop + ")", work);
    for (const auto& [id, path] : Ws::members) EXPECT_EQ(native_stashes(ws, path), 0U) << id << " " << when;
    // A bundle may stay behind that holds nothing: one whose push of a member failed before its
    // stash was made, or one of a push that found nothing to keep.
    const auto bundles = st::list_bundles(ws.root());
    ASSERT_TRUE(bundles) << bundles.error().display();
    for (const st::StashBundle& bundle : *bundles) {
        for (const st::StashBundleMember& member : bundle.members) {
            EXPECT_TRUE(member.restore_state != st::StashRestoreState::Pending &&
                        member.restore_state != st::StashRestoreState::Applied)
                << bundle.stash_id << " still holds work of " << member.member_id << " " << when;
        }
    }
}

// What a user does after a push that a fault cut short: pops once (following the `git …` or `rm …`
// way a refusal names, then popping again). The work is then back in each work tree and no stash is
// left: the first answer is the whole answer.
void expect_first_pop_gives_the_work_back(const Ws& ws, const std::string& when, StashWork work = StashWork::Full) {
    const auto bundles = st::list_bundles(ws.root());
    ASSERT_TRUE(bundles) << bundles.error().display();
    if (bundles->empty()) return;
    CommandAnswer popped = run_stash(native_services(), ws, protocol::StashOp::Pop, std::nullopt, work);
    bool followed = false;
    for (const auto& [command, directory] : quoted_commands(popped.message, ws.root())) {
        // A `git …` way, or the removal of a lock file the stopped push left.
        const bool way = (command.starts_with("git ") && !command.starts_with("git stash")) || command.starts_with("rm ");
        if (!popped.ok && way) {
            EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + command, directory.string()}), 0) << command << " " << when;
            followed = true;
        }
    }
    if (followed) popped = run_stash(native_services(), ws, protocol::StashOp::Pop, std::nullopt, work);
    if (!popped.ok && popped.message.find("no eligible stash bundle") != std::string::npos) {
        // Nothing was stashed yet: the work never left the work trees.
        expect_work_in_tree(ws, when, work);
        return;
    }
    EXPECT_TRUE(popped.ok) << "the first pop " << when << ": " << popped.message;
    expect_work_in_tree(ws, "after the first pop " + when, work);
    for (const auto& [id, path] : Ws::members) {
        EXPECT_EQ(native_stashes(ws, path), 0U) << id << ": the first pop kept a stash " << when;
    }
}

bool all_applied(const Ws& ws) {
    const auto bundle = st::read_bundle(ws.root(), restored_id);
    return bundle && std::all_of(bundle->members.begin(), bundle->members.end(), [](const st::StashBundleMember& m) {
               return m.restore_state == st::StashRestoreState::Applied;
           });
}

// The stash the pop, apply and drop sweeps restore, made undisturbed.
void push_first(const Ws& ws) {
    const CommandAnswer pushed = run_stash(native_services(), ws, protocol::StashOp::Push, restored_id);
    ASSERT_TRUE(pushed.ok) << pushed.message;
}

CommandRow stash_row(const std::string& name, protocol::StashOp op, StashWork work = StashWork::Full) {
    CommandRow row;
    row.name = "stash_" + name;
    row.parts = 2;
    // The files a stash removes or writes inside its Git calls are calls of their own: a stop at the
    // removal of an untracked directory falls after the member's native stash is made.
    row.count_checkout_writes = true;
    row.prepare = [op, work](Ws& ws) {
        make_work(ws, work);
        if (op != protocol::StashOp::Push) push_first(ws);
    };
    row.run = [op, work](const git::OperationServices& services, Ws& ws) {
        // A push of a new identifier each run, as a generated one is; the pid keeps a stopped
        // child's apart from the parent's next.
        static std::size_t run = 0;
        std::optional<std::string> id = restored_id;
        if (op == protocol::StashOp::Push) id = "stash_sweep_" + std::to_string(::getpid()) + "_" + std::to_string(++run);
        if (op == protocol::StashOp::Pop) id = std::nullopt;
        return run_stash(services, ws, op, id, work);
    };
    row.completed = [op, work](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            switch (op) {
                case protocol::StashOp::Push:
                    if (!clean(ws, path) || native_stashes(ws, path) == 0) return false;
                    break;
                case protocol::StashOp::Apply:
                    if (!work_in_tree(ws, id, path, work) || !all_applied(ws)) return false;
                    break;
                case protocol::StashOp::Pop:
                    if (!work_in_tree(ws, id, path, work) || native_stashes(ws, path) != 0) return false;
                    break;
                default:
                    if (!clean(ws, path) || native_stashes(ws, path) != 0) return false;
            }
        }
        return op == protocol::StashOp::Push || op == protocol::StashOp::Apply ||
               !fs::exists(st::bundle_path(ws.root(), restored_id));
    };
    row.after_fault = [op, work](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>& answer) {
        // One push made the stash the command meets, or makes it: whatever a cut left, never a second.
        for (const auto& [id, path] : Ws::members) {
            EXPECT_LE(native_stashes(ws, path), 1U) << id << ": a second stash entry after " << describe(point);
        }
        expect_every_native_stash_listed(ws, "after " + describe(point));
        // A push that answered Ok is judged complete as it stands (a refused call libgit2 made
        // again, or one whose failure it lets pass); the pop after it is the re-run's.
        const bool answered_ok = answer && answer->ok;
        if (op == protocol::StashOp::Push && !answered_ok) {
            expect_first_pop_gives_the_work_back(ws, "after " + describe(point), work);
        }
    };
    row.after_rerun = [op, work](Ws& ws, const FaultPoint& point) {
        const std::string when = "after the re-run of " + describe(point);
        if (op == protocol::StashOp::Apply) {
            expect_work_in_tree(ws, when, work);
            for (const auto& [id, path] : Ws::members) {
                EXPECT_EQ(native_stashes(ws, path), 1U) << id << ": apply keeps the native stash " << when;
            }
            return;
        }
        if (op == protocol::StashOp::Drop) return;
        if (op == protocol::StashOp::Push) {
            // The first pop gave the work back: the push again stashed it once.
            for (const auto& [id, path] : Ws::members) {
                EXPECT_EQ(native_stashes(ws, path), 1U) << id << ": the work stashed twice " << when;
            }
        }
        expect_every_native_stash_listed(ws, when);
        pop_everything(ws, when, work);
    };
    row.calls_check = [op](Ws&, const std::vector<std::string>& calls) {
        if (op == protocol::StashOp::Drop) return;
        EXPECT_EQ(git_calls_in(calls), op == protocol::StashOp::Pop ? 4U : 2U);
        EXPECT_GT(calls.size(), git_calls_in(calls));
    };
    return row;
}


// The mutating system calls of an undisturbed run of `op` (on a fresh copy of the work), and the
// place (from 1) of the first whose log line starts with `operation` and names `file`: 0 where there
// is none.
struct PlacedCall {
    std::vector<std::string> calls;
    std::size_t k = 0;
};

PlacedCall syscall_place(Ws& ws, protocol::StashOp op, const std::string& id, const std::string& operation,
                         const std::string& file) {
    // As the disturbed run meets it: after a run made what only a first run makes.
    for (int round = 0; round < 2; ++round) {
        ws.reset();
        make_work(ws);
        if (op != protocol::StashOp::Push) push_first(ws);
        if (round == 0) static_cast<void>(run_stash(native_services(), ws, op, id + "_first"));
    }
    const fs::path log = ws.root().parent_path() / "stash-calls.log";
    fs::remove(log);
    arm_syscall_fault(0, SyscallFaultAction::Eio, log);
    static_cast<void>(run_stash(native_services(), ws, op, id));
    disarm_syscall_fault();
    PlacedCall placed{read_syscall_log(log), 0};
    for (std::size_t k = 0; k < placed.calls.size() && placed.k == 0; ++k) {
        if (placed.calls[k].starts_with(operation + " ") && placed.calls[k].find(file) != std::string::npos) {
            placed.k = k + 1;
        }
    }
    return placed;
}

// A write the disk refuses while a member's stash is built or restored: the answer is a refusal naming
// the member and the disk's reason, never Ok; nothing of the work is lost; the same command again
// completes.
TEST(StashUnderARefusedWrite, IsRefusedNamingTheMemberAndTheSameCommandAgainCompletes) {
#if !defined(__SANITIZE_ADDRESS__)
    if (run_case_with_syscall_fault()) return;
#endif
    if (!syscall_fault_loaded()) GTEST_SKIP() << "the injector is preloaded only in the ordinary build";
    const struct {
        const char* name;
        protocol::StashOp op;
        std::string operation;
        std::string file;
        SyscallFaultAction action;
        const char* reason;
    } cases[] = {
        {"a full disk at the stash's reference", protocol::StashOp::Push, "write", "libs/a/.git/refs/stash.lock",
         SyscallFaultAction::Enospc, "No space left"},
        {"an I/O error at the stash's reference", protocol::StashOp::Push, "write", "libs/a/.git/refs/stash.lock",
         SyscallFaultAction::Eio, "Input/output error"},
        {"a read-only disk at the stash's log", protocol::StashOp::Push, "write", "libs/a/.git/logs/refs/stash",
         SyscallFaultAction::Erofs, "Read-only file system"},
        {"an I/O error at the reset of the work tree after the stash", protocol::StashOp::Push, "write",
         "libs/a/README.md", SyscallFaultAction::Eio, "Input/output error"},
        // libgit2 lets this one pass, its reference written: the answer is Ok, and no lock is left.
        {"an I/O error at the removal of the reference's lock", protocol::StashOp::Push, "unlink",
         "libs/a/.git/refs/stash.lock", SyscallFaultAction::Eio, nullptr},
    };
    Ws ws({});
    ws.seal();
    std::size_t run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "stash_refused_" + std::to_string(++run);
        // libgit2 decides some writes on what it finds (an object already there, a racily clean
        // index entry, which a loaded machine's timing changes): the call is placed again until
        // the disturbed run makes it.
        CommandAnswer refused;
        bool met = false;
        for (int attempt = 0; attempt < 12 && !met; ++attempt) {
            const PlacedCall placed = syscall_place(ws, c.op, id, c.operation, c.file);
            ASSERT_NE(placed.k, 0U) << "no " << c.operation << " of " << c.file;
            ws.reset();
            make_work(ws);
            if (c.op != protocol::StashOp::Push) push_first(ws);
            // The call is found again by its shape (its operation and its file) and its place among
            // the calls of that shape: what the injector disturbs is that call, or nothing.
            arm_syscall_fault_at_logged(placed.calls, placed.k, c.action);
            refused = run_stash(native_services(), ws, c.op, id + "_again");
            met = syscall_fault_fired();
            disarm_syscall_fault();
        }
        ASSERT_TRUE(met) << "the disturbed run never met the " << c.operation << " of " << c.file;
        if (c.reason == nullptr) {
            EXPECT_TRUE(refused.ok) << refused.message;
            EXPECT_FALSE(fs::exists(ws.member_dir("libs/a") / ".git" / "refs" / "stash.lock"));
            pop_everything(ws, c.name);
            continue;
        }
        EXPECT_FALSE(refused.ok) << "answered Ok under a refused write";
        const auto failed = std::find_if(refused.envelope.members.begin(), refused.envelope.members.end(),
                                         [](const protocol::MemberResponse& row) { return row.error.has_value(); });
        ASSERT_NE(failed, refused.envelope.members.end()) << refused.message;
        EXPECT_EQ(failed->member_id, "mem_a") << refused.message;
        EXPECT_NE(failed->error->message.find(c.reason), std::string::npos) << failed->error->message;
        // The disk refused a write of the stash, not of a work-tree file.
        EXPECT_EQ(failed->error->message.find("'README.md' could not be written"), std::string::npos)
            << failed->error->message;
        const CommandAnswer again = run_stash(native_services(), ws, c.op, id + "_third");
        EXPECT_TRUE(again.ok) << again.message;
        for (const auto& [member, path] : Ws::members) {
            EXPECT_TRUE(clean(ws, path)) << member << ": " << ws.member_git(path, {"status", "--porcelain"});
            // The work stashed once: what the refused run stashed, or what the run again did.
            EXPECT_EQ(native_stashes(ws, path), 1U) << member;
        }
        expect_every_native_stash_listed(ws, c.name);
        pop_everything(ws, c.name);
    }
}

// ---- push, tag ---------------------------------------------------------------------------------

// Each member's `main` one commit ahead of its remote, the lock pinning it, the root's commit of
// that lock ahead of the root's remote.
void commit_ahead(Ws& ws) {
    for (const auto& [id, path] : Ws::members) {
        write_file(ws.member_dir(path) / "ahead.txt", "ahead " + id + "\n");
        ws.member_git(path, {"add", "ahead.txt"});
        ws.member_git(path, {"commit", "-q", "-m", "ahead"});
        ws.hand().lock_from_checkout(id);
    }
    ws.hand().write();
    ws.commit_root("the lock pins the members' new commits");
}

std::string bare_ref(const fs::path& bare, const std::string& ref) {
    return git_output({"-C", bare.string(), "rev-parse", "--verify", "-q", ref});
}

bool no_push_leftovers(const fs::path& bare) {
    if (!git_output({"-C", bare.string(), "for-each-ref", "refs/qvt-push/"}).empty()) return false;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(bare / "refs", ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (it->path().extension() == ".lock") return false;
    }
    return true;
}

CommandRow push_row() {
    CommandRow row;
    row.name = "push";
    row.shape.remotes = true;
    row.setup = commit_ahead;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return answer_of(commands::publish::handle_push(services, ws.root(), with_meta(protocol::PushRequest{}), "op_r1"));
    };
    row.completed = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            const fs::path bare = ws.bare_of(id);
            if (bare_ref(bare, "refs/heads/main") != ws.head_of(path) || !no_push_leftovers(bare)) return false;
        }
        const fs::path root_bare = ws.bare_of("root");
        return bare_ref(root_bare, "refs/heads/main") == ws.root_git({"rev-parse", "HEAD"}) && no_push_leftovers(root_bare);
    };
    row.after_fault = [](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>&) {
        // No root is published pinning a commit its member's remote lacks.
        const fs::path root_bare = ws.bare_of("root");
        if (bare_ref(root_bare, "refs/heads/main") == ws.root_git({"rev-parse", "HEAD"})) {
            for (const auto& [id, path] : Ws::members) {
                EXPECT_EQ(bare_ref(ws.bare_of(id), "refs/heads/main"), ws.head_of(path))
                    << "the root was published before " << id << " after " << describe(point);
            }
        }
    };
    return row;
}

CommandRow tag_row() {
    CommandRow row;
    row.name = "tag_create";
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::TagRequest request;
        request.op = protocol::TagOp::Create;
        request.name = "v2";
        return answer_of(commands::publish::handle_tag(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            if (ws.member_git(path, {"rev-parse", "--verify", "-q", "v2^{commit}"}) != ws.head_of(path)) return false;
        }
        return true;
    };
    return row;
}

// ---- stage, snapshot, capture ------------------------------------------------------------------

CommandRow stage_row() {
    CommandRow row;
    row.name = "stage";
    row.prepare = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            write_file(ws.member_dir(path) / "README.md", "edited " + id + "\n");
            write_file(ws.member_dir(path) / "new.txt", "new " + id + "\n");
        }
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::StageRequest request;
        request.cwd = ws.root().string();
        request.paths = {"libs/a", "libs/b"};
        return answer_of(commands::member_git::handle_stage(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) {
        for (const auto& [id, path] : Ws::members) {
            if (ws.member_git(path, {"status", "--porcelain"}) != "M  README.md\nA  new.txt") return false;
        }
        return true;
    };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        for (const auto& [id, path] : Ws::members) {
            EXPECT_EQ(read_file(ws.member_dir(path) / "README.md"), "edited " + id + "\n") << describe(point);
            EXPECT_EQ(read_file(ws.member_dir(path) / "new.txt"), "new " + id + "\n") << describe(point);
        }
    };
    return row;
}

CommandRow snapshot_row() {
    CommandRow row;
    row.name = "snapshot";
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::SnapshotRequest request;
        request.snapshot_id = "s1";
        return answer_of(commands::materialize::handle_snapshot(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) {
        const auto snapshot = records::store::read_snapshot_in(native_file_system(), ws.root(), "s1");
        if (!snapshot) return false;
        for (const auto& [id, path] : Ws::members) {
            if (!snapshot->members.contains(id) || snapshot->members.at(id).commit != ws.head_of(path)) return false;
        }
        return true;
    };
    return row;
}

CommandRow capture_row() {
    CommandRow row;
    row.name = "capture";
    // The user moved a member by hand: the lock no longer pins it.
    row.prepare = [](Ws& ws) { ws.member_git("libs/a", {"checkout", "-q", "feat"}); };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return answer_of(
            commands::materialize::handle_capture(services, ws.root(), with_meta(protocol::CaptureRequest{}), "op_r1"));
    };
    row.completed = [](Ws& ws) { return ws.lock_agrees(); };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        for (const auto& [id, path] : Ws::members) ws.expect_lock_agrees(id, path, "after the re-run of " + describe(point));
    };
    return row;
}


// ---- membership --------------------------------------------------------------------------------

std::optional<records::ManifestMember> manifest_member(const Ws& ws, const std::string& path) {
    const auto manifest = records::store::read_manifest_in(native_file_system(), ws.root());
    if (!manifest) return std::nullopt;
    for (const records::ManifestMember& member : manifest->members) {
        if (member.path == path) return member;
    }
    return std::nullopt;
}

// The member at `path` is in the manifest (active), pinned by the lock at its checkout's head, and
// the root's index holds the manifest as written (its staging is the registration's last step).
bool member_joined(const Ws& ws, const std::string& path) {
    const auto member = manifest_member(ws, path);
    if (!member || !member->active) return false;
    if (run_program({"git", "-C", ws.root().string(), "diff", "--quiet", "--", "qvt.conf/qvt.yml"}) != 0) return false;
    const auto lock = records::store::read_lock_in(native_file_system(), ws.root());
    if (!lock || !lock->members.contains(member->id)) return false;
    // A repository made new has no commit yet: its row pins none.
    const fs::path dir = ws.root() / path;
    if (!fs::exists(dir / ".git")) return false;
    if (run_program({"git", "-C", dir.string(), "rev-parse", "-q", "--verify", "HEAD"}) != 0) return true;
    return lock->members.at(member->id).commit == git_output({"-C", dir.string(), "rev-parse", "HEAD"});
}

// The member is as before the command: not in the manifest, no lock row, nothing at its path.
bool member_absent(const Ws& ws, const std::string& path) {
    return !manifest_member(ws, path) && !fs::exists(ws.root() / path);
}

CommandAnswer selecting(const std::string& target, auto handler, const git::OperationServices& services, Ws& ws) {
    protocol::MetaOnlyRequest request = with_meta(protocol::MetaOnlyRequest{});
    request.meta.selection = protocol::Selection{};
    request.meta.selection->targets = {target};
    return answer_of(handler(services, ws.root(), request, "op_r1"));
}

CommandRow create_repo_row() {
    CommandRow row;
    row.name = "create_repo";
    row.parts = 2;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::CreateRepoRequest request;
        request.member_path = "libs/c";
        request.member_id = "mem_c";
        return answer_of(commands::membership::handle_create_repo(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) { return member_joined(ws, "libs/c"); };
    row.given_back = [](Ws& ws) { return member_absent(ws, "libs/c"); };
    return row;
}

// A repository of the user's at libs/c, not yet a member.
void user_repository(const Ws& ws) {
    const fs::path dir = ws.root() / "libs" / "c";
    git_output({"init", "-q", "-b", "main", dir.string()});
    write_file(dir / "mine.txt", "the user's repository\n");
    HandWorkspace::git(dir, {"add", "-A"});
    HandWorkspace::git(dir, {"commit", "-q", "-m", "mine"});
}

CommandRow add_existing_row() {
    CommandRow row;
    row.name = "add_existing_repo";
    row.prepare = user_repository;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::AddExistingRepoRequest request;
        request.repository_path = "libs/c";
        request.member_id = "mem_c";
        return answer_of(
            commands::membership::handle_add_existing_repo(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) { return member_joined(ws, "libs/c"); };
    row.given_back = [](Ws& ws) { return !manifest_member(ws, "libs/c"); };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        EXPECT_EQ(read_file(ws.root() / "libs" / "c" / "mine.txt"), "the user's repository\n") << describe(point);
    };
    return row;
}

CommandRow clone_member_row() {
    CommandRow row;
    row.name = "clone_repo_member";
    row.parts = 2;
    row.shape.remotes = true;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::CloneRepoMemberRequest request;
        request.source.url = "file://" + ws.bare_of("mem_a").string();
        request.source.path = "libs/c";
        request.member_id = "mem_c";
        return answer_of(
            commands::membership::handle_clone_repo_member(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) { return member_joined(ws, "libs/c"); };
    row.given_back = [](Ws& ws) { return member_absent(ws, "libs/c"); };
    return row;
}

CommandRow detach_row() {
    CommandRow row;
    row.name = "detach_repo_member";
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return selecting("mem_b", &commands::membership::handle_detach_repo_member, services, ws);
    };
    row.completed = [](Ws& ws) {
        const auto member = manifest_member(ws, "libs/b");
        const auto lock = records::store::read_lock_in(native_file_system(), ws.root());
        return member && !member->active && lock && !lock->members.contains("mem_b");
    };
    return row;
}

CommandRow attach_row() {
    CommandRow row;
    row.name = "attach_repo_member";
    row.setup = [](Ws& ws) {
        const CommandAnswer detached =
            selecting("mem_b", &commands::membership::handle_detach_repo_member, native_services(), ws);
        ASSERT_TRUE(detached.ok) << detached.message;
        ws.commit_root("mem_b detached");
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return selecting("mem_b", &commands::membership::handle_attach_repo_member, services, ws);
    };
    row.completed = [](Ws& ws) { return member_joined(ws, "libs/b"); };
    return row;
}


// ---- workspaces made ---------------------------------------------------------------------------

// Where a row makes a workspace of its own, beside the fixture's.
fs::path made_root(const Ws& ws, const std::string& name) { return ws.root().parent_path() / name; }

// The made workspace is one: its manifest and lock read, its creation finished (no marker of a
// pending one left), and status answers there.
bool workspace_made(const fs::path& root) {
    if (fs::exists(root / ".qvt" / "create-workspace.pending")) return false;
    if (!records::store::read_manifest_in(native_file_system(), root) ||
        !records::store::read_lock_in(native_file_system(), root)) {
        return false;
    }
    protocol::StatusRequest request;
    request.meta.request_id = "status";
    request.meta.schema_version = "v0";
    return commands::status::handle_status(native_services(), root, request, "op_status").has_value();
}

// The members the lock of the made workspace pins are checked out there at those commits.
bool members_at_lock(const fs::path& root) {
    const auto lock = records::store::read_lock_in(native_file_system(), root);
    if (!lock || lock->members.empty()) return false;
    for (const auto& [id, row] : lock->members) {
        const fs::path dir = root / row.path;
        if (!fs::exists(dir / ".git")) return false;
        if (run_program({"git", "-C", dir.string(), "rev-parse", "-q", "--verify", "HEAD"}) != 0) return false;
        if (git_output({"-C", dir.string(), "rev-parse", "HEAD"}) != row.commit) return false;
    }
    return true;
}

const std::string own_bytes = "the user's project\n";
// Files of the user's in the root named like what a stopped creation leaves there.
const std::vector<std::string> named_like_leftovers = {"_git2_a1b2c3", "AGENTS.md.2026.1.tmp", "AGENTS_QVT.md.7.3.tmp"};

void expect_named_like_leftovers_kept(const fs::path& target, const std::string& when) {
    for (const std::string& file : named_like_leftovers) {
        EXPECT_TRUE(fs::exists(target / file) && read_file(target / file) == own_bytes) << file << " " << when;
    }
}

CommandRow create_workspace_row() {
    CommandRow row;
    row.name = "create_workspace";
    row.parts = 2;
    row.made_root = [](const Ws& ws) { return made_root(ws, "made"); };
    // Over a repository of the user's with a commit of theirs.
    row.prepare = [](Ws& ws) {
        const fs::path target = made_root(ws, "made");
        fs::remove_all(target);
        git_output({"init", "-q", "-b", "main", target.string()});
        write_file(target / "project.txt", own_bytes);
        HandWorkspace::git(target, {"add", "-A"});
        HandWorkspace::git(target, {"commit", "-q", "-m", "the user's"});
        for (const std::string& file : named_like_leftovers) write_file(target / file, own_bytes);
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::CreateWorkspaceRequest request;
        request.root = made_root(ws, "made").string();
        request.workspace_id = "ws_made";
        return answer_of(commands::membership::handle_create_workspace(services, ws.root(), with_meta(request), "op_r1"));
    };
    row.completed = [](Ws& ws) { return workspace_made(made_root(ws, "made")); };
    row.after_fault = [](Ws& ws, const FaultPoint& point, const std::optional<CommandAnswer>&) {
        const fs::path target = made_root(ws, "made");
        EXPECT_EQ(read_file(target / "project.txt"), own_bytes) << describe(point);
        EXPECT_EQ(HandWorkspace::git(target, {"log", "-1", "--format=%s", "main"}), "the user's") << describe(point);
        expect_named_like_leftovers_kept(target, describe(point));
    };
    row.after_rerun = [](Ws& ws, const FaultPoint& point) {
        expect_named_like_leftovers_kept(made_root(ws, "made"), "after the re-run of " + describe(point));
    };
    return row;
}

// A command that makes a workspace with its members at `dir` beside the fixture's: done when it is
// one with every member at the commit its lock pins; given back when nothing is there.
CommandRow making_row(const std::string& name, const std::string& dir) {
    CommandRow row;
    row.name = name;
    row.made_root = [dir](const Ws& ws) { return made_root(ws, dir); };
    row.prepare = [dir](Ws& ws) { fs::remove_all(made_root(ws, dir)); };
    row.completed = [dir](Ws& ws) {
        const fs::path root = made_root(ws, dir);
        return workspace_made(root) && members_at_lock(root);
    };
    row.given_back = [dir](Ws& ws) { return !fs::exists(made_root(ws, dir)); };
    return row;
}

CommandRow init_from_sources_row() {
    CommandRow row = making_row("init_from_sources", "made");
    // Hundreds of system calls, libgit2's clone among them: the sweep at every call in parts.
    row.parts = 4;
    row.shape.remotes = true;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::InitFromSourcesRequest request;
        request.root = made_root(ws, "made").string();
        request.workspace_id = "ws_made";
        for (const auto& [id, path] : Ws::members) {
            protocol::SourceUrl source;
            source.url = "file://" + ws.bare_of(id).string();
            source.path = path;
            request.sources.push_back(source);
        }
        return answer_of(
            commands::membership::handle_init_from_sources(services, ws.root(), with_meta(request), "op_r1"));
    };
    return row;
}

CommandRow clone_workspace_row() {
    CommandRow row = making_row("clone_workspace", "made");
    row.parts = 4;
    row.shape.remotes = true;
    row.count_checkout_writes = true;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::CloneWorkspaceRequest request;
        request.source = "file://" + ws.bare_of("root").string();
        request.destination = made_root(ws, "made").string();
        return answer_of(
            commands::materialize::handle_clone_workspace(services, ws.root(), with_meta(request), "op_r1"));
    };
    return row;
}

CommandRow clone_local_row() {
    CommandRow row = making_row("clone_local_workspace", "sibling");
    row.parts = 4;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::CloneLocalWorkspaceRequest request;
        request.name = "sibling";
        request.dest = made_root(ws, "sibling").string();
        return answer_of(
            commands::local_family::handle_clone_local_workspace(services, ws.root(), with_meta(request), "op_r1"));
    };
    return row;
}

// ---- more moves --------------------------------------------------------------------------------

CommandRow pull_snapshot_row() {
    // The materialize row to the snapshot, through `pull_snapshot`.
    CommandRow row = materialize_row("snapshot", MaterializeTargetKind::Snapshot);
    row.name = "pull_snapshot";
    row.parts = 1;
    row.run = [](const git::OperationServices& services, Ws& ws) {
        protocol::PullSnapshotRequest request;
        request.snapshot_id = "feat-state";
        return answer_of(commands::materialize::handle_pull_snapshot(services, ws.root(), with_meta(request), "op_r1"));
    };
    return row;
}

CommandRow repo_sync_row() {
    CommandRow row;
    row.name = "repo_sync";
    // A remote the user added to a member: the manifest does not record it yet.
    row.prepare = [](Ws& ws) {
        ws.member_git("libs/a", {"config", "remote.upstream.url", "https://example.invalid/upstream/a.git"});
        ws.member_git("libs/a", {"config", "remote.upstream.fetch", "+refs/heads/*:refs/remotes/upstream/*"});
    };
    row.run = [](const git::OperationServices& services, Ws& ws) {
        return answer_of(
            commands::membership::handle_repo_sync(services, ws.root(), with_meta(protocol::RepoSyncRequest{}), "op_r1"));
    };
    row.completed = [](Ws& ws) {
        const auto member = manifest_member(ws, "libs/a");
        return member && std::ranges::any_of(member->remotes, [](const auto& remote) { return remote.name == "upstream"; });
    };
    return row;
}

// ---- the table ---------------------------------------------------------------------------------

const std::vector<CommandRow>& table() {
    static const std::vector<CommandRow> rows{
        commit_row(),
        branch_create_row(),
        branch_delete_row(),
        materialize_row("branch", MaterializeTargetKind::Branch),
        materialize_row("tag", MaterializeTargetKind::Tag),
        materialize_row("snapshot", MaterializeTargetKind::Snapshot),
        materialize_row("lock", MaterializeTargetKind::Lock),
        pull_row(),
        stash_row("push", protocol::StashOp::Push),
        // A push of edits in the work tree alone, which the stash makes from the command's status.
        stash_row("push_edits", protocol::StashOp::Push, StashWork::Edits),
        stash_row("pop", protocol::StashOp::Pop),
        stash_row("apply", protocol::StashOp::Apply),
        stash_row("drop", protocol::StashOp::Drop),
        push_row(),
        tag_row(),
        stage_row(),
        snapshot_row(),
        capture_row(),
        create_repo_row(),
        add_existing_row(),
        clone_member_row(),
        detach_row(),
        attach_row(),
        create_workspace_row(),
        init_from_sources_row(),
        clone_workspace_row(),
        clone_local_row(),
        pull_snapshot_row(),
        repo_sync_row(),
    };
    return rows;
}

struct Case {
    std::size_t row = 0;
    SweepPart part;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (std::size_t row = 0; row < table().size(); ++row) {
        for (const SweepPart& part : sweep_parts(table()[row].parts)) all.push_back({row, part});
    }
    return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << table().at(c.row).name << " part " << part_name(c.part); }

class CommandSweep : public ::testing::TestWithParam<Case> {};

// Each part sweeps the services' calls, then the process's system calls (libgit2's own writes among
// them) with the injector, in a process of its own that has it preloaded.
TEST_P(CommandSweep, EveryFaultEndsCompletedGivenBackOrRefusedWithAWayThatWorks) {
    const CommandRow& row = table().at(GetParam().row);
    if (sample_runs_in_first_part(GetParam().part)) GTEST_SKIP() << sample_in_first_part;
#if !defined(__SANITIZE_ADDRESS__)
    if (run_case_with_syscall_fault()) return;
#endif
    Ws ws(row.shape);
    if (row.setup) row.setup(ws);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ws.seal();
    const CommandFigures figures = sweep_command(row, ws, GetParam().part);
    if (row.calls_check) row.calls_check(ws, figures.calls);
    if (::testing::Test::HasFatalFailure()) return;
    if (!syscall_fault_loaded()) {
        // The injector is preloaded ahead of every library, where the sanitizer runtime must be.
        std::printf("[ sweep    ] %s: the system-call sweep runs in the ordinary build, not under the sanitizers\n",
                    row.name.c_str());
        return;
    }
    sweep_command_system_calls(row, ws, GetParam().part);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandSweep, ::testing::ValuesIn(cases()), [](const auto& param_info) {
    return table().at(param_info.param.row).name + "_" + part_name(param_info.param.part);
});

}  // namespace
}  // namespace qvt::test
