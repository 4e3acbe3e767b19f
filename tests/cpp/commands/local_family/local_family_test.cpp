/*
 * Exercises the local family command layer at three points: refusing or accepting a request,
 * turning store errors into model error codes, and taking the family lock with an optional wait.
 * The first two work on values alone, through tables of cases. The lock test runs a real store
 * over a temporary directory, and its steps build on one another because one held lock serves them
 * all until a thread lets it go.
 */
#include "commands/local_family/local_family.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::local_family {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::LocalFamilyOp;
using protocol::LocalFamilyRequest;

LocalFamilyRequest request(LocalFamilyOp op) {
    LocalFamilyRequest out;
    out.op = op;
    return out;
}

TEST(ValidateLocalFamily, RefusalsInOrder) {
    struct Case {
        const char* label;
        LocalFamilyRequest request;
        ErrorCode code;
        std::string message;
    };
    std::vector<Case> cases;
    {
        // Carries a selection and a name on a list. The expected text is about the selection, so
        // that check has to run before the name is looked at.
        auto r = request(LocalFamilyOp::List);
        r.meta.selection = protocol::Selection{};
        r.meta.selection->members = {"a"};
        r.name = "x";
        cases.push_back({"selection first", r, ErrorCode::InvalidRequest,
                         "local operations address a whole workspace and do not accept target selection"});
    }
    {
        auto r = request(LocalFamilyOp::List);
        // An explicit false still counts as given: list refuses keep for being present, whatever
        // its value. It is also reported ahead of the hazards set on the next line.
        r.keep = false;
        r.force_hazards = {"dirty"};
        cases.push_back({"keep present on list", r, ErrorCode::InvalidRequest,
                         "keep is not accepted for this local family operation"});
    }
    {
        auto r = request(LocalFamilyOp::Disband);
        r.force_hazards = {"dirty"};
        cases.push_back({"hazards on disband", r, ErrorCode::InvalidRequest,
                         "force_hazards is not accepted for this local family operation"});
    }
    {
        auto r = request(LocalFamilyOp::Dispose);
        // A dry run is refused on its own further down with UnsupportedOperation; getting
        // InvalidRequest here shows that the missing name is found first.
        r.meta.dry_run = true;
        cases.push_back({"missing name before dry run", r, ErrorCode::InvalidRequest, "dispose requires a member name"});
    }
    {
        auto r = request(LocalFamilyOp::Dispose);
        r.name = "root";
        cases.push_back({"root", r, ErrorCode::InvalidRequest,
                         "root is never disposed; `qvt local disband` retires the family"});
    }
    {
        auto r = request(LocalFamilyOp::Dispose);
        r.name = "a/b";
        cases.push_back({"bad name", r, ErrorCode::InvalidRequest,
                         "invalid member name: a clone name must not contain `/`"});
    }
    {
        auto r = request(LocalFamilyOp::Dispose);
        r.name = "a";
        r.force_hazards = {"muddy"};
        cases.push_back({"unknown hazard", r, ErrorCode::InvalidRequest,
                         "unknown hazard `muddy`; known hazards: open-merge, dirty, unpreserved-history"});
    }
    {
        auto r = request(LocalFamilyOp::Dispose);
        r.name = "a";
        // Only a true keep clashes with hazards. The accepted request after the loop pairs hazards
        // with keep = false and passes.
        r.keep = true;
        r.force_hazards = {"dirty"};
        cases.push_back({"keep and force", r, ErrorCode::InvalidRequest,
                         "--keep and --force <hazards> are mutually exclusive"});
    }
    {
        auto r = request(LocalFamilyOp::List);
        r.meta.dry_run = true;
        cases.push_back({"dry run", r, ErrorCode::UnsupportedOperation,
                         "local family operations with dry_run is not supported by this qvt-core build"});
    }
    {
        auto r = request(LocalFamilyOp::Disband);
        // The bound is exclusive of zero: -1 is refused, while a wait of 0 is accepted below and
        // kept as zero seconds.
        r.wait = -1;
        cases.push_back({"negative wait", r, ErrorCode::InvalidRequest, "--wait <secs> must not be negative"});
    }
    for (const Case& c : cases) {
        auto validated = validate_local_family(c.request);
        // Stops the test on an unexpected success, since the next lines read error(), which a
        // successful result does not have.
        ASSERT_FALSE(validated) << c.label;
        EXPECT_EQ(validated.error().code(), c.code) << c.label;
        EXPECT_EQ(validated.error().message(), c.message) << c.label;
    }

    auto dispose = request(LocalFamilyOp::Dispose);
    dispose.name = "a";
    dispose.keep = false;
    dispose.force_hazards = {"dirty", "open-merge"};
    dispose.wait = 0;
    auto accepted = validate_local_family(dispose);
    ASSERT_TRUE(accepted) << accepted.error().message();
    const auto& form = std::get<DisposeForm>(accepted->form);
    EXPECT_FALSE(form.keep);
    // Waivers keep the order of the request: dirty comes first here, although the known-hazards
    // message lists open-merge before it.
    EXPECT_EQ(form.waivers, (std::vector{local_clone::HazardWaiver::Dirty, local_clone::HazardWaiver::OpenMerge}));
    EXPECT_EQ(accepted->wait, std::chrono::seconds(0));
}

