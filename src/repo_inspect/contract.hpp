/*
 * Gives inspection code its shared value types and the abstract interfaces that produce them. The
 * RepositoryInfo returned by inspect_layout is the input of observe_work and inventory_history;
 * those two answer with an Observation, so a failed look arrives as reasons rather than as an
 * error. ObjectReader instead reports failures as a ReadError through std::expected. Alternatives
 * are modelled as a struct around a std::variant called value, and defaulted ordering follows
 * declaration order, so moving alternatives or fields can change how values sort.
 */
#pragma once

// The repository contract: what an inspected repository looks like as values (object ids,
// repository keys, protected history roots, observations that may be unknown, layout and work
// findings) and the ports through which local clones reach the inspector, an object store and a
// cancellation signal. Plain values with their display and debug texts; no logic beyond that.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvt::repo_inspect {

// ---- object ids --------------------------------------------------------------------------

enum class ObjectFormat : std::uint8_t { Sha1 = 0, Sha256 = 1 };

// "Sha1" or "Sha256".
[[nodiscard]] std::string_view debug_text(ObjectFormat format);
// 20 or 32.
[[nodiscard]] std::size_t byte_length(ObjectFormat format);

struct ObjectIdError {
    // For a 19-byte Sha1 input, expected is 20 and actual is 19, which displays as "object id
    // length 19 does not match Sha1 (20 bytes)".
    struct Length {
        ObjectFormat format;
        std::uint64_t expected;
        std::uint64_t actual;
        friend bool operator==(const Length&, const Length&) = default;
    };
    struct InvalidHex {
        // Owned copy of the rejected text, so the error can outlive the string_view given to
        // parse_hex.
        std::string text;
        friend bool operator==(const InvalidHex&, const InvalidHex&) = default;
    };
    std::variant<Length, InvalidHex> value;

    // "object id length {} does not match {:?} ({} bytes)" or "invalid hex object id: {}".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const ObjectIdError&, const ObjectIdError&) = default;
};

// A Git object id; its bytes always have the length of its format.
class ObjectId {
public:
    // The span is only borrowed for the call; the resulting id owns its own vector.
    [[nodiscard]] static std::expected<ObjectId, ObjectIdError> from_bytes(ObjectFormat format,
                                                                           std::span<const std::uint8_t> bytes);
    [[nodiscard]] static std::expected<ObjectId, ObjectIdError> parse_hex(ObjectFormat format, std::string_view text);

    [[nodiscard]] ObjectFormat format() const { return format_; }
    // The reference points into this id, so it must not be kept longer than the id itself.
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    [[nodiscard]] std::string to_hex() const;
    // "Sha1:<hex>".
    [[nodiscard]] std::string debug() const;

    // Format first (Sha1 before Sha256), then the bytes as unsigned.
    friend std::strong_ordering operator<=>(const ObjectId&, const ObjectId&) = default;
    friend bool operator==(const ObjectId&, const ObjectId&) = default;

private:
    // Checks nothing itself. It is private so that outside code has to go through from_bytes or
    // parse_hex, which can refuse a wrong length; a new factory must check before calling it.
    ObjectId(ObjectFormat format, std::vector<std::uint8_t> bytes) : format_(format), bytes_(std::move(bytes)) {}
    // Must stay declared before bytes_: the defaulted comparison goes in declaration order, and
    // swapping the two would sort by content before format.
    ObjectFormat format_;
    std::vector<std::uint8_t> bytes_;
};

// ---- repositories and protected roots ----------------------------------------------------

struct RepoKey {
    struct Root {
        friend auto operator<=>(const Root&, const Root&) = default;
    };
    struct Member {
        std::string id;
        friend auto operator<=>(const Member&, const Member&) = default;
    };
    // A variant compares its alternative's index before its content, so Root being listed first is
    // what sorts it ahead of the members.
    std::variant<Root, Member> value;

    [[nodiscard]] static RepoKey root() { return {Root{}}; }
    // member("@root") displays like root() but is not equal to it, so compare keys, not their
    // display texts.
    [[nodiscard]] static RepoKey member(std::string id) { return {Member{std::move(id)}}; }
    // "@root" or the member identifier.
    [[nodiscard]] std::string display() const;
    // "Root" or `Member { id: "..." }`.
    [[nodiscard]] std::string debug() const;
    // Root first, then members by the bytes of their identifiers.
    friend auto operator<=>(const RepoKey&, const RepoKey&) = default;
};

