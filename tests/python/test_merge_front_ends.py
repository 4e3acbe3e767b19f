"""Merge commands from several front ends at once on one workspace: one front end starts the conflicting merge and
aborts it, over and over, while two others abort whatever is open. Status reads the merge's records without the
workspace's lock and continue and abort read them before they take it, so each of them may read a record another
front end is archiving or rewriting. Every answer must be the command's own work, the lock's refusal, or that no
merge (or another merge) is open: never a reading another command spoiled (a record gone while read, "changed
during both status attempts"), which is what these answered before."""

import collections
import json
import os
import subprocess
import sys

from conftest import _HERE, feature_merge_workspace, module_child_env

# Long enough for the old readings to fail a few times over (about one a second of each front end).
SECONDS = 3

CHILD = r"""
import collections, json, sys, time
sys.path[:0] = sys.argv[4:]
import _qvt_core
from conftest import encode, meta, request_id

root, role, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
answers = collections.Counter()


def merge(op, keys):
    body = {1: meta(request_id("m"), workspace={1: root, 2: None}), 2: op}
    body.update({key: None for key in range(3, 11)})
    body.update(keys)
    _qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body))


steps = [(0, {3: "feature"}), (3, {}), (2, {})] if role == "starter" else [(2, {}), (3, {})]
end = time.monotonic() + seconds
while time.monotonic() < end:
    for op, keys in steps:
        try:
            merge(op, keys)
            answers[f"{op} ok"] += 1
        except RuntimeError as error:
            answers[f"{op} {error.code}: {error.machine_message}"] += 1
print(json.dumps(answers))
"""

LOCK_HELD = ("UnsupportedOperation: workspace mutator lock is already held: another command is changing this "
             "workspace; run the merge command again when it has finished")


def expected(answer):
    op, _, text = answer.partition(" ")
    return (text == "ok" or text == LOCK_HELD or text == "OperationNotFound: no coordinated merge is open"
            or (op == "0" and text.startswith("OpenOperation: merge '") and text.endswith(
                "' is open; this command is blocked until it is recovered; use merge status, merge continue, or "
                "merge abort")))


def test_merge_commands_of_several_front_ends_answer_their_own_work_or_the_lock(tmp_path):
    root = feature_merge_workspace(tmp_path)
    paths = [os.path.dirname(__import__("_qvt_core").__file__), str(_HERE)]
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(root), role, str(SECONDS), *paths],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=module_child_env())
                for role in ("starter", "ender", "ender")]
    answers = collections.Counter()
    for child in children:
        out, err = child.communicate(timeout=SECONDS + 120)
        assert child.returncode == 0, err
        answers.update(json.loads(out))
    # The merge was started and aborted by these front ends, so the race was run.
    assert answers["0 ok"] > 0 and answers["2 ok"] > 0, answers
    assert [answer for answer in answers if not expected(answer)] == [], answers
