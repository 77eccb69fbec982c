// The printers of the aggregates written apart: an aggregate per keys over rows of its own, and the groups
// eager_aggregation computes, each node built by hand, to the text it prints. Which queries take these roads is
// checked by the rows of the query tests; here only what each printer writes of each form.
#include "apart_nodes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace sovra::compile;

namespace {

struct ApartCase {
	const char *name;
	std::function<std::string()> print;
	std::string expected;
};

class ApartNodes : public ::testing::TestWithParam<ApartCase> {};

TEST_P(ApartNodes, Prints) {
	EXPECT_EQ(GetParam().print(), GetParam().expected);
}

// The rows of an aggregate per the city of its people, correlated on the query's person.
PerKeySubquery PerCity(bool on_groups, std::vector<CorrelatedKey> keys) {
	PerKeySubquery out;
	out.aggregate = "count(\"q_per1\".\"id\")";
	out.from = "\"person\" AS \"q_per1\"";
	out.where = {"\"q_per1\".\"age\" > 30"};
	out.keys = std::move(keys);
	out.on_groups = on_groups;
	return out;
}

CorrelatedKey Key(const std::string &inner, const std::string &outer) {
	CorrelatedKey key;
	key.inner = inner;
	key.outer = outer;
	return key;
}

// Lines of orders grouped per order, the rows of one table.
EagerGroupRows Lines(std::vector<std::string> aggregates, std::vector<std::string> where = {},
                     std::vector<std::string> having = {}) {
	return EagerGroupRows {"line", "l", "order_id", std::move(aggregates), std::move(where), std::move(having)};
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ApartNodes,
    ::testing::Values(
        // Per row, a computed key is compared as it is.
        ApartCase {"per_key_on_each_row",
                   [] { return PrintPerKeySubquery(PerCity(false, {Key("\"q_per1\".\"city\"", "lower(\"p\".\"city\")")})); },
                   "(SELECT count(\"q_per1\".\"id\") FROM \"person\" AS \"q_per1\" WHERE \"q_per1\".\"age\" > 30 AND "
                   "\"q_per1\".\"city\" IS NOT DISTINCT FROM lower(\"p\".\"city\"))"},
        // On the groups, a computed key is the group's one value of it; a column of the groups is read as it is.
        ApartCase {"per_key_on_the_groups",
                   [] {
	                   return PrintPerKeySubquery(PerCity(true, {Key("\"q_per1\".\"city\"", "lower(\"p\".\"city\")"),
	                                                             Key("\"q_per1\".\"age\"", "\"p\".\"age\"")}));
                   },
                   "(SELECT count(\"q_per1\".\"id\") FROM \"person\" AS \"q_per1\" WHERE \"q_per1\".\"age\" > 30 AND "
                   "\"q_per1\".\"city\" IS NOT DISTINCT FROM any_value(lower(\"p\".\"city\")) AND \"q_per1\".\"age\" IS "
                   "NOT DISTINCT FROM \"p\".\"age\")"},
        // A key naming entities apart is matched on its concept tag as well; what writing a key joined comes
        // before its correlation, and the FROM's own conditions after every key; one tag alone is no condition.
        ApartCase {"per_key_tags_joined_and_from_conditions",
                   [] {
	                   CorrelatedKey owner = Key("\"o_per1\".\"id\"", "\"o\".\"id\"");
	                   owner.joined = {"\"o_per1\".\"id\" = \"q_per1\".\"owner\""};
	                   owner.inner_tag = "\"o_per1\".\"__tag\"";
	                   owner.outer_tag = "\"o\".\"__tag\"";
	                   CorrelatedKey city = Key("\"q_per1\".\"city\"", "\"p\".\"city\"");
	                   city.inner_tag = "\"q_per1\".\"__tag\"";
	                   PerKeySubquery node = PerCity(false, {owner, city});
	                   node.from_where = {"\"k_per1\".\"src\" = \"q_per1\".\"id\""};
	                   return PrintPerKeySubquery(node);
                   },
                   "(SELECT count(\"q_per1\".\"id\") FROM \"person\" AS \"q_per1\" WHERE \"q_per1\".\"age\" > 30 AND "
                   "\"o_per1\".\"id\" = \"q_per1\".\"owner\" AND \"o_per1\".\"id\" IS NOT DISTINCT FROM \"o\".\"id\" AND "
                   "\"o_per1\".\"__tag\" = \"o\".\"__tag\" AND \"q_per1\".\"city\" IS NOT DISTINCT FROM \"p\".\"city\" AND "
                   "\"k_per1\".\"src\" = \"q_per1\".\"id\")"},
        ApartCase {"per_key_without_conditions_of_its_own",
                   [] {
	                   PerKeySubquery node = PerCity(false, {Key("\"q_per1\".\"city\"", "\"p\".\"city\"")});
	                   node.where.clear();
	                   return PrintPerKeySubquery(node);
                   },
                   "(SELECT count(\"q_per1\".\"id\") FROM \"person\" AS \"q_per1\" WHERE \"q_per1\".\"city\" IS NOT "
                   "DISTINCT FROM \"p\".\"city\")"},
        ApartCase {"eager_groups_alone", [] { return PrintEagerGroupRows(Lines({"sum(\"l\".\"qty\")"})); },
                   "(SELECT \"l\".\"order_id\" AS \"order_id\", sum(\"l\".\"qty\") AS \"__sovra_eager_0\" FROM \"line\" AS "
                   "\"l\" GROUP BY \"l\".\"order_id\") AS \"l\""},
        // One column per text, the longest first, then in the order of the texts; the groups' own filters and
        // conditions on the aggregates alone.
        ApartCase {"eager_groups_columns_where_and_having",
                   [] {
	                   return PrintEagerGroupRows(Lines({"sum(\"l\".\"qty\")", "count(*)", "max(\"l\".\"price\")",
	                                                     "sum(\"l\".\"qty\")", "avg(\"l\".\"qty\")"},
	                                                    {"\"l\".\"qty\" > 0", "\"l\".\"kind\" = 'a'"},
	                                                    {"sum(\"l\".\"qty\") > 10"}));
                   },
                   "(SELECT \"l\".\"order_id\" AS \"order_id\", max(\"l\".\"price\") AS \"__sovra_eager_0\", "
                   "avg(\"l\".\"qty\") AS \"__sovra_eager_1\", sum(\"l\".\"qty\") AS \"__sovra_eager_2\", count(*) AS "
                   "\"__sovra_eager_3\" FROM \"line\" AS \"l\" WHERE \"l\".\"qty\" > 0 AND \"l\".\"kind\" = 'a' GROUP BY "
                   "\"l\".\"order_id\" HAVING sum(\"l\".\"qty\") > 10) AS \"l\""},
        ApartCase {"eager_column_of_a_text",
                   [] {
	                   return PrintEagerColumn(Lines({"sum(\"l\".\"qty\")", "count(*)", "max(\"l\".\"price\")"}),
	                                           "count(*)");
                   },
                   "any_value(\"l\".\"__sovra_eager_2\")"},
        ApartCase {"eager_column_of_a_text_the_groups_do_not_hold",
                   [] { return PrintEagerColumn(Lines({"count(*)"}), "sum(\"l\".\"qty\")"); }, ""}),
    [](const ::testing::TestParamInfo<ApartCase> &info) { return std::string(info.param.name); });

} // namespace
