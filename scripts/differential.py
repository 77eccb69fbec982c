#!/usr/bin/env python3
"""Longer runs of the differential test of the query compiler.

    python scripts/differential.py --seeds 200 --start 1000 --forms all

Generates ``--seeds`` random models (seeds from ``--start``) with ``--queries`` queries each over the chosen
forms (``enabled``: those the suite runs; ``all``: also the forms of known faults; or a comma list), compares
the package's answers with the oracle's SQL, prints each differing case (the part of the model and data the
query reads, the query, the oracle's SQL, expected and got rows; ``--show`` cases per form at most) and the
counts of agreements, differences and errors per form. Exits 1 when something differs. ``--stored-twice``
lets some worlds store an entity of the subtype's parent in the subtype's table as well (written through the
connection), the oracle reading it once.
"""

import argparse
import collections
import os
import re
import sys
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "differential"))

import diffgen  # noqa: E402


def _forms(text):
    if text == "enabled":
        return diffgen.enabled_forms()
    if text == "all":
        return list(diffgen.FORMS)
    forms = [f.strip() for f in text.split(",") if f.strip()]
    unknown = [f for f in forms if f not in diffgen.FORMS]
    if unknown:
        raise SystemExit(f"--forms: unknown form(s) {unknown}; known: enabled, all, {', '.join(diffgen.FORMS)}")
    return forms


def _world_part(seed, text, stored_twice=False):
    """The lines of the world's description about the concepts and relationships the query names."""
    world = diffgen.World(seed, stored_twice=stored_twice)
    try:
        names = set(re.findall(r"\b[A-Z][A-Za-z]*\b|\blikes\d\b|\btag\b", text))
        blocks, keep = [], False
        for line in world.describe().splitlines():
            if not line.startswith("    "):
                words = line.split(":")[0].replace("(", " ").split()
                if len(words) == 3 and (words[1] == "tagged" or re.fullmatch(r"likes\d", words[1])):
                    verb, owner = words[1], words[0]
                    keep = verb in names if verb != "tagged" else ("tag" in names and owner in names)
                else:
                    keep = words[0] in names
            if keep:
                blocks.append(line)
        return "\n".join(blocks)
    finally:
        world.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=50, help="how many models (default 50)")
    parser.add_argument("--start", type=int, default=0, help="first seed (default 0)")
    parser.add_argument("--queries", type=int, default=None,
                        help="queries per model (default: each chosen form once, then 20 drawn at random)")
    parser.add_argument("--forms", default="enabled", help="enabled, all, or a comma list of forms")
    parser.add_argument("--show", type=int, default=2, help="differing cases printed per form (default 2)")
    parser.add_argument("--stored-twice", action="store_true",
                        help="let some worlds store an entity in the subtype's table and its parent's")
    args = parser.parse_args(argv)
    forms = _forms(args.forms)
    # A model asks its first queries one form each, in order: fewer queries than forms leave the last
    # forms unasked in every model.
    queries = len(forms) + 20 if args.queries is None else args.queries
    warnings.simplefilter("ignore")
    counts = collections.defaultdict(collections.Counter)
    shown = collections.Counter()
    for seed in range(args.start, args.start + args.seeds):
        for outcome in diffgen.run_seed(seed, forms, queries, stored_twice=args.stored_twice):
            counts[outcome.case.form][outcome.status] += 1
            if outcome.status != "agree" and shown[outcome.case.form] < args.show:
                shown[outcome.case.form] += 1
                print(diffgen.report(outcome, _world_part(seed, outcome.case.text, args.stored_twice)), end="\n\n",
                      flush=True)
    total = collections.Counter()
    print(f"{'form':<24}{'agree':>8}{'differ':>8}{'error':>8}  known fault")
    for form in forms:
        c = counts[form]
        total.update(c)
        print(f"{form:<24}{c['agree']:>8}{c['differ']:>8}{c['error']:>8}  {diffgen.KNOWN_FAULTS.get(form, '')}")
    print(f"{'total':<24}{total['agree']:>8}{total['differ']:>8}{total['error']:>8}")
    unasked = [form for form in forms if not counts[form]]
    if unasked:
        print(f"not asked ({len(unasked)} forms; --queries {queries} is fewer than the forms): " + ", ".join(unasked))
        return 1
    return 1 if total["differ"] or total["error"] else 0


if __name__ == "__main__":
    sys.exit(main())
