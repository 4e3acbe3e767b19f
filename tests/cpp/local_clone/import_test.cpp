/*
 * Checks how commits are brought from the repositories of one workspace into the matching
 * repositories of another: first the pairing by key and path, then the whole prepare_import flow,
 * then a fetch between two real clones. The fake transport keeps refs in a map, so a fetch is a
 * map write that a test can fail, leave half done or divert to another commit. The flow tests pin
 * an order: sources are resolved first, existing import refs are looked for next, and fetches come
 * after both.
 */
#include "local_clone/import.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "git/git2_repository.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;

// Repeats one hex digit forty times, the length of a SHA-1 id, so id('a') is forty times `a`. The
// result is dereferenced unchecked, so the argument must be a hex digit.
ObjectId id(char digit) { return *ObjectId::parse_hex(repo_inspect::ObjectFormat::Sha1, std::string(40, digit)); }

// The path is stored as given, without normalising, and joined to /ws for the directory: libs/a
// becomes /ws/libs/a. The root has its own key constructor, so `@root` is not passed on as a
// member name.
Participant participant(const std::string& key, const std::string& path) {
    RepoKey k = key == "@root" ? RepoKey::root() : RepoKey::member(key);
    return Participant{k, path, fs::path("/ws") / path};
}

ImportRequest request(std::vector<Participant> here, std::vector<Participant> there, std::vector<std::string> keys) {
    std::vector<RepoKey> selected;
    for (const std::string& k : keys) {
        selected.push_back(k == "@root" ? RepoKey::root() : RepoKey::member(k));
    }
    return ImportRequest{*TransferId::make("xfer_1"), std::move(here), std::move(there), std::move(selected), {}};
}

// Repositories as a map from directory to refs; a source directory's "HEAD" is its commit.
class FakeTransport final : public LocalTransport {
public:
    std::map<fs::path, std::map<std::string, ObjectId>> refs;
    std::set<fs::path> failing_fetch;  // the fetch fails; with `leave_ref` after writing the ref
    bool leave_ref = false;
    // The interface declares its methods const, so the log has to be mutable; fetch_anonymous
    // casts constness away for the same reason when it writes refs.
    mutable std::vector<std::string> calls;

    std::expected<ObjectId, TransportError> resolve_source(const fs::path& repo,
                                                           const std::optional<std::string>& ref) const override {
        calls.push_back("resolve " + repo.string());
        // Without a requested ref the lookup falls back to HEAD. An unknown directory and an
        // unknown ref give the same error.
        auto found = refs.find(repo);
        if (found == refs.end() || !found->second.contains(ref.value_or("HEAD"))) {
            return std::unexpected(TransportError{repo.string() + ": no commit"});
        }
        return found->second.at(ref.value_or("HEAD"));
    }
    std::expected<bool, TransportError> ref_exists(const fs::path& repo, const std::string& name) const override {
        calls.push_back("exists " + repo.string());
        return refs.contains(repo) && refs.at(repo).contains(name);
    }
    std::expected<void, TransportError> fetch_anonymous(const fs::path& repo, const fs::path& peer,
                                                        const std::vector<std::string>& refspecs) const override {
        calls.push_back("fetch " + repo.string());
        // Just the first refspec is read, and it must start with a one-character prefix. If the
        // colon is at index 5, substr(1, 4) yields the four characters between the prefix and the
        // colon, and the rest is the destination name.
        std::string spec = refspecs.at(0);
        std::string from = spec.substr(1, spec.find(':') - 1);
        std::string to = spec.substr(spec.find(':') + 1);
        auto& self = const_cast<FakeTransport&>(*this);
        if (failing_fetch.contains(repo)) {
            if (leave_ref) {
                self.refs[repo].insert_or_assign(to, refs.at(peer).at(from));
            }
            return std::unexpected(TransportError{"peer hung up"});
        }
        // With `moved` set the fetch succeeds but stores another commit than the one resolved
        // earlier, which can be noticed by reading the ref back.
        self.refs[repo].insert_or_assign(to, moved ? id('f') : refs.at(peer).at(from));
        return {};
    }
    std::expected<std::optional<ObjectId>, TransportError> read_ref(const fs::path& repo,
                                                                    const std::string& name) const override {
        if (refs.contains(repo) && refs.at(repo).contains(name)) {
            return std::optional<ObjectId>(refs.at(repo).at(name));
        }
        // A ref that is not there is an empty answer rather than an error, so a caller can tell
        // absence from a failed read.
        return std::optional<ObjectId>{};
    }
    bool moved = false;  // the source moves between resolution and fetch
};

