// limit_before_aggregates: which queries with a top()/bottom() limit aggregate over the rows it keeps, and
// what the generator prints for them with the pass on and off.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Order[oid]", "Customer[cid]", "Order[oid].amount", "Customer[cid].name"});
		catalog.RegisterProperty("Order", "customer", "customer_id");
	}
};

// A query over `sources` limited by `limits` (the options' children), its filters led by the 1 == 1 that an
// ungrouped top() writes.
std::string LimitedQuery(const std::string &projections, const std::string &limits, const std::string &filters = "",
                         const std::string &sources = "[0,o,Order]", const std::string &grouping = "") {
	return query_trees::Root(projections, "[2,=,,[5,,1][5,,1]]" + filters, sources, grouping, "[16,,," + limits + "]");
}

std::string Limit(const std::string &kind, const std::string &keys, const std::string &k = "2") {
	return "[5,limit," + k + "][5,limit_kind," + kind + "]" + keys;
}

const char DESC_AMOUNT[] = "[6,sort_key_DESC,,[1,amount,o]]";
const char SUM[] = "[6,sum,,[1,amount,o]]";

struct LimitedCase {
	const char *name;
	std::string text;
	std::string decided;
};

class LimitedAggregatePass : public ::testing::TestWithParam<LimitedCase> {};

