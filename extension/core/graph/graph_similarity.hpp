// Pairwise neighbourhood scores (Jaccard, cosine, Adamic-Adar, preferential attachment). Internal to the
// graph algorithms: each is the `run` of its entry in the algorithm table.
#pragma once

#include "graph_algorithms.hpp"

namespace sovra {
namespace graph {

// Refuses a pairwise computation over every pair of a large graph (no node set, no full).
void RefuseAllPairs(const Graph &graph, const AlgorithmRequest &request);

// Rows (node_u, node_v, score) for u in the first set, v in the second, u != v, whose score is not 0: the
// neighbours the two share over those either has (Jaccard), over the root of their degrees' product (cosine),
// each weighted by one over the log of its degree (Adamic-Adar); or, for every such pair of nodes that have a
// neighbour, the product of their degrees (preferential attachment).
Result JaccardSimilarity(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request);
Result CosineSimilarity(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request);
Result AdamicAdar(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request);
Result PreferentialAttachmentOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request);

} // namespace graph
} // namespace sovra
