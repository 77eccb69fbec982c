"""Thousands of literal facts in one define(), written at the next statement.

Each case states its facts with plain Python values, as a program writes
them in a loop, then reads them back through the model's own queries; the
expected rows are computed from the same Python values (last fact wins where
a value replaces another), never by the package. A define() of many such
facts costs the next statement a few statements for each kind of fact, not
a few for each fact: the statements DuckDB logs for the next query do not
grow with the number of facts.
"""

import types

import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.relationship import JoinTable

N = 2000


@pytest.fixture
def world(sovra_extension_path):
    m = Model()
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} has {String:name}")
    Sub = m.Concept("Sub", extends=[A])
    B = m.Concept("B", identify_by={"code": String})
    w = types.SimpleNamespace(m=m, A=A, Sub=Sub, B=B)
    w.knows = m.Relationship(f"{A} knows {A:other}")
    w.tagged = m.Relationship(f"{A} tagged {B}", mapped_to=JoinTable("tagged", "a", "b"))
    w.rates = m.Relationship(f"{A} rates {B} with {{Primitive:Float:score}}")
    w.sells = m.Relationship(f"{A} sells {B} on {{Primitive:Integer:day}} at {{Primitive:Float:price}}")
    w.owner = m.Property(f"{A} owned by {B:owner}")
    w.labels = m.Relationship(f"{A} has label {String:label}")
    w.active = m.Relationship(f"{A} is active")
    m.define(*[A.new(id=i, name="a" + str(i)) for i in range(N)], *[Sub.new(id=N + i) for i in range(50)],
             *[B.new(code="b" + str(i)) for i in range(N)])
    m.flush_pending_rules()
    yield w
    m.con.close()


def _rows(frame):
    return sorted(tuple(v.item() if hasattr(v, "item") else v for v in row) for row in frame.itertuples(index=False))


def _knows(w):
    a, b = w.A.ref(), w.A.ref()
    return _rows(w.m.where(w.knows(a, b)).select(a.id, b.id).to_df())


def _tagged(w):
    a, b = w.A.ref(), w.B.ref()
    return _rows(w.m.where(w.tagged(a, b)).select(a.id, b.code).to_df())


def _last(pairs):
    """{key: value} of (key, value) pairs, the last value of a key kept."""
    return dict(pairs)


def _pairs_named_twice(w):
    facts = [(i % 700, (i * 7) % N) for i in range(N)]
    return ([w.knows(w.A.lookup(id=s), w.A.lookup(id=t)) for s, t in facts], _knows, sorted(set(facts)))


def _text_keys(w):
    facts = [(i, "b" + str((i * 3) % 40)) for i in range(N)]
    return ([w.tagged(w.A.lookup(id=s), w.B.lookup(code=t)) for s, t in facts], _tagged, sorted(set(facts)))


def _subtype_through_parent(w):
    facts = [(N + i % 50, i) for i in range(N)]
    return ([w.knows(w.A.lookup(id=s), w.A.lookup(id=t)) for s, t in facts], _knows, sorted(set(facts)))


def _new_entities_beside_look_ups(w):
    new = [w.A.new(id=10 * N + i) for i in range(20)]
    facts = [w.knows(new[i % 20], w.A.lookup(id=i)) for i in range(N)] + [w.A.new(id=20 * N)]
    facts += [w.knows(w.A.lookup(id=i), w.A.lookup(id=20 * N)) for i in range(N)]
    expected = {(10 * N + i % 20, i) for i in range(N)} | {(i, 20 * N) for i in range(N)}
    return facts + new, _knows, sorted(expected)


