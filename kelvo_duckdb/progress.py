"""Progress of long work, shown only when it runs in a terminal.

A fit reports its epochs and long SQL statements (bulk loads, rule
evaluation) show DuckDB's progress bar when standard error is a terminal;
elsewhere (a pipe, a file, a notebook's captured output, a test) nothing is
shown. ``kelvo_duckdb.progress.enabled`` overrides the choice: True always
shows progress, False never does, None (the default) asks the terminal.
"""

import sys

enabled = None


def in_terminal() -> bool:
    """True when progress is to be shown: the override, else whether standard error is a terminal."""
    if enabled is not None:
        return bool(enabled)
    try:
        return bool(sys.stderr.isatty())
    except Exception:
        return False


class Progress:
    """A one-line counter on standard error (``label: done/total``), redrawn in place."""

    def __init__(self, label: str, total: int):
        self.label = label
        self.total = int(total)
        self.on = in_terminal() and self.total > 0
        self.shown = False

    def update(self, done: int) -> None:
        if not self.on:
            return
        sys.stderr.write("\r" + self.label + ": " + str(done) + "/" + str(self.total))
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = False
