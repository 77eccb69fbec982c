// Where the conditions of the outermost query's negations go, placed over their frames as the pass decide_scopes
// planned them: the query's variables as planned answer for an enclosing variable a condition tests the presence
// of. The pass alone over queries, the negation's order given as its compile plans it (its sources first); then
// the compile, which must place them the same on its own road (shadow_scope_decision) and write the same statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "local_frame_conditions.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"
#include "scope_registration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::Root;

struct ConditionsCase {
	const char *name;
	std::string tree;
	std::string scope;  // the negation whose conditions are placed, as its dump
	std::string printed;
};

class LocalFrameConditions : public ::testing::TestWithParam<ConditionsCase> {};

TEST_P(LocalFrameConditions, AreTakenByThePass) {
	const ConditionsCase &c = GetParam();
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, {});
	CatalogSnapshot snapshot = catalog.Snapshot();
	outermost_scope::PassedQuery passed(c.tree, c.scope, snapshot);
	const AstNode *node = passed.node;
	ASSERT_NE(node, nullptr) << c.scope;
	auto frame = passed.scope.local_frames.find(node);
	ASSERT_NE(frame, passed.scope.local_frames.end()) << "no frame for " << c.scope;
	// The negation's order as its compile plans it: its sources; the query's, its own sources.
	plan::ScopeDecision &decided = frame->second.decided;
	const plan::LocalVariables &local = decided.scopes->locals.at(node);
	for (auto *source : local.sources) {
		decided.registration.push_back(source->name);
	}
	decided.registration_planned = true;
	std::vector<std::string> around = {"p", "z"};
	std::set<std::string> ctes;
	std::map<const AstNode *, plan::ScalarAggregate> scalars;
	CompileOptions options;
	compile::ScopeContext base {passed.bound, snapshot, options, ctes, nullptr, scalars, decided.written_apart, {}, {}, {}, {}};
	const plan::LocalWrite &write = passed.scope.local_writes.at(node);
	compile::DecideLocalFrameConditions(compile::AroundAsPlanned(base, frame->second, around), *node, local, write,
	                                    frame->second.planned, decided);
	const AstNode *differs = nullptr;
	std::vector<const AstNode *> parts = compile::LocalConditionParts(*node, local, write, &differs);
	EXPECT_EQ(compile::PrintLocalConditions(parts, differs, decided), c.printed);
}

TEST_P(LocalFrameConditions, AreWhatTheCompileDecides) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, {});
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, catalog.Snapshot());
}

// p's employer z; inside the negation, a person q p knows and q's employer v, left-joined, then `test`.
std::string KnowsSomeoneWhose(const std::string &z, const std::string &test) {
	const std::string v = "[0,v,Company[5,optional,true]]";
	return Root("[1,name,p][1,title,z]",
	            "[2,%3D,,[1,employer,p]" + z + "][6,NOT,,[3,%26,,[3,%26,,[14,knows,p,[5,,q]][2,%3D,,[1,employer,q]" + v +
	                "]]" + test + "]]",
	            "[0,p,Person]" + z + "[0,q,Person]" + v);
}

const char OPTIONAL_Z[] = "[0,z,Company[5,optional,true]]";
const char REQUIRED_Z[] = "[0,z,Company]";
const char Z_OR_TITLE[] = "[4,%7C,,[8,IS NOT NULL,,[0,z,Company[5,optional,true]]][2,%3D,,[1,title,v][5,,%27x%27]]]";
const char PRINTED_HEAD[] = "where part [14,knows,p,[5,,q]]\n"
                            "join v holds part [2,=,,[1,employer,q][0,v,Company,[5,optional,true]]]\n";

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalFrameConditions,
    ::testing::Values(
        // "z is present, or v's title is x": the query's z, optional, may be missing on the negation's rows, so
        // the test filters them, not v's join.
        ConditionsCase {"an_enclosing_optional_presence", KnowsSomeoneWhose(OPTIONAL_Z, Z_OR_TITLE),
                        "[6,NOT,,[3,&,,[3,&,,[14,knows,p,[5,,q]][2,=,,[1,employer,q][0,v,Company,[5,optional,true]]]]"
                        "[4,|,,[8,IS NOT NULL,,[0,z,Company,[5,optional,true]]][2,=,,[1,title,v][5,,'x']]]]]",
                        std::string(PRINTED_HEAD) +
                            "where part [4,|,,[8,IS NOT NULL,,[0,z,Company,[5,optional,true]]][2,=,,[1,title,v][5,,'x']]]\n"},
        // The same test of a required z holds on every row: it narrows v's join as v's own title does.
        ConditionsCase {"an_enclosing_required_presence",
                        KnowsSomeoneWhose(REQUIRED_Z, "[4,%7C,,[8,IS NOT NULL,,[0,z,Company]][2,%3D,,[1,title,v][5,,%27x%27]]]"),
                        "[6,NOT,,[3,&,,[3,&,,[14,knows,p,[5,,q]][2,=,,[1,employer,q][0,v,Company,[5,optional,true]]]]"
                        "[4,|,,[8,IS NOT NULL,,[0,z,Company]][2,=,,[1,title,v][5,,'x']]]]]",
                        std::string(PRINTED_HEAD) +
                            "join v holds part [4,|,,[8,IS NOT NULL,,[0,z,Company]][2,=,,[1,title,v][5,,'x']]]\n"},
        // A test of v alone beside the query's optional z read as a value: v's join.
        ConditionsCase {"an_enclosing_optional_value",
                        KnowsSomeoneWhose(OPTIONAL_Z, "[2,%3D,,[1,title,v][1,title,z]]"),
                        "[6,NOT,,[3,&,,[3,&,,[14,knows,p,[5,,q]][2,=,,[1,employer,q][0,v,Company,[5,optional,true]]]]"
                        "[2,=,,[1,title,v][1,title,z]]]]",
                        std::string(PRINTED_HEAD) + "join v holds part [2,=,,[1,title,v][1,title,z]]\n"}),
    [](const ::testing::TestParamInfo<ConditionsCase> &info) { return std::string(info.param.name); });

} // namespace
