// Graph loading and the structural algorithms on small graphs whose answers are known by hand.
#include "graph_algorithms.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

using namespace sovra::graph;

namespace {

Graph Make(std::vector<std::string> nodes, std::vector<std::pair<std::string, std::string>> edges, bool directed,
           std::vector<double> weights = {}, Aggregator aggregator = Aggregator::NONE) {
	std::vector<EdgeRow> rows;
	for (size_t edge_idx = 0; edge_idx < edges.size(); edge_idx++) {
		EdgeRow row {edges[edge_idx].first, edges[edge_idx].second, std::nullopt};
		if (!weights.empty()) {
			row.weight = weights[edge_idx];
		}
		rows.push_back(row);
	}
	GraphSettings settings;
	settings.directed = directed;
	settings.weighted = !weights.empty();
	settings.aggregator = aggregator;
	return Graph(std::move(nodes), rows, settings);
}

// Rows of a result as text: node columns by key, numbers by value.
std::vector<std::string> Text(const Graph &graph, const Result &result) {
	std::vector<std::string> rows;
	for (size_t row = 0; row < result.RowCount(); row++) {
		std::string line;
		for (auto &column : result.columns) {
			if (!line.empty()) {
				line += " ";
			}
			switch (column.kind) {
			case ColumnKind::NODE:
				line += graph.Key(static_cast<int32_t>(column.ints[row]));
				break;
			case ColumnKind::INTEGER:
				line += std::to_string(column.ints[row]);
				break;
			case ColumnKind::BOOLEAN:
				line += column.ints[row] ? "true" : "false";
				break;
			case ColumnKind::FLOAT: {
				char buffer[32];
				snprintf(buffer, sizeof buffer, "%g", column.reals[row]);
				line += buffer;
				break;
			}
			}
		}
		rows.push_back(line);
	}
	return rows;
}

std::vector<std::string> Rows(const Graph &graph, const std::string &algorithm,
                             std::optional<std::vector<int32_t>> first = std::nullopt,
                             std::optional<std::vector<int32_t>> second = std::nullopt) {
	AlgorithmRequest request;
	request.algorithm = algorithm;
	request.first = std::move(first);
	request.second = std::move(second);
	return Text(graph, RunAlgorithm(graph, request));
}

using Lines = std::vector<std::string>;

// a -> b -> c -> a, c -> d, d -> d (self loop), e alone; b -> c twice (parallel).
Graph Directed() {
	return Make({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"b", "c"}, {"b", "c"}, {"c", "a"}, {"c", "d"}, {"d", "d"}},
	            true);
}

Graph Undirected() {
	return Make({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"b", "c"}, {"b", "c"}, {"c", "a"}, {"c", "d"}, {"d", "d"}},
	            false);
}

} // namespace

TEST(GraphAlgorithms, CountsAndDegreesFollowTheDocumentedConventions) {
	Graph d = Directed();
	EXPECT_EQ(Rows(d, "num_nodes"), Lines({"5"}));
	EXPECT_EQ(Rows(d, "num_edges"), Lines({"6"}));
	// Directed degree = in + out; the self loop counts once in each, parallel edges each.
	EXPECT_EQ(Rows(d, "degree"), Lines({"a 2", "b 3", "c 4", "d 3", "e 0"}));
	EXPECT_EQ(Rows(d, "indegree"), Lines({"a 1", "b 1", "c 2", "d 2", "e 0"}));
	EXPECT_EQ(Rows(d, "outdegree"), Lines({"a 1", "b 2", "c 2", "d 1", "e 0"}));
	EXPECT_EQ(Rows(d, "degree_centrality"), Lines({"a 0.5", "b 0.75", "c 1", "d 0.75", "e 0"}));
	Graph u = Undirected();
	// Undirected: one per incident edge, the self loop once.
	EXPECT_EQ(Rows(u, "degree"), Lines({"a 2", "b 3", "c 4", "d 2", "e 0"}));
	EXPECT_EQ(Rows(u, "indegree"), Rows(u, "degree"));
	EXPECT_EQ(Rows(u, "degree", std::vector<int32_t> {2, 0}), Lines({"a 2", "c 4"}));
}

