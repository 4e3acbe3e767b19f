#pragma once

// The lock `qvt.conf/qvt.lock.yml` and the resolved member row that snapshots and commit
// markers share.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/source_kind.hpp"
#include "model/error.hpp"
#include "yaml/node.hpp"

namespace qvt::records {

inline constexpr std::string_view lock_schema_v0 = "qvt.lock/v0";

struct ResolvedMemberArtifact {
    std::string path;
    std::optional<std::string> source_id;
    ArtifactSourceKind source_kind = ArtifactSourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<bool> detached;
    std::optional<std::string> upstream;
    std::optional<bool> dirty;
    std::optional<bool> materialized;

    [[nodiscard]] model::Result<void> validate(bool require_source_id) const;
    // The row as an ordered YAML mapping with the keys, order and omissions of the text form.
    [[nodiscard]] yaml::Node to_yaml_value() const;

    friend bool operator==(const ResolvedMemberArtifact&, const ResolvedMemberArtifact&) = default;
};

// Member identifier to row; std::string's ordering is the byte order the files are written in.
using ResolvedMembers = std::map<std::string, ResolvedMemberArtifact>;

struct LockArtifact {
    std::string schema;
    std::string workspace_id;
    std::string manifest_schema;
    ResolvedMembers members;

    [[nodiscard]] model::Result<void> validate() const;
    [[nodiscard]] static model::Result<LockArtifact> from_yaml(std::string_view text);

    friend bool operator==(const LockArtifact&, const LockArtifact&) = default;
};

}  // namespace qvt::records
