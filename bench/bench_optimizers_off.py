"""What the optimizers a model's database runs without cost another bench: it runs the bench in child
processes, alternately as a model runs (those optimizers off) and with them on, and prints each run's output.

    .venv/bin/python bench/bench_optimizers_off.py [--rounds 2] bench_rules.py [ITS ARGUMENTS...]
    .venv/bin/python bench/bench_optimizers_off.py bench_graph.py --repeats 3

``duckdb_release.fit_optimizers`` turns off, for a model's database, the optimizers that answer our queries
wrongly on the running DuckDB release; the "on" side's child leaves them on
(``duckdb_release.optimizers_to_turn_off`` answering none), the "off" side's runs the package as it is.
``bench_deliminator.py`` weighs them over the 22 TPC-H queries; this weighs them over the rules and graph
benches at the sizes they are given (their defaults unless told). The children run one after another,
off first, ``--rounds`` times each side.
"""

from __future__ import annotations

import argparse
import os
import runpy
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _child(side, script, arguments):
    """Run ``script`` with ``arguments`` in this process, its model's optimizers as ``side`` says."""
    if side == "on":
        import kelvo_duckdb.duckdb_release as release

        release.optimizers_to_turn_off = lambda release=None: ()
    sys.argv = [script] + arguments
    sys.path.insert(0, HERE)
    runpy.run_path(os.path.join(HERE, script), run_name="__main__")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return _child(sys.argv[2], sys.argv[3], sys.argv[4:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("script", help="a bench of this folder, e.g. bench_rules.py")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    from kelvo_duckdb.duckdb_release import optimizers_to_turn_off

    import duckdb

    names = optimizers_to_turn_off()
    if not names:
        raise SystemExit("bench_optimizers_off.py: a model's database on DuckDB %s runs every optimizer"
                         % duckdb.__version__)
    print(f"DuckDB {duckdb.__version__}: {args.script} {' '.join(args.arguments)}; "
          f"off: {', '.join(names)}; {args.rounds} rounds a side, alternated", flush=True)
    for round_ in range(args.rounds):
        for side in ("off", "on"):
            start = time.perf_counter()
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, args.script]
                                  + args.arguments, capture_output=True, text=True)
            print(f"\n=== round {round_ + 1}, optimizers {side} ({time.perf_counter() - start:.0f} s, "
                  f"exit {done.returncode})\n{done.stdout}{done.stderr[-2000:] if done.returncode else ''}",
                  flush=True)


if __name__ == "__main__":
    main()
