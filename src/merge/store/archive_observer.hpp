#pragma once

// Where the archive of a terminal merge stands, read from the two canonical record files: the
// open record still exactly the snapshot the run holds, and no archived copy yet (the move is
// due) or a byte-identical copy in `.qvt/merge/done` (the move got as far as the copy). Anything
// else is refused: an archive is never guessed at, and nothing here writes.
//
//   auto exact = archive_observation::observe(fs, snapshot, request);

#include "filesystem/filesystem.hpp"
#include "merge/authority/observation.hpp"
#include "merge_record/store/open_store.hpp"
#include "model/error.hpp"

namespace qvt::merge::store::archive_observation {

// The request must be the terminal archive request bound to `snapshot`; refusals are the
// authority error (MergeRecoveryRequired "v1 transition authority rejected: …").
[[nodiscard]] model::Result<authority::BoundExactObservation> observe(const filesystem::FileSystem& fs,
                                                                      const merge_record::store::StoredOpenRecord& snapshot,
                                                                      const authority::BoundObservationRequest& request);

}  // namespace qvt::merge::store::archive_observation
