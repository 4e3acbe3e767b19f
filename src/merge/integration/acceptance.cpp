/*
 * Turns a merge record into the evidence that gets frozen, and later reads that evidence back to
 * decide whether the root must publish. build_v1_acceptance works in a fixed order: it proves the
 * baseline bytes, chooses baseline or committed root metadata as the source, completes the lock,
 * then derives the member audit and the root input from that lock and the root row. Failures
 * travel as values, so the first refusal ends the run. classify_frozen_v1_publication starts from
 * the stored acceptance and checks it against the record's root selection before it answers.
 */
#include "merge/integration/acceptance.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "records/encoding.hpp"

namespace qvt::merge::integration {

namespace v1 = merge_record::v1;
using model::ErrorCode;
using model::ModelError;

namespace {

constexpr std::string_view acceptance_root_target = "@root";

// The states in which a selected root's row is accepted; with any other state selected_root
// refuses.
bool acceptance_row_succeeded(v1::ParticipantState state) {
    using enum v1::ParticipantState;
    return state == UpToDate || state == FastForwarded || state == Merged || state == Continued;
}

std::unexpected<ModelError> acceptance_refusal(std::string_view merge_id, std::string_view detail) {
    return std::unexpected(input_error(merge_id, detail));
}

bool acceptance_selects(const v1::MergeOperationRecordV1& record, std::string_view target) {
    return std::ranges::find(record.selected_targets, target) != record.selected_targets.end();
}

// A manifest text read and validated; the reader's own refusal.
model::Result<records::ManifestArtifact> acceptance_manifest(std::string_view text) {
    records::ManifestArtifact manifest = QVT_TRY(records::encoding::parse_yaml<records::ManifestArtifact>(text));
    // A text can parse and still break the manifest's own rules, so no caller receives a manifest
    // before this check has passed.
    QVT_TRY(manifest.validate());
    return manifest;
}

// The selected root's committed metadata, read; every refusal names the root.
model::Result<std::pair<records::ManifestArtifact, records::LockArtifact>> committed_metadata(
    const v1::MergeOperationRecordV1& record, const CommittedRootMetadata& committed) {
    auto manifest = acceptance_manifest(committed.manifest_bytes);
    if (!manifest) {
        return std::unexpected(std::move(manifest).error());
    }
    auto lock = records::LockArtifact::from_yaml(committed.lock_bytes);
    if (!lock) {
        return std::unexpected(std::move(lock).error());
    }
    // Both committed files must carry the record's workspace id; otherwise a root commit could
    // bring in metadata that belongs to another workspace.
    QVT_TRY(require_workspace(record.workspace_id, manifest->workspace.id, lock->workspace_id, record.merge_id));
    return std::pair{std::move(*manifest), std::move(*lock)};
}

// Tags an error with the root's target name and its path ".", so that the caller can tell which
// participant the refusal is about.
ModelError naming_root(ModelError error) {
    return std::move(error).with_member(std::string(acceptance_root_target), ".");
}

}  // namespace

model::Result<void> require_digest(std::string_view bytes, std::string_view expected, std::string_view merge_id) {
    // The comparison is over exact bytes: a YAML text with the same meaning but different spacing
    // is refused. If the digest itself cannot be computed, QVT_TRY returns that error instead of a
    // mismatch.
    if (QVT_TRY(digest(bytes)) != expected) {
        return acceptance_refusal(merge_id, "operation baseline exact bytes do not match their digest");
    }
    return {};
}

model::Result<void> require_workspace(std::string_view record_workspace_id, std::string_view manifest_workspace_id,
                                      std::string_view lock_workspace_id, std::string_view merge_id) {
    // Each id is compared with the record's, which also guarantees that manifest and lock agree
    // with each other.
    if (manifest_workspace_id != record_workspace_id || lock_workspace_id != record_workspace_id) {
        return acceptance_refusal(merge_id, "accepted metadata workspace identity changed");
    }
    return {};
}

// Has three outcomes: a row, a null pointer, or a refusal. A selected root whose row is missing,
// misplaced or unsuccessful falls through to the refusal, and so does a root row that exists
// without being selected. The returned pointer refers into the context's record, so it must not
// outlive that map entry.
model::Result<const v1::MergeParticipantRecord*> selected_root(const AcceptanceContext& context) {
    const auto& record = context.record;
    const auto row = record.participants.find(std::string(acceptance_root_target));
    if (acceptance_selects(record, acceptance_root_target)) {
        if (row != record.participants.end() && row->second.target_kind == v1::MergeTargetKind::Root &&
            row->second.path == "." && acceptance_row_succeeded(row->second.state)) {
            return &row->second;
        }
    } else if (row == record.participants.end()) {
        // Null is a valid answer here, not an error: root_input then falls back to the baseline's
        // checkout.
        return nullptr;
    }
    return acceptance_refusal(context.merge_id(), "selected root identity or result is inconsistent");
}

// Gathers the ids first and then gives each exactly one kind of row. With "a" and "@root"
// selected, lock rows for "a" and "b", and active members "b" and "c", the audit holds "a" as
// Selected, "b" as UnselectedPresent and "c" as Absent.
model::Result<v1::MemberAudit> member_audit(const AcceptanceContext& context,
                                            const std::vector<records::ManifestMember>& metadata_manifest_members,
                                            const std::map<std::string, v1::AcceptedLockMemberV1>& accepted_rows) {
    const auto& record = context.record;
    std::set<std::string> selected;
    for (const std::string& target : record.selected_targets) {
        // The root is not a member; its result is carried by root_input, so it must not get an
        // audit row.
        if (target != acceptance_root_target) {
            selected.insert(target);
        }
    }
    std::set<std::string> audited = selected;
    for (const auto& [id, row] : accepted_rows) {
        audited.insert(id);
    }
    for (const records::ManifestMember& member : metadata_manifest_members) {
        // An inactive member is not added from the manifest, but still gets a row when the lock or
        // the selection names it.
        if (member.active) {
            audited.insert(member.id);
        }
    }
    v1::MemberAudit audit;
    for (const std::string& id : audited) {
        const auto lock_row = accepted_rows.find(id);
        if (selected.contains(id)) {
            const auto participant = record.participants.find(id);
            if (participant == record.participants.end()) {
                return acceptance_refusal(context.merge_id(), "selected participant is missing");
            }
            const v1::MergeParticipantRecord& row = participant->second;
            if (!row.resulting_commit) {
                return acceptance_refusal(context.merge_id(), "selected participant result is missing");
            }
            // A selected member needs a participant row, a result and a lock row. Any gap refuses
            // the whole audit, because a partial Selected entry could not be built.
            if (lock_row == accepted_rows.end()) {
                return acceptance_refusal(context.merge_id(), "selected accepted lock row is missing");
            }
            // The result commit is stored both as the integrated ref and as the checkout. Keeping
            // before_commit beside it lets classify_frozen_v1_publication see later whether the
            // member moved.
            audit.emplace(id, v1::MemberAcceptanceV1{v1::MemberAcceptanceV1::Selected{
                                  v1::AcceptedIntegrationRefV1{row.target_branch, row.before_commit, *row.resulting_commit},
                                  v1::AcceptedAttachedCheckoutV1{row.target_branch, *row.resulting_commit},
                                  lock_row->second}});
        } else if (lock_row != accepted_rows.end()) {
            audit.emplace(id, v1::MemberAcceptanceV1{v1::MemberAcceptanceV1::UnselectedPresent{lock_row->second}});
        } else {
            // Only an active manifest member can get here: it is neither selected nor in the
            // accepted lock.
            audit.emplace(id, v1::MemberAcceptanceV1{v1::MemberAcceptanceV1::Absent{}});
        }
    }
    return audit;
}

model::Result<v1::RootPublicationInputV1> root_input(const AcceptanceContext& context,
                                                     const v1::MergeParticipantRecord* selected_root_row) {
    const v1::MergeBaseline& baseline = context.record.baseline;
    v1::RootPublicationInputV1 input;
    // The two commit hashes are optional and are copied as they are; they become mandatory only
    // when the root is selected.
    input.baseline_artifact_hashes = v1::RootArtifactHashesV1{baseline.lock_sha256, baseline.manifest_sha256,
                                                              baseline.lock_commit_sha256, baseline.manifest_commit_sha256};
    if (selected_root_row != nullptr) {
        if (!baseline.lock_commit_sha256 || !baseline.manifest_commit_sha256) {
            return acceptance_refusal(context.merge_id(), "selected root has no committed baseline artifact hashes");
        }
        if (!selected_root_row->resulting_commit) {
            return acceptance_refusal(context.merge_id(), "root result is missing");
        }
        // For a selected root the base is the merge's own result, not the baseline's root_head, so
        // publication builds on top of what the merge produced.
        input.base.value =
            v1::AcceptedRootBaseV1::BornAttached{*selected_root_row->resulting_commit, selected_root_row->target_branch};
        input.publication_branch = selected_root_row->target_branch;
        return input;
    }
    // Head and branch are independent optionals, which gives four cases: neither is refused here,
    // a branch alone is an unborn root, a head alone is a detached one, and both together are an
    // attached one.
    if (!baseline.root_head && !baseline.root_branch) {
        return acceptance_refusal(context.merge_id(), "operation baseline has no accepted root checkout");
    }
    if (!baseline.root_head) {
        input.base.value = v1::AcceptedRootBaseV1::UnbornAttached{*baseline.root_branch};
        input.publication_branch = baseline.root_branch;
    } else if (!baseline.root_branch) {
        // A detached root leaves publication_branch empty. That is no error yet;
        // build_v1_acceptance refuses it only if something has to be published.
        input.base.value = v1::AcceptedRootBaseV1::BornDetached{*baseline.root_head};
    } else {
        input.base.value = v1::AcceptedRootBaseV1::BornAttached{*baseline.root_head, *baseline.root_branch};
        input.publication_branch = baseline.root_branch;
    }
    return input;
}

std::expected<AcceptedOutcome, AcceptanceRefusal> build_v1_acceptance(
    const v1::MergeOperationRecordV1& record, const std::optional<CommittedRootMetadata>& committed_root) {
    const AcceptanceContext context = AcceptanceContext::of(record);
    const std::string& merge_id = record.merge_id;
    // The flag names a drift of the selected root's commit; without one there is none to name.
    const bool from_root = committed_root.has_value();
    const auto plain = [](ModelError error) { return std::unexpected(AcceptanceRefusal{std::move(error), false}); };
    // Names the root and sets the flag only when committed metadata was handed in; without it the
    // error comes out just as from plain.
    const auto of_root = [&](ModelError error) {
        return std::unexpected(AcceptanceRefusal{from_root ? naming_root(std::move(error)) : std::move(error), from_root});
    };
    const v1::MergeBaseline& baseline = record.baseline;
    if (!baseline.manifest_yaml) {
        return plain(input_error(merge_id, "operation baseline manifest bytes are missing"));
    }
    if (!baseline.lock_yaml) {
        return plain(input_error(merge_id, "operation baseline lock bytes are missing"));
    }
    // Runs before any parsing, so the manifest and lock read below come from exactly the bytes
    // whose digests the record holds.
    if (auto exact = require_digest(*baseline.manifest_yaml, baseline.manifest_sha256, merge_id); !exact) {
        return plain(std::move(exact).error());
    }
    if (auto exact = require_digest(*baseline.lock_yaml, baseline.lock_sha256, merge_id); !exact) {
        return plain(std::move(exact).error());
    }
    auto baseline_manifest = acceptance_manifest(*baseline.manifest_yaml);
    if (!baseline_manifest) {
        // The parser's own error is dropped here in favour of one that names the merge, unlike for
        // committed root metadata, where the reader's error is passed on.
        return plain(input_error(merge_id, "accepted manifest bytes are invalid"));
    }
    auto baseline_lock = records::LockArtifact::from_yaml(*baseline.lock_yaml);
    if (!baseline_lock) {
        return plain(input_error(merge_id, "accepted lock bytes are invalid"));
    }
    if (auto same = require_workspace(record.workspace_id, baseline_manifest->workspace.id, baseline_lock->workspace_id,
                                      merge_id);
        !same) {
        return plain(std::move(same).error());
    }
    auto root_row = selected_root(context);
    if (!root_row) {
        return plain(std::move(root_row).error());
    }
    // Metadata and selection must match both ways. Committed metadata for commit "c2" needs a root
    // row whose result is "c2"; a row without a result never matches. No committed metadata needs
    // a null row.
    const bool source_agrees = committed_root ? (*root_row != nullptr && (*root_row)->resulting_commit ==
                                                                             committed_root->resulting_commit)
                                              : *root_row == nullptr;
    if (!source_agrees) {
        return plain(input_error(merge_id, "metadata source does not match selected-root participation"));
    }
    std::set<std::string> selected_members;
    for (const std::string& target : record.selected_targets) {
        if (target != acceptance_root_target) {
            selected_members.insert(target);
        }
    }

    // These are copies because complete_lock needs the baseline members as well, even after the
    // metadata has been replaced by the root's. The two text views point into the caller's
    // arguments, which outlive this call.
    records::ManifestArtifact metadata_manifest = *baseline_manifest;
    records::LockArtifact metadata_lock = *baseline_lock;
    std::string_view metadata_manifest_text = *baseline.manifest_yaml;
    std::string_view metadata_lock_text = *baseline.lock_yaml;
    v1::AcceptedMetadataSourceV1 source{v1::AcceptedMetadataSourceV1::OperationBaseline{}};
    if (committed_root) {
        auto read = committed_metadata(record, *committed_root);
        if (!read) {
            return of_root(std::move(read).error());
        }
        // Manifest, lock, both texts and the source tag change together; if one were left behind,
        // the evidence would mix two origins.
        metadata_manifest = std::move(read->first);
        metadata_lock = std::move(read->second);
        metadata_manifest_text = committed_root->manifest_bytes;
        metadata_lock_text = committed_root->lock_bytes;
        source.value = v1::AcceptedMetadataSourceV1::SelectedRootResult{committed_root->resulting_commit};
    }

    auto complete = complete_lock(context, metadata_manifest.members, std::move(metadata_lock),
                                  baseline_manifest->members, baseline_lock->members);
    if (!complete) {
        AcceptanceRefusal refusal = std::move(complete).error();
        // The flag survives only if committed root metadata was really used, so a failure on
        // baseline metadata is never blamed on the root's commit.
        refusal.root_metadata_invalid = refusal.root_metadata_invalid && from_root;
        return std::unexpected(std::move(refusal));
    }
    auto rendered = render_complete_lock(merge_id, metadata_lock_text, *baseline.lock_yaml, *complete, selected_members);
    if (!rendered) {
        return of_root(std::move(rendered).error());
    }
    std::string accepted_lock_text = std::move(*rendered);
    if (context.candidate_lock) {
        auto persisted = parse_lock(merge_id, *context.candidate_lock);
        if (!persisted) {
            return plain(std::move(persisted).error());
        }
        // Compares parsed values rather than text, so a stored candidate that differs only in how
        // it is written is still accepted.
        if (*persisted != *complete) {
            return plain(input_error(merge_id, "persisted candidate lock differs from the complete accepted lock"));
        }
        // A candidate frozen by an earlier run keeps its bytes.
        accepted_lock_text = std::string(*context.candidate_lock);
    }
    // The rows are read back from the final text, not taken from the completed lock in memory, so
    // the audit describes the very bytes that get frozen.
    auto rows = parse_lock_rows(context, accepted_lock_text);
    if (!rows) {
        return plain(std::move(rows).error());
    }
    auto audit = member_audit(context, metadata_manifest.members, *rows);
    if (!audit) {
        return plain(std::move(audit).error());
    }
    auto root = root_input(context, *root_row);
    if (!root) {
        return plain(std::move(root).error());
    }
    // One moved participant is enough, and the root counts too. A result "b2" over a before_commit
    // "a1" requires publication; a result equal to before_commit, or no result, does not.
    const bool publication_required = std::ranges::any_of(record.participants, [](const auto& entry) {
        return entry.second.resulting_commit && *entry.second.resulting_commit != entry.second.before_commit;
    });
    if (publication_required && !root->publication_branch) {
        return plain(input_error(merge_id, "publication-required acceptance has no attached root branch"));
    }

    AcceptedOutcome outcome;
    outcome.publication_required = publication_required;
    v1::AcceptedWorkspaceV1& accepted = outcome.accepted;
    accepted.operation_baseline_lock_sha256 = baseline.lock_sha256;
    accepted.metadata_base.source = std::move(source);
    accepted.metadata_base.manifest_exact_yaml = std::string(metadata_manifest_text);
    accepted.metadata_base.lock_exact_yaml = std::string(metadata_lock_text);
    // Each digest is taken over the copy already stored in the outcome and written next to it, so
    // text and sum cannot drift apart.
    for (auto [text, sum] : {std::pair{&accepted.metadata_base.manifest_exact_yaml, &accepted.metadata_base.manifest_sha256},
                             std::pair{&accepted.metadata_base.lock_exact_yaml, &accepted.metadata_base.lock_sha256}}) {
        auto one = digest(*text);
        if (!one) {
            return plain(std::move(one).error());
        }
        *sum = std::move(*one);
    }
    // Must come before the text is moved into the accepted lock below, since a moved-from string
    // no longer holds the bytes to hash.
    auto lock_sum = digest(accepted_lock_text);
    if (!lock_sum) {
        return plain(std::move(lock_sum).error());
    }
    accepted.lock = v1::AcceptedLockV1{std::move(accepted_lock_text), std::move(*lock_sum)};
    accepted.member_audit = std::move(*audit);
    accepted.root = std::move(*root);
    return outcome;
}

// Member movement is read from the frozen audit. Root movement comes from the live participant
// row, because the audit has no entry for the root; that row is therefore first matched against
// the frozen source commit.
model::Result<bool> classify_frozen_v1_publication(const v1::MergeOperationRecordV1& record) {
    if (!record.accepted_workspace) {
        return acceptance_refusal(record.merge_id, "accepted workspace is missing");
    }
    const v1::AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    const bool member_changed = std::ranges::any_of(accepted.member_audit, [](const auto& entry) {
        const auto* selected = std::get_if<v1::MemberAcceptanceV1::Selected>(&entry.second.value);
        // Unselected and absent members yield a null pointer here and so never call for
        // publication.
        return selected != nullptr && selected->integration.resulting_commit != selected->integration.before_commit;
    });
    bool required = member_changed;
    if (const auto* source = std::get_if<v1::AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value)) {
        const auto root = record.participants.find(std::string(acceptance_root_target));
        if (root == record.participants.end()) {
            return acceptance_refusal(record.merge_id, "selected root is missing");
        }
        // A root result that changed after freezing would make the stored metadata describe a
        // different commit, so it is refused rather than reclassified.
        if (!acceptance_selects(record, acceptance_root_target) || root->second.resulting_commit != source->commit) {
            return acceptance_refusal(record.merge_id, "frozen selected-root result no longer matches acceptance");
        }
        // The result equalled the frozen source commit above, so the optional holds a value here.
        required = required || *root->second.resulting_commit != root->second.before_commit;
    } else if (acceptance_selects(record, acceptance_root_target)) {
        return acceptance_refusal(record.merge_id, "frozen acceptance lost its selected-root metadata source");
    }
    // Keeps the rule applied at build time: a missing branch is acceptable only while nothing has
    // moved.
    if (required && !accepted.root.publication_branch) {
        return acceptance_refusal(record.merge_id, "frozen publication input has no attached root branch");
    }
    return required;
}

}  // namespace qvt::merge::integration
