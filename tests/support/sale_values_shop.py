"""The shop of the tests of calls of a relationship to values: sales (1-4 unless told) and accounts 10-12, each sale liking
values (``{Sale} likes {Integer:v}``, stored in ``rel_sale_v``) and credited to accounts (``{Sale} credits
{Acct}``, in ``rel_sale_credits_acct``), as the test's own pairs give them."""

import warnings

from kelvo_duckdb import Integer, Model, String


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


def priced_sale_shop(name, sales, accts, credits_pairs, likes_pairs=None):
    """A shop whose sales lie in a region and may cost a price (``sales``: (sid, region, price or None)), whose
    accounts may rank (``accts``: (aid, rank or None)), credited as ``credits_pairs`` give; with ``likes_pairs``
    its sales like values too. The model, Sale, Acct, likes (None without ``likes_pairs``) and credits."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{Sale} lies in {String:region}")
    m.Property(f"{Sale} costs {Integer:price}")
    Acct = m.Concept("Acct", identify_by={"aid": Integer})
    m.Property(f"{Acct} ranks {Integer:rank}")
    likes = None if likes_pairs is None else m.Relationship(f"{Sale} likes {Integer:v}")
    credits = m.Relationship(f"{Sale} credits {Acct}")
    m.define(*[Sale.new(sid=s, region=r) for s, r, _ in sales])
    m.define(*[Sale.lookup(sid=s).price(p) for s, _, p in sales if p is not None])
    m.define(*[Acct.new(aid=a) for a, _ in accts])
    m.define(*[Acct.lookup(aid=a).rank(r) for a, r in accts if r is not None])
    if likes is not None:
        m.define(*[likes(Sale.lookup(sid=s), v) for s, v in likes_pairs])
    m.define(*[credits(Sale.lookup(sid=s), Acct.lookup(aid=a)) for s, a in credits_pairs])
    return m, Sale, Acct, likes, credits
