// The journal of a commit run reads back as it was written, the message byte for byte whatever
// it holds, and a journal that cannot be trusted is refused with a way out.

#include <gtest/gtest.h>

#include <string>

#include "commands/member_git/commit_journal.hpp"
#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

CommitJournal full_journal(std::string message) {
    CommitJournal journal;
    journal.message = std::move(message);
    journal.all = true;
    journal.root_selected = true;
    journal.commit_root = true;
    journal.selected = {"mem_b", "mem_a", "null"};
    journal.changed = {{"mem_b", "1111111111111111111111111111111111111111"}, {"mem_a", std::nullopt}};
    journal.root_before = "2222222222222222222222222222222222222222";
    CommitMarkerContext marker;
    marker.commit_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    marker.workspace_id = "ws_one";
    marker.origin_url_hash = "sha256:" + std::string(64, 'a');
    marker.root_head.branch = "main";
    marker.root_head.commit = journal.root_before;
    journal.marker = marker;
    return journal;
}

TEST(CommitJournal, EveryFieldReadsBackAsWritten) {
    const std::string messages[] = {
        "plain",
        "",
        "null",
        "subject\r\n\n\n  indented: yes\n- dash\n# hash\r",
        "tab\there \"quoted\" 'single' \\ back \u00e9 \x01\n\nQVT-Commit-ID: x",
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        const CommitJournal written = full_journal(message);
        const auto text = render_commit_journal(written);
        ASSERT_TRUE(text) << text.error().display();
        const auto read = parse_commit_journal(*text);
        ASSERT_TRUE(read) << read.error().display() << "\n" << *text;
        EXPECT_EQ(*read, written) << *text;
    }
    CommitJournal plain = full_journal("m");
    plain.marker.reset();
    plain.root_before.reset();
    plain.changed.clear();
    EXPECT_EQ(parse_commit_journal(render_commit_journal(plain).value()).value(), plain);
}

TEST(CommitJournal, WrittenReadAndRemovedBelowTheRoot) {
    test::TempDir dir;
    const filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    EXPECT_EQ(read_commit_journal_in(*fs, dir.path()).value(), std::nullopt);
    ASSERT_TRUE(write_commit_journal_in(*fs, dir.path(), full_journal("m")));
    EXPECT_EQ(read_commit_journal_in(*fs, dir.path()).value(), full_journal("m"));
    ASSERT_TRUE(remove_commit_journal_in(*fs, dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / commit_journal_relative_path));
    EXPECT_TRUE(remove_commit_journal_in(*fs, dir.path()));
}

TEST(CommitJournal, AnUntrustworthyJournalIsRefusedNamingItsPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"not: [closed", "is not YAML"},
        {"- a list\n", "is not a mapping"},
        {"schema: qvt.commit-in-progress/v9\n", "unknown schema"},
        {"schema: qvt.commit-in-progress/v0\nmessage: m\n", "lacks `all`"},
    };
    test::TempDir dir;
    const filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        test::write_file(dir.path() / commit_journal_relative_path, text);
        const auto read = read_commit_journal_in(*fs, dir.path());
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message().find(reason), std::string::npos) << read.error().message();
        EXPECT_NE(read.error().message().find(".qvt/commit-in-progress.yml"), std::string::npos);
        EXPECT_NE(read.error().message().find("remove it"), std::string::npos);
    }
}

}  // namespace
}  // namespace qvt::commands::member_git
