// Exact observation, verified publication and the authority record.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "checked/authority.hpp"
#include "checked/observation.hpp"
#include "checked/publication.hpp"
#include "checked_fixture.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked {
namespace {

using namespace test_support;
using filesystem::FsDirectory;
using filesystem::IoError;

// Splitting drops "." segments and doubled or trailing slashes after the first component, but
// refuses a leading "." and any ".." that the cases try. The last component is judged as the leaf
// and the earlier ones as the parent, which decides the refusal text: "a/.." fails on its leaf,
// "a/../b" on its parent.
TEST(SplitRelative, CanonicalPathsSplitAndOthersAreRefused) {
    struct Case {
        const char* path;
        std::vector<std::string> parent;
        const char* leaf;
        // Null marks a path that must split; otherwise this is the exact error text.
        const char* refusal;
    };
    // In the second row, "a//b/./c/" loses the empty and "." segments and leaves a, b and c. The
    // last becomes the leaf, and the parent keeps {"a", "b"} in order.
    const Case cases[] = {
        {"a/./b/c", {"a", "b"}, "c", nullptr},
        {"a//b/./c/", {"a", "b"}, "c", nullptr},
        {"top", {}, "top", nullptr},
        {"/a", {}, "", "path is not workspace-relative"},
        {"", {}, "", "leaf name is noncanonical"},
        {".", {}, "", "leaf name is noncanonical"},
        {"a/..", {}, "", "leaf name is noncanonical"},
        {"./a", {}, "", "parent path is noncanonical"},
        {"a/../b", {}, "", "parent path is noncanonical"},
    };
    for (const Case& c : cases) {
        const auto split = split_relative(c.path);
        if (c.refusal) {
            ASSERT_FALSE(split) << c.path;
            EXPECT_EQ(split.error(), c.refusal) << c.path;
        } else {
            ASSERT_TRUE(split) << c.path;
            EXPECT_EQ(split->parent, c.parent) << c.path;
            EXPECT_EQ(split->leaf, c.leaf) << c.path;
        }
    }
}

// Gives each test its own workspace and the native filesystem service. Tests that inject faults or
// changes create their own service and use only the workspace from here.
class ObservationTest : public ::testing::Test {
protected:
    Workspace ws;
    std::shared_ptr<const filesystem::FileSystem> service = native();

