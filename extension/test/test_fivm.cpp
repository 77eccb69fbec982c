/*
 * Checks incrementally maintained views, a row table and a key index against answers worked out
 * the slow way. The view tests send single-row writes through a ViewRegistry (a sign of 1 or -1,
 * the values as texts, a payload) and make the same write to a plain container. After each random
 * write the view's rows must equal a recomputation over that container. A view has to be created,
 * and given its base rule or seed row, before those writes begin. The table and index tests work
 * alike, with a map or a scan as the model. The generators have fixed seeds, so a failing step
 * number can be reproduced with the same build.
 */
#include "fivm.hpp"
#include "view_body_parse_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace sovra::fivm;

namespace {

// Ignores its first argument and knows the one table "e"; another name yields an empty column
// list. Tests that join further tables bring a lookup of their own.
ColumnLookup Tables() {
	return [](const std::string &, const std::string &table) -> std::vector<Column> {
		if (table == "e") {
			return {{"s", "INTEGER", ValueKind::INTEGER}, {"t", "INTEGER", ValueKind::INTEGER}};
		}
		return {};
	};
}

// Transitive closure by repetition: an edge is put in front of every pair found so far until a
// whole round adds nothing. Edges (1,2) and (2,3) add (1,3); a cycle (1,2), (2,1) adds (1,1) and
// (2,2). It ends because pairs are built from the edges' own endpoints, which are finite, and no
// edges give an empty result.
std::set<std::pair<int, int>> Closure(const std::multiset<std::pair<int, int>> &edges) {
	std::set<std::pair<int, int>> result(edges.begin(), edges.end());
	bool grew = true;
	while (grew) {
		grew = false;
		for (auto &e : edges) {
			// Loops over a copy, so pairs inserted for this edge are not visited in the same pass;
			// `grew` brings another round for them.
			for (auto &r : std::set<std::pair<int, int>>(result)) {
				if (e.second == r.first && result.insert({e.first, r.second}).second) {
					grew = true;
				}
			}
		}
	}
	return result;
}

} // namespace

// Values reach a view as texts from several writers, so equality of rows rests on one canonical
// text per value: "1.0" and "1" agree as integers, "2.50" and "2.5" as floats. The text "None" and
// an absent optional both become kNull, whatever the kind asked for here.
TEST(FivmValues, TextsFromDifferentProducersCompareEqual) {
	EXPECT_EQ(Canonical(std::string("1.0"), ValueKind::INTEGER), Canonical(std::string("1"), ValueKind::INTEGER));
	EXPECT_EQ(Canonical(std::string("True"), ValueKind::BOOLEAN), "true");
	EXPECT_EQ(Canonical(std::string("None"), ValueKind::FLOAT), kNull);
	EXPECT_EQ(Canonical(std::nullopt, ValueKind::TEXT), kNull);
	EXPECT_EQ(Canonical(std::string("2.50"), ValueKind::FLOAT), Canonical(std::string("2.5"), ValueKind::FLOAT));
}

TEST(FivmSchema, QuotedNamesAndParenthesisedTypes) {
	// Two traps for a splitter on commas and quotes: the doubled quote inside the name stands for
	// one quote character, and the comma in DECIMAL(18, 3) belongs to the type and starts no new
	// column.
	auto columns = ParseSchema("\"a\"\"b\" DECIMAL(18, 3), \"c\" VARCHAR", "f");
	ASSERT_EQ(columns.size(), 2u);
	EXPECT_EQ(columns[0].name, "a\"b");
	EXPECT_EQ(columns[0].sql_type, "DECIMAL(18, 3)");
	EXPECT_EQ(columns[0].kind, ValueKind::FLOAT);
	// A column with a name but no type is refused.
	EXPECT_THROW(ParseSchema("\"a\"", "f"), FivmError);
}

