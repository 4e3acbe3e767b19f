/*
 * Produces the events of one repository's history on demand. `open` chooses a source: a libgit2
 * revwalk, a spawned `git rev-list` whose output is parsed line by line, or a single ready-made
 * event. `next` advances that source until a commit passes first the cheap time and parent checks
 * and then the patterns, and returns it as an entry. A failure is returned as a last event through
 * `State::fail`, which also releases the source. The state borrows the target and filters of the
 * history it was opened on, so that history must neither move nor die while the stream is read.
 */
#include "commit_log/history.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "commit_log/detail/git_history.hpp"
#include "git/git_program.hpp"
#include "git/repository_support.hpp"

namespace qvt::commit_log {

// Named, not anonymous: the stream's state holds one.
namespace path_history {

std::string os_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The `git rev-list` child of a path-limited history: started once, read line by line while it
// runs, killed and reaped when the stream ends early.
class PathHistoryChild {
public:
    PathHistoryChild() = default;
    PathHistoryChild(const PathHistoryChild&) = delete;
    PathHistoryChild& operator=(const PathHistoryChild&) = delete;
    ~PathHistoryChild() { stop(); }

    // The start failure's text.
    // `buffered`: the child writes its output in blocks, not a line at a time as each is found.
    std::optional<std::string> start(const std::vector<std::string>& arguments, const std::string& directory,
                                     bool buffered) {
        std::vector<std::string> argv_strings;
        argv_strings.emplace_back("git");
        for (const std::string& argument : arguments) {
            // The child receives C strings, so an argument with a NUL inside would arrive cut
            // short: `a`, NUL, `b` would become the path `a`.
            if (argument.find('\0') != std::string::npos) {
                return std::string("argument contains a NUL character");
            }
            argv_strings.push_back(argument);
        }
        std::vector<std::string> env_strings;
        // Inherited values of these three names are dropped before the new ones are appended, so
        // that the child never finds a name twice with conflicting values.
        for (std::string& entry : git::git_child_environment()) {
            if (!entry.starts_with("GIT_OPTIONAL_LOCKS=") && !entry.starts_with("GIT_NO_LAZY_FETCH=") &&
                !entry.starts_with("GIT_FLUSH=")) {
                env_strings.push_back(std::move(entry));
            }
        }
        env_strings.emplace_back("GIT_OPTIONAL_LOCKS=0");
        env_strings.emplace_back("GIT_NO_LAZY_FETCH=1");
        // Writing to a pipe, `git rev-list` otherwise flushes after every id: one write by the
        // child and one wake-up of the reader per commit. A limited read keeps that, so that it
        // sees its first ids as soon as they are found and stops the child early.
        env_strings.emplace_back(buffered ? "GIT_FLUSH=0" : "GIT_FLUSH=1");
        // Pointers are taken only now that both string vectors are complete: a later push could
        // reallocate them, move the short strings stored inside and leave earlier pointers
        // dangling.
        std::vector<char*> argv;
        for (std::string& text : argv_strings) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& text : env_strings) envp.push_back(text.data());
        envp.push_back(nullptr);