TEST(GraphAlgorithms, NeighboursAreDistinct) {
	Graph d = Directed();
	EXPECT_EQ(Rows(d, "outneighbor"), Lines({"a b", "b c", "c a", "c d", "d d"}));
	EXPECT_EQ(Rows(d, "inneighbor"), Lines({"a c", "b a", "c b", "d c", "d d"}));
	EXPECT_EQ(Rows(d, "neighbor"), Lines({"a b", "a c", "b a", "b c", "c a", "c b", "c d", "d c", "d d"}));
	EXPECT_EQ(Rows(Undirected(), "outneighbor"), Rows(d, "neighbor"));
	EXPECT_EQ(Rows(d, "common_neighbor", std::vector<int32_t> {0}), Lines({"a b c", "a c b", "a d c"}));
}

TEST(GraphAlgorithms, AggregatorFoldsParallelEdges) {
	std::vector<std::pair<std::string, std::string>> edges = {{"a", "b"}, {"a", "b"}, {"b", "a"}};
	std::map<Aggregator, Lines> expected = {{Aggregator::NONE, {"a 5", "b 2"}},
	                                         {Aggregator::SUM, {"a 5", "b 2"}},
	                                         {Aggregator::MAX, {"a 3", "b 2"}},
	                                         {Aggregator::MIN, {"a 2", "b 2"}},
	                                         {Aggregator::AVG, {"a 2.5", "b 2"}}};
	for (auto &entry : expected) {
		Graph g = Make({"a", "b"}, edges, true, {2.0, 3.0, 2.0}, entry.first);
		EXPECT_EQ(Rows(g, "weighted_outdegree"), entry.second);
	}
	// Undirected: (a, b) and (b, a) are parallel; unweighted folding keeps one edge of weight 1.
	EXPECT_EQ(Rows(Make({"a", "b"}, edges, false, {}, Aggregator::SUM), "num_edges"), Lines({"1"}));
	EXPECT_EQ(Rows(Make({"a", "b"}, edges, false, {2.0, 3.0, 2.0}, Aggregator::SUM), "weighted_degree"),
	          Lines({"a 7", "b 7"}));
}

TEST(GraphAlgorithms, ReachabilityAndDistances) {
	Graph d = Directed();
	EXPECT_EQ(Rows(d, "reachable", std::vector<int32_t> {3}), Lines({"d d"}));
	EXPECT_EQ(Rows(d, "reachable", std::vector<int32_t> {0}), Lines({"a a", "a b", "a c", "a d"}));
	// Only targets: walked backwards, same rows as the forward walk would give.
	EXPECT_EQ(Rows(d, "reachable", std::nullopt, std::vector<int32_t> {3}), Lines({"a d", "b d", "c d", "d d"}));
	EXPECT_EQ(Rows(d, "distance", std::vector<int32_t> {0}), Lines({"a a 0", "a b 1", "a c 2", "a d 3"}));
	Graph w = Make({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}, true, {1.0, 1.5, 5.0});
	EXPECT_EQ(Rows(w, "distance", std::vector<int32_t> {0}, std::vector<int32_t> {2}), Lines({"a c 2.5"}));
	Graph negative = Make({"a", "b"}, {{"a", "b"}}, true, {-1.0});
	EXPECT_THROW(Rows(negative, "distance", std::vector<int32_t> {0}), GraphError);
}

TEST(GraphAlgorithms, AllPairsAreRefusedOnLargeGraphsUnlessFull) {
	Graph d = Directed();
	AlgorithmRequest request;
	request.algorithm = "reachable";
	request.all_pairs_node_limit = 3;
	EXPECT_THROW(RunAlgorithm(d, request), GraphError);
	request.full = true;
	EXPECT_EQ(RunAlgorithm(d, request).RowCount(), 14u);  // a, b, c reach a..d; d reaches d; e reaches e
}

