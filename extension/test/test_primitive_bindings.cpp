// Which filter binds each value variable of a query (plan::BindPrimitiveVariables), and that the query
// reads the value the binding gives it.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "compiler.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct BindingCase {
	const char *name;
	std::string filters;
	std::string bindings;
	std::set<std::string> bound = {};      // bound before the filters
	std::set<std::string> enclosing = {};  // variables of an enclosing query
};

class PrimitiveBindings : public ::testing::TestWithParam<BindingCase> {};

TEST_P(PrimitiveBindings, Decides) {
	AstNodePtr root = ReadTree("[9,,,[10,,,[1,name,p]][11,,," + GetParam().filters +
	                           "][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]");
	const std::set<std::string> concepts = {"p", "q", "r"};
	plan::PrimitiveStateOf state_of = [&](const std::string &alias) {
		plan::PrimitiveState state;
		state.own = !GetParam().enclosing.count(alias);
		state.primitive = !concepts.count(alias);
		state.bound = GetParam().bound.count(alias) > 0;
		return state;
	};
	auto bindings = plan::BindPrimitiveVariables(plan::FilterConjuncts(*root), state_of);
	EXPECT_EQ(plan::PrintPrimitiveBindings(bindings), GetParam().bindings);
}

const char WEIGH_S[] = "[27,knows,p,[5,,q][0,s,Primitive]]";
const char SELLS_D_X[] = "[27,sells,p,[5,,q][0,x,Primitive][0,d,Primitive]]";
const char SELLS_D_5[] = "[27,sells,p,[5,,q][5,,5][0,d,Primitive]]";
const char PRICE_D_X[] = "[2,%3D,,[1,price,p,[0,d,Primitive]][0,x,Primitive]]";
const char PRICE_D_5[] = "[2,%3D,,[1,price,p,[0,d,Primitive]][5,,5]]";
// The same as the bindings print them.
const char PRICE_D_X_SHOWN[] = "[2,=,,[1,price,p,[0,d,Primitive]][0,x,Primitive]]";
const char PRICE_D_5_SHOWN[] = "[2,=,,[1,price,p,[0,d,Primitive]][5,,5]]";
const char DEGREE_P_X[] = "[14,degree,p,[5,,x][16,degree,,]]";
const char DEGREE_Q_X[] = "[14,degree,q,[5,,x][16,degree,,]]";

