"""A member's own settings and filters, as git applies them, under continue, abort and abort with preserve: a clean and
smudge filter, `core.fileMode=false`, `core.symlinks=false`, case twins under `core.ignorecase=true` and line-ending
conversion, each in a merged member and in the conflicted one, with the user's edit or with none. Each command runs
in a fresh process on its own copy of the merge stopped on its conflict, and every way on its texts name is run as
written, until the merge ends: no loop, no dead end. At the end nothing is left merging, git sees nothing changed in
any member but the user's own paths, and each edited path holds what the user had, or gets it back through
`git stash pop` byte for byte as git's own stash gives it back under the same settings. A filter the merge cannot
run is refused before any member moves, naming the member, the path and the filter."""

import os
import stat
import subprocess

import pytest
import yaml

from conftest import copy_tree, from_template, git, kept_twice_by_git_stash, merge_shape_workspace, rev
from test_merge_user_work import (ABORTED, COMMANDS, COMPLETED, SHAPES, START, B, C, Work, conflicts_left, fresh,
                                  named_commands, open_record, outcome, resolve_left_conflicts, run_as_written)
import _qvt_core
from conftest import decode
from test_merge_forward import merge_request


# --- the settings: what each makes in a member before the start, and the user's edit after the stop ---------------

def committed(repo, name, text, message):
    """`name` written with `text` and committed alone."""
    (repo / name).write_text(text)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", message)


def reversing_filter(repo):
    git(repo, "config", "filter.x.clean", "rev")
    git(repo, "config", "filter.x.smudge", "rev")
    (repo / ".git" / "info").mkdir(exist_ok=True)
    (repo / ".git" / "info" / "attributes").write_text("*.dat filter=x\n")
    committed(repo, "data.dat", "hello\n", "filtered data")


def edit_filtered(repo):
    (repo / "data.dat").write_text("user edited hello\n")
    return ["data.dat"]


def touched_filtered(repo):
    """The filtered file's stat moved, its bytes the same: libgit2, which cannot run the filter, reads it
    unfiltered (as where git writes a file and its index in one clock tick)."""
    stamp = (repo / "data.dat").stat().st_mtime_ns - 10_000_000_000
    os.utime(repo / "data.dat", ns=(stamp, stamp))
    return ["data.dat"]


def staged_filtered_edit(repo):
    edit_filtered(repo)
    git(repo, "add", "data.dat")
    return ["data.dat"]


def deleted(path):
    """The tracked file at `path` deleted from the work tree."""
    def edit(repo):
        (repo / path).unlink()
        return [path]
    return edit


def tracked_plain_file(repo):
    committed(repo, "plain.txt", "plain\n", "a plain file")


def file_mode_off(repo):
    committed(repo, "run.sh", "echo run\n", "a script")
    git(repo, "config", "core.fileMode", "false")


def mode_changed(repo):
    os.chmod(repo / "run.sh", 0o755)
    return ["run.sh"]


def mode_changed_and_edited(repo):
    os.chmod(repo / "run.sh", 0o755)
    (repo / "run.sh").write_text("echo run, edited\n")
    return ["run.sh"]


def symlinks_off(repo):
    os.symlink("f.txt", repo / "lnk")
    git(repo, "add", "lnk")
    git(repo, "commit", "-q", "-m", "a link")
    git(repo, "config", "core.symlinks", "false")
    # Checked out again as git checks a link out without links: a file holding its target.
    (repo / "lnk").unlink()
    git(repo, "checkout", "--", "lnk")
    assert not (repo / "lnk").is_symlink()


def merge_brings_a_link(repo):
    """The feature side adds a link the merge checks out, under `core.symlinks=false`, as a file holding its target."""
    if rev(repo, "feature") is None:  # git's own round trip, in a repository of its own
        git(repo, "branch", "feature")
    git(repo, "checkout", "-q", "feature")
    os.symlink("f.txt", repo / "brought")
    git(repo, "add", "brought")
    git(repo, "commit", "-q", "-m", "a link on the feature side")
    git(repo, "checkout", "-q", "main")
    git(repo, "config", "core.symlinks", "false")


