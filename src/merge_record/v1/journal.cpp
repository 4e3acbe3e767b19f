/*
 * Converts the journal entry types to YAML values and back, and works out which phase follows
 * which in a stash or a ref reset. Each deserialize fills a local object through a table of field
 * descriptors bound to its members and hands the object out only when the read has succeeded;
 * otherwise the reader's error is passed up. For the unions, the kind is first matched against a
 * name table, and the index found there selects the alternative to read. Nested values use the
 * same pairs, so an owner that fails to read fails its whole action. The phase functions keep no
 * state.
 */
#include "merge_record/v1/journal.hpp"

#include <array>

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

namespace {

// In these four tables the position is the contract: serialize picks a name by fixed index, and
// deserialize branches on the index that read_tagged_union reports. Reordering a table, or
// inserting a name before the end, would pair a kind with the fields of another alternative. For
// example, "stash" stands at 1 in preservation_kinds, and variant 1 is read as a Stash.
constexpr std::array<std::string_view, 2> owner_kinds{"participant", "publication_root"};
constexpr std::array<std::string_view, 3> handoff_kinds{"no_candidate", "evidence_pending", "candidate"};
constexpr std::array<std::string_view, 3> preservation_kinds{"backup_ref", "stash", "reset_attached_ref"};
constexpr std::array<std::string_view, 3> rollback_kinds{"participant", "publication_evidence",
                                                         "selected_root_metadata"};

// Keeps the key in the mapping even when the value is absent, with null standing for it. T needs a
// serialize() whose result converts to Value.
template <typename T>
Value optional_or_null(const std::optional<T>& value) {
    return value ? value->serialize() : Value::null();
}

}  // namespace

Value GitObjectIdV1::serialize() const {
    Value out = Value::mapping();
    out.add("algorithm", write_enum(algorithm));
    out.add("digest_hex", text_value(digest_hex));
    return out;
}

// The descriptors refer to the members of id, so id must be declared before the table and stay
// alive until read_struct returns. The other deserialize functions here follow the same order.
ReadResult<GitObjectIdV1> GitObjectIdV1::deserialize(const Value& value) {
    GitObjectIdV1 id;
    const ValueField fields[] = {enumeration("algorithm", id.algorithm), text("digest_hex", id.digest_hex)};
    if (auto status = yaml::read_struct(value, "struct GitObjectIdV1", fields, nullptr, false); !status) {
        return std::unexpected(std::move(status).error());
    }
    return id;
}

// The owner is written flat: member_id sits beside kind in one mapping. A publication root has no
// data of its own, so its kind is the whole entry.
Value PreservationOwnerV1::serialize() const {
    if (const auto* participant = std::get_if<Participant>(&value)) {
        Value out = tagged_mapping(owner_kinds[0]);
        out.add("member_id", text_value(participant->member_id));
        return out;
    }
    return tagged_mapping(owner_kinds[1]);
}

ReadResult<PreservationOwnerV1> PreservationOwnerV1::deserialize(const Value& value) {
    auto content = yaml::read_tagged_union(value, "internally tagged enum PreservationOwnerV1", owner_kinds);
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    // This alternative has no fields to fill, so it returns without calling read_fields. What
    // remains below is variant 0, the participant.
    if (content->variant == 1) {
        return PreservationOwnerV1{PublicationRoot{}};
    }
    Participant participant;
    const ValueField fields[] = {text("member_id", participant.member_id)};
    if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return PreservationOwnerV1{std::move(participant)};
}

// This is the standalone form of the pair, without a kind. It is used where the pair is an
// optional field of a stash or reset; inside a handoff the same two keys are written next to the
// kind instead.
Value PreservationPublicationCandidateV1::serialize() const {
    Value out = Value::mapping();
    out.add("prefix", write_enum(prefix));
    out.add("index", write_enum(index));
    return out;
}

ReadResult<PreservationPublicationCandidateV1> PreservationPublicationCandidateV1::deserialize(const Value& value) {
    PreservationPublicationCandidateV1 candidate;
    const ValueField fields[] = {enumeration("prefix", candidate.prefix), enumeration("index", candidate.index)};
    if (auto status = yaml::read_struct(value, "struct PreservationPublicationCandidateV1", fields, nullptr, false);
        !status) {
        return std::unexpected(std::move(status).error());
    }
    return candidate;
}