TEST(ImportPairing, Refusals) {
    auto a = participant("a", "libs/a");
    auto root = participant("@root", ".");
    // Pairing covers both workspaces in full, not just the selection: in the unpaired case neither
    // `b` nor `c` is selected, yet both are reported, sorted by key with the root first. Sharing a
    // key is not enough either, as the recorded paths must agree too.
    struct Case {
        const char* label;
        ImportRequest request;
        std::string message;
    } cases[] = {
        {"nothing selected", request({}, {}, {}),
         "invalid import request: an import needs at least one selected participant"},
        {"twice here", request({a, a}, {a}, {"a"}), "invalid import request: the receiving workspace lists a twice"},
        {"selected twice", request({a}, {a}, {"a", "a"}), "invalid import request: a is selected twice"},
        {"not here", request({a}, {a}, {"b"}),
         "invalid import request: b is selected but is not a repository of this workspace"},
        {"unpaired in key order", request({root, a, participant("c", "c")}, {participant("b", "b")}, {"@root", "a"}),
         "import pairing is incomplete; unpaired: @root, a, b, c"},
        {"moved", request({a}, {participant("a", "vendor/a")}, {"a"}),
         "import pairing is incomplete; a is at libs/a here and vendor/a there"},
    };
    for (const Case& c : cases) {
        auto paired = pair_participants(c.request);
        ASSERT_FALSE(paired) << c.label;
        EXPECT_EQ(paired.error().message, c.message) << c.label;
    }
    // Paths are compared in a normal form that drops a leading `./`, doubled and trailing slashes,
    // and turns backslashes round. That is why ./libs//a/ pairs with libs/a just below.
    EXPECT_EQ(lock_path_key("./libs//a/"), "libs/a");
    EXPECT_EQ(lock_path_key("libs\\a"), "libs/a");
    auto ok = pair_participants(request({participant("b", "b"), a}, {participant("a", "./libs//a/"), participant("b", "b")},
                                        {"a", "b"}));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].key, RepoKey::member("b"));  // the receiving list's order
    // The id becomes the last part of a ref name. Git does not allow a space there, and a slash
    // would add another level to the name.
    EXPECT_FALSE(TransferId::make("x y"));
    EXPECT_FALSE(TransferId::make("a/b"));
}

class ImportFlow : public ::testing::Test {
protected:
    ImportFlow() {
        for (std::string name : {"a", "b", "c"}) {
            here_.push_back(Participant{RepoKey::member(name), name, "/here/" + name});
            there_.push_back(Participant{RepoKey::member(name), name, "/there/" + name});
            // The first letter of each name serves as the hex digit of its commit, so names
            // outside a to f would not work. The receiving directories start without any refs.
            transport_.refs["/there/" + name].insert_or_assign("HEAD", id(name[0]));
        }
    }
    ImportRequest make() { return ImportRequest{*TransferId::make("xfer_1"), here_, there_, keys_, {}}; }
    std::vector<Participant> here_;
    std::vector<Participant> there_;
    std::vector<RepoKey> keys_{RepoKey::member("a"), RepoKey::member("b"), RepoKey::member("c")};
    FakeTransport transport_;
    // The last part must match the transfer id used by make(), since the tests look refs up by
    // this text.
    const std::string ref_ = "refs/qvt/local-imports/xfer_1";
};

TEST_F(ImportFlow, ImportsEveryPairAndVerifies) {
    auto imported = prepare_import(make(), transport_, NeverCancelled{});
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->import_ref, ref_);
    ASSERT_EQ(imported->commits.size(), 3u);
    EXPECT_EQ(transport_.refs["/here/b"].at(ref_), id('b'));
}

