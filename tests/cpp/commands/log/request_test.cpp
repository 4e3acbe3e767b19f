// Planning a log request: path routing to the repositories that own the paths, the endpoints a
// request reads (lock, snapshots) and the degradations of one repository's endpoints.

#include "commands/log/request.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::log {
namespace {

namespace fs = std::filesystem;
namespace cl = qvt::commit_log;
using qvt::diff::Endpoint;
using qvt::diff::ParsedRevisionArg;
using qvt::diff::RangeArg;

// Builds a Git plan without a directory, which is enough for routing and validation; the tests
// that open a repository set the directory themselves.
cl::TargetPlan plan_of(const std::string& id, const std::string& path) {
    cl::TargetPlan plan;
    plan.target = {id, path, records::ArtifactSourceKind::Git};
    return plan;
}

// Lays out a workspace with three member directories and a plain src directory that belongs to the
// root. The plans hold the root first and then the members in the same order, so plans[2] is
// member b.
class HistoryRouting : public ::testing::Test {
protected:
    test::TempDir dir;
    // Resolves links in the temporary path, so that bases built from root and the root itself
    // share one spelling. It must stay declared after dir, because fields are initialised in
    // declaration order.
    fs::path root = fs::canonical(dir.path());
    std::vector<std::string> members{"libs/a", "libs/b", "tools"};
    std::vector<cl::TargetPlan> plans{plan_of("@root", "."), plan_of("a", "libs/a"), plan_of("b", "libs/b"),
                                      plan_of("t", "tools")};

    void SetUp() override {
        // Only directories are created. The files named in the tests, such as libs/a/x.c, do not
        // exist, so routing must work from the path text and not need the file.
        for (const std::string& member : members) fs::create_directories(root / member);
        fs::create_directories(root / "src");
    }

    // Routed plans as id -> pathspecs, in plan order.
    std::vector<std::pair<std::string, std::vector<std::string>>> route(const fs::path& base,
                                                                        std::vector<std::string> paths) {
        auto routed = route_pathspecs(root, members, base, paths, plans);
        EXPECT_TRUE(routed.has_value()) << (routed ? "" : routed.error().message());
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const cl::TargetPlan& plan : *routed) out.emplace_back(plan.target.id, plan.pathspecs);
        return out;
    }
};

using Routed = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Specs = std::vector<std::string>;

TEST_F(HistoryRouting, PathsKeepOnlyTheRepositoriesTheyTouch) {
    // No paths means no narrowing: all four plans stay, with empty pathspecs.
    EXPECT_EQ(route(root, {}), (Routed{{"@root", {}}, {"a", {}}, {"b", {}}, {"t", {}}}));
    EXPECT_EQ(route(root, {"src/main.txt"}), (Routed{{"@root", Specs{"src/main.txt"}}}));
    // The member prefix is cut off, so libs/a/x.c becomes x.c, relative to the repository that
    // receives it. The root drops out because the path lies inside a member.
    EXPECT_EQ(route(root, {"libs/a/x.c"}), (Routed{{"a", Specs{"x.c"}}}));
    EXPECT_EQ(route(root, {"."}),
              (Routed{{"@root", Specs{"."}}, {"a", Specs{"."}}, {"b", Specs{"."}}, {"t", Specs{"."}}}));
    // A directory above members reaches several repositories: the root keeps libs as written, a
    // and b are covered whole and get ".", and tools is not touched.
    EXPECT_EQ(route(root, {"libs"}), (Routed{{"@root", Specs{"libs"}}, {"a", Specs{"."}}, {"b", Specs{"."}}}));
    EXPECT_EQ(route(root, {":!vendor"}), (Routed{{"@root", Specs{":!vendor"}}}));
    // An exclusion is handed unchanged to each repository that stays, next to that repository's
    // own paths. Those come back sorted and without the repeat: z, y, z turns into y, z.
    EXPECT_EQ(route(root, {":!vendor", "libs/a/z", "libs/a/y", "libs/a/z"}),
              (Routed{{"@root", Specs{":!vendor"}}, {"a", Specs{":!vendor", "y", "z"}}}));
    // Plain paths are resolved against the base, so x.c belongs to a. The pathspec with magic is
    // passed on as written to the repository that contains the base, and sorts ahead of x.c.
    EXPECT_EQ(route(root / "libs" / "a", {"x.c", ":(top,glob)docs/*.md"}),
              (Routed{{"a", Specs{":(top,glob)docs/*.md", "x.c"}}}));
    EXPECT_EQ(route(root / "libs" / "a", {":/docs"}), (Routed{{"a", Specs{":/docs"}}}));
    // The same pathspec goes to the root this time, as src lies in no member: a top-anchored path
    // means the top of the repository around the base, not of the workspace.
    EXPECT_EQ(route(root / "src", {":/docs"}), (Routed{{"@root", Specs{":/docs"}}}));
}

