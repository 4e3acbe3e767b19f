/*
 * Tells how far the archive of a finished merge has got, by reading the open record and any
 * archived copy and turning what they show into an observation bound to the request. `observe`
 * screens the request first, then proves the open file against the snapshot, then the copy if one
 * is there, and checks the result again before issuing it. The helpers keep no state. A failed
 * read or decode is passed up as it is, while a mismatch found here becomes an authority error.
 */
#include "merge/store/archive_observer.hpp"

#include <algorithm>
#include <string>

#include "base/sha256.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/store/locations.hpp"

namespace qvt::merge::store::archive_observation {
namespace {

using authority::authority_error;
using merge_record::store::StoredOpenRecord;
using OS = merge_record::v1::OperationState;

// Component by component, so a repeated or trailing separator makes no difference.
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Iterating "/w/done/" yields "/", "w", "done" and an empty last part; dropping the empty one
    // makes it equal to "/w/done". The comparison is purely textual: "..", "." and symbolic links
    // are not resolved.
    const auto parts = [](const std::filesystem::path& path) {
        std::vector<std::string> out;
        for (const auto& part : path) {
            if (!part.empty()) {
                out.push_back(part.string());
            }
        }
        return out;
    };
    return parts(a) == parts(b);
}

// The flag is compared as well as the path, so a leaf reported for the wrong slot is refused even
// when its path looks right.
model::Result<void> require_kind_and_path(bool expected_archived, bool observed_archived,
                                          const std::filesystem::path& expected, const std::filesystem::path& observed) {
    if (expected_archived != observed_archived || !same_location(expected, observed)) {
        return std::unexpected(authority_error("canonical archive observation returned the wrong record location"));
    }
    return {};
}

// The key must name Archive both as request and as kind, and the request must match this snapshot.
// A record in a state other than Completed or Aborted answers false.
bool terminal_request(const StoredOpenRecord& snapshot, const authority::BoundObservationRequest& request) {
    const authority::ObservationKey& key = request.key();
    return key.request == authority::V1LifecycleRequest::Archive &&
           key.kind.kind == authority::ObservationKind::Kind::Archive &&
           request.matches(snapshot, authority::V1LifecycleRequest::Archive) &&
           (snapshot.record.state == OS::Completed || snapshot.record.state == OS::Aborted);
}

// The span borrows the string's memory, so `text` must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

model::Result<authority::BoundExactObservation> observe(const filesystem::FileSystem& fs,
                                                        const StoredOpenRecord& snapshot,
                                                        const authority::BoundObservationRequest& request) {
    if (!terminal_request(snapshot, request)) {
        return std::unexpected(authority_error("archive observation requires the exact bound terminal archive request"));
    }
    const merge_record::v1::MergeOperationRecordV1& record = snapshot.record;
    const merge_record::store::CanonicalMergeLocations locations =
        QVT_TRY(merge_record::store::acquire_canonical_merge_locations_in(fs, snapshot.canonical_root, record.merge_id));
    // A record that has already left its open path is refused here, even if an archived copy
    // exists; the completed answer below needs both files.
    if (!locations.open) {
        return std::unexpected(authority_error("checked archive source is absent from its canonical open path"));
    }
    const merge_record::store::CanonicalRecordLeaf& open = *locations.open;
    QVT_TRY(require_kind_and_path(false, open.archived, snapshot.open_path, open.path));
    const std::string& open_bytes = *open.bytes;
    // Decodes the bytes the lookup already holds instead of reading the file again, so the lineage
    // check and the comparison with the copy judge the same content.
    const StoredOpenRecord source = QVT_TRY(from_open_bytes_in(fs, snapshot.canonical_root, open.path, bytes_of(open_bytes)));
    if (!source.same_source_as(snapshot)) {
        return std::unexpected(authority_error("checked archive source lineage changed"));
    }
    // The path `archive` moves to: merge id "m1" under root "/w" gives
    // "/w/.qvt/merge/done/m1.yaml".
    const std::filesystem::path destination =
        snapshot.canonical_root / ".qvt" / "merge" / "done" / (record.merge_id + ".yaml");
    bool archived = false;
    if (locations.archived) {
        const merge_record::store::CanonicalRecordLeaf& copy = *locations.archived;
        QVT_TRY(require_kind_and_path(true, copy.archived, destination, copy.path));
        // The decoded value is dropped; what counts is that the copy decodes as an archived record
        // of this merge id.
        QVT_TRY(merge_record::archive::decode_archived(*copy.bytes, record.merge_id));
        if (*copy.bytes != open_bytes || base::sha256(bytes_of(*copy.bytes)) != base::sha256(bytes_of(open_bytes))) {
            return std::unexpected(authority_error("checked archive destination is not an exact terminal source copy"));
        }
        archived = true;
    }
    // The observation checked once more against what it answers.
    const bool matches = terminal_request(snapshot, request) && source.record.workspace_id == record.workspace_id &&
                         source.record.merge_id == record.merge_id &&
                         source.record.operation_id == record.operation_id && source.record.state == record.state &&
                         same_location(open.path, snapshot.open_path) && source.source_sha256 == snapshot.source_sha256;
    if (!matches) {
        return std::unexpected(authority_error("checked archive observation does not match its exact source or request"));
    }
    // A proven copy gives the completed fact and an absent one the not-started fact. A copy that
    // differs has already returned an error, so it cannot pass for not started.
    authority::ExactObservationFact fact =
        archived ? authority::ExactObservationFact{authority::CompletedObservation{authority::CompletedObservation::Archive{}}}
                 : authority::ExactObservationFact{authority::NotStartedObservation{authority::NotStartedObservation::Archive{}}};
    return authority::BoundExactObservation::issue(snapshot, request, std::move(fact));
}

}  // namespace qvt::merge::store::archive_observation
