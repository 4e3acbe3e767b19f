#pragma once

// The physical integration step in flight for one participant, with the exact commit it
// creates. Each of the three records keeps the keys it does not know and writes them back after
// its own, in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>

#include "merge_record/v1/enums.hpp"

namespace qvt::merge_record::v1 {

struct PendingGitSignature {
    std::string name;
    std::string email;
    std::int64_t time_seconds = 0;             // seconds since the UNIX epoch, as Git stores it
    std::int32_t timezone_offset_minutes = 0;  // +0200 is 120
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PendingGitSignature> deserialize(const yaml::Value& value);
    friend bool operator==(const PendingGitSignature&, const PendingGitSignature&) = default;
};

struct PendingCommitSpec {
    std::string tree_oid;
    PendingGitSignature author;
    PendingGitSignature committer;
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PendingCommitSpec> deserialize(const yaml::Value& value);
    friend bool operator==(const PendingCommitSpec&, const PendingCommitSpec&) = default;
};

struct PendingMergeAction {
    PendingMergeActionKind kind = PendingMergeActionKind::VerifyUpToDate;
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;
    std::optional<PendingMergeExpectedResult> expected_result;  // left out when absent
    std::optional<PendingCommitSpec> commit_spec;               // left out when absent
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PendingMergeAction> deserialize(const yaml::Value& value);
    friend bool operator==(const PendingMergeAction&, const PendingMergeAction&) = default;
};

}  // namespace qvt::merge_record::v1
