// How a rollup's query ranges over its variables, read from its bound plan: which variables are required rows of
// their own, which paths and members may reach many targets, and whether the rollup's levels are written apart.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "rollup_levels.hpp"
#include "row_values.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.head", "Company.staff"});
	}
};

// Each source of the query, as the plan reads it: "<alias> own", "<alias> path to one", "<alias> path to many"
// or "<alias> -" (optional, or a walk's rows), one per line.
std::string Ranges(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	for (auto &source : query.FindChild(NodeCode::SOURCES)->children) {
		const plan::Variable *variable = plan::SourceVariable(bound, query, *source);
		if (!variable) {
			out += source->name + " unbound\n";
		} else if (plan::OwnRequiredRows(bound, *variable)) {
			out += source->name + " own\n";
		} else if (plan::PathInto(bound, *variable)) {
			out += source->name + (plan::PathReachesMany(bound, *variable) ? " path to many\n" : " path to one\n");
		} else {
			out += source->name + " -\n";
		}
	}
	return out;
}

struct RangeCase {
	const char *name;
	std::string sources;
	std::string ranges;
	std::string filters = "";
};

class RollupRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RollupRanges, AreReadFromThePlan) {
	Model m;
	AstNodePtr root = ReadTree(Root("[6,count,,[0,p,Person]]", GetParam().filters, GetParam().sources, "[1,name,p]"));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Ranges(bound, *root), GetParam().ranges);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RollupRanges,
    ::testing::Values(
        RangeCase {"own_rows", "[0,p,Person][0,c,Company]", "p own\nc own\n"},
        // A variable only a negation names is bound in the negation's scope, within the query's rows.
        RangeCase {"bound_under_a_negation", "[0,p,Person][0,h,Person]", "p own\nh own\n", "[6,NOT,,[14,head,p,[5,,h]]]"},
        RangeCase {"optional", "[0,p,Person][0,c,Company,[5,optional,true]]", "p own\nc -\n"},
        // A path through the key column of the row it steps from reaches one target; through the target's key
        // column (the reverse of a key) or a bridge, many.
        RangeCase {"key_column_path", "[0,p,Person][0,c,Company,[1,employer,p]]", "p own\nc path to one\n"},
        RangeCase {"named_key_column_path", "[0,p,Person][0,c,Company,[7,e,,[1,employer,p]]]", "p own\nc path to one\n"},
        RangeCase {"reverse_key_path", "[0,c,Company][0,p,Person,[1,staff,c]]", "c own\np path to many\n"},
        RangeCase {"bridge_path", "[0,p,Person][0,k,Person,[1,knows,p]]", "p own\nk path to many\n"},
        RangeCase {"chained_paths", "[0,p,Person][0,h,Person,[1,head,p]][0,k,Person,[1,knows,h]]",
                   "p own\nh path to one\nk path to many\n"}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return std::string(info.param.name); });

// What each member read reaches, as the plan's mentions record it: a key column of the variable's own rows one
// target, the target's key column or a bridge many; a property, a key field and a column of no concept one value
// of the row. Only a read of many targets is one a rollup's levels are written apart for.
struct ReachCase {
	const char *name;
	std::string column;
	plan::MemberReach reach;
	bool many;
};

class MemberReads : public ::testing::TestWithParam<ReachCase> {};

TEST_P(MemberReads, ReachWhatTheCatalogStores) {
	Model m;
	AstNodePtr root = ReadTree("[9,,,[10,,,[1,name,p][6,count,," + GetParam().column +
	                           "]][11,,,][12,,,[1,name,p]][13,,,[0,p,Person][0,c,Company][0,t,things]]"
	                           "[15,,,[5,things,SELECT 1 AS x]]]");
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	const plan::Mention *read = nullptr;
	for (auto &mention : bound.mentions) {
		if (mention.kind == plan::MentionKind::MEMBER && mention.total) {
			EXPECT_EQ(read, nullptr) << "one member read in the total";
			read = &mention;
		}
	}
	ASSERT_NE(read, nullptr);
	EXPECT_EQ(static_cast<int>(read->reach), static_cast<int>(GetParam().reach));
	EXPECT_EQ(plan::MemberReachesMany(read->reach), GetParam().many);
}

