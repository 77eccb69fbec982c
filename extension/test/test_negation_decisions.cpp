// What the binder decides about a query's existence tests and negations before any SQL is written
// (plan::LocalScopes): which counts compared with zero become a correlated EXISTS or NOT EXISTS, over which
// aliases and sources, and which memberships in a query a negation holds (their missing values left out).
// The writer reads these and decides none of them again.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog);
	}
};

using query_trees::Root;

struct NegationCase {
	const char *name;
	std::string tree;
	std::string decided;
};

class NegationDecisions : public ::testing::TestWithParam<NegationCase> {};

size_t Occurrences(const std::string &text, const std::string &part) {
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		n++;
	}
	return n;
}

TEST_P(NegationDecisions, AreTakenOnTheTree) {
	const NegationCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	Model m;
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	ASSERT_NE(bound.LocalScopesOf(*root), nullptr);
	EXPECT_EQ(plan::PrintNegationDecisions(*root, *bound.LocalScopesOf(*root)), c.decided);
	// The compile writes each membership a negation holds (in any query of the tree) without its query's
	// missing values, and no other.
	size_t held = 0;
	for (auto &entry : bound.local_scopes) {
		held += entry.second.negated_memberships.size();
	}
	CompileResult compiled = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(Occurrences(compiled.sql, "WHERE \"__in\".\"v\" IS NOT NULL"), held) << compiled.sql;
}

// The ages of the people named bob, as a query of its own.
const std::string BOBS_AGES =
    "[9,,,[10,,,[1,age,q]][11,,,[2,%3D%3D,,[1,name,q][5,,'bob']]][12,,,][13,,,[0,q,Person]][15,,,]]";
const std::string AGE_IN_BOBS = "[2,in,,[1,age,p]" + BOBS_AGES + "]";
// The same membership as the tree's dump prints it.
const std::string HELD =
    "negated membership [2,in,,[1,age,p][9,,,[10,,,[1,age,q]][11,,,[2,==,,[1,name,q][5,,'bob']]][12,,]"
    "[13,,,[0,q,Person]][15,,]]]\n";
const std::string NO_EMPLOYER = "[2,%3D%3D,,[6,count,,[0,c,Company][11,,,[14,employer,p,[5,,c]]]][5,,0]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, NegationDecisions,
    ::testing::Values(
        // "a person with no employer": the company is the count's alone, bound in a NOT EXISTS.
        NegationCase {"count_is_zero", Root("[1,name,p]", NO_EMPLOYER, "[0,p,Person][0,c,Company]"),
                      "not exists [6,count,,[0,c,Company][11,,,[14,employer,p,[5,,c]]]]: c, sources c\n"},
        // "someone knows them", over an alias no source gives: the test binds it where the count names it.
        NegationCase {"count_is_not_zero_over_an_unlisted_alias",
                      Root("[1,name,p]", "[2,%21%3D,,[6,count,,[0,k,Person][11,,,[14,knows,k,[5,,p]]]][5,,0]]",
                           "[0,p,Person]"),
                      "exists [6,count,,[0,k,Person][11,,,[14,knows,k,[5,,p]]]]: k, sources -\n"},
        // The company is projected too: the count reads the query's own rows, no existence test.
        NegationCase {"count_over_a_variable_read_elsewhere",
                      Root("[1,name,p][1,title,c]", NO_EMPLOYER, "[0,p,Person][0,c,Company]"), ""},
        // not_(p.age.isin(<query>)), directly and through a disjunction, a conjunction and a double negation.
        NegationCase {"negated_membership",
                      Root("[1,name,p]", "[6,NOT,,[2,in,,[1,age,p]" + BOBS_AGES + "]]", "[0,p,Person]"), HELD},
        NegationCase {"membership_under_logic_under_a_negation",
                      Root("[1,name,p]",
                           "[6,NOT,,[4,%7C,,[2,%3E,,[1,age,p][5,,50]][3,%26,,[6,NOT,,[6,NOT,,[2,in,,[1,age,p]" +
                               BOBS_AGES + "]]][2,%3C,,[1,age,p][5,,90]]]]]",
                           "[0,p,Person]"),
                      HELD},
        // A membership beside a negation, or compared under one, is SQL's own IN.
        NegationCase {"membership_not_held_by_a_negation",
                      Root("[1,name,p]", AGE_IN_BOBS + "[6,NOT,,[2,%3D%3D,,[1,name,p][5,,'ann']]]", "[0,p,Person]"),
                      ""},
        NegationCase {"membership_compared_under_a_negation",
                      Root("[1,name,p]", "[6,NOT,,[2,%3D%3D,,[2,in,,[1,age,p]" + BOBS_AGES + "][5,,True]]]",
                           "[0,p,Person]"),
                      ""},
        // A negation in a projection holds its memberships as one among the filters does.
        NegationCase {"negation_in_a_projection",
                      Root("[1,name,p][7,other,,[6,NOT,,[2,in,,[1,age,p]" + BOBS_AGES + "]]]", "", "[0,p,Person]"),
                      HELD},
        // A negation that binds a variable of its own holds the memberships inside its existence test and
        // those beside it ("not (knows someone, and of bob's age)").
        NegationCase {"negation_binding_a_variable_of_its_own",
                      Root("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,k]][2,in,,[1,age,k]" + BOBS_AGES + "]]]",
                           "[0,p,Person][0,k,Person]"),
                      "negated membership [2,in,,[1,age,k][9,,,[10,,,[1,age,q]][11,,,[2,==,,[1,name,q][5,,'bob']]]"
                      "[12,,][13,,,[0,q,Person]][15,,]]]\n"},
        NegationCase {"membership_beside_a_negations_own_variable",
                      Root("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,k]]" + AGE_IN_BOBS + "]]",
                           "[0,p,Person][0,k,Person]"),
                      HELD},
        // The embedded query's own negations are its own: the outer query holds none of them.
        NegationCase {"negation_inside_an_embedded_query",
                      Root("[1,name,p]",
                           "[2,in,,[1,age,p][9,,,[10,,,[1,age,q]][11,,,[6,NOT,,[2,in,,[1,age,q]" + BOBS_AGES +
                               "]]][12,,,][13,,,[0,q,Person]][15,,,]]]",
                           "[0,p,Person]"),
                      ""}),
    [](const ::testing::TestParamInfo<NegationCase> &info) { return std::string(info.param.name); });

} // namespace
