/*
 * Merges the commit streams of several repositories into one newest-first output and gathers
 * related commits into groups. Each reader channel feeds a cursor holding one head; the merger
 * takes a head, puts it into an open group or a new one, and refills the cursor. A group is sealed
 * once no cursor can add to it, and leaves when the groups before it in its cursors' histories
 * have left and no open group sorts ahead of it. When a limit is covered by pending groups, or
 * input runs out, the rest is emitted without waiting for seals.
 */
#include "commit_log/merge.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "commit_log/coalesce.hpp"

namespace qvt::commit_log {

namespace {

using model::ErrorCode;

// Stands for "none" wherever a cursor index is expected; no real index can reach it.
constexpr std::size_t no_cursor = std::numeric_limits<std::size_t>::max();

std::unexpected<model::ModelError> invariant(std::string message) {
    return model::fail(ErrorCode::InternalError, std::move(message));
}

// The reading position in one history. `head` is received but not yet in a group; it is empty
// while being processed and once the history has ended.
struct Cursor {
    ReaderChannel* channel = nullptr;
    std::optional<CommitLogEntry> head;
    bool done = false;
    // The smallest committer time received so far, which need not be that of the head: after times
    // 50 and 70 it is still 50.
    std::optional<std::int64_t> lowest_time;
    // Arrival numbers of the latest entries of this cursor, at most group_read_ahead of them,
    // oldest in front.
    std::deque<std::uint64_t> recent;
};

// A group is also a node in a graph whose edges keep every history's own order: if a cursor's
// entry went into group 3 and its next one into group 5, then 3 is a predecessor of 5 and must be
// emitted first.
struct Group {
    std::uint64_t id = 0;
    std::vector<CommitLogEntry> entries;
    MarkerIdentity marker;  // the one all entries share
    TimeExtent committer;
    TimeExtent author;
    std::vector<std::size_t> cursors;  // ascending
    // Ids rather than pointers, since a predecessor may be emitted and freed while it is still
    // listed here.
    std::vector<std::uint64_t> predecessors;
    std::vector<std::uint64_t> successors;
    // How many predecessors are still to be emitted; the group can go out only at 0.
    std::size_t pending_predecessors = 0;
    // The value of sequence_ when the group was made. Entries received later have larger numbers,
    // which is how the read-ahead window is measured.
    std::uint64_t admitted_at = 0;
    bool sealed = false;
    // The cursor this open group waits for; the cursors before `scan_from` no longer hold it open.
    std::size_t blocker = no_cursor;
    std::size_t scan_from = 0;
    // The number of the last graph walk that visited this group, so that a new walk needs no
    // clearing of old marks.
    std::uint64_t mark = 0;
    // Raised each time the group is filed with a cursor; queue items carrying an older number are
    // stale and ignored.
    std::uint64_t wait_version = 0;
    // The key under which the group waits for entries to join it; empty once it can take none.
    std::string join_key;
    // The targets of its entries, and the entry of the smallest (target id, commit id), kept as
    // entries come so that a join looks at neither every entry nor every target again.
    std::unordered_set<std::string> targets;
    std::size_t smallest = 0;

    [[nodiscard]] bool has_cursor(std::size_t cursor) const {
        return std::binary_search(cursors.begin(), cursors.end(), cursor);
    }
    [[nodiscard]] bool has_target(const std::string& target) const { return targets.contains(target); }

    void add(CommitLogEntry entry) {
        targets.insert(entry.target.id);
        // For the first entry `smallest` is already 0. Later the index is taken before the push,
        // so it names the slot the new entry is about to fill.
        if (!entries.empty()) {
            const CommitLogEntry& least = entries[smallest];
            if (entry.target.id < least.target.id ||
                (entry.target.id == least.target.id && entry.commit < least.commit)) {
                smallest = entries.size();
            }
        }
        entries.push_back(std::move(entry));
    }
};

// The output order of groups: newest first, then the smallest (target id, commit id) of the
// group, then the group made first.
struct OrderKey {
    std::int64_t time = 0;
    std::string target;
    std::string commit;
    std::uint64_t id = 0;

