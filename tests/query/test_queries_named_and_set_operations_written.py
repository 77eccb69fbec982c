"""A query named as a value with ``.alias(...)`` (the method and the module's ``alias``) is selected under that
name, and answered alone it says to answer the query; a set operation takes no name and says what to write.
Messages show set operations and an embedded query as the user wrote them: references opened without a name as
``Concept.ref()``, two of one concept told apart by the order the message shows them, an aggregate over one
query as that query, an equality with ``==``, the statement's own text after "in the query:" without generated
names. Each case is followed by a good statement checked against plain SQL.
"""

import pytest

from kelvo_duckdb import Integer, Model, aggregates as agg, alias, concat, except_, intersect, union


SPENT_SQL = ('SELECT p.name, (SELECT sum(total) FROM "order" o WHERE o.customer_id = p.id) FROM person p '
             "ORDER BY 1")

# (how the query is named)
NAMED = {
    "the query's alias called": lambda q: q.alias("spent"),
    "the module's alias": lambda q: alias(q, "spent"),
}


@pytest.mark.parametrize("named", NAMED.values(), ids=NAMED.keys())
def test_a_query_named_as_a_value_is_selected_under_its_name(shop, named, next_statement_answers):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    spent = m.where(o.customer == p).select(agg.sum(o.total))
    got = m.select(p.name, named(spent)).to_df()
    assert list(got.columns) == ["name", "spent"]
    rows = sorted((n, None if s != s else s) for n, s in got.itertuples(index=False))
    assert rows == m.con.execute(SPENT_SQL).fetchall()
    # Read, the alias is still the query's name.
    assert spent.alias == str(spent.alias) and spent.alias().startswith("query_")
    next_statement_answers(m, Person)


# (the call on a named query)
ANSWERS = {
    "to_df": lambda named: named.to_df(),
    "to_dict": lambda named: named.to_dict(),
    "to_sql": lambda named: named.to_sql(),
}


@pytest.mark.parametrize("call", ANSWERS.values(), ids=ANSWERS.keys())
def test_a_named_query_answered_alone_is_told_to_answer_the_query(shop, call, next_statement_answers):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    spent = m.where(o.customer == p).select(agg.sum(o.total))
    name = [k for k, v in ANSWERS.items() if v is call][0]
    with pytest.raises(TypeError) as refused:
        call(spent.alias("spent"))
    text = str(refused.value)
    assert text.startswith(name + "(): .alias('spent') names a value to select inside another query")
    assert "q." + name + "()" in text and "AliasedExpression" not in text
    # The query itself answers.
    assert spent.to_df().iloc[0, 0] == m.con.execute('SELECT sum(total) FROM "order"').fetchone()[0]
    next_statement_answers(m, Person)


# (the set operation, the call its refusal names)
SET_OPERATIONS = {
    "union": (union, "union"),
    "concat": (concat, "concat"),
    "intersect": (intersect, "intersect"),
    "except_": (except_, "except_"),
}


@pytest.mark.parametrize("make, call", SET_OPERATIONS.values(), ids=SET_OPERATIONS.keys())
def test_a_set_operation_named_is_told_to_name_its_column(shop, make, call, next_statement_answers):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    u = make(m.select(p.age), m.select(o.total))
    with pytest.raises(ValueError) as refused:
        u.alias("x")
    text = str(refused.value)
    assert text.startswith(call + "(...).alias('x'): a set operation stands for its rows, not for one value")
    assert "u[0].alias('x')" in text and "not callable" not in text
    got = sorted(m.select(u[0].alias("x")).to_df().x.tolist())  # the column named instead
    sql = {"union": "UNION", "concat": "UNION ALL", "intersect": "INTERSECT", "except_": "EXCEPT"}[call]
    assert got == sorted(r[0] for r in m.con.execute(
        'SELECT CAST(age AS DOUBLE) FROM person ' + sql + ' SELECT total FROM "order"').fetchall())
    next_statement_answers(m, Person)


@pytest.fixture
def links():
    m = Model("links")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:w}")
    Node.links_to = m.Relationship(f"{Node} links to {Node:target}")
    m.define(*[Node.new(id=i, w=w) for i, w in [(1, 5), (2, 7), (3, 9)]])
    m.define(*[Node.lookup(id=a).links_to(Node.lookup(id=b)) for a, b in [(1, 2), (2, 3)]])
    yield m, Node
    m.close()


def _refused(statement):
    with pytest.raises(Exception) as refused:
        statement().to_df()
    return str(refused.value)


# (the statement refused, what its message shows, what it never shows)
WRITTEN = {
    "two references opened without a name": (
        lambda m, a, b: m.where(agg.sum(a.w) > agg.max(union(m.where(a.links_to(b)).select(b.w))[0])).select(
            agg.count(a)),
        ["agg.max(union(m.where(<first Node.ref()>.links_to(<second Node.ref()>)).select(<second Node.ref()>.w))"
         "[0])", "whose queries read <first Node.ref()>"]),
    "an aggregate over one query": (
        lambda m, a, b: m.where(agg.sum(a.w) > agg.max(m.where(a.links_to(b)).select(b.w))).select(agg.count(a)),
        ["the total agg.max(m.where(<first Node.ref()>.links_to(<second Node.ref()>)).select(<second "
         "Node.ref()>.w)) reads an embedded query that reads <first Node.ref()>", "give it references of its own"]),
    "a set operation in the statement's text": (
        lambda m, a, b: (lambda u: m.where(u[0] > 3).select(u[0]))(union(m.select(a.id), m.select(b.w * 0.5 + "x"))),
        ["in the query: select(union(m.select(<first Node.ref()>.id), m.select(((<second Node.ref()>.w * 0.5) + "
         "'x')))[0]).where((union("]),
    "an aggregate over one query in the statement's text": (
        lambda m, a, b: m.where(agg.max(m.where(a.links_to(b)).select(b.w)) > "x").select(a.id),
        ["in the query: select(<first Node.ref()>.id).where((max(m.where(<first Node.ref()>.links_to(<second "
         "Node.ref()>)).select(<second Node.ref()>.w)) > 'x'))"]),
    "a set operation beside a variable nothing relates": (
        lambda m, a, b: (lambda u: m.where(u[0] > 1, b.w > 1).select(u[0], b.w))(
            union(m.select(a.id), m.where(a.w > 6).select(a.id))),
        ["sovra: union(m.select(Node.ref().id), m.where(Node.ref().w > 6).select(Node.ref().id)), Node are all "
         "referenced in this query, but nothing relates them"]),
    "an equality as written": (
        lambda m, a, b: m.where(a.links_to(b), a.w == "x").select(a.id),
        ["in the query: select(<first Node.ref()>.id).where(<first Node.ref()>.links_to(<second Node.ref()>), "
         "(<first Node.ref()>.w == 'x'))"]),
}


@pytest.mark.parametrize("statement, shown", WRITTEN.values(), ids=WRITTEN.keys())
def test_messages_show_set_operations_as_written(links, statement, shown):
    m, Node = links
    text = _refused(lambda: statement(m, Node.ref(), Node.ref()))
    for part in shown:
        assert part in text
    assert "union_" not in text and "Node_" not in text and "query_" not in text and "col_" not in text
    n = Node.ref("n")
    got = sorted(m.where(n.w > 6).select(n.id).to_df().id.tolist())
    assert got == [r[0] for r in m.con.execute("SELECT id FROM node WHERE w > 6 ORDER BY id").fetchall()]
