"""Many literal creations that look entities up, and many values of entities' own columns, in one define().

Each case states its facts with plain Python values, as a program writes them
in a loop, and reads them back through the model's own queries or hand SQL on
the raw connection; the expected rows are computed from the same Python values
(creations of one key one entity, the last value of an entity kept), never by
the package. The statements DuckDB logs for the next query do not grow with
the number of facts.
"""

import datetime
import decimal
import types

import pytest

from kelvo_duckdb import Boolean, Date, DateTime, Float, Integer, Model, Number, String

N = 1500


@pytest.fixture
def world(sovra_extension_path):
    m = Model()
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} has {String:name}")
    m.Property(f"{A} has {String:nick}")
    m.Property(f"{A} has {Float:score}")
    m.Property(f"{A} has {Date:day}")
    Sub = m.Concept("Sub", extends=[A])
    B = m.Concept("B", identify_by={"code": String})
    Cite = m.Concept("Cite", identify_by={"cid": Integer})
    w = types.SimpleNamespace(m=m, A=A, Sub=Sub, B=B, Cite=Cite)
    w.citing = m.Property(f"{Cite} citing {A:citing}")
    m.Property(f"{Cite} has {String:note}")
    w.cites = m.Relationship(f"{Cite} cites {A}")
    w.tags = m.Relationship(f"{Cite} tags {B}")
    w.knows = m.Relationship(f"{A} knows {A:other}")
    m.Property(f"{Sub} likes {B:liked}")
    m.define(*[A.new(id=i, name="a" + str(i)) for i in range(N)], *[Sub.new(id=N + i) for i in range(30)],
             *[B.new(code="b" + str(i)) for i in range(N)])
    m.flush_pending_rules()
    yield w
    m.con.close()


def _value(v):
    v = v.item() if hasattr(v, "item") else v
    return None if v != v else v  # a missing value reads back as NaN


def _rows(frame):
    return sorted(tuple(_value(v) for v in row) for row in frame.itertuples(index=False))


def _citing(w):
    c, a = w.Cite.ref(), w.A.ref()
    return _rows(w.m.where(c.citing == a).select(c.cid, a.id, c.note).to_df())


def _cites(w):
    c, a = w.Cite.ref(), w.A.ref()
    return _rows(w.m.where(w.cites(c, a)).select(c.cid, a.id).to_df())


def _tags(w):
    c, b = w.Cite.ref(), w.B.ref()
    return _rows(w.m.where(w.tags(c, b)).select(c.cid, b.code).to_df())


def _names(w):
    # Hand SQL over both tables of the hierarchy, after a query has written the queue.
    a = w.A.ref()
    w.m.where(a.id < 0).select(a.id).to_df()
    return sorted(w.m.con.raw_connection.execute("SELECT id, name FROM a UNION ALL SELECT id, name FROM sub").fetchall())


def _first(pairs):
    """{key: value} of (key, value) pairs, the first value of a key kept."""
    kept = {}
    for key, value in pairs:
        kept.setdefault(key, value)
    return kept


def _foreign_keys(w):
    facts = [(i, (i * 7) % N, "n" + str(i)) for i in range(N)]
    return ([w.Cite.new(cid=c, citing=w.A.lookup(id=a), note=n) for c, a, n in facts], _citing, sorted(facts))


def _repeated_keys(w):
    # Creations of one key, each giving it the same look-up, are one entity.
    facts = [(i % 300, (i % 300) * 5 % N) for i in range(N)]
    kept = _first(facts)
    return ([w.Cite.new(cid=c, citing=w.A.lookup(id=a), note="n") for c, a in facts], _citing,
            sorted((c, a, "n") for c, a in kept.items()))


def _plain_creations_repeating_a_key(w):
    # Creations of plain values only, those of one key one entity, also across many statements' worth of them.
    facts = [(i % 700, "p" + str(i % 700)) for i in range(N)]

    def read(w):
        _citing(w)
        return sorted(w.m.con.raw_connection.execute("SELECT cid, note FROM cite").fetchall())

    return [w.Cite.new(cid=c, note=n) for c, n in facts], read, sorted(_first(facts).items())


