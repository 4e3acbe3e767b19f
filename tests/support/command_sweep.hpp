#pragma once

// One fault sweep for every mutating command: a command joins it with one row (`CommandRow`) of a
// table — the workspace it starts from, its request, what "completed" and "given back" mean for it,
// and its own checks — and `sweep_command` disturbs its run at each mutating filesystem and Git call
// (`fault_sweep.hpp`): a kill before the call, a kill right after each Git call, EIO at each call,
// and ENOSPC and EROFS at each write. After every fault
// - status answers on what the fault left;
// - nothing the user had is lost: each member's ignored file of theirs byte for byte, every commit
//   that was on a branch or tag still on a ref, and whatever the row's own `user_kept` checks;
// - the same command again, in fresh services as the next process has them, completes it, or
//   gives everything back, or refuses with a way: each command the refusal quotes is run as
//   written (a `qvt …` one through the row's `follow`) and then the command again must complete.
// Each row's figures (points, completed, restored, refused with a way) are printed and recorded as
// properties of the running test.
//
// The workspace (`SweepWorkspace`): a root repository holding the manifest and lock of two members
// `mem_a` (libs/a) and `mem_b` (libs/b), each on `main` at its first commit with a branch `feat` one
// commit ahead (a new file and a changed one) tagged `v1`, each repository with a bare `origin`
// (main, feat and v1 pushed) where the row asks for remotes, and a commit others published on
// each `main` there where it asks for upstream work.
// Header-only: only the table's binary links the commands.

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/status/status.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "records/exclude_block.hpp"
#include "records/store.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/quoted_commands.hpp"
#include "support/services.hpp"
#include "support/syscall_fault.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

// What a run of a command answered, as the sweep judges it.
struct CommandAnswer {
    bool ok = false;  // Ok or Noop
    bool partial = false;
    bool answered = false;  // a response, not an error
    std::string message;  // the error, or the failed rows' errors, one a line
    protocol::ResponseEnvelope envelope;
};

template <typename Response>
[[nodiscard]] CommandAnswer answer_of(const model::Result<Response>& answer) {
    CommandAnswer judged;
    if (!answer) {
        judged.message = answer.error().display();
        return judged;
    }
    judged.answered = true;
    judged.envelope = answer->envelope;
    const protocol::AggregateStatus status = answer->envelope.meta.aggregate_status;
    judged.ok = status == protocol::AggregateStatus::Ok || status == protocol::AggregateStatus::Noop;
    judged.partial = status == protocol::AggregateStatus::Partial;
    if (answer->envelope.meta.message) judged.message = *answer->envelope.meta.message;
    for (const protocol::MemberResponse& row : answer->envelope.members) {
        if (row.error) judged.message += (judged.message.empty() ? "" : "\n") + row.error->message;
    }
    for (const protocol::QvtError& error : answer->envelope.errors) {
        judged.message += (judged.message.empty() ? "" : "\n") + error.message;
    }
    return judged;
}

class SweepWorkspace {
public:
    struct Shape {
        bool remotes = false;  // each repository with a bare `origin`
        bool upstream = false;  // and a commit others published on each `main` there
    };
    inline static const std::vector<std::pair<std::string, std::string>> members{{"mem_a", "libs/a"},
                                                                                 {"mem_b", "libs/b"}};
    // A file of the user's in each member that Git ignores (its own info/exclude): no command of
    // the workspace may touch it.
    inline static const std::string user_file = "local.env";
    inline static const std::string user_bytes = "the user's own\n";

