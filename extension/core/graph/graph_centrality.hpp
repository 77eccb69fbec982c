// Iterative centralities (PageRank, eigenvector). Internal to the graph algorithms.
#pragma once

#include "graph_algorithms.hpp"

namespace sovra {
namespace graph {

// Score of every node; throws GraphError for parameters out of range or when the iteration does not
// converge within max_iter.
std::vector<double> PageRank(const Graph &graph, double damping, double tolerance, int64_t max_iter);
std::vector<double> EigenvectorCentrality(const Graph &graph, double tolerance, int64_t max_iter);
// Brandes' accumulation from every node, or from `pivots` evenly spaced nodes (scaled by n / pivots) when
// fewer than the nodes; normalised by 1 / ((n - 1)(n - 2)) when n > 2.
std::vector<double> BetweennessCentrality(const Graph &graph, int64_t pivots);

} // namespace graph
} // namespace sovra
