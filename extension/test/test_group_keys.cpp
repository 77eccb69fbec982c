// The grouping keys of a grouped query: a plain projection whose variables are all grouped by themselves has
// one value per group and joins the keys, unless a key or a projection before it reads the same value. Which
// value each reads is decided from the variables as registered (a removed join's key is the column standing
// for it), whatever the projection is written as.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using Read = std::optional<plan::ValueRead>;
using Kind = plan::ValueRead::Kind;

Read Column(const std::string &source, const std::string &column) {
	return plan::ValueRead {Kind::COLUMN, source, column};
}

// A column of the rows standing in for a removed variable's key, before the query's aliases are taken: a
// graph call's (two calls of one text are two calls) or a bridge's.
const AstNodePtr FIRST_CALL = ReadTree("[5,,1]");
const AstNodePtr SECOND_CALL = ReadTree("[5,,1]");
const plan::Bridge KNOWS {"p", "knows", "q"};
const plan::Bridge KNOWS_OTHERS {"p", "knows", "r"};

Read StandIn(const plan::ReadRows &rows, const std::string &column) {
	return plan::ValueRead {Kind::COLUMN, rows, column};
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
        ReadsCase {"no_keys_read", {}, {Column("o", "id"), Column("o", "id")}, {0}},
        // Stand-in rows are one value with the same rows' column only: not another call's, another bridge's,
        // or a variable's whose alias spells the bridge's source.
        ReadsCase {"graph_call_rows",
                   {StandIn(plan::GraphCallRows {FIRST_CALL.get()}, "node")},
                   {StandIn(plan::GraphCallRows {FIRST_CALL.get()}, "node"),
                    StandIn(plan::GraphCallRows {SECOND_CALL.get()}, "node"), Column("node", "node")},
                   {1, 2}},
        ReadsCase {"bridge_rows",
                   {StandIn(KNOWS, "target_id")},
                   {StandIn(KNOWS, "target_id"), StandIn(KNOWS_OTHERS, "target_id"), Column("p", "target_id"),
                    StandIn(plan::GraphCallRows {FIRST_CALL.get()}, "target_id")},
                   {1, 2, 3}}),
    [](const ::testing::TestParamInfo<ReadsCase> &info) { return std::string(info.param.name); });

// The variables a query groups by themselves, decided from its keys, its variables and its top-level
// equalities, each as the value it reads. Customers c (key id), orders o (o.customer_id) with a second
// order variable p, d the customer the traversal o.customer binds, n the nation d.nation binds and k the
// friends of d.
struct GroupedCase {
	const char *name;
	std::vector<plan::GroupingQuery::Key> keys;
	std::vector<std::pair<plan::ValueRead, plan::ValueRead>> equalities;
	std::set<std::string> grouped;
};

class GroupedVariables : public ::testing::TestWithParam<GroupedCase> {};

AstNodePtr Tree(const std::string &text) {
	return ReadTree(text);
}

const AstNodePtr ORDERS_CUSTOMER = Tree("[1,customer,o]");
const AstNodePtr ORDERS_KEY = Tree("[1,id,o]");
const AstNodePtr CUSTOMERS_KEY = Tree("[1,id,c]");
const AstNodePtr SECOND_ORDERS_CUSTOMER = Tree("[1,customer,p]");
const AstNodePtr PERSONS_FRIENDS = Tree("[1,friends,o]");
const AstNodePtr CUSTOMERS_NATION = Tree("[1,nation,d]");
const AstNodePtr CUSTOMERS_FRIENDS = Tree("[1,friends,d]");
const AstNodePtr UPPER_NAME = Tree("[6,upper,,[1,name,c]]");
const AstNodePtr ORDER_VARIABLE = Tree("[0,o,Ord]");

plan::ValueRead At(const std::string &source, const std::string &column) {
	return plan::ValueRead {Kind::COLUMN, source, column};
}

plan::GroupingQuery::Key VariableKey(const std::string &alias, std::optional<plan::ValueRead> read) {
	return plan::GroupingQuery::Key {ORDER_VARIABLE.get(), alias, std::move(read)};
}

plan::GroupingQuery::Key MemberKey(const AstNodePtr &node, std::optional<plan::ValueRead> read) {
	return plan::GroupingQuery::Key {node.get(), "", std::move(read)};
}

