#pragma once

// A live Git holding a ref's lock, as another program on the machine may while the core works: a
// `git --git-dir=<repository> update-ref --stdin` whose transaction is prepared (the lock file is
// there) and not yet committed, started from a directory outside the repository. `commit` lets it
// finish and answers its exit status; the destructor ends it by its pid if it still runs.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qvt::test {

class HeldRefLock {
public:
    // Starts the Git and waits until it answered "prepare: ok" (false when it did not).
    HeldRefLock(const std::filesystem::path& git_dir, const std::string& ref, const std::string& new_id) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        const std::string dir_arg = "--git-dir=" + git_dir.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            if (::chdir("/") != 0) ::_exit(126);
            ::execlp("git", "git", dir_arg.c_str(), "update-ref", "--stdin", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) return;
        const std::string commands = "start\nupdate " + ref + " " + new_id + "\nprepare\n";
        if (::write(to_, commands.data(), commands.size()) != static_cast<ssize_t>(commands.size())) return;
        std::string answered;
        char buffer[256];
        while (answered.find("prepare: ok\n") == std::string::npos) {
            const ssize_t got = ::read(from_, buffer, sizeof buffer);
            if (got <= 0) return;
            answered.append(buffer, static_cast<std::size_t>(got));
        }
        holding_ = true;
    }
    ~HeldRefLock() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    HeldRefLock(const HeldRefLock&) = delete;
    HeldRefLock& operator=(const HeldRefLock&) = delete;

    [[nodiscard]] bool holding() const { return holding_; }

    // Commits the transaction; the Git's exit status (-1 when it could not be waited for).
    int commit() {
        if (pid_ <= 0) return -1;
        constexpr std::string_view command = "commit\n";
        static_cast<void>(::write(to_, command.data(), command.size()));
        ::close(to_);
        to_ = -1;
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool holding_ = false;
};

}  // namespace qvt::test
