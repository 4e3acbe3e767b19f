/*
 * Builds the value trees that authority payloads are hashed as, and holds the factories,
 * comparisons and record conversions those payloads need. A payload enters through a payload_value
 * overload, which calls other overloads for its nested parts and the small helpers at the top for
 * names, optionals and lists; record-model types supply their own tree through serialize() or
 * write_enum. The finished tree goes to value_hash, either from payload_hash in the header or from
 * with_projection here. Key names, tags, element order and the choice between null and a value
 * therefore all feed the digest, and changing one gives the same payload a different hash. The
 * functions share no mutable state, just constant name tables indexed by enum value.
 */
#include "merge/authority/payloads.hpp"

#include <array>
#include <utility>

#include "git/lock_failure.hpp"

namespace qvt::merge::authority {
namespace {

// Copies the view into an owned string, so the tree does not depend on the lifetime of the
// characters passed in.
yaml::Value text(std::string_view value) { return yaml::Value::of_string(std::string(value)); }

// Absent and empty stay distinct: nullopt becomes null, while a present "" becomes an empty string
// value, so the two give different trees.
yaml::Value optional_text(const std::optional<std::string>& value) {
    return value ? yaml::Value::of_string(*value) : yaml::Value::null();
}

// For optionals of the authority layer's own types, whose tree comes from a payload_value
// overload; ExactObservationKey uses it for its physical action.
template <typename T>
yaml::Value optional_value(const std::optional<T>& value) {
    return value ? payload_value(*value) : yaml::Value::null();
}

// The counterpart of optional_value for record-model types: it calls the type's own serialize(),
// so the hashed form follows the record form without a payload_value overload being needed.
template <typename T>
yaml::Value optional_record(const std::optional<T>& value) {
    return value ? value->serialize() : yaml::Value::null();
}

// Keeps the order of the input and any duplicates, so {"a", "b"} and {"b", "a"} give different
// trees. An empty vector becomes an empty sequence, not null.
yaml::Value texts(const std::vector<std::string>& values) {
    yaml::Value sequence = yaml::Value::sequence();
    for (const std::string& value : values) {
        sequence.items.push_back(yaml::Value::of_string(value));
    }
    return sequence;
}

// Indexed by the numeric value of V1LifecycleRequest, so entries must stay in enumerator order:
// Abort is 2 and reads the third entry. The text is what gets hashed, so renaming an entry changes
// digests even though the enum is untouched.
constexpr std::array<std::string_view, 6> request_names = {"ResumeStart", "Continue", "Abort",
                                                           "Preserve",    "Status",   "Archive"};
// Indexed by ObservationKind::Kind, from ParticipantPreparation at 0 to Archive at 10. A kind
// inserted in the middle needs its name inserted at the same place, or the later kinds read their
// neighbour's name.
constexpr std::array<std::string_view, 11> observation_names = {
    "ParticipantPreparation", "ParticipantAction", "ParticipantsComplete", "Acceptance",
    "Publication",            "PreservationEntry", "PreservationCursor",   "RollbackEntry",
    "RollbackCursor",         "Recovery",          "Archive"};
// Shares its index with publication_action_phases below: WriteLock is 2 and gives "WriteLock" here
// and "write_lock" there. The two tables have to change together.
constexpr std::array<std::string_view, 5> publication_action_names = {"EvidenceCommit", "WriteMarker", "WriteLock",
                                                                      "WriteBoundary", "StageIndex"};
constexpr std::array<std::string_view, 5> publication_action_phases = {"evidence_commit", "write_marker",
                                                                       "write_lock", "write_boundary", "stage_index"};
// Indexed by v1::PublicationPrefixV1, so this order has to agree with the numeric values of that
// record enum.
constexpr std::array<std::string_view, 4> prefix_names = {"Baseline", "Marker", "Lock", "Boundary"};
// Indexed by v1::PublicationIndexFormV1 in the same way: value 0 reads "Pre" and value 1 reads
// "Staged".
constexpr std::array<std::string_view, 2> index_names = {"Pre", "Staged"};

// Uses the enum's numeric value as the index without a bounds check, so the value must be below N.
// An enum that gains an enumerator needs a matching table entry before the new value reaches this
// function. The returned view points at a string literal and stays valid for the whole program.
template <std::size_t N, typename E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
    return names[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view variant_name(V1LifecycleRequest request) { return name_in(request_names, request); }
std::string_view variant_name(ObservationKind::Kind kind) { return name_in(observation_names, kind); }
std::string_view variant_name(PublicationPhysicalAction action) { return name_in(publication_action_names, action); }
std::string_view phase_name(PublicationPhysicalAction action) { return name_in(publication_action_phases, action); }

// Participant kinds are owned by their member, so observations of two members get different
// owners; the other kinds share fixed names starting with "@". The default branch takes in the
// entry kinds too: PreservationCursor yields "@preservation", but PreservationEntry yields
// "@operation", as do ParticipantsComplete, Acceptance, RollbackEntry, Recovery and Archive. A
// newly added kind would also land there without a compile error.
std::string ObservationKind::owner() const {
    switch (kind) {
        case Kind::ParticipantPreparation:
        case Kind::ParticipantAction:
            return member_id;
        case Kind::Publication:
            return "@publication";
        case Kind::PreservationCursor:
            return "@preservation";
        case Kind::RollbackCursor:
            return "@rollback";
        default:
            return "@operation";
    }
}

// Sets the fields that belong to the Participant kind and leaves the rest at their defaults. The
// defaulted equality compares every field, so stray data in an unrelated one would make two
// otherwise equal actions differ.
PhysicalActionKind PhysicalActionKind::participant(std::string member_id, v1::PendingMergeAction action) {
    PhysicalActionKind kind;
    kind.kind = Kind::Participant;
    kind.member_id = std::move(member_id);
    kind.participant_action = std::move(action);
    return kind;
}

PhysicalActionKind PhysicalActionKind::of_publication(PublicationPhysicalAction action) {
    PhysicalActionKind kind;
    kind.kind = Kind::Publication;
    kind.publication = action;
    return kind;
}

// Takes the row by value and moves it in, so the action owns its copy and later changes to the
// caller's row do not reach it.
PhysicalActionKind PhysicalActionKind::of_preservation(v1::PendingPreservationActionV1 row) {
    PhysicalActionKind kind;
    kind.kind = Kind::Preservation;
    kind.preservation = std::move(row);
    return kind;
}

PhysicalActionKind PhysicalActionKind::of_rollback(v1::PendingRollbackActionV1 row) {
    PhysicalActionKind kind;
    kind.kind = Kind::Rollback;
    kind.rollback = std::move(row);
    return kind;
}

// Relies on Archive being the default of PhysicalActionKind::kind; changing that default would
// change what this returns.
PhysicalActionKind PhysicalActionKind::archive() { return {}; }

// Takes code and message from the error and asks the git helper for a held lock path. The detail
// field is left unset, so a diagnostic built here serialises it as null. The code and message are
// bound exactly as the error gives them, so a message with variable text makes the digest vary
// with it.
ExecutionDiagnostic ExecutionDiagnostic::failed(const model::ModelError& error) {
    ExecutionDiagnostic diagnostic;
    diagnostic.success = false;
    diagnostic.code = error.code();
    diagnostic.message = error.message();
    diagnostic.held_lock = git::held_lock_path(error);
    return diagnostic;
}

PublicationHandoffFact PublicationHandoffFact::candidate(v1::PublicationPrefixV1 prefix, v1::PublicationIndexFormV1 index) {
    PublicationHandoffFact fact;
    fact.kind = Kind::Candidate;
    fact.prefix = prefix;
    fact.index = index;
    return fact;
}

// Maps the flat kind/prefix/index form onto the record's variant; from_record does the reverse.
// Prefix and index are dropped for the two kinds without a candidate, which loses nothing that
// operator== looks at.
v1::PreservationPublicationHandoffV1 PublicationHandoffFact::to_record() const {
    switch (kind) {
        case Kind::NoCandidate:
            return {v1::PreservationPublicationHandoffV1::NoCandidate{}};
        case Kind::EvidencePending:
            return {v1::PreservationPublicationHandoffV1::EvidencePending{}};
        case Kind::Candidate:
            // Leaves the switch so that the candidate form is the function's final return, and the
            // switch still names each kind without a default.
            break;
    }
    return {v1::PreservationPublicationCandidateV1{prefix, index}};
}

// Tests the two data-free alternatives first and then takes the candidate with std::get, which
// throws std::bad_variant_access if the variant holds something else. A new alternative in the
// record's handoff therefore needs its own branch before that line.
PublicationHandoffFact PublicationHandoffFact::from_record(const v1::PreservationPublicationHandoffV1& handoff) {
    if (std::holds_alternative<v1::PreservationPublicationHandoffV1::NoCandidate>(handoff.value)) {
        // A default PublicationHandoffFact has kind NoCandidate, so an empty initialiser is the
        // whole conversion.
        return {};
    }
    if (std::holds_alternative<v1::PreservationPublicationHandoffV1::EvidencePending>(handoff.value)) {
        PublicationHandoffFact fact;
        fact.kind = Kind::EvidencePending;
        return fact;
    }
    const auto& candidate = std::get<v1::PreservationPublicationCandidateV1>(handoff.value);
    return PublicationHandoffFact::candidate(candidate.prefix, candidate.index);
}

// Prefix and index count just when both sides are candidates. Two NoCandidate facts are equal even
// if one still carries prefix Marker, which matches payload_value, where those fields are not
// written for that kind.
bool operator==(const PublicationHandoffFact& a, const PublicationHandoffFact& b) {
    if (a.kind != b.kind) {
        return false;
    }
    return a.kind != PublicationHandoffFact::Kind::Candidate || (a.prefix == b.prefix && a.index == b.index);
}

PreservationCursorPosition PreservationCursorPosition::stash(v1::PreservationStashPhaseV1 phase) {
    PreservationCursorPosition position;
    position.kind = Kind::Stash;
    position.stash_phase = phase;
    return position;
}

PreservationCursorPosition PreservationCursorPosition::reset(v1::PreservationRefResetPhaseV1 phase) {
    PreservationCursorPosition position;
    position.kind = Kind::ResetAttachedRef;
    position.reset_phase = phase;
    return position;
}

// Compares the phase that belongs to the shared kind and ignores the other one, as payload_value
// does. Two Stash positions with the same stash_phase are equal whatever their reset_phase holds.
bool operator==(const PreservationCursorPosition& a, const PreservationCursorPosition& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case PreservationCursorPosition::Kind::Stash:
            return a.stash_phase == b.stash_phase;
        case PreservationCursorPosition::Kind::ResetAttachedRef:
            return a.reset_phase == b.reset_phase;
        case PreservationCursorPosition::Kind::BackupRef:
            // BackupRef has no phase, so equal kinds are enough.
            break;
    }
    return true;
}

// The fixed name is "@publication-root", which differs from the "@publication" that
// ObservationKind::owner() returns; the two strings are not interchangeable. Any owner alternative
// other than Participant gets the fixed name.
std::string owner_scope(const v1::PreservationOwnerV1& owner) {
    if (const auto* participant = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        return participant->member_id;
    }
    return "@publication-root";
}

// Fills the payload first and hashes second. Position and completed_participants have been moved
// from by then, so the projection has to read them through the payload. A hashing failure is
// passed on as the error, and no payload with an unfilled digest is returned.
model::Result<RollbackAggregatePayload> RollbackAggregatePayload::with_projection(
    RollbackAggregatePosition position, std::vector<std::string> completed_participants,
    bool publication_evidence_complete, std::optional<v1::RootMetadataRollbackStepV1> selected_root_projection) {
    RollbackAggregatePayload payload;
    payload.position = std::move(position);
    payload.completed_participants = std::move(completed_participants);
    payload.publication_evidence_complete = publication_evidence_complete;
    payload.selected_root_projection = selected_root_projection;
    // A sequence without field names, so its meaning rests on position: position, completed
    // participants, evidence flag, root step. At ReverseEntry with nothing completed, no evidence
    // and no root step it is ["ReverseEntry", [], false, null]. The digest itself is left out,
    // since it cannot cover its own value.
    yaml::Value projection = yaml::Value::sequence();
    projection.items.push_back(payload_value(payload.position));
    projection.items.push_back(texts(payload.completed_participants));
    projection.items.push_back(yaml::Value::of_bool(publication_evidence_complete));
    // An absent step is written as null and not skipped, which keeps the sequence at four
    // elements.
    projection.items.push_back(selected_root_projection ? v1::write_enum(*selected_root_projection)
                                                        : yaml::Value::null());
    auto digest = value_hash(projection);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    payload.projection_sha256 = *digest;
    return payload;
}

// Copies the comparable fields of the row and leaves its message behind. The occurrence is taken
// as given: the caller has to count the earlier rows with the same fields.
ParticipantDriftIdentity ParticipantDriftIdentity::of(const v1::ParticipantDrift& row, std::uint64_t occurrence) {
    // Aggregate initialisation by position, so this list must follow the declaration order of
    // ParticipantDriftIdentity. The branch and head fields share one type there, and swapping two
    // of them would still compile.
    return {row.kind,      row.expected_branch,     row.live_branch,     row.expected_head,
            row.live_head, row.expected_merge_head, row.live_merge_head, occurrence};
}

// Can be true for several rows of one participant, since occurrence is not looked at. With
// occurrence 1 the second matching row is meant, so a caller has to count matches and not stop at
// the first. A field added to the identity must be added here, in of() and in its payload_value.
bool ParticipantDriftIdentity::matches(const v1::ParticipantDrift& row) const {
    return row.kind == kind && row.expected_branch == expected_branch && row.live_branch == live_branch &&
           row.expected_head == expected_head && row.live_head == live_head &&
           row.expected_merge_head == expected_merge_head && row.live_merge_head == live_merge_head;
}

yaml::Value payload_value(const Unit&) { return yaml::Value::null(); }
yaml::Value payload_value(bool decision) { return yaml::Value::of_bool(decision); }
yaml::Value payload_value(const std::string& member_id) { return yaml::Value::of_string(member_id); }

// Writes the digest as a sequence of byte numbers and not as hex text. Hash fields held as
// strings, such as lock_sha256, stay string values, so the two forms of one digest do not produce
// the same tree.
yaml::Value payload_value(const base::Sha256Digest& digest) {
    yaml::Value sequence = yaml::Value::sequence();
    for (std::uint8_t byte : digest) {
        sequence.items.push_back(yaml::Value::of_unsigned(byte));
    }
    return sequence;
}

yaml::Value payload_value(V1LifecycleRequest request) { return text(variant_name(request)); }

// The member appears just for the two kinds where has_member() is true: ParticipantAction for
// member "m1" becomes a mapping with member_id "m1" tagged ParticipantAction, while Recovery is
// the plain text "Recovery". A member_id left on another kind is not hashed, although it still
// counts in the defaulted equality.
yaml::Value payload_value(const ObservationKind& kind) {
    if (!kind.has_member()) {
        return text(variant_name(kind.kind));
    }
    yaml::Value fields = yaml::Value::mapping();
    fields.add("member_id", yaml::Value::of_string(kind.member_id));
    return yaml::Value::tagged(std::string(variant_name(kind.kind)), std::move(fields));
}

// Writes the owner stored in the key and does not derive it from kind.owner(), so a key with a
// different owner hashes differently even when request and kind agree.
yaml::Value payload_value(const ObservationKey& key) {
    yaml::Value value = yaml::Value::mapping();
    value.add("request", payload_value(key.request));
    value.add("kind", payload_value(key.kind));
    value.add("owner", yaml::Value::of_string(key.owner));
    return value;
}

yaml::Value payload_value(PublicationPhysicalAction action) { return text(variant_name(action)); }

// Reads the fields of the active kind and no others. An action whose row was not set still
// serialises, with null in place of the row, so this function does not detect an incomplete
// action; the factories are what put the row in.
yaml::Value payload_value(const PhysicalActionKind& kind) {
    switch (kind.kind) {
        case PhysicalActionKind::Kind::Participant: {
            yaml::Value fields = yaml::Value::mapping();
            fields.add("member_id", yaml::Value::of_string(kind.member_id));
            fields.add("action", optional_record(kind.participant_action));
            return yaml::Value::tagged("Participant", std::move(fields));
        }
        case PhysicalActionKind::Kind::Publication:
            return yaml::Value::tagged("Publication", payload_value(kind.publication));
        case PhysicalActionKind::Kind::Preservation:
            return yaml::Value::tagged("Preservation", optional_record(kind.preservation));
        case PhysicalActionKind::Kind::Rollback:
            return yaml::Value::tagged("Rollback", optional_record(kind.rollback));
        case PhysicalActionKind::Kind::Archive:
            break;
    }
    return text("Archive");
}

yaml::Value payload_value(const PhysicalActionKey& key) {
    yaml::Value value = yaml::Value::mapping();
    value.add("observation", payload_value(key.observation));
    value.add("action", payload_value(key.action));
    return value;
}

// A success is the bare name, and whatever code, message or detail it carries is not hashed. A
// failure is a mapping in which detail is present even when null, unlike held_lock below, whose
// key is left out when there is none.
yaml::Value payload_value(const ExecutionDiagnostic& diagnostic) {
    if (diagnostic.success) {
        return text("Success");
    }
    yaml::Value fields = yaml::Value::mapping();
    fields.add("code", text(model::error_code_yaml_name(diagnostic.code)));
    fields.add("message", yaml::Value::of_string(diagnostic.message));
    fields.add("detail", optional_text(diagnostic.detail));
    // Only where there is one, so that every other failure binds as it always did.
    if (diagnostic.held_lock) {
        fields.add("held_lock", yaml::Value::of_string(*diagnostic.held_lock));
    }
    return yaml::Value::tagged("Failed", std::move(fields));
}

// A two-element sequence, not a mapping: the key comes first and the diagnostic second, and that
// order is part of the hash.
yaml::Value payload_value(const ExecutionAttemptPayload& attempt) {
    yaml::Value pair = yaml::Value::sequence();
    pair.items.push_back(payload_value(attempt.key));
    pair.items.push_back(payload_value(attempt.diagnostic));
    return pair;
}

// The physical key stays in the mapping as null when no action is attached, so a request-only key
// differs from one that carries an action.
yaml::Value payload_value(const ExactObservationKey& key) {
    yaml::Value value = yaml::Value::mapping();
    value.add("request", payload_value(key.request));
    value.add("physical", optional_value(key.physical));
    return value;
}

// Candidate is the sole form with data: prefix Lock with index Staged gives a mapping of "Lock"
// and "Staged" tagged Candidate.
yaml::Value payload_value(const PublicationHandoffFact& fact) {
    switch (fact.kind) {
        case PublicationHandoffFact::Kind::NoCandidate:
            return text("NoCandidate");
        case PublicationHandoffFact::Kind::EvidencePending:
            return text("EvidencePending");
        case PublicationHandoffFact::Kind::Candidate:
            break;
    }
    yaml::Value fields = yaml::Value::mapping();
    fields.add("prefix", text(name_in(prefix_names, fact.prefix)));
    fields.add("index", text(name_in(index_names, fact.index)));
    return yaml::Value::tagged("Candidate", std::move(fields));
}

yaml::Value payload_value(const ReverseEntryAuthorityPayload& payload) {
    // Follows the numeric order of ReverseEntryKind: DirectRollback is 1 and reads the second
    // entry.
    constexpr std::array<std::string_view, 3> kinds = {"Preservation", "DirectRollback", "ExhaustedRollback"};
    yaml::Value value = yaml::Value::mapping();
    value.add("request", payload_value(payload.request));
    value.add("kind", text(name_in(kinds, payload.kind)));
    value.add("anticipated_model_sha256", payload_value(payload.anticipated_model_sha256));
    value.add("publication", payload_value(payload.publication));
    return value;
}

yaml::Value payload_value(const EntryPayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    // A two-way choice and not a table lookup, so any origin other than Direct is written as
    // "FromPreserving". A third origin would need its own name here to hash apart from it.
    value.add("origin", text(payload.origin == RollbackEntryOrigin::Direct ? "Direct" : "FromPreserving"));
    value.add("authority", payload_value(payload.authority));
    return value;
}

yaml::Value payload_value(const EvidencePayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("composition_commit", yaml::Value::of_string(payload.composition_commit));
    value.add("composition_tree", yaml::Value::of_string(payload.composition_tree));
    value.add("root_merge_commit", optional_text(payload.root_merge_commit));
    // Hashes are written in vector order, so the same set in another order gives another digest.
    yaml::Value hashes = yaml::Value::sequence();
    for (const auto& hash : payload.candidate_hashes) {
        hashes.items.push_back(hash.serialize());
    }
    value.add("candidate_hashes", std::move(hashes));
    return value;
}

yaml::Value payload_value(const CandidatePayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("candidate", payload.candidate.serialize());
    value.add("marker_path", yaml::Value::of_string(payload.marker_path));
    value.add("lock_sha256", yaml::Value::of_string(payload.lock_sha256));
    return value;
}

// Tags the phase with the kind that owns it, which keeps a stash phase and a reset phase apart
// even if their enum texts were the same.
yaml::Value payload_value(const PreservationCursorPosition& position) {
    switch (position.kind) {
        case PreservationCursorPosition::Kind::BackupRef:
            return text("BackupRef");
        case PreservationCursorPosition::Kind::Stash:
            return yaml::Value::tagged("Stash", v1::write_enum(position.stash_phase));
        case PreservationCursorPosition::Kind::ResetAttachedRef:
            break;
    }
    return yaml::Value::tagged("ResetAttachedRef", v1::write_enum(position.reset_phase));
}

// The three optional parts are written as null when absent, so a payload without pending work or
// evidence still has the same five keys.
yaml::Value payload_value(const PreservationPayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("owner", payload.owner.serialize());
    value.add("observed_position", payload_value(payload.observed_position));
    value.add("pending", optional_record(payload.pending));
    value.add("evidence", optional_record(payload.evidence));
    value.add("publication_prefix", optional_text(payload.publication_prefix));
    return value;
}

yaml::Value payload_value(const PreservationCursorPrefix& prefix) {
    yaml::Value value = yaml::Value::mapping();
    value.add("owner", prefix.owner.serialize());
    value.add("position", payload_value(prefix.position));
    return value;
}

yaml::Value payload_value(const ParticipantActionPayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("member_id", yaml::Value::of_string(payload.member_id));
    value.add("row", payload.row.serialize());
    return value;
}

// Has the shape of a participant action plus the list of later members; the list is written even
// when empty, so a failure and an action over the same row do not share a tree.
yaml::Value payload_value(const ParticipantFailurePayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("member_id", yaml::Value::of_string(payload.member_id));
    value.add("row", payload.row.serialize());
    value.add("later_unattempted", texts(payload.later_unattempted));
    return value;
}

// Writes just the field that the current kind uses, so leftovers in other fields do not affect the
// hash. BetweenParticipants and NoMutationParticipant both carry a bare member id and are told
// apart by their tag alone.
yaml::Value payload_value(const RollbackAggregatePosition& position) {
    using Kind = RollbackAggregatePosition::Kind;
    switch (position.kind) {
        case Kind::ReverseEntry:
            return text("ReverseEntry");
        case Kind::EvidencePending:
            return yaml::Value::tagged("EvidencePending", v1::write_enum(position.evidence_step));
        case Kind::BetweenParticipants:
            return yaml::Value::tagged("BetweenParticipants", yaml::Value::of_string(position.member_id));
        case Kind::ParticipantPending: {
            yaml::Value fields = yaml::Value::mapping();
            fields.add("member_id", yaml::Value::of_string(position.member_id));
            fields.add("kind", v1::write_enum(position.participant_kind));
            return yaml::Value::tagged("ParticipantPending", std::move(fields));
        }
        case Kind::NoMutationParticipant:
            return yaml::Value::tagged("NoMutationParticipant", yaml::Value::of_string(position.member_id));
        case Kind::SelectedRootMetadataPending:
            return yaml::Value::tagged("SelectedRootMetadataPending", v1::write_enum(position.root_step));
        case Kind::Exhaustion:
            return text("Exhaustion");
        case Kind::RecoveryPending:
            break;
    }
    // The recovery row may be unset, in which case the tag is kept and its value is null.
    return yaml::Value::tagged("RecoveryPending", optional_record(position.recovery_row));
}

// Writes the stored projection digest beside the four parts it was computed from and does not
// recompute it. If a part is changed after with_projection, the tree carries the new part together
// with the old digest.
yaml::Value payload_value(const RollbackAggregatePayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("position", payload_value(payload.position));
    value.add("completed_participants", texts(payload.completed_participants));
    value.add("publication_evidence_complete", yaml::Value::of_bool(payload.publication_evidence_complete));
    value.add("selected_root_projection", payload.selected_root_projection
                                              ? v1::write_enum(*payload.selected_root_projection)
                                              : yaml::Value::null());
    value.add("projection_sha256", payload_value(payload.projection_sha256));
    return value;
}

yaml::Value payload_value(const RollbackExhaustedPayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("selected_root_manifest_sha256", optional_text(payload.selected_root_manifest_sha256));
    value.add("selected_root_lock_sha256", optional_text(payload.selected_root_lock_sha256));
    return value;
}

// Occurrence is included so that two rows with identical fields still get different identities:
// the first is bound with 0, the second with 1.
yaml::Value payload_value(const ParticipantDriftIdentity& identity) {
    yaml::Value value = yaml::Value::mapping();
    value.add("kind", v1::write_enum(identity.kind));
    value.add("expected_branch", optional_text(identity.expected_branch));
    value.add("live_branch", optional_text(identity.live_branch));
    value.add("expected_head", optional_text(identity.expected_head));
    value.add("live_head", optional_text(identity.live_head));
    value.add("expected_merge_head", optional_text(identity.expected_merge_head));
    value.add("live_merge_head", optional_text(identity.live_merge_head));
    value.add("occurrence", yaml::Value::of_unsigned(identity.occurrence));
    return value;
}

// Binds the identity and the whole drift row side by side, without checking that
// identity.matches(drift); whoever builds the payload has to keep the two in step.
yaml::Value payload_value(const ParticipantDriftPayload& payload) {
    yaml::Value value = yaml::Value::mapping();
    value.add("member_id", yaml::Value::of_string(payload.member_id));
    value.add("identity", payload_value(payload.identity));
    value.add("drift", payload.drift.serialize());
    return value;
}

// These overloads hand record-model types to their own serialisation, which lets payload_hash take
// them like any other payload. A change to the record form of one of them changes its digest as
// well.
yaml::Value payload_value(const v1::OperationDrift& drift) { return drift.serialize(); }
yaml::Value payload_value(const v1::AcceptedWorkspaceV1& accepted) { return accepted.serialize(); }
yaml::Value payload_value(v1::RecoveryOriginStateV1 origin) { return v1::write_enum(origin); }
yaml::Value payload_value(const v1::PendingRollbackActionV1& row) { return row.serialize(); }
yaml::Value payload_value(const v1::MergeOperationRecordV1& record) { return record.serialize(); }

}  // namespace qvt::merge::authority
