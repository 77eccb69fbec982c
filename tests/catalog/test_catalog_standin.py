"""Stand-in catalog functions on a plain DuckDB connection.

The registration statements are the contract with the extension, so their
shapes can be checked against Python functions registered under the same
SQL names that record every call. Used by the catalog and schema tests.
"""

import re

import duckdb
from kelvo_duckdb.model_state import ModelState
from duckdb.sqltypes import BOOLEAN, VARCHAR

ARITIES = {
    "sovra_register_concept": 4,
    "sovra_mark_concept_synthetic": 1,
    "sovra_mark_concept_own_identity": 1,
    "sovra_register_property": 3,
    "sovra_register_relationship": 4,
    "sovra_register_relationship_property": 2,
    "sovra_register_fk": 4,
    "sovra_register_view": 2,
    "sovra_register_constraint": 2,
}


class StandInCatalog:
    """Records calls; refuses the arguments listed in ``refuse``."""

    def __init__(self, con=None):
        self.con = con if con is not None else duckdb.connect()
        self.calls = []
        self.refuse = {}  # (fn, first argument) -> error text
        self.constraints = {}
        self.clears = 0
        self.fail_clear = False
        for name, arity in ARITIES.items():
            self.con.create_function(
                name, self._recorder(name, arity), [VARCHAR] * arity, BOOLEAN, side_effects=True
            )
        self.con.create_function("sovra_clear_catalog", self._clear, [], BOOLEAN, side_effects=True)
        self.con.create_function(
            "sovra_get_constraints", self._get_constraints, [], VARCHAR, side_effects=True
        )

    def _recorder(self, name, arity):
        def record(*args):
            message = self.refuse.get((name, args[0]))
            if message is not None:
                raise ValueError(message)
            self.calls.append((name,) + tuple(args))
            if name == "sovra_register_constraint":
                self.constraints[args[0]] = args[1]
            return True

        # DuckDB reads the parameter count off the Python signature.
        shapes = {
            1: lambda a: record(a),
            2: lambda a, b: record(a, b),
            3: lambda a, b, c: record(a, b, c),
            4: lambda a, b, c, d: record(a, b, c, d),
        }
        return shapes[arity]

    def _clear(self):
        if self.fail_clear:
            raise ValueError("clear refused")
        self.clears += 1
        self.constraints.clear()
        return True

    def _get_constraints(self):
        import json

        return json.dumps(self.constraints)

    def of(self, fn):
        return [c[1:] for c in self.calls if c[0] == fn]


class RecordingConnection:
    """Delegates to a DuckDB connection and records every statement."""

    def __init__(self, con, interrupt_at=None, interruption=KeyboardInterrupt):
        self._con = con
        self.statements = []
        self.interrupt_at = interrupt_at
        # What the interrupted statement raises: Ctrl-C caught in Python, or DuckDB's own report of a
        # statement it was told to stop (an ordinary exception).
        self.interruption = interruption

    def execute(self, sql, params=None):
        self.statements.append((sql, None if params is None else list(params)))
        if self.interrupt_at is not None and len(self.statements) == self.interrupt_at:
            raise self.interruption
        if params is None:
            return self._con.execute(sql)
        return self._con.execute(sql, params)

    def sql_texts(self):
        return [s for s, _ in self.statements]

    def catalog_calls(self):
        """[(catalog function, params)] of the statements that call one, in order, refused ones too: the
        registrations a call sent, whatever else it ran."""
        calls = []
        for sql, params in self.statements:
            called = _CATALOG_CALL.match(sql)
            if called:
                calls.append((called.group(1), params))
        return calls

    def calls_of(self, function):
        """The params of each statement that called the catalog function ``function``."""
        return [params for called, params in self.catalog_calls() if called == function]


_CATALOG_CALL = re.compile(r"\s*SELECT\s+(sovra_(?:register|mark|clear)_\w+)\(")


class FlushingConnection(RecordingConnection):
    """A connection that issues deferred registrations itself, as the proxy does."""

    def execute_catalog_neutral(self, sql, params=None):
        return RecordingConnection.execute(self, sql, params)

    def flush_pending_registrations(self):
        pass


class Holder:
    """An object that accepts attributes, standing where a model is expected."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def model_holder(schema_dirty=True, synced_epoch=None, **kw):
    """A ``Holder`` standing for a model, with the model's own state object."""
    state = ModelState()
    state.schema_dirty = schema_dirty
    state.synced_epoch = synced_epoch
    return Holder(state=state, **kw)
