#pragma once

// The store of the one file that holds an open v1 merge, `.qvt/merge/<merge id>.yaml` under the
// workspace root: created once when a merge starts, read into immutable snapshots, replaced by a
// verified rewrite for every record transition, proved unchanged across a physical action, and
// moved byte for byte to `.qvt/merge/done/<merge id>.yaml` once the merge has ended. Every read of
// the file is decoded with the production decoder, except where the file only has to be proved to
// hold bytes already known: then the bytes are compared. Every write is read back and compared
// byte for byte with what was written, and a rewrite is refused unless the file still holds
// exactly the bytes the transition was computed from. The record grows with the workspace and is
// rewritten at every step, so a step's cost is one encoding of what changed, one digest and these
// comparisons.
//
// Declared here, below the merge engine, so that gc, status and the engine agree on one contract;
// the engine implements it over the command's filesystem service. An implementation keeps no
// state between calls, is built per command with that command's services (and, for a start, the
// crash-recovery decision the start took), starts no threads and takes no locks: exclusion comes
// from the mutation lease every writing call is shown.
//
// Error conventions of every implementation: a failed filesystem call is `IoError` with the
// error's display text; a failed YAML serialisation `InternalError`; a decoding refusal
// `MergeRecordUnreadable`; every other refusal `MergeRecoveryRequired`. No error names a member.
// After any refusal the open record on disk is as it was, except where a step below says the new
// file was already published.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/unknown_fields/manifest.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "yaml/value.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record::store {

using SourceDigest = std::array<std::uint8_t, 32>;

// The open record as it lay on disk when it was read.
struct StoredOpenRecord {
    v1::MergeOperationRecordV1 record;  // decoded from the bytes with the production decoder
    std::filesystem::path canonical_root;  // of the workspace, when the snapshot was read
    std::filesystem::path open_path;  // exactly as read: canonical root + ".qvt/merge/<merge id>.yaml"
    unknown_fields::UnknownFieldManifest unknown_fields;  // what the bytes carry that the model does not know
    SourceDigest source_sha256{};  // of the exact bytes read
    // The exact bytes, kept so that the file can be proved unchanged by comparing bytes rather
    // than decoding it again; none for a snapshot made by hand, which is proved by its digest.
    std::shared_ptr<const std::string> source_bytes;
    // For a snapshot the store wrote: those bytes piece by piece with the values they were written
    // from, so that the next rewrite writes again only the pieces whose values changed.
    std::shared_ptr<const yaml::EmittedPieces> emitted;

    // Every "unchanged" test of the store is this relation.
    [[nodiscard]] bool same_source_as(const StoredOpenRecord& other) const {
        return source_sha256 == other.source_sha256 && canonical_root == other.canonical_root &&
               open_path == other.open_path && record == other.record && unknown_fields == other.unknown_fields;
    }
};

// Whether `snapshot` was read under `canonical_root` and its file lies inside it: paths compared
// component by component ("." and empty components left out, nothing resolved), no "..".
[[nodiscard]] inline bool root_covers(const std::filesystem::path& canonical_root, const StoredOpenRecord& snapshot) {
    const auto components = [](const std::filesystem::path& path) {
        std::vector<std::string> out;
        for (const auto& part : path) {
            std::string text = part.string();
            if (!text.empty() && text != ".") {
                out.push_back(std::move(text));
            }
        }
        return out;
    };
    const auto root = components(canonical_root);
    const auto file = components(snapshot.open_path);
    return canonical_root.is_absolute() == snapshot.canonical_root.is_absolute() &&
           canonical_root.is_absolute() == snapshot.open_path.is_absolute() &&
           root == components(snapshot.canonical_root) && file.size() > root.size() &&
           std::equal(root.begin(), root.end(), file.begin()) &&
           std::find(file.begin() + static_cast<std::ptrdiff_t>(root.size()), file.end(), "..") == file.end();
}

// What a writing call is shown: the caller holds the workspace's mutation lease. The engine's
// lease implements it; the store only asks.
class OpenRecordWriteLease {
public:
    virtual ~OpenRecordWriteLease() = default;
    [[nodiscard]] virtual const std::filesystem::path& canonical_root() const = 0;
    // Whether the lease still covers this snapshot: same root, the snapshot's file under it.
    [[nodiscard]] virtual bool covers(const StoredOpenRecord& snapshot) const = 0;
};

// What a transition declares it changed: checked field by field once more just before the write,
// and asked which of the old file's unknown fields survive into the new one.
class RewriteFootprint {
public:
    virtual ~RewriteFootprint() = default;
    // The error passes to the caller of `commit` unchanged.
    [[nodiscard]] virtual model::Result<void> verify_known_diff(const StoredOpenRecord& from,
                                                                const v1::MergeOperationRecordV1& next) const = 0;
    // Puts the unknown fields of `from` that survive the transition into `next_value` (the next
    // record's tree) and answers the manifest the new file must read back with. The error passes
    // to the caller of `commit` unchanged.
    [[nodiscard]] virtual model::Result<unknown_fields::UnknownFieldManifest> overlay_unknown(
        const StoredOpenRecord& from, yaml::Value& next_value) const = 0;
};

// One reduced transition, ready to be committed from the snapshot it was computed from.
struct PreparedOpenRewrite {
    v1::MergeOperationRecordV1 next;
    SourceDigest source_sha256{};  // of the snapshot the transition was reduced from
    std::shared_ptr<const RewriteFootprint> footprint;
};

