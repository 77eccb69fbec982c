"""The recommendation report behind ``Query.recommend_views()``.

It reads one query's variables and filters as a join graph (variables are
nodes, relationship calls and property equalities are edges) and proposes:

* for every join cycle, materialising the cycle as a relationship of its own;
* for a tag-inequality pattern (two variables of one concept compared with
  ``!=``, each reached from a parent by a relationship, the parents joined by
  a property), a derived relationship "parent 1 shares a tag with parent 2";

each with the model code to declare it and three ways to back it: a table,
an incremental view kept by the extension, or a plain view.  The report is
advice: nothing is executed and nothing changes.  Node and mapping kinds are
recognised by their exact class names; concepts are shown under the names
they were declared with.
"""

import re

from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.model_state import concepts_by_name

_BANNER = "=" * 42
_SELF_JOIN_NOTE = (
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} more than once,\n"
    "  -- and sovra_create_incremental_view rejects a query that names one table twice. Use Option A or C."
)
_UNKNOWN_STEP = ("unknown_join", "src_col", "tgt_col")

# The search enumerates simple paths, which grows exponentially with the graph;
# these bounds keep a report of a large query finite.
MAX_CYCLES = 64
MAX_SEARCH_STEPS = 200000

_PLAIN_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_RESERVED = frozenset(
    "ALL AND ANY AS ASC BETWEEN BY CASE CAST CHECK COLUMN CREATE CROSS DEFAULT DELETE DESC DISTINCT DO "
    "DROP ELSE END EXCEPT EXISTS FALSE FOR FOREIGN FROM FULL GROUP HAVING IN INNER INSERT INTERSECT INTO "
    "IS JOIN KEY LEFT LIKE LIMIT NATURAL NOT NULL OFFSET ON OR ORDER OUTER PRIMARY REFERENCES RIGHT "
    "SELECT SET TABLE THEN TO TRUE UNION UNIQUE UPDATE USING VALUES VIEW WHEN WHERE WITH".split()
)


def _ident(name):
    """``name`` as it may stand in the advice SQL: bare when plain, else quoted."""
    text = str(name)
    if _PLAIN_IDENTIFIER.match(text) and text.upper() not in _RESERVED:
        return text
    return quote_identifier(text)


def _cls(obj):
    return type(obj).__name__


def _concept_name(concept):
    return str(getattr(concept, "_concept_name", concept))


# ---------------------------------------------------------------------------
# Join graph and cycle search
# ---------------------------------------------------------------------------


def collect_concept_refs(expr, refs=None):
    """Add the concept references that ``expr`` mentions to ``refs`` (alias -> reference)."""
    if refs is None:
        refs = {}
    stack = [expr]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        name = _cls(node)
        children = []
        if name == "ConceptReference":
            refs[node.alias] = node
            continue
        if name == "PropertyReference":
            children = [node.__dict__.get("concept_ref")]
        elif name == "RelationshipCall":
            children = list(node.args)
        elif name == "Expression":
            children = [node.left, node.right]
        elif name == "DistinctExpression":
            children = list(node.exprs)
        elif name == "FunctionCallExpression":
            for a in node.args:
                children.extend(a if isinstance(a, list) else [a])
        elif name == "AggregateExpression":
            children = [node.arg] + list(getattr(node, "_per", None) or []) + list(
                getattr(node, "_filters", None) or [])
        elif name in ("NegatedExpression", "PresenceExpression"):
            children = [node.expr]
        stack.extend(reversed(children))
    return refs


def find_cycles(adj, max_cycles=MAX_CYCLES, max_steps=MAX_SEARCH_STEPS):
    """The simple cycles of three or more aliases in ``adj``, one per set of aliases, in discovery order.

    Neighbours are visited in the order ``adj`` holds them, so the result is
    reproducible; the search stops after ``max_cycles`` cycles or
    ``max_steps`` visited path extensions.
    """
    cycles = []
    kept = set()
    steps = [0]

    def dfs(node, parent, path, on_path):
        on_path.add(node)
        path.append(node)
        for n in adj.get(node, ()):
            if len(cycles) >= max_cycles or steps[0] >= max_steps:
                break
            steps[0] += 1
            if n == parent:
                continue
            if n in on_path:
                cycle = path[path.index(n):]
                key = tuple(sorted(cycle))
                if len(cycle) >= 3 and key not in kept:
                    kept.add(key)
                    cycles.append(list(cycle))
            else:
                dfs(n, node, path, on_path)
        path.pop()
        on_path.discard(node)

    for start in list(adj):
        if len(cycles) >= max_cycles or steps[0] >= max_steps:
            break
        dfs(start, "", [], set())
    return cycles


