// The crash sweep checked against a build with one step made unsafe on purpose: the record's
// rewrite made in two steps (the old record removed, then the new one renamed into place) instead
// of one replacing rename. An undisturbed abort still ends exactly as a sound one; only a stop
// between the two steps shows the fault, which leaves no record behind a half-aborted
// workspace. The abort sweep must report it at those points, and its everyday sample must hold them.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "merge_sweep_support.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

// A filesystem whose replacing rename of a record rewrite's temporary first removes what it
// replaces: a crash between the two leaves the merge without its record.
class TwoStepRewriteFileSystem final : public ForwardingFileSystem {
public:
    static std::shared_ptr<TwoStepRewriteFileSystem> over(filesystem::FileSystemPtr inner) {
        return std::shared_ptr<TwoStepRewriteFileSystem>(new TwoStepRewriteFileSystem(std::move(inner)));
    }
    R<void> rename(const Path& from, const Path& to, bool no_replace) const override {
        if (!no_replace && from.filename().string().ends_with(".v1.tmp")) {
            if (auto removed = inner()->remove_file(to); !removed) return removed;
        }
        return ForwardingFileSystem::rename(from, to, no_replace);
    }

private:
    explicit TwoStepRewriteFileSystem(filesystem::FileSystemPtr inner) : ForwardingFileSystem(std::move(inner)) {}
};

TEST(MergeSweepOfABrokenStep, ReportsTheRecordLostBetweenTheTwoStepsOfARewrite) {
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceTemplate& workspace = *ground.workspace;
    const WorkspaceSnapshot& before = ground.before;
    const auto stopped_in_conflict = [&] {
        workspace.restore();
        start_to_conflict(root);
    };
    const auto broken_abort = [&](const FaultFileSystem& faults) {
        return merge_over(TwoStepRewriteFileSystem::over(faults.shared_from_this()), faults, root, MergeOp::Abort);
    };

    // Undisturbed, the broken abort is indistinguishable from a sound one.
    stopped_in_conflict();
    std::vector<std::size_t> removals;  // the broken step's first halves, from 1
    {
        auto fault_free = FaultFileSystem::create();
        auto aborted = broken_abort(*fault_free);
        ASSERT_TRUE(aborted) << aborted.error().display();
        EXPECT_EQ(WorkspaceSnapshot::of(root), before);
        expect_archived_aborted(root);
        const std::vector<std::string> calls = fault_free->mutations();
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            if (calls[i].starts_with("remove_file") && calls[i + 1].starts_with("rename ") &&
                calls[i + 1].find(".v1.tmp -> ") != std::string::npos) {
                removals.push_back(i + 2);  // a stop before the rename: after the removal
            }
        }
        // The sampled abort sweep of the everyday suite stops there too, not only this test's visit.
        const SweepCallsInView in_view(calls);
        const SweepVisit sampled = command_visit(catalog_bootstrap_calls(calls), true);
        for (const std::size_t k : removals) {
            EXPECT_TRUE(sampled(FaultKind::Crash, k, calls.size())) << "the sample passes over the stop before call " << k;
        }
    }
    ASSERT_FALSE(removals.empty()) << "the abort rewrote no record";

    // The abort sweep's own checks, at the stops between the two halves only.
    ::testing::TestPartResultArray reported;
    {
        const ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        sweep({.prepare = stopped_in_conflict,
               .configure = {},
               .run = [&](const FaultFileSystem& faults) { return broken_abort(faults).has_value(); },
               .kinds = {FaultKind::Crash}},
              {.after_fault =
[&](const FaultPoint&) { (void)expect_abort_fault_state(root, before); },
               .after_rerun = {},
               .rerun_refuses = [&](const FaultPoint&) { return open_record_names(root).empty(); }},
              [&](FaultKind, std::size_t k, std::size_t) {
                  return std::ranges::find(removals, k) != removals.end();
              });
    }
    // Every stop between the halves is reported (the sweep names its fault point in each failure),
    // as a workspace left half aborted or a record neither open nor archived.
    for (const std::size_t k : removals) {
        const std::string point = "crash at mutating call " + std::to_string(k) + " of ";
        bool caught = false;
        for (int i = 0; i < reported.size(); ++i) {
            const ::testing::TestPartResult& result = reported.GetTestPartResult(i);
            const std::string message = result.message();
            caught = caught || (result.failed() && message.find(point) != std::string::npos &&
                                (message.find("[libs/") != std::string::npos ||
                                 message.find("done/merge_op_sweep_0001.yaml") != std::string::npos));
        }
        EXPECT_TRUE(caught) << "the sweep let the broken rewrite pass at its stop before call " << k;
    }
}

}  // namespace
}  // namespace qvt::test::merge_sweep
