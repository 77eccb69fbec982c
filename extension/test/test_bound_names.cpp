// What the bound plan records of the names a query writes: the alias each source's path steps from, the aliases
// a source of other rows names, what each query names outside its aggregates and what each aggregate names, the
// query and the total each member read stands in, and how each query groups its rows; and the paths of a rollup
// kept for the rows reaching nothing, decided from those records.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "rollup_levels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Walk", "Person.head", "Company.staff"});
	}
};

std::string Listed(const std::set<std::string> &names) {
	std::string out;
	for (auto &name : names) {
		out += (out.empty() ? "" : " ") + name;
	}
	return out;
}

// Each source of the query, as the plan records it: "<alias> from <owner>" for a path alone, "<alias> names
// <aliases>" for any other source (nothing after "names" where its parts name none), one per line.
std::string SourceRecords(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	for (const plan::Variable *variable : plan::QueryVariables(bound, query)) {
		out += variable->alias + (variable->path_from ? " from " + *variable->path_from
		                                              : " names " + Listed(variable->source_names)) + "\n";
	}
	return out;
}

struct SourceCase {
	const char *name;
	std::string sources;
	std::string records;
	std::string filters = "";
};

class SourceNames : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceNames, AreRecordedOncePerSource) {
	Model m;
	AstNodePtr root = ReadTree(Root("[1,name,p]", GetParam().filters, GetParam().sources));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(SourceRecords(bound, *root), GetParam().records);
}

// A walk over those p knows, one to three hops; a regular path query's walk from every person ending at e.
const std::string PATH_WALK = "[0,w_tbl,Walk,[16,knows,1,[5,,3][5,,Person][5,,Person][5,,p][5,,e]]]";
const std::string RPQ_WALK = "[0,w_tbl,Walk,[16,__sovra_rpq__,knows,[5,,any][5,,1][5,,walk][16,e,Person]"
                             "[16,,Person][5,,][16,knows,Person,[5,,knows]]]]";

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceNames,
    ::testing::Values(
        SourceCase {"own_rows", "[0,p,Person][0,c,Company]", "p names \nc names \n"},
        SourceCase {"path", "[0,p,Person][0,c,Company,[1,employer,p]]", "p names \nc from p\n"},
        SourceCase {"named_path", "[0,p,Person][0,c,Company,[7,e,,[1,employer,p]]]", "p names \nc from p\n"},
        SourceCase {"optional_path", "[0,p,Person][0,c,Company,[1,employer,p][5,optional,true]]",
                    "p names \nc from p\n"},
        SourceCase {"chained_paths", "[0,p,Person][0,h,Person,[1,head,p]][0,k,Person,[1,knows,h]]",
                    "p names \nh from p\nk from h\n"},
        // A source only a negation reads is bound in the negation's scope, one of the query's sources still.
        SourceCase {"path_under_a_negation", "[0,p,Person][0,h,Person,[1,head,p]]", "p names \nh from p\n",
                    "[6,NOT,,[2,>,,[1,age,h][5,,30]]]"},
        // A walk's options write its ends as texts, naming no alias.
        SourceCase {"path_walk", "[0,p,Person][0,e,Person]" + PATH_WALK, "p names \ne names \nw_tbl names \n"},
        SourceCase {"regular_path_query", "[0,p,Person][0,e,Person]" + RPQ_WALK, "p names \ne names \nw_tbl names \n"},
        // A path beside a walk's options is no path alone: the source names its start.
        SourceCase {"walk_beside_a_path", "[0,p,Person][0,w_tbl,Walk,[16,knows,1,[5,,3][5,,Person][5,,Person][5,,][5,,]]"
                                          "[1,head,p]]",
                    "p names \nw_tbl names p\n"}),
    [](const ::testing::TestParamInfo<SourceCase> &info) { return std::string(info.param.name); });

struct NamedCase {
	const char *name;
	std::string query;
	std::string outside;  // what the query names outside its sources and its aggregates
	std::string inside;   // what its aggregates name, one line per aggregate over its rows
};

class QueryNames : public ::testing::TestWithParam<NamedCase> {};

TEST_P(QueryNames, AreRecordedOutsideAndInsideTheAggregates) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	const plan::Scope *scope = plan::ScopeOfQuery(bound, *root);
	ASSERT_NE(scope, nullptr);
	EXPECT_EQ(Listed(scope->named_outside_aggregates), GetParam().outside);
	std::string inside;
	for (const plan::Aggregate *aggregate : plan::QueryAggregates(bound, *root)) {
		inside += Listed(aggregate->names) + "\n";
	}
	EXPECT_EQ(inside, GetParam().inside);
}

