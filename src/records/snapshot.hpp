#pragma once

// Named snapshots in `qvt.conf/snapshots`, and the creator record that commit markers share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/lock.hpp"
#include "model/error.hpp"

namespace qvt::records {

inline constexpr std::string_view snapshot_schema_v0 = "qvt.snapshot/v0";

struct CreatedByArtifact {
    std::string actor_id;
    friend bool operator==(const CreatedByArtifact&, const CreatedByArtifact&) = default;
};

struct SnapshotArtifact {
    std::string schema;
    std::string workspace_id;
    std::string snapshot_id;
    std::string created_at;
    CreatedByArtifact created_by;
    std::vector<std::string> selected_members;
    ResolvedMembers members;

    [[nodiscard]] model::Result<void> validate_for_read() const;

    friend bool operator==(const SnapshotArtifact&, const SnapshotArtifact&) = default;
};

// The member check of snapshots and commit markers (markers pass no selected members).
[[nodiscard]] model::Result<void> validate_member_record(std::string_view created_at, const CreatedByArtifact& created_by,
                                                         const std::vector<std::string>& selected_members,
                                                         const ResolvedMembers& members);

}  // namespace qvt::records