    explicit SweepWorkspace(Shape shape) {
        isolate_libgit2_configuration();
        const std::filesystem::path remotes = root().parent_path() / "remotes";
        for (const auto& [id, path] : members) {
            const std::filesystem::path bare = remotes / (id + ".git");
            records::ManifestMember& declared = ws_.declare(id, path);
            if (shape.remotes) declared.remotes = {{"origin", "file://" + bare.string(), true, true}};
            initial_[id] = ws_.make_member_repo(path);
            const std::filesystem::path dir = member_dir(path);
            member_git(path, {"checkout", "-q", "-b", "feat"});
            write_file(dir / "feat.txt", "feature of " + id + "\n");
            write_file(dir / "README.md", "member " + path + " on feat\n");
            member_git(path, {"add", "-A"});
            member_git(path, {"commit", "-q", "-m", "feat"});
            member_git(path, {"tag", "v1"});
            tip_[id] = member_git(path, {"rev-parse", "HEAD"});
            member_git(path, {"checkout", "-q", "main"});
            if (shape.remotes) {
                make_bare(bare);
                member_git(path, {"remote", "add", "origin", "file://" + bare.string()});
                member_git(path, {"push", "-q", "-u", "origin", "main", "feat", "v1"});
                bares_.push_back(bare);
            }
            ws_.lock_from_checkout(id);
        }
        ws_.write();
        write_file(root() / ".git" / "info" / "exclude", root_exclude);
        root_git({"add", "-A"});
        root_git({"commit", "-q", "-m", "workspace"});
        if (!shape.remotes) return;
        const std::filesystem::path root_bare = make_bare(remotes / "root.git");
        root_git({"remote", "add", "origin", "file://" + root_bare.string()});
        root_git({"push", "-q", "-u", "origin", "main"});
        bares_.push_back(root_bare);
        if (shape.upstream) {
            root_upstream_ = publish(root_bare, remotes / "other-root", "README.root");
            for (const auto& [id, path] : members) {
                upstream_[id] = publish(remotes / (id + ".git"), remotes / ("other-" + id), "up.txt");
            }
        }
    }

    [[nodiscard]] const std::filesystem::path& root() const { return ws_.root(); }
    [[nodiscard]] std::filesystem::path member_dir(const std::string& path) const { return ws_.member_dir(path); }
    [[nodiscard]] HandWorkspace& hand() { return ws_; }
    [[nodiscard]] const std::string& initial(const std::string& id) const { return initial_.at(id); }
    [[nodiscard]] const std::string& tip(const std::string& id) const { return tip_.at(id); }
    [[nodiscard]] const std::string& upstream(const std::string& id) const { return upstream_.at(id); }
    [[nodiscard]] const std::string& root_upstream() const { return root_upstream_; }
    [[nodiscard]] const std::string& root_start() const { return root_start_; }
    [[nodiscard]] std::filesystem::path bare_of(const std::string& id) const {
        return root().parent_path() / "remotes" / (id + ".git");
    }

    std::string root_git(std::vector<std::string> arguments) const {
        return HandWorkspace::git(root(), std::move(arguments));
    }
    std::string member_git(const std::string& path, std::vector<std::string> arguments) const {
        return HandWorkspace::git(member_dir(path), std::move(arguments));
    }
    [[nodiscard]] std::string head_of(const std::string& path) const { return member_git(path, {"rev-parse", "HEAD"}); }
    [[nodiscard]] std::string branch_of(const std::string& path) const {
        return member_git(path, {"rev-parse", "--abbrev-ref", "HEAD"});
    }

    // Commits what a row's set-up changed in the root (its lock, a snapshot).
    void commit_root(const std::string& message) {
        root_git({"add", "-A"});
        root_git({"commit", "-q", "-m", message});
    }

    // The state every attempt starts from: each repository's references (the bare remotes' too),
    // HEAD on `main`, work trees clean, as they are now. Called once the row's set-up is made. The
    // references are packed, so that putting them back is a file written, not a Git process.
    void seal() {
        std::vector<std::filesystem::path> all = repositories();
        all.insert(all.end(), bares_.begin(), bares_.end());
        for (const std::filesystem::path& repo : all) {
            HandWorkspace::git(repo, {"pack-refs", "--all", "--prune"});
            const std::filesystem::path dir = git_dir(repo);
            packed_[dir] = read_file(dir / "packed-refs");
            objects_[dir] = object_files(dir);
            for (const std::string& id : reachable_commits(repo)) kept_[repo].insert(id);
        }
        root_start_ = root_git({"rev-parse", "HEAD"});
    }