TEST_P(GroupedVariables, AreOneEntityPerGroup) {
	plan::GroupingQuery query;
	query.keys = GetParam().keys;
	query.equalities = GetParam().equalities;
	query.variables = {{"c", At("c", "id"), nullptr, std::nullopt},
	                   {"o", At("o", "id"), nullptr, std::nullopt},
	                   {"p", At("p", "id"), nullptr, std::nullopt},
	                   {"d", At("d", "id"), ORDERS_CUSTOMER.get(), At("o", "customer_id")},
	                   {"f", std::nullopt, PERSONS_FRIENDS.get(), std::nullopt},
	                   {"n", At("n", "id"), CUSTOMERS_NATION.get(), At("d", "nation_id")},
	                   {"k", std::nullopt, CUSTOMERS_FRIENDS.get(), std::nullopt}};
	EXPECT_EQ(plan::DecideGroupedVariables(query), GetParam().grouped);
}

const std::pair<plan::ValueRead, plan::ValueRead> ORDER_OF_C {At("o", "customer_id"), At("c", "id")};

INSTANTIATE_TEST_SUITE_P(
    Keys, GroupedVariables,
    ::testing::Values(
        // per(o) or per(o.id): the order, and the customer and the nation it reaches by key columns.
        GroupedCase {"a_variable", {VariableKey("o", At("o", "id"))}, {}, {"o", "d", "n"}},
        GroupedCase {"a_variables_key", {MemberKey(ORDERS_KEY, At("o", "id"))}, {}, {"o", "d", "n"}},
        // per(c) with o.customer == c: the customer o.customer binds is c, whichever key names c, and its
        // nation is one too (its friends are many).
        GroupedCase {"a_variable_equal_to_a_traversal", {VariableKey("c", At("c", "id"))}, {ORDER_OF_C},
                     {"c", "d", "n"}},
        GroupedCase {"a_key_equal_to_a_traversal", {MemberKey(CUSTOMERS_KEY, At("c", "id"))}, {ORDER_OF_C},
                     {"c", "d", "n"}},
        // per(o.customer): the customer the traversal binds, and the one the equality makes equal to it.
        GroupedCase {"a_traversal", {MemberKey(ORDERS_CUSTOMER, At("o", "customer_id"))}, {ORDER_OF_C},
                     {"c", "d", "n"}},
        // per(p.customer) with p.customer == c and o.customer == c: d through c, either way round.
        GroupedCase {"one_equality_through_another",
                     {MemberKey(SECOND_ORDERS_CUSTOMER, At("p", "customer_id"))},
                     {{At("c", "id"), At("o", "customer_id")}, {At("p", "customer_id"), At("c", "id")}},
                     {"c", "d", "n"}},
        // per(o) with o.customer == c: c is the one customer of the order's key column; the other orders of
        // that customer (p.customer == c) are many.
        GroupedCase {"a_variable_its_key_column_equals", {VariableKey("o", At("o", "id"))}, {ORDER_OF_C},
                     {"o", "c", "d", "n"}},
        GroupedCase {"a_variable_its_key_column_equals_beside_others", {VariableKey("o", At("o", "id"))},
                     {ORDER_OF_C, {At("p", "customer_id"), At("c", "id")}}, {"o", "c", "d", "n"}},
        // An equality that joins nothing equal to a key groups nothing.
        GroupedCase {"an_unrelated_equality", {VariableKey("p", At("p", "id"))}, {ORDER_OF_C}, {"p"}},
        // A traversal to many entities reads no one value: only the variable it binds is grouped.
        GroupedCase {"a_multi_valued_traversal", {MemberKey(PERSONS_FRIENDS, std::nullopt)}, {}, {"f"}},
        // A variable read as its identity text, or an expression: no column another key can equal.
        GroupedCase {"a_variable_read_as_its_identity",
                     {VariableKey("c", plan::ValueRead {Kind::IDENTITY, "c", ""})},
                     {ORDER_OF_C},
                     {"c"}},
        GroupedCase {"an_expression", {MemberKey(UPPER_NAME, std::nullopt)}, {ORDER_OF_C}, {}},
        GroupedCase {"no_keys", {}, {ORDER_OF_C}, {}}),
    [](const ::testing::TestParamInfo<GroupedCase> &info) { return std::string(info.param.name); });

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Customer", "Ord", "Line", "Customer.name", "Ord.prio", "Line.qty",
		                               "Ord.customer", "Line.order"});
	}
};

