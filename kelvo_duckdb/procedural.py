"""Procedures: an imperative block over a model whose writes run as DML on the relations' tables.

::

    with model.procedure(Reached) as p:
        Step = model.Property(f"step {Integer:n}")      # anchored to a hidden one-row concept
        p.assign(Step(0))
        p.assign(Reached(start, True), start.name == "a")
        with p.loop():
            p.with_arity(0).upsert(Reached(n, True), Reached(m, True), Edge(m, n))
            p.assign(Step(Step + 1))
            p.break_if(Step >= 10)

A procedure may write the relations passed to ``model.procedure`` and those
declared in its body.  Each write runs in one transaction (all its
statements or none); a loop body is traced once and then run iteration by
iteration, each iteration in one transaction, until a ``break_if`` holds.
"""

import re

from kelvo_duckdb.compiler.procedural_dml import (
    _strip_semicolons,
    build_assign_sql,
    build_empty_sql,
    build_source_select,
    build_upsert_sql,
    resolve_relation_physical,
)
from kelvo_duckdb.compiled_graph_calls import joined
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.expression import AliasedExpression, PropertyReference
from kelvo_duckdb.types import Integer
from kelvo_duckdb.relationship_storage import _transaction
from kelvo_duckdb.query import Query
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import kept_of

MAX_LOOP_ITERATIONS = 10000

_CONCEPT_PLACEHOLDER_RE = re.compile(r"\{Concept:")
_SINGLETON_NAME = "_ProcSingleton"


def _relation_identity(obj):
    """Object identity of a relation; a property reference stands for the relation it wraps."""
    if isinstance(obj, PropertyReference):
        return id(obj.__dict__["prop_obj"])
    return id(obj)


def _get_singleton_concept(model):
    """The model's hidden one-row concept that concept-less procedure properties hang on."""
    singleton = kept_of(model).procedure
    if singleton is not None:
        return singleton
    singleton = model.Concept(_SINGLETON_NAME, identify_by={"id": Integer})
    model.con.execute("INSERT OR IGNORE INTO " + quote_identifier(singleton.table_name) + " (id) VALUES (0)")
    kept_of(model).procedure = singleton
    return singleton


def _run_in_transaction(model, statements):
    """Run ``statements`` in order as one transaction; an error rolls all of them back."""
    if not statements:
        return
    with _transaction(model.con):
        for sql in statements:
            model.con.execute(sql)


