// What a graph algorithm call says, read from its tree and the catalog when the plan is bound: the algorithm
// and its arguments, the settings text the algorithm reads, where the graph's nodes, edge ends and weights are
// stored, and which parameters name its node sets. The generator prints the call from this record.
#pragma once

#include "ast.hpp"
#include "catalog.hpp"

#include <map>
#include <string>
#include <vector>

namespace sovra {
namespace graph {
struct AlgorithmInfo;
}
namespace plan {

// One end of the graph's edges: a key column of the edge table, or the target column of a bridge joined on
// the edge's key.
struct GraphEnd {
	bool bridge = false;
	std::string column;             // the edge table's key column (not a bridge)
	RelationshipInfo relationship;  // the bridge's relationship
};

// The weight of an edge: none (an unweighted graph), a property of the edge table, or the value of a value
// bridge joined on the edge's key.
struct GraphWeight {
	enum class Kind { NONE, PROPERTY, VALUE_BRIDGE };
	Kind kind = Kind::NONE;
	std::string column;  // PROPERTY: the edge table's column
	MappingText mapping; // VALUE_BRIDGE
};

// A parameter naming a node set: its key (of, from_, to, between), the node column it is the set of (0 the
// first, 1 the second; between names both) and the alias it names.
struct NodeSetParameter {
	std::string key;
	int column = 0;
	std::string alias;
};

struct GraphReading {
	const graph::AlgorithmInfo *info = nullptr;
	std::vector<std::string> arguments;
	const AstNode *options = nullptr;  // the options node [16,<algo>,...]
	std::string node_concept, edge_concept;
	// The graph's nodes: their table and entity key; its edges: their table, key, two ends and weight.
	std::string node_table, node_key, edge_table, edge_key;
	GraphEnd source, target;
	GraphWeight weight;
	// "directed=..;weighted=..;aggregator=..;full=..;keys=any" and the numeric tuning parameters.
	std::string settings;
	// The node sets the call names, in the order of their keys (of; from_, to, between).
	std::vector<NodeSetParameter> node_sets;
	// The refusal of a call that cannot be read (the error's whole text), raised where the call is written;
	// empty when it is read.
	std::string refusal;
};

// The call's reading; its refusal recorded, never thrown.
GraphReading ReadGraphCall(const AstNode &call, const CatalogSnapshot &catalog);
// One line per fact, for tests.
std::string PrintGraphReading(const GraphReading &reading);

} // namespace plan
} // namespace sovra
