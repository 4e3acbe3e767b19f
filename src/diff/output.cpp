/*
 * Writes the diff of planned files into a log as records, target by target and file by file. A
 * target that comes with printed text is written as it is; otherwise its files are diffed again,
 * compared with the plan, and either printed or replaced by a notice. Each file yields three
 * records, encoded together and then appended in order. The log's stop flag is polled between
 * files, and the log ends with a Seal after a full run or a Close after a stop or an error.
 */
#include "diff/output.hpp"

#include <map>
#include <utility>

#include "git/diff_repository.hpp"
#include "protocol/codec_diff.hpp"

namespace qvt::diff {

namespace {

using protocol::DiffOutputRecordKind;

std::string planned_path(const git::GitDiffEntry& planned) {
    if (planned.new_path) return *planned.new_path;
    if (planned.old_path) return *planned.old_path;
    return "<unknown>";
}

// The fresh rows by their pair of paths: a planned file corresponds to the first fresh row with
// the same old path and the same new path (each possibly absent).
using PathPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

std::map<PathPair, const git::GitDiffEntry*> fresh_by_paths(const git::GitDiffManifest& fresh) {
    std::map<PathPair, const git::GitDiffEntry*> out;
    for (const git::GitDiffEntry& row : fresh.entries) {
        // emplace keeps the row already there, which makes the first of two equal pairs win. The
        // map points into fresh.entries, so that vector must not grow or go away while the map is
        // used.
        out.emplace(PathPair{row.old_path, row.new_path}, &row);
    }
    return out;
}

// The notice text when the file no longer differs as planned; nothing when it still does.
std::optional<std::string> recheck(const std::map<PathPair, const git::GitDiffEntry*>& fresh,
                                   const git::GitDiffEntry& planned) {
    const auto found = fresh.find(PathPair{planned.old_path, planned.new_path});
    if (found == fresh.end()) {
        return "worktree changed: '" + planned_path(planned) + "' no longer differs";
    }
    const git::GitDiffEntry& row = *found->second;
    // Contents are not compared: a file edited again with the same status, modes and binary flag
    // passes, and its newly made text is what gets printed.
    if (row.status != planned.status || row.old_mode != planned.old_mode || row.new_mode != planned.new_mode ||
        row.binary != planned.binary) {
        return "worktree changed: '" + planned_path(planned) + "' no longer matches the planned diff";
    }
    return std::nullopt;
}

// The target's files diffed again, limited to their own paths, and printed: once per target,
// not once per file. A patch print stands for the check as well, so each file's content is
// diffed once here; raw output, which makes no content, and type changes, which the print splits
// in two, take a check of their own.
struct TargetCheck {
    git::GitDiffManifest fresh;
    // Copying this struct would leave the copy's pointers aimed at the original's rows.
    std::map<PathPair, const git::GitDiffEntry*> by_paths;  // into `fresh`
    TargetRendering rendering;
};

model::Result<TargetCheck> check_target(const ProducerTarget& target, bool raw) {
    std::vector<git::GitDiffEntry> planned;
    planned.reserve(target.entries.size());
    bool planned_type_change = false;
    for (const ProducerEntry& file : target.entries) {
        planned.push_back(file.planned);
        planned_type_change = planned_type_change || file.planned.status == git::GitDiffStatus::TypeChanged;
    }
    TargetCheck check;
    check.rendering = QVT_TRY(
        TargetRendering::make(target.repository, target.comparison, target.options, planned, target.render, raw));
    if (!planned_type_change && check.rendering.fresh()) {
        check.fresh.entries = *check.rendering.fresh();
        check.by_paths = fresh_by_paths(check.fresh);
        return check;
    }
    git::GitDiffInputs inputs = target.options;
    // The planned paths replace the target's own pathspecs, so the check covers just these files.
    inputs.pathspecs.clear();
    for (const git::GitDiffEntry& entry : planned) {
        for (std::string& path : entry_pathspecs(entry)) inputs.pathspecs.push_back(std::move(path));
    }
    // Without this a file named "a*.txt" would act as a pattern and bring in other files.
    inputs.literal_pathspecs = true;
    check.fresh = QVT_TRY(target.repository.manifest(target.comparison, inputs));
    check.by_paths = fresh_by_paths(check.fresh);
    return check;
}

model::Result<std::vector<std::uint8_t>> encoded(const protocol::DiffOutputRecord& record) {
    auto bytes = protocol::encode("encode DiffOutputRecord", record);
    if (!bytes) {
        return model::fail(model::ErrorCode::InternalError, bytes.error().message);
    }
    return std::move(*bytes);
}

// The file's content record: its printed bytes, or the notice when it no longer differs as planned.
struct FileMiddle {
    // A view, not a copy: it points into the target's printed text or the caller's rendered
    // string, which must outlive it. Ignored when notice is set.
    std::string_view bytes;
    std::optional<std::string> notice;
};

// The three records share scope, file id and optional entry, so each can be placed on its own. The
// middle one is Content with data, or Stale with a message instead; an empty print still gives a
// Content record.
std::vector<protocol::DiffOutputRecord> file_records(const ProducerTarget& target, const ProducerEntry& file,
                                                     FileMiddle content, bool with_file_entries) {
    const std::optional<protocol::DiffFileEntry> entry_copy =
        with_file_entries ? std::optional(file.entry) : std::nullopt;
    const std::string& file_id = file.entry.file_id;
    std::vector<protocol::DiffOutputRecord> records;
    records.push_back(boundary_record(DiffOutputRecordKind::FileBegin, target.scope, file_id, entry_copy));
    protocol::DiffOutputRecord middle = boundary_record(DiffOutputRecordKind::Content, target.scope, file_id, entry_copy);
    if (content.notice) {
        middle.kind = DiffOutputRecordKind::Stale;
        middle.stale = true;
        middle.message = std::move(content.notice);
    } else {
        middle.data = cbor::Bytes(content.bytes.begin(), content.bytes.end());
    }
    records.push_back(std::move(middle));
    records.push_back(boundary_record(DiffOutputRecordKind::FileEnd, target.scope, file_id, entry_copy));
    return records;
}

}  // namespace

protocol::DiffOutputRecord boundary_record(protocol::DiffOutputRecordKind kind, const protocol::DiffRepoScope& scope,
                                           const std::string& file_id,
                                           const std::optional<protocol::DiffFileEntry>& entry) {
    protocol::DiffOutputRecord record;
    record.kind = kind;
    record.scope = scope;
    record.file_id = file_id;
    record.entry = entry;
    return record;
}

model::Result<void> run_producer(const DiffLog& log, std::vector<ProducerTarget> targets, bool with_file_entries,
                                 bool raw) {
    auto fail_log = [&](model::ModelError error) -> model::Result<void> {
        // The message is read here, before the error is moved into the return value. Closing the
        // log also wakes waiting readers.
        log.feed(log::Close{log::Failure{error.message(), 1}});
        return std::unexpected(std::move(error));
    };
    for (const ProducerTarget& target : targets) {
        if (target.entries.empty()) {
            continue;
        }
        if (log.should_stop()) {
            break;
        }
        // Printed text is matched to files by index, so a differing count would pair text with the
        // wrong file or read past the end.
        if (target.printed && target.printed->size() != target.entries.size()) {
            return fail_log(model::ModelError(model::ErrorCode::InternalError, "printed files align with the plan"));
        }
        std::optional<TargetCheck> check;
        if (!target.printed) {
            auto checked = check_target(target, raw);
            if (!checked) {
                return fail_log(std::move(checked).error());
            }
            check = std::move(*checked);
        }
        for (std::size_t index = 0; index < target.entries.size(); ++index) {
            const ProducerEntry& file = target.entries[index];
            if (log.should_stop()) {
                // Nobody reads any more; the log still ends, so no later reader waits for ever.
                log.feed(log::Close{});
                return {};
            }
            // Declared outside the branch because middle.bytes points into it until file_records
            // has copied the bytes.
            std::string rendered;
            FileMiddle middle;
            if (target.printed) {
                middle.bytes = (*target.printed)[index];
            } else if (middle.notice = recheck(check->by_paths, file.planned); !middle.notice) {
                rendered = check->rendering.bytes_for(file.planned);
                middle.bytes = rendered;
            }
            // All three records are encoded before the first is appended, so a failed encoding
            // does not leave a file half written in the log.
            std::vector<std::vector<std::uint8_t>> payloads;
            for (const protocol::DiffOutputRecord& record : file_records(target, file, std::move(middle), with_file_entries)) {
                auto bytes = encoded(record);
                if (!bytes) {
                    return fail_log(std::move(bytes).error());
                }
                payloads.push_back(std::move(*bytes));
            }
            for (auto& payload : payloads) {
                log.feed(log::Append{std::move(payload)});
            }
        }
    }
    // Reached by the break above and by a stop during the last file. The stop reason, once set, is
    // not cleared, so the break cannot fall through to the Seal.
    if (log.should_stop()) {
        log.feed(log::Close{});
        return {};
    }
    log.feed(log::Seal{});
    return {};
}

}  // namespace qvt::diff
