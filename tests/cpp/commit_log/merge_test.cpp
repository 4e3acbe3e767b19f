// The cross-repository merge against a reference model: a plain transcription of the merge
// rules (every pending group re-scanned at every step), run over random histories with time
// ties, same-second commits, shared, repeated and broken markers and look-alike unmarked commits.
// The production merge indexes its pending groups and reads through threads; its output must
// be the model's, whatever the read budget. Then the properties that hold without any model.

#include "commit_log/merge.hpp"

#include "group_model.hpp"
#include "support/cost_growth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qvt::commit_log {
namespace {

using Events = std::vector<CommitLogEvent>;

// ---- random histories -----------------------------------------------------------------------------

constexpr std::string_view valid_ids[] = {
    "01890a5d-ac96-774b-bcce-b302099a8057",
    "01890a5d-ac96-774b-8cce-b302099a8058",
    "01890a5d-ac96-774b-9cce-b302099a8059",
};

std::string hex_id(std::mt19937& random) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 40; ++i) text.push_back(digits[random() % 16]);
    return text;
}

// Two draws in six carry one of just three valid ids, so a marker turns up in several members and
// also more than once in the same member. One draw in six gives a fixed text, which makes unmarked
// commits look alike; two in six pick among a thousand texts, where a match is rare.
std::string message_for(std::mt19937& random) {
    switch (random() % 6) {
        case 0:
        case 1: {
            const std::string_view id = valid_ids[random() % std::size(valid_ids)];
            return "workspace commit\n\nQVT-Commit-ID: " + std::string(id) + "\nQVT-Workspace-ID: ws\n";
        }
        case 2: return "broken\n\nQVT-Commit-ID: not-a-uuid\nQVT-Workspace-ID: ws\n";
        case 3: return "same message\n";
        default: return "message " + std::to_string(random() % 1000) + "\n";
    }
}

struct Scenario {
    std::vector<CommitLogTarget> targets;
    std::vector<Events> streams;
};

// Builds one to five members with 0 to 39 commits each. In the ordinary mode a member has its own
// clock, which starts at the same second as the others' and never rises, so ties occur within and
// across members. With strictly_decreasing, one shared clock gives each commit a time of its own,
// and the second half of the function then spreads those times over the members.
Scenario random_scenario(std::mt19937& random, bool strictly_decreasing) {
    Scenario scenario;
    const std::size_t members = 1 + random() % 5;
    std::int64_t global_clock = 1'700'000'000;
    for (std::size_t m = 0; m < members; ++m) {
        // Ids not in cursor order, so that target order and cursor order differ.
        CommitLogTarget target{"m" + std::to_string((m * 7 + 3) % 10) + std::to_string(m), "p" + std::to_string(m),
                               records::ArtifactSourceKind::Git};
        // For m = 0 to 4 the ids are m30, m01, m72, m43 and m14: sorted by id, member 1 comes
        // first and member 2 last. The trailing index keeps the ids distinct.
        scenario.targets.push_back(target);
        Events events;
        std::int64_t clock = 1'700'000'000;
        const std::size_t commits = random() % 40;
        if (random() % 8 == 0) {
            events.push_back(degradation(target, "early trouble"));
        }
        for (std::size_t c = 0; c < commits; ++c) {
            CommitLogEntry entry;
            entry.target = target;
            entry.commit = hex_id(random);
            if (strictly_decreasing) {
                global_clock -= 1 + static_cast<std::int64_t>(random() % 5);
                entry.committer.time = global_clock;
            } else {
                // A step of zero makes a same-second commit: a quarter of the draws force it and
                // one in forty of the others hits it by chance. The largest step is 39 seconds, so
                // neighbouring commits of one member lie inside the 60-second window and only
                // longer runs leave it.
                clock -= static_cast<std::int64_t>(random() % 4 == 0 ? 0 : random() % 40);
                entry.committer.time = clock;
            }
            entry.author = {random() % 3 == 0 ? "Ann" : "Bob", "a@example.org",
                            entry.committer.time - static_cast<std::int64_t>(random() % 3), 0};
            entry.committer.name = "C";
            entry.message = message_for(random);
            events.push_back(std::move(entry));
            if (random() % 50 == 0) {
                events.push_back(degradation(target, "trouble on the way"));
            }
        }
        scenario.streams.push_back(std::move(events));
    }
    if (strictly_decreasing) {
        // Members interleave: deal the commits out again in a random order of the global clock.
        std::vector<CommitLogEntry*> all;
        for (Events& events : scenario.streams) {
            for (CommitLogEvent& event : events) {
                if (auto* entry = std::get_if<CommitLogEntry>(&event)) all.push_back(entry);
            }
        }
        // The times are pooled and shuffled rather than drawn afresh, so they stay distinct over
        // the whole scenario.
        std::vector<std::int64_t> times;
        for (CommitLogEntry* entry : all) times.push_back(entry->committer.time);
        std::shuffle(times.begin(), times.end(), random);
        // This index runs on across the members, so each pooled time is dealt out exactly once.
        std::size_t next = 0;
        for (Events& events : scenario.streams) {
            std::vector<std::int64_t> mine;
            for (CommitLogEvent& event : events) {
                if (std::holds_alternative<CommitLogEntry>(event)) mine.push_back(times[next++]);
            }
            // Sorting through reverse iterators leaves the times in falling order. A member with
            // two commits that was dealt 5 and 10 gets 10 for its first commit and 5 for its
            // second, so its history still runs from new to old.
            std::sort(mine.rbegin(), mine.rend());
            std::size_t k = 0;
            for (CommitLogEvent& event : events) {
                if (auto* entry = std::get_if<CommitLogEntry>(&event)) entry->committer.time = mine[k++];
            }
        }
    }
    return scenario;
}

