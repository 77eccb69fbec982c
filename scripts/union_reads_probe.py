#!/usr/bin/env python3
"""The union reads probe: what each written query reads of a variable's rows, by the writing and by the binder.

The extension appends one line per written variable to the file ``SOVRA_UNION_READS_PROBE`` names (a union of
a hierarchy's tables, or one table whose rows take values from other tables of its identity): ``SAME`` where
the record the writing collects (``Var::reads``) and the binder's (``QueryCompiler::BoundRowsRead``) read the
same columns, else ``DIFF`` with the columns only one of them reads and the binder's reads by place. With
``SOVRA_UNION_READS_PROBE_DECISIONS`` set too, a differing line is ``DECIDES`` where the union's columns or the
values taken from other tables would differ and ``RECORD`` where only the records do (deciding may verify
tables: a statement the compile would not send).

    SOVRA_UNION_READS_PROBE=/tmp/probe.log python -m pytest tests/query ...
    python scripts/union_reads_probe.py cases /tmp/probe.log --seeds 0-5 --roads query,rule
    python scripts/union_reads_probe.py summary /tmp/probe.log [more logs]

``cases`` asks the differential's generated queries of the given seeds (every form) with the probe on and
writes a ``CASE`` line naming each query after its lines. ``summary`` counts the lines by kind and prints one
example of each kind of difference (with its query where ``CASE`` lines name it).
"""

import argparse
import collections
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _seeds(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def cases(args):
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "differential"))
    import diffgen

    os.environ["SOVRA_UNION_READS_PROBE"] = os.path.abspath(args.log)
    roads = tuple(args.roads.split(","))
    for seed in _seeds(args.seeds):
        for outcome in diffgen.run_seed(seed, list(diffgen.FORMS), args.queries, (True,), roads=roads):
            text = outcome.case.text + (" RULE " + outcome.rule if outcome.rule else "")
            with open(args.log, "a") as log:
                log.write("\t".join(["CASE", str(seed), str(outcome.index), outcome.case.form, outcome.road,
                                     outcome.status, text.replace("\n", " ").replace("\t", " ")]) + "\n")


def summary(args):
    totals = collections.Counter()
    kinds = collections.Counter()
    examples = {}
    for path in args.logs:
        pending = []
        with open(path) as log:
            for line in log:
                fields = line.rstrip("\n").split("\t")
                if fields[0] == "CASE":
                    for key, example in pending:
                        examples.setdefault(key, (example, " ".join(fields[1:4]) + ": " + fields[-1]))
                    pending = []
                    continue
                totals[fields[0]] += 1
                if fields[0] == "SAME" or len(fields) < 7:
                    continue
                # The kind: how it differs, whether the plan binds it, and the compile writing it (numbers out).
                compile = re.sub(r"\d+", "", fields[4].split(" scope")[0])
                key = (fields[0], fields[3], compile, fields[5], fields[6])
                kinds[key] += 1
                pending.append((key, line.strip()))
        for key, example in pending:
            examples.setdefault(key, (example, None))
    print(", ".join(f"{kind} {count}" for kind, count in sorted(totals.items())))
    for key, count in kinds.most_common():
        example, query = examples[key]
        print(f"{count:5d}  " + "  ".join(key))
        print("       " + example[:args.width])
        if query:
            print("       " + query[:args.width])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("cases", help="ask the differential's queries with the probe on")
    run.add_argument("log")
    run.add_argument("--seeds", default="0-3", help="e.g. 0-5,16300")
    run.add_argument("--roads", default="query")
    run.add_argument("--queries", type=int, default=210)
    run.set_defaults(func=cases)
    summed = commands.add_parser("summary", help="count a probe's lines by kind")
    summed.add_argument("logs", nargs="+")
    summed.add_argument("--width", type=int, default=400)
    summed.set_defaults(func=summary)
    args = parser.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
