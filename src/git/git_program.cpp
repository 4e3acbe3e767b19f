// Running `git` as a child: argument vector, standard input given whole, both outputs captured,
// never an editor or a prompt, never a repository other than the one named by "-C".

#include "git/git_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/utf8.hpp"
#include "base/strings.hpp"

// Starts `git` with a cleaned environment, feeds it input, collects both output streams and reaps
// it. `run_git` builds the argument and environment strings, sets up pipes and standard input,
// spawns the child, then drains the pipes before waiting for the exit status. `run_git_checked`
// sits on top and turns a failed start or an unsuccessful exit into a `ModelError`. Descriptors
// are held by `Fd` objects, so an early return closes what was opened so far.
extern char** environ;

namespace qvt::git {

namespace {

// Inherited from a caller that is itself run by Git (a hook, an alias), these make
// `git -C <path>` act on another repository.
constexpr std::array<std::string_view, 7> repository_locating_variables = {
    "GIT_DIR",        "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR", "GIT_NAMESPACE",
};

// Variables this runner sets itself, so that Git never waits for a person.
constexpr std::array<std::string_view, 2> fixed_variables = {"GIT_EDITOR=true", "GIT_TERMINAL_PROMPT=0"};

// The '=' test makes the match cover the whole name: for "GIT_DIR", the entry "GIT_DIR=/x" matches
// at index 7, while "GIT_DIRECTORY=/x" does not. The size test comes first so that index 7 exists.
bool names_variable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> child_environment() {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        bool dropped = false;
        for (const std::string_view name : repository_locating_variables) {
            dropped = dropped || names_variable(text, name);
        }
        // Inherited values of the fixed variables go too; otherwise the child would get two
        // entries of one name, and which one it honours would be uncertain.
        for (const std::string_view fixed : fixed_variables) {
            dropped = dropped || names_variable(text, fixed.substr(0, fixed.find('=')));
        }
        if (!dropped) {
            result.emplace_back(text);
        }
    }
    for (const std::string_view fixed : fixed_variables) {
        result.emplace_back(fixed);
    }
    return result;
}

// Sole owner of one descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, possibly after it had been reused for something else.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it from then on; the destructor then
    // finds -1 and does nothing.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Ties the spawn action list to a scope. `ok_` records whether initialisation succeeded, and only
// then is the list destroyed, so callers test `ok()` before using `get()`.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// The result points into the strings' own buffers, so `strings` must outlive it and must not be
// changed or grown afterwards. The closing null pointer is the end mark that argv and envp need.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both pipes to their end together, so that a child filling one pipe never blocks.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::size_t open_count = 2;
    char buffer[8192];
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        for (std::size_t which = 0; which < fds.size(); ++which) {
            // Any event counts, not just POLLIN: a pipe whose writer has closed it while empty may
            // report only POLLHUP, and the read below is what then sees its end.
            if (fds[which].fd < 0 || fds[which].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(fds[which].fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // End of stream and a read error both finish this pipe; text already collected stays
            // in its sink.
            if (count <= 0) {
                // `poll` skips negative descriptors, so the finished pipe no longer wakes the loop
                // while the other is still being read. The descriptor itself stays open, as its
                // `Fd` owns it.
                fds[which].fd = -1;
                --open_count;
                continue;
            }
            sinks[which]->append(buffer, static_cast<std::size_t>(count));
        }
    }
    return 0;
}

// The child's standard input as an anonymous file holding `input`, read from its start: the
// child reads it at its own pace and never meets a closed pipe, and this side never blocks
// writing to a child that stopped reading.
std::expected<int, std::string> input_file(std::string_view input) {
    const int fd = ::memfd_create("qvt-git-input", MFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    Fd owned(fd);
    // A write may take only part of the data, so the loop drops what was accepted and goes on with
    // the rest.
    while (!input.empty()) {
        const ssize_t written = ::write(fd, input.data(), input.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
        input.remove_prefix(static_cast<std::size_t>(written));
    }
    // The child's duplicate shares this file offset. Without the rewind it would start at the end
    // and read nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    static_cast<void>(owned.release());
    return fd;
}

}  // namespace

std::vector<std::string> git_child_environment() { return child_environment(); }

std::expected<GitProgramOutput, std::string> run_git(const std::vector<std::string>& arguments,
                                                     std::string_view standard_input,
                                                     const std::vector<std::string>& settings) {
    std::vector<std::string> argv_strings;
    argv_strings.reserve(arguments.size() + 1);
    argv_strings.emplace_back("git");
    for (const std::string& argument : arguments) {
        // The child sees each argument as a C string, so "a\0b" would reach it cut to "a"; it is
        // refused before anything is started.
        if (argument.find('\0') != std::string::npos) {
            return std::unexpected(std::string("argument contains a NUL character"));
        }
        argv_strings.push_back(argument);
    }
    std::vector<std::string> env_strings = child_environment();
    for (const std::string& setting : settings) {
        if (setting.find('\0') != std::string::npos || setting.find('=') == std::string::npos) {
            return std::unexpected(std::string("environment setting is not NAME=value"));
        }
        const std::string_view name = std::string_view(setting).substr(0, setting.find('='));
        // Removing the earlier entry lets a setting override inherited and fixed variables alike,
        // and of two settings with the same name the later one wins.
        std::erase_if(env_strings, [name](const std::string& entry) { return names_variable(entry, name); });
        env_strings.push_back(setting);
    }
    // Taken only once both string lists are complete, since a later push or erase could leave
    // these pointers dangling.
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<char*> envp = pointers_to(env_strings);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by `dup2` as 1
    // and 2 lose the flag and survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);

    int input_fd = -1;
    if (!standard_input.empty()) {
        auto made = input_file(standard_input);
        if (!made) {
            return std::unexpected(made.error());
        }
        input_fd = *made;
    }
    const Fd input(input_fd);
    FileActions actions;
    if (!actions.ok() ||
        (input.get() >= 0 ? ::posix_spawn_file_actions_adddup2(actions.get(), input.get(), 0) != 0
                          : ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0) ||
        ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2) != 0) {
        return std::unexpected(std::string("cannot prepare the child's standard streams"));
    }
    pid_t pid = 0;
    // The error number is the return value, not `errno`, and `pid` is meaningful only when it is
    // 0.
    const int spawn_error = ::posix_spawnp(&pid, "git", actions.get(), nullptr, argv.data(), envp.data());
    if (spawn_error != 0) {
        return std::unexpected(std::string(std::strerror(spawn_error)) + " (os error " + std::to_string(spawn_error) +
                               ")");
    }
    // The parent's write ends must be closed before draining: while one stays open its pipe never
    // reaches its end, and `drain` would wait forever.
    out_write.reset();
    err_write.reset();

    GitProgramOutput output;
    const int read_error = drain(out_read.get(), err_read.get(), output.standard_output, output.standard_error);
    int wait_status = 0;
    // Waiting comes after draining, because a child blocked on a full pipe would never exit. It
    // also comes before `read_error` is reported, so that the child is reaped in that case too.
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    if (read_error != 0) {
        return std::unexpected(std::string(std::strerror(read_error)));
    }
    // A child ended by a signal has no exit status, so it counts as unsuccessful.
    output.success = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    return output;
}

std::string trimmed_error_text(const std::string& standard_error) {
    const std::string text = base::lossy_utf8(standard_error);
    return std::string(base::trim(text));
}

Result<void> run_git_checked(const std::string& what, const std::vector<std::string>& arguments,
                             std::string_view standard_input, const std::vector<std::string>& settings) {
    auto output = run_git(arguments, standard_input, settings);
    if (!output) {
        return model::fail(model::ErrorCode::GitCommandFailed, "failed to run " + what + ": " + output.error());
    }
    if (!output->success) {
        std::string reason = trimmed_error_text(output->standard_error);
        if (reason.empty()) {
            // Git says why some commands made nothing on standard output ("nothing to commit, working
            // tree clean"), in its last line.
            const std::string said = trimmed_error_text(output->standard_output);
            // The text is already trimmed, so a trailing newline cannot make the last line empty.
            // For "On branch main\nnothing to commit" the newline is at 14 and the reason starts
            // at 15.
            reason = said.substr(said.rfind('\n') + 1);  // the whole text when it is one line
        }
        return model::fail(model::ErrorCode::GitCommandFailed, what + " failed: " + reason);
    }
    return {};
}

}  // namespace qvt::git