        int pipe_fds[2];
        // Both ends are close-on-exec. The child keeps just the copy made on its descriptor 1,
        // which dup2 leaves open across the exec.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return os_text(errno);
        }
        posix_spawn_file_actions_t actions;
        if (::posix_spawn_file_actions_init(&actions) != 0) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            return std::string("cannot prepare the child's standard streams");
        }
        // Standard error is discarded, so a failing child is known by its exit status alone. The
        // directory change makes relative pathspecs resolve in the directory the caller picked.
        const bool prepared = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                              ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1) == 0 &&
                              ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                              ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()) == 0;
        // The chain above stops at the first action that fails and does not keep its code, so
        // EINVAL is reported for whichever it was.
        int spawn_error = prepared ? 0 : EINVAL;
        if (prepared) {
            spawn_error = ::posix_spawnp(&pid_, "git", &actions, nullptr, argv.data(), envp.data());
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // The parent's write end is already closed at this point. Were it still open, next_line()
        // would block after the child's exit, because read() reports the end only once no writer
        // is left.
        if (spawn_error != 0) {
            ::close(pipe_fds[0]);
            // A failed spawn leaves pid_ unspecified, and stop() would kill and wait for any
            // positive number it found there.
            pid_ = -1;
            return os_text(spawn_error);
        }
        fd_ = pipe_fds[0];
        return std::nullopt;
    }

    // End means only that the output is used up. The child has not been waited for by then:
    // finish() does that and tells whether it succeeded.
    enum class Read : std::uint8_t { Line, End, Failed };

    // One line without its newline; at the end, the child is reaped and its status kept.
    Read next_line(std::string& line, std::string& failure) {
        while (true) {
            // buffer_ holds the bytes read so far and consumed_ the offset of the first one not
            // yet handed out, so lines already buffered cost no system call.
            const std::size_t newline = buffer_.find('\n', consumed_);
            if (newline != std::string::npos) {
                line.assign(buffer_, consumed_, newline - consumed_);
                consumed_ = newline + 1;
                return Read::Line;
            }
            if (eof_) {
                // Output that ends without a newline still yields its last piece as a line; the
                // call after that returns End.
                if (consumed_ < buffer_.size()) {
                    line.assign(buffer_, consumed_, std::string::npos);
                    consumed_ = buffer_.size();
                    return Read::Line;
                }
                return Read::End;
            }
            // Handed-out bytes are dropped only when no whole line is left, not after each line.
            // With 41-byte lines a full chunk holds 399 of them and 25 bytes of the next, so one
            // short move serves 399 lines.
            buffer_.erase(0, consumed_);
            consumed_ = 0;
            char chunk[16384];
            const ssize_t count = ::read(fd_, chunk, sizeof chunk);
            if (count < 0) {
                // A signal interrupted the read before any byte arrived; nothing is lost by trying
                // again.
                if (errno == EINTR) continue;
                failure = os_text(errno);
                return Read::Failed;
            }
            if (count == 0) {
                // The loop runs once more instead of returning, so that an unterminated last line
                // is delivered before End.
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // Waits for the child after its output ended: nothing for a clean exit, else the status text.
    std::optional<std::string> finish(std::string& wait_failure) {
        closefd();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                wait_failure = os_text(errno);
                // The pid is forgotten on every way out, so that the destructor's stop() cannot
                // signal a process that has since been given the same number.
                pid_ = -1;
                return std::nullopt;
            }
        }
        pid_ = -1;
        // The caller puts this text after "exited with", giving for example "exited with exit
        // status: 128" or "exited with signal: 9".
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) == 0) return std::nullopt;
            return "exit status: " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) {
            return "signal: " + std::to_string(WTERMSIG(status));
        }
        return "status " + std::to_string(status);
    }

    // Ends a child that may still be writing. After finish(), or a failed start, both members are
    // -1 and this does nothing, so the destructor can always call it.
    void stop() {
        closefd();
        // The test matters beyond tidiness: kill() with pid -1 would signal every process the user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Waiting after the kill removes the zombie; SIGKILL cannot be ignored, so the wait is
            // for the child's death and not for the end of its walk.
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    void closefd() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::size_t consumed_ = 0;
    bool eof_ = false;
};

}  // namespace path_history

namespace {

using RevwalkPtr = git::Libgit2Ptr<git_revwalk, git_revwalk_free>;

// Accepts exactly one full 40-digit id with blanks or a carriage return around it. Abbreviated
// ids, empty lines and lines with further fields give nothing, which the caller treats as a
// failure of the stream.
std::optional<git_oid> parse_line(const std::string& line) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() != GIT_OID_HEXSZ) {
        return std::nullopt;
    }
    // git_oid_fromstr reads a C string, and the trimmed view need not end in a NUL.
    const std::string hex(text);
    git_oid oid;
    if (git_oid_fromstr(&oid, hex.c_str()) != 0) {
        return std::nullopt;
    }
    return oid;
}

// Most commits a time or merge filter rejects are never turned into an entry: the walk reads
// past them by their committer time and parent count alone.
// A commit a shallow history is cut at counts, as git counts it, as having no parents.
bool admitted(const CommitLogFilters& filters, const HistoryRepository& repository, const git_commit& commit) {
    const git_signature* committer = git_commit_committer(&commit);
    // A commit without a committer signature is judged as if made at time 0, the epoch.
    const std::int64_t time = committer != nullptr ? static_cast<std::int64_t>(committer->when.time) : 0;
    // The emptiness test comes first so that an ordinary repository does not pay for a hexadecimal
    // id on every commit walked.
    const bool cut = !repository.shallow().empty() && repository.cut_at(git::oid_hex(*git_commit_id(&commit)));
    return filters.admits(time, cut ? 0 : git_commit_parentcount(&commit));
}

