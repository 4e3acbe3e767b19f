"""Member paths that `create_repo` and `add_existing_repo` must refuse before they write anything, and recorded
paths the exclude block must still match, through `call` on real repositories."""

import os

import pytest
import yaml

from conftest import git, tree_state
from test_ws_members_repos import (OK, exclude_rules, lock, make_checkout, manifest, refused, request, root_status,
                                   workspace)  # noqa: F401  (workspace is a fixture)


def control(path):
    """The refusal of a member path holding a control character, the path shown as Git quotes it."""
    return "member path '\"" + path.replace("\n", "\\n").replace("\r", "\\r") + "\"' holds a control character"


def refused_unchanged(method, root, operand, watched=(), **kwargs):
    """The request is refused the same way as a dry run and for real, and neither changes a byte under the
    root or the watched directories. Returns the error."""
    before = tree_state(root, *watched)
    dry = refused(method, root, operand, dry_run=True, **kwargs)
    assert tree_state(root, *watched) == before
    real = refused(method, root, operand, **kwargs)
    assert tree_state(root, *watched) == before
    assert (dry.code, dry.machine_message) == (real.code, real.machine_message)
    return real


def commit_conf_edit(root, edit):
    """Rewrites manifest and lock through `edit(manifest, lock)` and commits the result, as a user would."""
    data, rows = manifest(root), lock(root)
    edit(data, rows)
    (root / "qvt.conf" / "qvt.yml").write_text(yaml.safe_dump(data, sort_keys=False))
    (root / "qvt.conf" / "qvt.lock.yml").write_text(yaml.safe_dump(rows, sort_keys=False))
    git(root, "add", "qvt.conf")
    git(root, "commit", "-q", "-m", "edit qvt.conf")


def test_member_path_with_a_line_break_is_refused_before_anything_is_written(workspace):
    # A first member makes the locks and the exclude block exist, so any later write would show.
    assert request("create_repo", workspace, "ok")[1][4] == OK
    for path in ("a\nb", "a\rb", "tail\n"):
        error = refused_unchanged("create_repo", workspace, path)
        assert error.code == "InvalidRequest" and error.machine_message == control(path), repr(path)

    checkout = workspace / "x\ry"
    make_checkout(checkout)
    for member_path in (None, "x\ry"):
        error = refused_unchanged("add_existing_repo", workspace, "x\ry", third=member_path)
        assert error.code == "InvalidRequest" and error.machine_message == control("x\ry"), member_path

    # The workspace stays usable.
    assert request("create_repo", workspace, "later")[1][4] == OK
    assert [m["path"] for m in manifest(workspace)["members"]] == ["ok", "later"]
    assert exclude_rules(workspace) == ["/later/", "/ok/"]


def test_member_paths_through_links_or_into_git_directories_are_refused(workspace, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    outside = tmp_path / "outside"
    make_checkout(outside)
    assert request("create_repo", workspace, "m1")[1][4] == OK
    make_checkout(workspace / "m1" / "nested")
    make_checkout(workspace / "plain")
    (workspace / "file").write_text("x\n")
    (workspace / "outlink").symlink_to(elsewhere)
    (workspace / "alias").symlink_to(workspace / "m1")
    (workspace / "rootlink").symlink_to(workspace)
    (workspace / "gitlink").symlink_to(workspace / ".git")
    (workspace / "nestlink").symlink_to(workspace / "m1" / "nested")
    (workspace / "extlink").symlink_to(outside)
    # A retired member whose checkout was kept still owns its folder.
    assert request("create_repo", workspace, "old")[1][4] == OK
    commit_conf_edit(workspace, lambda data, rows: data["members"][1].update(active=False))
    assert request("create_repo", workspace, "warm")[1][4] == OK  # adopts the committed edit

    escape, reserved = "PathEscape", "PathReserved"
    cases = [
        ("create_repo", "outlink/sub", None, escape),
        ("create_repo", "alias/sub", None, escape),
        ("create_repo", "file/sub", None, escape),
        ("create_repo", "old/sub", None, escape),
        ("create_repo", ".git/inner", None, reserved),
        ("create_repo", "new/.git", None, reserved),
        ("add_existing_repo", str(workspace / ".git"), None, reserved),
        ("add_existing_repo", "plain/.git", None, reserved),
        ("add_existing_repo", "rootlink", "rootlink", escape),
        ("add_existing_repo", "gitlink", "gitlink", escape),
        ("add_existing_repo", "nestlink", "nestlink", escape),
    ]
    for method, operand, member_path, code in cases:
        extra = {"third": member_path} if method == "add_existing_repo" else {}
        error = refused_unchanged(method, workspace, operand, watched=[elsewhere], **extra)
        assert error.code == code, (operand, error.machine_message)
    assert not list(elsewhere.iterdir())
    assert [m["path"] for m in manifest(workspace)["members"]] == ["m1", "old", "warm"]

    # A link the user made to a repository outside the root still registers it.
    envelope = request("add_existing_repo", workspace, "extlink", third="extlink")
    assert envelope[1][4] == OK and envelope[2][0][2] == "extlink"


@pytest.mark.parametrize("spelling", ["a//b/", "a/./b"])
def test_recorded_paths_are_excluded_in_their_normal_form(workspace, spelling):
    assert request("create_repo", workspace, "a/b")[1][4] == OK

    def respell(data, rows):
        data["members"][0]["path"] = spelling
        rows["members"]["mem_b"]["path"] = spelling

    commit_conf_edit(workspace, respell)
    assert request("create_repo", workspace, "c")[1][4] == OK
    assert exclude_rules(workspace) == ["/a/b/", "/c/"]
    (workspace / "a" / "b" / "work.txt").write_text("x\n")
    (workspace / "c" / "work.txt").write_text("x\n")
    assert not [line for line in root_status(workspace) if line[3:].startswith(("a/", "c/"))]


def test_checkout_behind_a_link_to_a_non_utf8_name_gets_the_path_escape(workspace):
    assert request("create_repo", workspace, "ok")[1][4] == OK
    checkout = workspace / os.fsdecode(b"real\xff")
    make_checkout(checkout)
    (workspace / "link").symlink_to(checkout)
    error = refused_unchanged("add_existing_repo", workspace, "link")
    assert error.code == "PathEscape"
    shown = f"{workspace}/real\ufffd"
    assert error.machine_message == (
        f'member_path must point at repository_path; repository operand "link" resolved to {shown} from caller '
        f"directory {workspace}; allowed workspace root is {workspace}. --root selects the workspace; it does not "
        "change the base of relative operands.")
    assert manifest(workspace)["members"][-1]["path"] == "ok"
