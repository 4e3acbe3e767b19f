/*
 * Runs the `git` program as a child process with both output streams captured, and builds test
 * repositories and a call log on top of that. The repository methods add `-C <repo>` and a date,
 * then go through `git_output`, which turns a non-zero exit into a test failure, or straight to
 * `run_git_command`, which only reports it. The process environment is the shared state: it is set
 * up once, copied for each child, and its PATH is changed while a `GitArgvLog` lives. The date
 * counter is shared by the whole process too.
 */
#include "support/git_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

extern char** environ;

namespace qvt::test {

namespace {

constexpr long first_fixed_date = 1700000000;

// The isolated HOME of this process, removed with everything in it when the process ends. A
// forked child that ends through `exit` runs the same destructor: only the process that made
// the directory removes it.
class IsolatedHome {
public:
    IsolatedHome() = default;
    ~IsolatedHome() {
        // An empty path means `make` never succeeded, so there is nothing to remove.
        if (!path_.empty() && ::getpid() == owner_) {
            // With an error code `remove_all` does not throw on a file system error, which would
            // end the process inside a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    void make() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvt-git-home-XXXXXX").string();
        // `mkdtemp` replaces the X's in place, so `pattern` holds the real name afterwards.
        // `path_` is set only after success and never holds the bare pattern.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
        owner_ = ::getpid();
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    pid_t owner_ = -1;
};

// Built on first use and destroyed at normal process exit; a process ended with `_exit` skips the
// removal.
IsolatedHome& home_storage() {
    static IsolatedHome home;
    return home;
}

// Matches the whole name: "PATH=/bin" is named by "PATH", while "PATHEXT=x" is not, because the
// character at index 4 is 'E'. The size test comes first so that this index exists.
bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Drops the inherited entries that `extra` names before appending `extra`, since a child given the
// same name twice may read either value.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        bool replaced = false;
        for (const std::string& override_entry : extra) {
            replaced = replaced || names(text, std::string_view(override_entry).substr(0, override_entry.find('=')));
        }
        if (!replaced) {
            result.emplace_back(text);
        }
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// The result borrows the buffers of `strings`, which must outlive it and stay unchanged while it
// is used. The closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Answers the first executable `git` on PATH as it is now, so `GitArgvLog` has to call it before
// putting its own directory in front.
std::string find_real_git() {
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(directory) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "/usr/bin/git";
}

}  // namespace

void isolate_git_environment() {
    static std::once_flag once;
    // Concurrent callers wait here until the environment is complete. If `make` throws, the flag
    // stays unset and the next call tries again.
    std::call_once(once, [] {
        home_storage().make();
        const std::string home = home_storage().path().string();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "Fixture Author", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "author@example.invalid", 1);
        ::setenv("GIT_COMMITTER_NAME", "Fixture Committer", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "committer@example.invalid", 1);
        ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
        // Tests compare Git's own messages.
        ::setenv("LC_ALL", "C", 1);
        ::unsetenv("LANGUAGE");
        // The configuration variables matter as well: GIT_CONFIG_GLOBAL would be read in place of
        // the files under the private HOME, and GIT_CONFIG_PARAMETERS carries `-c` settings from
        // an outer `git`.
        for (const char* name :
             {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
              "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_PARAMETERS"}) {
            ::unsetenv(name);
        }
    });
}

const std::filesystem::path& isolated_home() {
    isolate_git_environment();
    return home_storage().path();
}

// The counter spans all fixtures of the process, so a commit's date, and with it its id, depends
// on how many dates were taken before.
std::string next_git_date() {
    static std::mutex mutex;
    static long next = first_fixed_date;
    const std::lock_guard lock(mutex);
    return "@" + std::to_string(next++) + " +0000";
}

GitCommandResult run_git_command(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& extra_environment) {
    // Must come before `environment_with`, which copies the environment as it stands.
    isolate_git_environment();
    std::vector<std::string> argv_strings = {"git"};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = environment_with(extra_environment);
    // From here on the two string vectors must not change, as the pointers lead into them.
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    GitCommandResult result;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of this child and of those other threads
    // start; a stray write end would hold back the end of file. The copies made on 1 and 2 do not
    // inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    // The PATH search is what lets a live `GitArgvLog` step in. The call returns its error number
    // instead of setting `errno`.
    const int spawn_error = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawn_error == 0) {
        // Both pipes are drained together: reading one to its end first could hang once the child
        // fills the other and blocks.
        std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
        std::array<std::string*, 2> sinks{&result.output, &result.error};
        int open_count = 2;
        char buffer[8192];
        while (open_count > 0) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                break;
            }
            for (std::size_t which = 0; which < fds.size(); ++which) {
                // A finished stream has descriptor -1, which `poll` ignores.
                if (fds[which].fd < 0 || fds[which].revents == 0) {
                    continue;
                }
                // A hang-up also sets `revents`; reading goes on until 0 bytes, so output still in
                // the pipe is kept.
                const ssize_t count = ::read(fds[which].fd, buffer, sizeof buffer);
                if (count <= 0) {
                    if (count < 0 && errno == EINTR) {
                        continue;
                    }
                    fds[which].fd = -1;
                    --open_count;
                } else {
                    sinks[which]->append(buffer, static_cast<std::size_t>(count));
                }
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal is reported as a shell does: signal 9 gives 128 + 9 = 137. When no
        // `git` was started, `exit_code` keeps its initial -1.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        ADD_FAILURE() << "cannot start git: " << std::strerror(spawn_error);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

// The failure is not fatal: the caller still gets whatever was printed, possibly nothing, and runs
// on. Just one newline is dropped, so "a\n\n" becomes "a\n".
std::string git_output(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment) {
    GitCommandResult result = run_git_command(arguments, extra_environment);
    if (result.exit_code != 0) {
        std::string joined;
        for (const std::string& argument : arguments) {
            joined += " " + argument;
        }
        ADD_FAILURE() << "git" << joined << " exited " << result.exit_code << ": " << result.error;
    }
    if (!result.output.empty() && result.output.back() == '\n') {
        result.output.pop_back();
    }
    return result.output;
}

void refresh_index(const std::filesystem::path& repo) {
    // Without `-q` and `--unmerged`, a changed or conflicted entry would make `git` exit non-zero
    // and fail the test.
    git_output({"-C", repo.string(), "update-index", "-q", "--unmerged", "--refresh"});
}

// `dir_` is declared before `path_`, so the temporary directory exists when the path is formed.
// `init` runs without `-C`, as the repository directory is not there yet.
GitFixture::GitFixture(const std::string& name) : path_(dir_ / name) {
    isolate_git_environment();
    git_output({"init", "-q", "-b", "main", path_.string()});
    // In commits made by `git`, the GIT_AUTHOR_* and GIT_COMMITTER_* variables win over this
    // identity.
    git({"config", "user.name", "Fixture User"});
    git({"config", "user.email", "fixture@example.invalid"});
    git({"config", "core.autocrlf", "false"});
    git({"config", "core.eol", "lf"});
}

// Every call takes a date, even one that commits nothing. If the first fixture starts at
// 1700000000, its constructor's four `config` calls use up to 1700000003; in a following
// `commit_file`, `add` gets 1700000004 and the commit 1700000005.
std::string GitFixture::git(const std::vector<std::string>& arguments) const {
    std::vector<std::string> full = {"-C", path_.string()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const std::string date = next_git_date();
    return git_output(full, {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
}

// Leaves the exit code to the caller and keeps the final newline of the output.
GitCommandResult GitFixture::try_git(const std::vector<std::string>& arguments) const {
    std::vector<std::string> full = {"-C", path_.string()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const std::string date = next_git_date();
    return run_git_command(full, {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
}

void GitFixture::write(const std::string& relative, const std::string& contents) const {
    write_file(path_ / relative, contents);
}

// Takes whole directories too, and a missing path is no error. The index is untouched;
// `commit_all` stages the deletion.
void GitFixture::remove(const std::string& relative) const {
    std::filesystem::remove_all(path_ / relative);
}

// With nothing to commit, `git commit` exits non-zero: the test fails and the old HEAD is
// answered.
std::string GitFixture::commit_all(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return rev("HEAD");
}

std::string GitFixture::commit_file(const std::string& relative, const std::string& contents,
                                    const std::string& message) const {
    write(relative, contents);
    // `--` keeps a path starting with a dash from being read as an option. The commit below takes
    // the whole index, so anything staged earlier goes in with this file.
    git({"add", "--", relative});
    git({"commit", "-q", "-m", message});
    return rev("HEAD");
}

// An unknown revision fails the test and answers an empty string.
std::string GitFixture::rev(const std::string& revision) const {
    return git({"rev-parse", "--verify", "-q", revision});
}

GitArgvLog::GitArgvLog() {
    isolate_git_environment();
    // Looked up before PATH changes; otherwise the script would find and run itself. Its final
    // `exec` hands over the process, so output and exit status are those of the real `git`.
    const std::string real_git = find_real_git();
    const std::filesystem::path log = dir_ / "calls.log";
    const std::filesystem::path script = dir_ / "git";
    // Arguments holding a newline would split in this log; the tests do not use such arguments.
    write_file(script,
               "#!/bin/sh\n"
               "{\n"
               "  echo call\n"
               "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
               "  for v in GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_EDITOR GIT_TERMINAL_PROMPT; do\n"
               "    if eval \"[ -n \\\"\\${$v+x}\\\" ]\"; then eval \"printf 'fact %s=%s\\n' $v \\\"\\$$v\\\"\";\n"
               "    else printf 'fact %s unset\\n' $v; fi\n"
               "  done\n"
               "  printf 'fact stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
               "  echo end\n"
               "} >> '" +
                   log.string() +
                   "'\n"
                   "exec '" +
                   real_git + "' \"$@\"\n");
    // The PATH search needs the execute bit to pick the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The destructor puts back the value found here, so logs with overlapping lifetimes must end
    // in reverse order of their creation.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
}

GitArgvLog::~GitArgvLog() {
    ::setenv("PATH", saved_path_.c_str(), 1);
}

// Rebuilds the calls from the log's line prefixes: "call", "arg status", "fact GIT_DIR unset",
// "end" gives one call with argument "status" and fact "GIT_DIR unset".
std::vector<GitArgvLog::Call> GitArgvLog::calls() const {
    std::vector<Call> calls;
    const std::filesystem::path log = dir_ / "calls.log";
    // The script creates the log on its first run, so no file means no calls.
    if (!std::filesystem::exists(log)) {
        return calls;
    }
    std::stringstream lines(read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        // An argument that reads "call" is logged as "arg call" and cannot start a new record.
        // "end" matches no branch and is skipped.
        if (line == "call") {
            calls.emplace_back();
        } else if (line.starts_with("arg ") && !calls.empty()) {
            calls.back().arguments.push_back(line.substr(4));
        } else if (line.starts_with("fact ") && !calls.empty()) {
            calls.back().facts.push_back(line.substr(5));
        }
    }
    return calls;
}

}  // namespace qvt::test
