// row_aggregates: which aggregates of a query of rows are values of each row (a window over the rows sharing
// the keys, or the embedded query over variables of their own), which conditions stay on the groups, and what
// is refused.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "tree_rewrites.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddKeyedOrders(catalog, {"Customer[cid].friend"});
	}
};

const char PLACED[] = "[2,%3D,,[1,customer,o][0,c,Customer]]";
const char SOURCES[] = "[0,o,Order][0,c,Customer]";
const char PER_C[] = "[12,,,[0,c,Customer]]";

struct RowCase {
	const char *name;
	std::string text;
	std::string decided;
};

class RowAggregatesPass : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowAggregatesPass, Decides) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	CompileOptions options;
	std::string printed = plan::PrintRowAggregates(plan::DecideRowAggregates(*root, m.catalog.Snapshot(), options));
	EXPECT_EQ(printed.substr(0, GetParam().decided.size()), GetParam().decided);
	options.passes_off = {plan::ROW_AGGREGATES};
	EXPECT_EQ(plan::PrintRowAggregates(plan::DecideRowAggregates(*root, m.catalog.Snapshot(), options)), "none");
}

INSTANTIATE_TEST_SUITE_P(
    Queries, RowAggregatesPass,
    ::testing::Values(
        // Each order against its customer's total: the total over the rows of the customer.
        RowCase {"per_key_total_beside_the_rows_value",
                 query_trees::Root("[1,oid,o]", std::string(PLACED) + "[2,%3E,,[6,sum,,[1,amount,o]" + PER_C +
                                                    "][1,amount,o]]",
                                   SOURCES, "[0,c,Customer]"),
                 "window [6,sum,,[1,amount,o][12,,,[0,c,Customer]]]\n"},
        // The customers whose score is above the average score of all customers: c2 is read nowhere else.
        RowCase {"total_over_a_variable_of_its_own",
                 query_trees::Root("[1,cid,c]", "[2,%3E,,[1,score,c][6,avg,,[1,score,c2]]]", "[0,c,Customer][0,c2,Customer]"),
                 "own rows [6,avg,,[1,score,c2]]; over c2\n"},
        // Nothing but the customer is read: a condition on the customers' groups.
        RowCase {"condition_on_the_groups",
                 query_trees::Root("[1,cid,c]", std::string(PLACED) + "[2,%3E,,[6,count,,[0,o,Order]" + PER_C + "][5,,1]]",
                                   SOURCES, "[0,c,Customer]"),
                 "none"},
        // An aggregate selected: a query of groups.
        RowCase {"aggregate_among_the_items",
                 query_trees::Root("[1,oid,o][6,sum,,[1,amount,o]" + std::string(PER_C) + "]",
                                   std::string(PLACED) + "[2,%3E,,[6,sum,,[1,amount,o]" + PER_C + "][1,amount,o]]",
                                   SOURCES, "[0,c,Customer]"),
                 "none"},
        // The group of a value (an order's priority) holds that value and no other of the order: each order
        // is compared with its priority's count.
        RowCase {"per_value_key_beside_another_value_of_the_row",
                 query_trees::Root("[1,oid,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][12,,,[1,prio,o]]][5,,2]]",
                                   "[0,o,Order]", "[1,prio,o]"),
                 "window [6,count,,[0,o,Order][12,,,[1,prio,o]]]\n"},
        // The value itself selected: a condition on its groups.
        RowCase {"per_value_key_selected",
                 query_trees::Root("[1,prio,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][12,,,[1,prio,o]]][5,,2]]",
                                   "[0,o,Order]", "[1,prio,o]"),
                 "none"},
        // The order's one identity field is the order: its values are the group's.
        RowCase {"per_identity_field_beside_a_value_of_the_entity",
                 query_trees::Root("[1,prio,o]", "[2,%3E,,[6,sum,,[1,amount,o][12,,,[1,oid,o]]][5,,2]]",
                                   "[0,o,Order]", "[1,oid,o]"),
                 "none"},
        // A filter of the row's own values: the window's FILTER, over the rows of the group it keeps.
        RowCase {"filtered_aggregate_of_the_rows",
                 query_trees::Root("[1,oid,o]", std::string(PLACED) + "[2,%3E,,[6,sum,,[1,amount,o][11,,,[2,%3E,,[1,"
                                                    "amount,o][5,,3]]]" + PER_C + "][1,amount,o]]",
                                   SOURCES, "[0,c,Customer]"),
                 "window [6,sum,,[1,amount,o][11,,,[2,>,,[1,amount,o][5,,3]]][12,,,[0,c,Customer]]]\n"},
        // A filter reading a variable nothing else reads, of an aggregate of the row's own variable: joined to
        // the query's rows for the window it would drop those without it, and over rows of its own the
        // aggregate would be taken over the one row.
        RowCase {"filtered_through_a_variable_of_its_own",
                 query_trees::Root("[1,oid,o]", std::string(PLACED) + "[2,%3E,,[6,sum,,[1,amount,o][11,,,[2,%3E,,[1,"
                                                    "score,c2][5,,3]]]" + PER_C + "][1,amount,o]]",
                                   "[0,o,Order][0,c,Customer][0,c2,Customer]", "[0,c,Customer]"),
                 "refused: where(): sum(...).per(...) is compared with values of each row"},
        // A count of a member's targets per a value of its owner: each row totals its own targets first, as a
        // join of the member would repeat the row once per target and drop a row without one.
        RowCase {"count_of_a_member_s_targets_per_a_value",
                 query_trees::Root("[1,cid,c]", "[2,%3E,,[6,count,,[1,friend,c][12,,,[1,score,c]]][5,,1]]",
                                   "[0,c,Customer]", "[1,score,c]"),
                 "window of the rows' totals [6,count,,[1,friend,c][12,,,[1,score,c]]]\n"},
        // The member read beside it joins the query's rows already: the window is over those rows.
        RowCase {"count_of_a_member_s_targets_read_beside_it",
                 query_trees::Root("[1,cid,c][1,friend,c]", "[2,%3E,,[6,count,,[1,friend,c][12,,,[1,score,c]]][5,,1]]",
                                   "[0,c,Customer]", "[1,score,c]"),
                 "window [6,count,,[1,friend,c][12,,,[1,score,c]]]\n"},
        // A call of the key member between two variables of the row among the filters compares them, as the
        // comparison does: the window's FILTER, over the rows of each customer.
        RowCase {"filtered_by_a_call_of_a_key_member",
                 query_trees::Root("[1,cid,c][1,oid,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][11,,,[14,customer,o,[5,,c]]]" +
                                                             std::string(PER_C) + "][5,,1]]",
                                   SOURCES, "[0,c,Customer]"),
                 "window [6,count,,[0,o,Order][11,,,[14,customer,o,[5,,c]]][12,,,[0,c,Customer]]]\n"},
        RowCase {"filtered_by_the_comparison_of_a_key_member",
                 query_trees::Root("[1,cid,c][1,oid,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][11,,," + std::string(PLACED) +
                                                             "]" + PER_C + "][5,,1]]",
                                   SOURCES, "[0,c,Customer]"),
                 "window [6,count,,[0,o,Order][11,,,[2,=,,[1,customer,o][0,c,Customer]]][12,,,[0,c,Customer]]]\n"},
        // An average of the targets is no window over the rows' totals.
        RowCase {"average_of_a_member_s_targets_per_a_value",
                 query_trees::Root("[1,cid,c]", "[2,%3E,,[6,avg,,[1,score,[1,friend,c]][12,,,[1,score,c]]][5,,1]]",
                                   "[0,c,Customer]", "[1,score,c]"),
                 "refused: where(): avg(...).per(...) over a member's targets"}),
    [](const ::testing::TestParamInfo<RowCase> &info) { return std::string(info.param.name); });

