// The merge start's parent bootstrap resumed after a fault, a stop before or after, or a torn
// write at each of its mutating calls: one more run always finishes it, and a run after that
// changes nothing.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "catalog_control_support.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked::control {
namespace {

using namespace test_support;
using provider::test_support::snapshot;
using qvt::test::FaultKind;
using qvt::test::FaultPoint;

bool reserved_name(const std::string& name) {
    return name == "locks/" || name == "catalog-final/" || name == "merge/" || name == "stash/" ||
           (name.starts_with("qvt-bootstrap-") && name.ends_with("-staging-v1/"));
}

// One kind of fault and one part of its sweep per case, so that the parts can run side by side.
class MergeStartSweep : public ::testing::TestWithParam<std::tuple<FaultKind, qvt::test::SweepPart>> {};

TEST_P(MergeStartSweep, ResumesAtEveryMutatingCall) {
    if (qvt::test::sample_runs_in_first_part(std::get<1>(GetParam()))) GTEST_SKIP() << qvt::test::sample_in_first_part;
    qvt::test::TempDir tmp;
    const fs::path root = tmp.path() / "ws";
    // One completed catalog serves every case; each starts from it without a trace of the start.
    make_catalog_workspace(root);
    std::vector<std::string> undisturbed;
    const std::size_t total = qvt::test::sweep(
        {.prepare = [&] { reset_merge_start(root); },
         .configure = {},
         .run = [&](const filesystem::FileSystem& faults) { return merge_start(service(&faults), root).has_value(); },
         .kinds = {std::get<0>(GetParam())}},
        {.after_fault =
             [&](const FaultPoint& point) {
                 if (undisturbed.empty()) undisturbed = point.undisturbed;
                 for (const auto& name : entries(root / ".qvt")) EXPECT_TRUE(reserved_name(name)) << name;
                 // Inside a component: the next component, its staging, or its ownership marker
                 // until the marker is retired.
                 for (const auto* parent : {".qvt/merge", ".qvt/stash", ".qvt/stash/bundles"}) {
                     if (!fs::is_directory(root / parent)) continue;
                     for (const auto& name : entries(root / parent)) {
                         EXPECT_TRUE(name == "bundles/" || name == "qvt-bootstrap-owner-v1" || reserved_name(name))
                             << parent << "/" << name;
                     }
                 }
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 expect_finished(root, 8, 3);
                 expect_quiet_merge_start(root);
             }},
        qvt::test::sampled_part(std::get<1>(GetParam())));
    // Admission alone takes nine steps; the two parents three components and eight intents.
    EXPECT_GT(total, 60u);
    ASSERT_FALSE(undisturbed.empty());
    // Sources flushed before they move, destinations before origins, created directories at once.
    qvt::test::check_durability_order(undisturbed);
}

std::string fault_kind_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::IoError: return "IoError";
        case FaultKind::Crash: return "StopBefore";
        case FaultKind::CrashAfter: return "StopAfter";
        case FaultKind::HalfWrite: return "HalfWrite";
        case FaultKind::NoSpace: return "NoSpace";
        case FaultKind::ReadOnly: return "ReadOnly";
    }
    return "Unknown";
}

// A torn write can happen only at the few writes: its sweep is short and stays whole.
INSTANTIATE_TEST_SUITE_P(Faults, MergeStartSweep,
                         ::testing::Combine(::testing::Values(FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter),
                                            ::testing::ValuesIn(qvt::test::sweep_parts(3))),
                         [](const auto& param_info) {
                             return fault_kind_name(std::get<0>(param_info.param)) + "_" +
                                    qvt::test::part_name(std::get<1>(param_info.param));
                         });
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeStartSweep,
                         ::testing::Combine(::testing::Values(FaultKind::HalfWrite),
                                            ::testing::ValuesIn(qvt::test::sweep_parts(1))),
                         [](const auto& param_info) { return fault_kind_name(std::get<0>(param_info.param)); });

}  // namespace
}  // namespace qvt::checked::control
