// Where the compile of a query writes each of its top-level conditions, decided before any of its sources is
// registered: on the rows (WHERE), on the groups (HAVING: the condition reads an aggregate over the query's rows,
// directly or through a value variable bound to one), on the ranked rows (QUALIFY: it reads a window), or as no
// condition at all (a filter written as the join it makes: "o.customer == c"). An aggregate grouped by keys of its
// own is a value of its own sub-query, which a condition reads on the rows. A weighted call or an indexed member's
// equality binding variables is a condition on the rows, or its bridge's join alone where it compares none of its
// places; so is each conjunct a negation binding variables of its own writes inside. The writing puts each
// condition where it was decided.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddKeyedOrders(catalog);
		catalog.RegisterRelationship("Customer", "bought", "Order", "JT:purchase:cid:oid!day#qty");
		catalog.RegisterRelationship("Customer", "price", "", "JV:customer_price:cid:price!day");
	}
};

const std::string PLACED = "[2,%3D,,[1,customer,o][0,c,Customer]]";
const std::string PLACED_DUMP = "[2,=,,[1,customer,o][0,c,Customer]]";
const std::string SOURCES = "[0,o,Order][0,c,Customer]";
const std::string BY_C = "[0,c,Customer]";
const std::string RANKED = "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,score,c]]]][5,,3]]";
const std::string RANKED_DUMP = "[2,<=,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,score,c]]]][5,,3]]";

struct ClauseCase {
	const char *name;
	std::string tree;
	std::string decided;
	// The clauses the SQL then holds.
	bool having = false;
	bool qualify = false;
	std::string where = std::string();  // what the SQL's WHERE holds, to its end ("": not asked)
};

