#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "git/git2_repository.hpp"
#include "support/git_fixture.hpp"

namespace qvt::git::test {

// The time every commit, stash and ref-log entry a test asks for is signed at.
inline constexpr std::int64_t signed_at_ms = 1'600'000'000'000;

// One backend per test; the environment (private HOME, libgit2 search paths) is set up before
// any test runs.
[[nodiscard]] Git2Repository backend();

// Unwraps a result (inside a test body), failing the current test with the error's text when there is none.
#define QVT_ASSERT_OK(expr)                                                         \
    __extension__({                                                                 \
        auto&& qvt_assert_result_ = (expr);                                         \
        if (!qvt_assert_result_) {                                                  \
            FAIL() << #expr << " failed: " << qvt_assert_result_.error().display(); \
        }                                                                           \
        std::move(qvt_assert_result_).value();                                      \
    })

// The lines of a command's output, without empty ones.
[[nodiscard]] std::vector<std::string> lines_of(const std::string& text);

// A status row in the backend's terms: index code, work-tree code, path, the path a rename left
// (empty for none). Untracked "??" and ignored "!!" have no index code.
using StatusRow = std::tuple<std::string, std::string, std::string, std::string>;
// `git status --porcelain=v1 -uall --renames` of `repo` (with `--ignored` when `ignored`), as rows.
[[nodiscard]] std::set<StatusRow> porcelain_rows(const qvt::test::GitFixture& repo, bool ignored = true);
// The backend's status entries as rows.
[[nodiscard]] std::set<StatusRow> backend_rows(const GitStatus& status);

// The error has this code and exactly this message.
void expect_error(const model::ModelError& error, model::ErrorCode code, const std::string& message);

// Adds the execute bits Git records as mode 100755.
void make_executable(const std::filesystem::path& path);

}  // namespace qvt::git::test