def get_pk(concept):
    """The key column of ``concept``'s table."""
    identity = concept.get_identity_scheme()
    if not identity:
        return "id"
    k = next(iter(identity))
    properties = getattr(concept, "properties", None)
    if properties is not None and k in properties:
        column = getattr(properties[k], "column_name", None)
        return k if column is None else column
    return k


def _registered(rel, concept_name):
    return concepts_by_name(rel.model).get(concept_name) if concept_name is not None else None


def default_rel_join_table_name(r_obj):
    """The name the storage gives the bridge of a relationship declared without a mapping."""
    def table_text(name):
        concept = _registered(r_obj, name)
        return str(concept.table_name if concept is not None else name).lower()

    return "rel_" + table_text(r_obj.source_concept_name) + "_" + str(r_obj.name) + "_" + table_text(
        r_obj.target_concept_name)


def _fk_step(r_obj):
    """(table, column of the source's key, column of the target's key) of a foreign-key relationship."""
    column = r_obj.mapped_to.column_name
    source = _registered(r_obj, r_obj.source_concept_name)
    target = _registered(r_obj, r_obj.target_concept_name)
    if getattr(r_obj, "fk_on_source", False):
        table = source.table_name if source is not None else r_obj.source_concept_name
        return (table, get_pk(source) if source is not None else "id", column)
    table = target.table_name if target is not None else r_obj.target_concept_name
    return (table, column, get_pk(target) if target is not None else "id")


def get_rel_join_info(r_obj):
    """The ``JoinStep`` of a relationship in its own direction."""
    mapping = getattr(r_obj, "mapped_to", None)
    kind = _cls(mapping)
    if mapping is None or isinstance(mapping, str):
        return (default_rel_join_table_name(r_obj), "source_id", "target_id")
    if kind == "JoinTable":
        return (mapping.table_name, mapping.source_key, mapping.target_key)
    if kind == "ForeignKey":
        return _fk_step(r_obj)
    return (str(r_obj.name), "source_id", "target_id")


def _property_step(owner, prop_name):
    prop = owner.properties[prop_name]
    column = getattr(prop, "column_name", None) or prop_name
    return owner.table_name, get_pk(owner), column


def get_join_step_info(u, v, concept_refs, relationships, properties):
    """The ``JoinStep`` from alias ``u`` to alias ``v``."""
    for src, tgt, r_obj in relationships:
        if src == u and tgt == v:
            forward = True
        elif src == v and tgt == u:
            forward = False
        else:
            continue
        mapping = getattr(r_obj, "mapped_to", None)
        kind = _cls(mapping)
        if mapping is None or isinstance(mapping, str) or kind in ("JoinTable", "ForeignKey"):
            table, s, g = get_rel_join_info(r_obj)
            return (table, s, g) if forward else (table, g, s)
    for src, tgt, prop_name in properties:
        if src == u and tgt == v:
            table, own_key, column = _property_step(concept_refs[u].concept, prop_name)
            return (table, own_key, column)
        if src == v and tgt == u:
            table, own_key, column = _property_step(concept_refs[v].concept, prop_name)
            return (table, column, own_key)
    return _UNKNOWN_STEP


# ---------------------------------------------------------------------------
# The report
# ---------------------------------------------------------------------------


def _incremental_view_option(view_name, select_sql, tables):
    seen = set()
    repeated = set()
    for t in tables:
        low = str(t).lower()
        if low in seen:
            repeated.add(low)
        seen.add(low)
    if repeated:
        return [_SELF_JOIN_NOTE.replace("{tables}", ", ".join(sorted(repeated)))]
    return [
        "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
        "  SELECT sovra_create_incremental_view(" + sql_string_literal(view_name) + ", "
        + sql_string_literal(select_sql) + ", 'natural');",
    ]


def _alias_of_side(node):
    if _cls(node) == "ConceptReference":
        return node.alias
    owner = getattr(node, "__dict__", {}).get("concept_ref") if node is not None else None
    if owner is not None:
        return getattr(owner, "alias", None) if _cls(owner) == "ConceptReference" else None
    return None


