// The decisions on a query's aggregates before its sources are registered (the aggregates of its items and sort
// keys, the totals of their own rows, the rows each aggregate takes, how the statement takes each call, the order
// of the parts whose member reads land their joins): their printers over decisions built by hand, the order of the
// parts over trees, and, for the outermost query, the same decisions taken again from its decision alone, as the
// pass decide_scopes takes them, which must be the compile's and leave its statement as it is.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_aggregates.hpp"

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
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.knows", "Person.rating",
		                               "Person.sells"});
	}
};

const char P[] = "[0,p,Person]";
const char QP[] = "[0,q,Person][0,p,Person]";
const char COUNT_P[] = "[6,count,,[0,p,Person]]";
const char COUNT_Q_PER_NAME[] = "[6,count,,[0,q,Person][12,,,[1,name,p]]]";
const char RATINGS[] = "[6,count,,[1,rating,p,[5,,2020]]]";
// The total of the days each person's sales to q bind, for the rows of its own.
const char OWN_DAYS[] = "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";
const char SUM_AGE[] = "[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]";
const char COUNT_NAMES[] = "[6,count,,[9,,,[10,,,[1,name,q]][13,,,[0,q,Person]]]]";

// ---- the printer, over decisions built by hand ----

struct PrintCase {
	const char *name;
	std::string tree;
	std::function<void(const AstNode &, plan::ScopeDecision &)> build;
	std::string printed;
};

class AggregateDecisionsPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(AggregateDecisionsPrint, PrintsEachDecisionInTreeOrder) {
	const PrintCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	plan::ScopeDecision decided;
	c.build(*root, decided);
	EXPECT_EQ(compile::PrintAggregateDecisions(*root, decided), c.printed);
}

const std::string PER_NAME = Root(std::string("[1,name,p]") + COUNT_P + RATINGS, "[2,%3E,,[6,count,,[0,q,Person]][5,,1]]",
                                  QP, "[1,name,p]", "[16,,,[6,sort_key_DESC,,[6,max,,[1,age,p]]]]");

