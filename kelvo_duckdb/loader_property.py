"""Loaders of property facts and property definitions.

``_load_property_definition`` records a property value asserted for the new
entities of a load in the load's pending concept rows; the rows are written
together with the entities.

``_load_property_reference_call`` writes one asserted property or
relationship fact at once: a value into the property's column, a target's
key into a foreign-key column, or a row into a bridge table. Both ends of the
fact are turned into *link ends*: the concept whose row the end designates
and the conditions that pick that row (identity values, lookup fields, or
columns of a DataFrame). One statement then writes every link, driven by a
registered DataFrame view (a whole frame of facts), by a single row (a
literal fact), or by the source concept's own table (a target looked up by a
property of the source). Before anything is written, each end is probed:
an end that matches no row, or several rows, is refused with a ``ValueError``
that names the fact and the values, so a refused fact writes nothing. After a
foreign-key or bridge write, the extension's edge cache is told the keys just
stored, read from the same pairs that wrote them. A bridge write whose two
ends are each found by a key of one table goes straight from the frame:
the pairs are made distinct only when the frame repeats a pair of look-up
values, and both ends are probed in one pass over the frame; inside the
load's own transaction, a plain insert into an empty bridge is probed
after the write instead, by counting (a refusal rolls the load back). Any
other bridge write keeps its pairs in a scratch table, so the join runs
once for the write and both announcements.

An end's entity may be stored in its concept's table or in the table of
any subtype: probes and joins read all of them, a lookup matching rows
in several is refused as ambiguous, and a qualified bridge end names the
concept whose table holds the row.

The link machinery here is shared with the relationship fact loader.
"""

from __future__ import annotations

import uuid

from .loader_source_rows import _EXACT_KEY_TYPES, table_columns
from .model_data import frame_scan

import pandas as pd

from .compiler.utils import get_pk_column
from .loader_helpers import (  # noqa: F401  (_unique_keys: offered under this module's name)
    _WRITABLE_SCALARS,
    RenderedSQL,
    _unique_keys,
    as_python_scalar,
    check_union_member_concept,
    concept_family,
    creation_written,
    drop_after_edge_syncs,
    family_rows_sql,
    found_key_sql,
    get_concept_class,
    quote_identifier,
    refuse_non_member,
    sql_literal,
    sql_string_literal,
    subtypes_apart_named,
    sync_edge_cache,
    union_target,
)
from .property import ForeignKey
from .relationship import JoinTable
from .types import refuse_unfit_value
from .concept_helpers import reference_written
from kelvo_duckdb.relationship import bridge_endpoint_key_sql, fk_mapping_string
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name

# The entity loader takes the scalar unwrapping from here.
_as_python_scalar = as_python_scalar

_REPORT_LIMIT = 5
# Both directions of each pair in one scan of the pairs.
_EDGE_SQL = (
    "SELECT sovra_add_edge(?, ?, ?, __e.__a, __e.__b), sovra_add_edge(?, ?, ?, __e.__b, __e.__a) "
    "FROM (SELECT CAST({a} AS VARCHAR) AS __a, CAST({b} AS VARCHAR) AS __b FROM ({pairs}) AS __p) AS __e"
)


# ---------------------------------------------------------------------------
# Property definitions
# ---------------------------------------------------------------------------


def _load_property_definition(model, rule, concept_df, concept_literal_rows):
    prop_ref = rule.prop_ref
    concept = prop_ref.concept_ref
    base_concept = get_concept_class(concept)
    col_name = prop_ref.prop_obj.column_name
    v = rule.value

    if isinstance(v, tuple) and len(v) == 0:
        v = True
    if hasattr(v, "wrapper"):
        concept_df[base_concept] = v.wrapper
        cell = v.name
    else:
        refuse_unfit_value(
            getattr(prop_ref.prop_obj, "target_type", None), v, "model.define(...)", repr(col_name)
        )
        cell = RenderedSQL(sql_literal(v))

    rows = concept_literal_rows.setdefault(base_concept, [])
    if not rows:
        rows.append({})
    # The value is asserted for every entity of the concept created so far in
    # this load, not only for the first one.
    for row in rows:
        row[col_name] = cell


# ---------------------------------------------------------------------------
# Link ends
# ---------------------------------------------------------------------------


class _FrameColumn:
    """A column of the DataFrame that drives the write, by name."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = str(name)

    def __repr__(self):
        return "column " + repr(self.name)


class _SourceColumn:
    """A column of the source entity's own row (a lookup by a source property)."""

    __slots__ = ("column", "label")

    def __init__(self, column, label):
        self.column = str(column)
        self.label = label

    def __repr__(self):
        return self.label


class _EntityEnd:
    """An end that designates rows of ``concept``.

    ``conds`` lists (column, value) pairs, every one a condition on the
    concept's table; a value is a literal, a :class:`_FrameColumn` or a
    :class:`_SourceColumn`. ``conds`` is None for a bare concept, which
    designates its rows through the driving frame's key column, or every row
    when the concept's own table drives the write.
    """

    # The end as its fact writes it (``p``, ``Product.ref()``, ``Product``), for messages.
    written = None

    def __init__(self, concept, conds, alias, families=None):
        self.concept = concept
        self.conds = conds
        self.alias = alias
        self.table = concept.table_name
        self.pk = get_pk_column(concept)
        # The end's entity may live in the concept's table or in a subtype's:
        # ``rows_sql`` reads them all, tagged with "__concept" when several.
        # ``families`` keeps what the catalog said of each concept for the ends of one load's links.
        known = families.get(id(concept)) if families is not None else None
        if known is None:
            known = _family_rows(concept, self.name, self.table)
            if families is not None:
                families[id(concept)] = known
        self.family, self.rows_sql, self.tagged = known

    @property
    def name(self):
        return getattr(self.concept, "_concept_name", None)

    def same_rows(self, conds, alias):
        """An end of the same concept reading the same rows, found by ``conds``."""
        return _EntityEnd(self.concept, conds, alias, {id(self.concept): (self.family, self.rows_sql, self.tagged)})

    def key_sql(self):
        return found_key_sql(self.concept, self.alias, self.tagged)

    def frame_columns(self):
        return [v for _, v in self.conds or () if isinstance(v, (_FrameColumn, _SourceColumn))]


def _family_rows(concept, name, table):
    """(family, rows SQL, whether tagged) of the tables that hold the concept's entities."""
    model = getattr(concept, "model", None)
    if model is not None and getattr(model, "con", None) is not None:
        family = concept_family(model, concept)
    else:
        family = [(str(name), str(table))]
    rows_sql, tagged = family_rows_sql(model, family) if len(family) > 1 else (quote_identifier(table), False)
    return family, rows_sql, tagged


class _ValueEnd:
    """A target that is a plain value: a literal or a column of the frame."""

    def __init__(self, value):
        self.value = value


