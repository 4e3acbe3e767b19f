#pragma once

// The commands an answer of the merge quotes in backticks ("… `cmd` in 'path' …"), each with the
// checkout it is run in (the root where it names none), and running them as written, in a shell:
// an answer that tells the user what to run must be right when followed to the letter.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/messages_merge_request.hpp"
#include "support/ext4_image.hpp"

namespace qvt::test {

inline std::vector<std::pair<std::string, std::filesystem::path>> quoted_commands(const std::string& message,
                                                                                  const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::filesystem::path>> commands;
    static const std::regex quoted("`([^`]+)`( in '([^']+)')?");
    for (auto it = std::sregex_iterator(message.begin(), message.end(), quoted); it != std::sregex_iterator(); ++it) {
        commands.emplace_back((*it)[1].str(), (*it)[3].matched ? root / (*it)[3].str() : root);
    }
    return commands;
}

// Runs every quoted command up to the `qvt merge …` one, which is returned ("" when none is
// quoted); a command that fails fails the test.
inline std::string run_quoted_git_commands(const std::string& message, const std::filesystem::path& root) {
    for (const auto& [command, directory] : quoted_commands(message, root)) {
        if (command.starts_with("qvt merge")) return command;
        EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + command, directory.string()}), 0)
            << "`" << command << "` in " << directory << " failed, from: " << message;
    }
    return {};
}

// The merge command a quoted `qvt merge …` asks for (the operation, and whether it preserves the
// user's work); none for any other command (a Git or shell command, run in a shell).
inline std::optional<std::pair<protocol::MergeOp, bool>> named_merge_command(const std::string& command) {
    if (command == "qvt merge --abort") return std::pair{protocol::MergeOp::Abort, false};
    if (command == "qvt merge --abort --preserve") return std::pair{protocol::MergeOp::Abort, true};
    if (command == "qvt merge --continue") return std::pair{protocol::MergeOp::Continue, false};
    return std::nullopt;
}

}  // namespace qvt::test
