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
#include "scope_local_steps.hpp"
#include "scope_nested.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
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

// The pass alone over `tree` (no compiler is made), and the frame it decides for the scope dumped as `dump` (null:
// the tree holds no such scope, or the pass decided no frame for it).
struct PassedFrame {
	CatalogSnapshot catalog;
	AstNodePtr root;
	plan::BoundPlan bound;
	compile::OutermostScope scope;
	const AstNode *node;
	const compile::LocalFrame *frame;
	PassedFrame(const Catalog &model, const std::string &tree, const std::string &dump)
	    : catalog(model.Snapshot()), root(ReadTree(tree)), bound(plan::Bind(*root, catalog)),
	      scope(outermost_scope::PassOver(*root, bound, catalog, CompileOptions())), node(NodeOf(*root, dump)),
	      frame(nullptr) {
		auto found = node ? scope.local_frames.find(node) : scope.local_frames.end();
		frame = found == scope.local_frames.end() ? nullptr : &found->second;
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
	PassedFrame passed(m.catalog, c.tree, c.scope);
	ASSERT_NE(passed.frame, nullptr) << "no frame for " << c.scope;
	outermost_scope::ExpectLines(
	    compile::PrintLocalFrame(*passed.node, passed.frame->planned, passed.frame->decided, passed.bound), c.lines);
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

// ---- after the frame: the member joins and the walks' steps ----

// A walk over friends from a to b, one to three hops, and the node it reaches at one step.
const std::string WALK = "[0,a,Person][0,b,Person][0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";

std::string At(int step) {
	return "[1,node_id,w_tbl,[5,," + std::to_string(step) + "]]";
}

// "no person named `value` is the walk's node at `step`": the person is the negation's own.
std::string NotAt(int step, const std::string &value, const std::string &own = "c") {
	return "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,name," + own + "][5,,%27" + value + "%27]][2,%3D%3D,,[1,id," + own + "]" +
	       At(step) + "]]]";
}

std::string NotAtDump(int step, const std::string &value, const std::string &own = "c") {
	return "[6,NOT,,[3,&,,[2,==,,[1,name," + own + "][5,,'" + value + "']][2,==,,[1,id," + own + "]" + At(step) + "]]]";
}

const std::string WALK_AND_C = WALK + "[0,c,Person]";

struct WalkModel {
	Catalog catalog;
	WalkModel() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.friend", "Walk"});
	}
};

struct StepsPrintCase {
	const char *name;
	std::function<void(const AstNode &, plan::ScopeDecision &, std::map<std::string, compile::SourcesDecision::PathStep> &)>
	    build;
	std::string printed;
};

class LocalStepsPrint : public ::testing::TestWithParam<StepsPrintCase> {};

TEST_P(LocalStepsPrint, PrintsEachDecision) {
	const StepsPrintCase &c = GetParam();
	AstNodePtr negation = ReadTree("[6,NOT,,[3,%26,,[2,%3D%3D,," + At(1) + "[5,,%27x%27]][2,%3D%3D,,[1,node_id,v,[5,,2]]"
	                               "[5,,%27y%27]]]]");
	plan::ScopeDecision decided;
	std::map<std::string, compile::SourcesDecision::PathStep> around;
	c.build(*negation, decided, around);
	EXPECT_EQ(compile::PrintLocalSteps(*negation, decided, around), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, LocalStepsPrint,
    ::testing::Values(
        StepsPrintCase {"nothing", [](const AstNode &, plan::ScopeDecision &,
                                      std::map<std::string, compile::SourcesDecision::PathStep> &) {},
                        ""},
        // Its own walk's step, then the query's walk read inside it: a reading of it elsewhere is not the scope's.
        StepsPrintCase {"its_own_walk_and_the_querys",
                        [](const AstNode &negation, plan::ScopeDecision &decided,
                           std::map<std::string, compile::SourcesDecision::PathStep> &around) {
	                        compile::SourcesDecision::PathStep &own = decided.path_steps["v"];
	                        own.step = 2;
	                        own.first = NodeOf(negation, "[1,node_id,v,[5,,2]]");
	                        own.readings.insert(own.first);
	                        compile::SourcesDecision::PathStep &query = around["w_tbl"];
	                        static AstNodePtr elsewhere = ReadTree(At(1));
	                        query.step = 1;
	                        query.first = elsewhere.get();
	                        query.readings = {elsewhere.get(), NodeOf(negation, "[1,node_id,w_tbl,[5,,1]]")};
                        },
                        "walk v at step 2\n  first [1,node_id,v,[5,,2]]\n"
                        "reads the query's w_tbl at step 1: [1,node_id,w_tbl,[5,,1]]\n"}),
    [](const ::testing::TestParamInfo<StepsPrintCase> &info) { return std::string(info.param.name); });

struct StepsCase {
	const char *name;
	std::string tree;
	std::string scope;               // the negation or arm asked, as its dump
	bool taken;                      // whether the pass decides its steps
	std::vector<std::string> lines;  // lines of its print (PrintLocalSteps), where taken
};

class LocalSteps : public ::testing::TestWithParam<StepsCase> {};

// The pass alone: the scope's readings of the query's walk join the query's step, in the query's decision.
TEST_P(LocalSteps, AreTakenByThePass) {
	const StepsCase &c = GetParam();
	WalkModel m;
	PassedFrame passed(m.catalog, c.tree, c.scope);
	ASSERT_NE(passed.frame, nullptr) << "no frame for " << c.scope;
	const compile::LocalFrame &frame = *passed.frame;
	ASSERT_EQ(frame.ordered.has_value(), c.taken);
	const auto &steps = passed.scope.decided.path_steps;
	auto walk = steps.find("w_tbl");
	const std::set<const AstNode *> *readings = walk == steps.end() ? nullptr : &walk->second.readings;
	for (auto &read : frame.query_readings) {
		for (auto *reading : read.second) {
			EXPECT_TRUE(readings && readings->count(reading)) << DumpTree(*reading) << " is not in the query's decision";
		}
	}
	if (c.taken) {
		outermost_scope::ExpectLines(compile::PrintLocalSteps(*passed.node, *frame.ordered, steps), c.lines);
	}
}

// Decided on the compile's road as well, the steps must be the pass's, and so must the statement.
TEST_P(LocalSteps, AreWhatTheCompileDecides) {
	WalkModel m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, m.catalog.Snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalSteps,
    ::testing::Values(
        // The query reads the walk at step 1 and so does the negation: its reading is one of the query's.
        StepsCase {"a_negation_at_the_querys_step", Root(At(1), NotAt(1, "x"), WALK_AND_C), NotAtDump(1, "x"), true,
                   {"reads the query's w_tbl at step 1: " + At(1)}},
        // Beside a filter reading it first, and with the step read again by a sort key.
        StepsCase {"a_negation_after_a_filter",
                   Root("[1,path_id,w_tbl]", "[2,%3D%3D,," + At(0) + "[5,,'z']]" + NotAt(0, "x"), WALK_AND_C, "",
                        "[16,,,[6,sort_key_ASC,," + At(0) + "]]"),
                   NotAtDump(0, "x"), true, {"reads the query's w_tbl at step 0: " + At(0)}},
        // Two negations at the query's step: each holds its own reading.
        StepsCase {"two_negations", Root(At(2), NotAt(2, "x") + NotAt(2, "y", "d"), WALK_AND_C + "[0,d,Person]"),
                   NotAtDump(2, "y", "d"), true,
                   {"reads the query's w_tbl at step 2: " + At(2)}},
        // The query reads the walk nowhere else: the negation's reading fixes the query's rows to its step where
        // the compile writes it, which the compile decides.
        StepsCase {"a_negation_fixing_the_querys_step", Root("[1,path_id,w_tbl]", NotAt(0, "x"), WALK_AND_C),
                   NotAtDump(0, "x"), false, {}},
        // A negation joining a member of the query's person and reading no walk: its member joins are the pass's.
        StepsCase {"a_negation_over_a_member",
                   Root("[1,name,a]", "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,friend,a][0,c,Person]][2,%3D%3D,,[1,name,c][5,,%27x%27]]]]",
                        "[0,a,Person][0,c,Person]"),
                   "[6,NOT,,[3,&,,[2,==,,[1,friend,a][0,c,Person]][2,==,,[1,name,c][5,,'x']]]]", true,
                   {"member a.friend joins the outer rows"}}),
    [](const ::testing::TestParamInfo<StepsCase> &info) { return std::string(info.param.name); });

// Read at another step than the query's, the compile refuses it, as it does without the pass.
TEST(LocalSteps, ReadAtAnotherStepIsRefusedByTheCompile) {
	WalkModel m;
	std::string tree = Root(At(2), NotAt(1, "x"), WALK_AND_C);
	PassedFrame passed(m.catalog, tree, NotAtDump(1, "x"));
	ASSERT_NE(passed.frame, nullptr);
	EXPECT_FALSE(passed.frame->ordered.has_value());
	CompileOptions options;
	for (bool shadow : {false, true}) {
		options.shadow_scope_decision = shadow;
		try {
			CompileQuery(tree, m.catalog.Snapshot(), options);
			ADD_FAILURE() << "compiled";
		} catch (const std::exception &e) {
			EXPECT_NE(std::string(e.what()).find("is read at steps 2 and 1 in one query"), std::string::npos) << e.what();
		}
	}
}

} // namespace
