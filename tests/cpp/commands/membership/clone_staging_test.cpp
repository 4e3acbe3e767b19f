// Staging the clones of many members beside their checkouts: what killed runs left is taken away
// for every target, and each directory holding targets is read once.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/membership/clone_support.hpp"
#include "records/member_path.hpp"
#include "support/fs_forwarding.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::membership {
namespace {

namespace fs = std::filesystem;

// Counts the directory listings made through it and otherwise forwards. The counter is mutable
// because intercept is const, and atomic so that calls from several threads would still add up.
class ListingCounter : public test::ForwardingFileSystem {
public:
    // Uses new directly because std::make_shared cannot reach the protected constructor.
    static std::shared_ptr<ListingCounter> make() { return std::shared_ptr<ListingCounter>(new ListingCounter()); }
    mutable std::atomic<int> listings{0};

protected:
    ListingCounter() : ForwardingFileSystem(nullptr) {}

    std::optional<filesystem::IoError> intercept(std::string_view operation, const std::string&) const override {
        if (operation == "directory_names") {
            ++listings;
        }
        return std::nullopt;
    }
};

// A process id that no longer runs: a child that has ended and been waited for.
pid_t ended_process() {
    const pid_t child = ::fork();
    // _exit ends the child at once, without running exit handlers or flushing output buffers
    // copied from the test process.
    if (child == 0) {
        ::_exit(0);
    }
    // Waiting reaps the child. Until then it would remain as a zombie whose process id still
    // exists, and would not count as ended.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(CloneStaging, ManyTargetsOfOneDirectoryReadItOnceAndLoseWhatDeadRunsLeft) {
    test::TempDir dir;
    const auto fs = ListingCounter::make();
    const pid_t dead = ended_process();
    const std::string live = std::to_string(::getpid());
    constexpr int members = 60;
    for (int m = 0; m < members; ++m) {
        fs::create_directories(dir / ("m" + std::to_string(m)));  // a sibling's checkout, left alone
    }
    fs::create_directories(dir / "group");
    // A leftover is named after its target, then the process id and a number. The third one lies
    // in a subdirectory, so the clean-up has to look beside each target and not just in the
    // workspace root.
    const std::vector<std::string> left = {".a.qvt-clone-" + std::to_string(dead) + "-1",
                                           ".b.qvt-clone-" + std::to_string(dead) + "-7",
                                           "group/.c.qvt-clone-" + std::to_string(dead) + "-2"};
    // Each of these fails one condition for removal: the name must be hidden, belong to a
    // requested target, and carry the number of a process that has ended.
    const std::vector<std::string> kept = {".a.qvt-clone-" + live + "-3",                   // a live run's
                                           ".other.qvt-clone-" + std::to_string(dead) + "-1",  // no target's
                                           "a.qvt-clone-" + std::to_string(dead) + "-1",       // not hidden
                                           ".b.qvt-clone-x-1"};                                  // no process
    for (const std::string& name : left) fs::create_directories(dir / name);
    for (const std::string& name : kept) fs::create_directories(dir / name);

    std::vector<CheckoutClaim> claims;
    std::vector<std::string> targets = {"a", "b", "group/c"};
    // This makes 63 targets in two directories: 62 in the workspace root and one in 'group'. One
    // listing per target would give 63 instead of the expected 2.
    for (int m = 0; m < members; ++m) targets.push_back("new" + std::to_string(m));
    for (const std::string& target : targets) {
        claims.push_back(claim_checkout_in(*fs, dir.path(), records::MemberPath::parse(target).value()).value());
    }
    // Reset after the claims are made, so that only listings done by stage_clones_in are counted.
    fs->listings = 0;
    const auto staged = stage_clones_in(*fs, claims);
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(fs->listings.load(), 2) << "the workspace root and 'group', each once";

    for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    ASSERT_EQ(staged->size(), targets.size());
    // Results are matched to targets by index, so staging has to keep the order of the claims.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const fs::path target = dir / targets[i];
        EXPECT_EQ((*staged)[i].claim.target, target);
        // Staging in the target's own parent lets the finished clone be moved into place by a
        // rename within one directory.
        EXPECT_EQ((*staged)[i].staging.parent_path(), target.parent_path());
        EXPECT_TRUE((*staged)[i].staging.filename().string().starts_with("." + target.filename().string() +
                                                                         ".qvt-clone-" + live + "-"))
            << (*staged)[i].staging;
        // Staging only chooses the path; the directory is left for the clone to create.
        EXPECT_FALSE(fs::exists((*staged)[i].staging));
    }
}

}  // namespace
}  // namespace qvt::commands::membership