class OpenRecordStore {
public:
    virtual ~OpenRecordStore() = default;

    // Open write. In this order: the merge identifier must be non-empty, not "." or "..", and
    // only ASCII letters, digits, ".", "_" and "-" ("invalid merge record id '{}'", before any
    // filesystem call); the root is canonicalised; an existing open path of any kind (a
    // directory, a dangling link) is refused with "merge record '{}' already exists" and nothing
    // is written; the record is serialised and created through the checked single-file creation
    // under ".qvt/merge"; the file is read back into a snapshot, whose record must equal `record`
    // ("checked v1 published record differs from the created record") and which the lease must
    // cover ("checked v1 creation is outside its lease"); in both refusals the file stays.
    [[nodiscard]] virtual model::Result<StoredOpenRecord> create_open(const OpenRecordWriteLease& lease,
                                                                      const std::filesystem::path& root,
                                                                      const v1::MergeOperationRecordV1& record) const = 0;

    // Reads the open record of `merge_id` (the identifier rule as above) into a snapshot. Only a
    // regular file is read ("record path '{}' is not a regular file"), and only where its
    // canonical path is the path asked ("record path '{}' traverses a symbolic link"), and only up
    // to 64 MiB ("open merge record '{}' holds {} bytes, more than the 64 MiB an open record may
    // hold; it was not read", MergeRecordUnreadable); the file must lie in the canonical
    // ".qvt/merge" ("v1 record is not at its canonical open location"), decode ("v1 decode failed:
    // {}") and carry its file name's identifier ("v1 record id does not match its file name"). A
    // missing file is the `IoError` of the kind query.
    [[nodiscard]] virtual model::Result<StoredOpenRecord> load_open(const std::filesystem::path& root,
                                                                    std::string_view merge_id) const = 0;

    // Verified rewrite. In this order: the lease's root is the snapshot's, the open path lies
    // under it and the rewrite's source digest is the snapshot's ("checked v1 rewrite does not
    // match its lease or source digest", nothing read); the file re-read holds the snapshot's
    // bytes, or else decodes to the same source as `from` ("checked v1 source bytes changed before
    // commit"); the footprint is verified again; the record is serialised with the surviving
    // unknown fields of `from` put back; the text is written to a fresh temporary beside the
    // record, "<merge id>.yaml.<pid>.<sequence>.v1.tmp" with both numbers in fixed-width hex
    // (`temporary_stamp`; created exclusively, an existing name
    // skipped for the next sequence value, a process-wide atomic counter; after 1,000 names taken
    // in a row "no free temporary name beside merge record '{}' after {} attempts"), and flushed;
    // the temporary read back must hold exactly the text ("checked v1 temporary bytes changed
    // after serialization"), else it is removed; it is renamed over the open path and
    // ".qvt/merge" is flushed; the published file read back must hold exactly the text ("checked
    // v1 published bytes differ from the synced temporary"). Answers the published snapshot (the
    // record meant, the unknown fields put back, the text and its digest), from which the caller
    // goes on; `from` is spent.
    // Crash points: before the rename the open record is untouched and at most a temporary is
    // left (never read, reused or removed here; its name does not end in ".yaml"); from the
    // rename on the open path holds the old or the new record whole. A failure after the rename
    // is reported although the next load sees the new record.
    [[nodiscard]] virtual model::Result<StoredOpenRecord> commit(const OpenRecordWriteLease& lease,
                                                                 const StoredOpenRecord& from,
                                                                 PreparedOpenRewrite rewrite) const = 0;

    // After a physical action: reads the record again and requires the snapshot's bytes, or else
    // a decode to the same source ("checked v1 source bytes changed across physical execution"),
    // which then takes the snapshot's place. The snapshot is kept as it is when its bytes are
    // found: a record of a thousand rows is not copied to prove it was left alone.
    [[nodiscard]] virtual model::Result<void> reload_unchanged(StoredOpenRecord& snapshot) const = 0;

    // Archive. The lease must match the snapshot and its record be `completed` or `aborted`
    // ("checked v1 archive requires the matching lease and terminal record"). Then, by which of
    // the open path and ".qvt/merge/done/<same name>" exist:
    // - neither: "checked v1 archive source and destination are absent";
    // - only the archive: an earlier move finished; its SHA-256 must be the snapshot's digest;
    //   nothing is written;
    // - both: the source must be the snapshot's exact source and the archive hold its bytes
    //   ("checked v1 archive source and destination bytes differ"); the source is removed;
    // - only the source (the normal move): exact source; the done directory created and proved a
    //   canonical directory ("checked v1 archive directory '{}' is not a canonical directory");
    //   a rename that never replaces; an archive that appeared meanwhile must hold the same bytes
    //   ("checked v1 archive destination appeared with different bytes"), the source then removed;
    //   the moved file's digest checked.
    // Every removal or rename is followed by flushing ".qvt/merge/done", then ".qvt/merge": the
    // archived copy is durable before the open one is known to be gone. Each state a crash can leave is one of the four above, and the same call with
    // the same snapshot finishes from it.
    [[nodiscard]] virtual model::Result<void> archive(const OpenRecordWriteLease& lease,
                                                      const StoredOpenRecord& terminal) const = 0;
};

}  // namespace qvt::merge_record::store
