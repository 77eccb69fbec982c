#include "graph/graph_community.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

namespace sovra {
namespace graph {

namespace {

// The undirected weighted reading of a graph (or of an aggregate of one): distinct neighbours with summed
// weights, self loops apart (a loop counts twice its weight, as in a degree).
struct WeightedGraph {
	std::vector<int64_t> offsets;
	std::vector<int32_t> targets;
	std::vector<double> weights;
	std::vector<double> self;
	std::vector<double> degree;
	double total = 0.0;  // sum of degrees (twice the edge weight)

	int32_t Size() const {
		return static_cast<int32_t>(self.size());
	}
};

// Collects weighted neighbour lists per node, summing repeats, in first-seen order.
class Accumulator {
public:
	explicit Accumulator(int32_t n) : weight_(static_cast<size_t>(n), 0.0), seen_(static_cast<size_t>(n), 0) {
	}
	void Add(int32_t key, double weight) {
		if (!seen_[key]) {
			seen_[key] = 1;
			keys_.push_back(key);
		}
		weight_[key] += weight;
	}
	const std::vector<int32_t> &Keys() const {
		return keys_;
	}
	double Weight(int32_t key) const {
		return weight_[key];
	}
	void Clear() {
		for (int32_t key : keys_) {
			seen_[key] = 0;
			weight_[key] = 0.0;
		}
		keys_.clear();
	}

private:
	std::vector<double> weight_;
	std::vector<char> seen_;
	std::vector<int32_t> keys_;
};

// Builds from per-node neighbour lists (each undirected edge listed from both ends).
WeightedGraph Finish(std::vector<std::vector<std::pair<int32_t, double>>> &lists, std::vector<double> self) {
	WeightedGraph out;
	int32_t n = static_cast<int32_t>(lists.size());
	out.offsets.assign(static_cast<size_t>(n) + 1, 0);
	out.self = std::move(self);
	out.degree.assign(static_cast<size_t>(n), 0.0);
	Accumulator acc(n);
	for (int32_t node = 0; node < n; node++) {
		for (auto &entry : lists[node]) {
			acc.Add(entry.first, entry.second);
		}
		std::vector<int32_t> keys = acc.Keys();
		std::sort(keys.begin(), keys.end());
		double degree = out.self[node];
		for (int32_t key : keys) {
			out.targets.push_back(key);
			out.weights.push_back(acc.Weight(key));
			degree += acc.Weight(key);
		}
		acc.Clear();
		out.degree[node] = degree;
		out.total += degree;
		out.offsets[node + 1] = static_cast<int64_t>(out.targets.size());
		std::vector<std::pair<int32_t, double>>().swap(lists[node]);
	}
	return out;
}

WeightedGraph ReadGraph(const Graph &graph, const char *algorithm) {
	int32_t n = graph.NodeCount();
	std::vector<std::vector<std::pair<int32_t, double>>> lists(static_cast<size_t>(n));
	std::vector<double> self(static_cast<size_t>(n), 0.0);
	const auto &src = graph.EdgeSources();
	const auto &dst = graph.EdgeTargets();
	const auto &weight = graph.EdgeWeights();
	for (size_t edge = 0; edge < src.size(); edge++) {
		double w = weight[edge];
		if (w < 0.0) {
			throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm +
			                 " needs edge weights of 0 or more; the graph has the weight " + std::to_string(w) + ".");
		}
		if (src[edge] == dst[edge]) {
			self[src[edge]] += 2.0 * w;
		} else {
			lists[src[edge]].emplace_back(dst[edge], w);
			lists[dst[edge]].emplace_back(src[edge], w);
		}
	}
	return Finish(lists, std::move(self));
}

// The graph whose nodes are the communities of `membership` (0..count-1).
WeightedGraph Aggregate(const WeightedGraph &g, const std::vector<int32_t> &membership, int32_t count) {
	std::vector<std::vector<std::pair<int32_t, double>>> lists(static_cast<size_t>(count));
	std::vector<double> self(static_cast<size_t>(count), 0.0);
	for (int32_t u = 0; u < g.Size(); u++) {
		int32_t cu = membership[u];
		self[cu] += g.self[u];
		for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
			int32_t cv = membership[g.targets[at]];
			if (cv == cu) {
				self[cu] += g.weights[at];  // listed from both ends: twice the edge, as a loop counts
			} else {
				lists[cu].emplace_back(cv, g.weights[at]);
			}
		}
	}
	return Finish(lists, std::move(self));
}

// Renumbers communities 0..k-1 in the order of their first node; returns k.
int32_t Compact(std::vector<int32_t> &membership) {
	std::vector<int32_t> renamed(membership.size(), -1);
	int32_t next = 0;
	for (auto &label : membership) {
		if (renamed[label] < 0) {
			renamed[label] = next++;
		}
		label = renamed[label];
	}
	return next;
}

std::vector<int64_t> Labels(const std::vector<int32_t> &membership) {
	std::vector<int32_t> compact = membership;
	Compact(compact);
	std::vector<int64_t> labels(compact.size());
	for (size_t node = 0; node < compact.size(); node++) {
		labels[node] = compact[node] + 1;
	}
	return labels;
}

double ModularityOf(const WeightedGraph &g, const std::vector<int32_t> &membership, double resolution) {
	if (g.total <= 0.0) {
		return 0.0;
	}
	std::vector<double> inside(static_cast<size_t>(g.Size()), 0.0), tot(static_cast<size_t>(g.Size()), 0.0);
	for (int32_t u = 0; u < g.Size(); u++) {
		int32_t c = membership[u];
		tot[c] += g.degree[u];
		inside[c] += g.self[u];
		for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
			if (membership[g.targets[at]] == c) {
				inside[c] += g.weights[at];
			}
		}
	}
	double q = 0.0;
	for (int32_t c = 0; c < g.Size(); c++) {
		q += inside[c] / g.total - resolution * (tot[c] / g.total) * (tot[c] / g.total);
	}
	return q;
}