// Says where a protected id was found. Equality needs the same alternative and the same fields:
// Stash with index 0 never equals a Reflog with index 0, even if both lead to one object.
struct RootSource {
    struct Ref {
        std::string name;
        friend auto operator<=>(const Ref&, const Ref&) = default;
    };
    struct Head {
        friend auto operator<=>(const Head&, const Head&) = default;
    };
    struct Reflog {
        std::string reference;
        std::uint64_t index = 0;
        friend auto operator<=>(const Reflog&, const Reflog&) = default;
    };
    struct Stash {
        std::uint64_t index = 0;
        friend auto operator<=>(const Stash&, const Stash&) = default;
    };
    struct AnnotatedTag {
        std::string name;
        friend auto operator<=>(const AnnotatedTag&, const AnnotatedTag&) = default;
    };
    struct CoordinationRecord {
        std::string record;
        std::string object;
        friend auto operator<=>(const CoordinationRecord&, const CoordinationRecord&) = default;
    };
    struct Other {
        std::string detail;
        friend auto operator<=>(const Other&, const Other&) = default;
    };
    std::variant<Ref, Head, Reflog, Stash, AnnotatedTag, CoordinationRecord, Other> value;

    [[nodiscard]] std::string debug() const;
    friend bool operator==(const RootSource&, const RootSource&) = default;
};

// Equality covers id and source together, so one object reached from a branch and from a tag gives
// two distinct roots. Code that wants unique objects has to compare the ids alone.
struct ProtectedRoot {
    ObjectId id;
    RootSource source;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const ProtectedRoot&, const ProtectedRoot&) = default;
};

// ---- undecidable points and observations -------------------------------------------------

enum class UnknownKind : std::uint8_t {
    Unreadable = 0,
    UnsupportedIndexFlag = 1,
    UnsupportedLayout = 2,
    UnsupportedEvidence = 3,
    LimitExceeded = 4,
    Unimplemented = 5,
    Cancelled = 6,
};
[[nodiscard]] std::string_view debug_text(UnknownKind kind);

// One point that could not be decided. With no path it applies to the repository as a whole, so a
// consumer cannot limit the doubt to a single file.
struct UnknownReason {
    UnknownKind kind = UnknownKind::Unreadable;
    std::optional<std::string> path;  // bytes; absent when the whole repository is concerned
    std::string detail;

    [[nodiscard]] std::string debug() const;
    friend bool operator==(const UnknownReason&, const UnknownReason&) = default;
};

// Roots and doubts stand side by side: even an observed value can carry reasons in unknown, and
// then roots may be incomplete. Check both before treating an object as unprotected.
struct ProtectedRoots {
    std::vector<ProtectedRoot> roots;
    std::vector<UnknownReason> unknown;
    friend bool operator==(const ProtectedRoots&, const ProtectedRoots&) = default;
};

// What an inspection step saw, or why it could not see it.
template <typename T>
struct Observation {
    // Access goes by position, 0 for the seen value and 1 for the reasons. T must not itself be a
    // vector of UnknownReason, because the factories could then not tell which alternative to
    // construct.
    std::variant<T, std::vector<UnknownReason>> value;

    [[nodiscard]] static Observation observed(T seen) { return {std::move(seen)}; }
    // An empty list is accepted and still counts as unknown, since is_observed looks at the
    // variant's index and not at the number of reasons.
    [[nodiscard]] static Observation unknown(std::vector<UnknownReason> reasons) { return {std::move(reasons)}; }
    [[nodiscard]] bool is_observed() const { return value.index() == 0; }
    // Null when the step could not see. Otherwise the pointer refers into this Observation and
    // ends with it or with the next assignment to it.
    [[nodiscard]] const T* seen() const { return std::get_if<0>(&value); }
    // The mutable form allows a finding to be adjusted in place, as discount_generated_marker does
    // when it erases entries.
    [[nodiscard]] T* seen() { return std::get_if<0>(&value); }
    [[nodiscard]] const std::vector<UnknownReason>* reasons() const { return std::get_if<1>(&value); }
};

// ---- objects -----------------------------------------------------------------------------

enum class ObjectKind : std::uint8_t { Commit = 0, Tree = 1, Blob = 2, Tag = 3 };

struct ObjectRecord {
    ObjectId id;
    // A commit with two parents therefore has three edges, the tree at index 0 and the parents at
    // 1 and 2.
    std::vector<ObjectId> edges;  // a commit's tree then parents; a tree's entries; a tag's target
    std::uint64_t size = 0;
    ObjectKind kind = ObjectKind::Blob;
    friend bool operator==(const ObjectRecord&, const ObjectRecord&) = default;
};