// ---- the model ------------------------------------------------------------------------------------

struct ModelCursor {
    // Points into the caller's streams, which must outlive the model.
    const Events* events = nullptr;
    std::size_t next = 0;
    // The one commit read from this history but not yet placed in a group. It is empty between
    // being taken and the next receive(), and stays empty once done is set.
    std::optional<CommitLogEntry> head;
    bool done = false;
    // Lowest committer time received so far, the head included. It is a running minimum, so a
    // later commit with a higher time does not raise it.
    std::optional<std::int64_t> lowest;
    // Sequence numbers of the latest commits received here, at most 64, oldest in front.
    std::deque<std::uint64_t> recent;
};

struct ModelGroup {
    CommitLogGroup group;
    std::uint64_t id = 0;
    // Cursors that already have a commit in this group. A group takes one commit per member, so
    // seal() need not wait for these.
    std::set<std::size_t> cursors;
    // Ids of the groups that hold the preceding commit of some contributing member, and so must go
    // out before this one. Ids are not removed when their group is emitted; blocked() ignores
    // those no longer pending.
    std::set<std::uint64_t> predecessors;
    // Value of sequence_ when the group was opened. Commits received later have higher numbers,
    // which lets releases() tell how far a cursor has read since.
    std::uint64_t admitted_at = 0;
    bool sealed = false;
};

// Reads one head commit per cursor and places the heads one by one in pending groups. A group is
// sealed once no cursor can still add to it, and is emitted when its predecessors are out and no
// open group sorts ahead of it. The scans start from scratch at each step, so the rules can be
// read directly from the code at the price of speed.
class Model {
public:
    Model(const std::vector<Events>& streams, CommitLogMergeOptions options, std::vector<CommitLogMergedEvent>& out)
        : options_(options), out_(out) {
        for (const Events& events : streams) {
            ModelCursor cursor;
            cursor.events = &events;
            cursors_.push_back(std::move(cursor));
        }
        last_.assign(streams.size(), std::nullopt);
    }

