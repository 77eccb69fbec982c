// The grouping keys of a grouped query: a plain projection whose variables are all grouped by themselves has
// one value per group and joins the keys, unless a key or a projection before it reads the same value. Which
// value each reads is decided from the variables as registered (a removed join's key is the column standing
// for it), whatever the projection is written as.
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using Read = std::optional<plan::ValueRead>;
using Kind = plan::ValueRead::Kind;

Read Column(const std::string &source, const std::string &column) {
	return plan::ValueRead {Kind::COLUMN, source, column};
}

struct ReadsCase {
	const char *name;
	std::vector<Read> keys;
	std::vector<Read> items;
	std::vector<size_t> joining;
};

class DependentKeys : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(DependentKeys, JoinTheKeysOnce) {
	EXPECT_EQ(plan::DependentGroupKeys(GetParam().keys, GetParam().items), GetParam().joining);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, DependentKeys,
    ::testing::Values(
        // o grouped by its key: o and o.id read it; o.prio is a key of its own, once.
        ReadsCase {"key_and_a_property", {Column("o", "id")},
                   {Column("o", "id"), Column("o", "prio"), Column("o", "id"), Column("o", "prio")}, {1}},
        // The key column standing for a removed variable's key is that variable's key.
        ReadsCase {"removed_join", {Column("o", "customer_id")}, {Column("o", "customer_id"), Column("c", "name")}, {1}},
        // The same column of another source, or another kind of read of the same variable, is another value.
        ReadsCase {"another_source", {Column("o", "id")}, {Column("p", "id")}, {0}},
        ReadsCase {"identity_text_and_key_column",
                   {plan::ValueRead {Kind::IDENTITY, "o", ""}},
                   {Column("o", "id"), plan::ValueRead {Kind::IDENTITY, "o", ""}},
                   {0}},
        ReadsCase {"present_key_and_key_column",
                   {plan::ValueRead {Kind::PRESENT_KEY, "o", "id"}},
                   {Column("o", "id"), plan::ValueRead {Kind::PRESENT_KEY, "o", "id"}},
                   {0}},
        // An expression is a key of its own, each time; a key that is one makes no item one with it.
        ReadsCase {"expressions", {std::nullopt}, {std::nullopt, std::nullopt, Column("o", "id")}, {0, 1, 2}},
        ReadsCase {"no_keys_read", {}, {Column("o", "id"), Column("o", "id")}, {0}}),
    [](const ::testing::TestParamInfo<ReadsCase> &info) { return std::string(info.param.name); });

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Customer", "customer", "id", "");
		catalog.RegisterConcept("Ord", "ord", "id", "");
		catalog.RegisterConcept("Line", "line", "no", "");
		catalog.RegisterProperty("Customer", "name", "name");
		catalog.RegisterProperty("Ord", "prio", "prio");
		catalog.RegisterProperty("Line", "qty", "qty");
		catalog.RegisterRelationship("Ord", "customer", "Customer", "FK:customer_id");
		catalog.RegisterRelationship("Line", "order", "Ord", "FK:order_id");
	}
};

struct GroupCase {
	const char *name;
	std::string projections;
	std::string sources;
	std::string grouping;
	std::string group_by;  // the statement's GROUP BY clause
};

class GroupingKeys : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupingKeys, AreTheValuesRead) {
	Model m;
	const GroupCase &c = GetParam();
	CompileOptions options;
	options.passes_off = {plan::EAGER_AGGREGATION};  // the groups as the query states them
	options.verify_concept_reference = [](const std::string &, const std::string &,
	                                      const std::vector<CompileOptions::KeyedTable> &, bool) {
		return true;  // every order's customer is stored
	};
	CompileResult result =
	    CompileQuery(query_trees::Root(c.projections, "", c.sources, c.grouping), m.catalog.Snapshot(), options);
	size_t at = result.sql.find(" GROUP BY ");
	ASSERT_NE(at, std::string::npos) << result.sql;
	EXPECT_EQ(result.sql.substr(at + 1), c.group_by) << result.sql;
}

const char COUNT_LINES[] = "[7,n,,[6,count,,[0,l,Line]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, GroupingKeys,
    ::testing::Values(
        // Grouped by the order: the order and its key are that key, its priority one more key.
        GroupCase {"by_the_variable", std::string("[0,o,Ord][1,id,o][7,p,,[1,prio,o]][1,prio,o]") + COUNT_LINES,
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[0,o,Ord]", "GROUP BY \"o\".\"id\", \"o\".\"prio\""},
        // Grouped by the order a line reaches: the order's join removed, its key is the line's key column,
        // whichever way the order is projected.
        GroupCase {"by_a_traversal", "[0,o,Ord][7,k,,[1,id,o]][7,q,,[6,sum,,[1,qty,l]]]",
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[1,order,l]", "GROUP BY \"l\".\"order_id\""},
        // The customer's join removed: its key is the order's key column, grouped once, whichever way the
        // customer is projected.
        GroupCase {"by_a_removed_variable", std::string("[0,c,Customer][7,k,,[1,id,c]]") + "[7,n,,[6,count,,[0,o,Ord]]]",
                   "[0,o,Ord][0,c,Customer,[1,customer,o]]", "[0,c,Customer]", "GROUP BY \"o\".\"customer_id\""},
        // Grouped by the order's key: the order is grouped, its priority one more key.
        GroupCase {"by_the_variables_key", std::string("[1,prio,o]") + COUNT_LINES, "[0,l,Line][0,o,Ord,[1,order,l]]",
                   "[1,id,o]", "GROUP BY \"o\".\"id\", \"o\".\"prio\""},
        // Grouped by the customer's key, the customer read for its name: the name is one more key.
        GroupCase {"by_a_joined_variables_key", "[1,name,c][7,n,,[6,count,,[0,o,Ord]]]",
                   "[0,o,Ord][0,c,Customer,[1,customer,o]]", "[1,id,c]", "GROUP BY \"c\".\"id\", \"c\".\"name\""},
        // An expression over the grouped variable is a key of its own.
        GroupCase {"an_expression", std::string("[0,o,Ord][7,p,,[6,upper,,[1,prio,o]]]") + COUNT_LINES,
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[0,o,Ord]",
                   "GROUP BY \"o\".\"id\", \"upper\"(\"o\".\"prio\")"}),
    [](const ::testing::TestParamInfo<GroupCase> &info) { return std::string(info.param.name); });

} // namespace
