// The steps a query's walks are read at and the index places of the members its parts read, decided over the scope's
// context (GroupScope) and the decision so far: their printer over decisions built by hand; the readings of a walk
// decided into the decision of the compile that walks it (its own, or an enclosing one across existence tests alone)
// and the index variables an enclosing query gives left unbound, over contexts built by hand; and, for the outermost
// query, the same decisions taken again from its decision alone, which must be the compile's.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"
#include "scope_path_steps.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

using namespace sovra;
using query_trees::NodeOf;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.friend", "Walk"});
		catalog.RegisterRelationship("Person", "rate", "", "JV:person_rate:person_id:rate!day,hour");
	}
};

// A walk over friends from a to b, one to three hops.
const std::string WALK = "[0,a,Person][0,b,Person][0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";

std::string At(int step) {
	return "[1,node_id,w_tbl,[5,," + std::to_string(step) + "]]";
}

const std::string RATE_DH = "[1,rate,a,[0,d,Primitive][0,h,Primitive]]";
const std::string RATE_ABOVE_5 = "[2,%3E,," + RATE_DH + "[5,,5]]";
const std::string RATED_Y = "[1,rating,p,[0,y,Primitive]]";
const std::string RATED_2020 = "[1,rating,p,[5,,2020]]";

// ---- the printer, over decisions built by hand ----

struct PrintCase {
	const char *name;
	std::string tree;
	std::function<void(const AstNode &, plan::ScopeDecision &)> build;
	std::string printed;
};

class WalkStepsPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(WalkStepsPrint, PrintsEachDecisionInOrder) {
	const PrintCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	plan::ScopeDecision decided;
	c.build(*root, decided);
	EXPECT_EQ(compile::PrintWalkSteps(*root, decided), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, WalkStepsPrint,
    ::testing::Values(
        PrintCase {"nothing", Root(At(2), "", WALK), [](const AstNode &, plan::ScopeDecision &) {}, ""},
        // The readings in the order of the tree, whichever was written first; a late walk says so.
        PrintCase {"a_walk_read_twice_first_by_its_filter",
                   Root(At(2), "[2,%3D%3D,," + At(2) + "[5,,'x']]", WALK),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *item = NodeOf(root, At(2));
	                   const AstNode *filtered = NodeOf(root, At(2), 1);
	                   d.path_steps["w_tbl"] = {2, filtered, {item, filtered}, true};
                   },
                   "walk w_tbl at step 2 late\n  read [1,node_id,w_tbl,[5,,2]]\n  first [1,node_id,w_tbl,[5,,2]]\n"},
        // A reading the query does not hold (an enclosing query's walk read by a negation's compile) is counted.
        PrintCase {"a_reading_outside_the_query", Root(At(0), "", WALK),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   static AstNodePtr elsewhere = ReadTree(At(0));
	                   const AstNode *item = NodeOf(root, At(0));
	                   d.path_steps["w_tbl"] = {0, item, {item, elsewhere.get()}, false};
                   },
                   "walk w_tbl at step 0\n  first [1,node_id,w_tbl,[5,,0]]\n  read outside the query: 1\n"},
        // The index places in the order they are written (the filter's before the item's), the variables each
        // binds in the order of the tree; an equality's binds, not an index place; then the bound values.
        PrintCase {"index_places_an_equality_and_bound_values",
                   Root(RATE_DH + "[1,rate,a,[0,d,Primitive][5,,9]]",
                        RATE_ABOVE_5 + "[2,%3D,,[1,rate,b,[0,h,Primitive][0,d,Primitive]][0,x,Primitive]]", WALK),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *item = NodeOf(root, RATE_DH);
	                   const AstNode *filtered = NodeOf(root, RATE_DH, 1);
	                   const AstNode *fixed = NodeOf(root, "[1,rate,a,[0,d,Primitive][5,,9]]");
	                   const AstNode *equated = NodeOf(root, "[1,rate,b,[0,h,Primitive][0,d,Primitive]]");
	                   d.index_places = {filtered, fixed, item};
	                   d.index_binds[filtered] = {&filtered->Child(1), &filtered->Child(0)};
	                   d.index_binds[fixed] = {};
	                   d.index_binds[item] = {};
	                   d.index_binds[equated] = {NodeOf(root, "[0,x,Primitive]")};
	                   d.bound_values["d"] = {plan::BoundValue::Kind::MEMBER_INDEX, filtered, 0};
	                   d.bound_values["x"] = {plan::BoundValue::Kind::MEMBER_VALUE, equated, 0};
                   },
                   "index [1,rate,a,[0,d,Primitive][0,h,Primitive]] binds d h\n"
                   "index [1,rate,a,[0,d,Primitive][5,,9]] binds nothing\n"
                   "index [1,rate,a,[0,d,Primitive][0,h,Primitive]] binds nothing\n"
                   "indexed equality [1,rate,b,[0,h,Primitive][0,d,Primitive]] binds x\n"
                   "d bound to index column 1 of the join of [1,rate,a,[0,d,Primitive][0,h,Primitive]]\n"
                   "x bound to the value column of the join of [1,rate,b,[0,h,Primitive][0,d,Primitive]]\n"},
        // A walk read twice, first by a part written last; two members read by index, the later one in the tree
        // written first; an equality binding two value variables, named in name order.
        PrintCase {"a_walk_read_late_and_members_read_by_index",
                   Root(At(2) + RATED_Y, "[2,%3D%3D,,[0,z,Primitive][0,x,Primitive]][2,%3E,," + RATED_2020 + At(2) + "]",
                        "[0,p,Person]" + WALK),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *first = NodeOf(root, At(2), 1);
	                   d.path_steps["w_tbl"] = {2, first, {first, NodeOf(root, At(2))}, true};
	                   const AstNode *by_y = NodeOf(root, RATED_Y), *by_year = NodeOf(root, RATED_2020);
	                   const AstNode *equality = NodeOf(root, "[2,==,,[0,z,Primitive][0,x,Primitive]]");
	                   d.index_places = {by_year, by_y};
	                   d.index_binds[by_y] = {NodeOf(root, "[0,y,Primitive]")};
	                   d.index_binds[by_year] = {};
	                   d.index_binds[equality] = {&equality->Child(0), &equality->Child(1)};
                   },
                   "walk w_tbl at step 2 late\n  read " + At(2) + "\n  first " + At(2) + "\n"
                   "index " + RATED_2020 + " binds nothing\nindex " + RATED_Y + " binds y\n"
                   "indexed equality [2,==,,[0,z,Primitive][0,x,Primitive]] binds z x\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the decisions over contexts built by hand ----