    friend bool operator<(const OrderKey& left, const OrderKey& right) {
        if (left.time != right.time) return left.time > right.time;
        if (left.target != right.target) return left.target < right.target;
        if (left.commit != right.commit) return left.commit < right.commit;
        return left.id < right.id;
    }
};

// The key is computed from fields that change as entries join. A group held in a set must
// therefore be erased before such a change and inserted again after it, or the set could no longer
// find it.
OrderKey order_key(const Group& group) {
    OrderKey key;
    key.time = group.committer.high;
    key.id = group.id;
    const CommitLogEntry& smallest = group.entries[group.smallest];
    key.target = smallest.target.id;
    key.commit = smallest.commit;
    return key;
}

// Head order: newest first, then the smaller target id, the smaller commit id, the lower cursor.
bool head_before(const CommitLogEntry& left, std::size_t left_index, const CommitLogEntry& right,
                 std::size_t right_index) {
    // Must give the same order as HeadKey below, because heads are chosen through either one.
    if (left.committer.time != right.committer.time) return left.committer.time > right.committer.time;
    if (left.target.id != right.target.id) return left.target.id < right.target.id;
    if (left.commit != right.commit) return left.commit < right.commit;
    return left_index < right_index;
}

// A cursor's head in head order, so that the next head is found without looking at every cursor.
struct HeadKey {
    std::int64_t time = 0;
    std::string target;
    std::string commit;
    std::size_t index = 0;

    static HeadKey of(const CommitLogEntry& head, std::size_t index) {
        return {head.committer.time, head.target.id, head.commit, index};
    }
    friend bool operator<(const HeadKey& left, const HeadKey& right) {
        if (left.time != right.time) return left.time > right.time;
        if (left.target != right.target) return left.target < right.target;
        if (left.commit != right.commit) return left.commit < right.commit;
        return left.index < right.index;
    }
};

// The key of the groups an entry could join: commits with one marker, or unmarked commits with
// one message and author. Empty for a commit with a broken marker, which always stands alone.
std::string join_key(const CommitLogEntry& entry, const MarkerIdentity& marker) {
    // The first letter keeps marked and unmarked keys apart, so that a message can never match a
    // marker id.
    switch (marker.kind) {
        case MarkerIdentity::Kind::Marker: return "M" + marker.commit_id;
        case MarkerIdentity::Kind::Invalid: return {};
        case MarkerIdentity::Kind::Unmarked: break;
    }
    std::string key = "U";
    key.reserve(entry.message.size() + entry.author.name.size() + entry.author.email.size() + 24);
    // The lengths keep neighbouring fields from running together: message `ab` with name `c` gives
    // `U2:ab1:c`, and `a` with `bc` gives `U1:a2:bc`. The email comes last and needs no length.
    key.append(std::to_string(entry.message.size())).append(":").append(entry.message);
    key.append(std::to_string(entry.author.name.size())).append(":").append(entry.author.name);
    key.append(entry.author.email);
    return key;
}

// One filing of a group with a cursor. `key` is the group's admission number in one queue and its
// time threshold in the other.
struct Wait {
    std::int64_t key = 0;
    std::uint64_t id = 0;
    std::uint64_t version = 0;
};
// A priority_queue keeps on top the item that orders last, so comparing with `>` brings the
// smallest key up.
struct EarliestFirst {
    bool operator()(const Wait& l, const Wait& r) const { return l.key > r.key; }
};
struct LatestFirst {
    bool operator()(const Wait& l, const Wait& r) const { return l.key < r.key; }
};
// The open groups that one cursor holds open.
struct Waits {
    // The smallest admission number is passed first as the read-ahead window moves on, and the
    // largest threshold first as times fall. The matching group is thus on top, and a scan can
    // stop at the first one that does not qualify.
    std::priority_queue<Wait, std::vector<Wait>, EarliestFirst> by_admission;
    std::priority_queue<Wait, std::vector<Wait>, LatestFirst> by_threshold;
};

class Merger {
public:
    // Options and sink are kept as references and must outlive the merger, as must the channels.
    Merger(std::vector<ReaderChannel*> channels, const CommitLogMergeOptions& options, const MergedEventSink& sink)
        : options_(options), sink_(sink) {
        cursors_.resize(channels.size());
        for (std::size_t index = 0; index < channels.size(); ++index) {
            cursors_[index].channel = channels[index];
        }
        last_group_.assign(channels.size(), std::nullopt);
        waiting_.resize(channels.size());
    }