TEST(StoreErrors, CodesFollowTheVariant) {
    using K = family::StoreErrorKind;
    // A Refused error has no code of its own: the refusal inside it decides, so PathTaken gives
    // PathCollision and NoSuchMember gives MemberNotFound.
    struct Case {
        family::StoreError error;
        ErrorCode code;
    } cases[] = {
        {{K::LockHeld, "held", {}, {}}, ErrorCode::OpenOperation},
        {{K::Malformed, "bad", {}, {}}, ErrorCode::ManifestInvalid},
        {{K::NotInFamily, "none", {}, {}}, ErrorCode::MemberNotFound},
        {{K::Partial, "half", {}, {}}, ErrorCode::IoError},
        {{K::PointerInstalled, "standing", {}, {}}, ErrorCode::InvalidRequest},
        {{K::Refused, "taken", {}, family::Refusal{family::RefusalKind::PathTaken, "taken"}}, ErrorCode::PathCollision},
        {{K::Refused, "gone", {}, family::Refusal{family::RefusalKind::NoSuchMember, "gone"}}, ErrorCode::MemberNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store_error(c.error).code(), c.code) << c.error.message;
        EXPECT_EQ(store_error_in("local family list", c.error).message(),
                  "local family list: local family: " + c.error.message);
    }
}

class LockFamilyTest : public ::testing::Test {
protected:
    LockFamilyTest() : store_(filesystem::NativeFileSystem::create()) {}
    qvt::test::TempDir tmp_;
    family::YamlFamilyStore store_;
};

TEST_F(LockFamilyTest, BusyLockWithoutAndWithAWait) {
    // Held until the thread below resets it, so the attempts before that meet a busy lock even
    // though they come from the same process and store.
    auto holder = store_.try_lock(tmp_.path());
    ASSERT_TRUE(holder);
    // No wait and a wait of zero must behave alike: one refusal with LockHeld, well before half a
    // second has passed.
    for (std::optional<std::chrono::seconds> wait : {std::optional<std::chrono::seconds>{},
                                                     std::optional(std::chrono::seconds(0))}) {
        auto started = std::chrono::steady_clock::now();
        auto busy = lock_family(store_, tmp_.path(), wait);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().kind, family::StoreErrorKind::LockHeld);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    }
    auto started = std::chrono::steady_clock::now();
    auto expired = lock_family(store_, tmp_.path(), std::chrono::seconds(1));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind, family::StoreErrorKind::LockHeld);
    // The lower bound proves that the call kept trying for its whole second instead of giving up
    // at the first refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder->reset();
    });
    auto waited = lock_family(store_, tmp_.path(), std::chrono::seconds(10));
    // Joined before the assertion, because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process. The thread also uses holder by reference.
    release.join();
    ASSERT_TRUE(waited) << waited.error().message;
}

}  // namespace
}  // namespace qvt::commands::local_family
