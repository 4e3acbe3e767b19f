#pragma once

// Small helpers shared by the inspection tests: an environment variable set for one scope, and
// the layout of a repository that must be inspectable.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "repo_inspect/layout.hpp"
#include "support/git_fixture.hpp"

namespace qvt::repo_inspect::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Readable failure output.
}  // namespace qvt::repo_inspect::test

namespace qvt::repo_inspect {
inline void PrintTo(const UnknownReason& reason, std::ostream* out) { *out << reason.debug(); }
inline void PrintTo(const LayoutHazard& hazard, std::ostream* out) { *out << hazard.text(); }
inline void PrintTo(const ProtectedRoot& root, std::ostream* out) { *out << root.debug(); }
inline void PrintTo(const ObjectId& id, std::ostream* out) { *out << id.debug(); }
}  // namespace qvt::repo_inspect

namespace qvt::repo_inspect::test {

inline Environment clean_environment() {
    return Environment::fixed({});
}

// The layout of a repository that has no hazard; fails the test otherwise.
inline std::optional<RepositoryInfo> layout_of(const std::filesystem::path& path) {
    auto info = inspect_layout(clean_environment(), path);
    if (!info) {
        ADD_FAILURE() << info.error().message();
        return std::nullopt;
    }
    return std::move(*info);
}

inline ObjectId oid(const std::string& hex) {
    return *ObjectId::parse_hex(ObjectFormat::Sha1, hex);
}

}  // namespace qvt::repo_inspect::test
