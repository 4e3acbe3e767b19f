/*
 * Keeps a line-based text record of the runs that worked on a workspace creation, and judges by it
 * which names in the root those runs left. Recording reads the old text, adds the current process
 * and rewrites the whole file in one atomic write; reading parses the same text back into a
 * CreationRuns. The workspace id is the first line, and the tagged lines after it may come in any
 * order. The two predicates read no disk: they compare a name with the sets already loaded.
 */
#include "commands/membership/detail/creation_journal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "commands/membership/detail/registration.hpp"
#include "records/durable_write.hpp"
#include "records/text_files.hpp"

namespace qvt::commands::membership::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view run_line = "run ";
constexpr std::string_view made_root_line = "made-root";
constexpr std::string_view probe_line = "probe-before ";

// Accepts a whole positive decimal only: "4711" gives 4711, while "", "0", "-3", "12x" and a value
// too large for long give none.
std::optional<long> number(std::string_view digits) {
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// "_git2_" and six letters or digits.
bool is_git2_probe(std::string_view name) {
    constexpr std::string_view prefix = "_git2_";
    // The length test comes first and keeps the iterator below in range: "_git2_a1B2c3" passes,
    // one more character fails. The cast is needed because isalnum is undefined for negative char
    // values.
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string journal_text(const CreationRuns& runs) {
    std::string text = runs.workspace_id + "\n";
    for (long process : runs.processes) {
        text += std::string(run_line) + std::to_string(process) + "\n";
    }
    if (runs.made_root) {
        text += std::string(made_root_line) + "\n";
        for (const std::string& probe : runs.probes_before) {
            text += std::string(probe_line) + probe + "\n";
        }
    }
    return text;
}

model::Result<std::set<std::string, std::less<>>> probes_in(const filesystem::FileSystem& fs, const fs::path& root) {
    std::set<std::string, std::less<>> probes;
    auto handle = fs.open_directory(root);
    if (!handle) {
        // A root that does not exist yet holds no probes, which is an answer and not a failure.
        if (handle.error().kind() == filesystem::IoErrorKind::NotFound) {
            return probes;
        }
        return std::unexpected(filesystem::io_error(handle.error()));
    }
    auto names = fs.directory_names(*handle);
    if (!names) {
        return std::unexpected(filesystem::io_error(names.error()));
    }
    while (auto name = (*names)->next()) {
        if (!*name) {
            return std::unexpected(filesystem::io_error(name->error()));
        }
        if (is_git2_probe(**name)) {
            probes.insert(std::move(**name));
        }
    }
    return probes;
}

}  // namespace

bool CreationRuns::left_probe(std::string_view name) const {
    // Without made_root nobody listed the earlier probes, so an empty probes_before would prove
    // nothing.
    return made_root && is_git2_probe(name) && !probes_before.contains(name);
}

bool CreationRuns::left_temporary(std::string_view entry, std::string_view name) const {
    if (!records::durable_write::is_temp_of(entry, name)) {
        return false;
    }
    // Skips the name and one separator, then reads up to the next dot: a rest of "4711.x" gives
    // 4711. The check above must come first, since substr throws when the entry is shorter than
    // the offset.
    const std::string_view middle = entry.substr(name.size() + 1);
    const std::optional<long> process = number(middle.substr(0, middle.find('.')));
    // Asked only by a run that holds the workspace, where no other run writes: a recorded run's
    // temporary is its leftover even where its process id belongs to a live process now (a busy
    // machine hands ids out again within seconds).
    return process && processes.contains(*process);
}

model::Result<std::optional<CreationRuns>> read_creation_journal_in(const filesystem::FileSystem& fs,
                                                                    const fs::path& root) {
    const std::optional<std::string> text = QVT_TRY(records::read_optional_text_in(fs, root / creation_journal));
    if (!text) {
        return std::optional<CreationRuns>();
    }
    CreationRuns runs;
    std::string_view rest = *text;
    bool first = true;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (first) {
            runs.workspace_id = std::string(line);
            first = false;
        } else if (line.starts_with(run_line)) {
            // A run line with an unusable number is skipped, as is a line with an unknown tag;
            // neither fails the read.
            if (const auto process = number(line.substr(run_line.size()))) {
                runs.processes.insert(*process);
            }
        } else if (line == made_root_line) {
            runs.made_root = true;
        } else if (line.starts_with(probe_line)) {
            runs.probes_before.emplace(line.substr(probe_line.size()));
        }
    }
    return std::optional<CreationRuns>(std::move(runs));
}

model::Result<void> record_creation_run_in(const filesystem::FileSystem& fs, const fs::path& root,
                                           const std::string& workspace_id, bool making_root) {
    std::optional<CreationRuns> recorded = QVT_TRY(read_creation_journal_in(fs, root));
    // An existing journal keeps its own workspace id; the argument counts only when a new one is
    // begun.
    CreationRuns runs = recorded.value_or(CreationRuns{workspace_id, {}, false, {}});
    runs.processes.insert(static_cast<long>(::getpid()));
    // The probes are listed once, by the first run that makes the root. A later listing would
    // include what that run left and so protect it as the user's.
    if (making_root && !runs.made_root) {
        runs.made_root = true;
        runs.probes_before = QVT_TRY(probes_in(fs, root));
    }
    return records::write_atomic_in(fs, root / creation_journal, journal_text(runs));
}

}  // namespace qvt::commands::membership::detail
