"""A writer made to land while the model's statement runs, at a moment no timing decides."""

from __future__ import annotations

import threading


def pause_for_writer(m):
    """A DuckDB function a query of the model calls (``pause_for_writer()``, 0): while a writer is
    armed, its first call runs the writer on another thread and waits until it committed, so that
    the write lands while the model's statement runs. Returns the list to arm (append a callable)."""
    armed = []

    def pause():
        if armed:
            writer = threading.Thread(target=armed.pop())
            writer.start()
            writer.join()
        return 0

    m.con.raw_connection.create_function("pause_for_writer", pause, [], "BIGINT", side_effects=True)
    return armed
