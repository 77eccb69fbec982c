/*
 * Scores nodes by three centralities over the graph's compressed adjacency. PageRank and
 * EigenvectorCentrality repeat a step over incoming edges, swapping two vectors, until the summed
 * change falls below the node count times the tolerance, and throw GraphError when max_iter runs
 * out. BetweennessCentrality instead runs one shortest-path search per source over outgoing edges
 * and adds up dependencies backwards. Parameters are checked before any work, and each round or
 * source calls CheckInterrupt first.
 */
#include "graph_centrality.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <queue>

namespace sovra {
namespace graph {

namespace {

void CheckIterationParameters(const char *algorithm, double tolerance, int64_t max_iter) {
	// Written as a negated comparison so that NaN, which compares false with everything, is
	// refused too.
	if (!(tolerance > 0.0) || !std::isfinite(tolerance)) {
		throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm + "(tolerance=" + std::to_string(tolerance) +
		                 ") must be a positive number.");
	}
	if (max_iter < 1) {
		throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm + "(max_iter=" + std::to_string(max_iter) +
		                 ") must be 1 or more.");
	}
}

[[noreturn]] void NotConverged(const char *algorithm, int64_t max_iter) {
	throw GraphError(std::string("sovra_graph_algorithm: ") + algorithm + " did not converge within max_iter=" +
	                 std::to_string(max_iter) + " iterations; raise max_iter or the tolerance.");
}

} // namespace

// The scores sum to 1 when weights are not negative. Example with one directed edge 0 to 1 of
// weight 1 and damping 0.85: from 0.5 and 0.5, node 1 has no way out, so base is 0.15/2 +
// 0.85*0.5/2 = 0.2875. Node 0 gets 0.2875 and node 1 gets 0.2875 + 0.85*0.5 = 0.7125.
std::vector<double> PageRank(const Graph &graph, double damping, double tolerance, int64_t max_iter) {
	if (!(damping >= 0.0 && damping < 1.0)) {
		throw GraphError("sovra_graph_algorithm: pagerank(damping_factor=" + std::to_string(damping) +
		                 ") must be at least 0 and below 1.");
	}
	CheckIterationParameters("pagerank", tolerance, max_iter);
	int32_t n = graph.NodeCount();
	if (n == 0) {
		return {};
	}
	const Csr &out = graph.Out();
	const Csr &in = graph.In();
	std::vector<double> out_weight(static_cast<size_t>(n), 0.0);
	for (int32_t node = 0; node < n; node++) {
		for (int64_t at = out.Begin(node); at < out.End(node); at++) {
			out_weight[node] += out.weights[at];
		}
	}
	std::vector<double> x(static_cast<size_t>(n), 1.0 / n), next(static_cast<size_t>(n));
	for (int64_t iteration = 0; iteration < max_iter; iteration++) {
		CheckInterrupt();
		// The rank held by nodes with no outgoing weight is spread evenly over all nodes through
		// base; without it the total would shrink in each round.
		double dangling = 0.0;
		for (int32_t node = 0; node < n; node++) {
			if (out_weight[node] <= 0.0) {
				dangling += x[node];
			}
		}
		double base = (1.0 - damping) / n + damping * dangling / n;
		double change = 0.0;
		for (int32_t v = 0; v < n; v++) {
			double sum = 0.0;
			for (int64_t at = in.Begin(v); at < in.End(v); at++) {
				int32_t u = in.targets[at];
				// A node whose edges all weigh 0 passes its rank on as a dangling node does.
				if (out_weight[u] > 0.0) {
					sum += x[u] * in.weights[at] / out_weight[u];
				}
			}
			// next is written while x is still read, so the result does not depend on the node
			// order within a round.
			next[v] = base + damping * sum;
			change += std::fabs(next[v] - x[v]);
		}
		x.swap(next);
		// The change is summed over all nodes, so the limit grows with n: 1000 nodes at a
		// tolerance of 1e-6 stop below 1e-3.
		if (change < n * tolerance) {
			return x;
		}
	}
	NotConverged("pagerank", max_iter);
}

