#pragma once

#include <string>

#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

// `stage_nested_checkout`: a repository of its own at `repo/sub` with one commit of `t.txt` ("one\n"), staged in
// `repo` beside `a.txt` as a gitlink (a submodule's checkout); `commit_in_nested` makes another
// commit there, as a user working inside the submodule does.
inline void commit_in_nested(const GitFixture& repo, const std::string& contents) {
    write_file(repo.path() / "sub/t.txt", contents);
    repo.git({"-C", "sub", "add", "t.txt"});
    repo.git({"-C", "sub", "-c", "user.name=u", "-c", "user.email=u@e", "commit", "-q", "-m", contents});
}

inline void stage_nested_checkout(const GitFixture& repo) {
    repo.write("a.txt", "a\n");
    repo.git({"init", "-q", "-b", "main", "sub"});
    commit_in_nested(repo, "one\n");
    repo.git({"-c", "advice.addEmbeddedRepo=false", "add", "a.txt", "sub"});
}

}  // namespace qvt::test
