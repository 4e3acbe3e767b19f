#pragma once

// One repository opened for a diff: the comparison resolved in it and its manifest made there.
// Opaque: only the diff's own sources reach the Git library behind it.

#include <memory>
#include <string>

#include "git/diff_types.hpp"
#include "model/error.hpp"

namespace qvt::diff {

class DiffRepository {
public:
    [[nodiscard]] static model::Result<DiffRepository> open(const std::string& path);

    [[nodiscard]] model::Result<git::GitResolvedComparison> resolve(const git::GitComparisonRequest& request) const;
    // The changed files, each with its line counts, binary flag and similarity.
    [[nodiscard]] model::Result<git::GitDiffManifest> manifest(const git::GitResolvedComparison& comparison,
                                                               const git::GitDiffInputs& inputs) const;

    DiffRepository(DiffRepository&&) noexcept;
    DiffRepository& operator=(DiffRepository&&) noexcept;
    ~DiffRepository();

    struct Impl;
    [[nodiscard]] const Impl& impl() const { return *impl_; }

private:
    explicit DiffRepository(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvt::diff
