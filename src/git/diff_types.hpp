#pragma once

// The values of one repository diff: what to compare, the comparison resolved to trees, the
// options of the diff and the changed files it found.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::git {

// The wire values of the comparison kinds.
enum class ComparisonKind : std::uint8_t { IndexToWorktree = 0, TreeToIndex = 1, TreeToWorktree = 2, TreeToTree = 3 };

// A planned comparison: revision texts, not yet resolved in any repository.
struct GitComparisonRequest {
    std::optional<std::string> old_revision;
    std::optional<std::string> new_revision;
    bool merge_base = false;
    ComparisonKind kind = ComparisonKind::IndexToWorktree;
    friend bool operator==(const GitComparisonRequest&, const GitComparisonRequest&) = default;
};

// The comparison resolved in one repository; every id is a lowercase hex tree id.
struct GitResolvedComparison {
    std::optional<std::string> old_tree;
    std::optional<std::string> new_tree;
    std::optional<std::string> old_id;
    std::optional<std::string> new_id;
    std::optional<std::string> merge_base;
    ComparisonKind kind = ComparisonKind::IndexToWorktree;
    friend bool operator==(const GitResolvedComparison&, const GitResolvedComparison&) = default;
};

struct GitDiffInputs {
    std::optional<std::uint64_t> rename_limit;
    std::vector<std::string> pathspecs;  // empty: the whole repository
    std::optional<std::uint32_t> context_lines;
    std::optional<std::uint32_t> interhunk_lines;
    std::optional<std::uint16_t> rename_threshold;  // 0..100
    bool find_renames = false;
    bool force_text = false;
    bool include_typechange = true;
    bool reverse = false;
    std::uint8_t algorithm = 0;   // 2 minimal, 3 patience, anything else the default
    std::uint8_t whitespace = 0;  // 1..4: all, amount, at end of line, blank lines
    // Pathspecs name files exactly: a per-file diff of `f[1].txt` must never pull in `f1.txt`.
    bool literal_pathspecs = false;
    friend bool operator==(const GitDiffInputs&, const GitDiffInputs&) = default;
};

enum class GitDiffStatus : std::uint8_t { Added = 0, Modified = 1, Deleted = 2, Renamed = 3, TypeChanged = 4, Conflicted = 5 };

struct GitDiffEntry {
    std::optional<std::uint64_t> additions;  // absent for a binary file
    std::optional<std::uint64_t> deletions;
    std::optional<std::string> old_path;  // relative to the repository, invalid UTF-8 replaced
    std::optional<std::string> new_path;
    // The same paths as Git holds them, byte for byte, to find the files again.
    std::optional<std::string> old_path_bytes;
    std::optional<std::string> new_path_bytes;
    std::optional<std::uint32_t> old_mode;  // only when the file exists on that side
    std::optional<std::uint32_t> new_mode;
    std::optional<std::uint16_t> similarity;  // renames only
    bool binary = false;
    GitDiffStatus status = GitDiffStatus::Modified;
    friend bool operator==(const GitDiffEntry&, const GitDiffEntry&) = default;
};

struct GitDiffManifest {
    std::vector<GitDiffEntry> entries;  // libgit2's delta order
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    friend bool operator==(const GitDiffManifest&, const GitDiffManifest&) = default;
};

}  // namespace qvt::git