INSTANTIATE_TEST_SUITE_P(
    Filters, PrimitiveBindings,
    ::testing::Values(
        // An equality binds the variable to the other side, whichever way round it is written.
        BindingCase {"constant", "[2,%3D%3D,,[0,x,Primitive][5,,5]]", "x <- [5,,5]\n"},
        BindingCase {"member_on_the_left", "[2,%3D%3D,,[1,age,p][0,x,Primitive]]", "x <- [1,age,p]\n"},
        // A variable equated with another is bound once that one is, whatever the filters' order.
        BindingCase {"chain_written_backwards",
                     "[2,%3D%3D,,[0,y,Primitive][0,x,Primitive]][2,%3D%3D,,[0,x,Primitive][1,age,p]]",
                     "x <- [1,age,p]\ny <- [0,x,Primitive]\n"},
        BindingCase {"equated_only_with_each_other", "[2,%3D%3D,,[0,y,Primitive][0,x,Primitive]]", ""},
        // The first filter that can bind a variable does; a later one is a condition on it.
        BindingCase {"first_equality_wins", "[2,%3D%3D,,[0,x,Primitive][5,,1]][2,%3D%3D,,[0,x,Primitive][5,,2]]",
                     "x <- [5,,1]\n"},
        // A comparison binds nothing; neither does an equality of a variable bound before the filters.
        BindingCase {"comparison", "[2,%3E,,[0,x,Primitive][5,,1]]", ""},
        BindingCase {"bound_by_a_graph_call", "[2,%3D%3D,,[0,x,Primitive][5,,1]]", "", {"x"}},
        BindingCase {"reads_a_graph_result", "[2,%3D%3D,,[0,y,Primitive][0,x,Primitive]]", "y <- [0,x,Primitive]\n",
                     {"x"}},
        // A weighted call of the query's own variables binds its value before any equality does.
        BindingCase {"weighted_call_before_an_equality", std::string("[2,%3D%3D,,[0,s,Primitive][5,,3]]") + WEIGH_S,
                     std::string("s <- call ") + WEIGH_S + "\n"},
        // One reaching an enclosing query's variable joins no bridge here: the equality binds instead.
        BindingCase {"weighted_call_of_an_enclosing_variable",
                     std::string("[2,%3D%3D,,[0,s,Primitive][5,,3]]") + WEIGH_S, "s <- [5,,3]\n", {}, {"q"}},
        // A concept variable in the value's place is not bound by the call.
        BindingCase {"weighted_call_of_an_entity", "[27,knows,p,[5,,q][0,r,Primitive]]", ""},
        // The call binds its index variables too, after its value, one binding each; a constant in either
        // place binds nothing, and a variable bound before the filters is compared, not bound.
        BindingCase {"index_and_value", SELLS_D_X, std::string("x <- call ") + SELLS_D_X + "\nd <- call " + SELLS_D_X + "\n"},
        BindingCase {"index_beside_a_constant_value", SELLS_D_5,
                     std::string("d <- call ") + SELLS_D_5 + "\n"},
        BindingCase {"index_bound_before", SELLS_D_X, std::string("x <- call ") + SELLS_D_X + "\n", {"d"}},
        BindingCase {"index_before_an_equality", std::string("[2,%3D%3D,,[0,d,Primitive][5,,3]]") + SELLS_D_5,
                     std::string("d <- call ") + SELLS_D_5 + "\n"},
        BindingCase {"index_of_an_enclosing_end", SELLS_D_5, "", {}, {"q"}},
        // An equality with an indexed member binds the member's index variables, then a value variable on
        // its other side; with every index place bound or constant it is a plain equality; an index variable
        // equated before is still the member's (the equality is then a condition on it).
        BindingCase {"indexed_member_index_and_value", PRICE_D_X,
                     std::string("d <- member ") + PRICE_D_X_SHOWN + "\nx <- member " + PRICE_D_X_SHOWN + "\n"},
        BindingCase {"indexed_member_beside_a_constant_value", PRICE_D_5, std::string("d <- member ") + PRICE_D_5_SHOWN + "\n"},
        BindingCase {"indexed_member_index_bound_before", PRICE_D_X,
                     "x <- [1,price,p,[0,d,Primitive]]\n", {"d"}},
        BindingCase {"indexed_member_before_an_equality", std::string("[2,%3D%3D,,[0,d,Primitive][5,,3]]") + PRICE_D_X,
                     std::string("d <- member ") + PRICE_D_X_SHOWN + "\nx <- member " + PRICE_D_X_SHOWN + "\n"},
        BindingCase {"indexed_member_of_an_unknown_owner", PRICE_D_X, "x <- [1,price,p,[0,d,Primitive]]\n", {}, {"p"}},
        // A graph call binds a value argument to its result column before any other filter, wherever it is
        // written; a later call, or a later column of the same call, is joined to the value instead.
        BindingCase {"graph_call", DEGREE_P_X, "x <- graph degree argument 2\n"},
        BindingCase {"graph_call_before_an_equality_written_first",
                     std::string("[2,%3D%3D,,[0,x,Primitive][5,,1]]") + DEGREE_P_X, "x <- graph degree argument 2\n"},
        BindingCase {"second_graph_call", std::string(DEGREE_P_X) + DEGREE_Q_X, "x <- graph degree argument 2\n"},
        BindingCase {"one_value_in_two_columns", "[14,reachable,x,[5,,x][16,reachable,,]]",
                     "x <- graph reachable argument 1\n"},
        BindingCase {"equality_reads_a_graph_result",
                     std::string("[2,%3D%3D,,[0,y,Primitive][0,x,Primitive]]") + DEGREE_P_X,
                     "x <- graph degree argument 2\ny <- [0,x,Primitive]\n"},
        // Entity arguments bind nothing; nor does an argument the query does not have as a value variable
        // (a constant the column is compared with), nor one bound before the filters.
        BindingCase {"graph_call_of_entities", "[14,degree,p,[5,,q][16,degree,,]]", ""},
        BindingCase {"graph_call_of_a_constant", DEGREE_P_X, "", {}, {"x"}},
        BindingCase {"graph_call_of_a_bound_value", DEGREE_P_X, "", {"x"}}),
    [](const ::testing::TestParamInfo<BindingCase> &info) { return std::string(info.param.name); });