    // Back to the sealed state, whatever a disturbed run or its re-runs left.
    void reset() const {
        for (const auto& [dir, packed] : packed_) restore_refs(dir, packed);
        // The object database as sealed: an object a run wrote stays otherwise, and libgit2 does
        // not write an object again that is there, so the next attempt would make fewer calls.
        for (const auto& [dir, sealed] : objects_) {
            std::error_code ignored;
            for (const std::filesystem::path& file : object_files(dir)) {
                if (!sealed.contains(file)) std::filesystem::remove(file, ignored);
            }
        }
        for (const std::filesystem::path& repo : repositories()) {
            write_file(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
            // The root's ignored entries are the members and the core's own directory.
            hard_reset(repo, /*remove_ignored=*/repo != root());
        }
        // `clean` keeps the repositories nested in the root: a directory of libs/ no member owns
        // was made by a run.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(root() / "libs", ignored)) {
            const std::string name = "libs/" + entry.path().filename().string();
            if (std::ranges::none_of(members, [&](const auto& member) { return member.second == name; })) {
                std::filesystem::remove_all(entry.path(), ignored);
            }
        }
        for (const auto& [id, path] : members) {
            write_file(member_dir(path) / ".git" / "info" / "exclude", user_file + "\n");
            write_file(member_dir(path) / user_file, user_bytes);
        }
        write_file(root() / ".git" / "info" / "exclude", root_exclude);
        std::filesystem::remove(root() / ".git" / runtime::runtime_bootstrap_guard_name, ignored);
        std::filesystem::remove_all(root() / ".qvt", ignored);
    }

    // Nothing of the user's lost: each member's own file byte for byte, and every commit a branch
    // or tag held at the start still on a ref of its repository (`dropped`: a reference the
    // command is asked to remove, whose commit may go with it).
    void expect_user_kept(const std::string& when, const std::set<std::string>& dropped = {}) const {
        for (const auto& [id, path] : members) {
            EXPECT_EQ(read_file(member_dir(path) / user_file), user_bytes) << id << " " << when;
        }
        for (const auto& [repo, ids] : kept_) {
            if (!std::filesystem::exists(repo)) {
                ADD_FAILURE() << repo << " is gone " << when;
                continue;
            }
            const std::set<std::string> reachable = reachable_commits(repo);
            for (const std::string& id : ids) {
                if (dropped.contains(id)) continue;
                EXPECT_TRUE(reachable.contains(id)) << "commit " << id << " of " << repo << " is on no ref " << when;
            }
        }
    }

    // Nothing a run left in the root that `git add -A` there would commit: a temporary of the
    // core's (`*.tmp`) or libgit2's probe file (`_git2_*`) is removed or ignored.
    void expect_no_root_leftovers(const std::string& when) const {
        std::istringstream listed(root_git({"status", "--porcelain", "--untracked-files=all"}));
        for (std::string line; std::getline(listed, line);) {
            if (!line.starts_with("?? ")) continue;
            const std::string name = std::filesystem::path(line.substr(3)).filename().string();
            EXPECT_FALSE(name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos || name.starts_with("_git2_"))
                << "`git add -A` in the root would commit " << line.substr(3) << " " << when;
        }
    }

    // The lock's row of the member says where its checkout is.
    void expect_lock_agrees(const std::string& id, const std::string& path, const std::string& when) const {
        const auto lock = records::store::read_lock_in(native_file_system(), root());
        ASSERT_TRUE(lock) << lock.error().display() << " " << when;
        ASSERT_TRUE(lock->members.contains(id)) << id << " " << when;
        const records::ResolvedMemberArtifact& row = lock->members.at(id);
        EXPECT_EQ(row.commit, head_of(path)) << id << " " << when;
        const std::string branch = branch_of(path);
        if (branch == "HEAD") {
            EXPECT_TRUE(row.detached.value_or(false)) << id << " " << when;
        } else {
            EXPECT_EQ(row.branch, branch) << id << " " << when;
            EXPECT_FALSE(row.detached.value_or(false)) << id << " " << when;
        }
    }

    // Whether every member's lock row pins its checkout (false when the lock cannot be read).
    [[nodiscard]] bool lock_agrees() const {
        const auto lock = records::store::read_lock_in(native_file_system(), root());
        if (!lock) return false;
        for (const auto& [id, path] : members) {
            if (!lock->members.contains(id) || lock->members.at(id).commit != head_of(path)) return false;
        }
        return true;
    }

