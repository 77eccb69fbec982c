// What each value variable a query binds is bound to, decided before any of its sources is registered: the other
// side of the equality binding it, or a column of the join a weighted call, an indexed member or a graph call is
// written as. Every read of the variable prints that value.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.sells", "Person.price", "Node",
		                               "Edge"});
		catalog.RegisterRelationship("Person", "likes", "", "JV:likes:person_id:thing");
		catalog.RegisterRelationship("Edge", "src", "Node", "JT:rel_edge_src_node:source_id:target_id");
		catalog.RegisterRelationship("Edge", "dst", "Node", "FK:dst_id");
	}
};

using query_trees::Root;

struct BoundCase {
	const char *name;
	std::string tree;
	std::vector<std::string> decided;  // lines of the decision
	std::vector<std::string> written;  // parts of the SQL
};

class BoundValues : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundValues, AreDecidedBeforeTheSourcesAndPrintedWhereRead) {
	Model m;
	const BoundCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions());
	for (auto &line : c.decided) {
		EXPECT_NE(decision.find("\n" + line + "\n"), std::string::npos) << line << "\n" << decision;
	}
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

const char P[] = "[0,p,Person]";
const char PQ[] = "[0,p,Person][0,q,Person]";
const char AGE_X[] = "[2,%3D%3D,,[0,x,Primitive][1,age,p]]";
const char SELLS[] = "[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]";
const char PRICE_D_X[] = "[2,%3D,,[1,price,p,[0,d,Primitive]][0,x,Primitive]]";

std::string Options(const std::string &algo, const std::string &columns) {
	return "[16," + algo + ",," + columns +
	       "[5,node_concept,Node][5,edge_concept,Edge][5,src_concept,Node][5,dst_concept,Node][5,src_rel,src]"
	       "[5,dst_rel,dst][5,weight_rel,weight][5,directed,1][5,weighted,0][5,aggregator,]]";
}
const std::string DEGREE = "[14,degree,n,[5,,k]" + Options("degree", "[5,,node][5,,node_degree]") + "]";

INSTANTIATE_TEST_SUITE_P(
    Queries, BoundValues,
    ::testing::Values(
        // An equality's other side, read where the variable is projected and where it is compared; in a query
        // of one table its columns are written as the equality wrote them, without the alias.
        BoundCase {"equality", Root("[1,name,p][0,x,Primitive]", std::string(AGE_X) + "[2,%3E,,[0,x,Primitive][5,,3]]", P),
                   {"x bound to [1,age,p]"},
                   {"\"age\" AS \"x\"", "(\"age\" IS NOT NULL) AND \"age\" > 3"}},
        // A variable bound to another one bound before: the first's value.
        BoundCase {"equality_with_a_bound_variable",
                   Root("[0,y,Primitive]", std::string(AGE_X) + "[2,%3D%3D,,[0,y,Primitive][0,x,Primitive]]", PQ),
                   {"x bound to [1,age,p]", "y bound to [0,x,Primitive]"},
                   {"\"p\".\"age\" AS \"y\""}},
        // Read by a query inside, which prints the value as the query binding it does.
        BoundCase {"read_inside_a_count",
                   Root("[1,name,p][6,count,,[0,q,Person][11,,,[2,%3E,,[1,age,q][0,x,Primitive]]]]", AGE_X, P),
                   {"x bound to [1,age,p]"},
                   {"\"q\".\"age\" > \"p\".\"age\""}},
        // A member's value, read under a negation that reads the member again for itself: the value is the
        // query's join, the negation's read is its own.
        BoundCase {"a_members_value_read_under_a_negation",
                   Root("[1,name,p][0,x,Primitive]",
                        "[2,%3D%3D,,[0,x,Primitive][1,likes,p]][6,NOT,,[3,%26,,[2,%3D%3D,,[0,x,Primitive][5,,%27b%27]]"
                        "[2,%3D%3D,,[1,likes,p][5,,%27c%27]]]]",
                        P),
                   {"x bound to [1,likes,p]"},
                   {"\"jv1\".\"thing\" AS \"x\"", "NOT(((\"jv1\".\"thing\" = 'b') AND EXISTS (SELECT 1 FROM \"likes\" WHERE "
                    "\"likes\".\"person_id\" = \"p\".\"id\" AND \"likes\".\"thing\" = 'c')))"}},
        BoundCase {"weighted_call", Root("[1,name,p][0,w,Primitive][0,t,Primitive]", SELLS, PQ),
                   {std::string("w bound to the value column of the join of ") + SELLS,
                    std::string("t bound to index column 1 of the join of ") + SELLS},
                   {"AS \"w\"", "AS \"t\""}},
        BoundCase {"indexed_member", Root("[1,name,p][0,d,Primitive][0,x,Primitive]", PRICE_D_X, P),
                   {"d bound to index column 1 of the join of [1,price,p,[0,d,Primitive]]",
                    "x bound to the value column of the join of [1,price,p,[0,d,Primitive]]"},
                   {"\"jv1\".\"day\" AS \"d\"", "\"jv1\".\"price\" AS \"x\""}},
        BoundCase {"graph_call", Root("[1,id,n][0,k,Primitive]", DEGREE + "[2,%3E,,[0,k,Primitive][5,,1]]", "[0,n,Node]"),
                   {"k bound to result column 2 of the join of " + DEGREE},
                   {"\"g1\".\"node_degree\" AS \"k\"", "\"g1\".\"node_degree\" > 1"}}),
    [](const ::testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.name); });