    model::Result<void> run() {
        // Every cursor needs its first head before any choice is made; otherwise a newer commit in
        // a cursor not yet read would come out too late.
        for (std::size_t index = 0; index < cursors_.size(); ++index) {
            receive_head(index);
        }
        const bool limited = options_.limit.has_value();
        const std::uint64_t limit = options_.limit.value_or(0);
        while (true) {
            if (limited && emitted_ >= limit) {
                return {};
            }
            // A sealed group goes out only when no open group comes before it: an open group can
            // still grow, but its place in the output is already ahead of the sealed one.
            if (!ready_.empty() && (open_.empty() || *ready_.begin() < *open_.begin())) {
                const std::uint64_t id = ready_.begin()->id;
                // Successors freed here enter ready_ only if sealed; evaluate() adds the others
                // when it seals them.
                QVT_TRY(emit(id, ready_, false));
                continue;
            }
            // Prefer a cursor whose progress can unblock groups that are sealed but stuck behind
            // an open one. Failing that, take the newest head.
            std::size_t chosen = closure_progress_cursor();
            if (chosen == no_cursor) {
                chosen = next_cursor();
            }
            // No head is left, so nothing can join any more and whatever is pending may go.
            if (chosen == no_cursor) {
                return emit_forced(limited, limit);
            }
            Cursor& cursor = cursors_[chosen];
            if (!cursor.head) {
                return invariant("the selected cursor has an entry");
            }
            // The key is rebuilt from the head, so it has to be erased before the entry is moved
            // away.
            heads_.erase(HeadKey::of(*cursor.head, chosen));
            CommitLogEntry entry = std::move(*cursor.head);
            cursor.head.reset();
            if (options_.coalesce) {
                admit(chosen, std::move(entry));
                // Enough groups exist to fill the limit, so reading stops: with a limit of 100 and
                // 90 emitted, the tenth pending group ends it. Heads already received may still
                // join those groups first.
                if (limited && emitted_ < limit && pending_count_ >= limit - emitted_) {
                    absorb_seen_siblings();
                    return emit_forced(limited, limit);
                }
            } else {
                // Without coalescing every entry is its own group, and taking heads in order is
                // already the whole merge.
                sink_(uncoalesced_group(std::move(entry)));
                ++emitted_;
                if (limited && emitted_ >= limit) {
                    return {};
                }
            }
            // The refill comes after the admission, so that the next entry has a higher number
            // than the admitted_at of a group just made.
            receive_head(chosen);
        }
    }

private:
    // Null for a group that has been emitted. Callers take that as "no longer matters", since its
    // order is already settled.
    Group* group(std::uint64_t id) { return id < groups_.size() ? groups_[id].get() : nullptr; }

    // ---- cursors ------------------------------------------------------------------------------------

