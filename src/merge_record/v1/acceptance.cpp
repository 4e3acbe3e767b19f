/*
 * Turns the accepted-workspace part of a v1 record into YAML values and back, with a matching
 * writer and reader for each type. AcceptedWorkspaceV1 is the outermost and calls down into the
 * metadata base, lock, member audit and root. Readers fill a local object through a table of field
 * readers and return an error in its place when reading fails. Variants become mappings with a
 * tag, and the tag's position in a kind table links the two directions. Whether a digest fits the
 * text beside it is not checked here.
 */
#include "merge_record/v1/acceptance.hpp"

#include <array>

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

namespace {

// Position is the contract in these three tables: serialize() picks the word by index and
// deserialize() compares the variant number with the same index. Moving "absent" to the front, for
// instance, would make a Selected entry be written as "absent".
constexpr std::array<std::string_view, 3> member_kinds{"selected", "unselected_present", "absent"};
constexpr std::array<std::string_view, 3> root_base_kinds{"born_attached", "born_detached", "unborn_attached"};
constexpr std::array<std::string_view, 2> source_kinds{"operation_baseline", "selected_root_result"};

// The returned field keeps a reference to out and writes through it when the row is read, so the
// target must outlive the field table.
ValueField source_kind_field(records::ArtifactSourceKind& out) {
    return {"source_kind", true, [&out](const Value& v) -> ReadStatus {
                auto index = yaml::read_name(v, records::artifact_source_kind_words);
                if (!index) {
                    return std::unexpected(std::move(index).error());
                }
                // The dereference needs source_kind_from_word to know each word in
                // artifact_source_kind_words; a word added to that list alone would leave it empty
                // here.
                out = *records::source_kind_from_word(records::artifact_source_kind_words[*index]);
                return {};
            }};
}

}  // namespace

// The exact text travels beside its digest. Nothing is computed here, so whoever fills the object
// must keep the two in step.
Value AcceptedLockV1::serialize() const {
    Value out = Value::mapping();
    out.add("exact_yaml", text_value(exact_yaml));
    out.add("sha256", text_value(sha256));
    return out;
}

