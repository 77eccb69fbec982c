"""The reasoners under the nested import path.

Example::

    from kelvo_duckdb.semantics.reasoners.graph import Graph
    g = Graph(m, directed=True, weighted=False)   # over the model's own Node and Edge concepts
    g.pagerank().to_df()
"""

from kelvo_duckdb.semantics.reasoners import graph, prescriptive, predictive  # noqa: F401
