"""A load that names a column its frame lacks is refused, even where the name is one of the wrapper's own.

``frame.name`` of a wrapper whose frame has no column ``name`` is the name of the frame's table; a load must
not store that text as every row's value. The oracle is the tables themselves, read with plain SQL.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def people():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("people")
    Person = m.Concept("Person", identify_by={"id": Integer})
    Team = m.Concept("Team", identify_by={"label": String})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} plays in {Team:team}")
    nick = m.Relationship(f"{Person} is called {String:nick}")
    member = m.Relationship(f"{Person} member of {Team}")
    m.define(Person.new(id=1, name="Ann"), Person.new(id=2, name="Bo"), Team.new(label="red"))
    yield m, Person, Team, nick, member
    m.close()


def _stored(m):
    """Every table of the model but the frames' own copies."""
    tables = [t for (t,) in m.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE NOT temporary AND table_name NOT LIKE 'df\\_%' ESCAPE '\\' "
        "ORDER BY 1").fetchall()]
    return {t: sorted(m.con.execute('SELECT * FROM "%s"' % t).fetchall(), key=repr) for t in tables}


# Each load's rows: new people for a load of entities, the stored ones for a load of their relationships.
_LOADS = {
    "entity field": ([3, 4], lambda P, T, nick, member, f: P.new(id=f.id, name=f.name)),
    "look-up key of a field": ([3, 4], lambda P, T, nick, member, f: P.new(id=f.id, team=T.lookup(label=f.name))),
    "relationship value": ([1, 2], lambda P, T, nick, member, f: nick(P.lookup(id=f.id), f.name)),
    "relationship look-up key": ([1, 2], lambda P, T, nick, member, f: member(P.lookup(id=f.id), T.lookup(label=f.name))),
}


@pytest.mark.parametrize("load", sorted(_LOADS))
def test_a_load_from_the_wrappers_name_where_the_frame_has_no_such_column_is_refused(people, load):
    m, Person, Team, nick, member = people
    ids, state = _LOADS[load]
    frame = m.data(pd.DataFrame({"id": ids, "nm": ["red", "red"]}))
    before = _stored(m)
    with pytest.raises((AttributeError, ValueError)) as caught:
        m.define(state(Person, Team, nick, member, frame))
        m.con.execute("SELECT 1").fetchall()                 # a queued fact is written here
    text = str(caught.value)
    assert "no column 'name'" in text and "define(" in text, text
    assert _stored(m) == before
    p = Person.ref()
    assert sorted(m.where(p.id > 0).select(p.id, p.name).to_df().values.tolist()) == [[1, "Ann"], [2, "Bo"]]


@pytest.mark.parametrize("load", sorted(_LOADS))
def test_a_frame_column_called_name_is_loaded_as_its_values(people, load):
    m, Person, Team, nick, member = people
    ids, state = _LOADS[load]
    frame = m.data(pd.DataFrame({"id": ids, "name": ["red", "red"]}))
    m.define(state(Person, Team, nick, member, frame))
    written = repr(_stored(m))
    assert "df_" not in written and "'red'" in written