    void receive_head(std::size_t index) {
        Cursor& cursor = cursors_[index];
        if (cursor.done) {
            return;
        }
        while (true) {
            std::optional<CommitLogEvent> event = cursor.channel->receive();
            if (!event) {
                cursor.done = true;
                cursor_changed(index);
                return;
            }
            // Degradations pass straight to the sink, unordered and without counting towards the
            // limit, and the loop goes on to find an entry or the end.
            if (auto* degradation = std::get_if<CommitLogDegradation>(&*event)) {
                sink_(std::move(*degradation));
                continue;
            }
            CommitLogEntry entry = std::get<CommitLogEntry>(std::move(*event));
            // The counter stops at its maximum instead of wrapping to 0, which would make new
            // entries look older than old groups.
            if (sequence_ != std::numeric_limits<std::uint64_t>::max()) {
                ++sequence_;
            }
            const std::int64_t time = entry.committer.time;
            cursor.lowest_time = cursor.lowest_time ? std::min(*cursor.lowest_time, time) : time;
            cursor.recent.push_back(sequence_);
            // Full at group_read_ahead entries; the front is then the oldest arrival within the
            // window.
            if (cursor.recent.size() > group_read_ahead) {
                cursor.recent.pop_front();
            }
            heads_.insert(HeadKey::of(entry, index));
            cursor.head = std::move(entry);
            cursor_changed(index);
            return;
        }
    }

    std::size_t next_cursor() const { return heads_.empty() ? no_cursor : heads_.begin()->index; }

    // ---- sealing ------------------------------------------------------------------------------------

    // Whether the cursor can no longer add to the group. Once true it stays true: a cursor's
    // lowest time only falls, its window only moves on, and a group's time only rises.
    bool releases(std::size_t index, const Group& group) const {
        // Three ways to be done with a group: the history has ended, it has reached a time too old
        // for the group, or it has delivered a full read-ahead window since the group was made.
        // cursor_changed() repeats the last two tests on its queues, so the comparisons must stay
        // alike.
        const Cursor& cursor = cursors_[index];
        if (cursor.done) return true;
        if (cursor.lowest_time && *cursor.lowest_time < threshold_of(group)) return true;
        return cursor.recent.size() == group_read_ahead && cursor.recent.front() > group.admitted_at;
    }

    // The newest committer time less the window, held at the smallest value where subtracting
    // would overflow. With a window of 60 and a newest time of 1000 it is 940, and a cursor that
    // has shown 939 releases the group.
    static std::int64_t threshold_of(const Group& group) {
        const std::int64_t min = std::numeric_limits<std::int64_t>::min();
        const std::int64_t newest = group.committer.high;
        return newest < min + group_window_seconds ? min : newest - group_window_seconds;
    }

    // Finds the first cursor that still holds the group open and files the group with it, keyed by
    // what would release it (the group's admission for the read-ahead window, its threshold for
    // the time window), so that a cursor's progress looks only at the groups it now releases.
    void evaluate(Group& group) {
        // Cursors before scan_from are members or have released the group for good, so the scan
        // resumes there and passes each cursor once in the group's life.
        for (std::size_t index = group.scan_from; index < cursors_.size(); ++index) {
            if (group.has_cursor(index) || releases(index, group)) {
                continue;
            }
            group.scan_from = index;
            group.blocker = index;
            // An entry that joined may have raised the threshold while the group was already filed
            // here. The new number makes the earlier filing void.
            ++group.wait_version;
            Waits& waits = waiting_[index];
            waits.by_admission.push(Wait{static_cast<std::int64_t>(group.admitted_at), group.id, group.wait_version});
            waits.by_threshold.push(Wait{threshold_of(group), group.id, group.wait_version});
            return;
        }
        group.scan_from = cursors_.size();
        group.blocker = no_cursor;
        // From here on no entry is added, so the order key is final. The group moves from open_ to
        // sealed_pending_, and to ready_ as well if it waits for no predecessor.
        group.sealed = true;
        forget_join(group);
        open_.erase(order_key(group));
        sealed_pending_.insert(group.id);
        if (group.pending_predecessors == 0) {
            ready_.insert(order_key(group));
        }
    }

    void release(std::size_t index, const Wait& wait) {
        Group* waiting = group(wait.id);
        // Each filing sits in two queues, and the one that fires second finds the group emitted,
        // sealed, or filed under another cursor or version. Only the current filing may advance
        // the scan.
        if (waiting == nullptr || waiting->sealed || waiting->blocker != index ||
            waiting->wait_version != wait.version) {
            return;
        }
        waiting->blocker = no_cursor;
        evaluate(*waiting);
    }

