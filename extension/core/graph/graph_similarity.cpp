#include "graph_similarity.hpp"

#include <algorithm>
#include <cmath>

namespace sovra {
namespace graph {

namespace {

// A result with the algorithm's columns and no row yet.
Result NoRows(const AlgorithmInfo &info) {
	Result result;
	for (auto &column : info.columns) {
		ResultColumn out;
		out.name = column.first;
		out.kind = column.second;
		result.columns.push_back(std::move(out));
	}
	return result;
}

// Neighbours of a node in the simple undirected view, the node itself left out.
int64_t SimpleDegree(const Csr &adj, int32_t node) {
	int64_t d = 0;
	for (int64_t at = adj.Begin(node); at < adj.End(node); at++) {
		d += adj.targets[at] != node ? 1 : 0;
	}
	return d;
}

// The nodes of a node set in node order, each once; every node when there is no set.
std::vector<int32_t> Members(const std::optional<std::vector<int32_t>> &set, int32_t n) {
	std::vector<int32_t> nodes;
	if (!set) {
		nodes.resize(static_cast<size_t>(n));
		for (int32_t node = 0; node < n; node++) {
			nodes[node] = node;
		}
		return nodes;
	}
	nodes = *set;
	std::sort(nodes.begin(), nodes.end());
	nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
	return nodes;
}

// Preferential attachment: every node of the first set that has a neighbour with every other node of the
// second set that has one, scored by the product of their degrees. Only the sets' nodes are looked at, so a
// call over a few hundred nodes of a large graph costs its rows and nothing per node of the graph.
Result PreferentialAttachment(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	const Csr &adj = graph.Undirected();
	int32_t n = graph.NodeCount();
	auto connected = [&](const std::optional<std::vector<int32_t>> &set, std::vector<double> &degrees) {
		std::vector<int32_t> nodes;
		for (int32_t node : Members(set, n)) {
			int64_t d = SimpleDegree(adj, node);
			if (d > 0) {
				nodes.push_back(node);
				degrees.push_back(static_cast<double>(d));
			}
		}
		return nodes;
	};
	std::vector<double> first_degree, second_degree;
	std::vector<int32_t> firsts = connected(request.first, first_degree);
	std::vector<int32_t> ends = connected(request.second, second_degree);
	// A pair of a node with itself is left out: a first node that is also among the ends pairs with one end fewer.
	size_t rows = 0;
	for (int32_t u : firsts) {
		rows += ends.size() - (std::binary_search(ends.begin(), ends.end(), u) ? 1 : 0);
	}
	Result result = NoRows(info);
	auto &us = result.columns[0].ints;
	auto &vs = result.columns[1].ints;
	auto &scores = result.columns[2].reals;
	us.resize(rows);
	vs.resize(rows);
	scores.resize(rows);
	size_t at = 0;
	for (size_t i = 0; i < firsts.size(); i++) {
		CheckInterrupt();
		int32_t u = firsts[i];
		double du = first_degree[i];
		for (size_t j = 0; j < ends.size(); j++) {
			int32_t v = ends[j];
			if (v == u) {
				continue;
			}
			us[at] = u;
			vs[at] = v;
			scores[at] = du * second_degree[j];
			at++;
		}
	}
	return result;
}

// How a pair is scored by the neighbours it shares.
enum class SharedScore { JACCARD, COSINE, ADAMIC_ADAR };

Result SharedNeighbourScores(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request,
                             SharedScore kind) {
	RefuseAllPairs(graph, request);
	const Csr &adj = graph.Undirected();
	int32_t n = graph.NodeCount();
	std::vector<char> in_first(static_cast<size_t>(n), request.first ? 0 : 1);
	std::vector<char> in_second(static_cast<size_t>(n), request.second ? 0 : 1);
	if (request.first) {
		for (int32_t node : *request.first) {
			in_first[node] = 1;
		}
	}
	if (request.second) {
		for (int32_t node : *request.second) {
			in_second[node] = 1;
		}
	}
	std::vector<int64_t> degree(static_cast<size_t>(n));
	for (int32_t node = 0; node < n; node++) {
		degree[node] = SimpleDegree(adj, node);
	}
	Result result = NoRows(info);
	auto emit = [&](int32_t u, int32_t v, double score) {
		result.columns[0].ints.push_back(u);
		result.columns[1].ints.push_back(v);
		result.columns[2].reals.push_back(score);
	};
	std::vector<int64_t> common(static_cast<size_t>(n), 0);
	std::vector<double> inverse_log(static_cast<size_t>(n), 0.0);
	std::vector<int32_t> touched;
	for (int32_t u = 0; u < n; u++) {
		CheckInterrupt();
		if (!in_first[u]) {
			continue;
		}
		touched.clear();
		for (int64_t uw = adj.Begin(u); uw < adj.End(u); uw++) {
			int32_t w = adj.targets[uw];
			if (w == u) {
				continue;
			}
			for (int64_t wv = adj.Begin(w); wv < adj.End(w); wv++) {
				int32_t v = adj.targets[wv];
				if (v == u || v == w || !in_second[v]) {
					continue;
				}
				if (common[v]++ == 0) {
					touched.push_back(v);
				}
				inverse_log[v] += 1.0 / std::log(static_cast<double>(degree[w]));
			}
		}
		std::sort(touched.begin(), touched.end());
		for (int32_t v : touched) {
			double shared = static_cast<double>(common[v]);
			double score = 0.0;
			switch (kind) {
			case SharedScore::JACCARD:
				score = shared / static_cast<double>(degree[u] + degree[v] - common[v]);
				break;
			case SharedScore::COSINE:
				score = shared / std::sqrt(static_cast<double>(degree[u]) * static_cast<double>(degree[v]));
				break;
			case SharedScore::ADAMIC_ADAR:
				score = inverse_log[v];
				break;
			}
			emit(u, v, score);
			common[v] = 0;
			inverse_log[v] = 0.0;
		}
	}
	return result;
}

} // namespace

Result JaccardSimilarity(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return SharedNeighbourScores(graph, info, request, SharedScore::JACCARD);
}

Result CosineSimilarity(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return SharedNeighbourScores(graph, info, request, SharedScore::COSINE);
}

Result AdamicAdar(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return SharedNeighbourScores(graph, info, request, SharedScore::ADAMIC_ADAR);
}

Result PreferentialAttachmentOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	RefuseAllPairs(graph, request);
	return PreferentialAttachment(graph, info, request);
}

} // namespace graph
} // namespace sovra
