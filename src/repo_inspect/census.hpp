#pragma once

// A cheap count of the objects of one Git object store, from file names and pack index headers
// alone, and the limits of a connectivity walk sized from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "repo_inspect/history_check.hpp"

namespace qvt::repo_inspect {

struct ObjectCensus {
    std::uint64_t loose_objects = 0;
    std::uint64_t packed_objects = 0;  // saturating
    std::uint64_t pack_indexes = 0;
    friend bool operator==(const ObjectCensus&, const ObjectCensus&) = default;
};

using ConnectivityLimits = VerificationLimits;

// Counts the store under `git_dir`/objects (pass the common directory). The first failure ends
// it with "{path}: {error}"; no object is opened, only 12 bytes of each pack index are read.
[[nodiscard]] std::expected<ObjectCensus, std::string> census_of(const std::filesystem::path& git_dir);

// At least one root; 4 MiB plus 512 bytes per object of bookkeeping, at most 256 MiB; 64 MiB
// per object.
[[nodiscard]] ConnectivityLimits connectivity_limits(std::uint64_t roots, const ObjectCensus& census);

}  // namespace qvt::repo_inspect
