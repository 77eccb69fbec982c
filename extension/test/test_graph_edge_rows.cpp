// The edge tables' rows held in memory: which edge queries they are held for, and the change a write
// makes to the edges, against the whole join of the tables before and after it.
#include "graph_call_text.hpp"
#include "graph_edge_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using sovra::graph::AnnouncedRows;
using sovra::graph::EdgeRows;
using sovra::graph::Graph;
using sovra::graph::GraphSettings;
using sovra::graph::JournalValue;
using sovra::graph::ReadJoinQuery;
using sovra::graph::ReadKeyedJoin;

EdgeRows::Text Text(const JournalValue &value) {
	return value ? EdgeRows::Text(*value) : EdgeRows::Text();
}

const char *const COMPILED = "SELECT \"s\".\"target_id\", \"d\".\"target_id\", CAST(NULL AS DOUBLE) FROM \"edge\" AS "
                             "\"e\", \"rel_edge_src_node\" AS \"s\", \"rel_edge_dst_node\" AS \"d\" WHERE "
                             "\"s\".\"source_id\" = \"e\".\"id\" AND \"d\".\"source_id\" = \"e\".\"id\" AND "
                             "\"s\".\"target_id\" IS NOT NULL AND \"d\".\"target_id\" IS NOT NULL";

TEST(GraphEdgeRows, AreHeldForJoinsOfTablesOnOneKey) {
	struct Case {
		const char *sql;
		bool held;
	};
	for (const auto &c : std::vector<Case> {
	         {COMPILED, true},
	         {"SELECT \"e\".\"src\", \"e\".\"dst\", CAST(\"e\".\"w\" AS DOUBLE) FROM \"edge\" AS \"e\" WHERE "
	          "\"e\".\"src\" IS NOT NULL AND \"e\".\"dst\" IS NOT NULL",
	          true},
	         {"SELECT s.t, d.t, CAST(w.v AS DOUBLE) FROM edge AS e, src AS s, dst AS d, wt AS w WHERE s.k = e.id "
	          "AND d.k = e.id AND w.k = e.id",
	          true},
	         // A chain on one key is one key too.
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d WHERE s.k = d.k", true},
	         // A table not joined, an equality off the key, another condition, another select list.
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d", false},
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d WHERE s.k = d.k AND s.t = d.t", false},
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d WHERE s.k = d.k AND s.t <> 'a'", false},
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d WHERE s.k = d.k AND s.t >= d.t", false},
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d WHERE s.k = d.k OR s.t = d.t", false},
	         {"SELECT CAST(s.t AS VARCHAR), d.t, CAST(NULL AS DOUBLE) FROM src AS s, dst AS d WHERE s.k = d.k", false},
	         {"SELECT s.t, d.t, CAST(s.w AS FLOAT) FROM src AS s, dst AS d WHERE s.k = d.k", false},
	         {"SELECT s.t, d.t FROM src AS s, dst AS d WHERE s.k = d.k", false},
	         // A table met with itself.
	         {"SELECT s.t, d.t, CAST(NULL AS DOUBLE) FROM src AS s, src AS d WHERE s.k = d.k", false},
	         {"SELECT e.s, e.t, CAST(NULL AS DOUBLE) FROM edge AS e WHERE e.s = e.t", false},
	     }) {
		auto query = ReadJoinQuery(c.sql);
		ASSERT_TRUE(query.has_value()) << c.sql;
		EXPECT_EQ(ReadKeyedJoin(*query).has_value(), c.held) << c.sql;
	}
}

// A world of three tables: edge(id), src(source_id, target_id), dst(source_id, target_id) (and a weight
// column w in dst when weighted), the compiled query over them; rows change at random.
struct World {
	using Row = std::vector<JournalValue>;  // the table's own columns
	std::vector<Row> tables[3];
	bool weighted = false;

