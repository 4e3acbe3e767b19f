#pragma once

// What a fetch receives is kept only when it is complete, as git's fetch keeps it. The packs
// libgit2 writes while the quarantine is open go to a directory of their own inside the object
// store; before any ref moves, every object those packs name (a commit's tree and parents, a
// tree's entries, a tag's target) and every tip must be present, in the packs or in the
// repository. A complete result is moved among the repository's packs; an incomplete one is
// removed with the directory, so that no object of it is left for libgit2's next negotiation to
// count as had (it asks only for tips it does not hold) and the next fetch receives it all again.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::transport {

class FetchQuarantine {
public:
    // Directs every pack the repository's object database writes from now on, through this handle
    // of the repository, into a fresh directory below its `objects`.
    [[nodiscard]] static Result<FetchQuarantine> open(git_repository* repository);
    // Removes the directory with whatever it still holds.
    ~FetchQuarantine();
    FetchQuarantine(FetchQuarantine&& other) noexcept;
    FetchQuarantine& operator=(FetchQuarantine&&) = delete;
    FetchQuarantine(const FetchQuarantine&) = delete;
    FetchQuarantine& operator=(const FetchQuarantine&) = delete;

    // `first_missing_object` over the received packs.
    [[nodiscard]] Result<std::optional<std::string>> missing_object(const std::vector<git_oid>& tips) const;
    // Moves the received packs among the repository's own: each pack before its index, so that a
    // reader never sees an index without its pack.
    [[nodiscard]] Result<void> keep() const;

private:
    FetchQuarantine(git_repository* repository, std::filesystem::path objects, std::filesystem::path directory)
        : repository_(repository), objects_(std::move(objects)), directory_(std::move(directory)) {}

    git_repository* repository_ = nullptr;
    std::filesystem::path objects_;
    std::filesystem::path directory_;
};

// An object that the objects of `objects` or `tips` name and that is in neither `objects` nor
// the repository (its id in hex); none when everything named is there. In a shallow repository a
// commit's missing parent is not counted: the history below the boundary is absent by design.
[[nodiscard]] Result<std::optional<std::string>> first_missing_object(git_repository* repository, git_odb* objects,
                                                                      const std::vector<git_oid>& tips);

// The text of a fetch or clone refused for an incomplete result.
[[nodiscard]] std::string incomplete_fetch_message(const std::string& remote, const std::string& url,
                                                   const std::string& missing);

}  // namespace qvt::git::transport
