// contradictions: when the outermost query's top-level filters provably keep no row, and that the compile
// reports it only with the pass on.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.age", "Person.name", "Person.employer"});
	}
};

using query_trees::Root;

struct ContradictionCase {
	const char *name;
	std::string filters;
	bool empty;
};

class ContradictionsPass : public ::testing::TestWithParam<ContradictionCase> {};

TEST_P(ContradictionsPass, Decides) {
	Model m;
	AstNodePtr root = ReadTree(Root("[1,name,p]", GetParam().filters, "[0,p,Person]"));
	auto snapshot = m.catalog.Snapshot();
	// A property of p is one value per row; p's key column to its employer is not a property.
	plan::SingleValuedOf single_valued = [&](const AstNode &column) {
		return column.value == "p" && snapshot.FindProperty("Person", column.name) != nullptr;
	};
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	CompileOptions options;
	EXPECT_EQ(plan::DecideContradiction(conjuncts, {}, options, single_valued), GetParam().empty);
	// Filters written elsewhere (bound to a variable) are not read; neither is anything with the pass off.
	std::set<const AstNode *> consumed(conjuncts.begin(), conjuncts.end());
	EXPECT_FALSE(plan::DecideContradiction(conjuncts, consumed, options, single_valued));
	options.passes_off = {plan::CONTRADICTIONS};
	EXPECT_FALSE(plan::DecideContradiction(conjuncts, {}, options, single_valued));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ContradictionsPass,
    ::testing::Values(
        ContradictionCase {"different_integers", "[2,%3D%3D,,[5,,1][5,,2]]", true},
        ContradictionCase {"the_same_number_spelled_twice", "[2,%3D%3D,,[5,,7][5,,007]]", false},
        ContradictionCase {"equal_texts_compared_different", "[2,%21%3D,,[5,,%27a%27][5,,%27a%27]]", true},
        ContradictionCase {"an_integer_and_a_text", "[2,%3D%3D,,[5,,1][5,,%271%27]]", false},
        ContradictionCase {"a_missing_value", "[2,%3D%3D,,[5,,null][5,,1]]", false},
        ContradictionCase {"under_a_name", "[7,n,,[2,%3D%3D,,[5,,1][5,,2]]]", true},
        ContradictionCase {"in_nothing", "[2,in,,[1,age,p][26,,,]]", true},
        ContradictionCase {"not_in_nothing", "[2,not%20in,,[1,age,p][26,,,]]", false},
        ContradictionCase {"a_property_pinned_twice", "[2,%3D,,[1,age,p][5,,3]][2,%3D%3D,,[5,,4][1,age,p]]", true},
        ContradictionCase {"a_property_pinned_twice_to_one_number", "[2,%3D,,[1,age,p][5,,3]][2,%3D,,[1,age,p][5,,03]]",
                           false},
        ContradictionCase {"texts_may_meet_after_a_cast", "[2,%3D,,[1,name,p][5,,%271%27]][2,%3D,,[1,name,p][5,,%2701%27]]",
                           false},
        ContradictionCase {"a_key_column_is_not_a_property", "[2,%3D,,[1,employer,p][5,,3]][2,%3D,,[1,employer,p][5,,4]]",
                           false},
        ContradictionCase {"a_disjunction_proves_nothing", "[4,%7C,,[2,%3D%3D,,[5,,1][5,,2]][2,%3E,,[1,age,p][5,,3]]]",
                           false}),
    [](const ::testing::TestParamInfo<ContradictionCase> &info) { return std::string(info.param.name); });

