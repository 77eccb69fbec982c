#include "graph/graph_centrality.hpp"

#include <cmath>

namespace sovra {
namespace graph {

namespace {

void CheckIterationParameters(const char *algorithm, double tolerance, int64_t max_iter) {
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
				sum += x[u] * in.weights[at] / out_weight[u];
			}
			next[v] = base + damping * sum;
			change += std::fabs(next[v] - x[v]);
		}
		x.swap(next);
		if (change < n * tolerance) {
			return x;
		}
	}
	NotConverged("pagerank", max_iter);
}

std::vector<double> EigenvectorCentrality(const Graph &graph, double tolerance, int64_t max_iter) {
	CheckIterationParameters("eigenvector_centrality", tolerance, max_iter);
	int32_t n = graph.NodeCount();
	if (n == 0) {
		return {};
	}
	const Csr &in = graph.In();
	std::vector<double> x(static_cast<size_t>(n), 1.0 / n), next(static_cast<size_t>(n));
	for (int64_t iteration = 0; iteration < max_iter; iteration++) {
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
	NotConverged("eigenvector_centrality", max_iter);
}

} // namespace graph
} // namespace sovra
