#pragma once

// The root's conf-integrity marker across a merge's publication: the baseline captured before
// publication, the live marker observed, the candidate written at publication and the baseline
// put back at rollback. A marker that is neither baseline nor candidate is drift, never repaired.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/merge/merge_types.hpp"
#include "merge_record/v1/publication.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration::integrity {

inline constexpr std::string_view marker_path = "qvt.conf/markers/conf-integrity.yml";

// The live marker: absent (it, or a directory above it, does not exist), present with its bytes,
// or unexpected (a directory above it is no directory, or it is no plain regular file).
struct ConfMarkerObservation {
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct Present {
        std::string bytes;
        friend bool operator==(const Present&, const Present&) = default;
    };
    struct Unexpected {
        friend bool operator==(const Unexpected&, const Unexpected&) = default;
    };
    std::variant<Absent, Present, Unexpected> value;
    friend bool operator==(const ConfMarkerObservation&, const ConfMarkerObservation&) = default;
};

struct ConfIntegrityStates {
    bool matches_baseline = false;
    bool matches_candidate = false;
    friend bool operator==(const ConfIntegrityStates&, const ConfIntegrityStates&) = default;
};

// MergeDrift "configuration integrity marker differs from the frozen publication baseline and
// candidate".
[[nodiscard]] model::ModelError drift();

// The live marker below `root`; IoError with the filesystem's text for a failure other than
// "not found".
[[nodiscard]] model::Result<ConfMarkerObservation> observe(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root);

// The marker as it stands before publication, frozen as the baseline: its bytes in the root's
// HEAD commit (`head_commit`; none while HEAD is unborn, when a live marker counts only if it
// vouches for unchanged conf files). The live marker and the root index must both hold exactly
// the baseline. None when there is no marker.
[[nodiscard]] model::Result<std::optional<std::vector<std::uint8_t>>> capture_baseline(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, const git::GitReader& git,
    const std::optional<std::string>& head_commit);

// Whether the live marker is exactly the candidate's baseline, and exactly its new marker. Both
// hold, and nothing is read, when the candidate carries no conf-integrity marker.
[[nodiscard]] model::Result<ConfIntegrityStates> states(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root,
                                                        const merge_record::v1::PublicationCandidate& candidate);

// Writes the candidate's marker durably over the baseline; a marker already published is left
// in place and only its directory flushed, as the write that put it there may not have been.
[[nodiscard]] model::Result<void> publish(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          const merge_record::v1::PublicationCandidate& candidate);
// Puts the baseline back over the published marker (removing the marker when there was none),
// durably; a marker already at the baseline is left in place and only its directory flushed.
[[nodiscard]] model::Result<void> restore(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          const merge_record::v1::PublicationCandidate& candidate);

// Appends the candidate's marker (when the candidate carries one) to the expected files.
void append_candidate(const merge_record::v1::PublicationCandidate& candidate,
                      std::vector<git::GitCandidateFile>& expected);
// Appends the baseline marker to the expected files, or its path to the absent paths when there
// was none before publication.
void append_baseline(const merge_record::v1::PublicationCandidate& candidate,
                     std::vector<git::GitCandidateFile>& expected, std::vector<std::string>& absent);

}  // namespace qvt::merge::integration::integrity