// A column is pinned by its tree: two different columns whose fields print alike ("[1,x,y,p]": x of the
// variable "y,p", and "x,y" of p) are two columns, and pinning each to its own number proves nothing.
TEST(ContradictionsPass, ColumnsPrintedAlikeAreTwoColumns) {
	AstNodePtr root = ReadTree(Root("[1,name,p]", "[2,%3D,,[1,x,y%2Cp][5,,3]][2,%3D,,[1,x%2Cy,p][5,,4]]", "[0,p,Person]"));
	plan::SingleValuedOf single_valued = [](const AstNode &) { return true; };
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	ASSERT_EQ(conjuncts.size(), 2u);
	EXPECT_FALSE(plan::DecideContradiction(conjuncts, {}, CompileOptions(), single_valued));
	// The same column pinned twice still is a contradiction.
	root = ReadTree(Root("[1,name,p]", "[2,%3D,,[1,x,y%2Cp][5,,3]][2,%3D,,[1,x,y%2Cp][5,,4]]", "[0,p,Person]"));
	EXPECT_TRUE(plan::DecideContradiction(plan::FilterConjuncts(*root), {}, CompileOptions(), single_valued));
}

// The compile reports what the pass decided, for the outermost query only; off, it reports nothing and the
// statement is the same.
TEST(ContradictionsCompile, OnAndOff) {
	Model m;
	std::string pinned = Root("[1,name,p]", "[2,%3D,,[1,age,p][5,,3]][2,%3D,,[1,age,p][5,,4]]", "[0,p,Person]");
	CompileOptions options;
	CompileResult on = CompileQuery(pinned, m.catalog.Snapshot(), options);
	EXPECT_TRUE(on.contradiction);
	std::string embedded = Root("[1,name,p][7,n,,[9,,,[10,,,[6,count,,[0,q,Person]]][11,,,[2,%3D%3D,,[5,,1][5,,2]]][12,,,]"
	                            "[13,,,[0,q,Person]][15,,,]]]",
	                            "", "[0,p,Person]");
	EXPECT_FALSE(CompileQuery(embedded, m.catalog.Snapshot(), options).contradiction);
	options.passes_off = {plan::CONTRADICTIONS};
	CompileResult off = CompileQuery(pinned, m.catalog.Snapshot(), options);
	EXPECT_FALSE(off.contradiction);
	EXPECT_EQ(off.sql, on.sql);
}

} // namespace

