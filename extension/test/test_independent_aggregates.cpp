// independent_scalar_aggregates: which totals of an ungrouped query are over an embedded query of their
// own (one value whatever the query's rows are), which queries of such totals are refused, and what the
// generator writes for them with the pass on and off.
#include "ast.hpp"
#include "bound_plan.hpp"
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
		catalog_fixture::Add(catalog, {"Player[pid]", "Order[oid]", "Player[pid].score", "Player[pid].team",
		                               "Order[oid].amount"});
	}
};

// The orders above or below `bound`, their amount named col_0 as an embedded query's first column is.
std::string Orders(const std::string &op, const std::string &bound) {
	return query_trees::Root("[7,col_0,,[1,amount,o]]", "[2," + op + ",,[1,amount,o]" + bound + "]", "[0,o,Order]");
}

const std::string BIG = Orders("%3E", "[5,,5]");
const std::string SMALL = Orders("%3C", "[5,,4]");
const std::string SPEND = "[17,,UNION," + BIG + SMALL + "]";
// Orders above a player's score: a query that reads the enclosing query's p.
const std::string ABOVE_SCORE = Orders("%3E", "[1,score,p]");

std::string Totals(const std::string &projections, const std::string &filters = "",
                   const std::string &sources = "[0,p,Player]", const std::string &grouping = "") {
	return query_trees::Root(projections, filters, sources, grouping);
}

struct IndependentCase {
	const char *name;
	std::string text;
	std::string decided;
};

class IndependentAggregatePass : public ::testing::TestWithParam<IndependentCase> {};

TEST_P(IndependentAggregatePass, Decide) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	CompileOptions options;
	EXPECT_EQ(plan::PrintIndependentAggregates(plan::DecideIndependentAggregates(bound, *root, options), *root),
	          GetParam().decided);
	options.passes_off = {plan::INDEPENDENT_SCALAR_AGGREGATES};
	EXPECT_EQ(plan::PrintIndependentAggregates(plan::DecideIndependentAggregates(bound, *root, options), *root), "");
}

INSTANTIATE_TEST_SUITE_P(
    Queries, IndependentAggregatePass,
    ::testing::Values(
        // Totals over a set operation or a query beside totals over the query's rows, named or not.
        IndependentCase {"sum_of_a_union_beside_a_count",
                         Totals("[7,s,,[6,sum,,[17,,UNION," + BIG + SMALL + "]]][7,n,,[6,count,,[0,p,Player]]]"),
                         "independent 1\n"},
        IndependentCase {"count_of_a_query_among_others",
                         Totals("[6,max,,[1,score,p]][6,count,,[6,distinct,," + BIG + "]][6,avg,,[1,score,p]]"),
                         "independent 2\n"},
        IndependentCase {"beside_a_filter_on_the_query_rows",
                         Totals("[6,sum,," + SPEND + "][6,count,,[0,p,Player]]", "[2,%3E,,[1,score,p][5,,8]]"),
                         "independent 1\n"},
        IndependentCase {"two_embedded_queries_and_no_rows_of_its_own",
                         Totals("[6,sum,," + SPEND + "][6,count,," + BIG + "]", "", ""), "independent 1\nindependent 2\n"},
        // Not its shape: the embedded query reads the query's variable, a grouping key, a per() total, a
        // value beside the totals, one projection, no embedded query.
        IndependentCase {"reads_the_enclosing_variable",
                         Totals("[6,count,," + ABOVE_SCORE + "][6,count,,[0,p,Player]]"), ""},
        IndependentCase {"grouped", Totals("[6,sum,," + SPEND + "][6,count,,[0,p,Player]]", "", "[0,p,Player]",
                                           "[1,team,p]"),
                         ""},
        IndependentCase {"total_per_key",
                         Totals("[6,sum,," + SPEND + "][6,count,,[0,p,Player][12,,,[1,team,p]]]"), ""},
        IndependentCase {"a_value_beside", Totals("[6,sum,," + SPEND + "][1,team,p]"), ""},
        IndependentCase {"one_projection", Totals("[6,sum,," + SPEND + "]", "", ""), ""},
        IndependentCase {"no_embedded_query", Totals("[6,sum,,[1,score,p]][6,count,,[0,p,Player]]"), ""},
        // Every total over an embedded query of its own, while the query's filters give rows of their own.
        IndependentCase {"rows_nothing_aggregates",
                         Totals("[6,sum,," + SPEND + "][6,count,," + BIG + "]", "[2,%3E,,[1,score,p][5,,8]]"),
                         "refused\n"}),
    [](const ::testing::TestParamInfo<IndependentCase> &info) { return std::string(info.param.name); });

// What the pass decides for these trees is checked above (sum_of_a_union_beside_a_count, rows_nothing_aggregates,
// reads_the_enclosing_variable); the statements they print, the pass on and off, are PrinterGoldenStatements'
// a_total_independent_of_the_rows, totals_of_embedded_queries_beside_filtered_rows and
// a_total_reading_the_enclosing_rows. Here: the refusal names what to write instead.
TEST(IndependentAggregateCompile, RefusesTotalsOverEmbeddedQueriesBesideRowsOfItsOwn) {
	Model m;
	std::string unread = Totals("[6,sum,," + SPEND + "][6,count,," + BIG + "]", "[2,%3E,,[1,score,p][5,,8]]");
	try {
		CompileQuery(unread, m.catalog.Snapshot(), CompileOptions());
		FAIL() << "totals over embedded queries beside rows nothing aggregates compiled";
	} catch (const CompileError &e) {
		EXPECT_NE(std::string(e.what()).find("Filter inside the embedded query"), std::string::npos) << e.what();
	}
}

} // namespace