    // A partial answer has changed something and says, member by member, what: each failed row
    // names its member and its path.
    static void expect_rows_name_members(const CommandAnswer& answer, const std::string& when) {
        if (!answer.partial) return;
        for (const protocol::MemberResponse& row : answer.envelope.members) {
            if (row.status != protocol::MemberStatus::Failed) continue;
            ASSERT_TRUE(row.error) << row.member_id << " " << when;
            EXPECT_EQ(row.error->member_id, row.member_id) << when;
            EXPECT_NE(row.error->message.find(row.member_path), std::string::npos) << row.error->message << " " << when;
        }
    }

    [[nodiscard]] std::vector<std::filesystem::path> repositories() const {
        std::vector<std::filesystem::path> repos{root()};
        for (const auto& [id, path] : members) repos.push_back(member_dir(path));
        return repos;
    }

    // The members' directory and the managed block as a workspace's root holds it (its runtime
    // directory and what a stopped run leaves in the root among its rules).
    inline static const std::string root_exclude = "/libs/\n" + records::managed_exclude_block({}).value() + "\n";

private:
    static std::filesystem::path make_bare(const std::filesystem::path& path) {
        git_output({"init", "-q", "--bare", "-b", "main", path.string()});
        return path;
    }

    static std::string publish(const std::filesystem::path& from, const std::filesystem::path& into,
                               const std::string& file) {
        git_output({"clone", "-q", from.string(), into.string()});
        write_file(into / file, "from upstream\n");
        HandWorkspace::git(into, {"add", "-A"});
        HandWorkspace::git(into, {"commit", "-q", "-m", "upstream " + file});
        HandWorkspace::git(into, {"push", "-q", "origin", "main"});
        return HandWorkspace::git(into, {"rev-parse", "HEAD"});
    }

    // Every file of the repository's object database (loose objects, packs, libgit2's temporaries).
    static std::set<std::filesystem::path> object_files(const std::filesystem::path& dir) {
        std::set<std::filesystem::path> files;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(dir / "objects", ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_regular_file(ignored)) files.insert(it->path());
        }
        return files;
    }

    static std::filesystem::path git_dir(const std::filesystem::path& repo) {
        return std::filesystem::exists(repo / ".git") ? repo / ".git" : repo;
    }

    // Every commit on a reference of the repository (its stash and the core's own references too).
    static std::set<std::string> reachable_commits(const std::filesystem::path& repo) {
        std::set<std::string> commits;
        git_repository* raw = nullptr;
        if (git_repository_open(&raw, repo.c_str()) != 0) {
            ADD_FAILURE() << "cannot open " << repo;
            return commits;
        }
        const std::unique_ptr<git_repository, decltype(&git_repository_free)> opened(raw, &git_repository_free);
        git_revwalk* walk_raw = nullptr;
        if (git_revwalk_new(&walk_raw, raw) != 0) return commits;
        const std::unique_ptr<git_revwalk, decltype(&git_revwalk_free)> walk(walk_raw, &git_revwalk_free);
        if (git_revwalk_push_glob(walk_raw, "*") != 0) {
            ADD_FAILURE() << "cannot walk the references of " << repo;
            return commits;
        }
        git_oid id;
        while (git_revwalk_next(&id, walk_raw) == 0) {
            char hex[GIT_OID_HEXSZ + 1] = {};
            git_oid_tostr(hex, sizeof hex, &id);
            commits.insert(hex);
        }
        return commits;
    }

    // `git reset --hard` and `git clean -fdq` (with -x where `remove_ignored`), in this process.
    static void hard_reset(const std::filesystem::path& repo, bool remove_ignored) {
        git_repository* raw = nullptr;
        if (git_repository_open(&raw, repo.c_str()) != 0) {
            ADD_FAILURE() << "cannot open " << repo;
            return;
        }
        const std::unique_ptr<git_repository, decltype(&git_repository_free)> opened(raw, &git_repository_free);
        git_object* head_raw = nullptr;
        if (git_revparse_single(&head_raw, raw, "HEAD^{commit}") != 0) {
            ADD_FAILURE() << "no HEAD commit in " << repo;
            return;
        }
        const std::unique_ptr<git_object, decltype(&git_object_free)> head(head_raw, &git_object_free);
        git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
        checkout.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED |
                                     (remove_ignored ? static_cast<unsigned>(GIT_CHECKOUT_REMOVE_IGNORED) : 0U);
        // A hard reset takes its own strategy: the untracked files go in a checkout of its result.
        EXPECT_EQ(git_reset(raw, head_raw, GIT_RESET_HARD, nullptr), 0) << "resetting " << repo;
        EXPECT_EQ(git_checkout_head(raw, &checkout), 0) << "cleaning " << repo;
        // Git holds no empty directory, and cleans none up: a run's own stays unless removed.
        remove_empty_directories(repo, repo);
    }

    static void remove_empty_directories(const std::filesystem::path& dir, const std::filesystem::path& top) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
            if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
            const std::string name = entry.path().filename().string();
            if (name == ".git" || (dir == top && name == "libs")) continue;
            remove_empty_directories(entry.path(), top);
            if (std::filesystem::is_empty(entry.path(), ignored)) std::filesystem::remove(entry.path(), ignored);
        }
    }

    // The sealed references back: the packed ones as they were, no loose one (each a reference a
    // run made or moved), no reflog (a run's stash entries are its reflog). A stopped process may
    // also leave Git's own lock files (the index's, a reference's): the next attempt starts without
    // them, as the user would after clearing them.
    static void restore_refs(const std::filesystem::path& dir, const std::string& packed) {
        std::error_code ignored;
        std::vector<std::filesystem::path> loose;
        for (auto it = std::filesystem::recursive_directory_iterator(dir / "refs", ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_regular_file(ignored)) loose.push_back(it->path());
        }
        for (const std::string name : {"index.lock", "HEAD.lock", "packed-refs.lock", "config.lock"}) {
            loose.push_back(dir / name);
        }
        for (const auto& file : loose) std::filesystem::remove(file, ignored);
        std::filesystem::remove_all(dir / "logs", ignored);
        write_file(dir / "packed-refs", packed);
    }

    HandWorkspace ws_;
    std::vector<std::filesystem::path> bares_;
    std::map<std::string, std::string> initial_;
    std::map<std::string, std::string> tip_;
    std::map<std::string, std::string> upstream_;
    std::string root_upstream_;
    std::string root_start_;
    std::map<std::filesystem::path, std::string> packed_;  // by Git directory
    std::map<std::filesystem::path, std::set<std::filesystem::path>> objects_;  // by Git directory
    std::map<std::filesystem::path, std::set<std::string>> kept_;
};

