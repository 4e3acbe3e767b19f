/*
 * Turns one observation of a workspace into digests by feeding its facts, in a fixed order and
 * with tag bytes before optional or variant parts, to framed builders that start from their own
 * labels. derive_ready_digests computes the durable target first, because both the historical
 * digest and the check of recovery evidence need it, then walks the role rows and ends with the
 * snapshot, which it wraps into the fresh observation. decode_source and merge_source reduce the
 * evidence in those rows to one attempt or an error. derive_missing_digest serves a root without a
 * catalog parent. Reordering, widening or retagging a framed value changes the digests.
 */
#include "checked/provider/digests.hpp"

#include <cstdlib>

namespace qvt::checked::provider {

using catalog::FramedBuilder;
using Fact = RawCatalogInteriorFactV1;

namespace {

// The view borrows the text's storage, so it must not outlive the string; the calls here hand it
// to the builder at once.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One error serves for an undecodable record, a role of the wrong kind and two attempts that
// disagree, so a caller can't tell these apart.
CheckedFsError not_uniquely_owned() {
    return CheckedFsError::ambiguous("catalog recovery roles",
                                     "reserved role kind, bytes, or recovery attempt is not uniquely owned");
}

// `canonical`: the historical digest frames the index file's canonical identity, the snapshot
// its encoded identity fact.
void frame_index(FramedBuilder& framed, const std::optional<IndexSnapshotFacts>& index, bool canonical) {
    // An absent index is a lone 0 and a present one starts with 1, which keeps "no index" apart
    // from an index without entries.
    if (!index) {
        framed.byte(0);
        return;
    }
    framed.byte(1);
    const auto& identity = canonical ? index->index_canonical_identity : index->index_identity;
    // Identity and digest have tags of their own because observe_index fills them only if the
    // index file exists, while the rest of the facts is framed either way.
    if (identity) {
        framed.byte(1).bytes(*identity);
    } else {
        framed.byte(0);
    }
    if (index->index_digest) {
        framed.byte(1).bytes(*index->index_digest);
    } else {
        framed.byte(0);
    }
    // The entries are framed in the order they stand in; the same index gives the same digest
    // because observe_index has sorted both lists.
    framed.u64(index->entries.size());
    for (const auto& e : index->entries) {
        framed.bytes(text_bytes(e.path)).byte(e.stage).u32(e.mode).u16(e.flags).u16(e.flags_extended);
        // The cast keeps the bits of a signed time: -1 second is framed as 0xFFFFFFFF.
        framed.u32(static_cast<std::uint32_t>(e.ctime.seconds)).u32(e.ctime.nanoseconds);
        framed.u32(static_cast<std::uint32_t>(e.mtime.seconds)).u32(e.mtime.nanoseconds);
        framed.u32(e.dev).u32(e.ino).u32(e.uid).u32(e.gid).u32(e.file_size).bytes(text_bytes(e.object_id));
    }
    framed.u64(index->tracked.size());
    // The kind goes in as its enum number, so renumbering TrackedWorktreeKind would change the
    // digests.
    for (const auto& t : index->tracked) framed.bytes(text_bytes(t.path)).byte(static_cast<std::uint8_t>(t.kind));
}

// Expects rows in slot order and action digests ascending, as observe_catalog_interior leaves
// them, so that the order of directory enumeration doesn't show in the digest. The byte after a
// row's name tells its kind: 1 an empty retired root, 2 a file, 3 anything else, 4 a retired root
// with entries.
void frame_interior(FramedBuilder& framed, const RawCatalogInteriorObservationV1& interior) {
    framed.u64(interior.budget.entries).u64(interior.budget.native_bytes);
    framed.u64(interior.rows.size());
    for (const auto& row : interior.rows) {
        framed.bytes(text_bytes(catalog::infrastructure_name(row.slot)));
        if (const auto* file = std::get_if<Fact::File>(&row.fact.value)) {
            framed.byte(2).bytes(file->identity);
            // Missing content means the file was longer than the read bound. Its tag 2 differs
            // from an empty file, which is tagged 1 and followed by zero bytes of content.
            if (file->content) {
                framed.byte(1).bytes(*file->content);
            } else {
                framed.byte(2);
            }
        } else if (const auto* other = std::get_if<Fact::Other>(&row.fact.value)) {
            framed.byte(3).bytes(other->fingerprint);
        } else if (const auto* empty = std::get_if<Fact::EmptyRetiredRoot>(&row.fact.value)) {
            framed.byte(1).bytes(empty->identity);
        } else {
            // Takes whatever alternative is left, so a new one added to the variant would end up
            // here and throw std::bad_variant_access.
            const auto& root = std::get<Fact::RetiredRoot>(row.fact.value);
            framed.byte(4).bytes(root.identity).u64(root.other_entries).u64(root.retired_actions);
        }
    }
    framed.u64(interior.action_rows.size());
    for (const auto& digest : interior.action_rows) framed.bytes(digest);
}

void frame_roles(FramedBuilder& framed, const RawCatalogRoleObservationV1& roles) {
    framed.u64(roles.budget.entries).u64(roles.budget.native_bytes);
    framed.u64(roles.rows.size());
    for (const auto& row : roles.rows) {
        framed.bytes(text_bytes(row.relative_path));
        if (const auto* file = std::get_if<RawCatalogEntryFactV1::File>(&row.fact.value)) {
            framed.byte(2).bytes(file->identity);
            if (file->record) {
                framed.byte(1).bytes(*file->record);
            } else {
                framed.byte(2);
            }
        } else if (const auto* other = std::get_if<RawCatalogEntryFactV1::Other>(&row.fact.value)) {
            framed.byte(3).bytes(other->fingerprint);
        } else {
            const auto& dir = std::get<RawCatalogEntryFactV1::Directory>(row.fact.value);
            framed.byte(1).bytes(dir.identity);
            // The whole interior is nested in the row, so a change to one slot inside a catalog
            // directory also changes the snapshot.
            frame_interior(framed, dir.interior);
        }
    }
}

// Dereferences the catalog parent without a check, so it must be retained; derive_ready_digests
// makes sure of that first. Index, roles and domain are left out, which lets the target stay the
// same while those change.
Digest32 catalog_target_digest(std::uint8_t root_kind, std::uint8_t flag, const RetainedPlatformRoot& root,
                               const catalog::DurablePathV1& durable_path) {
    FramedBuilder framed("qvt-durable-catalog-target-v1");
    framed.byte(root_kind).byte(flag);
    for (const RetainedDirectory* dir : {&root.root, &root.git_dir, &root.common_dir, &*root.catalog_parent}) {
        framed.bytes(dir->identity.identity.encode_canonical()).byte(dir->lookup_mode);
    }
    framed.bytes(durable_path.encode_canonical());
    return framed.digest();
}

}  // namespace

Digest32 snapshot_digest(std::uint8_t root_kind, const catalog::PrivateControlDomain& domain,
                         const RetainedPlatformRoot& root, const catalog::CanonicalPathIdentityV1& path,
                         const std::optional<IndexSnapshotFacts>& index, const RawCatalogRoleObservationV1& roles) {
    FramedBuilder framed("qvt-pre-catalog-snapshot-v1");
    framed.byte(root_kind).bytes(domain.version_digest());
    framed.bytes(encode_identity(root.root.identity))
        .bytes(encode_identity(root.git_dir.identity))
        .bytes(encode_identity(root.common_dir.identity));
    // Unlike the target digest, a snapshot can be taken without a catalog parent, which is then
    // framed as a lone 0.
    if (root.catalog_parent) {
        framed.byte(1).bytes(root.catalog_parent->encoded_snapshot_fact());
    } else {
        framed.byte(0);
    }
    framed.bytes(path.fresh_digest_material());
    frame_index(framed, index, false);
    frame_roles(framed, roles);
    return framed.digest();
}

// Digest a becomes the target that derive_ready_digests compares with its own, and digest b the
// collision it may return. The decoder's own error is replaced by the shared one.
CheckedFsResult<RecoverySource> decode_source(std::span<const std::uint8_t> bytes) {
    auto record = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(bytes));
    if (!record) return std::unexpected(not_uniquely_owned());
    return RecoverySource{record->binding_digest_a, record->binding_digest_b, record->owner_token};
}

