// The scalar totals of a query's late phase: which aggregates its holders write as sub-queries over the query's
// rows, the number each takes in the order the phase writes them, and the sub-query each one prints. Hand-built
// holders to the plan they give; the writers that read the plan are checked by the rows of the query tests.
#include "scalar_totals.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace sovra;
using namespace sovra::compile;

namespace {

// The parts of one query: a top-level filter, two projection items, the options (which write the sort keys), a
// sort key and four aggregates, of which `apart` is written apart (not over the query's rows).
struct Query {
	AstNode filter, item1, item2, options, sort_key;
	AstNode count, sum, max, apart;
	Query() {
		options.code = NodeCode::OPTIONS;
		count.name = "count";
		sum.name = "sum";
		max.name = "max";
		apart.name = "avg";
	}
	plan::ScalarIsolation::Holder Holder(const AstNode &part, plan::HolderKind kind,
	                                     std::vector<const AstNode *> aggregates) const {
		return plan::ScalarIsolation::Holder {&part, kind, std::move(aggregates)};
	}
	TotalsQueryRows OverRows() const {
		return [this](const AstNode &aggregate) { return &aggregate != &apart; };
	}
};

struct TotalsCase {
	const char *name;
	std::function<std::string(const Query &)> plan;
	std::string expected;
};

class ScalarTotalsPlan : public ::testing::TestWithParam<TotalsCase> {};

TEST_P(ScalarTotalsPlan, Plans) {
	Query query;
	EXPECT_EQ(GetParam().plan(query), GetParam().expected);
}

using K = plan::HolderKind;

INSTANTIATE_TEST_SUITE_P(
    Holders, ScalarTotalsPlan,
    ::testing::Values(
        // The isolation lists the projections first; the phase writes the filters first, and the numbers follow
        // the phase.
        TotalsCase {"numbered_in_the_order_the_phase_writes",
                    [](const Query &q) {
	                    plan::ScalarIsolation isolation;
	                    isolation.holders = {q.Holder(q.item1, K::PROJECTION, {&q.count}),
	                                         q.Holder(q.filter, K::FILTER, {&q.sum}),
	                                         q.Holder(q.sort_key, K::SORT_KEY, {&q.max})};
	                    return PrintScalarTotals(
	                        PlanScalarTotals(isolation, {&q.filter, &q.item1, &q.options}, {}, q.OverRows()));
                    },
                    "total 0 sum\ntotal 1 count\ntotal 2 max\n"},
        // One written apart takes no number: the next total takes the one it would have had.
        TotalsCase {"an_aggregate_written_apart_takes_no_number",
                    [](const Query &q) {
	                    plan::ScalarIsolation isolation;
	                    isolation.holders = {q.Holder(q.item1, K::PROJECTION, {&q.apart, &q.count}),
	                                         q.Holder(q.item2, K::PROJECTION, {&q.sum})};
	                    return PrintScalarTotals(PlanScalarTotals(isolation, {&q.item1, &q.item2}, {}, q.OverRows()));
                    },
                    "total 0 count\ntotal 1 sum\n"},
        // A holder the phase does not write (a filter written with the query's own conditions) numbers nothing;
        // an aggregate two holders read is one total.
        TotalsCase {"only_the_parts_the_phase_writes_and_each_total_once",
                    [](const Query &q) {
	                    plan::ScalarIsolation isolation;
	                    isolation.holders = {q.Holder(q.filter, K::FILTER, {&q.max}),
	                                         q.Holder(q.item1, K::PROJECTION, {&q.count}),
	                                         q.Holder(q.item2, K::PROJECTION, {&q.count, &q.sum})};
	                    return PrintScalarTotals(PlanScalarTotals(isolation, {&q.item1, &q.item2}, {}, q.OverRows()));
                    },
                    "total 0 count\ntotal 1 sum\n"},
        // The totals over rows of their own are marked; the others range over the query's rows alone.
        TotalsCase {"over_rows_of_its_own",
                    [](const Query &q) {
	                    plan::ScalarIsolation isolation;
	                    isolation.holders = {q.Holder(q.item1, K::PROJECTION, {&q.count, &q.sum})};
	                    return PrintScalarTotals(PlanScalarTotals(isolation, {&q.item1}, {&q.sum}, q.OverRows()));
                    },
                    "total 0 count\ntotal 1 sum over rows of its own\n"},
        TotalsCase {"no_holder",
                    [](const Query &q) {
	                    return PrintScalarTotals(PlanScalarTotals(plan::ScalarIsolation(), {}, {}, q.OverRows()));
                    },
                    "none\n"}),
    [](const ::testing::TestParamInfo<TotalsCase> &info) { return std::string(info.param.name); });

struct SubqueryCase {
	const char *name;
	ScalarSubquery subquery;
	std::string expected;
};

class ScalarTotalPrint : public ::testing::TestWithParam<SubqueryCase> {};

TEST_P(ScalarTotalPrint, Prints) {
	EXPECT_EQ(PrintScalarSubquery(GetParam().subquery), GetParam().expected);
}

// The query's rows: a person cross-joined to the cities, with a condition of the query's WHERE.
const std::vector<std::string> QUERY_WHERE {"\"p\".\"age\" > 18"};
const SubqueryRows PEOPLE {"\"person\" AS \"p\" CROSS JOIN \"city\" AS \"c\"", {"\"c\".\"id\" = \"p\".\"city\""}};

INSTANTIATE_TEST_SUITE_P(
    Subqueries, ScalarTotalPrint,
    ::testing::Values(
        // The query's conditions as the phase began come first, then the FROM's cross joins'.
        SubqueryCase {"over_the_query_rows", ScalarTotalSubquery("count(*)", QUERY_WHERE, PEOPLE, {}),
                      "(SELECT count(*) FROM \"person\" AS \"p\" CROSS JOIN \"city\" AS \"c\" WHERE \"p\".\"age\" > 18 "
                      "AND \"c\".\"id\" = \"p\".\"city\")"},
        // Rows of its own: their items are in the FROM, their conditions after all of the query's.
        SubqueryCase {"with_rows_of_its_own",
                      ScalarTotalSubquery("sum(\"n\".\"v\")", QUERY_WHERE,
                                          SubqueryRows {PEOPLE.from + " CROSS JOIN \"nick\" AS \"n\"",
                                                        {"\"c\".\"id\" = \"p\".\"city\"", "\"n\".\"of\" = \"p\".\"id\""}},
                                          {"\"n\".\"v\" > 0"}),
                      "(SELECT sum(\"n\".\"v\") FROM \"person\" AS \"p\" CROSS JOIN \"city\" AS \"c\" CROSS JOIN "
                      "\"nick\" AS \"n\" WHERE \"p\".\"age\" > 18 AND \"c\".\"id\" = \"p\".\"city\" AND \"n\".\"of\" = "
                      "\"p\".\"id\" AND \"n\".\"v\" > 0)"},
        // A query of no rows (every item a constant): the aggregate alone.
        SubqueryCase {"over_no_rows", ScalarTotalSubquery("sum(1)", {}, SubqueryRows(), {}), "(SELECT sum(1))"}),
    [](const ::testing::TestParamInfo<SubqueryCase> &info) { return std::string(info.param.name); });

} // namespace