// On, the total is a window and the condition one on the ranked rows; off, the condition is one on the groups.
TEST(RowAggregatesCompile, OnAndOff) {
	Model m;
	CompileOptions on;
	CompileOptions off;
	off.passes_off = {plan::ROW_AGGREGATES};
	std::string text = query_trees::Root(
	    "[1,oid,o]", std::string(PLACED) + "[2,%3E,,[6,sum,,[1,amount,o]" + PER_C + "][1,amount,o]]", SOURCES,
	    "[0,c,Customer]");
	// The statement printed on, and the refusal off, are PrinterGoldenStatements.a_total_per_key_as_a_window.
	AstNodePtr root = ReadTree(text);
	EXPECT_EQ(plan::PrintRowAggregates(plan::DecideRowAggregates(*root, m.catalog.Snapshot(), on)),
	          "window [6,sum,,[1,amount,o][12,,,[0,c,Customer]]]\n");
	EXPECT_EQ(plan::PrintRowAggregates(plan::DecideRowAggregates(*root, m.catalog.Snapshot(), off)), "none");
	EXPECT_EQ(plan::PrintConditionClauses(*root, m.catalog.Snapshot(), off),
	          "joins [2,=,,[1,customer,o][0,c,Customer]]\nhaving [2,>,,[6,sum,,[1,amount,o][12,,,[0,c,Customer]]][1,amount,o]]\n");
}

