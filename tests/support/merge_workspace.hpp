#pragma once

// A workspace ready for a merge, made with `git`: a root repository that commits its manifest and
// lock and excludes its members, and three members that each have "main" checked out and a
// "feature" branch standing in one of the three relations a merge can meet: already contained
// (mem_up), ahead (mem_ff) and diverged (mem_tm). By default both sides of mem_tm change the same
// file, so its merge stops in a conflict; a clean workspace changes different files, so the whole
// merge runs through in one start.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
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

    enum class Diverged { Conflicting, Clean };

    // The first workspace of each kind in a process is made with `git` and kept as a template; every
    // later one is a copy of it (see `HandWorkspace::CopyOf`), the same repositories, commits and
    // refs at a path of its own, for a handful of `git` runs instead of some forty.
    explicit MergeWorkspace(Diverged diverged = Diverged::Conflicting)
        : hand_(kept_template(diverged) != nullptr ? HandWorkspace(HandWorkspace::CopyOf{*kept_template(diverged)})
                                                   : HandWorkspace()) {
        isolate_libgit2_configuration();
        std::unique_ptr<HandWorkspace>& kept = kept_template(diverged);
        if (kept != nullptr) {
            return;
        }
        make(diverged);
        kept = std::make_unique<HandWorkspace>(HandWorkspace::CopyOf{hand_, false});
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
    // The templates of this process, one per kind. A forked child that ends through `exit` leaves
    // them to the process that made them.
    struct KeptTemplates {
        pid_t owner = ::getpid();
        std::array<std::unique_ptr<HandWorkspace>, 2> kinds;
        ~KeptTemplates() {
            if (::getpid() != owner) {
                for (std::unique_ptr<HandWorkspace>& kind : kinds) (void)kind.release();
            }
        }
    };
    static std::unique_ptr<HandWorkspace>& kept_template(Diverged diverged) {
        static KeptTemplates kept;
        return kept.kinds.at(diverged == Diverged::Clean ? 1 : 0);
    }
    void make(Diverged diverged) {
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
        write_file(at("libs/tm") / (diverged == Diverged::Clean ? "FEATURE.md" : "README.md"), "feature side\n");
        commit_all(at("libs/tm"), "feature edit");
        HandWorkspace::git(at("libs/tm"), {"checkout", "-q", "main"});
        write_file(at("libs/tm") / "README.md", "main side\n");
        commit_all(at("libs/tm"), "main edit");
        for (const Member& member : members()) {
            hand_.lock_from_checkout(member.id);
        }
        hand_.write();
        write_file(root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n");
        commit_all(root(), "workspace");
        HandWorkspace::git(root(), {"branch", "feature"});
    }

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