// A context with nothing registered and no query around, over `decided`'s nodes written apart.
struct Scope {
	Model m;
	CatalogSnapshot catalog = m.catalog.Snapshot();
	plan::BoundPlan bound;
	CompileOptions options;
	std::set<std::string> ctes;
	std::map<const AstNode *, plan::ScalarAggregate> scalar;
	plan::ScopeDecision decided;
	compile::GroupScope groups {
	    compile::ScopeContext {bound, catalog, options, ctes, nullptr, scalar, decided.written_apart, {}, {}, {}, {}},
	    compile::Body::QUERY, nullptr, nullptr, {}, {}, {}, nullptr, {}, {}, {}};
};

compile::PlannedVar Planned(const std::string &alias, compile::VarKind kind, bool walk = false) {
	compile::PlannedVar var;
	var.alias = alias;
	var.kind = kind;
	var.concept_name = kind == compile::VarKind::CONCEPT ? "Person" : "";
	var.path_traversal = walk;
	return var;
}

// Where the walk w_tbl is found: planned, registered, or in the compile around as `walked` and `steps` say.
enum class Found { PLANNED, REGISTERED, AROUND };

struct ReadingCase {
	const char *name;
	std::string filter;
	Found found;
	bool walked;          // AROUND: the variable around is a walk
	bool across_a_query;  // AROUND: a query of its own lies between
	int around_step;      // AROUND: the step the compile around decided before (-1: none)
	std::string own, around, refused;
};

class WalkReadings : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(WalkReadings, AreDecidedIntoTheCompileThatWalks) {
	const ReadingCase &c = GetParam();
	Scope s;
	AstNodePtr root = ReadTree(Root("[1,path_id,w_tbl]", c.filter, "[0,a,Person]"));
	compile::Var registered;
	registered.alias = "w_tbl";
	registered.path_traversal = true;
	compile::PlannedVars planned;
	if (c.found == Found::PLANNED) {
		planned.vars["w_tbl"] = Planned("w_tbl", compile::VarKind::TABLE, true);
	} else if (c.found == Found::REGISTERED) {
		s.groups.registered = [&registered](const std::string &alias) {
			return alias == "w_tbl" ? &registered : nullptr;
		};
	}
	std::map<std::string, compile::SourcesDecision::PathStep> around;
	AstNodePtr around_reading = ReadTree(At(c.around_step < 0 ? 0 : c.around_step));
	if (c.around_step >= 0) {
		around["w_tbl"] = {c.around_step, around_reading.get(), {around_reading.get()}, false};
	}
	s.groups.enclosing_walk = [&](const std::string &alias) {
		compile::EnclosingWalk found;
		found.walk = c.found == Found::AROUND && alias == "w_tbl" && c.walked;
		found.steps = found.walk && !c.across_a_query ? &around : nullptr;
		return found;
	};
	std::vector<const AstNode *> parts = plan::FilterConjuncts(*root);
	auto around_print = [&]() {
		plan::ScopeDecision of_around;
		of_around.path_steps = around;
		return compile::PrintWalkSteps(*root, of_around);
	};
	try {
		compile::DecidePathSteps(s.groups, parts, c.found == Found::REGISTERED ? nullptr : &planned, s.decided);
		EXPECT_EQ(c.refused, "") << "not refused";
	} catch (const CompileError &e) {
		EXPECT_NE(c.refused, "") << e.what();
		EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
		return;
	}
	EXPECT_EQ(compile::PrintWalkSteps(*root, s.decided), c.own);
	EXPECT_EQ(around_print(), c.around);
}

