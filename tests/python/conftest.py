"""The ground every boundary test stands on: the freshly built `_qvt_core` (and its test-only companion) on
the module path, the one request builder, and the one isolated Git environment.

Test modules import the builder by name (`from conftest import message, meta, ...`) because their
parametrize tables need it at import time. It lives in wire.py, which the fresh interpreters of `run_fresh` import
alone: this module loads pytest, a fifth of a second of every fresh interpreter's start.
"""

import contextlib
import faulthandler
import hashlib
import http.server
import itertools
import json
import os
import pathlib
import re
import shutil
import struct
import stat
import subprocess
import sys
import threading

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
_BUILD = _HERE.parents[1] / "build"

for variable, default in (
    ("QVT_CORE_MODULE_DIR", _BUILD / "python"),
    ("QVT_CORE_TEST_MODULE_DIR", _BUILD / "python-testing"),
):
    directory = os.environ.get(variable) or str(default)
    if directory not in sys.path:
        sys.path.insert(0, directory)

import _qvt_core  # noqa: E402  (found only through the directories above)

# A sanitizer run preloads its runtime into this interpreter for the module's sake. Git and the other
# programs the tests start need none of it and would pay for its set-up at every start (a tenth of a
# second per `git`), so they go without; an interpreter that imports the module gets it back through
# `module_child_env`.
SANITIZER_PRELOAD = os.environ.pop("LD_PRELOAD", "")
SANITIZED = "libasan" in SANITIZER_PRELOAD


def module_child_env():
    """The environment for a child interpreter that imports `_qvt_core`."""
    env = dict(os.environ)
    if SANITIZER_PRELOAD:
        env["LD_PRELOAD"] = SANITIZER_PRELOAD
    return env


# Seconds one test may take, setup and teardown included, before its process is ended with every thread's
# stack on stderr: a call that waits for ever (a FIFO opened, a lock never given back) ends in seconds, named,
# instead of holding the whole file until CTest's time-out. `@pytest.mark.seconds(n)` sets a test's own bound;
# `QVT_TEST_SECONDS` the default (the deep tier's cases run longer).
TEST_SECONDS = float(os.environ.get("QVT_TEST_SECONDS", "1200" if os.environ.get("QVT_SWEEP") == "every" else "300"))


_stacks = None


def pytest_configure(config):
    global _stacks
    config.addinivalue_line("markers", "seconds(n): end the test's process, with its stacks, after n seconds")
    # The process's own stderr, while the tests' output is not yet captured: the stacks of a test that
    # outlived its bound must reach CTest's log, not a capture the ended process never shows.
    _stacks = os.fdopen(os.dup(2), "w")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    marked = item.get_closest_marker("seconds")
    # A watchdog thread of the interpreter's own, which needs no lock a stuck call may hold.
    faulthandler.dump_traceback_later(marked.args[0] if marked else TEST_SECONDS, exit=True, file=_stacks)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def pytest_collection_modifyitems(config, items):
    """`QVT_PYTEST_SHARD=<index>/<count>` keeps every count-th case, from the index-th (counting from 0): CTest runs
    a file or function with many long cases as several tests of a few minutes each. A case is a parameter set: the
    tests of every function given the same parameters run in the same part, so that a state a module makes once per
    process for its parameters (`from_template`) is made once, not once per function."""
    shard = os.environ.get("QVT_PYTEST_SHARD")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    assert 0 <= index < count, shard
    cases = {}
    for item in items:
        callspec = getattr(item, "callspec", None)
        cases.setdefault(callspec.id if callspec else item.nodeid, len(cases))

    def case(item):
        callspec = getattr(item, "callspec", None)
        return cases[callspec.id if callspec else item.nodeid]

    kept = [item for item in items if case(item) % count == index]
    config.hook.pytest_deselected(items=[item for item in items if case(item) % count != index])
    items[:] = kept


# --- plov requests and the method tables: the one builder, in wire.py ------------------------------------------