TEST(GraphAlgorithms, ComponentsConnectivityAndCycles) {
	Graph d = Directed();
	EXPECT_EQ(Rows(d, "weakly_connected_component"), Lines({"a 1", "b 1", "c 1", "d 1", "e 2"}));
	EXPECT_EQ(Rows(d, "is_connected"), Lines({"false"}));
	EXPECT_EQ(Rows(d, "is_acyclic"), Lines({"false"}));
	Graph chain = Make({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}, true);
	EXPECT_EQ(Rows(chain, "is_acyclic"), Lines({"true"}));
	EXPECT_EQ(Rows(chain, "is_connected"), Lines({"true"}));
	// The same edges undirected close a cycle; a path does not; parallel edges do.
	EXPECT_EQ(Rows(Make({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}, false), "is_acyclic"), Lines({"false"}));
	EXPECT_EQ(Rows(Make({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, false), "is_acyclic"), Lines({"true"}));
	EXPECT_EQ(Rows(Make({"a", "b"}, {{"a", "b"}, {"b", "a"}}, false), "is_acyclic"), Lines({"false"}));
	EXPECT_EQ(Rows(Make({}, {}, false), "is_connected"), Lines({"false"}));
}

TEST(GraphAlgorithms, DiameterBounds) {
	// Path a-b-c-d-e: diameter 4 (exact), and bounds around it when exact work is refused.
	Graph path = Make({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}}, false);
	EXPECT_EQ(Rows(path, "min_bound"), Lines({"4"}));
	EXPECT_EQ(Rows(path, "max_bound"), Lines({"4"}));
	AlgorithmRequest request;
	request.exact_diameter_work_limit = 0;
	request.algorithm = "min_bound";
	int64_t lower = RunAlgorithm(path, request).columns[0].ints[0];
	request.algorithm = "max_bound";
	int64_t upper = RunAlgorithm(path, request).columns[0].ints[0];
	EXPECT_LE(lower, 4);
	EXPECT_GE(upper, 4);
	EXPECT_EQ(lower, 4);  // the double sweep finds the ends of a path
	// Directed: only finite distances count.
	EXPECT_EQ(Rows(Directed(), "max_bound"), Lines({"3"}));
}

TEST(GraphAlgorithms, TrianglesAndClustering) {
	// Two triangles sharing the edge b-c: a-b-c and b-c-d; e hangs off d; a self loop on e.
	Graph g = Make({"a", "b", "c", "d", "e"},
	               {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"b", "d"}, {"c", "d"}, {"d", "e"}, {"e", "e"}}, true);
	EXPECT_EQ(Rows(g, "unique_triangle"), Lines({"a b c", "b c d"}));
	EXPECT_EQ(Rows(g, "triangle").size(), 12u);
	EXPECT_EQ(Rows(g, "num_triangles"), Lines({"2"}));
	EXPECT_EQ(Rows(g, "triangle_count"), Lines({"a 1", "b 2", "c 2", "d 1", "e 0"}));
	// d has neighbours b, c, e: one link (b-c) among three pairs.
	EXPECT_EQ(Rows(g, "local_clustering_coefficient"), Lines({"a 1", "b 0.666667", "c 0.666667", "d 0.333333", "e 0"}));
	EXPECT_EQ(Rows(g, "average_clustering_coefficient"), Lines({"0.533333"}));
}

TEST(GraphAlgorithms, BadGraphsAreRefused) {
	EXPECT_THROW(Make({"a"}, {{"a", "zz"}}, true), GraphError);
	EXPECT_THROW(Make({"a", "a"}, {}, true), GraphError);
	std::vector<EdgeRow> rows = {{"a", "b", std::nullopt}};
	GraphSettings weighted;
	weighted.weighted = true;
	EXPECT_THROW(Graph({"a", "b"}, rows, weighted), GraphError);
	try {
		Make({"a"}, {{"a", "x"}, {"y", "a"}}, true);
		FAIL();
	} catch (const GraphError &error) {
		EXPECT_NE(std::string(error.what()).find("2 edge row(s)"), std::string::npos);
	}
	AlgorithmRequest request;
	request.algorithm = "nope";
	EXPECT_THROW(RunAlgorithm(Directed(), request), GraphError);
	EXPECT_THROW(ReadAggregator("median"), GraphError);
}

