"""The ``Model``: the database context of one semantic model.

A model opens (or adopts) a DuckDB connection, routes every statement
through a :class:`~kelvo_duckdb.proxy.ConnectionProxy`, loads the ``sovra``
extension, keeps the registries of concepts, views, constraints,
requirements and rules, and is the factory of the language's objects. What
it is in the middle of (the schema's sync, the rules' queue and marks, the
open scopes) is one ``ModelState`` at ``model.state``: written through its
named methods, read through its fields and predicates.
"""

from __future__ import annotations

import atexit
import collections
import functools as _functools
import os
import sys
import warnings
import weakref
from contextlib import contextmanager as _contextmanager

import duckdb

import kelvo_duckdb.model_rules as model_rules
import kelvo_duckdb.pending_rules as pending_rules
import kelvo_duckdb.model_requirements as model_requirements
import kelvo_duckdb.model_sql as model_sql
import kelvo_duckdb.model_data as model_data
import kelvo_duckdb.catalog_batch as catalog_batch
import kelvo_duckdb.model_connection as model_connection
import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import ModelKept, ModelState
from kelvo_duckdb.fact_refusals import tell_untold_refusal, untold_refusals

from typing import TYPE_CHECKING
from kelvo_duckdb.progress import in_terminal
from kelvo_duckdb.proxy import ConnectionProxy, data_road
from kelvo_duckdb.query import Query, set_active_model
from kelvo_duckdb.dsl_validation import reject_python_bool
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.model_scalar import SCALAR_CONCEPT, SCALAR_TABLE, declare_scalar_variable
from kelvo_duckdb.model_data import data, table
from kelvo_duckdb.semantic_helpers import except_, intersect, union
from kelvo_duckdb.model_rules import define_facts
from kelvo_duckdb.rule_drops import drop_rule
from kelvo_duckdb.model_fks import register_fks
from kelvo_duckdb.model_helpers import Enum
from kelvo_duckdb.duckdb_release import fit_optimizers, open_database, unsupported_duckdb_message
from kelvo_duckdb.model_connection import SOVRA_EXTENSION_PATH_ENV, _set_for_every_thread, named_sovra_path
from kelvo_duckdb.concept_helpers import refuse_concept_redeclaration

if TYPE_CHECKING:  # names of the annotations only; nothing is imported at run time
    from kelvo_duckdb.model_requirements import RequirementWrapper
    from kelvo_duckdb.path import PathPattern
    from kelvo_duckdb.procedural import ProcedureContext
    from kelvo_duckdb.property import Property
    from kelvo_duckdb.rpq import RpqQuery
    from kelvo_duckdb.union_query import UnionQuery
    from kelvo_duckdb.wrapper import DataFrameWrapper, TableWrapper

__all__ = ["Model"]

_MEMORY = ":memory:"

_EXTENSION_REQUIRED_MESSAGE = (
    "sovra extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading sovra: ...' message above for the specific cause). Common causes: "
    "the package was installed without its built extension (install it with pip from the source "
    "checkout: pip install -e ., which builds it) or the wheel's bundled binary is missing; or, if you passed your own connection=, it wasn't created with "
    "allow_unsigned_extensions=true (sovra is unsigned). Pass require_extension=False to construct "
    "a degraded Model anyway (e.g. for static inspection or tests that never evaluate a query); "
    "model.extension_loaded reports the actual state either way."
)


def _state_field(name):
    """A model attribute that reads and writes the field ``name`` of ``model.state``."""
    return property(lambda model: getattr(model.state, name),
                    lambda model, value: setattr(model.state, name, value))


class _DirtySetDict(collections.UserDict):
    """A registry mapping that marks its model's schema dirty on every write and deletion."""

    def __init__(self, model, *args, **kwargs):
        self._model = model
        super().__init__(*args, **kwargs)

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._model.state.schema_changed()

    def __delitem__(self, key):
        super().__delitem__(key)
        self._model.state.schema_changed()