// A value of the variable an aggregate's own filters call the key member's target (c beside
// count(c).where(o.customer(c)).per(o)) is a value of the rows, as beside the comparison o.customer == c: the
// call joins nothing and reaches nothing, so the value groups the query and the count is taken per order.
TEST(RowAggregatesCompile, ACallAmongAnAggregatesFiltersReachesNothing) {
	Model m;
	// The count's name as the compile gives it, and its filter as the tree prints it, per form.
	struct Form {
		const char *filter;
		const char *printed;
		const char *name;
	};
	for (const Form &form : {Form {"[14,customer,o,[5,,c]]", "[14,customer,o,[5,,c]]",
	                               "count(c.cid) FILTER (WHERE COALESCE((o.customer_id = c.cid), false))"},
	                         Form {PLACED, "[2,=,,[1,customer,o][0,c,Customer]]",
	                               "count(c.cid) FILTER (WHERE (o.customer_id = c.cid))"}}) {
		AstNodePtr root = ReadTree(query_trees::Root(std::string("[1,oid,o][6,count,,[0,c,Customer][11,,,") + form.filter +
		                                                 "][12,,,[0,o,Order]]][1,cid,c]",
		                                             "", SOURCES, "[0,o,Order]"));
		std::string count = std::string("[6,count,,[0,c,Customer][11,,,") + form.printed + "][12,,,[0,o,Order]]]";
		// c.cid is a key of the groups beside o; the count, a value per o of its own sub-query, one more; the o it
		// is correlated on is a key already.
		EXPECT_EQ(plan::PrintGroupKeys(*root, m.catalog.Snapshot(), CompileOptions()),
		          std::string("key [0,o,Order]\nkey [1,cid,c]\nitem [1,oid,o] grouped already\nitem [7,") + form.name +
		              ",," + count + "]\nitem [1,cid,c] grouped already\ncorrelated [0,o,Order] grouped already\n")
		    << form.filter;
		EXPECT_EQ(plan::PrintAggregateWritings(*root, m.catalog.Snapshot(), CompileOptions()),
		          count + " in a condition a value per keys of its own, in an item a value per keys of its own\n")
		    << form.filter;
		EXPECT_EQ(plan::PrintApartAggregates(*root, m.catalog.Snapshot(), CompileOptions()),
		          count + " apart by other keys, correlated on [0,o,Order], its walks read on [0,o,Order]\n")
		    << form.filter;
	}
}

// A relationship of many targets between two variables of the row among a window's own filters, in the call
// form or the comparison form, is the test that the pair is stored: the comparison is written as the call, and
// the compile of the rewritten tree tests the pair and joins no bridge into the rows the window ranges over
// (each pair of customers once, those with no friend kept). The statement is the golden printer tests'.
struct PairTestCase {
	const char *name;
	std::string filter;
	std::string decided;  // the decision of row_aggregates
};

class RowAggregatesPairTests : public ::testing::TestWithParam<PairTestCase> {};