TEST(GraphAlgorithms, NeighbourhoodSimilarities) {
	Graph g = Make({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "c"}, {"c", "d"}, {"d", "d"}}, false);
	std::vector<int32_t> a = {0};
	EXPECT_EQ(Rows(g, "jaccard_similarity", a), Lines({"a b 0.333333", "a c 0.25", "a d 0.5"}));
	EXPECT_EQ(Rows(g, "cosine_similarity", a), Lines({"a b 0.5", "a c 0.408248", "a d 0.707107"}));
	EXPECT_EQ(Rows(g, "adamic_adar", a), Lines({"a b 0.910239", "a c 1.4427", "a d 0.910239"}));
	EXPECT_EQ(Rows(g, "preferential_attachment", a), Lines({"a b 4", "a c 6", "a d 2"}));
	EXPECT_EQ(Rows(g, "jaccard_similarity", a, std::vector<int32_t> {3}), Lines({"a d 0.5"}));
}

TEST(GraphAlgorithms, IterativeCentralities) {
	// a -> b: b is dangling and hands its score to everyone; solved by hand: 0.5 / 1.425 and the rest.
	Graph pair = Make({"a", "b"}, {{"a", "b"}}, true);
	EXPECT_EQ(Rows(pair, "pagerank"), Lines({"a 0.350877", "b 0.649123"}));
	Graph cycle = Make({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}, true);
	EXPECT_EQ(Rows(cycle, "pagerank"), Lines({"a 0.333333", "b 0.333333", "c 0.333333"}));
	// Path a - b - c: the principal eigenvector is (1/2, 1/sqrt(2), 1/2).
	Graph path = Make({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, false);
	EXPECT_EQ(Rows(path, "eigenvector_centrality"), Lines({"a 0.5", "b 0.707107", "c 0.5"}));
	AlgorithmRequest request;
	request.algorithm = "pagerank";
	request.params["max_iter"] = 1;
	EXPECT_THROW(RunAlgorithm(pair, request), GraphError);  // one step does not settle it
	request.params["max_iter"] = 200;
	request.params["damping_factor"] = 1.0;
	EXPECT_THROW(RunAlgorithm(cycle, request), GraphError);
}

TEST(GraphAlgorithms, BetweennessCentrality) {
	// Path a - b - c - d: b and c lie on 2 of the 3 pairs' paths each way; normalised by (n-1)(n-2) = 6.
	Graph path = Make({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"c", "d"}}, false);
	EXPECT_EQ(Rows(path, "betweenness_centrality"), Lines({"a 0", "b 0.666667", "c 0.666667", "d 0"}));
	// Directed a -> b -> c and a -> d -> c: b and d each carry half of the one pair (a, c).
	Graph diamond = Make({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"a", "d"}, {"d", "c"}}, true);
	EXPECT_EQ(Rows(diamond, "betweenness_centrality"), Lines({"a 0", "b 0.0833333", "c 0", "d 0.0833333"}));
	// Weighted: the cheaper way round takes the whole pair.
	Graph weighted = Make({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"a", "d"}, {"d", "c"}}, true,
	                      {1.0, 1.0, 1.0, 5.0});
	EXPECT_EQ(Rows(weighted, "betweenness_centrality"), Lines({"a 0", "b 0.166667", "c 0", "d 0"}));
	AlgorithmRequest request;
	request.algorithm = "betweenness_centrality";
	// Pivots a and c, scaled by 4 / 2: from a, b carries two paths and c one; from c, b carries one.
	request.params["num_pivots"] = 2;
	EXPECT_EQ(Text(path, RunAlgorithm(path, request)), Lines({"a 0", "b 1", "c 0.333333", "d 0"}));
}

