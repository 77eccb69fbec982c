"""The graph call node: a call of a graph algorithm relation as syntax-tree text.

The node serializer hands every relationship call whose relation is a
``GraphAlgorithmRelationship`` to ``_serialize_graph_algorithm``. The graph and
the relation are read by their field names only, so this module does not
import the graph reasoner.
"""

import urllib.parse

from kelvo_duckdb.compiled_graph_calls import graph_call_written
from kelvo_duckdb.compiler.utils import get_alias
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.types import Type
from kelvo_duckdb.written_forms import as_written

ALGO_COLUMNS = {
    "num_nodes": ["count"],
    "num_edges": ["count"],
    "degree": ["node", "node_degree"],
    "indegree": ["node", "node_indegree"],
    "outdegree": ["node", "node_outdegree"],
    "weighted_degree": ["node", "node_weighted_degree"],
    "weighted_indegree": ["node", "node_weighted_indegree"],
    "weighted_outdegree": ["node", "node_weighted_outdegree"],
    "degree_centrality": ["node", "centrality"],
    "pagerank": ["node", "score"],
    "eigenvector_centrality": ["node", "centrality"],
    "betweenness_centrality": ["node", "centrality"],
    "reachable": ["node_u", "node_v"],
    "distance": ["node_u", "node_v", "score"],
    "weakly_connected_component": ["node", "component_id"],
    "min_bound": ["value"],
    "max_bound": ["value"],
    "is_connected": ["connected"],
    "is_acyclic": ["acyclic"],
    "jaccard_similarity": ["node_u", "node_v", "score"],
    "cosine_similarity": ["node_u", "node_v", "score"],
    "adamic_adar": ["node_u", "node_v", "score"],
    "preferential_attachment": ["node_u", "node_v", "score"],
    "infomap": ["node", "community_label"],
    "louvain": ["node", "community_label"],
    "label_propagation": ["node", "community_label"],
    "leiden": ["node", "community_label"],
    "local_clustering_coefficient": ["node", "coefficient"],
    "average_clustering_coefficient": ["coefficient"],
    "neighbor": ["node", "neighbor_node"],
    "inneighbor": ["node", "inneighbor_node"],
    "outneighbor": ["node", "outneighbor_node"],
    "common_neighbor": ["node_u", "node_v", "common_neighbor_node"],
    "triangle": ["node_a", "node_b", "node_c"],
    "unique_triangle": ["node_a", "node_b", "node_c"],
    "num_triangles": ["count"],
    "triangle_count": ["node", "triangle_count"],
}

# Parameters that name a node set: their value must be the node concept or a reference to it.
_NODE_SET_PARAMETERS = ("of", "from_", "to", "between")


def escape(s):
    """Percent-encoded text of a value; empty text for an absent or false value."""
    if not s:
        return ""
    return urllib.parse.quote(str(s), safe="/")


def _concept_name(concept):
    name = getattr(concept, "_concept_name", None)
    return name if name else concept.name


def _end_concept(graph, relationship):
    concept = graph._node_concept
    if relationship is not None:
        name = getattr(relationship, "target_concept_name", None)
        if name is None and getattr(relationship, "prop_obj", None) is not None:
            name = getattr(relationship.prop_obj, "target_concept_name", None)
        if name and name in concepts_by_name(graph.model):
            concept = concepts_by_name(graph.model)[name]
    return _concept_name(concept)


def _relationship_name(relationship):
    if relationship is None:
        return ""
    name = getattr(relationship, "_name", None)
    if name:
        return name
    name = getattr(relationship, "name", None)
    return name if name else ""


def _is_node_set(value):
    return isinstance(value, (Concept, ConceptReference)) or type(value).__name__ == "GraphNodeProxy"


def _is_variable(value):
    return _is_node_set(value) or type(value).__name__ in ("PrimitiveReference", "DataFrameWrapper")


