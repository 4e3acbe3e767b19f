#pragma once

// History inventory and object reading: the protected roots of a repository (references, HEAD,
// stash and reflog entries, and the objects coordination records name) in one canonical order,
// and a reader that walks an object store one object at a time, header first. Reads only.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "repo_inspect/contract.hpp"

struct git_repository;

namespace qvt::repo_inspect {

// An object a coordination record of the workspace names; it becomes a protected root of every
// inventory of the inspector that holds it.
struct CoordinationRoot {
    std::string record;
    std::string object;
    ObjectId id;
};

// Head, Ref, AnnotatedTag, Stash, Reflog, CoordinationRecord, Other; then the source's text
// (bytewise), its index, and the object id.
[[nodiscard]] bool protected_root_less(const ProtectedRoot& a, const ProtectedRoot& b);
// A stable sort in that order, then consecutive duplicates removed.
void normalise_roots(std::vector<ProtectedRoot>& roots);

// Unknown whenever anything it needed could not be read (a leftover lock file among the loose
// references included); the roots found are then dropped.
[[nodiscard]] Observation<ProtectedRoots> inventory_history(const RepositoryInfo& info,
                                                            const std::vector<CoordinationRoot>& coordination_roots);

// The object reader of one repository. The repository is opened at the first operation and
// kept; one operation runs at a time.
class LocalObjectReader final : public ObjectReader {
public:
    explicit LocalObjectReader(const RepositoryInfo& info);
    ~LocalObjectReader() override;
    LocalObjectReader(const LocalObjectReader&) = delete;
    LocalObjectReader& operator=(const LocalObjectReader&) = delete;

    [[nodiscard]] static std::unique_ptr<LocalObjectReader> open(const RepositoryInfo& info) {
        return std::make_unique<LocalObjectReader>(info);
    }

    // The roots a surviving repository retains, merge backup references under
    // "refs/qvt/merge/" and their reflogs left out; Store with the first reason otherwise.
    [[nodiscard]] std::expected<ProtectedRoots, ReadError> retained_roots() override;
    // The object's header first: an object above `limit` bytes is refused before its content
    // is loaded; blob content is never loaded.
    [[nodiscard]] std::expected<ObjectRecord, ReadError> read_object(const ObjectId& id,
                                                                     const std::uint64_t& limit) override;

private:
    struct RepositoryCloser {
        void operator()(git_repository* repository) const noexcept;
    };
    [[nodiscard]] std::expected<git_repository*, ReadError> repository_locked();

    std::filesystem::path git_dir_;
    ObjectFormat format_;
    std::mutex guard_;
    std::unique_ptr<git_repository, RepositoryCloser> repository_;
};

}  // namespace qvt::repo_inspect
