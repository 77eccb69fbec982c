// The frames of the negations and arms inside the outermost query's negations and arms, decided by the pass
// decide_scopes over the frame of the scope whose compile writes each: the pass alone over queries, then the
// compile, which must decide the same on its own road (shadow_scope_decision) and write the same statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"
#include "scope_nested.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::Root;

struct NestedCase {
	const char *name;
	std::string tree;
	std::string scope;               // the scope inside, as its dump
	std::vector<std::string> lines;  // lines its frame holds; empty: the pass leaves it to its compile
};

class NestedLocalFrames : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedLocalFrames, AreTakenByThePass) {
	const NestedCase &c = GetParam();
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells"});
	outermost_scope::PassedQuery passed(c.tree, c.scope, catalog.Snapshot());
	ASSERT_NE(passed.node, nullptr) << c.scope;
	auto frame = passed.scope.local_frames.find(passed.node);
	if (c.lines.empty()) {
		EXPECT_EQ(frame, passed.scope.local_frames.end()) << "a frame for " << c.scope;
		return;
	}
	ASSERT_NE(frame, passed.scope.local_frames.end()) << "no frame for " << c.scope;
	std::string printed =
	    compile::PrintLocalFrame(*passed.node, frame->second.planned, frame->second.decided, passed.bound);
	outermost_scope::ExpectLines(printed, c.lines);
}

TEST_P(NestedLocalFrames, AreWhatTheCompileDecides) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells"});
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, catalog.Snapshot());
}

const char PEOPLE[] = "[0,p,Person][0,q,Person][0,r,Person]";

INSTANTIATE_TEST_SUITE_P(
    Queries, NestedLocalFrames,
    ::testing::Values(
        // "p knows no q who knows no r over 60": the inner negation's r, compared with a number.
        NestedCase {"a_negation_in_a_negation",
                    Root("[1,name,p]",
                         "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][6,NOT,,[3,%26,,[14,knows,q,[5,,r]][2,%3E,,[1,age,r][5,,60]]]]]]",
                         PEOPLE),
                    "[6,NOT,,[3,&,,[14,knows,q,[5,,r]][2,>,,[1,age,r][5,,60]]]]",
                    {"planned r concept Person key id id:id", "call [14,knows,q,[5,,r]]: bridge in the test's rows, value compared",
                     "operator [2,>,,[1,age,r][5,,60]]"}},
        // "p knows no q who is over 30 or knows someone over 60": an arm of the negation binding r.
        NestedCase {"an_arm_in_a_negation",
                    Root("[1,name,p]",
                         "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][4,%7C,,[3,%26,,[14,knows,q,[5,,r]][2,%3E,,[1,age,r][5,,60]]]"
                         "[2,%3E,,[1,age,q][5,,30]]]]]",
                         PEOPLE),
                    "[3,&,,[14,knows,q,[5,,r]][2,>,,[1,age,r][5,,60]]]",
                    {"planned r concept Person key id id:id", "call [14,knows,q,[5,,r]]: bridge in the test's rows, value compared"}},
        // "p knows some q who knows no one over 60, or p is over 30": a negation inside an arm.
        NestedCase {"a_negation_in_an_arm",
                    Root("[1,name,p]",
                         "[4,%7C,,[3,%26,,[14,knows,p,[5,,q]][6,NOT,,[3,%26,,[14,knows,q,[5,,r]][2,%3E,,[1,age,r][5,,60]]]]]"
                         "[2,%3E,,[1,age,p][5,,30]]]",
                         PEOPLE),
                    "[6,NOT,,[3,&,,[14,knows,q,[5,,r]][2,>,,[1,age,r][5,,60]]]]",
                    {"planned r concept Person key id id:id", "call [14,knows,q,[5,,r]]: bridge in the test's rows, value compared"}},
        // Below the inner negation's top, the presence of the outer negation's q's bridge member: an existence
        // test over the bridge's rows, known as such from q's concept, which the outer negation plans.
        NestedCase {"a_member_of_the_outer_scopes_variable",
                    Root("[1,name,p]",
                         "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]]"
                         "[4,%7C,,[8,IS NOT NULL,,[1,knows,q]][2,%3D%3D,,[1,title,c][5,,%27x%27]]]]]]]",
                         "[0,p,Person][0,q,Person][0,c,Company]"),
                    "[6,NOT,,[3,&,,[2,==,,[1,title,c][5,,'acme']][4,|,,[8,IS NOT NULL,,[1,knows,q]][2,==,,[1,title,c][5,,'x']]]]]",
                    {"planned c concept Company key id id:id", "member presence [8,IS NOT NULL,,[1,knows,q]]"}},
        // A value the outer negation's call binds, read inside: planned by no scope's sources, left to the
        // compile of the outer negation's rows.
        NestedCase {"a_value_a_call_around_binds",
                    Root("[1,name,p]",
                         "[6,NOT,,[3,%26,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]"
                         "[6,NOT,,[3,%26,,[14,knows,q,[5,,r]][2,%3E,,[1,age,r][0,w,Primitive]]]]]]",
                         PEOPLE),
                    "[6,NOT,,[3,&,,[14,knows,q,[5,,r]][2,>,,[1,age,r][0,w,Primitive]]]]",
                    {}}),
    [](const ::testing::TestParamInfo<NestedCase> &info) { return std::string(info.param.name); });

} // namespace