def _text_look_ups(w):
    facts = [(i, i % 700) for i in range(N)]
    return ([w.Cite.new(cid=c, citing=w.A.lookup(name="a" + str(a)), note="t") for c, a in facts], _citing,
            sorted((c, a, "t") for c, a in facts))


def _subtype_through_parent(w):
    facts = [(i, N + i % 30) for i in range(N)]
    return ([w.Cite.new(cid=c, citing=w.A.lookup(id=a), note="s") for c, a in facts], _citing,
            sorted((c, a, "s") for c, a in facts))


def _missing_values(w):
    facts = [(i, i, None if i % 3 else "n" + str(i)) for i in range(N)]

    def read(w):
        # Hand SQL over the table, after a query has written the queue.
        _citing(w)
        return sorted(w.m.con.raw_connection.execute("SELECT cid, citing_id, note FROM cite").fetchall(),
                      key=lambda row: row[0])

    return [w.Cite.new(cid=c, citing=w.A.lookup(id=a), note=n) for c, a, n in facts], read, facts


def _bridge_links(w):
    facts = [(i, (i * 3) % N, "b" + str(i % 40)) for i in range(N)]

    def read(w):
        return _cites(w), _tags(w)

    return ([w.Cite.new(cid=c, cites=w.A.lookup(id=a), tags=w.B.lookup(code=b)) for c, a, b in facts], read,
            (sorted((c, a) for c, a, _ in facts), sorted((c, b) for c, _, b in facts)))


def _bridge_links_of_repeated_keys(w):
    # Every creation's link is kept, also where the entity's row is the first one's.
    facts = [(i % 200, i) for i in range(N)]
    return [w.Cite.new(cid=c, cites=w.A.lookup(id=a)) for c, a in facts], _cites, sorted(set(facts))


def _names_last_wins(w):
    facts = [(i % 500, "x" + str(i)) for i in range(N)]
    names = {(i, "a" + str(i)) for i in range(N)} | {(N + i, None) for i in range(30)}
    last = dict(facts)
    expected = sorted((i, last.get(i, name)) for i, name in names)
    return [w.A.lookup(id=i).name(v) for i, v in facts], _names, expected


def _names_of_new_entities(w):
    # A look-up that names the whole identity of no stored entity creates it.
    facts = [(10 * N + i % 400, "y" + str(i)) for i in range(N)]
    last = dict(facts)
    expected = sorted({(i, "a" + str(i)) for i in range(N)} | {(N + i, None) for i in range(30)}
                      | set(last.items()))
    return [w.A.lookup(id=i).name(v) for i, v in facts], _names, expected


def _names_of_subtype_entities(w):
    facts = [(N + i % 30, "z" + str(i)) for i in range(N)]
    last = dict(facts)
    expected = sorted({(i, "a" + str(i)) for i in range(N)} | set(last.items()))
    return [w.A.lookup(id=i).name(v) for i, v in facts], _names, expected


def _names_through_the_property_called_with_its_owner(w):
    facts = [(i, "p" + str(i)) for i in range(N)]
    expected = sorted(set(facts) | {(N + i, None) for i in range(30)})
    return [w.A.properties["name"](w.A.lookup(id=i), v) for i, v in facts], _names, expected


def _column(column):
    def read(w):
        # Hand SQL over both tables of the hierarchy, after a query has written the queue.
        _names(w)
        return sorted(w.m.con.raw_connection.execute(
            "SELECT id, " + column + " FROM a WHERE " + column + " IS NOT NULL UNION ALL SELECT id, " + column
            + " FROM sub WHERE " + column + " IS NOT NULL").fetchall())
    return read


def _whole_numbers_into_a_float_column(w):
    facts = [(i % 700, i) for i in range(N)] + [(N + i % 30, -i) for i in range(40)]
    return [w.A.lookup(id=i).score(v) for i, v in facts], _column("score"), sorted(
        (i, float(v)) for i, v in dict(facts).items())


def _values_of_several_kinds_into_a_float_column(w):
    facts = [(i, (i, i + 0.25, str(i) + ".5")[i % 3]) for i in range(N)]
    return [w.A.lookup(id=i).score(v) for i, v in facts], _column("score"), sorted(
        (i, float(v)) for i, v in facts)


