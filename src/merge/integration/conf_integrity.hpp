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

// Appends the candidate's marker (when the candidate carries one) to the expected files.
void append_candidate(const merge_record::v1::PublicationCandidate& candidate,
                      std::vector<git::GitCandidateFile>& expected);
// Appends the baseline marker to the expected files, or its path to the absent paths when there
// was none before publication.
void append_baseline(const merge_record::v1::PublicationCandidate& candidate,
                     std::vector<git::GitCandidateFile>& expected, std::vector<std::string>& absent);

}  // namespace qvt::merge::integration::integrity