    void run() {
        // Each cursor gets its first head before anything is chosen, so degradations that stand
        // ahead of the first commits go out first, in cursor order.
        for (std::size_t c = 0; c < cursors_.size(); ++c) receive(c);
        const bool limited = options_.limit.has_value();
        while (true) {
            // Sealing once per step is enough: what releases() looks at changes when a commit is
            // received or joins a group, and the emissions below do neither.
            seal();
            bool again = true;
            // Each emission can unblock the groups that had the emitted one as predecessor, so the
            // search for a pick starts again until it finds none.
            while (again) {
                again = false;
                if (limited && emitted_ >= *options_.limit) return;
                std::optional<std::size_t> pick;
                for (std::size_t i = 0; i < pending_.size(); ++i) {
                    if (!pending_[i].sealed || blocked(pending_[i])) continue;
                    if (!pick || before(pending_[i].group, pending_[*pick].group)) pick = i;
                }
                // Newest first: an open group ahead of the pick holds it back.
                if (pick && std::any_of(pending_.begin(), pending_.end(), [&](const ModelGroup& g) {
                        return !g.sealed && before(g.group, pending_[*pick].group);
                    })) {
                    pick.reset();
                }
                if (pick) {
                    emit(*pick);
                    again = true;
                }
            }
            // A commit that helps to close a group which holds back a sealed one is taken first.
            // Otherwise the newest head is next, and without coalescing it is the only choice,
            // since nothing is ever pending.
            std::optional<std::size_t> chosen = closure_cursor();
            if (!chosen) chosen = next_cursor();
            // Without a head on any cursor the histories are at their end, because a taken head is
            // replaced before the next round unless its cursor is done. What is still pending can
            // then go out.
            if (!chosen) {
                forced();
                return;
            }
            CommitLogEntry entry = std::move(*cursors_[*chosen].head);
            // Moving the entry out leaves the optional engaged, so it has to be cleared for the
            // cursor to count as having no head.
            cursors_[*chosen].head.reset();
            if (options_.coalesce) {
                admit(*chosen, std::move(entry));
                // Enough groups are pending to fill the limit, so reading stops. The check that
                // emitted_ is below the limit keeps the unsigned subtraction from wrapping. With a
                // limit of 10 and 7 groups out, the third pending group triggers this.
                if (limited && emitted_ < *options_.limit && pending_.size() >= *options_.limit - emitted_) {
                    for (std::size_t c = 0; c < cursors_.size(); ++c) {
                        // Heads already read may still complete a pending group, but open no new
                        // one. With three members in step and a limit of 10, the first member's
                        // tenth commit opens the last group, and the tenth commits of the other
                        // two, waiting as heads, join it here. Without this pass that group would
                        // go out with one entry.
                        if (cursors_[c].head && try_join(c, *cursors_[c].head)) cursors_[c].head.reset();
                    }
                    forced();
                    return;
                }
            } else {
                std::vector<CommitLogEntry> one{std::move(entry)};
                out_.push_back(assemble_commit_log_groups(std::move(one), false).front());
                ++emitted_;
                // The limit is checked before the cursor is refilled, so degradations that follow
                // the last wanted commit are not read or emitted.
                if (limited && emitted_ >= *options_.limit) return;
            }
            // Only the cursor just used is refilled, and only after its commit was placed. A group
            // opened in this round therefore counts this next commit as received after it.
            receive(*chosen);
        }
    }

private:
    // The least pair of member id and commit in the group. It does not depend on the order of the
    // entries, which makes it a stable tie-break for groups of one time.
    static std::pair<std::string, std::string> smallest(const CommitLogGroup& group) {
        std::pair<std::string, std::string> best{group.entries[0].target.id, group.entries[0].commit};
        for (const CommitLogEntry& e : group.entries) best = std::min(best, std::pair{e.target.id, e.commit});
        return best;
    }
    static bool before(const CommitLogGroup& left, const CommitLogGroup& right) {
        if (left.time != right.time) return left.time > right.time;
        return smallest(left) < smallest(right);
    }
    // Negating the time lets an ascending comparison put the newest head first. At equal times the
    // member id decides, then the commit, and the cursor index settles what is left, so two
    // different cursors never compare as equal.
    static bool head_before(const CommitLogEntry& l, std::size_t li, const CommitLogEntry& r, std::size_t ri) {
        return std::tuple(-l.committer.time, l.target.id, l.commit, li) <
               std::tuple(-r.committer.time, r.target.id, r.commit, ri);
    }
    bool is_pending(std::uint64_t id) const {
        return std::any_of(pending_.begin(), pending_.end(), [&](const ModelGroup& g) { return g.id == id; });
    }
    // The pointer goes into pending_ and is valid only until a group is added or emitted.
    ModelGroup* find(std::uint64_t id) {
        for (ModelGroup& g : pending_) {
            if (g.id == id) return &g;
        }
        return nullptr;
    }
    bool blocked(const ModelGroup& g) const {
        return std::any_of(g.predecessors.begin(), g.predecessors.end(),
                           [&](std::uint64_t p) { return is_pending(p); });
    }
    // Follows predecessors from one group to another through any number of steps. A path ends at a
    // group that has been emitted, and the seen set keeps shared ancestors from being walked
    // twice. A group is not its own predecessor: asking about the same id on both sides gives
    // false.
    bool depends_on(std::uint64_t from, std::uint64_t to) {
        std::set<std::uint64_t> seen;
        std::vector<std::uint64_t> stack{from};
        while (!stack.empty()) {
            const std::uint64_t id = stack.back();
            stack.pop_back();
            ModelGroup* g = find(id);
            if (g == nullptr || !seen.insert(id).second) continue;
            for (std::uint64_t p : g->predecessors) {
                if (p == to) return true;
                stack.push_back(p);
            }
        }
        return false;
    }
    // Tells whether a cursor that is not in the group may be given up on. It may when its history
    // has ended, when it has gone more than 60 seconds below the group's time, or when its 64
    // latest commits all came after the group was opened. For a group at time 1000 a lowest time
    // of 940 still holds it open and 939 lets it go. The count matters for histories that stay
    // within one second, where the time rule never applies.
    bool releases(std::size_t c, const ModelGroup& g) const {
        const ModelCursor& cursor = cursors_[c];
        return cursor.done || (cursor.lowest && *cursor.lowest < g.group.time - 60) ||
               (cursor.recent.size() == 64 && cursor.recent.front() > g.admitted_at);
    }
    // Seals a group when each cursor has either contributed to it or released it. With a single
    // history that is true as soon as the group exists. Sealed groups are skipped, so the flag is
    // never taken back.
    void seal() {
        for (ModelGroup& g : pending_) {
            if (g.sealed) continue;
            bool all = true;
            for (std::size_t c = 0; c < cursors_.size(); ++c) {
                if (!g.cursors.contains(c) && !releases(c, g)) all = false;
            }
            g.sealed = all;
        }
    }
    // Advances to the next commit or to the end of the history. Degradations passed on the way are
    // written out at once, ahead of groups still pending, and add nothing to emitted_ or
    // sequence_. The caller must have taken the old head, as a new one overwrites it.
    void receive(std::size_t c) {
        ModelCursor& cursor = cursors_[c];
        while (!cursor.done) {
            if (cursor.next == cursor.events->size()) {
                cursor.done = true;
                return;
            }
            const CommitLogEvent& event = (*cursor.events)[cursor.next++];
            if (const auto* d = std::get_if<CommitLogDegradation>(&event)) {
                out_.push_back(*d);
                continue;
            }
            const auto& entry = std::get<CommitLogEntry>(event);
            ++sequence_;
            cursor.lowest = cursor.lowest ? std::min(*cursor.lowest, entry.committer.time) : entry.committer.time;
            cursor.recent.push_back(sequence_);
            if (cursor.recent.size() > 64) cursor.recent.pop_front();
            cursor.head = entry;
            return;
        }
    }
    std::optional<std::size_t> next_cursor() const {
        std::optional<std::size_t> best;
        for (std::size_t c = 0; c < cursors_.size(); ++c) {
            if (!cursors_[c].head) continue;
            if (!best || head_before(*cursors_[c].head, c, *cursors_[*best].head, *best)) best = c;
        }
        return best;
    }
    // Finds the cursor to read when an open group keeps sealed ones waiting. The candidates are
    // open groups with no pending predecessor on which a sealed group depends, directly or through
    // others, and the one that sorts first is chosen.
    std::optional<std::size_t> closure_cursor() {
        std::optional<std::size_t> target;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const ModelGroup& g = pending_[i];
            if (g.sealed || blocked(g)) continue;
            const bool needed = std::any_of(pending_.begin(), pending_.end(),
                                            [&](const ModelGroup& s) { return s.sealed && depends_on(s.id, g.id); });
            if (needed && (!target || before(g.group, pending_[*target].group))) target = i;
        }
        if (!target) return std::nullopt;
        const ModelGroup& g = pending_[*target];
        std::optional<std::size_t> best;
        for (std::size_t c = 0; c < cursors_.size(); ++c) {
            // Reading a cursor that has contributed or released the group would not help to seal
            // it. Some cursor is left after this filter: an open group has one that neither joined
            // nor released it, and as that cursor is not done it has a head.
            if (!cursors_[c].head || g.cursors.contains(c) || releases(c, g)) continue;
            if (!best || head_before(*cursors_[c].head, c, *cursors_[*best].head, *best)) best = c;
        }
        return best;
    }
    // Puts the commit into the first open group that may take it, in the order the groups were
    // opened, and returns false with the groups unchanged if there is none.
    bool try_join(std::size_t c, CommitLogEntry& entry) {
        std::optional<std::uint64_t> previous = last_[c];
        if (previous && !is_pending(*previous)) previous.reset();
        for (ModelGroup& g : pending_) {
            if (g.sealed) continue;
            // Joining a group that the member's previous commit waits for would close a cycle, and
            // neither group could ever go out. If a member's first commit is in group 1 and its
            // second in group 2, group 2 has group 1 as predecessor, so the third commit cannot
            // join group 1.
            if (previous && depends_on(*previous, g.id)) continue;
            std::int64_t low = entry.committer.time;
            std::int64_t high = low;
            for (const CommitLogEntry& e : g.group.entries) {
                low = std::min(low, e.committer.time);
                high = std::max(high, e.committer.time);
            }
            // The window covers the spread of the whole group with the new commit, and applies to
            // marked commits too. Times 1000 and 940 are 60 apart and may share a group; 1000 and
            // 939 may not.
            if (high - low > 60) continue;
            // The test works on a copy, since the group has to stay as it was if the commit is
            // refused. The commit belongs when group and commit assembled together still give one
            // group. This also refuses a second commit of one member, so a group never becomes its
            // own predecessor.
            std::vector<CommitLogEntry> all = g.group.entries;
            all.push_back(entry);
            std::vector<CommitLogGroup> assembled = assemble_commit_log_groups(std::move(all), true);
            if (assembled.size() != 1) continue;
            // Taking over the assembled group also renews its time and identity, which the added
            // entry may have changed.
            g.group = std::move(assembled.front());
            g.cursors.insert(c);
            if (previous) g.predecessors.insert(*previous);
            last_[c] = g.id;
            return true;
        }
        return false;
    }
    void admit(std::size_t c, CommitLogEntry entry) {
        if (try_join(c, entry)) return;
        ModelGroup g;
        g.id = next_id_++;
        g.group = assemble_commit_log_groups({entry}, true).front();
        g.cursors = {c};
        // The member's last group may have been emitted meanwhile; then there is nothing left to
        // wait for.
        if (last_[c] && is_pending(*last_[c])) g.predecessors = {*last_[c]};
        // This is the latest number given to any cursor, so the heads already waiting elsewhere
        // count as received before the group and do not add to the 64 that release it.
        g.admitted_at = sequence_;
        pending_.push_back(std::move(g));
        last_[c] = pending_.back().id;
    }
    void emit(std::size_t index) {
        out_.push_back(std::move(pending_[index].group));
        // Erasing keeps the other groups in the order they were opened, which try_join() relies on
        // for its first match. Indexes and pointers into pending_ are stale afterwards.
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
        ++emitted_;
    }
    // Emits pending groups whether or not they are sealed, still holding each back until its
    // predecessors are out, and stops at the limit.
    void forced() {
        while (!pending_.empty()) {
            if (options_.limit && emitted_ >= *options_.limit) return;
            std::optional<std::size_t> pick;
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                if (blocked(pending_[i])) continue;
                if (!pick || before(pending_[i].group, pending_[*pick].group)) pick = i;
            }
            // Predecessors form no cycle, so among pending groups at least one is not blocked. A
            // failed assertion returns from this function, which also keeps the empty pick from
            // being used.
            ASSERT_TRUE(pick.has_value());
            emit(*pick);
        }
    }

    CommitLogMergeOptions options_;
    std::vector<CommitLogMergedEvent>& out_;
    std::vector<ModelCursor> cursors_;
    // For each cursor, the id of the group that took its latest commit. The id stays after that
    // group is emitted, so users check is_pending() first.
    std::vector<std::optional<std::uint64_t>> last_;
    std::vector<ModelGroup> pending_;
    // One counter for all cursors, so that recent and admitted_at can be compared directly.
    std::uint64_t sequence_ = 0;
    std::uint64_t next_id_ = 0;
    std::uint64_t emitted_ = 0;
};