// The result has Euclidean length 1, unlike PageRank, whose scores sum to 1.
std::vector<double> EigenvectorCentrality(const Graph &graph, double tolerance, int64_t max_iter) {
	CheckIterationParameters("eigenvector_centrality", tolerance, max_iter);
	int32_t n = graph.NodeCount();
	if (n == 0) {
		return {};
	}
	const Csr &in = graph.In();
	std::vector<double> x(static_cast<size_t>(n), 1.0 / n), next(static_cast<size_t>(n));
	for (int64_t iteration = 0; iteration < max_iter; iteration++) {
		CheckInterrupt();
		// x + A^T x: the shift keeps the iteration from oscillating on bipartite graphs.
		double norm = 0.0;
		for (int32_t v = 0; v < n; v++) {
			double sum = x[v];
			for (int64_t at = in.Begin(v); at < in.End(v); at++) {
				sum += x[in.targets[at]] * in.weights[at];
			}
			next[v] = sum;
			norm += sum * sum;
		}
		norm = std::sqrt(norm);
		// With weights of 0 or more each sum is at least x[v], so the length can reach 0 only
		// through negative weights. Dividing by it would fill the vector with NaN.
		if (norm == 0.0) {
			throw GraphError("sovra_graph_algorithm: eigenvector_centrality is not defined for this graph (the "
			                 "iteration reached the zero vector).");
		}
		double change = 0.0;
		for (int32_t v = 0; v < n; v++) {
			next[v] /= norm;
			change += std::fabs(next[v] - x[v]);
		}
		x.swap(next);
		if (change < n * tolerance) {
			return x;
		}
	}
	// Zero weights are counted only after the iteration has failed, so a graph that converges in
	// spite of them still gets its scores.
	if (graph.Settings().weighted) {
		int64_t zero = 0;
		for (double w : graph.EdgeWeights()) {
			zero += w == 0.0;
		}
		if (zero > 0) {
			throw GraphError("sovra_graph_algorithm: eigenvector_centrality did not converge within max_iter=" +
			                 std::to_string(max_iter) + " iterations, and raising max_iter will not help: " +
			                 std::to_string(zero) + " edge(s) weigh 0, which is no edge at all, and without them the "
			                 "graph has no single leading eigenvector (no cycle carries weight). Give those edges a "
			                 "positive weight or leave them out of the graph.");
		}
	}
	NotConverged("eigenvector_centrality", max_iter);
}

