#pragma once

// One commit of a workspace history as the commit log carries it: the repository it belongs to,
// its id and parents, both signatures and the message exactly as Git stores them. Nothing is
// decoded here: grouping by trailers and the filters look at the raw bytes, and only the output
// projection repairs text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/source_kind.hpp"

namespace qvt::commit_log {

inline constexpr std::string_view root_target_id = "@root";

struct CommitLogTarget {
    std::string id;    // member id, or "@root"
    std::string path;  // member path, or "."
    records::ArtifactSourceKind kind = records::ArtifactSourceKind::Git;
    friend bool operator==(const CommitLogTarget&, const CommitLogTarget&) = default;
};

struct CommitLogIdentity {
    std::string name;   // bytes as stored
    std::string email;  // bytes as stored
    std::int64_t time = 0;
    std::int32_t offset = 0;  // minutes east of UTC
    friend bool operator==(const CommitLogIdentity&, const CommitLogIdentity&) = default;
};

struct CommitLogEntry {
    CommitLogTarget target;
    std::string commit;  // lowercase hexadecimal
    std::vector<std::string> parents;
    CommitLogIdentity author;
    CommitLogIdentity committer;
    std::string message;  // raw bytes
    std::optional<std::string> encoding;
    friend bool operator==(const CommitLogEntry&, const CommitLogEntry&) = default;
};

// The value of the first "encoding " header line, if any.
[[nodiscard]] std::optional<std::string> header_encoding(std::string_view raw_header);

}  // namespace qvt::commit_log
