/*
 * Converts a MergeBaseline to a YAML mapping and back; each key is spelled out in both methods, so
 * a changed key must be changed in both.
 */
#include "merge_record/v1/baseline.hpp"

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

Value MergeBaseline::serialize() const {
    Value out = Value::mapping();
    out.add("lock_sha256", text_value(lock_sha256));
    out.add("manifest_sha256", text_value(manifest_sha256));
    put_present(out, "lock_yaml", lock_yaml);
    put_present(out, "manifest_yaml", manifest_yaml);
    put_present(out, "lock_commit_sha256", lock_commit_sha256);
    put_present(out, "manifest_commit_sha256", manifest_commit_sha256);
    put_present(out, "root_head", root_head);
    put_present(out, "root_branch", root_branch);
    // Put last, so the extra keys gathered by deserialize follow the known ones in the output.
    put_extra(out, extra);
    return out;
}

ReadResult<MergeBaseline> MergeBaseline::deserialize(const Value& value) {
    MergeBaseline baseline;
    // The entries refer to members of the local baseline, so read_struct fills it in place; when
    // the read fails, the partly filled object is dropped and the error alone is returned.
    const ValueField fields[] = {
        text("lock_sha256", baseline.lock_sha256),
        text("manifest_sha256", baseline.manifest_sha256),
        optional_text("lock_yaml", baseline.lock_yaml),
        optional_text("manifest_yaml", baseline.manifest_yaml),
        optional_text("lock_commit_sha256", baseline.lock_commit_sha256),
        optional_text("manifest_commit_sha256", baseline.manifest_commit_sha256),
        optional_text("root_head", baseline.root_head),
        optional_text("root_branch", baseline.root_branch),
    };
    if (auto status = yaml::read_struct(value, "struct MergeBaseline", fields, &baseline.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return baseline;
}

}  // namespace qvt::merge_record::v1