TEST_F(HistoryRouting, DegradedPlansStayAndPathsOutsideTheWorkspaceFail) {
    // Path src touches only the root, yet b must stay in the result with empty pathspecs, or its
    // degradation would be lost before it could be reported.
    plans[2].degradation = cl::record(plans[2].target, cl::CommitLogDegradationReason::SnapshotEndpoint, "+s", "gone");
    EXPECT_EQ(route(root, {"src"}), (Routed{{"@root", Specs{"src"}}, {"b", {}}}));
    // Climbing out of the workspace fails the whole request rather than leaving the path out.
    auto outside = route_pathspecs(root, members, root, {"../elsewhere"}, plans);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().code(), model::ErrorCode::PathEscape);
}

TEST(HistoryOperands, LockAndSnapshotEndpointsAreCollectedOnce) {
    const std::vector<ParsedRevisionArg> operands = {
        Endpoint::snapshot("lock"),
        RangeArg{Endpoint::snapshot("s1"), Endpoint::snapshot("s1"), false},
        RangeArg{Endpoint::revision("main"), Endpoint::snapshot("s2"), true},
        Endpoint::snapshot("s1"),
    };
    // The name lock means the workspace lock only inside a range. Standing alone it is an ordinary
    // snapshot id, which is why it appears in the first list below and the range form yields no
    // id.
    EXPECT_FALSE(uses_lock_endpoint({Endpoint::snapshot("lock")}));
    EXPECT_TRUE(uses_lock_endpoint({RangeArg{Endpoint::snapshot("lock"), Endpoint::revision("HEAD"), false}}));
    // s1 occurs three times in the operands, as both ends of a range and alone, but is listed
    // once. Revision endpoints such as main add nothing.
    EXPECT_EQ(snapshot_ids(operands), (std::vector<std::string>{"lock", "s1", "s2"}));
    EXPECT_EQ(snapshot_ids({RangeArg{Endpoint::snapshot("lock"), Endpoint::revision("HEAD"), false}}),
              std::vector<std::string>{});
}

TEST(HistoryOperands, EndpointsTheRecordsCannotSupplyDegradeTheirRepository) {
    records::LockArtifact lock;
    records::ResolvedMemberArtifact row;
    row.commit = std::string(40, 'a');
    lock.members["a"] = row;
    // The map already holds its own copy for a, so this changes only the row stored next. That row
    // keeps a commit and still counts as having no Git commit, because its source is an archive.
    row.source_kind = records::ArtifactSourceKind::Archive;
    lock.members["arch"] = row;
    records::SnapshotArtifact snapshot;
    snapshot.snapshot_id = "s1";
    // Left without a commit, to tell a member that is recorded but unusable from one that is
    // absent.
    records::ResolvedMemberArtifact bare;
    snapshot.members["b"] = bare;
    const std::vector<records::SnapshotArtifact> snapshots{snapshot};

    const std::vector<ParsedRevisionArg> from_lock = {
        RangeArg{Endpoint::snapshot("lock"), Endpoint::revision("HEAD"), false}};
    const std::vector<ParsedRevisionArg> from_snapshot = {Endpoint::snapshot("s1")};
    struct Case {
        std::string id;
        const std::vector<ParsedRevisionArg>* operands;
        // An empty message means that the plan is expected to pass without a degradation.
        std::optional<std::string> message;
        std::optional<std::string> endpoint;
    };
    const Case cases[] = {
        {"a", &from_lock, std::nullopt, std::nullopt},
        {"@root", &from_lock, "the workspace lock does not record the workspace root", "+lock"},
        {"arch", &from_lock, "member 'arch' has no Git commit in the workspace lock", "+lock"},
        {"zz", &from_lock, "member 'zz' is not recorded in the workspace lock", "+lock"},
        {"@root", &from_snapshot, "snapshots do not record the workspace root", "+s1"},
        {"b", &from_snapshot, "member 'b' has no Git commit in snapshot 's1'", "+s1"},
        {"a", &from_snapshot, "member 'a' is not recorded in snapshot 's1'", "+s1"},
    };
    for (const Case& c : cases) {
        const auto validated = validate_selected_operands({plan_of(c.id, c.id)}, *c.operands, snapshots, &lock);
        // A degraded plan is returned with its reason attached, not removed, so the size stays one
        // in all these cases.
        ASSERT_EQ(validated.size(), 1U);
        const auto& degradation = validated.front().degradation;
        ASSERT_EQ(degradation.has_value(), c.message.has_value()) << c.id;
        if (degradation) {
            EXPECT_EQ(degradation->message, *c.message);
            EXPECT_EQ(degradation->endpoint, c.endpoint);
        }
    }
    // A snapshot that was never loaded has its own message, distinct from a loaded snapshot that
    // lacks the member.
    const auto missing = validate_selected_operands({plan_of("a", "a")}, {Endpoint::snapshot("s9")}, snapshots, &lock);
    EXPECT_EQ(missing.front().degradation->message, "snapshot 's9' was unavailable during member resolution");
}

// Returns the include or the exclude tips of a history that opened. std::get throws if the history
// is degraded, so an unexpected degradation fails the test here.
std::vector<std::string> walk_ids(const cl::RepositoryHistory& history, bool include) {
    std::vector<std::string> out;
    const auto& ready = std::get<cl::RepositoryHistory::Ready>(history.state);
    for (const std::string& id : include ? ready.plan.include : ready.plan.exclude) out.push_back(id);
    return out;
}

