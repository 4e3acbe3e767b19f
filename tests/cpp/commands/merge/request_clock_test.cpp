// Every commit, stash and ref-log entry a command writes carries the request's time: run under a
// clock decades behind the system's, whatever the command adds to any repository of the workspace
// is read back with `git` and must carry that time, down to the ref-log entries libgit2 would
// otherwise stamp with the present.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/merge/dispatch.hpp"
#include "commands/pull/pull.hpp"
#include "support/fixed_ids.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/merge_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands {
namespace {

namespace fs = std::filesystem;
using protocol::MergeOp;
using test::HandWorkspace;
using test::MergeWorkspace;

// 2001-01-01T00:00:00.250Z.
std::int64_t old_clock_ms() { return 978'307'200'250; }
constexpr std::int64_t old_clock_seconds = 978'307'200;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// What one repository holds that carries a time: every commit reachable from a reference or a
// ref log, with its author and committer times, and every ref log's entries, newest first, as
// their times; and the commits a fetch brought (reachable from a remote-tracking reference), which
// were made elsewhere.
struct Timed {
    std::map<std::string, std::string> commits;
    std::map<std::string, std::vector<std::string>> logs;
    std::set<std::string> fetched;
};

Timed timed(const fs::path& repository) {
    Timed out;
    for (const std::string& line :
         lines_of(HandWorkspace::git(repository, {"log", "--all", "--reflog", "--format=%H %at %ct"}))) {
        out.commits[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    for (const std::string& id : lines_of(HandWorkspace::git(repository, {"log", "--remotes", "--format=%H"}))) {
        out.fetched.insert(id);
    }
    std::vector<std::string> refs = lines_of(HandWorkspace::git(repository, {"for-each-ref", "--format=%(refname)"}));
    refs.emplace_back("HEAD");
    for (const std::string& ref : refs) {
        if (!fs::exists(repository / ".git" / "logs" / ref)) continue;
        for (const std::string& entry :
             lines_of(HandWorkspace::git(repository, {"reflog", "show", "--date=unix", "--format=%gD", ref, "--"}))) {
            // "<ref>@{<seconds>}"
            const std::size_t open = entry.rfind("@{");
            out.logs[ref].push_back(entry.substr(open + 2, entry.size() - open - 3));
        }
    }
    return out;
}

// What a command added, in one repository: "commit <id> <author time> <committer time>" and
// "log <ref> <time>" lines.
std::vector<std::string> added(const Timed& before, const Timed& after) {
    std::vector<std::string> out;
    for (const auto& [id, times] : after.commits) {
        if (!before.commits.contains(id) && !after.fetched.contains(id)) out.push_back("commit " + id + " " + times);
    }
    for (const auto& [ref, entries] : after.logs) {
        const auto old = before.logs.find(ref);
        const std::size_t kept = old == before.logs.end() ? 0 : old->second.size();
        for (std::size_t i = 0; i + kept < entries.size(); ++i) {
            out.push_back("log " + ref + " " + entries[i]);
        }
    }
    return out;
}

// A workspace and its repositories, relative to its root.
struct Scenario {
    fs::path root;
    std::vector<std::string> repositories;
};

// A command at the old clock, or the user's own work at the system's.
struct Step {
    bool command = true;
    std::function<void(const Scenario&)> run;
};

git::OperationServices old_services() {
    git::OperationServices services = test::native_services();
    services.now_ms = &old_clock_ms;
    services.ids_for = &test::fixed_ids;
    return services;
}

void merge_op(const Scenario& s, MergeOp op, bool preserve = false) {
    protocol::MergeRequest request = test::feature_merge_request(s.root, op, "clock");
    if (preserve) request.preserve = true;
    auto answered = merge::handle_merge_with_events(old_services(), s.root, request, "op_clock");
    ASSERT_TRUE(answered) << answered.error().display();
}

void pull_merge(const Scenario& s) {
    protocol::PullHeadRequest request;
    request.meta.request_id = "clock";
    request.meta.schema_version = "v0";
    protocol::OperationPolicy policy;
    policy.sync = protocol::SyncBehavior::Merge;
    request.meta.policy = policy;
    auto pulled = pull::handle_pull_head(old_services(), s.root, request, "op_clock");
    ASSERT_TRUE(pulled) << pulled.error().display();
}

// A commit in `dir` at the system's clock, published to its origin when asked.
void commit_in(const fs::path& dir, const std::string& file, bool publish) {
    test::write_file(dir / file, file + "\n");
    HandWorkspace::git(dir, {"add", "-A"});
    HandWorkspace::git(dir, {"commit", "-q", "-m", "change " + file});
    if (publish) HandWorkspace::git(dir, {"push", "-q", "origin", "main"});
}

// The root and member "a", each with a bare remote that a second clone moves on while the
// workspace commits on its own: a pull with merge makes a merge commit in both.
Scenario diverged_with_remotes(HandWorkspace& ws) {
    const fs::path remotes = ws.root().parent_path() / "remotes";
    const auto bare = [&](const std::string& name) {
        const fs::path path = remotes / (name + ".git");
        test::git_output({"init", "-q", "--bare", "-b", "main", path.string()});
        return path;
    };
    const fs::path member_bare = bare("a");
    ws.declare("mem_a", "libs/a").remotes = {{"origin", "file://" + member_bare.string(), true, true}};
    static_cast<void>(ws.make_member_repo("libs/a"));
    const fs::path member = ws.member_dir("libs/a");
    HandWorkspace::git(member, {"remote", "add", "origin", "file://" + member_bare.string()});
    HandWorkspace::git(member, {"push", "-q", "-u", "origin", "main"});
    ws.lock_from_checkout("mem_a");
    ws.write();
    test::write_file(ws.root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n");
    HandWorkspace::git(ws.root(), {"add", "-A"});
    HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
    const fs::path root_bare = bare("root");
    HandWorkspace::git(ws.root(), {"remote", "add", "origin", "file://" + root_bare.string()});
    HandWorkspace::git(ws.root(), {"push", "-q", "-u", "origin", "main"});
    for (const auto& [from, into] : {std::pair{root_bare, fs::path("other-root")}, {member_bare, fs::path("other-a")}}) {
        const fs::path other = remotes / into;
        test::git_output({"clone", "-q", from.string(), other.string()});
        commit_in(other, "theirs.txt", true);
    }
    commit_in(ws.root(), "mine.txt", false);
    commit_in(member, "mine.txt", false);
    return Scenario{ws.root(), {".", "libs/a"}};
}

Scenario merge_workspace(const MergeWorkspace& ws) {
    std::vector<std::string> repositories{"."};
    for (const MergeWorkspace::Member& member : MergeWorkspace::members()) repositories.push_back(member.path);
    return Scenario{ws.root(), repositories};
}

// The user's own work on the merged mem_ff: a commit, an edit and an untracked file.
void user_work(const Scenario& s) {
    const fs::path ff = s.root / "libs" / "ff";
    commit_in(ff, "mine.txt", false);
    test::write_file(ff / "new.txt", "edited on top\n");
    test::write_file(ff / "scratch.txt", "untracked\n");
}

struct Case {
    const char* name;
    std::function<Scenario(HandWorkspace&, std::unique_ptr<MergeWorkspace>&)> make;
    std::vector<Step> steps;
    // Logs the commands must have written to, as "<repository> <ref>"; and whether they commit.
    std::set<std::string> written_logs;
    bool commits;
};

TEST(RequestClock, EveryCommitStashAndRefLogEntryCarriesTheRequestsTime) {
    test::isolate_libgit2_configuration();
    const auto merging = [](MergeWorkspace::Diverged diverged) {
        return [diverged](HandWorkspace&, std::unique_ptr<MergeWorkspace>& ws) {
            ws = std::make_unique<MergeWorkspace>(diverged);
            return merge_workspace(*ws);
        };
    };
    const Step start{true, [](const Scenario& s) { merge_op(s, MergeOp::Start); }};
    const std::vector<Case> cases{
        {"pull with merge",
         [](HandWorkspace& ws, std::unique_ptr<MergeWorkspace>&) { return diverged_with_remotes(ws); },
         {{true, pull_merge}},
         {". refs/heads/main", ". HEAD", ". refs/remotes/origin/main", "libs/a refs/heads/main", "libs/a HEAD",
          "libs/a refs/remotes/origin/main"},
         true},
        {"merge run through",
         merging(MergeWorkspace::Diverged::Clean),
         {start},
         {". refs/heads/main", "libs/ff refs/heads/main", "libs/tm refs/heads/main"},
         true},
        {"merge stopped, then aborted",
         merging(MergeWorkspace::Diverged::Conflicting),
         {start, {true, [](const Scenario& s) { merge_op(s, MergeOp::Abort); }}},
         {"libs/ff refs/heads/main", "libs/ff HEAD"},
         false},
        {"merge stopped, then aborted preserving the work",
         merging(MergeWorkspace::Diverged::Conflicting),
         {start, {false, user_work}, {true, [](const Scenario& s) { merge_op(s, MergeOp::Abort, true); }}},
         {"libs/ff refs/heads/main", "libs/ff refs/stash"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandWorkspace hand;
        std::unique_ptr<MergeWorkspace> merge_ws;
        const Scenario s = c.make(hand, merge_ws);
        std::set<std::string> logs;
        bool committed = false;
        for (const Step& step : c.steps) {
            std::map<std::string, Timed> before;
            for (const std::string& repository : s.repositories) before[repository] = timed(s.root / repository);
            step.run(s);
            if (::testing::Test::HasFatalFailure()) return;
            if (!step.command) continue;
            for (const std::string& repository : s.repositories) {
                for (const std::string& entry : added(before[repository], timed(s.root / repository))) {
                    const std::string seconds = std::to_string(old_clock_seconds);
                    std::istringstream fields(entry);
                    std::string kind, name;
                    fields >> kind >> name;
                    if (kind == "commit") {
                        committed = true;
                        EXPECT_EQ(entry, "commit " + name + " " + seconds + " " + seconds) << repository;
                    } else {
                        logs.insert(repository + " " + name);
                        EXPECT_EQ(entry, "log " + name + " " + seconds) << repository;
                    }
                }
            }
        }
        for (const std::string& log : c.written_logs) {
            EXPECT_TRUE(logs.contains(log)) << log << " was not written";
        }
        EXPECT_EQ(committed, c.commits);
    }
}

}  // namespace
}  // namespace qvt::commands
