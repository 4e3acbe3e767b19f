#include "records/durable_write.hpp"

#include <unistd.h>

#include <climits>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "records/validation.hpp"
#include "base/utf8.hpp"

namespace qvt::records::durable_write {
namespace {

using model::ErrorCode;
using model::fail;

std::atomic<std::uint64_t> temp_seq{0};

// A write the disk refused (full, read-only, failing), naming the file it was for: the errno alone
// leaves a caller nothing to look at.
model::ModelError refused_write(const std::filesystem::path& target, const filesystem::IoError& error) {
    return model::ModelError(ErrorCode::IoError,
                             "could not write '" + base::shown_name(target.string()) + "': " + error.text());
}

// A planted file at a temporary's name is skipped, not removed; this bounds how many names one
// write tries.
constexpr int max_temp_attempts = 64;

// The target without trailing separators: "a/b/" names the entry "b" in "a".
std::filesystem::path trimmed_target(const std::filesystem::path& target) {
    std::filesystem::path trimmed = target;
    while (trimmed.has_relative_path() && !trimmed.has_filename()) {
        trimmed = trimmed.parent_path();
    }
    return trimmed;
}

model::Result<std::string> file_name_of(const std::filesystem::path& target) {
    const std::filesystem::path trimmed = trimmed_target(target);
    const std::string name = trimmed.has_relative_path() ? trimmed.filename().string() : std::string();
    if (name.empty() || name == "." || name == ".." || base::utf8_error(name)) {
        return fail(ErrorCode::InvalidRequest, "atomic write target must have a file name");
    }
    return name;
}

std::filesystem::path parent_of(const std::filesystem::path& target) {
    std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

model::Result<void> create_parents(const filesystem::FileSystem& fs, const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        auto kind = fs.kind(p);
        if (kind || kind.error().kind() != filesystem::IoErrorKind::NotFound) {
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    std::vector<std::filesystem::path> created;
    std::optional<filesystem::IoError> failure;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto made = fs.create_directories(*it); !made) {
            failure = made.error();
            break;
        }
        created.push_back(*it);
    }
    // Each directory made here is flushed into its parent, whatever failed after it was made: a
    // later run finds it in place and never flushes it again.
    for (const std::filesystem::path& made : created) {
        if (auto synced = fs.sync_directory(parent_of(made)); !synced && !failure) {
            failure = synced.error();
        }
    }
    if (failure) {
        return std::unexpected(filesystem::io_error(*failure));
    }
    return {};
}

model::Result<std::filesystem::path> temp_path(const std::filesystem::path& target) {
    const std::string name = QVT_TRY(file_name_of(target));
    const auto pid = static_cast<long long>(::getpid());
    const std::uint64_t seq = temp_seq.fetch_add(1);
    const std::string ending = "." + std::to_string(seq) + ".tmp";
    std::string temp = name + "." + std::to_string(pid);
    // The start time where the name still fits a file name with it; a name near the limit keeps
    // the form without it, within `longest_temp_suffix`.
    if (const std::optional<unsigned long long> start = base::own_start_time();
        start && temp.size() + 1 + std::to_string(*start).size() + ending.size() <= NAME_MAX) {
        temp += "." + std::to_string(*start);
    }
    temp += ending;
    return trimmed_target(target).parent_path() / temp;
}

model::Result<std::filesystem::path> stage_durably(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes) {
    QVT_TRY(file_name_of(target));
    if (target.has_parent_path()) {
        QVT_TRY(create_parents(fs, target.parent_path()));
    }
    for (int attempt = 0; attempt < max_temp_attempts; ++attempt) {
        const std::filesystem::path temp = QVT_TRY(temp_path(target));
        auto file = fs.create_file(temp);
        if (!file) {
            if (file.error().kind() == filesystem::IoErrorKind::AlreadyExists) {
                continue;
            }
            return std::unexpected(refused_write(target, file.error()));
        }
        auto written = fs.write_all(*file, bytes);
        if (written) {
            written = fs.sync_file(*file);
        }
        if (!written) {
            { [[maybe_unused]] const auto closed = std::move(*file); }
            [[maybe_unused]] const auto removed = fs.remove_file(temp);
            return std::unexpected(refused_write(target, written.error()));
        }
        return temp;
    }
    return fail(ErrorCode::IoError, "no free temporary name beside " + target.string());
}

model::Result<void> publish_staged(const filesystem::FileSystem& fs, const std::filesystem::path& staged,
                                   const std::filesystem::path& target) {
    if (auto renamed = fs.rename(staged, target, false); !renamed) {
        [[maybe_unused]] const auto removed = fs.remove_file(staged);
        return std::unexpected(refused_write(target, renamed.error()));
    }
    // The rename is durable only once the directory is; a failed flush is reported, although
    // the new content is already in place.
    if (auto synced = fs.sync_directory(parent_of(target)); !synced) {
        return std::unexpected(refused_write(target, synced.error()));
    }
    return {};
}

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<base::ProcessMark> temp_writer(std::string_view entry, std::string_view name) {
    if (!is_temp_of(entry, name)) {
        return std::nullopt;
    }
    // "{pid}.{start}.{seq}", or "{pid}.{seq}" as a write named its temporary before names carried
    // the start time.
    const std::string_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - 4);
    const std::size_t first = middle.find('.');
    const std::size_t last = middle.rfind('.');
    const std::string_view digits = middle.substr(0, first);
    if (digits.size() > 10) {
        return std::nullopt;
    }
    base::ProcessMark mark{std::stol(std::string(digits)), std::nullopt};
    if (first != last) {
        const std::string_view start = middle.substr(first + 1, last - first - 1);
        if (start.size() > 20) {
            return std::nullopt;
        }
        mark.start = std::stoull(std::string(start));
    }
    return mark;
}

std::optional<base::ProcessMark> record_temp_writer(std::string_view entry) {
    constexpr std::string_view suffix = ".tmp";
    if (!entry.ends_with(suffix)) {
        return std::nullopt;
    }
    // The numbers after the record's name: two, or three with the start time.
    std::string_view rest = entry.substr(0, entry.size() - suffix.size());
    for (int field = 0; field < 3; ++field) {
        const auto dot = rest.rfind('.');
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(0, dot);
        if (field > 0 && (rest.ends_with(".yml") || rest.ends_with(".yaml"))) {
            return temp_writer(entry, rest);
        }
    }
    return std::nullopt;
}

model::Result<void> remove_stale_temporaries(
    const filesystem::FileSystem& fs, const std::filesystem::path& directory,
    const std::function<std::optional<base::ProcessMark>(std::string_view)>& writer_of) {
    auto entries = fs.read_directory(directory);
    if (!entries) {
        if (entries.error().kind() == filesystem::IoErrorKind::NotFound) {
            return {};
        }
        return std::unexpected(filesystem::io_error(entries.error()));
    }
    for (const filesystem::FsDirectoryEntry& entry : *entries) {
        const std::optional<base::ProcessMark> writer = writer_of(entry.name);
        // A process that runs (or that this user may not signal) may still rename its temporary;
        // one that has its id but started at another time is not the writer.
        if (!writer || !base::process_ended(*writer)) {
            continue;
        }
        if (auto removed = fs.remove_file(directory / entry.name);
            !removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
    }
    return {};
}

// "{name}.{pid}.{start}.{seq}.tmp", or "{name}.{pid}.{seq}.tmp" as older writes named it.
bool is_temp_of(std::string_view entry, std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    // "{name}.tmp" alone shares its dot with the suffix: the length check keeps the middle from
    // being cut out of fewer bytes than it spans.
    if (!entry.starts_with(name) || entry.size() < name.size() + 1 + suffix.size() || entry[name.size()] != '.' ||
        !entry.ends_with(suffix)) {
        return false;
    }
    const std::string_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - suffix.size());
    const auto dot = middle.find('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(0, dot))) {
        return false;
    }
    const std::string_view numbers = middle.substr(dot + 1);
    const auto second = numbers.find('.');
    return second == std::string_view::npos
               ? all_digits(numbers)
               : all_digits(numbers.substr(0, second)) && all_digits(numbers.substr(second + 1));
}

}  // namespace qvt::records::durable_write

namespace qvt::records {

model::Result<void> write_atomic_bytes_in(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                          std::span<const std::uint8_t> bytes) {
    const std::filesystem::path staged = QVT_TRY(durable_write::stage_durably(fs, target, bytes));
    return durable_write::publish_staged(fs, staged, target);
}

model::Result<void> write_atomic_in(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                    std::string text) {
    const std::string owned = std::move(text);
    return write_atomic_bytes_in(
        fs, target, std::span(reinterpret_cast<const std::uint8_t*>(owned.data()), owned.size()));
}

model::Result<void> remove_durably_in(const filesystem::FileSystem& fs, const std::filesystem::path& target) {
    if (auto removed = fs.remove_file(target); !removed) {
        if (removed.error().kind() == filesystem::IoErrorKind::NotFound) {
            return {};
        }
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    if (auto synced = fs.sync_directory(durable_write::parent_of(target)); !synced) {
        return std::unexpected(filesystem::io_error(synced.error()));
    }
    return {};
}

}  // namespace qvt::records