def no_edit(repo):
    return []


def ignore_case(repo):
    git(repo, "config", "core.ignorecase", "true")


def case_twin(repo):
    (repo / "F.txt").write_text("my twin of f.txt\n")
    return ["F.txt"]


def case_twins(*names):
    """Untracked files named as others but in upper case: `G.TXT` beside the `g.txt` the merge adds, `H.TXT` beside
    the tracked `h.txt`."""
    def edit(repo):
        for name in names:
            (repo / name.upper()).write_text(f"my twin of {name}\n")
        return [name.upper() for name in names]
    return edit


def line_endings(*config, attributes=None):
    def prepare(repo):
        committed(repo, "crlf.txt", "one\n", "a text file")
        if config:
            git(repo, "config", *config)
        if attributes:
            (repo / ".git" / "info").mkdir(exist_ok=True)
            (repo / ".git" / "info" / "attributes").write_text(attributes)
    return prepare


def tracked_case_name(repo):
    ignore_case(repo)
    committed(repo, "Case.txt", "named in its case\n", "a file named in its case")


def taken_out_of_the_index(path):
    """`git rm --cached`: the path deleted in the index, its file left in place, untracked."""
    def edit(repo):
        git(repo, "rm", "-q", "--cached", "--", path)
        return [path]
    return edit


def crlf_edit(repo):
    (repo / "crlf.txt").write_bytes(b"one\r\nuser edit\r\n")
    return ["crlf.txt"]


def crlf_rewrite(repo):
    """crlf.txt written again with CRLF endings, its text the same: unchanged to git where its line endings convert."""
    (repo / "crlf.txt").write_bytes(b"one\r\n")
    return ["crlf.txt"]


def ignored_file(repo):
    (repo / "build.log").write_text("my build log\n")
    return ["build.log"]


def no_ref_logs(repo):
    tracked_plain_file(repo)
    git(repo, "config", "core.logAllRefUpdates", "false")


def edited_and_untracked(repo):
    (repo / "plain.txt").write_text("plain, edited\n")
    (repo / "mine.txt").write_text("my untracked file\n")
    return ["plain.txt", "mine.txt"]


def global_config(text):
    """A `GIT_CONFIG_GLOBAL` file holding `text` ({} names the folder of the environment's files)."""
    def environment(directory):
        (directory / "global-config").write_text(text.format(directory))
        return {"GIT_CONFIG_GLOBAL": str(directory / "global-config")}
    return environment


def config_pairs(*pairs):
    """`GIT_CONFIG_COUNT` pairs: each key with its value, a file of the folder of the environment's files."""
    def environment(directory):
        env = {"GIT_CONFIG_COUNT": str(len(pairs))}
        for number, (key, name) in enumerate(pairs):
            env[f"GIT_CONFIG_KEY_{number}"], env[f"GIT_CONFIG_VALUE_{number}"] = key, str(directory / name)
        return env
    return environment


def both(*steps):
    """Each step in turn: a setting made of two, or an edit beside another shape."""
    def run(repo):
        return [path for step in steps for path in (step(repo) or [])]
    return run


def renamed_file(repo):
    committed(repo, "r.txt", "to be renamed\n", "a file to rename")


def staged_rename(new):
    """`git mv r.txt <new>`, a rename staged (a case-only one where `new` differs from `r.txt` only in case)."""
    def rename(repo):
        git(repo, "mv", "r.txt", new)
        return ["r.txt", new]
    return rename


def filter_and_text_auto(repo):
    """The reversing filter on `*.dat` beside `text=auto` on every path."""
    line_endings()(repo)
    reversing_filter(repo)
    with open(repo / ".git" / "info" / "attributes", "a") as attributes:
        attributes.write("* text=auto\n")


