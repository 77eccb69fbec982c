// The outermost query's decisions on its aggregates taken by the pass decide_scopes once its read owners are known:
// the pass alone over queries without a compiler, and, for queries whose walks are read at a step or whose members
// are read by index, the compile's own road taken again under shadow, which must decide as the pass did and leave
// the statement as it is (the printer of the walks' steps and index places has its table in test_scope_path_steps).
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_aggregates.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace sovra;
using query_trees::NodeOf;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.friend", "Person.knows",
		                               "Person.rating", "Walk"});
	}
};

// A walk over friends from a to b, one to three hops, and its node at a step.
const std::string WALK = "[0,a,Person][0,b,Person][0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";
std::string At(int step) {
	return "[1,node_id,w_tbl,[5,," + std::to_string(step) + "]]";
}
const char P[] = "[0,p,Person]";
const char COUNT_KNOWN[] = "[6,count,,[1,knows,p]]";
const char MAX_NAME[] = "[6,max,,[1,name,a][5,sovra_scalar_agg,true]]";

const std::string RATED_Y = "[1,rating,p,[0,y,Primitive]]";

// ---- the pass alone, and the compile's own road under shadow ----

struct QueryCase {
	const char *name;
	std::string tree;
	// Lines of the pass's decisions on the aggregates (PrintOutermostAggregates), taken with no compiler; and lines
	// of the decision the compile takes from the pass (plan::PrintSourcesDecision).
	std::vector<std::string> alone;
	std::vector<std::string> compiled;
};

class OutermostAggregates : public ::testing::TestWithParam<QueryCase> {};

// The pass over the bound plan, no compiler made, its result moved before it is read as the compile moves it: it
// decides the aggregates by itself, the walks' steps and index places among them.
TEST_P(OutermostAggregates, AreTakenByThePass) {
	const QueryCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	compile::OutermostScope passed = outermost_scope::PassOver(*root, bound, m.catalog.Snapshot(), CompileOptions());
	compile::OutermostScope scope = std::move(passed);
	outermost_scope::ExpectLines(compile::PrintOutermostAggregates(*root, scope.decided), c.alone);
}

// The pass decides what the compile's own road decides, taken again under shadow, and the statement is the same;
// the compile reads the steps as the pass left them.
TEST_P(OutermostAggregates, AreWhatTheCompilesOwnRoadDecides) {
	Model m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, m.catalog.Snapshot());
	AstNodePtr root = ReadTree(GetParam().tree);
	outermost_scope::ExpectLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions()),
	                             GetParam().compiled);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, OutermostAggregates,
    ::testing::Values(
        // Members of its own counted per group, beside a filter.
        QueryCase {"own_members_per_group",
                   Root(std::string("[1,name,p]") + COUNT_KNOWN, "[2,%3E,,[1,age,p][5,,3]]", P, "[1,name,p]"),
                   {"[6,count,,[1,knows,p]] in a condition over the query's rows, in an item over rows of its own per group",
                    "item [6,count,,[1,knows,p]] reads p", "first [12,,,[1,name,p]]", "then [6,count,,[1,knows,p]]"},
                   {}},
        // A walk read at a step as the grouping key of a count over the rows, and of a count over members of
        // their own, whose own rows read the walk's step.
        QueryCase {"a_walk_step_grouping_a_count", Root(At(1) + "[6,count,,[0,a,Person]]", "", WALK, At(1)), {},
                   {"walk w_tbl at step 1, read 2 times"}},
        QueryCase {"a_walk_step_keying_own_rows", Root(At(1) + "[6,count,,[1,friend,a]]", "", WALK, At(1)), {},
                   {"walk w_tbl at step 1, read 2 times"}},
        // First read by a filter holding an isolated scalar over the query's rows: written last.
        QueryCase {"a_walk_step_read_late",
                   Root("[1,path_id,w_tbl]", "[2,%3D%3D,," + At(2) + MAX_NAME + "]", WALK), {},
                   {"walk w_tbl at step 2, read 1 time, first late"}},
        // Members read by index in a filter and in an item, beside a count per person.
        QueryCase {"members_read_by_index",
                   Root(std::string("[1,name,p][1,rating,p,[5,,2021]]") + COUNT_KNOWN,
                        "[2,%3E,,[1,rating,p,[5,,2020]][5,,3]]", P, "[1,name,p][1,rating,p,[5,,2021]]"),
                   {}, {"index [1,rating,p,[5,,2020]] binds nothing", "index [1,rating,p,[5,,2021]] binds nothing"}},
        // A member read by an index its filter binds, the index compared in a second filter, beside a count.
        QueryCase {"a_member_read_by_a_bound_index",
                   Root(std::string("[1,name,p]") + COUNT_KNOWN,
                        "[2,%3E,," + RATED_Y + "[5,,3]][2,%3E,,[0,y,Primitive][5,,2019]]", P, "[1,name,p]"),
                   {}, {"index " + RATED_Y + " binds y"}}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

} // namespace
