// The outermost query's last decisions before its sources taken by the pass decide_scopes (its groups, its
// registration order, the layout of its rows, its clauses): the pass alone over queries without a compiler, its
// result moved before it is read, and the compile's own road taken again under shadow, which must decide as the
// pass did and leave the statement as it is.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_scope.hpp"
#include "outermost_tail.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct QueryCase {
	const char *name;
	std::function<void(Catalog &)> model;
	std::string tree;
	// Lines of what the pass decides last (PrintOutermostTail), taken with no compiler, and lines it never holds.
	std::vector<std::string> decided;
	std::vector<std::string> not_decided;
};

class OutermostTail : public ::testing::TestWithParam<QueryCase> {};

// The pass over the bound plan, no compiler made, its result moved before it is read as the compile moves it: it
// decides the groups, the order, the rows and the clauses by itself, eager_aggregation asking the catalog alone
// whether the lines' rows read values from another table of their identity.
TEST_P(OutermostTail, IsTakenByThePass) {
	Catalog catalog;
	GetParam().model(catalog);
	AstNodePtr root = ReadTree(GetParam().tree);
	plan::BoundPlan bound = plan::Bind(*root, catalog.Snapshot());
	compile::OutermostScope passed = outermost_scope::PassOver(*root, bound, catalog.Snapshot(), CompileOptions());
	compile::OutermostScope scope = std::move(passed);
	std::string printed = compile::PrintOutermostTail(*root, scope.decided, scope.registration_joins,
	                                                  compile::PrintLaidOutRows(scope.rows_layout, scope.rows_declined));
	outermost_scope::ExpectLines(printed, GetParam().decided);
	for (auto &line : GetParam().not_decided) {
		EXPECT_EQ(("\n" + printed).find("\n" + line + "\n"), std::string::npos) << line << "\n" << printed;
	}
}

// The compile's own road, taken again under shadow, decides what the pass decided (a difference fails it), and the
// statement is the one written without the check.
TEST_P(OutermostTail, IsWhatTheCompilesOwnRoadDecides) {
	Catalog catalog;
	GetParam().model(catalog);
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, catalog.Snapshot());
	CompileOptions options;
	options.shadow_scope_decision = true;
	options.shadow_rows_layout = true;
	EXPECT_NO_THROW(CompileQuery(GetParam().tree, catalog.Snapshot(), options));
}

void People(Catalog &catalog) {
	catalog_fixture::Add(catalog, {"Person", "Company", "Person.name", "Person.age", "Company.title",
	                               "Person.employer", "Person.knows", "Person.tag"});
}
// Lines below a concept of their identity: `quantity_above` whether it stores their quantity.
std::function<void(Catalog &)> LinesBelowItems(bool quantity_above) {
	return [quantity_above](Catalog &c) {
		catalog_fixture::Add(c, {"Customer", "Ord", "Customer.name"});
		c.RegisterProperty("Ord", "cust", "cust");
		c.RegisterConcept("Item", "item", "no", "");
		c.RegisterProperty("Item", quantity_above ? "qty" : "label", quantity_above ? "qty" : "label");
		c.RegisterConcept("Line", "line", "no", "Item");
		c.RegisterProperty("Line", "qty", "qty");
		c.RegisterRelationship("Line", "order", "Ord", "FK:order_id");
	};
}
const std::string PER_ORDER = "[9,,,[10,,,[1,name,c][1,id,o][6,sum,,[1,qty,l]]][11,,,[14,order,l,[5,,o]]"
                              "[2,%3D%3D,,[1,cust,o][1,id,c]]][12,,,[1,name,c][1,id,o]][13,,,[0,c,Customer][0,o,Ord]"
                              "[0,l,Line]][15,,,]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, OutermostTail,
    ::testing::Values(
        // A path through a bridge: the order of its ends, the bridge joined after them.
        QueryCase {"a_path_through_a_bridge", People,
                   Root("[1,name,p][1,name,q]", "", "[0,p,Person][0,q,Person,[1,knows,p]]"),
                   {"order p q", "p first", "q inner", "jt(p.knows->q) inner"}, {}},
        // A count of members per name, a condition on each row and one on the groups.
        QueryCase {"a_count_per_name_beside_a_condition_on_the_groups", People,
                   Root("[1,name,p][6,count,,[1,knows,p]]",
                        "[2,%3E,,[1,age,p][5,,3]][2,%3E,,[6,count,,[1,knows,p]][5,,1]]", "[0,p,Person]", "[1,name,p]"),
                   {"key [1,name,p]", "groups [6,count,,[1,knows,p]]", "where [2,>,,[1,age,p][5,,3]]",
                    "having [2,>,,[6,count,,[1,knows,p]][5,,1]]", "order p", "p first"},
                   {}},
        // An optional call binding v: its presence tested in WHERE, a condition written of its own.
        QueryCase {"an_optional_call", People,
                   Root("[1,name,p][0,v,Primitive]", "[2,%3D,optional call,[1,tag,p][0,v,Primitive]]", "[0,p,Person]"),
                   {"order p v", "planned where presence of binding v", "p first"}, {}},
        // Lines grouped per order before the joins where their own table holds every value read of them; not
        // where a concept above them, of their identity, stores their quantity.
        QueryCase {"lines_of_their_own_table_below_items", LinesBelowItems(false), PER_ORDER,
                   {"key [1,name,c]", "key [1,id,o]", "groups l per l.order_id = o; where -; having -", "order c o l",
                    "c first", "o inner", "l inner grouped"},
                   {"none"}},
        QueryCase {"lines_reading_their_quantity_from_items", LinesBelowItems(true), PER_ORDER,
                   {"none", "order c o l", "c first", "o inner", "l inner"},
                   {"groups l per l.order_id = o; where -; having -"}}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

} // namespace
