#pragma once

// Hand-built manifests for the framework tests: members from the source "src_x" unless a test
// names another, in the workspace "ws_a".

#include <string>
#include <utility>
#include <vector>

#include "records/manifest.hpp"

namespace qvt::commands::framework::test_support {

inline records::ManifestMember member(std::string id, std::string path, bool active = true,
                                      std::string source = "src_x") {
    records::ManifestMember m;
    m.id = std::move(id);
    m.path = std::move(path);
    m.source_id = std::move(source);
    m.active = active;
    return m;
}

inline records::ManifestArtifact manifest_of(std::vector<records::ManifestMember> members) {
    records::ManifestArtifact manifest;
    manifest.schema = "qvt.workspace/v0";
    manifest.workspace.id = "ws_a";
    manifest.members = std::move(members);
    return manifest;
}

}  // namespace qvt::commands::framework::test_support
