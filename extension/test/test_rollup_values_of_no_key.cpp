// A rollup over keys of variables that nothing relates, written as its levels apart, with values of its keys alone
// beside the totals. A value of no key (a constant, an expression of constants) is a statement of its own beside
// every level's rows, so the one statement grouped by every key, of no rows, goes first and names the columns; a
// value of a key is read on each level's rows, and the finest level's statement names them. Each case pins the
// whole statement written.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

// Compiles one rollup query per case and compares the SQL text that comes out, with no database
// run. Each case supplies only the extra items; the helper wraps them in a fixed query of two keys
// and two counts, and the test body hands that text to the compiler with a snapshot of a freshly
// filled catalog. Cases share nothing, so they run in any order. A change in how the compiler
// words a rollup shows up here as a text mismatch, even when the rows the statement returns would
// be the same.
struct Model {
	Catalog catalog;
	Model() {
		// These names cover what the query built below reads: the two concepts it ranges over and
		// the one property it groups each by. No member leading from a person to a company is
		// listed, and the query states no filter or path between them, which is why the expected
		// statements can group each table in its own subquery and CROSS JOIN the results.
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.age", "Company.title"});
	}
};

// A case is plain data: the name picks the test, the values go into the query text and the sql is
// what must come back. Changing the fixed query in Rollup changes the expected text of each case
// at once.
struct ValuesCase {
	// Becomes the last part of the test's name through the lambda at the end of the instantiation,
	// so it must be unique in the list and hold only letters, digits and underscores, as
	// GoogleTest requires.
	const char *name;
	// Zero or more complete bracketed nodes, written one after another with no separator. Empty
	// leaves the query with its two keys and two counts. An operator is percent-encoded: %2B in
	// the node arrives as + in the SQL, so [2,%2B,,[1,age,p][5,,1]] is written as "p"."age" + 1.
	std::string values;  // items beside the keys and the totals
	// Compared character for character. The adjacent literals join into one string and break in
	// mid-clause, so the space that ends a piece is part of the expected text. In it, #n is the
	// nth column of the subquery read: for "none" the joined columns are title, company count,
	// age, people count, and #1, #3, #2, #4 puts them back in the order the query asked for.
	std::string sql;
};

// Adds nothing to the GoogleTest base; it exists to name the suite and fix the parameter type. The
// catalog is built in the test body rather than held here.
class RollupValues : public ::testing::TestWithParam<ValuesCase> {};

// Companies c and people p, related by nothing, rolled up by c's title then p's age, each level counting both.
std::string Rollup(const std::string &values) {
	// The values are spliced in after both keys and before both counts, so they take output
	// columns from the third on and push the counts right. The keys appear twice, once as items
	// and once under the rollup node, and must agree. Their order there sets the levels: age is
	// dropped first, then title, giving (title, age), (title) and the grand total, in that order
	// in the SQL.
	return "[9,,,[10,,,[1,title,c][1,age,p]" + values +
	       "[6,count,,[0,c,Company]][6,count,,[0,p,Person]]][11,,,][12,rollup,,[1,title,c][1,age,p]]"
	       "[13,,,[0,c,Company][0,p,Person]][15,,,]]";
}

TEST_P(RollupValues, AreWrittenBesideEachLevel) {
	// Filled by its constructor, so the snapshot taken on the next line already holds both
	// concepts and their properties.
	Model m;
	// Runs the whole way from query text to SQL in one call. The options are default-built, so the
	// expected texts hold for the default settings only.
	CompileResult result = CompileQuery(Rollup(GetParam().values), m.catalog.Snapshot(), CompileOptions());
	// Pins the reason for separate levels: each count is taken in its own subquery before the
	// join. With 2 companies and 3 people, counting over the joined rows would give 6 for both at
	// the grand total; counted apart they are 2 and 3. UNION ALL matters too, since a level's row
	// for a NULL title can equal the grand total's row, and UNION would merge them.
	EXPECT_EQ(result.sql, GetParam().sql);
}