def _texts_into_a_date_column(w):
    facts = [(i % 900, datetime.date(2020, 1, 1) + datetime.timedelta(days=i)) for i in range(N)]
    return [w.A.lookup(id=i).day(d.isoformat()) for i, d in facts], _column("day"), sorted(dict(facts).items())


def _missing_values_of_entities_own_column(w):
    # None clears the value: the entities of a None stated last keep none.
    facts = [(i % 800, None if i % 4 == 1 else "m" + str(i)) for i in range(N)]
    last = dict(facts)
    names = {i: "a" + str(i) for i in range(N)}
    names.update(last)
    return [w.A.lookup(id=i).name(v) for i, v in facts], _names, sorted(
        [(i, v) for i, v in names.items()] + [(N + i, None) for i in range(30)])


def _sources_created_in_the_fact(w):
    facts = [(20 * N + i, i) for i in range(200)]

    def read(w):
        a, b = w.A.ref(), w.A.ref()
        return _rows(w.m.where(w.knows(a, b)).select(a.id, b.id).to_df())

    return [w.knows(w.A.new(id=s), w.A.lookup(id=t)) for s, t in facts], read, sorted(facts)


def _made_up_ids(w):
    """Hand SQL over the subtype's table, after a query has written the queue."""
    _names(w)
    return sorted(w.m.con.raw_connection.execute("SELECT id, name, nick, liked_id FROM sub WHERE id > ?", [N + 29]).fetchall())


def _ids_made_up(w):
    # A subtype's entities without an id are numbered after the largest key of the hierarchy, in order.
    facts = [("g" + str(i), "b" + str(i % 90)) for i in range(N)]
    return ([w.Sub.new(name=n, liked=w.B.lookup(code=b)) for n, b in facts], _made_up_ids,
            [(N + 30 + i, n, None, b) for i, (n, b) in enumerate(facts)])


def _ids_made_up_after_an_outside_write(w):
    # A key written on a second connection before the load is one the numbering goes past.
    second = w.m.con.raw_connection.cursor()
    second.execute("INSERT INTO a (id, name) VALUES (?, 'outside')", [40 * N])
    second.close()
    facts = ["h" + str(i) for i in range(N)]

    def read(w):
        return [row for row in _made_up_ids(w) if row[0] != 40 * N]

    return [w.Sub.new(name=n) for n in facts], read, [(40 * N + 1 + i, n, None, None) for i, n in enumerate(facts)]


def _ids_made_up_for_two_column_lists(w):
    # Creations setting the same columns are numbered together, by their first one's place; the others follow.
    facts = [("nick" if i % 3 else "name", "k" + str(i)) for i in range(N)]
    first = [v for c, v in facts if c == "name"]
    then = [v for c, v in facts if c == "nick"]
    expected = ([(N + 30 + i, v, None, None) for i, v in enumerate(first)]
                + [(N + 30 + len(first) + i, None, v, None) for i, v in enumerate(then)])
    return [w.Sub.new(**{c: v}) for c, v in facts], _made_up_ids, sorted(expected)


SHAPES = {
    "creations with foreign-key look-ups": _foreign_keys,
    "creations repeating a key": _repeated_keys,
    "plain creations repeating a key": _plain_creations_repeating_a_key,
    "creations with text look-ups": _text_look_ups,
    "creations looking up a subtype's entities through the parent": _subtype_through_parent,
    "creations with missing values beside look-ups": _missing_values,
    "creations with bridge-stored look-ups": _bridge_links,
    "bridge-stored look-ups of creations repeating a key": _bridge_links_of_repeated_keys,
    "values of entities' own column, the last kept": _names_last_wins,
    "values that create the entities they name": _names_of_new_entities,
    "values of a subtype's entities": _names_of_subtype_entities,
    "the property called with its owner and value": _names_through_the_property_called_with_its_owner,
    "links from sources created in the fact": _sources_created_in_the_fact,
    "whole numbers into a float column": _whole_numbers_into_a_float_column,
    "values of several kinds into a float column": _values_of_several_kinds_into_a_float_column,
    "texts into a date column": _texts_into_a_date_column,
    "missing values of entities' own column": _missing_values_of_entities_own_column,
    "creations with look-ups given ids made up": _ids_made_up,
    "creations given ids made up after a second connection's write": _ids_made_up_after_an_outside_write,
    "creations of two column lists given ids made up": _ids_made_up_for_two_column_lists,
}


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_literal_facts_read_back_as_stated(world, shape):
    facts, read, expected = SHAPES[shape](world)
    world.m.define(*facts)
    assert read(world) == expected