// A value variable no plan of the query binds where it is read is refused, naming the variable: the decision
// prints no value for it. One equated only under a negation or in an arm is refused by a text saying so.
const char NOT_BOUND[] = "the primitive variable \"y\" is not bound; equate it with a value";

struct UnboundCase {
	const char *name;
	std::string tree;
	std::string refusal = NOT_BOUND;
};

class UnboundValues : public ::testing::TestWithParam<UnboundCase> {};

TEST_P(UnboundValues, AreRefusedWhereTheyAreRead) {
	Model m;
	const UnboundCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	// The decision binds no y; one equated only under a negation or in an arm is refused as it is decided.
	try {
		std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions());
		EXPECT_EQ(c.refusal, NOT_BOUND) << decision;
		EXPECT_EQ(decision.find("\ny bound to "), std::string::npos) << decision;
	} catch (const std::exception &e) {
		EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
		EXPECT_NE(c.refusal, NOT_BOUND) << e.what();
	}
	try {
		std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
		ADD_FAILURE() << "compiled: " << sql;
	} catch (const std::exception &e) {
		EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
	}
}

const char Y_OLDER[] = "[2,%3E,,[0,y,Primitive][1,age,p]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, UnboundValues,
    ::testing::Values(
        // Compared, never equated.
        UnboundCase {"only_compared", Root("[1,name,p]", Y_OLDER, P)},
        // Bound under a negation or in an arm of a disjunction: for that scope alone, not where it is projected.
        UnboundCase {"bound_under_a_negation",
                     Root("[1,name,p][0,y,Primitive]", "[6,NOT,,[2,%3D%3D,,[0,y,Primitive][1,age,p]]]", P),
                     "where(): the value variable \"y\" is equated with a value only under not_(...), and an "
                     "equality there binds it for nothing outside that condition. Write the equality as a condition "
                     "of its own, where(y == <expression>, not_(<condition on y>))"},
        UnboundCase {"bound_in_an_arm",
                     Root("[1,name,p][0,y,Primitive]",
                          "[4,%7C,,[2,%3D%3D,,[0,y,Primitive][1,age,p]][2,%3E,,[1,age,p][5,,3]]]", P),
                     "where(): the value variable \"y\" is equated with a value only inside an arm of |, and an "
                     "equality there binds it for nothing outside that condition. Write the equality as a condition "
                     "of its own, where(y == <expression>, <a> | <condition on y>)"},
        // Equated inside one arm, compared in the other: refused by the same text (read only inside its own
        // arm, the variable is that arm's value, which ArmBindings tests).
        UnboundCase {"bound_in_one_arm_compared_in_the_other",
                     Root("[1,name,p]",
                          "[4,%7C,,[3,%26,,[2,%3D%3D,,[0,y,Primitive][1,age,p]][2,%3E,,[0,y,Primitive][5,,3]]]"
                          "[2,%3E,,[0,y,Primitive][5,,9]]]", P),
                     "the value variable \"y\" is equated with a value only inside an arm of |"},
        // Bound by the filters of a count inside, compared outside it.
        UnboundCase {"bound_inside_a_count",
                     Root("[1,name,p][6,count,,[0,q,Person][11,,,[2,%3D%3D,,[0,y,Primitive][1,age,q]]]]",
                          "[2,%3E,,[0,y,Primitive][5,,1]]", P)}),
    [](const ::testing::TestParamInfo<UnboundCase> &info) { return std::string(info.param.name); });

// A value variable equated with a value inside an arm of `|` or under not_(...) and named nowhere else is that
// condition's own name for the value: compiled with the value read where the variable stands.
struct ArmCase {
	const char *name;
	std::string tree;
	std::vector<std::string> written;
};

class ArmBindings : public ::testing::TestWithParam<ArmCase> {};

TEST_P(ArmBindings, ReadTheValueWhereTheVariableStands) {
	Model m;
	const ArmCase &c = GetParam();
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	for (auto &text : c.written) {
		EXPECT_NE(sql.find(text), std::string::npos) << text << " in " << sql;
	}
	EXPECT_EQ(sql.find("\"y\""), std::string::npos) << sql;
}

const char Y_AGE_ABOVE_3[] = "[3,%26,,[2,%3D%3D,,[0,y,Primitive][1,age,p]][2,%3E,,[0,y,Primitive][5,,3]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ArmBindings,
    ::testing::Values(
        ArmCase {"in_an_arm", Root("[1,name,p]", std::string("[4,%7C,,") + Y_AGE_ABOVE_3 + "[2,%3E,,[1,age,p][5,,9]]]", P),
                 {"((\"age\" = \"age\") AND (\"age\" > 3)) OR (\"age\" > 9)"}},
        ArmCase {"under_a_negation", Root("[1,name,p]", std::string("[6,NOT,,") + Y_AGE_ABOVE_3 + "]", P),
                 {"NOT(((\"age\" = \"age\") AND (\"age\" > 3)))"}},
        ArmCase {"in_an_arm_inside_an_arm",
                 Root("[1,name,p]", std::string("[4,%7C,,[2,%3C,,[1,age,p][5,,0]][4,%7C,,") + Y_AGE_ABOVE_3 +
                                        "[2,%3E,,[1,age,p][5,,9]]]]", P),
                 {"(\"age\" < 0) OR (((\"age\" = \"age\") AND (\"age\" > 3)) OR (\"age\" > 9))"}}),
    [](const ::testing::TestParamInfo<ArmCase> &info) { return std::string(info.param.name); });

} // namespace