TEST(FivmView, ClosureStaysEqualToRecomputationUnderRandomWrites) {
	ViewRegistry views;
	// The recursive step: an edge in front of a pair already in R. It derives nothing by itself,
	// since R starts empty; the rule added next supplies the first pairs. The view must exist
	// before AddRule can name it.
	views.CreateRecursive("R", "\"s\" INTEGER, \"t\" INTEGER",
	                      BodyFromParseTree(captured::TreeOf("SELECT e.s, r.t FROM e JOIN \"R\" AS r ON e.t = r.s")),
	                      "boolean", Tables());
	views.AddRule("R", BodyFromParseTree(captured::TreeOf("SELECT s, t FROM e")), Tables());
	std::mt19937 rng(7);
	// A multiset, because the same edge can be written twice and then takes two retractions to
	// disappear. With 12 keys there are 144 possible edges, so repeats and cycles do come up in
	// 300 steps.
	std::multiset<std::pair<int, int>> edges;
	for (int step = 0; step < 300; step++) {
		// Two writes in five are retractions as long as there is an edge to retract, so the graph
		// tends to grow while pairs still lose derivations.
		if (!edges.empty() && rng() % 5 < 2) {
			auto it = edges.begin();
			std::advance(it, rng() % edges.size());
			// Copied before the erase, which invalidates the iterator. Erasing by iterator takes
			// out one copy; erasing by value would take out all equal edges, while the view is
			// told of one.
			auto edge = *it;
			edges.erase(it);
			views.Propagate("R", "e", -1, {std::to_string(edge.first), std::to_string(edge.second)}, "true", 1000);
		} else {
			std::pair<int, int> edge(rng() % 12, rng() % 12);
			edges.insert(edge);
			// Inserts name the table "E" and retractions "e": both must reach the same source, so
			// the view's table names are matched without regard to case.
			views.Propagate("R", "E", 1, {std::to_string(edge.first), std::to_string(edge.second)}, "true", 1000);
		}
		std::set<std::pair<int, int>> got;
		for (auto &row : views.Read("R", 1000).rows) {
			got.insert({std::stoi(row.first[0]), std::stoi(row.first[1])});
		}
		ASSERT_EQ(got, Closure(edges)) << "step " << step;
	}
}

// A view can start from base rows and a finished result rather than deriving that result. Later
// retractions show whether the loaded pairs have the support they need: a pair must stay while
// another path gives it and go with its last one.
TEST(FivmView, ALoadedFixpointIsMaintainedLikeADerivedOne) {
	// The edges and their closure loaded as they are (as texts, or as numbers the view
	// takes in at its first use), nothing derived; then random writes.
	for (bool numbers : {false, true}) {
		ViewRegistry views;
		views.CreateRecursive("R", "\"s\" INTEGER, \"t\" INTEGER",
		                      BodyFromParseTree(captured::TreeOf("SELECT e.s, r.t FROM e JOIN \"R\" AS r ON e.t = r.s")),
		                      "boolean", Tables());
		views.AddRule("R", BodyFromParseTree(captured::TreeOf("SELECT s, t FROM e")), Tables());
		std::mt19937 rng(3);
		std::multiset<std::pair<int, int>> edges;
		for (int i = 0; i < 20; i++) {
			edges.insert({static_cast<int>(rng() % 12), static_cast<int>(rng() % 12)});
		}
		std::vector<std::vector<std::optional<std::string>>> edge_rows, closure_rows;
		std::vector<int64_t> edge_numbers, closure_numbers;
		for (auto &e : edges) {
			// The edges keep their repeats here, as the multiset lists them, while the closure
			// below holds each pair once.
			edge_rows.push_back({std::to_string(e.first), std::to_string(e.second)});
			// Numbers are laid out row after row: edges (1,2) and (3,4) become 1, 2, 3, 4.
			edge_numbers.insert(edge_numbers.end(), {e.first, e.second});
		}
		for (auto &pair : Closure(edges)) {
			closure_rows.push_back({std::to_string(pair.first), std::to_string(pair.second)});
			closure_numbers.insert(closure_numbers.end(), {pair.first, pair.second});
		}
		if (numbers) {
			// In two pieces each, as a scan hands them over.
			for (auto *list : {&edge_numbers, &closure_numbers}) {
				const char *relation = list == &edge_numbers ? "e" : "R";
				// Two numbers make a row, so 7 rows split into 3 and 4, and the second piece
				// starts at number 6, that is 2 * half.
				size_t rows = list->size() / 2, half = rows / 2;
				// One flag per number, all zero for "not null". Because they are all alike, both
				// pieces can pass the start of this buffer.
				std::vector<uint8_t> nulls(list->size(), 0);
				views.LoadIntegers("R", relation, 2, list->data(), nulls.data(), half);
				views.LoadIntegers("R", relation, 2, list->data() + 2 * half, nulls.data(), rows - half);
			}
			// A relation the view does not read is refused even when no rows come with it.
			EXPECT_THROW(views.LoadIntegers("R", "other", 2, edge_numbers.data(), nullptr, 0), FivmError);
		} else {
			views.Load("R", "e", edge_rows);
			views.Load("R", "R", closure_rows);
			// Loaded rows count as the starting state, so the list of changes is empty after them.
			EXPECT_TRUE(views.Changes("R", 1000).changes.empty());
		}
		// In the run with numbers this is the first call that asks the view for something after
		// its pieces were handed over.
		EXPECT_GT(views.ChangeVersion("R", 1000), 0u);
		for (int step = 0; step < 100; step++) {
			// The first write retracts an edge: the shadows must hold the loaded rows by then.
			if (!edges.empty() && (step == 0 || rng() % 2 == 0)) {
				auto it = edges.begin();
				std::advance(it, rng() % edges.size());
				auto edge = *it;
				edges.erase(it);
				views.Propagate("R", "e", -1, {std::to_string(edge.first), std::to_string(edge.second)}, "true", 1000);
			} else {
				std::pair<int, int> edge(rng() % 12, rng() % 12);
				edges.insert(edge);
				views.Propagate("R", "e", 1, {std::to_string(edge.first), std::to_string(edge.second)}, "true", 1000);
			}
			std::set<std::pair<int, int>> got;
			for (auto &row : views.Read("R", 1000).rows) {
				got.insert({std::stoi(row.first[0]), std::stoi(row.first[1])});
			}
			ASSERT_EQ(got, Closure(edges)) << "step " << step << (numbers ? " (loaded as numbers)" : "");
		}
	}
	// A view with weights takes no loaded rows: for the tropical semiring Load throws, although
	// "e" is one of its sources.
	ViewRegistry weighted;
	weighted.CreateRecursive("W", "\"s\" INTEGER",
	                         BodyFromParseTree(captured::TreeOf("SELECT e.t FROM \"W\" AS w JOIN e ON e.s = w.s")),
	                         "tropical", Tables());
	EXPECT_THROW(weighted.Load("W", "e", {{std::string("1"), std::string("2")}}), FivmError);
}