const std::string AT_2_IS_X = "[2,%3D%3D,," + At(2) + "[5,,'x']]";
const std::string READ_AT_2 = "walk w_tbl at step 2\n  first [1,node_id,w_tbl,[5,,2]]\n";

INSTANTIATE_TEST_SUITE_P(
    Contexts, WalkReadings,
    ::testing::Values(
        ReadingCase {"planned_here", AT_2_IS_X, Found::PLANNED, false, false, -1, READ_AT_2, "", ""},
        ReadingCase {"registered_here", AT_2_IS_X, Found::REGISTERED, false, false, -1, READ_AT_2, "", ""},
        // A negation's compile reads the walk of the query it is a condition of into that query's decision.
        ReadingCase {"around_across_existence_tests", AT_2_IS_X, Found::AROUND, true, false, -1, "", READ_AT_2, ""},
        ReadingCase {"around_at_the_step_it_reads", AT_2_IS_X, Found::AROUND, true, false, 2, "",
                     "walk w_tbl at step 2\n  read [1,node_id,w_tbl,[5,,2]]\n  read outside the query: 1\n", ""},
        ReadingCase {"around_at_another_step", AT_2_IS_X, Found::AROUND, true, false, 1, "", "",
                     "the path \"w_tbl\" is read at steps 1 and 2"},
        // An embedded query reads no walk of a query around it.
        ReadingCase {"around_across_a_query", AT_2_IS_X, Found::AROUND, true, true, -1, "", "",
                     "p.nodes(2) reads a path walked by an enclosing query"},
        // A member of that name of a variable that walks nothing: no step.
        ReadingCase {"around_no_walk", AT_2_IS_X, Found::AROUND, false, false, -1, "", "", ""},
        ReadingCase {"two_steps_here", "[2,%3D%3D,," + At(1) + At(2) + "]", Found::PLANNED, false, false, -1, "", "",
                     "the path \"w_tbl\" is read at steps 1 and 2"}),
    [](const ::testing::TestParamInfo<ReadingCase> &info) { return std::string(info.param.name); });

struct PlaceCase {
	const char *name;
	bool registered;          // the variables registered (true) or planned
	bool d_around_the_query;  // d is a variable of a query around the query (not of the query these rows are of)
	bool d_around_the_rows;   // d is found around the compile (the query these rows are of, or one around it)
	std::string printed;
};

class IndexPlacesOverTheScope : public ::testing::TestWithParam<PlaceCase> {};

// An index variable binds at the member's place unless something gave it before: the compile's own as another kind,
// or a query around the query. The variables it binds are bound to the member's join.
TEST_P(IndexPlacesOverTheScope, BindWhatNoQueryAroundGives) {
	const PlaceCase &c = GetParam();
	Scope s;
	AstNodePtr root = ReadTree(Root("[1,name,a]", RATE_ABOVE_5, "[0,a,Person]"));
	compile::Var a, d;
	a.alias = "a";
	a.concept_name = "Person";
	d.alias = "d";
	d.kind = compile::VarKind::PRIMITIVE;
	compile::PlannedVars planned;
	if (c.registered) {
		s.groups.registered = [&a](const std::string &alias) { return alias == "a" ? &a : nullptr; };
	} else {
		planned.vars["a"] = Planned("a", compile::VarKind::CONCEPT);
	}
	s.groups.scope.enclosing = [&](const std::string &alias) {
		return alias == "d" && (c.d_around_the_rows || c.d_around_the_query) ? &d : nullptr;
	};
	s.groups.query_enclosing = [&](const std::string &alias) {
		return alias == "d" && c.d_around_the_query ? &d : nullptr;
	};
	std::vector<const AstNode *> readings, members;
	for (auto *part : plan::FilterConjuncts(*root)) {
		compile::PathReadingsOf(s.groups, s.decided, *part, c.registered ? nullptr : &planned, readings, &members);
	}
	EXPECT_TRUE(readings.empty());
	compile::DecideIndexPlaces(s.groups, members, c.registered ? nullptr : &planned, s.decided);
	EXPECT_EQ(compile::PrintWalkSteps(*root, s.decided), c.printed);
}