const std::string PEOPLE_AND_HEADS = "[0,p,Person][0,h,Person,[1,head,p]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryNames,
    ::testing::Values(
        NamedCase {"items_and_a_count", Root("[1,name,p][6,count,,[0,h,Person]]", "", PEOPLE_AND_HEADS, "[1,name,p]"),
                   "p", "h\n"},
        // A filter of the query's rows names what it reads; a filter of the aggregate's own rows is the aggregate's.
        NamedCase {"filter_of_the_rows", Root("[1,name,p][6,count,,[0,h,Person]]", "[2,>,,[1,age,h][5,,30]]",
                                              PEOPLE_AND_HEADS, "[1,name,p]"),
                   "h p", "h\n"},
        NamedCase {"filter_of_the_aggregate",
                   Root("[1,name,p][6,count,,[0,h,Person][11,,,[2,>,,[1,age,h][5,,30]]]]", "", PEOPLE_AND_HEADS,
                        "[1,name,p]"),
                   "p", "h\n"},
        // An aggregate within another is the enclosing one's; each over the query's rows is listed.
        NamedCase {"aggregate_within_an_aggregate",
                   Root("[1,name,p][6,count,,[0,h,Person][11,,,[2,>,,[6,sum,,[1,age,h]][5,,30]]]][6,sum,,[1,age,p]]",
                        "", PEOPLE_AND_HEADS, "[1,name,p]"),
                   "p", "h\np\n"},
        // An embedded query's names are named outside, its aggregates too: they are over its own rows.
        NamedCase {"embedded_query",
                   Root("[1,name,p][7,n,,[9,,,[10,,,[6,count,,[0,k,Person]]][11,,,[14,knows,p,[5,,k]]][12,,,]"
                        "[13,,,[0,k,Person]][15,,,]]]",
                        "", "[0,p,Person]", "[1,name,p]"),
                   "k p", ""}),
    [](const ::testing::TestParamInfo<NamedCase> &info) { return std::string(info.param.name); });

// Each member read of the tree, in its order, as the plan's mentions record it: "<alias>.<member>", then "in
// <function>" for the outermost aggregate of its query holding it or "outside", and "embedded" where it stands in
// a query the root embeds.
std::string MemberReadRecords(const plan::BoundPlan &bound, const AstNode &root) {
	std::string out;
	for (auto &mention : bound.mentions) {
		if (mention.kind != plan::MentionKind::MEMBER) {
			continue;
		}
		out += mention.alias + "." + mention.member + (mention.total ? " in " + mention.total->name : " outside") +
		       (mention.query == &root ? "" : " embedded") + "\n";
	}
	return out;
}

struct ReadCase {
	const char *name;
	std::string query;
	std::string reads;
};