// splitmix64: the same sequence for a seed on every platform.
class Random {
public:
	explicit Random(uint64_t seed) : state_(seed) {
	}
	uint64_t Next() {
		uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
		return z ^ (z >> 31);
	}
	// A value in [0, bound).
	uint64_t Below(uint64_t bound) {
		return Next() % bound;
	}
	void Shuffle(std::vector<int32_t> &items) {
		for (size_t i = items.size(); i > 1; i--) {
			std::swap(items[i - 1], items[Below(i)]);
		}
	}

private:
	uint64_t state_;
};

// One Louvain level: sweeps of local moving in a shuffled order. Returns whether any node moved.
bool LocalMoving(const WeightedGraph &g, std::vector<int32_t> &community, double resolution, int64_t max_sweeps,
                 double sweep_tolerance, Random &random) {
	int32_t n = g.Size();
	std::vector<double> tot(static_cast<size_t>(n), 0.0);
	for (int32_t u = 0; u < n; u++) {
		tot[community[u]] += g.degree[u];
	}
	std::vector<int32_t> order(static_cast<size_t>(n));
	std::iota(order.begin(), order.end(), 0);
	Accumulator links(n);
	bool moved_any = false;
	double quality = ModularityOf(g, community, resolution);
	for (int64_t sweep = 0; sweep < max_sweeps; sweep++) {
		random.Shuffle(order);
		bool moved = false;
		for (int32_t u : order) {
			int32_t own = community[u];
			links.Add(own, 0.0);
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				links.Add(community[g.targets[at]], g.weights[at]);
			}
			double k = g.degree[u];
			tot[own] -= k;
			int32_t best = own;
			double best_gain = links.Weight(own) - resolution * k * tot[own] / g.total;
			for (int32_t c : links.Keys()) {
				double gain = links.Weight(c) - resolution * k * tot[c] / g.total;
				if (gain > best_gain + 1e-12 * (std::fabs(best_gain) + 1.0)) {
					best_gain = gain;
					best = c;
				}
			}
			tot[best] += k;
			community[u] = best;
			moved = moved || best != own;
			links.Clear();
		}
		if (!moved) {
			break;
		}
		moved_any = true;
		double next = ModularityOf(g, community, resolution);
		bool small = next - quality < sweep_tolerance;
		quality = next;
		if (small) {
			break;
		}
	}
	return moved_any;
}

