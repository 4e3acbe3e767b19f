"""The ingredients of the generated user-work matrix, and the cases drawn from them.

Every dimension is a table of values, each with a short id. A case is one value of every dimension; the values that
cannot stand together are pruned by one table of rules (`RULES`). Three sets of cases are drawn, all deterministic:

- the products of each family's own dimensions (names x where they sit x how the conflict is resolved x a hard link;
  conflict kinds x resolutions x member settings; index and file-system shapes x member settings x the member's
  role), every other dimension at its plain value;
- a covering set: every pair of values of any two dimensions in at least one case (greedy);
- the everyday sample: a seeded pick from the two above that holds every value of every dimension at least once.

The everyday tier runs the sample; `QVT_MATRIX=all` runs the union of all three.
"""

import itertools
import os
import random

# --- the ingredients ----------------------------------------------------------------------------------------------

# File names at the edges of a shell, a pathspec, git's quoting and UTF-8.
NAMES = {
    "squote": "q'x.txt",
    "dquote": 'dq"x.txt',
    "backquote": "bq`touch PWNED`.txt",
    "subst": "$(touch PWNED).txt",
    "semicolon": "semi;touch PWNED.txt",
    "newline": "nl\nx.txt",
    "tab": "tab\tx.txt",
    "dash": "-dash.txt",
    "space": "sp x.txt",
    "star": "*.txt",
    "qmark": "?.txt",
    "brackets": "[ab].txt",
    "not-utf8": os.fsdecode(b"non\xffutf8.txt"),
    "utf8": "\u00fcber-\u00e9t\u00e9.txt",
}

# Where the named file sits: a conflict of its own in the conflicted member (both sides add it), an untracked file
# beside the resolution there, an edit of a tracked file in a merged member, the same under an index flag, or a link
# to a file outside the workspace put at that tracked path.
WHERE = ("conflict", "beside", "merged-edit", "index-flag", "link")

# The conflict the conflicted member stops on, beside its content conflict in f.txt.
KINDS = ("content", "modify-delete", "add-add", "binary", "mode", "rename-modify", "rename-delete", "rename-rename",
         "symlink")

# How the user resolves every conflicted path of the conflicted member.
RESOLVES = ("hand", "ours", "theirs", "deletion", "rename", "checkout-commit", "partly-staged", "unstaged-again")

# What the user leaves in the index or the file system of the member of `ROLES`.
SHAPES = ("none", "staged-rename", "case-rename", "rm-cached", "gitlink-staged", "gitlink-committed",
          "crlf-autocrlf-true", "crlf-autocrlf-input", "crlf-text-auto", "fifo", "socket", "dir-to-link", "chmod")

# A setting of that member, with the change git sees (or hides) under it: in the member's own config, or given through
# the environment (a `GIT_CONFIG_GLOBAL` file, `GIT_CONFIG_COUNT` pairs) to the core and every command run after it;
# the two last with what the merge brings into that member under them (a link, a file the user's twin shadows).
SETTINGS = ("none", "filemode-false", "symlinks-false", "ignorecase-true", "filter", "eol-conversion", "split-index",
            "sparse-index", "env-global", "env-count", "no-ref-logs", "symlinks-false-brought",
            "ignorecase-brought-twin")

# The settings whose member gets something new from the merge: a member the merge leaves as it is cannot hold them.
BROUGHT = ("symlinks-false-brought", "ignorecase-brought-twin")

# The member the shape and the setting sit in: mem_b merges cleanly, mem_c stops on the conflict, mem_e is up to date.
ROLES = {"merged": "b", "conflicted": "c", "up-to-date": "e"}

# A hard link from outside the workspace (or an ignored backup inside) to a file the merge writes.
HARD_LINKS = ("none", "merged-file", "conflicted-file", "ignored-backup")

DIMENSIONS = {
    "name": tuple(NAMES),
    "where": WHERE,
    "kind": KINDS,
    "resolve": RESOLVES,
    "shape": SHAPES,
    "setting": SETTINGS,
    "role": tuple(ROLES),
    "link": HARD_LINKS,
}

# The value of a dimension a family's own product leaves it at.
PLAIN = {"name": "squote", "where": "beside", "kind": "content", "resolve": "hand", "shape": "none",
         "setting": "none", "role": "merged", "link": "none"}

# Each family's own dimensions and values: the deep tier runs every combination of them.
FAMILIES = {
    "names": {"name": tuple(NAMES), "where": WHERE, "resolve": ("hand", "unstaged-again"), "link": HARD_LINKS},
    "kinds": {"kind": KINDS, "resolve": RESOLVES[:4] + ("checkout-commit", "partly-staged"),
              "setting": ("none", "filemode-false", "symlinks-false", "ignorecase-true", "filter", "eol-conversion"),
              "role": ("conflicted",)},
    # Every shape of the index or the file system under every setting, in each role.
    "shapes": {"shape": SHAPES, "setting": SETTINGS, "role": tuple(ROLES)},
}