class ProcedureContext:
    """The ``p`` of ``with model.procedure(*outputs) as p:``."""

    def __init__(self, model, outputs):
        self.model = model
        self.outputs = tuple(outputs)
        self._output_ids = {_relation_identity(o) for o in self.outputs}
        self._local_ids = set()
        # Identities are ids: keep the objects alive so that no id is reused.
        self._keep = list(self.outputs)
        self._active_loop = None

    # -- scope -------------------------------------------------------------

    def __enter__(self) -> "ProcedureContext":
        model = self.model
        self._orig_concept = model.Concept
        self._orig_property = model.Property
        self._orig_relationship = model.Relationship
        model.Concept = self._wrap_concept
        model.Property = self._wrap_property
        model.Relationship = self._wrap_relationship
        return self

    def __exit__(self, exc_type, exc, tb):
        model = self.model
        model.Concept = self._orig_concept
        model.Property = self._orig_property
        model.Relationship = self._orig_relationship
        # A factory set back to the model's own method is no longer shadowed.
        for name in ("Concept", "Property", "Relationship"):
            value = model.__dict__.get(name)
            if getattr(value, "__self__", None) is model and getattr(value, "__func__", None) is getattr(
                type(model), name, None
            ):
                del model.__dict__[name]
        return False

    def _local(self, obj):
        self._local_ids.add(_relation_identity(obj))
        self._keep.append(obj)
        return obj

    def _wrap_concept(self, *args, **kwargs):
        return self._local(self._orig_concept(*args, **kwargs))

    def _wrap_relationship(self, *args, **kwargs):
        return self._local(self._orig_relationship(*args, **kwargs))

    def _wrap_property(self, reading, *args, **kwargs):
        if _CONCEPT_PLACEHOLDER_RE.search(str(reading)):
            return self._local(self._orig_property(reading, *args, **kwargs))
        singleton = _get_singleton_concept(self.model)
        anchored = "{Concept:" + singleton._concept_name + "} " + str(reading)
        prop = self._orig_property(anchored, *args, **kwargs)
        ref = getattr(singleton, str(prop.name))
        self._keep.append(prop)
        return self._local(ref)

    def _check_relation_scope(self, rel):
        ident = _relation_identity(rel)
        if ident in self._output_ids or ident in self._local_ids:
            return
        name = getattr(rel, "name", None)
        shown = repr(str(name)) if name is not None else repr(rel)
        raise ValueError(
            "Relation " + shown + " is neither a procedure output (pass it as a model.procedure(...) argument) "
            "nor declared inside the procedure body -- a procedure can't mutate a global relation it wasn't "
            "given (mirrors TOLQ vorlo's 'Global rule found in body')."
        )

    def _dispatch(self, statements):
        statements = list(statements)
        if self._active_loop is not None:
            self._active_loop.statements.extend(statements)
            return
        _run_in_transaction(self.model, statements)
        self.model.datalog_dirty = True

    # -- writes --------------------------------------------------------------

    def assign(self, consequence, *filters):
        """Make the relation of ``consequence`` hold exactly the rows that ``filters`` give."""
        rel, record, create, name = build_source_select(self.model, filters, consequence)
        self._check_relation_scope(rel)
        self._dispatch(build_assign_sql(record, create, name))

    def with_arity(self, arity):
        """The upsert of this procedure keyed on ``arity`` columns (2 weighted, 0 plain bridge)."""
        return _ArityBuilder(self, arity)

    def empty(self, relation):
        """Clear ``relation`` (a Property or Relationship, or a reference to one)."""
        self._check_relation_scope(relation)
        if isinstance(relation, PropertyReference):
            # ``Concept.rel`` names the relation it wraps.
            relation = relation.__dict__["prop_obj"]
        record = resolve_relation_physical(relation, self.model)
        self._dispatch(build_empty_sql(record, self.model))

    def raw_sql(self, sql):
        """Run literal SQL: one text or an iterable of texts, in order."""
        statements = [sql] if isinstance(sql, str) else list(sql)
        self._dispatch([_strip_semicolons(s) for s in statements])

    # -- loops ---------------------------------------------------------------

    def loop(self):
        """A do-while loop: ``with p.loop():`` traces its body once, then repeats it until a break_if holds."""
        return LoopContext(self)

    def break_if(self, *filters, empty=False):
        """End the enclosing loop after the iteration in which ``filters`` match a row (no row when ``empty``)."""
        if self._active_loop is None:
            raise ValueError("p.break_if(...) may only be called inside a `with p.loop():` block.")
        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        compiled = query.to_sql()
        sql = joined("SELECT EXISTS (", _strip_semicolons(compiled), ")")
        self._active_loop.break_conditions.append((sql, empty))


class _ArityBuilder:
    """``p.with_arity(n)``: carries the conflict-key arity to ``upsert``."""

    def __init__(self, proc, arity):
        self.proc = proc
        self.arity = arity

    def upsert(self, consequence, *filters):
        """Merge the rows that ``filters`` give into the relation of ``consequence``."""
        proc = self.proc
        rel, record, create, name = build_source_select(proc.model, filters, consequence)
        proc._check_relation_scope(rel)
        proc._dispatch(build_upsert_sql(record, create, name, self.arity, proc.model))


class LoopContext:
    """``with p.loop():``: the recorded statements and break conditions of one loop."""

    def __init__(self, proc):
        self.proc = proc
        self.statements = []
        self.break_conditions = []

    def __enter__(self):
        if self.proc._active_loop is not None:
            raise ValueError(
                "Nested `with p.loop():` blocks are not supported by the current vorlo DSL implementation -- "
                "run them sequentially instead."
            )
        self.proc._active_loop = self
        return self

    def __exit__(self, exc_type, exc, tb):
        self.proc._active_loop = None
        if exc_type is None:
            self._drive()
        return False

    def _drive(self):
        model = self.proc.model
        if not self.break_conditions:
            raise ValueError(
                "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate."
            )
        limit = MAX_LOOP_ITERATIONS
        for _ in range(limit):
            _run_in_transaction(model, self.statements)
            model.datalog_dirty = True
            for sql, empty in self.break_conditions:
                row = first_row(model.con.execute(sql))
                exists = bool(row[0]) if row is not None else False
                if exists != bool(empty):
                    return
        raise RuntimeError(
            "Loop did not converge within " + str(limit) + " iterations -- check the break_if(...) condition(s)."
        )