void CheckWhole(const char *algorithm, const char *name, double value, double low) {
	if (!(value >= low) || value != std::floor(value) || value > 1e9) {
		throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm + "(" + name + "=" + std::to_string(value) +
		                 ") must be a whole number of at least " + std::to_string(static_cast<int64_t>(low)) + ".");
	}
}

void CheckNonNegative(const char *algorithm, const char *name, double value) {
	if (!(value >= 0.0) || !std::isfinite(value)) {
		throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm + "(" + name + "=" + std::to_string(value) +
		                 ") must be a number of 0 or more.");
	}
}

} // namespace

std::vector<int64_t> LabelPropagation(const Graph &graph, const LabelPropagationParams &params) {
	const char *name = "label_propagation";
	CheckWhole(name, "max_sweeps", static_cast<double>(params.max_sweeps), 1);
	CheckNonNegative(name, "sweep_tolerance", params.sweep_tolerance);
	WeightedGraph g = ReadGraph(graph, name);
	int32_t n = g.Size();
	std::vector<int32_t> label(static_cast<size_t>(n));
	std::iota(label.begin(), label.end(), 0);
	std::vector<int32_t> order(label);
	Random random(params.seed);
	Accumulator weight(n);
	std::vector<int32_t> ties;
	for (int64_t sweep = 0; sweep < params.max_sweeps; sweep++) {
		random.Shuffle(order);
		int64_t changed = 0;
		for (int32_t u : order) {
			if (g.offsets[u] == g.offsets[u + 1]) {
				continue;
			}
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				weight.Add(label[g.targets[at]], g.weights[at]);
			}
			double best = -1.0;
			for (int32_t c : weight.Keys()) {
				best = std::max(best, weight.Weight(c));
			}
			ties.clear();
			bool keep = false;
			for (int32_t c : weight.Keys()) {
				if (weight.Weight(c) == best) {
					ties.push_back(c);
					keep = keep || c == label[u];
				}
			}
			weight.Clear();
			if (keep) {
				continue;
			}
			std::sort(ties.begin(), ties.end());
			label[u] = ties[random.Below(ties.size())];
			changed++;
		}
		if (static_cast<double>(changed) <= params.sweep_tolerance * n) {
			break;
		}
	}
	return Labels(label);
}

std::vector<int64_t> Louvain(const Graph &graph, const LouvainParams &params) {
	const char *name = "louvain";
	CheckWhole(name, "max_levels", static_cast<double>(params.max_levels), 1);
	CheckWhole(name, "max_sweeps", static_cast<double>(params.max_sweeps), 1);
	CheckNonNegative(name, "level_tolerance", params.level_tolerance);
	CheckNonNegative(name, "sweep_tolerance", params.sweep_tolerance);
	WeightedGraph g = ReadGraph(graph, name);
	int32_t n = g.Size();
	std::vector<int32_t> membership(static_cast<size_t>(n));
	std::iota(membership.begin(), membership.end(), 0);
	if (g.total <= 0.0) {
		return Labels(membership);
	}
	Random random(params.seed);
	double quality = ModularityOf(g, membership, 1.0);
	for (int64_t level = 0; level < params.max_levels; level++) {
		std::vector<int32_t> community(static_cast<size_t>(g.Size()));
		std::iota(community.begin(), community.end(), 0);
		if (!LocalMoving(g, community, 1.0, params.max_sweeps, params.sweep_tolerance, random)) {
			break;
		}
		int32_t count = Compact(community);
		for (auto &label : membership) {
			label = community[label];
		}
		double next = ModularityOf(g, community, 1.0);
		g = Aggregate(g, community, count);
		if (next - quality < params.level_tolerance) {
			break;
		}
		quality = next;
	}
	return Labels(membership);
}