class _Values:
    """Turns the values of a fact into link values and gathers their frames."""

    def __init__(self, fact):
        self.fact = fact
        self.wrappers = []
        self.series = {}

    def convert(self, value, role, field=None, first=True, source_concept=None):
        if isinstance(value, pd.Series):
            name = value.name
            if name is None or (not isinstance(name, (int, float)) and not name) or name == 0:
                name = role + "_id" if first else role + "_" + str(field)
            self.series[name] = value
            return _FrameColumn(name)
        cls_name = type(value).__name__
        if cls_name == "PropertyReference":
            owner = get_concept_class(value.concept_ref)
            if source_concept is not None and owner is source_concept:
                prop = value.prop_obj
                label = str(getattr(owner, "_concept_name", "?")) + "." + str(value._name)
                return _SourceColumn(prop.column_name, label)
            raise ValueError(
                self.fact + ": the lookup value " + repr(value) + " is a property of another "
                "concept; a lookup may name a property of the fact's source concept, a literal "
                "or a DataFrame column."
            )
        if _is_frame_column(value):
            self.wrappers.append(value.wrapper)
            return _FrameColumn(value.name)
        return _literal(value, self.fact)


def _has(obj, name):
    try:
        return hasattr(obj, name)
    except Exception:
        return False


# Language objects whose attribute probes would resolve or declare members.
_STRUCTURAL = frozenset({"Concept", "ConceptReference", "EntityCreation", "PropertyReference"})


def _is_frame_column(value):
    """A column of a DataFrame or table wrapper (it carries its ``wrapper``)."""
    return type(value).__name__ not in _STRUCTURAL and _has(value, "wrapper")


def _literal(value, fact):
    """A value that travels as a statement parameter, or a ValueError."""
    v = as_python_scalar(value)
    kind = getattr(getattr(v, "dtype", None), "kind", None)
    if kind == "M":
        v = pd.Timestamp(v).to_pydatetime()
    elif kind == "m":
        v = pd.Timedelta(v).to_pytimedelta()
    if v is None or isinstance(v, _WRITABLE_SCALARS) or isinstance(v, (list, dict)):
        return v
    raise ValueError(
        fact + ": the value " + repr(value) + " (" + type(value).__name__ + ") cannot be "
        "written; give a literal (text, number, truth value, date or time), a DataFrame "
        "column or a pandas Series."
    )


def _fields_of(end, shown, row):
    """{field: value} of the end's look-up for one row of the values of its ``shown`` columns."""
    values = dict(zip(map(id, shown), row[:-1]))
    return {str(f): values.get(id(v), v) for f, v in end.conds or ()}


def _creation_written(end, shown, missing):
    """The entity creation that makes the first look-up of ``missing`` (rows of the values of the end's
    ``shown`` columns) match, as the program writes it: ``Company.new(id=10)``, a key field the look-up
    leaves out shown by its type (``Branch.new(id=5, region=<String>)``)."""
    fields = list(_fields_of(end, shown, missing[0]).items())
    named = ".new(...)"
    try:
        if fields:
            written = creation_written(end.concept, fields)
            named = written[written.index(".new("):]
    except Exception:
        pass
    more = ", ..." if len(missing) > 1 and named != ".new(...)" else ""
    return str(end.name) + named + more


def _is_plain_literal(value):
    return not isinstance(value, (_FrameColumn, _SourceColumn))


def _describe(ref):
    """A short text for one end of a fact, as the user wrote it."""
    if isinstance(ref, pd.Series):
        return "Series " + repr(ref.name)
    lookup = getattr(ref, "lookup_fields", None) if _has(ref, "lookup_fields") else None
    concept = get_concept_class(ref)
    cname = getattr(concept, "_concept_name", None)
    if lookup:
        return str(cname) + ".lookup(" + _describe_fields(lookup) + ")"
    if _has(ref, "_properties"):
        return str(cname) + ".new(" + _describe_fields(ref._properties) + ")"
    if type(ref).__name__ == "ConceptReference":
        return reference_written(ref)
    if type(ref).__name__ == "Concept":
        return str(cname)
    if _is_frame_column(ref):
        return "column " + repr(getattr(ref, "name", None))
    return repr(ref)


def _describe_fields(fields):
    parts = []
    for k, v in fields.items():
        if isinstance(v, pd.Series):
            text = "<Series " + repr(v.name) + ">"
        elif type(v).__name__ == "PropertyReference":
            text = repr(v)
        elif _is_frame_column(v):
            text = "<column " + repr(getattr(v, "name", None)) + ">"
        else:
            text = repr(as_python_scalar(v))
        parts.append(str(k) + "=" + text)
    return ", ".join(parts)


def _entity_conds(ref, concept, role, values, fact, source_concept=None):
    """The (column, value) conditions that pick the row an end designates."""
    pk = get_pk_column(concept)
    lookup = getattr(ref, "lookup_fields", None) if _has(ref, "lookup_fields") else None
    if lookup:
        return [
            (field, values.convert(v, role, field, i == 0, source_concept))
            for i, (field, v) in enumerate(lookup.items())
        ]
    if _has(ref, "_properties"):
        fields = dict(ref._properties)
        if pk in fields:
            return [(pk, values.convert(fields[pk], role, pk, True))]
        scheme = list(concept.get_identity_scheme())
        if scheme and all(k in fields for k in scheme):
            return [(k, values.convert(fields[k], role, k, i == 0)) for i, k in enumerate(scheme)]
        conds = []
        for field, v in fields.items():
            if isinstance(v, pd.Series) or _is_frame_column(v) or _writable(v):
                conds.append((field, values.convert(v, role, field, not conds)))
        if not conds:
            raise ValueError(
                fact + ": the " + role + " " + _describe(ref) + " carries no value that "
                "identifies its row; give it its key " + repr(pk) + " (or its identity fields) "
                "in .new(...)."
            )
        return conds
    if type(ref).__name__ in ("Concept", "ConceptReference"):
        return None
    # A key given directly: a DataFrame column, a Series or a literal key.
    return [(pk, values.convert(ref, role, pk, True))]


def _field_column(concept, field):
    """The column of ``concept``'s table that a lookup field names.

    A field naming a property stored on the concept's table reads that
    property's column (its foreign-key column for a concept-valued one);
    any other field is taken as a column name itself.
    """
    prop = (getattr(concept, "properties", None) or {}).get(field)
    if type(prop).__name__ == "Property":
        mapping = getattr(prop, "mapped_to", None)
        if isinstance(mapping, ForeignKey):
            return mapping.column_name
        if mapping is None and getattr(prop, "column_name", None):
            return prop.column_name
    return field


def _writable(value):
    if type(value).__name__ in _STRUCTURAL:
        return False
    v = as_python_scalar(value)
    return v is None or isinstance(v, _WRITABLE_SCALARS)


# ---------------------------------------------------------------------------
# The link plan: driver, probes, writes, edge-cache sync
# ---------------------------------------------------------------------------


class EndOfNoEntity(ValueError):
    """A fact's end is a reference or a concept that no look-up, frame or entity of the load picks rows for."""


def check_link_ends(model, link, concept_df):
    """Raise ``EndOfNoEntity`` when an end of ``link`` names no rows, as its write would; nothing is written."""
    _LinkPlan(model, link.fact, link.source, link.target, link.values, concept_df)