def _classify(filters, adj):
    relationships, properties, inequalities = [], [], []

    def join(a, b):
        adj.setdefault(a, {})[b] = None
        adj.setdefault(b, {})[a] = None

    for f in filters:
        name = _cls(f)
        if name == "RelationshipCall":
            aliases = [a for a in (_alias_of_side(x) for x in f.args) if a is not None]
            if len(aliases) == 2:
                relationships.append((aliases[0], aliases[1], f.rel))
                join(aliases[0], aliases[1])
        elif name == "Expression" and f.op == "=":
            left, right = f.left, f.right
            if _cls(left) == "PropertyReference" and _cls(right) == "ConceptReference":
                edge = (left.__dict__["concept_ref"].alias, right.alias, left._name)
            elif _cls(right) == "PropertyReference" and _cls(left) == "ConceptReference":
                edge = (right.__dict__["concept_ref"].alias, left.alias, right._name)
            else:
                continue
            properties.append(edge)
            join(edge[0], edge[1])
        elif name == "Expression" and f.op == "!=":
            a1, a2 = _alias_of_side(f.left), _alias_of_side(f.right)
            if a1 and a2:
                inequalities.append((a1, a2))
    return relationships, properties, inequalities


def _cycle_block(cycle, concept_refs, relationships, properties):
    names = [_concept_name(concept_refs[a].concept) for a in cycle]
    path_str = " -> ".join(a + " (" + n + ")" for a, n in zip(cycle, names)) + " -> " + cycle[0]
    lines = ["\n  Found a join cycle: " + path_str,
             "  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:"]
    if "knows" in path_str:
        rel_name = "Friend" + names[0] + "On" + names[1]
        tbl_name = "friend_" + names[0].lower() + "_on_" + names[1].lower()
    else:
        rel_name = "".join(names) + "Cycle"
        tbl_name = "_".join(n.lower() for n in names) + "_cycle"
    first, last = names[0], names[-1]
    lines += [
        "  * Kelvo Model Definition:",
        "  ```python",
        "  " + rel_name + " = Relationship(",
        "      m, ",
        '      "{Concept:' + first + "} cycle {Concept:" + last + '}",',
        '      mapped_to=JoinTable("' + tbl_name + '", "' + first.upper() + 'ID", "' + last.upper() + 'ID")',
        "  )",
        "  ```",
    ]
    n = len(cycle)
    joins, tables = [], []
    first_src = prev_tgt = None
    last_src = None
    for k in range(1, n + 1):
        table, s, g = get_join_step_info(cycle[k - 1], cycle[k % n], concept_refs, relationships, properties)
        tables.append(table)
        t, s, g = _ident(table), _ident(s), _ident(g)
        if k == 1:
            joins.append("FROM " + t + " t1")
            first_src, prev_tgt = s, g
        else:
            text = "JOIN " + t + " t" + str(k) + " ON t" + str(k - 1) + "." + prev_tgt + " = t" + str(k) + "." + s
            if k == n:
                text += " AND t" + str(n) + "." + g + " = t1." + first_src
            joins.append(text)
            prev_tgt = g
        last_src = s
    select = ("SELECT t1." + first_src + " AS " + first.upper() + "1ID, t" + str(n) + "." + last_src
              + " AS " + last.upper() + "2ID")
    select_sql = select + "".join(" " + j.strip() for j in joins)
    view = _ident(tbl_name)
    lines += ["  * Backing Database SQL to Materialize:", "  ```sql",
              "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
              "  CREATE TABLE " + view + " AS", "  " + select]
    lines += ["  " + j for j in joins] + ["  ;", ""]
    lines += _incremental_view_option(tbl_name, select_sql, tables)
    lines += ["", "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
              "  CREATE VIEW " + view + " AS", "  " + select]
    lines += ["  " + j for j in joins] + ["  ;", "  ```"]
    return lines


