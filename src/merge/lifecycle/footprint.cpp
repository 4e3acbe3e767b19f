/*
 * Checks that a transition changed exactly the record fields its kind and subject allow. One path
 * diffs predecessor and reduced record into a set of named fields, a second derives the expected
 * set from the effect, and verify demands that the two are equal. Data that no transition may
 * touch is compared first, and a difference there rejects the transition before any set is
 * compared. Separately, retired maps an effect to the containers it retires, without looking at a
 * record. Rejections are returned as errors carrying a reason, not thrown.
 */
#include "merge/lifecycle/effect.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "merge/authority/transition.hpp"
#include "model/version.hpp"

namespace qvt::merge::lifecycle {
namespace {

using Group = KnownField::Group;
using TK = authority::TransitionKind;

// A transition kind as the effects carry it.
constexpr std::uint8_t kind_of(TK kind) { return std::to_underlying(kind); }

// Indexed by the numeric value of KnownField::Group, so the order must follow that enum. The
// Participant and Publication entries are not read by text(), which handles those groups itself,
// but they keep OperationDrift at index 9.
constexpr std::array<std::string_view, 10> group_names = {
    "WriterVersion",   "OperationState",      "RecoveryContext",
    "Acceptance",      "PendingRollback",     "PendingPreservation",
    "PreservationPublicationHandoff", "Participant", "Publication", "OperationDrift"};
// Indexed by the numeric value of ParticipantField; a new enumerator needs its name at the same
// position.
constexpr std::array<std::string_view, 5> participant_field_names = {"PendingAction", "Outcome", "Error",
                                                                     "Preservation", "Drift"};

std::string_view publication_name(PublicationField field) {
    switch (field) {
        case PublicationField::Decision:
            return "Decision";
        case PublicationField::Candidate:
            return "Candidate";
        case PublicationField::Evidence:
            return "Evidence";
        case PublicationField::Step:
            return "Step";
        case PublicationField::Preservation:
            return "Preservation";
        case PublicationField::EvidenceRollback:
            break;
    }
    return "EvidenceRollback";
}

bool same_handoff(const std::optional<v1::PreservationPublicationHandoffV1>& a,
                  const std::optional<v1::PreservationPublicationHandoffV1>& b) {
    return a == b;
}

// Folds five columns into the single Outcome field: a changed resulting_commit alone already
// counts as an outcome change, and so does a change of all five together.
bool outcome_differs(const v1::MergeParticipantRecord& a, const v1::MergeParticipantRecord& b) {
    return a.state != b.state || a.resulting_commit != b.resulting_commit ||
           a.expected_merge_head != b.expected_merge_head || a.conflict_paths != b.conflict_paths ||
           a.conflict_snapshot != b.conflict_snapshot;
}

// Columns no transition may alter. The member id is not among them because it is the map key,
// which immutable_record_differs compares.
bool immutable_participant_differs(const v1::MergeParticipantRecord& a, const v1::MergeParticipantRecord& b) {
    return a.path != b.path || a.target_kind != b.target_kind || a.target_branch != b.target_branch ||
           a.before_commit != b.before_commit || a.source_commit != b.source_commit ||
           a.commit_message != b.commit_message || a.extra != b.extra;
}

// Covers the record's identity, its baseline and the set of participant keys, but not the
// participants' contents. The writer version is left out on purpose of the diff, since
// verify_known_diff checks it by value.
bool immutable_record_differs(const v1::MergeOperationRecordV1& a, const v1::MergeOperationRecordV1& b) {
    if (a.schema != b.schema || a.record_schema_version != b.record_schema_version ||
        a.workspace_id != b.workspace_id || a.merge_id != b.merge_id || a.operation_id != b.operation_id ||
        a.source_ref != b.source_ref || a.mode != b.mode || a.created_at != b.created_at ||
        a.baseline != b.baseline || a.selected_targets != b.selected_targets || a.extra != b.extra ||
        a.participants.size() != b.participants.size()) {
        return true;
    }
    // The sizes were found equal above, so right still has an element whenever left does and needs
    // no end check of its own.
    for (auto left = a.participants.begin(), right = b.participants.begin(); left != a.participants.end();
         ++left, ++right) {
        if (left->first != right->first) {
            return true;
        }
    }
    return false;
}

// Gives null for an unknown member. The pointer refers into the record, so it must not outlive it.
const v1::MergeParticipantRecord* row_of(const v1::MergeOperationRecordV1& record, const std::string& member) {
    const auto found = record.participants.find(member);
    return found == record.participants.end() ? nullptr : &found->second;
}

KnownField participant_entry(const std::string& member, ParticipantField field) {
    return KnownField::of_participant(member, field);
}

void mark(KnownFieldSet& set, bool changed, KnownField field) {
    if (changed) {
        set.insert(std::move(field));
    }
}

const std::string wrong_subject = "transition effect has the wrong typed subject";

// The participant's error may only be cleared by an outcome; `words` names the rule.
model::Result<void> error_rule(KnownFieldSet& expected, const std::string& member,
                               const v1::MergeParticipantRecord& before, const v1::MergeParticipantRecord& after,
                               std::string_view words) {
    // An error that was set and is now gone adds Error to the expected set. An unchanged error
    // adds nothing, while a new or replaced one is rejected: from none to "x" fails, from "x" to
    // none passes.
    if (before.error && !after.error) {
        expected.insert(participant_entry(member, ParticipantField::Error));
        return {};
    }
    if (before.error != after.error) {
        return std::unexpected(footprint::rejected(words));
    }
    return {};
}

// On success both pointers are non-null and refer into the two records. Within verify the key sets
// are already known to match, so a failure here means the subject names a member that the
// operation does not have.
model::Result<std::pair<const v1::MergeParticipantRecord*, const v1::MergeParticipantRecord*>> rows_of(
    const v1::MergeOperationRecordV1& predecessor, const v1::MergeOperationRecordV1& reduced, const std::string& member) {
    const auto* before = row_of(predecessor, member);
    const auto* after = row_of(reduced, member);
    if (before == nullptr || after == nullptr) {
        return std::unexpected(footprint::rejected(wrong_subject));
    }
    return std::pair{before, after};
}

// An empty member stands for an owner that is not a participant. A participant's row therefore
// fails against an empty member, and a non-participant's row fails against a named one.
bool owner_is(const v1::PreservationOwnerV1& owner, const std::optional<std::string>& member) {
    if (const auto* participant = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        return member.has_value() && participant->member_id == *member;
    }
    return !member.has_value();
}

// The lambda's explicit reference return type keeps the owner inside the row; a deduced type would
// return a reference to a temporary copy.
const v1::PreservationOwnerV1& owner_of(const v1::PendingPreservationActionV1& row) {
    return std::visit([](const auto& action) -> const v1::PreservationOwnerV1& { return action.owner; }, row.value);
}

// The pending row is of the given alternative, owned by the subject's owner, and, when asked,
// at phase complete.
template <typename Row>
bool owner_row(const std::optional<v1::PendingPreservationActionV1>& row, const std::optional<std::string>& member,
               bool complete = false) {
    // The alternative is tested before the std::get below, which would throw on a mismatch.
    if (!row || !std::holds_alternative<Row>(row->value) || !owner_is(owner_of(*row), member)) {
        return false;
    }
    if (!complete) {
        return true;
    }
    const Row& typed = std::get<Row>(row->value);
    if constexpr (std::is_same_v<Row, v1::PendingPreservationActionV1::Stash>) {
        return typed.phase == v1::PreservationStashPhaseV1::Complete;
    } else if constexpr (std::is_same_v<Row, v1::PendingPreservationActionV1::ResetAttachedRef>) {
        return typed.phase == v1::PreservationRefResetPhaseV1::Complete;
    } else {
        // A row type other than the two above has no phase to check here, so asking for completion
        // adds no condition.
        return true;
    }
}

// Checks the direction of the change as well as its fields. BeginStash and FinishStash both expect
// just the pending row to differ, so the field sets could not tell them apart; fits does, by
// requiring empty to row for a begin, row to row for an advance and row to empty for a finish.
model::Result<KnownFieldSet> preservation_expected(std::uint8_t kind, const std::optional<std::string>& member,
                                                   const v1::MergeOperationRecordV1& predecessor,
                                                   const v1::MergeOperationRecordV1& reduced) {
    using Backup = v1::PendingPreservationActionV1::BackupRef;
    using Stash = v1::PendingPreservationActionV1::Stash;
    using Reset = v1::PendingPreservationActionV1::ResetAttachedRef;
    const auto& before = predecessor.pending_preservation;
    const auto& after = reduced.pending_preservation;
    // The place where the owner's preservation result is kept: the participant's row when a member
    // owns it, otherwise the publication.
    const KnownField owner_entry = member ? participant_entry(*member, ParticipantField::Preservation)
                                          : KnownField::of_publication(PublicationField::Preservation);
    const KnownField pending = KnownField::of(Group::PendingPreservation);
    bool fits = false;
    KnownFieldSet expected;
    switch (kind) {
        case kind_of(TK::BeginBackupRef):
            fits = !before && owner_row<Backup>(after, member);
            expected = {pending};
            break;
        case kind_of(TK::FinishBackupRef):
            fits = owner_row<Backup>(before, member) && !after;
            expected = {pending, owner_entry};
            break;
        case kind_of(TK::BeginStash):
            fits = !before && owner_row<Stash>(after, member);
            expected = {pending};
            break;
        case kind_of(TK::AdvanceStash):
            fits = owner_row<Stash>(before, member) && owner_row<Stash>(after, member);
            expected = {pending};
            // Leaving the CreateStash phase is the step that also changes the owner's entry, which
            // is why FinishStash expects the pending row alone. Testing fits first keeps an empty
            // or differently typed row from being dereferenced.
            if (fits && std::get<Stash>(before->value).phase == v1::PreservationStashPhaseV1::CreateStash) {
                expected.insert(owner_entry);
            }
            break;
        case kind_of(TK::FinishStash):
            fits = owner_row<Stash>(before, member, true) && !after;
            expected = {pending};
            break;
        case kind_of(TK::BeginResetAttachedRef):
            fits = !before && owner_row<Reset>(after, member);
            expected = {pending};
            break;
        case kind_of(TK::AdvanceResetAttachedRef):
            fits = owner_row<Reset>(before, member) && owner_row<Reset>(after, member);
            expected = {pending};
            break;
        case kind_of(TK::FinishResetAttachedRef):
            // A reset can finish only from its Complete phase, and the owner's entry changes at
            // this point, not during the advances.
            fits = owner_row<Reset>(before, member, true) && !after;
            expected = {pending, owner_entry};
            break;
        // No pending row may exist on either side, so the owner's entry is the whole change.
        default:  // RecordArtifactNoop, RecordResetNoop: recorded no-ops
            fits = !before && !after;
            expected = {owner_entry};
            break;
    }
    if (!fits) {
        return std::unexpected(footprint::rejected("preservation effect does not match its typed owner or phase"));
    }
    return expected;
}

// The literals are underlying values of TransitionKind, so inserting or reordering enumerators
// there shifts the meaning of these ranges. Fields added unconditionally must have changed; fields
// added through mark with a comparison of the two records are optional, because the expectation
// then follows what happened.
model::Result<KnownFieldSet> expected_fields(const TransitionEffect& effect,
                                             const v1::MergeOperationRecordV1& predecessor,
                                             const v1::MergeOperationRecordV1& reduced) {
    using S = TransitionEffect;
    const std::uint8_t kind = effect.kind;
    const auto* wide = std::get_if<S::OperationWide>(&effect.subject);
    const auto* participant = std::get_if<S::Participant>(&effect.subject);
    // Turns a subject of the wrong alternative into a rejection. It has to run before the matching
    // pointer is dereferenced, since get_if gives null in that case.
    const auto need = [](bool present) -> model::Result<void> {
        if (!present) {
            return std::unexpected(footprint::rejected(wrong_subject));
        }
        return {};
    };
    const KnownField state = KnownField::of(Group::OperationState);
    const KnownField handoff = KnownField::of(Group::PreservationPublicationHandoff);
    const KnownField rollback = KnownField::of(Group::PendingRollback);
    const auto publication = [](PublicationField field) { return KnownField::of_publication(field); };

    if (kind <= 7 && kind != 4) {
        QVT_TRY(need(wide != nullptr));
        return KnownFieldSet{state};
    }
    // Same as the kinds around it, but the handoff must change together with the state.
    if (kind == 4) {
        QVT_TRY(need(wide != nullptr));
        return KnownFieldSet{state, handoff};
    }
    if (kind == 8) {
        QVT_TRY(need(participant != nullptr));
        return KnownFieldSet{participant_entry(participant->member_id, ParticipantField::PendingAction)};
    }
    if (kind >= 9 && kind <= 12) {
        QVT_TRY(need(participant != nullptr));
        const std::string& m = participant->member_id;
        auto rows = rows_of(predecessor, reduced, m);
        if (!rows) {
            return std::unexpected(std::move(rows).error());
        }
        // Both fields are mandatory: an outcome recorded without a change to the pending action
        // leaves the sets unequal and is rejected.
        KnownFieldSet expected{participant_entry(m, ParticipantField::PendingAction),
                               participant_entry(m, ParticipantField::Outcome)};
        // The operation state may change or stay. If it stays, neither set holds OperationState;
        // if it moves, both do.
        mark(expected, predecessor.state != reduced.state, state);
        QVT_TRY(error_rule(expected, m, *rows->first, *rows->second,
                           "participant outcome may only clear the participant's existing error"));
        mark(expected, kind == 12, handoff);
        return expected;
    }
    if (kind == 13 || kind == 14) {
        QVT_TRY(need(participant != nullptr));
        // Here the state change is mandatory, unlike for kinds 9 to 12, and a changed outcome
        // would be rejected as an unexpected field.
        KnownFieldSet expected{participant_entry(participant->member_id, ParticipantField::PendingAction), state};
        mark(expected, kind == 14, handoff);
        return expected;
    }
    if (kind >= 15 && kind <= 17) {
        const auto* failure = std::get_if<S::ParticipantFailure>(&effect.subject);
        QVT_TRY(need(failure != nullptr));
        const std::string& m = failure->member_id;
        auto rows = rows_of(predecessor, reduced, m);
        if (!rows) {
            return std::unexpected(std::move(rows).error());
        }
        // A failure halts the operation; one that fails again while halted keeps it halted.
        KnownFieldSet expected;
        mark(expected, predecessor.state != v1::OperationState::Halted, state);
        // The error is optional in the set because a repeated failure can carry the same error as
        // before, which the diff does not report.
        mark(expected, rows->first->error != rows->second->error, participant_entry(m, ParticipantField::Error));
        if (outcome_differs(*rows->first, *rows->second)) {
            // Without this test the outcome change would be added to the expected set below and
            // pass. Kinds 15 and 16 do allow it.
            if (kind == 17) {
                return std::unexpected(footprint::rejected("owned resolution failure may not change participant outcome fields"));
            }
            expected.insert(participant_entry(m, ParticipantField::Outcome));
        }
        // Each later member must show a changed outcome. If "a" fails with a new error, its own
        // outcome unchanged, in an operation not yet halted, and "b" and "c" are listed, the set
        // is OperationState, Error of a, Outcome of b and Outcome of c.
        for (const std::string& later : failure->later_unattempted) {
            expected.insert(participant_entry(later, ParticipantField::Outcome));
        }
        return expected;
    }
    if (kind == 18) {
        QVT_TRY(need(participant != nullptr));
        return KnownFieldSet{participant_entry(participant->member_id, ParticipantField::Outcome)};
    }
    if (kind == 19) {
        QVT_TRY(need(wide != nullptr));
        return KnownFieldSet{KnownField::of(Group::Acceptance)};
    }
    if (kind == 20 || kind == 21) {
        QVT_TRY(need(wide != nullptr));
        // changed_fields reports Decision when the publication is present in just one of the two
        // records, so these kinds must add or remove it as a whole.
        return KnownFieldSet{publication(PublicationField::Decision)};
    }
    if (kind >= 22 && kind <= 30) {
        QVT_TRY(need(wide != nullptr));
        // Each kind in this range moves one part of an existing publication: 25 the candidate, 27
        // the evidence, the others the step. A kind that moved two parts at once would be
        // rejected.
        if (kind == 25) {
            return KnownFieldSet{publication(PublicationField::Candidate)};
        }
        if (kind == 27) {
            return KnownFieldSet{publication(PublicationField::Evidence)};
        }
        return KnownFieldSet{publication(PublicationField::Step)};
    }
    if (kind == 31 || kind == 32) {
        QVT_TRY(need(wide != nullptr));
        return KnownFieldSet{state, KnownField::of(Group::RecoveryContext)};
    }
    if (kind >= 33 && kind <= 42) {
        const auto* owner = std::get_if<S::PreservationOwner>(&effect.subject);
        QVT_TRY(need(owner != nullptr));
        // The owner's member id is optional and is passed on as it is; empty selects the
        // publication's preservation entry.
        return preservation_expected(kind, owner->member_id, predecessor, reduced);
    }
    if (kind == 43) {
        QVT_TRY(need(participant != nullptr));
        return KnownFieldSet{rollback};
    }
    if (kind == 44) {
        QVT_TRY(need(participant != nullptr));
        const std::string& m = participant->member_id;
        auto rows = rows_of(predecessor, reduced, m);
        if (!rows) {
            return std::unexpected(std::move(rows).error());
        }
        // The rollback row and the outcome must both change, while the participant's error may
        // stay or be cleared.
        KnownFieldSet expected{rollback, participant_entry(m, ParticipantField::Outcome)};
        QVT_TRY(error_rule(expected, m, *rows->first, *rows->second,
                           "participant rollback may only clear the participant's existing error"));
        return expected;
    }
    if (kind >= 45 && kind <= 50) {
        QVT_TRY(need(wide != nullptr));
        KnownFieldSet expected{rollback};
        // Kind 47 also has to change the publication's evidence_rolled_back flag; the rest of this
        // range touches the rollback row alone.
        mark(expected, kind == 47, publication(PublicationField::EvidenceRollback));
        return expected;
    }
    if (kind == 51 || kind == 52) {
        const auto* drift = std::get_if<S::ParticipantDrift>(&effect.subject);
        QVT_TRY(need(drift != nullptr));
        return KnownFieldSet{participant_entry(drift->member_id, ParticipantField::Drift)};
    }
    if (kind == 53 || kind == 54) {
        QVT_TRY(need(std::holds_alternative<S::OperationDrift>(effect.subject)));
        return KnownFieldSet{KnownField::of(Group::OperationDrift)};
    }
    // Kinds 0 to 54 are all handled above, so a value such as 55 ends here and is rejected instead
    // of being given an empty expectation.
    return std::unexpected(footprint::rejected(wrong_subject));
}

}  // namespace

// The publication slot is unused for this group but takes part in ordering, so it gets a fixed
// filler. Two entries for the same member and field then count as one.
KnownField KnownField::of_participant(std::string member_id, ParticipantField field) {
    return {Group::Participant, std::move(member_id), field, PublicationField::Decision};
}

// Mirrors of_participant: the empty member and PendingAction are fixed fillers that keep equal
// publication fields equal.
KnownField KnownField::of_publication(PublicationField field) {
    return {Group::Publication, {}, ParticipantField::PendingAction, field};
}

std::string KnownField::text() const {
    if (group == Group::Participant) {
        return "Participant { member_id: \"" + member_id +
               "\", field: " + std::string(participant_field_names[static_cast<std::size_t>(participant)]) + " }";
    }
    if (group == Group::Publication) {
        return "Publication(" + std::string(publication_name(publication)) + ")";
    }
    return std::string(group_names[static_cast<std::size_t>(group)]);
}

// All four members take part, so two fields of one member remain separate keys. The group comes
// first, which also groups the entries in the text of a mismatch.
bool operator<(const KnownField& a, const KnownField& b) {
    return std::tie(a.group, a.member_id, a.participant, a.publication) <
           std::tie(b.group, b.member_id, b.participant, b.publication);
}

std::string set_text(const KnownFieldSet& fields) {
    std::string text = "{";
    for (const KnownField& field : fields) {
        // A length above 1 means something already follows the opening brace. An empty set gives
        // "{}", two entries give for example "{OperationState, Publication(Step)}".
        if (text.size() > 1) {
            text += ", ";
        }
        text += field.text();
    }
    return text + "}";
}

TransitionEffect TransitionEffect::participant(std::uint8_t kind, std::string member_id) {
    return {kind, Participant{std::move(member_id)}};
}

TransitionEffect TransitionEffect::participant_drift(std::uint8_t kind, std::string member_id,
                                                     ParticipantDriftIdentity identity) {
    return {kind, ParticipantDrift{std::move(member_id), std::move(identity)}};
}

std::string_view current_writer_version() { return model::core_version; }

// Works from kind and subject alone, so it lists a container without knowing whether the record
// had anything in it. A subject of the wrong alternative is an error, while a kind that retires
// nothing succeeds with an empty list.
model::Result<std::vector<RetiredContainer>> TransitionEffect::retired() const {
    using K = RetiredContainer::Kind;
    const auto wrong = [] { return std::unexpected(footprint::rejected(wrong_subject)); };
    const auto member_container = [](K container, const std::string& member) { return RetiredContainer{container, member, {}, {}}; };
    const auto plain = [](K container) { return RetiredContainer{container, {}, {}, {}}; };
    switch (kind) {
        case kind_of(TK::ResumeRecovery):
            if (!std::holds_alternative<OperationWide>(subject)) return wrong();
            return std::vector{plain(K::RecoveryContext)};
        case kind_of(TK::VerifyEvidenceRollbackCompletion):
        case kind_of(TK::VerifyRootMetadataRollbackCompletion):
            if (!std::holds_alternative<OperationWide>(subject)) return wrong();
            return std::vector{plain(K::PendingRollback)};
        // These four kinds settle a participant's action, so its pending action, conflict snapshot
        // and error are listed together. For the kinds with abandonment below just the pending
        // action is listed.
        case kind_of(TK::RecordOutcome):
        case kind_of(TK::ResumeWithOutcome):
        case kind_of(TK::RollbackWithOutcome):
        case kind_of(TK::PreserveWithOutcome): {
            const auto* p = std::get_if<Participant>(&subject);
            if (p == nullptr) return wrong();
            return std::vector{member_container(K::ParticipantPendingAction, p->member_id),
                               member_container(K::ParticipantConflictSnapshot, p->member_id),
                               member_container(K::ParticipantError, p->member_id)};
        }
        case kind_of(TK::RollbackWithAbandonment):
        case kind_of(TK::PreserveWithAbandonment): {
            const auto* p = std::get_if<Participant>(&subject);
            if (p == nullptr) return wrong();
            return std::vector{member_container(K::ParticipantPendingAction, p->member_id)};
        }
        case kind_of(TK::VerifyParticipantRollback): {
            const auto* p = std::get_if<Participant>(&subject);
            if (p == nullptr) return wrong();
            // The pending rollback belongs to the whole record and carries no member id; the other
            // two containers are the participant's own.
            return std::vector{plain(K::PendingRollback), member_container(K::ParticipantConflictSnapshot, p->member_id),
                               member_container(K::ParticipantError, p->member_id)};
        }
        case kind_of(TK::PreparationFailure):
        case kind_of(TK::OwnedRetryFailure):
        case kind_of(TK::OwnedResolutionFailure): {
            const auto* f = std::get_if<ParticipantFailure>(&subject);
            if (f == nullptr) return wrong();
            return std::vector{member_container(K::ParticipantError, f->member_id)};
        }
        case kind_of(TK::FinishBackupRef):
        case kind_of(TK::FinishStash):
        case kind_of(TK::FinishResetAttachedRef):
            // The subject's type is checked although its member is not used, because the record
            // has a single pending preservation slot.
            if (!std::holds_alternative<PreservationOwner>(subject)) return wrong();
            return std::vector{plain(K::PendingPreservation)};
        case kind_of(TK::ClearParticipantDrift): {
            const auto* d = std::get_if<ParticipantDrift>(&subject);
            if (d == nullptr) return wrong();
            // Drift rows need more than the member to be identified, so the identity travels
            // along; an operation drift row is identified by its kind instead.
            return std::vector{RetiredContainer{K::ParticipantDriftRow, d->member_id, d->identity, {}}};
        }
        case kind_of(TK::ClearOperationDrift): {
            const auto* d = std::get_if<OperationDrift>(&subject);
            if (d == nullptr) return wrong();
            return std::vector{RetiredContainer{K::OperationDriftRow, {}, std::nullopt, d->kind}};
        }
        default:
            // The subject is not examined for these kinds; expected_fields does that when the diff
            // is verified.
            return std::vector<RetiredContainer>{};
    }
}

model::Result<void> TransitionEffect::verify_known_diff(const v1::MergeOperationRecordV1& predecessor,
                                                        const v1::MergeOperationRecordV1& reduced) const {
    // The field diff does not report the writer version, so it is checked here by value. The
    // predecessor may carry a different version; the reduced record must carry the current one.
    if (reduced.writer_version != current_writer_version()) {
        return std::unexpected(footprint::rejected("transition did not install the current writer version"));
    }
    return footprint::verify(*this, predecessor, reduced);
}

namespace footprint {

// Gives every rejection in this code the same error code and prefix, so callers can tell them
// apart by the reason text alone.
model::ModelError rejected(std::string_view reason) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 transition effect rejected: " + std::string(reason));
}

model::Result<KnownFieldSet> changed_fields(const v1::MergeOperationRecordV1& a, const v1::MergeOperationRecordV1& b) {
    // Has to come first: the participant walk below advances an iterator over b without an end
    // check and relies on equal keys.
    if (immutable_record_differs(a, b)) {
        return std::unexpected(rejected("immutable record data changed"));
    }
    KnownFieldSet changed;
    mark(changed, a.state != b.state, KnownField::of(Group::OperationState));
    mark(changed, a.recovery_context != b.recovery_context, KnownField::of(Group::RecoveryContext));
    mark(changed, a.accepted_workspace != b.accepted_workspace, KnownField::of(Group::Acceptance));
    mark(changed, a.pending_rollback != b.pending_rollback, KnownField::of(Group::PendingRollback));
    mark(changed, a.pending_preservation != b.pending_preservation, KnownField::of(Group::PendingPreservation));
    mark(changed, a.operation_drift != b.operation_drift, KnownField::of(Group::OperationDrift));
    // The same keys in the same order (`immutable_record_differs`): the two maps are walked
    // together, and a field is named only where it changed.
    auto right = b.participants.begin();
    for (const auto& [member, before] : a.participants) {
        const v1::MergeParticipantRecord& after = (right++)->second;
        // An immutable change discards the fields collected so far and returns an error, so no
        // caller sees a partial set.
        if (immutable_participant_differs(before, after)) {
            return std::unexpected(rejected("immutable participant data changed"));
        }
        const auto mark_row = [&](bool row_changed, ParticipantField field) {
            if (row_changed) {
                changed.insert(participant_entry(member, field));
            }
        };
        mark_row(before.pending_action != after.pending_action, ParticipantField::PendingAction);
        mark_row(outcome_differs(before, after), ParticipantField::Outcome);
        mark_row(before.error != after.error, ParticipantField::Error);
        mark_row(before.preservation != after.preservation, ParticipantField::Preservation);
        mark_row(before.drift != after.drift, ParticipantField::Drift);
    }
    // When one side has no publication there is nothing to compare part by part, so the whole
    // change is reported as Decision. With none on either side nothing is reported.
    if (a.publication.has_value() != b.publication.has_value()) {
        changed.insert(KnownField::of_publication(PublicationField::Decision));
    } else if (a.publication) {
        const v1::PublicationProgress& p = *a.publication;
        const v1::PublicationProgress& q = *b.publication;
        mark(changed, p.step != q.step, KnownField::of_publication(PublicationField::Step));
        // The candidate, its marker path and its lock hash count as one field, so changing one or
        // all three gives a single Candidate entry.
        mark(changed,
             p.candidate != q.candidate || p.candidate_marker_path != q.candidate_marker_path ||
                 p.candidate_lock_sha256 != q.candidate_lock_sha256,
             KnownField::of_publication(PublicationField::Candidate));
        mark(changed,
             p.root_merge_commit != q.root_merge_commit || p.composition_commit != q.composition_commit ||
                 p.composition_tree != q.composition_tree || p.candidate_hashes != q.candidate_hashes,
             KnownField::of_publication(PublicationField::Evidence));
        mark(changed, p.root_preservation != q.root_preservation || p.preservation_prefix != q.preservation_prefix,
             KnownField::of_publication(PublicationField::Preservation));
        mark(changed, p.evidence_rolled_back != q.evidence_rolled_back,
             KnownField::of_publication(PublicationField::EvidenceRollback));
    }
    mark(changed, !same_handoff(a.preservation_publication_handoff, b.preservation_publication_handoff),
         KnownField::of(Group::PreservationPublicationHandoff));
    return changed;
}

model::Result<void> verify(const TransitionEffect& effect, const v1::MergeOperationRecordV1& predecessor,
                           const v1::MergeOperationRecordV1& reduced) {
    // The diff runs before the expectation, so an immutable change is reported ahead of a wrong
    // subject, and expected_fields can count on both records having the same members.
    auto actual = changed_fields(predecessor, reduced);
    if (!actual) {
        return std::unexpected(std::move(actual).error());
    }
    auto expected = expected_fields(effect, predecessor, reduced);
    if (!expected) {
        return std::unexpected(std::move(expected).error());
    }
    // Equality works both ways: an extra change and a missing one are both rejected. If kind 8 for
    // member "a" also moved the state, actual would hold OperationState and a's PendingAction,
    // expected just the latter, and the message prints both sets.
    if (*actual != *expected) {
        return std::unexpected(
            rejected("transition effect mismatch: actual=" + set_text(*actual) + ", expected=" + set_text(*expected)));
    }
    return {};
}

}  // namespace footprint
}  // namespace qvt::merge::lifecycle
