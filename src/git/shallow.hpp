#pragma once

// A shallow clone holds its history only down to the commits its "shallow" file lists: their
// parents were never fetched, and Git's library, which reads no such file, takes each for a missing
// object. A command that must read history past that cut refuses before anything moves instead,
// with the fetch that completes the clone (the boundary itself is `GitReader::shallow_boundary`).

#include <cstddef>
#include <string>
#include <string_view>

namespace qvt::git {

// "is a shallow clone (…), which the merge cannot read past; `git -C '<path>' fetch --unshallow`
// in '.' (the workspace root) fetches the rest of its history": `path` as the workspace records
// it, relative to the root; the caller adds what runs after it.
[[nodiscard]] std::string shallow_clone_refusal(std::string_view path, std::size_t cut_commits);

}  // namespace qvt::git