    void cursor_changed(std::size_t index) {
        Waits& waits = waiting_[index];
        const Cursor& cursor = cursors_[index];
        std::vector<Wait> released;
        if (cursor.done) {
            // A group still waiting has its filing in both queues, because popping either one
            // releases it. Draining this queue therefore reaches them all, and the other can
            // simply be dropped.
            while (!waits.by_admission.empty()) {
                released.push_back(waits.by_admission.top());
                waits.by_admission.pop();
            }
            waits.by_threshold = {};
        } else {
            if (cursor.recent.size() == group_read_ahead) {
                const auto oldest = static_cast<std::int64_t>(cursor.recent.front());
                while (!waits.by_admission.empty() && waits.by_admission.top().key < oldest) {
                    released.push_back(waits.by_admission.top());
                    waits.by_admission.pop();
                }
            }
            if (cursor.lowest_time) {
                // Example: with the lowest time at 930, thresholds 950 and 940 are released and
                // 930 stays, since the comparison is strict.
                while (!waits.by_threshold.empty() && *cursor.lowest_time < waits.by_threshold.top().key) {
                    released.push_back(waits.by_threshold.top());
                    waits.by_threshold.pop();
                }
            }
        }
        for (const Wait& wait : released) {
            release(index, wait);
        }
    }

    // ---- groups -------------------------------------------------------------------------------------

    bool depends_on(std::uint64_t from, std::uint64_t to) {
        // Searches backwards from `from` for a chain of predecessors leading to `to`. Emitted
        // groups end a branch: their own predecessors were emitted before them, so no pending
        // group lies beyond.
        const std::uint64_t mark = ++mark_counter_;
        std::vector<std::uint64_t> stack{from};
        while (!stack.empty()) {
            Group* current = group(stack.back());
            stack.pop_back();
            if (current == nullptr || current->mark == mark) continue;
            current->mark = mark;
            for (const std::uint64_t predecessor : current->predecessors) {
                if (predecessor == to) return true;
                stack.push_back(predecessor);
            }
        }
        return false;
    }

    void add_predecessor(Group& to, std::optional<std::uint64_t> previous) {
        // No edge is needed for a cursor's first entry, for a group to itself, or from a group
        // already emitted.
        if (!previous || *previous == to.id) return;
        Group* before = group(*previous);
        if (before == nullptr) return;
        // Two cursors can arrive from the same previous group; the pair still gets one edge and
        // one count.
        if (std::find(to.predecessors.begin(), to.predecessors.end(), *previous) != to.predecessors.end()) return;
        to.predecessors.push_back(*previous);
        before->successors.push_back(to.id);
        ++to.pending_predecessors;
    }

    // A group that can take no more entries leaves the join index, so that the index holds the
    // open groups only and does not grow with the history.
    void forget_join(Group& group) {
        // Emptying the key makes a second call harmless: a sealed group comes through here again
        // when it is emitted.
        if (group.join_key.empty()) return;
        const auto found = join_index_.find(group.join_key);
        if (found != join_index_.end()) {
            std::erase(found->second, group.id);
            if (found->second.empty()) join_index_.erase(found);
        }
        group.join_key.clear();
        group.join_key.shrink_to_fit();
    }