// Clears the parents of a commit at the shallow cut, so that the entry shown agrees with the
// parent count of 0 that admitted() judged it by.
CommitLogEntry shown_entry(const CommitLogTarget& target, const HistoryRepository& repository,
                           const git_commit& commit) {
    CommitLogEntry out = entry(target, commit);
    if (!repository.shallow().empty() && repository.cut_at(out.commit)) {
        out.parents.clear();
    }
    return out;
}

}  // namespace

CommitLogDegradation degradation(const CommitLogTarget& target, std::string message) {
    return CommitLogDegradation{target, std::move(message), std::nullopt, CommitLogDegradationReason::HistoryFailure};
}

void WalkPlan::add(std::vector<std::string>& list, std::string id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) {
        list.push_back(std::move(id));
    }
}

// What next() resumes from. Walking uses `walk`, Stepping uses `child`, Single uses `single`, and
// Done uses none of them. The raw pointers are borrowed from the RepositoryHistory given to open()
// and from the repository it shares; single() leaves them null, which is fine because that mode
// never reads them.
struct RepositoryMessages::State {
    enum class Mode : std::uint8_t { Walking, Stepping, Single, Done };
    Mode mode = Mode::Done;
    const CommitLogTarget* target = nullptr;
    const CommitLogFilters* filters = nullptr;
    const HistoryRepository* history = nullptr;
    git_repository* repository = nullptr;
    RevwalkPtr walk;
    std::unique_ptr<path_history::PathHistoryChild> child;
    std::optional<CommitLogEvent> single;

    // Makes the returned event the last one: later calls find Done. Resetting the child kills it
    // if it is still running, so a broken stream leaves no process behind.
    CommitLogEvent fail(std::string message) {
        mode = Mode::Done;
        walk.reset();
        child.reset();
        return degradation(*target, std::move(message));
    }
};

RepositoryMessages::RepositoryMessages(std::unique_ptr<State> state) : state_(std::move(state)) {}
RepositoryMessages::RepositoryMessages(RepositoryMessages&&) noexcept = default;
RepositoryMessages& RepositoryMessages::operator=(RepositoryMessages&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr needs the complete State to
// delete it, and the header only declares that type.
RepositoryMessages::~RepositoryMessages() = default;

RepositoryMessages RepositoryMessages::single(CommitLogEvent event) {
    auto state = std::make_unique<State>();
    state->mode = State::Mode::Single;
    state->single = std::move(event);
    return RepositoryMessages(std::move(state));
}

RepositoryMessages RepositoryMessages::open(RepositoryHistory& history) {
    if (const auto* degraded = std::get_if<CommitLogDegradation>(&history.state)) {
        return single(*degraded);
    }
    auto& ready = std::get<RepositoryHistory::Ready>(history.state);
    auto state = std::make_unique<State>();
    state->target = &history.target;
    state->filters = &history.filters;
    state->history = ready.repository.get();
    state->repository = ready.repository->get();
    // libgit2 walks past the commits a shallow history is cut at, into parents the repository does
    // not hold; `git rev-list` stops there, as every git command does.
    if (!history.pathspecs.empty() || !ready.repository->shallow().empty()) {
        // Ids come before "--" and pathspecs after it, so a path that looks like an option or a
        // revision is still taken as a path. Including C, excluding A and limiting to src gives
        // `git --git-dir DIR rev-list C ^A -- src`.
        std::vector<std::string> arguments = {"--git-dir", git_repository_path(state->repository), "rev-list"};
        if (history.filters.first_parent) {
            arguments.emplace_back("--first-parent");
        }
        for (const std::string& id : ready.plan.include) arguments.push_back(id);
        for (const std::string& id : ready.plan.exclude) arguments.push_back("^" + id);
        arguments.emplace_back("--");
        arguments.insert(arguments.end(), history.pathspecs.begin(), history.pathspecs.end());
        const char* workdir = git_repository_workdir(state->repository);
        // A bare repository has no working directory; the child then runs in the repository
        // directory itself.
        const std::string directory = workdir != nullptr ? workdir : git_repository_path(state->repository);
        state->child = std::make_unique<path_history::PathHistoryChild>();
        // On failure the half-built state is destroyed on return, and the caller gets a stream
        // with just the degradation.
        if (auto failure = state->child->start(arguments, directory, history.read_to_end)) {
            return single(degradation(history.target, "could not run local path history cursor: " + *failure));
        }
        state->mode = State::Mode::Stepping;
        return RepositoryMessages(std::move(state));
    }
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, state->repository) != 0) {
        return single(degradation(history.target, "could not create history cursor: " + git::git_error().message()));
    }
    // The walker is owned from here on, so the early returns below free it.
    state->walk.reset(raw);
    // All starting points and exclusions are set before the first step. On a line A, B, C with C
    // pushed and A hidden, the walk gives C and B.
    for (const std::string& id : ready.plan.include) {
        git_oid oid{};
        if (git_oid_fromstr(&oid, id.c_str()) != 0 || git_revwalk_push(state->walk.get(), &oid) != 0) {
            return single(degradation(history.target, "could not push " + id +
                                                          " onto history cursor: " + git::git_error().message()));
        }
    }
    for (const std::string& id : ready.plan.exclude) {
        git_oid oid{};
        if (git_oid_fromstr(&oid, id.c_str()) != 0 || git_revwalk_hide(state->walk.get(), &oid) != 0) {
            return single(degradation(history.target, "could not hide " + id +
                                                          " from history cursor: " + git::git_error().message()));
        }
    }
    if (history.filters.first_parent && git_revwalk_simplify_first_parent(state->walk.get()) != 0) {
        return single(
            degradation(history.target, "could not simplify history to first parents: " + git::git_error().message()));
    }
    state->mode = State::Mode::Walking;
    return RepositoryMessages(std::move(state));
}

