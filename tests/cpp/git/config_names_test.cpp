// Configuration entries are picked by their names' parts, not by libgit2's patterns: what each pick
// finds in one file is what `git config --get-regexp` finds there with the pattern it stands for.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git {
namespace {

using qvt::test::git_output;
using qvt::test::TempDir;
using qvt::test::write_file;

// The sections cover the shapes a subsection can take: named, dotted, empty and absent. `[remote
// "a.b"]` gives `remote.a.b.fetch` and `[remote ""]` gives `remote..fetch`, while `[remote]` gives
// `remote.fetch`, which has one dot too few for the remote pattern.
constexpr const char* config_text =
    "[core]\n\tbare = false\n"
    "[include]\n\tpath = other\n"
    "[includeIf \"gitdir:~/w/\"]\n\tpath = w\n"
    "[remote \"origin\"]\n\turl = u\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n\tpushurl = p\n"
    "[remote \"a.b\"]\n\tfetch = x\n"
    "[remote \"\"]\n\tfetch = y\n"
    "[remote]\n\tfetch = z\n"
    "[credential]\n\thelper = store\n"
    "[credential \"https://host.example/x.y\"]\n\thelper = cache\n\tusername = u\n"
    "[credential \"\"]\n\thelper = e\n"
    "[filter \"lfs\"]\n\tclean = git-lfs clean\n\tprocess = git-lfs filter-process\n"
    "[filter \"crlf.x\"]\n\tsmudge = s\n\tclean = c\n"
    "[filter]\n\tclean = none\n";

// Opens this one file alone, so no system or global configuration mixes into the names, which come
// back in iteration order.
std::vector<std::string> picked(const std::string& file, bool (*wanted)(const ConfigName&)) {
    ensure_libgit2();
    git_config* raw = nullptr;
    EXPECT_EQ(git_config_open_ondisk(&raw, file.c_str()), 0);
    const ConfigPtr config(raw);
    git_config_iterator* iterator_raw = nullptr;
    EXPECT_EQ(git_config_iterator_new(&iterator_raw, config.get()), 0);
    // Declared after `config`, so the iterator is freed before the configuration it walks.
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(iterator_raw);
    std::vector<std::string> names;
    git_config_entry* entry = nullptr;
    int code = 0;
    while ((code = next_config_entry(&entry, iterator.get(), wanted)) == 0) {
        // The name is copied, so the result does not depend on the entry once the iterator is
        // gone.
        names.emplace_back(entry->name);
    }
    // Any nonzero code ends the loop; without this check an error halfway would pass for a short
    // list.
    EXPECT_EQ(code, GIT_ITEROVER);
    return names;
}

// The names git finds with `pattern`, in the file's order.
std::vector<std::string> found_by_git(const std::string& file, const std::string& pattern) {
    std::istringstream lines(git_output({"config", "--file", file, "--name-only", "--get-regexp", pattern}));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    return names;
}

TEST(ConfigNames, EachPickFindsWhatItsPatternFindsInGit) {
    const TempDir dir;
    const std::string file = (dir / "config").string();
    write_file(file, config_text);
    struct Case {
        const char* pattern;
        bool (*wanted)(const ConfigName&);
    };
    // The group in the credential pattern is optional, so `credential.helper` counts along with
    // the URL and empty forms. The filter pattern needs a subsection, so plain `filter.clean` is
    // left out, as is `smudge`.
    const std::vector<Case> cases = {
        {"^include", &config_names::include},
        {"^remote\\..*\\.fetch$", &config_names::remote_fetch},
        {"^credential\\.(.*\\.)?helper$", &config_names::credential_helper},
        {"^filter\\..*\\.(clean|process)$", &config_names::filter_command},
    };
    for (const Case& one : cases) {
        const std::vector<std::string> expected = found_by_git(file, one.pattern);
        // Two empty lists would compare equal and the case would test nothing.
        EXPECT_FALSE(expected.empty()) << one.pattern;
        EXPECT_EQ(picked(file, one.wanted), expected) << one.pattern;
    }
}

TEST(ConfigNames, SplitAtTheFirstAndLastDot) {
    // The first dot ends `credential` and the last one starts `helper`, so the dots of the host
    // and path stay in the subsection.
    const ConfigName url = split_config_name("credential.https://host.example/x.y.helper");
    EXPECT_EQ(url.section, "credential");
    EXPECT_EQ(url.subsection, "https://host.example/x.y");
    EXPECT_EQ(url.key, "helper");
    const ConfigName plain = split_config_name("core.bare");
    EXPECT_EQ(plain.section, "core");
    // With a single dot there is no subsection at all, which differs from the present but empty
    // one in `remote..fetch`.
    EXPECT_FALSE(plain.subsection);
    EXPECT_EQ(plain.key, "bare");
    EXPECT_EQ(split_config_name("remote..fetch").subsection, "");
}

}  // namespace
}  // namespace qvt::git
