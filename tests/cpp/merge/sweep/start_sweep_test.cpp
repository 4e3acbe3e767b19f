// A merge start disturbed at each of its filesystem and Git mutations (an I/O error, a stop before
// or after the call, a torn write), on a volume with durable identities and on one without:
// afterwards, seen by fresh services, the workspace is either exactly as before, or holds exactly
// one open record that validates and that merge status answers; and the next command arrives at
// the undisturbed start's end state.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "merge_sweep_support.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

// The engine's own files after a start, by name only (catalog rows carry the volume's
// identities, which a copied workspace does not keep), without what an interrupted attempt may
// leave behind and no later step reads: the temporaries of a record write and of a catalog
// staging, named after the writing process. The evidence of the record's checked creation is
// left out on request: a start interrupted after the record was published, before it removed
// that evidence, leaves it, and no later command makes that creation again.
std::set<std::string> engine_entries(const fs::path& root, bool with_evidence = true) {
    std::set<std::string> names;
    for (const auto& [path, entry] : files_under(root / ".qvt")) {
        if (path.ends_with(".tmp") || path.find(".tmp/") != std::string::npos) continue;
        if (!with_evidence && path.starts_with("checked-artifacts/")) continue;
        names.insert(path);
    }
    return names;
}

struct StartEndState {
    WorkspaceSnapshot workspace;
    std::string record;  // the open record's bytes
    std::set<std::string> engine;
};

class MergeStartCrashSweep : public ::testing::TestWithParam<std::tuple<Road, FaultKind, SweepPart>> {};

TEST_P(MergeStartCrashSweep, LeavesTheWorkspaceAsBeforeOrOneOpenRecordThatTheNextCommandSees) {
    const auto [road, kind, part] = GetParam();
    SweepVolume volume;
    std::string why;
    if (!volume.make(road, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root);
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);

    // The undisturbed start, seen once: the state every attempt must end in.
    StartEndState undisturbed;
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto started = merge_over(fault_free, *fault_free, root, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        ASSERT_TRUE(started->crash_recovery);
        EXPECT_EQ(started->crash_recovery->supported, road == Road::Catalogued);
        ASSERT_EQ(open_record_names(root), std::vector<std::string>{std::string(sweep_merge_id) + ".yaml"});
        undisturbed = {WorkspaceSnapshot::of(root), read_file(root / ".qvt" / "merge" / (std::string(sweep_merge_id) + ".yaml")),
                       engine_entries(root)};
        EXPECT_EQ(undisturbed.workspace, before) << describe_differences(before, undisturbed.workspace);
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
        EXPECT_EQ(bootstrap.has_value(), road == Road::Catalogued);
    }

    std::set<std::string> engine_without_evidence = engine_entries(root, false);
    bool left_open = false;
    std::optional<model::ModelError> last_refusal;
    std::size_t git_mutations = 0;
    const std::size_t total = sweep(
        // A start changes nothing outside `.qvt`, which every attempt checks.
        {.prepare = [&] { workspace.restore_engine_files(); },
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 auto answer = merge_over(faults.shared_from_this(), faults, root, MergeOp::Start);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 return answer.has_value();
             },
         .kinds = {kind}},
        {.after_fault =
             [&](const FaultPoint& point) {
                 git_mutations = 0;
                 for (const std::string& call : point.undisturbed) git_mutations += call.starts_with("git.");
                 // A start moves no repository: whatever happened, they are as they were.
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 EXPECT_EQ(now, before) << describe_differences(before, now);
                 const std::vector<std::string> records = open_record_names(root);
                 ASSERT_LE(records.size(), 1u);
                 left_open = records.size() == 1;
                 auto status = merge_fresh(root, MergeOp::Status);
                 if (!left_open) {
                     // Nothing is open: status answers as in a workspace that never merged.
                     ASSERT_TRUE(status) << status.error().display();
                     EXPECT_FALSE(status->open);
                     return;
                 }
                 // One open record: the one the undisturbed start writes, whole, and live.
                 EXPECT_EQ(records.front(), std::string(sweep_merge_id) + ".yaml");
                 EXPECT_EQ(read_file(root / ".qvt" / "merge" / records.front()), undisturbed.record);
                 expect_valid_open_record(root, sweep_merge_id);
                 ASSERT_TRUE(status) << status.error().display();
                 EXPECT_TRUE(status->open);
                 EXPECT_EQ(status->merge_id, sweep_merge_id);
                 EXPECT_EQ(status->participants.size(), 4u);
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 if (left_open) {
                     // The start ran to its record: the next start names it and changes nothing.
                     ASSERT_TRUE(last_refusal);
                     EXPECT_EQ(last_refusal->code(), model::ErrorCode::OpenOperation);
                     EXPECT_TRUE(last_refusal->message().starts_with(std::string("merge '") + sweep_merge_id + "' is open;"))
                         << last_refusal->display();
                 }
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 EXPECT_EQ(now, undisturbed.workspace) << describe_differences(undisturbed.workspace, now);
                 EXPECT_EQ(open_record_names(root), std::vector<std::string>{std::string(sweep_merge_id) + ".yaml"});
                 EXPECT_EQ(read_file(root / ".qvt" / "merge" / (std::string(sweep_merge_id) + ".yaml")),
                           undisturbed.record);
                 if (left_open) {
                     EXPECT_EQ(engine_entries(root, false), engine_without_evidence);
                 } else {
                     EXPECT_EQ(engine_entries(root), undisturbed.engine);
                 }
                 expect_valid_open_record(root, sweep_merge_id);
             },
         .rerun_refuses = [&](const FaultPoint&) { return left_open; }},
        command_part(part, bootstrap));
    // The catalogued road bootstraps the merge-start parents through the catalog: dozens of calls.
    EXPECT_GT(total, road == Road::Catalogued ? 60u : 5u);
    RecordProperty("mutating_calls", static_cast<int>(total));
    RecordProperty("git_mutating_calls", static_cast<int>(git_mutations));
}

std::string start_case_name(const ::testing::TestParamInfo<std::tuple<Road, FaultKind, SweepPart>>& info) {
    const auto& [road, kind, part] = info.param;
    return road_name(road) + "_" + fault_name(kind) + "_" + part_name(part);
}

// The catalogued road's long sweeps run in parts side by side. A torn write can happen only at
// the few writes, so its sweep stays whole.
INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeStartCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued),
                                            ::testing::Values(FaultKind::IoError, FaultKind::Crash,
                                                              FaultKind::CrashAfter),
                                            ::testing::ValuesIn(sweep_parts(2))),
                         start_case_name);
INSTANTIATE_TEST_SUITE_P(WarningFaults, MergeStartCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Warning),
                                            ::testing::Values(FaultKind::IoError, FaultKind::Crash,
                                                              FaultKind::CrashAfter),
                                            ::testing::ValuesIn(sweep_parts(1))),
                         start_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeStartCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::Values(FaultKind::HalfWrite),
                                            ::testing::ValuesIn(sweep_parts(1))),
                         start_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