std::optional<CommitLogEvent> RepositoryMessages::next() {
    State& s = *state_;
    while (true) {
        CommitLogEntry candidate;
        switch (s.mode) {
            case State::Mode::Done: return std::nullopt;
            case State::Mode::Single: {
                s.mode = State::Mode::Done;
                std::optional<CommitLogEvent> event = std::move(s.single);
                // Moving from an optional leaves it engaged, so it is emptied explicitly.
                s.single.reset();
                return event;
            }
            case State::Mode::Walking: {
                git_oid id;
                const int code = git_revwalk_next(&id, s.walk.get());
                if (code == GIT_ITEROVER) {
                    s.mode = State::Mode::Done;
                    s.walk.reset();
                    return std::nullopt;
                }
                if (code != 0) {
                    return s.fail("history walk failed: " + git::git_error().message());
                }
                git_commit* commit = nullptr;
                if (git_commit_lookup(&commit, s.repository, &id) != 0) {
                    return s.fail("could not read commit " + git::oid_hex(id) + ": " +
                                  git::git_error().message());
                }
                const git::CommitPtr owned(commit);
                // `continue` here goes on with the outer loop, not the switch: the rejected commit
                // is freed by its owner and the walk takes its next step.
                if (!admitted(*s.filters, *s.history, *owned)) continue;
                candidate = shown_entry(*s.target, *s.history, *owned);
                break;
            }
            case State::Mode::Stepping: {
                std::string line;
                std::string failure;
                const path_history::PathHistoryChild::Read read = s.child->next_line(line, failure);
                if (read == path_history::PathHistoryChild::Read::Failed) {
                    return s.fail("could not run local path history cursor: " + failure);
                }
                // A child that dies midway closes its pipe just as one that finishes does. Only
                // the exit status tells them apart; without this check a truncated history would
                // pass for a complete one.
                if (read == path_history::PathHistoryChild::Read::End) {
                    std::string wait_failure;
                    const std::optional<std::string> status = s.child->finish(wait_failure);
                    // Tested before the status, because finish() also returns no status when the
                    // wait itself failed, and that would read as a clean exit.
                    if (!wait_failure.empty()) {
                        return s.fail("could not run local path history cursor: " + wait_failure);
                    }
                    if (status) {
                        return s.fail("local path history cursor exited with " + *status);
                    }
                    s.mode = State::Mode::Done;
                    s.child.reset();
                    return std::nullopt;
                }
                const std::optional<git_oid> id = parse_line(line);
                if (!id) {
                    return s.fail("local path history cursor returned an invalid object id");
                }
                git_commit* commit = nullptr;
                if (git_commit_lookup(&commit, s.repository, &*id) != 0) {
                    return s.fail("could not read path history commit " + git::oid_hex(*id) + ": " +
                                  git::git_error().message());
                }
                const git::CommitPtr owned(commit);
                if (!admitted(*s.filters, *s.history, *owned)) continue;
                candidate = shown_entry(*s.target, *s.history, *owned);
                break;
            }
        }
        // The patterns run last, on a complete entry, since they cost the most. An engine error
        // ends the stream, while a rejected entry only sends the loop on to the next commit.
        auto verdict = s.filters->allows(candidate);
        if (!verdict) {
            return s.fail(std::move(verdict).error());
        }
        if (*verdict == FilterVerdict::Pass) {
            return CommitLogEvent(std::move(candidate));
        }
    }
}

}  // namespace qvt::commit_log
