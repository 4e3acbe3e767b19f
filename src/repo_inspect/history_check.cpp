/*
 * Decides whether protected roots are still reachable with everything below them, by walking the
 * object graph that an ObjectReader exposes. A Verifier walks depth first from the witness roots,
 * remembers a state for each object, and is then asked about the target roots. The connectivity
 * check uses the roots as their own witnesses, while the history check walks from another store's
 * eligible roots and looks up the targets afterwards. Memory is accounted for by estimated bytes,
 * and a limit, a cancellation or a read error ends the walk with one reason and an Unknown
 * outcome.
 */
#include "repo_inspect/history_check.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/arithmetic.hpp"

namespace qvt::repo_inspect {

namespace {

// Open means read but with edges still to follow, Complete that everything below was found,
// Incomplete that something at or below the object is missing. An object without any state was not
// reached.
enum class NodeState : std::uint8_t { Open = 0, Complete = 1, Incomplete = 2 };

std::uint64_t len(const ObjectId& id) {
    return id.bytes().size();
}

UnknownReason reason(UnknownKind kind, std::string detail) {
    return {kind, std::nullopt, std::move(detail)};
}

UnknownReason cancelled_reason() {
    return reason(UnknownKind::Cancelled, "history verification was cancelled before it completed");
}

// Keeps the kind apart for limits and unimplemented reads; everything else becomes Unreadable.
// Missing objects met during the walk do not come here, because `open` handles them first.
UnknownReason read_error_reason(const ReadError& error) {
    UnknownKind kind = UnknownKind::Unreadable;
    if (std::holds_alternative<ReadError::TooLarge>(error.value)) {
        kind = UnknownKind::LimitExceeded;
    } else if (std::holds_alternative<ReadError::Unimplemented>(error.value)) {
        kind = UnknownKind::Unimplemented;
    }
    return reason(kind, error.display());
}

// Bytes of text a source carries, for the bookkeeping estimate. Head and Stash carry none and
// count as 0.
std::uint64_t source_text_length(const RootSource& source) {
    using S = RootSource;
    if (const auto* s = std::get_if<S::Ref>(&source.value)) return s->name.size();
    if (const auto* s = std::get_if<S::AnnotatedTag>(&source.value)) return s->name.size();
    if (const auto* s = std::get_if<S::Reflog>(&source.value)) return s->reference.size();
    if (const auto* s = std::get_if<S::CoordinationRecord>(&source.value)) return s->record.size() + s->object.size();
    if (const auto* s = std::get_if<S::Other>(&source.value)) return s->detail.size();
    return 0;
}

// A stop of the walk: the one reason the check answers with.
struct Stop {
    UnknownReason reason;
};

// One object on the walk's stack, with the position of the next edge to follow. `cost` is what was
// charged for the frame and is given back when it is popped. `complete` starts true and is only
// ever cleared.
struct Frame {
    ObjectId id;
    std::vector<ObjectId> edges;
    std::optional<ObjectId> first_missing;
    std::size_t next_edge = 0;
    std::uint64_t cost = 0;
    bool complete = true;
};

// Holds the state of one walk and answers questions about it afterwards. The reader and the
// cancellation are held by reference and must outlive it. After a Stop the states are partial:
// objects may still be Open, so the callers return without asking.
class Verifier {
public:
    Verifier(ObjectReader& reader, const Cancellation& cancellation, const VerificationLimits& limits)
        : reader_(reader), cancellation_(cancellation), limits_(limits) {}

    // Walks every witness root; the targets are what the conclusion asks about.
    std::optional<Stop> run(const std::vector<ProtectedRoot>& targets, const std::vector<ProtectedRoot>& witness_roots);

    [[nodiscard]] std::optional<NodeState> state_of(const ObjectId& id) const {
        const auto found = nodes_.find(id);
        return found == nodes_.end() ? std::nullopt : std::optional<NodeState>(found->second);
    }
    [[nodiscard]] std::optional<ObjectId> first_missing_of(const ObjectId& id) const {
        const auto found = first_missing_.find(id);
        return found == first_missing_.end() ? std::nullopt : std::optional<ObjectId>(found->second);
    }
    // Index into the witness roots given to `run`, naming the walk that first read this target.
    // Only targets have one.
    [[nodiscard]] std::optional<std::size_t> attribution_of(const ObjectId& id) const {
        const auto found = attribution_.find(id);
        return found == attribution_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    }
    [[nodiscard]] std::uint64_t objects_read() const { return objects_read_; }
    [[nodiscard]] std::uint64_t peak() const { return peak_; }

private:
    struct Missing {};
    using Opened = std::variant<Frame, Missing, Stop>;

