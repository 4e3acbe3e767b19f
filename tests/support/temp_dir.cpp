/*
 * Gives tests a scratch directory that lives as long as its object, whole-file reading and
 * writing, and a recursive copy that carries over permission bits, access and modification times.
 * The file helpers and the copy record a non-fatal test failure when a step they check fails, so
 * the test runs on after it; only a scratch directory that cannot be made throws. A copy ends at
 * its first failure and leaves behind what it had made by then.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qvt::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvt-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking the error code keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        // An unreadable file and an empty one both give an empty string; only the recorded failure
        // tells them apart.
        return {};
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so call it straight after the call that failed; the constant false lets callers
// return its result.
bool failed(const char* what, const std::filesystem::path& path) {
    ADD_FAILURE() << "cannot copy: " << what << " " << path << ": " << std::strerror(errno);
    return false;
}

bool copy_bytes(int in, int out, off_t size) {
    off_t done = 0;
    while (done < size) {
        // Null offsets make both descriptors' own positions advance, so the fallback can resume:
        // with 60 of 100 bytes copied before an error, read starts at byte 60.
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
        if (copied < 0 && errno == EINTR) continue;
        // Zero means the source ended before `size`; the loop below then meets the end of file at
        // once and returns true.
        if (copied <= 0) break;
        done += copied;
    }
    if (done == size) return true;
    // A file system without copy_file_range: plain reads and writes from where it stopped.
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t count = ::read(in, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        for (ssize_t written = 0; written < count;) {
            // write may take fewer bytes than asked, so the rest is offered again from `written`.
            const ssize_t n = ::write(out, buffer.data() + written, static_cast<std::size_t>(count - written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            written += n;
        }
    }
}

}  // namespace

bool copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) return failed("lstat", from);
    // Taken before the source is read, since reading can move its access time.
    const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
    const mode_t mode = status.st_mode & 07777;
    if (S_ISLNK(status.st_mode)) {
        std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
        if (length < 0) return failed("readlink", from);
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), to.c_str()) != 0) return failed("symlink", to);
        // Stamps the link itself; its target may not exist.
        if (::utimensat(AT_FDCWD, to.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) return failed("utimensat", to);
        return true;
    }
    if (S_ISDIR(status.st_mode)) {
        // Owner access lets entries be made inside even where the source is read-only, such as
        // 0555. An existing `to` fails here.
        if (::mkdir(to.c_str(), 0700) != 0) return failed("mkdir", to);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
            if (!copy_tree(entry.path(), to / entry.path().filename())) return false;
        }
        if (ec) {
            ADD_FAILURE() << "cannot copy: list " << from << ": " << ec.message();
            return false;
        }
        // Mode and times last: the entries made inside would change the times.
        if (::chmod(to.c_str(), mode) != 0) return failed("chmod", to);
        if (::utimensat(AT_FDCWD, to.c_str(), times.data(), 0) != 0) return failed("utimensat", to);
        return true;
    }
    if (!S_ISREG(status.st_mode)) {
        ADD_FAILURE() << "cannot copy: " << from << " is neither a directory, a regular file nor a symbolic link";
        return false;
    }
    const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return failed("open", from);
    // O_EXCL refuses an existing file; fchmod later sets the real mode, which the umask does not
    // touch.
    const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return failed("create", to);
    if (!copy_bytes(in.get(), out.get(), status.st_size)) return failed("write", to);
    if (::fchmod(out.get(), mode) != 0) return failed("chmod", to);
    if (::futimens(out.get(), times.data()) != 0) return failed("utimensat", to);
    return true;
}

}  // namespace qvt::test
