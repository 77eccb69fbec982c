// Pairwise neighbourhood scores (Jaccard, cosine, Adamic-Adar, preferential attachment). Internal to the
// graph algorithms: RunAlgorithm dispatches here.
#pragma once

#include "graph_algorithms.hpp"

namespace sovra {
namespace graph {

// Refuses a pairwise computation over every pair of a large graph (no node set, no full).
void RefuseAllPairs(const Graph &graph, const AlgorithmRequest &request);

// Rows (node_u, node_v, score) for u in the first set, v in the second, u != v, whose score is not 0.
Result PairSimilarity(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request);

} // namespace graph
} // namespace sovra
