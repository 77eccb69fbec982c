"""gdb helper for query_round_trips.py: counts the compiler's entry and passes without changing the build.

    gdb -q -batch -x scripts/compile_passes_gdb.py --args PYTHON scripts/query_round_trips.py --gdb FILE

Breakpoints that never stop count calls of ``sovra::CompileQuery`` (one compile of a tree) and of
``QueryCompiler::CompileRoot`` split by caller (called from ``CompileStatement``, which ``CompileQuery``
calls, or from one of the plan's printers: a whole-query pass; from elsewhere: an embedded query or a set
operation's member), and of ``sovra::plan::Bind`` (one binding of a tree into its bound plan, wherever
asked: by the compile, a rewrite's decision, a tree the compile builds, the rule engine).  The measured
script calls ``getppid()`` as a marker; at each marker the counts so far are written, one JSON line, to
FILE (``SOVRA_GDB_COUNTS``).  The extension must keep its symbol table (the release build does).
"""

import json
import os

import gdb

OUT = os.environ["SOVRA_GDB_COUNTS"]
counts = {"compile_query": 0, "pass": 0, "nested_root": 0, "bind": 0}


class Counter(gdb.Breakpoint):
    def __init__(self, spec, key):
        super().__init__(spec, internal=True)
        self.key = key

    def stop(self):
        if self.key == "root":
            older = gdb.selected_frame().older()
            name = (older.name() or "") if older is not None else ""
            whole = any(word in name for word in ("CompileStatement", "CompileQuery", "plan::Print"))
            counts["pass" if whole else "nested_root"] += 1
        else:
            counts[self.key] += 1
        return False


class Marker(gdb.Breakpoint):
    def stop(self):
        with open(OUT, "a") as f:
            f.write(json.dumps(counts) + "\n")
        return False


gdb.execute("set breakpoint pending on")
gdb.execute("set pagination off")
gdb.execute("handle SIGINT SIGPIPE SIGCHLD nostop noprint pass")
Counter("sovra::CompileQuery", "compile_query")
Counter("sovra::compile::QueryCompiler::CompileRoot", "root")
Counter("sovra::plan::Bind", "bind")
Marker("getppid", internal=True)
gdb.execute("run")
