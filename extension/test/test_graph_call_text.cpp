// The texts of a graph call read apart from the database: which tables a query names, which edge queries
// can follow writes, and which announced row lists and settings are well formed.
#include "graph_algorithms.hpp"
#include "graph_call_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sovra::graph::NamesTable;
using sovra::graph::ReadJoinQuery;
using sovra::graph::JournalValue;
using sovra::graph::ReadJournalRows;
using sovra::graph::ReadSettings;

// An underscore is part of a word, so "node" is not found at the end of rel_edge_src_node, while a
// dot before the name or double quotes around it do bound the word.
TEST(GraphCallText, ATableIsNamedByAQueryOnlyAsAWordOfItsOwn) {
	struct Case {
		const char *text, *table;
		bool named;
	};
	for (const auto &c : std::vector<Case> {
	         {"select id from node", "node", true},
	         {"select id from nodes", "node", false},
	         {"select s from rel_edge_src_node as e", "node", false},
	         {"select s from rel_edge_src_node as e", "rel_edge_src_node", true},
	         {"select n.id from main.node n", "node", true},
	         {"select id from \"node\"", "node", true},
	     }) {
		EXPECT_EQ(NamesTable(c.text, c.table), c.named) << c.text << " / " << c.table;
	}
}

TEST(GraphCallText, OnlyPlainJoinsOfTablesAreEdgeQueriesThatFollowWrites) {
	// This one text covers the forms that are let through: a CAST in the select list, the main
	// schema, a quoted table with a space and a quoted alias.
	auto read = ReadJoinQuery(
	    "SELECT CAST(a.src AS BIGINT), b.dst FROM main.\"Rel A\" AS a, rel_b AS \"b\" WHERE a.dst = b.src");
	// ASSERT rather than EXPECT, since the lines below dereference the optional and index both
	// tables.
	ASSERT_TRUE(read.has_value());
	ASSERT_EQ(read->from.size(), 2u);
	// Table names come back without schema or quotes and in lower case: main."Rel A" gives rel a.
	// Aliases keep their quotes, as "b" shows below.
	EXPECT_EQ(read->from[0].table, "rel a");
	EXPECT_EQ(read->from[0].alias, "a");
	EXPECT_EQ(read->from[1].table, "rel_b");
	EXPECT_EQ(read->from[1].alias, "\"b\"");
	// The condition is the text right after the word WHERE, its leading space included.
	EXPECT_EQ(read->where, " a.dst = b.src");
	auto no_where = ReadJoinQuery("SELECT e.s, e.t FROM edge AS e");
	ASSERT_TRUE(no_where.has_value());
	// A query without WHERE still yields a condition that holds for every row, not an empty text.
	EXPECT_EQ(no_where->where, "true");
	// The last but one text differs from the accepted query above only in its lower-case select,
	// so the case of that keyword matters. An alias without AS and a schema other than main are
	// refused too.
	for (const char *refused : {
	         "SELECT DISTINCT e.s, e.t FROM edge AS e",
	         "SELECT e.s, e.t FROM edge AS e UNION SELECT 1, 2 FROM edge AS f",
	         "SELECT e.s, e.t FROM edge AS e JOIN edge AS f ON e.t = f.s",
	         "SELECT e.s, e.t FROM edge AS e WHERE e.s IN (SELECT 1)",
	         "SELECT abs(e.s), e.t FROM edge AS e",
	         "SELECT e.s, e.t FROM edge e",
	         "SELECT e.s, e.t FROM other.edge AS e",
	         "SELECT e.s, e.t FROM edge AS e WHERE e.s = ?",
	         "SELECT e.s, e.t FROM edge AS e; DROP TABLE edge",
	         "SELECT e.s, 'open FROM edge AS e",
	         "select e.s, e.t FROM edge AS e",
	         "SELECT e.s, e.t FROM edge AS e GROUP BY ALL",
	     }) {
		EXPECT_FALSE(ReadJoinQuery(refused).has_value()) << refused;
	}
	// Words inside quotes are texts, not clauses.
	EXPECT_TRUE(ReadJoinQuery("SELECT e.s, e.t FROM edge AS e WHERE e.tag = 'a UNION b'").has_value());
}

