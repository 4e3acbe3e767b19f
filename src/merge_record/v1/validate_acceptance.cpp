/*
 * Checks the acceptance evidence of a merge record against the record's own baseline, participants
 * and selected targets. `validate_v1_acceptance` drives the pass: it settles whether evidence may
 * be present at all, ties each exact text to its digest and workspace, then runs the member audit,
 * the root check and the publication candidate check in that order, stopping at the first failure.
 * The exact YAML texts are read through memos that hand out shared parsed values, so the same text
 * can be asked for again in several steps. Refusals are deliberately coarse: parser errors are
 * replaced by an input-drift or selected-result error naming the merge.
 */
#include "merge_record/v1/validate_acceptance.hpp"

#include <algorithm>
#include <set>

#include "merge_record/v1/candidate_rules.hpp"
#include "merge_record/v1/detail/targets.hpp"
#include "merge_record/v1/detail/text_memo.hpp"
#include "merge_record/v1/validate_publication.hpp"
#include "yaml/document.hpp"
#include "yaml/scalar.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::ModelError;
using model::Result;
using LockRows = std::map<std::string, AcceptedLockMemberV1>;

namespace {

// With merge_id "m1", subject "acceptance input changed" and detail "x" the text is "merge record
// 'm1' acceptance input changed: x". The subject carries the verb phrase, so it must read on from
// the quoted id.
ModelError acceptance_error(const MergeOperationRecordV1& record, ErrorCode code, std::string_view subject,
                            std::string_view detail) {
    return ModelError(code, "merge record '" + record.merge_id + "' " + std::string(subject) + ": " +
                                std::string(detail));
}

// The typed value of a node of the general reader, as the strict loader would type it.
std::optional<yaml::Value> typed(const yaml::Node& node) {
    switch (node.kind) {
        case yaml::NodeKind::Scalar: {
            // An empty tag means the node had none, so it goes to the scalar parser as absent and
            // not as a tag with empty text.
            const std::optional<std::string_view> tag =
                node.tag.empty() ? std::nullopt : std::optional<std::string_view>(node.tag);
            auto scalar = yaml::parse_scalar(node.text, node.style, tag);
            if (!scalar) {
                return std::nullopt;
            }
            return std::move(scalar->value);
        }
        case yaml::NodeKind::Sequence: {
            yaml::Value out = yaml::Value::sequence();
            for (const yaml::Node& item : node.items) {
                auto value = typed(item);
                // One item that cannot be typed refuses the whole tree. Callers therefore get a
                // complete value or none, not a sequence with an item missing.
                if (!value) {
                    return std::nullopt;
                }
                out.items.push_back(std::move(*value));
            }
            return out;
        }
        case yaml::NodeKind::Mapping: {
            yaml::Value out = yaml::Value::mapping();
            for (const auto& [key, item] : node.entries) {
                auto key_value = typed(key);
                auto value = typed(item);
                if (!key_value || !value) {
                    return std::nullopt;
                }
                out.entries.emplace_back(std::move(*key_value), std::move(*value));
            }
            return out;
        }
    }
    return std::nullopt;
}

// These keys hold text whatever the scalar looks like. A commit written as 0012345 must stay those
// seven characters; typed as a plain scalar it could become a number and no longer compare equal
// to the recorded commit.
constexpr std::string_view lock_row_text_keys[] = {"path", "source_id", "source_kind", "commit", "branch", "upstream"};

// One lock row: where the row reader asks for a text any scalar is its text, and a null an
// absent value; every other value is typed.
std::optional<yaml::Value> lock_row_value(const yaml::Node& row) {
    // A row of another shape is not refused here: it is typed as it stands and
    // `AcceptedLockMemberV1::deserialize` decides in `lock_rows_of`.
    if (!row.is_mapping()) {
        return typed(row);
    }
    yaml::Value out = yaml::Value::mapping();
    for (const auto& [key, item] : row.entries) {
        auto key_value = typed(key);
        if (!key_value) {
            return std::nullopt;
        }
        // Only a key that itself types as a string can name a text field; under other keys, and
        // for a sequence or mapping under a text key, the ordinary typing applies.
        const bool text_key = key_value->kind == yaml::ValueKind::String &&
                              std::ranges::find(lock_row_text_keys, key_value->string) != std::end(lock_row_text_keys);
        std::optional<yaml::Value> value;
        if (text_key && item.is_scalar()) {
            // The null test comes first, because the raw text of a null would otherwise turn an
            // absent commit or branch into a present string.
            value = item.is_null() ? yaml::Value::null() : yaml::Value::of_string(item.text.str());
        } else {
            value = typed(item);
        }
        if (!value) {
            return std::nullopt;
        }
        out.entries.emplace_back(std::move(*key_value), std::move(*value));
    }
    return out;
}

// Compares what identifies a member, not where it stands: commit, branch and checkout flags are
// left out because a merge may change them. The row's `source_kind` corresponds to the manifest's
// `type`.
bool rows_match(const AcceptedLockMemberV1& row, const records::ManifestMember& member) {
    return row.path == member.path && row.source_id == member.source_id && row.source_kind == member.type;
}

// The first member of each id, looked up by a sorted index: a search of the list per audited
// member would cost the square of the members at every transition.
class FirstMembers {
public:
    // The index keeps views of the ids and pointers to the members, so the manifest must outlive
    // this object and its member list must not change meanwhile.
    explicit FirstMembers(const records::ManifestArtifact& manifest) {
        for (const records::ManifestMember& member : manifest.members) {
            index_.emplace_back(member.id, &member);
        }
        // Stable, so that of equal ids the first in manifest order comes first.
        std::ranges::stable_sort(index_, {}, &Entry::first);
    }
    [[nodiscard]] const records::ManifestMember* find(std::string_view id) const {
        // `lower_bound` lands on the first entry not less than `id`, which may be a different,
        // greater id, hence the second test. For manifest order b, a, b the index is a, b, b, and
        // a search for b yields the member listed first.
        const auto found = std::ranges::lower_bound(index_, id, {}, &Entry::first);
        return found == index_.end() || found->first != id ? nullptr : found->second;
    }

private:
    using Entry = std::pair<std::string_view, const records::ManifestMember*>;
    // Sorted by id once the constructor ends; `find` depends on that order.
    std::vector<Entry> index_;
};

// The selected members (the root left out), sorted for lookup.
std::vector<std::string_view> selected_members(const MergeOperationRecordV1& record) {
    // The views point into `record.selected_targets`, so the result must not outlive the record.
    // Repeated targets stay repeated here; `validate_audit` removes them when it builds its
    // expected ids, and its binary search is indifferent to them.
    std::vector<std::string_view> out;
    for (const std::string& target : record.selected_targets) {
        if (target != detail::root_target) {
            out.push_back(target);
        }
    }
    std::ranges::sort(out);
    return out;
}

// An absent origin compares unequal to `RollingBack`, so a `RecoveryRequired` record without a
// recovery context does not count as rolling back in `accepted_result_state_is_legal`.
std::optional<RecoveryOriginStateV1> recovery_origin(const MergeOperationRecordV1& record) {
    if (!record.recovery_context) {
        return std::nullopt;
    }
    return record.recovery_context->origin_state;
}

// An absent value equals nothing, not even an empty `expected`; a missing commit or branch thus
// fails the check instead of matching by accident.
bool equal_to(const std::optional<std::string>& value, std::string_view expected) {
    return value && *value == expected;
}

}  // namespace

