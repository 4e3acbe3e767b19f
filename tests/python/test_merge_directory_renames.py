"""`merge` start over moved directories, against git: where git's directory-rename detection changes a member's
merge (one side moved a directory, the other added a file to the old one) the start is refused before anything
moves, naming the member, the paths and the setting; where it changes nothing the merge completes with git's
tree. Git's answer is read from `git merge-tree --write-tree` in the member itself, under the member's own
`merge.directoryRenames`, and compared with the same merge with the detection off."""

import re

import pytest

from conftest import feature_merge_workspace, git, rev
from test_merge_start import merge, start_request


def lines(name):
    return "".join(f"{name} line {i}\n" for i in range(12))


A, B, C, D, X = (lines(name) for name in "abcdx")
KEPT = {"f.txt": "f\n"}

# name: (base, target's "main", source's "feature", merge.directoryRenames or None)
CASES = {
    "moved-dir-file-added-to-old": ({"z/a": A, "z/b": B}, {"y/a": A, "y/b": B}, {"z/a": A, "z/b": B, "z/c": C}, None),
    "moved-dir-file-added-to-old-true": ({"z/a": A, "z/b": B}, {"y/a": A, "y/b": B},
                                         {"z/a": A, "z/b": B, "z/c": C}, "true"),
    "moved-dir-file-added-to-old-false": ({"z/a": A, "z/b": B}, {"y/a": A, "y/b": B},
                                          {"z/a": A, "z/b": B, "z/c": C}, "false"),
    "source-moves-target-adds": ({"z/a": A, "z/b": B}, {"z/a": A, "z/b": B, "z/c": C}, {"y/a": A, "y/b": B}, None),
    "moved-dir-nothing-added": ({"z/a": A, "z/b": B, "top": X}, {"y/a": A, "y/b": B, "top": X},
                                {"z/a": A, "z/b": B, "top": X + "more\n"}, None),
    "file-renamed-into-old-dir": ({"z/a": A, "z/b": B, "x": X}, {"y/a": A, "y/b": B, "x": X},
                                  {"z/a": A, "z/b": B, "z/x": X}, None),
    "added-in-new-subdir-of-old-dir": ({"z/a": A, "z/b": B}, {"y/a": A, "y/b": B},
                                       {"z/a": A, "z/b": B, "z/n/c": C}, None),
    "moved-one-level-down-inside-kept-parent": ({"p/s/a": A, "p/s/b": B, "p/k": X}, {"p/t/a": A, "p/t/b": B, "p/k": X},
                                                {"p/s/a": A, "p/s/b": B, "p/k": X, "p/s/c": C}, None),
    "split-without-a-majority": ({"z/a": A, "z/b": B}, {"y/a": A, "w/b": B}, {"z/a": A, "z/b": B, "z/c": C}, None),
    "majority-of-three": ({"z/a": A, "z/b": B, "z/d": D}, {"y/a": A, "y/b": B, "w/d": D},
                          {"z/a": A, "z/b": B, "z/d": D, "z/c": C}, None),
    "parent-renamed-through-its-child": ({"p/q/a": A, "p/q/b": B}, {"r/q/a": A, "r/q/b": B},
                                         {"p/q/a": A, "p/q/b": B, "p/c": C}, None),
    "moved-to-the-top": ({"z/a": A, "z/b": B}, {"a": A, "b": B}, {"z/a": A, "z/b": B, "z/c": C}, None),
    "two-adds-would-collide": ({"z/a": A, "w/b": B}, {"y/a": A, "y/b": B}, {"z/a": A, "w/b": B, "z/n": C, "w/n": D},
                               None),
    "moved-into-a-dir-the-other-side-renamed-away": ({"z/a": A, "y/b/x": X, "y/b/w": D},
                                                     {"z/a": A, "z/b/x": X, "z/b/w": D},
                                                     {"y/b/x": X, "y/b/w": D, "y/b/a": A}, None),
    # The subtree shape: the target moves its whole tree under sub/, the source keeps working at the top.
    "subtree-prefix-file-added-in-moved-dir": ({"src/a": A, "src/b": B, "README": X},
                                               {"sub/src/a": A, "sub/src/b": B, "sub/README": X},
                                               {"src/a": A, "src/b": B, "README": X, "src/c": C, "NEW": D}, None),
    "subtree-prefix-file-added-at-top": ({"src/a": A, "src/b": B, "README": X},
                                         {"sub/src/a": A, "sub/src/b": B, "sub/README": X},
                                         {"src/a": A, "src/b": B, "README": X, "NEW": D}, None),
}