class _LinkPlan:
    """Everything one write of links needs; see the module docstring."""

    def __init__(self, model, fact, source, target, values, concept_df, extras=()):
        self.model = model
        self.fact = fact
        self.source = source
        self.target = target
        # Further bridge columns written with each link: (column, value) pairs.
        self.extras = list(extras)
        self.frame = None
        self.view = None
        self.source_drives = False
        # A scratch table holding the pairs once they have been computed, and
        # the condition its rows meet to be links.
        self.scratch = None
        self.scratch_where = ""
        # (relation, union) when the target end reads a union's keys.
        self.union = None
        # Whether the pairs may hold one link twice (then the bridge write keeps one of each).
        self.pairs_repeat = True
        # Whether the ends' probe is left to the bridge write (see ``_write_bridge_rows``).
        self.probe_pending = False
        # Whether a bridge row replaces the one stored for its key (a property's value per entity and index).
        self.value_replaces = False
        self._choose_driver(values, concept_df)

    # -- driver -------------------------------------------------------------

    def _choose_driver(self, values, concept_df):
        frames = []
        for wrapper in values.wrappers:
            if not any(wrapper.df is known.df for known in frames):
                frames.append(wrapper)
        if len(frames) > 1:
            raise ValueError(
                self.fact + ": its ends read columns of " + str(len(frames)) + " different "
                "DataFrames; take both columns from one DataFrame (merge the frames first)."
            )
        frame = frames[0].df if frames else None
        if frame is None and values.series:
            frame = pd.DataFrame(dict(values.series))
        elif frame is not None:
            missing = [str(n) for n in values.series if n not in frame.columns]
            if missing:
                raise ValueError(
                    self.fact + ": the Series " + ", ".join(repr(m) for m in missing) + " name no "
                    "column of the DataFrame the fact reads; take every value from that DataFrame."
                )

        ends = [self.source] + ([self.target] if isinstance(self.target, _EntityEnd) else [])
        open_ends = [end for end in ends if end.conds is None]
        if frame is None and open_ends:
            reads_source = isinstance(self.target, _EntityEnd) and any(
                isinstance(v, _SourceColumn) for _, v in self.target.conds or ()
            )
            if self.source.conds is None and reads_source and len(open_ends) == 1:
                self.source_drives = True
                return
            frame = _registered_frame(concept_df, [end.concept for end in ends])
            if frame is None:
                names = ", ".join(str(end.written or end.name) for end in open_ends)
                raise EndOfNoEntity(
                    self.fact + ": " + names + " names no particular entity and no DataFrame "
                    "gives its rows; write " + str(open_ends[0].name) + ".lookup(<key>=...) for "
                    "one entity, or pass DataFrame columns for many."
                )
        if frame is not None:
            for end in open_ends:
                end.conds = [(end.pk, _FrameColumn(end.pk))]
            self.frame = frame
            self.view = "temp_df_" + str(id(frame))
            self._check_frame_columns()

    def _check_frame_columns(self):
        wanted = []
        for end in (self.source, self.target):
            if isinstance(end, _EntityEnd):
                wanted.extend(v.name for v in end.frame_columns() if isinstance(v, _FrameColumn))
            elif isinstance(end, _ValueEnd) and isinstance(end.value, _FrameColumn):
                wanted.append(end.value.name)
        wanted.extend(v.name for _, v in self.extras if isinstance(v, _FrameColumn))
        have = {str(c) for c in self.frame.columns}
        missing = [w for w in wanted if w not in have]
        if missing:
            raise ValueError(
                self.fact + ": the DataFrame it reads has no column "
                + ", ".join(repr(m) for m in missing) + " (its columns: "
                + ", ".join(repr(c) for c in sorted(have)) + "); name the columns that hold "
                "each end's key, e.g. Concept.lookup(<key>=df.<column>)."
            )

    def register(self, plain_links=False):
        """Register the frame's view.

        Plain links found by keys (``_keyed_frame_links``) read the frame
        itself: their write joins it to both ends in one pass, which DuckDB
        runs faster over a DataFrame than over its Arrow form, so converting
        the frame would only add to it. Every other plan reads the Arrow form
        (see ``frame_scan``), as it reads the frame several times.
        """
        if self.frame is not None:
            self.model.con.register(self.view, self.frame if plain_links else frame_scan(self.frame))

    def _driver_sql(self):
        if self.source_drives:
            return self.source.rows_sql + " AS __s"
        if self.view is not None:
            return self.view + " AS __f"
        return "(SELECT 1 AS __one) AS __f"

    # -- SQL pieces ---------------------------------------------------------

    @staticmethod
    def _value_sql(value, params):
        if isinstance(value, _FrameColumn):
            return "__f." + quote_identifier(value.name)
        if isinstance(value, _SourceColumn):
            return "__s." + quote_identifier(value.column)
        params.append(value)
        return "?"

    def _conds_sql(self, end, params):
        parts = []
        for field, value in end.conds or ():
            lhs = end.alias + "." + quote_identifier(_field_column(end.concept, field))
            if value is None:
                parts.append(lhs + " IS NULL")
            else:
                parts.append(lhs + " = " + self._value_sql(value, params))
        return " AND ".join(parts) if parts else "TRUE"

    def _not_null_sql(self, end):
        parts = [self._value_sql(v, []) + " IS NOT NULL" for v in end.frame_columns()]
        return " AND ".join(parts) if parts else "TRUE"

    def _source_join(self, params):
        if self.source_drives:
            return ""
        return " JOIN " + self.source.rows_sql + " AS __s ON " + self._conds_sql(self.source, params)

    def pairs(self):
        """SELECT of one (__s, __t) row per link, and its parameters."""
        if self.scratch is not None:
            return "SELECT * FROM " + self.scratch + self.scratch_where, []
        select_params, join_params = [], []
        target = self.target
        if isinstance(target, _EntityEnd):
            t_sql = target.key_sql()
        else:
            t_sql = self._value_sql(target.value, select_params)
        extra_sql = "".join(
            ", " + self._value_sql(v, select_params) + " AS __x" + str(i) for i, (_, v) in enumerate(self.extras)
        )
        if self.source.tagged:
            extra_sql += ', __s."__concept" AS __sc'
        if isinstance(target, _EntityEnd) and target.tagged:
            extra_sql += ', __t."__concept" AS __tc'

        sql = (
            "SELECT " + self.source.key_sql() + " AS __s, " + t_sql + " AS __t" + extra_sql + " FROM "
            + self._driver_sql()
        )
        sql += self._source_join(join_params)
        where = [self._not_null_sql(self.source)]
        if isinstance(target, _EntityEnd):
            sql += " JOIN " + target.rows_sql + " AS __t ON " + self._conds_sql(target, join_params)
            where.append(self._not_null_sql(target))
        return sql + " WHERE " + " AND ".join(where), select_params + join_params

    # -- probes -------------------------------------------------------------

    def probe(self):
        """Refuse an end that matches no row or several rows, before any write."""
        if not self.source_drives:
            self._probe_end(self.source, with_source=False)
        if isinstance(self.target, _EntityEnd):
            self._probe_end(self.target, with_source=True)

    def _keyed_end(self, end):
        """Whether no two rows of the end can share the values its conditions test."""
        if end.tagged:
            return False
        keys = _unique_keys(self.model, end.table)
        tested = {str(_field_column(end.concept, f)).lower() for f, v in end.conds or () if v is not None}
        return bool(keys) and any(key <= tested for key in keys)

    def _probe_end(self, end, with_source):
        sub_params, join_params = [], []
        matching = " FROM " + end.rows_sql + " AS " + end.alias + " WHERE " + self._conds_sql(end, sub_params)
        shown = end.frame_columns()
        report = [self._value_sql(v, []) + " AS __r" + str(i) for i, v in enumerate(shown)]
        keyed = bool(report) and self._keyed_end(end)
        if keyed:
            # One row at most matches: only the values that match none are looked for.
            inner = "SELECT DISTINCT " + ", ".join(report) + ", 0 AS __n FROM " + self._driver_sql()
        else:
            count = "(SELECT count(*)" + matching + ")"
            inner = "SELECT DISTINCT " + ", ".join(report + [count + " AS __n"]) + " FROM " + self._driver_sql()
        if with_source:
            inner += self._source_join(join_params)
        inner += " WHERE " + self._not_null_sql(end)
        if with_source and not self.source_drives:
            inner += " AND " + self._not_null_sql(self.source)
        if keyed:
            inner += " AND NOT EXISTS (SELECT 1" + matching + ")"
            params = join_params + sub_params
        else:
            params = sub_params + join_params
        sql = "SELECT * FROM (" + inner + ") AS __q WHERE __n <> 1 ORDER BY ALL LIMIT " + str(_REPORT_LIMIT + 1)
        self._refuse_unmatched(end, shown, self.model.con.execute(sql, params).fetchall())

    def _refuse_unmatched(self, end, shown, rows):
        """Refuse the end's values that match no row or several: ``rows`` are (values..., matches)."""
        if not rows:
            return
        missing = [r for r in rows if r[-1] == 0]
        several = [r for r in rows if r[-1] > 1]
        literal_text = ", ".join(
            str(f) + "=" + repr(v) for f, v in end.conds or () if _is_plain_literal(v)
        )

        def describe(row):
            items = [str(label) + "=" + repr(val) for label, val in zip(shown, row[:-1])]
            return "(" + ", ".join(items + ([literal_text] if literal_text else [])) + ")"

        examples = missing or several
        listed = "; ".join(describe(r) for r in examples[:_REPORT_LIMIT])
        if len(examples) > _REPORT_LIMIT:
            listed += "; ..."
        if missing and end is self.target and self.union is not None:
            prop, union = self.union
            refuse_non_member(self.fact, prop, union, "the key " + listed + " (held by none of them)")
        if missing:
            raise ValueError(
                self.fact + ": no " + str(end.name) + " row matches " + listed + ". Nothing was "
                "written. Create the entity first (" + _creation_written(end, shown, missing) + ") or correct "
                "the lookup values."
            )
        raise ValueError(
            self.fact + ": the lookup " + listed + " matches " + str(several[0][-1]) + " "
            + str(end.name) + " rows, so it does not name one entity. Nothing was written. Look "
            "the entity up by its identity fields so that it names exactly one row." + (subtypes_apart_named(
                self.model, end.concept, _fields_of(end, shown, several[0])) if end.tagged else "")
        )

    def _pair_and_probe(self):
        """Compute the pairs and refuse unmatched ends in one pass over the frame.

        Only when both ends are found by a key of one table each, so a frame
        row finds at most one row of either: the pairs are the frame's rows
        joined (LEFT) to both ends, kept with the frame values they were found
        by, and the rows that found no end are the ones to refuse. Returns
        whether it ran.
        """
        source, target = self.source, self.target
        if self.view is None or self.source_drives or not isinstance(target, _EntityEnd):
            return False
        s_shown, t_shown = source.frame_columns(), target.frame_columns()
        if not s_shown or not t_shown or not all(isinstance(v, _FrameColumn) for v in s_shown + t_shown):
            return False
        if not self._keyed_end(source) or not self._keyed_end(target):
            return False
        select_params, join_params = [], []
        extra_sql = "".join(
            ", " + self._value_sql(v, select_params) + " AS __x" + str(i) for i, (_, v) in enumerate(self.extras)
        )
        # A frame value is kept only where it found no row: the pairs stay narrow.
        report = "".join(
            ", CASE WHEN " + source.key_sql() + " IS NULL THEN " + self._value_sql(v, []) + " END AS __rs" + str(i)
            for i, v in enumerate(s_shown)
        )
        report += "".join(
            ", CASE WHEN " + target.key_sql() + " IS NULL THEN " + self._value_sql(v, []) + " END AS __rt" + str(i)
            for i, v in enumerate(t_shown)
        )
        sql = (
            "SELECT " + source.key_sql() + " AS __s, " + target.key_sql() + " AS __t" + extra_sql + report
            + " FROM " + self._driver_sql()
            + " LEFT JOIN " + source.rows_sql + " AS __s ON " + self._conds_sql(source, join_params)
            + " LEFT JOIN " + target.rows_sql + " AS __t ON " + self._conds_sql(target, join_params)
            + " WHERE " + self._not_null_sql(source)
        )
        name = quote_identifier("__link_pairs_" + uuid.uuid4().hex)
        self._run("CREATE TEMP TABLE " + name + " AS " + sql, select_params + join_params)
        scratch = "temp.main." + name
        try:
            for end, shown, prefix, where in (
                (source, s_shown, "__rs", "__s IS NULL"),
                (target, t_shown, "__rt", "__t IS NULL"),
            ):
                columns = [prefix + str(i) for i in range(len(shown))]
                if end is target:
                    where += "".join(" AND " + c + " IS NOT NULL" for c in columns)
                rows = self.model.con.execute(
                    "SELECT DISTINCT " + ", ".join(columns) + ", 0 FROM " + scratch + " WHERE " + where
                    + " ORDER BY ALL LIMIT " + str(_REPORT_LIMIT + 1)
                ).fetchall()
                self._refuse_unmatched(end, shown, rows)
        except BaseException:
            drop_after_edge_syncs(self.model, scratch)
            raise
        self.scratch = scratch
        # Rows without a target value are no links.
        self.scratch_where = " WHERE __t IS NOT NULL"
        return True

    def probe_functional(self, written_key, what, other=None):
        """Refuse two different values for one row of a functional column."""
        pairs, params = self.pairs()
        if other is None:
            other = "__t" if written_key == "__s" else "__s"
        sql = (
            "SELECT " + written_key + " FROM (" + pairs + ") AS __p GROUP BY " + written_key
            + " HAVING count(DISTINCT " + other + ") > 1 ORDER BY ALL LIMIT " + str(_REPORT_LIMIT)
        )
        rows = self.model.con.execute(sql, params).fetchall()
        if rows:
            shown = [r[0] if len(r) == 1 else r for r in rows]
            raise ValueError(
                self.fact + ": " + what + " takes one value per entity, but the fact gives "
                "several for " + ", ".join(repr(r) for r in shown) + ". Nothing was written. "
                "Give each entity one value."
            )

    # -- writes -------------------------------------------------------------

    def _run(self, sql, params):
        self.model.con.execute(sql, params)

    def materialize_pairs(self):
        """Compute the pairs once into a scratch table that every later statement reads.

        The write and the two edge-cache statements then scan the pairs
        instead of joining the frame to both ends again each. The table
        lives until the edge statements have run (they wait for the load's
        commit); a rolled-back load takes it with it.
        """
        if self.scratch is not None:
            return
        pairs, params = self.pairs()
        name = quote_identifier("__link_pairs_" + uuid.uuid4().hex)
        self._run("CREATE TEMP TABLE " + name + " AS " + pairs, params)
        self.scratch = "temp.main." + name

    def _pairs_where(self, only):
        """The pairs, or those whose end lies in the tables of some concepts.

        ``only`` is None or (pairs column "__sc"/"__tc", concept names).
        """
        pairs, params = self.pairs()
        if only is None:
            return pairs, params
        column, names = only
        return (
            "SELECT * FROM (" + pairs + ") AS __q WHERE __q." + column + " IN ("
            + ", ".join(sql_string_literal(n) for n in names) + ")",
            params,
        )

    def _tables_of(self, end, written_column):
        """(table name, pairs filter) for each table that holds rows of the end.

        A subtype's table without ``written_column`` is left out when no link
        lands in it; a link that would is refused before anything is written.
        """
        if not end.tagged:
            return [(end.table, None)]
        column = "__sc" if end is self.source else "__tc"
        having = {
            r[0]
            for r in self.model.con.execute(
                "SELECT table_name FROM duckdb_columns() WHERE database_name = current_database() "
                "AND schema_name = current_schema() AND list_contains(?, table_name) "
                "AND lower(column_name) = lower(?)",
                [[t for _, t in end.family], str(written_column)],
            ).fetchall()
        }
        out = []
        for name, table in end.family:
            if table in having:
                out.append((table, (column, [name])))
                continue
            pairs, params = self._pairs_where((column, [name]))
            if first_row(self.model.con.execute("SELECT 1 FROM (" + pairs + ") AS __q LIMIT 1", params)):
                raise ValueError(
                    self.fact + ": the entity is a " + name + ", whose table " + repr(table) + " has no "
                    "column " + repr(str(written_column)) + " to hold the link. Nothing was written. "
                    "Declare the relation on " + name + " as well, or link an entity stored in "
                    + repr(str(end.table)) + "."
                )
        return out

    def _sync(self, table, first, second, first_sql, second_sql, only=None):
        pairs, params = self._pairs_where(only)
        sync_edge_cache(
            self.model,
            _EDGE_SQL.format(a=first_sql, b=second_sql, pairs=pairs),
            [table, first, second, table, second, first] + params,
        )

    def write_column(self, column):
        """The value (or the target's key) into a column of the source's table."""
        self.probe()
        self.probe_functional("__s", repr(column))
        for table_name, only in self._tables_of(self.source, column):
            pairs, params = self._pairs_where(only)
            table = quote_identifier(table_name)
            self._run(
                "UPDATE " + table + " SET " + quote_identifier(column) + " = __p.__t FROM (" + pairs
                + ") AS __p WHERE " + table + "." + quote_identifier(self.source.pk) + " = __p.__s;",
                params,
            )

    def write_foreign_key(self, column, on_source, as_text=False):
        """A key into the foreign-key column, on the source's or the target's table."""
        self.probe()
        if on_source:
            written, held = self.source, "__t"
            key = "__s"
        else:
            written, held = self.target, "__s"
            key = "__t"
        self.probe_functional(key, repr(column))
        value = "CAST(__p." + held + " AS VARCHAR)" if as_text else "__p." + held
        for table_name, only in self._tables_of(written, column):
            pairs, params = self._pairs_where(only)
            table = quote_identifier(table_name)
            self._run(
                "UPDATE " + table + " SET " + quote_identifier(column) + " = " + value + " FROM ("
                + pairs + ") AS __p WHERE " + table + "." + quote_identifier(written.pk) + " = __p."
                + key + ";",
                params,
            )
            if as_text:
                continue
            if on_source:
                self._sync(table_name, written.pk, column, "__p.__s", "__p.__t", only)
            else:
                self._sync(table_name, column, written.pk, "__p.__s", "__p.__t", only)

    def write_bridge(self, mapping, value_column=None, groups=None):
        """One bridge row per link; pairs the bridge already holds are skipped.

        With a ``value_column`` among the extras (a weighted link), the value
        asserted last for a stored key replaces the stored one. ``groups``
        lists (bridge, concept names) when sources of different concepts
        (a concept and its subtypes) keep their links in different bridges.
        """
        if self._keyed_frame_links(value_column, groups):
            self.pairs_repeat = self._frame_repeats_pairs()
            if self.pairs_repeat or not self.model.state.load_owns_transaction:
                self._probe_keyed_ends()
            else:
                self.probe_pending = True
        elif not self._pair_and_probe():
            self.probe()
            self.materialize_pairs()
        try:
            if value_column is not None:
                keyed = [i for i, (c, _) in enumerate(self.extras) if c != value_column]
                group = ", ".join(["__s", "__t"] + ["__x" + str(i) for i in keyed])
                value_at = [i for i, (c, _) in enumerate(self.extras) if c == value_column][0]
                self.probe_functional(group, repr(value_column), "__x" + str(value_at))
            elif self.value_replaces:
                # One value per entity and index values: the key is the source with the index columns.
                group = ", ".join(["__s"] + ["__x" + str(i) for i in range(len(self.extras))])
                self.probe_functional(group, repr(mapping.target_key), "__t")
            for bridge, names in groups or [(mapping, None)]:
                only = None if names is None else ("__sc", names)
                self._write_bridge_rows(bridge, value_column, only)
        except BaseException:
            self._drop_scratch()
            raise
        self._drop_scratch()

    def _drop_scratch(self):
        if self.scratch is not None:
            drop_after_edge_syncs(self.model, self.scratch)

    def _keyed_frame_links(self, value_column, groups):
        """Whether plain links (no index, no value) join the frame to one row of each end by its key."""
        source, target = self.source, self.target
        if self.extras or value_column is not None or groups:
            return False
        if self.view is None or self.source_drives or not isinstance(target, _EntityEnd):
            return False
        s_shown, t_shown = source.frame_columns(), target.frame_columns()
        if not s_shown or not t_shown or not all(isinstance(v, _FrameColumn) for v in s_shown + t_shown):
            return False
        return self._keyed_end(source) and self._keyed_end(target)

    def _probe_keyed_ends(self, inserted=None):
        """Refuse frame values that find no row of their end (the source's first).

        Each end is found by a key, so a value finds one row or none. One
        pass joins the frame to both ends and counts the rows that find none;
        only when it counts some are the values looked for, to be shown. A
        frame row whose source values are missing makes no link, so its
        target values are not looked up.

        ``inserted`` is the number of rows a plain insert of the pairs wrote
        into an empty bridge, inside the load's own transaction: when it
        equals the number of frame rows with both values, and no frame row
        has a source value without a target value, every value found its
        row and nothing more is read.
        """
        source, target = self.source, self.target
        if inserted is not None:
            both, alone = first_row(self.model.con.execute(
                "SELECT count(*) FILTER (WHERE " + self._not_null_sql(target) + "), count(*) FILTER (WHERE NOT ("
                + self._not_null_sql(target) + ")) FROM " + self._driver_sql() + " WHERE " + self._not_null_sql(source)
            ))
            if both == inserted and not alone:
                return
        params = []
        sql = (
            "SELECT count(*) FILTER (WHERE " + source.key_sql() + " IS NULL), count(*) FILTER (WHERE "
            + target.key_sql() + " IS NULL AND " + self._not_null_sql(target) + ") FROM " + self._driver_sql()
            + " LEFT JOIN " + source.rows_sql + " AS " + source.alias + " ON " + self._conds_sql(source, params)
            + " LEFT JOIN " + target.rows_sql + " AS " + target.alias + " ON " + self._conds_sql(target, params)
            + " WHERE " + self._not_null_sql(source)
        )
        counts = first_row(self.model.con.execute(sql, params))
        for end, also, count in ((source, None, counts[0]), (target, source, counts[1])):
            if not count:
                continue
            params = []
            shown = end.frame_columns()
            report = [self._value_sql(v, []) + " AS __r" + str(i) for i, v in enumerate(shown)]
            where = self._not_null_sql(end)
            if also is not None:
                where += " AND " + self._not_null_sql(also)
            sql = (
                "SELECT * FROM (SELECT DISTINCT " + ", ".join(report) + ", 0 AS __n FROM " + self._driver_sql()
                + " WHERE " + where + " AND NOT EXISTS (SELECT 1 FROM " + end.rows_sql + " AS " + end.alias
                + " WHERE " + self._conds_sql(end, params) + ")) AS __q ORDER BY ALL LIMIT "
                + str(_REPORT_LIMIT + 1)
            )
            self._refuse_unmatched(end, shown, self.model.con.execute(sql, params).fetchall())

    def _frame_repeats_pairs(self):
        """Whether two frame rows may make the same link.

        The ends are found by keys, so two rows make one link only when they
        carry the same look-up values, provided a value equals a key exactly
        when it is the same value: the frame's column has the key column's
        type, and not a floating type. Otherwise the answer is yes.
        """
        columns = []
        for end in (self.source, self.target):
            key_types = table_columns(self.model, end.table)
            for field, value in end.conds or ():
                if isinstance(value, _FrameColumn):
                    columns.append((value.name, key_types.get(str(_field_column(end.concept, field)).lower())))
        frame_types = {
            str(name): str(sql_type)
            for name, sql_type in self.model.con.execute(
                "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + self.view + ")"
            ).fetchall()
        }
        for name, key_type in columns:
            if key_type is None or frame_types.get(name) != key_type or key_type in ("FLOAT", "DOUBLE", "REAL"):
                return True
        by_name = {}
        for column in self.frame.columns:
            by_name.setdefault(str(column), []).append(column)
        if all(key_type in _EXACT_KEY_TYPES and len(by_name.get(name, ())) == 1 for name, key_type in columns):
            # pandas tells integers and texts apart as DuckDB does; a repeat among rows
            # with a missing value only costs the distinct pairs.
            subset = list(dict.fromkeys(by_name[name][0] for name, _ in columns))
            repeated = _frame_rows_repeat(self.frame, subset)
            if repeated is not None:
                return repeated
            return bool(self.frame.duplicated(subset=subset).any())
        names = ", ".join(dict.fromkeys("__f." + quote_identifier(name) for name, _ in columns))
        return bool(
            first_row(self.model.con.execute(
                "SELECT 1 FROM " + self.view + " AS __f WHERE " + self._not_null_sql(self.source) + " AND "
                + self._not_null_sql(self.target) + " GROUP BY " + names + " HAVING count(*) > 1 LIMIT 1"
            ))
        )

    def _end_key_sql(self, end, column, concept_column, qualified):
        """SQL of an end's key as the bridge stores it ("<Concept>:<key>" when qualified).

        A qualified end found in a subtype's table names that subtype.
        """
        if qualified and end.tagged:
            return "concat(" + concept_column + ", ':', " + column + ")"
        return bridge_endpoint_key_sql(column, end.name, qualified)

    def _write_bridge_rows(self, mapping, value_column, only):
        keyed = [i for i, (c, _) in enumerate(self.extras) if c != value_column]
        s_sql = self._end_key_sql(
            self.source, "__p.__s", "__p.__sc", bool(getattr(mapping, "source_qualified", False))
        )
        if isinstance(self.target, _EntityEnd):
            t_sql = self._end_key_sql(
                self.target, "__p.__t", "__p.__tc", bool(getattr(mapping, "target_qualified", False))
            )
        else:
            t_sql = "__p.__t"
        pairs, params = self._pairs_where(only)
        table = quote_identifier(mapping.table_name)
        s_col = quote_identifier(mapping.source_key)
        t_col = quote_identifier(mapping.target_key)
        columns = [s_col, t_col] + [quote_identifier(c) for c, _ in self.extras]
        exprs = [s_sql, t_sql] + ["__p.__x" + str(i) for i in range(len(self.extras))]
        select = (
            "SELECT " + ("DISTINCT " if self.pairs_repeat else "") + ", ".join(exprs) + " FROM (" + pairs + ") AS __p"
        )
        column_list = " (" + ", ".join(columns) + ") "
        key_names = [mapping.source_key, mapping.target_key] + [self.extras[i][0] for i in keyed]
        key_exprs = [(s_col, s_sql), (t_col, t_sql)] + [
            (quote_identifier(self.extras[i][0]), "__p.__x" + str(i)) for i in keyed
        ]
        unique_keys = _unique_keys(self.model, mapping.table_name)
        stored = True
        if value_column is None and unique_keys == [{str(n).lower() for n in key_names}]:
            # The links are the table's key: a plain insert of the distinct new
            # links, which skips the stored ones with an anti-join when there are any.
            stored = first_row(self.model.con.execute("SELECT 1 FROM " + table + " LIMIT 1"))
            sql = "INSERT INTO " + table + column_list + select
            if stored:
                sql += (
                    " WHERE NOT EXISTS (SELECT 1 FROM " + table + " AS __b WHERE "
                    + " AND ".join("__b." + c + " = " + e for c, e in key_exprs) + ")"
                )
            sql += ";"
        elif unique_keys is None or unique_keys:
            replaces = value_column is not None or self.value_replaces
            verb = "INSERT OR REPLACE INTO " if replaces else "INSERT OR IGNORE INTO "
            sql = verb + table + column_list + select + ";"
        else:
            # Without a key the table cannot resolve conflicts; skip stored links here.
            sql = (
                "INSERT INTO " + table + column_list + select + " WHERE NOT EXISTS (SELECT 1 FROM "
                + table + " AS __b WHERE "
                + " AND ".join("__b." + c + " IS NOT DISTINCT FROM " + e for c, e in key_exprs) + ");"
            )
        # A load that replaces stored values cannot be fed to the views row by row (the rows it replaced are
        # not read back): the rules' views reading the table are built again before their next read, as after
        # any write they miss.
        if self.probe_pending and not stored:
            # Every pair found both ends exactly when the insert wrote a row for every
            # frame row with both values and no frame row has a source alone.
            self.probe_pending = False
            inserted = first_row(self.model.con.execute(sql, params))[0]
            self._probe_keyed_ends(inserted)
        else:
            if self.probe_pending:
                self.probe_pending = False
                self._probe_keyed_ends()
            self._run(sql, params)
        if not stored and self.scratch is None:
            # The bridge held nothing before: its rows are this write's links, and reading
            # them back is cheaper than joining the frame to both ends again.
            sync_edge_cache(
                self.model,
                _EDGE_SQL.format(a="__p." + s_col, b="__p." + t_col, pairs="SELECT * FROM " + table),
                [mapping.table_name, mapping.source_key, mapping.target_key]
                + [mapping.table_name, mapping.target_key, mapping.source_key],
            )
            return
        self._sync(mapping.table_name, mapping.source_key, mapping.target_key, s_sql, t_sql, only)