// The shared answer for a text, digest, workspace id or root fact that does not agree. It carries
// no cause, so callers drop the underlying parser error.
ModelError acceptance_input_error(const MergeOperationRecordV1& record) {
    return acceptance_error(record, ErrorCode::AcceptanceInputDrift, "acceptance input changed",
                            "the accepted metadata base cannot be verified from its recorded source");
}

// Has the same error code as `acceptance_input_error`; only the detail tells the two apart. It is
// used where a selected participant, not the metadata, fails to agree.
ModelError selected_result_error(const MergeOperationRecordV1& record) {
    return acceptance_error(record, ErrorCode::AcceptanceInputDrift, "acceptance input changed",
                            "a selected participant result no longer matches its durable result");
}

// Parses afresh and gives the caller a value of its own, unlike `manifest_of`, which shares the
// memoised one.
Result<records::ManifestArtifact> parse_manifest(const MergeOperationRecordV1& record, std::string_view text) {
    auto manifest = records::ManifestArtifact::from_yaml(text);
    if (!manifest) {
        return std::unexpected(acceptance_input_error(record));
    }
    return std::move(*manifest);
}

// Yields the typed lock artifact. The per-member rows that the audit compares come from
// `parse_lock_rows` or `rows_of`, which read the same text with a different reader.
Result<records::LockArtifact> parse_lock(const MergeOperationRecordV1& record, std::string_view text) {
    auto lock = records::LockArtifact::from_yaml(text);
    if (!lock) {
        return std::unexpected(acceptance_input_error(record));
    }
    return std::move(*lock);
}