TEST(GraphCallText, AnnouncedRowsAreSignedListsOfQuotedValues) {
	struct Case {
		const char *text;
		// The values of a row without its sign: width 2 asks for three cells, as in (1, 'a', 'b').
		size_t width;
		bool ok;
		size_t count;
	};
	// An empty text is a valid list of no rows, but a comma with no row after it is refused. In
	// (1, 'open, 'b') the second quote closes the literal 'open, ' and leaves a bare b where a
	// comma or parenthesis must stand.
	for (const auto &c : std::vector<Case> {
	         {"(1, 'a', 'b')", 2, true, 1},
	         {"(1,'a','b'), (-1, 'it''s', NULL)", 2, true, 2},
	         {"", 2, true, 0},
	         {"(2, 'a', 'b')", 2, false, 0},
	         {"(1, 'a')", 2, false, 0},
	         {"(1, 'a', 'b', 'c')", 2, false, 0},
	         {"(1, a, 'b')", 2, false, 0},
	         {"(1, 'a', 'b'),", 2, false, 0},
	         {"(1, 'a', 'b')) OR (1", 2, false, 0},
	         {"(1, 'open, 'b')", 2, false, 0},
	     }) {
		// No case expects 99, so a reader that accepts a text without setting the count fails
		// here.
		size_t count = 99;
		EXPECT_EQ(ReadJournalRows(c.text, c.width, count), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(count, c.count) << c.text;
		}
	}
}

TEST(GraphCallText, AnnouncedRowsReadBackAsTheCellsTheirParametersTake) {
	// The cells as the rows' literals give them: a doubled quote is one quote, NULL is no text.
	std::vector<JournalValue> cells;
	size_t count = 0;
	// The cells come in one flat list, each row's sign first: two rows of width 2 give 2 * (2 + 1)
	// = 6 cells, and the second row starts at index 3.
	ASSERT_TRUE(ReadJournalRows("(1,'a','b'), (-1, 'it''s', NULL)", 2, count, &cells));
	EXPECT_EQ(count, 2u);
	std::vector<JournalValue> expected {std::string("1"), std::string("a"), std::string("b"),
	                                    std::string("-1"), std::string("it's"), std::nullopt};
	EXPECT_EQ(cells, expected);
	cells.clear();
	// An empty literal is an empty string, distinct from NULL, and commas or parentheses inside
	// quotes end neither the cell nor the row.
	ASSERT_TRUE(ReadJournalRows("(1, '', ', (x)')", 2, count, &cells));
	expected = {std::string("1"), std::string(""), std::string(", (x)")};
	EXPECT_EQ(cells, expected);
}

TEST(GraphCallText, SettingsNameWhatIsWrong) {
	auto settings = ReadSettings("directed=1;weighted=0;aggregator=sum;full=0;keys=any;stamp=7/node:1");
	EXPECT_EQ(settings["directed"], "1");
	EXPECT_EQ(settings["aggregator"], "sum");
	EXPECT_EQ(settings["stamp"], "7/node:1");
	struct Case {
		const char *text, *said;
	};
	// An empty aggregator is a valid value: the first text is refused for the absent "full" alone.
	for (const auto &c : std::vector<Case> {
	         {"directed=1;weighted=0;aggregator=", "lack \"full\""},
	         {"directed=1;weighted;aggregator=;full=0", "not of the form key=value"},
	         {"directed=2;weighted=0;aggregator=;full=0", "directed=2 is not 0 or 1"},
	         {"directed=1;weighted=0;aggregator=;full=0;colour=red", "\"colour\" is not known"},
	         {"directed=1;weighted=0;aggregator=;full=0;keys=text", "keys=text is not \"any\""},
	     }) {
		try {
			ReadSettings(c.text);
			// Without this line a text that is accepted and throws nothing would pass the test.
			ADD_FAILURE() << c.text << " was taken";
		} catch (const sovra::graph::GraphError &error) {
			std::string message = error.what();
			// Searching backwards from position 0 can match only at the start, so this checks the
			// message's prefix.
			EXPECT_EQ(message.rfind("sovra_graph_algorithm: ", 0), 0u) << message;
			EXPECT_NE(message.find(c.said), std::string::npos) << message;
		}
	}
}

} // namespace