// A command of the table.
struct CommandRow {
    std::string name;
    SweepWorkspace::Shape shape = {};
    // Each file the backend's checkouts write is a call of its own (a stop there cuts a checkout
    // half-way): for the commands that move work trees.
    bool count_checkout_writes = false;
    // Once, after the shape is made and before it is sealed: what the command needs (a snapshot,
    // a moved lock), committed in the root where it changes it.
    std::function<void(SweepWorkspace&)> setup = {};
    // Before every attempt, after the reset: the user's state the command meets (staged changes,
    // edits, a stash to pop).
    std::function<void(SweepWorkspace&)> prepare = {};
    // The command, through the services given.
    std::function<CommandAnswer(const git::OperationServices&, SweepWorkspace&)> run;
    // The command's work is done (every member where it asked, the lock with them).
    std::function<bool(SweepWorkspace&)> completed;
    // Everything is as before the command. Empty: never (a re-run must complete or name a way).
    std::function<bool(SweepWorkspace&)> given_back = {};
    // The row's own checks of what a fault left, given the disturbed run's answer (none after a stop).
    std::function<void(SweepWorkspace&, const FaultPoint&, const std::optional<CommandAnswer>&)> after_fault = {};
    // The row's own checks once the command again completed (or gave back).
    std::function<void(SweepWorkspace&, const FaultPoint&)> after_rerun = {};
    // What a refusal of the re-run quotes as `qvt …`, run as written; nothing: the sweep cannot.
    std::function<std::optional<CommandAnswer>(const std::string& command, SweepWorkspace&)> follow = {};
    // The workspace the command makes beside the fixture's, where it makes one: status must answer
    // there too once it holds a `qvt.conf`.
    std::function<std::filesystem::path(const SweepWorkspace&)> made_root = {};
    // References the command is asked to remove (their commits may go with them).
    std::set<std::string> dropped = {};
    // How many tests (CTest runs them side by side) share the row's fault points.
    std::size_t parts = 1;
    // The row's check of the undisturbed run's mutating calls (that the sweep sees the ones it means).
    std::function<void(SweepWorkspace&, const std::vector<std::string>&)> calls_check = {};
};