struct GroupCase {
	const char *name;
	std::string projections;
	std::string sources;
	std::string grouping;
	std::string printed;  // the plan's keys (plan::PrintGroupKeys)
	std::string filters = "";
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
	AstNodePtr root = ReadTree(query_trees::Root(c.projections, c.filters, c.sources, c.grouping));
	EXPECT_EQ(plan::PrintGroupKeys(*root, m.catalog.Snapshot(), options), c.printed);
}

const char COUNT_LINES[] = "[7,n,,[6,count,,[0,l,Line]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, GroupingKeys,
    ::testing::Values(
        // Grouped by the order: the order and its key are that key, its priority one more key.
        GroupCase {"by_the_variable", std::string("[0,o,Ord][1,id,o][7,p,,[1,prio,o]][1,prio,o]") + COUNT_LINES,
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[0,o,Ord]", "key [0,o,Ord]\nitem [0,o,Ord] grouped already\nitem [1,id,o] grouped already\nitem [7,p,,[1,prio,o]]\n"
                   "item [1,prio,o] grouped already\n"},
        // Grouped by the order a line reaches: the order's join removed, its key is the line's key column,
        // whichever way the order is projected.
        GroupCase {"by_a_traversal", "[0,o,Ord][7,k,,[1,id,o]][7,q,,[6,sum,,[1,qty,l]]]",
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[1,order,l]",
                   "key [1,order,l]\nitem [0,o,Ord] grouped already\nitem [7,k,,[1,id,o]] grouped already\n"},
        // The customer's join removed: its key is the order's key column, grouped once, whichever way the
        // customer is projected.
        GroupCase {"by_a_removed_variable", std::string("[0,c,Customer][7,k,,[1,id,c]]") + "[7,n,,[6,count,,[0,o,Ord]]]",
                   "[0,o,Ord][0,c,Customer,[1,customer,o]]", "[0,c,Customer]",
                   "key [0,c,Customer]\nitem [0,c,Customer] grouped already\nitem [7,k,,[1,id,c]] grouped already\n"},
        // Grouped by the order's key: the order is grouped, its priority one more key.
        GroupCase {"by_the_variables_key", std::string("[1,prio,o]") + COUNT_LINES, "[0,l,Line][0,o,Ord,[1,order,l]]",
                   "[1,id,o]", "key [1,id,o]\nitem [1,prio,o]\n"},
        // Grouped by the customer's key, the customer read for its name: the name is one more key.
        GroupCase {"by_a_joined_variables_key", "[1,name,c][7,n,,[6,count,,[0,o,Ord]]]",
                   "[0,o,Ord][0,c,Customer,[1,customer,o]]", "[1,id,c]", "key [1,id,c]\nitem [1,name,c]\n"},
        // Grouped by the order: the customer it reaches by its key column is one per group, its name a key.
        GroupCase {"a_traversal_from_the_grouped_variable", std::string("[0,o,Ord][1,name,c]") + COUNT_LINES,
                   "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer,[1,customer,o]]", "[0,o,Ord]",
                   "key [0,o,Ord]\nitem [0,o,Ord] grouped already\nitem [1,name,c]\n"},
        // Grouped by the customer an equality makes the order's (its join removed, read as the order's key
        // column): the customer o.customer reaches is it, its name one more key.
        GroupCase {"a_variable_an_equality_makes_a_traversals", "[1,name,d][7,n,,[6,count,,[0,o,Ord]]]",
                   "[0,o,Ord][0,c,Customer][0,d,Customer,[1,customer,o]]", "[0,c,Customer]",
                   "key [0,c,Customer]\nitem [1,name,d]\n",
                   "[2,%3D%3D,,[1,customer,o][0,c,Customer]]"},
        // A value variable an equality binds reads that value: after the member it equals, grouped once;
        // bound to a constant, one value for the query, no key.
        GroupCase {"a_value_variable_after_the_member_it_equals",
                   std::string("[0,o,Ord][1,prio,o][0,x,Primitive]") + COUNT_LINES, "[0,l,Line][0,o,Ord,[1,order,l]]",
                   "[0,o,Ord]",
                   "key [0,o,Ord]\nitem [0,o,Ord] grouped already\nitem [1,prio,o]\n", "[2,%3D%3D,,[0,x,Primitive][1,prio,o]]"},
        GroupCase {"a_value_variable_of_a_constant", std::string("[0,o,Ord][0,x,Primitive]") + COUNT_LINES,
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[0,o,Ord]", "key [0,o,Ord]\nitem [0,o,Ord] grouped already\n",
                   "[2,%3D%3D,,[0,x,Primitive][5,,3]]"},
        // An expression over the grouped variable is a key of its own.
        GroupCase {"an_expression", std::string("[0,o,Ord][7,p,,[6,upper,,[1,prio,o]]]") + COUNT_LINES,
                   "[0,l,Line][0,o,Ord,[1,order,l]]", "[0,o,Ord]",
                   "key [0,o,Ord]\nitem [0,o,Ord] grouped already\nitem [7,p,,[6,upper,,[1,prio,o]]]\n"}),
    [](const ::testing::TestParamInfo<GroupCase> &info) { return std::string(info.param.name); });

