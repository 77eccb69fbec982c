"""The closure rules over a node graph that the rule engine's tests state, drop and add: a base rule and a
step rule of ``reaches``, and a rule creating ``Hub`` entities; with the oracle's recursive CTE over the
stored links. Each rule is a function of (model, Node, Hub, and three Node references)."""

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
REACHES_CTE = f"""
    WITH RECURSIVE r(s, t) AS (
        SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} AS l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""


def _base(m, Node, Hub, x, y, z):
    m.where(x.links_to(y)).define(x.reaches(y))


def _step(m, Node, Hub, x, y, z):
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))


def _hubs(m, Node, Hub, x, y, z):
    m.where(x.links_to(y)).define(Hub.new(id=x.id))
