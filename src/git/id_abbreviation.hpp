#pragma once

// Object ids shortened as git shortens them in a diff: to `core.abbrev` when it names a length
// (or to whole ids when it is false), else to git's automatic length for the repository, from
// the number of objects its packs hold; then lengthened, one digit at a time, until the prefix
// names no other object of the repository.

#include <git2.h>

#include <string>

#include "git/types.hpp"

namespace qvt::git {

class IdAbbreviation {
public:
    // Nothing when `core.abbrev` holds a value git refuses: the diff then prints as libgit2 does.
    [[nodiscard]] static Result<std::optional<IdAbbreviation>> of(git_repository* repository);

    // The length before any lengthening; 40 for whole ids.
    [[nodiscard]] int length() const { return length_; }
    // The shortest prefix of `id`, at least `length()` digits long, that git would print.
    [[nodiscard]] Result<std::string> shorten(const git_oid& id) const;

private:
    IdAbbreviation(git_repository* repository, int length) : repository_(repository), length_(length) {}
    git_repository* repository_;
    int length_;
};

// Git's automatic abbreviation for a repository whose packs hold `packed_objects` objects:
// half the bits of the count, rounded up, in hex digits, and never fewer than seven.
[[nodiscard]] int automatic_abbreviation(unsigned long packed_objects);

}  // namespace qvt::git
