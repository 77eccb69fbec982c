// A graph loaded from the model's rows, in compressed sparse row form.
//
// DuckDB-free. Nodes are numbered 0..n-1 in the order the loader hands them
// over (the node concept's key order); every algorithm iterates in that order,
// so its rows are the same for the same graph.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sovra {
namespace graph {

// Refusal of a graph call: bad option, bad data, refused computation.
class GraphError : public std::runtime_error {
public:
	explicit GraphError(const std::string &message) : std::runtime_error(message) {
	}
};

// Interrupts. While an InterruptWatch lives on a thread, CheckInterrupt() on that thread raises
// GraphError once sovra_interrupt() has been called after the watch began; without a watch it does
// nothing. Algorithms call it in their outer loops; work they hand to worker threads carries the
// watch along (CurrentWatch / InterruptWatch(epoch)).
class InterruptWatch {
public:
	// Watches from now on.
	InterruptWatch();
	// Watches from `epoch` (a value of InterruptEpoch(), or CurrentWatch() of the thread that starts this one).
	explicit InterruptWatch(uint64_t epoch);
	~InterruptWatch();
	InterruptWatch(const InterruptWatch &) = delete;
	InterruptWatch &operator=(const InterruptWatch &) = delete;

private:
	bool had_watch_;
	uint64_t had_epoch_;
};
// The epoch the calling thread's watch began at, if it has one.
std::optional<uint64_t> CurrentWatch();
void CheckInterrupt();

enum class Aggregator { NONE, SUM, MAX, MIN, AVG };

// Reads "", "sum", "max", "min", "mean", "avg"; throws GraphError otherwise.
Aggregator ReadAggregator(const std::string &name);

struct GraphSettings {
	bool directed = true;
	bool weighted = false;
	Aggregator aggregator = Aggregator::NONE;
};

// One edge row as read from the model: end keys as text; weight absent on unweighted graphs.
struct EdgeRow {
	std::string src;
	std::string dst;
	std::optional<double> weight;
};

// Adjacency of every node: offsets (n + 1 entries) into targets / weights.
struct Csr {
	std::vector<int64_t> offsets;
	std::vector<int32_t> targets;
	std::vector<double> weights;

	int64_t Begin(int32_t node) const {
		return offsets[node];
	}
	int64_t End(int32_t node) const {
		return offsets[node + 1];
	}
};

class Graph {
public:
	// Folds parallel edges by the aggregator, then builds the adjacency. Throws GraphError for an edge
	// whose end is not a node (naming how many and one of them), for duplicate node keys, and for a
	// missing, infinite or NaN weight on a weighted graph.
	Graph(std::vector<std::string> node_keys, const std::vector<EdgeRow> &edges, const GraphSettings &settings);
	// The same in steps, for edges read in chunks: the nodes, then AddEdge per edge row, then Finish once
	// (which raises the refusals the constructor above raises).
	Graph(std::vector<std::string> node_keys, const GraphSettings &settings);
	// Nodes keyed by integers: a text end or node-set key names the node whose key it spells in
	// canonical decimal ("7", "-3"; not "07" or "+7").
	Graph(std::vector<int64_t> node_keys, const GraphSettings &settings);
	void ReserveEdges(size_t count);
	void AddEdge(std::string_view src, std::string_view dst, std::optional<double> weight);
	// An edge whose ends were looked up already (Find / FindInteger); an end of -1 is not a node,
	// and `missing` then spells its key for the refusal.
	void AddEdgeBetween(int32_t src, int32_t dst, std::optional<double> weight, std::string_view missing = {});
	void Finish();
	// Forgets the edges added so far (before Finish), to read them again another way.
	void ClearEdges();

	// One edge of a change to a finished multigraph (no aggregator): its ends and weight (1 on an
	// unweighted graph), and how many copies of it come (> 0) or go (< 0).
	struct EdgeChange {
		int32_t src;
		int32_t dst;
		double weight;
		int64_t count;
	};
	// This graph with the edges of `changes` added and removed: the same nodes, the adjacency patched in
	// one pass over it rather than built again. Nullptr when the graph folds parallel edges, or when a
	// change removes an edge it does not hold (the caller then reads the graph afresh).
	std::unique_ptr<Graph> Changed(std::vector<EdgeChange> changes) const;
	// The same change made to this graph where it lies (no copy of its arrays): true when made; false,
	// with the graph as it was, where Changed gives nullptr. Only for a graph nothing else is reading.
	bool Change(std::vector<EdgeChange> changes);

