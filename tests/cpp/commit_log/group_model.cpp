/*
 * Places entries by a plain first-fit search. Each entry is offered to the pending groups in the
 * order they were opened; the first whose accepts() agrees takes it, otherwise it opens a group of
 * its own. Once the entries are placed, each group goes to finished_group() with an identity made
 * from its marker and size. With coalescing off the search is skipped and each entry becomes one
 * group.
 */
#include "group_model.hpp"

#include <algorithm>

namespace qvt::commit_log {

namespace {

struct PendingGroup {
    std::vector<CommitLogEntry> entries;  // never empty
    MarkerIdentity marker;

    PendingGroup(CommitLogEntry entry, MarkerIdentity identity) : marker(std::move(identity)) {
        entries.push_back(std::move(entry));
    }

    [[nodiscard]] bool accepts_repository(const CommitLogEntry& entry) const {
        return std::none_of(entries.begin(), entries.end(),
                            [&](const CommitLogEntry& e) { return e.target.id == entry.target.id; });
    }

    // An Invalid identity joins nothing, not even an equal one, so such an entry ends up alone.
    // Equal valid markers are enough at any distance in time, as no window is checked here. Other
    // entries must fit the time extents of the whole group, not just its first entry.
    [[nodiscard]] bool accepts(const CommitLogEntry& entry, const MarkerIdentity& identity) const {
        if (identity.kind == MarkerIdentity::Kind::Invalid || marker != identity || !accepts_repository(entry)) {
            return false;
        }
        if (marker.kind == MarkerIdentity::Kind::Marker) {
            return true;
        }
        TimeExtent committer = TimeExtent::of(entries.front().committer.time);
        TimeExtent author = TimeExtent::of(entries.front().author.time);
        for (const CommitLogEntry& e : entries) {
            committer = committer.with(e.committer.time);
            author = author.with(e.author.time);
        }
        return joins_by_likeness(entries.front(), committer, author, entry);
    }
};

}  // namespace

std::vector<CommitLogGroup> assemble_commit_log_groups(std::vector<CommitLogEntry> entries, bool coalesce) {
    std::vector<CommitLogGroup> out;
    if (!coalesce) {
        for (CommitLogEntry& entry : entries) {
            out.push_back(uncoalesced_group(std::move(entry)));
        }
        return out;
    }
    std::vector<PendingGroup> pending;
    for (CommitLogEntry& entry : entries) {
        MarkerIdentity marker = marker_identity(entry.message);
        auto found = std::find_if(pending.begin(), pending.end(),
                                  [&](const PendingGroup& group) { return group.accepts(entry, marker); });
        if (found != pending.end()) {
            found->entries.push_back(std::move(entry));
        } else {
            pending.emplace_back(std::move(entry), std::move(marker));
        }
    }
    out.reserve(pending.size());
    for (PendingGroup& group : pending) {
        // The size is read first because the next statement moves the entries away.
        const std::size_t count = group.entries.size();
        out.push_back(finished_group(std::move(group.entries), group_identity(std::move(group.marker), count)));
    }
    return out;
}

}  // namespace qvt::commit_log
