// The frames of the outermost query's negations and disjunction arms binding variables of their own: their
// sources as planned, their defaults over optional traversals, their presence tests over a member's rows, their
// conditions' joins by key and their comparisons' forms, decided by the pass decide_scopes beside the query's
// own decision. The printer over frames built by hand; the pass alone over queries; the compile of those rows,
// which must decide the same on its own road (shadow_scope_decision) and write the same statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"
#include "scope_nested.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::NodeOf;
using query_trees::NotEqual;
using query_trees::Root;

// ---- the printer, over frames built by hand ----

const char NEGATION[] = "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,employer,p][0,c,Company]][2,%3D%3D,,[4,%7C,,[1,title,c][5,,"
                        "%27none%27]][5,,%27none%27]]]]";

struct PrintCase {
	const char *name;
	std::function<void(const AstNode &, compile::LocalFrame &)> build;
	std::string printed;
};

class LocalFramePrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(LocalFramePrint, PrintsEachDecision) {
	const PrintCase &c = GetParam();
	AstNodePtr negation = ReadTree(NEGATION);
	compile::LocalFrame frame;
	c.build(*negation, frame);
	plan::BoundPlan none;
	EXPECT_EQ(compile::PrintLocalFrame(*negation, frame.planned, frame.decided, none), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, LocalFramePrint,
    ::testing::Values(
        PrintCase {"nothing", [](const AstNode &, compile::LocalFrame &) {}, "no read owners\n"},
        // Its sources by alias, an optional one marked, then a default and a presence test in the order of the
        // tree; then its calls, its joins by key and its comparisons' forms as the query's printers print them.
        PrintCase {"sources_defaults_and_presence",
                   [](const AstNode &negation, compile::LocalFrame &frame) {
	                   compile::PlannedVar &c = frame.planned.vars["c"];
	                   c.alias = "c";
	                   c.concept_name = "Company";
	                   c.key = "id";
	                   c.optional = true;
	                   compile::PlannedVar &x = frame.planned.vars["x"];
	                   x.alias = "x";
	                   x.kind = compile::VarKind::PRIMITIVE;
	                   frame.decided.defaults_over_optional.insert(NodeOf(negation, "[4,|,,[1,title,c][5,,'none']]"));
	                   frame.decided.member_presence.insert(NodeOf(negation, "[1,title,c]"));
                   },
                   "planned c concept Company key id unknown optional\nplanned x primitive\n"
                   "default over optional [4,|,,[1,title,c][5,,'none']]\nmember presence [1,title,c]\n"
                   "at filters c concept optional\nat filters x primitive\nno read owners\n"},
        PrintCase {"joins_and_forms",
                   [](const AstNode &negation, compile::LocalFrame &frame) {
	                   const AstNode *join = NodeOf(negation, "[2,==,,[1,employer,p][0,c,Company]]");
	                   frame.decided.comparisons[join].kind = compile::ComparisonForm::Kind::EQUALITY_JOIN;
	                   compile::ComparisonForm &swapped =
	                       frame.decided.comparisons[NodeOf(negation, "[2,==,,[4,|,,[1,title,c][5,,'none']][5,,'none']]")];
	                   swapped.kind = compile::ComparisonForm::Kind::NULL_TEST;
	                   swapped.swapped = true;
	                   plan::EqualityJoin &equality = frame.decided.equality_joins[join];
	                   equality.source = "p";
	                   equality.target = "c";
	                   equality.column = &join->Child(0);
                   },
                   "equality join p.employer to c\nequality join [2,==,,[1,employer,p][0,c,Company]]\n"
                   "null test swapped [2,==,,[4,|,,[1,title,c][5,,'none']][5,,'none']]\nno read owners\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass and the compile's road, over queries ----

struct PeopleModel {
	Catalog catalog;
	PeopleModel() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells", "Company.staff"});
	}
};

struct FrameCase {
	const char *name;
	std::string tree;
	std::string scope;               // the negation or arm whose frame is asked, as its dump
	std::vector<std::string> lines;  // lines its frame holds
};

class LocalFrames : public ::testing::TestWithParam<FrameCase> {};

// The pass alone, over the bound plan: no compiler is made.
TEST_P(LocalFrames, AreTakenByThePass) {
	const FrameCase &c = GetParam();
	PeopleModel m;
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	compile::OutermostScope scope = outermost_scope::PassOver(*root, bound, m.catalog.Snapshot(), options);
	const AstNode *node = NodeOf(*root, c.scope);
	ASSERT_NE(node, nullptr) << c.scope;
	auto frame = scope.local_frames.find(node);
	ASSERT_NE(frame, scope.local_frames.end()) << "no frame for " << c.scope;
	std::string printed = compile::PrintLocalFrame(*node, frame->second.planned, frame->second.decided, bound);
	outermost_scope::ExpectLines(printed, c.lines);
}

// Decided on the compile's road as well, the frame must be the pass's, and so must the statement.
TEST_P(LocalFrames, AreWhatTheCompileDecides) {
	PeopleModel m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, m.catalog.Snapshot());
}

const char EMPLOYER[] = "[0,p,Person][0,c,Company[1,employer,p]]";
const std::string SELLS_INSIDE =
    "[6,NOT,,[3,%26,,[2,%3E,,[0,w,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalFrames,
    ::testing::Values(
        // "no employer titled acme": the employer is the negation's own, required, compared with a text.
        FrameCase {"an_own_variable_compared",
                   Root("[1,name,p]", "[6,NOT,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]]]", EMPLOYER),
                   "[6,NOT,,[2,==,,[1,title,c][5,,'acme']]]",
                   {"planned c concept Company key id id:id path [1,employer,p]", "operator [2,==,,[1,title,c][5,,'acme']]"}},
        // "not (p.employer.title == q.employer.title)": q's employer, which only r reads, is left-joined.
        FrameCase {"a_path_only_the_right_side_reads",
                   Root("[1,name,p][1,name,q]", NotEqual("[1,title,c]", "[1,title,e]"),
                        std::string(EMPLOYER) + "[0,q,Person][0,e,Company[1,employer,q]]"),
                   "[4,|,,[2,!=,,[1,title,c][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]",
                   {"planned c concept Company key id id:id path [1,employer,p]",
                    "planned e concept Company key id id:id optional path [1,employer,q]",
                    "default over optional [4,|,,[2,!=,,[1,title,c][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]"}},
        // An arm binding a company of its own and reading the query's person: the equality with the person's
        // employer joins no variable of the arm's own by key, and is written as it stands.
        FrameCase {"an_arm_joined_by_key",
                   Root("[1,name,p]",
                        "[4,%7C,,[3,%26,,[2,%3D%3D,,[1,employer,p][0,c,Company]][2,%3D%3D,,[1,title,c][5,,%27acme%27]]]"
                        "[2,%3E,,[1,age,p][5,,60]]]",
                        "[0,p,Person][0,c,Company]"),
                   "[3,&,,[2,==,,[1,employer,p][0,c,Company]][2,==,,[1,title,c][5,,'acme']]]",
                   {"planned c concept Company key id id:id", "operator [2,==,,[1,employer,p][0,c,Company]]"}},
        // Below the negation's top, the presence of the query's person's bridge member: an existence test over the
        // bridge's rows, known as such from the person's concept, which the query plans.
        FrameCase {"an_enclosing_members_presence",
                   Root("[1,name,p]",
                        "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]]"
                        "[4,%7C,,[8,IS NOT NULL,,[1,knows,p]][2,%3D%3D,,[1,title,c][5,,%27x%27]]]]]",
                        EMPLOYER),
                   "[6,NOT,,[3,&,,[2,==,,[1,title,c][5,,'acme']][4,|,,[8,IS NOT NULL,,[1,knows,p]][2,==,,[1,title,c][5,,'x']]]]]",
                   {"member presence [8,IS NOT NULL,,[1,knows,p]]"}},
        // A weighted call inside the negation whose index the query's own filter binds: the negation's call binds
        // its value alone, the index being the query's.
        FrameCase {"a_call_reading_the_querys_bound_value",
                   Root("[1,name,p][1,name,q][0,t,Primitive]", "[2,%3D%3D,,[0,t,Primitive][1,age,p]]" + SELLS_INSIDE,
                        "[0,p,Person][0,q,Person]"),
                   "[6,NOT,,[3,&,,[2,>,,[0,w,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]",
                   {"call [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]: bridge, value bound, binds [0,w,Primitive]"}},
        // The same call with an index no query binds: the negation's call binds both, to its join's columns.
        FrameCase {"a_call_binding_its_own_index",
                   Root("[1,name,p][1,name,q]", SELLS_INSIDE, "[0,p,Person][0,q,Person]"),
                   "[6,NOT,,[3,&,,[2,>,,[0,w,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]",
                   {"t bound to index column 1 of the join of [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]",
                    "w bound to the value column of the join of [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]"}}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

} // namespace