// ---- running both -----------------------------------------------------------------------------------

std::vector<HistorySource> sources_of(const Scenario& scenario) {
    std::vector<HistorySource> sources;
    for (std::size_t m = 0; m < scenario.streams.size(); ++m) {
        // Each source owns a copy of its events, and each opening starts a new position at zero.
        // The position is shared, so copies of one stream advance together.
        auto events = std::make_shared<Events>(scenario.streams[m]);
        sources.push_back(HistorySource{scenario.targets[m], [events]() -> EventStream {
                                            auto next = std::make_shared<std::size_t>(0);
                                            return [events, next]() -> std::optional<CommitLogEvent> {
                                                if (*next == events->size()) return std::nullopt;
                                                return (*events)[(*next)++];
                                            };
                                        }});
    }
    return sources;
}

std::vector<CommitLogMergedEvent> run_merge(const Scenario& scenario, const CommitLogMergeOptions& options) {
    std::vector<CommitLogMergedEvent> out;
    // The callback appends without a lock, so it relies on being called by one thread at a time.
    auto result = merge_histories(sources_of(scenario), options,
                                  [&](CommitLogMergedEvent event) { out.push_back(std::move(event)); });
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return out;
}

std::vector<CommitLogMergedEvent> run_model(const Scenario& scenario, const CommitLogMergeOptions& options) {
    std::vector<CommitLogMergedEvent> out;
    Model(scenario.streams, options, out).run();
    return out;
}