# Beyond this many combinations the packed key of ``_frame_rows_repeat`` could overflow.
_PACKED_KEY_LIMIT = 1 << 62


def _frame_rows_repeat(frame, columns):
    """Whether two rows of ``frame`` agree on ``columns``; None when it cannot tell.

    Each column becomes a dense code (an integer less its minimum, any
    other value its position among the column's distinct values), the codes
    are packed into one integer per row, and the sorted keys are compared
    with their neighbours: far cheaper on millions of rows than hashing
    every row's values together. A column with a missing value is not
    answered, nor are columns whose codes do not fit one integer.
    """
    import numpy as np

    if len(frame) < 2:
        return False
    key = None
    combinations = 1
    for name in columns:
        column = frame[name]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu":
            values = column.to_numpy()
            low, high = int(values.min()), int(values.max())
            span = high - low + 1
            if combinations * span > _PACKED_KEY_LIMIT:
                return None
            codes = (values - values.dtype.type(low)).astype(np.int64)
        else:
            codes, distinct = pd.factorize(column)
            if len(codes) and codes.min() < 0:
                return None
            span = max(len(distinct), 1)
            if combinations * span > _PACKED_KEY_LIMIT:
                return None
            codes = codes.astype(np.int64)
        combinations *= span
        if key is None:
            key = codes
        else:
            key *= span
            key += codes
    key.sort()
    return bool((key[1:] == key[:-1]).any())