from wire import (  # noqa: E402,F401  (for the test modules: `from conftest import message, meta, ...`)
    BODIES, CALL_ROWS, INTERNAL_ERROR, MESSAGES, RECORDED_ROWS, SUBMIT_ROWS, UNSUPPORTED_OPERATION, call, decode,
    encode, message, meta, meta_request, request_for, request_id)


# --- a fresh interpreter ---------------------------------------------------------------------------------------

def run_fresh_merge(data, body):
    """The merge request `data` called in a new interpreter (`run_fresh`): `body` sees `refusal`, what `fail` answered
    of the call (None when it answered), and `answer`, the decoded response in a list when it answered."""
    return run_fresh(
        f"data = bytes.fromhex({data.hex()!r})\n"
        "answer = []\n"
        "refusal = fail(lambda: answer.append(cbor2.loads(_qvt_core.call('merge', 'MergeRequest', 'MergeResponse', "
        "data))))\n" + body)


def run_fresh(body, account=None, umask=None, home=None):
    """Runs `body` in a new interpreter with `_qvt_core` and this module importable; returns its JSON output.

    The body ends by assigning `result`; it sees `_qvt_core`, `cbor2`, `call`, `message`, `meta`, `request_for`
    and `fail(fn)`, which returns [exception type, str, code, machine_message] of what fn raises. With `account`
    (uid, gid) the interpreter runs as that user and group alone, under `umask` when given, with `home` as its
    HOME (its global Git configuration).
    """
    prologue = (
        "import json, sys\n"
        "sys.path[:0] = sys.argv[1:]\n"
        "import cbor2, _qvt_core\n"
        "from wire import call, message, meta, request_for\n"
        "def fail(fn):\n"
        "    try:\n"
        "        fn()\n"
        "    except BaseException as e:\n"
        "        return [type(e).__name__, str(e), getattr(e, 'code', None), getattr(e, 'machine_message', None)]\n"
        "    return None\n"
    )
    epilogue = "\nprint(json.dumps(result))\n"
    paths = [os.path.dirname(_qvt_core.__file__), str(_HERE)]
    env = module_child_env()
    as_account = {}
    if home is not None:
        env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), PYTHONDONTWRITEBYTECODE="1")
    if account is not None:
        as_account = dict(user=account[0], group=account[1], extra_groups=[])
    if umask is not None:
        as_account["umask"] = umask
    out = subprocess.run([sys.executable, "-c", prologue + body + epilogue, *paths], capture_output=True, text=True,
                         timeout=60, env=env, **as_account)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# --- Git --------------------------------------------------------------------------------------------------------

# One fixed instant for every commit a test makes, so commit ids repeat from run to run.
GIT_DATE = "@1700000000 +0000"


def git_environment(home):
    """The variables that isolate Git in `home`: no outside configuration, a set identity, fixed dates."""
    return {
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_AUTHOR_NAME": "Test Author",
        "GIT_AUTHOR_EMAIL": "author@example.invalid",
        "GIT_COMMITTER_NAME": "Test Committer",
        "GIT_COMMITTER_EMAIL": "committer@example.invalid",
        "GIT_AUTHOR_DATE": GIT_DATE,
        "GIT_COMMITTER_DATE": GIT_DATE,
    }


@pytest.fixture(autouse=True)
def isolated_git(tmp_path_factory, monkeypatch):
    """Git as the tests and `_qvt_core` run it: an empty HOME of its own, no system or global configuration
    from outside, a set identity and fixed dates."""
    home = tmp_path_factory.mktemp("home")
    for name, value in git_environment(home).items():
        monkeypatch.setenv(name, value)
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT"):
        monkeypatch.delenv(name, raising=False)
    return home


