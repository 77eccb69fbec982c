// Where the compile of a query writes each of its top-level conditions, decided before any of its sources is
// registered: on the rows (WHERE), on the groups (HAVING: the condition reads an aggregate over the query's rows,
// directly or through a value variable bound to one), on the ranked rows (QUALIFY: it reads a window), or as no
// condition at all (a filter written as the join it makes: "o.customer == c"). An aggregate grouped by keys of its
// own is a value of its own sub-query, which a condition reads on the rows. The writing puts each condition where
// it was decided.
#include "ast.hpp"
#include "catalog.hpp"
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
		catalog.RegisterConcept("Customer", "customer", "cid", "");
		catalog.RegisterConcept("Order", "order", "oid", "");
		catalog.RegisterProperty("Customer", "score", "score");
		catalog.RegisterProperty("Order", "amount", "amount");
		catalog.RegisterProperty("Order", "prio", "prio");
		catalog.RegisterRelationship("Order", "customer", "Customer", "FK:customer_id");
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
        // A value variable bound to the group's total reads the total where it is read: the condition on it and
        // the binding's own presence test are conditions on the groups.
        ClauseCase {"a_condition_on_a_value_bound_to_a_total",
                    query_trees::Root("[1,cid,c]",
                                      PLACED + "[2,%3D%3D,,[0,x,Primitive][6,sum,,[1,amount,o]]]" +
                                          "[2,%3E,,[0,x,Primitive][5,,10]]",
                                      SOURCES, BY_C),
                    "joins " + PLACED_DUMP +
                        "\nhaving [2,>,,[0,x,Primitive][5,,10]]\nhaving presence of "
                        "[2,==,,[0,x,Primitive][6,sum,,[1,amount,o]]]\n",
                    true},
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
                    "joins " + PLACED_DUMP + "\nwhere [2,>,,[6,sum,,[1,amount,o][12,,,[1,prio,o]]][5,,2]]\n"}),
    [](const ::testing::TestParamInfo<ClauseCase> &info) { return std::string(info.param.name); });

} // namespace
