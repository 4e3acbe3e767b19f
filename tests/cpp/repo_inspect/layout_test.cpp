/*
 * Sets up repositories in many shapes and checks whether inspect_layout accepts them or refuses
 * them with an exact list of hazards. Accepted layouts are read through layout_of and compared
 * field by field; refused ones go through hazards_of, which unwraps the error and hands back its
 * list. Hazards are compared as ordered vectors, so their sequence is part of what is tested. The
 * environment is passed in as a value, empty unless a test says otherwise, which keeps variables
 * of the calling shell out of the results. Expected paths are often canonical, because much of
 * what the inspection reports is.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "inspect_fixture.hpp"
#include "repo_inspect/layout.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::repo_inspect {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;
using qvt::test::git_output;
using test::clean_environment;
using test::layout_of;
using H = LayoutHazard;

// The counterpart of layout_of, for layouts that must be refused. Acceptance, or an error of
// another kind, is recorded as a failure and yields an empty list, so the test goes on.
std::vector<LayoutHazard> hazards_of(const fs::path& path, const Environment& environment = clean_environment()) {
    auto info = inspect_layout(environment, path);
    if (info) {
        ADD_FAILURE() << path << " was accepted";
        return {};
    }
    // The pointer refers into info, which ends with this function; the hazards are returned as a
    // copy.
    const auto* unsupported = std::get_if<LayoutError::UnsupportedLayout>(&info.error().value);
    if (unsupported == nullptr) {
        ADD_FAILURE() << info.error().message();
        return {};
    }
    // The error carries the path as the caller gave it, not its canonical form, even where the
    // hazards inside hold canonical paths.
    EXPECT_EQ(unsupported->path, path);
    return unsupported->hazards;
}

// Every metadata name of one Git directory that lies outside the inspected tree.
std::vector<LayoutHazard> escaping_metadata(const fs::path& git_dir) {
    std::vector<LayoutHazard> hazards;
    // The order is that of the expected reports, with the directory itself, written as the empty
    // name, in front. Tests compare this sequence as a block, so a reordering here must match the
    // inspection.
    for (const char* name : {"", "objects", "objects/info", "objects/pack", "refs", "logs", "HEAD", "config", "index"}) {
        // Joining an empty name would add a trailing slash, and the resulting path would not
        // compare equal to the directory's own.
        const fs::path path = *name == '\0' ? git_dir : git_dir / name;
        // Both fields hold the same path because these entries are real files and directories
        // outside the tree: resolving them leads back to themselves.
        hazards.push_back({H::EscapingMetadataLink{path, path}});
    }
    return hazards;
}

class LayoutTest : public ::testing::Test {
protected:
    GitFixture repo_;
    // The temporary directory may itself be reached through a link, so comparing with the plain
    // fixture path could fail on some machines.
    fs::path canonical() const { return fs::canonical(repo_.path()); }
};

TEST_F(LayoutTest, AnOrdinaryRepositoryIsDescribedWithItsHead) {
    const std::string commit = repo_.commit_file("a.txt", "a\n", "first");
    auto info = layout_of(repo_.path());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->root, canonical());
    EXPECT_EQ(info->git_dir, canonical() / ".git");
    EXPECT_EQ(info->common_dir, canonical() / ".git");
    EXPECT_FALSE(info->bare);
    EXPECT_EQ(info->object_format, ObjectFormat::Sha1);
    // A branch head carries both the full reference name and the commit it resolves to.
    EXPECT_EQ(info->head, (HeadState{HeadState::Branch{"refs/heads/main", test::oid(commit)}}));

    // HEAD now holds the commit id itself. The layout has to be taken again, since the earlier
    // value describes the state before the checkout.
    repo_.git({"checkout", "-q", "--detach"});
    info = layout_of(repo_.path());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->head, (HeadState{HeadState::Detached{test::oid(commit)}}));
}

// A branch without commits is an ordinary state and not an error, in a normal repository as in a
// bare one.
TEST_F(LayoutTest, AFreshRepositoryIsUnbornAndABareOneIsItsOwnGitDirectory) {
    auto info = layout_of(repo_.path());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->head, (HeadState{HeadState::Unborn{"refs/heads/main"}}));

    const fs::path bare = repo_.dir() / "bare.git";
    // Naming the branch makes the expected head independent of the default branch configured on
    // the machine.
    git_output({"init", "-q", "--bare", "-b", "trunk", bare.string()});
    info = layout_of(bare);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->bare);
    EXPECT_EQ(info->git_dir, fs::canonical(bare));
    EXPECT_EQ(info->root, fs::canonical(bare));
    EXPECT_EQ(info->head, (HeadState{HeadState::Unborn{"refs/heads/trunk"}}));
}

// Inspection does not search parent directories as Git commands do: "sub" lies inside a repository
// and is still refused.
TEST_F(LayoutTest, WhatIsNotARepositoryAtThatVeryPathIsRefused) {
    repo_.commit_file("sub/a.txt", "a\n", "first");
    for (const fs::path& path : {fs::path(repo_.dir() / "plain"), fs::path(repo_.path() / "sub")}) {
        // Creates "plain"; "sub" is there already from the commit, and for it the call changes
        // nothing.
        fs::create_directories(path);
        auto info = inspect_layout(clean_environment(), path);
        ASSERT_FALSE(info) << path;
        EXPECT_TRUE(std::holds_alternative<LayoutError::NotRepository>(info.error().value));
        EXPECT_EQ(info.error().message(), path.string() + " is not a repository");
    }
    // With an override set, the same directory reports the override instead.
    const fs::path plain = repo_.dir() / "plain";
    // The override is reported even though the directory holds no repository, so the environment
    // is judged before that question can end the inspection.
    EXPECT_EQ(hazards_of(plain, Environment::fixed({{"GIT_DIR", "/x"}})),
              (std::vector<LayoutHazard>{{H::EnvironmentOverride{"GIT_DIR"}}}));
}

TEST_F(LayoutTest, EnvironmentOverridesCountOnlyWhenSetAndNotEmpty) {
    repo_.commit_file("a.txt", "a\n", "first");
    EXPECT_TRUE(layout_of(repo_.path()));
    EXPECT_TRUE(inspect_layout(Environment::fixed({{"GIT_DIR", ""}}), repo_.path()));
    // The variables are given with GIT_WORK_TREE first and reported with GIT_DIR first: the
    // report's order does not follow the order of the input.
    EXPECT_EQ(hazards_of(repo_.path(), Environment::fixed({{"GIT_WORK_TREE", "/w"}, {"GIT_DIR", "/g"}})),
              (std::vector<LayoutHazard>{{H::EnvironmentOverride{"GIT_DIR"}}, {H::EnvironmentOverride{"GIT_WORK_TREE"}}}));
    {
        // The process environment is read at every inspection.
        test::ScopedEnv git_dir("GIT_DIR", (repo_.path() / ".git").c_str());
        auto info = inspect_layout(Environment::process(), repo_.path());
        // The variable points at this repository's own Git directory and is refused all the same;
        // being set is what counts, not where it leads.
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(),
                  repo_.path().string() + " has an unsupported layout: [EnvironmentOverride { variable: \"GIT_DIR\" }]");
    }
    // ScopedEnv has put the variable back at the end of the block, so the same call now succeeds.
    EXPECT_TRUE(inspect_layout(Environment::process(), repo_.path()));
}

// With a separate Git directory, .git in the work tree is a small text file naming the real place,
// which lies outside the inspected tree.
TEST_F(LayoutTest, ASeparateGitDirectoryIsAGitFileWithEscapingMetadata) {
    const fs::path work = repo_.dir() / "work";
    const fs::path git_dir = repo_.dir() / "elsewhere.git";
    git_output({"init", "-q", "-b", "main", "--separate-git-dir", git_dir.string(), work.string()});
    // Adding and committing creates the index and the logs, so that all names listed by
    // escaping_metadata exist by the time of the inspection.
    qvt::test::write_file(work / "a.txt", "a\n");
    git_output({"-C", work.string(), "add", "a.txt"});
    git_output({"-C", work.string(), "commit", "-q", "-m", "first"});

    // The GitFile hazard keeps the path as given, while the external directory is canonical. The
    // metadata hazards follow these two.
    std::vector<LayoutHazard> expected = {{H::GitFile{work / ".git"}}, {H::ExternalCommonDir{fs::canonical(git_dir)}}};
    for (LayoutHazard& hazard : escaping_metadata(fs::canonical(git_dir))) {
        expected.push_back(std::move(hazard));
    }
    EXPECT_EQ(hazards_of(work), expected);
}

// A linked worktree is indirect twice: its .git file names a private directory under worktrees,
// and that one refers on to the common directory. Both steps appear as GitFile hazards.
TEST_F(LayoutTest, ALinkedWorktreeGivesBothGitFilesTheCommonDirectoryAndItsMetadata) {
    repo_.commit_file("a.txt", "a\n", "first");
    const fs::path linked = repo_.dir() / "linked";
    repo_.git({"worktree", "add", "-q", linked.string()});
    const fs::path common = canonical() / ".git";
    const fs::path private_dir = common / "worktrees" / "linked";

    const std::vector<LayoutHazard> hazards = hazards_of(linked);
    // Guards the fixed indexes below, which would otherwise read past the end of a shorter list.
    ASSERT_GE(hazards.size(), 4U);
    EXPECT_EQ(hazards[0], (H{H::GitFile{linked / ".git"}}));
    EXPECT_EQ(hazards[1], (H{H::GitFile{private_dir}}));
    EXPECT_EQ(hazards[2], (H{H::ExternalCommonDir{common}}));
    EXPECT_EQ(hazards[3], (H{H::EscapingMetadataLink{private_dir, private_dir}}));
    // The private directory's names come first, then the whole common directory.
    const std::vector<LayoutHazard> common_metadata = escaping_metadata(common);
    ASSERT_GE(hazards.size(), common_metadata.size());
    // The common directory's block must be the tail of the list. The size check above keeps the
    // subtraction from going before the beginning.
    EXPECT_TRUE(std::equal(common_metadata.begin(), common_metadata.end(), hazards.end() - static_cast<std::ptrdiff_t>(common_metadata.size())));
    // Which names exist in the private directory is up to Git, so the entries between are not
    // listed one by one; they only have to lie in one of the two directories.
    for (const LayoutHazard& hazard : hazards) {
        if (const auto* link = std::get_if<H::EscapingMetadataLink>(&hazard.value)) {
            EXPECT_TRUE(paths::contains(private_dir, link->path) || paths::contains(common, link->path)) << hazard.text();
        }
    }
}

TEST_F(LayoutTest, AlternatesFilesOfAnyKindAreHazards) {
    repo_.commit_file("a.txt", "a\n", "first");
    const fs::path shared = repo_.dir() / "shared";
    // A shared clone copies no objects. It records the source's object directory in
    // objects/info/alternates, the file expected below.
    git_output({"clone", "-q", "--shared", repo_.str(), shared.string()});
    const fs::path info = fs::canonical(shared) / ".git" / "objects" / "info";
    EXPECT_EQ(hazards_of(shared), (std::vector<LayoutHazard>{{H::Alternates{info / "alternates"}}}));

    // A dangling link and an empty file count just the same.
    fs::remove(info / "alternates");
    fs::create_symlink("/nonexistent/alternates", info / "alternates");
    // Neither entry offers any content to read, so the finding must rest on the name being
    // present. A check that follows links would miss the first one.
    qvt::test::write_file(info / "http-alternates", "");
    EXPECT_EQ(hazards_of(shared), (std::vector<LayoutHazard>{{H::Alternates{info / "alternates"}},
                                                             {H::Alternates{info / "http-alternates"}}}));
}

// Two independent signs are tested: the promisor setting of a remote, and the marker files beside
// the packs.
TEST_F(LayoutTest, PartialClonesAreReportedByConfigurationAndByPromisorPacks) {
    repo_.commit_file("a.txt", "a\n", "first");
    repo_.git({"config", "uploadpack.allowFilter", "true"});
    const fs::path partial = repo_.dir() / "partial";
    // The file URL matters: for a plain local path Git ignores the filter and makes a full clone.
    // The source must also allow filters, as configured above.
    git_output({"clone", "-q", "--filter=blob:none", "file://" + repo_.str(), partial.string()});

    const std::vector<LayoutHazard> hazards = hazards_of(partial);
    ASSERT_GE(hazards.size(), 2U);
    EXPECT_EQ(hazards[0], (H{H::PartialClone{"remote.origin.promisor is configured; promised objects are not local"}}));
    const fs::path pack = fs::canonical(partial) / ".git" / "objects" / "pack";
    std::vector<LayoutHazard> expected_packs;
    // Pack names contain hashes and their number can vary, since the checkout may fetch blobs into
    // further packs. The expected list is therefore read from the directory.
    for (const auto& entry : fs::directory_iterator(pack)) {
        if (entry.path().extension() == ".promisor") {
            expected_packs.push_back({H::PartialClone{entry.path().string() + " is a promisor pack"}});
        }
    }
    // Without this, two empty lists would compare equal and the pack check would prove nothing.
    ASSERT_FALSE(expected_packs.empty());
    std::vector<LayoutHazard> packs(hazards.begin() + 1, hazards.end());
    auto by_text = [](const LayoutHazard& a, const LayoutHazard& b) { return a.text() < b.text(); };
    // A directory is walked in no particular order, so both lists are sorted by text before they
    // are compared.
    std::sort(packs.begin(), packs.end(), by_text);
    std::sort(expected_packs.begin(), expected_packs.end(), by_text);
    EXPECT_EQ(packs, expected_packs);

    // The key counts whatever its value; the extension counts too.
    repo_.git({"config", "remote.mirror.promisor", "false"});
    // A URL is added to the same remote, yet the result below holds a single hazard: only the
    // promisor key is reported.
    repo_.git({"config", "remote.mirror.url", "/nowhere"});
    EXPECT_EQ(partial_clone_hazards(canonical() / ".git"),
              (std::vector<LayoutHazard>{{H::PartialClone{"remote.mirror.promisor is configured; promised objects are not local"}}}));
}

// Runs a table of single settings against one repository, each set, judged and removed again.
TEST_F(LayoutTest, ConfiguredPathsLeavingTheTreeAreEscapingConfig) {
    repo_.commit_file("a.txt", "a\n", "first");
    // Beside the repository, not in it, and canonical, so that the paths written into the
    // configuration are the ones expected back.
    const fs::path outside = fs::canonical(repo_.dir().path()) / "outside";
    fs::create_directories(outside / "hooks");
    struct Case {
        std::vector<std::string> config;  // key, value
        // An empty list means that the layout must be accepted.
        std::vector<LayoutHazard> expected;
    };
    const Case cases[] = {
        {{"core.hooksPath", ".githooks"}, {}},
        {{"core.hooksPath", "/usr/share/hooks"}, {{H::EscapingConfig{"core.hooksPath", "/usr/share/hooks"}}}},
        {{"core.hooksPath", "~/hooks"}, {{H::EscapingConfig{"core.hooksPath", "~/hooks"}}}},
        {{"core.worktree", ".."}, {}},
        {{"core.worktree", "../.."}, {{H::EscapingConfig{"core.worktree", "../.."}}}},
        {{"include.path", "../shared.inc"}, {}},
        {{"include.path", outside.string() + "/x.inc"}, {{H::EscapingConfig{"include.path", outside.string() + "/x.inc"}}}},
        {{"includeIf.gitdir:/x/.path", "/etc/gitconfig"}, {{H::EscapingConfig{"includeIf.gitdir:/x/.path", "/etc/gitconfig"}}}},
        {{"url./srv/mirror.insteadOf", "https://example.invalid/"}, {{H::EscapingConfig{"url./srv/mirror.insteadOf", "/srv/mirror"}}}},
        {{"url.file:///srv/mirror.pushInsteadOf", "https://example.invalid/"},
         {{H::EscapingConfig{"url.file:///srv/mirror.pushInsteadOf", "/srv/mirror"}}}},
        {{"url.https://mirror.invalid/.insteadOf", "https://example.invalid/"}, {}},
        {{"CORE.HooksPath", "/opt/hooks"}, {{H::EscapingConfig{"core.hooksPath", "/opt/hooks"}}}},
    };
    for (const Case& c : cases) {
        repo_.git({"config", c.config[0], c.config[1]});
        auto info = inspect_layout(clean_environment(), repo_.path());
        if (c.expected.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on an accepted layout.
            EXPECT_TRUE(info) << c.config[0] << ": " << info.error().message();
        } else {
            EXPECT_EQ(hazards_of(repo_.path()), c.expected) << c.config[0];
        }
        // Settings left behind would add their hazards to the next case.
        repo_.git({"config", "--unset-all", c.config[0]});
    }
}

// The configured value looks harmless, a relative name within the Git directory; only following
// the link shows that it leads outside.
TEST_F(LayoutTest, AHooksDirectoryLinkedOutsideEscapesThroughItsLink) {
    repo_.commit_file("a.txt", "a\n", "first");
    const fs::path outside = fs::canonical(repo_.dir().path()) / "x";
    fs::create_directories(outside / "hooks");
    // Git may have filled this directory from its template, and the link cannot be created while
    // the name is taken.
    fs::remove_all(repo_.path() / ".git" / "hooks");
    fs::create_directory_symlink(outside / "hooks", repo_.path() / ".git" / "hooks");
    repo_.git({"config", "core.hooksPath", "hooks"});
    const fs::path link = canonical() / ".git" / "hooks";
    // The hazard shows the value as configured and then, in brackets, the link and its target, so
    // a reader can see why a relative name was refused.
    EXPECT_EQ(hazards_of(repo_.path()),
              (std::vector<LayoutHazard>{{H::EscapingConfig{
                  "core.hooksPath", "hooks (" + link.string() + " -> " + (outside / "hooks").string() + ")"}}}));
}

// When a setting gives no answer the layout is refused, not assumed to be harmless. The cases
// share one repository, and each must undo or overwrite what the one before it wrote.
TEST_F(LayoutTest, ConfigurationThatCannotBeJudgedIsUnresolvable) {
    repo_.commit_file("a.txt", "a\n", "first");
    const fs::path git_dir = canonical() / ".git";
    // Kept so that each case starts from the same valid configuration and adds only its own lines.
    const std::string original = qvt::test::read_file(git_dir / "config");

    // A key without an equals sign has no value at all. That is distinct from the empty string in
    // the next case, and the two have different messages.
    qvt::test::write_file(git_dir / "config", original + "[core]\n\thooksPath\n");
    EXPECT_EQ(hazards_of(repo_.path()),
              (std::vector<LayoutHazard>{{H::UnresolvableConfig{"core.hooksPath", "the key has no value"}}}));

    qvt::test::write_file(git_dir / "config", original + "[core]\n\thooksPath = \"\"\n");
    EXPECT_EQ(hazards_of(repo_.path()),
              (std::vector<LayoutHazard>{{H::UnresolvableConfig{"core.hooksPath", "the value is empty"}}}));

    // The relative include in the main configuration is fine, as its base is known. Only the
    // second level is refused, and deeper.inc need not exist for that.
    qvt::test::write_file(git_dir / "inner.inc", "[include]\n\tpath = deeper.inc\n");
    qvt::test::write_file(git_dir / "config", original + "[include]\n\tpath = inner.inc\n");
    EXPECT_EQ(hazards_of(repo_.path()),
              (std::vector<LayoutHazard>{{H::UnresolvableConfig{
                  "include.path", "a relative include inside an included file has no knowable base"}}}));

    // A file libgit2 cannot parse gives one hazard naming it and nothing else from it;
    // config.worktree is not read when the repository is opened, so it gets that far.
    qvt::test::write_file(git_dir / "config", original);
    // The hooksPath line before the broken one would be a hazard of its own if the readable part
    // were used; the single hazard expected below rules that out.
    qvt::test::write_file(git_dir / "config.worktree", "[core]\n\thooksPath = /elsewhere\n[broken\n");
    const std::vector<LayoutHazard> broken = hazards_of(repo_.path());
    ASSERT_EQ(broken.size(), 1U) << hazards_text(broken);
    const auto* unparsable = std::get_if<H::UnresolvableConfig>(&broken[0].value);
    ASSERT_NE(unparsable, nullptr);
    EXPECT_EQ(unparsable->key, "config");
    // The prefix is enough, since what follows is the parser's own message.
    EXPECT_TRUE(unparsable->detail.starts_with((git_dir / "config.worktree").string() + ": ")) << unparsable->detail;
    // Without this the broken file would add its hazard to the last case.
    fs::remove(git_dir / "config.worktree");

    // A dangling metadata link cannot be made canonical.
    fs::rename(git_dir / "index", git_dir / "index.real");
    fs::create_symlink(git_dir / "index.missing", git_dir / "index");
    EXPECT_EQ(hazards_of(repo_.path()),
              (std::vector<LayoutHazard>{{H::UnresolvableConfig{
                  "metadata", (git_dir / "index").string() + ": No such file or directory (os error 2)"}}}));
}

// Combines four kinds of hazard in one clone, to show that inspection does not stop at the first
// and that the order is fixed.
TEST_F(LayoutTest, SeveralHazardsAreReportedTogetherInTheirOrder) {
    repo_.commit_file("a.txt", "a\n", "first");
    const fs::path shared = repo_.dir() / "shared";
    git_output({"clone", "-q", "--shared", repo_.str(), shared.string()});
    git_output({"-C", shared.string(), "config", "core.hooksPath", "/usr/share/hooks"});
    // Written after core.hooksPath but expected before it: the order follows the kind of hazard,
    // not the position in the configuration.
    git_output({"-C", shared.string(), "config", "remote.origin.promisor", "true"});
    const fs::path git_dir = fs::canonical(shared) / ".git";
    auto info = inspect_layout(Environment::fixed({{"GIT_OBJECT_DIRECTORY", "/o"}}), shared);
    ASSERT_FALSE(info);
    // The whole message is compared, including the debug form of the list. It begins with the path
    // as given, while the alternates path inside is canonical.
    EXPECT_EQ(info.error().message(),
              shared.string() + " has an unsupported layout: [EnvironmentOverride { variable: \"GIT_OBJECT_DIRECTORY\" }, "
                                "Alternates { path: \"" + (git_dir / "objects/info/alternates").string() +
                  "\" }, PartialClone { detail: \"remote.origin.promisor is configured; promised objects are not "
                  "local\" }, EscapingConfig { key: \"core.hooksPath\", value: \"/usr/share/hooks\" }]");
}

}  // namespace
}  // namespace qvt::repo_inspect