// What each projection item reads of the query's own variables, decided before its sources are registered: an
// item holding no aggregate whose reads are all grouped variables is a key of the groups. An embedded query
// reads them as an enclosing query's (its own compile's reads); an aggregate reads its argument and filters.
struct ItemReadsCase {
	const char *name;
	std::string projections;
	std::string sources;
	std::string grouping;
	std::string reads;  // the decision's "item ... reads ..." lines
	std::string keys;   // the plan's keys (plan::PrintGroupKeys)
};

class ItemReads : public ::testing::TestWithParam<ItemReadsCase> {};

TEST_P(ItemReads, AreDecidedBeforeTheSources) {
	Model m;
	const ItemReadsCase &c = GetParam();
	CompileOptions options;
	options.passes_off = {plan::EAGER_AGGREGATION};
	std::string tree = query_trees::Root(c.projections, "", c.sources, c.grouping);
	AstNodePtr root = ReadTree(tree);
	std::string printed = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options);
	std::string reads;
	for (size_t at = 0; at < printed.size();) {
		size_t end = std::min(printed.find('\n', at), printed.size() - 1);
		std::string line = printed.substr(at, end - at + 1);
		if (line.rfind("item ", 0) == 0 && line.find(" reads ") != std::string::npos) {
			reads += line;
		}
		at = end + 1;
	}
	EXPECT_EQ(reads, c.reads) << printed;
	EXPECT_EQ(plan::PrintGroupKeys(*root, m.catalog.Snapshot(), options), c.keys);
}

// The lines of the order o, counted in an embedded query correlated on o.
const char LINES_OF_O[] = "[7,k,,[9,,,[10,,,[6,count,,[0,m,Line]]][11,,,[2,%3D%3D,,[1,order,m][0,o,Ord]]][12,,,]"
                          "[13,,,[0,m,Line]][15,,,]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ItemReads,
    ::testing::Values(
        // Grouped by the order: its priority, an expression over it and the customer it reaches are keys of the
        // groups; the count reads the lines.
        ItemReadsCase {"of_grouped_variables",
                       std::string("[1,prio,o][7,p,,[6,upper,,[1,prio,o]]][1,name,c]") + COUNT_LINES,
                       "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer,[1,customer,o]]", "[0,o,Ord]",
                       "item [1,prio,o] reads o\nitem [7,p,,[6,upper,,[1,prio,o]]] reads o\nitem [1,name,c] reads c\n"
                       "item [7,n,,[6,count,,[0,l,Line]]] reads l\n",
                       "key [0,o,Ord]\nitem [1,prio,o]\nitem [7,p,,[6,upper,,[1,prio,o]]]\nitem [1,name,c]\n"},
        // An embedded query reading the grouped order reads nothing of this query: it is no key.
        ItemReadsCase {"in_an_embedded_query", std::string("[1,prio,o]") + LINES_OF_O + COUNT_LINES,
                       "[0,l,Line][0,o,Ord,[1,order,l]]", "[0,o,Ord]",
                       "item [1,prio,o] reads o\nitem [7,n,,[6,count,,[0,l,Line]]] reads l\n",
                       "key [0,o,Ord]\nitem [1,prio,o]\n"}),
    [](const ::testing::TestParamInfo<ItemReadsCase> &info) { return std::string(info.param.name); });

} // namespace
