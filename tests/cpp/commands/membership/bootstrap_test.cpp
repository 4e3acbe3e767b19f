/*
 * Checks how a workspace gets its agent instruction files and its Claude permission rule, from
 * pure text functions up to the whole bootstrap run. The first tests work on strings alone: they
 * build managed text with an independently computed digest and compare it with what the library
 * emits or accepts. The later ones share a fixture with a Git repository and the native file
 * system, where a test plants files, calls a preflight, settings or bootstrap function, then reads
 * back the bytes and the Git status. Expected file contents are compared whole, so a change in
 * spacing, key order or line ends fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "records/conf_integrity.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "commands/membership/workspace_bootstrap.hpp"
#include "base/strings.hpp"

namespace qvt::commands::membership {
namespace {

using test::GitFixture;
using Kind = ClaudeSettingsUpdate::Kind;

// The sentence plus its newline, which is both the full content of a newly created AGENTS.md and
// the tail appended to an existing one.
const std::string reference = std::string(agents_reference_sentence) + "\n";
// Exact bytes expected when there is nothing to preserve: two-space indent and one trailing
// newline. Both a missing settings file and one holding {} must end up as this text.
const std::string minimal_settings =
    "{\n  \"permissions\": {\n    \"deny\": [\n      \"Edit(/qvt.conf/**)\"\n    ]\n  }\n}\n";

std::string digest(std::string_view text) {
    return records::conf_integrity::sha256_hex(base::bytes_of(text)).value();
}

// Rebuilds a managed file by hand: header with digest, a blank line, then the body. The digest
// covers the body alone, so line_end can switch the header and blank line to CRLF without
// invalidating it.
std::string managed_for(std::string_view body, std::string_view line_end = "\n") {
    return std::string(managed_header_prefix) + digest(body) + std::string(managed_header_suffix) +
           std::string(line_end) + std::string(line_end) + std::string(body);
}

TEST(AgentsQvt, ManagedTextCarriesTheDigestOfItsBody) {
    const std::string text = managed_agents_qvt_contents().value();
    const std::string_view body = managed_agents_qvt_body();
    EXPECT_EQ(text, managed_for(body));
    // The header must stay a single line of 98 characters: 64 are the hex SHA-256 digest, which
    // leaves 34 for prefix and suffix together.
    EXPECT_EQ(text.find('\n'), 98U);
    EXPECT_TRUE(body.starts_with("# QVT Workspace\n"));
    EXPECT_TRUE(body.ends_with("\n"));
    EXPECT_TRUE(is_trusted_managed_file(text).value());
}

// Trust depends on the digest matching the file's own body, not on the body equalling the current
// template. That lets a file from an older template be recognised as unedited and replaced without
// force.
TEST(AgentsQvt, TrustCheck) {
    const std::string body = "older template\nline two\n";
    std::string upper = managed_for(body);
    // Uppercases just the 64 digest characters that follow the prefix. Hex digits must compare
    // without regard to case.
    for (std::size_t i = managed_header_prefix.size(); i < managed_header_prefix.size() + 64; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    std::string upper_changed = upper;
    // Replaces the final newline with '!', so the uppercase digest no longer fits the body. This
    // shows that an uppercase digest is still compared rather than merely accepted.
    upper_changed.back() = '!';
    std::string crlf_body = "older template\r\nline two\r\n";
    // The substr case swaps the last two characters "o\n" for "X\n", an edit that keeps the length
    // the same, so only the digest can reveal it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {managed_for(body), true},
        {managed_for(body, "\r\n"), true},
        {upper, true},
        {upper_changed, false},
        {managed_for(body).substr(0, managed_for(body).size() - 2) + "X\n", false},
        {body, false},
        {"", false},
        // Line ends of the body converted after the digest was taken.
        {std::string(managed_header_prefix) + digest(body) + std::string(managed_header_suffix) + "\r\n\r\n" + crlf_body,
         false},
        // A header of the wrong length.
        {std::string(managed_header_prefix) + digest(body) + "0" + std::string(managed_header_suffix) + "\n\n" + body,
         false},
    };
    for (const auto& [text, trusted] : cases) {
        EXPECT_EQ(is_trusted_managed_file(text).value(), trusted) << text;
    }
}

// Expected values are the new file text, or nullopt when no write is needed. The separator is
// topped up to one blank line: "word" gains two newlines, "word\n" gains one and "word\n\n" gains
// none. An existing sentence counts when it stands on a line of its own after surrounding blanks
// and a carriage return are trimmed, but the match is exact, so a lowercase first letter or
// missing backticks lead to an append.
TEST(AgentsMd, ReferenceLine) {
    const std::string sentence(agents_reference_sentence);
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, reference},
        {"", reference},
        {"word", "word\n\n" + reference},
        {"word\n", "word\n\n" + reference},
        {"word\n\n", "word\n\n" + reference},
        {"\n", "\n\n" + reference},
        {"# Title\n  \t" + sentence + "  \r\nmore\n", std::nullopt},
        {sentence, std::nullopt},
        {"read and follow `AGENTS_QVT.md` before doing any work in this workspace.\n",
         "read and follow `AGENTS_QVT.md` before doing any work in this workspace.\n\n" + reference},
        {"Read and follow AGENTS_QVT.md before doing any work in this workspace.",
         "Read and follow AGENTS_QVT.md before doing any work in this workspace.\n\n" + reference},
    };
    for (const auto& [existing, expected] : cases) {
        EXPECT_EQ(agents_with_qvt_reference(existing), expected) << existing.value_or("<absent>");
    }
    // 72 characters of sentence plus the newline, which pins the wording against accidental edits.
    EXPECT_EQ(reference.size(), 73U);
}

// GoogleTest constructs a new fixture object for each test, so files planted by one test are not
// carried over through these members.
class Bootstrap : public ::testing::Test {
protected:
    GitFixture repo;
    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    git::Git2Repository git = git::Git2Repository::create();

    void put(const std::string& relative, const std::string& text) const { test::write_file(repo.path() / relative, text); }
    [[nodiscard]] std::string get(const std::string& relative) const { return test::read_file(repo.path() / relative); }
    // A failed Result means the file could not be handled at all, whereas a file that is readable
    // but unsuitable comes back as a successful update of kind LeftUntouched.
    [[nodiscard]] model::Result<ClaudeSettingsUpdate> settings(bool no_write = false) const {
        return ensure_claude_settings_in(*fs, repo.path(), no_write);
    }
    // With -uall Git lists untracked files one by one instead of collapsing them into their
    // directory, which the exact comparisons below depend on.
    [[nodiscard]] std::string status() const { return repo.git({"status", "--porcelain", "-uall"}); }
};

// An absent file and an unmodified managed file both pass. Text appended below the body breaks the
// digest and is refused, and force lifts that refusal.
TEST_F(Bootstrap, PreflightRefusesHandEditsUnlessForced) {
    EXPECT_TRUE(preflight_workspace_bootstrap_files_in(*fs, repo.path(), false).has_value());
    put("AGENTS_QVT.md", managed_agents_qvt_contents().value());
    EXPECT_TRUE(preflight_workspace_bootstrap_files_in(*fs, repo.path(), false).has_value());
    put("AGENTS_QVT.md", managed_agents_qvt_contents().value() + "my note\n");
    auto refused = preflight_workspace_bootstrap_files_in(*fs, repo.path(), false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PermissionDenied);
    EXPECT_EQ(refused.error().message(),
              "AGENTS_QVT.md has local edits or is missing a trusted qvt-managed-file header; rerun with --force to "
              "overwrite");
    EXPECT_TRUE(preflight_workspace_bootstrap_files_in(*fs, repo.path(), true).has_value());

    // Restores a valid managed file first, so the next failure can come only from AGENTS.md.
    put("AGENTS_QVT.md", managed_agents_qvt_contents().value());
    // Invalid UTF-8: 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    put("AGENTS.md", std::string("\xc3\x28", 2));
    auto bad = preflight_workspace_bootstrap_files_in(*fs, repo.path(), false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code(), model::ErrorCode::IoError);
}

TEST_F(Bootstrap, SettingsCreatedThenAlreadyPresent) {
    auto created = settings();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->kind, Kind::Created);
    EXPECT_EQ(get(".claude/settings.json"), minimal_settings);
    auto again = settings();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind, Kind::AlreadyPresent);
    EXPECT_FALSE(again->warning().has_value());
}

// Amending rewrites the file in the standard layout while keeping key order and existing entries.
// The rule goes after "Read(y)" in deny, and a missing permissions object is added after the
// existing keys. In the last case the tab and U+0001 stay escaped, while the accented letter stays
// a literal character.
TEST_F(Bootstrap, SettingsAmendedKeepingOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", minimal_settings},
        {"{\"a\": 1, \"permissions\": {\"allow\": [\"x\"], \"deny\": [\"Read(y)\"]}, \"z\": [true, null, -3, 2.5]}",
         "{\n  \"a\": 1,\n  \"permissions\": {\n    \"allow\": [\n      \"x\"\n    ],\n    \"deny\": [\n      "
         "\"Read(y)\",\n      \"Edit(/qvt.conf/**)\"\n    ]\n  },\n  \"z\": [\n    true,\n    null,\n    -3,\n    "
         "2.5\n  ]\n}\n"},
        {"{\"model\": \"t\\tx\\u0001\u00e9\"}",
         "{\n  \"model\": \"t\\tx\\u0001\u00e9\",\n  \"permissions\": {\n    \"deny\": [\n      "
         "\"Edit(/qvt.conf/**)\"\n    ]\n  }\n}\n"},
    };
    for (const auto& [before, after] : cases) {
        put(".claude/settings.json", before);
        auto update = settings();
        ASSERT_TRUE(update.has_value()) << before;
        EXPECT_EQ(update->kind, Kind::Updated) << before;
        EXPECT_EQ(get(".claude/settings.json"), after) << before;
    }
}

// Settings that cannot be rewritten without loss or doubt are kept byte for byte, and the warning
// tells the user which rule to add by hand.
TEST_F(Bootstrap, SettingsLeftUntouched) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1, 2]", "top level is not a JSON object"},
        {"{\"permissions\": []}", "`permissions` is not a JSON object"},
        {"{\"permissions\": {\"deny\": \"Edit\"}}", "`permissions.deny` is not a JSON array"},
        {"{\"n\": 2.0}", "emitted JSON did not round-trip to the same value"},
        {"{\"n\": 1e400}", "file holds non-JSON values"},
        {"{\"n\": 18446744073709551617}", "emitted JSON did not round-trip to the same value"},
        {"{\"n\": 1E2}", "emitted JSON did not round-trip to the same value"},
        {"{\"permissions\": {\"deny\": [\"Edit(/qvt.conf/**)\"]},\n \"permissions\": {}}",
         "not plain JSON: duplicate key \"permissions\" at line 2, column 2"},
        {"{'a': 1}", "not plain JSON: a key that is not a double-quoted string at line 1, column 2"},
    };
    for (const auto& [text, reason] : cases) {
        put(".claude/settings.json", text);
        auto update = settings();
        ASSERT_TRUE(update.has_value()) << text;
        EXPECT_EQ(update->kind, Kind::LeftUntouched) << text;
        EXPECT_EQ(update->reason, reason);
        EXPECT_EQ(update->warning(), "left .claude/settings.json untouched (" + reason +
                                         "); add Edit(/qvt.conf/**) to its permissions.deny by hand");
        EXPECT_EQ(get(".claude/settings.json"), text);
    }
    // For truncated JSON the wording of the reason is left open; it just has to be non-empty.
    put(".claude/settings.json", "{\"a\": [1,");
    auto broken = settings();
    ASSERT_TRUE(broken.has_value());
    EXPECT_EQ(broken->kind, Kind::LeftUntouched);
    EXPECT_FALSE(broken->reason.empty());

    // The byte 0xFF never occurs in UTF-8, so this is an IoError rather than a LeftUntouched
    // result with a warning.
    put(".claude/settings.json", std::string("{\"a\": \"\xff\"}"));
    auto not_utf8 = settings();
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().code(), model::ErrorCode::IoError);
}

// The result still reports Created, as a real run would, but not even the .claude directory may
// appear.
TEST_F(Bootstrap, NoWriteComputesWithoutWriting) {
    auto created = settings(true);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->kind, Kind::Created);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".claude"));
}

TEST_F(Bootstrap, WholeBootstrapOnAnEmptyRepository) {
    put("qvt.conf/qvt.yml", "schema: x\n");
    put("qvt.conf/qvt.lock.yml", "schema: y\n");
    auto outcome = ensure_workspace_bootstrap_files_in(*fs, git, repo.path(), false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(outcome->warnings.empty());
    EXPECT_EQ(get("AGENTS_QVT.md"), managed_agents_qvt_contents().value());
    EXPECT_EQ(get("AGENTS.md"), reference);
    EXPECT_EQ(get(".claude/settings.json"), minimal_settings);
    EXPECT_EQ(status(),
              "A  .claude/settings.json\nA  AGENTS.md\nA  AGENTS_QVT.md\nA  qvt.conf/markers/conf-integrity.yml\n"
              "?? qvt.conf/qvt.lock.yml\n?? qvt.conf/qvt.yml");

    // A second run changes no file and reports nothing.
    const auto before = std::filesystem::last_write_time(repo.path() / "AGENTS.md");
    auto second = ensure_workspace_bootstrap_files_in(*fs, git, repo.path(), false);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->warnings.empty());
    EXPECT_EQ(std::filesystem::last_write_time(repo.path() / "AGENTS.md"), before);
}

TEST_F(Bootstrap, ExistingFilesAreAmendedOrKept) {
    put("AGENTS.md", "# Mine");
    put(".claude/settings.json", "[]");
    // The digest matches this older body, so the file is replaced by the current template even
    // though force is false.
    put("AGENTS_QVT.md", managed_for("an older template\n"));
    auto outcome = ensure_workspace_bootstrap_files_in(*fs, git, repo.path(), false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->warnings.size(), 1U);
    EXPECT_EQ(outcome->warnings[0],
              "left .claude/settings.json untouched (top level is not a JSON object); add Edit(/qvt.conf/**) to its "
              "permissions.deny by hand");
    EXPECT_EQ(get("AGENTS.md"), "# Mine\n\n" + reference);
    EXPECT_EQ(get("AGENTS_QVT.md"), managed_agents_qvt_contents().value());
    // The settings file was not modified, so it is not staged either.
    EXPECT_EQ(status(), "A  AGENTS.md\nA  AGENTS_QVT.md\n?? .claude/settings.json");
}

TEST_F(Bootstrap, HandEditedManagedFileNeedsForce) {
    const std::string edited = managed_agents_qvt_contents().value() + "extra\n";
    put("AGENTS_QVT.md", edited);
    auto refused = ensure_workspace_bootstrap_files_in(*fs, git, repo.path(), false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PermissionDenied);
    EXPECT_EQ(get("AGENTS_QVT.md"), edited);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "AGENTS.md"));
    auto forced = ensure_workspace_bootstrap_files_in(*fs, git, repo.path(), true);
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(get("AGENTS_QVT.md"), managed_agents_qvt_contents().value());
}

// A marker with an unclosed YAML list does not stop the bootstrap. It yields one warning, and the
// marker is kept as it was instead of being regenerated over the damaged content.
TEST_F(Bootstrap, UnreadableMarkerIsAWarning) {
    put("qvt.conf/qvt.yml", "schema: x\n");
    put("qvt.conf/markers/conf-integrity.yml", "not: [a marker\n");
    auto outcome = ensure_workspace_bootstrap_files_in(*fs, git, repo.path(), false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->warnings.size(), 1U);
    EXPECT_TRUE(outcome->warnings[0].starts_with("qvt.conf/markers/conf-integrity.yml could not be read ("));
    EXPECT_EQ(get("qvt.conf/markers/conf-integrity.yml"), "not: [a marker\n");
}

}  // namespace
}  // namespace qvt::commands::membership