def _alternating_kinds(w):
    facts, expected = [], []
    for i in range(N // 2):
        facts += [w.knows(w.A.lookup(id=i), w.A.lookup(id=i + 1)), w.knows(w.A.lookup(id=i), w.A.lookup(id=i + 2)),
                  w.tagged(w.A.lookup(id=i), w.B.lookup(code="b" + str(i % 9)))]
        expected += [("knows", i, str(i + 1)), ("knows", i, str(i + 2)), ("tagged", i, "b" + str(i % 9))]

    def read(w):
        return sorted([("knows", s, str(t)) for s, t in _knows(w)] + [("tagged", s, t) for s, t in _tagged(w)])

    return facts, read, sorted(expected)


def _property_call_form(w):
    facts = [(i, (i + 1) % N) for i in range(N)]
    return ([w.A.lookup(id=s).other(w.A.lookup(id=t)) for s, t in facts], _knows, sorted(facts))


def _text_for_a_number(w):
    # Compared as the key column's type, one fact at a time.
    facts = [(i, i + 1) for i in range(100)]
    return ([w.knows(w.A.lookup(id=str(s)), w.A.lookup(id=" " + str(t))) for s, t in facts], _knows, facts)


def _weights_last_wins(w):
    # A link given two weights is written fact by fact (the last one stays): fewer facts.
    facts = [(i % 60, "b" + str(i % 30), i / 4) for i in range(200)]
    score = Float.ref()

    def read(w):
        a, b = w.A.ref(), w.B.ref()
        return _rows(w.m.where(w.rates(a, b, score)).select(a.id, b.code, score).to_df())

    last = _last(((s, t), v) for s, t, v in facts)
    return ([w.rates(w.A.lookup(id=s), w.B.lookup(code=t), v) for s, t, v in facts], read,
            sorted((s, t, v) for (s, t), v in last.items()))


def _weights_of_distinct_links(w):
    facts = [(i, "b" + str(i), i) for i in range(N)]  # whole numbers into a Float column
    score = Float.ref()

    def read(w):
        a, b = w.A.ref(), w.B.ref()
        return _rows(w.m.where(w.rates(a, b, score)).select(a.id, b.code, score).to_df())

    return ([w.rates(w.A.lookup(id=s), w.B.lookup(code=t), v) for s, t, v in facts], read,
            sorted((s, t, float(v)) for s, t, v in facts))


def _index_and_value(w):
    facts = [(i % 500, "b" + str(i % 70), i % 9, i * 1.5) for i in range(N)]

    def read(w):
        # Hand SQL over the bridge (source, target, index, value), after a query has written the queue.
        a = w.A.ref()
        w.m.where(a.id < 0).select(a.id).to_df()
        return sorted(w.m.con.execute("SELECT * FROM " + w.sells.bridge_for("A").table_name).fetchall())

    last = _last(((s, t, d), p) for s, t, d, p in facts)
    return ([w.sells(w.A.lookup(id=s), w.B.lookup(code=t), d, p) for s, t, d, p in facts], read,
            sorted(k + (p,) for k, p in last.items()))


def _owner(w):
    a, b = w.A.ref(), w.B.ref()
    return _rows(w.m.where(a.owner == b).select(a.id, b.code).to_df())


def _foreign_keys(w):
    facts = [(i, "b" + str(i % 30)) for i in range(N)]
    return ([w.owner(w.A.lookup(id=s), w.B.lookup(code=t)) for s, t in facts], _owner, sorted(facts))


def _foreign_keys_replaced(w):
    facts = [(i % 40, "b" + str(i)) for i in range(200)]
    return ([w.A.lookup(id=s).owner(w.B.lookup(code=t)) for s, t in facts], _owner, sorted(_last(facts).items()))


def _plain_values(w):
    facts = [(i % 900, "l" + str(i % 7)) for i in range(N)]
    label = String.ref()

    def read(w):
        a = w.A.ref()
        return _rows(w.m.where(w.labels(a, label)).select(a.id, label).to_df())

    return [w.labels(w.A.lookup(id=s), v) for s, v in facts], read, sorted(set(facts))


def _flags(w):
    ids = [(i * 11) % 1300 for i in range(N)] + [N + 3]

    def read(w):
        a = w.A.ref()
        return _rows(w.m.where(w.active(a)).select(a.id).to_df())

    return [w.active(w.A.lookup(id=i)) for i in ids], read, sorted({(i,) for i in ids})


SHAPES = {
    "pairs named twice": _pairs_named_twice,
    "text keys": _text_keys,
    "a subtype's entities through the parent's look-up": _subtype_through_parent,
    "new entities beside look-ups": _new_entities_beside_look_ups,
    "runs of two kinds in turn": _alternating_kinds,
    "the property-call form": _property_call_form,
    "a text value for a whole-number key": _text_for_a_number,
    "weights, the last of a link kept": _weights_last_wins,
    "whole-number weights of distinct links": _weights_of_distinct_links,
    "an index value and a weight": _index_and_value,
    "foreign keys": _foreign_keys,
    "foreign keys replaced by later facts": _foreign_keys_replaced,
    "plain values": _plain_values,
    "flags": _flags,
}


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_literal_facts_read_back_as_stated(world, shape):
    facts, read, expected = SHAPES[shape](world)
    world.m.define(*facts)
    assert read(world) == expected


def test_later_facts_rules_and_writes_follow_the_facts_in_order(world):
    w = world
    a, b, c = w.A.ref(), w.A.ref(), w.A.ref()
    two = w.m.Relationship(f"{w.A} reaches in two {w.A:far}")
    w.m.where(w.knows(a, b), w.knows(b, c)).define(two(a, c))
    facts = [(i, (i * 13) % N) for i in range(N)]
    w.m.define(*[w.knows(w.A.lookup(id=s), w.A.lookup(id=t)) for s, t in facts])
    # A creation queued after the facts, with facts that link it.
    w.m.define(w.A.new(id=5 * N), *[w.knows(w.A.lookup(id=5 * N), w.A.lookup(id=i)) for i in range(5)])
    # A row the next define's facts look up, written on a second connection before the next statement.
    w.m.define(w.A.new(id=6 * N), *[w.knows(w.A.lookup(id=i), w.A.lookup(id=6 * N + 1)) for i in range(3)])
    second = w.m.con.raw_connection.cursor()
    second.execute("INSERT INTO a (id, name) VALUES (?, 'outside')", [6 * N + 1])
    second.close()
    links = set(facts) | {(5 * N, i) for i in range(5)} | {(i, 6 * N + 1) for i in range(3)}
    assert _knows(w) == sorted(links)
    out = {}
    for s, t in links:
        out.setdefault(s, set()).add(t)
    x, y = w.A.ref(), w.A.ref()
    assert _rows(w.m.where(two(x, y)).select(x.id, y.id).to_df()) == sorted(
        {(s, u) for s, t in links for u in out.get(t, ())})
    # The edge cache knows every link in both directions.
    for node in (0, 13, 5 * N, 6 * N + 1):
        for first, second, expected in (("source_id", "target_id", {t for s, t in links if s == node}),
                                        ("target_id", "source_id", {s for s, t in links if t == node})):
            (text,) = w.m.con.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)",
                                      [w.knows.bridge_for("A").table_name, first, second, str(node)]).fetchone()
            assert {int(v) for v in (text or "").split("\n") if v} == expected, (node, first)