struct CommandFigures {
    std::vector<std::string> calls;  // the undisturbed run's mutating calls
    std::size_t points = 0;
    std::size_t completed = 0;
    std::size_t restored = 0;
    std::size_t refused_with_way = 0;
};

namespace command_sweep_detail {

inline git::OperationServices counted(const CommandRow& row, const FaultFileSystem& faults) {
    const filesystem::FileSystemPtr fs(filesystem::FileSystemPtr(), &faults);
    return row.count_checkout_writes ? counted_services_inside_git(fs, faults) : counted_services(fs, faults);
}

// Status in a workspace answers; in one the command was making (`making`), a refusal that names the
// workspace's file it lacks answers too.
inline void expect_status_answers(const std::filesystem::path& root, const std::string& when, bool making = false) {
    protocol::StatusRequest request;
    request.meta.request_id = "status";
    request.meta.schema_version = "v0";
    const auto status = commands::status::handle_status(native_services(), root, request, "op_status");
    if (status) return;
    const std::string message = status.error().display();
    if (making && message.find("qvt.conf/") != std::string::npos) return;
    ADD_FAILURE() << "status in " << root << " does not answer " << when << ": " << message;
}

// Once the command again completed or gave back, no record of a run is left unfinished in the
// workspace's own directory: no journal of a command in progress or marker of a pending creation,
// which the next command would take for a run of its own to finish.
inline void expect_nothing_unfinished(const std::filesystem::path& root, const std::string& when) {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root / ".qvt", ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        EXPECT_FALSE(name.ends_with("-in-progress.yml") || name.ends_with(".pending"))
            << "a record of an unfinished run is left, " << it->path() << " " << when;
    }
}

// The Git lock file a refusal names ("failed to lock file '<path>' for writing; …"), if any.
inline std::optional<std::filesystem::path> lock_named(const std::string& message) {
    static constexpr std::string_view opening = "failed to lock file '";
    static constexpr std::string_view closing = "' for writing";
    const std::size_t from = message.find(opening);
    if (from == std::string::npos) return std::nullopt;
    const std::size_t start = from + opening.size();
    const std::size_t end = message.find(closing, start);
    if (end == std::string::npos) return std::nullopt;
    return std::filesystem::path(message.substr(start, end - start));
}

// Follows the way a refusal names: each quoted `git …`, `qvt …` or `rm …` command run as written
// (an answer quotes names in backticks too), or, where it quotes none and says only to remove the
// lock file it names, that file removed. False, with the failure added, where it names no way.
inline bool follow_way(const CommandRow& row, SweepWorkspace& ws, const std::string& refusal, const std::string& when) {
    std::vector<std::pair<std::string, std::filesystem::path>> ways;
    for (auto& quoted : quoted_commands(refusal, ws.root())) {
        if (quoted.first.starts_with("git ") || quoted.first.starts_with("qvt ") || quoted.first.starts_with("rm ")) {
            ways.push_back(std::move(quoted));
        }
    }
    const std::optional<std::filesystem::path> lock = lock_named(refusal);
    if (ways.empty() && lock && refusal.find("remove that file and run the command again") != std::string::npos) {
        EXPECT_TRUE(std::filesystem::remove(*lock)) << *lock << ", named by the refusal, is not there " << when;
        return true;
    }
    if (ways.empty()) {
        ADD_FAILURE() << "the command again refuses naming no way " << when << ": " << refusal;
        return false;
    }
    for (const auto& [command, directory] : ways) {
        if (command.starts_with("qvt ")) {
            const std::optional<CommandAnswer> followed = row.follow ? row.follow(command, ws) : std::nullopt;
            EXPECT_TRUE(followed && followed->ok)
                << "`" << command << "` as quoted does not work " << when << ": "
                << (followed ? followed->message : std::string("the sweep cannot follow it"));
        } else {
            EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + command, directory.string()}), 0)
                << "`" << command << "` in " << directory << " failed " << when << ", from: " << refusal;
        }
    }
    return true;
}