// Why an object or the set of roots could not be read. Missing, TooLarge and Corrupt name the
// object concerned; Store and Unimplemented carry only text, so context about the object has to
// come from the caller or the message.
struct ReadError {
    struct Missing {
        ObjectId id;
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    // Carries both numbers, so a caller can tell how far over the limit the object was and decide
    // whether to retry with a larger one.
    struct TooLarge {
        ObjectId id;
        std::uint64_t size;
        std::uint64_t limit;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Corrupt {
        ObjectId id;
        std::string detail;
        friend bool operator==(const Corrupt&, const Corrupt&) = default;
    };
    struct Store {
        std::string message;
        friend bool operator==(const Store&, const Store&) = default;
    };
    struct Unimplemented {
        std::string operation;
        friend bool operator==(const Unimplemented&, const Unimplemented&) = default;
    };
    std::variant<Missing, TooLarge, Corrupt, Store, Unimplemented> value;

    [[nodiscard]] std::string display() const;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// ---- work --------------------------------------------------------------------------------

enum class WorkKind : std::uint8_t {
    Staged = 0,
    Unstaged = 1,
    Untracked = 2,
    Ignored = 3,
    Conflict = 4,
    ModeChange = 5,
    LinkChange = 6,
    Renamed = 7,
    Deleted = 8,
};
[[nodiscard]] std::string_view debug_text(WorkKind kind);

// One finding about one path. Nothing makes paths unique in a list: Git can have both staged and
// unstaged changes for a file, so code looking for a path has to go through all entries.
struct WorkEntry {
    std::string path;  // bytes, relative to the work tree; the old path of a rename
    WorkKind kind = WorkKind::Staged;
    // Has three states. Testing the optional in a condition only asks whether the answer is known;
    // the answer itself needs a dereference.
    std::optional<bool> binary;
    friend bool operator==(const WorkEntry&, const WorkEntry&) = default;
};

enum class SuppressionFlag : std::uint8_t { AssumeUnchanged = 0, SkipWorktree = 1, Other = 2 };
[[nodiscard]] std::string_view debug_text(SuppressionFlag flag);

enum class WorktreeState : std::uint8_t { Matches = 0, Differs = 1, Absent = 2, Unobserved = 3 };

// An index entry whose flag makes Git skip its usual change detection, so an ordinary status would
// not reveal an edit. The worktree field records the comparison separately, and an entry can be
// listed even when it Matches.
struct SuppressedEntry {
    std::string path;
    SuppressionFlag flag = SuppressionFlag::AssumeUnchanged;
    WorktreeState worktree = WorktreeState::Matches;
    friend bool operator==(const SuppressedEntry&, const SuppressedEntry&) = default;
};

enum class NativeOperation : std::uint8_t {
    Merge = 0,
    Rebase = 1,
    CherryPick = 2,
    Revert = 3,
    Bisect = 4,
    ApplyMailbox = 5,
    Other = 6,
};

// An empty entries list does not by itself mean there is no work: suppressed paths, sparse
// absences, doubts, stashes and a running operation are reported in their own fields and need
// their own checks.
struct WorkObservation {
    std::vector<WorkEntry> entries;
    std::vector<SuppressedEntry> suppressed;
    std::vector<std::string> sparse_absent;
    std::vector<UnknownReason> unknown;
    std::uint64_t stash_count = 0;
    // Empty when no merge, rebase or similar operation was found in progress.
    std::optional<NativeOperation> native_operation;
    friend bool operator==(const WorkObservation&, const WorkObservation&) = default;
};

// ---- layout ------------------------------------------------------------------------------

struct HeadState {
    struct Branch {
        std::string name;
        ObjectId id;
        friend bool operator==(const Branch&, const Branch&) = default;
    };
    struct Detached {
        ObjectId id;
        friend bool operator==(const Detached&, const Detached&) = default;
    };
    // The branch has no commit yet, which is why this alternative is the one without an id.
    struct Unborn {
        std::string branch;
        friend bool operator==(const Unborn&, const Unborn&) = default;
    };
    // Cannot be default constructed, because Branch comes first and holds an ObjectId, which has
    // no default constructor. RepositoryInfo therefore always needs an explicit head.
    std::variant<Branch, Detached, Unborn> value;
    friend bool operator==(const HeadState&, const HeadState&) = default;
};

struct RepositoryInfo {
    std::filesystem::path root;
    // In a linked work tree this differs from common_dir: HEAD and the index belong to the one
    // work tree, while objects and branches are shared through the common directory.
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
    HeadState head;
    bool bare = false;
    ObjectFormat object_format = ObjectFormat::Sha1;
};

// A trait of the layout that lets repository state lie outside, or depend on something outside,
// the directory being inspected. Each alternative keeps the path, key or variable needed to show
// the user where it comes from.
struct LayoutHazard {
    struct GitFile {
        std::filesystem::path path;
        friend bool operator==(const GitFile&, const GitFile&) = default;
    };
    struct ExternalCommonDir {
        std::filesystem::path path;
        friend bool operator==(const ExternalCommonDir&, const ExternalCommonDir&) = default;
    };
    // Alternates let a repository borrow objects from another store, so its own object directory
    // need not be complete.
    struct Alternates {
        std::filesystem::path path;
        friend bool operator==(const Alternates&, const Alternates&) = default;
    };
    struct EscapingMetadataLink {
        std::filesystem::path path;
        std::filesystem::path target;
        friend bool operator==(const EscapingMetadataLink&, const EscapingMetadataLink&) = default;
    };
    struct EscapingConfig {
        std::string key;
        std::string value;
        friend bool operator==(const EscapingConfig&, const EscapingConfig&) = default;
    };
    struct UnresolvableConfig {
        std::string key;
        std::string detail;
        friend bool operator==(const UnresolvableConfig&, const UnresolvableConfig&) = default;
    };
    // In a partial clone some objects may be absent on purpose until they are fetched.
    struct PartialClone {
        std::string detail;
        friend bool operator==(const PartialClone&, const PartialClone&) = default;
    };
    struct EnvironmentOverride {
        std::string variable;
        friend bool operator==(const EnvironmentOverride&, const EnvironmentOverride&) = default;
    };
    std::variant<GitFile, ExternalCommonDir, Alternates, EscapingMetadataLink, EscapingConfig, UnresolvableConfig,
                 PartialClone, EnvironmentOverride>
        value;

