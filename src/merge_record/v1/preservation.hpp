#pragma once

// The preservation evidence of one owner: which backup reference, commit and stash hold its
// preserved work. The first four keys are always written (null when absent), the last two only
// when present.

#include <optional>
#include <string>

#include "yaml/value_reader.hpp"

namespace qvt::merge_record::v1 {

struct PreservationEvidence {
    std::optional<std::string> backup_ref;
    std::optional<std::string> backup_commit;
    std::optional<std::string> stash_id;
    std::optional<std::string> stash_object_id;
    std::optional<std::string> noop_commit;
    std::optional<std::string> reset_commit;

    [[nodiscard]] yaml::Value serialize() const;
    // Null reads as a row with every field absent.
    [[nodiscard]] static yaml::ReadResult<PreservationEvidence> deserialize(const yaml::Value& value);
    friend bool operator==(const PreservationEvidence&, const PreservationEvidence&) = default;
};

}  // namespace qvt::merge_record::v1