_NO_VALUE = object()


def _bridge_extras(fact, prop, mapping, target, index, value):
    """The (column, value) pairs of index keys and weight, and the weight's column."""
    if not index and value is _NO_VALUE:
        return [], None
    index_keys = list(getattr(mapping, "index_keys", None) or [])
    if not isinstance(mapping, JoinTable) or len(index_keys) != len(index):
        raise ValueError(
            fact + ": the fact gives " + str(len(index)) + " index value(s)"
            + ("" if value is _NO_VALUE else " and a value") + ", but the relation's storage "
            "has " + str(len(index_keys)) + " index column(s)" + ("" if isinstance(mapping, JoinTable) else
            " and no bridge") + "; give one value per index role of its reading."
        )
    extras = list(zip(index_keys, index))
    if value is _NO_VALUE:
        return extras, None
    if isinstance(target, _ValueEnd):
        raise ValueError(
            fact + ": a relation to plain values takes its value as the target; drop the extra "
            "argument."
        )
    column = getattr(prop, "value_column_name", None) if type(prop).__name__ != "Property" else None
    column = column or getattr(prop, "column_name", None) or "value"
    extras.append((column, value))
    return extras, column


def _bridge_groups(prop, mapping, source):
    """(bridge, concept names) per bridge when the source's subtypes keep links apart; else None."""
    if not source.tagged or not hasattr(prop, "bridge_for"):
        return None
    groups = []
    for name, _table in source.family:
        bridge = prop.bridge_for(name) if name != source.name else mapping
        if not isinstance(bridge, JoinTable):
            bridge = mapping
        for known, names in groups:
            if str(known.table_name) == str(bridge.table_name):
                names.append(name)
                break
        else:
            groups.append((bridge, [name]))
    return groups if len(groups) > 1 else None


