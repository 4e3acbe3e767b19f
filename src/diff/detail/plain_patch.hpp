#pragma once

// libgit2 looks up a file's attributes four times while it makes the file's patch from a diff (the
// diff driver of each side, then each content filter), each time resolving the file's whole
// absolute path and stat-ing every attribute file again: most of a wide diff's system calls. Where
// no attribute file exists for a repository and no configuration converts content, every one of
// those lookups answers "unspecified", so the patch made from the two contents alone, without a
// repository, prints the same bytes.

#include "git/diff_repository.hpp"
#include "git/diff_types.hpp"
#include "git/libgit2.hpp"
#include "model/error.hpp"

namespace qvt::diff {

// The maker of plain modifications' patches for one diff of `repository`, or none where an
// attribute or a content conversion could apply to any of its files. A delta it cannot vouch for
// (another status, another mode, a directory with an attribute file of its own) is left to libgit2.
// `print` must outlive the answer.
[[nodiscard]] model::Result<git::DiffPatchMaker> plain_patch_maker(git_repository* repository,
                                                                   const git::GitResolvedComparison& comparison,
                                                                   const git::GitDiffInputs& inputs,
                                                                   const git::DiffPrintChoices* print);

}  // namespace qvt::diff
