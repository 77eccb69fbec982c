#include "graph_data.hpp"

#include "interrupt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

namespace sovra {
namespace graph {

namespace {

thread_local bool watching = false;
thread_local uint64_t watched_epoch = 0;

} // namespace

InterruptWatch::InterruptWatch() : InterruptWatch(InterruptEpoch()) {
}

InterruptWatch::InterruptWatch(uint64_t epoch) : had_watch_(watching), had_epoch_(watched_epoch) {
	watching = true;
	watched_epoch = epoch;
}

InterruptWatch::~InterruptWatch() {
	watching = had_watch_;
	watched_epoch = had_epoch_;
}

std::optional<uint64_t> CurrentWatch() {
	if (!watching) {
		return std::nullopt;
	}
	return watched_epoch;
}

void CheckInterrupt() {
	if (watching && InterruptEpoch() != watched_epoch) {
		throw GraphError("sovra_graph_algorithm: the graph algorithm was interrupted.");
	}
}

Aggregator ReadAggregator(const std::string &name) {
	if (name.empty()) {
		return Aggregator::NONE;
	}
	if (name == "sum") {
		return Aggregator::SUM;
	}
	if (name == "max") {
		return Aggregator::MAX;
	}
	if (name == "min") {
		return Aggregator::MIN;
	}
	if (name == "mean" || name == "avg") {
		return Aggregator::AVG;
	}
	throw GraphError("sovra_graph_algorithm: the aggregator \"" + name +
	                 "\" is not one of sum, max, min, mean, avg (or empty to keep parallel edges).");
}

namespace {

// The adjacency of the edges (from[i], to[i], weight[i]); with `both_ways` every edge between two nodes is
// listed from both ends (a self loop once). Each node's neighbours come in node order, parallel edges by
// weight: the order (and so every sum over it) does not depend on the order the edges were read in.
Csr BuildCsr(int32_t n, const std::vector<int32_t> &from, const std::vector<int32_t> &to,
             const std::vector<double> &weight, bool both_ways) {
	Csr csr;
	size_t un = static_cast<size_t>(n);
	csr.offsets.assign(un + 1, 0);
	for (size_t edge_idx = 0; edge_idx < from.size(); edge_idx++) {
		csr.offsets[from[edge_idx] + 1]++;
		if (both_ways && from[edge_idx] != to[edge_idx]) {
			csr.offsets[to[edge_idx] + 1]++;
		}
	}
	for (size_t node = 0; node < un; node++) {
		csr.offsets[node + 1] += csr.offsets[node];
	}
	size_t total = static_cast<size_t>(csr.offsets[un]);
	// Edges of one weight (every unweighted graph) move their targets only.
	bool uniform = std::all_of(weight.begin(), weight.end(), [&](double w) { return w == weight.front(); });
	csr.targets.resize(total);
	if (uniform) {
		csr.weights.assign(total, weight.empty() ? 1.0 : weight.front());
	} else {
		csr.weights.resize(total);
	}
	{
		std::vector<int64_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
		for (size_t edge_idx = 0; edge_idx < from.size(); edge_idx++) {
			int32_t u = from[edge_idx], v = to[edge_idx];
			int64_t at = fill[u]++;
			csr.targets[at] = v;
			if (!uniform) {
				csr.weights[at] = weight[edge_idx];
			}
			if (both_ways && u != v) {
				at = fill[v]++;
				csr.targets[at] = u;
				if (!uniform) {
					csr.weights[at] = weight[edge_idx];
				}
			}
		}
	}
	// Each list in neighbour order, then weight; in place, most lists are short.
	std::vector<std::pair<int32_t, double>> pairs;
	for (size_t node = 0; node < un; node++) {
		int64_t begin = csr.offsets[node], end = csr.offsets[node + 1];
		if (end - begin < 2) {
			continue;
		}
		int32_t *targets = csr.targets.data() + begin;
		double *weights = csr.weights.data() + begin;
		size_t size = static_cast<size_t>(end - begin);
		if (uniform) {
			std::sort(targets, targets + size);
			continue;
		}
		bool sorted = true;
		for (size_t at = 1; at < size && sorted; at++) {
			sorted = targets[at - 1] < targets[at] || (targets[at - 1] == targets[at] && weights[at - 1] <= weights[at]);
		}
		if (sorted) {
			continue;
		}
		pairs.clear();
		for (size_t at = 0; at < size; at++) {
			pairs.emplace_back(targets[at], weights[at]);
		}
		std::sort(pairs.begin(), pairs.end());
		for (size_t at = 0; at < size; at++) {
			targets[at] = pairs[at].first;
			weights[at] = pairs[at].second;
		}
	}
	return csr;
}

} // namespace

Graph::Graph(std::vector<std::string> node_keys, const std::vector<EdgeRow> &edges, const GraphSettings &settings)
    : Graph(std::move(node_keys), settings) {
	ReserveEdges(edges.size());
	for (auto &edge : edges) {
		AddEdge(edge.src, edge.dst, edge.weight);
	}
	Finish();
}

Graph::Graph(std::vector<std::string> node_keys, const GraphSettings &settings)
    : settings_(settings), keys_(std::move(node_keys)) {
	if (keys_.size() > static_cast<size_t>(INT32_MAX - 1)) {
		throw GraphError("sovra_graph_algorithm: the graph has more than 2147483646 nodes.");
	}
	int32_t n = NodeCount();
	size_t size = 16;
	while (size < 2 * keys_.size()) {
		size *= 2;
	}
	slots_.assign(size, 0);
	slot_mask_ = size - 1;
	for (int32_t node = 0; node < n; node++) {
		uint64_t hash = HashKey(keys_[node]);
		for (uint64_t at = hash & slot_mask_;; at = (at + 1) & slot_mask_) {
			uint64_t slot = slots_[at];
			if (slot == 0) {
				slots_[at] = (hash & 0xFFFFFFFF00000000ULL) | static_cast<uint64_t>(node + 1);
				break;
			}
			if ((slot >> 32) == (hash >> 32) && keys_[static_cast<uint32_t>(slot) - 1] == keys_[node]) {
				throw GraphError("sovra_graph_algorithm: the node key \"" + keys_[node] +
				                 "\" occurs twice among the nodes; node keys must be unique.");
			}
		}
	}
}

Graph::Graph(std::vector<int64_t> node_keys, const GraphSettings &settings)
    : settings_(settings), integer_keys_(true), int_keys_(std::move(node_keys)) {
	if (int_keys_.size() > static_cast<size_t>(INT32_MAX - 1)) {
		throw GraphError("sovra_graph_algorithm: the graph has more than 2147483646 nodes.");
	}
	int32_t n = static_cast<int32_t>(int_keys_.size());
	keys_.clear();
	if (n == 0) {
		return;
	}
	auto [low, high] = std::minmax_element(int_keys_.begin(), int_keys_.end());
	uint64_t span = static_cast<uint64_t>(*high) - static_cast<uint64_t>(*low);
	auto duplicate = [&](int64_t key) {
		throw GraphError("sovra_graph_algorithm: the node key \"" + std::to_string(key) +
		                 "\" occurs twice among the nodes; node keys must be unique.");
	};
	if (span < 4 * static_cast<uint64_t>(n) + 1024) {
		dense_base_ = *low;
		dense_base_set_ = true;
		dense_.assign(static_cast<size_t>(span) + 1, -1);
		for (int32_t node = 0; node < n; node++) {
			int32_t &slot = dense_[static_cast<uint64_t>(int_keys_[node]) - static_cast<uint64_t>(dense_base_)];
			if (slot >= 0) {
				duplicate(int_keys_[node]);
			}
			slot = node;
		}
		return;
	}
	int_index_.reserve(int_keys_.size());
	for (int32_t node = 0; node < n; node++) {
		if (!int_index_.emplace(int_keys_[node], node).second) {
			duplicate(int_keys_[node]);
		}
	}
}

std::string Graph::KeyText(int32_t node) const {
	return integer_keys_ ? std::to_string(int_keys_[node]) : keys_[node];
}

void Graph::ReserveEdges(size_t count) {
	pending_src_.reserve(count);
	pending_dst_.reserve(count);
	pending_weight_.reserve(count);
}

void Graph::AddEdge(std::string_view src_key, std::string_view dst_key, std::optional<double> edge_weight) {
	int32_t u = Find(src_key), v = Find(dst_key);
	AddEdgeBetween(u, v, edge_weight, u < 0 ? src_key : dst_key);
}

void Graph::AddEdgeBetween(int32_t u, int32_t v, std::optional<double> edge_weight, std::string_view missing) {
	// Refuse edges whose end is not a node (after reading them all, to say how many).
	if (u < 0 || v < 0) {
		if (dangling_++ == 0) {
			dangling_example_ = std::string(missing);
		}
		return;
	}
	double w = 1.0;
	if (settings_.weighted) {
		if (!edge_weight || !std::isfinite(*edge_weight)) {
			throw GraphError("sovra_graph_algorithm: the weighted graph has an edge from \"" + KeyText(u) +
			                 "\" to \"" + KeyText(v) + "\" whose weight is " +
			                 (edge_weight ? "not a finite number" : "missing") +
			                 "; give every edge a finite weight, or declare the graph with weighted=False.");
		}
		w = *edge_weight;
	}
	if (!settings_.directed && u > v) {
		std::swap(u, v);
	}
	pending_src_.push_back(u);
	pending_dst_.push_back(v);
	pending_weight_.push_back(w);
}

void Graph::ClearEdges() {
	pending_src_.clear();
	pending_dst_.clear();
	pending_weight_.clear();
	dangling_ = 0;
	dangling_example_.clear();
}

void Graph::Finish() {
	int32_t n = NodeCount();
	std::vector<int32_t> src = std::move(pending_src_), dst = std::move(pending_dst_);
	std::vector<double> weight = std::move(pending_weight_);
	int64_t dangling = dangling_;
	const std::string &example = dangling_example_;
	if (dangling > 0) {
		throw GraphError("sovra_graph_algorithm: " + std::to_string(dangling) +
		                 " edge row(s) name a node that is not an entity of the node concept (for example \"" +
		                 example + "\"); add those nodes or remove the edges.");
	}
	// Edges in (source, destination) order; parallel edges folded when an aggregator is set.
	if (settings_.aggregator == Aggregator::NONE) {
		// A multigraph keeps the edges in the order read; the adjacency orders each node's neighbours.
		edge_src_ = std::move(src);
		edge_dst_ = std::move(dst);
		edge_weight_ = std::move(weight);
	}
	std::vector<size_t> order(settings_.aggregator == Aggregator::NONE ? 0 : src.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return src[a] != src[b] ? src[a] < src[b] : dst[a] < dst[b];
	});
	CheckInterrupt();
	for (size_t at = 0; at < order.size();) {
		size_t edge_idx = order[at];
		size_t end = at;
		double folded = 0.0;
		double count = 0.0;
		while (end < order.size() && src[order[end]] == src[edge_idx] && dst[order[end]] == dst[edge_idx]) {
			double w = weight[order[end]];
			switch (settings_.aggregator) {
			case Aggregator::SUM:
			case Aggregator::AVG:
				folded += w;
				break;
			case Aggregator::MAX:
				folded = end == at ? w : std::max(folded, w);
				break;
			case Aggregator::MIN:
				folded = end == at ? w : std::min(folded, w);
				break;
			case Aggregator::NONE:
				break;
			}
			count += 1.0;
			end++;
		}
		if (settings_.aggregator == Aggregator::AVG) {
			folded /= count;
		}
		if (!settings_.weighted) {
			folded = 1.0;  // an unweighted graph keeps one edge of weight 1
		}
		edge_src_.push_back(src[edge_idx]);
		edge_dst_.push_back(dst[edge_idx]);
		edge_weight_.push_back(folded);
		at = end;
	}
	CheckInterrupt();
	out_ = BuildCsr(n, edge_src_, edge_dst_, edge_weight_, !settings_.directed);
	if (settings_.directed) {
		CheckInterrupt();
		in_ = BuildCsr(n, edge_dst_, edge_src_, edge_weight_, false);
	}
}


namespace {

struct CsrChange {
	int32_t node;
	int32_t target;
	double weight;
	int64_t count;
};

// `csr` with the entries of `changes` put in (count > 0) or taken out (count < 0), each list kept in
// (target, weight) order as BuildCsr leaves it. False when an entry to take out is not there.
bool PatchCsr(const Csr &csr, int32_t n, std::vector<CsrChange> changes, Csr &out) {
	std::sort(changes.begin(), changes.end(), [](const CsrChange &a, const CsrChange &b) {
		if (a.node != b.node) {
			return a.node < b.node;
		}
		return a.target != b.target ? a.target < b.target : a.weight < b.weight;
	});
	size_t un = static_cast<size_t>(n);
	out.offsets.resize(un + 1);
	out.offsets[0] = 0;
	size_t at = 0;
	for (size_t node = 0; node < un; node++) {
		int64_t size = csr.offsets[node + 1] - csr.offsets[node];
		for (; at < changes.size() && static_cast<size_t>(changes[at].node) == node; at++) {
			size += changes[at].count;
		}
		if (size < 0) {
			return false;
		}
		out.offsets[node + 1] = out.offsets[node] + size;
	}
	size_t total = static_cast<size_t>(out.offsets[un]);
	out.targets.resize(total);
	out.weights.resize(total);
	at = 0;
	size_t node = 0;
	while (node < un) {
		// Lists without a change are copied in runs.
		size_t next = at < changes.size() ? static_cast<size_t>(changes[at].node) : un;
		if (next > node) {
			int64_t from = csr.offsets[node], to = csr.offsets[next];
			std::copy(csr.targets.begin() + from, csr.targets.begin() + to, out.targets.begin() + out.offsets[node]);
			std::copy(csr.weights.begin() + from, csr.weights.begin() + to, out.weights.begin() + out.offsets[node]);
			node = next;
			continue;
		}
		int64_t read = csr.offsets[node], end = csr.offsets[node + 1], write = out.offsets[node];
		auto before = [&](int64_t entry, const CsrChange &change) {
			return csr.targets[entry] != change.target ? csr.targets[entry] < change.target
			                                           : csr.weights[entry] < change.weight;
		};
		for (; at < changes.size() && static_cast<size_t>(changes[at].node) == node; at++) {
			const CsrChange &change = changes[at];
			while (read < end && before(read, change)) {
				out.targets[write] = csr.targets[read];
				out.weights[write++] = csr.weights[read++];
			}
			for (int64_t copy = change.count; copy < 0; copy++) {
				if (read >= end || csr.targets[read] != change.target || csr.weights[read] != change.weight) {
					return false;
				}
				read++;
			}
			for (int64_t copy = 0; copy < change.count; copy++) {
				out.targets[write] = change.target;
				out.weights[write++] = change.weight;
			}
		}
		while (read < end) {
			out.targets[write] = csr.targets[read];
			out.weights[write++] = csr.weights[read++];
		}
		node++;
	}
	return true;
}

struct EdgeKey {
	int32_t src;
	int32_t dst;
	uint64_t weight_bits;
	bool operator==(const EdgeKey &other) const {
		return src == other.src && dst == other.dst && weight_bits == other.weight_bits;
	}
};

struct EdgeKeyHash {
	size_t operator()(const EdgeKey &key) const {
		uint64_t hash = (static_cast<uint64_t>(static_cast<uint32_t>(key.src)) << 32) ^
		                static_cast<uint32_t>(key.dst);
		hash ^= key.weight_bits * 0x9E3779B97F4A7C15ULL;
		hash *= 0xBF58476D1CE4E5B9ULL;
		return static_cast<size_t>(hash ^ (hash >> 31));
	}
};

uint64_t WeightBits(double weight) {
	uint64_t bits;
	std::memcpy(&bits, &weight, sizeof(bits));
	return bits;
}

// The changes as adjacency-list changes: each edge's weight fixed (1 when the graph is unweighted), an
// undirected edge's ends in order and entered in both lists, and the number of copies removed per edge;
// false when a change names a node outside 0..n-1.
bool SplitChanges(const GraphSettings &settings, int32_t n, std::vector<Graph::EdgeChange> &changes,
                  std::unordered_map<EdgeKey, int64_t, EdgeKeyHash> &removed, std::vector<CsrChange> &out_changes,
                  std::vector<CsrChange> &in_changes) {
	for (auto &change : changes) {
		if (change.src < 0 || change.dst < 0 || change.src >= n || change.dst >= n) {
			return false;
		}
		if (!settings.weighted) {
			change.weight = 1.0;
		}
		if (!settings.directed && change.src > change.dst) {
			std::swap(change.src, change.dst);
		}
		if (change.count == 0) {
			continue;
		}
		if (change.count < 0) {
			removed[EdgeKey {change.src, change.dst, WeightBits(change.weight)}] -= change.count;
		}
		out_changes.push_back(CsrChange {change.src, change.dst, change.weight, change.count});
		if (settings.directed) {
			in_changes.push_back(CsrChange {change.dst, change.src, change.weight, change.count});
		} else if (change.src != change.dst) {
			out_changes.push_back(CsrChange {change.dst, change.src, change.weight, change.count});
		}
	}
	return true;
}

} // namespace

std::unique_ptr<Graph> Graph::Changed(std::vector<EdgeChange> changes) const {
	if (settings_.aggregator != Aggregator::NONE) {
		return nullptr;
	}
	int32_t n = NodeCount();
	std::unique_ptr<Graph> next(new Graph());
	next->settings_ = settings_;
	next->keys_ = keys_;
	next->slots_ = slots_;
	next->slot_mask_ = slot_mask_;
	next->integer_keys_ = integer_keys_;
	next->int_keys_ = int_keys_;
	next->dense_ = dense_;
	next->dense_base_ = dense_base_;
	next->dense_base_set_ = dense_base_set_;
	next->int_index_ = int_index_;
	std::unordered_map<EdgeKey, int64_t, EdgeKeyHash> removed;
	std::vector<CsrChange> out_changes, in_changes;
	if (!SplitChanges(settings_, n, changes, removed, out_changes, in_changes)) {
		return nullptr;
	}
	// The edge list without the edges taken out, then the edges put in.
	size_t kept = edge_src_.size();
	next->edge_src_.reserve(kept + changes.size());
	next->edge_dst_.reserve(kept + changes.size());
	next->edge_weight_.reserve(kept + changes.size());
	if (removed.empty()) {
		next->edge_src_ = edge_src_;
		next->edge_dst_ = edge_dst_;
		next->edge_weight_ = edge_weight_;
	} else {
		int64_t left = 0;
		// The sources of the edges taken out: only their edges are looked up.
		std::vector<char> touched(static_cast<size_t>(n), 0);
		for (auto &entry : removed) {
			left += entry.second;
			touched[static_cast<size_t>(entry.first.src)] = 1;
		}
		std::vector<size_t> dropped;
		for (size_t edge_idx = 0; edge_idx < kept && left > 0; edge_idx++) {
			if (!touched[static_cast<size_t>(edge_src_[edge_idx])]) {
				continue;
			}
			auto found = removed.find(EdgeKey {edge_src_[edge_idx], edge_dst_[edge_idx], WeightBits(edge_weight_[edge_idx])});
			if (found != removed.end() && found->second > 0) {
				found->second--;
				left--;
				dropped.push_back(edge_idx);
			}
		}
		// The edges between the ones taken out, in runs.
		size_t from = 0;
		dropped.push_back(kept);
		for (size_t end : dropped) {
			next->edge_src_.insert(next->edge_src_.end(), edge_src_.begin() + from, edge_src_.begin() + end);
			next->edge_dst_.insert(next->edge_dst_.end(), edge_dst_.begin() + from, edge_dst_.begin() + end);
			next->edge_weight_.insert(next->edge_weight_.end(), edge_weight_.begin() + from, edge_weight_.begin() + end);
			from = end + 1;
		}
		if (left > 0) {
			return nullptr;
		}
	}
	for (auto &change : changes) {
		for (int64_t copy = 0; copy < change.count; copy++) {
			next->edge_src_.push_back(change.src);
			next->edge_dst_.push_back(change.dst);
			next->edge_weight_.push_back(change.weight);
		}
	}
	CheckInterrupt();
	if (!PatchCsr(out_, n, std::move(out_changes), next->out_)) {
		return nullptr;
	}
	if (settings_.directed && !PatchCsr(in_, n, std::move(in_changes), next->in_)) {
		return nullptr;
	}
	return next;
}

namespace {

// The changes of `changes` (sorted by node, then target and weight) put into `csr` where it lies: each
// changed node's list rebuilt, the lists between changed nodes moved by as many entries as the lists
// before them grew or shrank, the offsets moved with them. False, with `csr` as it was, when an entry to
// take out is not there.
bool PatchCsrInPlace(Csr &csr, int32_t n, std::vector<CsrChange> changes) {
	std::sort(changes.begin(), changes.end(), [](const CsrChange &a, const CsrChange &b) {
		if (a.node != b.node) {
			return a.node < b.node;
		}
		return a.target != b.target ? a.target < b.target : a.weight < b.weight;
	});
	// Each changed node's new list, merged from its old list and its changes.
	struct NewList {
		int32_t node;
		std::vector<int32_t> targets;
		std::vector<double> weights;
	};
	std::vector<NewList> lists;
	for (size_t at = 0; at < changes.size();) {
		int32_t node = changes[at].node;
		NewList list {node, {}, {}};
		int64_t read = csr.offsets[node], end = csr.offsets[node + 1];
		auto before = [&](int64_t entry, const CsrChange &change) {
			return csr.targets[entry] != change.target ? csr.targets[entry] < change.target
			                                           : csr.weights[entry] < change.weight;
		};
		for (; at < changes.size() && changes[at].node == node; at++) {
			const CsrChange &change = changes[at];
			while (read < end && before(read, change)) {
				list.targets.push_back(csr.targets[read]);
				list.weights.push_back(csr.weights[read++]);
			}
			for (int64_t copy = change.count; copy < 0; copy++) {
				if (read >= end || csr.targets[read] != change.target || csr.weights[read] != change.weight) {
					return false;
				}
				read++;
			}
			for (int64_t copy = 0; copy < change.count; copy++) {
				list.targets.push_back(change.target);
				list.weights.push_back(change.weight);
			}
		}
		for (; read < end; read++) {
			list.targets.push_back(csr.targets[read]);
			list.weights.push_back(csr.weights[read]);
		}
		lists.push_back(std::move(list));
	}
	if (lists.empty()) {
		return true;
	}
	// The runs of unchanged lists: after changed node k up to the next changed node, moved by `shift`.
	struct Run {
		int32_t first, last;  // nodes [first, last)
		int64_t shift;
	};
	std::vector<Run> runs;
	int64_t shift = 0;
	for (size_t k = 0; k < lists.size(); k++) {
		int32_t node = lists[k].node;
		shift += static_cast<int64_t>(lists[k].targets.size()) - (csr.offsets[node + 1] - csr.offsets[node]);
		int32_t last = k + 1 < lists.size() ? lists[k + 1].node : n;
		if (node + 1 < last) {
			runs.push_back(Run {node + 1, last, shift});
		}
	}
	size_t total = csr.targets.size();
	if (shift > 0) {
		size_t grown = total + static_cast<size_t>(shift);
		if (grown > csr.targets.capacity()) {
			// Room for later changes too, so that each one does not copy the lists again.
			size_t room = grown + grown / 64 + 1024;
			csr.targets.reserve(room);
			csr.weights.reserve(room);
		}
		csr.targets.resize(grown);
		csr.weights.resize(grown);
	}
	auto move_run = [&](const Run &run) {
		int64_t from = csr.offsets[run.first], to = csr.offsets[run.last];
		if (run.shift == 0 || to == from) {
			return;
		}
		std::memmove(csr.targets.data() + from + run.shift, csr.targets.data() + from,
		             static_cast<size_t>(to - from) * sizeof(int32_t));
		std::memmove(csr.weights.data() + from + run.shift, csr.weights.data() + from,
		             static_cast<size_t>(to - from) * sizeof(double));
	};
	// Runs moving towards the front from the front, those moving towards the back from the back: no run
	// lands on entries not yet moved.
	for (auto &run : runs) {
		if (run.shift < 0) {
			move_run(run);
		}
	}
	for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
		if (run->shift > 0) {
			move_run(*run);
		}
	}
	// The offsets, then the changed lists where they now begin.
	shift = 0;
	size_t k = 0;
	for (int32_t node = lists.front().node; node < n; node++) {
		if (k < lists.size() && lists[k].node == node) {
			int64_t begin = csr.offsets[node] + shift;
			shift += static_cast<int64_t>(lists[k].targets.size()) - (csr.offsets[node + 1] - csr.offsets[node]);
			std::copy(lists[k].targets.begin(), lists[k].targets.end(), csr.targets.begin() + begin);
			std::copy(lists[k].weights.begin(), lists[k].weights.end(), csr.weights.begin() + begin);
			csr.offsets[node] = begin;
			k++;
			continue;
		}
		csr.offsets[node] += shift;
	}
	csr.offsets[n] += shift;
	if (shift < 0) {
		csr.targets.resize(total - static_cast<size_t>(-shift));
		csr.weights.resize(total - static_cast<size_t>(-shift));
	}
	return true;
}

} // namespace

