"""The oracle of the same-generation rule over ``child_of`` links between nodes: a recursive CTE over the
stored links, reading only links whose two ends are nodes."""

CHILD = "rel_node_child_of_node"
# A pair of nodes shares a generation when their parents (both nodes) do.
SAME_GEN_CTE = f"""
    WITH RECURSIVE c(s, t) AS (
        SELECT source_id, target_id FROM {CHILD}
        WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node)),
    sg(x, y) AS (
        SELECT c1.s, c2.s FROM c c1 JOIN c c2 ON c1.t = c2.t
        UNION SELECT c1.s, c2.s FROM c c1 JOIN sg ON c1.t = sg.x JOIN c c2 ON c2.t = sg.y)
    SELECT x, y FROM sg"""
