"""`git stash pop` of what a merge's way on keeps gives the user's bytes back.

Two shapes of the conflicted member where git's own stash, taken as the obvious keep step, keeps the work but cannot
give it back:

- a resolution staged and edited again, kept aside before a continue: a stash made while the merge is in progress
  rests on the commit before the merge, and once the merge is committed its pop meets the resolution as a conflict;
- a file taken out of the index and left in place (`git rm --cached`) before an abort: git's stash keeps it as tracked
  and as untracked, and its pop refuses to write it back, giving back nothing of the stash.

Each case is a state of the generated matrix (`merge_matrix`), its one command followed through every way on its texts
name with `sh`, then `git stash pop` of each kept stash held to the bytes the user wrote."""

import pytest

import merge_matrix as mx
import test_merge_matrix as tm
from test_merge_matrix import matrix_checks  # noqa: F401 (the matrix's checks, applied to these cases too)


def case_of(text):
    return dict(value.split(":", 1) for value in text.split("/"))


CASES = [
    # A name of its own in conflict (add/add) beside a modify/delete, the first resolution edited again.
    ("name:dash/where:conflict/kind:modify-delete/resolve:partly-staged/shape:none/setting:none/role:merged/"
     "link:none", "continue"),
    # An untracked file kept in a stash of its own beside the edited resolution, under a clean/smudge filter.
    ("name:squote/where:beside/kind:binary/resolve:partly-staged/shape:none/setting:filter/role:conflicted/"
     "link:none", "continue"),
    # `git rm --cached` beside an edit that passes through a clean/smudge filter, the conflict taken as theirs.
    ("name:dquote/where:conflict/kind:modify-delete/resolve:theirs/shape:rm-cached/setting:filter/role:conflicted/"
     "link:none", "abort --preserve"),
    ("name:squote/where:beside/kind:content/resolve:hand/shape:rm-cached/setting:none/role:conflicted/link:none",
     "abort"),
]


@pytest.mark.parametrize("case, command", CASES, ids=[f"{command}:{case}" for case, command in CASES])
def test_stash_pop_gives_back_what_the_way_on_kept(tmp_path, case, command):
    values = case_of(case)
    assert mx.case_id(values) == case
    root, work = tm.state(tmp_path / "state", values)
    tm.way_on(root, work, command)
    stashed = [(repo, path) for repo, path, data in work["files"]
               if not (root / repo / path).is_file() or (root / repo / path).read_bytes() != data]
    assert stashed, "the way on left every file of the user's in its checkout: no stash to pop"
    tm.given_back_by_stash_pop(root, work, tmp_path / "scratch")
