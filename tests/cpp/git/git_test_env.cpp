#include "git_test_env.hpp"

#include <sstream>

namespace qvt::git::test {

Git2Repository backend() {
    return Git2Repository::create();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace qvt::git::test