SETTINGS = {
    "clean/smudge filter, edited": (reversing_filter, edit_filtered),
    "clean/smudge filter, no edit": (reversing_filter, no_edit),
    "clean/smudge filter, edit staged": (reversing_filter, staged_filtered_edit),
    "clean/smudge filter, file deleted": (reversing_filter, deleted("data.dat")),
    "clean/smudge filter, file touched": (reversing_filter, touched_filtered),
    "a tracked file deleted": (tracked_plain_file, deleted("plain.txt")),
    "core.fileMode=false, mode changed": (file_mode_off, mode_changed),
    "core.fileMode=false, mode changed and edited": (file_mode_off, mode_changed_and_edited),
    "core.symlinks=false, no change": (symlinks_off, no_edit),
    "core.ignorecase=true, case twin": (ignore_case, case_twin),
    "core.ignorecase=true, case twins of a merge-added and a tracked file": (ignore_case, case_twins("g.txt", "h.txt")),
    "core.symlinks=false, merge brings a link": (merge_brings_a_link, no_edit),
    "core.autocrlf=true, CRLF edit": (line_endings("core.autocrlf", "true"), crlf_edit),
    "core.autocrlf=input, CRLF edit": (line_endings("core.autocrlf", "input"), crlf_edit),
    "text=auto, CRLF edit": (line_endings(attributes="* text=auto\n"), crlf_edit),
    "core.symlinks=false, link's file taken out of the index": (symlinks_off, taken_out_of_the_index("lnk")),
    "core.ignorecase=true, file taken out of the index": (tracked_case_name, taken_out_of_the_index("Case.txt")),
    "eol=crlf, file taken out of the index": (line_endings(attributes="crlf.txt text eol=crlf\n"),
                                             taken_out_of_the_index("crlf.txt")),
    # The filtered edit is kept by git's own stash first; the shape beside it by the preservation's stash.
    "clean/smudge filter, edited, beside a staged rename": (both(reversing_filter, renamed_file),
                                                            both(edit_filtered, staged_rename("renamed.txt"))),
    "clean/smudge filter, edited, beside a case-only rename": (both(reversing_filter, renamed_file),
                                                               both(edit_filtered, staged_rename("R.txt"))),
    "clean/smudge filter, edited, beside a CRLF edit under text=auto": (filter_and_text_auto,
                                                                        both(edit_filtered, crlf_edit)),
    "core.autocrlf=true, CRLF rewrite": (line_endings("core.autocrlf", "true"), crlf_rewrite),
    "core.autocrlf=true by GIT_CONFIG_GLOBAL, CRLF rewrite": (line_endings(), crlf_rewrite),
    "core.autocrlf=true by GIT_CONFIG_GLOBAL, CRLF edit": (line_endings(), crlf_edit),
    "core.excludesFile by GIT_CONFIG_GLOBAL, ignored file": (tracked_plain_file, ignored_file),
    "core.attributesFile by GIT_CONFIG_COUNT, CRLF rewrite": (line_endings(), crlf_rewrite),
    "core.excludesFile by GIT_CONFIG_COUNT, ignored file": (tracked_plain_file, ignored_file),
    "core.logAllRefUpdates=false, edited and untracked": (no_ref_logs, edited_and_untracked),
}
# The settings given through the environment, for the start, every command after it, every quoted command and git's
# own round trip alike: each makes its files in the folder it is given and answers its variables.
ENVIRONMENTS = {
    "core.autocrlf=true by GIT_CONFIG_GLOBAL, CRLF rewrite": global_config("[core]\n\tautocrlf = true\n"),
    "core.autocrlf=true by GIT_CONFIG_GLOBAL, CRLF edit": global_config("[core]\n\tautocrlf = true\n"),
    "core.excludesFile by GIT_CONFIG_GLOBAL, ignored file": global_config("[core]\n\texcludesFile = {}/excludes\n"),
    "core.attributesFile by GIT_CONFIG_COUNT, CRLF rewrite": config_pairs(("core.attributesFile", "attributes")),
    "core.excludesFile by GIT_CONFIG_COUNT, ignored file": config_pairs(("core.excludesFile", "excludes")),
}
ENVIRONMENT_FILES = {"excludes": "*.log\n", "attributes": "crlf.txt text eol=crlf\n"}
# Paths git ignores under the setting: they stay where the user left them, never stashed.
HIDDEN = {"core.excludesFile by GIT_CONFIG_GLOBAL, ignored file": ["build.log"],
          "core.excludesFile by GIT_CONFIG_COUNT, ignored file": ["build.log"]}