# Each case: the bad fact put at a place among N good ones (all in one define() that also creates an entity, so
# define() cannot answer the look-ups itself) and what the refusal says of it.
REFUSED = {
    "a target no entity has": (lambda w: w.knows(w.A.lookup(id=3), w.A.lookup(id=-1)),
                               "Loading other(A.lookup(id=3), A.lookup(id=-1)): no A row matches (id=-1)"),
    "a source no entity has": (lambda w: w.knows(w.A.lookup(id=-2), w.A.lookup(id=-1)),
                               "Loading other(A.lookup(id=-2), A.lookup(id=-1)): no A row matches (id=-2)"),
    "a look-up several entities match": (lambda w: w.knows(w.A.lookup(id=1), w.A.lookup(name="twice")),
                                         "the lookup (name='twice') matches 2 A rows"),
    "a text key no entity has": (lambda w: w.tagged(w.A.lookup(id=1), w.B.lookup(code="none")),
                                 "Loading tagged(A.lookup(id=1), B.lookup(code='none')): no B row matches"),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
@pytest.mark.parametrize("at", [0, N // 2, N])
def test_a_refused_fact_is_named_and_nothing_of_its_define_is_written(world, case, at):
    w = world
    w.m.con.execute("UPDATE a SET name = 'twice' WHERE id IN (5, 6)")
    bad, message = REFUSED[case]
    facts = [w.knows(w.A.lookup(id=i), w.A.lookup(id=(i + 1) % N)) for i in range(N)]
    facts[at:at] = [bad(w), w.knows(w.A.lookup(id=7), w.A.lookup(id=-5))]  # the first refused is the one named
    w.m.define(w.A.new(id=9 * N), w.B.new(code="new"), *facts)
    with pytest.raises(Exception) as err:
        _knows(w)
    assert message in str(err.value), str(err.value)
    raw = w.m.con.raw_connection
    assert raw.execute("SELECT count(*) FROM " + w.knows.bridge_for("A").table_name).fetchone()[0] == 0
    assert raw.execute("SELECT count(*) FROM a WHERE id = ?", [9 * N]).fetchone()[0] == 0
    # The refused define fails alone: the next facts are written.
    w.m.define(*[w.knows(w.A.lookup(id=i), w.A.lookup(id=i + 1)) for i in range(10)])
    assert _knows(w) == [(i, i + 1) for i in range(10)]


def _weights(w):
    a, b, score = w.A.ref(), w.B.ref(), Float.ref()
    return _rows(w.m.where(w.rates(a, b, score)).select(a.id, b.code, score).to_df())


def _statements_of_next_query(w, facts, read):
    w.m.define(*facts)
    raw = w.m.con.raw_connection
    raw.execute("CALL enable_logging('QueryLog')")
    since = raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog'").fetchone()[0]
    read(w)
    count = raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog'").fetchone()[0] - since
    raw.execute("CALL disable_logging()")
    return count


# Each case: facts of one kind, as many as asked for (offset keeps two defines apart), and the query that writes them.
KINDS = {
    "links by whole numbers": (lambda w, n, o: [w.knows(w.A.lookup(id=o + i), w.A.lookup(id=(i * 7) % N))
                                                for i in range(n)], _knows),
    "links by texts": (lambda w, n, o: [w.tagged(w.A.lookup(id=o + i), w.B.lookup(code="b" + str(i)))
                                        for i in range(n)], _tagged),
    "weighted links": (lambda w, n, o: [w.rates(w.A.lookup(id=o + i), w.B.lookup(code="b" + str(i)), i / 2)
                                        for i in range(n)], lambda w: _weights(w)),
    "foreign keys": (lambda w, n, o: [w.owner(w.A.lookup(id=o + i), w.B.lookup(code="b" + str(i)))
                                      for i in range(n)], _owner),
}


@pytest.mark.parametrize("kind", list(KINDS), ids=list(KINDS))
def test_the_next_statement_does_not_pay_per_fact(world, kind):
    make, read = KINDS[kind]
    few = _statements_of_next_query(world, make(world, 20, 0), read)
    many = _statements_of_next_query(world, make(world, 1000, 1000), read)
    assert many <= few + 5, (few, many)
