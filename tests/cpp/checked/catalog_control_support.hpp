#pragma once

// A workspace whose checked catalog is complete, and the merge start's parent bootstrap run on
// it under the workspace lease, with the layout checks its tests share.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "catalog_owner_support.hpp"
#include "checked/catalog/admission.hpp"
#include "checked/catalog/slots.hpp"
#include "checked/control/merge_start.hpp"
#include "support/fixed_uuid_fs.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked::control::test_support {

namespace fs = std::filesystem;
using provider::test_support::backend;
using provider::test_support::entries;

inline constexpr std::string_view workspace_id = "ws_catalog-control";

inline Digest32 merge_start_digest() {
    return action_digest(CheckedManagedActionV1::for_merge_start(workspace_id).value().request);
}

inline fs::path catalog_final(const fs::path& root) { return root / ".qvt" / "catalog-final"; }
inline fs::path action_directory(const fs::path& root) {
    return catalog_final(root) / catalog::action_row_name(merge_start_digest());
}

// Over the native service, or over a sweep's fault service; identities with a fixed UUID.
inline filesystem::FileSystemPtr service(const filesystem::FileSystem* inner = nullptr) {
    return inner != nullptr ? qvt::test::FixedUuidFileSystem::over(*inner) : qvt::test::FixedUuidFileSystem::create();
}

inline model::Result<void> merge_start(const filesystem::FileSystemPtr& fs, const fs::path& root,
                                       std::string_view id = workspace_id) {
    const auto lock = QVT_TRY(
        runtime::WorkspaceMutatorLock::acquire_in(fs, std::make_shared<git::GitRepositoryLocator>(backend()), root));
    const MergeStartMutationLeaseV1 lease(provider::CatalogLeaseTargetWitnessV1{&lock.lease(), backend()});
    return bootstrap_merge_start_parents(id, lease);
}

// A workspace with a completed catalog and nothing of a merge start yet.
inline void make_catalog_workspace(const fs::path& root) {
    provider::test_support::make_workspace(root);
    auto owner = provider::test_support::bootstrap(service(), root);
    ASSERT_TRUE(owner.has_value());
}

// Back to a completed catalog without any trace of a merge start, keeping the catalog itself.
inline void reset_merge_start(const fs::path& root) {
    fs::remove_all(root / ".qvt" / "merge");
    fs::remove_all(root / ".qvt" / "stash");
    for (const auto& entry : fs::directory_iterator(catalog_final(root))) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("action-")) fs::remove_all(entry.path());
    }
}

inline std::string hex_digest() { return catalog::action_digest_hex(merge_start_digest()); }

// The finished state: both parents empty, the idle record active, no staging or scratch anywhere,
// and the action directory holding its reservation, the retired intents of `generations`
// generations and the retired markers of `components` components.
inline void expect_finished(const fs::path& root, std::size_t generations, std::size_t components) {
    ASSERT_TRUE(fs::is_directory(root / ".qvt" / "merge"));
    ASSERT_TRUE(fs::is_directory(root / ".qvt" / "stash" / "bundles"));
    EXPECT_TRUE(fs::is_empty(root / ".qvt" / "merge"));
    EXPECT_TRUE(fs::is_empty(root / ".qvt" / "stash" / "bundles"));
    EXPECT_EQ(entries(root / ".qvt" / "stash"), (std::set<std::string>{"bundles/"}));
    EXPECT_EQ(entries(root / ".qvt"), (std::set<std::string>{"catalog-final/", "locks/", "merge/", "stash/"}));
    const auto idle = catalog::ActionDirectoryAdmissionV1::idle().encode_canonical();
    EXPECT_EQ(qvt::test::read_file(catalog_final(root) / "action-admission-active-v1"),
              std::string(idle.begin(), idle.end()));
    std::set<std::string> final_entries = entries(catalog_final(root));
    EXPECT_FALSE(final_entries.contains("action-admission-scratch-v1"));
    EXPECT_FALSE(final_entries.contains("action-admission-staging-v1/"));

    const std::string prefix = "action-" + hex_digest() + "-";
    std::set<std::string> expected{prefix + "reservation-v1"};
    for (std::size_t g = 0; g < generations; ++g) {
        expected.insert(prefix + "bootstrap-intent-retired-" + (g < 10 ? "0" : "") + std::to_string(g) + "-v1");
    }
    for (std::size_t c = 0; c < components; ++c) {
        expected.insert(prefix + "retired-bootstrap-marker-0" + std::to_string(c) + "-v1");
    }
    EXPECT_EQ(entries(action_directory(root)), expected);
}

// A further start over a finished one leaves `.qvt` byte-identical: it only locks and flushes.
inline void expect_quiet_merge_start(const fs::path& root) {
    const auto before = provider::test_support::snapshot(root / ".qvt");
    const auto faults = qvt::test::FaultFileSystem::create();
    ASSERT_TRUE(merge_start(service(faults.get()), root));
    EXPECT_EQ(provider::test_support::snapshot(root / ".qvt"), before);
    provider::test_support::expect_no_catalog_mutation(faults->mutations());
}

}  // namespace qvt::checked::control::test_support