TEST(HistoryEndpoints, OperandsBecomeWalkPlansOrDegradations) {
    // Shapes the history that the ranges need: feature and main each add one commit on top of
    // base, and island starts from an orphan branch that shares no ancestor with them. Ending on
    // main fixes what HEAD means below.
    test::GitFixture repo;
    const std::string base = repo.commit_file("a", "1", "base");
    repo.git({"checkout", "-q", "-b", "feature"});
    const std::string feature = repo.commit_file("b", "2", "feature");
    repo.git({"checkout", "-q", "main"});
    const std::string main = repo.commit_file("c", "3", "main");
    repo.git({"checkout", "-q", "--orphan", "island"});
    const std::string island = repo.commit_file("d", "4", "island");
    repo.git({"checkout", "-q", "main"});

    cl::TargetPlan plan = plan_of("m", "m");
    plan.directory = repo.path();
    const auto open = [&](std::vector<ParsedRevisionArg> operands) {
        return cl::open_history(plan, operands, {}, nullptr, {});
    };
    // Without operands the walk starts at HEAD, here the tip of main.
    const auto head = open({});
    EXPECT_EQ(walk_ids(head, true), (std::vector{main}));
    const auto two_dot = open({RangeArg{Endpoint::revision("main"), Endpoint::revision("feature"), false}});
    EXPECT_EQ(walk_ids(two_dot, true), (std::vector{feature}));
    EXPECT_EQ(walk_ids(two_dot, false), (std::vector{main}));
    // The symmetric range includes both tips, right end first, and excludes their merge base, so
    // feature and main are walked down to base.
    const auto three_dot = open({RangeArg{Endpoint::revision("main"), Endpoint::revision("feature"), true}});
    EXPECT_EQ(walk_ids(three_dot, true), (std::vector{feature, main}));
    EXPECT_EQ(walk_ids(three_dot, false), (std::vector{base}));
    // With no merge base there is nothing to exclude, and both histories are walked to their
    // roots. This is not treated as a failure.
    const auto unrelated = open({RangeArg{Endpoint::revision("main"), Endpoint::revision("island"), true}});
    EXPECT_EQ(walk_ids(unrelated, true), (std::vector{island, main}));
    EXPECT_TRUE(walk_ids(unrelated, false).empty());
    // Operands add up in the order given. The tip of main ends up on both lists, as the plan does
    // not reconcile them.
    const auto both =
        open({Endpoint::revision("main"), RangeArg{Endpoint::revision("main"), Endpoint::revision("feature"), false}});
    EXPECT_EQ(walk_ids(both, true), (std::vector{main, feature}));
    EXPECT_EQ(walk_ids(both, false), (std::vector{main}));

    const auto unresolved = open({RangeArg{Endpoint::revision("nope"), Endpoint::revision("feature"), false}});
    const auto& degradation = std::get<cl::CommitLogDegradation>(unresolved.state);
    EXPECT_EQ(degradation.reason, cl::CommitLogDegradationReason::UnresolvedRevision);
    // The degradation names the end of the range that failed, as typed, not the whole range.
    EXPECT_EQ(degradation.endpoint, std::optional<std::string>("nope"));
    EXPECT_TRUE(degradation.message.starts_with("revision 'nope' does not resolve locally: ")) << degradation.message;

    cl::TargetPlan archive = plan;
    // The directory still points at a working repository, so only the source kind can cause the
    // refusal.
    archive.target.kind = records::ArtifactSourceKind::Archive;
    EXPECT_EQ(std::get<cl::CommitLogDegradation>(cl::open_history(archive, {}, {}, nullptr, {}).state).message,
              "commit history supports Git members only");
    cl::TargetPlan missing = plan;
    missing.directory = repo.path() / "nowhere";
    // Kept in a named variable because the reference taken next points into it; a temporary would
    // be gone by the time of the checks.
    const cl::RepositoryHistory missing_history = cl::open_history(missing, {}, {}, nullptr, {});
    const auto& unavailable = std::get<cl::CommitLogDegradation>(missing_history.state);
    EXPECT_EQ(unavailable.reason, cl::CommitLogDegradationReason::RepositoryUnavailable);
    EXPECT_TRUE(unavailable.message.starts_with("could not open repository: ")) << unavailable.message;

    // A repository without commits opens, but its HEAD has nothing to resolve to. That gets a
    // reason apart from RepositoryUnavailable, and no endpoint, since the request named none.
    test::GitFixture empty("empty");
    cl::TargetPlan unborn = plan;
    unborn.directory = empty.path();
    const cl::RepositoryHistory unborn_history = cl::open_history(unborn, {}, {}, nullptr, {});
    const auto& fresh = std::get<cl::CommitLogDegradation>(unborn_history.state);
    EXPECT_EQ(fresh.reason, cl::CommitLogDegradationReason::UnbornHead);
    EXPECT_EQ(fresh.message, "repository HEAD is unborn");
    EXPECT_FALSE(fresh.endpoint.has_value());
}

}  // namespace
}  // namespace qvt::commands::log
