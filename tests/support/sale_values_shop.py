"""The shop of the tests of calls of a relationship to values: sales (1-4 unless told) and accounts 10-12, each sale liking
values (``{Sale} likes {Integer:v}``, stored in ``rel_sale_v``) and credited to accounts (``{Sale} credits
{Acct}``, in ``rel_sale_credits_acct``), as the test's own pairs give them."""

import warnings

from kelvo_duckdb import Integer, Model


def sale_values_shop(name, likes_pairs, credits_pairs, sales=(1, 2, 3, 4)):
    """The model, Sale, Acct, likes and credits (the caller closes the model's connection)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    Acct = m.Concept("Acct", identify_by={"aid": Integer})
    likes = m.Relationship(f"{Sale} likes {Integer:v}")
    credits = m.Relationship(f"{Sale} credits {Acct}")
    m.define(*[Sale.new(sid=s) for s in sales])
    m.define(*[Acct.new(aid=a) for a in (10, 11, 12)])
    m.define(*[likes(Sale.lookup(sid=s), v) for s, v in likes_pairs])
    m.define(*[credits(Sale.lookup(sid=s), Acct.lookup(aid=a)) for s, a in credits_pairs])
    return m, Sale, Acct, likes, credits