ReadResult<AcceptedLockV1> AcceptedLockV1::deserialize(const Value& value) {
    AcceptedLockV1 lock;
    const ValueField fields[] = {text("exact_yaml", lock.exact_yaml), text("sha256", lock.sha256)};
    if (auto status = yaml::read_struct(value, "struct AcceptedLockV1", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return lock;
}

// All nine named keys are added whether or not their values are set; an absent optional becomes
// null instead of dropping its key.
Value AcceptedLockMemberV1::serialize() const {
    Value out = Value::mapping();
    out.add("path", text_value(path));
    out.add("source_id", text_value(source_id));
    out.add("source_kind", Value::of_string(std::string(records::source_kind_word(source_kind))));
    out.add("commit", text_or_null(commit));
    out.add("branch", text_or_null(branch));
    out.add("detached", boolean_or_null(detached));
    out.add("upstream", text_or_null(upstream));
    out.add("dirty", boolean_or_null(dirty));
    out.add("materialized", boolean_or_null(materialized));
    // Keys the reader did not know are put back after the named ones, so reading a row and writing
    // it again does not lose them.
    put_extra(out, extra_fields);
    return out;
}

ReadResult<AcceptedLockMemberV1> AcceptedLockMemberV1::deserialize(const Value& value) {
    AcceptedLockMemberV1 row;
    const ValueField fields[] = {
        text("path", row.path),
        text("source_id", row.source_id),
        source_kind_field(row.source_kind),
        optional_text("commit", row.commit),
        optional_text("branch", row.branch),
        optional_boolean("detached", row.detached),
        optional_text("upstream", row.upstream),
        optional_boolean("dirty", row.dirty),
        optional_boolean("materialized", row.materialized),
    };
    // Unknown keys are kept in extra_fields here, whereas the other types in this file pass
    // nullptr and have no place to hold them.
    if (auto status = yaml::read_struct(value, "struct AcceptedLockMemberV1", fields, &row.extra_fields, false);
        !status) {
        return std::unexpected(std::move(status).error());
    }
    return row;
}

Value AcceptedIntegrationRefV1::serialize() const {
    Value out = Value::mapping();
    out.add("branch", text_value(branch));
    out.add("before_commit", text_value(before_commit));
    out.add("resulting_commit", text_value(resulting_commit));
    return out;
}

// The branch and both commits use the plain text reader, not the optional one, so an integration
// cannot be read without its before and resulting commits.
ReadResult<AcceptedIntegrationRefV1> AcceptedIntegrationRefV1::deserialize(const Value& value) {
    AcceptedIntegrationRefV1 ref;
    const ValueField fields[] = {text("branch", ref.branch), text("before_commit", ref.before_commit),
                                 text("resulting_commit", ref.resulting_commit)};
    if (auto status = yaml::read_struct(value, "struct AcceptedIntegrationRefV1", fields, nullptr, false); !status) {
        return std::unexpected(std::move(status).error());
    }
    return ref;
}

// This commit and the integration's resulting commit are separate fields, and nothing in this file
// compares them.
Value AcceptedAttachedCheckoutV1::serialize() const {
    Value out = Value::mapping();
    out.add("branch", text_value(branch));
    out.add("commit", text_value(commit));
    return out;
}

ReadResult<AcceptedAttachedCheckoutV1> AcceptedAttachedCheckoutV1::deserialize(const Value& value) {
    AcceptedAttachedCheckoutV1 checkout;
    const ValueField fields[] = {text("branch", checkout.branch), text("commit", checkout.commit)};
    if (auto status = yaml::read_struct(value, "struct AcceptedAttachedCheckoutV1", fields, nullptr, false);
        !status) {
        return std::unexpected(std::move(status).error());
    }
    return checkout;
}

// Writes the one alternative that is held, starting from its tag. The last return takes whatever
// is neither Selected nor UnselectedPresent, so a new alternative without its own branch would
// come out as "absent".
Value MemberAcceptanceV1::serialize() const {
    if (const auto* selected = std::get_if<Selected>(&value)) {
        Value out = tagged_mapping(member_kinds[0]);
        out.add("integration", selected->integration.serialize());
        out.add("final_checkout", selected->final_checkout.serialize());
        out.add("lock_member", selected->lock_member.serialize());
        return out;
    }
    if (const auto* present = std::get_if<UnselectedPresent>(&value)) {
        Value out = tagged_mapping(member_kinds[1]);
        out.add("lock_member", present->lock_member.serialize());
        return out;
    }
    return tagged_mapping(member_kinds[2]);
}

ReadResult<MemberAcceptanceV1> MemberAcceptanceV1::deserialize(const Value& value) {
    // The tag is resolved first because it decides which field table the remaining entries are
    // read with.
    auto content = yaml::read_tagged_union(value, "internally tagged enum MemberAcceptanceV1", member_kinds);
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    if (content->variant == 0) {
        Selected selected;
        const ValueField fields[] = {record("integration", selected.integration),
                                     record("final_checkout", selected.final_checkout),
                                     record("lock_member", selected.lock_member)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return MemberAcceptanceV1{std::move(selected)};
    }
    if (content->variant == 1) {
        UnselectedPresent present;
        const ValueField fields[] = {record("lock_member", present.lock_member)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return MemberAcceptanceV1{std::move(present)};
    }
    // The index left over is 2, "absent". Its entries are not read, so keys beside the tag go
    // unexamined here.
    return MemberAcceptanceV1{Absent{}};
}

// The member id becomes the key and is not repeated by the entry's own fields. An empty audit
// gives an empty mapping.
Value serialize_member_audit(const MemberAudit& audit) {
    Value out = Value::mapping();
    for (const auto& [member_id, entry] : audit) {
        out.add(member_id, entry.serialize());
    }
    return out;
}

ReadResult<MemberAudit> deserialize_member_audit(const Value& value) {
    MemberAudit audit;
    // The keys are member ids, not fixed names, so a callback reads entry by entry instead of a
    // field table. An entry that cannot be read hands its error back through the callback.
    auto status = yaml::read_string_entries(value, "a map", "a string", [&](std::string key, const Value& item) -> ReadStatus {
        auto entry = MemberAcceptanceV1::deserialize(item);
        if (!entry) {
            return std::unexpected(std::move(entry).error());
        }
        // If a member id reaches this point twice, the later entry wins, since insert_or_assign
        // overwrites where emplace would not.
        audit.insert_or_assign(std::move(key), std::move(*entry));
        return {};
    });
    if (!status) {
        return std::unexpected(std::move(status).error());
    }
    return audit;
}

// The kinds differ in what they can name: attached has a commit and a branch, detached a commit
// alone, and unborn a branch but no commit.
Value AcceptedRootBaseV1::serialize() const {
    if (const auto* attached = std::get_if<BornAttached>(&value)) {
        Value out = tagged_mapping(root_base_kinds[0]);
        out.add("commit", text_value(attached->commit));
        out.add("symbolic_branch", text_value(attached->symbolic_branch));
        return out;
    }
    if (const auto* detached = std::get_if<BornDetached>(&value)) {
        Value out = tagged_mapping(root_base_kinds[1]);
        out.add("commit", text_value(detached->commit));
        return out;
    }
    // Reached when the value is neither born form. std::get throws if some further alternative
    // gets this far, unlike the silent last case of MemberAcceptanceV1.
    Value out = tagged_mapping(root_base_kinds[2]);
    out.add("symbolic_branch", text_value(std::get<UnbornAttached>(value).symbolic_branch));
    return out;
}

ReadResult<AcceptedRootBaseV1> AcceptedRootBaseV1::deserialize(const Value& value) {
    auto content = yaml::read_tagged_union(value, "internally tagged enum AcceptedRootBaseV1", root_base_kinds);
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    if (content->variant == 0) {
        BornAttached attached;
        const ValueField fields[] = {text("commit", attached.commit),
                                     text("symbolic_branch", attached.symbolic_branch)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return AcceptedRootBaseV1{std::move(attached)};
    }
    if (content->variant == 1) {
        BornDetached detached;
        const ValueField fields[] = {text("commit", detached.commit)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return AcceptedRootBaseV1{std::move(detached)};
    }
    // Any index other than 0 and 1 ends up here, so a fourth kind of root base would need its own
    // branch before this point.
    UnbornAttached unborn;
    const ValueField fields[] = {text("symbolic_branch", unborn.symbolic_branch)};
    if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return AcceptedRootBaseV1{std::move(unborn)};
}

Value RootArtifactHashesV1::serialize() const {
    Value out = Value::mapping();
    out.add("lock_worktree_sha256", text_value(lock_worktree_sha256));
    out.add("manifest_worktree_sha256", text_value(manifest_worktree_sha256));
    out.add("lock_commit_sha256", text_or_null(lock_commit_sha256));
    out.add("manifest_commit_sha256", text_or_null(manifest_commit_sha256));
    return out;
}

// The worktree digests are required and the commit digests optional. One commit digest without the
// other is accepted here, so code that needs them as a pair must test for it.
ReadResult<RootArtifactHashesV1> RootArtifactHashesV1::deserialize(const Value& value) {
    RootArtifactHashesV1 hashes;
    const ValueField fields[] = {
        text("lock_worktree_sha256", hashes.lock_worktree_sha256),
        text("manifest_worktree_sha256", hashes.manifest_worktree_sha256),
        optional_text("lock_commit_sha256", hashes.lock_commit_sha256),
        optional_text("manifest_commit_sha256", hashes.manifest_commit_sha256),
    };
    if (auto status = yaml::read_struct(value, "struct RootArtifactHashesV1", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return hashes;
}

Value RootPublicationInputV1::serialize() const {
    Value out = Value::mapping();
    out.add("base", base.serialize());
    out.add("publication_branch", text_or_null(publication_branch));
    out.add("baseline_artifact_hashes", baseline_artifact_hashes.serialize());
    return out;
}

ReadResult<RootPublicationInputV1> RootPublicationInputV1::deserialize(const Value& value) {
    RootPublicationInputV1 input;
    // publication_branch may be absent, and nothing here compares it with the symbolic branch
    // inside base.
    const ValueField fields[] = {
        record("base", input.base),
        optional_text("publication_branch", input.publication_branch),
        record("baseline_artifact_hashes", input.baseline_artifact_hashes),
    };
    if (auto status = yaml::read_struct(value, "struct RootPublicationInputV1", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return input;
}

// Only a selected root result carries a payload, its commit. Any other value is written as the
// operation baseline, so a third source would need a branch of its own.
Value AcceptedMetadataSourceV1::serialize() const {
    if (const auto* result = std::get_if<SelectedRootResult>(&value)) {
        Value out = tagged_mapping(source_kinds[1]);
        out.add("commit", text_value(result->commit));
        return out;
    }
    return tagged_mapping(source_kinds[0]);
}

ReadResult<AcceptedMetadataSourceV1> AcceptedMetadataSourceV1::deserialize(const Value& value) {
    auto content = yaml::read_tagged_union(value, "internally tagged enum AcceptedMetadataSourceV1", source_kinds);
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    // The baseline source has no fields, so entries beside its tag are not looked at; the other
    // index goes on to the commit reader.
    if (content->variant == 0) {
        return AcceptedMetadataSourceV1{OperationBaseline{}};
    }
    SelectedRootResult result;
    const ValueField fields[] = {text("commit", result.commit)};
    if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return AcceptedMetadataSourceV1{std::move(result)};
}

// The manifest and the lock each travel as exact text with a digest, and the source tells which of
// the two origins applies to them.
Value AcceptedMetadataBaseV1::serialize() const {
    Value out = Value::mapping();
    out.add("source", source.serialize());
    out.add("manifest_exact_yaml", text_value(manifest_exact_yaml));
    out.add("manifest_sha256", text_value(manifest_sha256));
    out.add("lock_exact_yaml", text_value(lock_exact_yaml));
    out.add("lock_sha256", text_value(lock_sha256));
    return out;
}

ReadResult<AcceptedMetadataBaseV1> AcceptedMetadataBaseV1::deserialize(const Value& value) {
    AcceptedMetadataBaseV1 base;
    const ValueField fields[] = {
        record("source", base.source),
        text("manifest_exact_yaml", base.manifest_exact_yaml),
        text("manifest_sha256", base.manifest_sha256),
        text("lock_exact_yaml", base.lock_exact_yaml),
        text("lock_sha256", base.lock_sha256),
    };
    if (auto status = yaml::read_struct(value, "struct AcceptedMetadataBaseV1", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return base;
}

Value AcceptedWorkspaceV1::serialize() const {
    Value out = Value::mapping();
    // This digest is a field apart from those inside metadata_base and lock, and nothing here
    // requires the three to agree.
    out.add("operation_baseline_lock_sha256", text_value(operation_baseline_lock_sha256));
    out.add("metadata_base", metadata_base.serialize());
    out.add("lock", lock.serialize());
    out.add("member_audit", serialize_member_audit(member_audit));
    out.add("root", root.serialize());
    return out;
}

ReadResult<AcceptedWorkspaceV1> AcceptedWorkspaceV1::deserialize(const Value& value) {
    AcceptedWorkspaceV1 workspace;
    // The record() entries are for types with their own deserialize. The member audit is read by a
    // free function, so its lambda passes the result to store() by hand.
    const ValueField fields[] = {
        text("operation_baseline_lock_sha256", workspace.operation_baseline_lock_sha256),
        record("metadata_base", workspace.metadata_base),
        record("lock", workspace.lock),
        {"member_audit", true,
         [&](const Value& v) { return store(deserialize_member_audit(v), workspace.member_audit); }},
        record("root", workspace.root),
    };
    // A failure in a nested part becomes the error of the whole workspace, so the caller gets a
    // fully read object or none.
    if (auto status = yaml::read_struct(value, "struct AcceptedWorkspaceV1", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return workspace;
}

}  // namespace qvt::merge_record::v1
