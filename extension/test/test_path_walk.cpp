// Path walking: bounded walks and regular path queries against brute force.
#include "path_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

using namespace sovra;

namespace {

// One directed edge of a fixture. Brute tells edges apart by their position in the vector, so two
// edges with the same ends and label would still count as two.
struct E {
	const char *src;
	const char *dst;
	const char *label;
};

PathGraph MakeGraph(const std::vector<E> &edges) {
	PathGraph graph;
	for (auto &e : edges) {
		graph.AddEdge(e.src, e.dst, std::string(e.label));
	}
	return graph;
}

// Writes a path as nodes and labels in turn, in the same form as BruteText so that the two can be
// compared as strings: nodes a, b, d with labels f, g give "a-f-b-g-d". The bound check on labels
// is needed because a path has one node more than it has labels.
std::string Text(const PathGraph &g, const RpqPath &p) {
	std::string out;
	for (size_t i = 0; i < p.nodes.size(); i++) {
		out += g.NodeName(p.nodes[i]);
		if (i < p.labels.size()) {
			out += "-" + g.LabelName(p.labels[i]) + "-";
		}
	}
	return out;
}

// Every path of at most `max_len` edges from `src` whose labels, joined by spaces,
// match `label_regex`, keeping those the restrictor allows.
std::vector<std::vector<std::pair<std::string, std::string>>>
Brute(const std::vector<E> &edges, const std::string &src, const std::string &label_regex, Restrictor r, size_t max_len) {
	// Depth-first search over one shared path. Each prefix is tested before it is extended, so a
	// regex that accepts the empty string also yields the path of no edges, which holds just the
	// ("", src) entry.
	std::regex re(label_regex);
	std::vector<std::vector<std::pair<std::string, std::string>>> out;  // (label, node) hops; first = ("", src)
	std::vector<std::pair<std::string, std::string>> path {{"", src}};
	std::vector<size_t> used_edges;
	std::function<void()> go = [&]() {
		std::string labels;
		// Starts at 1 to skip the source's empty label: the hops f, g give "f g", with no leading
		// space.
		for (size_t i = 1; i < path.size(); i++) {
			labels += (i > 1 ? " " : "") + path[i].first;
		}
		if (std::regex_match(labels, re)) {
			out.push_back(path);
		}
		if (path.size() - 1 >= max_len) {
			return;
		}
		// A simple path may close on its source but not go on from there. The size check lets the
		// source itself be extended at the start.
		if (r == Restrictor::SIMPLE && path.size() > 1 && path.back().second == src) {
			return;
		}
		for (size_t i = 0; i < edges.size(); i++) {
			if (path.back().second != edges[i].src) {
				continue;
			}
			bool seen_node = false;
			for (auto &hop : path) {
				seen_node = seen_node || hop.second == edges[i].dst;
			}
			// Compared by edge index, not by end nodes, since a trail may revisit a node but not
			// an edge.
			bool seen_edge = std::find(used_edges.begin(), used_edges.end(), i) != used_edges.end();
			if (r == Restrictor::TRAIL && seen_edge) {
				continue;
			}
			if (r == Restrictor::ACYCLIC && seen_node) {
				continue;
			}
			// The source is the one node that may be seen again, so a-f-b-f-c-f-a is kept under
			// SIMPLE and dropped under ACYCLIC.
			if (r == Restrictor::SIMPLE && seen_node && edges[i].dst != src) {
				continue;
			}
			path.emplace_back(edges[i].label, edges[i].dst);
			used_edges.push_back(i);
			go();
			// Both stacks are undone together; otherwise the next edge tried would start from the
			// wrong node or find edges marked as used that are not on the path.
			path.pop_back();
			used_edges.pop_back();
		}
	};
	go();
	return out;
}

std::string BruteText(const std::vector<std::pair<std::string, std::string>> &p) {
	std::string out = p[0].second;
	for (size_t i = 1; i < p.size(); i++) {
		out += "-" + p[i].first + "-" + p[i].second;
	}
	return out;
}

// Graph with a cycle, parallel routes and two labels.
const std::vector<E> kGraph = {
    {"a", "b", "f"}, {"b", "c", "f"}, {"c", "a", "f"}, {"a", "c", "g"}, {"b", "d", "g"},
    {"c", "d", "f"}, {"d", "b", "f"}, {"a", "d", "f"},
};

struct Case {
	const char *pattern;
	const char *label_regex;  // same language over "f"/"g" joined by spaces
};

// Each regex must accept exactly the label sequences its pattern does, or the comparison fails for
// the wrong reason. The starred and optional cases also accept the empty string, so there the
// source is a destination of its own.
const Case kCases[] = {
    {"(`f`)+", "f( f)*"},
    {"(`f`) . ((`g`)|(`f`))", "f (g|f)"},
    {"(`f`)*", "(f( f)*)?"},
    {"(`f`){2,3}", "f f( f)?"},
    {"((`f`)|(`g`)){1,}", "(f|g)( (f|g))*"},
    {"(`g`)?", "(g)?"},
};

} // namespace

