/*
 * Groups nodes into communities by label propagation, Louvain, Leiden and Infomap. The first three
 * read the graph into an undirected weighted form, while Infomap reads it into a flow of visit
 * rates and arcs. Except for label propagation, each works in levels: nodes move between groups,
 * the groups are renumbered without gaps, the map from original nodes is updated, and the groups
 * become the nodes of a smaller graph. Neighbours are sorted and random choices come from a seeded
 * generator, so the same input and seed repeat the same choices. Results are labels from 1,
 * numbered by first node.
 */
#include "graph_community.hpp"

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
	// The neighbours of node u lie at offsets[u] up to but not including offsets[u + 1], in both
	// targets and weights, sorted by neighbour.
	std::vector<int64_t> offsets;
	std::vector<int32_t> targets;
	std::vector<double> weights;
	// Loops are kept here and never in targets, so the moving steps see links to other nodes only.
	std::vector<double> self;
	// The node's self value plus the weights of its listed neighbours.
	std::vector<double> degree;
	double total = 0.0;  // sum of degrees (twice the edge weight)

	int32_t Size() const {
		return static_cast<int32_t>(self.size());
	}
};

// Collects weighted neighbour lists per node, summing repeats, in first-seen order.
class Accumulator {
public:
	// Arrays as long as the key range make Add and Weight constant-time; keys must lie in 0..n-1.
	// One object is meant to be reused for many nodes, with Clear between them.
	explicit Accumulator(int32_t n) : weight_(static_cast<size_t>(n), 0.0), seen_(static_cast<size_t>(n), 0) {
	}
	// A key added with weight 0 is listed too, which callers use to offer a community as a
	// candidate without giving it weight.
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
	// Gives 0 for a key that was not added since the last Clear.
	double Weight(int32_t key) const {
		return weight_[key];
	}
	// Resets just the slots in use, so the cost follows the number of keys rather than n.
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
		// Copied because the accumulator hands out its own list in first-seen order; sorting the
		// copy fixes the order of the floating-point sum below.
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
		// Swapping with an empty vector frees each list's memory as soon as it is used, so the
		// caller's lists are empty afterwards.
		std::vector<std::pair<int32_t, double>>().swap(lists[node]);
	}
	return out;
}