def git(directory, *args, check=True):
    """Runs `git -C directory args...`; unless check is false, the command must succeed."""
    done = subprocess.run(["git", "-C", str(directory), *args], capture_output=True, text=True)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def kept_twice_by_git_stash(repo, entry, stderr):
    """Whether a failed `git stash pop` of `entry` in `repo` failed only where git's own stash keeps a path twice: a
    file taken out of the index and left in place (`git rm --cached`) is in the stash's work tree and among its
    untracked files alike, so the pop writes it back with the work tree, then refuses to write the same file again
    from the untracked files ("already exists, no checkout") and keeps the entry. Everything else is given back."""
    def files(tree):
        listed = subprocess.run(["git", "-C", str(repo), "ls-tree", "-r", "-z", tree], capture_output=True)
        if listed.returncode != 0:
            return {}
        return {os.fsdecode(line.split(b"\t", 1)[1]): line.split(b"\t", 1)[0]
                for line in listed.stdout.split(b"\0") if line}
    worktree, untracked = files(entry), files(entry + "^3")
    rest = stderr.strip() + "\n"
    for path in worktree.keys() & untracked.keys():
        if worktree[path] == untracked[path]:
            rest = rest.replace(f"{path} already exists, no checkout\n", "")
    return rest != stderr.strip() + "\n" and rest == "error: could not restore untracked files from stash\n"


def _ran(*argv):
    return subprocess.run(list(argv), capture_output=True).returncode == 0


def mounted(argv, mount_point, why):
    """For a fixture to yield from: `mount_point` once the mount command `argv` has mounted it, unmounted after
    the test; skipped, saying `why`, where it cannot be mounted here."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    if not _ran(*argv):
        pytest.skip(why)
    try:
        yield mount_point
    finally:
        if not _ran("umount", str(mount_point)):
            _ran("umount", "-l", str(mount_point))


def mounted_image(tmp_path, name, size, *mkfs):
    """For a fixture to yield from: a fresh image of `size` that the command `mkfs` (the image's path appended)
    formats, loop-mounted at tmp_path/name; skipped where it cannot be made or mounted here."""
    if os.geteuid() != 0:
        pytest.skip("mounting a loop image needs root")
    image = tmp_path / f"{name}.img"
    mount_point = tmp_path / name
    mount_point.mkdir()
    if not (_ran("truncate", "-s", size, str(image)) and _ran(*mkfs, str(image))):
        pytest.skip(f"{mkfs[0]} is not available")
    yield from mounted(["mount", "-o", "loop", str(image), str(mount_point)], mount_point,
                       "loop devices are unavailable (mount -o loop failed)")


def tree_state(*directories, inodes=False):
    """Every entry under the directories, links not followed: kind, mode and bytes (or link target), keyed by
    path. Equal states before and after a request mean it created, removed and rewrote nothing there, Git
    directories and the root's index included. With inodes, an entry replaced by an equal one differs too."""
    state = {}
    for directory in directories:
        directory = pathlib.Path(directory)
        for parent, folders, files in os.walk(directory):
            for name in folders + files:
                path = pathlib.Path(parent) / name
                info = path.lstat()
                if path.is_symlink():
                    state[path] = ("link", os.readlink(path))
                elif path.is_dir():
                    state[path] = ("dir", info.st_mode)
                elif stat.S_ISFIFO(info.st_mode):
                    state[path] = ("fifo", info.st_mode)  # opening it would wait for a writer
                else:
                    state[path] = ("file", info.st_mode, path.read_bytes())
                if inodes:
                    state[path] += (info.st_ino,)
    return state


class GitHttp(http.server.BaseHTTPRequestHandler):
    """Runs `git http-backend` for each request (CGI): serves every repository below the server's root."""

    def _serve(self):
        path, _, query = self.path.partition("?")
        body = b""
        if self.command == "POST":
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        env = dict(os.environ, GIT_PROJECT_ROOT=self.server.root, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path,
                   QUERY_STRING=query, REQUEST_METHOD=self.command, CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   CONTENT_LENGTH=str(len(body)), REMOTE_ADDR="127.0.0.1")
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        done = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True, timeout=60)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _serve
    do_POST = _serve

    def log_message(self, *args):
        pass