    // Adds the entry to the first open group that will take it, oldest group first. The entry is
    // moved from only on success, so after `false` the caller still owns it intact.
    bool try_join(std::size_t index, CommitLogEntry& entry, const std::string& key) {
        if (key.empty()) return false;
        const auto found = join_index_.find(key);
        if (found == join_index_.end()) return false;
        std::vector<std::uint64_t>& ids = found->second;
        std::erase_if(ids, [&](std::uint64_t id) {
            const Group* candidate = group(id);
            return candidate == nullptr || candidate->sealed;
        });
        std::optional<std::uint64_t> previous = last_group_[index];
        // An emitted group puts no further order on this cursor's next entry.
        if (previous && group(*previous) == nullptr) previous.reset();
        for (const std::uint64_t id : ids) {
            Group& candidate = *group(id);
            // Joining would put this cursor's previous group before the candidate. If the previous
            // group already waits for the candidate, each would wait for the other and neither
            // could be emitted.
            if (previous && depends_on(*previous, id)) continue;
            // Tests the extent as it would be with the new entry, so the whole group stays within
            // the window and not just neighbouring pairs.
            if (candidate.committer.with(entry.committer.time).spread() > group_window_seconds) continue;
            // A group holds at most one commit of each target.
            if (candidate.has_target(entry.target.id)) continue;
            // Groups with a marker are settled by the shared key; unmarked ones must also look
            // alike in the judgement of joins_by_likeness.
            if (candidate.marker.kind == MarkerIdentity::Kind::Unmarked &&
                !joins_by_likeness(candidate.entries.front(), candidate.committer, candidate.author, entry)) {
                continue;
            }
            // Taken out under its old key, since the new entry can change both the time and the
            // smallest entry.
            open_.erase(order_key(candidate));
            candidate.committer = candidate.committer.with(entry.committer.time);
            candidate.author = candidate.author.with(entry.author.time);
            candidate.add(std::move(entry));
            // Inserted in place, because has_cursor() relies on a sorted list.
            candidate.cursors.insert(std::upper_bound(candidate.cursors.begin(), candidate.cursors.end(), index),
                                     index);
            open_.insert(order_key(candidate));
            add_predecessor(candidate, previous);
            last_group_[index] = id;
            // This may seal the group and remove its id from `ids`, or the whole index entry with
            // it, so neither `ids` nor `found` may be used afterwards.
            evaluate(candidate);
            return true;
        }
        return false;
    }

    void admit(std::size_t index, CommitLogEntry entry) {
        // The marker and key are read while the entry is whole; it is moved into the group further
        // down.
        MarkerIdentity marker = marker_identity(entry.message);
        const std::string key = join_key(entry, marker);
        if (try_join(index, entry, key)) {
            return;
        }
        auto created = std::make_unique<Group>();
        Group& fresh = *created;
        // The id is the slot the group is about to get in groups_. Slots are emptied but never
        // removed, so ids stay valid and are not reused.
        fresh.id = groups_.size();
        fresh.marker = std::move(marker);
        fresh.committer = TimeExtent::of(entry.committer.time);
        fresh.author = TimeExtent::of(entry.author.time);
        fresh.cursors.push_back(index);
        fresh.admitted_at = sequence_;
        fresh.add(std::move(entry));
        groups_.push_back(std::move(created));
        open_.insert(order_key(fresh));
        ++pending_count_;
        std::optional<std::uint64_t> previous = last_group_[index];
        add_predecessor(fresh, previous);
        if (!key.empty()) {
            join_index_[key].push_back(fresh.id);
            // Set before evaluate(), which may seal the group at once and needs the key to take it
            // out of the index again.
            fresh.join_key = key;
        }
        last_group_[index] = fresh.id;
        evaluate(fresh);
    }

    // Gives heads already received a chance to complete pending groups before a limited output
    // ends. It makes no new groups and reads nothing further, so the number of pending groups does
    // not change.
    void absorb_seen_siblings() {
        for (std::size_t index = 0; index < cursors_.size(); ++index) {
            Cursor& cursor = cursors_[index];
            if (!cursor.head) continue;
            const std::string key = join_key(*cursor.head, marker_identity(cursor.head->message));
            // Copied beforehand, because a successful join moves the head's strings away.
            HeadKey head = HeadKey::of(*cursor.head, index);
            if (try_join(index, *cursor.head, key)) {
                heads_.erase(head);
                cursor.head.reset();
            }
        }
    }