bool Graph::Change(std::vector<EdgeChange> changes) {
	if (settings_.aggregator != Aggregator::NONE) {
		return false;
	}
	int32_t n = NodeCount();
	std::unordered_map<EdgeKey, int64_t, EdgeKeyHash> removed;
	std::vector<CsrChange> out_changes, in_changes;
	if (!SplitChanges(settings_, n, changes, removed, out_changes, in_changes)) {
		return false;
	}
	// Every edge taken out must be there, before anything is changed: its copies in its source's list.
	for (auto &entry : removed) {
		int64_t begin = out_.offsets[entry.first.src], end = out_.offsets[entry.first.src + 1];
		int64_t held = 0;
		for (int64_t at = begin; at < end; at++) {
			held += out_.targets[at] == entry.first.dst && WeightBits(out_.weights[at]) == entry.first.weight_bits;
		}
		if (held < entry.second) {
			return false;
		}
	}
	// The places of the edges taken out in the edge list, looked up among their sources' edges only, from
	// both ends of the list at once: an edge put in by an earlier change stands at the end (see below), so
	// taking it out again finds it at once rather than after a pass over the whole list.
	std::vector<size_t> dropped;
	if (!removed.empty()) {
		int64_t left = 0;
		std::vector<char> touched(static_cast<size_t>(n), 0);
		auto wanted = removed;
		for (auto &entry : wanted) {
			left += entry.second;
			touched[static_cast<size_t>(entry.first.src)] = 1;
		}
		auto look_at = [&](size_t edge_idx) {
			if (!touched[static_cast<size_t>(edge_src_[edge_idx])]) {
				return;
			}
			auto found = wanted.find(EdgeKey {edge_src_[edge_idx], edge_dst_[edge_idx], WeightBits(edge_weight_[edge_idx])});
			if (found != wanted.end() && found->second > 0) {
				found->second--;
				left--;
				dropped.push_back(edge_idx);
			}
		};
		for (size_t front = 0, back = edge_src_.size(); front < back && left > 0;) {
			look_at(--back);
			if (front < back && left > 0) {
				look_at(front++);
			}
		}
		if (left > 0) {
			return false;
		}
	}
	CheckInterrupt();
	// The lists first (each refuses before it changes anything; the second cannot refuse once the first
	// took its edges out, as both hold the same edges).
	if (!PatchCsrInPlace(out_, n, std::move(out_changes))) {
		return false;
	}
	if (settings_.directed && !PatchCsrInPlace(in_, n, std::move(in_changes))) {
		throw GraphError("the graph's incoming lists do not hold the edges of its outgoing lists");
	}
	// The edge list: an edge put in takes the place of one taken out; the other places taken out are filled
	// from the end.
	size_t reuse = 0;
	for (auto &change : changes) {
		for (int64_t copy = 0; copy < change.count; copy++) {
			if (reuse < dropped.size()) {
				size_t at = dropped[reuse++];
				edge_src_[at] = change.src;
				edge_dst_[at] = change.dst;
				edge_weight_[at] = change.weight;
				continue;
			}
			if (edge_src_.size() == edge_src_.capacity()) {
				size_t room = edge_src_.size() + edge_src_.size() / 64 + 1024;
				edge_src_.reserve(room);
				edge_dst_.reserve(room);
				edge_weight_.reserve(room);
			}
			edge_src_.push_back(change.src);
			edge_dst_.push_back(change.dst);
			edge_weight_.push_back(change.weight);
		}
	}
	std::vector<size_t> gone(dropped.begin() + static_cast<std::ptrdiff_t>(reuse), dropped.end());
	std::sort(gone.rbegin(), gone.rend());
	for (size_t at : gone) {
		edge_src_[at] = edge_src_.back();
		edge_dst_[at] = edge_dst_.back();
		edge_weight_[at] = edge_weight_.back();
		edge_src_.pop_back();
		edge_dst_.pop_back();
		edge_weight_.pop_back();
	}
	// The views built from the edges are built again on first use.
	undirected_ = Csr();
	undirected_once_ = std::make_unique<std::once_flag>();
	forward_ = Csr();
	forward_once_ = std::make_unique<std::once_flag>();
	return true;
}

