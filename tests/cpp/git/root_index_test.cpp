/*
 * Runs the root index operations for two managed paths, the lock and one merge marker, against a
 * real git repository. ManagedRoot makes a base and a target commit, and its spec() turns their
 * trees into the clean forms both tests start from. The first test compares those forms with ids
 * obtained from git itself, then spoils one field at a time and expects a particular refusal. The
 * second moves the index from the base facts to the target facts and back, while a file staged by
 * the user has to survive each step.
 */
#include <gtest/gtest.h>

#include "git/merge/root_index.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::GitFixture;

// The .yaml ending matters: the "yml marker" case below has a path in the same directory refused
// as not canonical because it ends in .yml.
const std::string marker = "qvt.conf/markers/merge-m1.yaml";
const std::string lock = "qvt.conf/qvt.lock.yml";

// Builds the expected fact for a path that is in the index. The id comes from git rev-parse on an
// expression such as "<commit>:<path>", so it does not depend on the code being tested. Octal mode
// 0100644 is a regular file without the executable bit.
GitRootManagedIndexFact present(const GitFixture& repo, const std::string& path, const std::string& object) {
    return {path, GitRootManagedIndexEntry{repo.git({"rev-parse", object}), 0100644, 0, false, false, false}};
}

// A root whose base commit has a lock and no merge marker and whose target commit has both,
// with a conf-integrity marker beside them in both.
struct ManagedRoot {
    GitFixture repo{"root"};
    std::string base;
    std::string target;

    ManagedRoot() {
        repo.write("qvt.conf/qvt.yml", "repos: []\n");
        repo.write(lock, "lock: base\n");
        repo.write("qvt.conf/markers/conf-integrity.yml", "integrity\n");
        repo.write("notes.txt", "n\n");
        base = repo.commit_all("base");
        repo.write(lock, "lock: target\n");
        repo.write(marker, "marker\n");
        target = repo.commit_all("target");
        // Going back to base takes the marker out of the index and the work tree. The next command
        // then resets main to that commit and attaches HEAD to it, so main names base while target
        // is reached by its id.
        repo.git({"checkout", "-q", base});
        repo.git({"checkout", "-q", "-B", "main"});
    }

    // Takes forms[0] from the base tree and forms[1] from the target tree, with forms[2] as a copy
    // of forms[1]. A test can therefore spoil forms[2] and leave both derived forms intact. The
    // local repository handle has to live until both derive calls are done.
    [[nodiscard]] GitRootPreservationSpec spec() const {
        auto repository = open();
        GitRootPreservationSpec s{"main", base, target, marker, {}, "", {}};
        s.forms.push_back(*merge::root_index::derive_clean_form(repository.get(), base, marker));
        s.forms.push_back(*merge::root_index::derive_clean_form(repository.get(), target, marker));
        s.forms.push_back(s.forms[1]);
        return s;
    }
    [[nodiscard]] RepositoryPtr open() const {
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_open(&raw, repo.str().c_str()), 0);
        return RepositoryPtr(raw);
    }
};