    // Adds to the estimate and stops once it goes above the limit; reaching it exactly is allowed.
    // With a limit of 1000 and 900 in use, a charge of 100 passes and 101 stops. The peak is
    // raised before the test, and the saturating sum keeps a huge charge from wrapping round to a
    // small one.
    std::optional<Stop> charge(std::uint64_t bytes) {
        used_ = base::saturating_add(used_, bytes);
        peak_ = std::max(peak_, used_);
        if (used_ > limits_.max_bookkeeping_bytes) {
            return Stop{reason(UnknownKind::LimitExceeded, "history verification bookkeeping reached " +
                                                               std::to_string(used_) + " bytes, above the " +
                                                               std::to_string(limits_.max_bookkeeping_bytes) +
                                                               " byte limit")};
        }
        return std::nullopt;
    }
    // Stops at zero, because the unsigned count would otherwise wrap and look like a huge use of
    // memory.
    void give_back(std::uint64_t bytes) { used_ = used_ > bytes ? used_ - bytes : 0; }

    Opened open(const ObjectId& id);
    std::optional<Stop> walk(Frame root_frame);

    ObjectReader& reader_;
    const Cancellation& cancellation_;
    VerificationLimits limits_;
    std::uint64_t used_ = 0;
    std::uint64_t peak_ = 0;
    std::map<ObjectId, NodeState> nodes_;
    // For an incomplete object, the first missing object found at or below it; a missing object
    // maps to itself.
    std::map<ObjectId, ObjectId> first_missing_;
    std::set<ObjectId> targets_;
    std::map<ObjectId, std::size_t> attribution_;
    std::uint64_t objects_read_ = 0;
    // Set by `run` before each walk, so that `open` can credit the targets it reads.
    std::size_t current_witness_ = 0;
};

// Reads one object that has no state yet and gives it one. Cancellation is tested here, so it
// takes effect between object reads. The state entry is charged before the read: for a 20-byte id
// that is 81 + 20 = 101 bytes, and nothing is read once the limit is passed.
Verifier::Opened Verifier::open(const ObjectId& id) {
    if (cancellation_.is_cancelled()) {
        return Stop{cancelled_reason()};
    }
    if (auto stop = charge(81 + len(id))) {
        return *stop;
    }
    auto record = reader_.read_object(id, limits_.max_object_bytes);
    if (!record) {
        if (std::holds_alternative<ReadError::Missing>(record.error().value)) {
            // A missing object is a result, not an error: it is remembered as Incomplete so that
            // later edges to it need no second read, and the walk continues.
            nodes_.insert_or_assign(id, NodeState::Incomplete);
            if (auto stop = charge(112 + 2 * len(id))) {
                return *stop;
            }
            first_missing_.insert_or_assign(id, id);
            return Missing{};
        }
        return Stop{read_error_reason(record.error())};
    }
    ++objects_read_;
    nodes_.insert_or_assign(id, NodeState::Open);
    // The first witness walk to reach a target gets the credit. Later walks find its state already
    // set and do not open it again.
    if (targets_.contains(id) && !attribution_.contains(id)) {
        if (auto stop = charge(88 + len(id))) {
            return *stop;
        }
        attribution_.emplace(id, current_witness_);
    }
    // A commit with a tree and one parent, both with 20-byte ids, costs 112 + 2 * (32 + 20) = 216
    // bytes. This part is returned when the frame is popped, whereas charges for states and
    // attributions stay.
    std::uint64_t cost = 112;
    for (const ObjectId& edge : record->edges) {
        cost = base::saturating_add(cost, 32 + len(edge));
    }
    if (auto stop = charge(cost)) {
        return *stop;
    }
    Frame frame{id, std::move(record->edges), std::nullopt, 0, cost, true};
    return frame;
}

// Depth-first walk that settles an object only after all its edges, so a state other than Open is
// final. Because states outlive a single walk, history shared by several roots is read once.
std::optional<Stop> Verifier::walk(Frame root_frame) {
    // An explicit stack: history depth must not become call depth.
    std::vector<Frame> stack;
    stack.push_back(std::move(root_frame));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next_edge < top.edges.size()) {
            // Copied, and the position moved on, before anything is opened: a later push may move
            // the frames, and the parent must resume at its following edge.
            const ObjectId edge = top.edges[top.next_edge++];
            const std::optional<NodeState> state = state_of(edge);
            // An Open object is an ancestor still on the stack, so passing over it keeps the walk
            // finite even if a reader reports a loop. A Complete one has nothing left to find.
            if (state == NodeState::Open || state == NodeState::Complete) {
                continue;
            }
            // Already known to be broken from an earlier path, so its missing object is taken over
            // without walking down again.
            if (state == NodeState::Incomplete) {
                top.complete = false;
                if (!top.first_missing) {
                    top.first_missing = first_missing_of(edge).value_or(edge);
                }
                continue;
            }
            Opened opened = open(edge);
            if (auto* stop = std::get_if<Stop>(&opened)) {
                return std::move(*stop);
            }
            Frame& current = stack.back();  // `open` does not touch the stack, but be explicit
            if (std::holds_alternative<Missing>(opened)) {
                current.complete = false;
                if (!current.first_missing) {
                    current.first_missing = edge;
                }
                continue;
            }
            // The push may reallocate the stack and invalidate `top` and `current`; the loop
            // fetches the top frame afresh.
            stack.push_back(std::move(std::get<Frame>(opened)));
            continue;
        }
        Frame done = std::move(stack.back());
        stack.pop_back();
        give_back(done.cost);
        nodes_.insert_or_assign(done.id, done.complete ? NodeState::Complete : NodeState::Incomplete);
        if (!done.complete && done.first_missing) {
            if (auto stop = charge(112 + len(done.id) + len(*done.first_missing))) {
                return stop;
            }
            first_missing_.insert_or_assign(done.id, *done.first_missing);
        }
        // Carries the finding one level up. If A points at B and B at a missing C, then B ends
        // Incomplete with C as its first missing object, and A takes over the same C when B is
        // popped. An earlier finding of the parent is kept.
        if (!done.complete && !stack.empty()) {
            Frame& parent = stack.back();
            parent.complete = false;
            if (!parent.first_missing) {
                parent.first_missing = done.first_missing;
            }
        }
    }
    return std::nullopt;
}