ROLES = {"merged": B, "conflicted": C}
# Line-ending conversion in the conflicted member is the other settings' shape again: the merged member is where its
# edit is stashed; so is a filtered edit beside another shape, which the preservation stashes there.
# A deletion holds no bytes to keep: a continue's way in the merged member puts the deleted file back with the rest of
# its recorded result (`git reset --hard`), where git's stash would keep the deletion; abort and preserve keep it.
# What the merge brings in is the merged member's: the conflicted one's is its other settings' shape again.
MERGE_BROUGHT = {"core.ignorecase=true, case twins of a merge-added and a tracked file",
                 "core.symlinks=false, merge brings a link"}
# Known and still open, with what it shows: an expected failure until it is mended.
OPEN = {}
CASES = [pytest.param(command, setting, role,
                      marks=[pytest.mark.xfail(strict=False, reason=OPEN[(command, setting, role)])]
                      if (command, setting, role) in OPEN else [])
         for command in COMMANDS
         for setting in SETTINGS for role in ROLES
         if (role == "merged" or ("CRLF" not in setting and "beside" not in setting and setting not in MERGE_BROUGHT))
         and not (command == "continue" and role == "merged" and "deleted" in setting)]


def content(path):
    """What git keeps of a path: its bytes (a link's target) and whether it is executable."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    if not path.exists():
        return None
    return (path.read_bytes(), bool(path.stat().st_mode & stat.S_IXUSR))


def git_round_trip(scratch, setting):
    """What git's own `git stash push --include-untracked` and `git stash pop` give back of each edited path, under the
    same settings, in a repository of its own."""
    prepare, edit = SETTINGS[setting]
    subprocess.run(["git", "init", "-q", "-b", "main", str(scratch)], check=True)
    (scratch / "f.txt").write_text("one\n")
    git(scratch, "add", "f.txt")
    git(scratch, "commit", "-q", "-m", "one")
    prepare(scratch)
    paths = edit(scratch)
    if git(scratch, "stash", "push", "-q", "--include-untracked").stdout.strip() != "No local changes to save":
        if git(scratch, "stash", "list").stdout:
            popped = git(scratch, "stash", "pop", "-q", check=False)
            assert popped.returncode == 0 or kept_twice_by_git_stash(scratch, "stash@{0}", popped.stderr), \
                popped.stderr
    return {path: content(scratch / path) for path in paths}


def make(setting, role, base):
    prepare, edit = SETTINGS[setting]
    root = merge_shape_workspace(base, SHAPES)
    repo = ROLES[role]
    prepare(root / repo)
    git(root, "add", "-A")
    git(root, "commit", "-q", "--allow-empty", "-m", "member settings")
    _, data = merge_request(root, START, source_ref="feature")
    decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))
    assert yaml.safe_load(open_record(root).read_text())["state"] == "awaiting_resolution"
    paths = edit(root / repo)
    user = {path: content(root / repo / path) for path in paths}
    return {"root": str(root.relative_to(base)), "repo": str(repo), "paths": paths,
            "user": {path: [repr(value)] for path, value in user.items()}}


def state_of(setting, role, base):
    made = from_template(("member settings", setting, role), base / "state",
                         lambda directory: make(setting, role, directory))
    return base / "state" / made["root"], made


# --- the end ------------------------------------------------------------------------------------------------------

def changed_paths(repo):
    entries = subprocess.run(["git", "-C", str(repo), "status", "--porcelain=v1", "--untracked-files=all", "-z"],
                             capture_output=True, check=True).stdout.split(b"\0")
    return {os.fsdecode(entry[3:]) for entry in entries if entry and not entry[3:].startswith(b".qvt/merge/")}


def given_back(root, made, expected):
    """Each edited path holds the user's bytes, or the stashes, popped newest first, give git's round trip back."""
    repo = root / made["repo"]
    held = {path: repr(content(repo / path)) for path in made["paths"]}
    if all(held[path] == made["user"][path][0] for path in made["paths"]):
        return
    stashes = git(repo, "stash", "list", "--format=%gd").stdout.split()
    assert stashes, f"the user's edit is neither in {made['repo']} nor in a stash: {held}"
    # Each stash the ways on made (git's own for a filtered file, the preservation's for the rest), newest first.
    for _ in stashes:
        popped = git(repo, "stash", "pop", "-q", check=False)
        # Git's own pop of a file taken out of the index fails after giving everything back, as it does for git's
        # stash, and keeps the entry: dropped here, as a user would once the files are back.
        if popped.returncode != 0:
            assert kept_twice_by_git_stash(repo, "stash@{0}", popped.stderr), \
                ("`git stash pop` fails", popped.stdout, popped.stderr)
            git(repo, "stash", "drop", "-q")
    back = {path: content(repo / path) for path in made["paths"]}
    assert back == expected, f"`git stash pop` gives back {back}, git's own stash gives back {expected}"


def ended(root, merge_id, made, expected):
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    record = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert record["state"] in ("completed", "aborted"), record["state"]
    for row in record["participants"].values():
        repo = root / row["path"]
        assert rev(repo, "MERGE_HEAD") is None, row["path"]
        assert git(repo, "ls-files", "-u").stdout == "", row["path"]
        assert row["path"] == made["repo"] or not changed_paths(repo), (row["path"], changed_paths(repo))
    given_back(root, made, expected)
    # Under the member's own settings, git sees nothing changed there but the user's paths (and the conflicted file as
    # the user left it, where the way on kept it in the same stash).
    allowed = set(made["paths"]) | ({"f.txt"} if made["repo"] == str(C) else set())
    assert changed_paths(root / made["repo"]) <= allowed, changed_paths(root / made["repo"])


def way_on(root, made, expected, command, rounds=5):
    merge_id = open_record(root).name[:-len(".yaml")]
    work = Work().as_data()
    steps = []
    for _ in range(rounds):
        if command == "continue":
            resolve_left_conflicts(root)
        answer = fresh(root, *COMMANDS[command])
        steps.append(outcome(answer))
        if answer.get("state") in (COMPLETED, ABORTED):
            assert answer["merge_id"] == merge_id, answer
            return ended(root, merge_id, made, expected)
        if command == "continue" and "state" in answer and conflicts_left(root):
            continue
        if "refused" in answer and "filter" in answer["text"]:
            refused_before_anything_moved(root, made, answer["text"])
        commands = named_commands(answer.get("text") if "refused" in answer else answer.get("message"))
        named = run_as_written(root, commands, work)
        assert named is not None, f"`{command}` is a dead end: its text names no way on: {steps}"
        steps.append("ran " + "; ".join(f"`{c}`" for c, _ in commands))
        command = named
    raise AssertionError(f"the merge did not end after {rounds} ways on: {steps}")


def refused_before_anything_moved(root, made, text):
    """A refusal over a filter names the member, the path and the filter, and comes before any member moved."""
    record = yaml.safe_load(open_record(root).read_text())
    name = next(target for target, row in record["participants"].items() if row["path"] == made["repo"])
    assert f"'{name}'" in text and "'data.dat'" in text and "'x'" in text, text
    for target, row in record["participants"].items():
        if target != "@root" and row.get("resulting_commit"):
            assert rev(root / row["path"]) == row["resulting_commit"], f"{target} moved before the refusal: {text}"


@pytest.mark.parametrize("command,setting,role", CASES)
def test_member_settings_end_the_merge_and_give_back_the_users_bytes(tmp_path, monkeypatch, command, setting, role):
    if setting in ENVIRONMENTS:
        directory = tmp_path / "environment"
        directory.mkdir()
        for name, text in ENVIRONMENT_FILES.items():
            (directory / name).write_text(text)
        for name, value in ENVIRONMENTS[setting](directory).items():
            monkeypatch.setenv(name, value)
    root, made = state_of(setting, role, tmp_path)
    expected = git_round_trip(tmp_path / "scratch", setting)
    way_on(root, made, expected, command)
    for path in HIDDEN.get(setting, []):
        place = root / made["repo"] / path
        assert place.is_file() and repr(content(place)) == made["user"][path][0], \
            f"the file {path!r} git ignores was moved or written: {content(place)}"