namespace {

// Leiden's fast local moving: a queue of nodes in node order; a node that moves queues its neighbours
// outside its new community. Communities may be emptied; a node may move to an empty one.
bool FastLocalMoving(const WeightedGraph &g, std::vector<int32_t> &community, double resolution) {
	int32_t n = g.Size();
	std::vector<double> tot(static_cast<size_t>(n), 0.0);
	std::vector<int32_t> size(static_cast<size_t>(n), 0);
	for (int32_t u = 0; u < n; u++) {
		tot[community[u]] += g.degree[u];
		size[community[u]]++;
	}
	std::vector<int32_t> empty;
	for (int32_t c = n - 1; c >= 0; c--) {
		if (size[c] == 0) {
			empty.push_back(c);
		}
	}
	std::deque<int32_t> queue(static_cast<size_t>(n));
	std::iota(queue.begin(), queue.end(), 0);
	std::vector<char> queued(static_cast<size_t>(n), 1);
	Accumulator links(n);
	bool moved = false;
	while (!queue.empty()) {
		int32_t u = queue.front();
		queue.pop_front();
		queued[u] = 0;
		int32_t own = community[u];
		double k = g.degree[u];
		tot[own] -= k;
		size[own]--;
		if (size[own] == 0) {
			empty.push_back(own);
		}
		links.Add(own, 0.0);
		for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
			links.Add(community[g.targets[at]], g.weights[at]);
		}
		int32_t best = own;
		double best_gain = links.Weight(own) - resolution * k * tot[own] / g.total;
		for (int32_t c : links.Keys()) {
			double gain = links.Weight(c) - resolution * k * tot[c] / g.total;
			if (gain > best_gain + 1e-12 * (std::fabs(best_gain) + 1.0)) {
				best_gain = gain;
				best = c;
			}
		}
		if (best_gain < -1e-12 && size[own] > 0) {
			best = empty.back();  // alone is better than any neighbouring community
		}
		links.Clear();
		if (size[best] == 0) {
			empty.erase(std::find(empty.begin(), empty.end(), best));
		}
		tot[best] += k;
		size[best]++;
		community[u] = best;
		if (best != own) {
			moved = true;
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				int32_t v = g.targets[at];
				if (!queued[v] && community[v] != best) {
					queued[v] = 1;
					queue.push_back(v);
				}
			}
		}
	}
	return moved;
}

