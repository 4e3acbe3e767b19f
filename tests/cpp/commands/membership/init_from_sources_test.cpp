#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/membership/init_from_sources.hpp"
#include "git/git2_repository.hpp"
#include "member_builder.hpp"
#include "filesystem/native.hpp"
#include "git/url/url.hpp"
#include "support/collecting_sink.hpp"
#include "support/forwarding_git.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::membership {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using test::CollectingSink;

// Options left out stay unset and do not become empty strings, so the planner sees the difference
// between no path and a given one.
protocol::SourceUrl src(std::string url, std::optional<std::string> path = std::nullopt,
                        std::optional<std::string> remote = std::nullopt,
                        std::optional<std::string> branch = std::nullopt) {
    return protocol::SourceUrl{std::move(url), std::move(path), std::move(remote), std::move(branch)};
}

using test_support::member;

records::ManifestArtifact manifest_with(std::vector<records::ManifestMember> members) {
    records::ManifestArtifact manifest;
    manifest.workspace.id = "ws_default";
    manifest.members = std::move(members);
    return manifest;
}

// ---- planning ------------------------------------------------------------------------------------------

struct PlanCase {
    const char* name;
    std::vector<records::ManifestMember> members;
    // Plans are expected in the order of these sources, one for one.
    std::vector<protocol::SourceUrl> sources;
    // (member path, member id, source id) per plan, or the refusal.
    std::vector<std::tuple<std::string, std::string, std::string>> plans;
    // When set, the case expects a refusal and plans is not looked at.
    std::optional<ErrorCode> code;
    // Compared only for refusals; when it is empty, just the code is checked.
    std::string message;
};

TEST(InitSourcePlans, PathsIdentifiersAndRefusals) {
    // An inactive member keeps its id but frees its path. mem_tool, inactive at 'old/tool', still
    // blocks a new source called tool, while mem_old, inactive at 'tool', lets a new mem_tool take
    // that path.
    const std::vector<PlanCase> cases = {
        {"url and local path", {}, {src("https://example.com/org/tool.git"), src("/src/lib")},
         {{"tool", "mem_tool", "src_tool"}, {"lib", "mem_lib", "src_lib"}}, std::nullopt, ""},
        {"trailing slashes and scp-like", {}, {src("https://example.com/x/tool.git//"), src("git@host:org/web.git")},
         {{"tool", "mem_tool", "src_tool"}, {"web", "mem_web", "src_web"}}, std::nullopt, ""},
        {"explicit path slugs", {}, {src("https://example.com/a.git", "My-Repo")},
         {{"My-Repo", "mem_my_repo", "src_my_repo"}}, std::nullopt, ""},
        {"upper-case suffix stays", {}, {src("https://example.com/Tool.GIT")},
         {{"Tool.GIT", "mem_tool_git", "src_tool_git"}}, std::nullopt, ""},
        {"same last segment", {}, {src("/a/tool"), src("https://other.example/b/tool.git")}, {},
         ErrorCode::PathCollision, "member paths 'tool' and 'tool' collide"},
        {"nested paths", {}, {src("/x/a", "libs"), src("/x/b", "libs/b")}, {}, ErrorCode::PathCollision,
         "member paths 'libs' and 'libs/b' collide"},
        {"different paths, one slug", {}, {src("/x/a", "libs/tool"), src("/x/b", "apps/tool")}, {},
         ErrorCode::InvalidRequest, "member id is already registered"},
        {"slug of an inactive member", {member("mem_tool", "old/tool", false)}, {src("/x/tool")}, {},
         ErrorCode::InvalidRequest, "member id is already registered"},
        {"inactive member's path is free", {member("mem_old", "tool", false)}, {src("/x/tool")},
         {{"tool", "mem_tool", "src_tool"}}, std::nullopt, ""},
        {"active member's path", {member("mem_lib", "lib", true)}, {src("/x/a", "lib/inner")}, {},
         ErrorCode::PathCollision, "member paths 'lib' and 'lib/inner' collide"},
        {"bare .git segment", {}, {src("https://example.com/.git")}, {}, ErrorCode::PathEscape,
         "member path must be relative"},
        {"no usable slug", {}, {src("/x/a", "--")}, {}, ErrorCode::InvalidRequest,
         "member path does not contain a usable id slug"},
        {"line break in a path", {}, {src("/x/a", "a\nb")}, {}, ErrorCode::InvalidRequest, ""},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto plans = init_source_plans(manifest_with(c.members), c.sources);
        if (c.code) {
            ASSERT_FALSE(plans.has_value());
            EXPECT_EQ(plans.error().code(), *c.code) << plans.error().message();
            if (!c.message.empty()) {
                EXPECT_EQ(plans.error().message(), c.message);
            }
            continue;
        }
        ASSERT_TRUE(plans.has_value()) << plans.error().message();
        // Fatal, because the loop below indexes plans by the expected count.
        ASSERT_EQ(plans->size(), c.plans.size());
        for (std::size_t i = 0; i < c.plans.size(); ++i) {
            const auto& [path, member_id, source_id] = c.plans[i];
            EXPECT_EQ((*plans)[i].member_path.as_str(), path);
            EXPECT_EQ((*plans)[i].member_id, member_id);
            EXPECT_EQ((*plans)[i].source_id, source_id);
            // The plan carries the URL exactly as given. The trailing slashes and suffix dropped
            // for the path are still there for the clone.
            EXPECT_EQ((*plans)[i].url, c.sources[i].url);
        }
    }
}