TEST_P(RowAggregatesPairTests, ABridgeAmongAWindowsFiltersIsATestOfThePair) {
	const PairTestCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(query_trees::Root(
	    "[1,cid,c][1,cid,d]", "[2,%3E%3D,,[6,count,,[0,d,Customer][11,,," + c.filter + "]" + PER_C + "][5,,1]]",
	    "[0,c,Customer][0,d,Customer]", "[0,c,Customer]"));
	EXPECT_EQ(plan::PrintRowAggregates(plan::DecideRowAggregates(*root, m.catalog.Snapshot(), CompileOptions())),
	          c.decided);
	// Printed from the query as written, the plans are those of the tree compiled: the window its rewrite
	// writes, partitioned by its key, and no member join (the comparison is written as the call).
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), "");
	EXPECT_EQ(plan::PrintWindowPartitions(*root, m.catalog.Snapshot(), CompileOptions()),
	          "window count_over partitioned by [0,c,Customer]\n");
	plan::RewriteTree(*root, m.catalog.Snapshot(), CompileOptions());
	const char window[] = "[2,>=,,[6,count_over,,[0,d,Customer][11,,,[14,friend,c,[5,,d]]][12,,,[0,c,Customer]]][5,,1]]";
	EXPECT_EQ(DumpTree(root->Child(1).Child(0)), window);
	EXPECT_EQ(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions()),
	          "grouped -\ntested [14,friend,c,[5,,d]]\neager none");
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), "");
	EXPECT_EQ(plan::PrintComparisonForms(*root, m.catalog.Snapshot(), CompileOptions()),
	          std::string("operator ") + window + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RowAggregatesPairTests,
    ::testing::Values(
        PairTestCase {"call", "[14,friend,c,[5,,d]]",
                      "window [6,count,,[0,d,Customer][11,,,[14,friend,c,[5,,d]]][12,,,[0,c,Customer]]]\n"},
        PairTestCase {"comparison", "[2,%3D,,[1,friend,c][0,d,Customer]]",
                      "window [6,count,,[0,d,Customer][11,,,[2,=,,[1,friend,c][0,d,Customer]]][12,,,[0,c,Customer]]]\n"
                      "pair test [2,=,,[1,friend,c][0,d,Customer]] written as its call\n"}),
    [](const ::testing::TestParamInfo<PairTestCase> &info) { return std::string(info.param.name); });

// Each query of the tree is a query of its own: a member of a set operation and a query embedded in another
// keep their rows as the root does, each decided on the tree as the queries around it left it (a window's
// query groups by nothing). The statements are the golden printer tests'.
struct NestedCase {
	const char *name;
	std::string text;
	std::string decided;  // per query, in the pass's order
};

class RowAggregatesPerQuery : public ::testing::TestWithParam<NestedCase> {};