// Two triangles joined by one edge, and a node of its own: every detection finds the two triangles and leaves
// the lone node alone, numbering communities by their first node.
TEST(GraphAlgorithms, CommunitiesOfTwoTriangles) {
	for (bool directed : {false, true}) {
		Graph g = Make({"a", "b", "c", "d", "e", "f", "z"},
		               {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}, {"d", "e"}, {"e", "f"}, {"f", "d"}}, directed);
		for (const char *algorithm : {"label_propagation", "louvain", "leiden", "infomap"}) {
			AlgorithmRequest request;
			request.algorithm = algorithm;
			EXPECT_EQ(Text(g, RunAlgorithm(g, request)),
			          Lines({"a 1", "b 1", "c 1", "d 2", "e 2", "f 2", "z 3"}))
			    << algorithm << (directed ? " directed" : " undirected");
		}
	}
	Graph g = Make({"a", "b"}, {{"a", "b"}}, false, {-1.0});
	AlgorithmRequest request;
	request.algorithm = "louvain";
	EXPECT_THROW(RunAlgorithm(g, request), GraphError);
	request.algorithm = "leiden";
	request.params["resolution"] = 0.0;
	EXPECT_THROW(RunAlgorithm(Make({"a"}, {}, false), request), GraphError);
	request.algorithm = "infomap";
	request.params = {{"teleportation_rate", 1.0}};
	EXPECT_THROW(RunAlgorithm(Make({"a"}, {}, false), request), GraphError);
	request.algorithm = "label_propagation";
	request.params = {{"max_sweeps", 0.5}};
	EXPECT_THROW(RunAlgorithm(Make({"a"}, {}, false), request), GraphError);
}

TEST(GraphAlgorithms, IntegerKeysAreFoundByValueOrByTheirDecimalText) {
	// A narrow range of keys (array index) and a wide one (hash map) answer alike.
	for (std::vector<int64_t> keys : {std::vector<int64_t> {5, -3, 7}, std::vector<int64_t> {5, -3, INT64_MAX}}) {
		Graph g(keys, GraphSettings {});
		EXPECT_TRUE(g.IntegerKeys());
		EXPECT_EQ(g.NodeCount(), 3);
		EXPECT_EQ(g.FindInteger(-3), 1);
		EXPECT_EQ(g.FindInteger(keys[2]), 2);
		EXPECT_EQ(g.FindInteger(6), -1);
		EXPECT_EQ(g.Find("-3"), 1);
		EXPECT_EQ(g.Find("05"), -1);
		EXPECT_EQ(g.Find("+5"), -1);
		EXPECT_EQ(g.Find("5x"), -1);
		EXPECT_EQ(g.KeyText(1), "-3");
		g.AddEdgeBetween(g.FindInteger(5), g.FindInteger(-3), std::nullopt);
		g.Finish();
		EXPECT_EQ(g.EdgeCount(), 1);
		EXPECT_EQ(g.IntegerKey(g.Out().targets[g.Out().Begin(0)]), -3);
	}
	EXPECT_THROW(Graph(std::vector<int64_t> {1, 2, 1}, GraphSettings {}), GraphError);
	EXPECT_THROW(Graph(std::vector<int64_t> {1, INT64_MIN, 1}, GraphSettings {}), GraphError);
	Graph dangling(std::vector<int64_t> {1}, GraphSettings {});
	dangling.AddEdgeBetween(0, -1, std::nullopt, "9");
	try {
		dangling.Finish();
		FAIL();
	} catch (const GraphError &error) {
		EXPECT_NE(std::string(error.what()).find("\"9\""), std::string::npos);
	}
}