class ConditionClauses : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(ConditionClauses, AreDecidedBeforeTheSources) {
	const ClauseCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintConditionClauses(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(sql.find(" HAVING ") != std::string::npos, c.having) << sql;
	EXPECT_EQ(sql.find(" QUALIFY ") != std::string::npos, c.qualify) << sql;
	if (!c.where.empty()) {
		size_t where = sql.find(" WHERE ");
		ASSERT_NE(where, std::string::npos) << sql;
		EXPECT_EQ(sql.substr(where + 7), c.where) << sql;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ConditionClauses,
    ::testing::Values(
        ClauseCase {"a_condition_on_the_rows", query_trees::Root("[1,cid,c]", "[2,%3E,,[1,score,c][5,,1]]", BY_C),
                    "where [2,>,,[1,score,c][5,,1]]\n"},
        // The customers with more than one order: the count is the group's.
        ClauseCase {"a_condition_on_a_count_of_the_groups",
                    query_trees::Root("[1,cid,c]", PLACED + "[2,%3E,,[6,count,,[0,o,Order]][5,,1]]", SOURCES, BY_C),
                    "joins " + PLACED_DUMP + "\nhaving [2,>,,[6,count,,[0,o,Order]][5,,1]]\n", true},
        ClauseCase {"a_ranking", query_trees::Root("[1,cid,c]", RANKED, BY_C), "qualify " + RANKED_DUMP + "\n", false,
                    true},
        // A value variable bound to the group's total is the total where it is read (the tree is compiled so
        // rewritten): the condition on it is one on the groups.
        ClauseCase {"a_condition_on_a_value_bound_to_a_total",
                    query_trees::Root("[1,cid,c]",
                                      PLACED + "[2,%3D%3D,,[0,x,Primitive][6,sum,,[1,amount,o]]]" +
                                          "[2,%3E,,[0,x,Primitive][5,,10]]",
                                      SOURCES, BY_C),
                    "joins " + PLACED_DUMP + "\nhaving [2,>,,[6,sum,,[1,amount,o]][5,,10]]\n", true},
        // Bound to a ranking, the value and its presence are conditions on the ranked rows.
        ClauseCase {"a_condition_on_a_value_bound_to_a_ranking",
                    query_trees::Root("[1,cid,c]",
                                      "[2,%3D%3D,,[0,r,Primitive][6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,"
                                      "score,c]]]]][2,%3C%3D,,[0,r,Primitive][5,,3]]",
                                      BY_C),
                    "qualify [2,<=,,[0,r,Primitive][5,,3]]\nqualify presence of "
                    "[2,==,,[0,r,Primitive][6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,score,c]]]]]\n",
                    false, true},
        // Grouped by keys of its own (the orders' priority, not the query's customer), a total is a value of
        // its own sub-query, which the condition reads on each row.
        ClauseCase {"a_condition_on_a_total_per_other_keys",
                    query_trees::Root("[1,cid,c]", PLACED + "[2,%3E,,[6,sum,,[1,amount,o][12,,,[1,prio,o]]][5,,2]]",
                                      SOURCES, BY_C),
                    "joins " + PLACED_DUMP + "\nwhere [2,>,,[6,sum,,[1,amount,o][12,,,[1,prio,o]]][5,,2]]\n"},
        // A chain of filtered values is a value of the row.
        ClauseCase {"a_condition_on_a_chain_of_filtered_values",
                    query_trees::Root("[1,cid,c]",
                                      "[2,%3D,,[6,coalesce,,[6,,,[5,,%27high%27][11,,,[2,%3E,,[1,score,c][5,,5]]]][5,,%27low%27]]"
                                      "[5,,%27high%27]]",
                                      BY_C),
                    "where [2,=,,[6,coalesce,,[6,,,[5,,'high'][11,,,[2,>,,[1,score,c][5,,5]]]][5,,'low']][5,,'high']]\n",
                    false, false, "coalesce(CASE WHEN (\"c\".\"score\" > 5) THEN 'high' ELSE NULL END, 'low') = 'high'"},
        // A weighted call binding its value and its index is its bridge's join and no condition.
        ClauseCase {"a_weighted_call_binding_every_place",
                    query_trees::Root("[1,cid,c][0,q,Primitive][0,d,Primitive]",
                                      "[27,bought,c,[5,,o][0,q,Primitive][0,d,Primitive]]", SOURCES),
                    "joins binding [27,bought,c,[5,,o][0,q,Primitive][0,d,Primitive]]\n", false, false,
                    "\"jt1\".\"cid\" = \"c\".\"cid\" AND \"jt1\".\"oid\" = \"o\".\"oid\""},
        // Its index a constant: the bridge's join, and the index compared on the rows.
        ClauseCase {"a_weighted_call_comparing_its_index",
                    query_trees::Root("[1,cid,c][0,q,Primitive]", "[27,bought,c,[5,,o][0,q,Primitive][5,,3]]", SOURCES),
                    "where binding [27,bought,c,[5,,o][0,q,Primitive][5,,3]]\n", false, false,
                    "\"jt1\".\"cid\" = \"c\".\"cid\" AND \"jt1\".\"oid\" = \"o\".\"oid\" AND (\"jt1\".\"day\" = 3)"},
        // An indexed member's equality binding its index and its value states that the member has one.
        ClauseCase {"an_indexed_member_binding_its_places",
                    query_trees::Root("[1,cid,c][0,d,Primitive][0,x,Primitive]",
                                      "[2,%3D,,[1,price,c,[0,d,Primitive]][0,x,Primitive]]", BY_C),
                    "where binding [2,=,,[1,price,c,[0,d,Primitive]][0,x,Primitive]]\n", false, false,
                    "\"jv1\".\"cid\" = \"c\".\"cid\" AND \"jv1\".\"price\" IS NOT NULL AND (\"jv1\".\"price\" IS NOT "
                    "NULL)"}),
    [](const ::testing::TestParamInfo<ClauseCase> &info) { return std::string(info.param.name); });

// Inside a negation binding variables of its own, each conjunct is a condition on the scope's rows, or the joins
// it makes alone: "no order of c bought on a day with a quantity over 5" joins the bridge and compares its value.
struct LocalCase {
	const char *name;
	std::string tree;
	std::string decided;
	std::string written;  // the negation's test, as the SQL holds it
};

class LocalClauses : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalClauses, AreDecidedBeforeTheScopesVariables) {
	const LocalCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintLocalClauses(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find(c.written), std::string::npos) << sql;
}

const std::string BOUGHT = "[14,bought,c,[5,,o]]";
const std::string BOUGHT_BIG = "[2,%3E,,[1,amount,o][5,,5]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalClauses,
    ::testing::Values(
        // The call joins the negation's own order to the customer; the amount is a condition on its rows.
        LocalCase {"a_call_and_a_condition",
                   query_trees::Root("[1,cid,c]", "[6,NOT,,[3,%26,," + BOUGHT + BOUGHT_BIG + "]]",
                                     "[0,c,Customer][0,o,Order]"),
                   "[6,NOT,,[3,&,,[14,bought,c,[5,,o]][2,>,,[1,amount,o][5,,5]]]] joins [14,bought,c,[5,,o]]\n"
                   "[6,NOT,,[3,&,,[14,bought,c,[5,,o]][2,>,,[1,amount,o][5,,5]]]] where [2,>,,[1,amount,o][5,,5]]\n",
                   "NOT(EXISTS (SELECT 1 FROM \"order\" AS \"o\" CROSS JOIN \"purchase\" AS \"jt1\" WHERE \"jt1\".\"cid\" = "
                   "\"c\".\"cid\" AND \"jt1\".\"oid\" = \"o\".\"oid\" AND (\"o\".\"amount\" > 5)))"},
        // A weighted call binding the value a condition beside it reads: its bridge joins the scope's rows.
        LocalCase {"a_weighted_call_binding_its_value",
                   query_trees::Root("[1,cid,c]",
                                     "[6,NOT,,[3,%26,,[27,bought,c,[5,,o][0,q,Primitive][0,d,Primitive]]"
                                     "[2,%3E,,[0,q,Primitive][5,,5]]]]",
                                     "[0,c,Customer][0,o,Order]"),
                   "[6,NOT,,[3,&,,[27,bought,c,[5,,o][0,q,Primitive][0,d,Primitive]][2,>,,[0,q,Primitive][5,,5]]]] joins "
                   "[27,bought,c,[5,,o][0,q,Primitive][0,d,Primitive]]\n"
                   "[6,NOT,,[3,&,,[27,bought,c,[5,,o][0,q,Primitive][0,d,Primitive]][2,>,,[0,q,Primitive][5,,5]]]] where "
                   "[2,>,,[0,q,Primitive][5,,5]]\n",
                   "NOT(EXISTS (SELECT 1 FROM \"order\" AS \"o\" CROSS JOIN \"purchase\" AS \"jt1\" WHERE \"jt1\".\"cid\" = "
                   "\"c\".\"cid\" AND \"jt1\".\"oid\" = \"o\".\"oid\" AND (\"jt1\".\"qty\" > 5)))"}),
    [](const ::testing::TestParamInfo<LocalCase> &info) { return std::string(info.param.name); });

