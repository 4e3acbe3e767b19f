// Workspace-operation coalescing: the trailer block rules that make a marker, and the grouping of
// entries by marker or by likeness.

#include "commit_log/coalesce.hpp"
#include "group_model.hpp"

#include <gtest/gtest.h>

namespace qvt::commit_log {
namespace {

// Checks how a commit message is read as marked, unmarked or invalid, and how a flat list of
// entries from several repositories is put into groups. The first test calls marker_identity on
// single messages; the others pass entries to assemble_commit_log_groups, whose flag turns
// coalescing on or off, and compare the kinds of the groups. A valid shared marker joins entries,
// a broken one leaves each entry as an Opaque group, and unmarked entries are compared by author,
// message and times.
constexpr std::string_view marker_uuid = "01890a5d-ac96-774b-bcce-b302099a8057";
// Has the one accepted length; the cases of 63 and 65 digits are cut from it or extended.
const std::string hash64(64, 'a');

TEST(MarkerIdentity, TrailerBlocksAreReadByTheirRules) {
    using Kind = MarkerIdentity::Kind;
    // Ends without a newline, so a case can append one newline, two newlines or further trailer
    // lines and change nothing else.
    const std::string good = "subject\n\nQVT-Commit-ID: " + std::string(marker_uuid) + "\nQVT-Workspace-ID: w";
    struct Case {
        const char* what;
        std::string message;
        Kind kind;
    };
    // Once a marker key is present, even in lower case, a message that breaks the rules is Invalid
    // and not Unmarked. "QVT-Commit-IDs" is a different key, so that message stays Unmarked. In
    // the id, the third block must start with 7 (774b passes, 474b does not), and ccce in the
    // fourth block has the wrong variant. One final newline is accepted, while a second adds an
    // empty line and spoils the block.
    const Case cases[] = {
        {"no marker line", "subject\n\nbody\n", Kind::Unmarked},
        {"key continued by a letter", "subject\n\nQVT-Commit-IDs: x\nQVT-Workspace-ID: w", Kind::Unmarked},
        {"valid, no final newline", good, Kind::Marker},
        {"valid, final newline", good + "\n", Kind::Marker},
        {"two final newlines", good + "\n\n", Kind::Invalid},
        {"valid with origin hash", good + "\nQVT-Origin-URL-Hash: sha256:" + hash64 + "\n", Kind::Marker},
        {"origin hash of 63", good + "\nQVT-Origin-URL-Hash: sha256:" + hash64.substr(1), Kind::Invalid},
        {"origin hash of 65", good + "\nQVT-Origin-URL-Hash: sha256:" + hash64 + "a", Kind::Invalid},
        {"origin hash upper case", good + "\nQVT-Origin-URL-Hash: sha256:" + std::string(64, 'A'), Kind::Invalid},
        {"a fourth line", good + "\nQVT-Origin-URL-Hash: sha256:" + hash64 + "\n\n", Kind::Invalid},
        {"a fourth trailer", good + "\nQVT-Origin-URL-Hash: sha256:" + hash64 + "\nX: y", Kind::Invalid},
        {"lower-case key", "s\n\nqvt-commit-id: " + std::string(marker_uuid) + "\nQVT-Workspace-ID: w", Kind::Invalid},
        {"marker in the body too",
         "s\n\nQVT-Commit-ID: x\n\nQVT-Commit-ID: " + std::string(marker_uuid) + "\nQVT-Workspace-ID: w",
         Kind::Invalid},
        {"single line paragraph", "s\n\nQVT-Commit-ID: " + std::string(marker_uuid), Kind::Invalid},
        {"no blank line", "QVT-Commit-ID: " + std::string(marker_uuid) + "\nQVT-Workspace-ID: w", Kind::Invalid},
        {"empty workspace id",
         "s\n\nQVT-Commit-ID: " + std::string(marker_uuid) + "\nQVT-Workspace-ID: ", Kind::Invalid},
        {"upper-case hex", "s\n\nQVT-Commit-ID: 01890A5D-ac96-774b-bcce-b302099a8057\nQVT-Workspace-ID: w",
         Kind::Invalid},
        {"version 4", "s\n\nQVT-Commit-ID: 01890a5d-ac96-474b-bcce-b302099a8057\nQVT-Workspace-ID: w", Kind::Invalid},
        {"variant c", "s\n\nQVT-Commit-ID: 01890a5d-ac96-774b-ccce-b302099a8057\nQVT-Workspace-ID: w", Kind::Invalid},
        {"carriage return kept", "s\n\nQVT-Commit-ID: " + std::string(marker_uuid) + "\r\nQVT-Workspace-ID: w",
         Kind::Invalid},
    };
    for (const Case& c : cases) {
        const MarkerIdentity identity = marker_identity(c.message);
        EXPECT_EQ(identity.kind, c.kind) << c.what;
        if (c.kind == Kind::Marker) {
            EXPECT_EQ(identity.commit_id, marker_uuid) << c.what;
        }
    }
}

// The commit id is the member name plus the committer time, such as "a100", so entries of one
// member need different times to get different ids. The email stays the same even when the author
// name changes.
CommitLogEntry entry(const std::string& member, std::int64_t committed, std::int64_t authored, std::string message,
                     std::string author = "Ann") {
    CommitLogEntry e;
    e.target = {member, member, records::ArtifactSourceKind::Git};
    e.commit = member + std::to_string(committed);
    e.committer = {"C", "c@x", committed, 0};
    e.author = {std::move(author), "ann@x", authored, 0};
    e.message = std::move(message);
    return e;
}

// Keeps the order of the groups, so a single comparison checks their number, order and kinds.
std::vector<GroupIdentity::Kind> kinds(const std::vector<CommitLogGroup>& groups) {
    std::vector<GroupIdentity::Kind> out;
    for (const CommitLogGroup& group : groups) out.push_back(group.identity.kind);
    return out;
}

TEST(Coalescing, LookAlikeCommitsGroupWithinTenSeconds) {
    using K = GroupIdentity::Kind;
    // Both times are exactly 10 seconds apart, in opposite directions, and the entries still join:
    // the limit is inclusive and ignores the sign.
    EXPECT_EQ(kinds(assemble_commit_log_groups({entry("a", 100, 100, "m"), entry("b", 110, 90, "m")}, true)),
              (std::vector{K::Heuristic}));
    // Here only the committer times are too far apart, by 11 seconds, and in the next check only
    // the author times. Each of the two must keep within the limit.
    EXPECT_EQ(kinds(assemble_commit_log_groups({entry("a", 100, 100, "m"), entry("b", 111, 100, "m")}, true)),
              (std::vector{K::Single, K::Single}));
    EXPECT_EQ(kinds(assemble_commit_log_groups({entry("a", 100, 100, "m"), entry("b", 100, 111, "m")}, true)),
              (std::vector{K::Single, K::Single}));
    // Only the author name differs, the email being equal, and that is enough to keep the entries
    // apart.
    EXPECT_EQ(kinds(assemble_commit_log_groups({entry("a", 100, 100, "m"), entry("b", 100, 100, "m", "Bob")}, true)),
              (std::vector{K::Single, K::Single}));
    // The entries are one second apart and otherwise alike, but both belong to member a, and a
    // group takes one commit per repository.
    EXPECT_EQ(kinds(assemble_commit_log_groups({entry("a", 100, 100, "m"), entry("a", 99, 99, "m")}, true)),
              (std::vector{K::Single, K::Single}));
    const auto groups = assemble_commit_log_groups({entry("a", 100, 100, "m"), entry("b", 104, 100, "m")}, true);
    // The group takes the later committer time, 104, not the time of its first entry.
    EXPECT_EQ(groups.front().time, 104);
}

TEST(Coalescing, MarkersGroupAcrossRepositoriesOnly) {
    using K = GroupIdentity::Kind;
    const std::string marked = "s\n\nQVT-Commit-ID: " + std::string(marker_uuid) + "\nQVT-Workspace-ID: w\n";
    const std::string broken = "s\n\nQVT-Commit-ID: nope\nQVT-Workspace-ID: w\n";
    // The entries at 100 and 50 lie well beyond the ten-second window, so only the shared id can
    // join them. The entry at 40 has the same id, but a is already in that group, so it starts a
    // second Marker group. The last two have equal messages, authors and times, yet a broken
    // marker keeps them from being grouped by likeness.
    auto groups =
        assemble_commit_log_groups({entry("a", 100, 1, marked), entry("b", 50, 2, marked), entry("a", 40, 3, marked),
                                    entry("c", 30, 3, broken), entry("d", 30, 3, broken)},
                                   true);
    ASSERT_EQ(kinds(groups), (std::vector{K::Marker, K::Marker, K::Opaque, K::Opaque}));
    EXPECT_EQ(groups[0].entries.size(), 2U);
    EXPECT_EQ(groups[0].identity.commit_id, marker_uuid);
    EXPECT_EQ(groups[0].time, 100);
    // Without coalescing a valid marker is not kept, a broken one still shows.
    groups = assemble_commit_log_groups({entry("a", 100, 1, marked), entry("c", 30, 3, broken)}, false);
    EXPECT_EQ(kinds(groups), (std::vector{K::Single, K::Opaque}));
    // The id is cleared along with the kind, so a Single group carries no trace of the marker.
    EXPECT_TRUE(groups[0].identity.commit_id.empty());
}

}  // namespace
}  // namespace qvt::commit_log
