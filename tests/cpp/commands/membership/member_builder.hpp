#pragma once

// A hand-built manifest row whose source id follows its member id ("mem_a" comes from "src_a").

#include <string>
#include <utility>

#include "records/manifest.hpp"

namespace qvt::commands::membership::test_support {

inline records::ManifestMember member(std::string id, std::string path, bool active,
                                      records::ArtifactSourceKind type = records::ArtifactSourceKind::Git) {
    records::ManifestMember m;
    m.id = std::move(id);
    m.path = std::move(path);
    m.type = type;
    m.source_id = "src_" + m.id.substr(4);
    m.active = active;
    return m;
}

}  // namespace qvt::commands::membership::test_support
