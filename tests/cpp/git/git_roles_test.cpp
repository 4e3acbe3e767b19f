// The fault-injecting backend counts a Git mutation only when it reaches the forwarding backend's
// one mutation hook. These checks read the role interfaces and the forwarding backend: every
// method of a mutating role is forwarded through the hook under its own name, and no read is; a
// mutating method added to a role without that, or a read declared in a mutating role, fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qvt::git {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the pure virtual methods an interface text declares.
std::set<std::string> declared(const std::string& interface) {
    static const std::regex method(R"(virtual\s+[^;{}]*?\b(\w+)\s*\([^;]*?=\s*0\s*;)");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(interface.begin(), interface.end(), method); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// What is wrong with `forwarding` against the roles: a mutating method not forwarded through the
// mutation hook under its own name, a read that is, or a name in both kinds of role.
std::vector<std::string> problems(const std::string& mutating_roles, const std::string& reading_roles,
                                  const std::string& forwarding) {
    const std::set<std::string> mutations = declared(mutating_roles);
    const std::set<std::string> reads = declared(reading_roles);
    // Each override, its name and its body up to the next override.
    static const std::regex override_head(R"(\b(\w+)\s*\([^;{]*?\)\s*const\s+override\s*\{)");
    std::set<std::string> hooked;
    std::set<std::string> forwarded;
    std::vector<std::string> out;
    std::vector<std::pair<std::string, std::size_t>> heads;
    for (auto it = std::sregex_iterator(forwarding.begin(), forwarding.end(), override_head);
         it != std::sregex_iterator(); ++it) {
        heads.emplace_back((*it)[1], static_cast<std::size_t>(it->position() + it->length()));
    }
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const auto& [name, from] = heads[i];
        const std::size_t to = i + 1 < heads.size() ? heads[i + 1].second : forwarding.size();
        const std::string body = forwarding.substr(from, to - from);
        forwarded.insert(name);
        if (body.find("mutation(\"" + name + "\"") != std::string::npos) {
            hooked.insert(name);
        } else if (body.find("mutation(") != std::string::npos) {
            out.push_back(name + " is forwarded through the mutation hook under another name");
        }
    }
    for (const std::string& name : mutations) {
        if (reads.contains(name)) out.push_back(name + " is declared both as a read and as a mutation");
        if (!hooked.contains(name)) out.push_back(name + " mutates but does not reach the mutation hook");
    }
    for (const std::string& name : reads) {
        if (hooked.contains(name)) out.push_back(name + " reads but is counted as a mutation");
        if (!forwarded.contains(name)) out.push_back(name + " is not forwarded");
    }
    return out;
}

std::string sources(const std::vector<std::string>& files) {
    std::string text;
    for (const std::string& file : files) text += text_of(fs::path(QVT_SOURCE_DIR) / file);
    return text;
}

const std::vector<std::string> mutating_role_files{"src/git/git_local_work.hpp", "src/git/transport/git_transport.hpp",
                                                   "src/git/merge/git_merge_execution.hpp",
                                                   "src/git/merge/git_preservation.hpp"};
const std::vector<std::string> reading_role_files{"src/git/git_reader.hpp", "src/git/transport/git_peer_reader.hpp"};

TEST(GitRoles, EveryMutatingMethodReachesTheFaultTwinsCountAndNoReadDoes) {
    const std::string mutating = sources(mutating_role_files);
    const std::string reading = sources(reading_role_files);
    const std::string forwarding = text_of(fs::path(QVT_SOURCE_DIR) / "tests/support/forwarding_git.hpp");
    // The scan reads what it must: a known mutation of each role and a known read.
    for (const char* name : {"stash_push", "fetch", "set_branch_target_checked", "create_backup_ref_checked"}) {
        EXPECT_TRUE(declared(mutating).contains(name)) << name;
    }
    EXPECT_TRUE(declared(reading).contains("status"));
    EXPECT_TRUE(declared(reading).contains("merge_state"));
    EXPECT_EQ(problems(mutating, reading, forwarding), std::vector<std::string>{});
}

// A planted method in each of the ways it could slip past the count.
TEST(GitRoles, APlantedMethodThatEscapesTheCountIsReported) {
    const std::string roles = R"(class GitLocalWork {
    [[nodiscard]] virtual Result<void> stash_drop(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<void> planted(const std::string& path,
                                               bool flag) const = 0;
};)";
    const std::string reads = R"(class GitReader {
    [[nodiscard]] virtual Result<GitStatus> status(const std::string& path) const = 0;
};)";
    const std::string hooked_drop = R"(
    [[nodiscard]] Result<void> stash_drop(const std::string& path) const override {
        return mutation("stash_drop", path, [&](const GitRepository& git) { return git.stash_drop(path); });
    }
    [[nodiscard]] Result<GitStatus> status(const std::string& path) const override { return inner_->status(path); }
)";
    struct Case {
        const char* name;
        std::string forwarding;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"forwarded plainly",
         hooked_drop + R"(
    [[nodiscard]] Result<void> planted(const std::string& path, bool flag) const override {
        return inner_->planted(path, flag);
    })",
         {"planted mutates but does not reach the mutation hook"}},
        {"counted under another name",
         hooked_drop + R"(
    [[nodiscard]] Result<void> planted(const std::string& path, bool flag) const override {
        return mutation("stash_drop", path, [&](const GitRepository& git) { return git.planted(path, flag); });
    })",
         {"planted is forwarded through the mutation hook under another name",
          "planted mutates but does not reach the mutation hook"}},
        {"hooked",
         hooked_drop + R"(
    [[nodiscard]] Result<void> planted(const std::string& path, bool flag) const override {
        return mutation("planted", path, [&](const GitRepository& git) { return git.planted(path, flag); });
    })",
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(problems(roles, reads, c.forwarding), c.expected) << c.name;
    }
    // A read counted as a mutation, and a name declared on both sides.
    const std::string counted_read = hooked_drop.substr(0, hooked_drop.find("    [[nodiscard]] Result<GitStatus>")) + R"(
    [[nodiscard]] Result<GitStatus> status(const std::string& path) const override {
        return mutation("status", path, [&](const GitRepository& git) { return git.status(path); });
    }
    [[nodiscard]] Result<void> planted(const std::string& path, bool flag) const override {
        return mutation("planted", path, [&](const GitRepository& git) { return git.planted(path, flag); });
    })";
    EXPECT_EQ(problems(roles, reads, counted_read), std::vector<std::string>{"status reads but is counted as a mutation"});
    EXPECT_EQ(problems(roles + reads, reads, counted_read),
              (std::vector<std::string>{"status is declared both as a read and as a mutation",
                                        "status reads but is counted as a mutation"}));
}

}  // namespace
}  // namespace qvt::git
