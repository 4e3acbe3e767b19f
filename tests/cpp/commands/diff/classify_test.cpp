/*
 * Checks how diff operands are sorted into revisions and paths, first over a directory of files
 * with a stub resolver, then over real repositories. Some of the fixture's files carry names that
 * also read as a revision, a snapshot or a range, so the tables set what exists on disk against
 * what the resolver answers. classify_operands gets both from one RevContext. The last test checks
 * the resolver and the candidate list that real repositories give.
 */
#include "commands/diff/classify.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::diff {
namespace {

namespace fs = std::filesystem;

// A resolver that knows a fixed set of revision names.
RevResolver knowing(std::set<std::string> names) {
    // The repository list is ignored, so a name resolves the same whatever directories are passed.
    // The set is moved into the closure, which therefore does not depend on the caller's argument
    // staying alive.
    return [names = std::move(names)](const std::vector<fs::path>&, const std::string& text) {
        return names.contains(text);
    };
}

class Classify : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "src");
        test::write_file(root() / "both", "file and branch\n");
        test::write_file(root() / "plain.txt", "x\n");
        test::write_file(root() / "+snap", "a file named like a snapshot\n");
        test::write_file(root() / "a..b", "a file whose name reads as a range\n");
    }
    [[nodiscard]] const fs::path& root() const { return workspace.root(); }
    // "both" resolves here and is also a file written by SetUp, which makes it ambiguous. "+snap"
    // and "main..topic" are not in the set as whole texts, so a revision verdict on them has to
    // come from their form.
    [[nodiscard]] RevContext context() const { return {{root()}, root(), root(), knowing({"main", "both", "topic"})}; }
    test::HandWorkspace workspace{false};
};

TEST_F(Classify, SplitsRevisionsAndPathsInOperandOrder) {
    struct Case {
        std::vector<std::string> operands;
        ClassifiedOperands expected;
    };
    // Expected values are revisions first, then paths. The file "+snap" exists, yet the bare
    // operand counts as a snapshot.
    const std::vector<Case> cases = {
        {{"main", "src"}, {{"main"}, {"src"}}},
        {{"+snap", "plain.txt"}, {{"+snap"}, {"plain.txt"}}},
        {{"main..topic"}, {{"main..topic"}, {}}},
        // A path before anything that exists nowhere: both are paths (a deleted file).
        {{"plain.txt", "deleted.txt"}, {{}, {"plain.txt", "deleted.txt"}}},
        // An operand naming an existing path is a path, whatever its dots read as.
        {{"./a..b"}, {{}, {"./a..b"}}},
        {{root().string() + "/src"}, {{}, {root().string() + "/src"}}},
    };
    for (const Case& c : cases) {
        const auto classified = classify_operands(c.operands, context());
        ASSERT_TRUE(classified) << classified.error().message();
        EXPECT_EQ(*classified, c.expected) << c.operands.front();
    }
}

TEST_F(Classify, RefusesAmbiguousOperandsWithGitsAdvice) {
    struct Case {
        std::vector<std::string> operands;
        std::string operand;
        std::string reason;
    };
    // "nowhere" fails alone, while "deleted.txt" above passes because an existing path comes
    // before it. "topic" resolves, but after "src" it comes too late to be a revision.
    const std::vector<Case> cases = {
        {{"both"}, "both", "both a revision and a path exist"},
        {{"src", "topic"}, "topic", "a revision cannot follow a path operand"},
        {{"src", "main..topic"}, "main..topic", "a revision cannot follow a path operand"},
        {{"nowhere"}, "nowhere", "unknown revision or path not in the working tree"},
        {{"/nonexistent-outside"}, "/nonexistent-outside", "unknown revision or path not in the working tree"},
    };
    for (const Case& c : cases) {
        const auto classified = classify_operands(c.operands, context());
        ASSERT_FALSE(classified) << c.operand;
        EXPECT_EQ(classified.error().code(), model::ErrorCode::InvalidRequest);
        EXPECT_EQ(classified.error().message(),
                  "ambiguous argument '" + c.operand + "': " + c.reason +
                      ". Use '--' to separate paths from revisions, like this:\n'qvt diff [<revision>...] -- "
                      "[<file>...]'");
    }
    const auto for_log = classify_operands_for_command({"nowhere"}, context(), "qvt log");
    ASSERT_FALSE(for_log);
    EXPECT_TRUE(for_log.error().message().ends_with("'qvt log [<revision>...] -- [<file>...]'"));
}

TEST(RepositoryRevResolver, AsksTheRootThenEveryMember) {
    test::HandWorkspace workspace;
    test::HandWorkspace::git(workspace.root(), {"commit", "-q", "--allow-empty", "-m", "root"});
    workspace.declare("mem_a", "libs/a");
    workspace.make_member_repo("libs/a");
    test::HandWorkspace::git(workspace.member_dir("libs/a"), {"branch", "member-only"});
    workspace.write_manifest_only();
    const auto manifest = *records::store::read_manifest_in(test::native_file_system(), workspace.root());
    const git::Git2Repository git = git::Git2Repository::create();
    const std::vector<fs::path> candidates = candidate_repos(git, workspace.root(), manifest);
    // The root and its one member.
    ASSERT_EQ(candidates.size(), 2U);
    const RevResolver resolves = repository_rev_resolver(git);
    // The branch exists in the member alone, so a resolver that stopped at the root would answer
    // false.
    EXPECT_TRUE(resolves(candidates, "member-only"));
    EXPECT_TRUE(resolves(candidates, "HEAD"));
    EXPECT_FALSE(resolves(candidates, "no-such-branch"));
    // A directory that cannot be opened as a repository counts as not resolving the name.
    EXPECT_FALSE(resolves({workspace.root() / "not-a-repo"}, "HEAD"));
}

}  // namespace
}  // namespace qvt::commands::diff