namespace {

// The rows of the exact text; none when the text is not a lock the row reader takes.
std::optional<LockRows> lock_rows_of(std::string_view text) {
    const auto drift = []() -> std::optional<LockRows> { return std::nullopt; };
    auto document = yaml::parse_document(text);
    if (!document || !document->is_mapping()) {
        return drift();
    }
    const yaml::Node* members = nullptr;
    // The scan goes through all entries instead of stopping at the first match, so that a second
    // "members" key refuses the text rather than leaving it open which one counts.
    for (const auto& [key, value] : document->entries) {
        if (key.is_scalar() && key.text == "members") {
            if (members != nullptr) {
                return drift();
            }
            members = &value;
        }
    }
    // A missing key and a value that is not a mapping are refused alike; an empty mapping is
    // accepted and gives an empty row set.
    if (members == nullptr || !members->is_mapping()) {
        return drift();
    }
    LockRows rows;
    for (const auto& [key, value] : members->entries) {
        if (!key.is_scalar()) {
            return drift();
        }
        auto row_value = lock_row_value(value);
        if (!row_value) {
            return drift();
        }
        auto row = AcceptedLockMemberV1::deserialize(*row_value);
        if (!row) {
            return drift();
        }
        // The key's raw text is the id, so an id made of digits stays text. Being an ordered map,
        // the result lists ids in ascending order, which the final comparison in `validate_audit`
        // needs.
        rows.insert_or_assign(key.text.str(), std::move(*row));
    }
    return rows;
}

// Each thread has its own memo, so no lock is needed around it. A null result stands for a text
// that `lock_rows_of` refused; the callers turn it into the error, since the memo knows nothing of
// the record to be named.
std::shared_ptr<const LockRows> memo_lock_rows(std::string_view text) {
    thread_local detail::TextMemo<LockRows, 4> memo;
    return memo.get(text, lock_rows_of);
}

// The recorded texts, parsed once per distinct text; every refusal is the input-drift error.
template <typename Parsed>
Result<std::shared_ptr<const Parsed>> parsed_or_drift(const MergeOperationRecordV1& record,
                                                      std::shared_ptr<const Parsed> parsed) {
    if (parsed == nullptr) {
        return std::unexpected(acceptance_input_error(record));
    }
    return parsed;
}

// The caller must hold the returned pointer for as long as it uses references or views into the
// manifest, because the memo alone need not keep the value alive.
Result<std::shared_ptr<const records::ManifestArtifact>> manifest_of(const MergeOperationRecordV1& record,
                                                                     std::string_view text) {
    return parsed_or_drift(record, detail::parsed_manifest(text));
}

Result<std::shared_ptr<const records::LockArtifact>> lock_of(const MergeOperationRecordV1& record,
                                                             std::string_view text) {
    return parsed_or_drift(record, detail::parsed_lock(text));
}

Result<std::shared_ptr<const LockRows>> rows_of(const MergeOperationRecordV1& record, std::string_view text) {
    return parsed_or_drift(record, memo_lock_rows(text));
}

}  // namespace

// Returns a copy of the rows, so a caller may change or keep them without touching the value other
// readers share.
Result<LockRows> parse_lock_rows(const MergeOperationRecordV1& record, std::string_view text) {
    const std::shared_ptr<const LockRows> rows = memo_lock_rows(text);
    if (rows == nullptr) {
        return std::unexpected(acceptance_input_error(record));
    }
    return *rows;
}

