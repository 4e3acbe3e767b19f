/*
 * Checks the URL scheme a workspace remembers in .qvt/url-scheme.yml, and the messages given when
 * a scheme cannot be used. A requested scheme wins over the recorded one, and with neither the
 * default choice applies. record_workspace_url_scheme writes or removes the file, and the resolve
 * functions read it back, refusing a file they cannot make sense of instead of falling back to the
 * default. The last two tests need no workspace: they cover the hints added to ssh failures and
 * the derivation of one URL form from another.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "commands/framework/url_scheme_preference.hpp"
#include "filesystem/native.hpp"
#include "support/fs_fault.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::commands::framework {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Serves both ways: record_text puts it in front of hand-made files, and the recording test
// expects it at the start of what the code writes. It is a YAML comment, so a reader skips it.
constexpr std::string_view header =
    "# Written by qvt: local runtime state, not committed. Clear with --url-scheme manifest.\n";

// Each test gets its own temporary workspace with no preference file in it, so a test that needs
// one must call write() or record a choice first.
class UrlSchemePreference : public ::testing::Test {
protected:
    test::TempDir dir;

    // The error messages quote this full path, so the tests build their expected texts from it
    // too.
    [[nodiscard]] fs::path file() const { return dir.path() / ".qvt" / "url-scheme.yml"; }

    void write(const std::string& text) const {
        fs::create_directories(file().parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the code under test opens the file. Binary mode keeps the bytes as given.
        std::ofstream(file(), std::ios::binary) << text;
    }

    [[nodiscard]] std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The start shared by refusals of a file that was read but not accepted. A file that cannot be
    // read at all gets another message and another error code.
    [[nodiscard]] std::string unreadable_prefix() const {
        return "workspace URL-scheme preference " + file().string() + " is unreadable: ";
    }
};

// The schema and scheme go in as raw YAML, so a caller can add its own quotes. The extra text
// lands after the last line and has to bring its own newline.
std::string record_text(const std::string& schema, const std::string& scheme, const std::string& extra = "") {
    return std::string(header) + "schema: " + schema + "\nscheme: " + scheme +
           "\nrecorded_by: materialize\nrecorded_at_ms: 1700000000000\n" + extra;
}

TEST_F(UrlSchemePreference, RecordedFilesReadAsTheirSchemeOrAreRefusedWithTheirDetail) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<UrlScheme> scheme;  // none: refused
        std::string detail;               // the text between "unreadable: " and the remedy
    };
    // The quotes in the first row keep the blanks around HTTPS, so the code itself has to trim
    // them and ignore case. In the last row the YAML value is f"t\p, and the message shows it with
    // a backslash before the quote and before the backslash.
    const std::vector<Case> cases = {
        {"https in capitals with blanks", record_text("qvt.url-scheme/v1", "'  HTTPS '"), UrlScheme::Https, ""},
        {"extra keys ignored", record_text("qvt.url-scheme/v1", "ssh", "note: [1, 2]\n"), UrlScheme::Ssh, ""},
        {"manifest recorded", record_text("qvt.url-scheme/v1", "manifest"), std::nullopt,
         "a recorded preference must be ssh or https"},
        {"other schema", record_text("qvt.url-scheme/v2", "ssh"), std::nullopt,
         "unsupported schema qvt.url-scheme/v2"},
        {"unknown scheme escaped", record_text("qvt.url-scheme/v1", "'f\"t\\p'"), std::nullopt,
         "unknown scheme \"f\\\"t\\\\p\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        auto choice = resolve_push_url_scheme(test::native_file_system(), dir.path(), std::nullopt);
        if (c.scheme) {
            ASSERT_TRUE(choice.has_value()) << choice.error().message();
            EXPECT_EQ(*choice, (UrlSchemeChoice{*c.scheme, UrlSchemeSource::Recorded}));
        } else {
            ASSERT_FALSE(choice.has_value());
            EXPECT_EQ(choice.error().code(), ErrorCode::InvalidRequest);
            // The whole message is compared. The push variant ends with its own remedy and does
            // not offer --url-scheme manifest, which resolve_url_scheme does in the next test.
            EXPECT_EQ(choice.error().message(), unreadable_prefix() + c.detail + "; delete or repair the file");
        }
    }
}

TEST_F(UrlSchemePreference, MalformedFilesAreRefusedWithTheReadersMessageAndTheCallersRemedy) {
    const std::string full = record_text("qvt.url-scheme/v1", "ssh");
    struct Case {
        const char* name;
        std::string text;
        std::string reader_says;
    };
    // The negative row finds its offset in `full` but edits a new text built from the same
    // arguments, so the offset fits: the 13 digits of 1700000000000 become -5. The row with a
    // repeated key makes sure that a second scheme is refused and does not quietly replace the
    // first.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"only the comment line", std::string(header), ""},
        {"two documents", full + "---\n" + full, "more than one document"},
        {"no recorded_at_ms", std::string(header) + "schema: qvt.url-scheme/v1\nscheme: ssh\nrecorded_by: clone\n",
         "recorded_at_ms"},
        {"negative recorded_at_ms", record_text("qvt.url-scheme/v1", "ssh").replace(
                                        full.find("1700000000000"), 13, "-5"),
         "recorded_at_ms"},
        {"key given twice", full + "scheme: https\n", "duplicate field `scheme`"},
        {"not a mapping", std::string(header) + "- ssh\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        auto choice = resolve_url_scheme(test::native_file_system(), dir.path(), std::nullopt);
        ASSERT_FALSE(choice.has_value());
        EXPECT_EQ(choice.error().code(), ErrorCode::InvalidRequest);
        const std::string& message = choice.error().message();
        // With a start position of 0, rfind can only match at the very beginning, so this is a
        // prefix test.
        EXPECT_EQ(message.rfind(unreadable_prefix(), 0), 0U) << message;
        EXPECT_TRUE(message.ends_with("; delete the file, or run with --url-scheme manifest to clear it")) << message;
        // The reader's own wording is only searched for, between a fixed start and a fixed end, so
        // the rest of its text may vary.
        EXPECT_NE(message.find(c.reader_says), std::string::npos) << message;
    }
}

TEST_F(UrlSchemePreference, ARequestedSchemeWinsWithoutReadingAndNoChoiceIsManifest) {
    // Neither a workspace without a preference file nor the lack of a workspace is an error; both
    // give the default choice.
    EXPECT_EQ(*resolve_url_scheme(test::native_file_system(), dir.path(), std::nullopt), UrlSchemeChoice{});
    EXPECT_EQ(*resolve_url_scheme(test::native_file_system(), std::nullopt, std::nullopt), UrlSchemeChoice{});

    write("schema: [unclosed\n");
    // This shows that the file really is refused when it is read. The successes in the loop below
    // therefore prove that a requested scheme does not depend on it.
    ASSERT_FALSE(resolve_url_scheme(test::native_file_system(), dir.path(), std::nullopt).has_value());
    for (const UrlScheme scheme : {UrlScheme::Manifest, UrlScheme::Ssh, UrlScheme::Https}) {
        auto choice = resolve_url_scheme(test::native_file_system(), dir.path(), scheme);
        ASSERT_TRUE(choice.has_value());
        EXPECT_EQ(*choice, (UrlSchemeChoice{scheme, UrlSchemeSource::Request}));
    }
}

TEST_F(UrlSchemePreference, AFileThatCannotBeReadIsAnIoError) {
    // The path exists but cannot be read as a file. That must come out as IoError, not as the
    // InvalidRequest used for bad content, and not as if no preference had been recorded.
    fs::create_directories(file());  // a directory where the file belongs
    auto choice = resolve_url_scheme(test::native_file_system(), dir.path(), std::nullopt);
    ASSERT_FALSE(choice.has_value());
    EXPECT_EQ(choice.error().code(), ErrorCode::IoError);
    EXPECT_EQ(choice.error().message().rfind("cannot read " + file().string() + ": ", 0), 0U)
        << choice.error().message();
}

// Passed as the clock, so the test can expect exactly 1234567890123 in the file.
std::int64_t fixed_clock_ms() { return 1'234'567'890'123; }
std::int64_t clock_before_the_epoch_ms() { return -5; }

TEST_F(UrlSchemePreference, ARequestedChoiceIsRecordedReadBackAndForgotten) {
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    ASSERT_TRUE(record_workspace_url_scheme(*native, dir.path(), {UrlScheme::Https, UrlSchemeSource::Request}, "clone",
                                            &fixed_clock_ms));

    const std::string text = read();
    // The comment line has to come first, followed by the four keys in the order given below.
    EXPECT_EQ(text.rfind(header, 0), 0U) << text;
    // The time is the request's clock, never the machine's.
    EXPECT_NE(
        text.find("\nschema: qvt.url-scheme/v1\nscheme: https\nrecorded_by: clone\nrecorded_at_ms: 1234567890123\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(*resolve_url_scheme(test::native_file_system(), dir.path(), std::nullopt),
              (UrlSchemeChoice{UrlScheme::Https, UrlSchemeSource::Recorded}));

    // A choice only read back, or no choice at all, is never written.
    ASSERT_TRUE(record_workspace_url_scheme(*native, dir.path(), {UrlScheme::Ssh, UrlSchemeSource::Recorded},
                                            "materialize", &fixed_clock_ms));
    ASSERT_TRUE(record_workspace_url_scheme(*native, dir.path(), UrlSchemeChoice{}, "materialize", &fixed_clock_ms));
    // Both calls above succeed without touching the file. Had the first one written, the scheme
    // would now be ssh and recorded_by would be materialize.
    EXPECT_EQ(read(), text);

    // Asking for manifest clears the preference by removing the file. Writing the word manifest
    // would not do, since a recorded manifest is refused on reading.
    ASSERT_TRUE(record_workspace_url_scheme(*native, dir.path(), {UrlScheme::Manifest, UrlSchemeSource::Request},
                                            "clone", &fixed_clock_ms));
    EXPECT_FALSE(fs::exists(file()));
    // Clearing a preference that is already gone succeeds, so the request can be repeated.
    EXPECT_TRUE(record_workspace_url_scheme(*native, dir.path(), {UrlScheme::Manifest, UrlSchemeSource::Request},
                                            "clone", &fixed_clock_ms));
}

// The reader refuses a negative recorded_at_ms, so writing the -5 from this clock would leave a
// file that could not be read back. It is raised to 0, and the resolve at the end shows that the
// file stays usable.
TEST_F(UrlSchemePreference, AClockReadingBeforeTheEpochIsRecordedAsZero) {
    ASSERT_TRUE(record_workspace_url_scheme(test::native_file_system(), dir.path(),
                                            {UrlScheme::Ssh, UrlSchemeSource::Request}, "materialize",
                                            &clock_before_the_epoch_ms));
    EXPECT_NE(read().find("\nrecorded_at_ms: 0\n"), std::string::npos) << read();
    EXPECT_EQ(*resolve_url_scheme(test::native_file_system(), dir.path(), std::nullopt),
              (UrlSchemeChoice{UrlScheme::Ssh, UrlSchemeSource::Recorded}));
}

TEST_F(UrlSchemePreference, AFailedRemovalIsReportedAndKeepsTheFile) {
    write(record_text("qvt.url-scheme/v1", "ssh"));
    auto faulty = test::FaultFileSystem::create();
    // Both removal calls are made to fail, so the result does not depend on which of them the code
    // uses.
    faulty->fail("remove_file_at", filesystem::IoError::from_os(EACCES), 0, 100);
    faulty->fail("remove_file", filesystem::IoError::from_os(EACCES), 0, 100);
    auto removed =
        record_workspace_url_scheme(*faulty, dir.path(), {UrlScheme::Manifest, UrlSchemeSource::Request}, "clone",
                                    &fixed_clock_ms);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code(), ErrorCode::IoError);
    EXPECT_EQ(removed.error().message().rfind("cannot remove " + file().string() + ": ", 0), 0U)
        << removed.error().message();
    // The error must match what is on disk: the old preference is still there and would still
    // apply to the next command.
    EXPECT_TRUE(fs::exists(file()));
}

TEST(UrlSchemeHint, OnlySshFailuresOnWellKnownHostsGetAWayOut) {
    const std::string agent = "authentication failed: no usable identity in the ssh-agent";
    const std::string hostkey = "invalid or unknown remote ssh hostkey";
    const std::string agent_hint =
        "; for public repositories, retry with --url-scheme https or set QVT_URL_SCHEME=https";
    struct Case {
        const char* name;
        std::string message;
        std::string url;
        UrlScheme in_force;
        std::string expected;
    };
    // In all rows the original message stays in front and a hint is only appended. GitLab.com
    // shows that the host is compared without regard to case. When both texts occur, the agent
    // hint wins. A changed host key gets no hint, because advice to record the new key would talk
    // the user past a warning.
    const std::vector<Case> cases = {
        {"scp-like, ssh in force", agent, "git@github.com:o/r.git", UrlScheme::Ssh, agent + agent_hint},
        {"ssh URL, manifest in force", agent, "ssh://git@GitLab.com/o/r.git", UrlScheme::Manifest,
         agent + agent_hint},
        {"host key", hostkey, "git@bitbucket.org:o/r.git", UrlScheme::Manifest,
         hostkey + "; run ssh -T git@bitbucket.org once to record the host key, or retry with --url-scheme https"},
        {"both texts: only the agent hint", agent + "; " + hostkey, "git@github.com:o/r.git", UrlScheme::Ssh,
         agent + "; " + hostkey + agent_hint},
        {"unknown host key", "host key for github.com:22 is not known", "git@github.com:o/r.git", UrlScheme::Ssh,
         "host key for github.com:22 is not known; run ssh -T git@github.com once to record the host key, or retry "
         "with --url-scheme https"},
        {"changed host key: no advice to record it", "host key for github.com:22 has changed",
         "git@github.com:o/r.git", UrlScheme::Ssh, "host key for github.com:22 has changed"},
        {"https in force", agent, "git@github.com:o/r.git", UrlScheme::Https, agent},
        {"https URL", agent, "https://github.com/o/r.git", UrlScheme::Manifest, agent},
        {"another host", agent, "git@example.com:o/r.git", UrlScheme::Ssh, agent},
        {"other failure", "connection refused", "git@github.com:o/r.git", UrlScheme::Ssh, "connection refused"},
        {"unreadable URL", agent, "", UrlScheme::Ssh, agent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(append_url_scheme_hint(c.message, c.url, c.in_force), c.expected);
    }
}

TEST(UrlSchemeRefusal, RootAndMemberRefusalsNameWhoCannotBeReached) {
    // The host is a known one, but the URL names port 2222, and no https form is derived from it.
    auto root = resolve_root_url("ssh://git@github.com:2222/o/r.git", UrlScheme::Https);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().code(), ErrorCode::UrlSchemeUnavailable);
    EXPECT_EQ(root.error().message().rfind("workspace root: cannot derive", 0), 0U) << root.error().message();
    // The root is not a member, so the error carries no member id and says "workspace root" in its
    // text.
    EXPECT_FALSE(root.error().member_id().has_value());

    const git::url_scheme::UrlSchemeRefusal refusal =
        git::url_scheme::refuse("git@example.com:o/r.git", UrlScheme::Https, "unknown host");
    const model::ModelError member = url_scheme_refusal_error(refusal, "lib", "libs/lib");
    EXPECT_EQ(member.code(), ErrorCode::UrlSchemeUnavailable);
    // The member's name and path are put before the refusal's own text, which is kept whole.
    EXPECT_EQ(member.message(), "member 'lib' (libs/lib): " + refusal.display());
    EXPECT_EQ(member.member_id(), "lib");
    EXPECT_EQ(member.member_path(), "libs/lib");

    auto derived = resolve_root_url("https://github.com/o/r.git", UrlScheme::Ssh);
    ASSERT_TRUE(derived.has_value()) << derived.error().message();
    // The source is passed in by the caller, as the resolved URL does not tell whether the scheme
    // was requested or recorded. The wire form keeps both URLs, so a reader can see what was
    // rewritten into what.
    const protocol::MemberUrlResolution wire = protocol_url_resolution(*derived, UrlSchemeSource::Recorded);
    EXPECT_EQ(wire.manifest_url, "https://github.com/o/r.git");
    EXPECT_EQ(wire.effective_url, "git@github.com:o/r.git");
    EXPECT_TRUE(wire.rewritten);
    EXPECT_TRUE(wire.known_host);
    EXPECT_EQ(wire.scheme, UrlScheme::Ssh);
    EXPECT_EQ(wire.scheme_source, UrlSchemeSource::Recorded);
}

}  // namespace
}  // namespace qvt::commands::framework
