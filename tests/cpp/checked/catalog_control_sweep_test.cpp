// The merge start's parent bootstrap resumed after a fault, a stop before or after, or a torn
// write at each of its mutating calls: one more run always finishes it, and a run after that
// changes nothing.

#include <gtest/gtest.h>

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

// One kind of fault per case, so that the four sweeps can run side by side.
class MergeStartSweep : public ::testing::TestWithParam<FaultKind> {};

TEST_P(MergeStartSweep, ResumesAtEveryMutatingCall) {
    qvt::test::TempDir tmp;
    const fs::path root = tmp.path() / "ws";
    // One completed catalog serves every case; each starts from it without a trace of the start.
    make_catalog_workspace(root);
    std::vector<std::string> undisturbed;
    const std::size_t total = qvt::test::sweep(
        {.prepare = [&] { reset_merge_start(root); },
         .configure = {},
         .run = [&](const filesystem::FileSystem& faults) { return merge_start(service(&faults), root).has_value(); },
         .kinds = {GetParam()}},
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
        qvt::test::sanitizer_sample);
    // Admission alone takes nine steps; the two parents three components and eight intents.
    EXPECT_GT(total, 60u);
    ASSERT_FALSE(undisturbed.empty());
    // Sources flushed before they move, destinations before origins, created directories at once.
    qvt::test::check_durability_order(undisturbed);
}

INSTANTIATE_TEST_SUITE_P(Faults, MergeStartSweep,
                         ::testing::Values(FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter,
                                           FaultKind::HalfWrite),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                                 case FaultKind::IoError: return std::string("IoError");
                                 case FaultKind::Crash: return std::string("StopBefore");
                                 case FaultKind::CrashAfter: return std::string("StopAfter");
                                 case FaultKind::HalfWrite: return std::string("HalfWrite");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace qvt::checked::control