// Null both when the root was not selected and when it was selected but has no participant entry;
// callers cannot tell these apart and treat both as no root result. The pointer refers into
// `record.participants`.
const MergeParticipantRecord* selected_root(const MergeOperationRecordV1& record) {
    if (std::ranges::find(record.selected_targets, detail::root_target) == record.selected_targets.end()) {
        return nullptr;
    }
    const auto found = record.participants.find(std::string(detail::root_target));
    return found == record.participants.end() ? nullptr : &found->second;
}

// Tells whether a participant's state and commits fit an accepted result, given the phase of the
// operation. Without a resulting commit both `changed` and `unchanged` are false, so only
// `UpToDate` can pass. For before a1 and result b2, `Merged` is legal in any phase, `RolledBack`
// only during or after a rollback, and `Aborted` not at all; with result a1, `Aborted` is legal
// only during or after a rollback.
bool accepted_result_state_is_legal(std::optional<RecoveryOriginStateV1> origin, OperationState state,
                                    const MergeParticipantRecord& participant) {
    const std::optional<std::string>& result = participant.resulting_commit;
    const bool changed = result && *result != participant.before_commit;
    const bool unchanged = result && *result == participant.before_commit;
    // A rollback interrupted into `RecoveryRequired` still counts as one, provided the recovery
    // context says it came from `RollingBack`; otherwise its rolled-back participants would be
    // refused.
    const bool rolling_back = state == OperationState::RollingBack || state == OperationState::Aborted ||
                              (state == OperationState::RecoveryRequired && origin == RecoveryOriginStateV1::RollingBack);
    switch (participant.state) {
        case ParticipantState::UpToDate:
            return !result || unchanged;
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued:
            return changed;
        case ParticipantState::Aborted:
            return unchanged && rolling_back;
        case ParticipantState::RolledBack:
            return changed && rolling_back;
        case ParticipantState::Planned:
        case ParticipantState::Conflicted:
        case ParticipantState::Failed:
        case ParticipantState::Unattempted:
            return false;
    }
    return false;
}