// Returns a copy, so the result stays valid after the handoff changes or is destroyed. The result
// has the type of the root_publication_handoff fields and can be assigned to them directly.
std::optional<PreservationPublicationCandidateV1> PreservationPublicationHandoffV1::candidate_part() const {
    if (const auto* candidate = std::get_if<Candidate>(&value)) {
        return *candidate;
    }
    return std::nullopt;
}

Value PreservationPublicationHandoffV1::serialize() const {
    if (std::holds_alternative<NoCandidate>(value)) {
        return tagged_mapping(handoff_kinds[0]);
    }
    if (std::holds_alternative<EvidencePending>(value)) {
        return tagged_mapping(handoff_kinds[1]);
    }
    // std::get throws if another alternative is held. The two checks above leave only Candidate,
    // so a new alternative needs its own branch before this line.
    const auto& candidate = std::get<Candidate>(value);
    Value out = tagged_mapping(handoff_kinds[2]);
    // The pair is added at the level of kind, not nested through candidate.serialize(), because
    // deserialize looks for both keys in the union's own entries.
    out.add("prefix", write_enum(candidate.prefix));
    out.add("index", write_enum(candidate.index));
    return out;
}

ReadResult<PreservationPublicationHandoffV1> PreservationPublicationHandoffV1::deserialize(const Value& value) {
    auto content =
        yaml::read_tagged_union(value, "internally tagged enum PreservationPublicationHandoffV1", handoff_kinds);
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    switch (content->variant) {
        case 0: return PreservationPublicationHandoffV1{NoCandidate{}};
        case 1: return PreservationPublicationHandoffV1{EvidencePending{}};
        // Index 2 leaves the switch here and is read as a Candidate below. A name appended to
        // handoff_kinds would take the same way unless it got its own case.
        default: break;
    }
    Candidate candidate;
    const ValueField fields[] = {enumeration("prefix", candidate.prefix), enumeration("index", candidate.index)};
    if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return PreservationPublicationHandoffV1{candidate};
}

// Each alternative writes its fields flat after the kind, while the owner and the object id become
// nested mappings of their own. The branches test the held type, not the variant's index, so the
// kind written follows from the type alone.
Value PendingPreservationActionV1::serialize() const {
    if (const auto* backup = std::get_if<BackupRef>(&value)) {
        Value out = tagged_mapping(preservation_kinds[0]);
        out.add("owner", backup->owner.serialize());
        out.add("name", text_value(backup->name));
        out.add("target_commit", text_value(backup->target_commit));
        return out;
    }
    if (const auto* stash = std::get_if<Stash>(&value)) {
        Value out = tagged_mapping(preservation_kinds[1]);
        out.add("owner", stash->owner.serialize());
        out.add("phase", write_enum(stash->phase));
        // The two ids are independent of each other: either can be null while the other is
        // written.
        out.add("stash_id", text_or_null(stash->stash_id));
        out.add("stash_object_id", optional_or_null(stash->stash_object_id));
        out.add("message", text_value(stash->message));
        out.add("head_commit", text_value(stash->head_commit));
        out.add("preimage_sha256", text_value(stash->preimage_sha256));
        out.add("root_publication_handoff", optional_or_null(stash->root_publication_handoff));
        return out;
    }
    const auto& reset = std::get<ResetAttachedRef>(value);
    Value out = tagged_mapping(preservation_kinds[2]);
    out.add("owner", reset.owner.serialize());
    out.add("branch", text_value(reset.branch));
    out.add("expected_commit", text_value(reset.expected_commit));
    out.add("restore_commit", text_value(reset.restore_commit));
    out.add("phase", write_enum(reset.phase));
    out.add("root_publication_handoff", optional_or_null(reset.root_publication_handoff));
    return out;
}

