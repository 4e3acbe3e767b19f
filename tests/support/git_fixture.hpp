#pragma once

// Git repositories built with the `git` program for tests, isolated from the machine's Git
// configuration: a private HOME, no system configuration, a fixed identity and fixed, strictly
// increasing commit dates. `git` is always run with an argument vector, never through a shell.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qvt::test {

// Points HOME (and XDG_CONFIG_HOME) at a private directory, sets GIT_CONFIG_NOSYSTEM=1 and the
// author and committer identity for the whole test process, and removes inherited variables
// that would make `git` pick another repository. Idempotent; every helper below calls it.
// Tests that use libgit2 in-process also call `isolate_libgit2_configuration`
// ("support/git_libgit2_isolation.hpp") before their first backend.
void isolate_git_environment();
// The private HOME of the isolated environment; the process that made it removes it when it ends.
[[nodiscard]] const std::filesystem::path& isolated_home();

struct GitCommandResult {
    int exit_code = -1;
    std::string output;
    std::string error;
};

// Runs `git` with `arguments` and the process environment plus `extra_environment`
// ("NAME=value" entries, replacing inherited ones); standard input is empty.
[[nodiscard]] GitCommandResult run_git_command(const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& extra_environment = {});
// The same, failing the current test on a non-zero exit; answers standard output without its
// final newline.
std::string git_output(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extra_environment = {});

// Gives the index of the work tree repository at `repo` the stat data of its files as they are now
// (`git update-index -q --unmerged --refresh`): for a repository copied from a template, whose
// files have new inode numbers and change times, so that Git and the code under test find its
// index as valid as in the repository `git` made. Entries whose contents changed stay as they are.
void refresh_index(const std::filesystem::path& repo);

// The next fixed commit date ("@<seconds> +0000"); each call is one second later.
[[nodiscard]] std::string next_git_date();

// A work tree repository made by `git init` on branch "main" inside its own temporary directory,
// with identity and line-ending settings in its own configuration.
class GitFixture {
public:
    explicit GitFixture(const std::string& name = "repo");

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string str() const { return path_.string(); }
    // The temporary directory holding the repository, for siblings such as other clones.
    [[nodiscard]] const TempDir& dir() const { return dir_; }

    // `git -C <repo> <arguments>` with the next fixed date; fails the test on a non-zero exit.
    std::string git(const std::vector<std::string>& arguments) const;
    [[nodiscard]] GitCommandResult try_git(const std::vector<std::string>& arguments) const;

    void write(const std::string& relative, const std::string& contents) const;
    void remove(const std::string& relative) const;
    // Stages everything (`git add -A`) and commits; answers the new HEAD commit id.
    std::string commit_all(const std::string& message) const;
    // Writes one file and commits it; answers the new HEAD commit id.
    std::string commit_file(const std::string& relative, const std::string& contents, const std::string& message) const;
    [[nodiscard]] std::string rev(const std::string& revision) const;

private:
    TempDir dir_;
    std::filesystem::path path_;
};

// A logging `git` placed first on PATH for its lifetime: every run appends its arguments and a
// few facts of its environment to a log, then runs the real `git`.
class GitArgvLog {
public:
    GitArgvLog();
    ~GitArgvLog();
    GitArgvLog(const GitArgvLog&) = delete;
    GitArgvLog& operator=(const GitArgvLog&) = delete;

    struct Call {
        std::vector<std::string> arguments;
        // "NAME=value" or "NAME unset" for GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_EDITOR,
        // GIT_TERMINAL_PROMPT; "stdin=<target of fd 0>".
        std::vector<std::string> facts;
    };
    [[nodiscard]] std::vector<Call> calls() const;

private:
    TempDir dir_;
    std::string saved_path_;
};

}  // namespace qvt::test