class _DirtyAppendList(list):
    """A registry list whose ``append`` marks its model's schema dirty."""

    def __init__(self, model, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._model = model

    def append(self, value):
        super().append(value)
        self._model.state.schema_changed()


# Every open model, so that the facts still queued on it are written and its
# database is closed cleanly when the interpreter exits.
_OPEN_MODELS = weakref.WeakSet()


def _close_models_at_exit():
    for model in list(_OPEN_MODELS):
        try:
            model._finish(at_exit=True)
        except BaseException as exc:  # an exit hook must not stop the others
            print("sovra: closing model %r at exit failed: %s: %s"
                  % (getattr(model, "name", "?"), type(exc).__name__, exc), file=sys.stderr)


atexit.register(_close_models_at_exit)


def _report_unwritten(model, results, when):
    failed = [r for r in results or () if not r.ok]
    for result in failed:
        site = getattr(result.rule, "call_site", None)
        print("sovra: a fact stated with define()%s on model %r could not be written %s and is lost: "
              "%s (%s: %s)" % (" at " + site if site else "", model.name, when, result.description,
                               type(result.error).__name__, result.error), file=sys.stderr)


def _host_connection(config):
    """The raw connection a host configuration object hands out."""
    return config.get_connection(None).get_session().con


class Model:
    """A semantic model over one DuckDB database: declare, load, state rules and requirements, ask.

    Arguments: ``name`` (shown in messages), ``db_path`` (a database file;
    in memory by default, or the ``SOVRA_DB_PATH`` environment variable),
    ``connection`` (a DuckDB connection of your own, opened with
    ``allow_unsigned_extensions`` set), ``require_extension`` (False builds a
    model even when the ``sovra`` extension cannot be loaded; it then cannot
    run queries). ``m.con`` is the connection: use it as a DuckDB connection.

    Example::

        from kelvo_duckdb import Model, Float, String
        m = Model()                                   # in memory; Model(db_path="shop.duckdb") keeps it
        Product = m.Concept("Product", identify_by={"sku": String})
        m.Property(f"{Product} has {Float:price}")
        m.define(Product.new(sku="p1", price=9.5), Product.new(sku="p2", price=3.0))
        p = Product.ref()
        m.where(p.price > 5).select(p.sku, p.price).to_df()   # one row: p1, 9.5
    """

    _SCALAR_TABLE = SCALAR_TABLE
    _SCALAR_CONCEPT = SCALAR_CONCEPT

    def __init__(self, name: str = "model", db_path: str = _MEMORY, connection=None, config=None,
                 require_extension: bool = True) -> None:
        self.name = name
        self.ref_counter = 0
        self.kept  # made first: the package's modules reach it by ``kept_of`` from here on

        if connection is None and db_path == _MEMORY:
            env_path = os.environ.get("SOVRA_DB_PATH")
            if env_path is not None:
                db_path = env_path

        opened_here = None
        if connection is not None:
            raw = connection
        elif config is not None and hasattr(config, "get_connection"):
            try:
                raw = _host_connection(config)
            except Exception as exc:
                warnings.warn(
                    "sovra: Model(config=...) could not get a connection from "
                    + type(config).__name__
                    + ".get_connection(None).get_session().con ("
                    + type(exc).__name__
                    + ": "
                    + str(exc)
                    + "); opening db_path "
                    + repr(db_path)
                    + " instead.",
                    RuntimeWarning,
                    stacklevel=2,
                )
                raw = open_database(db_path, {"allow_unsigned_extensions": "true"})
                opened_here = raw
        else:
            settings = {"allow_unsigned_extensions": "true"}
            if config and isinstance(config, dict):
                settings.update(config)
            raw = open_database(db_path, settings)
            opened_here = raw

        if opened_here is None:
            # A connection handed to the model: its database is fitted as a database the model opens is.
            fit_optimizers(raw)
        self._opened_connection = opened_here is not None
        # What repr() names as the database: the path the model opened, or none for an adopted connection.
        self._database_label = db_path if opened_here is not None else None
        try:
            self._finish_construction(raw, require_extension)


            class BoundEnum(Enum):
                _model = self

            self.Enum = BoundEnum
        except BaseException:
            if opened_here is not None:
                try:
                    opened_here.close()
                except Exception:
                    pass
            raise

    def _progress_bar_only_in_a_terminal(self):
        """DuckDB's progress bar for long statements on a connection the model opened: shown in a terminal only."""
        if in_terminal():
            return
        try:
            _set_for_every_thread(self, "SET enable_progress_bar = false;")
        except Exception:
            pass

    def _finish_construction(self, raw, require_extension):
        self.con = ConnectionProxy(raw, self)
        self.use_cpp_compiler = True
        # Semantic rewrites while queries are serialised (partition pruning,
        # inverse-relationship collapse); false compiles queries as written.
        self.use_query_optimizer = True
        self._plan_cache = hooks.new_plan_cache()
        self.extension_loaded = model_connection.load_sovra_extension(self, required=require_extension)
        if self.__dict__.get("_opened_connection"):
            self._progress_bar_only_in_a_terminal()
            self.con.transaction_watch.none_open_yet()
        if require_extension and not self.extension_loaded:
            named = named_sovra_path()
            if named is not None:
                raise RuntimeError(
                    f"Model(): the sovra extension named by {SOVRA_EXTENSION_PATH_ENV} ({named}) "
                    "did not load (see the 'Error loading ...' line above), and no other build "
                    f"is loaded in its place. Point {SOVRA_EXTENSION_PATH_ENV} at a built "
                    "sovra.duckdb_extension, or unset it to use the build of this package."
                )
            unsupported = unsupported_duckdb_message()
            if unsupported is not None:
                raise RuntimeError("Model(): " + unsupported)
            raise RuntimeError(_EXTENSION_REQUIRED_MESSAGE)

        self.state.schema_changed()
        if self.__dict__.get("_opened_connection") and self._database_label in (_MEMORY, ""):
            # A private database of the model's own: its catalog starts empty.
            hooks.catalog_starts_empty(self)
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._requirements = []
        self.datalog_rules = _DirtyAppendList(self)
        self._extra_catalog_syncs = _DirtyAppendList(self)


        set_active_model(self)
        _OPEN_MODELS.add(self)

    # ------------------------------------------------------------------
    # Closing
    # ------------------------------------------------------------------

    def close(self) -> None:
        """Write the facts still queued by define(), then close the database.

        The extension's own connection to the database is handed back first,
        so closing writes the database's log into its file. A fact that cannot
        be written raises (nothing is closed then); closing twice does nothing.

        Example: ``m = Model(db_path="shop.duckdb"); ...; m.close()``.
        """
        if self.__dict__.get("_closed"):
            return None
        con = self.__dict__.get("con")
        if con is not None and self.state.has_pending_rules:
            self.flush_pending_rules()
        # Queued facts refused when a statement's settling wrote them, and never told since, are told
        # here as a fact that cannot be written is (once: closing again closes).
        tell_untold_refusal(self)
        self._closed = True
        _OPEN_MODELS.discard(self)
        if con is not None:
            con.close()
        return None

    @property
    def closed(self) -> bool:
        """True once close() has run. Example: ``m.close(); assert m.closed``."""
        return bool(self.__dict__.get("_closed"))

    def __enter__(self) -> Model:
        """The model itself; the end of the ``with`` block closes it (see close()).

        Example: ``with Model(db_path="shop.duckdb") as m: ...`` -- the file is closed after the block.
        """
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        if exc_type is None:
            self.close()
            return
        # The block failed: close without letting a failure of the queued facts hide its exception.
        try:
            self.close()
        except Exception as close_exc:
            print("sovra: closing model %r after an exception failed: %s: %s"
                  % (self.name, type(close_exc).__name__, close_exc), file=sys.stderr)
            if not self.closed:
                self._closed = True
                _OPEN_MODELS.discard(self)
                con = self.__dict__.get("con")
                if isinstance(con, ConnectionProxy):
                    con.release_and_close()

    def describe_database(self) -> str:
        """The model's database as repr() names it: its path, ':memory:', or an adopted connection.

        Example: ``Model("scratch").describe_database()`` is ``"':memory:'"`` (``"'shop.db'"`` for
        ``Model("shop", db_path="shop.db")``).
        """
        label = self.__dict__.get("_database_label")
        return repr(label) if label is not None else "a connection of the caller's"

    def __repr__(self) -> str:
        name = self.__dict__.get("name", "?")
        if self.closed:
            return "<Model %r, closed>" % (name,)
        concepts = self.__dict__.get("_concepts")
        names = [str(key) for key in concepts.keys()] if concepts is not None else []
        shown = ", ".join(names[:8]) + (", ..." if len(names) > 8 else "")
        return "<Model %r on %s: %d concept%s%s>" % (
            name, self.describe_database(), len(names), "" if len(names) == 1 else "s",
            " (" + shown + ")" if names else "")

    def _finish(self, at_exit):
        """Write queued facts (reporting those that fail) when the model goes away."""
        if self.__dict__.get("_closed"):
            return
        con = self.__dict__.get("con")
        if con is None:
            return
        if self.state.has_pending_rules:
            when = "at interpreter exit" if at_exit else "when the model was dropped"
            try:
                _report_unwritten(self, self.flush_pending_rules(on_error="skip"), when)
            except Exception as exc:
                print("sovra: the facts queued by define() on model %r could not be written %s: "
                      "%s: %s" % (self.name, when, type(exc).__name__, exc), file=sys.stderr)
        for text in untold_refusals(self):
            print("sovra: facts stated with define() on model %r were refused when a statement's settling wrote "
                  "them, and no statement read what they write before the model went away (%s): %s"
                  % (self.name, "at interpreter exit" if at_exit else "when the model was dropped", text),
                  file=sys.stderr)
        if at_exit and self.__dict__.get("_opened_connection"):
            self._closed = True
            con.close()

    def __del__(self):
        try:
            self._finish(at_exit=False)
        except Exception:
            pass

    # ------------------------------------------------------------------
    # Connection
    # ------------------------------------------------------------------

    @property
    def con(self) -> ConnectionProxy:
        """The model's DuckDB connection; every statement sent through it keeps the model in step.

        Example: ``m.con.execute("SELECT count(*) FROM product").fetchone()``.
        """
        return self.__dict__.get("con")

    @con.setter
    def con(self, value):
        own = self.__dict__
        if own.get("_pending_catalog_batch") is not None:
            through = own.get("con")
            if through is None:
                through = value
            if through is not None:
                catalog_batch.drain(self, through)
        if isinstance(value, duckdb.DuckDBPyConnection):
            # A bare connection would bypass the statement road (rule settling,
            # registration flush, cache upkeep), so it is wrapped here too.
            value = ConnectionProxy(value, self)
        own["con"] = value

    # ------------------------------------------------------------------
    # Flags and registries
    # ------------------------------------------------------------------

    @_functools.cached_property
    def state(self) -> ModelState:
        """What the model is in the middle of (schema sent, rules queued or stale, scopes open).

        The model and the modules that change it write through its methods; others read it.
        Example: ``m.state.has_pending_rules``.
        """
        return ModelState()

    @_functools.cached_property
    def kept(self) -> ModelKept:
        """What the package's modules keep on the model between calls (caches, memos, helper registries),
        one named field each. Example: ``m.kept.plan_cache``."""
        return ModelKept(self.__dict__)

    @property
    def datalog_dirty(self) -> bool:
        """True while rules must be evaluated again before the next query reads derived rows.

        Example: ``m.define(...); m.datalog_dirty`` is True until the next query evaluates the rules.
        """
        return self.state.rules_dirty

    @datalog_dirty.setter
    def datalog_dirty(self, value):
        self.state.rules_changed(value)

    # The flags under the names they had before they moved into ``state``.
    _schema_dirty = _state_field("schema_dirty")
    _catalog_synced_epoch = _state_field("synced_epoch")
    _datalog_data_dirty = _state_field("data_dirty")
    _pending_rules = _state_field("pending_rules")
    _datalog_evaluated_rules = _state_field("evaluated_rules")
    _datalog_restricted = _state_field("restricted")
    _evaluating_datalog = _state_field("evaluating")
    _deferring_evaluation = _state_field("deferring")
    _bypass_requirements = _state_field("bypassing")
    _writing_solution = _state_field("writing_solution")
    _marking_rule_only = _state_field("rule_only")
    # The tabular estimators' name counter, under the name it had before it moved into ``state``.
    _tabicl_name_seq = property(lambda model: model.state.last_number("tabular estimators"),
                                lambda model, value: model.state.number_drawn("tabular estimators", value))
    # The counters of numbered frame and range tables (see ``wrapper.next_free_name``), likewise.
    _df_counter = property(lambda model: model.state.last_number("_df_counter"),
                           lambda model, value: model.state.number_drawn("_df_counter", value))
    _range_counter = property(lambda model: model.state.last_number("_range_counter"),
                              lambda model, value: model.state.number_drawn("_range_counter", value))

    @property
    def concepts(self) -> list:
        """The declared concepts, in declaration order. Example: ``[c._concept_name for c in m.concepts]``."""
        return list(self._concepts.values())

    @property
    def concept_index(self) -> dict:
        """The declared concepts by name. Example: ``m.concept_index["Product"]``."""
        return self._concepts

    @property
    def requirements(self) -> list:
        """The registered requirements as (name, condition, violation query) tuples.

        Example: ``[name for name, _, _ in m.requirements]``.
        """
        return self._requirements

    @property
    def opened_its_connection(self) -> bool:
        """Whether the model opened its database itself (rather than adopting a connection of the caller's).

        Example: ``Model("scratch").opened_its_connection`` is True (False for ``Model("shop", connection=con)``).
        """
        return bool(self.__dict__.get("_opened_connection"))

    @property
    def opened_private_database(self) -> bool:
        """Whether the model opened a private in-memory database of its own.

        Example: ``Model("scratch").opened_private_database`` is True.
        """
        return self.opened_its_connection and self.__dict__.get("_database_label") in (_MEMORY, "")

    # ------------------------------------------------------------------
    # Rule-evaluation scopes
    # ------------------------------------------------------------------

    @_contextmanager
    def deferred_evaluation(self):
        """Suspend rule settling for the block; settle once when the outermost block ends.

        Example: ``with m.deferred_evaluation(): m.con.execute("INSERT ..."); m.con.execute("INSERT ...")``.
        """
        with self.state.deferred() as already:
            yield self
        if not already:
            self.flush_and_evaluate()

    @_contextmanager
    def rule_only_change(self):
        """Mark the enclosed change as adding rules only, so data stays clean.

        Example: ``with m.rule_only_change(): m.where(links(a, b)).define(reaches(a, b))``.
        """
        with self.state.rules_only():
            yield self

    # ------------------------------------------------------------------
    # Declarations
    # ------------------------------------------------------------------

    def Concept(
        self,
        name,
        table_name=None,
        identify_by=None,
        extends=None,
        identity_includes_type=False,
        partition_by=None,
        partitions=None,
        sync=True,
    ) -> Concept:
        """Declare an entity type (a table) or return the one already declared under ``name``.

        ``identify_by`` maps the identifying fields to their types; ``extends``
        lists supertypes; ``table_name`` names the table (the lower-cased name
        by default).

        Example::

            Person = m.Concept("Person", identify_by={"id": Integer})
            Employee = m.Concept("Employee", extends=[Person])
            m.define(Person.new(id=1))
        """
        existing = self._concepts.get(name) if isinstance(name, str) else None
        if existing is not None:
            refuse_concept_redeclaration(existing, identify_by)
            return existing
        return Concept(
            self,
            name,
            table_name=table_name,
            identify_by=identify_by,
            extends=extends,
            identity_includes_type=identity_includes_type,
            partition_by=partition_by,
            partitions=partitions,
            sync=sync,
        )

    def Property(self, fstring: str, column_name: str | None = None, mapped_to=None, required: bool = False,
                 inverse: str | None = None, short_name: str | None = None) -> Property:
        """Declare a functional (many-to-one) property by its reading; it becomes a column.

        Example::

            m.Property(f"{Person} has {Integer:age}")            # Person.age, a column of person
            m.Property(f"{Order} placed by {Customer:customer}")  # a foreign-key column
            p = Person.ref(); m.where(p.age >= 18).select(p.id).to_df()
        """

        return Property(
            self,
            fstring,
            column_name=column_name,
            mapped_to=mapped_to,
            required=required,
            inverse=inverse,
            short_name=short_name,
        )

    def Relationship(self, fstring: str, mapped_to=None, required: bool = False, inverse: str | None = None,
                     short_name: str | None = None) -> Relationship:
        """Declare a multi-valued relationship by its reading; it is stored in a bridge table.

        Example::

            knows = m.Relationship(f"{Person} knows {Person:friend}")
            m.define(knows(Person.lookup(id=1), Person.lookup(id=2)))
            a, b = Person.ref(), Person.ref()
            m.where(knows(a, b)).select(a.id, b.id).to_df()
        """
        rel = Relationship(self, fstring, mapped_to=mapped_to, required=required, inverse=inverse, short_name=short_name)
        if rel.concepts_and_roles:
            return rel
        return self._declare_scalar_variable(rel)

    def _declare_scalar_variable(self, rel):
        return declare_scalar_variable(self, rel)

    def Table(self, table_name: str) -> TableWrapper:
        """An existing table of the database, whose columns serve as values in queries and loads.

        Example: ``t = m.Table("raw_people"); m.define(Person.new(id=t.id, age=t.age))``.
        """
        return table(self, table_name)

    def data(self, df) -> DataFrameWrapper:
        """A DataFrame (or a ``pyarrow.Table``) as a source of values: its columns stand for its rows' values.

        Example: ``rows = m.data(df); m.define(Person.new(id=rows.id, age=rows.age))``.
        """
        return data(self, df)

    def range(self, *args: int) -> DataFrameWrapper:
        """The integers ``range(start, stop, step)`` as a value source for queries and loads.

        Example: ``r = m.range(1, 4); m.select(r.range).to_df()`` gives 1, 2 and 3 in column ``range``.
        """
        return model_data.range_(self, *args)

    # ------------------------------------------------------------------
    # Queries, paths, procedures, set operations
    # ------------------------------------------------------------------

    def where(self, *filters) -> Query:
        """A query that keeps the bindings meeting every filter; add ``.select(...)`` and run ``.to_df()``.

        Example::

            p = Person.ref()
            m.where(p.age >= 18, p.age < 65).select(p.id, p.age).to_df()
        """
        reject_python_bool(filters, "where")
        return Query(self, filters)

    def select(self, *projections) -> Query:
        """A query whose answer has one column per projection.

        Example: ``p = Person.ref(); m.select(p.id, p.age).to_df()``; with an
        aggregate: ``m.select(aggregates.count(p).alias("n")).to_df()``.
        """
        return Query(self).select(*projections)

    def path(self, *args) -> PathPattern:
        """A path pattern over one repeated relationship, queryable as a traversal variable.

        Example: ``m.path(a, knows.repeat(1, 3), b)``; see docs/guide.md.
        """
        return hooks.path_pattern(self, args)

    def procedure(self, *outputs) -> ProcedureContext:
        """An imperative block whose assignments, upserts and loops run as DuckDB statements.

        Example: ``with m.procedure() as proc: ...``; see docs/guide.md.
        """
        return hooks.procedure(self, outputs)

    def rpq(self, start, pattern, end=None, selector=None, restrictor=None, start_where=None) -> RpqQuery:
        """A regular path query from ``start`` along ``pattern`` (to ``end``), as rows of paths.

        ``selector`` defaults to the shortest path per pair, ``restrictor`` to walks.

        Example::

            from kelvo_duckdb import rpq
            r = m.rpq([1], rpq.plus(knows)).paths()   # from person 1 along knows, once or more
            m.select(r.src, r.dst, r.length).to_df()
        """
        return hooks.rpq_query(
            self, start, pattern, end=end, selector=selector, restrictor=restrictor, start_where=start_where
        )

    def union(self, *queries) -> UnionQuery:
        """The rows of all the queries (duplicates kept). Example: ``m.union(q1, q2).to_df()``."""
        return union(*queries)

    def intersect(self, *queries) -> UnionQuery:
        """The rows every query returns. Example: ``m.intersect(q1, q2).to_df()``."""
        return intersect(*queries)

    def except_(self, *queries) -> UnionQuery:
        """The rows of the first query that no other returns. Example: ``m.except_(q1, q2).to_df()``."""
        return except_(*queries)

    # ------------------------------------------------------------------
    # Raw SQL
    # ------------------------------------------------------------------

    def exec_sql(self, query: str, raise_on_error: bool = False) -> str:
        """Run one SQL statement and return its rows as JSON text (a list of objects).

        Example: ``json.loads(m.exec_sql("SELECT 1 AS one"))`` gives ``[{"one": 1}]``.
        """
        return model_sql.exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql  # the same entry point under its older name

    # ------------------------------------------------------------------
    # Rules and requirements
    # ------------------------------------------------------------------

    def define(self, *rules) -> Model:
        """State facts or rules. Without a ``where(...)`` the arguments are facts to store.

        Facts: ``m.define(Person.new(id=1, age=30))``. A rule is written as
        ``m.where(...).define(...)`` and is kept up to date as data changes.

        Example::

            a, b, c = Person.ref(), Person.ref(), Person.ref()
            m.where(knows(a, b), knows(b, c)).define(reaches(a, c))
        """
        with data_road(self):
            return model_rules.define(self, *rules)

    def drop_rule(self, rule) -> Model:
        """Remove a rule stated with ``where(...).define(...)``; returns the model.

        ``rule`` is an element of ``m.datalog_rules``. The relations it wrote are derived again from the
        other rules that write them; one that no rule heads any more loses the values its rules derived
        (it keeps what was stored there before, if no evaluation wrote it since the rule was stated), and
        the entities it created leave with it.

        Example::

            a, b = Person.ref(), Person.ref()
            m.where(knows(a, b)).define(reaches(a, b))
            m.drop_rule(m.datalog_rules[-1])
        """
        return drop_rule(self, rule)

    def define_facts(self, *consequences) -> Model:
        """Store facts at once, never as rules. Example: ``m.define_facts(Person.new(id=2))``."""
        return define_facts(self, *consequences)

    def flush_pending_rules(self, on_error: str = "raise") -> list:
        """Write the facts and rules queued by ``define()`` now; returns one result per queued item.

        ``on_error="skip"`` reports failures in the results instead of raising.
        Example: ``m.flush_pending_rules()``.
        """
        return pending_rules.flush_pending_rules(self, on_error)

    def _build_violation_sql(self, condition):
        return model_requirements.build_violation_sql(self, condition)

    def _build_identity_constraint_gql(self, concept):
        return model_requirements.build_identity_constraint_gql(self, concept)

    def require(self, arg1, arg2=None, name: str | None = None) -> RequirementWrapper:
        """Register an integrity requirement, checked before every query.

        ``m.require(condition, name="...")`` or ``m.require("name", condition)``.
        A requirement over a concept's properties holds for every entity of it;
        a violated one raises ``RequirementViolation`` with the first violating rows.

        Example::

            m.require(Person.age >= 0, name="non_negative_age")
            m.check_requirements()
        """
        return model_requirements.require(self, arg1, arg2, name)

    def flush_and_evaluate(self, on_error: str = "raise"):
        """Write queued facts and evaluate the rules now rather than before the next query.

        Example: ``m.flush_and_evaluate()``.
        """
        with data_road(self):
            return model_requirements.flush_and_evaluate(self, on_error)

    # It does nothing when no fact is queued and the rules are not stale (or there are none): the
    # connection's settling before each statement then skips the call (see ConnectionProxy.settle).
    flush_and_evaluate.idle_without_work = True

    def check_requirements(self) -> None:
        """Evaluate the rules and check every requirement; raise at the first one violated.

        Called by the program, it also raises the first refusal of queued facts no statement was told
        yet (see ``fact_refusals``).

        Example: ``m.check_requirements()`` raises ``RequirementViolation`` naming it.
        """
        with data_road(self):
            model_requirements.check_requirements(self)
        if not sys._getframe(1).f_globals.get("__name__", "").startswith("kelvo_duckdb"):
            tell_untold_refusal(self)

    # ------------------------------------------------------------------
    # Foreign keys
    # ------------------------------------------------------------------

    def register_fks(self, connection=None) -> None:
        """Find the foreign keys among the model's tables and hand them to the optimizer as join hints.

        Example: ``m.register_fks()``.
        """
        register_fks(self, connection, stacklevel=3)
        return None
