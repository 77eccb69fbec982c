// limit_before_distinct and distinct_limits: which queries with a row limit and a distinct(...) projection
// keep their rows before the DISTINCT, which top_distinct()/bottom_distinct() limits can be written and
// which are refused, and what the generator prints for them with the passes on and off.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Player[pid]", "Customer[cid]", "Player[pid].name", "Player[pid].score",
		                               "Player[pid].team", "Customer[cid].name"});
	}
};

// A query over `sources` limited by `limits` (the options' children), its filters led by the 1 == 1 that an
// ungrouped top() writes.
std::string LimitedQuery(const std::string &projections, const std::string &filters, const std::string &limits,
                         const std::string &sources = "[0,p,Player]", const std::string &grouping = "") {
	return query_trees::Root(projections, "[2,=,,[5,,1][5,,1]]" + filters, sources, grouping, "[16,,," + limits + "]");
}

std::string Limit(const std::string &kind, const std::string &keys, const std::string &k = "2") {
	return "[5,limit," + k + "][5,limit_kind," + kind + "]" + keys;
}

// The query `text` grouped by rollup() of no keys: grouped by the name of its grouping alone.
std::string ByEmptyRollup(std::string text) {
	return text.replace(text.find("[12,,,]"), 7, "[12,rollup,,]");
}

const char DESC_SCORE[] = "[6,sort_key_DESC,,[1,score,p]]";
const char ASC_SCORE[] = "[6,sort_key_ASC,,[1,score,p]]";

struct DistinctLimitCase {
	const char *name;
	std::string text;
	std::string decided;
	std::string off;  // with both passes off
};

class DistinctLimitPasses : public ::testing::TestWithParam<DistinctLimitCase> {};

TEST_P(DistinctLimitPasses, Decide) {
	AstNodePtr root = ReadTree(GetParam().text);
	CompileOptions options;
	EXPECT_EQ(plan::PrintDistinctLimit(plan::DecideDistinctLimit(*root, plan::GroupingOf(*root), options)), GetParam().decided);
	options.passes_off = {plan::LIMIT_BEFORE_DISTINCT, plan::DISTINCT_LIMITS};
	EXPECT_EQ(plan::PrintDistinctLimit(plan::DecideDistinctLimit(*root, plan::GroupingOf(*root), options)), GetParam().off);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DistinctLimitPasses,
    ::testing::Values(
        // top()/bottom() before distinct(...): ordered by the keys only when each is one of the values, the
        // direction turned by bottom().
        DistinctLimitCase {"rows_first_unordered", LimitedQuery("[6,distinct,,[1,name,p]]", "", Limit("top", DESC_SCORE)),
                           "rows first", ""},
        DistinctLimitCase {"rows_first_ordered_by_a_value",
                           LimitedQuery("[6,distinct,,[1,name,p][7,s,,[1,score,p]]]", "", Limit("top", DESC_SCORE)),
                           "rows first; order 2 desc", ""},
        DistinctLimitCase {"bottom_turns_the_order",
                           LimitedQuery("[6,distinct,,[1,score,p]]", "", Limit("bottom", DESC_SCORE)), "rows first; order 1 asc",
                           ""},
        DistinctLimitCase {"one_key_not_a_value",
                           LimitedQuery("[6,distinct,,[1,score,p]]", "", Limit("top", std::string(DESC_SCORE) +
                                                                                    "[6,sort_key_ASC,,[1,name,p]]")),
                           "rows first", ""},
        // A filter on another variable: the rows the limit keeps are the query's rows all the same.
        DistinctLimitCase {"rows_first_beside_another_variable",
                           LimitedQuery("[6,distinct,,[1,team,p]]", "[2,%3D%3D,,[1,name,p][1,name,c]]", Limit("top", DESC_SCORE),
                                "[0,p,Player][0,c,Customer]"),
                           "rows first", ""},
        // The key columns appended for the host are left out of the distinct rows.
        DistinctLimitCase {"rows_first_leaves_out_the_host_keys",
                           LimitedQuery("[6,distinct,,[1,name,p]][7,__sort_key_0,,[1,score,p]]", "", Limit("top", DESC_SCORE)),
                           "rows first; leaves out __sort_key_0", ""},
        // Not theirs: no distinct(...), a projection beside it, an aggregate among the values, a grouping,
        // no sort key.
        DistinctLimitCase {"no_distinct", LimitedQuery("[1,name,p]", "", Limit("top", DESC_SCORE)), "", ""},
        DistinctLimitCase {"a_projection_beside_distinct",
                           LimitedQuery("[6,distinct,,[1,name,p]][1,team,p]", "", Limit("top", DESC_SCORE)), "", ""},
        DistinctLimitCase {"aggregate_value", LimitedQuery("[6,distinct,,[6,count,,[0,p,Player]]]", "", Limit("top", DESC_SCORE)),
                           "", ""},
        DistinctLimitCase {"grouped",
                           LimitedQuery("[6,distinct,,[1,name,p]]", "", Limit("top", DESC_SCORE), "[0,p,Player]", "[1,team,p]"),
                           "", ""},
        DistinctLimitCase {"grouped_by_an_empty_rollup",
                           ByEmptyRollup(LimitedQuery("[6,distinct,,[1,name,p]]", "", Limit("top", DESC_SCORE))), "", ""},
        DistinctLimitCase {"no_sort_key", LimitedQuery("[6,distinct,,[1,name,p]]", "", Limit("top", "")), "", ""},
        // top_distinct()/bottom_distinct(): written when every key is a value and the filters read only the
        // variables of the values and keys; refused otherwise, and always with the pass off.
        DistinctLimitCase {"distinct_first", LimitedQuery("[6,distinct,,[1,score,p]]", "", Limit("top_distinct", DESC_SCORE)),
                           "distinct first", "refused"},
        DistinctLimitCase {"distinct_first_with_a_filter_on_its_variable",
                           LimitedQuery("[6,distinct,,[1,name,p][1,score,p]]", "[2,%21%3D,,[1,team,p][5,,%27green%27]]",
                                Limit("bottom_distinct", ASC_SCORE)),
                           "distinct first", "refused"},
        DistinctLimitCase {"distinct_first_beside_its_host_key",
                           LimitedQuery("[6,distinct,,[1,score,p]][7,__sort_key_0,,[1,score,p]]", "",
                                Limit("top_distinct", DESC_SCORE)),
                           "distinct first", "refused"},
        DistinctLimitCase {"distinct_first_key_not_a_value",
                           LimitedQuery("[6,distinct,,[1,name,p]]", "", Limit("top_distinct", DESC_SCORE)), "refused", "refused"},
        DistinctLimitCase {"distinct_first_computed_key",
                           LimitedQuery("[6,distinct,,[1,score,p]]", "",
                                Limit("top_distinct", "[6,sort_key_ASC,,[2,%2B,,[1,score,p][5,,1]]]")),
                           "refused", "refused"},
        DistinctLimitCase {"distinct_first_other_variable",
                           LimitedQuery("[6,distinct,,[1,score,p]]", "[2,%3D%3D,,[1,name,p][1,name,c]]",
                                Limit("top_distinct", DESC_SCORE), "[0,p,Player][0,c,Customer]"),
                           "refused", "refused"},
        DistinctLimitCase {"distinct_first_without_distinct", LimitedQuery("[1,score,p]", "", Limit("top_distinct", DESC_SCORE)),
                           "refused", "refused"}),
    [](const ::testing::TestParamInfo<DistinctLimitCase> &info) { return std::string(info.param.name); });