def _render_parameter(algo, key, value):
    if value is None:
        return ""
    if isinstance(value, bool):
        rendering = "1" if value else "0"
    elif key in _NODE_SET_PARAMETERS and not _is_node_set(value):
        raise ValueError(as_written(
            algo + "(" + key + "=...) was given a " + type(value).__name__ + " (" + repr(value) + "), which names "
            "no node set. Pass the graph's node concept or a reference to it (" + key + "=Node, or "
            + key + "=Node.ref()) and express any predicate on those nodes as an ordinary filter in the query.",
            value))
    elif key not in _NODE_SET_PARAMETERS and type(value).__name__ == "PrimitiveReference":
        raise ValueError(as_written(
            algo + "(" + key + "=...) was given the value variable " + repr(value) + ", but a graph "
            "algorithm's parameter is one value for the whole computation, not a value of each row: pass a "
            "constant there (a number, a text or a flag, True or False).", value))
    elif key not in _NODE_SET_PARAMETERS and not (isinstance(value, (int, float, str)) or _is_variable(value)):
        raise ValueError(
            algo + "(" + key + "=...) was given a " + type(value).__name__ + ", which is neither a query variable "
            "nor a constant; pass a number, a text or a flag (True or False)."
        )
    else:
        try:
            rendering = get_alias(value)
        except (AttributeError, TypeError, ValueError, KeyError):
            rendering = str(value)
    if not rendering:
        raise ValueError(
            algo + "(" + key + "=...) was given a " + type(value).__name__ + ", which resolves to no query alias -- "
            "the graph operator would receive an empty one. This parameter names a node set by its alias, so pass "
            "a concept or a concept reference (" + key + "=Node, or " + key + "=Node.ref()) and express any "
            "predicate on those nodes as an ordinary filter in the query. Selecting a node set with a relationship "
            "is not supported."
        )
    return "[5,param_" + escape(key) + "," + escape(rendering) + "]"


def _serialize_graph_algorithm(node):
    """The graph call node of a call of a graph algorithm relation."""
    rel = node.rel
    graph = rel.graph
    algo = getattr(rel, "algo_name", None) or "graph algorithm"
    args = list(node.args)
    expected = len(ALGO_COLUMNS.get(rel.name, ())) or getattr(rel, "arity", None)
    if not args or (expected is not None and len(args) != expected):
        raise ValueError(
            algo + "(...) was called with " + str(len(args)) + " argument(s), but the algorithm has "
            + str(expected) + " result column(s); call it with one query variable per column, e.g. "
            + algo + "(" + ", ".join("v" + str(i) for i in range(expected or 1)) + ")."
        )
    for i, arg in enumerate(args):
        if isinstance(arg, Type):
            raise ValueError(
                algo + "(...) was given the type " + arg.name + " as its argument " + str(i + 1) + ", which is no "
                "variable of the query. Pass a variable of it, bound by the call to the values of that column: "
                "v = " + arg.name + ".ref(\"v\"); " + algo + "(..., v, ...), and select v to see them."
            )
    first = get_alias(args[0])
    pieces = [
        "[5,node_concept," + escape(_concept_name(graph._node_concept)) + "]",
        "[5,edge_concept," + escape(_concept_name(graph._edge_concept)) + "]",
        "[5,src_concept," + escape(_end_concept(graph, graph._edge_src_relationship)) + "]",
        "[5,dst_concept," + escape(_end_concept(graph, graph._edge_dst_relationship)) + "]",
        "[5,src_rel," + escape(_relationship_name(graph._edge_src_relationship)) + "]",
        "[5,dst_rel," + escape(_relationship_name(graph._edge_dst_relationship)) + "]",
        "[5,weight_rel," + escape(_relationship_name(graph._edge_weight_relationship)) + "]",
        "[5,directed," + ("1" if graph.directed else "0") + "]",
        "[5,weighted," + ("1" if graph.weighted else "0") + "]",
        "[5,aggregator," + escape(graph.aggregator) + "]",
    ]
    for key, value in (getattr(rel, "kwargs", None) or {}).items():
        pieces.append(_render_parameter(algo, key, value))
    columns = ALGO_COLUMNS.get(rel.name)
    if columns is None:
        raise ValueError("no result-column schema registered for graph algorithm '" + str(rel.name) + "'")
    name = escape(rel.name)
    written = (
        "[14," + name + "," + escape(first) + ","
        + "".join("[5,," + escape(get_alias(arg)) + "]" for arg in args[1:])
        + "[16," + name + ",,"
        + "".join("[5,," + escape(column) + "]" for column in columns)
        + "".join(pieces)
        + "]]"
    )
    # The tree being written holds a graph call: ``serialize_query`` notes it so.
    graph_call_written()
    return written