// What a fault left, judged: status answers, nothing of the user's is lost, the row's own checks,
// and the same command again completes, gives back, or refuses with a way that works as written
// (followed, then the command once more must complete). `last`: the disturbed run's answer where
// it answered.
inline void judge_point(const CommandRow& row, SweepWorkspace& ws, const FaultPoint& point,
                        const std::optional<CommandAnswer>& last, CommandFigures& figures) {
    const std::string when = "after " + describe(point);
    ++figures.points;
    expect_status_answers(ws.root(), when);
    if (row.made_root && std::filesystem::exists(row.made_root(ws) / "qvt.conf")) {
        expect_status_answers(row.made_root(ws), when, /*making=*/true);
    }
    ws.expect_user_kept(when, row.dropped);
    const bool stopped = point.kind == FaultKind::Crash || point.kind == FaultKind::CrashAfter;
    if (row.after_fault) row.after_fault(ws, point, stopped ? std::nullopt : last);
    if (::testing::Test::HasFatalFailure()) return;
    // A run that met a refused call and still answered Ok must have done its work.
    if (!stopped && last && last->ok) {
        EXPECT_TRUE(row.completed(ws)) << "the run answered Ok without completing " << when;
    }
    // The same command again, as the next process runs it.
    const CommandAnswer again = row.run(native_services(), ws);
    const std::string then = when + " and the command again";
    if (row.completed(ws)) {
        ++figures.completed;
    } else if (row.given_back && row.given_back(ws)) {
        ++figures.restored;
    } else if (again.ok) {
        ADD_FAILURE() << "the command again answered Ok and did not complete " << when;
    } else {
        // The way the refusal names, followed as written, then the command again. A process
        // stopped holding two Git lock files (a reference's and its log's, or the packed
        // references') leaves both, and each refusal names one: a refusal naming another lock file
        // is followed in turn.
        std::string refusal = again.message;
        std::set<std::string> locks_seen;
        for (bool first = true;; first = false) {
            const std::optional<std::filesystem::path> lock = lock_named(refusal);
            if (!first && (!lock || !locks_seen.insert(lock->string()).second)) break;
            if (first && lock) locks_seen.insert(lock->string());
            if (lock) {
                // A run that answered must not leave a lock file of its own, but where the refused
                // call was that file's own removal.
                const bool its_removal = point.call().find(lock->string()) != std::string::npos &&
                                         (point.call().starts_with("unlink") || point.call().starts_with("remove"));
                EXPECT_TRUE(stopped || its_removal) << "the disturbed run answered and left " << *lock << " " << when;
            }
            if (!follow_way(row, ws, refusal, when)) return;
            const CommandAnswer next = row.run(native_services(), ws);
            if (row.completed(ws)) break;
            refusal = next.message;
        }
        EXPECT_TRUE(row.completed(ws)) << "the command after the way its refusal named did not complete " << when
                                       << ": " << refusal << "\n(the first refusal: " << again.message << ")";
        ++figures.refused_with_way;
    }
    ws.expect_user_kept(then, row.dropped);
    ws.expect_no_root_leftovers(then);
    expect_nothing_unfinished(ws.root(), then);
    if (row.made_root) expect_nothing_unfinished(row.made_root(ws), then);
    if (row.after_rerun) row.after_rerun(ws, point);
}

// Prints a sweep's figures and records them as properties of the running test, each property's
// name after `prefix` ("" for the services' sweep, "system_call_" for the system calls').
inline void report(const CommandRow& row, const CommandFigures& figures, const std::string& what,
                   const std::string& prefix) {
    std::printf("[ sweep    ] %s: %zu %s, %zu completed, %zu given back, %zu refused with a way\n", row.name.c_str(),
                figures.points, what.c_str(), figures.completed, figures.restored, figures.refused_with_way);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(prefix + "fault_points", static_cast<int>(figures.points));
    ::testing::Test::RecordProperty(prefix + "completed", static_cast<int>(figures.completed));
    ::testing::Test::RecordProperty(prefix + "restored", static_cast<int>(figures.restored));
    ::testing::Test::RecordProperty(prefix + "refused_with_way", static_cast<int>(figures.refused_with_way));
}

}  // namespace command_sweep_detail