// A weighted view over roads whose ends must be nodes: the node table is read for its keys only, so a
// node row weighs the semiring's one whatever payload it comes with, and a road through a key that is no
// node is no road. Random writes to both tables; the view equals the best (tropical) or summed (real)
// paths over the roads from key 0 whose every end is a node, computed by hand.
class FivmKeysOnly : public ::testing::TestWithParam<const char *> {};

TEST_P(FivmKeysOnly, ANodeRowWeighsNothingAndARoadNeedsItsEnds) {
	bool tropical = std::string(GetParam()) == "tropical";
	ColumnLookup tables = [](const std::string &, const std::string &table) -> std::vector<Column> {
		if (table == "road") {
			return {{"s", "INTEGER", ValueKind::INTEGER}, {"t", "INTEGER", ValueKind::INTEGER}};
		}
		if (table == "node") {
			return {{"id", "INTEGER", ValueKind::INTEGER}, {"label", "VARCHAR", ValueKind::TEXT}};
		}
		return {};
	};
	BodyReader body = [](const std::string &function_name) {
		ViewBody read = ReadBodyParseTree(
		    captured::TreeOf("SELECT n.id FROM \"W\" AS p JOIN road AS r ON r.s = p.k JOIN node AS n ON r.t = n.id"),
		    function_name);
		// Sources are numbered in the order of the FROM clause: W is 0, road 1, node 2. Reordering
		// the joins in the text above means changing this index too.
		read.sources[2].keys_only = true;
		return read;
	};
	ViewRegistry views;
	views.CreateRecursive("W", "\"k\" INTEGER", body, GetParam(), tables);
	const double seed = tropical ? 0.5 : 2;
	// No base rule is added to this view. Its start is a row written to W itself, key 0 with the
	// seed as its weight, and it stays in the result whether or not 0 is a node.
	views.Propagate("W", "W", 1, {"0"}, tropical ? "0.5" : "2", 1000);
	const int keys = 8;
	std::map<std::pair<int, int>, double> roads;
	std::set<int> nodes;
	std::mt19937 rng(11);
	for (int step = 0; step < 200; step++) {
		if (rng() % 3 == 0) {
			int id = rng() % keys;
			// A write to node toggles the id: a present one is retracted, an absent one inserted.
			// The label is "x" both times, so the retraction names the same row as the insert.
			bool present = nodes.count(id) > 0;
			// The payload a node row comes with is not a weight: "true" or a number alike.
			views.Propagate("W", "node", present ? -1 : 1, {std::to_string(id), std::string("x")}, rng() % 2 ? "true" : "7",
			                1000);
			// The casts to void give both branches one type; erase returns a count and insert a
			// pair, which a conditional expression could not combine.
			present ? (void)nodes.erase(id) : (void)nodes.insert(id);
		} else {
			int a = rng() % (keys - 1);
			// b is above a and at most 7: for a = 6 the remainder is taken by 1 and b is 7. Roads
			// thus form no cycle, which keeps the summed weights finite and lets the check below
			// settle keys in order.
			int b = a + 1 + static_cast<int>(rng() % (keys - 1 - a));
			auto found = roads.find({a, b});
			// A road already there is retracted with the weight it was inserted with. A new one
			// weighs 1, 2 or 3 in the tropical run and 0.5, 1 or 1.5 in the real one; to_string's
			// six decimals lose nothing of these.
			double w = found != roads.end() ? found->second : (tropical ? 1.0 + rng() % 3 : 0.5 * (1 + rng() % 3));
			std::string text = tropical ? std::to_string(static_cast<int>(w)) : std::to_string(w);
			views.Propagate("W", "road", found != roads.end() ? -1 : 1, {std::to_string(a), std::to_string(b)}, text, 1000);
			found != roads.end() ? (void)roads.erase(found) : (void)roads.emplace(std::make_pair(a, b), w);
		}
		// Roads go from lower keys to higher ones: one pass in key order settles every key.
		std::map<int, double> expected {{0, seed}};
		// When k is reached its weight is final, since every road into it starts at a lower key.
		// Keys without an entry cannot be reached from 0 and are passed over.
		for (int k = 0; k < keys; k++) {
			if (!expected.count(k)) {
				continue;
			}
			for (auto &road : roads) {
				if (road.first.first != k || !nodes.count(road.first.second)) {
					continue;
				}
				// Tropical adds along a path and keeps the smallest; real multiplies along it and
				// sums the paths. With seed 0.5 and roads 0-1 of 1, 1-2 of 1 and 0-2 of 3, key 2
				// gets min(2.5, 3.5) = 2.5. With seed 2 and roads 0-1 of 0.5, 1-2 of 1.5 and 0-2
				// of 1.5, it gets 1.5 + 3 = 4.5.
				double via = tropical ? expected[k] + road.second : expected[k] * road.second;
				auto at = expected.find(road.first.second);
				if (at == expected.end()) {
					expected[road.first.second] = via;
				} else {
					at->second = tropical ? std::min(at->second, via) : at->second + via;
				}
			}
		}
		std::map<int, double> got;
		for (auto &row : views.Read("W", 1000).rows) {
			got[std::stoi(row.first[0])] = row.second;
		}
		// Equal sizes together with each expected key being found mean the key sets are the same,
		// so a row left behind by a retraction fails here.
		ASSERT_EQ(got.size(), expected.size()) << "step " << step;
		for (auto &entry : expected) {
			ASSERT_TRUE(got.count(entry.first)) << "step " << step << ", key " << entry.first;
			ASSERT_NEAR(got[entry.first], entry.second, 1e-9) << "step " << step << ", key " << entry.first;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Semirings, FivmKeysOnly, ::testing::Values("tropical", "real"));

// The body is rewritten to start from the source asked for, here R. Next comes l, which a
// condition ties to r, then x and z. Each condition moves from WHERE to the first join at which
// all the aliases it names are present, so the test of l.s alone sits at l's join. Unquoted names
// come out quoted and the doubled quote in 'o''b' survives.
TEST(FivmBody, WrittenWithJoinsFromTheNamedSource) {
	EXPECT_EQ(BodyAsJoins(ReadBodyParseTree(captured::TreeOf("SELECT \"x\".\"id\" AS \"id\", z.id FROM node AS x CROSS JOIN "
	                                                          "node AS z CROSS JOIN e AS l CROSS JOIN \"R\" AS r WHERE "
	                                                          "l.s = x.id AND l.t = r.s AND r.t = z.id AND l.s <> 'o''b'"),
	                                        "f"),
	                      "R"),
	          "SELECT \"x\".\"id\" AS \"id\", \"z\".\"id\" FROM \"R\" AS \"r\" JOIN \"e\" AS \"l\" ON \"l\".\"t\" = "
	          "\"r\".\"s\" AND \"l\".\"s\" <> 'o''b' JOIN \"node\" AS \"x\" ON \"l\".\"s\" = \"x\".\"id\" JOIN "
	          "\"node\" AS \"z\" ON \"r\".\"t\" = \"z\".\"id\"");
	// A star names no output columns, and reading such a body throws.
	EXPECT_THROW(ReadBodyParseTree(captured::TreeOf("SELECT * FROM e"), "f"), FivmError);
}

// The refusals come at two moments: an IN filter and the semiring name "natural" at creation, an
// unknown view and a payload that is no number at the write.
TEST(FivmView, RefusesWhatItCannotMaintain) {
	ViewRegistry views;
	EXPECT_THROW(views.CreateRecursive("R", "\"s\" INTEGER", BodyFromParseTree(captured::TreeOf("SELECT s FROM e WHERE s IN (1)")), "boolean", Tables()),
	             FivmError);
	EXPECT_THROW(views.CreateRecursive("R", "\"s\" INTEGER", BodyFromParseTree(captured::TreeOf("SELECT s FROM e")), "natural", Tables()),
	             FivmError);
	EXPECT_THROW(views.Propagate("missing", "e", 1, {"1"}, "true", 10), FivmError);
	views.CreateRecursive("W", "\"k\" INTEGER", BodyFromParseTree(captured::TreeOf("SELECT e.t FROM \"W\" AS p JOIN e ON e.s = p.k")), "tropical",
	                      Tables());
	EXPECT_THROW(views.Propagate("W", "e", 1, {"1", "2"}, "heavy", 10), FivmError);
	// The table is found under another case, as in the writes above. The same view is not listed
	// when the second argument is true.
	EXPECT_EQ(views.ViewsForTable("E", false), std::vector<std::string>{"W"});
	EXPECT_TRUE(views.ViewsForTable("e", true).empty());
}

// A joined row can come from several pairs. With (1,2) and (1,3) in e and (1,0) in f, the result
// (1,0) has two derivations; retracting one row of e must leave it, retracting both must drop it.
// Values below 4 make such overlaps and repeated rows frequent.
TEST(FivmView, NonRecursiveBooleanJoinDropsARowWithItsLastDerivation) {
	ColumnLookup lookup = [](const std::string &, const std::string &table) -> std::vector<Column> {
		if (table == "e") {
			return {{"s", "INTEGER", ValueKind::INTEGER}, {"t", "INTEGER", ValueKind::INTEGER}};
		}
		if (table == "f") {
			return {{"s", "INTEGER", ValueKind::INTEGER}, {"u", "INTEGER", ValueKind::INTEGER}};
		}
		return {};
	};
	ViewRegistry views;
	// Unlike CreateRecursive, Create is passed no column list beside the body and the lookup.
	views.Create("J", BodyFromParseTree(captured::TreeOf("SELECT e.s, f.u FROM e JOIN f ON e.s = f.s")), "boolean", lookup);
	std::mt19937 rng(11);
	std::multiset<std::pair<int, int>> e, f;
	for (int step = 0; step < 400; step++) {
		bool left = rng() % 2 == 0;
		auto &rows = left ? e : f;
		if (!rows.empty() && rng() % 5 < 2) {
			auto it = rows.begin();
			std::advance(it, rng() % rows.size());
			auto row = *it;
			rows.erase(it);
			views.Propagate("J", left ? "e" : "f", -1, {std::to_string(row.first), std::to_string(row.second)}, "true",
			                1000);
		} else {
			std::pair<int, int> row(rng() % 4, rng() % 4);
			rows.insert(row);
			views.Propagate("J", left ? "e" : "f", 1, {std::to_string(row.first), std::to_string(row.second)}, "true",
			                1000);
		}
		// Sets, because a boolean view holds a row once however many pairs derive it.
		std::set<std::pair<int, int>> expected, got;
		for (auto &a : e) {
			for (auto &b : f) {
				if (a.first == b.first) {
					expected.insert({a.first, b.second});
				}
			}
		}
		for (auto &row : views.Read("J", 1000).rows) {
			got.insert({std::stoi(row.first[0]), std::stoi(row.first[1])});
		}
		ASSERT_EQ(got, expected) << "step " << step;
	}
}

// The log works by version: a real change advances it, a Put with the payload already stored does
// not, and Acknowledge(v) drops what was logged up to v. A reader therefore takes the version
// along with its copy and acknowledges that one, not the latest.
TEST(FivmTable, LogsChangedRowsUntilAcknowledged) {
	sovra::fivm::Table table(1);
	table.StartTracking();
	table.Put({"a"}, 1);
	table.Put({"b"}, 1);
	uint64_t first = table.Version();
	table.Put({"a"}, 1); // the same payload: no change
	EXPECT_EQ(table.Changed().size(), 2u);
	EXPECT_EQ(table.Version(), first);
	table.Acknowledge(first);
	EXPECT_TRUE(table.Changed().empty());

	table.Erase({"a"});
	table.Put({"b"}, 2);
	uint64_t second = table.Version();
	table.Put({"c"}, 1);
	table.Acknowledge(second); // changes after the acknowledged version stay listed
	ASSERT_EQ(table.Changed().size(), 1u);
	EXPECT_EQ(table.Changed().begin()->first, sovra::fivm::Row({"c"}));

	table.Clear(); // every row that left is listed
	// These are b, which left through the Clear, and c, already listed since its Put. Row a is
	// absent from the list because its removal was acknowledged earlier.
	EXPECT_EQ(table.Changed().size(), 2u);
	EXPECT_EQ(table.Changed().count({"b"}), 1u);
}

// was_present tells a reader whether its own copy has the row, which decides between removing,
// replacing and adding. It refers to the acknowledged version, so it has to be worked out anew
// whenever that version moves.
TEST(FivmTable, LogsWhetherEachChangedRowWasThereAtTheAcknowledgedVersion) {
	sovra::fivm::Table table(1);
	table.StartTracking();
	table.Put({"a"}, 1);
	table.Put({"b"}, 1);
	table.Acknowledge(table.Version());
	ASSERT_TRUE(table.Changed().empty());

	table.Erase({"a"});
	table.Put({"c"}, 1);
	uint64_t copied = table.Version();
	table.Put({"a"}, 1); // back after the copied version
	table.Erase({"c"});  // gone again after it
	table.Erase({"b"});
	// Measured from the first acknowledgement, which had a and b: a was there although it left and
	// came back, and c was not although it came and went.
	EXPECT_TRUE(table.Changed().at({"a"}).was_present);
	EXPECT_FALSE(table.Changed().at({"c"}).was_present);

	// Counted as they were at the copied version: a gone, c there, b there.
	table.Acknowledge(copied);
	ASSERT_EQ(table.Changed().size(), 3u);
	EXPECT_FALSE(table.Changed().at({"a"}).was_present);
	EXPECT_TRUE(table.Changed().at({"c"}).was_present);
	EXPECT_TRUE(table.Changed().at({"b"}).was_present);
	// Of a's two changes, the erase lies before the copied version and is dropped; the Put after
	// it remains.
	EXPECT_EQ(table.Changed().at({"a"}).steps.size(), 1u);

	table.Clear(); // a left as well; c and b stay gone
	table.Acknowledge(table.Version());
	EXPECT_TRUE(table.Changed().empty());
	table.Put({"a"}, 1);
	EXPECT_FALSE(table.Changed().at({"a"}).was_present);
}

namespace {

// Rows of `live` whose columns `columns` equal `key`, by a scan.
std::multiset<const Row *> Scan(const std::set<const Row *> &live, const std::vector<int> &columns, const Row &key) {
	// A multiset, so that an index returning the same row twice differs from this result, in which
	// each live row stands once.
	std::multiset<const Row *> out;
	for (const Row *row : live) {
		bool equal = true;
		for (size_t k = 0; k < columns.size(); k++) {
			equal = equal && (*row)[columns[k]] == key[k];
		}
		if (equal) {
			out.insert(row);
		}
	}
	return out;
}

// Takes the values in the order of `columns`: columns {1, 2} of the row (5, 7, NULL) give the key
// (7, NULL).
Row KeyOf(const Row &row, const std::vector<int> &columns) {
	Row key;
	for (int column : columns) {
		key.push_back(row[column]);
	}
	return key;
}

} // namespace

// Random inserts and erases of stored rows, each lookup checked against a scan;
// narrow hash masks make distinct keys share slots (and long probe runs).
TEST(FivmKeyIndex, LookupsEqualAScanUnderInsertsAndErasesWithSharedHashes) {
	const std::vector<std::vector<int>> key_columns = {{0}, {2}, {1, 2}};
	// The full mask keeps the hashes as they are, 0x7 leaves eight different ones, and 0 gives all
	// keys the same, so there equality of the values alone tells keys apart.
	const std::vector<uint64_t> masks = {~uint64_t(0), 0x7, 0};
	for (auto &columns : key_columns) {
		for (uint64_t mask : masks) {
			SCOPED_TRACE("columns " + std::to_string(columns.size()) + " mask " + std::to_string(mask));
			std::mt19937 rng(static_cast<unsigned>(columns.size() * 31 + (mask & 0xff)));
			std::vector<Row> pool; // addresses stay put: sized once
			pool.reserve(400);
			for (int i = 0; i < 400; i++) {
				// The first column is unique, so a key on it finds one row at most; the others
				// repeat. Every fifth row has kNull in the third column, and a lookup by kNull
				// must find those rows, unlike an SQL comparison with NULL.
				pool.push_back({std::to_string(i), std::to_string(rng() % 13), i % 5 == 0 ? kNull : std::to_string(rng() % 7)});
			}
			KeyIndex index(columns, mask);
			std::set<const Row *> live;
			for (int step = 0; step < 4000; step++) {
				const Row *row = &pool[rng() % pool.size()];
				if (live.count(row)) {
					ASSERT_TRUE(index.Erase(row));
					live.erase(row);
					ASSERT_FALSE(index.Erase(row)); // gone already
				} else {
					index.Insert(row);
					live.insert(row);
				}
				// Drawn from the whole pool, not from the live rows, so keys that have no live row
				// are looked up too.
				const Row &probe = pool[rng() % pool.size()];
				Row key = KeyOf(probe, columns);
				// Pointers into `key`, which must stay alive and unchanged until Find has
				// returned.
				std::vector<const std::string *> values;
				for (auto &value : key) {
					values.push_back(&value);
				}
				std::vector<const Row *> found;
				index.Find(values, found);
				ASSERT_EQ(std::multiset<const Row *>(found.begin(), found.end()), Scan(live, columns, key))
				    << "step " << step;
			}
			// Emptied completely, every key finds nothing and no slot is left behind.
			for (const Row *row : std::set<const Row *>(live)) {
				ASSERT_TRUE(index.Erase(row));
			}
			EXPECT_EQ(index.Slots(), 0u);
			for (auto &row : pool) {
				Row key = KeyOf(row, columns);
				std::vector<const std::string *> values;
				for (auto &value : key) {
					values.push_back(&value);
				}
				std::vector<const Row *> found;
				index.Find(values, found);
				ASSERT_TRUE(found.empty());
			}
		}
	}
}

// A table's lookups, by an index built before or after the rows came, its membership tests and its
// listing stay equal to a map of the rows put in it, through puts (some with another payload), loads,
// erases and a clear. The table may start with integer rows taken in bulk (copies among them, NULLs,
// a Boolean column): writes then reach rows kept as integers, which read as the texts a put gives.
TEST(FivmTable, LookupsEqualAScanOfItsRows) {
	const std::vector<std::vector<int>> key_columns = {{1}, {0, 2}};
	const char *booleans[] = {"false", "true", "2", "3"}; // 0 and 1 read as false and true
	for (auto &columns : key_columns) {
		for (bool index_first : {true, false}) {
			for (bool adopted : {false, true}) {
				SCOPED_TRACE("columns " + std::to_string(columns.size()) + (index_first ? " indexed first" : " indexed late") +
				             (adopted ? ", integer rows taken in" : ""));
				std::mt19937 rng(static_cast<unsigned>(columns.size() + (index_first ? 7 : 0) + (adopted ? 13 : 0)));
				Table table(3);
				std::map<Row, double> model;
				std::map<Row, size_t> taken; // copies of each row taken in as integers
				// There are 9 * 7 * 4 = 252 possible rows, few enough that puts and erases often
				// hit a row already there, and that 1200 bulk rows must contain copies.
				auto random_row = [&]() {
					int s = static_cast<int>(rng() % 9) - 4;
					int t = static_cast<int>(rng() % 7);
					return Row {std::to_string(s), t == 6 ? kNull : std::to_string(t), booleans[rng() % 4]};
				};
				if (adopted) {
					std::vector<int64_t> values;
					std::vector<uint8_t> nulls;
					size_t rows = 1200; // rows sharing a first column: enough for a probe to take every column
					for (size_t n = 0; n < rows; n++) {
						Row row = random_row();
						// The position in `booleans` is the integer that reads as that text:
						// "true" gives 1, "3" gives 3.
						int64_t flag = std::find(std::begin(booleans), std::end(booleans), row[2]) - std::begin(booleans);
						// The 99 is a filler below a set null flag. It lies outside the range of
						// real values, so reading it in place of NULL would show up as a wrong
						// row.
						values.insert(values.end(), {std::stoll(row[0]), row[1] == kNull ? 99 : std::stoll(row[1]), flag});
						nulls.insert(nulls.end(), {0, static_cast<uint8_t>(row[1] == kNull ? 1 : 0), 0});
						// emplace leaves an existing entry alone: a row that comes twice is one
						// row with payload 1, and its copies are counted apart in `taken`.
						model.emplace(row, 1);
						taken[row]++;
					}
					table.Adopt(IntegerRows({ValueKind::INTEGER, ValueKind::TEXT, ValueKind::BOOLEAN}, values, nulls), 1);
					ASSERT_LT(model.size(), rows); // some rows came twice
					for (auto &entry : taken) {
						ASSERT_EQ(table.Copies(entry.first), entry.second);
					}
					EXPECT_FALSE(table.CanAdopt());
				}
				// Compares three views of the table with the model: a lookup by key, a membership
				// test of one random row with its payload, and the number of distinct rows.
				// Matches holds pointers to rows, so the rows are copied out and compared by
				// value.
				auto check = [&](int step) {
					Row key = KeyOf(random_row(), columns);
					std::multiset<std::pair<Row, double>> want, got;
					for (auto &entry : model) {
						if (KeyOf(entry.first, columns) == key) {
							want.insert(entry);
						}
					}
					Table::Matches found;
					table.Lookup(columns, key, found);
					for (auto &entry : found.rows) {
						got.insert({*entry.first, entry.second});
					}
					ASSERT_EQ(got, want) << "step " << step;
					Row probe = random_row();
					const double *payload = table.Find(probe);
					ASSERT_EQ(payload != nullptr, model.count(probe) > 0) << "step " << step;
					if (payload) {
						ASSERT_EQ(*payload, model[probe]) << "step " << step;
					}
					ASSERT_EQ(table.Size(), model.size()) << "step " << step;
				};
				// In the runs with bulk rows these are already in the table here, so the index is
				// built over them and before the single writes. Otherwise nothing asks for an
				// index ahead of the first Lookup.
				if (index_first) {
					table.BuildIndex(columns);
				}
				for (int step = 0; step < 1500; step++) {
					int action = static_cast<int>(rng() % 4);
					Row row = random_row();
					// Half of the steps put a row, with payload 1 or 2, so a put can also change
					// the payload of a row that is there.
					if (action == 0 || action == 3) {
						double payload = action == 3 ? 2 : 1;
						table.Put(row, payload);
						model[row] = payload;
					} else if (action == 1) {
						// PutUnlogged adds a row that is absent and returns true; for a present
						// one it returns false and leaves the payload, which may be 2, so the
						// model is not touched. It is handed a copy because `row` is used again
						// below.
						if (table.PutUnlogged(Row(row), 1)) {
							ASSERT_TRUE(model.emplace(row, 1).second) << "step " << step;
						} else {
							ASSERT_TRUE(model.count(row)) << "step " << step;
						}
					} else {
						ASSERT_EQ(table.Erase(row), model.erase(row) > 0) << "step " << step;
					}
					check(step);
					if (step == 1000) {
						std::map<Row, double> listed;
						// The emplace fails if ForEach lists a row twice, which comparing the
						// finished maps could not show.
						table.ForEach([&](const Row &r, double payload) { ASSERT_TRUE(listed.emplace(r, payload).second); });
						ASSERT_EQ(listed, model);
						// The remaining 499 steps start from an empty table, so an index or a bulk
						// row that outlived the Clear would turn up in a later check.
						table.Clear();
						model.clear();
					}
				}
			}
		}
	}
}
