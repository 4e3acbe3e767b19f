#include "commands/local_family/create.hpp"

#include <gtest/gtest.h>

namespace qvt::commands::local_family {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::CloneLocalWorkspaceRequest;

TEST(ValidateCloneLocal, RefusalsInOrder) {
    struct Case {
        const char* label;
        std::function<void(CloneLocalWorkspaceRequest&)> change;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"name", [](auto& r) { r.name = " x"; }, ErrorCode::InvalidRequest, "invalid clone name: "},
        {"branch in verbatim", [](auto& r) { r.branch = "b"; }, ErrorCode::InvalidRequest,
         "-b <branch> is accepted only with --clean or --bare"},
        {"blank branch", [](auto& r) { r.branch = " "; r.mode = protocol::LocalCloneMode::Clean; },
         ErrorCode::InvalidRequest, "-b <branch> must not be empty"},
        {"blank dest", [](auto& r) { r.dest = "  "; }, ErrorCode::InvalidRequest,
         "dest must not be empty when supplied"},
        {"blank from before dry run", [](auto& r) { r.copy_source = ""; r.meta.dry_run = true; },
         ErrorCode::InvalidRequest, "copy_source (--from <name|path>) must not be empty when supplied"},
        {"from", [](auto& r) { r.copy_source = "x"; }, ErrorCode::UnsupportedOperation,
         "local create from an explicit copy source (--from <name|path>) is not supported by this qvt-core build"},
        {"dry run", [](auto& r) { r.meta.dry_run = true; }, ErrorCode::UnsupportedOperation,
         "local create with dry_run is not supported by this qvt-core build"},
        {"owner", [](auto& r) { r.owner = ""; }, ErrorCode::InvalidRequest, "invalid --owner: "},
        {"wait", [](auto& r) { r.wait = -1; }, ErrorCode::InvalidRequest, "--wait <secs> must not be negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloneLocalWorkspaceRequest request;
        request.name = "feature";
        c.change(request);
        auto refused = validate_clone_local(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code);
        EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
    }
    CloneLocalWorkspaceRequest clean;
    clean.name = "feature";
    clean.mode = protocol::LocalCloneMode::Bare;
    clean.branch = "topic";
    auto accepted = validate_clone_local(clean);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->mode, family::CloneMode::Bare);
}

TEST(CreateReport, SummaryCountsRepositories) {
    CreateReport report{{}, "/w/app-f", "../app-f", "/w/app", *family::FamilyId::make("fam_1"), {}, true};
    const family::MemberName name = *family::MemberName::parse("f");
    EXPECT_EQ(report.message(name),
              "created local clone `f` at /w/app-f (verbatim; recorded as ../app-f; no copy report; 0 remote URL(s) "
              "removed; dest-complete: 0 repositories, 0 objects verified of 0 in store, 0 ms; family fam_1, founded)");
    report.install.copy = local_clone::CopyReport{{}, 2, 3, 4, 1, 99};
    report.install.git = local_clone::GitInstallReport{{"@root: origin"}};
    report.verifications.push_back(local_clone::RepositoryVerification{repo_inspect::RepoKey::root(),
                                                          std::chrono::milliseconds(7), 1, 5, {3, 4, 1}});
    report.founded = false;
    EXPECT_EQ(report.message(name),
              "created local clone `f` at /w/app-f (verbatim; recorded as ../app-f; 5 files copied (2 natively, 3 "
              "ordinarily), 4 directories, 1 symlinks, 99 logical bytes; 1 remote URL(s) removed; dest-complete: 1 "
              "repository, 5 objects verified of 7 in store, 7 ms; family fam_1)");
}

TEST(CreateFailure, ClosingSentenceAndCode) {
    const family::MemberName name = *family::MemberName::parse("f");
    local_clone::InstallFailure failure{local_clone::InstallError{local_clone::InstallErrorKind::Cancelled, {}, {}, {},
                                                                  {}, {}},
                                        {}, local_clone::InstallStep::Reserve};
    auto error = failure_error(name, "/d", failure, true);
    EXPECT_EQ(error.code(), ErrorCode::DestinationIncomplete);
    EXPECT_EQ(error.message(), "local clone `f` -> /d: reserve failed: install cancelled; effects: []; nothing was "
                               "reserved; the family founded for this create keeps its empty index");
    failure.effects = {local_clone::InstallEffect::RowAllocated, local_clone::InstallEffect::ErrorRecorded};
    failure.step = local_clone::InstallStep::CopyTree;
    failure.error.kind = local_clone::InstallErrorKind::Copy;
    failure.error.copy = local_clone::CopyError{"/s", "m", {}, local_clone::CopyErrorCategory::UnsupportedEntry};
    error = failure_error(name, "/d", failure, false);
    EXPECT_EQ(error.code(), ErrorCode::CopyFailed);
    EXPECT_TRUE(error.message().ends_with(
        "; effects: [RowAllocated, ErrorRecorded]; the `creating` row `f` and /d are retained for inspection (`qvt "
        "local list` reports it; `qvt local dispose f --keep` detaches it)"));
}

}  // namespace
}  // namespace qvt::commands::local_family