def _inequality_block(rec_count, match, concept_refs, relationships):
    a1, a2, p1, p2, prop_name = match
    concept1 = _concept_name(concept_refs[a1].concept)
    c1, c2 = concept_refs[p1].concept, concept_refs[p2].concept
    owner_is_p1 = prop_name in c1.properties
    owner = c1 if owner_is_p1 else c2
    column = getattr(owner.properties[prop_name], "column_name", None) or prop_name
    p1_type, p2_type = _concept_name(c1), _concept_name(c2)
    p1_table, p2_table = c1.table_name, c2.table_name
    p1_pk, p2_pk = _ident(get_pk(c1)), _ident(get_pk(c2))
    r1 = next(r for s, t, r in relationships if s == p1 and t == a1)
    r2 = next(r for s, t, r in relationships if s == p2 and t == a2)
    p1_rel_table, p1_rel_col, tag_pk = get_rel_join_info(r1)
    p2_rel_table, p2_rel_col, _ = get_rel_join_info(r2)
    rule_name = p1_type + "Shares" + concept1 + "With" + p2_type
    tbl_name = p1_type.lower() + "_shares_" + concept1.lower() + "_with_" + p2_type.lower()
    col = _ident(column)
    join_condition = ("p1." + col + " = p2." + p2_pk) if owner_is_p1 else ("p2." + col + " = p1." + p1_pk)
    rt1, rc1, tpk = _ident(p1_rel_table), _ident(p1_rel_col), _ident(tag_pk)
    rt2, rc2 = _ident(p2_rel_table), _ident(p2_rel_col)
    select = ("SELECT p1." + p1_pk + " AS " + p1_type.upper() + "ID, p2." + p2_pk + " AS " + p2_type.upper() + "ID")
    body = [
        "FROM " + _ident(p1_table) + " p1",
        "JOIN " + _ident(p2_table) + " p2 ON " + join_condition,
        "JOIN " + rt1 + " t1 ON t1." + rc1 + " = p1." + p1_pk,
        "JOIN " + rt2 + " t2 ON t2." + rc2 + " = p2." + p2_pk + " AND t2." + tpk + " = t1." + tpk,
    ]
    select_sql = select + "".join(" " + b for b in body)
    # The rule restates the matched pattern: the parents' property join and the two relationship calls.
    link = ("C." + str(prop_name) + " == M,") if owner_is_p1 else ("M." + str(prop_name) + " == C,")
    view = _ident(tbl_name)
    lines = [
        "\n[Recommendation " + str(rec_count) + "] Heavy Filter Inequality Pattern Detected!",
        "  Query joins " + p1 + " (" + p1_type + ") and " + p2 + " (" + p2_type + "), both mapping to "
        + concept1 + " through relationship joins,",
        "  and filters with tag inequality " + a1 + " != " + a2 + ".",
        "  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass inequality checks:",
        "  * Kelvo Model & Datalog Rule Definition:",
        "  ```python",
        "  " + rule_name + " = Relationship(",
        "      m, ",
        '      "{Concept:' + p1_type + "} shares_" + concept1.lower() + "_with {Concept:" + p2_type + '}",',
        '      mapped_to=JoinTable("' + tbl_name + '", "' + p1_type.upper() + 'ID", "' + p2_type.upper() + 'ID")',
        "  )",
        "  m.define(" + rule_name + "(C, M)).where(",
        "      " + link,
        "      " + str(r1.name) + "(C, T),",
        "      " + str(r2.name) + "(M, T)",
        "  )",
        "  ```",
        "  * Backing Database SQL to Materialize:",
        "  ```sql",
        "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
        "  CREATE TABLE " + view + " AS",
        "  " + select,
    ] + ["  " + b for b in body] + ["  ;", ""]
    lines += _incremental_view_option(tbl_name, select_sql, [p1_table, p2_table, p1_rel_table, p2_rel_table])
    lines += ["", "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
              "  CREATE VIEW " + view + " AS", "  " + select]
    lines += ["  " + b for b in body] + ["  ;", "  ```"]
    return lines


def _inequality_matches(concept_refs, relationships, properties, inequalities):
    for a1, a2 in inequalities:
        if _concept_name(concept_refs[a1].concept) != _concept_name(concept_refs[a2].concept):
            continue
        parents1 = [s for s, t, _ in relationships if t == a1]
        parents2 = [s for s, t, _ in relationships if t == a2]
        for p1 in parents1:
            for p2 in parents2:
                for owner, target, prop_name in properties:
                    if (owner, target) in ((p1, p2), (p2, p1)):
                        yield a1, a2, p1, p2, prop_name


def recommend(query):
    """The recommendation report of ``query`` as one text."""
    lines = [_BANNER, " Sovra Query Recommendation Engine", _BANNER]
    concept_refs = {}
    for f in query.filters:
        collect_concept_refs(f, concept_refs)
    for p in query.projections:
        collect_concept_refs(p, concept_refs)
    lines.append("\nAnalyzed query variables:")
    if not concept_refs:
        lines.append("  (None found)")
    for alias, ref in concept_refs.items():
        lines.append("  - Var '" + str(alias) + "' of concept '" + _concept_name(ref.concept) + "'")

    adj = {alias: {} for alias in concept_refs}
    relationships, properties, inequalities = _classify(query.filters, adj)

    rec_count = 0
    cycles = find_cycles(adj)
    if cycles:
        rec_count = 1
        lines.append("\n[Recommendation " + str(rec_count) + "] Join Graph Cycles Detected!")
        for cycle in cycles:
            lines += _cycle_block(cycle, concept_refs, relationships, properties)

    for match in list(_inequality_matches(concept_refs, relationships, properties, inequalities)):
        rec_count += 1
        lines += _inequality_block(rec_count, match, concept_refs, relationships)

    if rec_count == 0:
        lines.append("\n  No heavy optimization recommendations found. The query join pattern is optimized.")
    lines.append("\n" + _BANNER)
    return "\n".join(lines)
