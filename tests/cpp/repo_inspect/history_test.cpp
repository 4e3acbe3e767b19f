/*
 * Builds real repositories with Git commands and checks which objects the inspection code counts
 * as roots, in what order and under which source. Most tests take a repository from GitFixture,
 * have layout_of describe it, and hand that description to inventory_history or to a
 * LocalObjectReader. Lists of roots are turned into text by roots_text, so one comparison covers
 * source, id, order and duplicates. Ids are taken from Git's own answers wherever a real object is
 * meant, since commit hashes are not known beforehand. One test needs no repository and feeds
 * normalise_roots a list made by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "inspect_fixture.hpp"
#include "repo_inspect/history.hpp"
#include "repo_inspect/inspector.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::repo_inspect {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;
using test::oid;
using Source = RootSource;

// Dropping empty lines keeps positions meaningful: with one hash per line of Git output, the index
// in the result is the index of the entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// Failures here are recorded without ending the test, and an empty value is returned. A caller
// that expects no roots therefore still fails when the inventory could not be taken.
ProtectedRoots inventory_of(const fs::path& path) {
    auto info = test::layout_of(path);
    if (!info) {
        // layout_of has already recorded the failure, so nothing is added here.
        return {};
    }
    Observation<ProtectedRoots> observation = inventory_history(*info, {});
    if (!observation.is_observed()) {
        ADD_FAILURE() << observation.reasons()->front().debug();
        return {};
    }
    return *observation.seen();
}

// Gives one line per root, in the order of the vector, without sorting or merging. That is what
// lets the callers check order and duplicates with a plain string comparison.
std::string roots_text(const std::vector<ProtectedRoot>& roots) {
    std::string out;
    for (const ProtectedRoot& root : roots) {
        out += root.source.debug() + " " + root.id.to_hex() + "\n";
    }
    return out;
}

class HistoryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so history made in one test is not
    // seen by another.
    GitFixture repo_;
};

// Gives one repository a root of each kind Git itself can supply, then compares the complete list.
// The same commit may appear under several references, as c1 does under topic and light, but
// commits already named by earlier roots are not listed again for their reflog entries.
TEST_F(HistoryTest, RootsComeFromReferencesTagsHeadStashAndReflogsInTheirOrder) {
    const std::string c1 = repo_.commit_file("f.txt", "1\n", "c1");
    repo_.git({"branch", "topic"});
    const std::string c2 = repo_.commit_file("f.txt", "2\n", "c2");
    const std::string c3 = repo_.commit_file("f.txt", "3\n", "c3");
    // Moves main from c3 back to c2. From here on no branch holds c3, which makes it the one
    // commit that needs a Reflog root.
    repo_.git({"reset", "-q", "--hard", "HEAD~1"});
    repo_.git({"tag", "light", c1});
    repo_.git({"tag", "-a", "annotated", "-m", "release", c2});
    const std::string tag_object = repo_.rev("refs/tags/annotated");
    // An annotated tag is an object of its own. Were the two ids equal, the expected AnnotatedTag
    // line could not tell the tag object from the commit it points to.
    ASSERT_NE(tag_object, c2);
    repo_.write("f.txt", "stash one\n");
    // Git stashes only when there is a change, hence the write before each call. The newest stash
    // takes index 0, so the one made first, s1, ends up at index 1.
    repo_.git({"stash", "-q"});
    const std::string s1 = repo_.rev("refs/stash");
    repo_.write("f.txt", "stash two\n");
    repo_.git({"stash", "-q"});
    const std::string s0 = repo_.rev("refs/stash");

    // c3 survives only in the reflogs; its first place in HEAD's reflog is its index there.
    const std::vector<std::string> head_log = lines(repo_.git({"reflog", "show", "--format=%H", "HEAD"}));
    // The index is looked up because stashing can add entries of its own to HEAD's reflog. If c3
    // were absent, find would give the end and c3_at would equal the size, which the next
    // assertion catches.
    const auto c3_at = static_cast<std::size_t>(std::find(head_log.begin(), head_log.end(), c3) - head_log.begin());
    ASSERT_LT(c3_at, head_log.size());

    const ProtectedRoots roots = inventory_of(repo_.path());
    EXPECT_TRUE(roots.unknown.empty());
    // c3 is expected once, under HEAD, although main's reflog holds it as well. The newest stash
    // appears twice, as the reference refs/stash and as stash 0, because those are different
    // sources.
    EXPECT_EQ(roots_text(roots.roots),
              "Head " + c2 + "\n" +
              "Ref { name: \"refs/heads/main\" } " + c2 + "\n" +
              "Ref { name: \"refs/heads/topic\" } " + c1 + "\n" +
              "Ref { name: \"refs/stash\" } " + s0 + "\n" +
              "Ref { name: \"refs/tags/light\" } " + c1 + "\n" +
              "AnnotatedTag { name: \"refs/tags/annotated\" } " + tag_object + "\n" +
              "Stash { index: 0 } " + s0 + "\n" +
              "Stash { index: 1 } " + s1 + "\n" +
              "Reflog { reference: \"HEAD\", index: " + std::to_string(c3_at) + " } " + c3 + "\n");
}

// Covers the two ends of the list: nothing at all before the first commit, and records passed to
// the inspector's constructor after the roots Git supplies.
TEST_F(HistoryTest, AnUnbornRepositoryHasNoRootsAndCoordinationRootsComeLast) {
    EXPECT_TRUE(inventory_of(repo_.path()).roots.empty());

    const std::string c1 = repo_.commit_file("f.txt", "1\n", "c1");
    // Through the port, as local clones reach it.
    const LocalRepoInspector local(Environment::fixed({}), {{"merge m1", "base", oid(c1)}, {"copy c9", "head", oid(c1)}});
    // The call goes through the base class reference, so the records held by the concrete
    // inspector have to reach the inventory without being passed here.
    const RepoInspector& inspector = local;
    auto info = inspector.inspect_layout(repo_.path());
    ASSERT_TRUE(info);
    const Observation<ProtectedRoots> observation = inspector.inventory_history(*info);
    ASSERT_TRUE(observation.is_observed());
    const ProtectedRoots& roots = *observation.seen();
    // The records were given as "merge m1", then "copy c9", and come back sorted by name. All four
    // lines carry c1: sharing an id does not merge roots whose sources differ.
    EXPECT_EQ(roots_text(roots.roots),
              "Head " + c1 + "\nRef { name: \"refs/heads/main\" } " + c1 + "\n" +
              "CoordinationRecord { record: \"copy c9\", object: \"head\" } " + c1 + "\n" +
              "CoordinationRecord { record: \"merge m1\", object: \"base\" } " + c1 + "\n");
}

// Checks the ordering alone, with ids chosen so that each tie is settled by a known key.
TEST(ProtectedRootOrderTest, RankThenTextThenIndexThenIdWithoutDuplicates) {
    const ObjectId a = oid(std::string(40, 'a'));
    const ObjectId b = oid(std::string(40, 'b'));
    // Twelve roots go in, roughly in reverse order. Ref main with id a is there twice and must
    // come out once, while the same name with id b stays, leaving eleven. The reflog pair has
    // index 2 with the larger id and index 10 with the smaller, so index must be compared before
    // id, and as a number, since as text "10" would come before "2".
    std::vector<ProtectedRoot> roots = {
        {a, {Source::Other{"note"}}},
        {a, {Source::CoordinationRecord{"r", "x"}}},
        {a, {Source::CoordinationRecord{"r2", ""}}},
        {b, {Source::Reflog{"HEAD", 2}}},
        {a, {Source::Reflog{"HEAD", 10}}},
        {a, {Source::Stash{1}}},
        {a, {Source::AnnotatedTag{"refs/tags/v"}}},
        {b, {Source::Ref{"refs/heads/main"}}},
        {a, {Source::Ref{"refs/heads/main"}}},
        {a, {Source::Ref{"refs/heads/ma"}}},
        {a, {Source::Ref{"refs/heads/main"}}},
        {b, {Source::Head{}}},
    };
    // Sorts and removes duplicates in place, so the comparison below reads the same vector.
    normalise_roots(roots);
    const std::string ha = std::string(40, 'a');
    const std::string hb = std::string(40, 'b');
    EXPECT_EQ(roots_text(roots),
              "Head " + hb + "\n" +
              "Ref { name: \"refs/heads/ma\" } " + ha + "\n" +
              "Ref { name: \"refs/heads/main\" } " + ha + "\n" +
              "Ref { name: \"refs/heads/main\" } " + hb + "\n" +
              "AnnotatedTag { name: \"refs/tags/v\" } " + ha + "\n" +
              "Stash { index: 1 } " + ha + "\n" +
              "Reflog { reference: \"HEAD\", index: 2 } " + hb + "\n" +
              "Reflog { reference: \"HEAD\", index: 10 } " + ha + "\n" +
              // The record and its role are joined by a zero byte: "r" sorts before "r2".
              "CoordinationRecord { record: \"r\", object: \"x\" } " + ha + "\n" +
              "CoordinationRecord { record: \"r2\", object: \"\" } " + ha + "\n" +
              "Other { detail: \"note\" } " + ha + "\n");
}

// An inventory that might be incomplete must be unknown, not merely shorter. The test adds
// harmless entries first, then one bad file at a time, using the same layout description
// throughout; inventory_history looks at the disk again on each call.
TEST_F(HistoryTest, ALeftoverLockFileMakesTheInventoryUnknown) {
    const std::string c1 = repo_.commit_file("f.txt", "1\n", "c1");
    const fs::path heads = repo_.path() / ".git" / "refs" / "heads";
    // Links under refs and dangling symbolic references cause nothing.
    fs::create_symlink("main", heads / "linked");
    repo_.git({"symbolic-ref", "refs/heads/alias", "refs/heads/nothing"});
    auto info = test::layout_of(repo_.path());
    ASSERT_TRUE(info);
    const Observation<ProtectedRoots> clean = inventory_history(*info, {});
    EXPECT_TRUE(clean.is_observed()) << (clean.reasons() ? clean.reasons()->front().debug() : "");

    // A loose file the store cannot parse is skipped by libgit2, and so is caught here too.
    qvt::test::write_file(heads / "garbled", "not an object id\n");
    const Observation<ProtectedRoots> garbled = inventory_history(*info, {});
    // Must stop the test on failure, because the next check dereferences reasons(), which has
    // something to point to only when the observation is unknown.
    ASSERT_FALSE(garbled.is_observed());
    EXPECT_EQ(garbled.reasons()->front().detail,
              "a reference file could not be read: refs/heads/garbled is present but was not reported by the "
              "reference store");
    // Leaves the lock file below as the sole cause of the last refusal.
    fs::remove(heads / "garbled");

    // The content is a well-formed id of an existing commit, so the refusal cannot be put down to
    // what the file says.
    qvt::test::write_file(heads / "main.lock", c1 + "\n");
    const Observation<ProtectedRoots> observation = inventory_history(*info, {});
    ASSERT_FALSE(observation.is_observed());
    EXPECT_EQ(*observation.reasons(),
              (std::vector<UnknownReason>{{UnknownKind::Unreadable, std::nullopt,
                                           "a reference file could not be read: refs/heads/main.lock is present but "
                                           "was not reported by the reference store"}}));
    // The witness side refuses the same store.
    LocalObjectReader reader(*info);
    auto retained = reader.retained_roots();
    ASSERT_FALSE(retained);
    // Both routes must give the same explanation, word for word, although one returns an error and
    // the other an observation.
    EXPECT_EQ(retained.error().display(), observation.reasons()->front().detail);
}

// The two listings differ on purpose: inventory_history reports references under refs/qvt/merge,
// retained_roots does not. A change that makes them share one filter would break one half of this
// test.
TEST_F(HistoryTest, RetainedRootsLeaveOutMergeBackupsWhichTheInventoryKeeps) {
    const std::string c1 = repo_.commit_file("f.txt", "1\n", "c1");
    const std::string c2 = repo_.commit_file("f.txt", "2\n", "c2");
    // The backup points at c1, the older commit, so its line in the text differs from the Head
    // line, which names c2.
    repo_.git({"update-ref", "refs/qvt/merge/m1/root/head", c1});
    auto info = test::layout_of(repo_.path());
    ASSERT_TRUE(info);
    const std::string inventory = roots_text(inventory_history(*info, {}).seen()->roots);
    EXPECT_NE(inventory.find("Ref { name: \"refs/qvt/merge/m1/root/head\" } " + c1), std::string::npos) << inventory;

    LocalObjectReader reader(*info);
    auto retained = reader.retained_roots();
    ASSERT_TRUE(retained);
    // c1 stays reachable through the reflogs of HEAD and main, not through the backup.
    const std::string text = roots_text(retained->roots);
    EXPECT_EQ(text.find("refs/qvt/merge"), std::string::npos) << text;
    // The absence check above would also pass on an empty list; finding HEAD here shows that roots
    // were really collected.
    EXPECT_NE(text.find("Head " + c2), std::string::npos) << text;
}

// Reads one object of each kind used here and compares kind, edges and size with what Git reports,
// then tries the size limit and an absent id.
TEST_F(HistoryTest, TheReaderReadsHeadersAndReferences) {
    repo_.write("a.txt", "alpha\n");
    const std::string c1 = repo_.commit_all("c1");
    const std::string c2 = repo_.commit_file("b.txt", "beta\n", "c2");
    // Adds a submodule entry straight to the index, with no submodule present. The id used is c1,
    // a commit that does exist in this repository, so its missing edge further down comes from the
    // kind of entry and not from a failed lookup.
    repo_.git({"update-index", "--add", "--cacheinfo", "160000," + c1 + ",module"});
    repo_.git({"commit", "-q", "-m", "with a submodule link"});
    const std::string c3 = repo_.rev("HEAD");
    auto info = test::layout_of(repo_.path());
    ASSERT_TRUE(info);
    LocalObjectReader reader(*info);
    const std::uint64_t unlimited = UINT64_MAX;

    auto commit = reader.read_object(oid(c2), unlimited);
    ASSERT_TRUE(commit) << commit.error().display();
    EXPECT_EQ(commit->kind, ObjectKind::Commit);
    // Order counts in this comparison: the commit's tree comes first, then its parent.
    EXPECT_EQ(commit->edges, (std::vector<ObjectId>{oid(repo_.rev(c2 + "^{tree}")), oid(c1)}));
    EXPECT_EQ(commit->size, std::stoull(repo_.git({"cat-file", "-s", c2})));

    auto tree = reader.read_object(oid(repo_.rev(c3 + "^{tree}")), unlimited);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->kind, ObjectKind::Tree);
    // a.txt and b.txt; the submodule link names another repository's commit.
    EXPECT_EQ(tree->edges, (std::vector<ObjectId>{oid(repo_.rev(c3 + ":a.txt")), oid(repo_.rev(c3 + ":b.txt"))}));

    const ObjectId blob = oid(repo_.rev(c1 + ":a.txt"));
    // "alpha" and its newline make 6 bytes. The limit is inclusive: a limit of 6 reads the blob, a
    // limit of 5 refuses it and names both numbers.
    const std::uint64_t blob_size = 6;
    auto exact = reader.read_object(blob, blob_size);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->kind, ObjectKind::Blob);
    EXPECT_TRUE(exact->edges.empty());
    auto too_large = reader.read_object(blob, blob_size - 1);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().display(), "object " + blob.to_hex() + " (6 bytes) exceeds the read limit 5");

    const ObjectId absent = oid(std::string(40, '1'));
    // An object that is not there is reported as Missing with the id asked for, which callers can
    // tell apart from a size refusal.
    EXPECT_EQ(reader.read_object(absent, unlimited).error(), (ReadError{ReadError::Missing{absent}}));
}

// Proves the order of two checks by making the second one bound to fail: the format of the id is
// compared before the repository is opened.
TEST_F(HistoryTest, AnIdOfTheOtherFormatIsRefusedWithoutOpeningTheRepository) {
    repo_.commit_file("f.txt", "1\n", "c1");
    auto info = test::layout_of(repo_.path());
    ASSERT_TRUE(info);
    // Changed before the reader is built, so the reader works with a directory that does not
    // exist. Building it still succeeds; the trouble shows only on a read.
    info->git_dir = repo_.dir() / "not-there";
    LocalObjectReader reader(*info);
    const ObjectId wide = *ObjectId::parse_hex(ObjectFormat::Sha256, std::string(64, 'a'));
    auto result = reader.read_object(wide, 100);
    ASSERT_FALSE(result);
    // The message speaks of formats and not of the directory, which shows that no attempt to open
    // it came first.
    EXPECT_EQ(result.error().display(),
              "Sha256:" + std::string(64, 'a') + " is not in this repository's Sha1 object format");
    // With the right format the reader does open, and says why it cannot.
    auto opened = reader.read_object(oid(std::string(40, 'a')), 100);
    ASSERT_FALSE(opened);
    // Only the start is compared, the path and a colon, as the rest is the wording of the
    // underlying error.
    EXPECT_TRUE(opened.error().display().starts_with(info->git_dir.string() + ": ")) << opened.error().display();
}

}  // namespace
}  // namespace qvt::repo_inspect
