/*
 * Folds the merge results of the selected members into a lock, in two passes that have to agree.
 * `complete_lock` walks the record's selected targets, checks each participant and its identity,
 * and returns the typed lock. `render_complete_lock` then rewrites the rows named in
 * `selected_members` inside the YAML tree of the metadata lock, emits it and parses it again to
 * compare with the typed lock. A row that the first pass changed but the second was not told about
 * therefore ends in a refusal. The helpers keep no state between calls.
 */
#include "merge/integration/complete_lock.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "merge_record/v1/candidate_rules.hpp"
#include "merge_record/v1/validate_acceptance.hpp"
#include "yaml/document.hpp"

namespace qvt::merge::integration {

namespace v1 = merge_record::v1;
using model::ErrorCode;
using model::ModelError;

namespace {

// Stands for the root among the selected targets; `complete_lock` skips it instead of looking for
// a participant or a lock row.
constexpr std::string_view lock_root_target = "@root";

// Keys that the typed row decides. `render_complete_lock` copies every other key over from the old
// row, so a key the typed row writes but this list lacks would end up in the row twice.
constexpr std::array<std::string_view, 9> lock_row_known_keys = {
    "path", "source_id", "source_kind", "commit", "branch", "detached", "upstream", "dirty", "materialized"};

// Any state outside these four refuses the whole lock, even when the participant has a resulting
// commit.
bool lock_participant_succeeded(v1::ParticipantState state) {
    using enum v1::ParticipantState;
    return state == UpToDate || state == FastForwarded || state == Merged || state == Continued;
}

// Returns a pointer into the caller's vector, valid only as long as that vector is unchanged; with
// duplicate ids the first entry wins.
const records::ManifestMember* lock_manifest_member(const std::vector<records::ManifestMember>& members,
                                                    std::string_view id) {
    const auto found = std::ranges::find(members, id, &records::ManifestMember::id);
    return found == members.end() ? nullptr : &*found;
}

// The manifest's `type` fills `source_kind`, which makes the result comparable with what
// `lock_identity` takes from a lock row.
MemberIdentity manifest_identity(const records::ManifestMember& member) {
    return MemberIdentity{member.path, member.source_id, member.type};
}

std::unexpected<AcceptanceRefusal> lock_refusal(std::string_view merge_id, std::string_view detail,
                                                bool root_metadata_invalid) {
    return std::unexpected(AcceptanceRefusal{input_error(merge_id, detail), root_metadata_invalid});
}

bool key_is(const yaml::Node& key, std::string_view text) { return key.is_scalar() && key.text == text; }

// The entry of `mapping` under the text key `id`.
yaml::Node* lock_entry(yaml::Node& mapping, std::string_view id) {
    // The first matching key wins. The pointer refers into `entries`, so it must not be kept
    // across an insertion into the same mapping.
    for (auto& [key, value] : mapping.entries) {
        if (key_is(key, id)) {
            return &value;
        }
    }
    return nullptr;
}

// Null means that the document is no mapping or has no `members` key. The value found may still be
// of another kind, so callers test `is_mapping` themselves.
yaml::Node* lock_members_of(yaml::Node& document) {
    if (!document.is_mapping()) {
        return nullptr;
    }
    return lock_entry(document, "members");
}

}  // namespace

// The context refers to the record and views its candidate's lock text without copying, so the
// record must outlive it and keep that candidate in place.
AcceptanceContext AcceptanceContext::of(const v1::MergeOperationRecordV1& record) {
    AcceptanceContext context{record, std::nullopt};
    if (record.publication && record.publication->candidate) {
        context.candidate_lock = record.publication->candidate->lock_yaml;
    }
    return context;
}

ModelError input_error(std::string_view merge_id, std::string_view detail) {
    return ModelError(ErrorCode::AcceptanceInputDrift, "merge record '" + std::string(merge_id) +
                                                           "' acceptance input is incomplete: " + std::string(detail));
}

// A failure here does not depend on the bytes, so it is an InternalError and not the
// AcceptanceInputDrift that the parsers below give.
model::Result<std::string> digest(std::string_view bytes) {
    auto sum = v1::digest(bytes);
    if (!sum) {
        return model::fail(ErrorCode::InternalError, "SHA-256 is unavailable");
    }
    return std::move(*sum);
}

// The parser's own error is dropped; the caller learns the merge id and the fixed detail only.
model::Result<records::LockArtifact> parse_lock(std::string_view merge_id, std::string_view text) {
    auto lock = records::LockArtifact::from_yaml(text);
    if (!lock) {
        return std::unexpected(input_error(merge_id, "accepted lock bytes are invalid"));
    }
    return std::move(*lock);
}

model::Result<std::map<std::string, v1::AcceptedLockMemberV1>> parse_lock_rows(const AcceptanceContext& context,
                                                                                std::string_view text) {
    auto rows = v1::parse_lock_rows(context.record, text);
    if (!rows) {
        return std::unexpected(input_error(context.merge_id(), "accepted lock rows are invalid"));
    }
    return std::move(*rows);
}

// A row without `source_id` yields no identity instead of a partial one, so in `complete_lock` it
// can neither supply the frozen identity nor contradict it.
std::optional<MemberIdentity> lock_identity(const records::ResolvedMembers& members, std::string_view member_id) {
    const auto row = members.find(std::string(member_id));
    if (row == members.end() || !row->second.source_id) {
        return std::nullopt;
    }
    return MemberIdentity{row->second.path, *row->second.source_id, row->second.source_kind};
}

// `metadata_lock` is taken by value and edited in place, so a refusal halfway through returns no
// partly completed lock. Rows of members that are not selected pass through as they came.
std::expected<records::LockArtifact, AcceptanceRefusal> complete_lock(
    const AcceptanceContext& context, const std::vector<records::ManifestMember>& metadata_manifest_members,
    records::LockArtifact metadata_lock, const std::vector<records::ManifestMember>& baseline_manifest_members,
    const records::ResolvedMembers& baseline_lock_members) {
    const std::string& merge_id = context.merge_id();
    for (const std::string& target : context.record.selected_targets) {
        if (target == lock_root_target) {
            continue;
        }
        const auto row_at = context.record.participants.find(target);
        if (row_at == context.record.participants.end()) {
            return lock_refusal(merge_id, "selected participant is missing", false);
        }
        const v1::MergeParticipantRecord& row = row_at->second;
        // Tested before the state, so a participant that stopped without a commit is reported as a
        // missing result and not as one that is not ready.
        if (!row.resulting_commit) {
            return lock_refusal(merge_id, "selected participant result is missing", false);
        }
        if (row.target_kind != v1::MergeTargetKind::Member || !lock_participant_succeeded(row.state)) {
            return lock_refusal(merge_id, "selected participant result is not acceptance-ready", false);
        }

        const records::ManifestMember* baseline_member = lock_manifest_member(baseline_manifest_members, target);
        const records::ManifestMember* metadata_member = lock_manifest_member(metadata_manifest_members, target);
        const std::optional<MemberIdentity> baseline_row_identity = lock_identity(baseline_lock_members, target);
        const std::optional<MemberIdentity> metadata_row_identity = lock_identity(metadata_lock.members, target);
        std::optional<MemberIdentity> frozen;
        // Only the baseline can freeze an identity, its manifest before its lock row. A member
        // known to the metadata sources alone is refused below, with the refusal marked as lying
        // in the root's metadata.
        if (baseline_member != nullptr) {
            frozen = manifest_identity(*baseline_member);
        } else {
            frozen = baseline_row_identity;
        }
        if (!frozen) {
            return lock_refusal(merge_id, "selected member has no frozen identity", true);
        }
        // Sources that do not know the member are left out, so absence is no disagreement; only a
        // differing identity is.
        std::vector<MemberIdentity> seen;
        for (const records::ManifestMember* member : {metadata_member, baseline_member}) {
            if (member != nullptr) {
                seen.push_back(manifest_identity(*member));
            }
        }
        for (const auto& identity : {metadata_row_identity, baseline_row_identity}) {
            if (identity) {
                seen.push_back(*identity);
            }
        }
        seen.push_back(*frozen);
        // Path, source id and source kind must all match, and the path must also be the one the
        // participant recorded. With `libs/a` in both manifests but `libs/b` in the metadata lock
        // row, the row differs from `frozen` and the merge is refused.
        const bool agree = std::ranges::all_of(
            seen, [&](const MemberIdentity& one) { return one == *frozen && one.path == row.path; });
        if (!agree) {
            return std::unexpected(AcceptanceRefusal{
                ModelError(ErrorCode::ManifestInvalid,
                           "merge record '" + merge_id + "' selected member identity changed before acceptance")
                    .with_member(target, row.path),
                true});
        }

        std::optional<records::ResolvedMemberArtifact> base;
        // Extracting takes the row out of the map so that it can be moved from; `insert_or_assign`
        // below puts the completed row back. The metadata row is preferred, and the baseline row
        // is copied only when there is none.
        if (auto taken = metadata_lock.members.extract(target)) {
            base = std::move(taken.mapped());
        } else if (auto baseline_row = baseline_lock_members.find(target); baseline_row != baseline_lock_members.end()) {
            base = baseline_row->second;
        }
        records::ResolvedMemberArtifact completed;
        // Only the descriptive fields come from the old row. Without a row in either lock they
        // come from the frozen identity, and `upstream` keeps its default.
        if (base) {
            completed.path = base->path;
            completed.source_id = base->source_id;
            completed.source_kind = base->source_kind;
            completed.upstream = base->upstream;
        } else {
            completed.path = frozen->path;
            completed.source_id = frozen->source_id;
            completed.source_kind = frozen->source_kind;
        }
        // The merge result replaces whatever the old row said: a row at commit c1 with `detached`
        // and `dirty` true comes out at the participant's resulting commit, on its target branch,
        // with both flags false.
        completed.commit = *row.resulting_commit;
        completed.branch = row.target_branch;
        completed.detached = false;
        completed.dirty = false;
        completed.materialized = true;
        metadata_lock.members.insert_or_assign(target, std::move(completed));
    }
    return metadata_lock;
}

model::Result<std::string> render_complete_lock(std::string_view merge_id, std::string_view metadata_lock_text,
                                                std::string_view baseline_lock_text,
                                                const records::LockArtifact& complete,
                                                const std::set<std::string>& selected_members) {
    const auto refuse = [&](std::string_view detail) -> model::Result<std::string> {
        return std::unexpected(input_error(merge_id, detail));
    };
    auto original = yaml::parse_document(metadata_lock_text);
    if (!original) {
        return refuse("accepted lock YAML is invalid");
    }
    auto baseline = yaml::parse_document(baseline_lock_text);
    if (!baseline) {
        return refuse("baseline lock YAML is invalid");
    }
    // Edits go to a copy, because `original` is emitted again at the end to find out whether
    // anything changed.
    yaml::Node document = *original;
    yaml::Node* baseline_members = lock_members_of(*baseline);

    for (const std::string& id : selected_members) {
        const auto typed = complete.members.find(id);
        if (typed == complete.members.end()) {
            return refuse("selected member is absent from the complete lock");
        }
        // Looked up inside the loop, so a lock without a `members` mapping is refused here only
        // when some member is selected.
        yaml::Node* members = lock_members_of(document);
        if (members == nullptr || !members->is_mapping()) {
            return refuse("accepted lock members are not a mapping");
        }
        yaml::Node* entry = lock_entry(*members, id);
        // A row missing from the metadata lock starts from the baseline's YAML row where possible,
        // since that one may hold keys the typed row does not know.
        if (entry == nullptr) {
            yaml::Node inserted;
            const yaml::Node* from_baseline =
                baseline_members != nullptr && baseline_members->is_mapping() ? lock_entry(*baseline_members, id) : nullptr;
            if (from_baseline != nullptr) {
                inserted = *from_baseline;
            } else {
                inserted = typed->second.to_yaml_value();
            }
            // Finds the first text key greater than the id: `core` goes between `app` and `lib`,
            // and an id greater than all keys goes to the end. Existing rows are not reordered.
            const auto position = std::ranges::find_if(members->entries, [&](const auto& existing) {
                return existing.first.is_scalar() && existing.first.text.str() > id;
            });
            const auto at = members->entries.insert(position, {yaml::Node::string(id), std::move(inserted)});
            entry = &at->second;
        }
        if (!entry->is_mapping()) {
            return refuse("selected lock row is not a mapping");
        }
        yaml::Node fresh = typed->second.to_yaml_value();
        if (!fresh.is_mapping()) {
            return refuse("selected lock row is not a mapping");
        }
        // Typed keys come first and unknown ones follow in their old order, so a row with `path`,
        // `note`, `commit` ends with `note`. The old row may be moved from because it is replaced
        // as a whole after the loop.
        for (auto& [key, value] : entry->entries) {
            const bool known = key.is_scalar() && std::ranges::find(lock_row_known_keys, key.text.str()) !=
                                                      lock_row_known_keys.end();
            if (!known) {
                fresh.entries.emplace_back(std::move(key), std::move(value));
            }
        }
        *entry = std::move(fresh);
    }

    auto text = yaml::emit_document(document);
    if (!text) {
        return refuse("complete lock cannot be serialized");
    }
    // Nothing changed: the metadata lock keeps its exact bytes, its comments and layout with them.
    auto unedited = yaml::emit_document(*original);
    // Both sides are emitted text, since emitting may alter layout even without an edit. If the
    // second emit fails, the edited text stands.
    if (unedited && *unedited == *text) {
        text = std::string(metadata_lock_text);
    }
    // Runs for the kept source bytes too, so whichever text is returned has been parsed.
    auto read_back = parse_lock(merge_id, *text);
    if (!read_back) {
        return std::unexpected(std::move(read_back).error());
    }
    // Compares the whole lock and not just the selected rows, so a difference in any part the
    // typed model holds is refused.
    if (*read_back != complete) {
        return refuse("complete lock YAML differs from its typed model");
    }
    return std::move(*text);
}

}  // namespace qvt::merge::integration
