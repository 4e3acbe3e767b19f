"""What a root someone else committed records, taken as git takes it: member URLs naming a repository on this
machine reach it only where git's protocol rules let `git clone` reach it, a relative one from the root and never
from the caller's directory; ignore rules the root commits never keep the bootstrap's own files out of the index;
a member path an earlier version recorded with a tab in it keeps working. Everything outside the clone is listed
byte for byte before and after."""

import os
import shutil
import subprocess

import pytest
import yaml

from conftest import git, tree_state
from test_committed_root_containment import LOCK_TARGET, commit_all, content, plain_clone, template  # noqa: F401
from test_member_containment import refused, run
from test_stage_stash import PUSH
from test_ws_members_create import create

NOT_ALLOWED = "transport 'file' not allowed"


def set_member_url(clone, url):
    manifest = clone / "qvt.conf" / "qvt.yml"
    data = yaml.safe_load(manifest.read_text())
    data["members"][0]["remotes"][0]["url"] = url
    manifest.write_text(yaml.safe_dump(data, sort_keys=False))
    commit_all(clone, "member URL")


def private_repository(tmp_path, template):
    """The user's own repository beside the clone, holding the locked commit and a branch of their own."""
    private = tmp_path / "private.git"
    git(tmp_path, "clone", "-q", "--bare", str(template / "a.git"), str(private))
    git(private, "branch", "mine", "main")
    return private


def under(monkeypatch, settings):
    """The process environment with `settings` set: a value of None removes the variable; a "config" entry is a
    list of (key, value) given to every git as `GIT_CONFIG_COUNT` entries."""
    for name, value in settings.items():
        if name == "config":
            monkeypatch.setenv("GIT_CONFIG_COUNT", str(len(value)))
            for index, (key, text) in enumerate(value):
                monkeypatch.setenv(f"GIT_CONFIG_KEY_{index}", key)
                monkeypatch.setenv(f"GIT_CONFIG_VALUE_{index}", text)
        elif value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)


def git_clone_verdict(cwd, url, target):
    """Whether `git clone` run from `cwd` under the current environment clones `url`, and its refusal."""
    done = subprocess.run(["git", "clone", "-q", "--bare", url, str(target)], cwd=cwd, capture_output=True, text=True)
    shutil.rmtree(target, ignore_errors=True)
    return done.returncode == 0, done.stderr


URL_FORMS = {
    "file URL": lambda t: (t / "private.git").as_uri(),
    "absolute path": lambda t: str(t / "private.git"),
    "escaped climb": lambda t: (t / "clone" / "libs").as_uri() + "/%2e%2e/%2e%2e/private.git",
    "relative climb": lambda t: "../private.git",
}


@pytest.mark.parametrize("form", URL_FORMS.values(), ids=URL_FORMS.keys())
def test_a_member_url_on_this_machine_is_refused_where_git_clone_refuses_it(template, tmp_path, monkeypatch, form):
    private_repository(tmp_path, template)
    clone = plain_clone(template, tmp_path, member=False)
    url = form(tmp_path)
    set_member_url(clone, url)
    under(monkeypatch, {"config": [("protocol.file.allow", "never")]})
    cloned, words = git_clone_verdict(clone, url, tmp_path / "by-git")
    assert not cloned and NOT_ALLOWED in words, words
    before = tree_state(tmp_path)
    for dry_run in (True, None):
        error = refused("materialize", clone, LOCK_TARGET, dry_run=dry_run)
        assert NOT_ALLOWED in error.machine_message and "protocol.file.allow is never" in error.machine_message, \
            error.machine_message
        assert "mem_a" in error.machine_message, error.machine_message
    assert not (clone / "libs" / "a").exists()
    assert content(tree_state(tmp_path)) == content(before)
    # Once git's rules allow it, the member is cloned from the repository the URL names.
    monkeypatch.delenv("GIT_CONFIG_COUNT")
    run("materialize", clone, LOCK_TARGET)
    assert "origin/mine" in git(clone / "libs" / "a", "branch", "-r").stdout.split()


def global_config(tmp_path, text):
    path = tmp_path / "global.gitconfig"
    path.write_text(text)
    return str(path)


