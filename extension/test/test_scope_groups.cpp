// The decisions on a query's groups and clauses (the items of its groups, the keys its GROUP BY takes, the clause
// of each condition, the values its windows read over the groups, the keys its apart aggregates correlate on, the
// aggregates nested in others): their printer over decisions built by hand, and, for the outermost query, the same
// decisions taken again from its decision alone, as the pass decide_scopes takes them, which must be the
// compile's and leave its statement as it is.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_groups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	// `lines`: customers, their orders and the orders' lines, each line's order and each order's customer stored.
	explicit Model(bool lines = false) {
		if (lines) {
			catalog_fixture::Add(catalog, {"Customer", "Ord", "Line", "Customer.name", "Ord.prio", "Line.qty",
			                               "Ord.customer", "Line.order"});
			return;
		}
		catalog_fixture::Add(catalog, {"Person", "Company", "Order", "Person.name", "Person.age", "Company.title",
		                               "Order.amount", "Person.employer", "Order.customer"});
	}
};

// The orders of each person p, the company p works for joined by its key column; a condition of its own among the
// filters (`condition`) and its sort keys (`options`, the node 16) when given.
std::string PerPerson(const std::string &items, const std::string &grouping, const std::string &condition = "",
                      const std::string &options = "") {
	return "[9,,,[10,,," + items + "][11,,,[2,%3D%3D,,[1,customer,o][0,p,Person]][2,%3D%3D,,[1,employer,p][0,c,"
	       "Company]]" + condition + "][12" + grouping + "][13,,,[0,o,Order][0,p,Person][0,c,Company]][15,,,]" +
	       options + "]";
}

const std::string SUM = "[6,sum,,[1,amount,o]]";
const std::string RANK_BY_AGE = "[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]";

using query_trees::NodeOf;

// ---- the printer, over decisions built by hand ----

struct PrintCase {
	const char *name;
	std::string tree;
	std::function<void(const AstNode &, plan::ScopeDecision &)> build;
	std::string printed;
};

class GroupDecisionsPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(GroupDecisionsPrint, PrintsEachDecisionInTreeOrder) {
	const PrintCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	plan::ScopeDecision decided;
	c.build(*root, decided);
	EXPECT_EQ(compile::PrintGroupDecisions(*root, decided), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, GroupDecisionsPrint,
    ::testing::Values(
        // Nothing decided prints nothing.
        PrintCase {"nothing", PerPerson("[1,name,p]" + SUM, ",,,[0,p,Person]"),
                   [](const AstNode &, plan::ScopeDecision &) {}, ""},
        // An aggregate item of the groups, the key and an item the GROUP BY takes, a value of a condition on the
        // groups it finds grouped already; the joins of the equalities and the condition's clause.
        PrintCase {"keys_items_and_clauses",
                   PerPerson("[1,name,p]" + SUM, ",,,[0,p,Person]", "[2,%3E,,[2,%2B,,[1,age,p]" + SUM + "][5,,9]]"),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   d.grouped_items.insert(NodeOf(root, SUM));
	                   d.group_keys.keys.push_back(NodeOf(root, "[0,p,Person]", 1));  // the grouping's
	                   d.group_keys.items.push_back(NodeOf(root, "[1,name,p]"));
	                   d.group_keys.joining.insert(NodeOf(root, "[1,name,p]"));
	                   d.group_keys.values.push_back(NodeOf(root, "[1,age,p]"));
	                   d.clauses[NodeOf(root, "[2,==,,[1,customer,o][0,p,Person]]")] = compile::ConditionClause::JOINS;
	                   d.clauses[NodeOf(root, "[2,>,,[2,+,,[1,age,p][6,sum,,[1,amount,o]]][5,,9]]")] =
	                       compile::ConditionClause::HAVING;
                   },
                   "item [1,name,p]\ngroups [6,sum,,[1,amount,o]]\n"
                   "joins [2,==,,[1,customer,o][0,p,Person]]\n"
                   "having [2,>,,[2,+,,[1,age,p][6,sum,,[1,amount,o]]][5,,9]]\nvalue [1,age,p] grouped already\n"
                   "key [0,p,Person]\n"},
        // A window's value over the groups, a key a total per keys of its own correlates on, a ranking's clause
        // and an aggregate nested in another.
        PrintCase {"windows_correlated_and_nested",
                   PerPerson("[0,c,Company][6,sum,,[1,amount,o][12,,,[0,p,Person]]]" + RANK_BY_AGE +
                                 "[6,max,,[6,count,,[0,o,Order]]]",
                             ",,,[0,c,Company]", "[2,%3C%3D,," + RANK_BY_AGE + "[5,,3]]"),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   d.group_keys.windows.push_back(NodeOf(root, "[1,age,p]"));
	                   d.group_keys.windows_joining.insert(NodeOf(root, "[1,age,p]"));
	                   d.group_keys.correlated.push_back(NodeOf(root, "[0,p,Person]"));
	                   d.group_keys.correlated_joining.insert(NodeOf(root, "[0,p,Person]"));
	                   d.clauses[NodeOf(root, "[2,<=,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][5,,3]]")] =
	                       compile::ConditionClause::QUALIFY;
	                   d.clauses[NodeOf(root, "[2,==,,[1,employer,p][0,c,Company]]")] = compile::ConditionClause::WHERE;
	                   d.nested_aggregates.insert(NodeOf(root, "[6,max,,[6,count,,[0,o,Order]]]"));
                   },
                   "correlated [0,p,Person]\nwindow value [1,age,p]\nnested [6,max,,[6,count,,[0,o,Order]]]\n"
                   "where [2,==,,[1,employer,p][0,c,Company]]\n"
                   "qualify [2,<=,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][5,,3]]\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the outermost query's, taken again from its decision alone ----

struct QueryCase {
	const char *name;
	std::string query;
	bool lines = false;  // over customers, orders and lines (Model)
	bool eager = false;  // eager_aggregation groups the lines first
};

// The lines' quantities per customer and order (`filters`: the joins and conditions).
std::string PerOrder(const std::string &filters) {
	return "[9,,,[10,,,[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]][11,,," + filters +
	       "][12,,,[1,name,c][1,id,o]][13,,,[0,c,Customer][0,o,Ord][0,l,Line]][15,,,]]";
}

class OutermostGroups : public ::testing::TestWithParam<QueryCase> {};

// Under shadow the compile takes the outermost query's groups and clauses a second time, from its decision alone,
// and fails on any difference: it compiles, to the same statement, and every print of those decisions is the same.
TEST_P(OutermostGroups, AreTheCompilesDecisions) {
	Model m(GetParam().lines);
	CompileOptions options;
	std::string sql = CompileQuery(GetParam().query, m.catalog.Snapshot(), options).sql;
	EXPECT_EQ(sql.find("__sovra_eager_0") != std::string::npos, GetParam().eager) << sql;
	AstNodePtr root = ReadTree(GetParam().query);
	std::string keys = plan::PrintGroupKeys(*root, m.catalog.Snapshot(), options);
	std::string clauses = plan::PrintConditionClauses(*root, m.catalog.Snapshot(), options);
	std::string items = plan::PrintGroupedItems(*root, m.catalog.Snapshot(), options);
	options.shadow_scope_decision = true;
	CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(GetParam().query, m.catalog.Snapshot(), options));
	EXPECT_EQ(shadowed.sql, sql);
	EXPECT_EQ(plan::PrintGroupKeys(*root, m.catalog.Snapshot(), options), keys);
	EXPECT_EQ(plan::PrintConditionClauses(*root, m.catalog.Snapshot(), options), clauses);
	EXPECT_EQ(plan::PrintGroupedItems(*root, m.catalog.Snapshot(), options), items);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, OutermostGroups,
    ::testing::Values(
        // Items of the grouped person, one grouped already (the orders summed per person first, as in the next two).
        QueryCase {"items_of_the_groups", PerPerson("[0,p,Person][1,name,p][7,n,,[1,name,p]]" + SUM, ",,,[0,p,Person]"),
                   false, true},
        // No keys: the plain items group the query.
        QueryCase {"no_keys", PerPerson("[1,name,p][6,count,,[0,o,Order]]", ",,,")},
        // A condition on the groups and a sort key reading members of the grouped person.
        QueryCase {"values_of_conditions_and_sort_keys",
                   PerPerson("[1,name,p]" + SUM, ",,,[0,p,Person]", "[2,%3E,,[2,%2B,,[1,age,p]" + SUM + "][1,name,p]]",
                             "[16,,,[6,sort_key_DESC,,[1,age,p]]]"),
                   false, true},
        // A rollup's dimensions, a condition on each row beside them.
        QueryCase {"rollup", PerPerson("[1,name,p]" + SUM, ",rollup,,[1,name,p]", "[2,%3E,,[1,age,p][5,,1]]")},
        // Windows over the groups, one in a condition ranking them.
        QueryCase {"windows_over_the_groups",
                   PerPerson("[1,name,p]" + SUM + RANK_BY_AGE, ",,,[0,p,Person]",
                             "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,," + SUM + "]]][5,,3]]")},
        // A total per keys of its own beside the groups of the companies, in an item and in a condition.
        QueryCase {"correlated_on_keys_of_their_own",
                   PerPerson("[0,c,Company][6,sum,,[1,amount,o][12,,,[0,p,Person]]]", ",,,[0,c,Company]",
                             "[2,%3E,,[6,count,,[0,o,Order][12,,,[0,p,Person]]][6,count,,[0,p,Person]]]")},
        // A ranking of the rows with no aggregate, and a condition on each row.
        QueryCase {"rows_ranked", PerPerson("[1,name,p][1,amount,o]", ",,,",
                                            "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,amount,o]]]]"
                                            "[5,,3]][2,%3E,,[1,age,p][5,,1]]")},
        // A value variable bound to a total and compared in a second condition.
        QueryCase {"a_value_bound_to_a_total",
                   PerPerson("[1,name,p]", ",,,[0,p,Person]",
                             "[2,%3D%3D,,[0,x,Primitive]" + SUM + "][2,%3E,,[0,x,Primitive][5,,10]]"),
                   false, true},
        // The lines grouped per order first, a filter of their own and conditions on the groups among them.
        QueryCase {"lines_grouped_first",
                   PerOrder("[14,order,l,[5,,o]][14,customer,o,[5,,c]][2,%3E,,[1,qty,l][5,,1]]"
                            "[2,%3E,,[6,sum,,[1,qty,l]][5,,10]][2,%3C,,[6,sum,,[1,qty,l]][1,prio,o]]"),
                   true, true},
        // A condition ranking the groups keeps the lines with their orders.
        QueryCase {"lines_ranked_with_their_orders",
                   PerOrder("[14,order,l,[5,,o]][14,customer,o,[5,,c]]"
                            "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[6,sum,,[1,qty,l]]]]][5,,3]]"),
                   true, false}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

} // namespace
