"""A concept defined as the rows of a query: ``define(Concept, query)``."""

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.concept import _logical_type_of_sql
from kelvo_duckdb.expression import AliasedExpression, PropertyReference
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.query_errors import correlated_set_total_told, retold_statement_error
from kelvo_duckdb.property import Property
from kelvo_duckdb.statement_results import first_row


def _view_property_names(query):
    """The property name of each projection of a view query, or None where it has none."""
    names = []
    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            name = projection.alias_name
        elif isinstance(projection, PropertyReference):
            name = projection.__dict__.get("name")
        else:
            name = None
        names.append(name or None)
    return names


def _refuse_replacing_rows(model, concept):
    """Refuse to turn ``concept`` into a view while its own table holds rows."""
    import duckdb


    try:
        row = first_row(model.con.execute("SELECT 1 FROM " + quote_identifier(concept.table_name) + " LIMIT 1"))
    except duckdb.CatalogException:
        return
    if row is not None:
        raise ValueError(
            "define(" + concept._concept_name + ", query): the table " + repr(concept.table_name)
            + " of " + concept._concept_name + " holds rows, and defining the concept as a view would "
            "drop them. Nothing was changed; define the view on a new concept (model.Concept(...)) "
            "or empty the table first."
        )


def _refuse_unprojected_identity(concept, columns):
    """Refuse a view of an identified concept whose query gives no column for one of its identity keys:
    the concept's entities are the view's rows told apart by those columns, and the identity check reads
    them there."""
    keys = list(concept.get_identity_scheme() or {})
    absent = [key for key in keys if str(key).lower() not in columns]
    if absent:
        name = concept._concept_name
        raise ValueError(
            "define(" + name + ", query): " + name + " is identified by " + ", ".join(repr(str(k)) for k in keys)
            + " (identify_by), but the query gives no column " + " or ".join(repr(str(k)) for k in absent)
            + ", so the view's rows could not be told apart as " + name + " entities. Nothing was changed; "
            "project each key under its name (select(..., expr.alias(" + repr(str(absent[0])) + "))) or define "
            "the view on a concept declared without identify_by."
        )


def _result_column_types(model, sql):
    """{lower-cased column name: logical type name} and the ordered types of ``sql``'s result."""
    rows = model.con.execute("DESCRIBE " + sql).fetchall()
    ordered = [(str(row[0]), _logical_type_of_sql(row[1])) for row in rows]
    return {name.lower(): kind for name, kind in ordered}, [kind for _, kind in ordered]


def _define_view(model, concept, query):

    _refuse_replacing_rows(model, concept)
    try:
        model.con.execute("SET sovra_no_asserted_key_elimination=true")
    except Exception:
        pass
    try:
        sql = hooks.compile_query(query)
    finally:
        try:
            model.con.execute("SET sovra_no_asserted_key_elimination=false")
        except Exception:
            pass

    # Each view property takes the logical type of its result column: by name,
    # else by position when every projection is one column.
    names = _view_property_names(query)
    try:
        by_name, ordered = _result_column_types(model, sql)
    except Exception as exc:
        # The query's own statement failed: told as the query road tells it, naming this call.
        told = correlated_set_total_told(query, exc, "define(" + str(concept._concept_name) + ", <query>)")
        if told is None:
            told = retold_statement_error(query, exc)
        if told is exc:
            raise
        raise told from None
    _refuse_unprojected_identity(concept, by_name)
    for position, name in enumerate(names):
        if not name or name in concept.properties:
            continue
        kind = by_name.get(name.lower())
        if kind is None and len(ordered) == len(names):
            kind = ordered[position]
        Property(
            model,
            "{Concept:" + concept._concept_name + "} has {Primitive:" + (kind or "String") + ":" + name + "}",
        )

    try:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(concept.table_name) + ";")
    except Exception:
        pass
    model.con.execute("SELECT sovra_register_view(?, ?)", (concept._concept_name, sql)).fetchall()
    model.views[concept._concept_name] = sql
    return model
