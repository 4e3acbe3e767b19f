#pragma once

// The merge command through its front door over a fault filesystem and a counting Git backend, at
// a fixed clock and with fixed identifiers, so that two runs of one scenario (an undisturbed one and
// one a fault cut short, then finished) can be compared byte for byte; and where its record lies.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/merge/dispatch.hpp"
#include "filesystem/native.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/archive/decode.hpp"
#include "support/fixed_ids.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::test {

// What the fixed identifiers mint for a merge.
inline constexpr const char* fixed_merge_id = "merge_fixed_0042";
inline std::int64_t fixed_merge_clock_ms() { return 1700000000123; }

// What the merge command is requested as, on every run of a fixed merge.
inline constexpr const char* fixed_merge_request_id = "fixed";
inline constexpr const char* fixed_merge_operation_id = "op_fixed";

// `op` on the feature-branch merge of `root`, with or without `preserve`, over the services given.
inline model::Result<protocol::MergeResponse> fixed_merge_with(git::OperationServices services,
                                                               const std::filesystem::path& root, protocol::MergeOp op,
                                                               bool preserve = false) {
    services.now_ms = &fixed_merge_clock_ms;
    services.ids_for = &fixed_ids;
    protocol::MergeRequest request = feature_merge_request(root, op, fixed_merge_request_id);
    if (preserve) {
        request.preserve = true;
    }
    return commands::merge::handle_merge_with_events(services, root, request, fixed_merge_operation_id);
}

// The same over `fs`, whose Git mutations count on `schedule`.
inline model::Result<protocol::MergeResponse> fixed_merge_over(filesystem::FileSystemPtr fs,
                                                               const FaultFileSystem& schedule,
                                                               const std::filesystem::path& root, protocol::MergeOp op,
                                                               bool preserve = false) {
    return fixed_merge_with(counted_services(std::move(fs), schedule), root, op, preserve);
}

// `op` on the feature-branch merge of `root`, with or without `preserve`.
inline model::Result<protocol::MergeResponse> fixed_merge(const std::shared_ptr<FaultFileSystem>& fs,
                                                          const std::filesystem::path& root, protocol::MergeOp op,
                                                          bool preserve = false) {
    return fixed_merge_over(fs, *fs, root, op, preserve);
}

// The open record as the production store reads it, if one is open.
inline std::optional<merge_record::v1::MergeOperationRecordV1> fixed_open_record(const std::filesystem::path& root) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, fixed_merge_id);
    if (!loaded) {
        return std::nullopt;
    }
    return loaded->record;
}

// A file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path fixed_open_path(const std::filesystem::path& root) {
    return root / ".qvt" / "merge" / (std::string(fixed_merge_id) + ".yaml");
}

inline std::filesystem::path fixed_archived_path(const std::filesystem::path& root) {
    return root / ".qvt" / "merge" / "done" / (std::string(fixed_merge_id) + ".yaml");
}

// The stash bundle a preserving abort of the fixed merge writes.
inline std::filesystem::path fixed_preservation_bundle_path(const std::filesystem::path& root) {
    return root / ".qvt" / "stash" / "bundles" / ("stash_" + std::string(fixed_merge_id) + ".yaml");
}

// That a merge cut short and then finished ended where the undisturbed run of it ended: the same
// workspace, no open record, and an archived record with `outcome` equal byte for byte to the
// undisturbed run's `archive`.
inline void expect_fixed_end(const std::filesystem::path& root, const WorkspaceSnapshot& undisturbed,
                             const std::string& archive, merge_record::archive::ArchivedOutcome outcome) {
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    EXPECT_EQ(now, undisturbed) << describe_differences(undisturbed, now);
    EXPECT_FALSE(fixed_open_record(root));
    const std::optional<std::string> archived = file_text(fixed_archived_path(root));
    ASSERT_TRUE(archived) << "no archived record";
    auto checked = merge_record::archive::check_archived(*archived, fixed_merge_id);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(checked->projection.outcome, outcome);
    EXPECT_EQ(*archived, archive);
}

}  // namespace qvt::test
