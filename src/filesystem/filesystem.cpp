// Names and paths, the handles' own operations, and the operations composed over the
// primitive ones of the service.

#include "filesystem/filesystem.hpp"

#include "filesystem/detail/path_components.hpp"

#include <sys/file.h>

#include <algorithm>
#include <array>

namespace qvt::filesystem {

namespace {

IoError one_component_error() {
    return IoError::with_message(IoErrorKind::InvalidInput, "expected one relative filesystem component");
}

std::unexpected<IoError> invalid_input() { return std::unexpected(IoError::of_kind(IoErrorKind::InvalidInput)); }

constexpr std::size_t read_chunk = 8192;
// The largest first buffer of a whole read: a larger file is read on in doubling buffers, so that
// a length that is wrong by the time of the read never costs more than this at once.
constexpr std::uint64_t read_all_first_buffer_limit = std::uint64_t{64} << 20;

// Removes everything below the child `name` of `parent`, then the child itself, through
// handles only: a link met anywhere is removed as an entry, never followed.
FsResult<void> remove_child_tree(const FileSystem& fs, const FsDirectory& parent, std::string_view name) {
    auto dir = fs.open_directory_at(parent, name);
    if (!dir) {
        // Replaced by a non-directory (a link, a file) since it was observed.
        if (dir.error().kind() == IoErrorKind::NotADirectory) {
            return fs.remove_file_at(parent, name);
        }
        return std::unexpected(dir.error());
    }
    const auto entries = QVT_TRY(fs.read_directory_at(*dir));
    for (const FsDirectoryEntry& entry : entries) {
        FsKind kind = entry.kind;
        // Some filesystems report no type in their listings; ask the entry itself.
        if (kind == FsKind::Other) {
            kind = QVT_TRY(fs.metadata_at(*dir, entry.name)).kind;
        }
        if (kind == FsKind::Directory) {
            QVT_TRY(remove_child_tree(fs, *dir, entry.name));
        } else {
            QVT_TRY(fs.remove_file_at(*dir, entry.name));
        }
    }
    return fs.remove_directory_at(parent, name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names and paths

FsResult<void> component(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(one_component_error());
    }
    return {};
}

FsResult<FsSplitPath> split(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const auto parts = detail::decompose(text);
    if (parts.empty() || parts.back().kind != detail::ComponentKind::Normal) {
        return invalid_input();
    }
    QVT_TRY(component(parts.back().text));
    std::filesystem::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        parent /= std::filesystem::path(std::string(parts[i].text));
    }
    if (parent.empty()) {
        parent = ".";
    }
    return FsSplitPath{std::move(parent), std::string(parts.back().text)};
}

namespace retained {

FsResult<FsBytes> encode_path_identity(const std::filesystem::path& path) {
    constexpr std::size_t limit = 4096;
    FsBytes out;
    for (const auto& part : detail::decompose(path.native())) {
        if (part.kind != detail::ComponentKind::Normal) {
            return std::unexpected(
                IoError::with_message(IoErrorKind::InvalidInput, "path identity contains a noncanonical component"));
        }
        if (part.text.size() > 0xFFFF) {
            return std::unexpected(
                IoError::with_message(IoErrorKind::InvalidInput, "path identity component is too long"));
        }
        out.push_back(static_cast<std::uint8_t>(part.text.size() & 0xFF));
        out.push_back(static_cast<std::uint8_t>(part.text.size() >> 8));
        out.insert(out.end(), part.text.begin(), part.text.end());
    }
    if (out.size() > limit) {
        return std::unexpected(
            IoError::with_message(IoErrorKind::InvalidInput, "canonical path identity exceeds 4 KiB"));
    }
    return out;
}

}  // namespace retained

model::ModelError io_error(const IoError& error) { return model::ModelError(model::ErrorCode::IoError, error.text()); }

// ---------------------------------------------------------------------------------------------
// Handles

FsResult<FsMetadata> FsDirectory::entry_metadata(const std::filesystem::path& relative) const {
    const auto parts = detail::decompose(relative.native());
    if (parts.empty()) {
        return invalid_input();
    }
    for (const auto& part : parts) {
        if (part.kind != detail::ComponentKind::Normal) {
            return invalid_input();
        }
    }
    FsDirectory current = QVT_TRY(fs_->clone_directory(*this));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        current = QVT_TRY(fs_->open_directory_at(current, parts[i].text));
    }
    return fs_->metadata_at(current, parts.back().text);
}

FsResult<FsFile> FsDirectory::open_file(std::string_view name, FsOpenMode mode) const {
    switch (mode) {
        case FsOpenMode::Read: return fs_->open_file_at(*this, name);
        case FsOpenMode::WriteExisting: return fs_->open_file_for_write_at(*this, name);
        case FsOpenMode::CreateNew: return fs_->create_file_at(*this, name);
        case FsOpenMode::OpenOrCreate: break;
    }
    auto opened = fs_->open_file_for_write_at(*this, name);
    if (opened || opened.error().kind() != IoErrorKind::NotFound) {
        return opened;
    }
    auto created = fs_->create_file_at(*this, name);
    if (created || created.error().kind() != IoErrorKind::AlreadyExists) {
        return created;
    }
    // Another process created it between our two attempts.
    return fs_->open_file_for_write_at(*this, name);
}

FsResult<std::size_t> FsFile::read(std::span<std::uint8_t> buffer) {
    const std::size_t count = QVT_TRY(fs_->read_at(*this, position_, buffer));
    position_ += count;
    return count;
}

FsResult<std::size_t> FsFile::write(std::span<const std::uint8_t> bytes) {
    const std::size_t count = QVT_TRY(fs_->write_at(*this, position_, bytes));
    position_ += count;
    return count;
}

FsResult<void> FsFile::write_whole(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto written = write(bytes);
        if (!written) {
            if (written.error().kind() == IoErrorKind::Interrupted) {
                continue;
            }
            return std::unexpected(written.error());
        }
        if (*written == 0) {
            return std::unexpected(IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
        }
        bytes = bytes.subspan(*written);
    }
    return {};
}

FsLockGuard& FsLockGuard::operator=(FsLockGuard&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

FsLockGuard::~FsLockGuard() { release(); }

void FsLockGuard::release() {
    if (!file_) {
        return;
    }
    {
        auto held = file_->lock();
        // Nothing useful can be done about a failed unlock; closing the last reference to the
        // open file description drops the lock anyway.
        (void)::flock(file_->fd(), LOCK_UN);
    }
    file_.reset();
}

// ---------------------------------------------------------------------------------------------
// Composed operations

FsResult<FsBytes> FileSystem::legacy_path_identity(const FsDirectory&, const std::filesystem::path& relative) const {
    return retained::encode_path_identity(relative);
}

FsResult<void> FileSystem::publish_source(const FsPublicationSource& source, const FsDirectory& target_dir,
                                          std::string_view target_name, bool no_replace,
                                          const FsPublishCheck& check) const {
    QVT_TRY(component(source.name));
    QVT_TRY(component(target_name));
    // Holding the source's mutex keeps every other operation on the source file out until the
    // entry has its new name.
    auto held = source.file.file()->lock();
    QVT_TRY(check());
    return rename_at(source.directory, source.name, target_dir, target_name, no_replace);
}

FsResult<FsKind> FileSystem::kind(const std::filesystem::path& path) const { return QVT_TRY(metadata(path)).kind; }

FsResult<FsFile> FileSystem::create_file(const std::filesystem::path& path) const {
    const FsSplitPath parts = QVT_TRY(split(path));
    const FsDirectory parent = QVT_TRY(open_directory(parts.parent));
    return create_file_at(parent, parts.name);
}

FsResult<FsFile> FileSystem::open_file(const std::filesystem::path& path) const {
    const FsSplitPath parts = QVT_TRY(split(path));
    const FsDirectory parent = QVT_TRY(open_directory(parts.parent));
    return open_file_at(parent, parts.name);
}

FsResult<FsBytes> FileSystem::read(const std::filesystem::path& path) const {
    const FsFile file = QVT_TRY(open_file(path));
    return read_all(file);
}

FsResult<void> FileSystem::remove_file(const std::filesystem::path& path) const {
    const FsSplitPath parts = QVT_TRY(split(path));
    const FsDirectory parent = QVT_TRY(open_directory(parts.parent));
    return remove_file_at(parent, parts.name);
}

FsResult<void> FileSystem::remove_directory(const std::filesystem::path& path) const {
    const FsSplitPath parts = QVT_TRY(split(path));
    const FsDirectory parent = QVT_TRY(open_directory(parts.parent));
    return remove_directory_at(parent, parts.name);
}

FsResult<void> FileSystem::remove_tree(const std::filesystem::path& path) const {
    const FsMetadata top = QVT_TRY(metadata(path));
    if (top.kind != FsKind::Directory) {
        return remove_file(path);
    }
    const FsSplitPath parts = QVT_TRY(split(path));
    const FsDirectory parent = QVT_TRY(open_directory(parts.parent));
    return remove_child_tree(*this, parent, parts.name);
}

FsResult<void> FileSystem::create_directories(const std::filesystem::path& path) const {
    auto existing = open_directory(path);
    if (existing) {
        return {};
    }
    if (existing.error().kind() != IoErrorKind::NotFound) {
        return std::unexpected(existing.error());
    }
    const FsSplitPath parts = QVT_TRY(split(path));
    QVT_TRY(create_directories(parts.parent));
    const FsDirectory parent = QVT_TRY(open_directory(parts.parent));
    auto created = create_directory_at(parent, parts.name);
    if (created) {
        return {};
    }
    if (created.error().kind() != IoErrorKind::AlreadyExists) {
        return created;
    }
    // Created meanwhile by someone else: success only if it is a directory.
    QVT_TRY(open_directory(path));
    return {};
}

FsResult<std::vector<FsDirectoryEntry>> FileSystem::read_directory(const std::filesystem::path& path) const {
    const FsDirectory dir = QVT_TRY(open_directory(path));
    return read_directory_at(dir);
}

FsResult<FsBytes> FileSystem::read_all(const FsFile& file) const {
    // One buffer sized from the length the file has now, one byte over so that the read of its end
    // needs no second buffer: a file that keeps its length is read by one call and the one that
    // finds its end, with no copy. The length is only a hint: a file that shrinks meanwhile ends
    // early, one that grows is read on into a larger buffer, as far as its end when it is reached.
    // A length that cannot be told is read the same way from a small buffer.
    std::size_t capacity = read_chunk;
    if (auto length = file_len(file)) {
        capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(*length + 1, read_chunk, read_all_first_buffer_limit));
    }
    FsBytes out(capacity);
    std::size_t filled = 0;
    while (true) {
        if (filled == out.size()) {
            out.resize(out.size() * 2);
        }
        auto count = read_at(file, filled, std::span(out).subspan(filled));
        if (!count) {
            if (count.error().kind() == IoErrorKind::Interrupted) {
                continue;
            }
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            out.resize(filled);
            return out;
        }
        filled += *count;
    }
}

FsResult<void> FileSystem::write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto count = write_at(file, done, bytes.subspan(done));
        if (!count) {
            if (count.error().kind() == IoErrorKind::Interrupted) {
                continue;
            }
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
        }
        done += *count;
    }
    return {};
}

}  // namespace qvt::filesystem