    // With no argument this opens the workspace root, otherwise a directory below it. The handle
    // is moved out, so the caller owns it.
    [[nodiscard]] FsDirectory open(const std::string& relative = "") const {
        auto dir = service->open_directory(relative.empty() ? ws.root() : ws.at(relative));
        EXPECT_TRUE(dir);
        return std::move(*dir);
    }
    [[nodiscard]] LeafObservation observe(const FsDirectory& dir, const std::string& name) const {
        auto seen = observe_leaf_exact(*service, dir, name, ErrorCode::IoError, "leaf");
        // The streamed message is evaluated only when the check fails, so error() is not touched
        // on a successful result.
        EXPECT_TRUE(seen) << seen.error().message();
        // On failure the caller gets a default observation and the test goes on, already marked as
        // failed.
        return seen.value_or(LeafObservation{});
    }
};

TEST_F(ObservationTest, TraverseNeverFollowsLinksOrPassesFiles) {
    std::filesystem::create_directories(ws.at("a/b"));
    test::write_file(ws.at("a/file"), "x");
    // The link leads to the real "a", so a walk that followed it would find "link/b". Diverged in
    // the third case proves that it was not followed.
    std::filesystem::create_directory_symlink("a", ws.at("link"));
    const FsDirectory root = open();
    struct Case {
        std::vector<std::string> path;
        TraverseOutcome::Kind kind;
    };
    // An empty path reaches the starting directory itself. A component that exists but is not a
    // plain directory step, including "..", diverges, while an absent component in the middle is
    // Missing even though more of the path remains.
    const Case cases[] = {
        {{"a", "b"}, TraverseOutcome::Kind::Reached},
        {{}, TraverseOutcome::Kind::Reached},
        {{"link", "b"}, TraverseOutcome::Kind::Diverged},
        {{"a", "file"}, TraverseOutcome::Kind::Diverged},
        {{"a", ".."}, TraverseOutcome::Kind::Diverged},
        {{"a", "nothing", "b"}, TraverseOutcome::Kind::Missing},
    };
    for (const Case& c : cases) {
        const auto walked = traverse(*service, root, c.path);
        ASSERT_TRUE(walked);
        EXPECT_EQ(walked->kind, c.kind) << c.path.size();
        // A directory handle comes only with Reached, so callers must look at the kind before
        // using it.
        EXPECT_EQ(walked->directory.has_value(), c.kind == TraverseOutcome::Kind::Reached);
    }
    // A directory that cannot be opened for lack of permission is an error, not a divergence.
    auto denied = test::FaultFileSystem::create();
    // The fault is tied to the step from one directory into the next. Opening the root is a
    // different operation and still works, and "a" really exists, so the refusal can come only
    // from the injected EACCES.
    denied->fail("open_directory_at", IoError::from_os(EACCES));
    const auto refused = traverse(*denied, *denied->open_directory(ws.root()), std::vector<std::string>{"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), filesystem::IoErrorKind::PermissionDenied);
}

TEST_F(ObservationTest, LeavesAreExactOnlyWhenPlainFilesReadWhole) {
    test::write_file(ws.at("plain"), "bytes");
    test::write_file(ws.at("empty"), "");
    test::write_file(ws.at("exec"), "bytes");
    // One execute bit, here the one for others, is enough to make a file with ordinary bytes
    // invalid.
    std::filesystem::permissions(ws.at("exec"), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    // The link points at a file that would itself be exact, so the invalid result below comes from
    // the link and not from its target.
    std::filesystem::create_symlink("plain", ws.at("link"));
    std::filesystem::create_directories(ws.at("dir"));
    // A blocking open of a FIFO for reading waits for a writer, and there is none here. An
    // observation that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(ws.at("fifo").c_str(), 0600), 0);
    const FsDirectory root = open();

    const LeafObservation plain = observe(root, "plain");
    EXPECT_EQ(plain.fact, CheckedArtifactFact::exact(bytes("bytes")));
    EXPECT_TRUE(plain.identity.has_value());
    // A file without bytes is an exact observation with an identity, distinct from a missing file.
    // Mixing up the two would let an absent leaf pass for an empty one.
    const LeafObservation empty = observe(root, "empty");
    EXPECT_EQ(empty.fact, CheckedArtifactFact::exact(FsBytes{}));
    EXPECT_TRUE(empty.identity.has_value());
    EXPECT_NE(empty.fact, CheckedArtifactFact::missing());
    EXPECT_EQ(observe(root, "nothing").fact, CheckedArtifactFact::missing());
    // None of these is reported as an error: the observation succeeds, says invalid, and offers no
    // identity that a later step could rely on.
    for (const char* name : {"exec", "link", "dir", "fifo"}) {
        const LeafObservation seen = observe(root, name);
        EXPECT_EQ(seen.fact, CheckedArtifactFact::invalid()) << name;
        EXPECT_FALSE(seen.identity.has_value()) << name;
    }
}

// A service that changes the leaf at a chosen moment of the observation.
std::shared_ptr<test::ChangingFileSystem> meddler_at(std::string on, std::function<void()> change) {
    // The hook returns no error after making its change, so whatever the observation then reports
    // stems from the altered file and not from an injected failure.
    return test::ChangingFileSystem::make(std::move(on), [change = std::move(change)]() -> std::optional<IoError> {
        change();
        return std::nullopt;
    });
}

TEST_F(ObservationTest, LeavesChangedWhileObservedAreInvalid) {
    const auto path = ws.at("leaf");
    struct Case {
        const char* name;
        const char* on;
        std::function<void()> change;
    };
    // The operation names select the moment of interference. Together the rows cover a leaf that
    // vanishes before it is opened, one that vanishes after its bytes were read, one that grows,
    // and one whose name is taken over by a link.
    const Case cases[] = {
        {"removed before the open", "open_file_at", [&] { std::filesystem::remove(path); }},
        {"removed after the read", "file_len", [&] { std::filesystem::remove(path); }},
        {"appended to during the read", "read_at", [&] { std::ofstream(path, std::ios::app) << "more"; }},
        {"replaced by a link", "read_at", [&] {
             std::filesystem::remove(path);
             std::filesystem::create_symlink("elsewhere", path);
         }},
    };
    for (const Case& c : cases) {
        test::write_file(path, "content");
        auto meddler = meddler_at(c.on, c.change);
        // The directory is opened through the meddling service, and the same service is passed to
        // the observation, so that its calls trigger the hook.
        const auto dir = meddler->open_directory(ws.root());
        ASSERT_TRUE(dir);
        const auto seen = observe_leaf_exact(*meddler, *dir, "leaf", ErrorCode::IoError, "leaf");
        // Interference is a finding and not a failure: the call must succeed and report the leaf
        // as invalid.
        ASSERT_TRUE(seen) << c.name;
        EXPECT_EQ(seen->fact, CheckedArtifactFact::invalid()) << c.name;
        // The last case leaves a symbolic link behind. Removing it keeps a following write from
        // going through the link and creating "elsewhere"; for a leaf that is already gone, the
        // removal does nothing.
        std::filesystem::remove(path);
    }
}

TEST_F(ObservationTest, FailuresNameTheStepAndIdentityFailuresAreUnsupported) {
    test::write_file(ws.at("leaf"), "content");
    struct Case {
        const char* operation;
        // The number of calls that pass before the fault strikes. With metadata_at, 0 fails the
        // first read of the metadata and 1 fails the second, which is why those two messages say
        // "read" and "reread".
        std::size_t after;
        IoError error;
        ErrorCode code;
        std::string message;
    };
    const IoError eio = IoError::from_os(EIO);
    // Ordinary failures carry the code that the caller passed in. A filesystem without durable
    // identity is different: EOPNOTSUPP from legacy_file_identity becomes UnsupportedOperation
    // whatever code was asked for.
    const Case cases[] = {
        {"metadata_at", 0, eio, ErrorCode::PreservationEvidenceMismatch,
         "checked bundle: read artifact leaf metadata: " + eio.text()},
        {"read_at", 0, eio, ErrorCode::PreservationEvidenceMismatch, "checked bundle: read artifact bytes: " + eio.text()},
        {"metadata_at", 1, eio, ErrorCode::PreservationEvidenceMismatch,
         "checked bundle: reread artifact leaf metadata: " + eio.text()},
        {"file_entry_matches", 1, eio, ErrorCode::PreservationEvidenceMismatch,
         "checked bundle: rebind artifact leaf: " + eio.text()},
        {"legacy_file_identity", 0, IoError::from_os(EOPNOTSUPP), ErrorCode::UnsupportedOperation,
         "checked bundle: durable filesystem identity is unsupported: " + std::string(standard_identity_text())},
    };
    for (const Case& c : cases) {
        auto failing = test::FaultFileSystem::create();
        const auto dir = failing->open_directory(ws.root());
        // The fault is set after the directory is open, so the count covers only calls made by the
        // observation.
        failing->fail(c.operation, c.error, c.after);
        const auto seen = observe_leaf_exact(*failing, *dir, "leaf", ErrorCode::PreservationEvidenceMismatch, "bundle");
        ASSERT_FALSE(seen) << c.operation;
        EXPECT_EQ(seen.error().code(), c.code) << c.operation;
        EXPECT_EQ(seen.error().message(), c.message);
    }
    // The expected text above calls standard_identity_text() and would change along with it, so
    // the lengths are pinned separately.
    EXPECT_EQ(standard_identity_text().size(), 717u);
    EXPECT_EQ(escape_identity_text().size(), 413u);
}

TEST_F(ObservationTest, VerifiedPublicationMovesOnlyTheExpectedFile) {
    std::filesystem::create_directories(ws.at("from"));
    std::filesystem::create_directories(ws.at("to"));
    const FsDirectory from = open("from");
    const FsDirectory to = open("to");
    // Dereferences the identity without a check, so the expectation must come from an exact
    // observation. That holds because each one is taken while "src" is a plain file.
    const auto publish = [&](const LeafObservation& expected, const FsBytes& content) {
        return publish_verified_filesystem_leaf_no_replace(from, "src", to, "dst", *expected.identity, content,
                                                           ErrorCode::MergeRecoveryRequired, "thing");
    };
    struct Case {
        const char* name;
        std::function<void()> change;  // after the expectation is taken
        bool destination_exists;
        const char* refusal;  // nothing: published
    };
    // Identity and bytes are both needed. Recreating the file keeps the bytes but makes another
    // file, while appending keeps the same file but alters its bytes, and each has its own
    // refusal. Error 17 is EEXIST on Linux: an existing destination is not overwritten.
    const Case cases[] = {
        {"exact", [] {}, false, nullptr},
        {"destination exists", [] {}, true, "File exists (os error 17)"},
        {"same bytes, another file", [&] {
             std::filesystem::remove(ws.at("from/src"));
             test::write_file(ws.at("from/src"), "payload");
         }, false, "publication source identity changed"},
        {"one byte more", [&] { std::ofstream(ws.at("from/src"), std::ios::app) << "!"; }, false,
         "publication source bytes changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case published or placed there, so that only the cases that ask
        // for a destination have one.
        std::filesystem::remove(ws.at("to/dst"));
        test::write_file(ws.at("from/src"), "payload");
        if (c.destination_exists) {
            test::write_file(ws.at("to/dst"), "there");
        }
        // The expectation is recorded before the change runs, which is what makes it out of date
        // in the two cases that alter the source.
        const LeafObservation expected = observe(from, "src");
        c.change();
        // Taken after the change, so the comparison at the end shows only what the publication
        // did. A refusal must leave the whole workspace as it was.
        const auto before = snapshot(ws.root());
        const auto result = publish(expected, bytes("payload"));
        if (!c.refusal) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_FALSE(std::filesystem::exists(ws.at("from/src")));
            // The published file has the identity of the source, so it was moved and not copied.
            EXPECT_EQ(observe(to, "dst").identity, expected.identity);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), std::string("checked thing: ") + c.refusal);
        EXPECT_EQ(result.error().code(), ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(snapshot(ws.root()), before);
    }
    // An empty expected content publishes an empty file.
    test::write_file(ws.at("from/src"), "");
    std::filesystem::remove(ws.at("to/dst"));
    const LeafObservation empty = observe(from, "src");
    ASSERT_TRUE(publish(empty, FsBytes{}));
    EXPECT_EQ(test::read_file(ws.at("to/dst")), "");
}

// ---------------------------------------------------------------------------------------------
// Keys and the authority record

filesystem::FsLegacyDurableIdentity identity(std::uint8_t seed) {
    filesystem::FsLegacyDurableIdentity out;
    // Both byte fields depend on the seed: identity(1) holds eight bytes of 1 and eight of 2,
    // identity(2) eight of 2 and eight of 3. Different seeds therefore give different identities,
    // and the cast makes seed 255 wrap to 0.
    out.value = filesystem::FsLegacyDurableIdentity::Linux{FsBytes(8, seed), 1, FsBytes(8, std::uint8_t(seed + 1))};
    return out;
}

// Derives the keys in the order the record needs: the family key from an identity and a path, then
// the action key from the family, source and goal. Passing no goal asks for a removal.
CheckedArtifactAuthority authority_for(const CheckedArtifactFact& source, std::optional<FsBytes> goal) {
    // Each component follows its length in two bytes, low byte first: 4 for "docs", 3 for "a.t".
    // The literal is cut after each \x00 because the next letter is a hex digit and would
    // otherwise be read as part of the escape.
    const FsBytes path = bytes("\x04\x00" "docs\x03\x00" "a.t");
    const std::string family = family_key_of(identity(1), path).value();
    const Goal g = goal ? Goal(*goal) : Goal();
    const std::string action = action_key_of(family, source, g).value();
    // identity(1) must be the one that went into the family key. A source identity is supplied
    // only when there is an exact source file to identify.
    auto out = CheckedArtifactAuthority::for_source(family, action, source, g, path, identity(1), identity(2),
                                                    source.is_exact() ? std::optional(identity(3)) : std::nullopt);
    EXPECT_TRUE(out);
    return out.value_or(CheckedArtifactAuthority{});
}

TEST(AuthorityRecord, KeysSeparateFamiliesAndActions) {
    const FsBytes path = bytes("\x01\x00" "a");
    const std::string family = family_key_of(identity(1), path).value();
    EXPECT_TRUE(canonical_key(family));
    EXPECT_NE(family_key_of(identity(9), path), family);
    const auto old = CheckedArtifactFact::exact(bytes("old"));
    const auto replace_a = action_key_of(family, old, Goal(bytes("a"))).value();
    const auto replace_b = action_key_of(family, old, Goal(bytes("b"))).value();
    const auto remove = action_key_of(family, old, Goal()).value();
    const auto create = action_key_of(family, CheckedArtifactFact::missing(), Goal(bytes("a"))).value();
    const auto invalid = action_key_of(family, CheckedArtifactFact::invalid(), Goal(bytes("a"))).value();
    // A set drops duplicates, so a size of five proves that the keys differ pairwise. Replacing
    // with "a", replacing with "b", removing, creating, and acting on an invalid source never
    // share a key here.
    const std::set<std::string> keys = {replace_a, replace_b, remove, create, invalid};
    EXPECT_EQ(keys.size(), 5u);
    // Two keys of 64 characters make up 128 of each length. The rest follows the role word:
    // "authority" is five letters longer than "goal", hence 152 against 147, and "source" two
    // longer, hence 173 against 171.
    EXPECT_EQ(authority_name(family, remove).size(), 143u);
    EXPECT_EQ(goal_name(family, remove, NameDigest{}).size(), 171u);
    EXPECT_EQ(source_name(family, remove, NameDigest{}).size(), 173u);
    EXPECT_EQ(scratch_name(family, remove, "authority").size(), 152u);
    EXPECT_EQ(scratch_name(family, remove, "goal").size(), 147u);
    // One character short, one too long, and the right length with a single upper-case letter.
    for (const std::string& text : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A"}) {
        EXPECT_FALSE(canonical_key(text)) << text;
    }
}

TEST(AuthorityRecord, EncodesAndDecodesEveryShape) {
    const auto old = CheckedArtifactFact::exact(bytes("old"));
    const auto replace = authority_for(old, bytes("new"));
    const auto create = authority_for(CheckedArtifactFact::missing(), bytes("new"));
    const auto removal = authority_for(old, std::nullopt);
    EXPECT_FALSE(CheckedArtifactAuthority::for_source("f", "a", CheckedArtifactFact::invalid(), Goal(bytes("x")), {},
                                                      identity(1), identity(2), std::nullopt));
    // A creation has no earlier file, so both the digest and the identity of the source are
    // absent. A removal, in turn, has no goal digest.
    EXPECT_FALSE(create.source_digest || create.source_identity);
    EXPECT_EQ(removal.operation, AuthorityOperation::Remove);
    EXPECT_FALSE(removal.goal_digest);
    for (const auto* record : {&replace, &create, &removal}) {
        const auto encoded = record->encode();
        ASSERT_TRUE(encoded);
        EXPECT_EQ(std::string(encoded->begin(), encoded->begin() + 8), "QVTCAUTH");
        EXPECT_EQ(CheckedArtifactAuthority::decode(*encoded), *record);
    }
    const FsBytes good = removal.encode().value();
    // The operation byte sits after the magic, the version and two 68-byte keys.
    const std::size_t operation_at = 8 + 2 + 68 + 68;
    // Guards the offset of 146. If the layout moved, the operation cases would spoil some other
    // byte and could still be refused, for the wrong reason.
    ASSERT_EQ(good[operation_at], 2);
    struct Case {
        const char* name;
        std::function<void(FsBytes&)> spoil;
    };
    const Case cases[] = {
        {"one trailing byte", [](FsBytes& b) { b.push_back(0); }},
        {"version 2", [](FsBytes& b) { b[8] = 2; }},
        {"operation 0", [&](FsBytes& b) { b[operation_at] = 0; }},
        {"operation 3", [&](FsBytes& b) { b[operation_at] = 3; }},
        {"upper-case key", [](FsBytes& b) {
             // Bytes 14 to 77 are the digits of the first key, after 10 bytes of magic and version
             // and a 4-byte length. Raising the first letter found, such as 'a' to 'A', keeps the
             // length and the hex value and breaks only the case rule.
             for (std::size_t i = 14; i < 78; ++i) {
                 if (b[i] >= 'a' && b[i] <= 'f') {
                     b[i] = static_cast<std::uint8_t>(b[i] - 'a' + 'A');
                     return;
                 }
             }
         }},
        {"truncated", [](FsBytes& b) { b.pop_back(); }},
        {"wrong magic", [](FsBytes& b) { b[0] = 'X'; }},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so damage does not add up.
        FsBytes spoiled = good;
        c.spoil(spoiled);
        EXPECT_FALSE(CheckedArtifactAuthority::decode(spoiled)) << c.name;
    }
    // A creation's record ends with the absent source identity's tag.
    FsBytes tagged = create.encode().value();
    // Only the value of the final byte changes and the length stays the same, so the refusal is
    // about the unknown tag and not about truncation.
    ASSERT_EQ(tagged.back(), 0);
    tagged.back() = 2;
    EXPECT_FALSE(CheckedArtifactAuthority::decode(tagged));
    // Over 16384 bytes there is no record.
    CheckedArtifactAuthority huge = replace;
    // The path alone exceeds the limit, whatever the other fields take. Encoding fails rather than
    // cutting the record short.
    huge.path_identity = FsBytes(20000, 1);
    EXPECT_FALSE(huge.encode());
}

TEST(AuthorityRecord, MatchesOnlyItsOwnRequest) {
    const auto old = CheckedArtifactFact::exact(bytes("old"));
    const auto record = authority_for(old, bytes("new"));
    const FsBytes path = record.path_identity;
    // The one full match. Each call after it changes a single argument and still passes the
    // record's own keys, so agreeing keys are not enough: goal, source, identity and path must
    // agree too.
    EXPECT_TRUE(record.matches_request(record.family_key, record.action_key, path, identity(1), old, Goal(bytes("new"))));
    EXPECT_FALSE(record.matches_request(record.family_key, record.action_key, path, identity(1), old, Goal(bytes("other"))));
    EXPECT_FALSE(record.matches_request(record.family_key, record.action_key, path, identity(1),
                                        CheckedArtifactFact::exact(bytes("older")), Goal(bytes("new"))));
    // A request without a goal is a removal and must not be served by a record that replaces the
    // file.
    EXPECT_FALSE(record.matches_request(record.family_key, record.action_key, path, identity(1), old, Goal()));
    EXPECT_FALSE(record.matches_request(record.family_key, record.action_key, path, identity(7), old, Goal(bytes("new"))));
    EXPECT_FALSE(record.matches_request(record.family_key, record.action_key, bytes("x"), identity(1), old,
                                        Goal(bytes("new"))));
}

}  // namespace
}  // namespace qvt::checked