TEST_P(LimitedAggregatePass, Decide) {
	AstNodePtr root = ReadTree(GetParam().text);
	CompileOptions options;
	Model m;
	CatalogSnapshot catalog = m.catalog.Snapshot();
	plan::TreePlan tree(*root, catalog);
	std::string printed = plan::PrintLimitedAggregates(plan::DecideLimitedAggregates(*root, tree, options));
	if (GetParam().decided.rfind("refused: ", 0) == 0) {
		EXPECT_EQ(printed.substr(0, GetParam().decided.size()), GetParam().decided);  // the reason, not its advice
	} else {
		EXPECT_EQ(printed, GetParam().decided);
	}
	options.passes_off = {plan::LIMIT_BEFORE_AGGREGATES};
	EXPECT_EQ(plan::PrintLimitedAggregates(plan::DecideLimitedAggregates(*root, tree, options)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LimitedAggregatePass,
    ::testing::Values(
        // One column per value read, an argument written twice once; count() reads none; the host's keys and a
        // distinct(...) around the aggregates stand aside.
        LimitedCase {"sum", LimitedQuery(SUM, Limit("top", DESC_AMOUNT)), "rows first; columns [1,amount,o]"},
        LimitedCase {"several_share_a_column",
                     LimitedQuery(std::string(SUM) + "[6,count,,[0,o,Order]][6,max,,[1,amount,o]][6,count,,]",
                                  Limit("bottom", DESC_AMOUNT)),
                     "rows first; columns [1,amount,o], [0,o,Order]"},
        LimitedCase {"arithmetic_and_negation",
                     LimitedQuery("[2,%2F,,[6,sum,,[1,amount,o]][6,count,,[0,o,Order]]][6,NOT,,[2,%3E,,[6,count,,[0,o,"
                                  "Order]][5,,1]]]",
                                  Limit("top", DESC_AMOUNT)),
                     "rows first; columns [1,amount,o], [0,o,Order]"},
        LimitedCase {"count_distinct_values",
                     LimitedQuery("[6,count,,[6,distinct,,[1,customer,o]]]", Limit("top", DESC_AMOUNT)),
                     "rows first; columns [1,customer,o]"},
        LimitedCase {"beside_host_keys_in_a_distinct",
                     LimitedQuery("[6,distinct,,[6,count,,[0,o,Order]]][7,__sort_key_0,,[1,amount,o]]",
                                  Limit("top", DESC_AMOUNT)),
                     "rows first; columns [0,o,Order]"},
        LimitedCase {"filter_on_another_variable",
                     LimitedQuery(SUM, Limit("top", DESC_AMOUNT), "[2,%3D%3D,,[1,customer,o][0,c,Customer]]",
                                  "[0,o,Order][0,c,Customer]"),
                     "rows first; columns [1,amount,o]"},
        // A filtered aggregate: what its filters compare are columns too. Grouped (its per() keys the query's
        // grouping), the keys and the values beside the aggregates read through them are columns that group
        // the aggregates over the rows.
        LimitedCase {"filtered", LimitedQuery("[6,sum,,[1,amount,o][11,,,[2,%3E,,[1,amount,o][5,,5]]]]", Limit("top", DESC_AMOUNT)),
                     "rows first; columns [1,amount,o]"},
        LimitedCase {"filtered_on_another_value",
                     LimitedQuery("[6,count,,[0,o,Order][11,,,[2,%3D,,[1,customer,o][0,c,Customer]][2,%3E,,[1,amount,o][5,,5]]]]",
                                  Limit("top", DESC_AMOUNT), "", "[0,o,Order][0,c,Customer]"),
                     "rows first; columns [0,o,Order], [1,customer,o], [0,c,Customer], [1,amount,o]"},
        LimitedCase {"grouped", LimitedQuery(SUM, Limit("top", DESC_AMOUNT), "", "[0,o,Order]", "[1,customer,o]"),
                     "rows first; columns [1,customer,o], [1,amount,o]; grouped by [1,customer,o]"},
        LimitedCase {"per_key_projected",
                     LimitedQuery("[1,customer,o][6,sum,,[1,amount,o][12,,,[1,customer,o]]]", Limit("bottom", DESC_AMOUNT), "",
                                  "[0,o,Order]", "[1,customer,o]"),
                     "rows first; columns [1,customer,o], [1,amount,o]; grouped by [1,customer,o]"},
        LimitedCase {"per_a_variable_its_value_beside",
                     LimitedQuery("[1,name,c][6,sum,,[1,amount,o][12,,,[0,c,Customer]]]", Limit("top", DESC_AMOUNT),
                                  "[2,%3D,,[1,customer,o][0,c,Customer]]", "[0,o,Order][0,c,Customer]", "[0,c,Customer]"),
                     "rows first; columns [0,c,Customer], [1,name,c], [1,amount,o]; grouped by [0,c,Customer], [1,name,c]"},
        // Not its shape: a value per row beside the aggregates (ungrouped, or grouped but no value of the
        // groups), per() keys without a grouping, sort keys that are all values of the groups (one statement
        // orders the groups), one aggregate nested in another, no sort key, a limit of distinct rows, a sort
        // key ranking by an aggregate, a window, an aggregate over an embedded query. Refused: an aggregate's
        // filter over rows of its own, a rollup or a condition on the groups beside sort keys of the rows.
        LimitedCase {"bare_value_beside", LimitedQuery(std::string("[1,amount,o]") + SUM, Limit("top", DESC_AMOUNT)), ""},
        LimitedCase {"value_beside_in_one_item", LimitedQuery("[2,%2B,,[6,sum,,[1,amount,o]][1,amount,o]]", Limit("top", DESC_AMOUNT)),
                     ""},
        LimitedCase {"grouped_value_beside_of_no_group",
                     LimitedQuery(std::string("[1,amount,o]") + SUM, Limit("top", DESC_AMOUNT), "", "[0,o,Order]", "[1,customer,o]"),
                     ""},
        LimitedCase {"filtered_by_a_relationship",
                     LimitedQuery("[6,sum,,[1,amount,o][11,,,[14,placed,,[0,o,Order][0,c,Customer]]]]", Limit("top", DESC_AMOUNT),
                                  "", "[0,o,Order][0,c,Customer]"),
                     "refused: select(): an aggregate's where(...) beside a top()/bottom() that ranks rows"},
        LimitedCase {"per", LimitedQuery("[6,sum,,[1,amount,o][12,,,[1,customer,o]]]", Limit("top", DESC_AMOUNT)), ""},
        LimitedCase {"sort_keys_of_the_groups",
                     LimitedQuery("[1,name,c][6,sum,,[1,amount,o][12,,,[0,c,Customer]]]", Limit("top", "[6,sort_key_DESC,,[1,name,c]]"),
                                  "[2,%3D,,[1,customer,o][0,c,Customer]]", "[0,o,Order][0,c,Customer]", "[0,c,Customer]"),
                     ""},
        // A value built of the keys (and constants) is a value of the groups as well: it orders the groups. One
        // that also reads a value no key is ranks rows.
        LimitedCase {"sort_key_built_of_the_keys",
                     LimitedQuery(std::string("[1,customer,o]") + SUM,
                                  Limit("top", "[6,sort_key_DESC,,[2,%2B,,[1,customer,o][5,,1]]]"), "", "[0,o,Order]",
                                  "[1,customer,o]"),
                     ""},
        LimitedCase {"sort_key_of_a_key_and_a_value_of_no_key",
                     LimitedQuery(std::string("[1,customer,o]") + SUM,
                                  Limit("top", "[6,sort_key_DESC,,[2,%2B,,[1,customer,o][1,amount,o]]]"), "",
                                  "[0,o,Order]", "[1,customer,o]"),
                     "rows first; columns [1,customer,o], [1,amount,o]; grouped by [1,customer,o]"},
        LimitedCase {"rollup", "[9,,,[10,,,[1,customer,o]" + std::string(SUM) + "][11,,,][12,rollup,,[1,customer,o]][13,,,[0,o,Order]][15,,,][16,,," +
                                   Limit("top", DESC_AMOUNT) + "]]",
                     "refused: select(): a top()/bottom() whose sort keys are no values of the groups ranks rows, "
                     "and beside rollup(...)"},
        LimitedCase {"condition_on_the_groups",
                     LimitedQuery(SUM, Limit("top", DESC_AMOUNT), "[2,%3E,,[6,count,,[0,o,Order][12,,,[1,customer,o]]][5,,1]]",
                                  "[0,o,Order]", "[1,customer,o]"),
                     "refused: select(): a top()/bottom() whose sort keys are no values of the groups ranks rows, "
                     "and beside a condition on the groups"},
        // The condition on the groups is one conjunct of a filter; an aggregate in an aggregate's where(...) is
        // a condition over rows of its own.
        LimitedCase {"condition_on_the_groups_in_a_conjunction",
                     LimitedQuery(SUM, Limit("top", DESC_AMOUNT),
                                  "[3,,,[2,%3E,,[1,amount,o][5,,0]][2,%3E,,[6,count,,[0,o,Order][12,,,[1,customer,o]]][5,,1]]]",
                                  "[0,o,Order]", "[1,customer,o]"),
                     "refused: select(): a top()/bottom() whose sort keys are no values of the groups ranks rows, "
                     "and beside a condition on the groups"},
        LimitedCase {"aggregate_in_an_aggregates_filter",
                     LimitedQuery("[6,count,,[0,o,Order][11,,,[2,%3E,,[6,sum,,[1,amount,o]][5,,1]]]]", Limit("top", DESC_AMOUNT)),
                     "refused: select(): an aggregate's where(...) beside a top()/bottom() that ranks rows"},
        // A rollup or a condition on the groups ordered by values of the groups: one statement, as it stands.
        LimitedCase {"rollup_ordered_by_a_key", "[9,,,[10,,,[1,customer,o]" + std::string(SUM) +
                                                    "][11,,,][12,rollup,,[1,customer,o]][13,,,[0,o,Order]][15,,,][16,,," +
                                                    Limit("top", "[6,sort_key_DESC,,[1,customer,o]]") + "]]",
                     ""},
        LimitedCase {"nested", LimitedQuery("[6,max,,[6,count,,[0,o,Order]]]", Limit("top", DESC_AMOUNT)), ""},
        LimitedCase {"no_sort_key", LimitedQuery(SUM, Limit("top", "")), ""},
        LimitedCase {"top_distinct", LimitedQuery(SUM, Limit("top_distinct", DESC_AMOUNT)), ""},
        LimitedCase {"sort_key_aggregate", LimitedQuery(SUM, Limit("top", "[6,sort_key_DESC,,[6,sum,,[1,amount,o]]]")), ""},
        LimitedCase {"window", LimitedQuery("[6,rank,,[1,amount,o]]", Limit("top", DESC_AMOUNT)), ""},
        LimitedCase {"embedded_query",
                     LimitedQuery("[6,sum,,[9,,,[10,,,[1,amount,q]][11,,,][12,,,][13,,,[0,q,Order]][15,,,]]]",
                                  Limit("top", DESC_AMOUNT)),
                     ""},
        LimitedCase {"no_aggregate", LimitedQuery("[1,amount,o]", Limit("top", DESC_AMOUNT)), ""}),
    [](const ::testing::TestParamInfo<LimitedCase> &info) { return std::string(info.param.name); });

std::string Compile(const Model &m, const std::string &text, const CompileOptions &options) {
	return CompileQuery(text, m.catalog.Snapshot(), options).sql;
}

// On, the kept rows are a common table expression and the aggregates read its columns, an unnamed aggregate
// of a property or a variable named as the statement without the limit names it; off, the aggregates,
// ORDER BY and LIMIT stand at one level (grouped by the host's sort key: one sum per amount).
TEST(LimitedAggregateCompile, OnAndOff) {
	Model m;
	CompileOptions on;
	CompileOptions off;
	off.passes_off = {plan::LIMIT_BEFORE_AGGREGATES};
	std::string several = LimitedQuery(std::string(SUM) + "[6,count,,[0,o,Order]][7,n,,[6,count,,]][6,count,,[6,distinct,,"
	                                                      "[1,customer,o]]][7,__sort_key_0,,[1,amount,o]]",
	                                   Limit("top", DESC_AMOUNT));
	EXPECT_EQ(Compile(m, several, on),
	          "WITH \"sovra_limited_rows\" AS (SELECT \"o\".\"amount\" AS \"sovra_limited_0\", \"o\".\"oid\" AS "
	          "\"sovra_limited_1\", \"o\".\"customer_id\" AS \"sovra_limited_2\" FROM \"order\" AS \"o\" ORDER BY "
	          "\"o\".\"amount\" DESC NULLS LAST LIMIT 2) SELECT sum(\"sovra_limited_rows\".\"sovra_limited_0\") AS "
	          "\"sum(o.amount)\", count(\"sovra_limited_rows\".\"sovra_limited_1\") AS \"count(o.oid)\", count(*) AS "
	          "\"n\", count(DISTINCT \"sovra_limited_rows\".\"sovra_limited_2\") AS \"count(DISTINCT o.customer_id)\" FROM "
	          "\"sovra_limited_rows\" AS "
	          "\"sovra_limited_rows\"");
	EXPECT_EQ(Compile(m, several, off),
	          "SELECT sum(\"o\".\"amount\"), count(\"o\".\"oid\"), count(*) AS \"n\", count(DISTINCT \"o\".\"customer_id\"), "
	          "\"o\".\"amount\" AS \"__sort_key_0\" FROM \"order\" AS \"o\" GROUP BY \"o\".\"amount\" ORDER BY "
	          "\"o\".\"amount\" DESC NULLS LAST LIMIT 2");
	// A parameter for k, the query's own common table expressions and a filter stay with the kept rows.
	std::string with = "[9,,,[10,,,[6,sum,,[1,amount,o]]][11,,,[2,=,,[5,,1][5,,1]][2,%3E,,[1,amount,o][5,,3]]][12,,,]"
	                   "[13,,,[0,o,Order]][15,,,[5,extra,SELECT 1 AS x]][16,,," +
	                   Limit("bottom", DESC_AMOUNT, "%24k") + "]]";
	EXPECT_EQ(Compile(m, with, on),
	          "WITH \"sovra_limited_rows\" AS (WITH \"extra\" AS (SELECT 1 AS x) SELECT \"o\".\"amount\" AS "
	          "\"sovra_limited_0\" FROM \"order\" AS \"o\" WHERE \"o\".\"amount\" > 3 ORDER BY \"o\".\"amount\" ASC "
	          "NULLS LAST LIMIT $k) SELECT sum(\"sovra_limited_rows\".\"sovra_limited_0\") AS "
	          "\"sum(o.amount)\" FROM \"sovra_limited_rows\" AS \"sovra_limited_rows\"");
}

// Grouped and filtered: the kept rows project the keys, the values beside the aggregates and what the
// filters compare; the statement over them groups by the keys' columns and the values', and each unnamed
// item keeps the name the statement without the limit gives it.
TEST(LimitedAggregateCompile, GroupedAndFiltered) {
	Model m;
	std::string grouped = LimitedQuery("[1,name,c][6,sum,,[1,amount,o][12,,,[0,c,Customer]][11,,,[2,%3E,,[1,amount,o][5,,5]]]]",
	                                   Limit("top", DESC_AMOUNT), "[2,%3D,,[1,customer,o][0,c,Customer]]",
	                                   "[0,o,Order][0,c,Customer]", "[0,c,Customer]");
	EXPECT_EQ(Compile(m, grouped, CompileOptions()),
	          "WITH \"sovra_limited_rows\" AS (SELECT \"c\".\"cid\" AS \"sovra_limited_0\", \"c\".\"name\" AS "
	          "\"sovra_limited_1\", \"o\".\"amount\" AS \"sovra_limited_2\" FROM \"order\" AS \"o\" CROSS JOIN \"customer\" "
	          "AS \"c\" WHERE \"o\".\"customer_id\" = \"c\".\"cid\" ORDER BY \"o\".\"amount\" DESC NULLS LAST LIMIT 2) "
	          "SELECT \"sovra_limited_rows\".\"sovra_limited_1\" AS \"name\", sum(\"sovra_limited_rows\".\"sovra_limited_2\") "
	          "FILTER (WHERE (\"sovra_limited_rows\".\"sovra_limited_2\" > 5)) AS \"sum(o.amount) FILTER (WHERE (o.amount > "
	          "5))\" FROM \"sovra_limited_rows\" AS \"sovra_limited_rows\" GROUP BY \"sovra_limited_rows\".\"sovra_limited_0\", "
	          "\"sovra_limited_rows\".\"sovra_limited_1\"");
}

// An unnamed item is named as the database prints it: each name bare, or quoted where it is one of the
// database's keywords (in any case) or no plain word; not knowing the keywords, only the latter.
TEST(LimitedAggregateCompile, NamesAsTheDatabasePrintsThem) {
	Model m;
	std::string filtered = LimitedQuery("[6,count,,[0,Order,Order][11,,,[2,%3E,,[1,name,c][5,,5]]]]"
	                                    "[6,max,,[1,amount,Order]]",
	                                    Limit("top", "[6,sort_key_DESC,,[1,amount,Order]]"),
	                                    "[2,%3D,,[1,customer,Order][0,c,Customer]]", "[0,Order,Order][0,c,Customer]");
	CompileOptions known;
	known.keywords = std::make_shared<const std::set<std::string>>(std::set<std::string> {"name", "order"});
	// (the options, the names given)
	for (auto &expected : std::vector<std::pair<CompileOptions, std::vector<std::string>>> {
	         {known, {"count(\"Order\".oid) FILTER (WHERE (c.\"name\" > 5))", "max(\"Order\".amount)"}},
	         {CompileOptions(), {"count(Order.oid) FILTER (WHERE (c.name > 5))", "max(Order.amount)"}}}) {
		std::string sql = Compile(m, filtered, expected.first);
		for (auto &name : expected.second) {
			EXPECT_NE(sql.find(") AS " + sql::Ident(name)), std::string::npos) << name << "\n" << sql;
		}
	}
}

} // namespace
