"""Module-level model builders for the sandbox tests: the isolated child imports them by name."""

import os
import sys

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String


def declare(m):
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {Integer:age}")
    return Customer


def rebuild(con):
    m = Model("sandbox", connection=con)
    declare(m)
    return m


def rebuild_reporting_environment(con):
    """Fails, naming what it found, when the caller's secret reached the child."""
    if "SOVRA_TEST_SECRET" in os.environ:
        raise RuntimeError("the secret reached the child")
    return rebuild(con)


def rebuild_sending_a_pickle(con):
    """Writes serialised Python objects where the answer belongs, then ends."""
    import pickle

    sys.__stdout__.buffer.write(pickle.dumps(("ok", object)))
    sys.__stdout__.buffer.flush()
    os._exit(0)


def declare_with_graph(m):
    """Customer (with a property named like a method of queries) and a directed graph over Node/Edge."""
    from kelvo_duckdb.reasoners.graph import Graph

    Customer = declare(m)
    m.Property(f"{Customer} has {String:inspect}")
    return Customer, Graph(m, directed=True, weighted=False)


def rebuild_with_inspect(con):
    """The model of ``declare_with_graph`` without its graph (a graph's relationships cannot be declared
    over a read-only connection)."""
    m = Model("sandbox_graph", connection=con)
    Customer = declare(m)
    m.Property(f"{Customer} has {String:inspect}")
    return m


_REBUILT_HERE = []


def rebuild_once_per_process(con):
    """Fails when this process has rebuilt a model before: each isolated run must start clean."""
    if _REBUILT_HERE:
        raise RuntimeError("this process already ran a job")
    _REBUILT_HERE.append(True)
    return rebuild(con)