namespace {

// The adjacency of a graph as (list, node, target, weight) entries, and its edge multiset.
std::vector<std::tuple<int, int32_t, int32_t, double>> Adjacency(const Graph &graph) {
	std::vector<std::tuple<int, int32_t, int32_t, double>> entries;
	for (int list = 0; list < 2; list++) {
		const Csr &csr = list == 0 ? graph.Out() : graph.In();
		for (int32_t node = 0; node < graph.NodeCount(); node++) {
			for (int64_t at = csr.Begin(node); at < csr.End(node); at++) {
				entries.emplace_back(list, node, csr.targets[at], csr.weights[at]);
			}
		}
	}
	return entries;
}

std::multiset<std::tuple<int32_t, int32_t, double>> EdgeSet(const Graph &graph) {
	std::multiset<std::tuple<int32_t, int32_t, double>> edges;
	for (size_t edge = 0; edge < graph.EdgeSources().size(); edge++) {
		edges.emplace(graph.EdgeSources()[edge], graph.EdgeTargets()[edge], graph.EdgeWeights()[edge]);
	}
	return edges;
}

} // namespace

// A changed graph has the adjacency and edges of the same graph built from the changed edge list.
TEST(GraphAlgorithms, ChangedGraphEqualsTheGraphBuiltFromItsEdges) {
	std::vector<std::string> nodes = {"a", "b", "c", "d", "e"};
	std::vector<std::pair<std::string, std::string>> edges = {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"a", "b"},
	                                                          {"d", "d"}, {"e", "a"}};
	std::vector<double> weights = {1.0, 2.0, 0.5, 3.0, 1.5, 2.0};
	for (bool directed : {true, false}) {
		for (bool weighted : {false, true}) {
			Graph before = Make(nodes, edges, directed, weighted ? weights : std::vector<double> {});
			// Take out one of the parallel a-b edges and the loop, put in c-e twice and a loop on b.
			auto after_edges = edges;
			auto after_weights = weights;
			after_edges.erase(after_edges.begin() + 4);
			after_weights.erase(after_weights.begin() + 4);
			after_edges.erase(after_edges.begin() + 3);
			after_weights.erase(after_weights.begin() + 3);
			for (auto added : {std::make_pair("c", "e"), std::make_pair("c", "e"), std::make_pair("b", "b")}) {
				after_edges.push_back(added);
				after_weights.push_back(4.0);
			}
			Graph expected = Make(nodes, after_edges, directed, weighted ? after_weights : std::vector<double> {});
			double w = weighted ? 3.0 : 1.0;
			double loop = weighted ? 1.5 : 1.0;
			double added = weighted ? 4.0 : 1.0;
			std::vector<Graph::EdgeChange> changes = {{0, 1, w, -1}, {3, 3, loop, -1}, {2, 4, added, 2}, {1, 1, added, 1}};
			if (!directed) {
				changes[2] = {4, 2, added, 2};  // either end first
			}
			auto changed = before.Changed(changes);
			ASSERT_TRUE(changed) << directed << weighted;
			EXPECT_EQ(Adjacency(*changed), Adjacency(expected)) << directed << weighted;
			EXPECT_EQ(EdgeSet(*changed), EdgeSet(expected)) << directed << weighted;
			EXPECT_EQ(Text(*changed, RunAlgorithm(*changed, AlgorithmRequest {"triangle_count"})),
			          Text(expected, RunAlgorithm(expected, AlgorithmRequest {"triangle_count"})));
			// Taking out an edge the graph does not hold is refused.
			EXPECT_FALSE(before.Changed({{1, 3, 1.0, -1}}));
			EXPECT_FALSE(before.Changed({{0, 1, w, -3}}));
			// The same change where the graph lies; a refused one leaves the graph as it was.
			auto held = Adjacency(before);
			EXPECT_FALSE(before.Change({{2, 4, added, 1}, {1, 3, 1.0, -1}}));
			EXPECT_FALSE(before.Change({{0, 1, w, -3}}));
			EXPECT_EQ(Adjacency(before), held);
			EXPECT_EQ(before.EdgeCount(), static_cast<int64_t>(edges.size()));
			ASSERT_TRUE(before.Change(changes)) << directed << weighted;
			EXPECT_EQ(Adjacency(before), Adjacency(expected)) << directed << weighted;
			EXPECT_EQ(EdgeSet(before), EdgeSet(expected)) << directed << weighted;
			EXPECT_EQ(Text(before, RunAlgorithm(before, AlgorithmRequest {"triangle_count"})),
			          Text(expected, RunAlgorithm(expected, AlgorithmRequest {"triangle_count"})));
		}
	}
	// A graph that folds parallel edges does not follow changes.
	EXPECT_FALSE(Make(nodes, edges, true, {}, Aggregator::SUM).Changed({{0, 1, 1.0, 1}}));
	EXPECT_FALSE(Make(nodes, edges, true, {}, Aggregator::SUM).Change({{0, 1, 1.0, 1}}));
}