namespace {

// A table read by name ([1,a,listed], a common table expression here) pinned to two numbers keeps no row,
// whichever part of the query registers it: the filters themselves, a grouping key or a binding's value before
// them. The decision printed and the compile's report say the same.
struct PinnedTableCase {
	const char *name;
	std::string projections, filters, grouping;
	bool empty;
};

class TableReadByName : public ::testing::TestWithParam<PinnedTableCase> {};

TEST_P(TableReadByName, PinnedTwiceIsAContradiction) {
	Model m;
	const PinnedTableCase &c = GetParam();
	std::string tree = "[9,,,[10,,," + c.projections + "][11,,," + c.filters + "][12,,," + c.grouping +
	                   "][13,,,][15,,,[5,listed,SELECT%20*%20FROM%20t]]]";
	CompileOptions options;
	EXPECT_EQ(CompileQuery(tree, m.catalog.Snapshot(), options).contradiction, c.empty);
	std::string printed = plan::PrintSourcesDecision(*ReadTree(tree), m.catalog.Snapshot(), options);
	EXPECT_EQ(printed.find("contradiction\n") != std::string::npos, c.empty) << printed;
}

const char AGE[] = "[1,age,listed]";
const std::string AGE_30 = std::string("[2,%3D%3D,,") + AGE + "[5,,30]]";
const std::string AGE_35 = std::string("[2,%3D%3D,,") + AGE + "[5,,35]]";

INSTANTIATE_TEST_SUITE_P(
    Orders, TableReadByName,
    ::testing::Values(PinnedTableCase {"by_the_filters_alone", std::string("[7,a,,") + AGE + "]", AGE_30 + AGE_35, "", true},
                      PinnedTableCase {"by_the_filters_read_after_another_filter",
                                       std::string("[7,a,,") + AGE + "]", "[2,%3E,,[5,,2][5,,1]]" + AGE_30 + AGE_35, "",
                                       true},
                      PinnedTableCase {"after_a_grouping_key", std::string("[7,a,,") + AGE + "][7,n,,[6,count,,[5,,1]]]",
                                       AGE_30 + AGE_35, AGE, true},
                      PinnedTableCase {"after_a_binding", "[7,x,,[0,x,Primitive]]",
                                       std::string("[2,%3D%3D,,[0,x,Primitive]") + AGE + "]" + AGE_30 + AGE_35, "", true},
                      PinnedTableCase {"pinned_once", std::string("[7,a,,") + AGE + "]", AGE_30, "", false},
                      PinnedTableCase {"pinned_twice_to_one_number", std::string("[7,a,,") + AGE + "]",
                                       AGE_30 + "[2,%3D%3D,,[1,age,listed][5,,030]]", "", false}),
    [](const ::testing::TestParamInfo<PinnedTableCase> &info) { return std::string(info.param.name); });

// A filter of two equal constants compared equal (top() without grouping keys writes one) always holds: the
// pass finds it in any query, and the statement does not write it; off, it is written.
struct AlwaysCase {
	const char *name;
	std::string filter;
	bool always;
};

class AlwaysHolding : public ::testing::TestWithParam<AlwaysCase> {};

TEST_P(AlwaysHolding, Decides) {
	AstNodePtr root = ReadTree(Root("[1,name,p]", GetParam().filter + "[2,%3E,,[1,age,p][5,,3]]", "[0,p,Person]"));
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	ASSERT_EQ(conjuncts.size(), 2u);
	CompileOptions options;
	std::set<const AstNode *> expected;
	if (GetParam().always) {
		expected.insert(conjuncts[0]);
	}
	EXPECT_EQ(plan::DecideAlwaysHolding(conjuncts, options), expected);
	options.passes_off = {plan::CONTRADICTIONS};
	EXPECT_TRUE(plan::DecideAlwaysHolding(conjuncts, options).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Filters, AlwaysHolding,
    ::testing::Values(AlwaysCase {"one_equals_one", "[2,%3D,,[5,,1][5,,1]]", true},
                      AlwaysCase {"equal_texts", "[2,%3D%3D,,[5,,%27a%27][5,,%27a%27]]", true},
                      AlwaysCase {"null_equals_null_is_unknown", "[2,%3D,,[5,,null][5,,null]]", false},
                      AlwaysCase {"different_constants", "[2,%3D,,[5,,1][5,,2]]", false},
                      AlwaysCase {"equal_constants_compared_different", "[2,%21%3D,,[5,,1][5,,1]]", false},
                      AlwaysCase {"a_column_equal_to_itself", "[2,%3D,,[1,age,p][1,age,p]]", false}),
    [](const ::testing::TestParamInfo<AlwaysCase> &info) { return std::string(info.param.name); });

TEST(AlwaysHoldingCompile, DecidedInEachQuery) {
	Model m;
	// In a sub-query as in the outermost query.
	std::string inner =
	    "[9,,,[10,,,[6,count,,[0,q,Person]]][11,,,[2,%3D,,[5,,1][5,,1]]][12,,,][13,,,[0,q,Person]][15,,,]]";
	std::string query = Root("[1,name,p][7,n,," + inner + "]", "[2,%3D,,[5,,1][5,,1]]", "[0,p,Person]");
	CompileOptions options;
	CompileResult on = CompileQuery(query, m.catalog.Snapshot(), options);
	EXPECT_FALSE(on.contradiction);
	// Each query's own condition holds always, the pass on; off, none is decided. The statements printed are
	// PrinterGoldenStatements.a_condition_that_always_holds.
	AstNodePtr root = ReadTree(query);
	const AstNode &embedded = root->FindChild(NodeCode::PROJECTIONS)->Child(1).Child(0);
	CompileOptions off;
	off.passes_off = {plan::CONTRADICTIONS};
	for (const AstNode *each : {static_cast<const AstNode *>(root.get()), &embedded}) {
		std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*each);
		ASSERT_EQ(conjuncts.size(), 1u) << DumpTree(*each);
		EXPECT_EQ(plan::DecideAlwaysHolding(conjuncts, options), std::set<const AstNode *> {conjuncts[0]})
		    << DumpTree(*each);
		EXPECT_TRUE(plan::DecideAlwaysHolding(conjuncts, off).empty()) << DumpTree(*each);
	}
}

} // namespace