class MemberReadPlaces : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MemberReadPlaces, AreTheQueryAndTheOutermostTotalHoldingThem) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(MemberReadRecords(bound, *root), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, MemberReadPlaces,
    ::testing::Values(
        ReadCase {"items_and_a_total", Root("[1,name,p][6,sum,,[1,age,p]]", "", "[0,p,Person]", "[1,name,p]"),
                  "p.name outside\np.age in sum\np.name outside\n"},
        // A path steps from a member read outside every total; a filter of the query's rows is outside too.
        ReadCase {"path_and_filter", Root("[6,count,,[0,h,Person]]", "[2,>,,[1,age,h][5,,30]]", PEOPLE_AND_HEADS),
                  "h.age outside\np.head outside\n"},
        // The filters of a total and a total within it are the outermost total's.
        ReadCase {"total_within_a_total",
                  Root("[6,count,,[0,h,Person][11,,,[2,>,,[6,sum,,[1,age,h]][5,,30]]]]", "", PEOPLE_AND_HEADS),
                  "h.age in count\np.head outside\n"},
        // An embedded query's reads are its own, under its own totals.
        ReadCase {"embedded_query",
                  Root("[1,name,p][7,n,,[9,,,[10,,,[6,max,,[1,age,k]]][11,,,[14,knows,p,[5,,k]]][12,,,]"
                       "[13,,,[0,k,Person]][15,,,]]]",
                       "", "[0,p,Person]"),
                  "p.name outside\nk.age in max embedded\n"},
        ReadCase {"total_of_an_embedded_query",
                  Root("[1,name,p][6,sum,,[9,,,[10,,,[1,age,k]][11,,,[14,knows,p,[5,,k]]][12,,,]"
                       "[13,,,[0,k,Person]][15,,,]]]",
                       "", "[0,p,Person]", "[1,name,p]"),
                  "p.name outside\nk.age outside embedded\np.name outside\n"}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

struct GroupingCase {
	const char *name;
	std::string grouping;  // the query's grouping node
	plan::GroupingKind kind;
};

class GroupingKinds : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(GroupingKinds, AreReadFromTheGroupingNodeAndAskedOfThePlan) {
	Model m;
	// The query, and an embedded query among its items grouped the same way.
	std::string embedded = "[9,,,[10,,,[6,count,,[0,k,Person]]][11,,,]" + GetParam().grouping +
	                       "[13,,,[0,k,Person]][15,,,]]";
	AstNodePtr root = ReadTree("[9,,,[10,,,[1,name,p][7,n,," + embedded + "]][11,,,]" + GetParam().grouping +
	                           "[13,,,[0,p,Person]][15,,,]]");
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	int queries = 0;
	for (auto &scope : bound.scopes) {
		if (scope.kind == plan::ScopeKind::QUERY || scope.kind == plan::ScopeKind::EMBEDDED) {
			queries++;
			EXPECT_EQ(static_cast<int>(scope.grouping), static_cast<int>(GetParam().kind)) << scope.id;
			// A decision asks the plan for the query node, and reads the same of it.
			EXPECT_EQ(static_cast<int>(plan::GroupingOfQuery(bound, *scope.node)), static_cast<int>(GetParam().kind));
		}
	}
	EXPECT_EQ(queries, 2);
	// A query the plan does not hold (one a compile builds over rows of its own) is read from its own tree.
	AstNodePtr unbound = ReadTree(embedded);
	EXPECT_EQ(static_cast<int>(plan::GroupingOfQuery(bound, *unbound)), static_cast<int>(GetParam().kind));
	EXPECT_EQ(static_cast<int>(plan::GroupingOf(*unbound)), static_cast<int>(GetParam().kind));
}

INSTANTIATE_TEST_SUITE_P(
    Groupings, GroupingKinds,
    ::testing::Values(GroupingCase {"none", "[12,,,]", plan::GroupingKind::NONE},
                      GroupingCase {"keys", "[12,,,[1,name,p]]", plan::GroupingKind::KEYS},
                      GroupingCase {"rollup", "[12,rollup,,[1,name,p]]", plan::GroupingKind::ROLLUP},
                      GroupingCase {"empty_rollup", "[12,rollup,,]", plan::GroupingKind::ROLLUP},
                      GroupingCase {"another_name", "[12,cube,,[1,name,p]]", plan::GroupingKind::OTHER},
                      GroupingCase {"another_name_no_keys", "[12,cube,,]", plan::GroupingKind::OTHER}),
    [](const ::testing::TestParamInfo<GroupingCase> &info) { return std::string(info.param.name); });

struct KeptCase {
	const char *name;
	std::string items;
	std::string sources;
	std::string keys;
	std::string kept;
};

class RollupKeptPaths : public ::testing::TestWithParam<KeptCase> {};

TEST_P(RollupKeptPaths, AreThoseOnlyTheAggregatesReadFromRequiredRows) {
	Model m;
	AstNodePtr root = ReadTree("[9,,,[10,,," + GetParam().items + "][11,,,][12,rollup,," + GetParam().keys +
	                           "][13,,," + GetParam().sources + "][15,,,]]");
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Listed(plan::RollupKeptPaths(bound, *root)), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RollupKeptPaths,
    ::testing::Values(
        KeptCase {"path_only_an_aggregate_reads", "[1,name,p][6,count,,[0,h,Person]]", PEOPLE_AND_HEADS, "[1,name,p]",
                  "h"},
        KeptCase {"path_named_by_the_keys", "[1,name,p][1,name,h][6,count,,[0,h,Person]]", PEOPLE_AND_HEADS,
                  "[1,name,p][1,name,h]", ""},
        KeptCase {"optional_path", "[1,name,p][6,count,,[0,h,Person]]",
                  "[0,p,Person][0,h,Person,[1,head,p][5,optional,true]]", "[1,name,p]", ""},
        // A path from an optional variable keeps its rows already.
        KeptCase {"path_from_an_optional_variable", "[1,name,p][6,count,,[0,h,Person]]",
                  "[0,p,Person,[5,optional,true]][0,h,Person,[1,head,p]]", "[1,name,p]", ""},
        // c.head.mentor: both steps kept where only the aggregates read the second; neither where the keys read
        // the second (the first would be read where it is missing).
        KeptCase {"chained_paths", "[1,name,p][6,count,,[1,name,k]]",
                  "[0,p,Person][0,h,Person,[1,head,p]][0,k,Person,[1,head,h]]", "[1,name,p]", "h k"},
        KeptCase {"chained_paths_second_named_by_the_keys", "[1,name,p][1,name,k][6,count,,[1,name,k]]",
                  "[0,p,Person][0,h,Person,[1,head,p]][0,k,Person,[1,head,h]]", "[1,name,p][1,name,k]", ""},
        // A source of other rows that names the path leaves it as it stands.
        KeptCase {"path_named_by_a_walk", "[1,name,p][6,count,,[0,h,Person]]",
                  PEOPLE_AND_HEADS + "[0,w_tbl,Walk,[16,knows,1,[5,,3][5,,Person][5,,Person][5,,][5,,]][1,head,h]]",
                  "[1,name,p]", ""},
        KeptCase {"no_aggregate", "[1,name,p]", PEOPLE_AND_HEADS, "[1,name,p]", ""}),
    [](const ::testing::TestParamInfo<KeptCase> &info) { return std::string(info.param.name); });

} // namespace
