// The late phase of a query as decided before it is written: whether the plan refuses it, the totals over the
// query's rows, and which of them each late part reads. Hand-built holders to the road they give; the writing that
// reads the road is checked by the rows of the query tests.
#include "late_road.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace sovra;
using namespace sovra::compile;

namespace {

// The parts of one query: two top-level filters, two projection items, the options (which write the sort keys), a
// sort key and four aggregates, of which `apart` is written apart (not over the query's rows).
struct Query {
	AstNode filter, other_filter, item1, item2, options, sort_key;
	AstNode count, sum, max, apart;
	Query() {
		for (auto *part : {&filter, &other_filter, &item1, &item2, &sort_key}) {
			part->code = NodeCode::CONSTANT;
		}
		filter.name = "filter";
		other_filter.name = "other_filter";
		item1.name = "item1";
		item2.name = "item2";
		sort_key.name = "key";
		options.code = NodeCode::OPTIONS;
		count.name = "count";
		sum.name = "sum";
		max.name = "max";
		apart.name = "avg";
	}
	plan::ScalarIsolation Isolation(std::vector<plan::ScalarIsolation::Holder> holders) const {
		plan::ScalarIsolation isolation;
		for (auto &holder : holders) {
			isolation.parts.insert(holder.part);
		}
		isolation.holders = std::move(holders);
		return isolation;
	}
	plan::ScalarIsolation::Holder Holder(const AstNode &part, plan::HolderKind kind,
	                                     std::vector<const AstNode *> aggregates) const {
		return plan::ScalarIsolation::Holder {&part, kind, std::move(aggregates)};
	}
	TotalsQueryRows OverRows() const {
		return [this](const AstNode &aggregate) { return &aggregate != &apart; };
	}
};

struct RoadCase {
	const char *name;
	std::function<std::string(const Query &)> road;
	std::string expected;
};

class LateRoadPlan : public ::testing::TestWithParam<RoadCase> {};

TEST_P(LateRoadPlan, Plans) {
	Query query;
	EXPECT_EQ(GetParam().road(query), GetParam().expected);
}

using K = plan::HolderKind;
using Joins = std::map<const AstNode *, std::optional<std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Parts, LateRoadPlan,
    ::testing::Values(
        // Nothing refused: each part reads the totals of its aggregates by the numbers the phase gave them, an
        // aggregate two parts read is one total, and the options read every sort key's.
        RoadCase {"each_part_reads_its_totals",
                  [](const Query &q) {
	                  plan::ScalarIsolation isolation =
	                      q.Isolation({q.Holder(q.item1, K::PROJECTION, {&q.count, &q.sum}),
	                                   q.Holder(q.filter, K::FILTER, {&q.sum}),
	                                   q.Holder(q.sort_key, K::SORT_KEY, {&q.max, &q.count})});
	                  return PrintLateRoad(PlanLateRoad(isolation, {&q.filter, &q.item1, &q.options}, {}, q.OverRows(),
	                                                    {}, {&q.filter}, Joins {{&q.filter, std::nullopt}}));
                  },
                  "total 0 sum\ntotal 1 count\ntotal 2 max\n[5,filter,] reads totals 0\n[5,item1,] reads totals 1 0\n"
                  "[16,,] reads totals 2 1\n"},
        // A part reading only an aggregate written apart reads no total.
        RoadCase {"a_part_of_aggregates_apart_reads_no_total",
                  [](const Query &q) {
	                  plan::ScalarIsolation isolation = q.Isolation({q.Holder(q.item1, K::PROJECTION, {&q.apart}),
	                                                                 q.Holder(q.item2, K::PROJECTION, {&q.count})});
	                  return PrintLateRoad(
	                      PlanLateRoad(isolation, {&q.item1, &q.item2}, {&q.count}, q.OverRows(), {}, {}, {}));
                  },
                  "total 0 count over rows of its own\n[5,item1,] reads no total\n[5,item2,] reads totals 0\n"},
        // The refused parts, in the order the phase writes them: a late item joining rows of its own, and a late
        // filter written into an optional variable's join. A filter in WHERE, or one in a join that holds no
        // scalar aggregate (written with the query's own conditions), refuses nothing.
        RoadCase {"refused_items_and_filters",
                  [](const Query &q) {
	                  plan::ScalarIsolation isolation = q.Isolation({q.Holder(q.item2, K::PROJECTION, {&q.sum}),
	                                                                 q.Holder(q.item1, K::PROJECTION, {&q.count}),
	                                                                 q.Holder(q.filter, K::FILTER, {&q.max})});
	                  Joins joins {{&q.filter, std::string("o")}, {&q.other_filter, std::string("o")}};
	                  return PrintLateRoad(PlanLateRoad(isolation, {&q.filter, &q.item1, &q.item2}, {}, q.OverRows(),
	                                                    {&q.item2, &q.item1}, {&q.filter, &q.other_filter}, joins));
                  },
                  "joins rows [5,item1,]\njoins rows [5,item2,]\nin a join [5,filter,]\ntotal 0 max\ntotal 1 count\n"
                  "total 2 sum\n[5,filter,] reads totals 0\n[5,item1,] reads totals 1\n[5,item2,] reads totals 2\n"},
        RoadCase {"no_late_part",
                  [](const Query &q) {
	                  return PrintLateRoad(PlanLateRoad(plan::ScalarIsolation(), {}, {}, q.OverRows(), {}, {}, {}));
                  },
                  "none\n"}),
    [](const ::testing::TestParamInfo<RoadCase> &info) { return std::string(info.param.name); });

TEST(LateRoadPlan, RefusedWhenAnyPartJoinsRows) {
	Query q;
	plan::ScalarIsolation isolation = q.Isolation({q.Holder(q.item1, K::PROJECTION, {&q.count})});
	EXPECT_FALSE(PlanLateRoad(isolation, {&q.item1}, {}, q.OverRows(), {}, {}, {}).Refused());
	EXPECT_TRUE(PlanLateRoad(isolation, {&q.item1}, {}, q.OverRows(), {&q.item1}, {}, {}).Refused());
	// A sort key joining rows beside the one holding the aggregate: the options stand for every sort key.
	plan::ScalarIsolation sorted = q.Isolation({q.Holder(q.sort_key, K::SORT_KEY, {&q.count})});
	q.options.children.push_back(std::make_unique<AstNode>());
	q.options.children.back()->code = NodeCode::CONSTANT;
	q.options.children.back()->name = "other_key";
	const AstNode *other_key = q.options.children.back().get();
	EXPECT_EQ(PrintLateRoad(PlanLateRoad(sorted, {&q.options}, {}, q.OverRows(), {other_key}, {}, {})),
	          "joins rows [5,other_key,]\ntotal 0 count\n[16,,,[5,other_key,]] reads totals 0\n");
	plan::ScalarIsolation filtered = q.Isolation({q.Holder(q.filter, K::FILTER, {&q.count})});
	EXPECT_TRUE(PlanLateRoad(filtered, {&q.filter}, {}, q.OverRows(), {}, {&q.filter}, Joins {{&q.filter, std::string("o")}})
	                .Refused());
}

} // namespace
