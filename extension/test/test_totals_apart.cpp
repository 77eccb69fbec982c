// Totals over groups of variables that no filter joins: which group each item falls in (the variables of one
// group, by its root alias; the totals over all the rows of a group that gives rows, split from it), which
// filters each keeps and which gives rows, as decided before the statement is written; the statement then
// holds one query of its own per group, in that order.
#include "ast.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "totals_apart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("A", "a", "aid", "");
		catalog.RegisterConcept("B", "b", "bid", "");
		catalog.RegisterProperty("A", "v", "v");
		catalog.RegisterProperty("A", "g", "g");
		catalog.RegisterProperty("B", "w", "w");
		catalog.RegisterConcept("C", "c", "cid", "");
		catalog.RegisterProperty("C", "x", "x");
	}
};

const char SOURCES[] = "[0,q,A][0,r,B]";
const char COUNT_Q[] = "[6,count,,[0,q,A]]";
const char COUNT_R[] = "[6,count,,[0,r,B]]";
const char WHOLE_COUNT_Q[] = "[6,count,,[0,q,A][5,sovra_scalar_agg,true]]";
const char WHOLE_COUNT_R[] = "[6,count,,[0,r,B][5,sovra_scalar_agg,true]]";
const char SUM_V_PER_G[] = "[6,sum,,[1,v,q][12,,,[1,g,q]]]";
const char SUM_W[] = "[6,sum,,[1,w,r]]";
const char V_OVER_30[] = "[2,%3E,,[1,v,q][5,,30]]";
// The largest x of the rows of C, a query of its own reading none of the query's variables.
const char MAX_X[] = "[6,max,,[9,,,[10,,,[1,x,p]][11,,,][12,,,][13,,,[0,p,C]][15,,,]][5,sovra_scalar_agg,true]]";

struct GroupsCase {
	const char *name;
	std::string tree;
	std::string decided;
	// The query of each group in the statement, in the order of the groups.
	std::vector<std::string> written;
};