// Targets have to be registered before the first walk, because `open` credits a target only at the
// moment it is read. Both lists are charged up front, so an oversized request stops before any
// object is read.
std::optional<Stop> Verifier::run(const std::vector<ProtectedRoot>& targets,
                                  const std::vector<ProtectedRoot>& witness_roots) {
    for (const ProtectedRoot& target : targets) {
        if (auto stop = charge(80 + len(target.id))) {
            return stop;
        }
        targets_.insert(target.id);
    }
    for (const ProtectedRoot& witness : witness_roots) {
        if (auto stop = charge(112 + len(witness.id) + source_text_length(witness.source))) {
            return stop;
        }
    }
    for (std::size_t i = 0; i < witness_roots.size(); ++i) {
        current_witness_ = i;
        const ObjectId& id = witness_roots[i].id;
        // An earlier witness already reached this object, so its state and its attribution stand.
        if (nodes_.contains(id)) {
            continue;
        }
        Opened opened = open(id);
        if (auto* stop = std::get_if<Stop>(&opened)) {
            return std::move(*stop);
        }
        // A witness root that is itself missing proves nothing, but the remaining witnesses may
        // still reach the targets.
        if (std::holds_alternative<Missing>(opened)) {
            continue;
        }
        if (auto stop = walk(std::move(std::get<Frame>(opened)))) {
            return stop;
        }
    }
    return std::nullopt;
}

// Exactly `max_roots` is accepted; one more gives a reason.
std::optional<UnknownReason> root_limit(std::uint64_t n, std::uint64_t max_roots) {
    if (n > max_roots) {
        return reason(UnknownKind::LimitExceeded,
                      std::to_string(n) + " protected roots exceed the " + std::to_string(max_roots) + " root limit");
    }
    return std::nullopt;
}