// Reads the adjacency (neighbours sorted by the graph), so every sum runs in the same order whatever order the
// edge rows came in.
WeightedGraph ReadGraph(const Graph &graph, const char *algorithm) {
	int32_t n = graph.NodeCount();
	std::vector<std::vector<std::pair<int32_t, double>>> lists(static_cast<size_t>(n));
	std::vector<double> self(static_cast<size_t>(n), 0.0);
	const Csr &out = graph.Out();
	const Csr &in = graph.In();
	for (int32_t u = 0; u < n; u++) {
		for (int64_t at = out.Begin(u); at < out.End(u); at++) {
			double w = out.weights[at];
			if (w < 0.0) {
				throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm +
				                 " needs edge weights of 0 or more; the graph has the weight " + std::to_string(w) + ".");
			}
			if (out.targets[at] == u) {
				// A loop is taken from the outgoing side alone and doubled, which is why the
				// incoming pass below skips it.
				self[u] += 2.0 * w;
			} else {
				lists[u].emplace_back(out.targets[at], w);
			}
		}
		// In a directed graph each arc must appear at both ends, so incoming arcs are added too.
		// Arcs u to v of weight 1 and v to u of weight 2 become one link of weight 3 in both
		// lists. An undirected graph already lists each edge from both ends.
		if (graph.Directed()) {
			for (int64_t at = in.Begin(u); at < in.End(u); at++) {
				if (in.targets[at] != u) {
					lists[u].emplace_back(in.targets[at], in.weights[at]);
				}
			}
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
		// Inner weight moves into self instead of being lost, so the total stays the same: two
		// nodes joined by an edge of weight 3 have a total of 6, and merged they are one node with
		// self 6.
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
	// Labels must lie in 0..size-1, as they index this table. Example: 3, 1, 3, 0 becomes 0, 1, 0,
	// 2 and the result is 3.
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

// Works on a copy and counts from 1: 2, 0, 2 gives 1, 2, 1.
std::vector<int64_t> Labels(const std::vector<int32_t> &membership) {
	std::vector<int32_t> compact = membership;
	Compact(compact);
	std::vector<int64_t> labels(compact.size());
	for (size_t node = 0; node < compact.size(); node++) {
		labels[node] = compact[node] + 1;
	}
	return labels;
}

// Adds up, per community, its share of inner weight less resolution times the square of its share
// of degree. Two nodes joined by an edge of weight 1 have a total of 2: apart they score 0 -
// 2*(1/2)^2 = -0.5, together 2/2 - 1 = 0. Labels may have gaps, since an unused one adds 0.
double ModularityOf(const WeightedGraph &g, const std::vector<int32_t> &membership, double resolution) {
	// A graph without weight would divide by zero below.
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
	// Unsigned arithmetic wraps around by definition, so the overflow in these steps is intended.
	uint64_t Next() {
		uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
		return z ^ (z >> 31);
	}
	// A value in [0, bound).
	uint64_t Below(uint64_t bound) {
		// bound must not be 0.
		return Next() % bound;
	}
	void Shuffle(std::vector<int32_t> &items) {
		// Swaps each place, from the last down, with a random one at or before it. The order is
		// fixed by the seed, which std::shuffle does not promise across standard libraries.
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
	// The summed degree of each community, kept in step with every move so that a gain needs no
	// pass over the members.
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
		CheckInterrupt();
		random.Shuffle(order);
		bool moved = false;
		for (int32_t u : order) {
			int32_t own = community[u];
			links.Add(own, 0.0);
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				links.Add(community[g.targets[at]], g.weights[at]);
			}
			double k = g.degree[u];
			// Node u is taken out of its community first, so staying and moving are weighed on
			// equal terms; the chosen community gets the degree back below.
			tot[own] -= k;
			int32_t best = own;
			// Gain of joining a community: the weight linking u to it, less the weight expected by
			// chance. With two nodes and one edge of weight 1, k = 1 and the total is 2: staying
			// alone gives 0 and joining gives 1 - 1*1/2 = 0.5. g.total must be above 0. The node's
			// own loop is left out, as it counts the same everywhere.
			double best_gain = links.Weight(own) - resolution * k * tot[own] / g.total;
			for (int32_t c : links.Keys()) {
				double gain = links.Weight(c) - resolution * k * tot[c] / g.total;
				// A candidate must win by more than rounding noise. Without the margin, equal
				// choices could send nodes back and forth; a tie leaves the node where it is.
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
		// A sweep that gains too little ends the level, but its moves are kept and still reported
		// through moved_any.
		bool small = next - quality < sweep_tolerance;
		quality = next;
		if (small) {
			break;
		}
	}
	return moved_any;
}

void CheckWhole(const char *algorithm, const char *name, double value, double low) {
	// The negated comparison refuses NaN, floor refuses fractions, and the upper limit refuses
	// infinity and anything above 1e9.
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

// Each node starts with its own number as label and takes the label carrying the most weight among
// its neighbours. Labels change in place, so nodes later in a sweep already see the new ones.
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
		CheckInterrupt();
		random.Shuffle(order);
		int64_t changed = 0;
		for (int32_t u : order) {
			// A node without neighbours, loops aside, keeps its own label and ends as a community
			// of one.
			if (g.offsets[u] == g.offsets[u + 1]) {
				continue;
			}
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				weight.Add(label[g.targets[at]], g.weights[at]);
			}
			// Lies below any possible sum, since weights are 0 or more, so neighbours linked by
			// weight 0 still yield a best label.
			double best = -1.0;
			for (int32_t c : weight.Keys()) {
				best = std::max(best, weight.Weight(c));
			}
			ties.clear();
			bool keep = false;
			for (int32_t c : weight.Keys()) {
				if (weight.Weight(c) == best) {
					ties.push_back(c);
					// A node whose label is among the best keeps it; otherwise ties would be
					// redrawn in each sweep and the labels might not settle.
					keep = keep || c == label[u];
				}
			}
			// Cleared before the early continue, so the next node starts with an empty accumulator
			// on either path.
			weight.Clear();
			if (keep) {
				continue;
			}
			// Sorted so that the draw depends on which labels tie and not on the order in which
			// they were met.
			std::sort(ties.begin(), ties.end());
			label[u] = ties[random.Below(ties.size())];
			changed++;
		}
		// The tolerance is a share of the nodes: 0.01 with 1000 nodes stops once 10 or fewer
		// changed, and 0 stops when none did.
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
	// Maps each original node to its node in the current g, which shrinks from level to level.
	std::vector<int32_t> membership(static_cast<size_t>(n));
	std::iota(membership.begin(), membership.end(), 0);
	// Without any weight every node stays alone; going on would divide by the zero total in
	// LocalMoving.
	if (g.total <= 0.0) {
		return Labels(membership);
	}
	Random random(params.seed);
	double quality = ModularityOf(g, membership, 1.0);
	for (int64_t level = 0; level < params.max_levels; level++) {
		CheckInterrupt();
		std::vector<int32_t> community(static_cast<size_t>(g.Size()));
		std::iota(community.begin(), community.end(), 0);
		if (!LocalMoving(g, community, 1.0, params.max_sweeps, params.sweep_tolerance, random)) {
			break;
		}
		// The labels must be free of gaps before they become node numbers in the aggregated graph.
		// membership is then carried over to the same numbering: a node at 2 whose community[2] is
		// 0 goes to 0.
		int32_t count = Compact(community);
		for (auto &label : membership) {
			label = community[label];
		}
		// Measured on g before it is replaced, because community refers to the nodes of the old
		// graph. The aggregate with each node on its own has the same modularity, so values can be
		// compared across levels.
		double next = ModularityOf(g, community, 1.0);
		g = Aggregate(g, community, count);
		// Tested after the merge is recorded, so the last level counts even when its gain is
		// small.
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
	// Community numbers without members, filled from high to low so that the lowest is taken first
	// from the back.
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
		// Cleared as the node leaves the queue, so a neighbour that moves later can queue it
		// again; while set, it prevents duplicate entries.
		queued[u] = 0;
		int32_t own = community[u];
		double k = g.degree[u];
		tot[own] -= k;
		size[own]--;
		if (size[own] == 0) {
			// With u taken out its old community may be unused. It is listed as empty at once and
			// comes off the list below if u returns.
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
		// Joining any linked community would cost more than being alone. If own still has members,
		// the other n - 1 nodes fill at most n - 1 of the n communities, so empty has an entry. If
		// own has none left, staying already means being alone.
		if (best_gain < -1e-12 && size[own] > 0) {
			best = empty.back();  // alone is better than any neighbouring community
		}
		links.Clear();
		// The chosen community is about to receive u, whether it is new or the one u just left, so
		// it must leave the list of empty ones.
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
				// Neighbours already in the new community only gained a reason to stay, so they
				// are not queued again.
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
	// Every node starts as its own sub-community, named after itself. Names stay node numbers
	// during the merging, and the caller compacts them afterwards.
	std::iota(refined.begin(), refined.end(), 0);
	std::vector<double> community_tot(static_cast<size_t>(n), 0.0);
	for (int32_t u = 0; u < n; u++) {
		community_tot[community[u]] += g.degree[u];
	}
	// tot is the degree of each sub-community. external is the weight linking it to the rest of
	// its own community, not to other communities.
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
		// A node that has joined others, or has been joined, stays put; moving it could cut a
		// sub-community apart.
		if (!singleton[u]) {
			continue;
		}
		double k = g.degree[u];
		double whole = community_tot[community[u]];
		// The node must be linked to the rest of its community at least as strongly as chance
		// would have it, or it stays alone in this refinement.
		if (external[u] < resolution * k * (whole - k) / g.total) {
			continue;
		}
		for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
			int32_t v = g.targets[at];
			// Only links inside the community are gathered, so a sub-community never crosses a
			// community border.
			if (community[v] == community[u]) {
				links.Add(refined[v], g.weights[at]);
			}
		}
		int32_t best = refined[u];
		// Starting from 0, the value of staying alone, lets a node merge only where that is a real
		// gain.
		double best_gain = 0.0;
		for (int32_t r : links.Keys()) {
			// The target has to pass the same connection test as the node itself.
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
			// The links between the two sides were counted in both external values and are now
			// inner, so they come off twice: 3 and 2 with a shared link of 1 give 3 + 2 - 2 = 3.
			external[best] += external[own] - 2.0 * links.Weight(best);
			tot[best] += tot[own];
			tot[own] = 0.0;
			external[own] = 0.0;
			refined[u] = best;
			singleton[u] = 0;
			// best is also the number of the node that founded the sub-community, and that node
			// must no longer move.
			singleton[best] = 0;  // best names the sub-community by its first node
		}
		links.Clear();
	}
	return refined;
}

// Splits every community into its connected parts.
void SplitDisconnected(const WeightedGraph &g, std::vector<int32_t> &membership) {
	int32_t n = g.Size();
	// -1 marks a node not visited yet; other values number the parts in the order of their first
	// node.
	std::vector<int32_t> part(static_cast<size_t>(n), -1);
	int32_t next = 0;
	std::vector<int32_t> stack;
	for (int32_t start = 0; start < n; start++) {
		if (part[start] >= 0) {
			continue;
		}
		part[start] = next;
		stack.push_back(start);
		// An explicit stack keeps the search from using deep recursion on long chains.
		while (!stack.empty()) {
			int32_t u = stack.back();
			stack.pop_back();
			for (int64_t at = g.offsets[u]; at < g.offsets[u + 1]; at++) {
				int32_t v = g.targets[at];
				if (part[v] < 0 && membership[v] == membership[u]) {
					// Marked when pushed rather than when taken out, so a node enters the stack
					// only once.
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
	// Kept unchanged for the whole run, since the final split into connected parts has to look at
	// the original nodes and edges.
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
		CheckInterrupt();
		FastLocalMoving(g, community, params.resolution);
		int32_t count = Compact(community);
		// Compact gives as many labels as there are nodes exactly when no two share a community.
		if (count == g.Size()) {
			break;  // every aggregate node is a community of its own: nothing more to merge
		}
		std::vector<int32_t> refined = Refine(g, community, params.resolution);
		int32_t refined_count = Compact(refined);
		// Merging by the refined parts leaves their communities free to change at the next level.
		// If refinement merged nothing, the communities are used instead; count is below g.Size()
		// here, so the graph shrinks at every level.
		std::vector<int32_t> by = refined_count < g.Size() ? refined : community;
		int32_t by_count = refined_count < g.Size() ? refined_count : count;
		std::vector<int32_t> next_community(static_cast<size_t>(by_count));
		for (int32_t u = 0; u < g.Size(); u++) {
			// Each new node starts in the community its members were in. Refined parts lie within
			// one community, so all members write the same value: parts 0 and 1 from community 0
			// and part 2 from community 1 give 0, 0, 1. With equal counts the new nodes are the
			// communities themselves, each starting on its own.
			next_community[by[u]] = by_count == count ? by[u] : community[u];
		}
		for (auto &node : membership) {
			node = by[node];
		}
		g = Aggregate(g, by, by_count);
		community = next_community;
	}
	// membership still points to nodes of the last g, and community takes these on to their
	// communities. This holds however the loop ended.
	for (auto &node : membership) {
		node = community[node];
	}
	SplitDisconnected(original, membership);
	return Labels(membership);
}

} // namespace graph
} // namespace sovra

namespace sovra {
namespace graph {

namespace {

// Flow over a graph for the map equation: each node's visit rate and the flow on each arc, both ways listed.
struct FlowGraph {
	// The share of time a random walk spends at each node; an aggregated node holds the sum of its
	// members.
	std::vector<double> visit;
	// The same arcs seen from both ends: (v, f) in out[u] goes with (u, f) in in[v].
	std::vector<std::vector<std::pair<int32_t, double>>> out, in;  // (other node, flow), no self arcs

	int32_t Size() const {
		return static_cast<int32_t>(visit.size());
	}
};

double PLogP(double p) {
	// Takes 0 log 0 as 0, its limit. This also covers a flow that rounding has pushed slightly
	// below 0, where log2 would give NaN.
	return p > 0.0 ? p * std::log2(p) : 0.0;
}

// Arcs gathered per node in node order (the graph's sorted adjacency), parallel arcs summed.
void SetArcs(FlowGraph &flow, std::vector<std::vector<std::pair<int32_t, double>>> &lists) {
	int32_t n = flow.Size();
	Accumulator acc(n);
	for (int32_t u = 0; u < n; u++) {
		for (auto &arc : lists[u]) {
			acc.Add(arc.first, arc.second);
		}
		std::vector<int32_t> keys = acc.Keys();
		std::sort(keys.begin(), keys.end());
		for (int32_t v : keys) {
			// Arcs without flow are dropped, so they don't offer a module as a place to move to.
			if (acc.Weight(v) > 0.0) {
				flow.out[u].emplace_back(v, acc.Weight(v));
				flow.in[v].emplace_back(u, acc.Weight(v));
			}
		}
		acc.Clear();
	}
}

FlowGraph ReadFlow(const Graph &graph, double teleportation, double visit_tolerance) {
	int32_t n = graph.NodeCount();
	FlowGraph flow;
	flow.visit.assign(static_cast<size_t>(n), 0.0);
	flow.out.resize(static_cast<size_t>(n));
	flow.in.resize(static_cast<size_t>(n));
	const Csr &out = graph.Out();
	for (double w : out.weights) {
		if (w < 0.0) {
			throw GraphError("sovra_graph_algorithm: infomap needs edge weights of 0 or more; the graph has the weight " +
			                 std::to_string(w) + ".");
		}
	}
	std::vector<std::vector<std::pair<int32_t, double>>> lists(static_cast<size_t>(n));
	if (!graph.Directed()) {
		// Each edge is listed from both ends, a self loop once (it counts twice in its node's degree).
		double total = 0.0;
		for (int32_t u = 0; u < n; u++) {
			for (int64_t at = out.Begin(u); at < out.End(u); at++) {
				// Undirected visit rates need no iteration, as they are proportional to degree.
				// One edge of weight 1 gives a total of 2, a rate of 0.5 for each node and a flow
				// of 0.5 each way.
				flow.visit[u] += (out.targets[at] == u ? 2.0 : 1.0) * out.weights[at];
			}
			total += flow.visit[u];
		}
		// Without weight the rates stay 0 and there are no arcs, so Infomap finds no move and
		// leaves every node alone.
		if (total <= 0.0) {
			return flow;
		}
		for (int32_t u = 0; u < n; u++) {
			flow.visit[u] /= total;
			for (int64_t at = out.Begin(u); at < out.End(u); at++) {
				if (out.targets[at] != u) {
					lists[u].emplace_back(out.targets[at], out.weights[at] / total);
				}
			}
		}
		SetArcs(flow, lists);
		return flow;
	}
	// Directed: visit rates of a random walk that teleports to a uniformly chosen node at the given rate (and
	// from nodes without out-edges); arcs carry the walk's own steps, teleportation is not recorded.
	std::vector<double> out_weight(static_cast<size_t>(n), 0.0);
	for (int32_t u = 0; u < n; u++) {
		for (int64_t at = out.Begin(u); at < out.End(u); at++) {
			out_weight[u] += out.weights[at];
		}
	}
	std::vector<double> p(static_cast<size_t>(n), n > 0 ? 1.0 / n : 0.0), next(static_cast<size_t>(n));
	// Stops early once the rates change by less than the tolerance in total; after 1000 rounds the
	// last rates are used as they are, without an error.
	for (int iteration = 0; iteration < 1000; iteration++) {
		CheckInterrupt();
		double dangling = 0.0;
		for (int32_t u = 0; u < n; u++) {
			// A node with outgoing weight gives away the teleporting share of its rate, one
			// without gives all of it. The sum is spread evenly over all nodes below, so the rates
			// keep adding up to 1.
			dangling += out_weight[u] > 0.0 ? teleportation * p[u] : p[u];
		}
		std::fill(next.begin(), next.end(), dangling / n);
		for (int32_t u = 0; u < n; u++) {
			for (int64_t at = out.Begin(u); at < out.End(u); at++) {
				next[out.targets[at]] += (1.0 - teleportation) * p[u] * out.weights[at] / out_weight[u];
			}
		}
		double change = 0.0;
		for (int32_t u = 0; u < n; u++) {
			change += std::fabs(next[u] - p[u]);
		}
		p.swap(next);
		if (change < visit_tolerance) {
			break;
		}
	}
	flow.visit = p;
	for (int32_t u = 0; u < n; u++) {
		for (int64_t at = out.Begin(u); at < out.End(u); at++) {
			// A loop never leaves its node's module, so it is no use as an arc, though it did
			// count in the visit rates.
			if (out.targets[at] != u) {
				lists[u].emplace_back(out.targets[at], (1.0 - teleportation) * p[u] * out.weights[at] / out_weight[u]);
			}
		}
	}
	SetArcs(flow, lists);
	return flow;
}

FlowGraph AggregateFlow(const FlowGraph &g, const std::vector<int32_t> &module, int32_t count) {
	FlowGraph out;
	out.visit.assign(static_cast<size_t>(count), 0.0);
	out.out.resize(static_cast<size_t>(count));
	out.in.resize(static_cast<size_t>(count));
	std::vector<std::vector<std::pair<int32_t, double>>> lists(static_cast<size_t>(count));
	for (int32_t u = 0; u < g.Size(); u++) {
		out.visit[module[u]] += g.visit[u];
		for (auto &arc : g.out[u]) {
			// Flow inside a module can't leave the new node, so it is dropped, while the visit
			// rates keep their full sum.
			if (module[arc.first] != module[u]) {
				lists[module[u]].emplace_back(module[arc.first], arc.second);
			}
		}
	}
	Accumulator acc(count);
	for (int32_t m = 0; m < count; m++) {
		for (auto &arc : lists[m]) {
			acc.Add(arc.first, arc.second);
		}
		std::vector<int32_t> keys = acc.Keys();
		std::sort(keys.begin(), keys.end());
		for (int32_t key : keys) {
			out.out[m].emplace_back(key, acc.Weight(key));
			out.in[key].emplace_back(m, acc.Weight(key));
		}
		acc.Clear();
	}
	return out;
}

// The two-level map equation, kept up to date as nodes move between modules.
class MapEquation {
public:
	// Takes its own copy of the modules but only a reference to the flow graph, which must outlive
	// this object. Module numbers must lie in 0..n-1, since the per-module arrays have one slot
	// per node.
	MapEquation(const FlowGraph &g, const std::vector<int32_t> &module) : g_(g), module_(module) {
		int32_t n = g.Size();
		exit_.assign(static_cast<size_t>(n), 0.0);
		flow_.assign(static_cast<size_t>(n), 0.0);
		out_.assign(static_cast<size_t>(n), 0.0);
		for (int32_t u = 0; u < n; u++) {
			flow_[module[u]] += g.visit[u];
			for (auto &arc : g.out[u]) {
				out_[u] += arc.second;
				if (module[arc.first] != module[u]) {
					exit_[module[u]] += arc.second;
				}
			}
		}
		for (int32_t m = 0; m < n; m++) {
			exit_total_ += exit_[m];
			exit_log_ += PLogP(exit_[m]);
			both_log_ += PLogP(exit_[m] + flow_[m]);
		}
		// This term depends on the nodes alone, so moves leave it unchanged.
		for (int32_t u = 0; u < n; u++) {
			node_log_ += PLogP(g.visit[u]);
		}
	}
	double Codelength() const {
		// Bits per step of the walk. Two nodes with rate 0.5 and flow 0.5 each way: apart, 0 + 2 +
		// 1 + 0 = 3 bits; together, 0 + 0 + 1 + 0 = 1 bit, so merging them saves 2.
		return PLogP(exit_total_) - 2.0 * exit_log_ - node_log_ + both_log_;
	}
	// Moves node u to module `to` (tracks the flows between u and modules: to_module[m], from_module[m]).
	double Delta(int32_t u, int32_t to, double out_own, double in_own, double out_to, double in_to) const {
		int32_t own = module_[u];
		// Once u leaves, its own flow to the outside no longer counts for the old module, but the
		// flow from the remaining members to u does. For the new module it is the reverse. The
		// flows given must leave out u's loops, and to must differ from the current module, or its
		// terms would be taken off twice.
		double exit_own = exit_[own] - (out_[u] - out_own) + in_own;
		double exit_to = exit_[to] + (out_[u] - out_to) - in_to;
		double total = exit_total_ - exit_[own] - exit_[to] + exit_own + exit_to;
		double exit_log = exit_log_ - PLogP(exit_[own]) - PLogP(exit_[to]) + PLogP(exit_own) + PLogP(exit_to);
		double both_log = both_log_ - PLogP(exit_[own] + flow_[own]) - PLogP(exit_[to] + flow_[to]) +
		                  PLogP(exit_own + flow_[own] - g_.visit[u]) + PLogP(exit_to + flow_[to] + g_.visit[u]);
		return PLogP(total) - 2.0 * exit_log - node_log_ + both_log - Codelength();
	}
	void Move(int32_t u, int32_t to, double out_own, double in_own, double out_to, double in_to) {
		int32_t own = module_[u];
		double exit_own = exit_[own] - (out_[u] - out_own) + in_own;
		double exit_to = exit_[to] + (out_[u] - out_to) - in_to;
		// The sums are brought up to date while exit_ and flow_ still hold the old values;
		// overwriting those first would subtract the wrong terms.
		exit_total_ += exit_own + exit_to - exit_[own] - exit_[to];
		exit_log_ += PLogP(exit_own) + PLogP(exit_to) - PLogP(exit_[own]) - PLogP(exit_[to]);
		both_log_ += PLogP(exit_own + flow_[own] - g_.visit[u]) + PLogP(exit_to + flow_[to] + g_.visit[u]) -
		             PLogP(exit_[own] + flow_[own]) - PLogP(exit_[to] + flow_[to]);
		exit_[own] = exit_own;
		exit_[to] = exit_to;
		flow_[own] -= g_.visit[u];
		flow_[to] += g_.visit[u];
		module_[u] = to;
	}
	const std::vector<int32_t> &Modules() const {
		return module_;
	}

private:
	// Not owned.
	const FlowGraph &g_;
	std::vector<int32_t> module_;
	std::vector<double> exit_, flow_, out_;
	double exit_total_ = 0.0, exit_log_ = 0.0, both_log_ = 0.0, node_log_ = 0.0;
};

// Sweeps of greedy moves in a seeded order; returns whether any node moved.
bool MoveToShorterCode(const FlowGraph &g, std::vector<int32_t> &module, int64_t max_sweeps, double sweep_tolerance,
                       Random &random) {
	int32_t n = g.Size();
	// Works on a copy of the modules; the caller's vector is written once, after the last sweep.
	MapEquation map(g, module);
	std::vector<int32_t> order(static_cast<size_t>(n));
	std::iota(order.begin(), order.end(), 0);
	Accumulator out_to(n), in_from(n);
	bool moved_any = false;
	for (int64_t sweep = 0; sweep < max_sweeps; sweep++) {
		CheckInterrupt();
		double before = map.Codelength();
		random.Shuffle(order);
		bool moved = false;
		for (int32_t u : order) {
			const std::vector<int32_t> &current = map.Modules();
			int32_t own = current[u];
			out_to.Add(own, 0.0);
			in_from.Add(own, 0.0);
			// Sums u's flow to and from each neighbouring module. Both accumulators are needed
			// because a move changes the exits in both directions.
			for (auto &arc : g.out[u]) {
				out_to.Add(current[arc.first], arc.second);
				in_from.Add(current[arc.first], 0.0);
			}
			for (auto &arc : g.in[u]) {
				in_from.Add(current[arc.first], arc.second);
				// Candidates are read from out_to alone, so a module that only sends flow to u
				// must be listed there with weight 0 or it would never be tried.
				out_to.Add(current[arc.first], 0.0);
			}
			int32_t best = own;
			double best_delta = 0.0;
			for (int32_t m : out_to.Keys()) {
				if (m == own) {
					continue;
				}
				double delta = map.Delta(u, m, out_to.Weight(own), in_from.Weight(own), out_to.Weight(m),
				                         in_from.Weight(m));
				// Negative is shorter. The small margin keeps rounding noise from causing moves
				// without end.
				if (delta < best_delta - 1e-12) {
					best_delta = delta;
					best = m;
				}
			}
			if (best != own) {
				map.Move(u, best, out_to.Weight(own), in_from.Weight(own), out_to.Weight(best), in_from.Weight(best));
				moved = true;
			}
			out_to.Clear();
			in_from.Clear();
		}
		if (!moved) {
			break;
		}
		moved_any = true;
		// The saving of the whole sweep, in bits. The moves of a sweep that saves too little are
		// still kept.
		if (before - map.Codelength() < sweep_tolerance) {
			break;
		}
	}
	module = map.Modules();
	return moved_any;
}

double CodelengthOf(const FlowGraph &g, const std::vector<int32_t> &module) {
	// Computes everything afresh, without the rounding that builds up in the running sums of many
	// moves.
	return MapEquation(g, module).Codelength();
}

} // namespace

std::vector<int64_t> Infomap(const Graph &graph, const InfomapParams &params) {
	const char *name = "infomap";
	CheckWhole(name, "max_levels", static_cast<double>(params.max_levels), 1);
	CheckWhole(name, "max_sweeps", static_cast<double>(params.max_sweeps), 1);
	CheckNonNegative(name, "level_tolerance", params.level_tolerance);
	CheckNonNegative(name, "sweep_tolerance", params.sweep_tolerance);
	CheckNonNegative(name, "visit_rate_tolerance", params.visit_rate_tolerance);
	// The rate is checked for undirected graphs as well, though ReadFlow uses it for directed ones
	// only.
	if (!(params.teleportation_rate > 0.0 && params.teleportation_rate < 1.0)) {
		throw GraphError("sovra_graph_algorithm: infomap(teleportation_rate=" + std::to_string(params.teleportation_rate) +
		                 ") must be above 0 and below 1.");
	}
	FlowGraph g = ReadFlow(graph, params.teleportation_rate, params.visit_rate_tolerance);
	int32_t n = g.Size();
	std::vector<int32_t> membership(static_cast<size_t>(n));
	std::iota(membership.begin(), membership.end(), 0);
	Random random(params.seed);
	for (int64_t level = 0; level < params.max_levels; level++) {
		CheckInterrupt();
		std::vector<int32_t> module(static_cast<size_t>(g.Size()));
		std::iota(module.begin(), module.end(), 0);
		// Both lengths of a level are measured on the same g. Aggregation changes the node term of
		// the equation, so lengths from different levels could not be compared.
		double before = CodelengthOf(g, module);
		if (!MoveToShorterCode(g, module, params.max_sweeps, params.sweep_tolerance, random)) {
			break;
		}
		double after = CodelengthOf(g, module);
		// After the length is measured, the modules are renumbered without gaps, because they
		// become the node numbers of the next g and the new values of membership.
		int32_t count = Compact(module);
		for (auto &label : membership) {
			label = module[label];
		}
		g = AggregateFlow(g, module, count);
		// As the merge is already recorded, a level that saves too little is kept but is the last.
		if (before - after < params.level_tolerance) {
			break;
		}
	}
	return Labels(membership);
}

} // namespace graph
} // namespace sovra
