#pragma once

// A workspace laid out by hand for tests of the reading commands: the root (optionally a Git
// repository), the manifest and lock written with the record writers, and members made with
// the `git` program. Header-only so that only tests linking the record area pay for it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/store.hpp"
#include "filesystem/native.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

class HandWorkspace {
public:
    explicit HandWorkspace(bool root_is_repository = true, std::string workspace_id = "ws_hand") {
        isolate_git_environment();
        root_ = dir_.path() / "ws";
        std::filesystem::create_directories(root_);
        if (root_is_repository) {
            init_repository(root_);
        }
        manifest_.schema = std::string(records::manifest_schema_v0);
        manifest_.workspace.id = workspace_id;
        lock_.schema = std::string(records::lock_schema_v0);
        lock_.workspace_id = std::move(workspace_id);
        lock_.manifest_schema = std::string(records::manifest_schema_v0);
    }

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path member_dir(const std::string& path) const { return root_ / path; }
    records::ManifestArtifact& manifest() { return manifest_; }
    records::LockArtifact& lock() { return lock_; }

    // A manifest entry (active git member, source "src_" + the id's tail).
    records::ManifestMember& declare(const std::string& id, const std::string& path) {
        records::ManifestMember member;
        member.id = id;
        member.path = path;
        member.source_id = "src_" + id.substr(4);
        member.active = true;
        member.remotes.push_back({"origin", "https://example.invalid/" + id.substr(4) + ".git", true, true});
        manifest_.members.push_back(std::move(member));
        return manifest_.members.back();
    }

    // A member repository at `path` with one commit on "main".
    std::string make_member_repo(const std::string& path) {
        const std::filesystem::path dir = member_dir(path);
        std::filesystem::create_directories(dir);
        init_repository(dir);
        write_file(dir / "README.md", "member " + path + "\n");
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-q", "-m", "initial"});
        return git(dir, {"rev-parse", "HEAD"});
    }

    // The lock row that records the member's current checkout as materialized.
    records::ResolvedMemberArtifact& lock_from_checkout(const std::string& id) {
        const records::ManifestMember* member = find(id);
        records::ResolvedMemberArtifact row;
        row.path = member->path;
        row.source_id = member->source_id;
        const std::filesystem::path dir = member_dir(member->path);
        row.commit = git(dir, {"rev-parse", "HEAD"});
        row.branch = git(dir, {"symbolic-ref", "--short", "HEAD"});
        row.detached = false;
        row.dirty = false;
        row.materialized = true;
        lock_.members[id] = row;
        return lock_.members[id];
    }

    void write_manifest_only() const {
        auto written = records::store::write_manifest_in(*filesystem::NativeFileSystem::create(), root_, manifest_);
        ASSERT_TRUE(written) << written.error().display();
    }

    void write() const {
        auto written = records::store::write_manifest_and_lock_in(*filesystem::NativeFileSystem::create(), root_,
                                                                   manifest_, lock_);
        ASSERT_TRUE(written) << written.error().display();
    }

    // The documents written and committed in the root, the members' checkouts under `libs/` and
    // `.qvt` excluded from it.
    void commit_root(const std::string& message = "workspace") const {
        write();
        write_file(root_ / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
        git(root_, {"add", "-A"});
        git(root_, {"commit", "-q", "-m", message});
    }

    static std::string git(const std::filesystem::path& dir, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-C", dir.string()});
        std::vector<std::string> env{"GIT_AUTHOR_DATE=" + next_git_date(), "GIT_COMMITTER_DATE=" + next_git_date()};
        return git_output(arguments, env);
    }

private:
    static void init_repository(const std::filesystem::path& dir) {
        git_output({"init", "-q", "-b", "main", dir.string()});
        git(dir, {"config", "core.autocrlf", "false"});
    }

    const records::ManifestMember* find(const std::string& id) const {
        for (const records::ManifestMember& member : manifest_.members) {
            if (member.id == id) {
                return &member;
            }
        }
        ADD_FAILURE() << "no member " << id;
        return &manifest_.members.front();
    }

    TempDir dir_;
    std::filesystem::path root_;
    records::ManifestArtifact manifest_;
    records::LockArtifact lock_;
};

}  // namespace qvt::test