// Proves that the audit explains the accepted lock completely. First the set of audited ids must
// be exactly the expected one, then each entry is checked by its kind, and last the ids found
// present must be exactly the accepted rows. The choice between the two errors matters: a selected
// participant that disagrees with its recorded result gives the selected-result error, everything
// else input drift.
Result<void> validate_audit(const MergeOperationRecordV1& record, const AcceptedWorkspaceV1& accepted,
                            std::string_view accepted_lock_workspace_id, const LockRows& accepted_rows) {
    const auto input = [&]() -> Result<void> { return std::unexpected(acceptance_input_error(record)); };
    const auto result = [&]() -> Result<void> { return std::unexpected(selected_result_error(record)); };
    if (accepted_lock_workspace_id != record.workspace_id) {
        return input();
    }
    const AcceptedMetadataBaseV1& base = accepted.metadata_base;
    // The shared pointer is kept in a local beside the reference, since `expected`, `FirstMembers`
    // and the rows below view data it owns.
    const auto manifest_text = QVT_TRY(manifest_of(record, base.manifest_exact_yaml));
    const records::ManifestArtifact& manifest = *manifest_text;
    const auto lock = detail::parsed_lock(base.lock_exact_yaml);
    if (!lock) {
        return input();
    }
    // The base lock is read twice on purpose: the artifact supplies the member ids, these rows
    // supply the values that unselected members are compared with.
    const auto metadata_rows_text = QVT_TRY(rows_of(record, base.lock_exact_yaml));
    const LockRows& metadata_rows = *metadata_rows_text;
    if (!record.baseline.manifest_yaml) {
        return input();
    }
    const auto baseline_manifest_text = QVT_TRY(manifest_of(record, *record.baseline.manifest_yaml));
    const records::ManifestArtifact& baseline_manifest = *baseline_manifest_text;
    if (!record.baseline.lock_yaml) {
        return input();
    }
    const auto baseline_rows_text = QVT_TRY(rows_of(record, *record.baseline.lock_yaml));
    const LockRows& baseline_rows = *baseline_rows_text;

    // The expected ids are the union of the base lock's members, the active members of the base
    // manifest and the selected members. With lock a and b, active b and c, inactive d and
    // selected e, the audit must hold exactly a, b, c and e; a missing or an additional id is
    // refused.
    const std::vector<std::string_view> selected_ids = selected_members(record);
    std::vector<std::string_view> expected;
    for (const auto& [id, row] : lock->members) {
        expected.push_back(id);
    }
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active) {
            expected.push_back(member.id);
        }
    }
    expected.insert(expected.end(), selected_ids.begin(), selected_ids.end());
    std::ranges::sort(expected);
    // `unique` drops only neighbouring duplicates, so the sort must come first. It also brings the
    // ids into the order of the audit's keys for the element-by-element comparison.
    expected.erase(std::ranges::unique(expected).begin(), expected.end());
    if (!std::ranges::equal(expected, accepted.member_audit, {}, {},
                            [](const auto& entry) { return std::string_view(entry.first); })) {
        return input();
    }

    const FirstMembers manifest_members(manifest);
    const FirstMembers baseline_members(baseline_manifest);
    const std::optional<RecoveryOriginStateV1> origin = recovery_origin(record);
    // The audit's ids in ascending order, as `accepted_rows` holds them.
    std::vector<std::string_view> seen;
    for (const auto& [id, acceptance] : accepted.member_audit) {
        const bool selected_member = std::ranges::binary_search(selected_ids, std::string_view(id));
        const auto accepted_row = accepted_rows.find(id);
        if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&acceptance.value)) {
            const auto participant = record.participants.find(id);
            if (participant == record.participants.end()) {
                return result();
            }
            const MergeParticipantRecord& p = participant->second;
            const AcceptedLockMemberV1& lm = selected->lock_member;
            // All accounts of one result must coincide. For target main, before a1 and result b2,
            // the integration must say main, a1 and b2, the final checkout main at b2, and the
            // accepted row main at b2, attached, unmodified and materialized. The order of the
            // operands matters: `resulting_commit` and `accepted_row` are tested for presence
            // before they are dereferenced.
            const bool agrees =
                selected_member && accepted_result_state_is_legal(origin, record.state, p) &&
                selected->integration.branch == p.target_branch &&
                selected->integration.before_commit == p.before_commit && p.resulting_commit &&
                selected->integration.resulting_commit == *p.resulting_commit &&
                selected->final_checkout.branch == selected->integration.branch &&
                selected->final_checkout.commit == selected->integration.resulting_commit &&
                accepted_row != accepted_rows.end() && accepted_row->second == lm && lm.path == p.path &&
                equal_to(lm.commit, *p.resulting_commit) && equal_to(lm.branch, p.target_branch) &&
                lm.detached == false && lm.dirty == false && lm.materialized == true;
            if (!agrees) {
                return result();
            }
            // The member's identity is checked apart from its result. It must have been known to
            // the operation's baseline, through the manifest or the lock, and each of the two that
            // lists it must agree on path and source. The accepted base manifest may lack the
            // member, but must agree if it has it.
            const records::ManifestMember* a = manifest_members.find(id);
            const records::ManifestMember* b = baseline_members.find(id);
            const auto w = baseline_rows.find(id);
            const bool known = b != nullptr || w != baseline_rows.end();
            const bool same_w = w == baseline_rows.end() || (lm.path == w->second.path &&
                                                             lm.source_id == w->second.source_id &&
                                                             lm.source_kind == w->second.source_kind);
            if (!known || (b != nullptr && !rows_match(lm, *b)) || !same_w || (a != nullptr && !rows_match(lm, *a))) {
                return input();
            }
            seen.push_back(id);
        } else if (const auto* present = std::get_if<MemberAcceptanceV1::UnselectedPresent>(&acceptance.value)) {
            // A member that was not selected must pass through untouched: its audited row has to
            // equal both the base lock's row and the accepted lock's row in full, commit included.
            const auto metadata_row = metadata_rows.find(id);
            if (selected_member || metadata_row == metadata_rows.end() || metadata_row->second != present->lock_member ||
                accepted_row == accepted_rows.end() || accepted_row->second != present->lock_member) {
                return input();
            }
            seen.push_back(id);
        } else if (selected_member || accepted_row != accepted_rows.end() || metadata_rows.contains(id)) {
            // The remaining kind of entry claims that the member has no lock row, so finding one
            // in either lock, or finding the member selected, contradicts it. Such an id is not
            // added to `seen`.
            return input();
        }
    }
    // Every id in `seen` was already found in `accepted_rows`, so a difference here means a lock
    // row that no entry accounts for: rows a, b and z with only a and b seen are refused.
    if (!std::ranges::equal(seen, accepted_rows, {}, {}, [](const auto& entry) { return std::string_view(entry.first); })) {
        return input();
    }
    return {};
}