const Csr &Graph::Undirected() const {
	std::call_once(*undirected_once_, [&]() {
		int32_t n = NodeCount();
		// Every edge from both ends, each list in node order; then each list keeps one entry per neighbour.
		std::vector<double> ones(edge_src_.size(), 1.0);
		Csr both = BuildCsr(n, edge_src_, edge_dst_, ones, true);
		int64_t kept = 0;
		for (int32_t node = 0; node < n; node++) {
			int64_t begin = both.offsets[node], end = both.offsets[node + 1];
			both.offsets[node] = kept;
			for (int64_t at = begin; at < end; at++) {
				if (at == begin || both.targets[at] != both.targets[at - 1]) {
					both.targets[kept++] = both.targets[at];
				}
			}
		}
		both.offsets[n] = kept;
		both.targets.resize(static_cast<size_t>(kept));
		both.targets.shrink_to_fit();
		both.weights.assign(static_cast<size_t>(kept), 1.0);
		undirected_ = std::move(both);
	});
	return undirected_;
}

const Csr &Graph::Forward() const {
	std::call_once(*forward_once_, [&]() {
		const Csr &adj = Undirected();
		int32_t n = NodeCount();
		std::vector<int64_t> degree(static_cast<size_t>(n), 0);
		for (int32_t node = 0; node < n; node++) {
			for (int64_t at = adj.Begin(node); at < adj.End(node); at++) {
				degree[node] += adj.targets[at] != node ? 1 : 0;
			}
		}
		auto before = [&](int32_t a, int32_t b) { return degree[a] != degree[b] ? degree[a] < degree[b] : a < b; };
		Csr forward;
		forward.offsets.assign(static_cast<size_t>(n) + 1, 0);
		for (int32_t node = 0; node < n; node++) {
			int64_t later = 0;
			for (int64_t at = adj.Begin(node); at < adj.End(node); at++) {
				later += before(node, adj.targets[at]) ? 1 : 0;
			}
			forward.offsets[node + 1] = forward.offsets[node] + later;
		}
		forward.targets.resize(static_cast<size_t>(forward.offsets[n]));
		for (int32_t node = 0; node < n; node++) {
			int64_t fill = forward.offsets[node];
			for (int64_t at = adj.Begin(node); at < adj.End(node); at++) {
				if (before(node, adj.targets[at])) {
					forward.targets[fill++] = adj.targets[at];
				}
			}
		}
		forward.weights.clear();
		forward_ = std::move(forward);
	});
	return forward_;
}