INSTANTIATE_TEST_SUITE_P(
    Decisions, AggregateDecisionsPrint,
    ::testing::Values(
        // Nothing decided prints nothing.
        PrintCase {"nothing", PER_NAME, [](const AstNode &, plan::ScopeDecision &) {}, ""},
        // The items' and the sort key's aggregates, a total of its own rows, an implicit key; the writings in the
        // order of the tree, the condition's first.
        PrintCase {"items_totals_and_writings", PER_NAME,
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *count = NodeOf(root, COUNT_P), *ratings = NodeOf(root, RATINGS);
	                   const AstNode *max = NodeOf(root, "[6,max,,[1,age,p]]");
	                   d.projected = {count, ratings};
	                   d.sorted = {max};
	                   d.private_totals = {ratings};
	                   d.implicit_keys = {NodeOf(root, "[1,name,p]")};
	                   d.writings.emplace();
	                   (*d.writings)[ratings] = {compile::AggregateWriting::ROWS, compile::AggregateWriting::PER_GROUP};
	                   (*d.writings)[NodeOf(root, "[6,count,,[0,q,Person]]")] = {compile::AggregateWriting::PER_KEY,
	                                                                            compile::AggregateWriting::PER_KEY};
                   },
                   "item [6,count,,[0,p,Person]]\nitem [6,count,,[1,rating,p,[5,,2020]]]\n"
                   "sort key [6,max,,[1,age,p]]\nown rows [6,count,,[1,rating,p,[5,,2020]]]\n"
                   "implicit key [1,name,p]\n"
                   "[6,count,,[1,rating,p,[5,,2020]]] in a condition over the query's rows, in an item over rows of "
                   "its own per group\n"
                   "[6,count,,[0,q,Person]] in a condition a value per keys of its own, in an item a value per keys "
                   "of its own\n"},
        // The filters' rows and the rows once the totals are decided, each with its member rows and what its own
        // rows read of the query's.
        PrintCase {"the_rows_of_the_aggregates", PER_NAME,
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *ratings = NodeOf(root, RATINGS);
	                   d.filter_rows.own_members = {ratings};
	                   d.rows.own_members = {ratings};
	                   d.rows.member_rows[ratings] = plan::AggregateRows::MemberRows::PER_GROUP;
	                   d.rows.own_rows_reads[ratings].columns["p"] = {"id", "name"};
                   },
                   "-- the filters' rows\nown members [6,count,,[1,rating,p,[5,,2020]]]\n"
                   "-- the rows\nown members [6,count,,[1,rating,p,[5,,2020]]]\n"
                   "member rows per group [6,count,,[1,rating,p,[5,,2020]]]\n"
                   "query rows read p(id,name) for [6,count,,[1,rating,p,[5,,2020]]]\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// What the items read, in the order of the items whatever the order they were decided in, and what a part written
// last mentions first (nothing, for one whose mentions were all registered before).
TEST(MentionsAndReadsPrint, PrintsTheItemsInTheirOrderThenTheLateParts) {
	AstNodePtr root = ReadTree(Root(std::string("[1,name,p][1,price,p,[0,d,Primitive]][7,t,,") + SUM_AGE + "]",
	                                "[2,%3E,,[6,count,,[0,q,Person]][5,,1]]", QP));
	plan::ScopeDecision d;
	const AstNode *late = NodeOf(*root, std::string("[7,t,,") + SUM_AGE + "]");
	d.item_reads[NodeOf(*root, "[1,price,p,[0,d,Primitive]]")] = {"p", "d"};
	d.item_reads[NodeOf(*root, "[1,name,p]")] = {};
	d.late_mentions.emplace_back(late, std::vector<const AstNode *> {NodeOf(*root, P), NodeOf(*root, "[0,q,Person]")});
	d.late_mentions.emplace_back(NodeOf(*root, "[2,>,,[6,count,,[0,q,Person]][5,,1]]"), std::vector<const AstNode *> {});
	EXPECT_EQ(compile::PrintMentionsAndReads(*root, d),
	          "item [1,name,p] reads nothing\nitem [1,price,p,[0,d,Primitive]] reads d p\n"
	          "late [7,t,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]] mentions [0,p,Person] [0,q,Person]\n"
	          "late [2,>,,[6,count,,[0,q,Person]][5,,1]] mentions nothing\n");
}

// ---- the order of the parts whose member reads land their joins ----

struct PartsCase {
	const char *name;
	std::string tree;
	// The bindings and the isolated parts, built over the tree.
	std::function<void(const AstNode &, plan::ScopeDecision &)> build;
	std::string printed;
};

class MemberJoinOrder : public ::testing::TestWithParam<PartsCase> {};

TEST_P(MemberJoinOrder, FollowsTheStatementsWriting) {
	const PartsCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	plan::ScopeDecision decided;
	c.build(*root, decided);
	EXPECT_EQ(compile::PrintMemberJoinParts(compile::MemberJoinPartsOf(*root, decided)), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, MemberJoinOrder,
    ::testing::Values(
        // Without bindings: the grouping (here without keys), the filters, the items, then the sort keys.
        PartsCase {"filters_items_sort_keys",
                   Root("[1,name,p][1,age,p]", "[2,%3E,,[1,age,p][5,,1]]", P, "", "[16,,,[6,sort_key_DESC,,[1,age,p]]]"),
                   [](const AstNode &, plan::ScopeDecision &) {},
                   "first [12,,]\nfilter [2,>,,[1,age,p][5,,1]]\nthen [1,name,p]\nthen [1,age,p]\n"
                   "then [16,,,[6,sort_key_DESC,,[1,age,p]]]\n"},
        // A binding's value (once, though two bindings give it) and an indexed member's conjunct come first, then
        // the grouping; an item holding an isolated scalar aggregate is written after the other items.
        PartsCase {"bindings_grouping_and_late_items",
                   Root(std::string("[7,t,,") + SUM_AGE + "][1,name,p]",
                        "[2,%3D%3D,,[0,x,Primitive][1,age,p]][2,%3D%3D,,[1,rating,p,[5,,2020]][0,r,Primitive]]", P,
                        "[1,name,p]"),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *age = NodeOf(root, "[1,age,p]");
	                   const AstNode *member = NodeOf(root, "[2,==,,[1,rating,p,[5,,2020]][0,r,Primitive]]");
	                   using Kind = plan::PrimitiveBindingKind;
	                   d.bindings = {{Kind::EQUALITY, nullptr, nullptr, age, "x"},
	                                 {Kind::INDEXED_MEMBER, member, nullptr, nullptr, "r"},
	                                 {Kind::EQUALITY, nullptr, nullptr, age, "y"},
	                                 {Kind::GRAPH_CALL, member, nullptr, nullptr, "g"}};
	                   const AstNode *late = NodeOf(root, std::string("[7,t,,") + SUM_AGE + "]");
	                   d.scalar_isolation.parts = {late};
                   },
                   "first [1,age,p]\nfirst [2,==,,[1,rating,p,[5,,2020]][0,r,Primitive]]\nfirst [12,,,[1,name,p]]\n"
                   "filter [2,==,,[0,x,Primitive][1,age,p]]\nfilter [2,==,,[1,rating,p,[5,,2020]][0,r,Primitive]]\n"
                   "then [1,name,p]\nthen [7,t,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]]\n"}),
    [](const ::testing::TestParamInfo<PartsCase> &info) { return std::string(info.param.name); });

// ---- the order in which the parts' walks are read ----

class PathStepOrder : public ::testing::TestWithParam<PartsCase> {};

// The parts one line each, "totals" once the private totals are decided and "late" from the parts written last.
TEST_P(PathStepOrder, FollowsTheStatementsWriting) {
	const PartsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	plan::ScopeDecision decided;
	c.build(*root, decided);
	std::map<const AstNode *, plan::ScalarAggregate> scalar;
	std::set<std::string> ctes;
	CompileOptions options;
	plan::BoundPlan bound;
	CatalogSnapshot catalog = m.catalog.Snapshot();
	compile::GroupScope groups {
	    compile::ScopeContext {bound, catalog, options, ctes, nullptr, scalar, decided.written_apart, {}, {}, {}, {}},
	    compile::Body::QUERY, root.get(), nullptr, {}, {}, {}, nullptr, {}, {}, {}};
	compile::PathStepParts parts = compile::PathStepPartsOf(groups, *root, decided.bindings, decided);
	std::string printed;
	for (size_t i = 0; i < parts.parts.size(); i++) {
		printed += std::string(i >= parts.late_from ? "late " : i >= parts.totals_from ? "totals " : "") +
		           DumpTree(*parts.parts[i]) + "\n";
	}
	EXPECT_EQ(printed, c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PathStepOrder,
    ::testing::Values(
        // The bindings' values once, the grouping keys but a literal, the filters, then the items and sort keys.
        PartsCase {"bindings_keys_filters_items",
                   Root("[1,name,p][0,x,Primitive]", "[2,%3D%3D,,[0,x,Primitive][1,age,p]][2,%3E,,[1,age,p][5,,1]]", P,
                        "[1,name,p][5,,1]", "[16,,,[6,sort_key_DESC,,[1,age,p]]]"),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *age = NodeOf(root, "[1,age,p]");
	                   using Kind = plan::PrimitiveBindingKind;
	                   d.bindings = {{Kind::EQUALITY, nullptr, nullptr, age, "x"}, {Kind::EQUALITY, nullptr, nullptr, age, "y"}};
	                   d.consumed = {NodeOf(root, "[2,==,,[0,x,Primitive][1,age,p]]")};
                   },
                   "[1,age,p]\n[1,name,p]\n[2,>,,[1,age,p][5,,1]]\ntotals [1,name,p]\ntotals [0,x,Primitive]\n"
                   "totals [16,,,[6,sort_key_DESC,,[1,age,p]]]\n"},
        // A filter and an item holding an isolated scalar aggregate, and a sort key holding one: written last.
        PartsCase {"isolated_parts_last",
                   Root(std::string("[1,name,p][7,t,,") + SUM_AGE + "]", std::string("[2,%3E,,[1,age,p]") + SUM_AGE + "]",
                        P, "", std::string("[16,,,[6,sort_key_DESC,,") + SUM_AGE + "]]"),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   d.scalar_isolation.parts = {NodeOf(root, std::string("[7,t,,") + SUM_AGE + "]"),
	                                               NodeOf(root, std::string("[2,>,,[1,age,p]") + SUM_AGE + "]")};
	                   d.scalar_isolation.sort_keys = true;
                   },
                   "totals [1,name,p]\nlate [2,>,,[1,age,p][6,sum,,[1,age,p][5,sovra_scalar_agg,true]]]\n"
                   "late [7,t,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]]\n"
                   "late [16,,,[6,sort_key_DESC,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]]]\n"}),
    [](const ::testing::TestParamInfo<PartsCase> &info) { return std::string(info.param.name); });