// A long run of random changes made in place, each checked against the graph built afresh from the edges
// it then holds: lists, edges, the views built from them (triangles, components, degrees), and the kept
// answers followed from the changes.
TEST(GraphAlgorithms, GraphChangedInPlaceStepByStepEqualsTheGraphBuiltFromItsEdges) {
	std::vector<std::string> nodes;
	for (int node = 0; node < 40; node++) {
		nodes.push_back("n" + std::to_string(node));
	}
	uint64_t state = 12345;
	auto next = [&](uint64_t bound) {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<int32_t>((state >> 33) % bound);
	};
	// Steps whose removals split a component, and steps with removals that split none: both happen.
	int split_steps = 0, joined_removals = 0;
	// A sparse start (many components to join) and a dense one.
	for (int initial : {25, 120})
	for (bool directed : {true, false}) {
		for (bool weighted : {false, true}) {
			std::vector<std::pair<std::string, std::string>> edges;
			std::vector<double> weights;
			for (int edge = 0; edge < initial; edge++) {
				edges.emplace_back(nodes[next(40)], nodes[next(40)]);
				weights.push_back(1.0 + next(3));
			}
			Graph graph = Make(nodes, edges, directed, weighted ? weights : std::vector<double> {});
			// Answers kept across the changes, each followed after every step (a page rank never is: every
			// row may change).
			std::vector<std::string> followed = {"degree",           "degree_centrality",  "indegree",
			                                     "outdegree",        "weighted_degree",    "weighted_indegree",
			                                     "weighted_outdegree", "weakly_connected_component", "pagerank"};
			std::map<std::string, Result> answers;
			for (auto &algorithm : followed) {
				answers[algorithm] = RunAlgorithm(graph, AlgorithmRequest {algorithm});
			}
			for (int step = 0; step < 60; step++) {
				std::vector<Graph::EdgeChange> changes;
				// Up to three edges out (some twice over, when parallel copies exist) and up to three in.
				for (int out = next(4); out > 0 && !edges.empty(); out--) {
					size_t at = static_cast<size_t>(next(edges.size()));
					changes.push_back({graph.Find(edges[at].first), graph.Find(edges[at].second),
					                   weighted ? weights[at] : 1.0, -1});
					edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(at));
					weights.erase(weights.begin() + static_cast<std::ptrdiff_t>(at));
				}
				for (int in = next(4); in > 0; in--) {
					int32_t src = next(40), dst = next(40);
					double weight = 1.0 + next(3);
					changes.push_back({src, dst, weighted ? weight : 1.0, 1});
					edges.emplace_back(nodes[src], nodes[dst]);
					weights.push_back(weight);
				}
				ASSERT_TRUE(graph.Change(changes)) << directed << weighted << step;
				Graph expected = Make(nodes, edges, directed, weighted ? weights : std::vector<double> {});
				ASSERT_EQ(Adjacency(graph), Adjacency(expected)) << directed << weighted << step;
				ASSERT_EQ(EdgeSet(graph), EdgeSet(expected)) << directed << weighted << step;
				for (const char *algorithm : {"triangle_count", "weakly_connected_component", "degree", "neighbor"}) {
					ASSERT_EQ(Text(graph, RunAlgorithm(graph, AlgorithmRequest {algorithm})),
					          Text(expected, RunAlgorithm(expected, AlgorithmRequest {algorithm})))
					    << algorithm << directed << weighted << step;
				}
				// Whether an edge taken out has its ends in two components of the graph built afresh.
				Result fresh = RunAlgorithm(expected, AlgorithmRequest {"weakly_connected_component"});
				bool splits = std::any_of(changes.begin(), changes.end(), [&](auto &change) {
					return change.count < 0 && fresh.columns[1].ints[static_cast<size_t>(change.src)] !=
					                               fresh.columns[1].ints[static_cast<size_t>(change.dst)];
				});
				bool removes = std::any_of(changes.begin(), changes.end(), [](auto &change) { return change.count < 0; });
				split_steps += splits;
				joined_removals += removes && !splits;
				for (auto &algorithm : followed) {
					Result &answer = answers[algorithm];
					Result before = answer;
					std::vector<int32_t> changed;
					bool follows = FollowAnswer(graph, algorithm, changes, answer, &changed);
					if (follows) {
						// Every row outside the changed ones is as it was; the changed ones are each named once.
						ASSERT_TRUE(std::is_sorted(changed.begin(), changed.end())) << algorithm << step;
						ASSERT_EQ(std::adjacent_find(changed.begin(), changed.end()), changed.end()) << algorithm << step;
						for (size_t row = 0; row < answer.RowCount(); row++) {
							if (std::binary_search(changed.begin(), changed.end(), static_cast<int32_t>(row))) {
								continue;
							}
							for (size_t column = 0; column < answer.columns.size(); column++) {
								const auto &now = answer.columns[column], &then = before.columns[column];
								ASSERT_EQ(now.kind == ColumnKind::FLOAT ? now.reals[row] : now.ints[row],
								          then.kind == ColumnKind::FLOAT ? then.reals[row] : then.ints[row])
								    << algorithm << step << " row " << row;
							}
						}
					}
					// Only components that an edge taken out split are not followed, and the page rank.
					EXPECT_EQ(follows, algorithm != "pagerank" && (algorithm != "weakly_connected_component" || !splits))
					    << algorithm << step;
					if (!follows) {
						answer = RunAlgorithm(graph, AlgorithmRequest {algorithm});
					}
					ASSERT_EQ(Text(graph, answer), Text(expected, RunAlgorithm(expected, AlgorithmRequest {algorithm})))
					    << algorithm << directed << weighted << step;
				}
			}
		}
	}
	EXPECT_GT(split_steps, 0);
	EXPECT_GT(joined_removals, 0);
}

TEST(GraphAlgorithms, EveryCatalogueEntryRunsAndAnswersItsOwnColumns) {
	// RunAlgorithm computes each algorithm through its catalogue entry: every entry answers, on a graph where
	// each has rows, the columns the entry names, in its order and of its kinds.
	for (bool directed : {true, false}) {
		Graph graph = directed ? Directed() : Undirected();
		for (auto &info : Algorithms()) {
			SCOPED_TRACE(std::string(info.name) + (directed ? " directed" : " undirected"));
			ASSERT_NE(info.run, nullptr);
			AlgorithmRequest request;
			request.algorithm = info.name;
			Result result = RunAlgorithm(graph, request);
			ASSERT_EQ(result.columns.size(), info.columns.size());
			for (size_t c = 0; c < info.columns.size(); c++) {
				EXPECT_EQ(result.columns[c].name, info.columns[c].first);
				EXPECT_EQ(result.columns[c].kind, info.columns[c].second);
			}
			EXPECT_GT(result.RowCount(), 0u);
		}
	}
	AlgorithmRequest unknown;
	unknown.algorithm = "no_such_algorithm";
	EXPECT_THROW(RunAlgorithm(Directed(), unknown), GraphError);
}
