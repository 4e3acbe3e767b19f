// The merge command's front door takes the operation's identifiers and its clock from the
// services bundle: the merge id a start answers with, and the time every commit of the merge is
// signed at.

#include "commands/merge/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "records/store.hpp"
#include "support/fixed_ids.hpp"
#include "support/merge_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
using test::MergeWorkspace;

// A quarter second past a whole second: signatures keep the whole seconds.
std::int64_t fixed_merge_clock_ms() { return 1'600'000'000'250; }

TEST(MergeDispatch, TheMergeIdAndTheCommitTimesComeFromTheBundle) {
    MergeWorkspace ws;
    const std::string root_before = MergeWorkspace::git(ws.root(), {"rev-parse", "HEAD"});
    git::OperationServices services = test::native_services();
    services.ids_for = &test::fixed_ids;
    services.now_ms = &fixed_merge_clock_ms;

    auto started = handle_merge_with_events(
        services, ws.root(), test::feature_merge_request(ws.root(), protocol::MergeOp::Start, "dispatch"), "op_dispatch");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->merge_id, "merge_fixed_0042");
    EXPECT_TRUE(fs::exists(ws.root() / ".qvt" / "merge" / "merge_fixed_0042.yaml"));

    test::write_file(ws.dir("libs/tm") / "README.md", "resolved\n");
    MergeWorkspace::git(ws.dir("libs/tm"), {"add", "README.md"});
    auto continued = handle_merge_with_events(
        services, ws.root(), test::feature_merge_request(ws.root(), protocol::MergeOp::Continue, "dispatch"),
        "op_dispatch_2");
    ASSERT_TRUE(continued) << continued.error().display();
    EXPECT_EQ(continued->merge_id, "merge_fixed_0042");

    // The resolution commit of the conflicting member and the root's composition commit.
    const std::string times = "1600000000 1600000000";
    const std::string resolution = MergeWorkspace::git(ws.dir("libs/tm"), {"show", "-s", "--format=%at %ct %P", "main"});
    EXPECT_EQ(resolution.substr(0, times.size()), times) << resolution;
    EXPECT_EQ(std::count(resolution.begin(), resolution.end(), ' '), 3) << "two parents: " << resolution;
    const std::string composition = MergeWorkspace::git(ws.root(), {"show", "-s", "--format=%at %ct %P", "HEAD"});
    EXPECT_EQ(composition, times + " " + root_before);

    // The commit marker: its UUIDv7 carries the bundle's time and the identifier source's bytes.
    const auto markers = records::store::list_markers_in(test::native_file_system(), ws.root());
    ASSERT_TRUE(markers) << markers.error().display();
    ASSERT_EQ(markers->size(), 1U);
    EXPECT_EQ(markers->front().qvt_commit_id, "0174876e-80fa-76a7-a8a9-aaabacadaeaf");
}

}  // namespace
}  // namespace qvt::commands::merge