# --- what cannot stand together -----------------------------------------------------------------------------------

# Each rule: the dimensions it reads, the values that clash, and why. A case (or a partial one, while the covering set
# is built) is pruned by any rule whose dimensions it all holds and whose test holds.
RULES = (
    (("setting", "role"), lambda c: c["setting"] == "sparse-index" and c["role"] == "conflicted",
     "git keeps no sparse index in a member with a merge in progress"),
    (("setting", "shape"),
     lambda c: c["setting"] == "sparse-index" and c["shape"] in ("dir-to-link", "gitlink-staged", "gitlink-committed"),
     "a sparse checkout takes the directory the shape works in out of the work tree"),
    (("setting", "role"), lambda c: c["setting"] in BROUGHT and c["role"] == "up-to-date",
     "the up-to-date member's merge brings nothing into it"),
)


def pruned(case):
    """The reason `case` (whole or partial) cannot be made, or None."""
    for dimensions, clash, reason in RULES:
        if all(dimension in case for dimension in dimensions) and clash(case):
            return reason
    return None


def case_id(case):
    """A readable id of the case's values, usable as a `-k` expression."""
    return "/".join(f"{dimension}:{case[dimension]}" for dimension in DIMENSIONS)


def whole(values):
    case = dict(PLAIN)
    case.update(values)
    return case


# --- the sets of cases --------------------------------------------------------------------------------------------

def family_products():
    cases = []
    for family in FAMILIES.values():
        dimensions = list(family)
        for values in itertools.product(*(family[dimension] for dimension in dimensions)):
            case = whole(dict(zip(dimensions, values)))
            if pruned(case) is None:
                cases.append(case)
    return cases


def _pairs(case):
    names = list(DIMENSIONS)
    return {((a, case[a]), (b, case[b])) for i, a in enumerate(names) for b in names[i + 1:]}


def covering_set():
    """Every pair of values of two dimensions that can stand together, each in at least one case: greedy, the first
    uncovered pair fixed, then each other dimension given the value that covers most pairs still uncovered."""
    names = list(DIMENSIONS)
    uncovered = []
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            for x in DIMENSIONS[a]:
                for y in DIMENSIONS[b]:
                    if pruned({a: x, b: y}) is None:
                        uncovered.append(((a, x), (b, y)))
    left = set(uncovered)
    cases = []
    while left:
        (a, x), (b, y) = next(pair for pair in uncovered if pair in left)
        case = {a: x, b: y}
        for dimension in names:
            if dimension in case:
                continue
            best, gain = None, -1
            for value in DIMENSIONS[dimension]:
                trial = dict(case, **{dimension: value})
                if pruned(trial) is not None:
                    continue
                count = sum(1 for other, chosen in case.items()
                            if tuple(sorted([(dimension, value), (other, chosen)],
                                            key=lambda p: names.index(p[0]))) in left)
                if count > gain:
                    best, gain = value, count
            case[dimension] = best
        case = {dimension: case[dimension] for dimension in names}
        left -= _pairs(case)
        cases.append(case)
    return cases


# The seed of the everyday sample: its pick holds every value of every dimension (checked below, when the sample is
# drawn); it stays the same from run to run.
SAMPLE_SEED = 20261218


def everyday_sample(pool):
    """A seeded pick from `pool`: in the seed's order of the pool, again and again the first case that brings the most
    values no case picked before holds, until every value of every dimension is held."""
    order = sorted(pool, key=case_id)
    random.Random(SAMPLE_SEED).shuffle(order)
    wanted = {(dimension, value) for dimension, values in DIMENSIONS.items() for value in values}
    picked = []
    while wanted:
        best = max(order, key=lambda case: len({(d, case[d]) for d in DIMENSIONS} & wanted))
        brings = {(dimension, best[dimension]) for dimension in DIMENSIONS} & wanted
        assert brings, f"the pool holds no case with {sorted(wanted)}"
        picked.append(best)
        wanted -= brings
    return picked


def unique(cases):
    seen, kept = set(), []
    for case in cases:
        key = case_id(case)
        if key not in seen:
            seen.add(key)
            kept.append(case)
    return kept


def selected_cases(tier=None):
    """The cases of a tier: `all` (every family product, the covering set), else the everyday sample."""
    tier = os.environ.get("QVT_MATRIX", "") if tier is None else tier
    assert tier in ("", "all"), f"QVT_MATRIX={tier!r}: the only deeper tier is 'all'"
    pool = unique(covering_set() + family_products())
    sample = everyday_sample(pool)
    return pool if tier == "all" else sample
