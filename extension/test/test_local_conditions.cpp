// Where a negation's or an arm's compile writes each condition it holds, decided over its variables as planned,
// its registration order and the enclosing variables as its context answers for them, and printed part by part.
// (That the context's answers are the enclosing compiles' registered variables is checked under shadow.)
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "query_trees.hpp"
#include "scope_registration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace sovra;
using query_trees::NodeOf;

namespace {

struct LocalCase {
	const char *name;
	// The conditions written inside, one after another; with `differs`, the first is the difference tested.
	std::string parts;
	bool differs;
	// The scope's variables in their planned order, those optional among them, and how it is written.
	std::vector<std::string> order;
	std::set<std::string> optional;
	std::function<void(plan::LocalWrite &)> write;
	std::string printed;
};

class LocalConditions : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalConditions, GoIntoTheLatestOptionalJoinOrWhere) {
	const LocalCase &c = GetParam();
	AstNodePtr holder = ReadTree("[11,,," + c.parts + "]");
	std::vector<const AstNode *> parts;
	for (auto &child : holder->children) {
		parts.push_back(child.get());
	}
	const AstNode *differs = c.differs ? parts.front() : nullptr;
	if (differs) {
		parts = {&differs->Child(0), &differs->Child(1)};
	}
	compile::PlannedVars vars;
	for (auto &alias : c.order) {
		compile::PlannedVar &var = vars.vars[alias];
		var.alias = alias;
		var.optional = c.optional.count(alias) > 0;
	}
	plan::ScopeDecision decided;
	decided.registration = c.order;
	decided.registration_planned = true;
	plan::LocalWrite write;
	if (c.write) {
		c.write(write);
	}
	// One enclosing variable, p, optional in its own query's rows.
	compile::Var enclosing_p;
	enclosing_p.alias = "p";
	enclosing_p.optional = true;
	plan::BoundPlan bound;
	CatalogSnapshot catalog;
	CompileOptions options;
	std::set<std::string> ctes;
	std::map<const AstNode *, plan::ScalarAggregate> scalars;
	compile::ScopeContext scope {bound, catalog, options, ctes, nullptr, scalars, decided.written_apart, {}, {}, {}, {}};
	scope.enclosing = [&enclosing_p](const std::string &alias) { return alias == "p" ? &enclosing_p : nullptr; };
	scope.enclosing_rank = [](const std::string &) { return size_t(0); };
	compile::PlanLocalConditions(scope, {}, vars, parts, differs, write, decided);
	EXPECT_EQ(compile::PrintLocalConditions(parts, differs, decided), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, LocalConditions,
    ::testing::Values(
        // Each part in the join of the latest of the optional variables it reads, when none it reads comes later;
        // WHERE where it reads none, or where a later one is not optional. The enclosing p is no variable of the
        // scope's rows: a part reading it is placed by the scope's own.
        LocalCase {"latest_optional_join", "[2,%3E,,[1,age,q][5,,1]][2,%3D%3D,,[1,name,r][1,name,q]]"
                                           "[2,%3D%3D,,[1,name,q][1,name,s]][2,%3E,,[1,age,r][5,,1]]"
                                           "[2,%3D%3D,,[1,name,p][1,name,q]]",
                   false, {"r", "q", "s"}, {"q"}, nullptr,
                   "join q holds part [2,>,,[1,age,q][5,,1]]\n"
                   "join q holds part [2,==,,[1,name,r][1,name,q]]\n"
                   "where part [2,==,,[1,name,q][1,name,s]]\n"
                   "where part [2,>,,[1,age,r][5,,1]]\n"
                   "join q holds part [2,==,,[1,name,p][1,name,q]]\n"},
        // Testing the presence of an optional variable, the scope's or the enclosing query's, filters the rows
        // it is tested on: WHERE.
        LocalCase {"presence_of_optional", "[8,,,[0,q,Person]][3,and,,[8,,,[0,p,Person]][2,%3E,,[1,age,q][5,,1]]]",
                   false, {"q"}, {"q"}, nullptr,
                   "where part [8,,,[0,q,Person]]\n"
                   "where part [3,and,,[8,,,[0,p,Person]][2,>,,[1,age,q][5,,1]]]\n"},
        // A "not (l == r)": the difference goes into the optional variable's join, unless the scope left-joins
        // some of its variables (then it filters the scope's rows); against the null constant only l is read.
        LocalCase {"difference", "[2,%3D%3D,,[1,name,r][1,name,q]]", true, {"r", "q"}, {"q"}, nullptr,
                   "join q holds difference [2,==,,[1,name,r][1,name,q]]\n"},
        LocalCase {"difference_left_joined", "[2,%3D%3D,,[1,name,r][1,name,q]]", true, {"r", "q"}, {"q"},
                   [](plan::LocalWrite &w) { w.left_joined = {"q"}; },
                   "where difference [2,==,,[1,name,r][1,name,q]]\n"},
        LocalCase {"difference_against_null", "[2,%3D%3D,,[1,name,q][1,name,r]]", true, {"q", "r"}, {"q"},
                   [](plan::LocalWrite &w) { w.right_null = true; },
                   "join q holds difference [2,==,,[1,name,q][1,name,r]]\n"}),
    [](const ::testing::TestParamInfo<LocalCase> &info) { return std::string(info.param.name); });

TEST(LocalConditionsPrint, SaysWhenNothingWasPlanned) {
	AstNodePtr part = ReadTree("[2,%3E,,[1,age,q][5,,1]]");
	plan::ScopeDecision decided;
	EXPECT_EQ(compile::PrintLocalConditions({part.get()}, nullptr, decided),
	          "not planned\nno place for part [2,>,,[1,age,q][5,,1]]\n");
}

} // namespace