// Gives one reason for each root of kind Other, so the answer names all of them and not just the
// first.
std::vector<UnknownReason> uninterpreted_roots(const std::vector<ProtectedRoot>& roots) {
    std::vector<UnknownReason> reasons;
    for (const ProtectedRoot& root : roots) {
        if (const auto* other = std::get_if<RootSource::Other>(&root.source.value)) {
            reasons.push_back(reason(UnknownKind::UnsupportedEvidence, "protected root " + root.id.to_hex() +
                                                                           " is evidence this verifier does not "
                                                                           "interpret: " +
                                                                           other->detail));
        }
    }
    return reasons;
}

bool is_ref_named(const RootSource& source, const std::vector<std::string_view>& names) {
    const auto* ref = std::get_if<RootSource::Ref>(&source.value);
    return ref != nullptr && std::find(names.begin(), names.end(), ref->name) != names.end();
}

}  // namespace

// Whether a root of the surviving repository may vouch for history. Tags and HEAD may, as may
// ordinary references such as "refs/heads/main"; names that Git rewrites or drops in the course of
// an operation may not. Stash, reflog, coordination and Other sources are no Ref and are refused.
bool is_eligible_witness_root(const RootSource& source) {
    using S = RootSource;
    if (std::holds_alternative<S::Head>(source.value) || std::holds_alternative<S::AnnotatedTag>(source.value)) {
        return true;
    }
    const auto* ref = std::get_if<S::Ref>(&source.value);
    if (ref == nullptr) {
        return false;
    }
    if (is_ref_named(source, {"ORIG_HEAD", "MERGE_HEAD", "FETCH_HEAD", "AUTO_MERGE", "REVERT_HEAD", "REBASE_HEAD",
                              "BISECT_HEAD", "CHERRY_PICK_HEAD"})) {
        return false;
    }
    // Must come before the last test, whose "refs/qvt/" prefix would also match these names and
    // refuse them.
    if (ref->name.starts_with("refs/qvt/local-imports/")) {
        return true;
    }
    return !(ref->name.starts_with("refs/bisect/") || ref->name.starts_with("refs/rewritten/") ||
             ref->name.starts_with("refs/qvt/"));
}

ConnectivityOutcome check_connectivity(const ProtectedRoots& roots, ObjectReader& reader,
                                       const VerificationLimits& limits, const Cancellation& cancellation) {
    using O = ConnectivityOutcome;
    if (cancellation.is_cancelled()) {
        return {O::Unknown{{cancelled_reason()}}};
    }
    // An incomplete list of roots cannot prove connectivity, so its reasons are handed on
    // unchanged before anything is read.
    if (!roots.unknown.empty()) {
        return {O::Unknown{roots.unknown}};
    }
    const std::uint64_t n = roots.roots.size();
    if (auto limit = root_limit(n, limits.max_roots)) {
        return {O::Unknown{{std::move(*limit)}}};
    }
    if (std::vector<UnknownReason> uninterpreted = uninterpreted_roots(roots.roots); !uninterpreted.empty()) {
        return {O::Unknown{std::move(uninterpreted)}};
    }
    if (n == 0) {
        return {O::Connected{0, 0, 0}};
    }
    Verifier verifier(reader, cancellation, limits);
    // The roots serve as targets and witnesses at once: each one is walked from itself, so
    // afterwards every root has a state.
    if (auto stop = verifier.run(roots.roots, roots.roots)) {
        return {O::Unknown{{std::move(stop->reason)}}};
    }
    std::vector<MissingObject> missing;
    for (const ProtectedRoot& root : roots.roots) {
        if (verifier.state_of(root.id) == NodeState::Complete) {
            continue;
        }
        // Names the first missing object below the root, or the root itself when it is the one
        // that is absent.
        missing.push_back({root, verifier.first_missing_of(root.id).value_or(root.id)});
    }
    if (!missing.empty()) {
        return {O::Disconnected{std::move(missing)}};
    }
    return {O::Connected{n, verifier.objects_read(), verifier.peak()}};
}