Result<void> validate_root(const MergeOperationRecordV1& record, const AcceptedWorkspaceV1& accepted) {
    const RootPublicationInputV1& root = accepted.root;
    const RootArtifactHashesV1& hashes = root.baseline_artifact_hashes;
    const MergeBaseline& baseline = record.baseline;
    const std::optional<std::string>& branch = root.publication_branch;
    // Optional digests are compared as optionals: absent matches only absent, so a commit digest
    // present on one side alone is a mismatch.
    bool ok = hashes.lock_worktree_sha256 == baseline.lock_sha256 &&
              hashes.manifest_worktree_sha256 == baseline.manifest_sha256 &&
              hashes.lock_commit_sha256 == baseline.lock_commit_sha256 &&
              hashes.manifest_commit_sha256 == baseline.manifest_commit_sha256;
    if (ok) {
        // A selected root must have been attached to its target branch at its resulting commit,
        // and publication must go to that same branch. Both commit digests must also be present,
        // which the cases without a selected root do not ask for.
        if (const MergeParticipantRecord* r = selected_root(record)) {
            const auto* attached = std::get_if<AcceptedRootBaseV1::BornAttached>(&root.base.value);
            ok = r->resulting_commit && accepted_result_state_is_legal(recovery_origin(record), record.state, *r) &&
                 attached != nullptr && attached->commit == *r->resulting_commit &&
                 attached->symbolic_branch == r->target_branch && equal_to(branch, r->target_branch) &&
                 hashes.lock_commit_sha256 && hashes.manifest_commit_sha256;
        } else if (const auto* attached = std::get_if<AcceptedRootBaseV1::BornAttached>(&root.base.value)) {
            // An unselected root was not moved by the merge, so its base must still be the head
            // and branch recorded in the baseline.
            ok = equal_to(baseline.root_head, attached->commit) &&
                 equal_to(baseline.root_branch, attached->symbolic_branch) &&
                 equal_to(branch, attached->symbolic_branch);
        } else if (const auto* detached = std::get_if<AcceptedRootBaseV1::BornDetached>(&root.base.value)) {
            // A detached root has no branch to publish to, so it is accepted only if neither side
            // names a branch and no publication is required.
            ok = equal_to(baseline.root_head, detached->commit) && !baseline.root_branch && !branch &&
                 !publication_required_for_v1(record);
        } else {
            // Relies on this being the only alternative left; another one added to the variant
            // would make `std::get` throw here. An unborn branch has a name but no commit, hence
            // the demand for an absent `root_head`.
            const auto& unborn = std::get<AcceptedRootBaseV1::UnbornAttached>(root.base.value);
            ok = !baseline.root_head && equal_to(baseline.root_branch, unborn.symbolic_branch) &&
                 equal_to(branch, unborn.symbolic_branch);
        }
    }
    if (!ok) {
        return std::unexpected(acceptance_input_error(record));
    }
    return {};
}

Result<void> validate_candidate(const MergeOperationRecordV1& record, const AcceptedWorkspaceV1& accepted) {
    // Publication progress without a candidate is legal at this point and leaves nothing to
    // compare.
    if (!record.publication || !record.publication->candidate) {
        return {};
    }
    // The candidate's lock must be the accepted lock text for text, and its baseline lock the
    // metadata base's text; comparing parsed values would let a differently written file through.
    // The semantic pass is last in the chain and runs only when these comparisons hold.
    const PublicationProgress& progress = *record.publication;
    const PublicationCandidate& candidate = *progress.candidate;
    // The semantics' own error is dropped: what the reader needs to know is that the candidate no
    // longer matches what was accepted.
    const bool ok = candidate.lock_yaml == accepted.lock.exact_yaml &&
                    equal_to(progress.candidate_lock_sha256, accepted.lock.sha256) &&
                    candidate.baseline_lock_yaml == accepted.metadata_base.lock_exact_yaml &&
                    equal_to(accepted.root.publication_branch, candidate.root_branch) &&
                    validate_candidate_semantics_for_v1(record).has_value();
    if (!ok) {
        return std::unexpected(candidate_integrity_error(record));
    }
    return {};
}