// Which projection items are values of the groups or the ranked rows, decided before the sources as the
// conditions' clauses are: a count of the customer's orders and a ranking are, the customer's own key is a key of
// the groups, and a total grouped by keys of its own is a value of its own sub-query, a key as well. An aggregate
// whose argument reads another is refused where it is written.
struct ItemCase {
	const char *name;
	std::string tree;
	std::string decided;
	std::string written;  // the SQL's text from its last GROUP BY on ("": no GROUP BY), or the refusal
};

class GroupedItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(GroupedItems, AreDecidedBeforeTheSources) {
	const ItemCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintGroupedItems(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql;
	// The binder's own reading of a value bound to a total (bound_aggregates writes the total in its place).
	CompileOptions options;
	options.passes_off = {plan::BOUND_AGGREGATES};
	try {
		sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	} catch (const std::exception &e) {
		sql = e.what();
	}
	size_t group_by = sql.rfind(" GROUP BY ");
	if (c.written.find("aggregate") != std::string::npos) {
		EXPECT_NE(sql.find(c.written), std::string::npos) << sql;
	} else {
		EXPECT_EQ(group_by == std::string::npos ? std::string() : sql.substr(group_by + 1), c.written) << sql;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, GroupedItems,
    ::testing::Values(
        // The customer's score, one value per group, is a key of the groups beside the customer.
        ItemCase {"a_key_a_value_of_the_group_and_a_count",
                  query_trees::Root("[1,cid,c][1,score,c][6,count,,[0,o,Order]]", PLACED, SOURCES, BY_C),
                  "rows [1,cid,c]\nrows [1,score,c]\ngroups [6,count,,[0,o,Order]]\n",
                  "GROUP BY \"c\".\"cid\", \"c\".\"score\""},
        ItemCase {"a_ranking",
                  query_trees::Root("[1,cid,c][6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,score,c]]]]", "", BY_C),
                  "rows [1,cid,c]\ngroups [6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,score,c]]]]\n", ""},
        // A total per keys the query does not group by: its sub-query is correlated on them, so they join the
        // GROUP BY.
        ItemCase {"a_total_per_other_keys",
                  query_trees::Root("[1,cid,c][6,sum,,[1,amount,o][12,,,[1,prio,o]]]", PLACED, SOURCES, BY_C),
                  "rows [1,cid,c]\nrows [6,sum,,[1,amount,o][12,,,[1,prio,o]]]\n",
                  "GROUP BY \"c\".\"cid\", \"o\".\"prio\""},
        // Bound to the group's total, the value variable is the total where it is read.
        ItemCase {"a_value_bound_to_a_total",
                  query_trees::Root("[1,cid,c][0,x,Primitive]", PLACED + "[2,%3D%3D,,[0,x,Primitive][6,sum,,[1,amount,o]]]",
                                    SOURCES, BY_C),
                  "rows [1,cid,c]\ngroups [7,x,,[6,sum,,[1,amount,o]]]\n",
                  "GROUP BY \"c\".\"cid\" HAVING (sum(\"o\".\"amount\") IS NOT NULL)"},
        ItemCase {"an_aggregate_of_an_aggregate",
                  query_trees::Root("[1,cid,c][6,max,,[6,count,,[0,o,Order]]]", PLACED, SOURCES, BY_C),
                  "rows [1,cid,c]\ngroups [6,max,,[6,count,,[0,o,Order]]]\nrefused [6,max,,[6,count,,[0,o,Order]]]\n",
                  "an aggregate cannot hold another aggregate"},
        // Inside a count compared with zero or a negation binding variables of its own, the aggregate is the
        // compile's of that test or negation, which refuses it; the query's own compile decides nothing of it.
        ItemCase {"an_aggregate_of_an_aggregate_in_a_count_compared_with_zero",
                  query_trees::Root("[1,cid,c]",
                                    "[2,%3D%3D,,[6,count,,[0,o,Order][11,,," + PLACED +
                                        "[2,%3E,,[1,prio,o][6,avg,,[6,count,,[0,p,Order]]]]]][5,,0]]",
                                    BY_C),
                  "rows [1,cid,c]\n", "an aggregate cannot hold another aggregate"},
        ItemCase {"an_aggregate_of_an_aggregate_in_a_negation",
                  query_trees::Root("[1,cid,c]",
                                    "[6,NOT,,[3,%26,," + BOUGHT + "[2,%3E,,[1,amount,o][6,max,,[6,count,,[0,p,Order]]]]]]",
                                    "[0,c,Customer][0,o,Order]"),
                  "rows [1,cid,c]\n", "an aggregate cannot hold another aggregate"}),
    [](const ::testing::TestParamInfo<ItemCase> &info) { return std::string(info.param.name); });

} // namespace