TEST(InitSourcePlans, PlannedRowDescribesTheCloneAndItsBranch) {
    // The first source uses the defaults and the second names a remote and a branch. Planning
    // accepts both; it is the preflight of a fresh init that refuses such a choice.
    auto plans = init_source_plans(manifest_with({}), {src("/x/tool.git"), src("/x/lib", std::nullopt, "up", "dev")});
    ASSERT_TRUE(plans.has_value());
    const protocol::MemberResponse plain = (*plans)[0].planned_response();
    EXPECT_EQ(plain.member_id, "mem_tool");
    EXPECT_EQ(plain.member_path, "tool");
    EXPECT_EQ(plain.status, protocol::MemberStatus::Planned);
    EXPECT_EQ(plain.target_kind, model::TargetKind::Member);
    ASSERT_TRUE(plain.planned.has_value());
    // With no remote named, the summary falls back to origin. The second row shows 'up' there, and
    // reports its branch in a field of its own and not in the summary.
    EXPECT_EQ(*plain.planned, (protocol::PlannedChange{protocol::PlannedChangeKind::Clone, std::nullopt, std::nullopt,
                                                       "clone /x/tool.git as origin"}));
    // Nothing has been cloned yet, so a planned row has neither a resolved state nor a lock state
    // to report.
    EXPECT_FALSE(plain.resolved.has_value());
    EXPECT_FALSE(plain.lock_state.has_value());
    const protocol::MemberResponse branched = (*plans)[1].planned_response();
    EXPECT_EQ(branched.planned->branch, "dev");
    EXPECT_EQ(branched.planned->summary, "clone /x/lib as up");
}

TEST(InitTarget, OnlyTheDefaultHeadPasses) {
    using TargetKind = protocol::MaterializeTargetKind;
    // No target and a bare Head mean the same. A Head that carries any extra value is refused and
    // not silently reduced to the default, so a caller never gets something other than what was
    // asked for.
    const std::vector<std::pair<std::optional<protocol::MaterializeTarget>, bool>> cases = {
        {std::nullopt, true},
        {protocol::MaterializeTarget{TargetKind::Head, std::nullopt, std::nullopt}, true},
        {protocol::MaterializeTarget{TargetKind::Head, "main", std::nullopt}, false},
        {protocol::MaterializeTarget{TargetKind::Head, std::nullopt, "x"}, false},
        {protocol::MaterializeTarget{TargetKind::Lock, std::nullopt, std::nullopt}, false},
        {protocol::MaterializeTarget{TargetKind::Branch, "main", std::nullopt}, false},
    };
    for (const auto& [target, passes] : cases) {
        auto checked = assert_init_target_is_head(target);
        EXPECT_EQ(checked.has_value(), passes);
        if (!checked) {
            EXPECT_EQ(checked.error().code(), ErrorCode::UnsupportedOperation);
            EXPECT_EQ(checked.error().message(), "init from sources only supports the default head target in v0");
        }
    }
}

