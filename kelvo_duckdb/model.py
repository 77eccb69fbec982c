"""The ``Model``: the database context of one semantic model.

A model opens (or adopts) a DuckDB connection, routes every statement
through a :class:`~kelvo_duckdb.proxy.ConnectionProxy`, loads the ``sovra``
extension, keeps the registries of concepts, views, constraints,
requirements and rules with their dirty flags, and is the factory of the
language's objects. Other parts of the package read and set attributes on
it directly, and read the attributes it does not create with defaults.
"""

from __future__ import annotations

import atexit
import collections
import os
import sys
import warnings
import weakref
from contextlib import contextmanager as _contextmanager

import duckdb

__all__ = ["Model"]

_MEMORY = ":memory:"

_EXTENSION_REQUIRED_MESSAGE = (
    "sovra extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading sovra: ...' message above for the specific cause). Common causes: "
    "the extension hasn't been built (`make release`/`make debug`) or the wheel's bundled binary "
    "is missing; or, if you passed your own connection=, it wasn't created with "
    "allow_unsigned_extensions=true (sovra is unsigned). Pass require_extension=False to construct "
    "a degraded Model anyway (e.g. for static inspection or tests that never evaluate a query); "
    "model.extension_loaded reports the actual state either way."
)


class _DirtySetDict(collections.UserDict):
    """A registry mapping that marks its model's schema dirty on every write and deletion."""

    def __init__(self, model, *args, **kwargs):
        self._model = model
        super().__init__(*args, **kwargs)

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._model._schema_dirty = True

    def __delitem__(self, key):
        super().__delitem__(key)
        self._model._schema_dirty = True