    // Starting from all sealed groups, walks back to the open groups that hold them up and wait
    // for no predecessor themselves, and takes the first of these in output order. The result is
    // the newest head among the cursors that could still add to that group, since reading those is
    // what gets it sealed.
    std::size_t closure_progress_cursor() {
        if (sealed_pending_.empty()) {
            return no_cursor;
        }
        const std::uint64_t mark = ++mark_counter_;
        std::vector<std::uint64_t> stack(sealed_pending_.begin(), sealed_pending_.end());
        std::optional<OrderKey> best;
        while (!stack.empty()) {
            Group* current = group(stack.back());
            stack.pop_back();
            if (current == nullptr || current->mark == mark) continue;
            current->mark = mark;
            for (const std::uint64_t predecessor : current->predecessors) {
                Group* before = group(predecessor);
                if (before == nullptr) continue;
                if (!before->sealed && before->pending_predecessors == 0) {
                    OrderKey key = order_key(*before);
                    if (!best || key < *best) best = std::move(key);
                }
                if (before->mark != mark) stack.push_back(predecessor);
            }
        }
        if (!best) {
            return no_cursor;
        }
        const Group& target = *group(best->id);
        std::size_t chosen = no_cursor;
        for (std::size_t index = 0; index < cursors_.size(); ++index) {
            const Cursor& cursor = cursors_[index];
            if (!cursor.head || target.has_cursor(index) || releases(index, target)) continue;
            if (chosen == no_cursor || head_before(*cursor.head, index, *cursors_[chosen].head, chosen)) {
                chosen = index;
            }
        }
        return chosen;
    }

    // ---- emission -----------------------------------------------------------------------------------

    // `unblocked` takes the successors that this emission frees: only sealed ones, unless forced.
    model::Result<void> emit(std::uint64_t id, std::set<OrderKey>& unblocked, bool forced) {
        // Empties the slot first, so lookups of this id give null from now on; the group itself
        // lives until the function returns.
        std::unique_ptr<Group> taken = std::move(groups_[id]);
        if (!taken || taken->entries.empty()) {
            return invariant("a group always contains an entry");
        }
        forget_join(*taken);
        // Both erasures rebuild the key from the entries, so they come before the entries are
        // handed over.
        unblocked.erase(order_key(*taken));
        if (!taken->sealed) open_.erase(order_key(*taken));
        sealed_pending_.erase(id);
        --pending_count_;
        for (const std::uint64_t successor : taken->successors) {
            Group* after = group(successor);
            if (after == nullptr || after->pending_predecessors == 0) continue;
            if (--after->pending_predecessors == 0 && (forced || after->sealed)) {
                unblocked.insert(order_key(*after));
            }
        }
        // The entry count is read here, before the next call moves the entries away.
        GroupIdentity identity = group_identity(std::move(taken->marker), taken->entries.size());
        ++emitted_;
        sink_(finished_group(std::move(taken->entries), std::move(identity)));
        return {};
    }

    // Emits pending groups in output order whether sealed or not, still with predecessors first.
    // It is used when nothing more will be read.
    model::Result<void> emit_forced(bool limited, std::uint64_t limit) {
        std::set<OrderKey> unblocked;
        for (const auto& pending : groups_) {
            if (pending && pending->pending_predecessors == 0) {
                unblocked.insert(order_key(*pending));
            }
        }
        while (pending_count_ > 0) {
            if (limited && emitted_ >= limit) {
                return {};
            }
            // Cannot happen while try_join() refuses joins that would close a cycle: some pending
            // group then always has no pending predecessor.
            if (unblocked.empty()) {
                return invariant("the acyclic predecessor graph has an unblocked group");
            }
            const std::uint64_t id = unblocked.begin()->id;
            QVT_TRY(emit(id, unblocked, true));
        }
        return {};
    }