# Each row: the settings, and whether git clones a local path under them.
POLICIES = {
    "file never": ({"config": [("protocol.file.allow", "never")]}, False),
    "every protocol never": ({"config": [("protocol.allow", "never")]}, False),
    "file always over every never": (
        {"config": [("protocol.allow", "never"), ("protocol.file.allow", "always")]}, True),
    "not from the user": ({"GIT_PROTOCOL_FROM_USER": "0"}, False),
    "not from the user, every protocol always": (
        {"GIT_PROTOCOL_FROM_USER": "0", "config": [("protocol.allow", "always")]}, True),
    "file user, from the user": ({"GIT_PROTOCOL_FROM_USER": "yes", "config": [("protocol.file.allow", "user")]},
                                 True),
    "allow list without file": ({"GIT_ALLOW_PROTOCOL": "ssh:https"}, False),
    "allow list with file over never": (
        {"GIT_ALLOW_PROTOCOL": "ssh:file", "config": [("protocol.file.allow", "never")]}, True),
    "empty allow list": ({"GIT_ALLOW_PROTOCOL": ""}, False),
    "global file": ({"GIT_CONFIG_GLOBAL": "[protocol \"file\"]\n\tallow = never\n"}, False),
    "unknown value": ({"config": [("protocol.file.allow", "sometimes")]}, False),
}


@pytest.mark.parametrize("settings,allowed", POLICIES.values(), ids=POLICIES.keys())
def test_the_protocol_rules_are_read_as_git_reads_them(template, tmp_path, monkeypatch, settings, allowed):
    private_repository(tmp_path, template)
    clone = plain_clone(template, tmp_path, member=False)
    set_member_url(clone, (tmp_path / "private.git").as_uri())
    if "GIT_CONFIG_GLOBAL" in settings:
        settings = dict(settings, GIT_CONFIG_GLOBAL=global_config(tmp_path, settings["GIT_CONFIG_GLOBAL"]))
    under(monkeypatch, settings)
    cloned, words = git_clone_verdict(tmp_path, (tmp_path / "private.git").as_uri(), tmp_path / "by-git")
    assert cloned == allowed, words
    if allowed:
        run("materialize", clone, LOCK_TARGET)
        assert (clone / "libs" / "a" / "f.txt").read_text() == "a\n"
        return
    before = tree_state(tmp_path)
    error = refused("materialize", clone, LOCK_TARGET)
    # git's own words for the refusal: the transport, or the value it cannot read.
    expected = words.removeprefix("fatal: ").strip()
    assert expected in error.machine_message, (error.machine_message, words)
    assert content(tree_state(tmp_path)) == content(before)


def test_clone_workspace_is_refused_where_git_clone_refuses_the_root(template, tmp_path, monkeypatch):
    under(monkeypatch, {"config": [("protocol.file.allow", "never")]})
    cloned, words = git_clone_verdict(tmp_path, str(template / "root.git"), tmp_path / "by-git")
    assert not cloned and NOT_ALLOWED in words
    before = tree_state(tmp_path, template)
    error = refused("clone_workspace", tmp_path, str(template / "root.git"), str(tmp_path / "ws"))
    assert NOT_ALLOWED in error.machine_message, error.machine_message
    assert tree_state(tmp_path, template) == before


def test_a_fetch_follows_the_protocol_rules_of_the_members_own_configuration(template, tmp_path):
    clone = plain_clone(template, tmp_path, member=False)
    run("materialize", clone, LOCK_TARGET)
    member = clone / "libs" / "a"
    git(member, "config", "protocol.file.allow", "never")
    assert NOT_ALLOWED in git(member, "fetch", "-q", check=False).stderr
    before = tree_state(tmp_path)
    error = refused("pull_head", clone)
    assert error.machine_message.startswith("member 'mem_a' at 'libs/a': " + NOT_ALLOWED), error.machine_message
    assert content(tree_state(tmp_path)) == content(before)
    git(member, "config", "--unset", "protocol.file.allow")
    run("pull_head", clone)


def test_a_relative_member_url_is_the_roots_never_the_callers_directory(template, tmp_path, monkeypatch):
    private_repository(tmp_path, template)
    # Where the caller stands, "../private.git" is another repository with a history of its own.
    caller = tmp_path / "elsewhere" / "caller"
    caller.mkdir(parents=True)
    decoy = tmp_path / "elsewhere" / "decoy"
    git(tmp_path, "init", "-q", "-b", "main", str(decoy))
    (decoy / "g.txt").write_text("decoy\n")
    git(decoy, "add", "g.txt")
    git(decoy, "commit", "-q", "-m", "decoy")
    git(tmp_path, "clone", "-q", "--bare", str(decoy), str(tmp_path / "elsewhere" / "private.git"))
    clone = plain_clone(template, tmp_path, member=False)
    set_member_url(clone, "../private.git")
    monkeypatch.chdir(caller)
    run("materialize", clone, LOCK_TARGET)
    member = clone / "libs" / "a"
    assert (member / "f.txt").read_text() == "a\n" and not (member / "g.txt").exists()
    # The clone records where it came from as `git clone` does: the path made absolute.
    assert git(member, "remote", "get-url", "origin").stdout.strip() == str(tmp_path / "private.git")



BOOTSTRAP = ["AGENTS_QVT.md", "AGENTS.md", ".claude/settings.json", "qvt.conf/markers/conf-integrity.yml",
             "qvt.conf/qvt.yml", "qvt.conf/qvt.lock.yml"]
