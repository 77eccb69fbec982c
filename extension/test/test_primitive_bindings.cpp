// Which filter binds each value variable of a query (plan::BindPrimitiveVariables), and that the query
// reads the value the binding gives it.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_primitives.hpp"
#include "catalog.hpp"
#include "compiler.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
