#include "git/shallow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "base/hex.hpp"
#include "git/git2_repository.hpp"
#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;

Result<std::vector<std::string>> shallow_commits_in(const std::string& common_dir) {
    std::string file = common_dir;
    if (!file.empty() && file.back() != '/') {
        file += '/';
    }
    file += "shallow";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::vector<std::string>{};
        }
        return std::unexpected(io_error(errno));
    }
    std::string text;
    char chunk[8192];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(io_error(error));
        }
        if (count == 0) break;
        text.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // One id a line, as git writes it; git takes a line it cannot read as a broken repository.
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (line.size() != GIT_OID_HEXSZ || !base::is_lower_hex(line)) {
            return model::fail(ErrorCode::GitCommandFailed, "bad shallow line '" + line + "' in " + file);
        }
        ids.push_back(std::move(line));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

model::ModelError shallow_refusal(const std::string& id, const std::string& path, std::string_view action) {
    const bool root = id == "@root";
    const std::string who = root ? "the workspace root" : "member '" + id + "' at '" + path + "'";
    std::string text = who + " is a shallow clone: its history ends at commits whose parents it does not hold, which " +
                       std::string(action) + " needs; run `git -C " + shell_word(path) +
                       " fetch --unshallow` to fetch its whole history, then " + std::string(action) + " again";
    return model::ModelError(ErrorCode::UnsupportedOperation, std::move(text)).with_member(id, path);
}

Result<void> refuse_shallow(const GitReader& git, const std::string& repository, const std::string& id,
                            const std::string& path, std::string_view action) {
    if (!QVT_TRY(git.shallow_commits(repository)).empty()) {
        return std::unexpected(shallow_refusal(id, path, action));
    }
    return {};
}

Result<std::vector<std::string>> Git2Repository::shallow_commits(const std::string& path) const {
    auto repository = QVT_TRY(reading(path));
    return shallow_commits_in(git_repository_commondir(repository.get()));
}

}  // namespace qvt::git
