#pragma once

// A workspace ready for a merge, made with `git`: a root repository that commits its manifest and
// lock and excludes its members, and three members that each have "main" checked out and a
// "feature" branch standing in one of the three relations a merge can meet: already contained
// (mem_up), ahead (mem_ff) and diverged (mem_tm). By default both sides of mem_tm change the same
// file, so its merge stops in a conflict; a clean workspace changes different files, so the whole
// merge runs through in one start. In a file/directory workspace main adds the file `x` where the
// feature side adds the directory `x/`: the merge stops on `x` with main's file set aside beside it
// (`x~<label>`), which an abort removes. In a file/link workspace main adds the file `l` where the
// feature side adds `l` as a link: the merge leaves the feature side's link at `l`, which an abort
// replaces with main's file before it checks main out again.

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "protocol/messages_merge_request.hpp"

namespace qvt::test {

class MergeWorkspace {
public:
    struct Member {
        std::string id;
        std::string path;
    };

    enum class Diverged { Conflicting, Clean, FileAndDirectory, FileAgainstLink };

    explicit MergeWorkspace(Diverged diverged = Diverged::Conflicting) {
        isolate_libgit2_configuration();
        for (const Member& member : members()) {
            hand_.declare(member.id, member.path);
            hand_.make_member_repo(member.path);
        }
        const auto at = [&](const std::string& path) { return hand_.member_dir(path); };
        // feature stays behind main: merging it changes nothing.
        HandWorkspace::git(at("libs/up"), {"branch", "feature"});
        write_file(at("libs/up") / "later.txt", "later\n");
        commit_all(at("libs/up"), "main moves on");
        // feature is ahead of main: a fast-forward.
        HandWorkspace::git(at("libs/ff"), {"checkout", "-q", "-b", "feature"});
        write_file(at("libs/ff") / "new.txt", "new\n");
        commit_all(at("libs/ff"), "feature work");
        HandWorkspace::git(at("libs/ff"), {"checkout", "-q", "main"});
        // Both sides change README.md: a true merge that conflicts (or, clean, the feature side
        // changes another file).
        HandWorkspace::git(at("libs/tm"), {"checkout", "-q", "-b", "feature"});
        if (diverged == Diverged::FileAgainstLink) {
            std::filesystem::create_symlink("README.md", at("libs/tm") / "l");
        } else {
            write_file(at("libs/tm") / (diverged == Diverged::Conflicting ? "README.md"
                                        : diverged == Diverged::Clean     ? "FEATURE.md"
                                                                          : "x/y.txt"),
                       "feature side\n");
        }
        commit_all(at("libs/tm"), "feature edit");
        HandWorkspace::git(at("libs/tm"), {"checkout", "-q", "main"});
        write_file(at("libs/tm") / "README.md", "main side\n");
        if (diverged == Diverged::FileAndDirectory) {
            write_file(at("libs/tm") / "x", "main's file\n");
        }
        if (diverged == Diverged::FileAgainstLink) {
            write_file(at("libs/tm") / "l", "main's file\n");
        }
        commit_all(at("libs/tm"), "main edit");
        for (const Member& member : members()) {
            hand_.lock_from_checkout(member.id);
        }
        hand_.write();
        write_file(root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n");
        commit_all(root(), "workspace");
        HandWorkspace::git(root(), {"branch", "feature"});
    }

    [[nodiscard]] static std::vector<Member> members() {
        return {{"mem_up", "libs/up"}, {"mem_ff", "libs/ff"}, {"mem_tm", "libs/tm"}};
    }

    [[nodiscard]] const std::filesystem::path& root() const { return hand_.root(); }
    [[nodiscard]] std::filesystem::path dir(const std::string& path) const { return hand_.member_dir(path); }
    HandWorkspace& hand() { return hand_; }

    static std::string git(const std::filesystem::path& dir, std::vector<std::string> arguments) {
        return HandWorkspace::git(dir, std::move(arguments));
    }
    static void commit_all(const std::filesystem::path& dir, const std::string& message) {
        HandWorkspace::git(dir, {"add", "-A"});
        HandWorkspace::git(dir, {"commit", "-q", "-m", message});
    }

private:
    HandWorkspace hand_;
};

// A merge request over the workspace at `root` as the front end sends it; a start merges "feature".
inline protocol::MergeRequest feature_merge_request(const std::filesystem::path& root, protocol::MergeOp op,
                                                    std::string request_id) {
    protocol::MergeRequest request;
    request.op = op;
    request.meta.request_id = std::move(request_id);
    request.meta.schema_version = "schema-1";
    request.meta.workspace = protocol::WorkspaceRef{root.string(), std::nullopt};
    if (op == protocol::MergeOp::Start) {
        request.source_ref = "feature";
    }
    return request;
}

}  // namespace qvt::test