// Gives one line per event with commits cut to six digits. It makes differences readable but
// leaves out messages, names and most times, so equal descriptions do not prove equal events.
std::string describe(const std::vector<CommitLogMergedEvent>& events) {
    std::string text;
    for (const CommitLogMergedEvent& event : events) {
        if (const auto* d = std::get_if<CommitLogDegradation>(&event)) {
            text += "degraded " + d->target.id + "\n";
            continue;
        }
        const auto& group = std::get<CommitLogGroup>(event);
        text += std::to_string(group.time) + " kind " + std::to_string(static_cast<int>(group.identity.kind)) + ":";
        for (const CommitLogEntry& e : group.entries) text += " " + e.target.id + "/" + e.commit.substr(0, 6);
        text += "\n";
    }
    return text;
}

// Each member's commits, in the order the output shows them.
std::map<std::string, std::vector<std::string>> per_member(const std::vector<CommitLogMergedEvent>& events) {
    std::map<std::string, std::vector<std::string>> seen;
    for (const CommitLogMergedEvent& event : events) {
        if (const auto* group = std::get_if<CommitLogGroup>(&event)) {
            for (const CommitLogEntry& e : group->entries) seen[e.target.id].push_back(e.commit);
        }
    }
    return seen;
}

std::map<std::string, std::vector<std::string>> per_member(const Scenario& scenario) {
    std::map<std::string, std::vector<std::string>> expected;
    for (const Events& events : scenario.streams) {
        for (const CommitLogEvent& event : events) {
            if (const auto* e = std::get_if<CommitLogEntry>(&event)) expected[e->target.id].push_back(e->commit);
        }
    }
    return expected;
}

// The seed is fixed, so a round number named in a failure stands for the same history in the next
// run.
TEST(HistoryMergeReference, RandomHistoriesMatchTheModelWithEveryBudgetAndLimit) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Scenario scenario = random_scenario(random, false);
        CommitLogMergeOptions options;
        options.coalesce = random() % 4 != 0;
        if (random() % 3 == 0) options.limit = 1 + random() % 20;
        // Fifty permits are more than the five members a scenario can have; the single permit
        // further down is the other extreme.
        options.read_permits = 50;
        const auto expected = run_model(scenario, options);
        const auto merged = run_merge(scenario, options);
        // The short descriptions are compared first because their difference is easy to read; the
        // next check then covers the complete events.
        ASSERT_EQ(describe(merged), describe(expected));
        ASSERT_EQ(merged, expected);
        options.read_permits = 1;
        // Two runs with the same options must agree with the model and so with each other, which
        // would show output that depends on thread timing.
        ASSERT_EQ(run_merge(scenario, options), expected);
        ASSERT_EQ(run_merge(scenario, options), expected);
        // A limit cuts the output short, so completeness can be expected only without one.
        if (!options.limit) {
            EXPECT_EQ(per_member(merged), per_member(scenario));
        }
    }
}

TEST(HistoryMergeReference, EveryMembersCommitsComeOutCompleteAndInTheirOwnOrder) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const Scenario scenario = random_scenario(random, false);
        CommitLogMergeOptions options;
        options.coalesce = true;
        const auto merged = run_merge(scenario, options);
        ASSERT_EQ(per_member(merged), per_member(scenario)) << describe(merged);
        for (const CommitLogMergedEvent& event : merged) {
            if (const auto* group = std::get_if<CommitLogGroup>(&event)) {
                std::set<std::string> members;
                for (const CommitLogEntry& e : group->entries) {
                    EXPECT_TRUE(members.insert(e.target.id).second) << "a group holds two commits of one member";
                }
            }
        }
    }
}

