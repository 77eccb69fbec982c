"""The node and edge handles of a graph view, and the relation of one graph algorithm."""

from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.expression import RelationshipCall
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.types import Type


class GraphNodeProxy:
    """Handle on a graph's node concept: attribute reads and writes go to the concept at each use."""

    def __init__(self, graph):
        object.__setattr__(self, "graph", graph)

    def _concept(self):
        return object.__getattribute__(self, "graph")._node_concept

    def __getattr__(self, name):
        return getattr(self._concept(), name)

    def __setattr__(self, name, value):
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self._concept(), name, value)

    def new(self, *args, **kwargs):
        """An entity of the node concept (for data loading)."""
        return self._concept().new(*args, **kwargs)

    def ref(self, *args, **kwargs):
        """A query variable over the nodes."""
        return self._concept().ref(*args, **kwargs)


class GraphEdgeProxy:
    """Handle on a graph's edge concept: attribute reads and writes go to the concept at each use."""

    def __init__(self, graph):
        object.__setattr__(self, "graph", graph)

    def _concept(self):
        return object.__getattribute__(self, "graph")._edge_concept

    def __getattr__(self, name):
        return getattr(self._concept(), name)

    def __setattr__(self, name, value):
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self._concept(), name, value)

    def new(self, src=None, dst=None, weight=None):
        """An edge entity; each of src, dst and weight is passed only when it is not None."""
        kwargs = {}
        if src is not None:
            kwargs["src"] = src
        if dst is not None:
            kwargs["dst"] = dst
        if weight is not None:
            kwargs["weight"] = weight
        return self._concept().new(**kwargs)


class GraphAlgorithmRelationship(Relationship):
    """The result relation of one graph algorithm over one graph view.

    It owns no storage: a query calls it like a relationship, and the extension
    computes its rows when the query runs. ``to_df``, ``to_dict`` and ``inspect``
    read it whole.
    """

    def __init__(self, graph, name, arity, column_types, **kwargs):
        self.model = graph.model
        self.graph = graph
        self.name = name
        self.algo_name = name
        self.arity = arity
        self.column_types = column_types
        self.kwargs = dict(kwargs)
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def _sync_schema(self, source_concept):
        return None

    def __call__(self, *args):
        return RelationshipCall(self, args)

    def _query(self):
        # Value columns are named after the algorithm (``pagerank``; ``pagerank_2``
        # for a second one), node columns after the node concept's key.
        values = [i for i, t in enumerate(self.column_types) if isinstance(t, Type)]
        variables = []
        for i, t in enumerate(self.column_types):
            if i in values:
                k = values.index(i)
                variables.append(t.ref(self.algo_name if k == 0 else self.algo_name + "_" + str(k + 1)))
            else:
                variables.append(t.ref("var_" + str(i)))
        projections = [
            getattr(var, get_pk_column(var)) if isinstance(var, ConceptReference) else var for var in variables
        ]
        return self.model.select(*projections).where(self(*variables))

    def to_df(self):
        """Every row of the relation as a DataFrame, one column per result column."""
        return self._whole_query().to_df()

    def _whole_query(self):
        # The query reading the relation whole, shared by the relations of one graph that name the same
        # algorithm with the same plain arguments: its plan-cache key is then made once, not on every call.
        if not all(v is None or isinstance(v, (bool, int, float, str)) for v in self.kwargs.values()):
            return self._query()
        key = (self.name, self.arity, tuple(id(t) for t in self.column_types),
               tuple(sorted((k, type(v).__name__, v) for k, v in self.kwargs.items())))
        queries = self.graph.__dict__.setdefault("_whole_queries", {})
        query = queries.get(key)
        if query is None:
            if len(queries) >= 64:
                queries.clear()
            query = queries[key] = self._query()
        return query

    def to_dict(self):
        """The rows of ``to_df()`` as a list of records."""
        return self.to_df().to_dict("records")

    def inspect(self):
        """Print the rows without the row index; returns the relation."""
        print(self.to_df().to_string(index=False))
        return self

    def __repr__(self):
        return "GraphAlgorithmRelationship(" + str(self.name) + ", arity=" + str(self.arity) + ")"