IGNORE_RULES = ["AGENTS*.md", "qvt.conf/", "*.yml", ".claude", "*"]


@pytest.mark.parametrize("rule", IGNORE_RULES)
def test_a_committed_ignore_rule_never_keeps_the_workspace_files_out_of_the_index(tmp_path, rule):
    project = tmp_path / "project"
    git(tmp_path, "init", "-q", "-b", "main", str(project))
    (project / ".gitignore").write_text(rule + "\n")
    git(project, "add", "-f", ".gitignore")
    git(project, "commit", "-q", "-m", "ignore rules")
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(project), str(clone))
    create(clone)
    tracked = git(clone, "ls-files", "--", *BOOTSTRAP).stdout.splitlines()
    assert sorted(tracked) == sorted(BOOTSTRAP), tracked
    # Staged as `git add -f` stages them: the index holds the bytes on disk.
    assert git(clone, "diff", "--name-only", "--", *BOOTSTRAP).stdout == ""
    assert (clone / ".gitignore").read_text() == rule + "\n"
    # The workspace works on: a member made now is staged with the documents.
    run("create_repo", clone, "libs/a", None, None, None)
    assert git(clone, "diff", "--name-only", "--", *BOOTSTRAP).stdout == ""
    git(clone, "commit", "-q", "-m", "workspace")
    assert git(clone, "status", "--porcelain", "--", *BOOTSTRAP).stdout == ""


def tabbed_workspace(tmp_path):
    """A workspace as an earlier version left it: member `mem_ab` recorded at "a\\tb", committed with a commit of
    its own, its checkout there."""
    root = tmp_path / "ws"
    create(root)
    run("create_repo", root, "ab", None, None, None)
    checkout = root / "a\tb"
    (root / "ab").rename(checkout)
    (checkout / "f.txt").write_text("one\n")
    git(checkout, "add", "f.txt")
    git(checkout, "commit", "-q", "-m", "one")
    for name in ("qvt.yml", "qvt.lock.yml"):
        path = root / "qvt.conf" / name
        data = yaml.safe_load(path.read_text())
        rows = data["members"] if name == "qvt.yml" else data["members"].values()
        for row in rows:
            row["path"] = "a\tb"
        path.write_text(yaml.safe_dump(data, sort_keys=False))
    git(root, "add", "qvt.conf")
    git(root, "commit", "-q", "-m", "an earlier version's workspace")
    return root, checkout


def test_a_member_path_with_a_tab_an_earlier_version_recorded_keeps_working(tmp_path):
    root, checkout = tabbed_workspace(tmp_path)
    answer = run("status", root, 0, None, None, None)
    assert [row[2] for row in answer[1][2]] == ["a\tb"], answer
    (checkout / "f.txt").write_text("two\n")
    git(checkout, "add", "f.txt")
    answer = run("commit", root, "two", None, None)
    assert git(checkout, "log", "-1", "--format=%s").stdout.strip() == "two", answer
    locked = yaml.safe_load((root / "qvt.conf" / "qvt.lock.yml").read_text())["members"]["mem_ab"]
    assert locked["path"] == "a\tb" and locked["commit"] == git(checkout, "rev-parse", "HEAD").stdout.strip()
    # The member stays out of the root's index: its exclude rule matches the path.
    assert not [line for line in git(root, "status", "--porcelain", "-uall").stdout.splitlines() if "a\\tb" in line]
    run("materialize", root, LOCK_TARGET)
    # A command a refusal quotes names the path without the byte, and runs as written.
    git(checkout, "checkout", "-q", "-b", os.fsdecode(b"br\xffx"))
    (checkout / "f.txt").write_text("three\n")
    error = refused("stash", root, PUSH, "stash_tab", None, None, None, None, None)
    way = "`git -C \"$(printf 'a\\011b')\" branch -m \"$(printf 'br\\377x')\" 'br-377x'`"
    assert way in error.machine_message and "\t" not in error.machine_message, error.machine_message
    subprocess.run(["sh", "-c", way.strip("`")], cwd=root, check=True)
    assert git(checkout, "symbolic-ref", "--short", "HEAD").stdout.strip() == "br-377x"
    assert run("stash", root, PUSH, "stash_tab", None, None, None, None, None)[1][1][4] == 1
    # A new member still gets no control character in its path.
    for method, body in (("create_repo", ("c\td", None, None, None)),
                         ("clone_repo_member", ({1: checkout.as_uri(), 2: "c\td", 3: None, 4: None}, None, None))):
        error = refused(method, root, *body)
        assert error.machine_message == "member path '\"c\\td\"' holds a control character", error.machine_message
    assert not (root / "c\td").exists()