// The first source is adopted and later ones must equal it in all three fields. A scratch name and
// an active record with the same target but different owner tokens are therefore ambiguous;
// `found` keeps its value on failure.
CheckedFsResult<void> merge_source(std::optional<RecoverySource>& found, const RecoverySource& next) {
    if (!found) {
        found = next;
        return {};
    }
    if (*found != next) return std::unexpected(not_uniquely_owned());
    return {};
}

CheckedFsResult<ReadyDigests> derive_ready_digests(std::uint8_t root_kind, std::uint8_t flag,
                                                   const RetainedPlatformRoot& root,
                                                   const catalog::PrivateControlDomain& domain,
                                                   const catalog::CanonicalPathIdentityV1& path,
                                                   const std::optional<IndexSnapshotFacts>& index,
                                                   const RawCatalogRoleObservationV1& roles) {
    if (!root.catalog_parent) std::abort();  // callers ask only with the parent retained
    auto durable_path = catalog::DurablePathV1::from_live(path.components());
    if (!durable_path) return std::unexpected(durable_path.error());
    ReadyDigests out;
    out.catalog_target = catalog_target_digest(root_kind, flag, root, *durable_path);
    FramedBuilder historical("qvt-historical-collision-v1");
    historical.bytes(out.catalog_target).bytes(domain.version_digest());
    // The length 34 is the 33 characters plus the closing NUL, which is framed too, so another
    // text would need another number.
    historical.bytes(std::span(reinterpret_cast<const std::uint8_t*>("catalog-roles-initially-absent-v1"), 34));
    frame_index(historical, index, true);
    if (roles.rows.empty()) {
        out.historical_collision = historical.digest();
    } else {
        std::optional<RecoverySource> source;
        // The loop goes on after a source is found, since a later row may contradict it.
        for (const auto& row : roles.rows) {
            const auto* file = row.bounded_file();
            const auto* dir = row.directory();
            switch (row.role.role) {
                case CatalogRoleV1::BootstrapScratch: {
                    // A scratch file gives its evidence through the digests and token in its
                    // parsed name; its content is not looked at here.
                    if (file == nullptr || !row.role.scratch) return std::unexpected(not_uniquely_owned());
                    const auto& name = *row.role.scratch;
                    if (auto merged = merge_source(source, {name.target_digest, name.collision_digest, name.owner_token});
                        !merged) {
                        return std::unexpected(merged.error());
                    }
                    break;
                }
                case CatalogRoleV1::BootstrapActive: {
                    if (file == nullptr) return std::unexpected(not_uniquely_owned());
                    auto decoded = decode_source(*file->record);
                    if (!decoded) return std::unexpected(decoded.error());
                    if (auto merged = merge_source(source, *decoded); !merged) return std::unexpected(merged.error());
                    break;
                }
                case CatalogRoleV1::BootstrapStaging:
                    // Staging adds no source, so a staging directory standing alone ends in the
                    // error after the loop.
                    if (dir == nullptr) return std::unexpected(not_uniquely_owned());
                    break;
                case CatalogRoleV1::CatalogFinal: {
                    if (dir == nullptr) return std::unexpected(not_uniquely_owned());
                    const auto* retired = dir->interior.row(InfrastructureSlotV1::CatalogBootstrapRetired);
                    // Leaves the switch, not the loop: without a retired record this catalog names
                    // no attempt, but another row still may.
                    if (retired == nullptr) break;
                    const auto* retired_file = std::get_if<Fact::File>(&retired->fact.value);
                    if (retired_file == nullptr || !retired_file->content) return std::unexpected(not_uniquely_owned());
                    auto decoded = decode_source(*retired_file->content);
                    if (!decoded) return std::unexpected(decoded.error());
                    if (auto merged = merge_source(source, *decoded); !merged) return std::unexpected(merged.error());
                    break;
                }
            }
        }
        if (!source) return std::unexpected(not_uniquely_owned());
        if (source->target != out.catalog_target) {
            // A completed catalog alone, its bootstrap over, names the directories it was made for:
            // their copy has other identities. Evidence of a bootstrap in progress stays refused.
            if (roles.rows.size() != 1 || roles.rows.front().role.role != CatalogRoleV1::CatalogFinal) {
                return std::unexpected(CheckedFsError::ambiguous(
                    "catalog recovery target", "durable recovery evidence belongs to another catalog target"));
            }
            // Example: the single final catalog's record names target T1 while these directories
            // give T2. The collision is then computed as if the parent held no rows. With a
            // scratch file beside the catalog there are two rows, and the branch above refuses.
            out.copied_catalog = true;
            out.historical_collision = historical.digest();
        } else {
            // The recorded collision is taken over, not recomputed, because the historical digest
            // covers the index, which may have changed since the attempt began.
            out.historical_collision = source->collision;
        }
    }
    // The snapshot includes the role rows, so the fresh observation changes as evidence appears,
    // while the target does not.
    const Digest32 snapshot = snapshot_digest(root_kind, domain, root, path, index, roles);
    FramedBuilder fresh("qvt-fresh-observation-v1");
    fresh.byte(flag).bytes(snapshot);
    out.fresh_observation = fresh.digest();
    return out;
}