Result<void> validate_v1_acceptance(const MergeOperationRecordV1& record) {
    const auto input = [&]() -> Result<void> { return std::unexpected(acceptance_input_error(record)); };
    // In these states participants may still be unfinished, so an accepted workspace cannot exist
    // yet. This is tested before anything inside the evidence is read.
    if (record.accepted_workspace &&
        (record.state == OperationState::Executing || record.state == OperationState::AwaitingResolution ||
         record.state == OperationState::Halted)) {
        return std::unexpected(acceptance_error(record, ErrorCode::UnexpectedAcceptanceEvidence,
                                                "has unexpected acceptance evidence",
                                                "accepted workspace is present before complete participant validation"));
    }
    if (!record.accepted_workspace) {
        if (record.publication) {
            return std::unexpected(acceptance_error(record, ErrorCode::UnexpectedAcceptanceEvidence,
                                                    "has unexpected acceptance evidence",
                                                    "publication evidence exists without accepted workspace"));
        }
        return {};
    }
    const AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    const MergeBaseline& baseline = record.baseline;
    // Each text is tested for presence before it is dereferenced, and both must match their
    // digests before later steps compare against them or parse them.
    if (!baseline.manifest_yaml || !digest_matches(*baseline.manifest_yaml, baseline.manifest_sha256) ||
        !baseline.lock_yaml || !digest_matches(*baseline.lock_yaml, baseline.lock_sha256)) {
        return input();
    }
    if (accepted.operation_baseline_lock_sha256 != baseline.lock_sha256) {
        return input();
    }
    const AcceptedMetadataBaseV1& base = accepted.metadata_base;
    if (!digest_matches(base.manifest_exact_yaml, base.manifest_sha256) ||
        !digest_matches(base.lock_exact_yaml, base.lock_sha256)) {
        return input();
    }
    // Parsed only after the digests held, so what is read here is the text that was recorded. Both
    // artifacts must then name the record's own workspace.
    const auto manifest = QVT_TRY(manifest_of(record, base.manifest_exact_yaml));
    const auto lock = QVT_TRY(lock_of(record, base.lock_exact_yaml));
    if (manifest->workspace.id != record.workspace_id || lock->workspace_id != record.workspace_id) {
        return input();
    }
    const MergeParticipantRecord* root = selected_root(record);
    // The metadata base has one of two origins. Taken from the operation's baseline, it requires
    // that no root was selected and that texts and digests equal the baseline's exactly.
    if (std::holds_alternative<AcceptedMetadataSourceV1::OperationBaseline>(base.source.value)) {
        if (root != nullptr || *baseline.manifest_yaml != base.manifest_exact_yaml ||
            *baseline.lock_yaml != base.lock_exact_yaml || baseline.manifest_sha256 != base.manifest_sha256 ||
            baseline.lock_sha256 != base.lock_sha256) {
            return input();
        }
    } else {
        // Taken from the selected root's result, the texts may differ from the baseline, because
        // the merge may have changed them; they are tied to the participant by commit instead. A
        // root without a resulting commit fails as a selected-result error.
        const auto& source = std::get<AcceptedMetadataSourceV1::SelectedRootResult>(base.source.value);
        if (root == nullptr) {
            return input();
        }
        if (!equal_to(root->resulting_commit, source.commit)) {
            return std::unexpected(selected_result_error(record));
        }
    }
    // The order of parsing and digest check has no visible effect here, as both failures give the
    // same error.
    const auto accepted_lock = QVT_TRY(lock_of(record, accepted.lock.exact_yaml));
    if (!digest_matches(accepted.lock.exact_yaml, accepted.lock.sha256)) {
        return input();
    }
    const auto accepted_rows = QVT_TRY(rows_of(record, accepted.lock.exact_yaml));
    // Keep this order: a record with several faults reports the first one met, so moving a step
    // changes the error callers see. The candidate check comes last because it compares with the
    // accepted lock and root branch that the two steps before it have tied to the record.
    QVT_TRY(validate_audit(record, accepted, accepted_lock->workspace_id, *accepted_rows));
    QVT_TRY(validate_root(record, accepted));
    return validate_candidate(record, accepted);
}

}  // namespace qvt::merge_record::v1