	int32_t NodeCount() const {
		return static_cast<int32_t>(integer_keys_ ? int_keys_.size() : keys_.size());
	}
	// Edges after folding; an undirected edge counts once.
	int64_t EdgeCount() const {
		return static_cast<int64_t>(edge_src_.size());
	}
	bool IntegerKeys() const {
		return integer_keys_;
	}
	// The key of a node of a text-keyed graph.
	const std::string &Key(int32_t node) const {
		return keys_[node];
	}
	// The key of a node of an integer-keyed graph.
	int64_t IntegerKey(int32_t node) const {
		return int_keys_[node];
	}
	// The key as text, whatever the graph's keys (for messages).
	std::string KeyText(int32_t node) const;
	// Index of a key; -1 when it is not a node.
	int32_t Find(std::string_view key) const;
	int32_t FindInteger(int64_t key) const {
		if (!integer_keys_) {
			return Find(std::to_string(key));
		}
		if (dense_base_set_) {
			uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_base_);
			return at < dense_.size() ? dense_[at] : -1;
		}
		auto found = int_index_.find(key);
		return found == int_index_.end() ? -1 : found->second;
	}
	const GraphSettings &Settings() const {
		return settings_;
	}
	bool Directed() const {
		return settings_.directed;
	}

	// Directed: edges leaving / entering a node. Undirected: both are the incident edges, each
	// undirected edge listed from both ends, a self loop once.
	const Csr &Out() const {
		return out_;
	}
	const Csr &In() const {
		return settings_.directed ? in_ : out_;
	}
	// Distinct neighbours of each node ignoring direction, parallel edges and weights, sorted; a self
	// loop makes the node its own neighbour.
	// Built on first use.
	const Csr &Undirected() const;
	// The edges of Undirected() without self loops, each once, from the end that comes first in the order
	// of (number of neighbours, node): each node lists its neighbours later in that order, in node order.
	// Built on first use.
	const Csr &Forward() const;
	// The folded edge list (sources, destinations, weights).
	const std::vector<int32_t> &EdgeSources() const {
		return edge_src_;
	}
	const std::vector<int32_t> &EdgeTargets() const {
		return edge_dst_;
	}
	const std::vector<double> &EdgeWeights() const {
		return edge_weight_;
	}

private:
	Graph() = default;
	GraphSettings settings_;
	std::vector<std::string> keys_;
	// Text keys: open addressing, a power of two of slots (at least twice the nodes), each the key's hash in the
	// high half and node + 1 in the low half (0: empty); probed one slot after the other.
	std::vector<uint64_t> slots_;
	uint64_t slot_mask_ = 0;
	static uint64_t HashKey(std::string_view key);
	bool integer_keys_ = false;
	std::vector<int64_t> int_keys_;
	// Integer keys within a narrow range index an array (dense_[key - dense_base_]), others a map.
	std::vector<int32_t> dense_;
	int64_t dense_base_ = 0;
	bool dense_base_set_ = false;
	std::unordered_map<int64_t, int32_t> int_index_;
	std::vector<int32_t> edge_src_, edge_dst_;
	std::vector<double> edge_weight_;
	Csr out_, in_;
	mutable Csr undirected_;
	// Edges added but not yet folded (between the node constructor and Finish).
	std::vector<int32_t> pending_src_, pending_dst_;
	std::vector<double> pending_weight_;
	int64_t dangling_ = 0;
	std::string dangling_example_;
	mutable std::unique_ptr<std::once_flag> undirected_once_ = std::make_unique<std::once_flag>();
	mutable Csr forward_;
	mutable std::unique_ptr<std::once_flag> forward_once_ = std::make_unique<std::once_flag>();
};

} // namespace graph
} // namespace sovra
