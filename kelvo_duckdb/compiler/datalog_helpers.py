"""Where the rows of a relation live (the table behind a property or relationship), and the keys a query pins."""

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.expression import Expression, PropertyReference
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name


def _bridge_table(prop):
    mapping = getattr(prop, "mapped_to", None)
    if mapping:
        return getattr(mapping, "table_name", None)
    return getattr(prop, "table_name", None)


def get_dest_table(model, prop):
    """The table holding ``prop``'s rows: its bridge table, or its concept's table for a column.

    A relationship without a bridge table (a foreign-key or flag mapping) has
    no table of pairs; the answer is then None.
    """
    if isinstance(prop, Relationship) or getattr(prop, "is_concept_to_concept", False):
        return _bridge_table(prop)
    concepts = concepts_by_name(model)
    source = getattr(prop, "source_concept_name", None)
    owner = concepts.get(source) if source is not None else None
    if owner is None and source is not None:
        for concept in concepts.values():
            if source in (getattr(concept, "properties", None) or {}):
                owner = concept
                break
    if owner is not None:
        return getattr(owner, "table_name", None) or str(source).lower()
    return str(source).lower() if source is not None else None


def get_relation_value_sum(model, prop):
    """SUM of ``prop``'s value column; 0.0 when there is nothing to sum.

    A table or column that does not exist yet counts as empty; every other
    database error (a closed connection, an unreadable value) is raised.
    """
    import duckdb

    dest_table = get_dest_table(model, prop)
    column = getattr(prop, "column_name", None) or prop.name
    sql = (
        "SELECT SUM(" + quote_identifier(column) + ") FROM " + quote_identifier(dest_table)
        + " WHERE " + quote_identifier(column) + " IS NOT NULL"
    )
    try:
        row = first_row(model.con.execute(sql))
    except duckdb.CatalogException:
        return 0.0
    except duckdb.BinderException:
        return 0.0
    if row is None or row[0] is None:
        return 0.0
    return float(row[0])


def _detect_bound_constants(query):
    """{concept name: set of literals} that the query's filters pin with ``x.id == literal``."""
    bound = {}
    if query is None or not hasattr(query, "filters"):
        return bound

    def scan(f):
        if not isinstance(f, Expression):
            return
        if f.op == "&":
            scan(f.left)
            scan(f.right)
            return
        if f.op not in ("=", "=="):
            return
        left, right = f.left, f.right
        if isinstance(left, PropertyReference) and left.__dict__.get("name") == "id":
            ref, literal = left, right
        elif isinstance(right, PropertyReference) and right.__dict__.get("name") == "id":
            ref, literal = right, left
        else:
            return
        c_ref = ref.__dict__.get("concept_ref")
        c_obj = c_ref.__dict__.get("concept") if c_ref is not None and hasattr(c_ref, "__dict__") else None
        if c_obj is not None:
            name = getattr(c_obj, "_concept_name", None)
        else:
            name = getattr(c_ref, "_concept_name", None) if c_ref is not None else None
        if not name:
            return
        if isinstance(literal, (str, int, float)):
            bound.setdefault(name, set()).add(literal)

    for f in query.filters:
        scan(f)
    return bound
