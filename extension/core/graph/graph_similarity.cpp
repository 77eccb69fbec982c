#include "graph/graph_similarity.hpp"

#include <algorithm>
#include <cmath>

namespace sovra {
namespace graph {

namespace {

// Neighbours of a node in the simple undirected view, the node itself left out.
int64_t SimpleDegree(const Csr &adj, int32_t node) {
	int64_t d = 0;
	for (int64_t at = adj.Begin(node); at < adj.End(node); at++) {
		d += adj.targets[at] != node ? 1 : 0;
	}
	return d;
}

} // namespace

Result PairSimilarity(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	RefuseAllPairs(graph, request);
	const std::string &name = request.algorithm;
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
	bool preferential = name == "preferential_attachment";
	// Preferential attachment reads the degrees of the pairs' ends only; the other scores also those of
	// the neighbours in between.
	std::vector<int64_t> degree(static_cast<size_t>(n));
	for (int32_t node = 0; node < n; node++) {
		if (!preferential || in_first[node] || in_second[node]) {
			degree[node] = SimpleDegree(adj, node);
		}
	}
	Result result;
	for (auto &column : info.columns) {
		ResultColumn out;
		out.name = column.first;
		out.kind = column.second;
		result.columns.push_back(std::move(out));
	}
	auto emit = [&](int32_t u, int32_t v, double score) {
		result.columns[0].ints.push_back(u);
		result.columns[1].ints.push_back(v);
		result.columns[2].reals.push_back(score);
	};
	// Preferential attachment pairs every node of the first set with every node of the second that has a
	// neighbour: those are listed once, in node order.
	std::vector<int32_t> ends;
	if (preferential) {
		size_t firsts = 0;
		for (int32_t node = 0; node < n; node++) {
			firsts += in_first[node] ? 1 : 0;
			if (in_second[node] && degree[node] > 0) {
				ends.push_back(node);
			}
		}
		size_t rows = std::min<size_t>(firsts * ends.size(), size_t(1) << 24);
		for (auto &column : result.columns) {
			if (column.kind == ColumnKind::FLOAT) {
				column.reals.reserve(rows);
			} else {
				column.ints.reserve(rows);
			}
		}
	}
	std::vector<int64_t> common(static_cast<size_t>(n), 0);
	std::vector<double> inverse_log(static_cast<size_t>(n), 0.0);
	std::vector<int32_t> touched;
	for (int32_t u = 0; u < n; u++) {
		CheckInterrupt();
		if (!in_first[u]) {
			continue;
		}
		if (preferential) {
			if (degree[u] == 0) {
				continue;
			}
			for (int32_t v : ends) {
				if (v != u) {
					emit(u, v, static_cast<double>(degree[u]) * static_cast<double>(degree[v]));
				}
			}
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
			if (name == "jaccard_similarity") {
				score = shared / static_cast<double>(degree[u] + degree[v] - common[v]);
			} else if (name == "cosine_similarity") {
				score = shared / std::sqrt(static_cast<double>(degree[u]) * static_cast<double>(degree[v]));
			} else {
				score = inverse_log[v];
			}
			emit(u, v, score);
			common[v] = 0;
			inverse_log[v] = 0.0;
		}
	}
	return result;
}

} // namespace graph
} // namespace sovra
