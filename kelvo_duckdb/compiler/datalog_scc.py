"""The property dependency graph of a rule set and its strongly connected components."""


def compute_sccs(datalog_rules):
    """Components of the graph read property -> written property, producers first.

    Returns ``(sccs, defining_rules, adj, negated_edges, aggregate_edges)``:
    the components (lists of property objects, every component before the
    components that read it), the rules writing each head, the successor sets,
    and the (read, written) pairs read under a negation or inside an aggregate.
    The search is iterative, so long rule chains never exhaust the call stack.
    """
    all_props = {}
    for rule in datalog_rules:
        for hp in rule.head_properties:
            all_props[hp] = None
        for bp, _kind in rule.body_properties:
            all_props[bp] = None

    defining_rules = {}
    for rule in datalog_rules:
        for hp in rule.head_properties:
            defining_rules.setdefault(hp, []).append(rule)

    adj = {p: set() for p in all_props}
    negated_edges = set()
    aggregate_edges = set()
    for rule in datalog_rules:
        for hp in rule.head_properties:
            for bp, kind in rule.body_properties:
                adj[bp].add(hp)
                if kind == "negated":
                    negated_edges.add((bp, hp))
                elif kind == "aggregate":
                    aggregate_edges.add((bp, hp))

    index = 0
    indices = {}
    lowlink = {}
    stack = []
    on_stack = set()
    sccs = []

    def enter(node):
        nonlocal index
        indices[node] = lowlink[node] = index
        index += 1
        stack.append(node)
        on_stack.add(node)
        return [node, list(adj.get(node, ())), 0]

    for start in all_props:
        if start in indices:
            continue
        frames = [enter(start)]
        while frames:
            frame = frames[-1]
            v, neighbors, pos = frame
            if pos < len(neighbors):
                w = neighbors[pos]
                frame[2] = pos + 1
                if w not in indices:
                    frames.append(enter(w))
                elif w in on_stack:
                    lowlink[v] = min(lowlink[v], indices[w])
                continue
            frames.pop()
            if frames:
                parent = frames[-1][0]
                lowlink[parent] = min(lowlink[parent], lowlink[v])
            if lowlink[v] == indices[v]:
                scc = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    scc.append(w)
                    if w is v:
                        break
                sccs.append(scc)
    sccs.reverse()
    return sccs, defining_rules, adj, negated_edges, aggregate_edges


def component_rules(scc, defining_rules):
    """The rules defining the properties of one component, each once, first occurrence first."""
    rules = []
    seen = set()
    for prop in scc:
        for rule in defining_rules.get(prop, ()):
            if id(rule) not in seen:
                seen.add(id(rule))
                rules.append(rule)
    return rules


def is_recursive(scc, rules):
    """Whether some rule of the component reads one of the component's properties."""
    members = set(scc)
    return any(bp in members for rule in rules for bp, _kind in rule.body_properties)