	// Every edge of the whole join (the oracle), counted.
	std::map<std::tuple<int32_t, int32_t, double>, int64_t> Edges(const EdgeRows::FindNode &find, bool directed) const {
		std::map<std::tuple<int32_t, int32_t, double>, int64_t> out;
		for (auto &e : tables[0]) {
			for (auto &s : tables[1]) {
				for (auto &d : tables[2]) {
					if (!e[0] || !s[0] || !d[0] || *s[0] != *e[0] || *d[0] != *e[0] || !s[1] || !d[1]) {
						continue;
					}
					int32_t u = find(*s[1]), v = find(*d[1]);
					if (!directed && u > v) {
						std::swap(u, v);
					}
					double w = weighted ? std::stod(*d[2]) : 1.0;
					out[std::make_tuple(u, v, w)]++;
				}
			}
		}
		return out;
	}
};

TEST(GraphEdgeRows, FollowAWriteAsTheWholeJoinBeforeAndAfterIt) {
	const std::vector<std::string> nodes = {"a", "b", "c", "d", "e"};
	EdgeRows::FindNode find = [&](std::string_view text) {
		for (size_t at = 0; at < nodes.size(); at++) {
			if (nodes[at] == text) {
				return static_cast<int32_t>(at);
			}
		}
		return -1;
	};
	for (int variant = 0; variant < 4; variant++) {
		bool weighted = variant & 1, directed = !(variant & 2);
		std::string sql = weighted ? std::string(COMPILED).replace(std::string(COMPILED).find("NULL AS DOUBLE"), 4,
		                                                              "\"d\".\"w\"")
		                           : std::string(COMPILED);
		auto join = ReadKeyedJoin(*ReadJoinQuery(sql));
		ASSERT_TRUE(join.has_value());
		GraphSettings settings;
		settings.directed = directed;
		settings.weighted = weighted;
		std::mt19937 random(17 + variant);
		auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
		// Few keys: rows of one key meet often, some rows meet none (an edge's id with no end yet), and some
		// keys have two rows in a table (parallel edges of one id).
		auto key = [&]() -> JournalValue {
			if (pick(12) == 0) {
				return std::nullopt;
			}
			return std::string("k") + std::to_string(pick(6));
		};
		auto end = [&]() -> JournalValue {
			if (pick(10) == 0) {
				return std::nullopt;  // filtered by IS NOT NULL
			}
			return nodes[pick(nodes.size())];
		};
		auto new_row = [&](int table) {
			World::Row row = {key()};
			if (table > 0) {
				row.push_back(end());
			}
			if (table == 2 && weighted) {
				row.push_back(std::string(pick(2) ? "0.1" : "2.5"));
			}
			return row;
		};
		World world;
		world.weighted = weighted;
		EdgeRows held(*join, settings);
		// Positions: per KeyedJoin table (edge, src, dst), its key then its columns among the table's own.
		std::vector<std::vector<size_t>> positions(3);
		for (int table = 0; table < 3; table++) {
			positions[table].push_back(0);
			for (auto &column : join->tables[table].columns) {
				positions[table].push_back(column == "target_id" ? 1 : 2);
			}
		}
		for (int table = 0; table < 3; table++) {
			for (int row = 0; row < 8; row++) {
				world.tables[table].push_back(new_row(table));
				std::vector<EdgeRows::Text> cells;
				for (size_t at = 1; at < positions[table].size(); at++) {
					cells.push_back(Text(world.tables[table].back()[positions[table][at]]));
				}
				ASSERT_TRUE(held.Add(table, Text(world.tables[table].back()[0]), cells, find));
			}
		}
		for (int write = 0; write < 200; write++) {
			auto before = world.Edges(find, directed);
			// One to three tables written, each by an insert, a delete or an update (the row taken, then put).
			std::vector<std::vector<JournalValue>> announced(3);
			size_t writes = 1 + pick(3);
			for (size_t step = 0; step < writes; step++) {
				int table = static_cast<int>(pick(3));
				auto &rows = world.tables[table];
				int kind = static_cast<int>(pick(3));
				auto add = [&](const World::Row &row, const char *sign) {
					announced[table].push_back(std::string(sign));
					announced[table].insert(announced[table].end(), row.begin(), row.end());
				};
				if ((kind == 1 || kind == 2) && !rows.empty()) {
					size_t at = pick(rows.size());
					World::Row row = rows[at];
					rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
					add(row, "-1");
					if (kind == 2) {
						// An update of one column: the key, the end or the weight.
						size_t column = pick(row.size());
						row[column] = column == 0 ? key() : column == 1 ? end() : JournalValue(std::string("7"));
						rows.push_back(row);
						add(row, "1");
					}
				} else {
					rows.push_back(new_row(table));
					add(rows.back(), "1");
				}
			}
			std::vector<AnnouncedRows> rows;
			for (int table = 0; table < 3; table++) {
				if (announced[table].empty()) {
					continue;
				}
				AnnouncedRows of;
				of.table = table;
				of.positions = positions[table];
				of.width = table == 0 ? 1 : (table == 2 && weighted ? 3 : 2);
				of.values = &announced[table];
				of.first = 0;
				of.count = announced[table].size() / (of.width + 1);
				rows.push_back(of);
			}
			std::vector<Graph::EdgeChange> changes;
			ASSERT_TRUE(held.Follow(rows, find, changes)) << "write " << write;
			auto after = world.Edges(find, directed);
			std::map<std::tuple<int32_t, int32_t, double>, int64_t> expected;
			for (auto &edge : after) {
				expected[edge.first] += edge.second;
			}
			for (auto &edge : before) {
				expected[edge.first] -= edge.second;
			}
			std::map<std::tuple<int32_t, int32_t, double>, int64_t> got;
			for (auto &change : changes) {
				EXPECT_NE(change.count, 0);
				got[std::make_tuple(change.src, change.dst, change.weight)] += change.count;
			}
			for (auto it = expected.begin(); it != expected.end();) {
				it = it->second == 0 ? expected.erase(it) : std::next(it);
			}
			ASSERT_EQ(got, expected) << "variant " << variant << ", write " << write;
			// The rows held give each key's only row back, and say when every key of a table has one at most
			// and each column is an end (the weight's is not).
			for (int table = 0; table < 3; table++) {
				std::map<std::string, std::vector<const World::Row *>> by_key;
				for (auto &row : world.tables[table]) {
					if (row[0]) {
						by_key[*row[0]].push_back(&row);
					}
				}
				bool single = std::all_of(by_key.begin(), by_key.end(), [](const auto &e) { return e.second.size() == 1; });
				bool ends = !(table == 2 && weighted);
				EXPECT_EQ(held.RowsGiveTexts(table), single && ends) << "variant " << variant << ", write " << write;
				for (int k = 0; k < 6; k++) {
					std::string name = "k" + std::to_string(k);
					auto cells = held.OnlyRow(table, name);
					auto found = by_key.find(name);
					if (found == by_key.end() || found->second.size() != 1) {
						EXPECT_FALSE(cells.has_value()) << name;
						continue;
					}
					ASSERT_TRUE(cells.has_value()) << name;
					ASSERT_EQ(cells->size(), positions[table].size() - 1);
					if (ends) {
						for (size_t at = 1; at < positions[table].size(); at++) {
							const JournalValue &value = (*found->second[0])[positions[table][at]];
							EXPECT_EQ((*cells)[at - 1], value ? int64_t(find(*value)) : EdgeRows::NULL_CELL) << name;
						}
					}
				}
			}
		}
	}
}

