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
model::Result<std::optional<std::string>> recheck(const ProducerTarget& target, const git::GitDiffEntry& planned) {
    git::GitDiffInputs inputs = target.options;
    inputs.pathspecs = entry_pathspecs(planned);
    inputs.literal_pathspecs = true;
    const git::GitDiffManifest fresh = QVT_TRY(git::diff_repo_in(target.repository.get(), target.comparison, inputs));
    for (const git::GitDiffEntry& row : fresh.entries) {
        if (!corresponds(row, planned)) {
            continue;
        }
        if (row.status != planned.status || row.old_mode != planned.old_mode || row.new_mode != planned.new_mode ||
            row.binary != planned.binary) {
            return std::optional<std::string>("worktree changed: '" + planned_path(planned) +
                                              "' no longer matches the planned diff");
        }
        return std::optional<std::string>();
    }
    return std::optional<std::string>("worktree changed: '" + planned_path(planned) + "' no longer differs");
}

model::Result<std::vector<std::uint8_t>> encoded(const protocol::DiffOutputRecord& record) {
    auto bytes = protocol::encode("encode DiffOutputRecord", record);
    if (!bytes) {
        return model::fail(model::ErrorCode::InternalError, bytes.error().message);
    }
    return std::move(*bytes);
}

model::Result<std::vector<protocol::DiffOutputRecord>> file_records(const ProducerTarget& target,
                                                                    const ProducerEntry& file, bool with_file_entries,
                                                                    bool raw) {
    const std::optional<protocol::DiffFileEntry> entry_copy =
        with_file_entries ? std::optional(file.entry) : std::nullopt;
    const std::string& file_id = file.entry.file_id;
    std::vector<protocol::DiffOutputRecord> records;
    records.push_back(boundary_record(DiffOutputRecordKind::FileBegin, target.scope, file_id, entry_copy));
    protocol::DiffOutputRecord middle = boundary_record(DiffOutputRecordKind::Content, target.scope, file_id, entry_copy);
    if (const std::optional<std::string> notice = QVT_TRY(recheck(target, file.planned))) {
        middle.kind = DiffOutputRecordKind::Stale;
        middle.stale = true;
        middle.message = *notice;
    } else {
        const std::string bytes =
            raw ? QVT_TRY(render_raw_entry(target.repository.get(), target.comparison, target.options, file.planned,
                                           target.render))
                : QVT_TRY(render_entry(target.repository.get(), target.comparison, target.options, file.planned,
                                       target.render));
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
    for (const ProducerTarget& target : targets) {
        for (const ProducerEntry& file : target.entries) {
            if (log.should_stop()) {
                // Nobody reads any more; the log still ends, so no later reader waits for ever.
                log.feed(log::Close{});
                return {};
            }
            auto made = file_records(target, file, with_file_entries, raw);
            std::vector<std::vector<std::uint8_t>> payloads;
            if (made) {
                for (const protocol::DiffOutputRecord& record : *made) {
                    auto bytes = encoded(record);
                    if (!bytes) {
                        made = std::unexpected(std::move(bytes).error());
                        break;
                    }
                    payloads.push_back(std::move(*bytes));
                }
            }
            if (!made) {
                log.feed(log::Close{log::Failure{made.error().message(), 1}});
                return std::unexpected(std::move(made).error());
            }
            for (auto& payload : payloads) {
                log.feed(log::Append{std::move(payload)});
            }
        }
    }
    log.feed(log::Seal{});
    return {};
}

}  // namespace qvt::diff
