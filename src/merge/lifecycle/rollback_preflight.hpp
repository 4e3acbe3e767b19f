#pragma once

// Whether everything an abort will touch is in a state its rollback can represent exactly, asked
// once before the merge enters rollback: the operation baseline intact, no operation drift in the
// way, every selected participant exactly before or exactly after its own rollback (or never
// changed), and the root's manifest and lock plain regular files. Only reads.
//
// The rollback of a publication (evidence commit, candidate files, the root's metadata written by
// it) is not part of this build: a record that carries one is refused as unsupported.

#include <filesystem>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::lifecycle::rollback {

namespace v1 = merge_record::v1;

// What the rollback lane reads the live workspace with.
struct RollbackServices {
    const git::GitRepository* git = nullptr;
    const filesystem::FileSystem* fs = nullptr;

    // A participant's recorded path turned safely into its repository path under the root.
    [[nodiscard]] model::Result<std::filesystem::path> participant_path(
        const std::filesystem::path& root, std::string_view target, const v1::MergeParticipantRecord& participant) const;
};

// "unsupported" refusals of the publication's share of a rollback.
[[nodiscard]] model::ModelError publication_rollback_unsupported();

[[nodiscard]] model::Result<void> validate_v1_baseline(const v1::MergeOperationRecordV1& record);

// The live manifest and lock of the selected root equal the operation baseline's bytes.
[[nodiscard]] model::Result<bool> selected_root_metadata_at_baseline(const RollbackServices& services,
                                                                     const std::filesystem::path& root,
                                                                     const v1::MergeOperationRecordV1& record);

[[nodiscard]] model::Result<void> preflight_v1_rollback(const RollbackServices& services,
                                                        const std::filesystem::path& root,
                                                        const v1::MergeOperationRecordV1& record);

}  // namespace qvt::merge::lifecycle::rollback
