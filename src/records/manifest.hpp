#pragma once

// The manifest `qvt.conf/qvt.yml`: the workspace's identity and its member repositories.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/source_kind.hpp"
#include "model/error.hpp"

namespace qvt::records {

inline constexpr std::string_view manifest_schema_v0 = "qvt.workspace/v0";

// The three comment lines in front of the manifest's YAML.
inline constexpr std::string_view manifest_header =
    "# Machine-managed by qvt. Hand edits to qvt.conf/ are detected and refused.\n"
    "# Structural changes: `qvt repo <add|clone|create|detach|attach|sync>`.\n"
    "# Already edited? Revert it, or `qvt init --update --force` to accept this state.\n";

struct WorkspaceHeader {
    std::string id;
    friend bool operator==(const WorkspaceHeader&, const WorkspaceHeader&) = default;
};

struct DesiredRefArtifact {
    std::optional<std::string> branch;
    std::optional<std::string> commit;
    std::optional<std::string> git_tag;
    std::optional<bool> local_only;
    friend bool operator==(const DesiredRefArtifact&, const DesiredRefArtifact&) = default;
};

struct RemoteArtifact {
    std::string name;
    std::string url;
    bool fetch = false;
    bool push = false;
    friend bool operator==(const RemoteArtifact&, const RemoteArtifact&) = default;
};

struct ManifestMember {
    bool private_ = false;  // YAML key `private`; written only when true, as the first key
    std::string id;
    std::string path;
    ArtifactSourceKind type = ArtifactSourceKind::Git;
    std::string source_id;
    bool active = false;
    std::optional<DesiredRefArtifact> desired;
    std::vector<RemoteArtifact> remotes;
    friend bool operator==(const ManifestMember&, const ManifestMember&) = default;
};

struct ManifestArtifact {
    std::string schema;
    WorkspaceHeader workspace;
    std::vector<ManifestMember> members;

    // The rules in their fixed order; the first failure.
    [[nodiscard]] model::Result<void> validate() const;
    // Parse ("failed to parse artifact YAML: {}", ManifestInvalid), then validate.
    [[nodiscard]] static model::Result<ManifestArtifact> from_yaml(std::string_view text);
    // Validate, then the comment header followed by the YAML.
    [[nodiscard]] model::Result<std::string> to_yaml() const;

    friend bool operator==(const ManifestArtifact&, const ManifestArtifact&) = default;
};

}  // namespace qvt::records
