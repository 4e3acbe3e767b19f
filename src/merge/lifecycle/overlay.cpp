/*
 * Carries the unknown fields kept with a stored record into the tree of its rewritten form, and
 * refuses the rewrite when one of them is lost without cause. `overlay` asks the effect which
 * containers the transition retires, renumbers the kept locators past retired participant drift
 * rows, applies the result to the tree, then walks the original manifest to account for each
 * field. A field passes when it is found again, when `covers` places it inside a retired
 * container, or when it moved down with its drift row. Both the renumbering and `covers` depend on
 * `semantic_drift_identity` building the same identities that the locators hold.
 */
#include "merge/lifecycle/overlay.hpp"

#include <algorithm>

#include "merge_record/unknown_fields/extract.hpp"
#include "yaml/value_reader.hpp"

namespace qvt::merge::lifecycle::unknown {
namespace {

namespace seg = uf::segment;

model::ModelError refused(std::string message) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, std::move(message));
}

const std::string* field_name(const uf::ContainerSegment& segment) {
    const auto* field = std::get_if<seg::Field>(&segment);
    return field != nullptr ? &field->name : nullptr;
}

bool is_field(const uf::ContainerSegment& segment, std::string_view name) {
    const std::string* found = field_name(segment);
    return found != nullptr && *found == name;
}

// The size test comes first because both segments are indexed directly; the second must be a map
// key, so a field segment with the member's name does not match.
bool under_participant(const uf::Container& container, const std::string& member) {
    if (container.size() < 2 || !is_field(container[0], "participants")) {
        return false;
    }
    const auto* key = std::get_if<seg::Key>(&container[1]);
    return key != nullptr && key->key == member;
}

// The position of the first later field segment `name` under the member's entry.
std::optional<std::size_t> participant_field(const uf::Container& container, const std::string& member,
                                             std::string_view name) {
    if (!under_participant(container, member)) {
        return std::nullopt;
    }
    // The search starts behind the two segments already matched, so a field sitting directly in
    // the member's row (a container of two segments) gives no position and is covered by no
    // participant kind.
    for (std::size_t i = 2; i < container.size(); ++i) {
        if (is_field(container[i], name)) {
            return i;
        }
    }
    return std::nullopt;
}

const uf::IdentityValue* component(const uf::SemanticIdentity& identity, std::string_view name) {
    for (const auto& [key, value] : identity.fields) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// An absent value becomes monostate and a present text, even an empty one, an IdentityString, so
// two rows that differ only in this keep different identities.
uf::IdentityValue optional_text(const std::optional<std::string>& text) {
    if (!text) {
        return std::monostate{};
    }
    return uf::IdentityString{*text};
}

// A locator inside a participant drift row: (member, the row's identity).
std::optional<std::pair<std::string, uf::SemanticIdentity>> drift_row_of(const uf::UnknownFieldLocator& locator) {
    const uf::Container& c = locator.container;
    // The four segments are matched at fixed positions: participants, member key, drift, row
    // identity. `overlay` relies on this when it rewrites the occurrence in segment 3 through
    // std::get, which throws on another alternative.
    if (c.size() < 4 || !is_field(c[0], "participants") || !is_field(c[2], "drift")) {
        return std::nullopt;
    }
    const auto* key = std::get_if<seg::Key>(&c[1]);
    const auto* row = std::get_if<seg::Identity>(&c[3]);
    if (key == nullptr || row == nullptr || row->identity.kind != "participant_drift") {
        return std::nullopt;
    }
    return std::pair{key->key, row->identity};
}

}  // namespace

// Component names, their order and the form of absent values all take part in comparisons with
// locator identities, so changing one here stops rows from matching. The occurrence stays outside
// `fields`, which lets `overlay` treat rows with equal fields as one group and tell them apart by
// number.
uf::SemanticIdentity semantic_drift_identity(const ParticipantDriftIdentity& identity) {
    uf::SemanticIdentity semantic;
    semantic.kind = "participant_drift";
    semantic.fields.emplace_back("kind", uf::IdentityString{std::string(v1::yaml_name(identity.kind))});
    semantic.fields.emplace_back("expected_branch", optional_text(identity.expected_branch));
    semantic.fields.emplace_back("live_branch", optional_text(identity.live_branch));
    semantic.fields.emplace_back("expected_head", optional_text(identity.expected_head));
    semantic.fields.emplace_back("live_head", optional_text(identity.live_head));
    semantic.fields.emplace_back("expected_merge_head", optional_text(identity.expected_merge_head));
    semantic.fields.emplace_back("live_merge_head", optional_text(identity.live_merge_head));
    semantic.occurrence = identity.occurrence;
    return semantic;
}