// A plain sort is a valid expectation only because the times are distinct. If one member had
// commits f and a in the same second, in that order, the sort would put a first, while a merge has
// to keep the member's own order.
TEST(HistoryMergeReference, WithoutCoalescingDistinctTimesComeOutAsAPlainSort) {
    std::mt19937 random(99);
    for (int round = 0; round < 100; ++round) {
        const Scenario scenario = random_scenario(random, true);
        CommitLogMergeOptions options;
        options.coalesce = false;
        std::vector<std::tuple<std::int64_t, std::string, std::string>> expected;
        for (const Events& events : scenario.streams) {
            for (const CommitLogEvent& event : events) {
                if (const auto* e = std::get_if<CommitLogEntry>(&event)) {
                    expected.emplace_back(-e->committer.time, e->target.id, e->commit);
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::tuple<std::int64_t, std::string, std::string>> got;
        for (const CommitLogMergedEvent& event : run_merge(scenario, options)) {
            if (const auto* group = std::get_if<CommitLogGroup>(&event)) {
                ASSERT_EQ(group->entries.size(), 1U);
                const CommitLogEntry& e = group->entries.front();
                got.emplace_back(-e.committer.time, e.target.id, e.commit);
            }
        }
        ASSERT_EQ(got, expected);
    }
}

// ---- chosen cases ----------------------------------------------------------------------------------

CommitLogEntry commit_of(const std::string& member, const std::string& commit, std::int64_t time,
                         const std::string& message) {
    CommitLogEntry entry;
    entry.target = {member, member, records::ArtifactSourceKind::Git};
    entry.commit = commit;
    entry.committer.time = time;
    entry.author = {"Ann", "ann@example.org", time, 0};
    entry.message = message;
    return entry;
}

std::string marked(std::string_view id) {
    return "together\n\nQVT-Commit-ID: " + std::string(id) + "\nQVT-Workspace-ID: ws\n";
}

Scenario two_members(Events a, Events b) {
    Scenario scenario;
    scenario.targets = {{"a", "a", records::ArtifactSourceKind::Git}, {"b", "b", records::ArtifactSourceKind::Git}};
    scenario.streams = {std::move(a), std::move(b)};
    return scenario;
}

TEST(HistoryMerge, OneMarkerInTwoMembersIsOneGroupWithinTheWindowAndTwoBeyondIt) {
    struct Case {
        std::int64_t apart;
        std::size_t groups;
    };
    // With b's commit at 940 the spread is exactly 60 and the marker still joins the two; at 939
    // it is 61 and each commit is a group. The newest commit gives the first group its time of
    // 1000 in all three cases.
    for (const Case& c : {Case{30, 1}, Case{60, 1}, Case{61, 2}}) {
        const Scenario scenario = two_members({commit_of("a", "a1", 1000, marked(valid_ids[0]))},
                                              {commit_of("b", "b1", 1000 - c.apart, marked(valid_ids[0]))});
        const auto merged = run_merge(scenario, {});
        ASSERT_EQ(merged.size(), c.groups) << c.apart;
        const auto& first = std::get<CommitLogGroup>(merged.front());
        EXPECT_EQ(first.identity.kind, GroupIdentity::Kind::Marker);
        EXPECT_EQ(first.time, 1000);
    }
}

TEST(HistoryMerge, AnOpenGroupAheadHoldsBackTheSealedGroupsBehindIt) {
    // When b is exhausted, c's groups can no longer grow, while r's newest group still waits for
    // c's last commit: the sealed groups must not overtake it.
    Scenario scenario;
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> histories = {
        {"r", {9, 2}}, {"a", {8, 5, 1}}, {"b", {7, 4, 1}}, {"c", {6, 3, 1}}};
    for (const auto& [id, times] : histories) {
        scenario.targets.push_back({id, id, records::ArtifactSourceKind::Git});
        Events events;
        // The message is the member's own id, so commits of different members are not alike, and
        // those of one member never share a group. The 11 commits therefore give 11 groups.
        for (const std::int64_t time : times) events.push_back(commit_of(id, id + std::to_string(time), time, id));
        scenario.streams.push_back(std::move(events));
    }
    std::vector<std::int64_t> times;
    for (const CommitLogMergedEvent& event : run_merge(scenario, {}))
        times.push_back(std::get<CommitLogGroup>(event).time);
    EXPECT_EQ(times, (std::vector<std::int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 1, 1}));
}

TEST(HistoryMerge, ALimitOfOneEmitsOneGroupAndEndsEveryReader) {
    Events many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(commit_of("a", "c" + std::to_string(i), 100000 - i, "m" + std::to_string(i)));
    }
    CommitLogMergeOptions options;
    options.limit = 1;
    const auto merged = run_merge(two_members(many, many), options);
    // The streams hold no degradations, so the number of events is the number of groups.
    ASSERT_EQ(merged.size(), 1U);
}

// The message "first" goes out while the heads are filled. Then b1 at 900 beats a1 at 500, and
// refilling b brings "late" and the end of that history before a1 is emitted. That makes four
// events under a limit of 2, since only the groups count.
TEST(HistoryMerge, DegradationsGoOutWhenReadAndDoNotCountTowardsTheLimit) {
    const Scenario scenario = two_members(
        {degradation({"a", "a", records::ArtifactSourceKind::Git}, "first"), commit_of("a", "a1", 500, "x\n")},
        {commit_of("b", "b1", 900, "y\n"), degradation({"b", "b", records::ArtifactSourceKind::Git}, "late")});
    CommitLogMergeOptions options;
    options.limit = 2;
    options.coalesce = false;
    const auto merged = run_merge(scenario, options);
    ASSERT_EQ(merged.size(), 4U) << describe(merged);
    EXPECT_EQ(std::get<CommitLogDegradation>(merged[0]).message, "first");
    EXPECT_EQ(std::get<CommitLogGroup>(merged[1]).entries[0].commit, "b1");
    EXPECT_EQ(std::get<CommitLogDegradation>(merged[2]).message, "late");
    EXPECT_EQ(std::get<CommitLogGroup>(merged[3]).entries[0].commit, "a1");
}

TEST(HistoryMerge, NoSourcesEmitNothing) {
    std::vector<CommitLogMergedEvent> out;
    ASSERT_TRUE(merge_histories({}, {}, [&](CommitLogMergedEvent event) { out.push_back(std::move(event)); }));
    EXPECT_TRUE(out.empty());
}

// Streams that count how many of them are still held and how many events each gave.
struct CountedStreams {
    // Atomic because streams may be opened and dropped on reader threads while the test looks on
    // from its own.
    std::atomic<int> alive{0};
    std::vector<std::shared_ptr<std::atomic<int>>> reads;

    // `members` sources of 5,000 commits each; `failing` throws at its fourth read.
    std::vector<HistorySource> sources(int members, std::optional<int> failing) {
        std::vector<HistorySource> made;
        for (int m = 0; m < members; ++m) {
            // The counter is shared with the reads list, so a test can look at it after the stream
            // is gone.
            auto count = std::make_shared<std::atomic<int>>(0);
            reads.push_back(count);
            made.push_back(HistorySource{
                {"m" + std::to_string(m), "p", records::ArtifactSourceKind::Git},
                [this, m, count, failing]() -> EventStream {
                    // The deleter runs when the last copy of the stream is destroyed, so alive
                    // counts opened streams and not their copies. It uses this object, which must
                    // therefore outlive the streams.
                    auto token = std::shared_ptr<int>(new int(0), [this](int* p) {
                        --alive;
                        delete p;
                    });
                    ++alive;
                    return [m, count, token, failing]() -> std::optional<CommitLogEvent> {
                        // An empty failing equals no member number, so then no stream throws.
                        // Otherwise three reads succeed and the fourth throws.
                        if (failing == m && *count == 3) throw std::runtime_error("reader broke");
                        if (*count == 5000) return std::nullopt;
                        // Counting before building the commit makes the commits run from "1" to
                        // "5000" and the times from 99999 down to 95000. Members at the same count
                        // have the same time and message, so their commits can join.
                        ++*count;
                        return commit_of("m" + std::to_string(m), std::to_string(count->load()),
                                         100000 - count->load(), "m" + std::to_string(count->load()));
                    };
                }});
        }
        return made;
    }
};

TEST(HistoryMerge, AReaderThatFailsIsAnInternalErrorAfterEveryStreamEnded) {
    // One member is read on the merge's own thread, several each on a thread of its own.
    for (const int members : {1, 4}) {
        SCOPED_TRACE(std::to_string(members) + " members");
        CountedStreams streams;
        CommitLogMergeOptions options;
        options.limit = 100;
        // Dividing by two picks member 0 of one and member 2 of four. The failing stream gives
        // three commits, far short of the hundred groups asked for, so the failure comes before
        // the limit.
        auto result = merge_histories(streams.sources(members, members / 2), options, [](CommitLogMergedEvent) {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), model::ErrorCode::InternalError);
        EXPECT_EQ(result.error().message(), "a history reader failed: reader broke");
        EXPECT_EQ(streams.alive.load(), 0);
    }
}

TEST(HistoryMerge, ALimitedMergeEndsItsStreamsBeforeItReturnsWithoutReadingThemThrough) {
    for (const int members : {1, 3}) {
        SCOPED_TRACE(std::to_string(members) + " members");
        CountedStreams streams;
        CommitLogMergeOptions options;
        options.limit = 10;
        // The members' commits at one time with one message are one group each.
        std::vector<std::size_t> groups;
        ASSERT_TRUE(merge_histories(streams.sources(members, std::nullopt), options, [&](CommitLogMergedEvent event) {
            groups.push_back(std::get<CommitLogGroup>(event).entries.size());
        }));
        // Each of the ten groups must be complete, the last one included, although reading may
        // stop once it has been opened.
        EXPECT_EQ(groups, std::vector<std::size_t>(10, static_cast<std::size_t>(members)));
        EXPECT_EQ(streams.alive.load(), 0);
        for (const auto& reads : streams.reads) EXPECT_LT(reads->load(), 5000);
    }
}

TEST(HistoryMerge, ALoneHistoryIsReadToItsEndInItsOwnOrder) {
    CountedStreams streams;
    std::vector<std::string> commits;
    ASSERT_TRUE(merge_histories(streams.sources(1, std::nullopt), {}, [&](CommitLogMergedEvent event) {
        for (const CommitLogEntry& entry : std::get<CommitLogGroup>(event).entries) commits.push_back(entry.commit);
    }));
    ASSERT_EQ(commits.size(), 5000U);
    for (std::size_t i = 0; i < commits.size(); ++i) ASSERT_EQ(commits[i], std::to_string(i + 1));
    EXPECT_EQ(streams.alive.load(), 0);
}

TEST(HistoryMerge, SameSecondHistoriesOfManyMembersStayLinear) {
    // 20 members of 2,000 commits in one second: every group waits for 64 entries of every
    // other member; a merge that re-scanned its pending groups per entry would take minutes.
    Scenario scenario;
    for (int m = 0; m < 20; ++m) {
        const std::string id = "m" + std::to_string(100 + m);
        scenario.targets.push_back({id, id, records::ArtifactSourceKind::Git});
        Events events;
        // Messages are distinct and no two commits join. With one time throughout, the time rule
        // never releases a group, which leaves the count of 64 or the end of a history. The commit
        // numbers have equal length, so their text order is their numeric order.
        for (int c = 0; c < 2000; ++c)
            events.push_back(commit_of(id, std::to_string(100000 + c), 5000, id + std::to_string(c)));
        scenario.streams.push_back(std::move(events));
    }
    CommitLogMergeOptions options;
    const auto merged = run_merge(scenario, options);
    ASSERT_EQ(merged.size(), 40000U);
    EXPECT_EQ(per_member(merged), per_member(scenario));
}

TEST(HistoryMerge, ManyHistoriesAreReadByNoMoreThreadsThanTheReadBudget) {
    // A thread per member would start ten thousand threads for a workspace of ten thousand.
    constexpr int members = 300;
    std::mutex mutex;
    std::set<std::thread::id> readers;
    std::vector<HistorySource> sources;
    for (int m = 0; m < members; ++m) {
        const std::string id = "m" + std::to_string(1000 + m);
        sources.push_back(HistorySource{{id, id, records::ArtifactSourceKind::Git}, [&, id, m]() -> EventStream {
                                            auto left = std::make_shared<int>(3);
                                            return [&, id, m, left]() -> std::optional<CommitLogEvent> {
                                                {
                                                    // Several readers may record themselves at once, so
                                                    // the set needs the lock. The end of a history is
                                                    // recorded too, as this comes before the check for
                                                    // what is left.
                                                    std::lock_guard held(mutex);
                                                    readers.insert(std::this_thread::get_id());
                                                }
                                                if (*left == 0) return std::nullopt;
                                                --*left;
                                                // Member 0 has times 100002 to 100000 and member 1
                                                // has 99992 to 99990, so times fall within each
                                                // history and no two histories overlap.
                                                return commit_of(id, id + std::to_string(*left), 100000 - m * 10 + *left,
                                                                 id + " " + std::to_string(*left));
                                            };
                                        }});
    }
    CommitLogMergeOptions options;
    options.read_permits = 4;
    std::size_t entries = 0;
    ASSERT_TRUE(merge_histories(std::move(sources), options, [&](CommitLogMergedEvent event) {
        entries += std::get<CommitLogGroup>(event).entries.size();
    }));
    EXPECT_EQ(entries, static_cast<std::size_t>(members) * 3);
    EXPECT_LE(readers.size(), 4U);
    // With several members, reading is left to other threads and never done on the one that called
    // the merge.
    EXPECT_FALSE(readers.contains(std::this_thread::get_id()));
}

TEST(HistoryMerge, OneCommitSharedByManyMembersIsOneGroupAtACostLinearInTheMembers) {
    // A workspace's members made from one template share their first commit: one group whose
    // entries come one per member. Choosing the next head, joining the group and keying it must
    // not look at every member, or every entry, again for each entry: four times the members cost
    // about three times the processor time, where a rescan per entry costs sixteen.
    const auto scenario_of = [](std::size_t members) {
        Scenario scenario;
        for (std::size_t m = 0; m < members; ++m) {
            const std::string id = "mem_" + std::to_string(100000 + m);
            scenario.targets.push_back({id, id, records::ArtifactSourceKind::Git});
            scenario.streams.push_back({commit_of(id, "c" + std::to_string(m), 5000, "template")});
        }
        return scenario;
    };
    // The result is checked once at the base size, so that the cost below is measured on a merge
    // known to give the right group.
    const Scenario scenario = scenario_of(1000);
    const auto merged = run_merge(scenario, CommitLogMergeOptions{});
    ASSERT_EQ(merged.size(), 1U);
    EXPECT_EQ(std::get<CommitLogGroup>(merged.front()).entries.size(), 1000U);
    EXPECT_EQ(per_member(merged), per_member(scenario));
    const double growth = test::cost_growth(
        [&](std::size_t members) {
            // The histories are built inside the measured call, so that work, linear in the
            // members, is part of the cost.
            const Scenario many = scenario_of(members);
            EXPECT_EQ(run_merge(many, CommitLogMergeOptions{}).size(), 1U);
        },
        1000, 4);
    // The bound lies between the growth of about three expected of a linear merge and the sixteen
    // of a rescan, which leaves room for noisy timing.
    EXPECT_LT(growth, 6.0) << "merging four times the members of one shared commit grew the cost " << growth << " times";
}

}  // namespace
}  // namespace qvt::commit_log