// ---- the outermost query's, taken again from its decision alone ----

struct QueryCase {
	const char *name;
	std::string query;
};

class OutermostAggregates : public ::testing::TestWithParam<QueryCase> {};

// Under shadow the compile takes the outermost query's decisions on its aggregates a second time, from its decision
// alone, and fails on any difference: it compiles, to the same statement, with the same writings and member landings.
TEST_P(OutermostAggregates, AreTheCompilesDecisions) {
	Model m;
	CompileOptions options;
	std::string sql = CompileQuery(GetParam().query, m.catalog.Snapshot(), options).sql;
	AstNodePtr root = ReadTree(GetParam().query);
	std::string writings = plan::PrintAggregateWritings(*root, m.catalog.Snapshot(), options);
	std::string landings = plan::PrintMemberJoins(*root, m.catalog.Snapshot(), options);
	EXPECT_FALSE(writings.empty());
	options.shadow_scope_decision = true;
	CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(GetParam().query, m.catalog.Snapshot(), options));
	EXPECT_EQ(shadowed.sql, sql);
	EXPECT_EQ(plan::PrintAggregateWritings(*root, m.catalog.Snapshot(), options), writings);
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), options), landings);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, OutermostAggregates,
    ::testing::Values(
        // Over the rows, in an item and in a condition on the groups.
        QueryCase {"over_the_rows",
                   Root(std::string("[1,name,p]") + COUNT_P, std::string("[2,%3E,,") + COUNT_P + "[5,,1]]", P, "[1,name,p]")},
        // Over members of its own per the groups of keys.
        QueryCase {"members_per_group", Root(std::string(RATINGS) + "[1,knows,p]", "", P, "[1,knows,p]")},
        // Members of its own counted per the groups of the plain items, no keys given.
        QueryCase {"members_per_implicit_groups", Root(std::string("[1,name,p]") + RATINGS, "", P)},
        // Its filters bind a value for its own rows, per the groups; and as the only item, a total over all rows.
        QueryCase {"own_values_per_group",
                   Root(std::string("[1,name,p][7,s,,") + OWN_DAYS + "]", "", "[0,p,Person][0,q,Person]", "[1,name,p]")},
        QueryCase {"own_values_total", Root(std::string("[7,s,,") + OWN_DAYS + "]", "", "[0,p,Person][0,q,Person]")},
        // Per keys of its own beside the query's groups, in an item and in a condition.
        QueryCase {"per_keys_of_their_own",
                   Root(std::string("[1,name,p][1,age,p]") + COUNT_Q_PER_NAME,
                        std::string("[2,%3E,,[1,age,q][1,age,p]][2,%3E,,") + COUNT_Q_PER_NAME + "[5,,0]]", QP,
                        "[1,name,p][1,age,p]")},
        // An isolated scalar beside the groups, and one over an embedded query's rows.
        QueryCase {"an_isolated_scalar", Root(std::string("[1,name,p][7,t,,") + SUM_AGE + "]", "", P, "[1,name,p]")},
        QueryCase {"over_an_embedded_query",
                   Root(std::string("[1,name,p][7,n,,") + COUNT_NAMES + "]" + COUNT_P, "", P, "[1,name,p]")},
        // Members read in a filter, in an arm of a disjunction beside it and in an item, beside a count per person.
        QueryCase {"members_read_in_filters_and_an_arm",
                   Root(std::string("[1,name,p][1,rating,p,[5,,2021]]") + COUNT_P,
                        "[2,%3E,,[1,rating,p,[5,,2020]][5,,3]][4,%7C,,[2,%3E,,[1,rating,p,[5,,2019]][5,,1]][2,%3E,,[1,age,p][5,,60]]]", P,
                        "[1,name,p][1,rating,p,[5,,2021]]")},
        // A value variable bound to a total, compared in a second condition, and a sort key's aggregate.
        QueryCase {"a_value_bound_to_a_total",
                   Root("[1,name,p]", "[2,%3D%3D,,[0,x,Primitive][6,max,,[1,age,p]]][2,%3E,,[0,x,Primitive][5,,10]]", P,
                        "[1,name,p]", "[16,,,[6,sort_key_DESC,,[6,count,,[1,knows,p]]]]")}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

} // namespace