// Only the leading segments are compared, so a field nested at any depth below a retired container
// counts as held by it.
bool covers(const RetiredContainer& container, const uf::UnknownFieldLocator& locator) {
    using K = RetiredContainer::Kind;
    const uf::Container& c = locator.container;
    // An empty container means a field at the top level of the record; no kind here covers one,
    // and the cases below index the first segment.
    if (c.empty()) {
        return false;
    }
    switch (container.kind) {
        case K::RecoveryContext:
            return is_field(c[0], "recovery_context");
        case K::PendingRollback:
            return is_field(c[0], "pending_rollback");
        case K::PendingPreservation:
            return is_field(c[0], "pending_preservation");
        case K::ParticipantPendingAction:
            return participant_field(c, container.member_id, "pending_action").has_value();
        case K::ParticipantConflictSnapshot:
            return participant_field(c, container.member_id, "conflict_snapshot").has_value();
        case K::ParticipantError:
            return participant_field(c, container.member_id, "error").has_value();
        case K::ParticipantDriftRow: {
            const auto drift = participant_field(c, container.member_id, "drift");
            // Without an identity no single row can be picked out, so nothing is covered;
            // `overlay` skips such an entry in its renumbering as well.
            if (!drift || !container.identity) {
                return false;
            }
            const uf::SemanticIdentity wanted = semantic_drift_identity(*container.identity);
            for (std::size_t i = *drift + 1; i < c.size(); ++i) {
                // The first identity segment after `drift` decides, whatever lies deeper. The
                // comparison includes the occurrence, so a twin row with equal fields but another
                // number is not covered.
                if (const auto* row = std::get_if<seg::Identity>(&c[i])) {
                    return row->identity == wanted;
                }
            }
            return false;
        }
        case K::OperationDriftRow: {
            if (c.size() < 2 || !is_field(c[0], "operation_drift")) {
                return false;
            }
            const auto* row = std::get_if<seg::Identity>(&c[1]);
            if (row == nullptr || row->identity.kind != "operation_drift") {
                return false;
            }
            // Operation drift rows are matched by their kind alone: every row of the retired kind
            // is covered, whatever its other components say.
            const uf::IdentityValue* kind = component(row->identity, "kind");
            const auto* text = kind != nullptr ? std::get_if<uf::IdentityString>(kind) : nullptr;
            return text != nullptr && text->text == v1::yaml_name(container.drift_kind);
        }
    }
    return false;
}

model::Result<uf::UnknownFieldManifest> overlay(const authority::StoredV1Record& snapshot,
                                                const TransitionEffect& effect, yaml::Value& value) {
    auto retired = effect.retired();
    if (!retired) {
        return std::unexpected(std::move(retired).error());
    }
    // The renumbering works on a copy, because the final check must start from the locators as
    // they were stored.
    uf::UnknownFieldManifest working = snapshot.unknown_fields;
    std::vector<std::pair<std::string, uf::SemanticIdentity>> retired_rows;
    for (const RetiredContainer& container : *retired) {
        if (container.kind != RetiredContainer::Kind::ParticipantDriftRow || !container.identity) {
            continue;
        }
        uf::SemanticIdentity identity = semantic_drift_identity(*container.identity);
        // Each retirement builds on the manifest left by the one before, and its identity is
        // remembered so that the final check can repeat the shift.
        auto shifted = uf::UnknownFieldManifest::after_participant_drift_retirement(working, container.member_id, identity);
        if (!shifted) {
            return std::unexpected(refused(shifted.error().detail));
        }
        working = std::move(*shifted);
        retired_rows.emplace_back(container.member_id, std::move(identity));
    }
    if (effect.kind == 19) {
        if (!std::holds_alternative<TransitionEffect::OperationWide>(effect.subject)) {
            return std::unexpected(footprint::rejected("transition effect has the wrong typed subject"));
        }
        // The tree is read before the kept fields are put in, so `derived` reflects only what the
        // rewritten record itself contains.
        auto derived = uf::extract_v1(value);
        if (!derived) {
            return std::unexpected(refused(derived.error().detail));
        }
        if (auto admitted = uf::UnknownFieldManifest::authorize_derived_accepted_lock_members(working, *derived);
            !admitted) {
            return std::unexpected(refused(admitted.error().detail));
        }
    }
    // From here on `value` has been handed over for filling in; a refusal further down does not
    // undo that, so the tree is of use only on success.
    auto applied = uf::UnknownFieldManifest::apply_surviving(working, value);
    if (!applied) {
        return std::unexpected(refused(applied.error().detail));
    }
    // Walks the stored manifest, not `working`, since a field dropped by the renumbering would
    // otherwise go unnoticed.
    for (const auto& [locator, held] : snapshot.unknown_fields.entries()) {
        if (applied->find(locator) != nullptr) {
            continue;
        }
        if (std::ranges::any_of(*retired, [&](const RetiredContainer& container) { return covers(container, locator); })) {
            continue;
        }
        // A field of a later row of a retired drift row's group moved down with its row.
        bool moved = false;
        if (const auto row = drift_row_of(locator)) {
            // Counts the retired rows of the same member and fields that stood before this one.
            // With occurrence 1 retired, a field of occurrence 3 is looked up at 2; with 1 and 2
            // retired, at 1.
            std::uint64_t lowered = row->second.occurrence;
            bool lower_retired = false;
            for (const auto& [member, identity] : retired_rows) {
                if (member == row->first && identity.fields == row->second.fields &&
                    identity.occurrence < row->second.occurrence) {
                    --lowered;
                    lower_retired = true;
                }
            }
            if (lower_retired) {
                uf::UnknownFieldLocator shifted = locator;
                std::get<seg::Identity>(shifted.container[3]).identity.occurrence = lowered;
                const yaml::Value* found = applied->find(shifted);
                // Finding something at the lowered place is not enough: it must hold the same
                // value, or another row's field could pass for this one.
                moved = found != nullptr && yaml::equal_ignoring_key_order(*found, held);
            }
        }
        if (!moved) {
            return std::unexpected(
                refused("transition retired unauthorized unknown container for field '" + locator.field + "'"));
        }
    }
    return std::move(*applied);
}

}  // namespace qvt::merge::lifecycle::unknown