struct AggregateValueCase {
	const char *name;
	std::string projections;
	std::string filters;
	std::string values;  // PrintAggregateValues
};

class AggregateValues : public ::testing::TestWithParam<AggregateValueCase> {};

TEST_P(AggregateValues, Decides) {
	AstNodePtr root = ReadTree("[9,,,[10,,," + GetParam().projections + "][11,,," + GetParam().filters +
	                           "][12,,,][13,,,[0,s,Supplier][0,p,Product]][15,,,]]");
	std::map<std::string, int> mentions;
	std::vector<const AstNode *> pending {root.get()};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::VARIABLE) && node->value == "Primitive") {
			mentions[node->name]++;
		}
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
	auto values = plan::BindAggregateValues(
	    *root, mentions, [](const AstNode &node) {
		    return node.Is(NodeCode::FUNCTION_CALL) && plan::AggregateNames().count(node.name) > 0;
	    });
	EXPECT_EQ(plan::PrintAggregateValues(values, *root), GetParam().values);
}

const char SUPPLIES_X[] = "[27,supplies,s,[5,,p][0,x,Primitive]]";
const char MAX_X[] = "[6,max,,[0,x,Primitive][11,,,[27,supplies,s,[5,,p][0,x,Primitive]]]]";
const char MIN_X[] = "[6,min,,[0,x,Primitive][11,,,[27,supplies,s,[5,,p][0,x,Primitive]]]]";