def _has_unique_key(model, table_name):
    keys = _unique_keys(model, table_name)
    return keys is None or bool(keys)


def _registered_frame(concept_df, concepts):
    """The frame an earlier fact of the load recorded for one of the concepts (by name)."""
    for concept in concepts:
        name = getattr(concept, "_concept_name", None)
        if name is None:
            continue
        for c, wrapper in concept_df.items():
            if getattr(c, "_concept_name", None) == name:
                return getattr(wrapper, "df", None)
    return None


def _foreign_key_on_source(prop, source_concept_name):
    """Whether the foreign-key column of ``prop`` lies on the source concept's table.

    A property keeps its key on its owner. A relationship keeps it where its
    catalog mapping text says: on the source for ``fk_on_source`` (and for a
    relationship into a union), else on the target, except when the source
    is the target concept itself.
    """
    if type(prop).__name__ == "Property":
        return True
    if getattr(prop, "fk_on_source", False) or getattr(prop, "_is_union_typed", False):
        return True
    return fk_mapping_string(prop, source_concept_name).startswith("FK:")


class _Link:
    """What one fact links, found and checked before anything is written.

    ``fact`` is the text refusals name, ``prop`` the relation and ``mapping``
    its storage for the source's concept; ``source`` and ``target`` are link
    ends, ``values`` the frames their values read, ``index`` and ``value``
    the converted index values and weight. ``scalar`` marks a literal value
    for one entity's own column, written by ``_write_scalar_column``.
    """

    __slots__ = ("fact", "prop", "mapping", "source", "target", "values", "index", "value", "scalar")

    def __init__(self, fact, prop, mapping, source, target, values, index=(), value=_NO_VALUE):
        self.fact, self.prop, self.mapping = fact, prop, mapping
        self.source, self.target, self.values = source, target, values
        self.index, self.value = index, value
        self.scalar = False