TEST(InitPreflight, FreshInitRefusalsAndTargets) {
    test::TempDir dir;
    const fs::path root = dir.path();
    // One entry for each state a destination can be in: an empty directory, one with content, a
    // plain file, and a symlink to a directory.
    fs::create_directories(root / "empty");
    fs::create_directories(root / "full");
    test::write_file(root / "full" / "keep.txt", "x\n");
    test::write_file(root / "file", "x\n");
    fs::create_directories(root / "elsewhere");
    // The link stays inside the root and 'linked/a' is refused all the same: a destination may not
    // be reached through a symlink, wherever it points.
    fs::create_symlink(root / "elsewhere", root / "linked");
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();

    struct Case {
        protocol::SourceUrl source;
        std::optional<ErrorCode> code;
        std::string message;
    };
    // The accepted cases are an absent target, an empty directory, and a path whose parents do not
    // exist yet. Naming the remote 'origin' passes too, since it equals the default.
    const std::vector<Case> cases = {
        {src("/x/new"), std::nullopt, ""},
        {src("/x/empty"), std::nullopt, ""},
        {src("/x/a", "deep/er/a", "origin"), std::nullopt, ""},
        {src("/x/a", std::nullopt, std::nullopt, "main"), ErrorCode::UnsupportedOperation,
         "fresh init branch selection is not supported in v0"},
        {src("/x/a", std::nullopt, "upstream"), ErrorCode::UnsupportedOperation,
         "fresh init custom remote names are not supported in v0"},
        {src("/x/full"), ErrorCode::PathCollision, "member 'mem_full' at 'full': member path is not empty"},
        {src("/x/file"), ErrorCode::PathCollision,
         "member 'mem_file' at 'file': member path exists and is not a directory"},
        {src("/x/a", "linked/a"), ErrorCode::PathEscape, ""},
        {src("/x/a", "file/a"), ErrorCode::PathEscape, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.url + " " + c.source.path.value_or(""));
        auto plans = init_source_plans(manifest_with({}), {c.source});
        // Planning has to accept all the cases, so that a refusal seen below can only come from
        // the preflight.
        ASSERT_TRUE(plans.has_value()) << plans.error().message();
        auto checked = preflight_init_execution_targets_in(*native, root, *plans);
        if (!c.code) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code(), *c.code) << checked.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(checked.error().message(), c.message);
        }
    }
    // The preflight only looks. It wrote nothing through the link, and accepting 'deep/er/a' did
    // not create the parents.
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_FALSE(fs::exists(root / "deep"));
}

// ---- the parallel clone ----------------------------------------------------------------------------------

// Clones that count how many run at once, per host and in all, and each wait at a gate until the
// test opens it for their URL. A clone that succeeds makes only its (empty) directory; HEAD,
// status and remotes are canned.
class GatedClones final : public test::ForwardingGitRepository {
public:
    using ForwardingGitRepository::ForwardingGitRepository;

