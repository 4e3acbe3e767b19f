#pragma once

// The process's working directory changed for a scope and put back however the scope ends: for
// tests of what a relative path means whatever directory the process runs in.

#include <filesystem>

namespace qvt::test {

class WorkingDirectorySetting {
public:
    explicit WorkingDirectorySetting(const std::filesystem::path& directory)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~WorkingDirectorySetting() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }
    WorkingDirectorySetting(const WorkingDirectorySetting&) = delete;
    WorkingDirectorySetting& operator=(const WorkingDirectorySetting&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace qvt::test
