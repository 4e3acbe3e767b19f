#pragma once

// Fills one `diff.output` log: for every planned file a begin record, its rendered bytes (or a
// notice when the file no longer differs as planned) and an end record, then the seal. The log
// always ends: sealed, closed as failed when a file cannot be checked or rendered, or closed
// when its readers asked the producer to stop.

#include <utility>
#include <vector>

#include "diff/log_service.hpp"
#include "diff/render.hpp"
#include "protocol/messages_diff.hpp"

namespace qvt::diff {

struct ProducerEntry {
    git::GitDiffEntry planned;
    protocol::DiffFileEntry entry;
};

struct ProducerTarget {
    explicit ProducerTarget(DiffRepository opened) : repository(std::move(opened)) {}

    DiffRepository repository;
    git::GitDiffInputs options;
    RenderOptions render;
    std::vector<ProducerEntry> entries;
    git::GitResolvedComparison comparison;
    protocol::DiffRepoScope scope;
    // Each entry's bytes, printed in the same pass that counted its lines for the manifest
    // (`print_manifest`): they are the planned diff itself, so they are written as they are. Without
    // them the files are diffed again and each one printed or noted as changed since the plan.
    std::optional<std::vector<std::string>> printed;
};

[[nodiscard]] protocol::DiffOutputRecord boundary_record(protocol::DiffOutputRecordKind kind,
                                                         const protocol::DiffRepoScope& scope,
                                                         const std::string& file_id,
                                                         const std::optional<protocol::DiffFileEntry>& entry);

// `raw`: raw lines instead of patches.
[[nodiscard]] model::Result<void> run_producer(const DiffLog& log, std::vector<ProducerTarget> targets,
                                               bool with_file_entries, bool raw);

}  // namespace qvt::diff
