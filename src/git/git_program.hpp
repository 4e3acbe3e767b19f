#pragma once

// The `git` program as a child process, for the few operations that libgit2 does not do the way
// Git users expect (commit hooks and identity, annotated and signed tags). The program is
// found as "git" on the search path and started with an argument vector, never through a
// shell; it never waits for a person: standard input is empty, there is no editor and no
// terminal prompt; and the variables that make Git pick a repository other than the one named
// by "-C" are removed from its environment.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "git/types.hpp"

namespace qvt::git {

struct GitProgramOutput {
    // Exit status 0 after a normal exit.
    bool success = false;
    std::string standard_output;
    std::string standard_error;
};

// The environment every `git` child gets: the caller's, without the repository-locating
// variables, with no editor and no terminal prompt. For callers that start `git` themselves
// (a child whose output is read while it runs).
[[nodiscard]] std::vector<std::string> git_child_environment();

// Runs `git` with `arguments` (each passed as one argument, as it stands) and waits for it.
// The error is the start failure's text (also for an argument holding a NUL character).
// `standard_input` is what the child reads on its standard input, whole (empty: nothing), so
// that text of any size or byte content reaches Git without passing through its command line.
// `settings` ("NAME=value") are added to the child's environment, replacing inherited variables
// of the same names.
[[nodiscard]] std::expected<GitProgramOutput, std::string> run_git(const std::vector<std::string>& arguments,
                                                                   std::string_view standard_input = {},
                                                                   const std::vector<std::string>& settings = {});

// Standard error as a failure message shows it: UTF-8 with invalid sequences replaced,
// white space trimmed at both ends.
[[nodiscard]] std::string trimmed_error_text(const std::string& standard_error);

// Runs one `git` call for an operation: a start failure is `GitCommandFailed`
// "failed to run {what}: {}", an unsuccessful exit "{what} failed: {}" with the trimmed
// standard error.
[[nodiscard]] Result<void> run_git_checked(const std::string& what, const std::vector<std::string>& arguments,
                                           std::string_view standard_input = {},
                                           const std::vector<std::string>& settings = {});

}  // namespace qvt::git