    const CommitLogMergeOptions& options_;
    const MergedEventSink& sink_;
    std::vector<Cursor> cursors_;
    std::set<HeadKey> heads_;  // the cursors that hold a head
    std::vector<std::unique_ptr<Group>> groups_;  // by id; empty once emitted
    // The number of filled slots in groups_.
    std::size_t pending_count_ = 0;
    // For each cursor, the group its latest admitted entry went into; the source of the
    // predecessor edges.
    std::vector<std::optional<std::uint64_t>> last_group_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> join_index_;
    std::vector<Waits> waiting_;
    // The sealed groups that wait for no predecessor, in output order.
    std::set<OrderKey> ready_;
    std::set<OrderKey> open_;  // the pending groups not yet sealed
    // Every sealed group not yet emitted, including those in ready_.
    std::set<std::uint64_t> sealed_pending_;
    // Counts the entries received over all cursors together.
    std::uint64_t sequence_ = 0;
    std::uint64_t emitted_ = 0;
    std::uint64_t mark_counter_ = 0;
};

}  // namespace

// An unset limit means no limit. An explicit limit of 0 or less asks for that, and a range operand
// or a time bound does so when no limit is given; otherwise the default applies.
CommitLogMergeOptions CommitLogMergeOptions::from_request(const protocol::LogRequest& request, bool has_range_operand) {
    CommitLogMergeOptions options;
    if (!request.options) {
        if (!has_range_operand) options.limit = default_entry_limit;
    } else if (request.options->limit) {
        if (*request.options->limit > 0) options.limit = static_cast<std::uint64_t>(*request.options->limit);
    } else if (!has_range_operand && !request.options->since && !request.options->until) {
        options.limit = default_entry_limit;
    }
    options.read_permits = static_cast<std::uint64_t>(protocol::concurrency_limit(request.meta.policy));
    if (options.read_permits == 0) options.read_permits = default_read_permits;
    options.coalesce = !request.options || request.options->coalesce.value_or(true);
    return options;
}

model::Result<void> merge_histories(std::vector<HistorySource> sources, const CommitLogMergeOptions& options,
                                    const MergedEventSink& sink) {
    // Taken now because the sources are moved into the readers.
    const std::size_t count = sources.size();
    ReaderSet readers;
    QVT_TRY(readers.start(std::move(sources), options.read_permits));
    std::vector<ReaderChannel*> channels;
    channels.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        channels.push_back(&readers.channel(index));
    }
    model::Result<void> result;
    {
        // The merger borrows channels owned by `readers`, so its scope ends before they are
        // stopped. A reader fault then replaces the merge's own result, even a successful one.
        Merger merger(std::move(channels), options, sink);
        result = merger.run();
    }
    if (auto fault = readers.stop()) {
        return model::fail(ErrorCode::InternalError, "a history reader failed: " + *fault);
    }
    return result;
}

model::Result<protocol::AggregateStatus> stream_request_histories(std::vector<RepositoryHistory> histories, bool strict,
                                                                  const CommitLogMergeOptions& options,
                                                                  const MergedEventSink& sink) {
    std::vector<CommitLogTarget> targets;
    targets.reserve(histories.size());
    for (RepositoryHistory& history : histories) {
        // Targets are copied out first, since the histories are given away before the collector is
        // finished.
        targets.push_back(history.target);
        history.read_to_end = !options.limit.has_value();
    }
    CommitLogAggregateCollector collector(targets, strict);
    std::optional<model::ModelError> broken;
    const MergedEventSink observed = [&](CommitLogMergedEvent event) {
        auto seen = std::holds_alternative<CommitLogGroup>(event)
                        ? collector.observe_group(std::get<CommitLogGroup>(event))
                        : collector.observe_degradation(std::get<CommitLogDegradation>(event));
        // Only the collector's first error is kept. Events keep flowing to the sink, and the error
        // is returned once the merge is over, unless the merge itself failed.
        if (!seen && !broken) {
            broken = std::move(seen).error();
        }
        sink(std::move(event));
    };
    QVT_TRY(merge_histories(history_sources(std::move(histories)), options, observed));
    if (broken) {
        return std::unexpected(std::move(*broken));
    }
    return collector.finish();
}

}  // namespace qvt::commit_log
