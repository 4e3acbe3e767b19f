"""`diff` through `_qvt_core.call` and its `diff.output` log through `diff_log_read`, with `git` as the oracle:
the patch bytes of every member equal what `git diff` prints inside that member with the member's path in its
prefixes, and raw rows carry Git's modes, status and paths."""

import copy
import os
import stat

import pytest

import _qvt_core
from conftest import call, decode, from_template, git, message, meta, request_id
from test_member_lifecycle import write_snapshot
from test_ws_reading_commands import Workspace, selection

RAW, SUMMARY_ONLY, FORMAT_NAME_ONLY = 1, 1, 2
CONTENT, BEGIN, END, NOTICE = 0, 1, 2, 3
MEMBERS = [("mem_a", "libs/a"), ("mem_b", "libs/b"), ("mem_c", "tools/c")]


def options(**fields):
    names = ["output_format", "context_lines", "inter_hunk_context", "algorithm", "whitespace", "find_renames",
             "find_copies", "rename_threshold", "rename_limit", "binary", "text", "full_index", "abbrev", "reverse",
             "nul_terminated", "src_prefix", "dst_prefix", "no_prefix", "line_prefix", "ignore_submodules",
             "diff_filter", "manifest_mode", "include_entries"]
    assert not set(fields) - set(names)
    return {key: fields.get(name) for key, name in enumerate(names, start=1)}


def diff(root, operands=(), pathspecs=(), opts=None, cached=None, merge_base=None, tagged=None, **meta_fields):
    meta_fields.setdefault("workspace", {1: str(root), 2: None})
    meta_fields.setdefault("invocation", {1: str(root)})
    data = message(meta(request_id("diff"), **meta_fields), None, list(operands), list(pathspecs), opts, cached,
                   merge_base, tagged)
    return decode(call("diff", data))


def read_log(log_id, batch=2, stream="reader"):
    """Every record of the log, read in batches of `batch` records until its end."""
    records, cursor, batches = [], 0, 0
    while True:
        got, cursor, state = _qvt_core.diff_log_read(log_id, stream, cursor, batch)
        if state != "data":
            assert state == "eof", state
            return records, batches
        assert 0 < len(got) <= batch
        batches += 1
        records.extend(decode(record) for record in got)


def content_by_scope(records):
    """The rendered bytes of every file, joined per repository ("@root" or the member id)."""
    out = {}
    for record in records:
        if record[1] == CONTENT:
            scope = "@root" if record[2][1] else record[2][2]
            out[scope] = out.get(scope, b"") + record[5]
    return out