    // Counts itself in, raises the peaks, and waits until its URL is opened; then it counts itself
    // out and only after that reports progress and succeeds or fails. The wait releases the mutex,
    // which is what lets other clones enter and be counted meanwhile.
    git::Result<git::GitCloneResult> clone_repo_named(const std::string& url, const std::string& target,
                                                      const std::string&,
                                                      const git::GitProgressCallback& progress) const override {
        std::unique_lock held(mutex_);
        // URLs without a host share one counter, under a name of their own.
        const std::string host = git::url_scheme::git_host(url).value_or("(local)");
        max_per_host_[host] = std::max(max_per_host_[host], ++running_[host]);
        max_total_ = std::max(max_total_, ++total_);
        // Only ever grows, so it records the order in which the clones started.
        entered_.push_back(url);
        changed_.notify_all();
        // An opened gate stays open, so a clone that arrives after its URL was opened passes
        // straight through. This is how clones still queued at open_all get through.
        changed_.wait(held, [&] { return open_.contains(url); });
        --running_[host];
        --total_;
        // Wakes a test that waits for the running count to fall.
        changed_.notify_all();
        // The callback and the directory creation run without the mutex, so they hold up neither
        // other clones nor the waiting test.
        held.unlock();
        if (progress) {
            progress(protocol::GitTransferProgress{});
        }
        // The end of the URL picks the outcome. A failing clone has already reported progress by
        // now, but has made no directory.
        if (url.ends_with("fail")) {
            return model::fail(ErrorCode::GitCommandFailed, "cannot reach " + url);
        }
        fs::create_directories(target);
        return git::GitCloneResult{target, head(target).value()};
    }
    git::Result<git::GitHeadState> head(const std::string&) const override {
        // The branch and commit that the tests later expect in the member entry and its lock row.
        return git::GitHeadState{"main", std::string(40, '1'), false};
    }
    git::Result<git::GitStatus> status(const std::string&) const override { return git::GitStatus{}; }
    git::Result<std::vector<git::GitRemote>> remotes(const std::string&) const override {
        return std::vector<git::GitRemote>{{"origin", "https://example.com/r.git", std::nullopt}};
    }

    // False when the count is not reached within a generous bound (the test then fails, never hangs).
    bool wait_for_running(std::size_t count) const {
        std::unique_lock held(mutex_);
        // Waits for exactly this count, not for at least it. That makes it usable on the way down
        // too, as when three running clones are released one by one.
        return changed_.wait_for(held, std::chrono::seconds(30), [&] { return total_ == count; });
    }
    // Counts starts, not what is running now. When one clone replaces another, the running count
    // is 1 both before and after, and only this count shows that the next one has begun.
    bool wait_for_entered(std::size_t count) const {
        std::unique_lock held(mutex_);
        return changed_.wait_for(held, std::chrono::seconds(30), [&] { return entered_.size() == count; });
    }
    void open(const std::string& url) const {
        const std::lock_guard held(mutex_);
        open_.insert(url);
        changed_.notify_all();
    }
    void open_all(const std::vector<InitSourcePlan>& plans) const {
        for (const InitSourcePlan& plan : plans) {
            open(plan.url);
        }
    }
    [[nodiscard]] std::size_t max_of(const std::string& host) const {
        const std::lock_guard held(mutex_);
        // The index operator adds a zero for a host that was never seen, so asking about one gives
        // 0 and not an error.
        return max_per_host_[host];
    }
    [[nodiscard]] std::size_t max_total() const {
        const std::lock_guard held(mutex_);
        return max_total_;
    }
    [[nodiscard]] std::vector<std::string> entered() const {
        const std::lock_guard held(mutex_);
        return entered_;
    }

private:
    // Guards all the fields below. They are mutable because the overridden clone call is const and
    // still has to record what it does.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::map<std::string, std::size_t> running_;
    mutable std::map<std::string, std::size_t> max_per_host_;
    mutable std::size_t total_ = 0;
    mutable std::size_t max_total_ = 0;
    mutable std::vector<std::string> entered_;
    mutable std::set<std::string> open_;
};

class ParallelClone : public ::testing::Test {
protected:
    test::TempDir dir;
    CollectingSink sink;
    operation::OperationContext context;
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    // Wraps a real repository, to which the base class passes the calls that are not canned.
    std::shared_ptr<GatedClones> clones =
        std::make_shared<GatedClones>(std::make_shared<git::Git2Repository>(git::Git2Repository::create()));