TEST_F(ImportFlow, SourcesAreResolvedBeforeAnythingIsWritten) {
    // Two of the three sources are missing and one error names both, so resolving must carry on
    // past the first failure. The loop below then shows that no ref was even looked up in a
    // receiving repository.
    transport_.refs.erase("/there/a");
    transport_.refs.erase("/there/c");
    auto failed = prepare_import(make(), transport_, NeverCancelled{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "source missing; a: /there/a: no commit; c: /there/c: no commit");
    for (const std::string& call : transport_.calls) {
        EXPECT_TRUE(call.starts_with("resolve")) << call;
    }
}

TEST_F(ImportFlow, AnExistingImportRefStopsBeforeAnyFetch) {
    // The clash sits on the second pair. That `a` has no import ref afterwards shows that all
    // pairs are checked before the first is fetched.
    transport_.refs["/here/b"].insert_or_assign(ref_, id('9'));
    auto failed = prepare_import(make(), transport_, NeverCancelled{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "b: import ref " + ref_ + " already exists");
    EXPECT_FALSE(transport_.refs["/here/a"].contains(ref_));
}

TEST_F(ImportFlow, AFailedFetchReportsTheRefsThatStand) {
    // The third fetch fails after `a` and `b` have arrived, giving two effects. When the failing
    // fetch has still written its ref there are three, so the refs that really stand are reported,
    // not just those of successful fetches.
    for (bool leave : {false, true}) {
        // Refs from the first pass would make the second stop at the existing ref check, so the
        // receiving side is emptied each time.
        transport_.refs.erase("/here/a");
        transport_.refs.erase("/here/b");
        transport_.refs.erase("/here/c");
        transport_.failing_fetch = {"/here/c"};
        transport_.leave_ref = leave;
        auto failed = prepare_import(make(), transport_, NeverCancelled{});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ImportErrorKind::TransferFailed);
        EXPECT_EQ(failed.error().message, "c: transfer failed: peer hung up");
        EXPECT_EQ(failed.error().effects.size(), leave ? 3u : 2u);
    }
}

TEST_F(ImportFlow, ASourceThatMovedIsAMismatch) {
    transport_.moved = true;
    auto failed = prepare_import(make(), transport_, NeverCancelled{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ImportErrorKind::Mismatch);
    EXPECT_EQ(failed.error().message, "a: received " + id('f').to_hex() + " but captured " + id('a').to_hex());
    // The reported effect carries the commit that actually landed, not the one captured before the
    // fetch, so a caller learns what the ref now holds.
    EXPECT_EQ(failed.error().effects.front().commit, id('f'));
}

// Two real clones: the commits of one arrive in the other under the import ref.
TEST(BackendTransport, FetchesACloneCommitsUnderTheImportRef) {
    test::isolate_libgit2_configuration();
    test::GitFixture source("source");
    source.commit_file("f.txt", "one\n", "one");
    std::string tip = source.commit_file("f.txt", "two\n", "two");
    // The receiving clone has a history of its own, so the source's commit has to be transferred
    // for the object lookup below to succeed.
    test::GitFixture receiving("receiving");
    receiving.commit_file("g.txt", "mine\n", "mine");
    git::Git2Repository backend = git::Git2Repository::create();
    BackendLocalTransport transport(backend, backend);
    ImportRequest request{*TransferId::make("xfer_0123"),
                          {Participant{RepoKey::root(), ".", receiving.path()}},
                          {Participant{RepoKey::root(), ".", source.path()}},
                          {RepoKey::root()},
                          std::string("refs/heads/main")};
    auto imported = prepare_import(request, transport, NeverCancelled{});
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->commits.at(0).commit.to_hex(), tip);
    EXPECT_EQ(receiving.rev("refs/qvt/local-imports/xfer_0123"), tip);
    EXPECT_EQ(receiving.git({"cat-file", "-t", tip}), "commit");

    // A second transfer of the same id is refused; a ref that does not exist is a missing source.
    auto again = prepare_import(request, transport, NeverCancelled{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ImportErrorKind::RefExists);
    // A new id lets the last check prove something: its ref must be absent, so a missing source
    // has written nothing.
    request.transfer = *TransferId::make("xfer_0124");
    request.source_ref = "refs/heads/nowhere";
    auto missing = prepare_import(request, transport, NeverCancelled{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ImportErrorKind::SourceMissing);
    EXPECT_FALSE(receiving.try_git({"rev-parse", "--verify", "-q", "refs/qvt/local-imports/xfer_0124"}).exit_code == 0);
}

}  // namespace
}  // namespace qvt::local_clone