def write_link(model, link, concept_df):
    """Write the links of ``link`` (see ``_write_link``)."""
    _write_link(model, link.fact, link.prop, link.mapping, link.source, link.target, link.values, concept_df,
                link.index, link.value)


def _write_link(model, fact, prop, mapping, source, target, values, concept_df, index=(), value=_NO_VALUE):
    """Write the links of one fact by the storage ``mapping`` of ``prop``.

    ``index`` holds the values of the relation's index roles and ``value``
    its weight, both already converted by ``values``; they go into the
    bridge's index-key and value columns.
    """
    is_fk = isinstance(mapping, ForeignKey)
    union = union_target(model, prop)
    if union is not None and isinstance(target, _EntityEnd):
        # Whatever the storage, a link into a union lands on an entity of a member.
        check_union_member_concept(fact, prop, union, target.concept)
    if mapping is None and not _has_own_column(prop):
        raise ValueError(
            fact + ": " + repr(str(getattr(prop, "name", "?"))) + " has no storage mapping to "
            "write to; declare it with mapped_to=JoinTable(...) or ForeignKey(...)."
        )
    extras, value_column = _bridge_extras(fact, prop, mapping, target, index, value)
    plan = _LinkPlan(model, fact, source, target, values, concept_df, extras)
    if union is not None and isinstance(target, _EntityEnd) and target.concept is union:
        plan.union = (prop, union)
    groups = _bridge_groups(prop, mapping, source) if isinstance(mapping, JoinTable) else None
    plan.register(isinstance(mapping, JoinTable) and plan._keyed_frame_links(value_column, groups))
    if is_fk:
        if not isinstance(target, _EntityEnd):
            raise ValueError(
                fact + ": the target is a plain value, but the relation is stored as a foreign "
                "key to another concept; give the target entity (Target.lookup(...) or its key)."
            )
        plan.write_foreign_key(
            mapping.column_name,
            _foreign_key_on_source(prop, source.name),
            as_text=bool(getattr(prop, "_is_union_typed", False)),
        )
    elif isinstance(mapping, JoinTable):
        # A property holds one value per key (its entity and index values): the value asserted last wins.
        plan.value_replaces = type(prop).__name__ == "Property" and isinstance(target, _ValueEnd)
        plan.write_bridge(mapping, value_column, groups)
    elif mapping is None:
        plan.write_column(prop.column_name)
    else:
        raise ValueError(
            fact + ": the relation is stored by a " + type(mapping).__name__ + ", which facts "
            "cannot be written to; map it with ForeignKey(...) or JoinTable(...)."
        )


