// Community detection (label propagation, Louvain, Leiden, Infomap). Internal to the graph algorithms.
//
// Label propagation, Louvain and Leiden read the graph without direction: an edge joins its two ends with its
// weight (unweighted edges weigh 1), parallel edges add up, and a self loop adds twice its weight to its node's
// degree. Infomap follows direction through its flow (see Infomap below). Results are one label per node, numbered from 1 in the order of each community's first node,
// and depend only on the graph and the parameters (never on timing or threads).
#pragma once

#include "graph_algorithms.hpp"

namespace sovra {
namespace graph {

struct LabelPropagationParams {
	int64_t max_sweeps = 10;
	double sweep_tolerance = 0.0001;
	uint64_t seed = 8675309;
};

struct LouvainParams {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 0.0001;
	uint64_t seed = 8675309;
};

struct LeidenParams {
	double resolution = 1.0;
	int64_t max_levels = 100;
};

struct InfomapParams {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 0.0001;
	double teleportation_rate = 0.15;
	double visit_rate_tolerance = 1e-15;
	uint64_t seed = 8675309;
};

std::vector<int64_t> LabelPropagation(const Graph &graph, const LabelPropagationParams &params);
std::vector<int64_t> Louvain(const Graph &graph, const LouvainParams &params);
// Every community it returns is connected.
std::vector<int64_t> Leiden(const Graph &graph, const LeidenParams &params);
// Two-level map equation, greedy moves and folding as in Louvain. Flow: undirected graphs by weighted degree;
// directed ones by a random walk teleporting at teleportation_rate (not recorded on the arcs).
std::vector<int64_t> Infomap(const Graph &graph, const InfomapParams &params);

} // namespace graph
} // namespace sovra
