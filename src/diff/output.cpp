#include "diff/output.hpp"

#include "git/diff_repository.hpp"
#include "protocol/codec_diff.hpp"

namespace qvt::diff {

namespace {

using protocol::DiffOutputRecordKind;

bool corresponds(const git::GitDiffEntry& fresh, const git::GitDiffEntry& planned) {
    if (!planned.old_path) {
        return !fresh.old_path && fresh.new_path == planned.new_path;
    }
    if (!planned.new_path) {
        return fresh.old_path == planned.old_path && !fresh.new_path;
    }
    return fresh.old_path == planned.old_path && fresh.new_path == planned.new_path;
}

std::string planned_path(const git::GitDiffEntry& planned) {
    if (planned.new_path) return *planned.new_path;
    if (planned.old_path) return *planned.old_path;
    return "<unknown>";
}

// The notice text when the file no longer differs as planned; nothing when it still does.
std::optional<std::string> recheck(const git::GitDiffManifest& fresh, const git::GitDiffEntry& planned) {
    for (const git::GitDiffEntry& row : fresh.entries) {
        if (!corresponds(row, planned)) {
            continue;
        }
        if (row.status != planned.status || row.old_mode != planned.old_mode || row.new_mode != planned.new_mode ||
            row.binary != planned.binary) {
            return "worktree changed: '" + planned_path(planned) + "' no longer matches the planned diff";
        }
        return std::nullopt;
    }
    return "worktree changed: '" + planned_path(planned) + "' no longer differs";
}

// The target's files diffed again, limited to their own paths, and printed: once per target,
// not once per file.
struct TargetCheck {
    git::GitDiffManifest fresh;
    TargetRendering rendering;
};

model::Result<TargetCheck> check_target(const ProducerTarget& target, bool raw) {
    std::vector<git::GitDiffEntry> planned;
    git::GitDiffInputs inputs = target.options;
    inputs.pathspecs.clear();
    for (const ProducerEntry& file : target.entries) {
        planned.push_back(file.planned);
        for (std::string& path : entry_pathspecs(file.planned)) inputs.pathspecs.push_back(std::move(path));
    }
    inputs.literal_pathspecs = true;
    TargetCheck check;
    check.fresh = QVT_TRY(git::diff_repo_in(target.repository.get(), target.comparison, inputs));
    check.rendering = QVT_TRY(
        TargetRendering::make(target.repository.get(), target.comparison, target.options, planned, target.render, raw));
    return check;
}

model::Result<std::vector<std::uint8_t>> encoded(const protocol::DiffOutputRecord& record) {
    auto bytes = protocol::encode("encode DiffOutputRecord", record);
    if (!bytes) {
        return model::fail(model::ErrorCode::InternalError, bytes.error().message);
    }
    return std::move(*bytes);
}

std::vector<protocol::DiffOutputRecord> file_records(const ProducerTarget& target, const TargetCheck& check,
                                                     const ProducerEntry& file, bool with_file_entries) {
    const std::optional<protocol::DiffFileEntry> entry_copy =
        with_file_entries ? std::optional(file.entry) : std::nullopt;
    const std::string& file_id = file.entry.file_id;
    std::vector<protocol::DiffOutputRecord> records;
    records.push_back(boundary_record(DiffOutputRecordKind::FileBegin, target.scope, file_id, entry_copy));
    protocol::DiffOutputRecord middle = boundary_record(DiffOutputRecordKind::Content, target.scope, file_id, entry_copy);
    if (std::optional<std::string> notice = recheck(check.fresh, file.planned)) {
        middle.kind = DiffOutputRecordKind::Stale;
        middle.stale = true;
        middle.message = std::move(notice);
    } else {
        const std::string bytes = check.rendering.bytes_for(file.planned);
        middle.data = cbor::Bytes(bytes.begin(), bytes.end());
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
        auto check = check_target(target, raw);
        if (!check) {
            return fail_log(std::move(check).error());
        }
        for (const ProducerEntry& file : target.entries) {
            if (log.should_stop()) {
                // Nobody reads any more; the log still ends, so no later reader waits for ever.
                log.feed(log::Close{});
                return {};
            }
            std::vector<std::vector<std::uint8_t>> payloads;
            for (const protocol::DiffOutputRecord& record : file_records(target, *check, file, with_file_entries)) {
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
    if (log.should_stop()) {
        log.feed(log::Close{});
        return {};
    }
    log.feed(log::Seal{});
    return {};
}

}  // namespace qvt::diff