// The cases differ in how the third column is filled at each level. A sum on age is grouped beside
// age, which splits no group because age fixes it, and becomes (SELECT NULL + 1), so NULL, once
// age is rolled away. A constant is repeated as (SELECT 7) on each level. grouping on title is
// written out as 0, 0 and 1, and brings the leading WHERE false statement even beside a value of a
// key. That statement joins the per-table subqueries when constants stand alone, but is one plain
// grouped CROSS JOIN in the last three cases, where two kinds of value are mixed.
INSTANTIATE_TEST_SUITE_P(
    Values, RollupValues,
    ::testing::Values(
        ValuesCase {"none", "",
                    "SELECT * FROM (SELECT #1, #3, #2, #4 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "\"p\".\"age\" AS \"age\", count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP BY \"p\".\"age\") "
                    "AS \"__sovra_t1\") AS \"__sovra_totals\") UNION ALL SELECT #1, NULL, #2, #3 FROM (SELECT "
                    "COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", "
                    "count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS "
                    "JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT "
                    "NULL, NULL, #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM "
                    "(SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\")"},
        ValuesCase {"of_a_key", "[2,%2B,,[1,age,p][5,,1]]",
                    "SELECT * FROM (SELECT #1, #3, #4, #2, #5 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "\"p\".\"age\" AS \"age\", \"p\".\"age\" + 1, count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP "
                    "BY \"p\".\"age\", (\"p\".\"age\" + 1)) AS \"__sovra_t1\") AS \"__sovra_totals\") UNION ALL "
                    "SELECT #1, NULL, (SELECT NULL + 1), #2, #3 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT NULL, NULL, "
                    "(SELECT NULL + 1), #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) "
                    "FROM (SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS \"__sovra_t0\" CROSS JOIN "
                    "(SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\")"},
        ValuesCase {"constant", "[5,,7]",
                    "SELECT * FROM (SELECT #1, #3, #5, #2, #4 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*), COLUMNS(\"__sovra_t2\".*) FROM (SELECT \"c\".\"title\" AS \"title\", "
                    "count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS "
                    "JOIN (SELECT \"p\".\"age\" AS \"age\", count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP BY "
                    "\"p\".\"age\") AS \"__sovra_t1\" CROSS JOIN (SELECT 7) AS \"__sovra_t2\") AS "
                    "\"__sovra_totals\") WHERE false UNION ALL SELECT #1, #2, (SELECT 7), #3, #4 FROM (SELECT #1, "
                    "#3, #2, #4 FROM (SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT "
                    "\"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY "
                    "\"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT \"p\".\"age\" AS \"age\", "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP BY \"p\".\"age\") AS \"__sovra_t1\") AS "
                    "\"__sovra_totals\") UNION ALL SELECT #1, NULL, (SELECT 7), #2, #3 FROM (SELECT "
                    "COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", "
                    "count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS "
                    "JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT "
                    "NULL, NULL, (SELECT 7), #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS "
                    "\"__sovra_t0\" CROSS JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS "
                    "\"__sovra_t1\")"},
        ValuesCase {"of_constants", "[2,%2B,,[5,,1][5,,2]]",
                    "SELECT * FROM (SELECT #1, #3, #5, #2, #4 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*), COLUMNS(\"__sovra_t2\".*) FROM (SELECT \"c\".\"title\" AS \"title\", "
                    "count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS "
                    "JOIN (SELECT \"p\".\"age\" AS \"age\", count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP BY "
                    "\"p\".\"age\") AS \"__sovra_t1\" CROSS JOIN (SELECT 1 + 2) AS \"__sovra_t2\") AS "
                    "\"__sovra_totals\") WHERE false UNION ALL SELECT #1, #2, (SELECT 1 + 2), #3, #4 FROM (SELECT "
                    "#1, #3, #2, #4 FROM (SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT "
                    "\"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY "
                    "\"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT \"p\".\"age\" AS \"age\", "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP BY \"p\".\"age\") AS \"__sovra_t1\") AS "
                    "\"__sovra_totals\") UNION ALL SELECT #1, NULL, (SELECT 1 + 2), #2, #3 FROM (SELECT "
                    "COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", "
                    "count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS "
                    "JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT "
                    "NULL, NULL, (SELECT 1 + 2), #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS "
                    "\"__sovra_t0\" CROSS JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS "
                    "\"__sovra_t1\")"},
        ValuesCase {"of_a_key_and_of_none", "[2,%2B,,[1,age,p][5,,1]][5,,7]",
                    "SELECT * FROM (SELECT \"c\".\"title\" AS \"title\", \"p\".\"age\" AS \"age\", \"p\".\"age\" + "
                    "1, 7, count(\"c\".\"id\"), count(\"p\".\"id\") FROM \"company\" AS \"c\" CROSS JOIN \"person\" "
                    "AS \"p\" GROUP BY \"c\".\"title\", \"p\".\"age\") WHERE false UNION ALL SELECT #1, #2, #3, "
                    "(SELECT 7), #4, #5 FROM (SELECT #1, #3, #4, #2, #5 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "\"p\".\"age\" AS \"age\", \"p\".\"age\" + 1, count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP "
                    "BY \"p\".\"age\", (\"p\".\"age\" + 1)) AS \"__sovra_t1\") AS \"__sovra_totals\") UNION ALL "
                    "SELECT #1, NULL, (SELECT NULL + 1), (SELECT 7), #2, #3 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT NULL, NULL, "
                    "(SELECT NULL + 1), (SELECT 7), #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS "
                    "\"__sovra_t0\" CROSS JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS "
                    "\"__sovra_t1\")"},
        ValuesCase {"grouping_and_of_none", "[6,grouping,,[1,title,c]][5,,7]",
                    "SELECT * FROM (SELECT \"c\".\"title\" AS \"title\", \"p\".\"age\" AS \"age\", "
                    "grouping(\"c\".\"title\"), 7, count(\"c\".\"id\"), count(\"p\".\"id\") FROM \"company\" AS "
                    "\"c\" CROSS JOIN \"person\" AS \"p\" GROUP BY \"c\".\"title\", \"p\".\"age\") WHERE false UNION "
                    "ALL SELECT #1, #2, CAST(0 AS BIGINT), (SELECT 7), #3, #4 FROM (SELECT #1, #3, #2, #4 FROM "
                    "(SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS "
                    "\"title\", count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP BY \"c\".\"title\") AS "
                    "\"__sovra_t0\" CROSS JOIN (SELECT \"p\".\"age\" AS \"age\", count(\"p\".\"id\") FROM \"person\" "
                    "AS \"p\" GROUP BY \"p\".\"age\") AS \"__sovra_t1\") AS \"__sovra_totals\") UNION ALL SELECT #1, "
                    "NULL, CAST(0 AS BIGINT), (SELECT 7), #2, #3 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT NULL, NULL, "
                    "CAST(1 AS BIGINT), (SELECT 7), #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS "
                    "\"__sovra_t0\" CROSS JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS "
                    "\"__sovra_t1\")"},
        ValuesCase {"grouping_and_of_a_key", "[6,grouping,,[1,title,c]][2,%2B,,[1,age,p][5,,1]]",
                    "SELECT * FROM (SELECT \"c\".\"title\" AS \"title\", \"p\".\"age\" AS \"age\", "
                    "grouping(\"c\".\"title\"), \"p\".\"age\" + 1, count(\"c\".\"id\"), count(\"p\".\"id\") FROM "
                    "\"company\" AS \"c\" CROSS JOIN \"person\" AS \"p\" GROUP BY \"c\".\"title\", \"p\".\"age\", "
                    "(\"p\".\"age\" + 1)) WHERE false UNION ALL SELECT #1, #2, CAST(0 AS BIGINT), #3, #4, #5 FROM "
                    "(SELECT #1, #3, #4, #2, #5 FROM (SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) "
                    "FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM \"company\" AS \"c\" GROUP "
                    "BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT \"p\".\"age\" AS \"age\", "
                    "\"p\".\"age\" + 1, count(\"p\".\"id\") FROM \"person\" AS \"p\" GROUP BY \"p\".\"age\", "
                    "(\"p\".\"age\" + 1)) AS \"__sovra_t1\") AS \"__sovra_totals\") UNION ALL SELECT #1, NULL, "
                    "CAST(0 AS BIGINT), (SELECT NULL + 1), #2, #3 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"c\".\"title\" AS \"title\", count(\"c\".\"id\") FROM "
                    "\"company\" AS \"c\" GROUP BY \"c\".\"title\") AS \"__sovra_t0\" CROSS JOIN (SELECT "
                    "count(\"p\".\"id\") FROM \"person\" AS \"p\") AS \"__sovra_t1\") UNION ALL SELECT NULL, NULL, "
                    "CAST(1 AS BIGINT), (SELECT NULL + 1), #1, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), "
                    "COLUMNS(\"__sovra_t1\".*) FROM (SELECT count(\"c\".\"id\") FROM \"company\" AS \"c\") AS "
                    "\"__sovra_t0\" CROSS JOIN (SELECT count(\"p\".\"id\") FROM \"person\" AS \"p\") AS "
                    "\"__sovra_t1\")"}),
    [](const ::testing::TestParamInfo<ValuesCase> &info) { return std::string(info.param.name); });

} // namespace