def git_bytes(directory, *args):
    import subprocess
    done = subprocess.run(["git", "-C", str(directory), *args], capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def member_patch(directory, member_path, *args):
    return git_bytes(directory, "diff", "--no-ext-diff", f"--src-prefix=a/{member_path}/",
                     f"--dst-prefix=b/{member_path}/", *args)


def _made_ws(base):
    root = base / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_diff"))
    space = Workspace(root)
    for member_id, member_path in MEMBERS:
        directory = space.member_repo(member_id, member_path)
        (directory / "x.txt").write_text("one\ntwo\nthree\n")
        (directory / "gone.txt").write_text("bye\n")
        (directory / "run.sh").write_text("#!/bin/sh\n")
        (directory / "eol.txt").write_text("end\n")
        (directory / "blob.bin").write_bytes(b"\0\1\2binary\0")
        (directory / "caf\u00e9.txt").write_text("accent\n")
        git(directory, "add", "-A")
        git(directory, "commit", "-q", "-m", "second")
    space.write()
    (root / "notes.txt").write_text("root notes\n")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    return space


@pytest.fixture
def ws(tmp_path):
    space = copy.deepcopy(from_template("diff workspace", tmp_path, _made_ws))
    space.root = tmp_path / "ws"
    return space


def change_everything(space):
    for _, member_path in MEMBERS:
        directory = space.path(member_path)
        (directory / "x.txt").write_text("one\nTWO\nthree\n")
        (directory / "gone.txt").unlink()
        os.chmod(directory / "run.sh", os.stat(directory / "run.sh").st_mode | stat.S_IXUSR)
        (directory / "eol.txt").write_text("end without newline")
        (directory / "blob.bin").write_bytes(b"\0\1\3binary\0")
        (directory / "caf\u00e9.txt").write_text("accent changed\n")
    (space.root / "notes.txt").write_text("root notes changed\n")


def test_worktree_diff_rows_summary_and_patch_bytes_equal_git(ws):
    change_everything(ws)
    response = diff(ws.root)
    files, summary, targets, log_ref, excluded = response[2], response[3], response[4], response[5], response[6]
    assert [t[1] for t in targets] == ["@root", "mem_a", "mem_b", "mem_c"]
    assert excluded == []
    assert summary[1] is True and summary[2] == 4 and summary[3] == 4 and summary[4] == 6 * 3 + 1
    rows_a = [f for f in files if f[2][2] == "mem_a"]
    assert [f[1] for f in rows_a] == [f"mem_a#{i}" for i in range(6)]
    by_path = {f[5] or f[4]: f for f in rows_a}
    assert by_path["libs/a/gone.txt"][3] == 2 and by_path["libs/a/gone.txt"][5] is None
    assert (by_path["libs/a/run.sh"][6], by_path["libs/a/run.sh"][7]) == (0o100644, 0o100755)
    assert by_path["libs/a/blob.bin"][11] is True and by_path["libs/a/blob.bin"][9] is None
    assert (by_path["libs/a/x.txt"][9], by_path["libs/a/x.txt"][10]) == (1, 1)
    root_rows = [f for f in files if f[2][1]]
    assert [(f[1], f[5]) for f in root_rows] == [("@root#0", "notes.txt")]

    assert log_ref[2] == 0 and log_ref[3] == 1
    records, batches = read_log(log_ref[1], batch=2)
    assert batches > 1
    assert [r[1] for r in records] == [BEGIN, CONTENT, END] * len(files)
    assert all(r[4] is None for r in records)
    rendered = content_by_scope(records)
    for member_id, member_path in MEMBERS:
        assert rendered[member_id] == member_patch(ws.path(member_path), member_path)
    assert rendered["@root"] == git_bytes(ws.root, "diff", "--no-ext-diff", "--", "notes.txt")

    # A blocking read at the end of the sealed log answers its end at once; max_bytes bounds a batch.
    assert _qvt_core.diff_log_read(log_ref[1], "other", len(records)) == ([], len(records), "eof")
    got, cursor, state = _qvt_core.diff_log_read(log_ref[1], "bytes", 0, None, 1)
    assert (len(got), cursor, state) == (1, 1, "data")


@pytest.mark.parametrize("type_change", [False, True], ids=["printed-with-the-counts", "with-a-type-change"])
def test_renames_and_binary_files_print_as_git_prints_them(ws, type_change):
    """A rename and a binary file, with or without a type change beside them (Git prints that as a deletion and
    an addition, so its file is printed from a diff of its own)."""
    directory = ws.path("libs/a")
    # Eight lines with one changed: a similarity libgit2 and Git both put at 87%.
    (directory / "x.txt").write_text("a\nb\nc\nd\ne\nf\ng\nh\n")
    git(directory, "commit", "-q", "-a", "-m", "longer")
    git(directory, "mv", "x.txt", "moved.txt")
    (directory / "moved.txt").write_text("a\nb\nc\nd\ne\nf\ng\nH\n")
    (directory / "blob.bin").write_bytes(b"\0\1\3binary\0")
    if type_change:
        (directory / "eol.txt").unlink()
        os.symlink("run.sh", directory / "eol.txt")
    git(directory, "add", "-A")
    response = diff(ws.root, cached=True, opts=options(find_renames=True), selection=selection("mem_a"))
    statuses = sorted(row[3] for row in response[2])
    assert statuses == ([1, 3, 5] if type_change else [1, 3])
    records, _ = read_log(response[5][1], batch=100)
    assert [r[1] for r in records] == [BEGIN, CONTENT, END] * len(response[2])
    expected = member_patch(directory, "libs/a", "--cached", "-M")
    # The rename lines name the file by its workspace path too.
    for marker in (b"rename from ", b"rename to "):
        expected = expected.replace(b"\n" + marker, b"\n" + marker + b"libs/a/")
    assert content_by_scope(records)["mem_a"] == expected


def test_raw_rows_parse_to_gits_raw_output(ws):
    change_everything(ws)
    response = diff(ws.root, opts=options(output_format=RAW), selection=selection("mem_b"))
    records, _ = read_log(response[5][1], batch=100)
    ours = b"".join(r[5] for r in records if r[1] == CONTENT).decode().splitlines()
    theirs = git_bytes(ws.path("libs/b"), "diff", "--raw").decode().splitlines()
    assert sorted(parsed_raw(line) for line in ours) == sorted(parsed_raw(line, "libs/b/") for line in theirs)


def parsed_raw(line, prefix=""):
    """A raw row's modes, status and paths, the member's path put in front of each (inside Git's quotes)."""
    head, *paths = line.split("\t")
    old_mode, new_mode, _, _, status = head.split(" ")
    return old_mode, new_mode, status, ['"' + prefix + p[1:] if p.startswith('"') else prefix + p for p in paths]


ODD_NAMES = [b"bad\xff.txt", b"tab\there.txt", b"quote\"and\\slash.txt", b"line\nfeed.txt"]


@pytest.fixture
def odd_names(ws):
    """Member mem_a with files whose names are not UTF-8 or hold a tab, a quote, a backslash or a line feed,
    committed and then changed."""
    directory = ws.path("libs/a")
    for name in ODD_NAMES:
        (directory / os.fsdecode(name)).write_bytes(b"first\n")
    git(directory, "add", "-A")
    git(directory, "commit", "-q", "-m", "odd names")
    for name in ODD_NAMES:
        (directory / os.fsdecode(name)).write_bytes(b"second\n")
    return ws


def test_patch_of_files_with_odd_names_is_gits_patch(odd_names):
    response = diff(odd_names.root, selection=selection("mem_a"))
    assert len(response[2]) == len(ODD_NAMES)
    records, _ = read_log(response[5][1], batch=100)
    rendered = content_by_scope(records)["mem_a"]
    expected = member_patch(odd_names.path("libs/a"), "libs/a")
    # No file is left out: every name's hunk is there.
    assert rendered.count(b"+second\n") == len(ODD_NAMES)
    assert rendered == expected


def test_raw_rows_of_files_with_odd_names_are_gits_rows(odd_names):
    response = diff(odd_names.root, opts=options(output_format=RAW), selection=selection("mem_a"))
    records, _ = read_log(response[5][1], batch=100)
    ours = b"".join(r[5] for r in records if r[1] == CONTENT).decode().splitlines()
    theirs = git_bytes(odd_names.path("libs/a"), "diff", "--raw").decode().splitlines()
    assert len(ours) == len(ODD_NAMES)
    assert sorted(parsed_raw(line) for line in ours) == sorted(parsed_raw(line, "libs/a/") for line in theirs)


def test_comparisons_cached_revision_pair_and_snapshot(ws):
    a = ws.path("libs/a")
    (a / "x.txt").write_text("staged\n")
    git(a, "add", "x.txt")
    (a / "x.txt").write_text("staged then edited\n")
    cached = diff(ws.root, cached=True, selection=selection("mem_a"))
    records, _ = read_log(cached[5][1])
    assert content_by_scope(records)["mem_a"] == member_patch(a, "libs/a", "--cached")
    assert cached[4][0][3][1] == 1

    git(a, "commit", "-q", "-am", "third")
    pair = diff(ws.root, ["HEAD~1", "HEAD"], selection=selection("mem_a"))
    records, _ = read_log(pair[5][1])
    assert content_by_scope(records)["mem_a"] == member_patch(a, "libs/a", "HEAD~1", "HEAD")
    assert pair[4][0][5] is not None and pair[4][0][6] is not None

    base = git(a, "rev-parse", "HEAD~1").stdout.strip()
    write_snapshot(ws.root, "snap1", {"mem_a": ("libs/a", base)})
    snap = diff(ws.root, ["+snap1"])
    assert [t[1] for t in snap[4]] == ["mem_a"]
    assert snap[4][0][8] == "snap1"
    reasons = sorted((e[1].get(2) or "@root", e[2]) for e in [{**x, 1: x[1]} for x in snap[6]])
    assert reasons == [("@root", 2), ("mem_b", 0), ("mem_c", 0)]
    records, _ = read_log(snap[5][1])
    assert content_by_scope(records)["mem_a"] == member_patch(a, "libs/a", base)


def test_exact_tags_and_pathspec_routing(ws):
    for _, member_path in MEMBERS[:2]:
        git(ws.path(member_path), "tag", "v1", "HEAD~1")
    tagged = diff(ws.root, ["v1"], tagged=True)
    assert [t[1] for t in tagged[4]] == ["mem_a", "mem_b"]
    assert tagged[4][0][3][2] == "refs/tags/v1"
    assert sorted(e[2] for e in tagged[6]) == [3, 3]
    records, _ = read_log(tagged[5][1])
    assert content_by_scope(records)["mem_a"] == member_patch(ws.path("libs/a"), "libs/a", "v1")

    change_everything(ws)
    for order in (["libs/a/x.txt", "tools/c/eol.txt"], ["tools/c/eol.txt", "libs/a/x.txt"]):
        routed = diff(ws.root, pathspecs=order)
        assert [(t[1], t[4]) for t in routed[4]] == [("mem_a", ["x.txt"]), ("mem_c", ["eol.txt"])]
        assert [f[5] for f in routed[2]] == ["libs/a/x.txt", "tools/c/eol.txt"]
    covering = diff(ws.root, pathspecs=["libs/a/x.txt", "libs"])
    assert [(t[1], t[4]) for t in covering[4]] == [("@root", ["libs"]), ("mem_a", []), ("mem_b", [])]
    # A path operand before "--" routes like a pathspec.
    operand = diff(ws.root, ["libs/b/x.txt"])
    assert [(t[1], t[4]) for t in operand[4]] == [("mem_b", ["x.txt"])]


def test_summary_only_and_formats_without_a_log(ws):
    change_everything(ws)
    summary = diff(ws.root, opts=options(manifest_mode=SUMMARY_ONLY))
    assert summary[2] == [] and summary[5] is None
    assert summary[3][1] is True and summary[3][4] == 19
    names = diff(ws.root, opts=options(output_format=FORMAT_NAME_ONLY))
    assert len(names[2]) == 19 and names[5] is None
    nothing = diff(ws.root, pathspecs=["libs/a/no-such-file"])
    assert nothing[2] == [] and nothing[3][1] is False
    assert read_log(nothing[5][1]) == ([], 0)


@pytest.mark.parametrize("operands, pathspecs, code, text", [
    (["HEAD", "HEAD", "HEAD"], [], "InvalidRequest", "diff accepts at most two revision operands"),
    (["main"], [], "InvalidRequest",
     "ambiguous argument 'main': both a revision and a path exist. Use '--' to separate paths from revisions, like "
     "this:\n'qvt diff [<revision>...] -- [<file>...]'"),
    ([], ["libs/gone/x.txt"], "MemberNotFound", "pathspec 'libs/gone/x.txt' targets unmaterialized member 'libs/gone'"),
    ([], ["../outside"], "PathEscape", None),
])
def test_refusals(ws, operands, pathspecs, code, text):
    (ws.root / "main").write_text("a file named like the branch\n")
    ws.declare("mem_gone", "libs/gone")
    ws.write()
    with pytest.raises(RuntimeError) as refused:
        diff(ws.root, operands, pathspecs)
    assert refused.value.code == code
    if text is not None:
        assert refused.value.machine_message == text


def test_a_revision_one_repository_cannot_resolve_names_that_repository(ws):
    # The root's history is shorter than the member's: HEAD~depth is a revision (the member has it) that the
    # root alone cannot resolve.
    depth = int(git(ws.root, "rev-list", "--count", "HEAD").stdout)
    member_dir = ws.path("libs/a")
    for step in range(depth):
        git(member_dir, "commit", "-q", "--allow-empty", "-m", f"deeper {step}")
    assert git(ws.root, "rev-parse", "--verify", "-q", f"HEAD~{depth}", check=False).returncode != 0
    with pytest.raises(RuntimeError) as raised:
        diff(ws.root, operands=[f"HEAD~{depth}", "HEAD"], selection=selection("@root", "mem_a"))
    error = raised.value
    assert (error.member_id, error.member_path) == ("@root", ".")
    assert error.machine_message == f"workspace root '@root' at '.': revision 'HEAD~{depth}' not found"


def plain_edits(directory):
    """Files whose patches need no attribute: a line changed at the top and in a directory two levels down,
    an empty file filled, a file emptied, a last line losing its newline."""
    for name, before in [("top.txt", "1\n2\n3\n4\n5\n6\n7\n8\n"), ("deep/er/f.txt", "a\nb\nc\n"),
                         ("filled.txt", ""), ("emptied.txt", "gone soon\n"), ("tail.txt", "keep\nend\n")]:
        (directory / name).parent.mkdir(parents=True, exist_ok=True)
        (directory / name).write_text(before)
    git(directory, "add", "-A")
    git(directory, "commit", "-q", "-m", "plain files")
    for name, after in [("top.txt", "1\n2\n3\nFOUR\n5\n6\n7\n8\n"), ("deep/er/f.txt", "a\nB\nc\n"),
                        ("filled.txt", "now\n"), ("emptied.txt", ""), ("tail.txt", "keep\nend")]:
        (directory / name).write_text(after)


def commit_attributes(directory, path, text):
    (directory / path).write_text(text)
    git(directory, "add", path)
    git(directory, "commit", "-q", "-m", "attributes")


@pytest.mark.parametrize("source", [
    "none",
    "untracked-in-a-subdirectory",
    "tracked-but-deleted",
    "info-attributes",
])
def test_attributes_from_every_source_still_shape_the_patch(ws, source):
    """Each place an attribute can come from changes the patch as it changes Git's, while files no attribute
    reaches print as Git prints them."""
    directory = ws.path("libs/a")
    plain_edits(directory)
    if source == "untracked-in-a-subdirectory":
        # Only files under deep/ turn binary; top.txt stays a text diff beside them.
        (directory / "deep" / ".gitattributes").write_text("*.txt -diff\n")
    elif source == "tracked-but-deleted":
        # Git reads the index's copy of an attribute file the worktree no longer has. (A file made binary by an
        # attribute keeps its size here: where the size changed libgit2 prints the new side as /dev/null.)
        commit_attributes(directory, ".gitattributes", "deep/er/f.txt -diff\n")
        (directory / ".gitattributes").unlink()
    elif source == "info-attributes":
        (directory / ".git" / "info").mkdir(exist_ok=True)
        (directory / ".git" / "info" / "attributes").write_text("deep/er/f.txt -diff\n")
    response = diff(ws.root, selection=selection("mem_a"))
    records, _ = read_log(response[5][1], batch=100)
    expected = member_patch(directory, "libs/a")
    if source != "none":
        assert b"Binary files" in expected
    assert content_by_scope(records)["mem_a"] == expected
    git_counts = git_bytes(directory, "diff", "--numstat").decode().splitlines()
    counted = {f"libs/a/{line.split(chr(9))[2]}": line.split("\t")[:2] for line in git_counts}
    rows = {row[5] or row[4]: row for row in response[2]}
    assert set(rows) == set(counted)
    for path, (added, deleted) in counted.items():
        if added == "-":
            assert rows[path][11] is True and rows[path][9] is None, path
        else:
            assert (rows[path][9] or 0, rows[path][10] or 0) == (int(added), int(deleted)), path


@pytest.mark.parametrize("how, opts, cached", [
    ("reversed", {"reverse": True}, None),
    ("one-line-context", {"context_lines": 1}, None),
    ("staged", {}, True),
    ("against-a-revision", {}, None),
])
def test_plain_edits_print_as_libgit2_prints_them_in_every_comparison(ws, how, opts, cached):
    """Files no attribute reaches print the same bytes as when an attribute file (here one that matches
    nothing) makes every file of the member go through libgit2's own patch."""
    directory = ws.path("libs/a")
    plain_edits(directory)
    if cached or how == "against-a-revision":
        git(directory, "add", "-A")
    operands = ["HEAD~1"] if how == "against-a-revision" else []

    def printed():
        response = diff(ws.root, operands, cached=cached, opts=options(**opts), selection=selection("mem_a"))
        records, _ = read_log(response[5][1], batch=100)
        return content_by_scope(records)["mem_a"], [(row[9], row[10], row[11]) for row in response[2]]

    plain = printed()
    # Untracked, so outside the diff.
    (directory / ".gitattributes").write_text("matches-nothing -diff\n")
    assert plain == printed()
    assert b"FOUR" in plain[0]


def converted_edits(directory, source):
    """Worktree files emptied under a content conversion, beside converted files that keep some content: the
    conversion reads each worktree file, and an empty one is where libgit2 once freed memory it never had."""
    if source.startswith("autocrlf-"):
        git(directory, "config", "core.autocrlf", source.removeprefix("autocrlf-"))
    else:
        commit_attributes(directory, ".gitattributes", "* text=auto\n")
    before = {"emptied.txt": "gone soon\n", "emptied.sh": "#!/bin/sh\necho\n", "chmod-emptied.txt": "a\nb\n",
              "crlf.txt": "a\r\nb\r\n", "mixed.txt": "a\r\nb\nc\r\n", "kept.txt": "same\n"}
    for name, text in before.items():
        (directory / name).write_bytes(text.encode())
    os.chmod(directory / "emptied.sh", 0o755)
    git(directory, "add", "-A")
    git(directory, "commit", "-q", "-m", "converted files")
    (directory / "staged-new.txt").write_text("staged\n")
    git(directory, "add", "staged-new.txt")
    for name, text in [("emptied.txt", ""), ("emptied.sh", ""), ("chmod-emptied.txt", ""), ("staged-new.txt", ""),
                       ("crlf.txt", "a\r\nB\r\n"), ("mixed.txt", "a\r\nB\nc\r\n")]:
        (directory / name).write_bytes(text.encode())
    os.chmod(directory / "chmod-emptied.txt", 0o755)


@pytest.mark.parametrize("source", ["autocrlf-true", "autocrlf-input", "text-attribute"])
@pytest.mark.parametrize("how, operands, opts, git_args", [
    ("worktree", [], {}, []),
    # A type change prints the member's files through the second, per-target print.
    ("worktree-with-a-type-change", [], {}, []),
    ("against-head", ["HEAD"], {}, ["HEAD"]),
    ("reversed", [], {"reverse": True}, ["-R"]),
])
def test_emptied_files_under_a_content_conversion_print_as_git_prints_them(ws, source, how, operands, opts,
                                                                           git_args):
    directory = ws.path("libs/a")
    converted_edits(directory, source)
    if how == "worktree-with-a-type-change":
        (directory / "x.txt").unlink()
        (directory / "x.txt").symlink_to("kept.txt")
    response = diff(ws.root, operands, opts=options(**opts), selection=selection("mem_a"))
    records, _ = read_log(response[5][1], batch=100)
    printed = content_by_scope(records)["mem_a"]
    if how == "against-head":
        # The staged file is new against HEAD: libgit2 names both sides of an empty new file where Git
        # prints no such lines, with or without a conversion.
        extra = b"new file mode 100644\nindex 0000000..e69de29\n--- /dev/null\n+++ b/libs/a/staged-new.txt\n"
        assert extra in printed
        printed = printed.replace(extra, extra[:extra.index(b"---")])
    assert printed == member_patch(directory, "libs/a", *git_args)
    git_counts = git_bytes(directory, "diff", "--numstat", *git_args).decode().splitlines()
    counted = {f"libs/a/{line.split(chr(9))[2]}": tuple(int(n) for n in line.split("\t")[:2]) for line in git_counts}
    rows = {row[5] or row[4]: (row[9] or 0, row[10] or 0) for row in response[2]}
    # A type change's row carries no line counts; Git counts its two halves.
    assert set(rows) == set(counted)
    assert {path: n for path, n in rows.items() if path != "libs/a/x.txt"} == \
        {path: n for path, n in counted.items() if path != "libs/a/x.txt"}
    # The summary alone (no log) takes the same files through the counting pass.
    summary = diff(ws.root, operands, opts=options(**opts, manifest_mode=SUMMARY_ONLY), selection=selection("mem_a"))
    totals = (len(rows), sum(n[0] for n in rows.values()), sum(n[1] for n in rows.values()))
    assert (summary[3][4], summary[3][5], summary[3][6]) == totals


@pytest.mark.parametrize("abbrev", ["4", "12", "40"])
@pytest.mark.parametrize("operands", [[], ["HEAD"]])
def test_emptied_files_abbreviate_ids_to_the_repository_setting_as_git_does(ws, abbrev, operands):
    """An emptied worktree file is patched from its stored side and no bytes, outside the diff that reads the
    repository's configuration: modified, and new against HEAD where it has no stored side at all."""
    directory = ws.path("libs/a")
    converted_edits(directory, "autocrlf-true")
    git(directory, "config", "core.abbrev", abbrev)
    response = diff(ws.root, operands, selection=selection("mem_a"))
    records, _ = read_log(response[5][1], batch=100)
    printed = content_by_scope(records)["mem_a"]
    expected = member_patch(directory, "libs/a", *operands)
    if operands:
        # Git's own header of the new empty file, which libgit2 follows with both names.
        start = expected.index(b"diff --git a/libs/a/staged-new.txt")
        header = expected[start:expected.index(b"\n", expected.index(b"\nindex ", start) + 1) + 1]
        assert f"index {'0' * int(abbrev)}..".encode() in header
        extra = b"--- /dev/null\n+++ b/libs/a/staged-new.txt\n"
        assert header + extra in printed
        printed = printed.replace(header + extra, header)
    assert printed == expected
