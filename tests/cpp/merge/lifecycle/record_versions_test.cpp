// Every version of the open record a fixed merge writes, byte for byte: how the engine gets from
// one transition to the next (what it keeps in memory, what it reads back, what it re-encodes) is
// its own affair, but the bytes each transition leaves on disk are the record's contract with
// the next process. The digests in the golden file were taken from the engine that wrote every
// version by serialising and decoding the whole record again at each step.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "support/fixed_merge.hpp"
#include "support/fs_fault.hpp"
#include "support/fs_forwarding.hpp"
#include "support/merge_workspace.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
using protocol::MergeOp;
using test::MergeWorkspace;

// Passes every call on and, after each one, notes the open record's bytes when they differ from
// the last bytes it noted: every version the merge published, in order.
class RecordVersions final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<RecordVersions> over(filesystem::FileSystemPtr inner, fs::path open_path) {
        return std::shared_ptr<RecordVersions>(new RecordVersions(std::move(inner), std::move(open_path)));
    }

    [[nodiscard]] std::vector<std::string> versions() const {
        const std::lock_guard guard(mutex_);
        return versions_;
    }

protected:
    void completed(std::string_view operation) const override {
        ForwardingFileSystem::completed(operation);
        std::ifstream in(open_path_, std::ios::binary);
        if (!in) {
            return;
        }
        std::ostringstream text;
        text << in.rdbuf();
        const std::lock_guard guard(mutex_);
        if (versions_.empty() || versions_.back() != text.str()) {
            versions_.push_back(text.str());
        }
    }

private:
    RecordVersions(filesystem::FileSystemPtr inner, fs::path open_path)
        : ForwardingFileSystem(std::move(inner)), open_path_(std::move(open_path)) {}

    fs::path open_path_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> versions_;
};

std::string digest_of(const std::string& text) {
    const auto digest =
        base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return digest ? base::hex_lower(*digest) : "no digest";
}

struct Step {
    MergeOp op;
    bool preserve = false;
    bool resolve_first = false;  // libs/tm's conflict resolved and staged before the step
};

struct Scenario {
    const char* name;
    MergeWorkspace::Diverged diverged;
    std::vector<Step> steps;
};

// The golden file: one line "<scenario> <version> <sha256>" for every version, in order.
std::vector<std::string> golden_lines() {
    std::ifstream in(fs::path(QVT_MERGE_RECORD_DATA_DIR) / "fixed_merge_versions.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && !line.starts_with('#')) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(RecordVersions, EveryVersionAFixedMergeWritesKeepsItsBytes) {
    const Scenario scenarios[] = {
        {"clean_start", MergeWorkspace::Diverged::Clean, {{MergeOp::Start}}},
        {"conflict_abort", MergeWorkspace::Diverged::Conflicting, {{MergeOp::Start}, {MergeOp::Abort}}},
        {"conflict_preserve", MergeWorkspace::Diverged::Conflicting, {{MergeOp::Start}, {MergeOp::Abort, true}}},
        {"conflict_continue",
         MergeWorkspace::Diverged::Conflicting,
         {{MergeOp::Start}, {MergeOp::Continue, false, true}}},
    };
    std::vector<std::string> lines;
    std::vector<std::string> texts;
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        MergeWorkspace workspace(scenario.diverged);
        const fs::path root = workspace.root();
        auto schedule = test::FaultFileSystem::create();
        auto recorder = RecordVersions::over(schedule, test::fixed_open_path(root));
        for (const Step& step : scenario.steps) {
            if (step.resolve_first) {
                test::write_file(workspace.dir("libs/tm") / "README.md", "resolved\n");
                MergeWorkspace::git(workspace.dir("libs/tm"), {"add", "README.md"});
            }
            auto answered = test::fixed_merge_over(recorder, *schedule, root, step.op, step.preserve);
            ASSERT_TRUE(answered) << answered.error().display();
        }
        const std::optional<std::string> archived = test::file_text(test::fixed_archived_path(root));
        ASSERT_TRUE(archived) << "the scenario left no archived record";
        std::vector<std::string> versions = recorder->versions();
        ASSERT_GE(versions.size(), 2u) << "the scenario wrote no rewrite of its record";
        EXPECT_EQ(versions.back(), *archived) << "the archive is not the last version written";
        // The workspace lives in a fresh directory each run: its path is not part of the bytes
        // compared.
        for (std::size_t i = 0; i < versions.size(); ++i) {
            std::string& text = versions[i];
            for (std::size_t at = text.find(root.string()); at != std::string::npos;
                 at = text.find(root.string(), at)) {
                text.replace(at, root.string().size(), "<root>");
            }
            lines.push_back(std::string(scenario.name) + " " + std::to_string(i) + " " + digest_of(text));
            texts.push_back(text);
        }
    }
    const std::vector<std::string> golden = golden_lines();
    ASSERT_FALSE(golden.empty()) << "no golden digests";
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    for (std::size_t i = 0; i < std::max(lines.size(), golden.size()); ++i) {
        const std::string got = i < lines.size() ? lines[i] : "(none)";
        const std::string want = i < golden.size() ? golden[i] : "(none)";
        if (got != want) {
            ADD_FAILURE() << "version " << i << " differs: got '" << got << "', golden '" << want << "'\n"
                          << (i < texts.size() ? texts[i] : std::string()) << "\nall versions now:\n"
                          << all;
            break;
        }
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