TEST_P(RowAggregatesPerQuery, AreDecidedForEachQuery) {
	const NestedCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.text);
	EXPECT_EQ(plan::RecordRowAggregates(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	// No query of the rewritten tree groups its rows.
	std::function<size_t(const AstNode &)> grouped = [&](const AstNode &node) {
		const AstNode *grouping = node.Is(NodeCode::QUERY) ? node.FindChild(NodeCode::GROUPING) : nullptr;
		size_t count = grouping && !grouping->children.empty();
		for (auto &child : node.children) {
			count += grouped(*child);
		}
		return count;
	};
	EXPECT_EQ(grouped(*root), 0u) << DumpTree(*root);
	CompileOptions off;
	off.passes_off = {plan::ROW_AGGREGATES};
	AstNodePtr kept = ReadTree(c.text);
	EXPECT_EQ(plan::RecordRowAggregates(*kept, m.catalog.Snapshot(), off), "");
}

const std::string PRIO_ARM = query_trees::Root("[1,oid,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][12,,,[1,prio,o]]][5,,2]]",
                                               "[0,o,Order]", "[1,prio,o]");
const std::string ABOVE_AVERAGE =
    query_trees::Root("[1,oid,o2]", "[2,%3E,,[1,amount,o2][6,avg,,[1,amount,o2]]]", "[0,o2,Order]");
const std::string PRIO_CUSTOMERS = query_trees::Root(
    "[1,customer,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][12,,,[1,prio,o]]][5,,2]]", "[0,o,Order]", "[1,prio,o]");

INSTANTIATE_TEST_SUITE_P(
    Trees, RowAggregatesPerQuery,
    ::testing::Values(NestedCase {"members_of_a_set_operation", "[17,,UNION," + PRIO_ARM + ABOVE_AVERAGE + "]",
                                  "query [10,,,[1,oid,o]]\nwindow [6,count,,[0,o,Order][12,,,[1,prio,o]]]\n"
                                  "query [10,,,[1,oid,o2]]\nwindow [6,avg,,[1,amount,o2]]\n"},
                      NestedCase {"an_embedded_query",
                                  query_trees::Root("[1,score,c]", "[2,in,,[1,cid,c]" + PRIO_CUSTOMERS + "]",
                                                    "[0,c,Customer]"),
                                  "query [10,,,[1,score,c]]\nnone\nquery [10,,,[1,customer,o]]\n"
                                  "window [6,count,,[0,o,Order][12,,,[1,prio,o]]]\n"}),
    [](const ::testing::TestParamInfo<NestedCase> &info) { return std::string(info.param.name); });

// The record of the pass over a tree, one decision per query in the pass's order, each read from the tree as
// the queries around it left it: a query whose rewrite moves a variable of its own into an embedded query, then
// the queries inside (the embedded query it wrote, one it held); the three shapes of a decision. The rewritten
// items are the tree compiled; with the pass off there is no record and the tree is as written.
struct RecordCase {
	const char *name;
	std::string text;
	std::string record;  // RecordRowAggregates
	std::string items;   // the root's items once rewritten
};

// People, friends and the rows of walks over friends.
void RegisterWalks(Catalog &catalog) {
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterRelationship("Person", "friend", "Person", "JT:friend:src:tgt");
	catalog.RegisterConcept("Walk", "walk_rows", "path_id", "");
}

class RowAggregatesRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RowAggregatesRecord, IsDecidedOnTheTreeAsTheQueriesAroundLeftIt) {
	const RecordCase &c = GetParam();
	Model m;
	Catalog walks;
	RegisterWalks(walks);
	const CatalogSnapshot catalog = (c.text.find("Person") != std::string::npos ? walks : m.catalog).Snapshot();
	AstNodePtr recorded = ReadTree(c.text);
	EXPECT_EQ(plan::RecordRowAggregates(*recorded, catalog, CompileOptions()), c.record);
	EXPECT_EQ(DumpTree(recorded->Child(0)), c.items);
	// Taking the record changes nothing of the rewrite.
	AstNodePtr applied = ReadTree(c.text);
	plan::ApplyRowAggregates(*applied, catalog, CompileOptions());
	EXPECT_EQ(DumpTree(*applied), DumpTree(*recorded));
	CompileOptions off;
	off.passes_off = {plan::ROW_AGGREGATES};
	AstNodePtr kept = ReadTree(c.text);
	EXPECT_EQ(plan::RecordRowAggregates(*kept, catalog, off), "");
	EXPECT_EQ(DumpTree(*kept), DumpTree(*ReadTree(c.text)));
}