TEST(PathWalk, BoundedWalksOverAChain) {
	PathGraph g;
	g.AddEdge("A", "B", std::nullopt);
	g.AddEdge("B", "C", std::nullopt);
	auto walks = EnumerateWalks(g, 1, 2, WalkLimits());
	std::set<std::string> texts;
	size_t rows = 0;
	for (auto &w : walks) {
		std::string t;
		for (auto n : w.nodes) {
			t += g.NodeName(n);
		}
		texts.insert(t);
		rows += w.nodes.size();
	}
	EXPECT_EQ(texts, (std::set<std::string> {"AB", "BC", "ABC"}));
	// Node positions summed over the walks: 2 for AB, 2 for BC and 3 for ABC.
	EXPECT_EQ(rows, 7u);
	// With both bounds zero, each of the three nodes gives one walk of no edges.
	EXPECT_EQ(EnumerateWalks(g, 0, 0, WalkLimits()).size(), 3u);
}

TEST(PathWalk, BoundsAndLimitsRaise) {
	PathGraph g;
	g.AddEdge("A", "A", std::nullopt);
	EXPECT_THROW(EnumerateWalks(g, -1, 2, WalkLimits()), PathWalkError);
	EXPECT_THROW(EnumerateWalks(g, 3, 2, WalkLimits()), PathWalkError);
	WalkLimits small;
	// On a self-loop there is one walk per length, so lengths 1 to 50 would give 50 walks, past
	// the limit of 10.
	small.max_paths = 10;
	EXPECT_THROW(EnumerateWalks(g, 1, 50, small), PathWalkError);
	auto pattern = ParsePathRegex("(`f`)+");
	PathGraph cyc = MakeGraph(kGraph);
	// The f edges form a cycle, so WALK has endless matches and only the path limit stops a
	// request for a million of them.
	EXPECT_THROW(RunRpq(cyc, pattern, Selector::ANY_K, 1000000, Restrictor::WALK, {"a"}, small), PathWalkError);
	EXPECT_THROW(RunRpq(cyc, pattern, Selector::SHORTEST_K, 0, Restrictor::WALK, {"a"}, WalkLimits()), PathWalkError);
}

TEST(PathWalk, PatternTextErrors) {
	for (const char *bad : {"", "   ", "()", "(`a`", "`a", "(`a`){3,1}", "(`a`){x,}", "`a` `b`", "(`a`){2"}) {
		EXPECT_THROW(ParsePathRegex(bad), PathWalkError) << bad;
	}
	EXPECT_NO_THROW(ParsePathRegex(" (`follows`) . ((`works`)|(`knows`)) . ((`follows`)+) "));
	EXPECT_NO_THROW(ParsePathRegex("(`a`){0,0}"));
	EXPECT_THROW(ReadSelector("SHORTEST"), PathWalkError);
	EXPECT_THROW(ReadRestrictor("walk"), PathWalkError);
}