def test_a_source_created_inline_gets_its_fields_and_links_like_a_target(world):
    w = world
    w.m.define(w.knows(w.A.new(id=300_000, name="src"), w.A.new(id=300_001, name="dst")),
               w.knows(w.A.new(id=300_002), w.A.lookup(id=0)))
    a, b = w.A.ref(), w.A.ref()
    assert _rows(w.m.where(w.knows(a, b)).select(a.id, a.name, b.id, b.name).to_df()) == [
        (300_000, "src", 300_001, "dst"), (300_002, None, 0, "a0")]


# Each case: a declared type and the values, of kinds the declaration takes, that facts give its column.
CAST = {
    "a DECIMAL column": (Number.size(10, 2), [0.125, 1.005, 2, "3.145", None, 7.5, -0.005]),
    "a TIMESTAMP column": (DateTime, ["2024-01-02 10:11:12", "2024-01-02", None, "2023-12-31 23:59:59.5"]),
    "a BOOLEAN column": (Boolean, [1, 0, "true", "f", None, True, False]),
    "a text column": (String, [1, 2.5, True, "x", 0.1, None, -7]),
    "a float column": (Float, [1, 2.5, "3.25", None, 7, -0.0, "1e3"]),
    "a whole-number column": (Integer, ["12", 7, None, "-3", 2**40]),
}


@pytest.mark.parametrize("case", list(CAST), ids=list(CAST))
def test_values_cast_to_their_column_read_back_as_each_fact_by_itself(sovra_extension_path, case):
    declared, values = CAST[case]
    facts = [(i % 330, values[(i * 7) % len(values)]) for i in range(1200)]  # the last 30 entities are new
    held = []
    for alone in (False, True):
        m = Model()
        P = m.Concept("P", identify_by={"id": Integer})
        m.Property(f"{P} has {declared:v}")
        m.define(*[P.new(id=i) for i in range(300)])
        if alone:
            for i, v in facts:
                m.define(P.lookup(id=i).v(v))
        else:
            m.define(*[P.lookup(id=i).v(v) for i, v in facts])
        p = P.ref()
        m.where(p.id < 0).select(p.id).to_df()
        held.append(m.con.raw_connection.execute("SELECT id, v FROM p ORDER BY id").fetchall())
        m.con.close()
    assert held[0] == held[1]
    assert len(held[0]) == 330


def _statements_of_next_query(w, facts, read):
    w.m.define(*facts)
    raw = w.m.con.raw_connection
    raw.execute("CALL enable_logging('QueryLog')")
    since = raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog'").fetchone()[0]
    read(w)
    count = raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog'").fetchone()[0] - since
    raw.execute("CALL disable_logging()")
    return count


# Each case: facts of one kind, as many as asked for (offset keeps two defines apart), and the query that writes
# them. Each define() also creates an entity, so define() cannot answer the look-ups itself.
KINDS = {
    "creations with foreign-key look-ups": (
        lambda w, n, o: [w.A.new(id=50 * N + o)] + [
            w.Cite.new(cid=o + i, citing=w.A.lookup(id=i), note="n") for i in range(n)], _citing),
    "creations with bridge-stored look-ups": (
        lambda w, n, o: [w.A.new(id=50 * N + o)] + [
            w.Cite.new(cid=o + i, cites=w.A.lookup(id=i)) for i in range(n)], _cites),
    "values of entities' own column": (
        lambda w, n, o: [w.A.new(id=50 * N + o)] + [w.A.lookup(id=i).name("v" + str(o)) for i in range(n)],
        _names),
    "values cast to entities' own column": (
        lambda w, n, o: [w.A.new(id=50 * N + o)] + [w.A.lookup(id=i).score(i + o) for i in range(n)], _names),
    "missing values of entities' own column": (
        lambda w, n, o: [w.A.new(id=50 * N + o)] + [w.A.lookup(id=i).nick(None if i % 2 else "v") for i in range(n)],
        _names),
}


