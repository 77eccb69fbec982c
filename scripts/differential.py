#!/usr/bin/env python3
"""Longer runs of the differential test of the query compiler.

    python scripts/differential.py --seeds 200 --start 1000 --forms all

Generates ``--seeds`` random models (seeds from ``--start``) with ``--queries`` queries each over the chosen
forms (``enabled``: those the suite runs; ``all``: also the forms of known faults; or a comma list), compares
the package's answers with the oracle's SQL, prints each differing case (the part of the model and data the
query reads, the query, the oracle's SQL, expected and got rows; ``--show`` cases per form at most) and the
counts of agreements, differences, errors and (on DuckDB 1.x) refusals naming the release that runs the
query, per form. Exits 1 when something differs, fails or is refused. ``--stored-twice`` lets some worlds store an entity of
the subtype's parent in the subtype's table as well (written through the connection), the oracle reading it
once.

``--roads`` chooses what is asked: ``query`` (the default) answers each query by ``to_df()``; ``rule``
states each query of the forms in ``diffgen.RULE_FORMS`` (its own ``--queries`` over those of the chosen
forms, after the query road when both run) as a rule deriving a concept of its own, reads the derived rows
by a query and by SQL over its table, and for about half of them writes through ``m.con`` and reads them
again; ``query,rule`` runs both, each printing its own table of counts (the known faults of the rule road
are ``diffgen.RULE_KNOWN_FAULTS``, left out of ``enabled``).

    python scripts/differential.py --roads rule --seeds 100 --start 5000 --forms all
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


def _rule_forms(text, forms):
    """The forms the rule road states as rules: of ``enabled``, those without a known fault of the road."""
    if text == "enabled":
        return diffgen.rule_forms()
    return [f for f in forms if f in diffgen.RULE_FORMS]


def _roads(text):
    roads = tuple(r.strip() for r in text.split(",") if r.strip())
    unknown = [r for r in roads if r not in ("query", "rule")]
    if unknown or not roads:
        raise SystemExit(f"--roads: unknown road(s) {unknown or [text]}; write query, rule or query,rule")
    return roads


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
    parser.add_argument("--roads", default="query",
                        help="query (to_df() of each query, the default), rule (each query selecting values of "
                             "each row stated as a rule), or query,rule")
    args = parser.parse_args(argv)
    forms = _forms(args.forms)
    roads = _roads(args.roads)
    rule_forms = _rule_forms(args.forms, forms) if "rule" in roads else []
    if "rule" in roads and not rule_forms:
        raise SystemExit(f"--forms {args.forms}: none of them is stated as a rule; the rule road's forms are "
                         + ", ".join(diffgen.RULE_FORMS))
    # A model asks its first queries one form each, in order: fewer queries than forms leave the last
    # forms unasked in every model.
    queries = len(forms if "query" in roads else rule_forms) + 20 if args.queries is None else args.queries
    warnings.simplefilter("ignore")
    counts = {road: collections.defaultdict(collections.Counter) for road in roads}
    shown = collections.Counter()
    for seed in range(args.start, args.start + args.seeds):
        for outcome in diffgen.run_seed(seed, forms, queries, stored_twice=args.stored_twice, roads=roads,
                                        rule_forms=rule_forms):
            counts[outcome.road][outcome.case.form][outcome.status] += 1
            counts[outcome.road][outcome.case.form]["wrote"] += outcome.wrote
            if outcome.status not in diffgen.ANSWERED and shown[outcome.road, outcome.case.form] < args.show:
                shown[outcome.road, outcome.case.form] += 1
                print(diffgen.report(outcome, _world_part(seed, outcome.case.text, args.stored_twice)), end="\n\n",
                      flush=True)
    failed = False
    for road in roads:
        asked = forms if road == "query" else rule_forms
        faults = diffgen.KNOWN_FAULTS if road == "query" else diffgen.RULE_KNOWN_FAULTS
        total = collections.Counter()
        if len(roads) > 1:
            print(f"the {road} road:")
        print(f"{'form':<24}{'agree':>8}{'differ':>8}{'error':>8}{'refused':>8}  known fault")
        for form in asked:
            c = counts[road][form]
            total.update(c)
            print(f"{form:<24}{c['agree']:>8}{c['differ']:>8}{c['error']:>8}{c['refused']:>8}  {faults.get(form, '')}")
        print(f"{'total':<24}{total['agree']:>8}{total['differ']:>8}{total['error']:>8}{total['refused']:>8}")
        if road == "rule":
            print(f"{total['wrote']} of them read again after a write through m.con")
        unasked = [form for form in asked if not counts[road][form]]
        if unasked:
            print(f"not asked on the {road} road ({len(unasked)} forms; --queries {queries} is fewer than the "
                  "forms, or none of their queries selected plain values only): " + ", ".join(unasked))
            failed = True
        failed = failed or bool(total["differ"] or total["error"] or total["refused"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