// On an undirected path 0-1-2, node 1 collects 1 from source 0 and 1 from source 2; the scale
// 1/(2*1) makes that 1. The ends get 0.
std::vector<double> BetweennessCentrality(const Graph &graph, int64_t pivots) {
	if (pivots < 1) {
		throw GraphError("sovra_graph_algorithm: betweenness_centrality(num_pivots=" + std::to_string(pivots) +
		                 ") must be 1 or more.");
	}
	int32_t n = graph.NodeCount();
	std::vector<double> centrality(static_cast<size_t>(n), 0.0);
	if (n == 0) {
		return centrality;
	}
	const Csr &out = graph.Out();
	bool weighted = graph.Settings().weighted;
	if (weighted) {
		// Dijkstra's search settles a node for good when it leaves the queue, which a negative
		// weight would make wrong.
		for (double w : graph.EdgeWeights()) {
			if (w < 0) {
				throw GraphError("sovra_graph_algorithm: betweenness_centrality needs weights of zero or more, and an "
				                 "edge has the weight " + std::to_string(w) + ".");
			}
		}
	}
	std::vector<int32_t> sources;
	if (pivots >= n) {
		for (int32_t node = 0; node < n; node++) {
			sources.push_back(node);
		}
	} else {
		for (int64_t pivot = 0; pivot < pivots; pivot++) {
			// Multiplying before dividing spreads the sources: n = 10 with 4 pivots gives 0, 2, 5,
			// 7. As pivots is below n here, the sources are distinct, and the choice is the same
			// in each run.
			sources.push_back(static_cast<int32_t>(pivot * n / pivots));
		}
	}
	const double unreached = std::numeric_limits<double>::infinity();
	std::vector<double> dist(static_cast<size_t>(n), unreached), sigma(static_cast<size_t>(n), 0.0),
	    delta(static_cast<size_t>(n), 0.0);
	// For each node, the nodes just before it on shortest paths from the current source; sigma
	// counts those paths and delta gathers the dependencies.
	std::vector<std::vector<int32_t>> predecessors(static_cast<size_t>(n));
	std::vector<int32_t> order;  // nodes by non-decreasing distance
	for (int32_t source : sources) {
		CheckInterrupt();
		// order still lists the nodes the previous source reached, so clearing just those restores
		// the arrays without a pass over all n nodes.
		for (int32_t node : order) {
			dist[node] = unreached;
			sigma[node] = 0.0;
			delta[node] = 0.0;
			predecessors[node].clear();
		}
		order.clear();
		dist[source] = 0.0;
		sigma[source] = 1.0;
		if (!weighted) {
			order.push_back(source);
			// order doubles as the search queue. Nodes come out level by level, so sigma[u] is
			// final by the time u passes its count on.
			for (size_t head = 0; head < order.size(); head++) {
				int32_t u = order[head];
				for (int64_t at = out.Begin(u); at < out.End(u); at++) {
					int32_t v = out.targets[at];
					if (v == u) {
						continue;
					}
					if (dist[v] == unreached) {
						dist[v] = dist[u] + 1.0;
						order.push_back(v);
					}
					if (dist[v] == dist[u] + 1.0) {
						sigma[v] += sigma[u];
						predecessors[v].push_back(u);
					}
				}
			}
		} else {
			using Entry = std::pair<double, int32_t>;
			std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
			std::vector<char> done(static_cast<size_t>(n), 0);
			std::vector<int32_t> touched = {source};
			queue.emplace(0.0, source);
			while (!queue.empty()) {
				Entry top = queue.top();
				queue.pop();
				int32_t u = top.second;
				// A shorter way to a node adds a new entry and leaves the old one in the queue;
				// such stale entries are dropped here.
				if (done[u] || top.first > dist[u]) {
					continue;
				}
				done[u] = 1;
				order.push_back(u);
				for (int64_t at = out.Begin(u); at < out.End(u); at++) {
					int32_t v = out.targets[at];
					if (v == u || done[v]) {
						continue;
					}
					double candidate = dist[u] + out.weights[at];
					// A strictly shorter way discards the paths and predecessors gathered so far,
					// while a tie adds to them. Distances tie only when the doubles are exactly
					// equal.
					if (candidate < dist[v]) {
						if (dist[v] == unreached) {
							touched.push_back(v);
						}
						dist[v] = candidate;
						sigma[v] = sigma[u];
						predecessors[v].assign(1, u);
						queue.emplace(candidate, v);
					} else if (candidate == dist[v]) {
						sigma[v] += sigma[u];
						predecessors[v].push_back(u);
					}
				}
			}
			// Reset also the nodes reached but never settled (none here: every reached node is settled).
			(void)touched;
		}
		// Going backwards through order completes delta[w] before w shares it out among its
		// predecessors in proportion to their path counts.
		for (size_t at = order.size(); at-- > 0;) {
			int32_t w = order[at];
			for (int32_t v : predecessors[w]) {
				delta[v] += sigma[v] / sigma[w] * (1.0 + delta[w]);
			}
			// The source is an end point of its paths, not a node between others, so it earns
			// nothing from its own search.
			if (w != source) {
				centrality[w] += delta[w];
			}
		}
	}
	double scale = 1.0;
	if (n > 2) {
		scale = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
	}
	// With fewer sources than nodes this scales the sum up to an estimate for all of them, for
	// instance by 10/4 for 4 pivots of 10; with every node as a source the factor is 1.
	scale *= static_cast<double>(n) / static_cast<double>(sources.size());
	for (double &value : centrality) {
		value *= scale;
	}
	return centrality;
}

} // namespace graph
} // namespace sovra
