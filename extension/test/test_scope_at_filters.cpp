// What the outermost query's scope decides once its filters and their calls are planned: the roads of its other
// calls and what its value variables are bound to, the refusal of a value equated only apart, the windows'
// partitions, the aggregates over values their own filters bind, what each part names first, the equality joins
// and the contradiction, the counts again, the key fields' types, the forms of its comparisons and where its
// aggregates' member reads join its rows. The printer over decisions built by hand; the pass decide_scopes over
// queries with no compiler; the compile's own road, which must decide the same (shadow_scope_decision) and write
// the same statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"
#include "scope_mentions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::NodeOf;
using query_trees::Root;

// ---- the printer, over decisions built by hand ----

struct AtFilters {
	AstNodePtr root;
	plan::ScopeDecision decided;
};

struct PrintCase {
	const char *name;
	std::function<void(AtFilters &)> build;
	std::string printed;
};

class AtFiltersPrint : public ::testing::TestWithParam<PrintCase> {};

const char KNOWS_Q[] = "[14,knows,p,[5,,q]]";
const char RANK[] = "[6,rank,,[12,,,[1,name,q]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]";
const char OLDER[] = "[2,>,,[1,age,p][5,,35]]";

TEST_P(AtFiltersPrint, PrintsEachDecision) {
	const PrintCase &c = GetParam();
	AtFilters f;
	f.root = ReadTree(Root(std::string("[1,name,p]") + KNOWS_Q + RANK, "[2,%3E,,[1,age,p][5,,35]]",
	                       "[0,p,Person][0,q,Person]"));
	c.build(f);
	plan::BoundPlan none;
	EXPECT_EQ(compile::PrintAtFilters(*f.root, f.decided, none), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, AtFiltersPrint,
    ::testing::Values(
        // Nothing decided: not even where the reads join.
        PrintCase {"nothing", [](AtFilters &) {}, "no read owners\n"},
        // A call's road, what a value is bound to, a window's partition (its key left out: partitioned by
        // nothing), the aggregates' value calls decided and none found.
        PrintCase {"calls_values_and_windows",
                   [](AtFilters &f) {
	                   f.decided.calls[NodeOf(*f.root, KNOWS_Q)].road = compile::CallRoad::TEST;
	                   plan::BoundValue value;
	                   value.at = NodeOf(*f.root, "[1,age,p]");
	                   f.decided.bound_values["x"] = value;
	                   f.decided.window_partitions[NodeOf(*f.root, RANK)] = {};
	                   f.decided.value_calls.emplace();
                   },
                   "x bound to [1,age,p]\nvalue calls decided\ncall [14,knows,p,[5,,q]]: test, value compared\n"
                   "window [6,rank,,[12,,,[1,name,q]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]] partitioned by\n"
                   "no read owners\n"},
        // First mentions of the bindings and a part, an equality join, the contradiction, a key field's type and a
        // comparison's form, in the tree's order after those of the query as a whole; then a count.
        PrintCase {"mentions_joins_and_forms",
                   [](AtFilters &f) {
	                   const AstNode *older = NodeOf(*f.root, OLDER);
	                   const AstNode *q = NodeOf(*f.root, "[0,q,Person]");
	                   f.decided.binding_mentions = {q};
	                   f.decided.part_mentions[older] = {q};
	                   plan::EqualityJoin join;
	                   join.column = NodeOf(*f.root, "[1,age,p]");
	                   join.source = "p";
	                   join.target = "q";
	                   f.decided.equality_joins[older] = join;
	                   f.decided.contradiction = true;
	                   f.decided.identity_types[{"person", "id"}] = "BIGINT";
	                   f.decided.comparisons[older].kind = compile::ComparisonForm::Kind::KEY_FIELDS;
	                   f.decided.comparisons[older].swapped = true;
	                   f.decided.counted_by["q"] = "";
                   },
                   "bindings mention [0,q,Person]\ncontradiction\nidentity type person.id BIGINT\n"
                   "part [2,>,,[1,age,p][5,,35]] mentions [0,q,Person]\nequality join p.age to q\n"
                   "key fields swapped [2,>,,[1,age,p][5,,35]]\ncounted q by rows\nno read owners\n"},
        // The read owners, asked of every alias the query names: p of the query, q optional, no other.
        PrintCase {"read_owners",
                   [](AtFilters &f) {
	                   static const std::string person = "Person";
	                   compile::ReadOwners owners;
	                   owners.members = [](const std::string &alias) {
		                   plan::MemberOwner owner;
		                   owner.concept_name = alias == "p" || alias == "q" ? &person : nullptr;
		                   owner.optional = alias == "q";
		                   return owner;
	                   };
	                   f.decided.read_owners = owners;
                   },
                   "owner p Person\nowner q Person optional\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass and the compile's road, over queries ----

struct PeopleModel {
	Catalog catalog;
	PeopleModel() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells", "Slot", "Slot.label"});
		catalog.RegisterRelationship("Person", "desk", "Slot", "JT:desk:src:tgt");
	}
};

struct PassCase {
	const char *name;
	std::string tree;
	std::vector<std::string> lines;  // lines the pass's decisions hold
	std::vector<std::string> absent = {};  // lines they must not hold
};

class DecideAtFilters : public ::testing::TestWithParam<PassCase> {};

// The pass alone, over the bound plan: no compiler is made. Its result is moved before it is read, as the compile
// moves it: the read owners hold what they read.
TEST_P(DecideAtFilters, AreTakenByThePass) {
	const PassCase &c = GetParam();
	PeopleModel m;
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	compile::OutermostScope passed = outermost_scope::PassOver(*root, bound, m.catalog.Snapshot(), options);
	compile::OutermostScope scope = std::move(passed);
	std::string printed = compile::PrintAtFilters(*root, scope.decided, bound);
	outermost_scope::ExpectLines(printed, c.lines);
	for (auto &line : c.absent) {
		EXPECT_EQ(("\n" + printed).find("\n" + line + "\n"), std::string::npos) << line << "\n" << printed;
	}
}

// Decided on the compile's road as well, the decisions must be the pass's, and so must the statement.
TEST_P(DecideAtFilters, AreWhatTheCompileDecides) {
	PeopleModel m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, m.catalog.Snapshot());
}

const char P[] = "[0,p,Person]";
const char P_Q[] = "[0,p,Person][0,q,Person]";
const std::string SELLS = "[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, DecideAtFilters,
    ::testing::Values(
        // A call among the items, not the filters: a test of the pair.
        PassCase {"a_call_among_the_items", Root(std::string("[1,name,p]") + KNOWS_Q, "", P_Q),
                  {"call [14,knows,p,[5,,q]]: test, value compared"}},
        // A weighted call among the filters binds its value and index: bound to its join's columns.
        PassCase {"a_weighted_call_binding_its_value", Root("[1,name,p][0,w,Primitive][0,t,Primitive]", SELLS, P_Q),
                  {"t bound to index column 1 of the join of " + SELLS,
                   "w bound to the value column of the join of " + SELLS}},
        // The outermost query's window partitions by its key: no enclosing query reads it.
        PassCase {"a_window_of_the_query", Root(std::string("[1,name,p]") + RANK, "", P_Q),
                  {"window " + std::string(RANK) + " partitioned by [1,name,q]"}},
        // A count whose filters bind a value for its own rows: written over rows of its own.
        PassCase {"a_count_over_a_value_its_filters_bind",
                  Root("[1,name,p][6,sum,,[0,x,Primitive][11,,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]]]", "", P_Q,
                       "[1,name,p]"),
                  {"value calls decided",
                   "value calls of [6,sum,,[0,x,Primitive][11,,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]]]: "
                   "[27,sells,p,[5,,q][0,x,Primitive][5,,1]]"}},
        // Two values for one age: the filters contradict each other; each comparison a plain operator.
        PassCase {"contradicting_filters",
                  Root("[1,name,p]", "[2,%3D%3D,,[1,age,p][5,,1]][2,%3D%3D,,[1,age,p][5,,2]]", P),
                  {"contradiction", "operator [2,==,,[1,age,p][5,,1]]"}},
        // The employer equated with a company of the query: the join of the key, and no contradiction.
        PassCase {"an_equality_join",
                  Root("[1,name,p][1,title,c]", "[2,%3D%3D,,[1,employer,p][0,c,Company]]", "[0,p,Person][0,c,Company]"),
                  {"equality join p.employer to c", "equality join [2,==,,[1,employer,p][0,c,Company]]"},
                  {"contradiction"}},
        // A count of optional desks, keyed by two fields: counted by the first; the read owners find the query's
        // person and the optional desk, and the desk's read joins the person's rows, which are required.
        PassCase {"a_count_and_the_read_owners",
                  Root("[1,name,p][6,count,,[0,s,Slot]]", "", "[0,p,Person][0,s,Slot[1,desk,p][5,optional,true]]",
                       "[1,name,p]"),
                  {"owner p Person", "owner s Slot optional", "counted s by site", "read [1,desk,p] required"}}),
    [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

// A value equated only inside an arm of | is refused by the pass itself, before any compile exists, with the
// text the compile gives.
TEST(DecideAtFilters, RefusesAValueEquatedOnlyInAnArm) {
	PeopleModel m;
	std::string tree = Root("[1,name,p][0,y,Primitive]",
	                        "[4,%7C,,[2,%3D%3D,,[0,y,Primitive][1,age,p]][2,%3E,,[1,age,p][5,,3]]]", P);
	AstNodePtr root = ReadTree(tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	const char refusal[] = "the value variable \"y\" is equated with a value only inside an arm of |";
	try {
		outermost_scope::PassOver(*root, bound, m.catalog.Snapshot(), CompileOptions());
		ADD_FAILURE() << "the pass took the query";
	} catch (const std::exception &e) {
		EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
	}
	try {
		CompileQuery(tree, m.catalog.Snapshot(), CompileOptions());
		ADD_FAILURE() << "the compile took the query";
	} catch (const std::exception &e) {
		EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
	}
}

} // namespace