// The plan the rewrites hand to the compile is the plan of the tree they leave, whether the pass's last
// decisions bound it after its last rewrite (the walks' embedded query, decided on the tree as rewritten) or
// it is still to bind: it prints as a binding of that tree made anew. With the pass off, what the rewrites
// before it hand on (identity_keys' binding, where it changed nothing) is the plan of the tree they leave too.
TEST_P(RowAggregatesRecord, HandTheCompileThePlanOfTheTreeTheyLeave) {
	const RecordCase &c = GetParam();
	Model m;
	Catalog walks;
	RegisterWalks(walks);
	const CatalogSnapshot catalog = (c.text.find("Person") != std::string::npos ? walks : m.catalog).Snapshot();
	AstNodePtr root = ReadTree(c.text);
	std::optional<plan::TreePlan> handed = plan::RewriteTree(*root, catalog, CompileOptions());
	ASSERT_TRUE(handed.has_value());
	EXPECT_EQ(&handed->Root(), root.get());
	EXPECT_EQ(DumpTree(root->Child(0)), c.items);
	EXPECT_EQ(handed->Bound().Print(), plan::Bind(*root, catalog).Print());
	CompileOptions off;
	off.passes_off = {plan::ROW_AGGREGATES};
	AstNodePtr kept = ReadTree(c.text);
	if (std::optional<plan::TreePlan> before = plan::RewriteTree(*kept, catalog, off)) {
		EXPECT_EQ(&before->Root(), kept.get());
		EXPECT_EQ(before->Bound().Print(), plan::Bind(*kept, catalog).Print());
	}
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RowAggregatesRecord,
    ::testing::Values(
        RecordCase {"a_query_inside_one_its_rewrite_changed",
                    query_trees::Root("[1,cid,c]", "[2,%3E,,[1,score,c][6,avg,,[1,score,c2]]][2,in,,[1,cid,c]" +
                                                       PRIO_CUSTOMERS + "]",
                                      "[0,c,Customer][0,c2,Customer]"),
                    "query [10,,,[1,cid,c]]\nown rows [6,avg,,[1,score,c2]]; over c2\n"
                    "query [10,,,[6,avg,,[1,score,c2]]]\nnone\n"
                    "query [10,,,[1,customer,o]]\nwindow [6,count,,[0,o,Order][12,,,[1,prio,o]]]\n",
                    "[10,,,[1,cid,c]]"},
        RecordCase {"aggregates_over_walks_of_their_own",
                    query_trees::Root("[1,id,a][6,count,,[1,path_id,w_tbl][12,,,[0,a,Person]]]", "",
                                      "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]"
                                      "[0,a,Person][0,b,Person]"),
                    "query [10,,,[1,id,a][6,count,,[1,path_id,w_tbl][12,,,[0,a,Person]]]]\n"
                    "over walks: own rows [6,count,,[1,path_id,w_tbl][12,,,[0,a,Person]]]; over b w_tbl\n"
                    "query [10,,,[6,count,,[1,path_id,w_tbl]]]\nnone\n",
                    "[10,,,[1,id,a][7,count(path.path_id),,[9,,,[10,,,[6,count,,[1,path_id,w_tbl]]][11,,][12,,][13,,,"
                    "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]][0,b,Person]][15,,]]]]"},
        RecordCase {"items_that_join_the_grouping",
                    query_trees::Root("[1,cid,c][1,cid,d][6,count,,[0,d,Customer]" + std::string(PER_C) + "]",
                                      "[14,friend,c,[5,,d]]", "[0,c,Customer][0,d,Customer]"),
                    "query [10,,,[1,cid,c][1,cid,d][6,count,,[0,d,Customer][12,,,[0,c,Customer]]]]\n"
                    "grouped by its rows' [0,c,Customer] [1,cid,d]\n",
                    "[10,,,[1,cid,c][1,cid,d][7,count(d.cid),,[6,count,,[0,d,Customer][12,,,[0,c,Customer]]]]]"}),
    [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// A walk over friends from a to b: an aggregate without keys compared with a value of a, the walk's other end b
// read nowhere (or only by the aggregate), takes the walk and b as its own rows, each a totalling the walks
// from it; left in the query, b would correlate the walk through both ends. With b selected, the walk joins
// the ends in the query's rows.
struct WalkCase {
	const char *name;
	std::string aggregate;
	std::string items;
	std::string decided;
};

class RowAggregatesOverWalks : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RowAggregatesOverWalks, Decides) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Person.age", "Person.friend", "Walk"});
	std::string walk = "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]][0,a,Person][0,b,Person]";
	AstNodePtr root = ReadTree(query_trees::Root(GetParam().items, "[2,%3E,," + GetParam().aggregate + "[1,age,a]]",
	                                             walk));
	EXPECT_EQ(plan::PrintRowAggregates(plan::DecideRowAggregates(*root, catalog.Snapshot(), CompileOptions())),
	          GetParam().decided);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, RowAggregatesOverWalks,
    ::testing::Values(
        WalkCase {"count_of_the_walk_beside_its_start", "[6,count,,[1,path_id,w_tbl]]", "[1,id,a]",
                  "own rows [6,count,,[1,path_id,w_tbl]]; over b w_tbl\n"},
        WalkCase {"count_of_the_end_beside_the_start", "[6,count,,[0,b,Person]]", "[1,id,a]",
                  "own rows [6,count,,[0,b,Person]]; over b w_tbl\n"},
        WalkCase {"count_of_the_walk_beside_both_ends", "[6,count,,[1,path_id,w_tbl]]", "[1,id,a][1,id,b]",
                  "window [6,count,,[1,path_id,w_tbl]]\n"}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

} // namespace