int32_t Graph::Find(std::string_view key) const {
	if (integer_keys_) {
		// Only the canonical decimal spelling names an integer key.
		int64_t value = 0;
		auto parsed = std::from_chars(key.data(), key.data() + key.size(), value);
		if (key.empty() || parsed.ec != std::errc() || parsed.ptr != key.data() + key.size()) {
			return -1;
		}
		char buffer[24];
		auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
		if (std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)) != key) {
			return -1;
		}
		return FindInteger(value);
	}
	if (slots_.empty()) {
		return -1;
	}
	uint64_t hash = HashKey(key);
	for (uint64_t at = hash & slot_mask_;; at = (at + 1) & slot_mask_) {
		uint64_t slot = slots_[at];
		if (slot == 0) {
			return -1;
		}
		if ((slot >> 32) == (hash >> 32)) {
			int32_t node = static_cast<int32_t>(static_cast<uint32_t>(slot) - 1);
			if (keys_[node] == key) {
				return node;
			}
		}
	}
}

uint64_t Graph::HashKey(std::string_view key) {
	// Eight bytes at a time, each word mixed in by multiplication; a final avalanche spreads every bit over
	// both halves (the low bits pick the slot, the high ones tell keys apart).
	uint64_t hash = 0x9E3779B97F4A7C15ULL ^ (key.size() * 0xC2B2AE3D27D4EB4FULL);
	const char *data = key.data();
	size_t left = key.size();
	while (left >= 8) {
		uint64_t word;
		std::memcpy(&word, data, 8);
		hash = (hash ^ word) * 0xBF58476D1CE4E5B9ULL;
		hash ^= hash >> 29;
		data += 8;
		left -= 8;
	}
	if (left > 0) {
		uint64_t word = 0;
		std::memcpy(&word, data, left);
		hash = (hash ^ word) * 0xBF58476D1CE4E5B9ULL;
		hash ^= hash >> 29;
	}
	hash ^= hash >> 32;
	hash *= 0x94D049BB133111EBULL;
	hash ^= hash >> 29;
	return hash;
}

} // namespace graph
} // namespace sovra