INSTANTIATE_TEST_SUITE_P(
    Aggregates, AggregateValues,
    ::testing::Values(
        // The aggregate reads the value its filter weighs: the call binds it for the aggregate's rows.
        AggregateValueCase {"argument", MAX_X, "", std::string(MAX_X) + ": x\n"},
        AggregateValueCase {"another_filter", "[6,count,,[0,p,Product][11,,,[27,supplies,s,[5,,p][0,x,Primitive]][2,%3E,,[0,x,Primitive][5,,6]]]]",
                            "", "[6,count,,[0,p,Product][11,,,[27,supplies,s,[5,,p][0,x,Primitive]][2,>,,[0,x,Primitive][5,,6]]]]: x\n"},
        AggregateValueCase {"in_an_arm", std::string("[6,coalesce,,") + MAX_X + "[5,,0]]", "",
                            std::string(MAX_X) + ": x\n"},
        // Two aggregates each bind the value for their own rows.
        AggregateValueCase {"two_aggregates", std::string(MAX_X) + MIN_X, "",
                            std::string(MAX_X) + ": x\n" + MIN_X + ": x\n"},
        // Two calls weighing one variable: the first binds it, the second compares with it.
        AggregateValueCase {"two_calls", "[6,sum,,[0,x,Primitive][11,,,[27,supplies,s,[5,,p][0,x,Primitive]][27,ships,s,[5,,p][0,x,Primitive]]]]",
                            "", "[6,sum,,[0,x,Primitive][11,,,[27,supplies,s,[5,,p][0,x,Primitive]][27,ships,s,[5,,p][0,x,Primitive]]]]: x\n"},
        // The call alone names the value: it asks for the pair, whatever its value.
        AggregateValueCase {"pair_asked", "[6,count,,[0,p,Product][11,,,[27,supplies,s,[5,,p][0,x,Primitive]]]]", "", ""},
        // A value the query's own filters weigh is bound there; the aggregate's call compares with it.
        AggregateValueCase {"bound_by_the_query", MAX_X, SUPPLIES_X, ""},
        AggregateValueCase {"read_by_a_projection", std::string(MAX_X) + "[0,x,Primitive]", "", ""},
        // An index variable the aggregate reads besides is bound by the call for its rows, alone or with the
        // value; one the call alone names asks for the pairs whatever it is.
        AggregateValueCase {"index_argument", "[6,count,,[0,d,Primitive][11,,,[27,sells,s,[5,,p][5,,4][0,d,Primitive]]]]",
                            "", "[6,count,,[0,d,Primitive][11,,,[27,sells,s,[5,,p][5,,4][0,d,Primitive]]]]: d\n"},
        AggregateValueCase {"index_in_another_filter",
                            "[6,sum,,[0,x,Primitive][11,,,[27,sells,s,[5,,p][0,x,Primitive][0,d,Primitive]][2,%3E,,[0,d,Primitive][5,,2]]]]",
                            "", "[6,sum,,[0,x,Primitive][11,,,[27,sells,s,[5,,p][0,x,Primitive][0,d,Primitive]][2,>,,[0,d,Primitive][5,,2]]]]: x d\n"},
        // An indexed member's equality binds its index variables and its value for the aggregate's rows, the
        // index read once or not: nothing else would bind it.
        AggregateValueCase {"indexed_member",
                            "[6,sum,,[0,x,Primitive][11,,,[2,%3D,,[1,price,s,[0,d,Primitive]][0,x,Primitive]][2,%3E,,[0,d,Primitive][5,,2]]]]",
                            "", "[6,sum,,[0,x,Primitive][11,,,[2,=,,[1,price,s,[0,d,Primitive]][0,x,Primitive]][2,>,,[0,d,Primitive][5,,2]]]]: d x\n"},
        AggregateValueCase {"indexed_member_index_named_once",
                            "[6,max,,[0,x,Primitive][11,,,[2,%3D,,[1,price,s,[0,d,Primitive]][0,x,Primitive]]]]",
                            "", "[6,max,,[0,x,Primitive][11,,,[2,=,,[1,price,s,[0,d,Primitive]][0,x,Primitive]]]]: d x\n"},
        AggregateValueCase {"index_asked", "[6,count,,[0,p,Product][11,,,[27,sells,s,[5,,p][5,,4][0,d,Primitive]]]]", "", ""},
        AggregateValueCase {"index_bound_by_the_query", "[6,count,,[0,d,Primitive][11,,,[27,sells,s,[5,,p][5,,4][0,d,Primitive]]]]",
                            "[27,sells,s,[5,,p][5,,4][0,d,Primitive]]", ""},
        // A call of a relationship to values binds its value for the aggregate's rows, named once or not (each
        // value is a row of its own); a plain equality of the member does not, nor does a call of a value the
        // query binds.
        AggregateValueCase {"value_call",
                            "[6,count,,[0,v,Primitive][11,,,[2,%3D,call,[1,likes,s][0,v,Primitive]][2,%3E,,[0,v,Primitive][5,,4]]]]",
                            "", "[6,count,,[0,v,Primitive][11,,,[2,=,call,[1,likes,s][0,v,Primitive]][2,>,,[0,v,Primitive][5,,4]]]]: v\n"},
        AggregateValueCase {"value_call_named_once", "[6,count,,[0,s,Supplier][11,,,[2,%3D,call,[1,likes,s][0,v,Primitive]]]]",
                            "", "[6,count,,[0,s,Supplier][11,,,[2,=,call,[1,likes,s][0,v,Primitive]]]]: v\n"},
        AggregateValueCase {"value_compared", "[6,count,,[0,v,Primitive][11,,,[2,%3D,,[1,likes,s][0,v,Primitive]]]]", "", ""},
        AggregateValueCase {"value_call_bound_by_the_query",
                            "[6,count,,[0,v,Primitive][11,,,[2,%3D,call,[1,likes,s][0,v,Primitive]]]]",
                            "[2,%3D,call,[1,likes,s][0,v,Primitive]]", ""}),
    [](const ::testing::TestParamInfo<AggregateValueCase> &info) { return std::string(info.param.name); });