    // Gives source i the explicit path 'm<i>', so URLs with the same last segment cannot collide
    // and the ids are known in advance: the third plan is mem_m2.
    [[nodiscard]] static std::vector<InitSourcePlan> plans_of(const std::vector<std::string>& urls) {
        std::vector<protocol::SourceUrl> sources;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            sources.push_back(src(urls[i], "m" + std::to_string(i)));
        }
        return init_source_plans(manifest_with({}), sources).value();
    }

    // Runs the clone on its own thread: the test thread drives the gates meanwhile. A test that
    // stops early still opens every gate and joins.
    struct Running {
        // Its own reference to the gates this run uses, because a test may replace the fixture's
        // clones for its next case.
        std::shared_ptr<GatedClones> gates;
        std::vector<InitSourcePlan> plans;
        std::vector<StagedClone> staged;
        std::thread thread;
        model::Result<std::vector<model::Result<ClonedMember>>> results = std::vector<model::Result<ClonedMember>>{};
        // Destroying a thread that is still joinable ends the process, and joining it while clones
        // wait at closed gates would hang. So the gates are opened first, and then the thread is
        // joined.
        ~Running() {
            if (thread.joinable()) {
                gates->open_all(plans);
                thread.join();
            }
        }
    };
    // The thread keeps references to running and emitter, so both must outlive it. The tests
    // declare the emitter before running: destruction goes in reverse, and the join in ~Running
    // happens while the emitter still exists.
    void start(Running& running, const std::vector<InitSourcePlan>& plans, std::size_t total, std::size_t per_host,
               operation::EventEmitter& emitter) {
        running.gates = clones;
        running.plans = plans;
        for (const InitSourcePlan& plan : plans) {
            // Staged here, before the thread starts and in plan order, so that staged[i] belongs
            // to plans[i].
            running.staged.push_back(
                stage_clone_in(*native, claim_checkout_in(*native, dir.path(), plan.member_path).value()).value());
        }
        // plans is copied into the thread, but clones is read through this, so the fixture's
        // pointer may only be replaced after the join. One object fills all three Git roles of the
        // call.
        running.thread = std::thread([this, &running, &emitter, plans, total, per_host] {
            running.results = clone_init_sources(*native, plans, running.staged, emitter, *clones, *clones, *clones,
                                                 total, per_host);
        });
    }
};

TEST_F(ParallelClone, NeverMoreThanTheLimitsAtOnceAndResultsInPlanOrder) {
    // Nine sources in three groups of three. The middle group writes one host in three ways, with
    // an upper-case letter, as an ssh URL and in scp form, and these must share one limit.
    const std::vector<std::string> urls = {
        "https://a.example/r0", "https://a.example/r1", "https://a.example/r2", "https://B.example/r3",
        "ssh://git@b.example/r4", "git@b.example:r5", "/local/r6", "file:///local/r7", "/local/r8",
    };
    struct Case {
        std::size_t total;
        std::size_t per_host;
        // The peak that must be reached and not passed. With limits 50 and 1 it is one clone for
        // each of the two hosts plus three local ones, so 5; with 5 and 2 the total cuts the
        // possible seven down to five.
        std::size_t at_once;
    };
    // Seven at once is only reachable with a.example and b.example at their limit of two and the
    // three host-less sources together: the local group is bounded by the total alone.
    for (const Case c : {Case{7, 2, 7}, Case{5, 2, 5}, Case{50, 1, 5}, Case{1, 8, 1}}) {
        SCOPED_TRACE("total " + std::to_string(c.total) + " per host " + std::to_string(c.per_host));
        // New gates for each case: the peaks, the start order and the opened URLs of the last case
        // would otherwise carry over.
        clones = std::make_shared<GatedClones>(std::make_shared<git::Git2Repository>(git::Git2Repository::create()));
        // The member paths are the same in all the cases. The clones leave only empty directories
        // there, so the next case can claim them again.
        const std::vector<InitSourcePlan> plans = plans_of(urls);
        operation::EventEmitter emitter(context, sink, 0);
        Running running;
        start(running, plans, c.total, c.per_host, emitter);
        // Only noted here and asserted after the join, so that a missed count is reported once the
        // clones have been let go. The start list is copied now because opening the gates lets the
        // remaining clones enter.
        const bool reached = clones->wait_for_running(c.at_once);
        const std::vector<std::string> entered_before = clones->entered();
        clones->open_all(plans);
        running.thread.join();
        ASSERT_TRUE(reached) << ::testing::PrintToString(entered_before);
        EXPECT_LE(clones->max_of("a.example"), c.per_host);
        EXPECT_LE(clones->max_of("b.example"), c.per_host);
        // Equality and not an upper bound: a scheduler that ran fewer clones than the limits allow
        // would fail here as well.
        EXPECT_EQ(clones->max_total(), c.at_once);
        ASSERT_TRUE(running.results.has_value());
        ASSERT_EQ(running.results->size(), plans.size());
        // Clones may finish in any order once the gates are open, so matching by index shows that
        // results are stored by plan and not by completion.
        for (std::size_t i = 0; i < plans.size(); ++i) {
            ASSERT_TRUE((*running.results)[i].has_value());
            EXPECT_EQ((*running.results)[i]->entry.id, plans[i].member_id);
            EXPECT_EQ((*running.results)[i]->response.member_path, plans[i].member_path.as_str());
        }
    }
}

