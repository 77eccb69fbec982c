// The calls through a key column that join two variables of a query's rows, as the plan records them: each
// equates the key column with the target's key, so a grouped query reads the target as one per group of the
// source. Printed as "<source>.<member> = <target>", one per line.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "row_values.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Order", "Person.name", "Company.title", "Order.amount",
		                               "Person.employer", "Person.head", "Order.customer", "Person.knows",
		                               "Company.staff"});
	}
};

std::string Printed(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	for (const plan::Join *join : plan::KeyCallJoins(bound, query)) {
		out += join->child + "." + join->member + " = " + join->parent + "\n";
	}
	return out;
}

// The first query node under `node` (an embedded query), or null.
const AstNode *EmbeddedQuery(const AstNode &node) {
	for (auto &child : node.children) {
		if (child->Is(NodeCode::QUERY)) {
			return child.get();
		}
		if (const AstNode *found = EmbeddedQuery(*child)) {
			return found;
		}
	}
	return nullptr;
}

using query_trees::Root;

struct CallCase {
	const char *name;
	std::string text;
	std::string joins;           // of the query
	std::string embedded_joins;  // of its first embedded query
};

class KeyCallJoins : public ::testing::TestWithParam<CallCase> {};

TEST_P(KeyCallJoins, AreTheQuerysOwnRequiredCalls) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Printed(bound, *root), GetParam().joins);
	const AstNode *embedded = EmbeddedQuery(*root);
	EXPECT_EQ(embedded ? Printed(bound, *embedded) : "", GetParam().embedded_joins);
}

const std::string SOURCES = "[0,p,Person][0,h,Person][0,c,Company]";

INSTANTIATE_TEST_SUITE_P(
    Calls, KeyCallJoins,
    ::testing::Values(
        // Top-level calls through the source's key column, beside other filters: each is one.
        CallCase {"top_level", Root("[0,c,Company]", "[14,head,p,[5,,h]][2,%3E,,[1,name,p][5,,'a']][14,employer,h,[5,,c]]",
                                    SOURCES, "[0,p,Person]"),
                  "p.head = h\nh.employer = c\n", ""},
        // A call through a bridge, or through the target's key column (the reverse of a key), is none.
        CallCase {"bridge_and_reverse_key", Root("[0,c,Company]", "[14,knows,p,[5,,h]][14,staff,c,[5,,p]]", SOURCES),
                  "", ""},
        // An optional call, or a call to an optional variable, joins without requiring its target: none.
        CallCase {"optional_call", Root("[0,c,Company]", "[14,employer,p,[5,,c][5,optional,true]]", SOURCES), "", ""},
        CallCase {"optional_target",
                  Root("[0,c,Company]", "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company[5,optional,true]]"), "", ""},
        // A call of a variable with itself compares a row with itself.
        CallCase {"same_variable", Root("[0,p,Person]", "[14,head,p,[5,,p]]", "[0,p,Person]"), "", ""},
        // Under a negation, or among an aggregate's own filters, a call tests and joins nothing.
        CallCase {"negated", Root("[0,c,Company]", "[6,NOT,,[14,employer,p,[5,,c]]]", SOURCES), "", ""},
        CallCase {"aggregate_filter",
                  Root("[1,name,h]", "[2,%3E,,[6,count,,[0,p,Person][11,,,[14,head,p,[5,,h]]][12,,,[0,h,Person]]][5,,1]]",
                       "[0,p,Person][0,h,Person]"),
                  "", ""},
        // An embedded query's calls are its own, not the enclosing query's.
        CallCase {"embedded",
                  Root("[1,title,c]",
                       "[2,%3E,,[9,,,[10,,,[6,count,,[0,x,Person]]][11,,,[14,employer,x,[5,,c]][14,head,x,[5,,y]]]"
                       "[13,,,[0,x,Person][0,y,Person]]][5,,1]]",
                       "[0,c,Company]"),
                  "", "x.head = y\n"}),
    [](const ::testing::TestParamInfo<CallCase> &info) { return std::string(info.param.name); });

