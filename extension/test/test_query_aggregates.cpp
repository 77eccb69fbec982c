// The aggregates over a query's rows, as its bound plan records them: one list of aggregate names for the binder
// and every other reader, each call recorded in the scope it stands in, an aggregate within another one its own
// part, an embedded query's aggregates its own.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "query_trees.hpp"
#include "rollup_levels.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.name", "Person.age", "Person.employer",
		                               "Person.head"});
	}
};

// The functions of the aggregates of `query`, in the binder's order, space separated.
std::string Functions(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	for (const plan::Aggregate *aggregate : plan::QueryAggregates(bound, query)) {
		out += (out.empty() ? "" : " ") + aggregate->function;
	}
	return out;
}

struct AggregatesCase {
	const char *name;
	std::string items;
	std::string filters;
	std::string functions;
	std::string options = "";  // the query's limit, after its parts
};

class QueryAggregates : public ::testing::TestWithParam<AggregatesCase> {};

TEST_P(QueryAggregates, AreReadFromThePlan) {
	Model m;
	AstNodePtr root = ReadTree(Root(GetParam().items, GetParam().filters, "[0,p,Person][0,h,Person]", "[1,name,p]",
	                                GetParam().options));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Functions(bound, *root), GetParam().functions);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, QueryAggregates,
    ::testing::Values(
        AggregatesCase {"items", "[1,name,p][6,count,,[0,h,Person]][7,total,,[6,sum,,[1,age,h]]]", "", "count sum"},
        // Every aggregate of the language, the same names the compiler's other readers ask of.
        AggregatesCase {"statistics",
                        "[6,entropy,,[1,age,h]][6,stddev_samp,,[1,age,h]][6,stddev_pop,,[1,age,h]]"
                        "[6,var_samp,,[1,age,h]][6,var_pop,,[1,age,h]][6,approx_count_distinct,,[1,age,h]]",
                        "", "entropy stddev_samp stddev_pop var_samp var_pop approx_count_distinct"},
        AggregatesCase {"others",
                        "[6,median,,[1,age,h]][6,mode,,[1,age,h]][6,product,,[1,age,h]][6,string_join,,[1,name,h]]"
                        "[6,min,,[1,age,h]][6,max,,[1,age,h]][6,avg,,[1,age,h]][6,any_value,,[1,name,h]]",
                        "", "median mode product string_join min max avg any_value"},
        // Names no aggregate of the language has are calls of functions over each row.
        AggregatesCase {"no_aggregate", "[6,quantile,,[1,age,h]][6,list,,[1,age,h]][6,abs,,[1,age,h]]", "", ""},
        // A condition on the groups reads its aggregate over the query's rows.
        AggregatesCase {"in_a_condition", "[1,name,p]", "[2,%3E,,[6,var_pop,,[1,age,h]][5,,1]]", "var_pop"},
        // A limit's sort key and a negated condition read theirs over the query's rows too.
        AggregatesCase {"in_a_sort_key", "[1,name,p]", "",
                        "stddev_pop", "[16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[6,stddev_pop,,[1,age,h]]]]"},
        AggregatesCase {"in_a_negation", "[1,name,p]", "[6,NOT,,[2,%3E,,[6,median,,[1,age,h]][5,,1]]]", "median"},
        // An aggregate within another is a part of it, not one of the query's.
        AggregatesCase {"within_an_aggregate", "[6,max,,[6,entropy,,[1,age,h]]]", "", "max"},
        // An embedded query's aggregates range over its own rows.
        AggregatesCase {"in_an_embedded_query",
                        "[6,count,,[0,h,Person]][9,,,[10,,,[6,stddev_pop,,[1,age,q]]][11,,,][12,,,][13,,,[0,q,Person]]"
                        "[15,,,]]",
                        "", "count"}),
    [](const ::testing::TestParamInfo<AggregatesCase> &info) { return std::string(info.param.name); });

// The embedded query's own aggregates are read from the same plan, by its own node.
TEST(QueryAggregates, OfAnEmbeddedQueryAreItsOwn) {
	Model m;
	AstNodePtr root = ReadTree(Root("[6,count,,[0,h,Person]][9,,,[10,,,[6,entropy,,[1,age,q]]][11,,,][12,,,]"
	                                "[13,,,[0,q,Person]][15,,,]]",
	                                "", "[0,p,Person][0,h,Person]", "[1,name,p]"));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	const AstNode *embedded = nullptr;
	for (auto &item : root->FindChild(NodeCode::PROJECTIONS)->children) {
		embedded = item->Is(NodeCode::QUERY) ? item.get() : embedded;
	}
	ASSERT_NE(embedded, nullptr);
	EXPECT_EQ(Functions(bound, *embedded), "entropy");
	EXPECT_EQ(Functions(bound, *root), "count");
}

} // namespace