TEST_F(ParallelClone, OnePerHostClonesThatHostInPlanOrder) {
    const std::vector<InitSourcePlan> plans = plans_of({"https://a.example/r0", "https://a.example/r1",
                                                        "https://a.example/r2"});
    operation::EventEmitter emitter(context, sink, 0);
    Running running;
    start(running, plans, 50, 1, emitter);
    // Step i waits until clone i + 1 has started and is the only one running, then opens the gate
    // of plan i. If another source had started instead, it would stay blocked and the next wait
    // would time out.
    for (std::size_t i = 0; i < plans.size(); ++i) {
        ASSERT_TRUE(clones->wait_for_entered(i + 1));
        ASSERT_TRUE(clones->wait_for_running(1));
        clones->open(plans[i].url);
    }
    running.thread.join();
    EXPECT_EQ(clones->entered(), (std::vector<std::string>{plans[0].url, plans[1].url, plans[2].url}));
    EXPECT_EQ(clones->max_total(), 1U);
}

TEST_F(ParallelClone, AFailureIsItsOwnResultAndTheOthersGoOn) {
    const std::vector<InitSourcePlan> plans = plans_of({"/src/r0-fail", "/src/r1", "/src/r2"});
    operation::EventEmitter emitter(context, sink, 0);
    Running running;
    start(running, plans, 3, 3, emitter);
    // All three must be at their gates before the first is opened, or the order of finishing would
    // depend on when they started.
    ASSERT_TRUE(clones->wait_for_running(3));
    // The last finishes first, the failing first one last: the results keep plan order.
    clones->open(plans[2].url);
    // The count falls as a clone leaves its gate, so waiting for it makes sure that the previous
    // clone is past its gate before the next one is opened.
    ASSERT_TRUE(clones->wait_for_running(2));
    clones->open(plans[1].url);
    ASSERT_TRUE(clones->wait_for_running(1));
    clones->open(plans[0].url);
    running.thread.join();

    ASSERT_TRUE(running.results.has_value());
    const auto& results = *running.results;
    // The failure sits in the slot of its own plan, while the call as a whole still succeeds.
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().code(), ErrorCode::GitCommandFailed);
    ASSERT_TRUE(results[1].has_value());
    ASSERT_TRUE(results[2].has_value());
    const ClonedMember& cloned = *results[2];
    EXPECT_EQ(cloned.entry.id, "mem_m2");
    EXPECT_EQ(cloned.entry.source_id, "src_m2");
    EXPECT_TRUE(cloned.entry.active);
    ASSERT_TRUE(cloned.entry.desired.has_value());
    // No branch was requested; this one comes from the head of the finished clone.
    EXPECT_EQ(cloned.entry.desired->branch, "main");
    ASSERT_EQ(cloned.entry.remotes.size(), 1U);
    EXPECT_EQ(cloned.entry.remotes[0].name, "origin");
    EXPECT_TRUE(cloned.entry.remotes[0].fetch && cloned.entry.remotes[0].push);
    EXPECT_EQ(cloned.row.commit, std::string(40, '1'));
    EXPECT_EQ(cloned.response.status, protocol::MemberStatus::Ok);
    EXPECT_EQ(cloned.response.lock_state, protocol::LockState::Matches);
    // The planned change belongs to the row before the clone and is gone from the row that reports
    // the result.
    EXPECT_FALSE(cloned.response.planned.has_value());
    // The two clones were renamed onto their member paths; nothing of any clone is left beside them.
    std::set<std::string> left;
    // Directory iteration also returns hidden names, so a staging directory left behind would
    // appear here. m0 is absent because its clone failed.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"m1", "m2"}));

    // Started for all three, progress reported, finished only for the two that cloned.
    std::map<std::string, std::vector<protocol::OperationEventKind>> by_member;
    // Events of different members may interleave freely, so they are sorted by member first; only
    // the order within one member is fixed.
    for (const protocol::OperationEvent& event : sink.events()) {
        by_member[event.member_id.value_or("")].push_back(event.kind);
    }
    using EventKind = protocol::OperationEventKind;
    EXPECT_EQ(by_member["mem_m0"], (std::vector<EventKind>{EventKind::MemberStarted, EventKind::MemberProgress}));
    EXPECT_EQ(by_member["mem_m1"], (std::vector<EventKind>{EventKind::MemberStarted, EventKind::MemberProgress, EventKind::MemberFinished}));
    EXPECT_EQ(by_member["mem_m2"], (std::vector<EventKind>{EventKind::MemberStarted, EventKind::MemberProgress, EventKind::MemberFinished}));
}