// The same joins stated as an equality of the key column with the target, either way round: those the plan
// records as its query's own, in order.
std::string PrintedEqualities(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	for (const plan::Join *join : plan::KeyColumnJoins(bound, query, plan::JoinOrigin::EQUALITY)) {
		out += join->child + "." + join->member + " = " + join->parent + "\n";
	}
	return out;
}

class KeyEqualityJoins : public ::testing::TestWithParam<CallCase> {};

TEST_P(KeyEqualityJoins, AreTheQuerysOwnRequiredEqualities) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(PrintedEqualities(bound, *root), GetParam().joins);
	const AstNode *embedded = EmbeddedQuery(*root);
	EXPECT_EQ(embedded ? PrintedEqualities(bound, *embedded) : "", GetParam().embedded_joins);
}

INSTANTIATE_TEST_SUITE_P(
    Equalities, KeyEqualityJoins,
    ::testing::Values(
        CallCase {"either_way_round",
                  Root("[0,c,Company]", "[2,%3D%3D,,[1,employer,p][0,c,Company]][2,%3D%3D,,[0,h,Person][1,head,p]]", SOURCES),
                  "p.employer = c\np.head = h\n", ""},
        // A property, a bridge, or a key column to another concept equated with a variable compares values.
        CallCase {"not_a_key_column_to_the_target",
                  Root("[0,c,Company]",
                       "[2,%3D%3D,,[1,name,p][0,h,Person]][2,%3D%3D,,[1,knows,p][0,h,Person]][2,%3D%3D,,[1,employer,p][0,h,Person]]",
                       SOURCES),
                  "", ""},
        CallCase {"optional_target",
                  Root("[0,c,Company]", "[2,%3D%3D,,[1,employer,p][0,c,Company]]",
                       "[0,p,Person][0,c,Company,[5,optional,true]]"),
                  "", ""},
        CallCase {"negated", Root("[0,c,Company]", "[6,NOT,,[2,%3D%3D,,[1,employer,p][0,c,Company]]]", SOURCES), "", ""},
        // The call form is a call's join, not an equality's.
        CallCase {"call_form", Root("[0,c,Company]", "[14,employer,p,[5,,c]]", SOURCES), "", ""},
        // The plan binds the query's sources: a variable only its grouping keys name is no variable of its.
        CallCase {"target_only_the_grouping_names",
                  Root("[0,c,Company]", "[2,%3D%3D,,[1,employer,p][0,c,Company]]", "[0,p,Person]", "[0,c,Company]"), "", ""},
        CallCase {"embedded",
                  Root("[1,title,c]",
                       "[2,%3E,,[9,,,[10,,,[6,count,,[0,x,Person]]][11,,,[2,%3D%3D,,[1,employer,x][0,c,Company]]"
                       "[2,%3D%3D,,[1,head,x][0,y,Person]]][13,,,[0,x,Person][0,y,Person]]][5,,1]]",
                       "[0,c,Company]"),
                  "", "x.head = y\n"}),
    [](const ::testing::TestParamInfo<CallCase> &info) { return std::string(info.param.name); });

// Grouped by p, a query reads the company p's key column joins as one per group, whichever form states the
// join (p.employer(c) or p.employer == c): its title joins the grouping keys.
struct GroupedCase {
	const char *name;
	std::string join;
};

class CallFormGroups : public ::testing::TestWithParam<GroupedCase> {};

TEST_P(CallFormGroups, ReadTheTargetAsOnePerGroup) {
	Model m;
	std::string query = Root("[1,name,p][1,title,c][6,sum,,[1,amount,o]]",
	                         "[2,%3D%3D,,[1,customer,o][0,p,Person]]" + GetParam().join, "[0,o,Order][0,p,Person][0,c,Company]",
	                         "[0,p,Person]");
	EXPECT_EQ(plan::PrintGroupKeys(*ReadTree(query), m.catalog.Snapshot(), CompileOptions()),
	          "key [0,p,Person]\nitem [1,name,p]\nitem [1,title,c]\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CallFormGroups,
    ::testing::Values(GroupedCase {"call", "[14,employer,p,[5,,c]]"},
                      GroupedCase {"comparison", "[2,%3D%3D,,[1,employer,p][0,c,Company]]"}),
    [](const ::testing::TestParamInfo<GroupedCase> &info) { return std::string(info.param.name); });

} // namespace