class StallingGitHttp(GitHttp):
    """Serves like GitHttp until the server's `stall` is set; then answers no fetch: it marks `reached` and holds
    the request until `release` is set."""

    def _serve_or_stall(self):
        if self.command == "POST" and self.server.stall.is_set():
            self.server.reached.set()
            self.server.release.wait(60)
            return
        self._serve()

    do_GET = _serve_or_stall
    do_POST = _serve_or_stall


@contextlib.contextmanager
def stalling_git_http(served):
    """A loopback HTTP server for the repositories below `served` that can be made to stall in the middle of a
    clone; yields the server and its base URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StallingGitHttp)
    server.root = str(served)
    server.stall, server.reached, server.release = threading.Event(), threading.Event(), threading.Event()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server, f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.release.set()
        server.shutdown()
        server.server_close()


def killed_while_cloning(server, method, request_bytes):
    """Runs `call(method, request_bytes)` in another process and kills it once its clone waits for the stalled
    `server`; the server then serves again."""
    body = (
        "import sys\n"
        "sys.path[:0] = sys.argv[3:]\n"
        "import _qvt_core\n"
        "from wire import call\n"
        "call(sys.argv[1], bytes.fromhex(sys.argv[2]))\n"
    )
    server.reached.clear()
    server.stall.set()
    child = subprocess.Popen([sys.executable, "-c", body, method, request_bytes.hex(),
                              os.path.dirname(_qvt_core.__file__), str(_HERE)], env=module_child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        reached = server.reached.wait(60)
    finally:
        child.kill()
        _, stderr = child.communicate(timeout=60)
    assert reached, stderr.decode()
    server.stall.clear()
    server.release.set()


# --- Copies of repositories ------------------------------------------------------------------------------------

# Each entry of a Git index (versions 2 and 3) starts with the stat data Git last saw of the file: ctime
# (seconds, nanoseconds), mtime (seconds, nanoseconds), dev, ino, mode, uid, gid, size, each 32 bits.
_INDEX_STAT = struct.Struct(">10I")
_INDEX_ENTRY = 62  # the stat data, the object id and the flags; the path follows


def _indexed_paths(data):
    """The offset and path of every entry of an index held in `data`."""
    signature, version, count = struct.unpack_from(">4sII", data)
    assert signature == b"DIRC" and version in (2, 3), (signature, version)
    offset = 12
    for _ in range(count):
        flags, = struct.unpack_from(">H", data, offset + 60)
        start = offset + _INDEX_ENTRY + (2 if flags & 0x4000 else 0)
        end = data.index(b"\0", start)
        yield offset, os.fsdecode(data[start:end])
        offset += (end - offset + 8) & ~7


def _moved_index_stats(source, target):
    """The index of the repository copied from `source` to `target`, its stat data moved to the copied files.

    A copy keeps bytes and mtimes but not inodes or ctimes, which Git and libgit2 also compare: unchanged, the
    copy's index would call every file modified by its stat, so the first status would hash them all and
    rewrite the index. An entry whose stat data matched its file in the source gets the copy's file's; one that
    did not stays as it was, as stale as in the source. The index keeps its own mtime: what Git counts as racily
    clean stays so."""
    index = target / ".git" / "index"
    data = bytearray(index.read_bytes())
    for offset, path in _indexed_paths(bytes(data)):
        try:
            was, now = os.lstat(source / path), os.lstat(target / path)
        except FileNotFoundError:
            continue
        entry = list(_INDEX_STAT.unpack_from(data, offset))
        seen = (entry[0], entry[2], entry[5], entry[9])
        if seen != tuple(value & 0xFFFFFFFF for value in (int(was.st_ctime), int(was.st_mtime), was.st_ino,
                                                            was.st_size)):
            continue
        entry[0] = int(now.st_ctime) & 0xFFFFFFFF
        entry[1] = now.st_ctime_ns % 1_000_000_000 if entry[1] else 0  # Git built without nanoseconds keeps 0
        entry[4], entry[5] = now.st_dev & 0xFFFFFFFF, now.st_ino & 0xFFFFFFFF
        _INDEX_STAT.pack_into(data, offset, *entry)
    data[-20:] = hashlib.sha1(data[:-20]).digest()
    kept = index.stat()
    index.write_bytes(data)
    os.utime(index, ns=(kept.st_atime_ns, kept.st_mtime_ns))


def copy_tree(source, target):
    """`source` copied to `target` as Git sees it: the same bytes, modes, links and mtimes, and every
    repository's index as fresh against the copy as it was against the source (`git status` on the copy
    hashes and rewrites nothing the source would not have made it hash and rewrite)."""
    source, target = pathlib.Path(source), pathlib.Path(target)
    shutil.copytree(source, target, symlinks=True, dirs_exist_ok=True)
    for parent, folders, _ in os.walk(target):
        if ".git" in folders and (pathlib.Path(parent) / ".git" / "index").is_file():
            relative = pathlib.Path(parent).relative_to(target)
            _moved_index_stats(source / relative, target / relative)
        folders[:] = [folder for folder in folders if folder != ".git"]


_templates = {}
_template_numbers = itertools.count()  # a `make` may itself make from a template: each takes a number of its own
_template_home = None


@pytest.fixture(scope="session", autouse=True)
def _template_directory(tmp_path_factory):
    global _template_home
    _template_home = tmp_path_factory.mktemp("templates")


def from_template(key, base, make):
    """What `make(directory)` makes below a directory, made once per process below a template directory and
    copied below `base` with `copy_tree`; answers what the first `make` answered. Starting `git` for every step
    of a fixture is most of what such tests cost, a copy is a small part of it. What `make` writes must not
    name its directory (checked once): a copy elsewhere would point back into the template."""
    if key not in _templates:
        template = _template_home / f"template{next(_template_numbers)}"
        made = make(template)
        needle = os.fsencode(template)
        for parent, _, files in os.walk(template):
            for name in files:
                path = pathlib.Path(parent) / name
                assert path.is_symlink() or needle not in path.read_bytes(), (key, path)
        _templates[key] = template, made
    template, made = _templates[key]
    copy_tree(template, base)
    return made


# --- Shared workspace shapes ------------------------------------------------------------------------------------

def rev(directory, spec="HEAD"):
    """The commit id a revision names in a repository, or None when it names none."""
    done = git(directory, "rev-parse", "--verify", "-q", spec, check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def head_branch(directory):
    """The branch HEAD is on, or None when detached."""
    done = git(directory, "symbolic-ref", "--short", "-q", "HEAD", check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def past_left_git_locks(root, run):
    """Runs a fresh command, and again while it fails on a lock file Git left. A kill inside a Git write leaves
    Git's own lock file; a merge step holds its branch's lock across the checkout, so one kill can leave the
    index's lock and the branch's. Nothing can tell such a file from a lock a live Git process holds, so the
    command names one with the command that removes it, and changes nothing; once that command has run as
    written, the command goes on."""
    removed = []
    done = run()
    while done.returncode != 0 and (left := re.search(r"failed to lock file '([^']+)'", done.stderr)):
        lock = pathlib.Path(left.group(1))
        assert lock.is_relative_to(root) and lock.name.endswith(".lock") and lock.exists(), done.stderr
        removal = f"rm -f -- '{lock}'"
        assert f"`{removal}`" in done.stderr, done.stderr
        assert lock not in removed and len(removed) < 2, (removed, done.stderr)
        subprocess.run(["sh", "-c", removal], check=True)
        assert not lock.exists()
        removed.append(lock)
        done = run()
    return done


def past_a_cut_short_checkout(root, run):
    """`past_left_git_locks`, then, where a kill landed inside the checkout of a member's abort, the commands
    the refusal names run as written, each with `sh` in the repository the text places it in (the removal of
    the lock files the kill left, what puts the member back, the user's files kept first), and the command
    again; a `git stash pop` the text names after the abort then gives the kept files back."""
    done = past_left_git_locks(root, run)
    text = done.stderr
    if done.returncode == 0 or not re.search(r"was cut short in its checkout .*`qvt merge --abort` takes the merge "
                                             r"back", text, re.S):
        return done
    before, _, after = text[text.index("was cut short in its checkout"):].partition(
        "`qvt merge --abort` takes the merge back")

    def run_quoted(part):
        for quoted in re.finditer(r"`([^`]+)`(?: in '([^']+)')?", part):
            subprocess.run(["sh", "-c", quoted.group(1)], cwd=root / (quoted.group(2) or "."), check=True)

    run_quoted(before)
    done = past_left_git_locks(root, run)
    if done.returncode == 0:
        run_quoted(after)
    return done


def kept_copy(directory):
    """A copy of `directory` beside it, for `put_back`: a state a kill reaches only now and then on a busy
    machine is found once and each test starts from the copy."""
    saved = directory.with_name(directory.name + "-saved")
    copy_tree(directory, saved)
    return saved


def put_back(directory, saved):
    """`directory` as it was when `kept_copy` took `saved`, at the same path: a workspace's record names its
    canonical root."""
    shutil.rmtree(directory)
    copy_tree(saved, directory)


_places = {}


def in_place(key, make):
    """What `make(directory)` makes, made once per process in a directory of its own and put back there for each
    later call: for what names its own path (a remote's URL), which a copy elsewhere would point back to. The
    directory is one per key: a test holds one such copy at a time."""
    if key not in _places:
        place = _template_home / f"place{len(_places)}" / "live"
        made = make(place)
        _places[key] = place, kept_copy(place), made
    else:
        place, saved, made = _places[key]
        put_back(place, saved)
    return _places[key][2]


def selection(*targets):
    """A member selection of exactly these targets."""
    return {1: None, 2: list(targets), 3: [], 4: [], 5: []}


def bare(path):
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(path)], check=True)
    return path


def two_member_workspace(base, remotes=False, commits=("one",)):
    """A committed root at base/ws with members mem_a and mem_b at libs/a and libs/b, each with a commit on main
    per name in commits (each rewriting f.txt). With remotes, every repository, the root too, is published to a
    bare remote of its own under base/remotes and tracks it (made in place: the remotes' URLs name base)."""
    if remotes:
        return _two_member_workspace(base, remotes, commits)
    from_template(("two members", tuple(commits)), base, lambda directory: _two_member_workspace(directory, False,
                                                                                                 commits))
    return base / "ws"


def _two_member_workspace(base, remotes, commits):
    from test_ws_members_create import create

    root = base / "ws"
    create(root)
    for name in ("a", "b"):
        checkout = root / "libs" / name
        subprocess.run(["git", "init", "-q", "-b", "main", str(checkout)], check=True)
        for step in commits:
            (checkout / "f.txt").write_text(f"{name} {step}\n")
            git(checkout, "add", "f.txt")
            git(checkout, "commit", "-q", "-m", f"{name} {step}")
        if remotes:
            git(checkout, "remote", "add", "origin", "file://" + str(bare(base / "remotes" / f"{name}.git")))
            git(checkout, "push", "-q", "-u", "origin", "main")
        decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), f"libs/{name}",
                                                  None, f"mem_{name}", None)))
    git(root, "commit", "-q", "-m", "workspace")
    if remotes:
        git(root, "remote", "add", "origin", "file://" + str(bare(base / "remotes" / "root.git")))
        git(root, "push", "-q", "-u", "origin", "main")
    return root


