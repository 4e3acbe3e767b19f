/*
 * Converts a pending merge action and the commit data it may carry to YAML values and back. An
 * action can hold a commit spec, and a spec holds two signatures; each level is written and read
 * by its own pair. All three levels keep unknown keys in their own extra, so such a key returns to
 * the mapping it came from. An error at any level makes the outermost read fail.
 */
#include "merge_record/v1/pending_action.hpp"

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

Value PendingGitSignature::serialize() const {
    Value out = Value::mapping();
    out.add("name", text_value(name));
    out.add("email", text_value(email));
    out.add("time_seconds", integer_value(time_seconds));
    out.add("timezone_offset_minutes", integer_value(timezone_offset_minutes));
    put_extra(out, extra);
    return out;
}

ReadResult<PendingGitSignature> PendingGitSignature::deserialize(const Value& value) {
    PendingGitSignature signature;
    // The two numbers have no shared helper and use small readers of their own. The time is read
    // as 64 bits and the offset as 32 bits, so a change of either member's type has to be matched
    // by its reader here.
    const ValueField fields[] = {
        text("name", signature.name),
        text("email", signature.email),
        {"time_seconds", true, [&](const Value& v) { return store(yaml::read_i64(v), signature.time_seconds); }},
        {"timezone_offset_minutes", true,
         [&](const Value& v) { return store(yaml::read_i32(v), signature.timezone_offset_minutes); }},
    };
    if (auto status = yaml::read_struct(value, "struct PendingGitSignature", fields, &signature.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return signature;
}

// Author and committer are both written in full, even when they are equal.
Value PendingCommitSpec::serialize() const {
    Value out = Value::mapping();
    out.add("tree_oid", text_value(tree_oid));
    out.add("author", author.serialize());
    out.add("committer", committer.serialize());
    put_extra(out, extra);
    return out;
}

// Both signatures are read as complete records, and neither is filled in from the other.
ReadResult<PendingCommitSpec> PendingCommitSpec::deserialize(const Value& value) {
    PendingCommitSpec spec;
    const ValueField fields[] = {
        text("tree_oid", spec.tree_oid),
        record("author", spec.author),
        record("committer", spec.committer),
    };
    if (auto status = yaml::read_struct(value, "struct PendingCommitSpec", fields, &spec.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return spec;
}

Value PendingMergeAction::serialize() const {
    Value out = Value::mapping();
    out.add("kind", write_enum(kind));
    out.add("target_branch", text_value(target_branch));
    out.add("before_commit", text_value(before_commit));
    out.add("source_commit", text_value(source_commit));
    out.add("commit_message", text_value(commit_message));
    // An absent value here gets no key at all, unlike in the journal entries, where it is written
    // as null. The same goes for the commit spec.
    if (expected_result) {
        out.add("expected_result", write_enum(*expected_result));
    }
    if (commit_spec) {
        out.add("commit_spec", commit_spec->serialize());
    }
    put_extra(out, extra);
    return out;
}

ReadResult<PendingMergeAction> PendingMergeAction::deserialize(const Value& value) {
    PendingMergeAction action;
    const ValueField fields[] = {
        enumeration("kind", action.kind),
        text("target_branch", action.target_branch),
        text("before_commit", action.before_commit),
        text("source_commit", action.source_commit),
        text("commit_message", action.commit_message),
        optional_enumeration("expected_result", action.expected_result),
        optional_record("commit_spec", action.commit_spec),
    };
    // A key that matches none of the seven descriptors goes into action.extra, and put_extra
    // writes it after the known ones.
    if (auto status = yaml::read_struct(value, "struct PendingMergeAction", fields, &action.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return action;
}

}  // namespace qvt::merge_record::v1