// Each selector and restrictor against a brute-force enumeration of paths.
TEST(PathWalk, SelectorsAndRestrictorsMatchBruteForce) {
	const size_t kMaxLen = 9;  // longer than every restricted path; WALK answers stay below it
	for (auto &c : kCases) {
		for (Restrictor r : {Restrictor::WALK, Restrictor::TRAIL, Restrictor::ACYCLIC, Restrictor::SIMPLE}) {
			for (const char *src : {"a", "b", "d"}) {
				auto brute = Brute(kGraph, src, c.label_regex, r, kMaxLen);
				std::map<std::string, std::vector<std::vector<std::pair<std::string, std::string>>>> by_dst;
				for (auto &p : brute) {
					by_dst[p.back().second].push_back(p);
				}
				// Shortest first, as the checks below rely on: all[0] gives the shortest length,
				// and the first k entries give the k smallest lengths.
				for (auto &entry : by_dst) {
					std::stable_sort(entry.second.begin(), entry.second.end(),
					                 [](auto &x, auto &y) { return x.size() < y.size(); });
				}
				for (Selector s : {Selector::ANY_SHORTEST, Selector::ALL_SHORTEST, Selector::REACHABLE,
				                   Selector::SHORTEST_K, Selector::SHORTEST_K_GROUPS, Selector::ANY_K, Selector::ANY}) {
					int64_t k = 2;
					// A new graph for each run, so that nothing one run leaves in it can reach the
					// next.
					PathGraph g = MakeGraph(kGraph);
					auto got = RunRpq(g, ParsePathRegex(c.pattern), s, k, r, {src}, WalkLimits());
					std::map<std::string, std::vector<RpqPath>> got_by_dst;
					for (auto &p : got) {
						EXPECT_EQ(g.NodeName(p.src), src);
						got_by_dst[g.NodeName(p.dst)].push_back(p);
					}
					std::string where = std::string(c.pattern) + " from " + src + " restrictor " +
					                    std::to_string(int(r)) + " selector " + std::to_string(int(s));
					std::set<std::string> dsts, got_dsts;
					for (auto &e : by_dst) {
						dsts.insert(e.first);
					}
					for (auto &e : got_by_dst) {
						got_dsts.insert(e.first);
					}
					// Has to stop the test on a mismatch: the loop below looks up each expected
					// destination and would otherwise compare against an empty list.
					ASSERT_EQ(dsts, got_dsts) << where;
					for (auto &entry : by_dst) {
						auto &all = entry.second;
						auto &mine = got_by_dst[entry.first];
						std::set<std::string> all_texts;
						for (auto &p : all) {
							all_texts.insert(BruteText(p));
						}
						std::set<std::string> mine_texts;
						for (auto &p : mine) {
							EXPECT_TRUE(all_texts.count(Text(g, p))) << where << " " << Text(g, p);
							mine_texts.insert(Text(g, p));
						}
						// A path returned twice collapses in the set, which makes the set smaller
						// than the list.
						EXPECT_EQ(mine_texts.size(), mine.size()) << where << " duplicate paths";
						size_t shortest = all[0].size() - 1;
						// The distinct edge counts in rising order. Comparing with the last entry
						// alone is enough because the paths are sorted; lengths 1, 2, 2, 4 give 1,
						// 2, 4.
						std::vector<size_t> lengths;
						for (auto &p : all) {
							if (lengths.empty() || lengths.back() != p.size() - 1) {
								lengths.push_back(p.size() - 1);
							}
						}
						auto count_len = [&](size_t upto) {
							size_t n = 0;
							for (auto &p : all) {
								n += p.size() - 1 <= upto;
							}
							return n;
						};
						switch (s) {
						case Selector::ANY_SHORTEST:
						case Selector::REACHABLE:
						// ANY is held to a shortest path as well, not just to some matching one.
						case Selector::ANY:
							ASSERT_EQ(mine.size(), 1u) << where;
							EXPECT_EQ(mine[0].labels.size(), shortest) << where;
							break;
						case Selector::ALL_SHORTEST:
							EXPECT_EQ(mine.size(), count_len(shortest)) << where;
							for (auto &p : mine) {
								EXPECT_EQ(p.labels.size(), shortest) << where;
							}
							break;
						case Selector::SHORTEST_K:
						case Selector::ANY_K: {
							// Restricted answers are complete here; WALK answers are the k shortest.
							size_t expect = std::min<size_t>(k, all.size());
							EXPECT_EQ(mine.size(), expect) << where;
							for (size_t i = 0; i < mine.size(); i++) {
								// Compares lengths rather than paths, since ties may be broken
								// either way, and position by position, so the answers must also
								// come shortest first.
								EXPECT_EQ(mine[i].labels.size(), all[i].size() - 1) << where;
							}
							break;
						}
						case Selector::SHORTEST_K_GROUPS: {
							// Here k counts distinct lengths, not paths: with lengths 1, 2, 4 and
							// k = 2, every path of at most 2 edges is expected.
							size_t groups = std::min<size_t>(k, lengths.size());
							EXPECT_EQ(mine.size(), count_len(lengths[groups - 1])) << where;
							int64_t rank = 0;
							for (auto &p : mine) {
								size_t g_index = std::find(lengths.begin(), lengths.end(), p.labels.size()) - lengths.begin();
								EXPECT_EQ(p.group, int64_t(g_index + 1)) << where;
								// Ranks run on from 1 across all groups of a destination and don't
								// restart with each group.
								EXPECT_EQ(p.rank, ++rank) << where;
							}
							break;
						}
						}
					}
				}
			}
		}
	}
}

TEST(PathWalk, SourcesOutsideTheGraphAndEmptyMatches) {
	PathGraph g = MakeGraph(kGraph);
	// The star accepts the path of no edges, so a source that is on no edge still reaches itself,
	// and naming it twice gives one answer. The k of 0 is accepted here, while SHORTEST_K refuses
	// it.
	auto got = RunRpq(g, ParsePathRegex("(`f`)*"), Selector::ANY_SHORTEST, 0, Restrictor::WALK, {"zz", "zz"},
	                  WalkLimits());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(g.NodeName(got[0].dst), "zz");
	EXPECT_TRUE(got[0].labels.empty());
	PathGraph g2 = MakeGraph(kGraph);
	// A label that no edge carries gives an empty answer, not an error.
	EXPECT_TRUE(RunRpq(g2, ParsePathRegex("`nope`"), Selector::ANY, 0, Restrictor::WALK, {"a"}, WalkLimits()).empty());
}
