// A kept graph following the writes the package announced: the plan the journal gives (and when it gives
// none, so that the graph is read afresh), the change from the edge tables' rows held, the graph changed in
// place or as a copy with its kept answers, and the texts a call and an announcement are read from.
#include "graph_follow.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace sovra::graph;
using sovra::DataVersion;

namespace {

// The text the planner is given for the graph's nodes. Its table, "node", is the one whose move
// the plan reports as nodes_moved.
const char *const NODES = "SELECT \"id\" FROM \"node\" ORDER BY \"id\"";
// The order of the FROM list matters: "edge" is table 0 of the join, the source link 1 and the
// destination link 2, and the tests below use those numbers. Both links meet the edge by its id,
// which lets rows be held by that key. The third column is a NULL cast, so these edges carry no
// weight.
const char *const EDGES = "SELECT \"s\".\"target_id\", \"d\".\"target_id\", CAST(NULL AS DOUBLE) FROM \"edge\" AS "
                          "\"e\", \"rel_edge_src_node\" AS \"s\", \"rel_edge_dst_node\" AS \"d\" WHERE "
                          "\"s\".\"source_id\" = \"e\".\"id\" AND \"d\".\"source_id\" = \"e\".\"id\" AND "
                          "\"s\".\"target_id\" IS NOT NULL AND \"d\".\"target_id\" IS NOT NULL";
// Shared by Columns() and by the default of Announce(), so an announcement matches the table's
// present columns unless a case passes other names.
const char *const LINK_COLUMNS = "\"source_id\", \"target_id\"";

// The edge tables' columns as DuckDB gives them (the edge table's key alone, each link's key and end).
bool Columns(const std::string &table, std::string &columns, std::vector<std::string> &types) {
	if (table == "edge") {
		columns = "\"id\"";
		types = {"VARCHAR"};
		return true;
	}
	if (table == "rel_edge_src_node" || table == "rel_edge_dst_node") {
		columns = LINK_COLUMNS;
		types = {"VARCHAR", "VARCHAR"};
		return true;
	}
	// A table outside the join is answered with false, which tells the caller that its columns
	// cannot be read.
	return false;
}

// a -> b (edge e1), b -> c (edge e2), over the nodes a..d.
std::unique_ptr<Graph> Path() {
	GraphSettings settings;
	// The tests name nodes by their position in this list: a is 0, b is 1, c is 2 and d is 3. No
	// edge touches d, so its degree stays 0.
	auto graph = std::make_unique<Graph>(std::vector<std::string> {"a", "b", "c", "d"}, settings);
	graph->AddEdge("a", "b", std::nullopt);
	graph->AddEdge("b", "c", std::nullopt);
	// Called once both edges are in, and before the graph is handed out to be read.
	graph->Finish();
	return graph;
}

// The rows of Path()'s edge tables held by their key.
std::shared_ptr<EdgeRows> HeldRows(const Graph &graph) {
	auto join = ReadKeyedJoin(*ReadJoinQuery(EDGES));
	EXPECT_TRUE(join.has_value());
	auto held = std::make_shared<EdgeRows>(*join, graph.Settings());
	// Turns the text of an edge's end into the graph's own node. The lambda holds the graph by
	// reference, and is used only while the rows are added here.
	EdgeRows::FindNode find = [&](std::string_view text) { return graph.Find(text); };
	// In each row the first text is the edge's key and the rest are its cells. A row of "edge" is
	// a key alone, so it is added with no cells.
	const std::map<std::string, std::vector<std::vector<std::string>>> rows = {
	    {"edge", {{"e1"}, {"e2"}}},
	    {"rel_edge_src_node", {{"e1", "a"}, {"e2", "b"}}},
	    {"rel_edge_dst_node", {{"e1", "b"}, {"e2", "c"}}}};
	// Rows are looked up by table name but added under the table's number in the join, so the
	// numbering follows the query and not the order of the map.
	for (size_t table = 0; table < join->tables.size(); table++) {
		for (auto &row : rows.at(join->tables[table].table)) {
			std::vector<EdgeRows::Text> cells(row.begin() + 1, row.end());
			EXPECT_TRUE(held->Add(static_cast<int>(table), row[0], cells, find));
		}
	}
	return held;
}

// Announces a write of `rows` to `table` the way the package does: begun, then its rows.
void Announce(DataVersion &version, GraphJournal &journal, const std::string &table, const std::string &rows,
              const std::string &columns = LINK_COLUMNS) {
	// The number Begin gives is handed back to Announce below, which ties the announced rows to
	// the write that was begun.
	uint64_t begun = journal.Begin(version, table);
	auto entry = ReadAnnouncement("", "2", columns, rows);
	// A failed ASSERT leaves only this helper and the calling test goes on, so the rows are
	// printed to show which announcement was not read.
	ASSERT_TRUE(entry.has_value()) << rows;
	journal.Announce(version, table, std::move(*entry), begun);
}

// Adds up the counts per pair of ends, so neither the order of the changes nor one split in two
// matters to a comparison. Weights are left out, and a pair whose counts cancel stays in the map
// with 0.
std::map<std::pair<int32_t, int32_t>, int64_t> Counts(const std::vector<Graph::EdgeChange> &changes) {
	std::map<std::pair<int32_t, int32_t>, int64_t> out;
	for (auto &change : changes) {
		out[{change.src, change.dst}] += change.count;
	}
	return out;
}

TEST(PlanFollow, GivesTheAnnouncedRowsOfTheJoinsTablesOrNothingWhenTheGraphIsToBeReadAfresh) {
	auto query = ReadJoinQuery(EDGES);
	ASSERT_TRUE(query.has_value());
	// An update is written as two signed rows: -1 takes the old row away and 1 puts the new one
	// in. Here edge e1 stops ending at b and ends at c.
	const std::string update = "(-1, 'e1', 'b'), (1, 'e1', 'c')";
	std::string many;
	// The plan is asked for a graph of 2 edges, an eighth of which is less than one row, so 1030
	// rows must be more than the fixed part of the allowance.
	for (int row = 0; row < 1030; row++) {
		many += std::string(many.empty() ? "" : ", ") + "(1, 'x" + std::to_string(row) + "', 'a')";
	}
	struct Case {
		const char *what;
		std::function<void(DataVersion &, GraphJournal &)> writes;
		bool plan;
		bool nodes_moved = false;
		// Cases that leave this out see the tables as Columns() gives them; one case puts in a
		// reader that fails.
		ColumnsOf columns = Columns;
	};
	const std::vector<Case> cases = {
	    {"an announced update of a link", [&](DataVersion &v, GraphJournal &j) {
		     Announce(v, j, "rel_edge_dst_node", update);
	     }, true},
	    {"and the node table moved", [&](DataVersion &v, GraphJournal &j) {
		     Announce(v, j, "rel_edge_dst_node", update);
		     // The node table may move with no rows announced: a plan is still given, with the
		     // move flagged. The same call on a link's table, further down, leaves no plan.
		     v.TablesMoved({"node"});
	     }, true, true},
	    {"every table moved", [&](DataVersion &v, GraphJournal &j) {
		     Announce(v, j, "rel_edge_dst_node", update);
		     v.Moved();
	     }, false},
	    {"a link written without an announcement", [&](DataVersion &v, GraphJournal &j) {
		     Announce(v, j, "rel_edge_dst_node", update);
		     // The table moves once more after its announced write, so the announced rows no
		     // longer account for what happened to it since the mark.
		     v.TablesMoved({"rel_edge_dst_node"});
	     }, false},
	    {"the link's columns changed since the write", [&](DataVersion &v, GraphJournal &j) {
		     // The second name differs from the one Columns() gives for this table, so the
		     // announced cells cannot be matched to its present columns.
		     Announce(v, j, "rel_edge_dst_node", update, "\"source_id\", \"target\"");
	     }, false},
	    {"a table whose columns cannot be read", [&](DataVersion &v, GraphJournal &j) {
		     Announce(v, j, "rel_edge_dst_node", update);
	     }, false, false, [](const std::string &, std::string &, std::vector<std::string> &) { return false; }},
	    {"more rows than an eighth of the edges and some", [&](DataVersion &v, GraphJournal &j) {
		     Announce(v, j, "rel_edge_dst_node", many);
	     }, false},
	};
	for (auto &c : cases) {
		DataVersion version;
		GraphJournal journal;
		// Taken before the case writes, since the plan covers what moved after the mark.
		uint64_t mark = version.Mark();
		c.writes(version, journal);
		auto plan = PlanFollow(version, journal, mark, *query, NODES, EDGES, false, 2, c.columns);
		ASSERT_EQ(plan.has_value(), c.plan) << c.what;
		// The cases that expect no plan end here, as the checks below read its fields.
		if (!plan) {
			continue;
		}
		EXPECT_EQ(plan->nodes_moved, c.nodes_moved) << c.what;
		EXPECT_EQ(plan->changed, std::vector<size_t> {2}) << c.what;  // rel_edge_dst_node, third in the join
		EXPECT_TRUE(plan->parameterized) << c.what;
		// Each announced row gives its sign and its two cells: 2 rows x 3 values = 6 parameters.
		EXPECT_EQ(plan->parameters.size(), 6u) << c.what;  // two rows of a sign and two cells
		auto &announced = plan->announced.at("rel_edge_dst_node");
		EXPECT_EQ(announced.rows, 2u) << c.what;
		EXPECT_EQ(announced.width, 2u) << c.what;
		EXPECT_EQ(plan->deltas.count("rel_edge_dst_node"), 1u) << c.what;
		EXPECT_EQ(plan->delta_parameters.count("rel_edge_dst_node"), 1u) << c.what;
	}
}

TEST(FollowHeldRows, GivesTheEdgesAWriteChangesAndMakeChangeMakesThemWithTheAnswersThatFollow) {
	auto query = ReadJoinQuery(EDGES);
	// The first turn changes the kept graph where it lies, the second makes the changed graph in
	// another KeptGraph. Each turn builds its own graph, journal and answers.
	for (bool alone : {true, false}) {
		DataVersion version;
		GraphJournal journal;
		KeptGraph kept;
		kept.graph = Path();
		const Graph &before = *kept.graph;
		AlgorithmRequest degree;
		degree.algorithm = "degree";
		// Runs the algorithm and keeps its answer under the request. The degrees are kept because
		// they can be carried over an edge change.
		auto answer = AnswerOf(kept.answers, before, degree, true, [&]() { return RunAlgorithm(before, degree); });
		ASSERT_TRUE(answer.kept);
		AlgorithmRequest pagerank;
		pagerank.algorithm = "pagerank";
		// Kept as well, so that its absence after the change shows it was dropped and not merely
		// never there.
		AnswerOf(kept.answers, before, pagerank, true, [&]() { return RunAlgorithm(before, pagerank); });
		kept.sets.Keep("SELECT 'a'", "s", {0}, version.Mark());
		// Built before the write is announced, so the rows still say that e1 ends at b.
		auto held = HeldRows(before);
		uint64_t mark = version.Mark();
		// e1 moves from a -> b to a -> c.
		Announce(version, journal, "rel_edge_dst_node", "(-1, 'e1', 'b'), (1, 'e1', 'c')");
		auto plan = PlanFollow(version, journal, mark, *query, NODES, EDGES, false, before.EdgeCount(), Columns);
		ASSERT_TRUE(plan.has_value());
		std::vector<Graph::EdgeChange> changes;
		ASSERT_TRUE(FollowHeldRows(*held, *query, *plan, before, changes));
		using Edge = std::pair<int32_t, int32_t>;
		// The announcement names only the destination link. The source, a, comes from the held row
		// of e1, which gives 0 -> 1 taken once and 0 -> 2 added once.
		EXPECT_EQ(Counts(changes), (std::map<Edge, int64_t> {{{0, 1}, -1}, {{0, 2}, 1}}));

		GraphReads &reads = Reads();
		// The counters are reached by reference and run on from one turn to the next, so their
		// values are noted here and the checks look at the difference.
		uint64_t followed = reads.followed, in_place = reads.in_place, answers = reads.answers_followed;
		KeptGraph copy;
		// Source and target are the same object when the graph is changed in place; otherwise the
		// target starts empty.
		KeptGraph &to = alone ? kept : copy;
		CatchUpCost cost(2.0);
		// A cost already spent before the change, to be found again in the result: the changed
		// graph goes on from 0.5 and not from zero.
		cost.Add(0.5);
		ASSERT_TRUE(MakeChange(kept, to, changes, cost, false, held));
		const Graph &after = *to.graph;
		// One edge was taken and one added, so the count is still 2.
		EXPECT_EQ(after.EdgeCount(), 2);
		EXPECT_EQ(reads.followed, followed + 1);
		EXPECT_EQ(reads.in_place, in_place + (alone ? 1 : 0));
		EXPECT_EQ(reads.answers_followed, answers + 1);  // the degrees; PageRank is computed again when asked
		auto degrees = to.answers.Find(AnswerKey(degree));
		ASSERT_TRUE(degrees);
		// The edges are now a -> c and b -> c. Counting both ends gives a 1, b 1, c 2 and d 0.
		EXPECT_EQ(degrees->columns[1].ints, (std::vector<int64_t> {1, 1, 2, 0}));
		EXPECT_FALSE(to.answers.Find(AnswerKey(pagerank)));
		EXPECT_EQ(to.cost.Spent(), 0.5);
		// Compares pointers: the result hands back the very rows object given to MakeChange.
		EXPECT_EQ(to.TakeRows(), held);
		// A graph changed where it lies forgets its node sets; a copy starts without any, and the graph it
		// was copied from is as it was, with its answers.
		EXPECT_FALSE(to.sets.Find("SELECT 'a'", "s", version));
		if (!alone) {
			// The source of the copy still has a -> b and b -> c, so b has degree 2 and c has 1.
			EXPECT_EQ(RunAlgorithm(*kept.graph, degree).columns[1].ints, (std::vector<int64_t> {1, 2, 1, 0}));
			EXPECT_TRUE(kept.answers.Find(AnswerKey(pagerank)));
			EXPECT_TRUE(SameKeys(*kept.graph, std::vector<std::string> {"a", "b", "c", "d"}));
		}
		EXPECT_FALSE(SameKeys(after, std::vector<std::string> {"a", "b", "c"}));
		// The same four keys in another order do not match, since edges refer to nodes by
		// position.
		EXPECT_FALSE(SameKeys(after, std::vector<std::string> {"a", "c", "b", "d"}));
		// An edge taken that the graph does not hold: no change is made.
		KeptGraph other;
		// Asks for d -> a to be taken once, an edge neither turn's graph has.
		EXPECT_FALSE(MakeChange(to, alone ? to : other, {{3, 0, 1.0, -1}}, cost, false, nullptr));
	}
}

TEST(EdgeChangeTally, SumsEachEdgesSignsAndKeepsThoseThatDoNotCancel) {
	EdgeChangeTally directed(true), undirected(false);
	for (auto *tally : {&directed, &undirected}) {
		// The same two ends in opposite directions with opposite signs: two edges when directed,
		// one that sums to 0 when undirected.
		tally->Add(2, 1, 1.0, 1);
		tally->Add(1, 2, 1.0, -1);
		tally->Add(0, 3, 2.5, 1);
		tally->Add(0, 3, 2.5, 1);
		tally->Add(0, 3, 1.0, -1);  // another weight: another edge
	}
	auto text = [](const std::vector<Graph::EdgeChange> &changes) {
		std::string out;
		for (auto &change : changes) {
			out += std::to_string(change.src) + "-" + std::to_string(change.dst) + "@" + std::to_string(change.weight) +
			       "x" + std::to_string(change.count) + " ";
		}
		return out;
	};
	// Changes come out ordered by source, destination and weight, so 0-3 at 1.0 precedes 0-3 at
	// 2.5. The latter was added twice and is one change with count 2.
	EXPECT_EQ(text(directed.Changes()), "0-3@1.000000x-1 0-3@2.500000x2 1-2@1.000000x-1 2-1@1.000000x1 ");
	EXPECT_EQ(text(undirected.Changes()), "0-3@1.000000x-1 0-3@2.500000x2 ");  // 2-1 is 1-2: they cancel
}

TEST(ShapeOfHeldRows, HoldsRowsOnlyWhereTheirTextsGiveBackTheKeysEndsAndWeights) {
	auto unweighted = ReadKeyedJoin(*ReadJoinQuery(EDGES));
	std::string weighted_sql = EDGES;
	// Only the four letters of NULL are replaced, which leaves CAST("d"."w" AS DOUBLE): the weight
	// is now read from the destination link.
	weighted_sql.replace(weighted_sql.find("NULL AS DOUBLE"), 4, "\"d\".\"w\"");
	auto weighted = ReadKeyedJoin(*ReadJoinQuery(weighted_sql));
	ASSERT_TRUE(unweighted && weighted);
	// Each table's types: the edge table's key, then each link's key, end (and the destination's weight).
	struct Case {
		const char *what;
		// A reference to one of the two joins above, which must outlive the cases.
		const KeyedJoin &join;
		bool with_weight;
		std::vector<std::string> key, src, dst;
		bool held;
		bool text_keys = false;
	};
	const std::vector<Case> cases = {
	    {"integer keys, text ends", *unweighted, false, {"BIGINT"}, {"BIGINT", "VARCHAR"}, {"BIGINT", "VARCHAR"}, true},
	    {"text keys", *unweighted, false, {"VARCHAR"}, {"VARCHAR", "INTEGER"}, {"VARCHAR", "INTEGER"}, true, true},
	    {"text and integer keys", *unweighted, false, {"VARCHAR"}, {"BIGINT", "VARCHAR"}, {"BIGINT", "VARCHAR"}, false},
	    {"a key of a type whose text may not give it back", *unweighted, false, {"DOUBLE"}, {"DOUBLE", "VARCHAR"},
	     {"DOUBLE", "VARCHAR"}, false},
	    {"an end of another type", *unweighted, false, {"BIGINT"}, {"BIGINT", "DATE"}, {"BIGINT", "VARCHAR"}, false},
	    {"a double weight", *weighted, true, {"BIGINT"}, {"BIGINT", "VARCHAR"}, {"BIGINT", "VARCHAR", "DOUBLE"}, true},
	    {"an integer weight", *weighted, true, {"BIGINT"}, {"BIGINT", "VARCHAR"}, {"BIGINT", "VARCHAR", "INTEGER"}, true},
	    {"an unsigned 64-bit weight", *weighted, true, {"BIGINT"}, {"BIGINT", "VARCHAR"},
	     {"BIGINT", "VARCHAR", "UBIGINT"}, false},
	    {"a weighted graph whose edges have no weight", *unweighted, true, {"BIGINT"}, {"BIGINT", "VARCHAR"},
	     {"BIGINT", "VARCHAR"}, false},
	};
	for (auto &c : cases) {
		ColumnsOf columns = [&](const std::string &table, std::string &names, std::vector<std::string> &types) {
			if (table == "edge") {
				names = "\"id\"";
				types = c.key;
			} else {
				// The table's own order puts the end first: positions are found by name.
				names = table == "rel_edge_dst_node" && c.dst.size() == 3 ? "\"target_id\", \"w\", \"source_id\""
				                                                          : "\"target_id\", \"source_id\"";
				// A case lists types as key, end, weight. They are reordered here to end, weight,
				// key, in step with the names just given.
				const auto &given = table == "rel_edge_src_node" ? c.src : c.dst;
				types = given.size() == 3 ? std::vector<std::string> {given[1], given[2], given[0]}
				                          : std::vector<std::string> {given[1], given[0]};
			}
			return true;
		};
		auto shape = ShapeOfHeldRows(c.join, c.with_weight, columns);
		ASSERT_EQ(shape.has_value(), c.held) << c.what;
		if (shape) {
			EXPECT_EQ(shape->text_keys, c.text_keys) << c.what;
			// With target_id at 0 and source_id at 1 in the table, the key is found at position 1
			// and the end at 0.
			EXPECT_EQ(shape->positions[1], (std::vector<size_t> {1, 0})) << c.what;  // source_id, target_id
		}
	}
	// Gives each table a lone "id", so the links' source_id and target_id are not there to be
	// found.
	ColumnsOf missing = [](const std::string &table, std::string &names, std::vector<std::string> &types) {
		names = "\"id\"";
		types = {"BIGINT"};
		return true;
	};
	EXPECT_FALSE(ShapeOfHeldRows(*unweighted, false, missing)) << "a column not found";
	// Names are lowered and a doubled quote becomes one. A name qualified by a schema yields an
	// empty text, which keeps its place in the list.
	EXPECT_EQ(ColumnNames("\"a\", \"B\"\"c\", d, main.\"E\""), (std::vector<std::string> {"a", "b\"c", "d", ""}));
}

TEST(ReadAnnouncement, TakesTheRowsOfOneWriteAndRefusesWhatIsNotThem) {
	// The comma inside the quoted name does not split it, so there are two columns, matching the
	// two cells of each row. An unquoted NULL is accepted as a cell, and a doubled quote does not
	// end its text.
	auto entry = ReadAnnouncement("1", "2", "\"k\", \"a,b\"", "(1, 'x', NULL), (-1, 'it''s', 'y')");
	ASSERT_TRUE(entry.has_value());
	EXPECT_EQ(entry->row_count, 2u);
	EXPECT_EQ(entry->before, "1");
	EXPECT_EQ(entry->after, "2");
	struct Case {
		const char *what;
		const char *after, *columns, *rows;
	};
	// Each case spoils one part of an announcement. The empty generation before, passed for each
	// of them, is no ground for refusal: Announce() passes it too.
	const std::vector<Case> refused = {
	    {"no generation after", "", "\"k\"", "(1, 'x')"},
	    {"no columns", "2", "", "(1, 'x')"},
	    {"a quote not closed", "2", "\"k", "(1, 'x')"},
	    {"a row of another width", "2", "\"k\", \"v\"", "(1, 'x')"},
	    {"a sign other than 1 or -1", "2", "\"k\"", "(2, 'x')"},
	    {"a value not quoted", "2", "\"k\"", "(1, x)"},
	};
	for (auto &c : refused) {
		EXPECT_FALSE(ReadAnnouncement("", c.after, c.columns, c.rows)) << c.what;
	}
	EXPECT_EQ(ReadBegun("17"), 17u);
	// The whole text has to be a number: nothing at all, a sign, a trailing letter and a leading
	// space are each refused.
	for (const char *text : {"", "-1", "17x", " 17"}) {
		EXPECT_FALSE(ReadBegun(text)) << text;
	}
}

TEST(ReadRequest, ReadsTheGraphsShapeAndTheAlgorithmsParametersFromTheSettings) {
	auto settings = ReadSettings("directed=0;weighted=1;aggregator=sum;full=1;damping_factor=0.9;max_iter=20");
	GraphSettings graph = ReadGraphSettings(settings);
	EXPECT_FALSE(graph.directed);
	EXPECT_TRUE(graph.weighted);
	EXPECT_EQ(graph.aggregator, Aggregator::SUM);
	AlgorithmRequest request = ReadRequest("pagerank", settings);
	EXPECT_EQ(request.algorithm, "pagerank");
	EXPECT_TRUE(request.full);
	// Only the algorithm's own numbers become parameters; directed, weighted, aggregator and full
	// are read elsewhere and left out.
	EXPECT_EQ(request.params, (std::map<std::string, double> {{"damping_factor", 0.9}, {"max_iter", 20}}));
	for (const char *bad : {"max_iter=", "max_iter=2x", "max_iter=x"}) {
		auto given = ReadSettings(std::string("directed=1;weighted=0;aggregator=;full=0;") + bad);
		try {
			ReadRequest("pagerank", given);
			// Reached only if the bad number was accepted without a throw.
			ADD_FAILURE() << bad;
		} catch (const GraphError &error) {
			// The message must repeat the setting as written, name and value, so that
			// "max_iter=2x" is not read as 2 or reported as something else.
			EXPECT_NE(std::string(error.what()).find(std::string("the setting ") + bad + " is not a number"),
			          std::string::npos)
			    << error.what();
		}
	}
	EXPECT_THROW(ReadGraphSettings(ReadSettings("directed=1;weighted=0;aggregator=median;full=0")), GraphError);
}

} // namespace