@pytest.mark.parametrize("kind", list(KINDS), ids=list(KINDS))
def test_the_next_statement_does_not_pay_per_fact(world, kind):
    make, read = KINDS[kind]
    few = _statements_of_next_query(world, make(world, 20, 0), read)
    many = _statements_of_next_query(world, make(world, 1000, 1000), read)
    assert many <= few + 5, (few, many)


# Each case: the bad fact put among N good ones of its shape, a second bad one after it (the first refused is the
# one named), and what the refusal says.
REFUSED = {
    "a foreign-key look-up no entity has": (
        lambda w, i: w.Cite.new(cid=i, citing=w.A.lookup(id=i), note="n"),
        lambda w: [w.Cite.new(cid=-1, citing=w.A.lookup(id=-1), note="n"),
                   w.Cite.new(cid=-2, citing=w.A.lookup(id=-2), note="n")],
        "model.define(Cite.new(...)) sets 'citing_id' to A.lookup(id=-1), which matches no row. Nothing was "
        "written."),
    "a foreign-key look-up several entities match": (
        lambda w, i: w.Cite.new(cid=i, citing=w.A.lookup(name="a" + str(i % 1000 + 10)), note="n"),
        lambda w: [w.Cite.new(cid=-1, citing=w.A.lookup(name="twice"), note="n"),
                   w.Cite.new(cid=-2, citing=w.A.lookup(name="none"), note="n")],
        "model.define(Cite.new(...)) sets 'citing_id' to A.lookup(name='twice'), which matches several A rows"),
    "a bridge-stored look-up no entity has": (
        lambda w, i: w.Cite.new(cid=i, cites=w.A.lookup(id=i)),
        lambda w: [w.Cite.new(cid=-1, cites=w.A.lookup(id=-1)), w.Cite.new(cid=-2, cites=w.A.lookup(id=-2))],
        "model.define(Cite.new(...)) sets 'cites' to A.lookup(id=-1), which matches no row. Nothing was written"),
    "a bridge-stored look-up several entities match": (
        lambda w, i: w.Cite.new(cid=i, cites=w.A.lookup(name="a" + str(i % 1000 + 10))),
        lambda w: [w.Cite.new(cid=-1, cites=w.A.lookup(name="twice")),
                   w.Cite.new(cid=-2, cites=w.A.lookup(name="none"))],
        "model.define(Cite.new(...)) sets 'cites' to A.lookup(name='twice'), which matches several A rows"),
    "a value for an entity that no look-up can create": (
        lambda w, i: w.A.lookup(name="a" + str(i % 1000 + 10)).nick("x" + str(i)),
        lambda w: [w.A.lookup(name="none").nick("y"), w.A.lookup(name="other").nick("z")],
        "Loading nick(A.lookup(name='none'), 'y'): no A row matches (name='none'), and the lookup lacks the "
        "identity field(s) 'id' needed to create it. Nothing was written."),
    "a value for a look-up several entities match": (
        lambda w, i: w.A.lookup(name="a" + str(i % 1000 + 10)).nick("x" + str(i)),
        lambda w: [w.A.lookup(name="twice").nick("y"), w.A.lookup(name="none").nick("z")],
        "Loading nick(A.lookup(name='twice'), 'y'): the lookup (name='twice') matches 2 A rows, so it does not "
        "name one entity. Nothing was written."),
    "a look-up no entity has among creations given ids made up": (
        lambda w, i: w.Sub.new(name="g" + str(i), liked=w.B.lookup(code="b" + str(i % 90))),
        lambda w: [w.B.new(code="new"), w.Sub.new(name="bad", liked=w.B.lookup(code="none")),
                   w.Sub.new(name="bad", liked=w.B.lookup(code="other"))],
        "model.define(Sub.new(...)) sets 'liked_id' to B.lookup(code='none'), which matches no row. Nothing was "
        "written."),
    "a text the date column cannot take": (
        lambda w, i: w.A.lookup(id=i).day("2024-01-" + str(1 + i % 28)),
        lambda w: [w.A.lookup(id=3).day("nope"), w.A.lookup(id=4).day("2024-13-45")],
        'the database refused the load: Conversion Error: invalid date field format: "nope", expected format is '
        "(YYYY-MM-DD). Nothing was written"),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
@pytest.mark.parametrize("at", [0, N // 2, N])
def test_a_refused_fact_is_named_and_nothing_of_its_define_is_written(world, case, at):
    w = world
    raw = w.m.con.raw_connection
    raw.execute("UPDATE a SET name = 'twice' WHERE id IN (5, 6)")
    good, bad, message = REFUSED[case]
    facts = [good(w, i) for i in range(N)]
    facts[at:at] = bad(w)
    held = "SELECT id, name, nick, score, day FROM a UNION ALL SELECT id, name, nick, score, day FROM sub"
    before = sorted(raw.execute(held).fetchall())
    with pytest.raises(ValueError) as err:
        # Refused by define() or by the next statement, whichever writes the facts.
        w.m.define(w.A.new(id=9 * N), *facts)
        _citing(w)
    assert message in str(err.value), str(err.value)
    assert raw.execute("SELECT count(*) FROM cite").fetchone()[0] == 0
    assert sorted(raw.execute(held).fetchall()) == before
    # The refused define fails alone: the next facts are written.
    w.m.define(*[w.Cite.new(cid=i, citing=w.A.lookup(id=i), note="after") for i in range(10)])
    assert _citing(w) == [(i, i, "after") for i in range(10)]


def test_rules_and_a_second_connections_rows_follow_the_facts_in_order(world):
    w = world
    # A rule defined before the facts, reading what the creations link.
    cited_by = w.m.Relationship(f"{w.A} cited by {w.Cite:citer}")
    c, a = w.Cite.ref(), w.A.ref()
    w.m.where(w.cites(c, a)).define(cited_by(a, c))
    w.m.define(*[w.Cite.new(cid=i, cites=w.A.lookup(id=i % 50), citing=w.A.lookup(id=i), note="one")
                 for i in range(N)])
    # Entities the next define's creations look up, written on a second connection before the next statement.
    second = w.m.con.raw_connection.cursor()
    second.execute("INSERT INTO a (id, name) VALUES (?, 'outside'), (?, 'outside')", [7 * N, 7 * N + 1])
    second.close()
    w.m.define(w.A.new(id=8 * N), *[w.Cite.new(cid=N + i, cites=w.A.lookup(id=7 * N + i % 2),
                                               citing=w.A.lookup(id=7 * N + i % 2), note="two") for i in range(40)],
               *[w.A.lookup(id=7 * N + i % 2).name("renamed" + str(i)) for i in range(40)])
    cites = {(i, i % 50) for i in range(N)} | {(N + i, 7 * N + i % 2) for i in range(40)}
    assert _cites(w) == sorted(cites)
    assert _citing(w) == sorted({(i, i, "one") for i in range(N)} | {(N + i, 7 * N + i % 2, "two") for i in range(40)})
    x, y = w.A.ref(), w.Cite.ref()
    assert _rows(w.m.where(cited_by(x, y)).select(x.id, y.cid).to_df()) == sorted((t, s) for s, t in cites)
    # The edge cache knows every bridge link the creations wrote, in both directions.
    table = w.cites.bridge_for("Cite").table_name
    for node, first, second, expected in (
            (0, "target_id", "source_id", {s for s, t in cites if t == 0}),
            (7 * N + 1, "target_id", "source_id", {s for s, t in cites if t == 7 * N + 1}),
            (N + 3, "source_id", "target_id", {t for s, t in cites if s == N + 3}),
            (17, "source_id", "target_id", {t for s, t in cites if s == 17})):
        (text,) = w.m.con.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)", [table, first, second, str(node)]).fetchone()
        assert {int(v) for v in (text or "").split("\n") if v} == expected, (node, first)
    raw = w.m.con.raw_connection
    assert sorted(raw.execute("SELECT id, name FROM a WHERE id >= ?", [7 * N]).fetchall()) == [
        (7 * N, "renamed38"), (7 * N + 1, "renamed39"), (8 * N, None)]
