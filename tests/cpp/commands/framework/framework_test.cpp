/*
 * Checks how a request's paths and member identity are worked out before a command runs. The path
 * tests build on each other: first normalization by text alone, then resolution against real
 * directories and links, then the choice of a starting directory, the search for a workspace root
 * and the resolving of operands. The last two tests cover the slug taken from a member path and
 * the merging of a manifest member with its lock row. Tests that need a disk build their own
 * temporary tree, while the others use absolute paths that need not exist.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/response.hpp"

namespace qvt::commands::framework {
namespace {

namespace fs = std::filesystem;

// An omitted argument leaves its part of the metadata unset, so a test can tell "no caller
// directory given" from "a bad one given". The workspace reference carries a root but no
// identifier.
protocol::RequestMeta meta_with(std::optional<std::string> caller_cwd, std::optional<std::string> root) {
    protocol::RequestMeta meta;
    meta.request_id = "r";
    meta.schema_version = "1";
    if (caller_cwd) {
        meta.invocation = protocol::InvocationContext{*caller_cwd};
    }
    if (root) {
        meta.workspace = protocol::WorkspaceRef{root, std::nullopt};
    }
    return meta;
}

// The expected results follow from text alone, with no disk access needed. A ".." with nothing
// left to remove is dropped, for relative paths too: in "a/../../b" the first ".." removes "a",
// the second finds nothing, and "b" remains. A path that cancels out becomes "/" if it was
// absolute and empty if it was relative.
TEST(LexicalNormalize, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/./b/../c/", "/a/c"}, {"../x", "x"}, {"/../x", "/x"}, {"/../..", "/"},
        {"a/../../b", "b"},       {"./", ""},    {".", ""},       {"", ""},
        {"//a//b", "/a/b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lexical_normalize(in).string(), out) << in;
    }
}

TEST(PathResolution, LinksAndMissingPaths) {
    test::TempDir dir;
    fs::create_directories(dir / "real/ws");
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The temporary directory may itself be reached through a link, so the expected paths start
    // from its canonical form.
    const fs::path real = fs::canonical(dir.path() / "real");
    EXPECT_EQ(normalize_path(dir / "link/ws/../ws"), real / "ws");
    // With nothing on disk to resolve, normalization falls back to the textual result instead of
    // failing; canonical_existing_path answers nullopt for such a path.
    EXPECT_EQ(normalize_path(dir / "missing/../x"), lexical_normalize(dir / "x"));
    EXPECT_EQ(canonical_existing_path(dir / "missing"), std::nullopt);
    // The existing part, link/ws, is resolved through the link, and the part not yet created,
    // new/file, is appended as written.
    EXPECT_EQ(physical_spelling(dir / "link/ws/new/file"), real / "ws/new/file");
    // A dangling link has no physical location, so a path below it gets no answer, unlike a path
    // that is merely missing.
    EXPECT_EQ(physical_spelling(dir / "dangling/new"), std::nullopt);
    EXPECT_EQ(physical_spelling("rel/../x"), fs::path("x"));
}

TEST(InvocationStart, BaseDirectory) {
    // The caller directory in the metadata wins over the fallback argument; the fallback counts
    // when the metadata names none. Either one comes back normalized.
    auto fallback = invocation_start("/work/x/../y", meta_with(std::nullopt, std::nullopt));
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(*fallback, fs::path("/work/y"));
    auto invoked = invocation_start("/ignored", meta_with("/home/u/./a", std::nullopt));
    ASSERT_TRUE(invoked.has_value());
    EXPECT_EQ(*invoked, fs::path("/home/u/a"));

    // A relative caller directory is refused, not replaced by the valid fallback "/f". When both
    // values are relative, the message is about the workspace root, which fixes the order in which
    // problems are reported.
    const std::vector<std::tuple<std::string, protocol::RequestMeta, std::string>> refusals = {
        {"/f", meta_with("rel", std::nullopt), "invocation caller_cwd must be an absolute path"},
        {"/f", meta_with("rel", "also/rel"), "workspace root must be an absolute path"},
        {"/f", meta_with("/abs", "also/rel"), "workspace root must be an absolute path"},
        {"rel", meta_with(std::nullopt, std::nullopt), "invocation caller_cwd must be an absolute path"},
    };
    for (const auto& [fallback_dir, meta, message] : refusals) {
        auto result = invocation_start(fallback_dir, meta);
        ASSERT_FALSE(result.has_value()) << message;
        EXPECT_EQ(result.error().code(), model::ErrorCode::InvalidRequest);
        EXPECT_EQ(result.error().message(), message);
    }
}

TEST(WorkspaceRoot, DiscoveryAndExplicitRoots) {
    test::TempDir dir;
    test::write_file(dir / "ws/qvt.conf/qvt.yml", "x\n");
    fs::create_directories(dir / "ws/a/b/c");
    // Without an explicit root, the search climbs from the start directory to the nearest one
    // holding qvt.conf/qvt.yml, here three levels up from a/b/c to ws.
    auto found = resolve_request_workspace_root(dir / "ws/a/b/c", meta_with(std::nullopt, std::nullopt));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir / "ws");

    // The manifest lies below this start directory, and the search does not descend, so nothing is
    // found.
    auto none = resolve_request_workspace_root(dir.path(), meta_with(std::nullopt, std::nullopt));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code(), model::ErrorCode::WorkspaceNotFound);

    // An explicit root is taken at its word: no manifest has to exist there, and ".." is resolved
    // as text.
    auto explicit_root = resolve_request_workspace_root("/base", meta_with(std::nullopt, "/no/manifest/../here"));
    ASSERT_TRUE(explicit_root.has_value());
    EXPECT_EQ(*explicit_root, fs::path("/no/here"));
    // Here a relative root is joined to the base, "/base/dir" with "../other" giving
    // "/base/other", whereas invocation_start refuses a relative root.
    auto relative_root = resolve_request_workspace_root("/base/dir", meta_with(std::nullopt, "../other"));
    ASSERT_TRUE(relative_root.has_value());
    EXPECT_EQ(*relative_root, fs::path("/base/other"));
}

TEST(InvocationPath, OperandsAgainstTheBase) {
    test::TempDir dir;
    test::write_file(dir / "d/file.txt", "x");
    // A base that names an existing regular file stands for its directory, so "sub/../x" against
    // d/file.txt gives d/x and not d/file.txt/x.
    auto from_file = resolve_invocation_path(dir / "d/file.txt", "sub/../x");
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(*from_file, dir / "d/x");
    auto absolute = resolve_invocation_path("/base", "/abs/./p");
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(*absolute, fs::path("/abs/p"));
    auto relative_base = resolve_invocation_path("base", "p");
    ASSERT_FALSE(relative_base.has_value());
    EXPECT_EQ(relative_base.error().message(), "invocation caller_cwd must be an absolute path");
    EXPECT_EQ(resolve_input_path("/base", "a/../b"), fs::path("/base/b"));
}

TEST(PathSlug, Cases) {
    // The slug comes from the last component, in lower case, with outer underscores trimmed. Each
    // replaced character gives one underscore and runs are kept, so "a.b..c" becomes "a_b__c". The
    // two bytes of the accented letter count as one character, giving "caf_x".
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"libs/Core-Lib", "core_lib"}, {"x/__init__", "init"}, {"a/b.c", "b_c"},
        {"My Repo", "my_repo"},        {"a.b..c", "a_b__c"},   {"caf\xc3\xa9x", "caf_x"},
    };
    for (const auto& [path, slug] : ok) {
        auto made = path_slug(path);
        ASSERT_TRUE(made.has_value()) << path;
        EXPECT_EQ(*made, slug);
    }
    // Two failures are kept apart. A path with no final name, or one that is not valid UTF-8, has
    // no component to work on; a name made up of replaced characters or underscores has one, but
    // trimming leaves nothing of it.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "member path must have a final component"},
        {"a/..", "member path must have a final component"},
        {"/", "member path must have a final component"},
        {"bad\xff", "member path must have a final component"},
        {"\xc3\xa9\xc3\xa9", "member path does not contain a usable id slug"},
        {"__", "member path does not contain a usable id slug"},
    };
    for (const auto& [path, message] : refused) {
        auto made = path_slug(path);
        ASSERT_FALSE(made.has_value()) << path;
        EXPECT_EQ(made.error().code(), model::ErrorCode::InvalidRequest);
        EXPECT_EQ(made.error().message(), message);
    }
}

// Identity and remotes come from the manifest, while the path and the state of the checkout come
// from the lock row. The two sides therefore disagree on path and source on purpose, so that each
// assertion shows which side was read.
TEST(ProtocolState, ManifestIdentityAndLockCheckout) {
    records::ManifestMember member;
    member.id = "mem_a";
    member.path = "manifest/path";
    member.source_id = "src_a";
    member.remotes = {{"origin", "https://h/a.git", true, false}};
    records::ResolvedMemberArtifact row;
    row.path = "lock/path";
    row.source_id = "src_other";
    row.commit = "abc";
    auto state = protocol_state(member, row);
    EXPECT_EQ(state.member_id, "mem_a");
    EXPECT_EQ(state.path, "lock/path");
    EXPECT_EQ(state.source_id, "src_a");
    EXPECT_EQ(state.commit, "abc");
    // Facts the row does not record stay unset instead of turning into false; materialized is a
    // plain flag and does default to false.
    EXPECT_FALSE(state.detached.has_value());
    EXPECT_FALSE(state.dirty.has_value());
    EXPECT_FALSE(state.materialized);
    ASSERT_EQ(state.remotes.size(), 1U);
    EXPECT_EQ(state.remotes[0], (protocol::RemoteSpec{"origin", "https://h/a.git", true, false}));
    row.materialized = true;
    row.dirty = false;
    state = protocol_state(member, row);
    EXPECT_TRUE(state.materialized);
    EXPECT_EQ(state.dirty, false);
}

}  // namespace
}  // namespace qvt::commands::framework