// Frames neither index, roles nor domain: the result rests on the three directories, the path and
// the cost of the name scan.
Digest32 derive_missing_digest(std::uint8_t root_kind, std::uint8_t flag, const RetainedPlatformRoot& root,
                               const catalog::CanonicalPathIdentityV1& path) {
    FramedBuilder framed("qvt-missing-catalog-parent-observation-v1");
    framed.byte(root_kind).byte(flag);
    framed.bytes(root.root.encoded_snapshot_fact())
        .bytes(root.git_dir.encoded_snapshot_fact())
        .bytes(root.common_dir.encoded_snapshot_fact());
    framed.bytes(path.fresh_digest_material());
    // All 25 bytes are framed: 21 characters of text, a zero and three more letters. The zero does
    // not end the value.
    static constexpr std::array<std::uint8_t, 25> absent_text = {'f', 'i', 'x', 'e', 'd', '-', 'c', 'h', 'i',
                                                                 'l', 'd', '-', 'a', 'b', 's', 'e', 'n', 't',
                                                                 '-', 'v', '1', 0,   'q', 'v', 't'};
    framed.bytes(absent_text);
    framed.u64(root.name_budget.entries).u64(root.name_budget.native_bytes);
    return framed.digest();
}

}  // namespace qvt::checked::provider