// The aggregates with filters a tree holds (one in another's filters too; none without filters) and, for each
// conjunct of their filters in order, the value variables it binds as it stands: a weighted call's value and
// index variables, an indexed member's, a call's value (optional too); a comparison binds none.
struct FilteredAggregateCase {
	const char *name;
	std::string projections;
	std::string found;  // "<aggregate>: <variables of each conjunct, | between them>" a line
};

class FilteredAggregates : public ::testing::TestWithParam<FilteredAggregateCase> {};

TEST_P(FilteredAggregates, Found) {
	AstNodePtr root = ReadTree("[9,,,[10,,," + GetParam().projections + "][11,,,][12,,,][13,,,[0,s,Supplier]][15,,,]]");
	std::string found;
	for (auto &filtered : plan::FilteredAggregates(*root, plan::IsAggregateCall)) {
		found += filtered.aggregate->name + ":";
		for (size_t i = 0; i < filtered.conjuncts.size(); i++) {
			found += i ? " |" : "";
			for (auto *variable : plan::AggregateFilterVariables(*filtered.conjuncts[i])) {
				found += " " + variable->name;
			}
		}
		found += "\n";
	}
	EXPECT_EQ(found, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Aggregates, FilteredAggregates,
    ::testing::Values(
        FilteredAggregateCase {"none_without_filters", "[6,count,,[0,s,Supplier]]", ""},
        FilteredAggregateCase {"each_conjunct_in_order",
                               "[6,sum,,[0,x,Primitive][11,,,[3,%26,,[27,sells,s,[5,,p][0,x,Primitive][0,d,Primitive]]"
                               "[2,%3E,,[0,d,Primitive][5,,2]]][2,%3D,call,[1,likes,s][0,v,Primitive]]"
                               "[2,%3D,optional call,[1,likes,s][0,w,Primitive]][2,%3D,,[1,price,s,[0,k,Primitive]][0,y,Primitive]]]]",
                               "sum: x d | | v | w | k y\n"},
        // A weighted call whose target is not a constant node binds nothing.
        FilteredAggregateCase {"weighted_call_of_no_target", "[6,max,,[0,x,Primitive][11,,,[27,sells,s,[0,p,Product][0,x,Primitive]]]]",
                               "max:\n"},
        // One among another's filters is found after it.
        FilteredAggregateCase {"nested", "[6,count,,[0,s,Supplier][11,,,[2,%3E,,[6,max,,[0,x,Primitive][11,,,"
                                         "[27,supplies,s,[5,,p][0,x,Primitive]]]][5,,3]]]]",
                               "count:\nmax: x\n"}),
    [](const ::testing::TestParamInfo<FilteredAggregateCase> &info) { return std::string(info.param.name); });

// The value a binding gives is what the query reads: y is bound through x to the person's age, and the
// equality that bound x still keeps only the people with an age.
TEST(PrimitiveBindingsCompile, ChainReadsTheValue) {
	Catalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "age", "age");
	std::string text = "[9,,,[10,,,[7,v,,[0,y,Primitive]]][11,,,[2,%3D%3D,,[0,y,Primitive][0,x,Primitive]]"
	                   "[2,%3D%3D,,[0,x,Primitive][1,age,p]]][12,,,][13,,,[0,p,Person]][15,,,]]";
	CompileResult result = CompileQuery(text, catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(result.sql, "SELECT \"age\" AS \"v\" FROM \"person\" AS \"p\" WHERE (\"age\" IS NOT NULL)");
}

} // namespace