TEST(GraphEdgeRows, GiveUpWhereTheRowsHeldCannotFollow) {
	auto join = ReadKeyedJoin(*ReadJoinQuery(COMPILED));
	ASSERT_TRUE(join.has_value());
	EdgeRows::FindNode find = [](std::string_view text) { return text == "a" ? 0 : text == "b" ? 1 : -1; };
	auto held_with = [&]() {
		EdgeRows held(*join, GraphSettings());
		EXPECT_TRUE(held.Add(0, std::string_view("k"), {}, find));
		EXPECT_TRUE(held.Add(1, std::string_view("k"), {std::string_view("a")}, find));
		return held;
	};
	struct Case {
		int table;
		std::vector<JournalValue> values;
	};
	for (const auto &c : std::vector<Case> {
	         // A row taken that is not held.
	         {1, {std::string("-1"), std::string("k"), std::string("b")}},
	         // An end that is not a node, on a key that makes an edge.
	         {2, {std::string("1"), std::string("k"), std::string("zz")}},
	     }) {
		EdgeRows held = held_with();
		AnnouncedRows of;
		of.table = c.table;
		of.positions = {0, 1};
		of.width = 2;
		of.values = &c.values;
		of.count = 1;
		std::vector<Graph::EdgeChange> changes;
		EXPECT_FALSE(held.Follow({of}, find, changes));
	}
}

