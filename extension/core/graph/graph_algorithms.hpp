// The structural graph algorithms over a loaded Graph, and the catalogue of
// algorithm names with their result columns.
//
// DuckDB-free. Results are columns of node indices, integers, reals and
// Booleans; the registration layer turns node indices back into keys.
#pragma once

#include "graph_data.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace graph {

enum class ColumnKind { NODE, INTEGER, FLOAT, BOOLEAN };

// Which node-set parameters an algorithm takes.
enum class NodeSetShape { NONE, OF, PAIR };

struct AlgorithmRequest;
struct Result;

struct AlgorithmInfo {
	const char *name;
	std::vector<std::pair<const char *, ColumnKind>> columns;
	NodeSetShape node_sets;
	// Computes the algorithm's rows (RunAlgorithm calls it); nullptr: named by the catalogue, computed by a
	// later version.
	Result (*run)(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request);
	// An answer of one value per node that only the node's own edges decide (a degree): the value of `node`,
	// as a real for a FLOAT column and a whole number otherwise. `run` computes every row with it, and a kept
	// answer follows changed edges by computing the rows of their ends again (FollowAnswer).
	double (*node_value)(const Graph &graph, int32_t node) = nullptr;
	// Component labels that follow added edges by joining the components they meet (FollowAnswer).
	bool joins_components = false;
};

// The entry of an algorithm name; nullptr when the name is unknown.
const AlgorithmInfo *FindAlgorithm(const std::string &name);
const std::vector<AlgorithmInfo> &Algorithms();
// Names of the numeric tuning parameters the algorithms read (sent as numbers).
const std::vector<const char *> &NumericParameters();

struct ResultColumn {
	std::string name;
	ColumnKind kind = ColumnKind::INTEGER;
	std::vector<int64_t> ints;   // NODE (node index), INTEGER, BOOLEAN (0/1)
	std::vector<double> reals;   // FLOAT
};

struct Result {
	std::vector<ResultColumn> columns;
	size_t RowCount() const;
	// A kept answer's number, unique in the process (0: not kept), and the steps by which it followed
	// changes of its graph since it was computed, oldest first: the number it had before each step and the
	// rows that step may have changed (see KeptAnswers::ChangedSince).
	struct Step {
		uint64_t from = 0;
		std::vector<int32_t> rows;
	};
	uint64_t serial = 0;
	std::vector<Step> steps;
};

struct AlgorithmRequest {
	std::string algorithm;
	// Restriction of the first node column (of, from_, between) and of the second one (to, between).
	std::optional<std::vector<int32_t>> first;
	std::optional<std::vector<int32_t>> second;
	bool full = false;
	// Numeric tuning parameters by name (those of NumericParameters()); absent ones take defaults.
	std::map<std::string, double> params;
	// A pairwise computation without node sets and without full is refused above this many nodes.
	int64_t all_pairs_node_limit = 10000;
	// min_bound / max_bound are exact when nodes * (nodes + edges) is at most this much work.
	int64_t exact_diameter_work_limit = 200000000;
};

// Runs one algorithm. Throws GraphError for an unknown or not yet computed algorithm, a refused
// all-pairs computation, or a negative weight in a weighted distance.
Result RunAlgorithm(const Graph &graph, const AlgorithmRequest &request);

// Brings `answer`, the answer of `algorithm` without node sets on a graph before `changes`, to the answer on
// `graph`, the graph with those changes made: the node values of the changed edges' ends computed again
// (AlgorithmInfo::node_value), the components joined by edges put in (joins_components). False when the
// answer cannot be followed so (an algorithm with neither, a component that may split); it should then be
// computed again. `changed`, when given, receives the rows
// whose values the step may have changed, each once, in order (every other row is as it was).
bool FollowAnswer(const Graph &graph, const std::string &algorithm, const std::vector<Graph::EdgeChange> &changes,
                  Result &answer, std::vector<int32_t> *changed = nullptr);

} // namespace graph
} // namespace sovra