class TotalsApartGroups : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(TotalsApartGroups, AreDecidedBeforeTheStatement) {
	const GroupsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	CompileOptions options;
	EXPECT_EQ(plan::PrintTotalsApartGroups(*root, m.catalog.Snapshot(), options), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	size_t at = 0;
	for (size_t g = 0; g < c.written.size(); g++) {
		std::string group = "(" + c.written[g] + ") AS \"__sovra_t" + std::to_string(g) + "\"";
		size_t found = sql.find(group, at);
		EXPECT_NE(found, std::string::npos) << group << "\n" << sql;
		at = found == std::string::npos ? at : found;
	}
	EXPECT_EQ(sql.find("AS \"__sovra_t" + std::to_string(c.written.size()) + "\""), std::string::npos) << sql;
	options.passes_off = {plan::PER_KEY_GROUPS};
	EXPECT_EQ(plan::PrintTotalsApartGroups(*root, m.catalog.Snapshot(), options), "none");
}

INSTANTIATE_TEST_SUITE_P(
    Queries, TotalsApartGroups,
    ::testing::Values(
        // Each total over its own variables, under the filters of those alone.
        GroupsCase {"a_total_apart", Root(std::string(COUNT_Q) + SUM_W, V_OVER_30, SOURCES),
                    std::string("group 0 of q: ") + COUNT_Q + "; where [2,>,,[1,v,q][5,,30]]\ngroup 1 of r: " + SUM_W +
                        "; where -\n",
                    {"SELECT count(\"q\".\"aid\") FROM \"a\" AS \"q\" WHERE \"v\" > 30",
                     "SELECT sum(\"r\".\"w\") FROM \"b\" AS \"r\""}},
        // A per() total gives the rows of its group; a total over all the rows of another group stands beside
        // each of them.
        GroupsCase {"a_total_apart_beside_a_per_total",
                    Root(std::string(SUM_V_PER_G) + WHOLE_COUNT_R, V_OVER_30, SOURCES, "[1,g,q]"),
                    std::string("group 0 of q: ") + SUM_V_PER_G + "; where [2,>,,[1,v,q][5,,30]]; grouped by [12,,,[1,g,q]]; "
                        "rows\ngroup 1 of r: " + WHOLE_COUNT_R + "; where -\n",
                    {"SELECT sum(\"q\".\"v\") FROM \"a\" AS \"q\" WHERE \"q\".\"v\" > 30 GROUP BY \"q\".\"g\"",
                     "SELECT count(\"r\".\"bid\") FROM \"b\" AS \"r\""}},
        // The total over all the rows of the group that gives rows is split from it: a query of its own over
        // the same rows, under the same filters, written after the other groups.
        GroupsCase {"a_split_whole_total",
                    Root(std::string("[1,g,q]") + SUM_V_PER_G + WHOLE_COUNT_Q + WHOLE_COUNT_R, V_OVER_30, SOURCES,
                         "[1,g,q]"),
                    std::string("group 0 of q: [1,g,q] ") + SUM_V_PER_G +
                        "; where [2,>,,[1,v,q][5,,30]]; grouped by [12,,,[1,g,q]]; rows\ngroup 1 of r: " +
                        WHOLE_COUNT_R + "; where -\ngroup 2 whole of group 0: " + WHOLE_COUNT_Q +
                        "; where [2,>,,[1,v,q][5,,30]]\n",
                    {"SELECT \"q\".\"g\" AS \"g\", sum(\"q\".\"v\") FROM \"a\" AS \"q\" WHERE \"q\".\"v\" > 30 GROUP BY "
                     "\"q\".\"g\"",
                     "SELECT count(\"r\".\"bid\") FROM \"b\" AS \"r\"",
                     "SELECT count(\"q\".\"aid\") FROM \"a\" AS \"q\" WHERE \"v\" > 30"}},
        // Only whole totals beside the grouping: the groups are rows of their own, which the query does not show.
        GroupsCase {"whole_totals_beside_the_groups_alone",
                    Root(std::string(WHOLE_COUNT_Q) + WHOLE_COUNT_R, "", SOURCES, "[1,g,q]"),
                    std::string("group 0 of q: [1,g,q]; where -; grouped by [12,,,[1,g,q]]; rows\ngroup 1 of r: ") +
                        WHOLE_COUNT_R + "; where -\ngroup 2 whole of group 0: " + WHOLE_COUNT_Q + "; where -\n",
                    {"SELECT \"q\".\"g\" AS \"g\" FROM \"a\" AS \"q\" GROUP BY \"q\".\"g\"",
                     "SELECT count(\"r\".\"bid\") FROM \"b\" AS \"r\"", "SELECT count(\"q\".\"aid\") FROM \"a\" AS \"q\""}},
        // An embedded query reading none of the query's variables is a value of its own, named after what it
        // aggregates; a filter of variables no item reads holds in every group over the query's rows as a test
        // that some row of them passes.
        GroupsCase {"an_embedded_query_alone_and_a_filter_of_no_item",
                    Root(std::string(COUNT_Q) + SUM_W + MAX_X, "[2,%3E,,[1,x,s][5,,2]]", std::string(SOURCES) + "[0,s,C]"),
                    std::string("group 0 of q: ") + COUNT_Q + "; where -\ngroup 1 of r: " + SUM_W +
                        "; where -\ngroup 2 alone item 2: [6,max,,[9,,,[10,,,[1,x,p]][11,,][12,,][13,,,[0,p,C]][15,,]]"
                        "[5,sovra_scalar_agg,true]]; where -\nsome row of s: [2,>,,[1,x,s][5,,2]]\n",
                    {"SELECT count(\"q\".\"aid\") FROM \"a\" AS \"q\" WHERE EXISTS (SELECT 1 FROM \"c\" AS \"s\" WHERE "
                     "\"s\".\"x\" > 2)",
                     "SELECT sum(\"r\".\"w\") FROM \"b\" AS \"r\" WHERE EXISTS (SELECT 1 FROM \"c\" AS \"s\" WHERE "
                     "\"s\".\"x\" > 2)",
                     "SELECT (SELECT max(\"__sub\".\"x\") FROM (SELECT \"p\".\"x\" AS \"x\" FROM \"c\" AS \"p\") AS "
                     "\"__sub\") AS \"max(C.x)\""}},
        // A filter joining the two groups makes them one: the query as it stands.
        GroupsCase {"joined_by_a_filter", Root(std::string(COUNT_Q) + COUNT_R, "[2,%3E,,[1,v,q][1,w,r]]", SOURCES), "none",
                    {}}),
    [](const ::testing::TestParamInfo<GroupsCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

struct OffCase {
	const char *name;
	std::string tree;
	std::string record;   // the pass's record of the tree, printed ("none" without one)
	std::string refused;  // with the pass off, the compile's refusal ("" where it compiles as with the pass on)
};

class TotalsApartOff : public ::testing::TestWithParam<OffCase> {};

// With the pass off the groups are decided as ever, and the writing of the statement is refused at the first
// total of a group of variables, naming it and the pass; a query whose totals stand together compiles as it
// does with the pass on.
TEST_P(TotalsApartOff, RefusesTheTotalsThatStandApartAndNothingElse) {
	const OffCase &c = GetParam();
	Model m;
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	AstNodePtr root = ReadTree(c.tree);
	CompileOptions on, off;
	off.passes_off = {plan::TOTALS_APART};
	for (const CompileOptions *options : {&on, &off}) {
		plan::TreePlan tree(*root, snapshot);
		const plan::TotalsApart *decided = plan::DecideTotalsApart(tree, snapshot, *options);
		EXPECT_EQ(decided ? plan::PrintTotalsApart(*decided) : "none", c.record);
		// Decided once: asked again, the plan holds the same record.
		EXPECT_EQ(plan::DecideTotalsApart(tree, snapshot, *options), decided);
	}
	std::string compiled_on = CompileQuery(c.tree, snapshot, on).sql;
	std::string compiled_off;
	try {
		compiled_off = CompileQuery(c.tree, snapshot, off).sql;
	} catch (const CompileError &e) {
		compiled_off = std::string("refused: ") + e.what();
	}
	EXPECT_EQ(compiled_off, c.refused.empty() ? compiled_on : "refused: " + c.refused);
}

// The refusal of the total `total` of `alias`'s group, at the node `at`.
std::string RefusedAt(const std::string &total, const std::string &alias, const std::string &at) {
	return "sovra_compile_ast: the total " + total + "(...) ranges over the rows of " + alias +
	       "'s group of variables alone, apart from the query's other variables that no filter joins to them, "
	       "which the pass totals_apart writes, and it is turned off; leave totals_apart out of passes_off (node " +
	       at + ").";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, TotalsApartOff,
    ::testing::Values(
        OffCase {"a_total_apart", Root(std::string(COUNT_Q) + SUM_W, V_OVER_30, SOURCES),
                 std::string("group 0 of q: ") + COUNT_Q + "; where [2,>,,[1,v,q][5,,30]]\ngroup 1 of r: " + SUM_W +
                     "; where -\n",
                 RefusedAt("count", "q", "[6,count] at offset 11")},
        // The group of the grouping's rows holds no total: the first total is the other group's.
        OffCase {"whole_totals_beside_the_groups_alone", Root(std::string(WHOLE_COUNT_Q) + WHOLE_COUNT_R, "", SOURCES, "[1,g,q]"),
                 std::string("group 0 of q: [1,g,q]; where -; grouped by [12,,,[1,g,q]]; rows\ngroup 1 of r: ") +
                     WHOLE_COUNT_R + "; where -\ngroup 2 whole of group 0: " + WHOLE_COUNT_Q + "; where -\n",
                 RefusedAt("count", "r", "[6,count] at offset 54")},
        // A total inside a value of totals is the one named.
        OffCase {"a_value_of_totals_apart", Root(std::string("[2,%2B,,") + SUM_W + "[5,,1]]" + COUNT_Q, "", SOURCES),
                 std::string("group 0 of r: [2,+,,") + SUM_W + "[5,,1]]; where -\ngroup 1 of q: " + COUNT_Q + "; where -\n",
                 RefusedAt("sum", "r", "[6,sum] at offset 19")},
        // A filter joining the two groups makes them one: nothing stands apart, nothing is refused.
        OffCase {"joined_by_a_filter", Root(std::string(COUNT_Q) + COUNT_R, "[2,%3E,,[1,v,q][1,w,r]]", SOURCES), "none", ""},
        // Values of rows alone: no total at all.
        OffCase {"no_total", Root("[1,v,q][1,w,r]", "", SOURCES), "none", ""}),
    [](const ::testing::TestParamInfo<OffCase> &info) { return std::string(info.param.name); });

} // namespace
