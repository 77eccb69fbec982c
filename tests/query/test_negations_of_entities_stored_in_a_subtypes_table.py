"""A negated comparison of an entity-valued property with a variable (``not_(c.owner == a)``) over a concept
whose subtype keeps a table of its own: the entity a row names may be stored in the subtype's table alone
(given as a literal, loaded from a frame, derived by a rule or written through ``m.con``), and it is an
entity of the concept all the same, so the negation fails for the row that names it. Read with the variable
local to the negation or selected beside it, over the concept or the subtype, through ``to_df()`` and as the
body of a rule, against hand SQL over the stored tables.
"""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, not_

ACCOUNTS = "(SELECT aid, x FROM account UNION ALL SELECT aid, x FROM premium)"


def _model(way):
    """Accounts 1 (the concept's table) and 2 (the subtype's table alone, stored the way ``way`` says), and
    cards naming account 1, account 2, account 3 (stored later through ``m.con`` for the ``m.con`` way, else
    none) and no account."""
    m = Model()
    Source = m.Concept("Source", identify_by={"sid": Integer})
    Account = m.Concept("Account", identify_by={"aid": Integer})
    m.Property(f"{Account} has {Integer:x}")
    Premium = m.Concept("Premium", extends=[Account])
    m.Property(f"{Premium} has {Integer:level}")
    Card = m.Concept("Card", identify_by={"cid": Integer})
    m.Property(f"{Card} draws on {Account:owner}")
    Flag = m.Concept("Flag", identify_by={"cid": Integer})
    m.define(Account.new(aid=1, x=10))
    if way == "literal":
        m.define(Premium.new(aid=2, x=20, level=1))
    elif way == "frame":
        frame = m.data(pd.DataFrame({"aid": [2], "x": [20], "level": [1]}))
        m.define(Premium.new(aid=frame.aid, x=frame.x, level=frame.level))
    elif way == "rule":
        m.define(Source.new(sid=2))
        s = Source.ref()
        m.where(s.sid == 2).define(Premium.new(aid=s.sid, x=20, level=1))
    elif way == "m.con":
        m.con.execute("INSERT INTO premium (aid, x, level) VALUES (2, 20, 1)")
    m.define(Card.new(cid=1, owner=Account.lookup(aid=1)), Card.new(cid=2, owner=Account.lookup(aid=2)),
             Card.new(cid=4))
    if way == "m.con":
        m.con.execute("INSERT INTO premium (aid, x, level) VALUES (3, 30, 2)")
        m.con.execute("INSERT INTO card (cid, owner_id) VALUES (3, 3)")
    return m, {"Account": Account, "Premium": Premium, "Card": Card, "Flag": Flag}


# (the target concept, a condition on the target beside the comparison, whether the target is selected;
#  hand SQL of the rows (cid[, aid]))
READS = [
    pytest.param("Account", False, False,
                 f"SELECT cid FROM card c WHERE NOT EXISTS (SELECT 1 FROM {ACCOUNTS} a WHERE a.aid = c.owner_id)",
                 id="no-account"),
    pytest.param("Premium", False, False,
                 "SELECT cid FROM card c WHERE NOT EXISTS (SELECT 1 FROM premium a WHERE a.aid = c.owner_id)",
                 id="no-premium-account"),
    pytest.param("Account", True, False,
                 f"SELECT cid FROM card c WHERE NOT EXISTS "
                 f"(SELECT 1 FROM {ACCOUNTS} a WHERE a.aid = c.owner_id AND a.x > 15)",
                 id="no-account-beside-a-condition-on-it"),
    pytest.param("Account", False, True,
                 f"SELECT cid, a.aid FROM card c, {ACCOUNTS} a WHERE c.owner_id IS DISTINCT FROM a.aid",
                 id="accounts-a-card-does-not-draw-on"),
    pytest.param("Premium", False, True,
                 "SELECT cid, a.aid FROM card c, premium a WHERE c.owner_id IS DISTINCT FROM a.aid",
                 id="premium-accounts-a-card-does-not-draw-on"),
]


def _query(m, w, target, condition, selected):
    c, a = w["Card"].ref(), w[target].ref()
    conditions = [c.owner == a] + ([a.x > 15] if condition else [])
    return m.where(not_(*conditions)), c, a


def _sorted(rows):
    return sorted(tuple(int(v) for v in row) for row in rows)


@pytest.mark.parametrize("way", ["literal", "frame", "rule", "m.con"])
@pytest.mark.parametrize("target, condition, selected, oracle", READS)
def test_an_entity_stored_in_the_subtypes_table_alone_is_one_of_the_concept(sovra_extension_path, way, target,
                                                                           condition, selected, oracle):
    m, w = _model(way)
    try:
        want = _sorted(m.con.execute(oracle).fetchall())
        # Each table holds an entity the negation reads, so a read of one table alone would differ.
        assert m.con.execute("SELECT count(*) FROM account").fetchone()[0] == 1
        assert m.con.execute("SELECT count(*) FROM premium").fetchone()[0] >= 1
        where, c, a = _query(m, w, target, condition, selected)
        query = where.select(c.cid, a.aid) if selected else where.select(c.cid)
        assert _sorted(query.to_df().itertuples(index=False)) == want
        if not selected:
            # The same body as a rule's: the cards it flags.
            where.define(w["Flag"].new(cid=c.cid))
            flag = w["Flag"].ref()
            assert _sorted(m.select(flag.cid).to_df().itertuples(index=False)) == want
    finally:
        m.con.close()