TEST(GraphEdgeRows, GiveRowsAsTextsOnlyWhileEveryEndNamesANode) {
	auto join = ReadKeyedJoin(*ReadJoinQuery(COMPILED));
	ASSERT_TRUE(join.has_value());
	EdgeRows::FindNode find = [](std::string_view text) { return text == "a" ? 0 : text == "b" ? 1 : -1; };
	EdgeRows held(*join, GraphSettings());
	ASSERT_TRUE(held.Add(2, std::string_view("k"), {std::string_view("a")}, find));
	ASSERT_TRUE(held.Add(2, std::string_view("m"), {EdgeRows::Text()}, find));
	EXPECT_TRUE(held.RowsGiveTexts(2));
	EXPECT_EQ(held.OnlyRow(2, "m"), std::vector<int64_t> {EdgeRows::NULL_CELL});
	// An end that names no node has no text to give back, until the row goes.
	ASSERT_TRUE(held.Add(2, std::string_view("n"), {std::string_view("zz")}, find));
	EXPECT_FALSE(held.RowsGiveTexts(2));
	std::vector<JournalValue> taken = {std::string("-1"), std::string("n"), std::string("zz")};
	AnnouncedRows of;
	of.table = 2;
	of.positions = {0, 1};
	of.width = 2;
	of.values = &taken;
	of.count = 1;
	std::vector<Graph::EdgeChange> changes;
	ASSERT_TRUE(held.Follow({of}, find, changes));
	EXPECT_TRUE(held.RowsGiveTexts(2));
	EXPECT_FALSE(held.OnlyRow(2, "n").has_value());
	EXPECT_FALSE(held.OnlyRow(2, "never").has_value());
}

TEST(GraphEdgeRows, AreReadOnceTheCatchUpsHaveCostAFreshRead) {
	struct Case {
		double read;                  // the fresh read's seconds
		std::vector<double> catch_ups; // the catch-ups read from the database, in order
		int held_at;                  // the catch-up after which the rows are read; -1: not yet
	};
	for (const auto &c : std::vector<Case> {
	         {1.0, {0.3, 0.3, 0.3, 0.3, 0.3}, 3}, // 0.9 is short of the read; 1.2 is past it
	         {1.0, {0.5, 0.5}, 1},                 // reaching the read's time is enough
	         {0.004, {0.0013, 0.0013, 0.0013}, -1}, // a few writes on a graph read quickly: never
	         {0.004, std::vector<double>(4, 0.0013), 3},
	         {0.5, {0.6}, 0},                      // one catch-up dearer than the read
	         {2.0, std::vector<double>(10, 0.1), -1},
	         {1.0, {-5.0, 0.5, 0.5}, 2},           // a clock gone back counts nothing
	         {-1.0, {0.0}, 0},                     // no read time: the first catch-up
	     }) {
		sovra::graph::CatchUpCost cost(c.read);
		EXPECT_EQ(cost.Due(), c.read <= 0) << c.read;
		int held_at = -1;
		for (size_t at = 0; at < c.catch_ups.size() && held_at < 0; at++) {
			if (cost.Add(c.catch_ups[at])) {
				held_at = static_cast<int>(at);
			}
		}
		EXPECT_EQ(held_at, c.held_at) << c.read << " over " << c.catch_ups.size() << " catch-ups";
		if (held_at >= 0) {
			// What the line paid before the rows, less the last catch-up, is short of a read: at most
			// twice what holding the rows from the start would have cost, plus one catch-up.
			EXPECT_LT(cost.Spent() - std::max(0.0, c.catch_ups[held_at]), std::max(0.0, c.read) + 1e-12);
		}
	}
}

} // namespace
