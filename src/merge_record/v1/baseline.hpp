#pragma once

// The workspace configuration a merge started from, frozen when the plan is: the exact lock and
// manifest texts with their digests, and the root's checkout. The texts are kept byte for byte,
// since the digests are checked against them.

#include <optional>
#include <string>

#include "yaml/value_reader.hpp"

namespace qvt::merge_record::v1 {

struct MergeBaseline {
    std::string lock_sha256;
    std::string manifest_sha256;
    std::optional<std::string> lock_yaml;
    std::optional<std::string> manifest_yaml;
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;
    std::optional<std::string> root_head;    // none while the root's HEAD is unborn
    std::optional<std::string> root_branch;  // none while the root's HEAD is detached
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<MergeBaseline> deserialize(const yaml::Value& value);
    friend bool operator==(const MergeBaseline&, const MergeBaseline&) = default;
};

}  // namespace qvt::merge_record::v1
