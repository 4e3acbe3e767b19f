#pragma once

// An environment variable set (or unset) for a scope and put back as it was however the scope ends.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace qvt::test {

class EnvironmentVariableSetting {
public:
    // `value` null unsets the variable.
    EnvironmentVariableSetting(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) saved_ = old;
        set(value);
    }
    ~EnvironmentVariableSetting() { set(saved_ ? saved_->c_str() : nullptr); }
    EnvironmentVariableSetting(const EnvironmentVariableSetting&) = delete;
    EnvironmentVariableSetting& operator=(const EnvironmentVariableSetting&) = delete;

private:
    void set(const char* value) const {
        if (value) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace qvt::test
