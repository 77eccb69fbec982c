"""The oracle of the regular path queries' tests: a breadth-first walk in Python over stored pairs."""


def shortest_hops(starts, edges, with_self=False):
    """[(start, reached, hops)]: each node reached from each start by its fewest hops over ``edges``
    (pairs (source, target)); with ``with_self`` each start also reaches itself by 0 hops (a starred pattern)."""
    out = []
    for s in starts:
        seen, frontier, hops = ({s} if with_self else set()), {s}, 0
        if with_self:
            out.append((s, s, 0))
        while frontier:
            hops += 1
            frontier = {t for a, t in edges if a in frontier} - seen
            seen |= frontier
            out += [(s, t, hops) for t in frontier]
    return out