def commit_files(repo, files, message):
    for path in git(repo, "ls-files", "-z").stdout.split("\0"):
        if path:
            (repo / path).unlink()
    for path, text in {**KEPT, **files}.items():
        (repo / path).parent.mkdir(parents=True, exist_ok=True)
        (repo / path).write_text(text)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "--allow-empty", "-m", message)


def member_with_histories(root, base, target, source, setting):
    """mem_b's main and feature made from the three trees (f.txt beside them on every side)."""
    b = root / "libs" / "b"
    git(b, "checkout", "-q", "main")
    commit_files(b, base, "base")
    git(b, "branch", "-f", "feature")
    commit_files(b, target, "target")
    git(b, "checkout", "-q", "feature")
    commit_files(b, source, "source")
    git(b, "checkout", "-q", "main")
    if setting is not None:
        git(b, "config", "merge.directoryRenames", setting)
    return b


def git_merge(repo, *config):
    """git's merge of feature into main in `repo`: its tree, whether it is clean, and its messages."""
    done = git(repo, *config, "merge-tree", "--write-tree", "--name-only", "main", "feature", check=False)
    assert done.returncode in (0, 1), done.stderr
    tree, _, rest = done.stdout.partition("\n")
    return tree, done.returncode == 0, rest


def moved_paths(messages):
    """The paths git names as lying in a renamed directory, each where the other side put it."""
    paths = set()
    for found in re.finditer(r"(?:CONFLICT \(file location\)|Path updated): (\S+) (?:added in|renamed to (\S+) in)",
                             messages):
        paths.add(found.group(2) or found.group(1))
    return paths


def members_and_root(root):
    return {path: (rev(root / path), git(root / path, "status", "--porcelain", "--untracked-files=all").stdout)
            for path in ("libs/a", "libs/b", ".")}


@pytest.mark.parametrize("case", list(CASES))
def test_a_merge_git_changes_by_directory_renames_is_refused_and_any_other_gives_gits_tree(tmp_path, case):
    base, target, source, setting = CASES[case]
    root = feature_merge_workspace(tmp_path, conflicting=False)
    b = member_with_histories(root, base, target, source, setting)
    tree, clean, messages = git_merge(b)
    plain_tree, plain_clean, _ = git_merge(b, "-c", "merge.directoryRenames=false")
    changed_by_renames = (tree, clean) != (plain_tree, plain_clean)

    before = members_and_root(root)
    if changed_by_renames:
        for dry_run in (True, False):
            with pytest.raises(RuntimeError) as raised:
                merge(start_request(root, dry_run=dry_run)[1])
            message = raised.value.machine_message
            assert message.startswith("member 'mem_b' at 'libs/b': "), (case, message)
            assert "merge.directoryRenames" in message, message
            for path in moved_paths(messages):
                assert f"'{path}'" in message, (case, path, message)
            if "directory rename split" in messages:
                assert "'z'" in message, message
            assert members_and_root(root) == before, (case, dry_run)
        assert not list((root / ".qvt" / "merge").glob("*.yaml")), case
        return

    assert clean, case  # the table holds no other conflict
    merge(start_request(root, dry_run=False)[1])
    assert git(b, "rev-parse", "HEAD^{tree}").stdout.strip() == tree, case
    assert git(b, "rev-parse", "HEAD^1").stdout.strip() == before["libs/b"][0], case
