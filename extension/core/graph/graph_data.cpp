#include "graph/graph_data.hpp"

#include "path_walk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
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

Csr BuildCsr(int32_t n, const std::vector<int32_t> &from, const std::vector<int32_t> &to,
             const std::vector<double> &weight, bool both_ways) {
	Csr csr;
	csr.offsets.assign(static_cast<size_t>(n) + 1, 0);
	for (size_t edge_idx = 0; edge_idx < from.size(); edge_idx++) {
		csr.offsets[from[edge_idx] + 1]++;
		if (both_ways && from[edge_idx] != to[edge_idx]) {
			csr.offsets[to[edge_idx] + 1]++;
		}
	}
	for (int32_t node = 0; node < n; node++) {
		csr.offsets[node + 1] += csr.offsets[node];
	}
	csr.targets.resize(static_cast<size_t>(csr.offsets[n]));
	csr.weights.resize(static_cast<size_t>(csr.offsets[n]));
	std::vector<int64_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
	for (size_t edge_idx = 0; edge_idx < from.size(); edge_idx++) {
		int32_t u = from[edge_idx], v = to[edge_idx];
		csr.targets[fill[u]] = v;
		csr.weights[fill[u]++] = weight[edge_idx];
		if (both_ways && u != v) {
			csr.targets[fill[v]] = u;
			csr.weights[fill[v]++] = weight[edge_idx];
		}
	}
	// Neighbours in node order (a stable order for every algorithm that walks them).
	for (int32_t node = 0; node < n; node++) {
		int64_t begin = csr.offsets[node], end = csr.offsets[node + 1];
		std::vector<std::pair<int32_t, double>> pairs;
		pairs.reserve(static_cast<size_t>(end - begin));
		bool sorted = true;
		for (int64_t at = begin; at < end; at++) {
			sorted = sorted && (at == begin || csr.targets[at - 1] < csr.targets[at] ||
			                    (csr.targets[at - 1] == csr.targets[at] && csr.weights[at - 1] <= csr.weights[at]));
			pairs.emplace_back(csr.targets[at], csr.weights[at]);
		}
		if (sorted) {
			continue;
		}
		// By neighbour, then weight: the order (and so every sum over it) does not depend on the read order.
		std::sort(pairs.begin(), pairs.end());
		for (int64_t at = begin; at < end; at++) {
			csr.targets[at] = pairs[at - begin].first;
			csr.weights[at] = pairs[at - begin].second;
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
	index_.reserve(keys_.size());
	for (int32_t node = 0; node < n; node++) {
		if (!index_.emplace(std::string_view(keys_[node]), node).second) {
			throw GraphError("sovra_graph_algorithm: the node key \"" + keys_[node] +
			                 "\" occurs twice among the nodes; node keys must be unique.");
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


const Csr &Graph::Undirected() const {
	std::call_once(*undirected_once_, [&]() {
		int32_t n = NodeCount();
		// Simple undirected view: distinct neighbours.
		std::vector<int32_t> simple_src, simple_dst;
		std::vector<double> ones;
		for (size_t edge_idx = 0; edge_idx < edge_src_.size(); edge_idx++) {
			int32_t u = std::min(edge_src_[edge_idx], edge_dst_[edge_idx]);
			int32_t v = std::max(edge_src_[edge_idx], edge_dst_[edge_idx]);
			simple_src.push_back(u);
			simple_dst.push_back(v);
		}
		std::vector<size_t> simple_order(simple_src.size());
		std::iota(simple_order.begin(), simple_order.end(), 0);
		std::sort(simple_order.begin(), simple_order.end(), [&](size_t a, size_t b) {
			return simple_src[a] != simple_src[b] ? simple_src[a] < simple_src[b] : simple_dst[a] < simple_dst[b];
		});
		std::vector<int32_t> unique_src, unique_dst;
		for (size_t at = 0; at < simple_order.size(); at++) {
			size_t edge_idx = simple_order[at];
			if (at > 0 && simple_src[simple_order[at - 1]] == simple_src[edge_idx] &&
			    simple_dst[simple_order[at - 1]] == simple_dst[edge_idx]) {
				continue;
			}
			unique_src.push_back(simple_src[edge_idx]);
			unique_dst.push_back(simple_dst[edge_idx]);
		}
		ones.assign(unique_src.size(), 1.0);
		undirected_ = BuildCsr(n, unique_src, unique_dst, ones, true);
	});
	return undirected_;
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
	auto found = index_.find(key);
	return found == index_.end() ? -1 : found->second;
}

} // namespace graph
} // namespace sovra