    // `GitFile { path: "/r/.git" }`: the variant, its fields in order, values quoted and escaped.
    [[nodiscard]] std::string text() const;
    // Paths compare component by component.
    friend bool operator==(const LayoutHazard& a, const LayoutHazard& b);
};

// "[", the hazards' texts separated by ", ", "]".
[[nodiscard]] std::string hazards_text(const std::vector<LayoutHazard>& hazards);

// Unlike the other error types here it defines no equality, so callers have to inspect the held
// alternative or use message().
struct LayoutError {
    struct NotRepository {
        std::filesystem::path path;
    };
    struct UnsupportedLayout {
        std::filesystem::path path;
        // A list, so that one refusal can report several hazards together.
        std::vector<LayoutHazard> hazards;
    };
    struct Unreadable {
        std::filesystem::path path;
        std::string detail;
    };
    struct Unimplemented {
        std::string operation;
    };
    std::variant<NotRepository, UnsupportedLayout, Unreadable, Unimplemented> value;

    [[nodiscard]] std::string message() const;
};

// ---- ports -------------------------------------------------------------------------------

class RepoInspector {
public:
    virtual ~RepoInspector() = default;
    // The one inspection step with an error channel; without a RepositoryInfo the other two cannot
    // be called.
    [[nodiscard]] virtual std::expected<RepositoryInfo, LayoutError> inspect_layout(
        const std::filesystem::path& path) const = 0;
    // Failure to look must be returned as unknown reasons. An empty observed value would claim
    // that there is no work.
    [[nodiscard]] virtual Observation<WorkObservation> observe_work(const RepositoryInfo& info) const = 0;
    [[nodiscard]] virtual Observation<ProtectedRoots> inventory_history(const RepositoryInfo& info) const = 0;
};

// One reader serves one repository, one caller at a time.
class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    // Not const, unlike the inspector's methods: an implementation may change its own state while
    // reading, hence the limit to one caller at a time.
    [[nodiscard]] virtual std::expected<ProtectedRoots, ReadError> retained_roots() = 0;
    [[nodiscard]] virtual std::expected<ObjectRecord, ReadError> read_object(const ObjectId& id,
                                                                             const std::uint64_t& limit) = 0;
};

// A signal that is polled. The interface offers neither waiting nor a callback, so long work has
// to ask is_cancelled at intervals and stop by itself.
class Cancellation {
public:
    virtual ~Cancellation() = default;
    [[nodiscard]] virtual bool is_cancelled() const = 0;
};

// Stateless stand-by for callers that have no cancellation signal to pass.
class NeverCancelled final : public Cancellation {
public:
    [[nodiscard]] bool is_cancelled() const override { return false; }
};

}  // namespace qvt::repo_inspect