// Leiden's refinement: inside each community, singletons merge greedily into well-connected
// sub-communities they have an edge to, so every sub-community is connected.
std::vector<int32_t> Refine(const WeightedGraph &g, const std::vector<int32_t> &community, double resolution) {
	int32_t n = g.Size();
	std::vector<int32_t> refined(static_cast<size_t>(n));
	std::iota(refined.begin(), refined.end(), 0);
	std::vector<double> community_tot(static_cast<size_t>(n), 0.0);
	for (int32_t u = 0; u < n; u++) {
		community_tot[community[u]] += g.degree[u];
	}
	std::vector<double> tot(g.degree), external(static_cast<size_t>(n), 0.0);
	std::vector<char> singleton(static_cast<size_t>(n), 1);
	for (int32_t u = 0; u < n; u++) {
		for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
			if (community[g.targets[at]] == community[u]) {
				external[u] += g.weights[at];
			}
		}
	}
	Accumulator links(n);
	for (int32_t u = 0; u < n; u++) {
		if (!singleton[u]) {
			continue;
		}
		double k = g.degree[u];
		double whole = community_tot[community[u]];
		if (external[u] < resolution * k * (whole - k) / g.total) {
			continue;
		}
		for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
			int32_t v = g.targets[at];
			if (community[v] == community[u]) {
				links.Add(refined[v], g.weights[at]);
			}
		}
		int32_t best = refined[u];
		double best_gain = 0.0;
		for (int32_t r : links.Keys()) {
			if (r == refined[u] || external[r] < resolution * tot[r] * (whole - tot[r]) / g.total) {
				continue;
			}
			double gain = links.Weight(r) - resolution * k * tot[r] / g.total;
			if (gain > best_gain + 1e-12 * (std::fabs(best_gain) + 1.0)) {
				best_gain = gain;
				best = r;
			}
		}
		if (best != refined[u]) {
			int32_t own = refined[u];
			external[best] += external[own] - 2.0 * links.Weight(best);
			tot[best] += tot[own];
			tot[own] = 0.0;
			external[own] = 0.0;
			refined[u] = best;
			singleton[u] = 0;
			singleton[best] = 0;  // best names the sub-community by its first node
		}
		links.Clear();
	}
	return refined;
}

// Splits every community into its connected parts.
void SplitDisconnected(const WeightedGraph &g, std::vector<int32_t> &membership) {
	int32_t n = g.Size();
	std::vector<int32_t> part(static_cast<size_t>(n), -1);
	int32_t next = 0;
	std::vector<int32_t> stack;
	for (int32_t start = 0; start < n; start++) {
		if (part[start] >= 0) {
			continue;
		}
		part[start] = next;
		stack.push_back(start);
		while (!stack.empty()) {
			int32_t u = stack.back();
			stack.pop_back();
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				int32_t v = g.targets[at];
				if (part[v] < 0 && membership[v] == membership[u]) {
					part[v] = next;
					stack.push_back(v);
				}
			}
		}
		next++;
	}
	membership = part;
}

} // namespace

std::vector<int64_t> Leiden(const Graph &graph, const LeidenParams &params) {
	const char *name = "leiden";
	CheckWhole(name, "max_levels", static_cast<double>(params.max_levels), 1);
	if (!(params.resolution > 0.0) || !std::isfinite(params.resolution)) {
		throw GraphError("sovra_graph_algorithm: leiden(resolution=" + std::to_string(params.resolution) +
		                 ") must be a positive number.");
	}
	const WeightedGraph original = ReadGraph(graph, name);
	int32_t n = original.Size();
	std::vector<int32_t> membership(static_cast<size_t>(n));  // original node -> aggregate node
	std::iota(membership.begin(), membership.end(), 0);
	if (original.total <= 0.0) {
		return Labels(membership);
	}
	WeightedGraph g = original;
	std::vector<int32_t> community(membership);  // aggregate node -> community
	for (int64_t level = 0; level < params.max_levels; level++) {
		FastLocalMoving(g, community, params.resolution);
		int32_t count = Compact(community);
		if (count == g.Size()) {
			break;  // every aggregate node is a community of its own: nothing more to merge
		}
		std::vector<int32_t> refined = Refine(g, community, params.resolution);
		int32_t refined_count = Compact(refined);
		std::vector<int32_t> by = refined_count < g.Size() ? refined : community;
		int32_t by_count = refined_count < g.Size() ? refined_count : count;
		std::vector<int32_t> next_community(static_cast<size_t>(by_count));
		for (int32_t u = 0; u < g.Size(); u++) {
			next_community[by[u]] = by_count == count ? by[u] : community[u];
		}
		for (auto &node : membership) {
			node = by[node];
		}
		g = Aggregate(g, by, by_count);
		community = next_community;
	}
	for (auto &node : membership) {
		node = community[node];
	}
	SplitDisconnected(original, membership);
	return Labels(membership);
}

} // namespace graph
} // namespace sovra
