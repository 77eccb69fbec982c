// contradictions: when the outermost query's top-level filters provably keep no row, and that the compile
// reports it only with the pass on.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterConcept("Company", "company", "id", "");
		catalog.RegisterProperty("Person", "age", "age");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
	}
};

std::string Root(const std::string &projections, const std::string &filters, const std::string &sources) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + sources + "][15,,,]]";
}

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
