#pragma once

// One repository's diff: the comparison resolved to trees, then libgit2's diff reduced to one
// entry per changed file. These are also the bodies of the backend's `resolve_comparison` and
// `diff_manifest`; the renderers reuse `make_diff` so they print exactly what was counted.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "git/libgit2.hpp"
#include "git/diff_types.hpp"
#include "model/error.hpp"

namespace qvt::git {

[[nodiscard]] model::Result<GitResolvedComparison> resolve_comparison_in(git_repository* repository,
                                                                         const GitComparisonRequest& spec);

// Patch-printing choices that do not change which files differ.
struct DiffPrintChoices {
    std::string old_prefix;
    std::string new_prefix;
    bool show_binary = false;
    // Git prints a type change as a deletion followed by an addition.
    bool split_typechange = false;
};

// The options `make_diff` hands libgit2, without pathspecs; the patch of one file made apart
// from its diff takes the same ones, so that it prints as the diff's own would.
[[nodiscard]] git_diff_options diff_options_of(const GitDiffInputs& inputs, const DiffPrintChoices* print);

// The libgit2 diff of a resolved comparison, with rename detection when asked for.
[[nodiscard]] model::Result<DiffPtr> make_diff(git_repository* repository,
                                                       const GitResolvedComparison& comparison,
                                                       const GitDiffInputs& inputs,
                                                       const DiffPrintChoices* print = nullptr);

// One delta reduced to its entry (status, paths, modes), without line counts or binary flag;
// nothing for a delta that no entry stands for (unmodified, copied, ignored, untracked).
[[nodiscard]] std::optional<GitDiffEntry> delta_entry(const git_diff_delta& delta);

[[nodiscard]] model::Result<GitDiffManifest> diff_repo_in(git_repository* repository,
                                                          const GitResolvedComparison& comparison,
                                                          const GitDiffInputs& inputs);

// Called for each entry of a manifest as it is made, with the patch its counts come from (none where
// libgit2 makes none, as its printer then prints nothing), so that a caller can print the file from
// the same pass over its content.
using DiffPatchVisitor = std::function<model::Result<void>(git_patch* patch, const GitDiffEntry& entry)>;

// Makes one delta's patch where the caller can do so more cheaply than libgit2's patch of the
// diff, printing the same bytes; answers none to leave the delta to libgit2. What the patch's
// lines point into is owned by the answer.
using DiffPatchMaker = std::function<model::Result<std::shared_ptr<git_patch>>(const git_diff_delta& delta)>;

// The manifest of a diff already made (`make_diff`): one entry per delta that stands for a changed
// file, with its binary flag, line counts and similarity taken from the delta's patch.
[[nodiscard]] model::Result<GitDiffManifest> manifest_of_diff(git_diff* diff, const DiffPatchVisitor& visit = {},
                                                              const DiffPatchMaker& make = {});

// The leading digits of the first "similarity index " line, at most 100; none when no line has one.
[[nodiscard]] std::optional<std::uint16_t> rename_similarity(std::string_view patch_text);

}  // namespace qvt::git