def feature_merge_workspace(base, conflicting=True):
    """Two members and the root, each with a "feature" branch to merge: mem_a one commit behind its
    "feature" (a fast-forward); mem_b diverged from "feature", both sides editing f.txt (conflicting) or
    different files (a clean true merge); the root's "feature" is its main."""
    from_template(("feature merge", conflicting), base, lambda directory: _feature_merge_workspace(directory,
                                                                                                  conflicting))
    return base / "ws"


def _feature_merge_workspace(base, conflicting):
    root = _two_member_workspace(base, False, ("one",))
    a, b = root / "libs" / "a", root / "libs" / "b"
    git(a, "checkout", "-q", "-b", "feature")
    (a / "g.txt").write_text("new\n")
    git(a, "add", "g.txt")
    git(a, "commit", "-q", "-m", "feature work")
    git(a, "checkout", "-q", "main")
    git(b, "checkout", "-q", "-b", "feature")
    (b / "f.txt").write_text("feature side\n")
    git(b, "commit", "-q", "-am", "feature edit")
    git(b, "checkout", "-q", "main")
    if conflicting:
        (b / "f.txt").write_text("main side\n")
    else:
        (b / "h.txt").write_text("main only\n")
        git(b, "add", "h.txt")
    git(b, "commit", "-q", "-am", "main edit")
    git(root, "branch", "feature")
    return root


