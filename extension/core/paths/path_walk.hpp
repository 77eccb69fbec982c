// Path walking: enumeration of bounded walks over one relation, and regular
// path queries (a regular expression over edge labels, a selector choosing
// paths per (source, destination) pair, a restrictor on repeated nodes/edges).
//
// DuckDB-free. Node keys and labels are texts. Every search has a cap on the
// paths it may produce and on the work it may do; exceeding either raises
// PathWalkError, never truncates.
#pragma once

#include "interrupt.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sovra {

class PathWalkError : public std::runtime_error {
public:
	explicit PathWalkError(const std::string &message) : std::runtime_error(message) {
	}
};

struct WalkLimits {
	int64_t max_paths = 10000000;       // rows of one path traversal / paths of one query
	int64_t max_work = 1000000000;      // search steps (partial paths extended)
	int64_t max_bytes = 256LL << 20;    // memory the paths kept by one search may take
	std::function<bool()> interrupted;  // polled every few hundred steps; true aborts the search
};

// Nodes and labelled edges, nodes interned in first-seen order.
class PathGraph {
public:
	struct Edge {
		int32_t dst;
		int32_t label;  // index into labels(); -1 when the edge has none
		int32_t id;     // position of the edge (identical duplicates removed)
		int32_t field;  // index into fields(); -1 when NULL
	};
	int32_t Node(const std::string &key);
	// -1 when the key is not a node of the graph.
	int32_t FindNode(const std::string &key) const;
	int32_t Label(const std::string &label);
	int32_t FindLabel(const std::string &label) const;
	// Adds src -> dst. Edges equal in ends, label and field count once (see Finish).
	void AddEdge(const std::string &src, const std::string &dst, const std::optional<std::string> &label,
	             const std::optional<std::string> &field = std::nullopt);
	// Sorts each node's edges (by destination, label, field), drops duplicates and numbers the edges.
	// The searches call it; idempotent.
	void Finish();
	size_t NodeCount() const {
		return names_.size();
	}
	size_t EdgeCount() const {
		return edge_count_;
	}
	size_t LabelCount() const {
		return labels_.size();
	}
	const std::string &NodeName(int32_t node) const {
		return names_[node];
	}
	const std::string &LabelName(int32_t label) const {
		return labels_[label];
	}
	const std::string &FieldText(int32_t field) const {
		return fields_[field];
	}
	const std::vector<Edge> &Out(int32_t node) const {
		return out_[node];
	}

private:
	std::vector<std::string> names_;
	std::unordered_map<std::string, int32_t> node_ids_;
	std::vector<std::string> labels_;
	std::unordered_map<std::string, int32_t> label_ids_;
	std::vector<std::string> fields_;
	std::unordered_map<std::string, int32_t> field_ids_;
	std::vector<std::vector<Edge>> out_;
	bool finished_ = true;
	int32_t edge_count_ = 0;
};

// ---- bounded walks over one relation ----------------------------------------------

// One walk: its nodes and the edges between them (edges.size() == nodes.size() - 1).
struct Walk {
	std::vector<int32_t> nodes;
	std::vector<int32_t> fields;  // field of each edge, -1 when none
};

// Every walk of min_hops..max_hops edges, from every node, ordered by start node
// (first-seen order), then depth-first in edge order (destination, field). Refuses min_hops < 0 and
// max_hops < min_hops. A 0-hop walk is one node alone. `max_paths` caps the rows
// (one per node position) the walks make.
std::vector<Walk> EnumerateWalks(PathGraph &graph, int64_t min_hops, int64_t max_hops,
                                 const WalkLimits &limits);

// ---- regular path queries ---------------------------------------------------------

// Parsed pattern: `label`, ( ... ), sequence ".", alternation "|", quantifiers ? * + {m,} {m,n}.
struct PathRegex {
	enum class Kind { LABEL, SEQ, ALT, REPEAT };
	Kind kind = Kind::LABEL;
	std::string label;
	std::vector<PathRegex> children;
	int64_t min = 0;
	int64_t max = -1;  // -1: unbounded
};
// Throws PathWalkError naming the position of the fault.
PathRegex ParsePathRegex(const std::string &text);

enum class Selector { ANY, ANY_SHORTEST, ALL_SHORTEST, REACHABLE, SHORTEST_K, SHORTEST_K_GROUPS, ANY_K };
enum class Restrictor { WALK, TRAIL, ACYCLIC, SIMPLE };
Selector ReadSelector(const std::string &name);
Restrictor ReadRestrictor(const std::string &name);

struct RpqPath {
	int32_t src = 0;
	int32_t dst = 0;
	std::vector<int32_t> nodes;
	std::vector<int32_t> labels;
	int64_t group = 0;  // 1-based; 0: not set
	int64_t rank = 0;   // 1-based; 0: not set
};

// Paths from each source (nodes of the graph, or keys not in it, which only a
// pattern matching the empty sequence reaches) whose label sequence matches the
// pattern, chosen per (source, destination) by the selector. k is read by
// SHORTEST_K, SHORTEST_K_GROUPS and ANY_K and must be 1 or more there. Sources
// are taken once each, in the given order; paths come out grouped by source,
// destinations in the order they are first reached, shortest first.
std::vector<RpqPath> RunRpq(PathGraph &graph, const PathRegex &pattern, Selector selector, int64_t k,
                            Restrictor restrictor, const std::vector<std::string> &sources, const WalkLimits &limits);

} // namespace sovra