const std::string BINDS_D_H = "index " + std::string("[1,rate,a,[0,d,Primitive][0,h,Primitive]]") +
                              " binds d h\nd bound to index column 1 of the join of [1,rate,a,[0,d,Primitive][0,h,"
                              "Primitive]]\nh bound to index column 2 of the join of [1,rate,a,[0,d,Primitive][0,h,"
                              "Primitive]]\n";
const std::string BINDS_H = "index [1,rate,a,[0,d,Primitive][0,h,Primitive]] binds h\nh bound to index column 2 of "
                            "the join of [1,rate,a,[0,d,Primitive][0,h,Primitive]]\n";

INSTANTIATE_TEST_SUITE_P(
    Contexts, IndexPlacesOverTheScope,
    ::testing::Values(PlaceCase {"planned_nothing_around", false, false, false, BINDS_D_H},
                      PlaceCase {"registered_nothing_around", true, false, false, BINDS_D_H},
                      // Given by a query around: compared with, not bound.
                      PlaceCase {"planned_d_around_the_query", false, true, true, BINDS_H},
                      PlaceCase {"registered_d_around_the_query", true, true, true, BINDS_H},
                      // The rows of one aggregate find d in the query they are rows of: theirs to bind anew.
                      PlaceCase {"planned_d_of_the_query_these_rows_are_of", false, false, true, BINDS_D_H}),
    [](const ::testing::TestParamInfo<PlaceCase> &info) { return std::string(info.param.name); });

// ---- the outermost query's, taken again from its decision alone ----

struct QueryCase {
	const char *name;
	std::string query;
};

class OutermostWalkSteps : public ::testing::TestWithParam<QueryCase> {};

// Under shadow the compile decides the outermost query's walks' steps and index places a second time, from its
// decision alone, and fails on any difference; the statement stays as it is.
TEST_P(OutermostWalkSteps, AreTheCompilesDecisions) {
	Model m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().query, m.catalog.Snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Queries, OutermostWalkSteps,
    ::testing::Values(
        QueryCase {"read_by_a_filter_and_an_item",
                   Root(At(1), "[2,%3D%3D,,[1,name,b][5,,'y']][2,%3D%3D,," + At(1) + "[5,,'x']]", WALK)},
        QueryCase {"read_by_a_key_that_keys_an_aggregates_own_rows", Root(At(1) + "[6,count,,[1,friend,a]]", "", WALK, At(1))},
        // First read by a total written once the query's rows are known, over members of its own.
        QueryCase {"read_first_late_by_a_total",
                   Root("[6,count,,[1,path_id,w_tbl][12,,,[0,a,Person]]][6,count,,[1,friend,a][11,,,[2,%3D%3D,," + At(1) +
                            "[5,,'x']]][5,sovra_scalar_agg,true]]",
                        "", WALK, "[0,a,Person]")},
        // Read under a negation the query's compile writes, and by a sort key.
        QueryCase {"read_under_a_negation_and_by_a_sort_key",
                   Root("[1,path_id,w_tbl]", "[6,NOT,,[2,%3D%3D,," + At(0) + "[5,,'x']]]", WALK, "",
                        "[16,,,[6,sort_key_ASC,," + At(0) + "]]")},
        // Index places in a filter, an item and a total's argument, one bound by an equality.
        QueryCase {"index_places_beside_a_walk",
                   Root(At(2) + RATE_DH + "[6,sum,,[1,rate,b,[0,d,Primitive][5,,1]]]", RATE_ABOVE_5 +
                        "[2,%3D%3D,,[1,rate,b,[0,h,Primitive][0,d,Primitive]][0,x,Primitive]]", WALK, At(2) + RATE_DH)},
        // Index places a filter binds, one compared in a second filter, beside a count: the count's rows are
        // compiled beside the query, and no query around it gives the index values.
        QueryCase {"index_places_bound_by_a_filter_beside_a_count",
                   Root("[1,name,a][6,count,,[1,friend,a]]", RATE_ABOVE_5 + "[2,%3E,,[0,d,Primitive][5,,2019]]",
                        "[0,a,Person]", "[1,name,a]")}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

} // namespace