INSTANTIATE_TEST_SUITE_P(
    Members, MemberReads,
    ::testing::Values(ReachCase {"key_column", "[1,employer,p]", plan::MemberReach::ONE, false},
                      ReachCase {"key_column_of_the_same_concept", "[1,head,p]", plan::MemberReach::ONE, false},
                      ReachCase {"bridge", "[1,knows,p]", plan::MemberReach::MANY, true},
                      ReachCase {"reverse_key", "[1,staff,c]", plan::MemberReach::MANY, true},
                      ReachCase {"property", "[1,age,p]", plan::MemberReach::PROPERTY, false},
                      ReachCase {"property_of_another_concept", "[1,title,c]", plan::MemberReach::PROPERTY, false},
                      ReachCase {"key_field", "[1,id,p]", plan::MemberReach::KEY, false},
                      ReachCase {"column_of_a_table", "[1,x,t]", plan::MemberReach::OTHER, false}),
    [](const ::testing::TestParamInfo<ReachCase> &info) { return std::string(info.param.name); });

struct LevelsCase {
	const char *name;
	std::string query;
	bool apart;
};

class RollupLevels : public ::testing::TestWithParam<LevelsCase> {};

TEST_P(RollupLevels, AreApartWhereOneStatementWouldRepeatOrDropRows) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(plan::RollupLevelsApart(bound, *root), GetParam().apart);
}

const std::string ROLLUP_C = "[1,title,c]";
const std::string ROLLUP_P = "[1,name,p]";

std::string Rollup(const std::string &items, const std::string &filters, const std::string &sources,
                   const std::string &keys) {
	return "[9,,,[10,,," + items + "][11,,," + filters + "][12,rollup,," + keys + "][13,,," + sources + "][15,,,]]";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, RollupLevels,
    ::testing::Values(
        // The staff of each company counted beside its rows: related by a filter, one statement.
        LevelsCase {"related_by_a_filter",
                    Rollup("[1,title,c][6,count,,[0,p,Person]]", "[14,employer,p,[5,,c]]", "[0,c,Company][0,p,Person]", ROLLUP_C),
                    false},
        // A required variable only an aggregate names: joined to the rows it would repeat them.
        LevelsCase {"variable_only_an_aggregate_names",
                    Rollup("[1,name,p][6,count,,[0,h,Person][11,,,[14,head,p,[5,,h]]]]", "", "[0,p,Person][0,h,Person]", ROLLUP_P),
                    true},
        LevelsCase {"optional_variable_only_an_aggregate_names",
                    Rollup("[1,name,p][6,count,,[0,h,Person][11,,,[14,head,p,[5,,h]]]]", "",
                           "[0,p,Person][0,h,Person,[5,optional,true]]", ROLLUP_P),
                    false},
        // A member of many targets beside a total that does not read it.
        LevelsCase {"many_member_beside_a_count", Rollup("[1,title,c][6,count,,[0,c,Company]][6,count,,[1,staff,c]]", "",
                                                         "[0,c,Company]", ROLLUP_C),
                    true},
        LevelsCase {"key_column_member_beside_a_count",
                    Rollup("[1,name,p][6,count,,[0,p,Person]][6,count,,[1,employer,p]]", "", "[0,p,Person]", ROLLUP_P), false},
        LevelsCase {"many_member_alone", Rollup("[1,title,c][6,count,,[1,staff,c]]", "", "[0,c,Company]", ROLLUP_C), false},
        // A path of many targets only aggregates read, beside a total that does not read it; through a key
        // column, one target each.
        LevelsCase {"many_path_beside_a_count",
                    Rollup("[1,title,c][6,count,,[0,c,Company]][6,count,,[0,s,Person]]", "",
                           "[0,c,Company][0,s,Person,[1,staff,c]]", ROLLUP_C),
                    true},
        LevelsCase {"key_column_path_beside_a_count",
                    Rollup("[1,name,p][6,count,,[0,p,Person]][6,count,,[0,c,Company]]", "",
                           "[0,p,Person][0,c,Company,[1,employer,p]]", ROLLUP_P),
                    false},
        // Read outside the aggregates too, the path's rows are the query's own.
        LevelsCase {"many_path_named_by_the_keys",
                    Rollup("[1,title,c][1,name,s][6,count,,[0,c,Company]][6,count,,[0,s,Person]]", "",
                           "[0,c,Company][0,s,Person,[1,staff,c]]", "[1,title,c][1,name,s]"),
                    false},
        // No rollup: nothing to write apart.
        LevelsCase {"grouped_by_keys",
                    "[9,,,[10,,,[1,title,c][6,count,,[0,c,Company]][6,count,,[1,staff,c]]][11,,,][12,,,[1,title,c]]"
                    "[13,,,[0,c,Company]][15,,,]]",
                    false}),
    [](const ::testing::TestParamInfo<LevelsCase> &info) { return std::string(info.param.name); });

} // namespace
