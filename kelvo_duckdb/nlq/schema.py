"""The model's vocabulary as short plain text, for a code-generation prompt."""

from __future__ import annotations

__all__ = ["serialize_model_schema"]

# The algorithms advertised on a graph offered to generated code, written out
# on purpose: a method of the graph class is not advertised until it is listed.
_GRAPH_ALGORITHM_METHODS = (
    "num_nodes", "num_edges", "neighbor", "inneighbor", "outneighbor", "common_neighbor", "degree",
    "indegree", "outdegree", "weighted_degree", "weighted_indegree", "weighted_outdegree",
    "degree_centrality", "eigenvector_centrality", "betweenness_centrality", "pagerank", "triangle",
    "unique_triangle", "num_triangles", "triangle_count", "local_clustering_coefficient",
    "average_clustering_coefficient", "reachable", "distance", "weakly_connected_component",
    "diameter_range", "is_connected", "is_acyclic", "jaccard_similarity", "cosine_similarity",
    "adamic_adar", "preferential_attachment", "infomap", "louvain", "label_propagation",
)


def serialize_model_schema(model, graphs=None) -> str:
    """Every concept with its identity keys, properties and relationships, then one block per graph.

    ``graphs`` maps the names under which graphs are offered to generated code
    to the graphs themselves. Only attributes are read; the database is not touched.
    """
    lines = []
    for concept in model.concepts:
        name = concept._concept_name
        header = "Concept " + name
        if concept.identify_by:
            header += "  (identity: " + ", ".join(concept.identify_by.keys()) + ")"
        lines.append(header)
        if not concept.properties:
            lines.append("    (no properties declared)")
        for key, entry in concept.properties.items():
            line = "    " + name + "." + key + " -> " + str(entry.target)
            if entry.is_concept_to_concept:
                line += "   (relationship)"
            lines.append(line)
        lines.append("")
    if graphs:
        for graph_name, graph in graphs.items():
            lines.append(
                "Graph " + graph_name + "  ("
                + ("directed" if graph.directed else "undirected") + ", "
                + ("weighted" if graph.weighted else "unweighted")
                + "; nodes: " + graph._node_concept._concept_name
                + ", edges: " + graph._edge_concept._concept_name + ")"
            )
            lines.append("    " + graph_name + ".Node.ref(...) / " + graph_name
                         + ".Edge.ref(...) -- reference the concepts above")
            lines.append("    Call an algorithm like a relationship inside where(...), e.g. " + graph_name
                         + ".pagerank()(node_ref, score_ref). Available: " + ", ".join(_GRAPH_ALGORITHM_METHODS))
            lines.append("")
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
