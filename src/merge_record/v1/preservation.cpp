/*
 * Turns one row of preservation evidence into a YAML mapping and reads it back through a table
 * that binds each key to a member of the row.
 */
#include "merge_record/v1/preservation.hpp"

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

// A default row writes four keys, each null; with only noop_commit set it writes five.
Value PreservationEvidence::serialize() const {
    Value out = Value::mapping();
    out.add("backup_ref", text_or_null(backup_ref));
    out.add("backup_commit", text_or_null(backup_commit));
    out.add("stash_id", text_or_null(stash_id));
    out.add("stash_object_id", text_or_null(stash_object_id));
    put_present(out, "noop_commit", noop_commit);
    put_present(out, "reset_commit", reset_commit);
    return out;
}

ReadResult<PreservationEvidence> PreservationEvidence::deserialize(const Value& value) {
    PreservationEvidence row;
    const ValueField fields[] = {
        optional_text("backup_ref", row.backup_ref),       optional_text("backup_commit", row.backup_commit),
        optional_text("stash_id", row.stash_id),           optional_text("stash_object_id", row.stash_object_id),
        optional_text("noop_commit", row.noop_commit),     optional_text("reset_commit", row.reset_commit),
    };
    // The null last argument fits a row with no extra member: unknown keys have nowhere to be
    // kept.
    if (auto status = yaml::read_struct(value, "struct PreservationEvidence", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return row;
}

}  // namespace qvt::merge_record::v1