// Sweeps the row's command over the calls `visit` chooses (a part of the sample or of every call:
// `sampled_part`). The faults: a kill before each mutating call, a kill right after each Git call,
// EIO at each call, ENOSPC and EROFS at each filesystem write.
inline CommandFigures sweep_command(const CommandRow& row, SweepWorkspace& ws, const SweepPart& part) {
    namespace detail = command_sweep_detail;
    CommandFigures figures;
    std::vector<std::string> undisturbed;
    std::optional<CommandAnswer> last;
    const auto prepare = [&] {
        ws.reset();
        if (row.prepare) row.prepare(ws);
    };
    const auto judge = [&](const FaultPoint& point) { detail::judge_point(row, ws, point, last, figures); };
    sweep({.prepare = prepare,
           .configure = {},
           .run =
               [&](const FaultFileSystem& faults) {
                   last = row.run(detail::counted(row, faults), ws);
                   if (undisturbed.empty()) {
                       undisturbed = faults.mutations();
                       EXPECT_TRUE(last->ok) << row.name << " undisturbed: " << last->message;
                   }
                   return last->ok;
               },
           .kinds = {FaultKind::Crash, FaultKind::CrashAfter, FaultKind::IoError, FaultKind::NoSpace,
                     FaultKind::ReadOnly}},
          {.after_fault = {}, .after_rerun = {}, .rerun_refuses = {}, .left_state = {}, .judge = judge},
          sampled_part(part, [&](FaultKind kind, std::size_t k, std::size_t all) {
              // Stopping right after a filesystem call shows what stopping before the next one
              // shows; after a Git call it is where a made change meets a lost process.
              if (kind == FaultKind::CrashAfter && !undisturbed.at(k - 1).starts_with("git.")) return false;
              if (!default_visit(kind, k, all)) return false;
              if ((kind != FaultKind::NoSpace && kind != FaultKind::ReadOnly) || !sweeps_sampled()) return true;
              // A full disk and a read-only one refuse the same calls and differ only in the error:
              // the sample takes its writes for each in turn, every call the deep tier.
              std::size_t sampled_writes = 0;
              for (std::size_t j = 1; j <= k; ++j) {
                  if (is_write_call(undisturbed.at(j - 1)) && default_visit(FaultKind::NoSpace, j, all)) ++sampled_writes;
              }
              return (sampled_writes % 2 == 1) == (kind == FaultKind::NoSpace);
          }));
    figures.calls = undisturbed;
    detail::report(row, figures, "fault points", "");
    return figures;
}

// The row's command swept at the system calls of its process (the injector of syscall_fault.hpp,
// which the process must have preloaded): every mutating filesystem call, whoever makes it (the
// core's own, or libgit2's writes of objects, indexes, references and work-tree files), stopped
// before it, stopped right after it, refused with EIO, and as a write with ENOSPC and EROFS, at the
// calls `system_call_visit` chooses in the part; each fault judged as `sweep_command` judges its own.
inline CommandFigures sweep_command_system_calls(const CommandRow& row, SweepWorkspace& ws, const SweepPart& part) {
    namespace detail = command_sweep_detail;
    CommandFigures figures;
    const auto prepare = [&] {
        ws.reset();
        if (row.prepare) row.prepare(ws);
    };
    // The calls of a run as every disturbed run starts them: after one run already made what only
    // a first run makes (the core's directories in a Git directory, say), which the state put back
    // keeps.
    prepare();
    static_cast<void>(row.run(native_services(), ws));
    std::optional<CommandAnswer> last;
    SweepFigures counted;
    sweep({.prepare = prepare,
           .configure = {},
           .run =
               [&](const FaultFileSystem&) {
                   last = row.run(native_services(), ws);
                   return last->ok;
               },
           .kinds = {FaultKind::Crash, FaultKind::CrashAfter, FaultKind::IoError, FaultKind::NoSpace,
                     FaultKind::ReadOnly},
           .system_calls = true},
          {.after_fault = {},
           .after_rerun = {},
           .rerun_refuses = {},
           .left_state = {},
           .judge =
               [&](const FaultPoint& point) {
                   if (figures.calls.empty()) figures.calls = point.undisturbed;
                   detail::judge_point(row, ws, point, last, figures);
               }},
          sampled_part(part, system_call_visit_in_view), counted);
    detail::report(row, figures,
                   "system-call fault points of " + std::to_string(counted.total) + " calls (" +
                       std::to_string(counted.unreached) + " not reached)",
                   "system_call_");
    return figures;
}

}  // namespace qvt::test
