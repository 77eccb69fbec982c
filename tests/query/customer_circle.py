"""Six customers of tiers and levels, five friendships among them: the model over them that the tests of
counts of what each customer reaches query and write."""

import warnings

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String

TIERS = {1: ("a", 1), 2: ("a", 2), 3: ("b", 3), 4: ("b", 1), 5: (None, 2), 6: ("c", 4)}
FRIENDS = [(1, 2), (1, 3), (2, 3), (6, 1), (5, 1)]


def circle(name):
    """Yields (m, Customer, the table of the friendships) for the model called `name`; closes it after."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:tier}")
    m.Property(f"{Customer} has {Integer:level}")
    friend = m.Relationship(f"{Customer} befriends {Customer:friend}")
    for cid, (tier, level) in TIERS.items():
        m.define(Customer.new(cid=cid, level=level, **({"tier": tier} if tier else {})))
    m.define(*[friend(Customer.lookup(cid=a), Customer.lookup(cid=b)) for a, b in FRIENDS])
    yield m, Customer, friend.bridge_for("Customer").table_name
    m.con.close()
