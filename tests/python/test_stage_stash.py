"""`stage` and `stash` through `call`, on real repositories, with `git` as the oracle."""

import pytest

from conftest import call, decode, git, message, meta, request_id, tree_state
from test_branch_commit import member, refused, selection, workspace  # noqa: F401 (fixture)

OK = 1


def cached(directory):
    return sorted(git(directory, "diff", "--cached", "--name-only").stdout.split())


def stage(root, cwd, paths, all_=None, targets=None, **meta_fields):
    fields = {"invocation": {1: str(cwd)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(meta_fields)
    return decode(call("stage", message(meta(request_id("stage"), **fields), str(cwd), paths, all_)))


def dirty(root):
    """A new file in the root and in each member, and an edit of each member's tracked file."""
    (root / "top.txt").write_text("top\n")
    for name in ("mem_a", "mem_b"):
        (member(root, name) / "new.txt").write_text(name + " new\n")
        (member(root, name) / "f.txt").write_text(name + " edited\n")


def test_stage_routes_each_path_to_the_repository_that_owns_it(workspace):
    root = workspace
    dirty(root)
    answer = stage(root, root / "libs", ["a/new.txt", "b/f.txt", "../top.txt"])
    assert answer[1][1][4] == OK
    assert cached(root) == ["top.txt"]
    assert cached(member(root, "mem_a")) == ["new.txt"]
    assert cached(member(root, "mem_b")) == ["f.txt"]


def test_stage_a_directory_holding_members_stages_them_whole(workspace):
    root = workspace
    dirty(root)
    stage(root, root, ["libs"])
    assert cached(member(root, "mem_a")) == ["f.txt", "new.txt"]
    assert cached(member(root, "mem_b")) == ["f.txt", "new.txt"]
    # The member checkouts never enter the root index, nor does the untouched top file.
    assert cached(root) == []


def test_stage_all_stages_every_repository(workspace):
    root = workspace
    dirty(root)
    stage(root, root / "libs" / "a", [], all_=True)
    assert cached(root) == ["top.txt"]
    for name in ("mem_a", "mem_b"):
        assert cached(member(root, name)) == ["f.txt", "new.txt"]


def test_stage_all_with_a_selection_stages_only_the_selected(workspace):
    root = workspace
    dirty(root)
    stage(root, root, [], all_=True, targets=["mem_b"])
    assert cached(root) == []
    assert cached(member(root, "mem_a")) == []
    assert cached(member(root, "mem_b")) == ["f.txt", "new.txt"]


@pytest.mark.parametrize("cwd,paths,all_,targets,code,text", [
    ("", [], None, None, "InvalidRequest", "nothing specified to stage; pass pathspecs or -A"),
    ("", ["libs/a/new.txt"], None, ["mem_b"], "InvalidRequest",
     "pathspec routes to member 'libs/a' which is outside the selected targets [mem_b]"),
    ("libs", ["../../outside.txt"], None, None, "PathEscape", None),
    ("", ["libs/a/new.txt", "/etc/passwd"], None, None, "PathEscape", None),
])
def test_stage_refusals_stage_nothing(workspace, cwd, paths, all_, targets, code, text):
    root = workspace
    dirty(root)
    before = tree_state(root)
    error = refused(stage, root, root / cwd, paths, all_, targets)
    assert error.code == code
    if text is not None:
        assert error.machine_message == text
    assert tree_state(root) == before


def test_stage_of_a_missing_member_checkout_names_it(workspace):
    root = workspace
    (root / "top.txt").write_text("top\n")
    git(root, "rm", "-rq", "--cached", "--ignore-unmatch", "libs/b")
    import shutil
    shutil.rmtree(member(root, "mem_b"))
    error = refused(stage, root, root, ["libs/b/x.txt"])
    assert (error.code, error.machine_message) == ("MemberNotFound", "member 'libs/b' is not materialized; cannot stage")
    # Implied members whose checkout is missing are passed over.
    stage(root, root, ["."])
    assert cached(root) == ["top.txt"]


def test_stage_dry_run_stages_nothing(workspace):
    root = workspace
    dirty(root)
    before = tree_state(root)
    answer = stage(root, root, ["."], dry_run=True)
    assert answer[1][1][4] == OK
    assert tree_state(root) == before


def test_stage_inside_an_open_merge_is_refused_and_stages_nothing(workspace):
    root = workspace
    dirty(root)
    merge_dir = root / ".qvt" / "merge"
    merge_dir.mkdir(parents=True)
    (merge_dir / "m1.yaml").write_text("schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m1\n")
    error = refused(stage, root, root, ["libs/a/new.txt", "top.txt"])
    assert (error.code, error.machine_message) == (
        "UnsupportedOperation", "staging inside an open merge is not supported by this qvt-core build")
    for directory in (root, member(root, "mem_a")):
        assert cached(directory) == []