# The shapes of `merge_shape_workspace`'s members: what merging each one's "feature" branch into its main does.
FAST_FORWARD, TRUE_MERGE, CONFLICT, UP_TO_DATE = "fast-forward", "true merge", "conflict", "up to date"


def merge_shape_workspace(base, shapes):
    """A committed root at base/ws with one member per shape, mem_a, mem_b, … at libs/a, libs/b, …, each with two
    commits on main ("one", "two", both rewriting f.txt) and a "feature" branch whose merge into main is that
    shape: one commit ahead (g.txt), diverged on other files (true merge), diverged on f.txt (conflict), or main
    itself. The root's "feature" is its main."""
    from_template(("merge shapes", tuple(shapes)), base, lambda directory: _merge_shape_workspace(directory,
                                                                                                 tuple(shapes)))
    return base / "ws"


def _merge_shape_workspace(base, shapes):
    from test_ws_members_create import create

    root = base / "ws"
    create(root)
    for index, shape in enumerate(shapes):
        name = "abcdefgh"[index]
        checkout = root / "libs" / name
        subprocess.run(["git", "init", "-q", "-b", "main", str(checkout)], check=True)
        for step in ("one", "two"):
            (checkout / "f.txt").write_text(f"{name} {step}\n")
            git(checkout, "add", "f.txt")
            git(checkout, "commit", "-q", "-m", f"{name} {step}")
        git(checkout, "branch", "feature")
        if shape != UP_TO_DATE:
            git(checkout, "checkout", "-q", "feature")
            edited = "f.txt" if shape == CONFLICT else "g.txt"
            (checkout / edited).write_text(f"{name} feature side\n")
            git(checkout, "add", edited)
            git(checkout, "commit", "-q", "-m", f"{name} feature work")
            git(checkout, "checkout", "-q", "main")
        if shape in (TRUE_MERGE, CONFLICT):
            edited = "f.txt" if shape == CONFLICT else "h.txt"
            (checkout / edited).write_text(f"{name} main side\n")
            git(checkout, "add", edited)
            git(checkout, "commit", "-q", "-m", f"{name} main edit")
        decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), f"libs/{name}",
                                                  None, f"mem_{name}", None)))
    git(root, "commit", "-q", "-m", "workspace")
    git(root, "branch", "feature")
    return root


def shown(operand):
    """The operand as an answer quotes it: whole up to 200 bytes, else its first bytes up to a character's end,
    "…" and its length in bytes."""
    data = operand.encode()
    if len(data) <= 200:
        return operand
    cut = 200
    while data[cut] & 0xC0 == 0x80:
        cut -= 1
    return data[:cut].decode() + f"\u2026 ({len(data)} bytes)"


def submit_merge_acting_on(rid, data, act_on):
    """Submits the merge request `data` (whose request id is `rid`) and follows its operation's events to its end,
    calling `act_on(event)` for each as it arrives, so that a test can do its own work at a chosen point of a running
    command (the command does not wait for it)."""
    _qvt_core.submit("merge", "MergeRequest", "MergeResponse", data)
    after, finished = 0, False
    while not finished:
        events, _ = _qvt_core.wait_events("op_" + rid, after, 10000)
        for raw in events:
            event = decode(raw)
            after = max(after, event[3] + 1)
            act_on(event)
            finished = finished or event[5] == 5  # the operation finished
