#pragma once

// The merge crash sweep's common ground: the two volumes a workspace can live on (an ext4 image
// with a UUID, where crash recovery is catalogued, and this machine's temporary directory, where
// a start only warns), a template workspace copied into place before every attempt, and the
// merge command run through its front door over the services a sweep hands out, so that every
// filesystem and Git mutation of the command is on the sweep's one count.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/merge/dispatch.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/v1/validate.hpp"
#include "support/ext4_image.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::test::merge_sweep {

namespace fs = std::filesystem;

enum class Road { Catalogued, Warning };

inline std::string road_name(Road road) { return road == Road::Catalogued ? "Catalogued" : "Warning"; }

inline std::string fault_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::IoError: return "IoError";
        case FaultKind::Crash: return "StopBefore";
        case FaultKind::CrashAfter: return "StopAfter";
        case FaultKind::HalfWrite: return "HalfWrite";
    }
    return "Unknown";
}

// Every merge run of a sweep answers under one operation, with one clock, so that the merge
// identifier and the record's bytes are the same on every attempt.
inline constexpr const char* sweep_operation_id = "op_sweep";
inline constexpr const char* sweep_merge_id = "merge_op_sweep_0001";
inline std::int64_t sweep_clock_ms() { return 1700000000123; }

// The volume of one road. The catalogued road needs an ext4 loop image; where it cannot be made
// `make` says why and the test skips, as every test of that image does.
class SweepVolume {
public:
    [[nodiscard]] bool make(Road road, std::string& why) {
        if (road == Road::Catalogued) {
            image_.emplace();
            if (!image_->make(why)) {
                return false;
            }
            base_ = image_->root();
        } else {
            base_ = tmp_.path();
        }
        return true;
    }
    [[nodiscard]] fs::path root() const { return base_ / "ws"; }

private:
    TempDir tmp_;
    std::optional<Ext4Image> image_;
    fs::path base_;
};

// A template workspace made once with `git`, copied over the sweep's root before each attempt:
// the same repositories, bytes and refs every time, at the same path.
class WorkspaceTemplate {
public:
    explicit WorkspaceTemplate(fs::path root) : root_(std::move(root)) {}

    MergeWorkspace& source() { return ws_; }
    [[nodiscard]] const fs::path& root() const { return root_; }

    // The whole workspace as the template holds it.
    void restore() const {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ASSERT_FALSE(ec) << "cannot clear " << root_ << ": " << ec.message();
        fs::copy(ws_.root(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        ASSERT_FALSE(ec) << "cannot copy the template to " << root_ << ": " << ec.message();
    }

    // Only the engine's own files as the template holds them (none): for a command that must not
    // change anything else, which its sweep checks after every attempt.
    void restore_engine_files() const {
        std::error_code ec;
        fs::remove_all(root_ / ".qvt", ec);
        ASSERT_FALSE(ec) << "cannot clear " << root_ / ".qvt" << ": " << ec.message();
        ASSERT_FALSE(fs::exists(ws_.root() / ".qvt"));
    }

private:
    MergeWorkspace ws_;
    fs::path root_;
};

inline protocol::MergeRequest sweep_request(const fs::path& root, protocol::MergeOp op) {
    protocol::MergeRequest request;
    request.op = op;
    request.meta.request_id = "sweep";
    request.meta.schema_version = "schema-1";
    request.meta.workspace = protocol::WorkspaceRef{root.string(), std::nullopt};
    if (op == protocol::MergeOp::Start) {
        request.source_ref = "feature";
    }
    return request;
}

// The merge command over the given filesystem and a libgit2 backend that counts its mutations
// on `schedule` (a sweep's fault service), as one operation of the sweep.
inline model::Result<protocol::MergeResponse> merge_over(filesystem::FileSystemPtr fs,
                                                         const FaultFileSystem& schedule, const fs::path& root,
                                                         protocol::MergeOp op) {
    auto git = std::make_shared<git::test_support::FaultGitRepository>(
        std::make_shared<git::Git2Repository>(git::Git2Repository::create()), schedule);
    git::OperationServices services = services_over(std::move(fs), git);
    services.now_ms = &sweep_clock_ms;
    return commands::merge::handle_merge_with_events(services, root, sweep_request(root, op), sweep_operation_id);
}

// The same in fresh services of the checking process, with nothing counted.
inline model::Result<protocol::MergeResponse> merge_fresh(const fs::path& root, protocol::MergeOp op,
                                                          const std::string& operation_id = sweep_operation_id) {
    git::OperationServices services = native_services();
    services.file_system = filesystem::NativeFileSystem::create();
    services.now_ms = &sweep_clock_ms;
    return commands::merge::handle_merge_with_events(services, root, sweep_request(root, op), operation_id);
}

// The calls of a run that belong to the catalog's bootstrap of the merge-start parents: from the
// first call on its bootstrap scratch to the last on its bootstrap intents (positions from 1);
// nothing when the run made no bootstrap (the warning road, or a catalog already in place).
struct CallRange {
    std::size_t first = 0;
    std::size_t last = 0;
    [[nodiscard]] bool contains(std::size_t k) const { return first <= k && k <= last; }
};
inline std::optional<CallRange> catalog_bootstrap_calls(const std::vector<std::string>& calls) {
    std::optional<CallRange> range;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const bool catalog = calls[i].find("catalog-bootstrap") != std::string::npos ||
                             calls[i].find("bootstrap-intent") != std::string::npos;
        if (!catalog) continue;
        if (!range) range = CallRange{i + 1, i + 1};
        range->last = i + 1;
    }
    return range;
}

// The visit of a sweep of a whole merge command whose first run bootstraps the catalog: the
// bootstrap's own sweep disturbs each of its two hundred and more calls and checks that the
// bootstrap resumes, so here, to keep the command's sweep affordable, they are disturbed at the
// first, the last and every fortieth (and at each torn write); every other call as
// `sampled_part` says.
inline SweepVisit command_part(const SweepPart& part, std::optional<CallRange> bootstrap) {
    return [part, bootstrap](FaultKind kind, std::size_t k, std::size_t total) {
        if (!in_part(part, k, total) || !sanitizer_sample(kind, k, total)) return false;
        return kind == FaultKind::HalfWrite || !bootstrap || !bootstrap->contains(k) || k == bootstrap->first ||
               k == bootstrap->last || k % 40 == 0;
    };
}

// The open records in `.qvt/merge`: the regular files named "<id>.yaml".
inline std::vector<std::string> open_record_names(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / ".qvt" / "merge", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".yaml")) {
            names.push_back(name);
        }
    }
    return names;
}

// The open record read by the production store and passed through every validation pass.
inline void expect_valid_open_record(const fs::path& root, const std::string& merge_id) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, merge_id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto valid = merge_record::v1::validate_v1_record(loaded->record);
    EXPECT_TRUE(valid) << valid.error().display();
}

}  // namespace qvt::test::merge_sweep