// Asks whether everything below each protected root also exists in the witness store, reachable
// from roots that store retains. `reflog_witnesses` lets the store's reflog and stash entries
// vouch as well; otherwise only the kinds accepted by is_eligible_witness_root do.
HistoryOutcome check_history_under(const ProtectedRoots& roots, const std::vector<Witness>& witnesses,
                                   ObjectReader& witness_reader, const VerificationLimits& limits,
                                   const Cancellation& cancellation, bool reflog_witnesses) {
    using O = HistoryOutcome;
    if (cancellation.is_cancelled()) {
        return {O::Unknown{{cancelled_reason()}}};
    }
    const std::uint64_t n = roots.roots.size();
    if (auto limit = root_limit(n, limits.max_roots)) {
        return {O::Unknown{{std::move(*limit)}}};
    }
    if (std::vector<UnknownReason> uninterpreted = uninterpreted_roots(roots.roots); !uninterpreted.empty()) {
        return {O::Unknown{std::move(uninterpreted)}};
    }
    // With nothing to protect the answer is Preserved, even if no witness was offered and without
    // touching the reader.
    if (n == 0) {
        return {O::Preserved{{}, {}, 0, 0, 0}};
    }
    // This is a definite answer, not Unknown: without a witness no root can be covered, so each
    // one is listed.
    if (witnesses.empty()) {
        std::vector<UnpreservedItem> items;
        for (const ProtectedRoot& root : roots.roots) {
            items.push_back({root, "no surviving witness repository was offered for " + root.id.to_hex(), std::nullopt});
        }
        return {O::Unpreserved{std::move(items)}};
    }
    auto retained = witness_reader.retained_roots();
    if (!retained) {
        return {O::Unknown{{read_error_reason(retained.error())}}};
    }
    std::vector<ProtectedRoot> eligible;
    for (const ProtectedRoot& root : retained->roots) {
        const bool log_entry = std::holds_alternative<RootSource::Reflog>(root.source.value) ||
                               std::holds_alternative<RootSource::Stash>(root.source.value);
        if ((reflog_witnesses && log_entry) || is_eligible_witness_root(root.source)) {
            eligible.push_back(root);
        }
    }
    const std::uint64_t m = eligible.size();
    // Both lists together share the one root limit: with a limit of 100, 60 protected and 41
    // eligible roots make 101 and are refused. The saturating sum keeps the test right for very
    // large counts.
    if (base::saturating_add(n, m) > limits.max_roots) {
        return {O::Unknown{{reason(UnknownKind::LimitExceeded, std::to_string(n) + " protected and " +
                                                                   std::to_string(m) + " witness roots exceed the " +
                                                                   std::to_string(limits.max_roots) + " root limit")}}};
    }
    Verifier verifier(witness_reader, cancellation, limits);
    // The walk starts from the witnesses, not from the targets. An object merely present in the
    // store, but not reachable from an eligible root, therefore gets no state and does not count.
    if (auto stop = verifier.run(roots.roots, eligible)) {
        return {O::Unknown{{std::move(stop->reason)}}};
    }
    std::vector<UnpreservedItem> unpreserved;
    std::vector<RootCoverage> coverage;
    // There is one reader for all witnesses, so a covered root can be tied to a repository only
    // when a single witness was offered; otherwise the key stays empty.
    const std::optional<RepoKey> single = witnesses.size() == 1 ? std::optional<RepoKey>(witnesses.front().key)
                                                                : std::nullopt;
    for (const ProtectedRoot& root : roots.roots) {
        const std::optional<NodeState> state = verifier.state_of(root.id);
        if (!state) {
            unpreserved.push_back({root, "no eligible retained witness root reaches " + root.id.to_hex(), std::nullopt});
        } else if (state == NodeState::Complete) {
            // A complete target was read during some witness walk, so it has an attribution.
            const std::size_t index = verifier.attribution_of(root.id).value_or(0);
            coverage.push_back({root, eligible[index], single});
        } else {
            // Reached, but something below it is absent from the witness store; the item carries
            // that missing object so the gap can be located.
            unpreserved.push_back({root,
                                   "the witness graph below " + root.id.to_hex() +
                                       " is incomplete; the history is not self-contained there",
                                   verifier.first_missing_of(root.id)});
        }
    }
    // One root without full cover decides the answer; the coverage found for the others is then
    // dropped.
    if (!unpreserved.empty()) {
        return {O::Unpreserved{std::move(unpreserved)}};
    }
    std::vector<RepoKey> keys;
    for (const Witness& witness : witnesses) {
        keys.push_back(witness.key);
    }
    return {O::Preserved{std::move(keys), std::move(coverage), n, verifier.objects_read(), verifier.peak()}};
}

}  // namespace qvt::repo_inspect
