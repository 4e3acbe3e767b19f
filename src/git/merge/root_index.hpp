#pragma once

// The root's two managed index entries (the lock and the merge marker): their exact clean form
// derived from a commit, the checks of a root preservation specification, whether the live index
// holds given facts, and the rewrite of exactly those two entries, proven afterwards to have left
// every other entry as it was. Other files under qvt.conf/markers (commit markers, the
// conf-integrity marker) are unrelated entries: they never make a specification invalid and
// must come through a rewrite unchanged.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/libgit2.hpp"
#include "git/merge/index_format.hpp"
#include "git/merge/merge_types.hpp"

namespace qvt::git::merge::root_index {

inline constexpr std::string_view lock_path = "qvt.conf/qvt.lock.yml";

struct CanonicalEntry {
    std::string path;
    std::string oid;
    std::uint32_t mode = 0;
    std::uint16_t extended_flags = 0;
    bool assume_valid = false;
    std::uint8_t stage = 0;

    friend bool operator==(const CanonicalEntry&, const CanonicalEntry&) = default;
};

using UnrelatedEntries = std::map<std::pair<std::string, std::uint8_t>, CanonicalEntry>;

[[nodiscard]] Result<GitRootManagedForm> derive_clean_form(git_repository* repository, const std::string& commit,
                                                           const std::string& marker_path);
[[nodiscard]] Result<void> validate_spec(git_repository* repository, const GitRootPreservationSpec& spec);
[[nodiscard]] bool observe_fact(const std::vector<index_format::RawEntry>& entries, const GitRootManagedIndexFact& fact);
[[nodiscard]] UnrelatedEntries unrelated_entries(const std::vector<index_format::RawEntry>& entries,
                                                 const std::vector<std::string>& managed_paths);
[[nodiscard]] Result<bool> observe(const filesystem::FileSystem& fs, git_repository* repository,
                                   const GitRootManagedIndexFacts& facts);
[[nodiscard]] Result<void> rewrite(const filesystem::FileSystem& fs, git_repository* repository,
                                   const GitRootManagedIndexFacts& facts);

}  // namespace qvt::git::merge::root_index