// The first two kinds return from their own blocks, and variant 2 falls through to the reset at
// the end. Each block has its own local object and table, so fields of one kind are never bound to
// another, even where both have an owner or a phase.
ReadResult<PendingPreservationActionV1> PendingPreservationActionV1::deserialize(const Value& value) {
    auto content =
        yaml::read_tagged_union(value, "internally tagged enum PendingPreservationActionV1", preservation_kinds);
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    if (content->variant == 0) {
        BackupRef backup;
        const ValueField fields[] = {record("owner", backup.owner), text("name", backup.name),
                                     text("target_commit", backup.target_commit)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return PendingPreservationActionV1{std::move(backup)};
    }
    if (content->variant == 1) {
        Stash stash;
        // These keys have to match the ones serialize writes for a stash. A new field needs a
        // member, a line there and a descriptor here; with one of the last two missing, its value
        // would not survive a write and a read.
        const ValueField fields[] = {
            record("owner", stash.owner),
            enumeration("phase", stash.phase),
            optional_text("stash_id", stash.stash_id),
            optional_record("stash_object_id", stash.stash_object_id),
            text("message", stash.message),
            text("head_commit", stash.head_commit),
            text("preimage_sha256", stash.preimage_sha256),
            optional_record("root_publication_handoff", stash.root_publication_handoff),
        };
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return PendingPreservationActionV1{std::move(stash)};
    }
    ResetAttachedRef reset;
    const ValueField fields[] = {
        record("owner", reset.owner),
        text("branch", reset.branch),
        text("expected_commit", reset.expected_commit),
        text("restore_commit", reset.restore_commit),
        enumeration("phase", reset.phase),
        optional_record("root_publication_handoff", reset.root_publication_handoff),
    };
    if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return PendingPreservationActionV1{std::move(reset)};
}

// For a root entry the full chain is NormalizeParent, NormalizeMarker, NormalizeLock,
// NormalizeIndex, CreateStash, RestoreIndex, RestoreLock, RestoreParent, RestoreMarker,
// WriteBundle, Complete. Any other entry goes CreateStash, WriteBundle, Complete. An empty result
// means either that phase is Complete or that a non-root entry stands in a phase it does not run,
// so a caller that must tell these apart has to look at phase itself.
std::optional<PreservationStashPhaseV1> next_stash(PreservationStashPhaseV1 phase, bool root) {
    using P = PreservationStashPhaseV1;
    switch (phase) {
        case P::Complete: return std::nullopt;
        // The two chains part here: a root entry first goes through the four restore phases and
        // joins the short path again at WriteBundle.
        case P::CreateStash: return root ? P::RestoreIndex : P::WriteBundle;
        case P::WriteBundle: return P::Complete;
        // The explicit std::optional is needed because a phase and nullopt have no common type for
        // the conditional operator. Where both arms are phases, as for CreateStash, the return
        // converts the result.
        case P::NormalizeParent: return root ? std::optional(P::NormalizeMarker) : std::nullopt;
        case P::NormalizeMarker: return root ? std::optional(P::NormalizeLock) : std::nullopt;
        case P::NormalizeLock: return root ? std::optional(P::NormalizeIndex) : std::nullopt;
        case P::NormalizeIndex: return root ? std::optional(P::CreateStash) : std::nullopt;
        case P::RestoreIndex: return root ? std::optional(P::RestoreLock) : std::nullopt;
        case P::RestoreLock: return root ? std::optional(P::RestoreParent) : std::nullopt;
        case P::RestoreParent: return root ? std::optional(P::RestoreMarker) : std::nullopt;
        case P::RestoreMarker: return root ? std::optional(P::WriteBundle) : std::nullopt;
    }
    // Reached only by a value that none of the cases names; it ends the chain as Complete does.
    return std::nullopt;
}

// For a root entry the chain is PrepareParent, PrepareMarker, PrepareLock, PrepareIndex, ResetRef,
// RestoreIndex, RestoreLock, RestoreParent, RestoreMarker, Complete. Any other entry goes from
// ResetRef straight to Complete. The restore half is not a plain mirror of the prepare half: the
// parent comes before the marker in both. An empty result is as ambiguous as in next_stash.
std::optional<PreservationRefResetPhaseV1> next_reset(PreservationRefResetPhaseV1 phase, bool root) {
    using P = PreservationRefResetPhaseV1;
    switch (phase) {
        case P::Complete: return std::nullopt;
        case P::ResetRef: return root ? P::RestoreIndex : P::Complete;
        case P::PrepareParent: return root ? std::optional(P::PrepareMarker) : std::nullopt;
        case P::PrepareMarker: return root ? std::optional(P::PrepareLock) : std::nullopt;
        case P::PrepareLock: return root ? std::optional(P::PrepareIndex) : std::nullopt;
        case P::PrepareIndex: return root ? std::optional(P::ResetRef) : std::nullopt;
        case P::RestoreIndex: return root ? std::optional(P::RestoreLock) : std::nullopt;
        case P::RestoreLock: return root ? std::optional(P::RestoreParent) : std::nullopt;
        case P::RestoreParent: return root ? std::optional(P::RestoreMarker) : std::nullopt;
        case P::RestoreMarker: return root ? std::optional(P::Complete) : std::nullopt;
    }
    return std::nullopt;
}

Value PendingRollbackActionV1::serialize() const {
    if (const auto* participant = std::get_if<Participant>(&value)) {
        Value out = tagged_mapping(rollback_kinds[0]);
        out.add("member_id", text_value(participant->member_id));
        out.add("action", write_enum(participant->action));
        out.add("terminal_state", write_enum(participant->terminal_state));
        return out;
    }
    if (const auto* evidence = std::get_if<PublicationEvidence>(&value)) {
        Value out = tagged_mapping(rollback_kinds[1]);
        out.add("next_step", write_enum(evidence->next_step));
        return out;
    }
    // The last alternative shares the key next_step with publication evidence, so only the kind
    // tells which step enumeration the name belongs to.
    Value out = tagged_mapping(rollback_kinds[2]);
    out.add("next_step", write_enum(std::get<SelectedRootMetadata>(value).next_step));
    return out;
}

ReadResult<PendingRollbackActionV1> PendingRollbackActionV1::deserialize(const Value& value) {
    // This union passes its own tag rules, unlike the owner, handoff and preservation unions,
    // which take the reader's defaults. Copying the call from one of those would change which
    // tagged input is accepted here.
    auto content = yaml::read_tagged_union(value, "internally tagged enum PendingRollbackActionV1", rollback_kinds,
                                           yaml::TaggedUnionRules{.kind_tag_ignored = true, .refuse_tagged_content = true});
    if (!content) {
        return std::unexpected(std::move(content).error());
    }
    if (content->variant == 0) {
        Participant participant;
        const ValueField fields[] = {text("member_id", participant.member_id),
                                     enumeration("action", participant.action),
                                     enumeration("terminal_state", participant.terminal_state)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return PendingRollbackActionV1{std::move(participant)};
    }
    if (content->variant == 1) {
        PublicationEvidence evidence;
        const ValueField fields[] = {enumeration("next_step", evidence.next_step)};
        if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
            return std::unexpected(std::move(status).error());
        }
        return PendingRollbackActionV1{evidence};
    }
    // Variant 2 is what is left. Its step is read into a different enumeration from the one above,
    // so the two blocks cannot share an object although the key is the same.
    SelectedRootMetadata metadata;
    const ValueField fields[] = {enumeration("next_step", metadata.next_step)};
    if (auto status = yaml::read_fields(content->entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return PendingRollbackActionV1{metadata};
}

Value RecoveryContextV1::serialize() const {
    Value out = Value::mapping();
    out.add("origin_state", write_enum(origin_state));
    return out;
}

ReadResult<RecoveryContextV1> RecoveryContextV1::deserialize(const Value& value) {
    // Tags on the context and on its keys are looked through; a tagged null is an empty
    // mapping.
    const Value* body = &value;
    // Remembers whether a tag was removed, since that decides below whether a null is acceptable.
    bool tagged = false;
    // Tags can be nested, so this loops until it reaches the bare value. The check for empty items
    // protects front(), and a tagged value without content stays Tagged and is refused below.
    while (body->kind == yaml::ValueKind::Tagged && !body->items.empty()) {
        body = &body->items.front();
        tagged = true;
    }
    // A null passes only if it stood under a tag: a tagged null goes on with no entries, while a
    // plain null is an error here. Anything else that is not a mapping is refused with or without
    // a tag.
    if (body->kind != yaml::ValueKind::Mapping && !(tagged && body->kind == yaml::ValueKind::Null)) {
        // The error is built from the value as it was passed in, not from the unwrapped body.
        return std::unexpected(yaml::invalid_type(value, "struct RecoveryContextV1"));
    }
    // The entries are copied because the keys have to be replaced by their untagged form, and the
    // input is const. Order is kept, and two keys that differ only in their tags arrive at
    // read_fields as the same key.
    yaml::ValueEntries entries;
    for (const auto& [key, item] : body->entries) {
        const Value* bare = &key;
        while (bare->kind == yaml::ValueKind::Tagged && !bare->items.empty()) {
            bare = &bare->items.front();
        }
        // Only the key is unwrapped; the item goes on with any tags it has, for the field's own
        // reader to deal with.
        entries.emplace_back(*bare, item);
    }
    RecoveryContextV1 context;
    const ValueField fields[] = {enumeration("origin_state", context.origin_state)};
    if (auto status = yaml::read_fields(entries, fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return context;
}

}  // namespace qvt::merge_record::v1