TEST(RootManagedIndex, CleanFormsFollowTheCommitTreesAndTheSpecIsChecked) {
    ManagedRoot root;
    const Git2Repository git = backend();
    const GitRootPreservationSpec spec = root.spec();
    EXPECT_FALSE(spec.forms[0].marker.has_value());
    // Absence is a fact of its own: the path is still recorded, with no entry behind it.
    EXPECT_EQ(spec.forms[0].marker_index, (GitRootManagedIndexFact{marker, std::nullopt}));
    EXPECT_EQ(spec.forms[0].lock.bytes, "lock: base\n");
    EXPECT_EQ(spec.forms[0].lock_index, present(root.repo, lock, root.base + ":" + lock));
    EXPECT_EQ(spec.forms[1].marker_index, present(root.repo, marker, root.target + ":" + marker));
    QVT_ASSERT_OK(git.validate_root_preservation_spec(root.repo.str(), spec));

    struct Case {
        std::string name;
        std::function<void(GitRootPreservationSpec&)> change;
        ErrorCode code;
        std::string message;
    };
    // The first six cases break the shape of the spec and give InvalidRequest; "a.lock" is among
    // them because git forbids ref names that end in .lock. The last is well formed but disagrees
    // with the base commit, hence the different code.
    const std::vector<Case> cases = {
        {"nested marker", [](auto& s) { s.marker_path = "qvt.conf/markers/a/b.yaml"; }, ErrorCode::InvalidRequest,
         "managed marker path is not canonical"},
        {"yml marker", [](auto& s) { s.marker_path = "qvt.conf/markers/x.yml"; }, ErrorCode::InvalidRequest,
         "managed marker path is not canonical"},
        {"branch", [](auto& s) { s.branch = "a.lock"; }, ErrorCode::InvalidRequest,
         "managed marker path or attached branch is invalid"},
        {"second path", [](auto& s) { s.forms[2].lock.path = "qvt.conf/other.yml"; }, ErrorCode::InvalidRequest,
         "managed form contains a second managed path"},
        {"executable fact", [](auto& s) { s.forms[2].lock_index.entry->mode = 0100755; }, ErrorCode::InvalidRequest,
         "managed index fact is not canonical stage zero"},
        {"upper-case id",
         [](auto& s) {
             auto& oid = s.forms[2].lock_index.entry->oid;
             std::transform(oid.begin(), oid.end(), oid.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         },
         ErrorCode::InvalidRequest, "managed index fact is not canonical stage zero"},
        {"stale base form", [](auto& s) { s.forms[0].lock.bytes = "lock: edited\n"; },
         ErrorCode::PreservationEvidenceMismatch, "supplied clean form does not match its exact commit tree"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so one change cannot hide behind another.
        GitRootPreservationSpec changed = spec;
        c.change(changed);
        const auto refused = git.validate_root_preservation_spec(root.repo.str(), changed);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().code(), c.code) << c.name;
        EXPECT_EQ(refused.error().message(), c.message) << c.name;
    }
}

TEST(RootManagedIndex, RewriteChangesOnlyTheManagedEntries) {
    ManagedRoot root;
    GitFixture& repo = root.repo;
    const Git2Repository git = backend();
    const GitRootPreservationSpec spec = root.spec();
    const GitRootManagedIndexFacts base_facts{spec.forms[0].marker_index, spec.forms[0].lock_index};
    const GitRootManagedIndexFacts target_facts{spec.forms[1].marker_index, spec.forms[1].lock_index};
    repo.write("notes.txt", "staged by the user\n");
    repo.git({"add", "notes.txt"});
    // Keeps the ls-files -s lines that name neither managed path. Such a line holds mode, id,
    // stage and path, so comparing the lists catches a changed blob or mode as well as a lost
    // entry.
    const auto others = [&] {
        std::vector<std::string> kept;
        for (const std::string& line : lines_of(repo.git({"ls-files", "-s"}))) {
            if (line.find(lock) == std::string::npos && line.find(marker) == std::string::npos) {
                kept.push_back(line);
            }
        }
        return kept;
    };
    const auto others_before = others();

    EXPECT_TRUE(QVT_ASSERT_OK(git.root_managed_index_matches(repo.str(), base_facts)));
    EXPECT_FALSE(QVT_ASSERT_OK(git.root_managed_index_matches(repo.str(), target_facts)));
    QVT_ASSERT_OK(git.rewrite_root_managed_index_checked(repo.str(), target_facts));
    EXPECT_TRUE(QVT_ASSERT_OK(git.root_managed_index_matches(repo.str(), target_facts)));
    // An expression that starts with a colon, such as ":qvt.conf/qvt.lock.yml", names the entry in
    // the index, so this compares index and target commit by blob id.
    EXPECT_EQ(repo.git({"rev-parse", ":" + lock}), repo.git({"rev-parse", root.target + ":" + lock}));
    EXPECT_EQ(repo.git({"rev-parse", ":" + marker}), repo.git({"rev-parse", root.target + ":" + marker}));
    EXPECT_EQ(others(), others_before);
    // The work tree is not touched.
    EXPECT_FALSE(std::filesystem::exists(repo.path() / marker));

    // Repeating the rewrite is harmless; going back removes the marker entry again.
    QVT_ASSERT_OK(git.rewrite_root_managed_index_checked(repo.str(), target_facts));
    QVT_ASSERT_OK(git.rewrite_root_managed_index_checked(repo.str(), base_facts));
    EXPECT_TRUE(QVT_ASSERT_OK(git.root_managed_index_matches(repo.str(), base_facts)));
    // With --verify -q, rev-parse fails quietly when the index has no such entry, so a nonzero
    // exit code means the marker is gone.
    EXPECT_NE(repo.try_git({"rev-parse", "--verify", "-q", ":" + marker}).exit_code, 0);
    EXPECT_EQ(others(), others_before);

    // An assume-valid lock entry is not the canonical fact.
    repo.git({"update-index", "--assume-unchanged", lock});
    const auto flagged = git.root_managed_index_matches(repo.str(), base_facts);
    // Blob and mode still equal the base facts and only the flag differs. Either an error or a
    // plain false is accepted here, but not true.
    EXPECT_FALSE(flagged && *flagged);
}

}  // namespace
}  // namespace qvt::git::test