# ---------------------------------------------------------------------------
# Property facts
# ---------------------------------------------------------------------------


def _target_concept(prop, target_ref):
    """The concept whose entity the target designates, or None for a plain value."""
    if isinstance(target_ref, pd.Series):
        pass
    elif type(target_ref).__name__ in ("Concept", "ConceptReference", "EntityCreation") or (
        _has(target_ref, "_concept") or _has(target_ref, "lookup_fields")
    ):
        return get_concept_class(target_ref)
    name = getattr(prop, "target_concept_name", None)
    if not name or not getattr(prop, "is_concept_to_concept", False):
        return None
    return concepts_by_name(getattr(prop, "model", None)).get(name)


def _fact_text(prop, source_ref, target_ref):
    return (
        "Loading " + str(getattr(prop, "name", "?")) + "(" + _describe(source_ref) + ", "
        + _describe(target_ref) + ")"
    )


def _load_property_reference_call(model, rule, concept_df, concept_literal_rows):
    link = property_call_link(model, rule)
    if link.scalar:
        _write_scalar_column(model, link.fact, link.prop, link.source, link.target.value)
        return
    write_link(model, link, concept_df)


def property_call_link(model, rule, families=None):
    """The link a property call names, checked but not written (see ``_Link``)."""
    prop_ref = rule.prop_ref
    target_ref = rule.target
    if type(prop_ref).__name__ in ("Property", "Relationship"):
        prop, source_ref = prop_ref, None
    else:
        prop, source_ref = prop_ref.prop_obj, prop_ref.concept_ref
    weight, index = _NO_VALUE, ()
    if isinstance(target_ref, tuple) and source_ref is not None and _is_weighted(prop) and len(target_ref) >= 2:
        # A weighted call: (target, value, index values...).
        target_ref, weight, index = target_ref[0], target_ref[1], tuple(target_ref[2:])
    elif isinstance(target_ref, tuple) and len(target_ref) == 2:
        source_ref, target_ref = target_ref
    fact = _fact_text(prop, source_ref, target_ref)
    if source_ref is None:
        raise ValueError(fact + ": the fact has no source; call the property on a concept or "
                         "Concept.lookup(...), or give (source, target).")

    source_concept = get_concept_class(source_ref)
    if not hasattr(source_concept, "table_name") or not hasattr(source_concept, "get_identity_scheme"):
        raise ValueError(
            fact + ": the source " + _describe(source_ref) + " is no entity; call the property "
            "on a concept, Concept.lookup(...) or Concept.new(...)."
        )
    try:
        src_name = source_concept._concept_name
    except Exception:
        src_name = None
    if src_name and hasattr(prop, "bridge_for"):
        mapping = prop.bridge_for(src_name)
    else:
        mapping = prop.mapped_to

    values = _Values(fact)
    source = _EntityEnd(
        source_concept, _entity_conds(source_ref, source_concept, "source", values, fact), "__s", families
    )
    source.written = _describe(source_ref)
    target_concept = _target_concept(prop, target_ref)
    if target_concept is not None:
        target = _EntityEnd(
            target_concept,
            _entity_conds(target_ref, target_concept, "target", values, fact, source_concept),
            "__t",
            families,
        )
        target.written = _describe(target_ref)
    else:
        target = _ValueEnd(values.convert(target_ref, "target"))
        if _is_plain_literal(target.value):
            refuse_unfit_value(getattr(prop, "target_type", None), target.value, fact, repr(prop.name))
    index = [values.convert(v, "index", str(i), False) for i, v in enumerate(index)]
    if weight is not _NO_VALUE:
        weight = values.convert(weight, "value", "value", False)

    link = _Link(fact, prop, mapping, source, target, values, index, weight)
    if (
        not index
        and weight is _NO_VALUE
        and mapping is None
        and isinstance(target, _ValueEnd)
        and _is_plain_literal(target.value)
        and source.conds
        and all(_is_plain_literal(v) for _, v in source.conds)
    ):
        link.scalar = True
    return link


def _has_own_column(prop):
    """Whether the relation is stored as a column of its source concept's table."""
    if not getattr(prop, "column_name", None):
        return False
    return type(prop).__name__ == "Property" or not getattr(prop, "is_concept_to_concept", False)


def _is_weighted(prop):
    """A property between two concepts that also carries a value."""
    return bool(getattr(prop, "is_concept_to_concept", False)) and getattr(prop, "target_type", None) is not None


def _write_scalar_column(model, fact, prop, source, value):
    """One literal value into the property column of one entity, inserting it when new."""
    concept = source.concept
    table = quote_identifier(concept.table_name)
    col = quote_identifier(prop.column_name)
    conds, key_vals = [], []
    for field, v in source.conds:
        lhs = quote_identifier(_field_column(concept, field))
        if v is None:
            conds.append(lhs + " IS NULL")
        else:
            conds.append(lhs + " = ?")
            key_vals.append(v)
    where = " AND ".join(conds)
    # The entity may live in a subtype's table: count over them all, write where it is.
    held_in = '"__concept"' if source.tagged else sql_string_literal(str(source.name))
    existing, holder = first_row(model.con.execute(
        "SELECT count(*), min(" + held_in + ") FROM " + source.rows_sql + " AS __e WHERE " + where, key_vals
    ))
    if existing == 1:
        if source.tagged:
            table = quote_identifier(dict(source.family)[holder])
        model.con.execute("UPDATE " + table + " SET " + col + " = ? WHERE " + where, [value] + key_vals)
        return
    looked_up = ", ".join(str(f) + "=" + repr(v) for f, v in source.conds)
    if existing > 1:
        raise ValueError(
            fact + ": the lookup (" + looked_up + ") matches " + str(existing) + " "
            + str(source.name) + " rows, so it does not name one entity. Nothing was written. "
            "Look the entity up by its identity fields so that it names exactly one row."
        )
    fields = [f for f, _ in source.conds]
    scheme = list(concept.get_identity_scheme())
    if not all(k in fields for k in scheme):
        raise ValueError(
            fact + ": no " + str(source.name) + " row matches (" + looked_up + "), and the "
            "lookup lacks the identity field(s) " + ", ".join(repr(k) for k in scheme if k not in fields)
            + " needed to create it. Nothing was written. Create the entity first, with its whole key ("
            + creation_written(concept, source.conds) + ") or look it up by its whole identity."
        )
    cols = [quote_identifier(_field_column(concept, f)) for f in fields] + [col]
    model.con.execute(
        "INSERT INTO " + table + " (" + ", ".join(cols) + ") VALUES ("
        + ", ".join("?" for _ in cols) + ")",
        [v for _, v in source.conds] + [value],
    )