std::string Compile(const Model &m, const std::string &text, const CompileOptions &options) {
	return CompileQuery(text, m.catalog.Snapshot(), options).sql;
}

// The generator prints what the passes decided: on, the limited rows are a sub-query under the DISTINCT,
// and a top_distinct() limit is DISTINCT, ORDER BY and LIMIT at one level; off, DISTINCT, ORDER BY and
// LIMIT stand at one level, and top_distinct() is refused.
TEST(DistinctLimitCompile, OnAndOff) {
	Model m;
	CompileOptions on;
	CompileOptions off;
	off.passes_off = {plan::LIMIT_BEFORE_DISTINCT, plan::DISTINCT_LIMITS};
	std::string rows_first = LimitedQuery("[6,distinct,,[1,name,p][1,score,p]]", "", Limit("top", DESC_SCORE));
	EXPECT_EQ(Compile(m, rows_first, on),
	          "SELECT DISTINCT * FROM (SELECT \"p\".\"name\" AS \"name\", \"p\".\"score\" AS \"score\" FROM \"player\" AS "
	          "\"p\" ORDER BY \"p\".\"score\" DESC NULLS LAST LIMIT 2) AS \"sovra_kept_rows\" ORDER BY 2 DESC NULLS LAST");
	EXPECT_EQ(Compile(m, rows_first, off),
	          "SELECT DISTINCT \"p\".\"name\" AS \"name\", \"p\".\"score\" AS \"score\" FROM \"player\" AS \"p\" ORDER BY "
	          "\"p\".\"score\" DESC NULLS LAST LIMIT 2");
	std::string distinct_first = LimitedQuery("[6,distinct,,[1,score,p]]", "", Limit("bottom_distinct", DESC_SCORE, "3"));
	EXPECT_EQ(Compile(m, distinct_first, on),
	          "SELECT DISTINCT \"p\".\"score\" AS \"score\" FROM \"player\" AS \"p\" ORDER BY \"p\".\"score\" ASC NULLS "
	          "LAST LIMIT 3");
	try {
		Compile(m, distinct_first, off);
		FAIL() << "a top_distinct() limit with distinct_limits off compiled";
	} catch (const CompileError &e) {
		EXPECT_NE(std::string(e.what()).find("bottom_distinct(...) requires select(distinct(...))"), std::string::npos)
		    << e.what();
	}
	// The host's key columns are the rows' own, and not the distinct rows'.
	std::string host_keys = LimitedQuery("[6,distinct,,[1,name,p]][7,__sort_key_0,,[1,score,p]]", "", Limit("top", DESC_SCORE));
	EXPECT_EQ(Compile(m, host_keys, on),
	          "SELECT DISTINCT * EXCLUDE (\"__sort_key_0\") FROM (SELECT \"p\".\"name\" AS \"name\", \"p\".\"score\" AS "
	          "\"__sort_key_0\" FROM \"player\" AS \"p\" ORDER BY \"p\".\"score\" DESC NULLS LAST LIMIT 2) AS "
	          "\"sovra_kept_rows\"");
	// The common table expressions stay outside the sub-query.
	std::string with = "[9,,,[10,,,[6,distinct,,[1,name,p]]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Player]]"
	                   "[15,,,[5,extra,SELECT 1 AS x]][16,,," +
	                   Limit("top", DESC_SCORE) + "]]";
	EXPECT_EQ(Compile(m, with, on),
	          "WITH \"extra\" AS (SELECT 1 AS x) SELECT DISTINCT * FROM (SELECT \"p\".\"name\" AS \"name\" FROM \"player\" "
	          "AS \"p\" ORDER BY \"p\".\"score\" DESC NULLS LAST LIMIT 2) AS \"sovra_kept_rows\"");
}

} // namespace