// ---- the command ----------------------------------------------------------------------------------------

// The clones succeeded and the documents could not be published: the checkouts stay, nothing claims
// them, and the operation still reports its end and the attempts that were made.
TEST(InitFromSources, AFailedPublishKeepsTheCheckoutsAndEndsTheOperation) {
    test::GitFixture source("tool");
    source.commit_file("a.txt", "a\n", "first");
    const fs::path remote = source.dir() / "tool.git";
    test::git_output({"clone", "-q", "--bare", source.str(), remote.string()});
    const fs::path root = source.dir() / "ws";

    protocol::InitFromSourcesRequest request;
    request.meta.request_id = "r1";
    request.meta.schema_version = "1";
    request.root = root.string();
    // Both sources are the same bare repository, once as a file URL and once as a plain path. The
    // second needs its explicit path, since both would otherwise be planned at 'tool' and collide.
    request.sources = {src("file://" + remote.string()), src(remote.string(), "copy")};
    auto faults = test::FaultFileSystem::create();
    // The first rename writes the creation's journal; then each complete clone is marked as not
    // registered yet and put in place; the sixth publishes.
    faults->fail("rename", filesystem::IoError::from_os(EIO), /*after=*/5);
    CollectingSink sink;
    git::OperationServices services = git::Git2Repository::with_file_system(faults).operation_services(&operation::wall_clock_ms);
    services.events = &sink;
    auto result = handle_init_from_sources(services, source.dir().path(), request, "op_r1");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), ErrorCode::IoError);
    // Five renames let through plus the one that failed: one for the journal, two for each of the
    // two clones, and the publish. None is tried afterwards.
    EXPECT_EQ(faults->call_count("rename"), 6U);
    EXPECT_TRUE(fs::exists(root / "tool" / ".git"));
    EXPECT_TRUE(fs::exists(root / "copy" / ".git"));
    // Without a manifest nothing registers the two checkouts, yet they stay. The command that
    // clones a single member into an existing workspace removes its checkout in the same
    // situation.
    EXPECT_FALSE(fs::exists(root / "qvt.conf" / "qvt.yml"));
    const protocol::ResponseMeta* meta = protocol::response_meta_of(result.error());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->action, protocol::ActionKind::InitFromSources);
    ASSERT_TRUE(meta->transport.has_value());
    // One transport attempt for each source, carried in the error so that the work done before the
    // failure is still reported.
    EXPECT_EQ(meta->transport->size(), 2U);
    const std::vector<protocol::OperationEvent> events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, protocol::OperationEventKind::OperationStarted);
    EXPECT_EQ(events.back().kind, protocol::OperationEventKind::OperationFinished);
    // Both members count as finished because their clones were complete before the publish failed;
    // the failure shows only in the result of the operation.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.kind == protocol::OperationEventKind::MemberFinished; }),
              2);
}

}  // namespace
}  // namespace qvt::commands::membership
