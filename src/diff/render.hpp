#pragma once

// The files of one repository rendered as Git prints them: the unified patch or the raw line,
// with every path made workspace-relative (a member's files appear under its path). A request's
// files are printed in the pass that counts them for its manifest (`print_manifest`); a file
// can also be diffed again, limited to its own paths, and printed alone.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"
#include "diff/repository.hpp"
#include "git/diff_types.hpp"
#include "model/error.hpp"

namespace qvt::diff {

struct PrefixPolicy {
    enum class Kind : std::uint8_t { Default, Custom, NoPrefix };
    Kind kind = Kind::Default;
    std::string src;  // Custom only
    std::string dst;
};

struct ScopeRender {
    std::string scope_path;  // the member path without surrounding "/", empty for the root
    PrefixPolicy prefix;

    [[nodiscard]] std::string old_prefix() const;
    [[nodiscard]] std::string new_prefix() const;
};

struct RenderOptions {
    ScopeRender scope;
    std::optional<std::string> line_prefix;
    bool null_terminated = false;
    bool binary = false;
};

// A path as Git prints it by default (one rule for every text that shows a name).
using base::git_quoted_path;
[[nodiscard]] std::string trim_slashes(std::string_view text);
[[nodiscard]] std::string join_nonempty(std::string_view a, std::string_view b);
[[nodiscard]] std::vector<std::string_view> split_inclusive_nl(std::string_view bytes);
// The old path, then the new path when it differs.
[[nodiscard]] std::vector<std::string> entry_pathspecs(const git::GitDiffEntry& entry);

// Every file of one target printed from one diff limited to the files' own paths, so that a
// target with many changed files is not diffed again once per file. The bytes of a file are
// those of the deltas that name one of its paths, in the diff's order.
class TargetRendering {
public:
    [[nodiscard]] static model::Result<TargetRendering> make(const DiffRepository& repository,
                                                             const git::GitResolvedComparison& comparison,
                                                             const git::GitDiffInputs& options,
                                                             const std::vector<git::GitDiffEntry>& entries,
                                                             const RenderOptions& render, bool raw);
    [[nodiscard]] std::string bytes_for(const git::GitDiffEntry& entry) const;
    // The files as this diff found them (no line counts, no similarity), when they can stand for
    // a fresh diff of the same paths: a patch print has made every file's content, so its binary
    // flag is known. Nothing for raw output, or where a type change may be printed as a deletion
    // and an addition (the diff then rows differently from one that keeps type changes whole).
    [[nodiscard]] const std::optional<std::vector<git::GitDiffEntry>>& fresh() const { return fresh_; }

private:
    struct Printed {
        std::string old_path;
        std::string new_path;
        std::string bytes;
        bool added = false;
        bool deleted = false;
    };
    std::vector<Printed> printed_;
    // Positions in `printed_` of the deltas that name a path, on either side.
    std::unordered_map<std::string, std::vector<std::size_t>> by_path_;
    std::optional<std::vector<git::GitDiffEntry>> fresh_;
};

// A target's manifest and every file's printed bytes (patch, or raw lines), made together from one
// diff: each file's patch serves both its line counts and its print, so its content is read and
// diffed once. `printed` holds one text per manifest entry; nothing where the print must come from
// another diff (a type change, which Git prints as a deletion and an addition).
struct PrintedManifest {
    git::GitDiffManifest manifest;
    std::optional<std::vector<std::string>> printed;
};

[[nodiscard]] model::Result<PrintedManifest> print_manifest(const DiffRepository& repository,
                                                            const git::GitResolvedComparison& comparison,
                                                            const git::GitDiffInputs& options,
                                                            const RenderOptions& render, bool raw);

// One file alone.
[[nodiscard]] model::Result<std::string> render_entry(const DiffRepository& repository,
                                                      const git::GitResolvedComparison& comparison,
                                                      const git::GitDiffInputs& options,
                                                      const git::GitDiffEntry& entry, const RenderOptions& render);
[[nodiscard]] model::Result<std::string> render_raw_entry(const DiffRepository& repository,
                                                          const git::GitResolvedComparison& comparison,
                                                          const git::GitDiffInputs& options,
                                                          const git::GitDiffEntry& entry, const RenderOptions& render);

}  // namespace qvt::diff