class _DirtyAppendList(list):
    """A registry list whose ``append`` marks its model's schema dirty."""

    def __init__(self, model, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._model = model

    def append(self, value):
        super().append(value)
        self._model._schema_dirty = True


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
        print("sovra: a fact stated with define() on model %r could not be written %s and is lost: "
              "%s (%s: %s)" % (model.name, when, result.description, type(result.error).__name__,
                               result.error), file=sys.stderr)


def _host_connection(config):
    """The raw connection a host configuration object hands out."""
    return config.get_connection(None).get_session().con


class Model:
    """Central database context for the Kelvo semantic layer."""

    _datalog_data_dirty = True
    _marking_rule_only = False
    _SCALAR_TABLE = "sovra_scalar"
    _SCALAR_CONCEPT = "SovraScalar"

    def __init__(self, name="model", db_path=_MEMORY, connection=None, config=None, require_extension=True):
        self.name = name
        self.ref_counter = 0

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
                raw = duckdb.connect(db_path, config={"allow_unsigned_extensions": "true"})
                opened_here = raw
        else:
            settings = {"allow_unsigned_extensions": "true"}
            if config and isinstance(config, dict):
                settings.update(config)
            raw = duckdb.connect(db_path, config=settings)
            opened_here = raw

        self._opened_connection = opened_here is not None
        try:
            self._finish_construction(raw, require_extension)

            from kelvo_duckdb.model_helpers import Enum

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

    def _finish_construction(self, raw, require_extension):
        from kelvo_duckdb.model_connection import load_sovra_extension
        from kelvo_duckdb.proxy import ConnectionProxy

        self.con = ConnectionProxy(raw, self)
        self.use_cpp_compiler = True
        # Semantic rewrites while queries are serialised (partition pruning,
        # inverse-relationship collapse); false compiles queries as written.
        self.use_query_optimizer = True
        from kelvo_duckdb.compiler.plan_cache import new_plan_cache

        self._plan_cache = new_plan_cache()
        self.extension_loaded = load_sovra_extension(self)
        if require_extension and not self.extension_loaded:
            from kelvo_duckdb.model_connection import SOVRA_EXTENSION_PATH_ENV, named_sovra_path

            named = named_sovra_path()
            if named is not None:
                raise RuntimeError(
                    f"Model(): the sovra extension named by {SOVRA_EXTENSION_PATH_ENV} ({named}) "
                    "did not load (see the 'Error loading ...' line above), and no other build "
                    f"is loaded in its place. Point {SOVRA_EXTENSION_PATH_ENV} at a built "
                    "sovra.duckdb_extension, or unset it to use the build of this package."
                )
            raise RuntimeError(_EXTENSION_REQUIRED_MESSAGE)

        self._schema_dirty = True
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._requirements = []
        self._pending_rules = []
        self.datalog_rules = _DirtyAppendList(self)
        self.datalog_dirty = False
        self._extra_catalog_syncs = _DirtyAppendList(self)

        from kelvo_duckdb.query import set_active_model

        set_active_model(self)
        _OPEN_MODELS.add(self)

    # ------------------------------------------------------------------
    # Closing
    # ------------------------------------------------------------------

    def close(self):
        """Write the facts still queued by define(), then close the database.

        The extension's own connection to the database is handed back first,
        so closing writes the database's log into its file. A fact that cannot
        be written raises (nothing is closed then); closing twice does nothing.
        """
        if self.__dict__.get("_closed"):
            return None
        con = self.__dict__.get("con")
        if con is not None and getattr(self, "_pending_rules", None):
            self.flush_pending_rules()
        self._closed = True
        _OPEN_MODELS.discard(self)
        if con is not None:
            con.close()
        return None

    @property
    def closed(self):
        """True once close() has run."""
        return bool(self.__dict__.get("_closed"))

    def _finish(self, at_exit):
        """Write queued facts (reporting those that fail) when the model goes away."""
        if self.__dict__.get("_closed"):
            return
        con = self.__dict__.get("con")
        if con is None:
            return
        if getattr(self, "_pending_rules", None):
            when = "at interpreter exit" if at_exit else "when the model was dropped"
            try:
                _report_unwritten(self, self.flush_pending_rules(on_error="skip"), when)
            except Exception as exc:
                print("sovra: the facts queued by define() on model %r could not be written %s: "
                      "%s: %s" % (self.name, when, type(exc).__name__, exc), file=sys.stderr)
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
    def con(self):
        return self.__dict__.get("con")

    @con.setter
    def con(self, value):
        own = self.__dict__
        if own.get("_pending_catalog_batch") is not None:
            through = own.get("con")
            if through is None:
                through = value
            if through is not None:
                from kelvo_duckdb.catalog_batch import drain

                drain(self, through)
        if isinstance(value, duckdb.DuckDBPyConnection):
            # A bare connection would bypass the statement road (rule settling,
            # registration flush, cache upkeep), so it is wrapped here too.
            from kelvo_duckdb.proxy import ConnectionProxy

            value = ConnectionProxy(value, self)
        own["con"] = value

    # ------------------------------------------------------------------
    # Flags and registries
    # ------------------------------------------------------------------

    @property
    def _schema_dirty(self):
        return self.__dict__.get("_Model__schema_dirty", True)

    @_schema_dirty.setter
    def _schema_dirty(self, value):
        self.__dict__["_Model__schema_dirty"] = value

    @property
    def datalog_dirty(self):
        return self.__dict__.get("_datalog_dirty", False)

    @datalog_dirty.setter
    def datalog_dirty(self, value):
        self._datalog_dirty = value
        if value and not self._marking_rule_only:
            self._datalog_data_dirty = True

    @property
    def concepts(self):
        return list(self._concepts.values())

    @property
    def concept_index(self):
        return self._concepts

    @property
    def requirements(self):
        return self._requirements

    # ------------------------------------------------------------------
    # Rule-evaluation scopes
    # ------------------------------------------------------------------

    @_contextmanager
    def deferred_evaluation(self):
        """Suspend rule settling for the block; settle once when the outermost block ends."""
        already = getattr(self, "_deferring_evaluation", False)
        self._deferring_evaluation = True
        try:
            yield self
        finally:
            self._deferring_evaluation = already
        if not already:
            self.flush_and_evaluate()

    @_contextmanager
    def rule_only_change(self):
        """Mark the enclosed change as adding rules only, so data stays clean."""
        previous = self._marking_rule_only
        self._marking_rule_only = True
        try:
            yield self
        finally:
            self._marking_rule_only = previous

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
    ):
        existing = self._concepts.get(name) if isinstance(name, str) else None
        if existing is not None:
            from kelvo_duckdb.concept_helpers import refuse_concept_redeclaration

            refuse_concept_redeclaration(existing, identify_by)
            return existing
        from kelvo_duckdb.concept import Concept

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

    def Property(self, fstring, column_name=None, mapped_to=None, required=False, inverse=None, short_name=None):
        from kelvo_duckdb.property import Property

        return Property(
            self,
            fstring,
            column_name=column_name,
            mapped_to=mapped_to,
            required=required,
            inverse=inverse,
            short_name=short_name,
        )

    def Relationship(self, fstring, mapped_to=None, required=False, inverse=None, short_name=None):
        from kelvo_duckdb.relationship import Relationship

        rel = Relationship(self, fstring, mapped_to=mapped_to, required=required, inverse=inverse, short_name=short_name)
        if rel.concepts_and_roles:
            return rel
        return self._declare_scalar_variable(rel)

    def _declare_scalar_variable(self, rel):
        from kelvo_duckdb.model_scalar import declare_scalar_variable

        return declare_scalar_variable(self, rel)

    def Table(self, table_name):
        from kelvo_duckdb.model_data import table

        return table(self, table_name)

    def data(self, df):
        from kelvo_duckdb.model_data import data

        return data(self, df)

    def range(self, *args):
        from kelvo_duckdb.model_data import range_

        return range_(self, *args)

    # ------------------------------------------------------------------
    # Queries, paths, procedures, set operations
    # ------------------------------------------------------------------

    def where(self, *filters):
        from kelvo_duckdb.query import Query

        return Query(self, filters)

    def select(self, *projections):
        from kelvo_duckdb.query import Query

        return Query(self).select(*projections)

    def path(self, *args):
        from kelvo_duckdb.path import PathPattern

        return PathPattern(self, args)

    def procedure(self, *outputs):
        from kelvo_duckdb.procedural import ProcedureContext

        return ProcedureContext(self, outputs)

    def rpq(self, start, pattern, end=None, selector=None, restrictor=None, start_where=None):
        from kelvo_duckdb.rpq import Restrictor, RpqQuery, Selector

        if selector is None:
            selector = Selector.ANY_SHORTEST
        if restrictor is None:
            restrictor = Restrictor.WALK
        return RpqQuery(
            self, start, pattern, end=end, selector=selector, restrictor=restrictor, start_where=start_where
        )

    def union(self, *queries):
        from kelvo_duckdb.semantic_helpers import union

        return union(*queries)

    def intersect(self, *queries):
        from kelvo_duckdb.semantic_helpers import intersect

        return intersect(*queries)

    def except_(self, *queries):
        from kelvo_duckdb.semantic_helpers import except_

        return except_(*queries)

    # ------------------------------------------------------------------
    # Raw SQL
    # ------------------------------------------------------------------

    def exec_sql(self, query, raise_on_error=False):
        from kelvo_duckdb.model_sql import exec_sql

        return exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql

    # ------------------------------------------------------------------
    # Rules and requirements
    # ------------------------------------------------------------------

    def define(self, *rules):
        from kelvo_duckdb.model_rules import define

        return define(self, *rules)

    def drop_rule(self, rule):
        """Remove a rule stated with where(...).define(...); ``rule`` is an element of ``datalog_rules``."""
        from kelvo_duckdb.model_rules import drop_rule

        return drop_rule(self, rule)

    def define_facts(self, *consequences):
        from kelvo_duckdb.model_rules import define_facts

        return define_facts(self, *consequences)

    def flush_pending_rules(self, on_error="raise"):
        from kelvo_duckdb.model_rules import flush_pending_rules

        return flush_pending_rules(self, on_error)

    def _build_violation_sql(self, condition):
        from kelvo_duckdb.model_requirements import build_violation_sql

        return build_violation_sql(self, condition)

    def _build_identity_constraint_gql(self, concept):
        from kelvo_duckdb.model_requirements import build_identity_constraint_gql

        return build_identity_constraint_gql(self, concept)

    def require(self, arg1, arg2=None, name=None):
        from kelvo_duckdb.model_requirements import require

        return require(self, arg1, arg2, name)

    def flush_and_evaluate(self, on_error="raise"):
        from kelvo_duckdb.model_requirements import flush_and_evaluate

        return flush_and_evaluate(self, on_error)

    def check_requirements(self):
        from kelvo_duckdb.model_requirements import check_requirements

        return check_requirements(self)

    # ------------------------------------------------------------------
    # Foreign keys
    # ------------------------------------------------------------------

    def register_fks(self, connection=None):
        """Discovers and registers all valid foreign key constraint hints in DuckDB."""
        from kelvo_duckdb.model_fks import register_fks

        register_fks(self, connection, stacklevel=3)
        return None
