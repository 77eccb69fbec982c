// eager_aggregation: what the pass decides from a query's parts as the tree and the bound plan state them
// (what each condition, grouping key and projection reads; which conditions are join equalities), and that
// the generator prints the decision for a real compile, with the pass on and off.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace sovra;

namespace {

plan::WrittenPart Reads(std::set<std::string> reads) {
	plan::WrittenPart part;
	part.reads = std::move(reads);
	return part;
}

plan::WrittenPart Equality(const std::string &a, const std::string &x, const std::string &b, const std::string &y) {
	plan::WrittenPart part = Reads({a, b});
	part.equality = std::make_pair(plan::ColumnRead {a, x}, plan::ColumnRead {b, y});
	return part;
}

plan::WrittenPart Column(const std::string &alias, const std::string &column) {
	plan::WrittenPart part = Reads({alias});
	part.column = plan::ColumnRead {alias, column};
	return part;
}

// Orders o (key id) with their lines l (l.order_id) and customers c (o.customer_id), grouped by the order:
// sum(l.qty) per order.
plan::EagerQuery LinesPerOrder() {
	plan::EagerQuery query;
	query.sources = {{"c", "id", true}, {"o", "id", true}, {"l", "no", true}};
	query.aggregates = {{"l"}};
	query.where = {Equality("o", "customer_id", "c", "id"), Equality("l", "order_id", "o", "id")};
	query.group_by = {Column("o", "id"), Column("c", "name")};
	query.projections = {Reads({"o", "c"})};
	return query;
}

struct EagerCase {
	const char *name;
	std::function<void(plan::EagerQuery &)> change;
	std::string decided;
};

class EagerAggregationPass : public ::testing::TestWithParam<EagerCase> {};

TEST_P(EagerAggregationPass, Decides) {
	plan::EagerQuery query = LinesPerOrder();
	GetParam().change(query);
	CompileOptions options;
	EXPECT_EQ(plan::PrintEagerAggregation(plan::DecideEagerAggregation(query, options)), GetParam().decided);
	options.passes_off = {plan::EAGER_AGGREGATION};
	EXPECT_EQ(plan::PrintEagerAggregation(plan::DecideEagerAggregation(query, options)), "none");
}

const char LINES_PER_ORDER[] = "groups l per l.order_id = o; where -; having -";

INSTANTIATE_TEST_SUITE_P(
    Queries, EagerAggregationPass,
    ::testing::Values(
        EagerCase {"lines_per_order", [](plan::EagerQuery &) {}, LINES_PER_ORDER},
        // The equality written either way round; count(*) reads no variable and counts the lines too.
        EagerCase {"equality_the_other_way_round",
                   [](plan::EagerQuery &q) {
	                   q.where[1] = Equality("o", "id", "l", "order_id");
	                   q.aggregates.push_back({});
                   },
                   LINES_PER_ORDER},
        // The lines' own filter goes into their groups; a condition on the aggregates alone picks groups
        // first, one that also reads the order stays on the joined groups.
        EagerCase {"own_filter_and_conditions_on_the_groups",
                   [](plan::EagerQuery &q) {
	                   q.where.push_back(Reads({"l"}));
	                   q.having = {Reads({"o"}), Reads({})};
                   },
                   "groups l per l.order_id = o; where 2; having 1"},
        // Not of the shape: an aggregate reads two variables, or none reads the lines.
        EagerCase {"aggregate_over_two_variables", [](plan::EagerQuery &q) { q.aggregates = {{"l", "o"}}; }, "none"},
        EagerCase {"aggregate_over_no_variable", [](plan::EagerQuery &q) { q.aggregates = {{}}; }, "none"},
        // A filter on the entities narrows what the groups must cover.
        EagerCase {"filter_on_the_orders", [](plan::EagerQuery &q) { q.where.push_back(Reads({"o"})); }, "none"},
        EagerCase {"condition_over_order_and_lines", [](plan::EagerQuery &q) { q.where.push_back(Reads({"l", "o"})); },
                   "none"},
        // The lines joined by two columns, or to a column that is not the order's key.
        EagerCase {"lines_joined_twice",
                   [](plan::EagerQuery &q) { q.where.push_back(Equality("l", "ord", "c", "id")); }, "none"},
        EagerCase {"joined_to_a_non_key", [](plan::EagerQuery &q) { q.where[1] = Equality("l", "order_id", "o", "ref"); },
                   "none"},
        // Not grouped by the order's key, or grouped by a column of the lines.
        EagerCase {"grouped_by_another_column", [](plan::EagerQuery &q) { q.group_by = {Column("o", "prio")}; }, "none"},
        EagerCase {"grouped_by_a_line_column", [](plan::EagerQuery &q) { q.group_by.push_back(Column("l", "qty")); },
                   "none"},
        // A customer reached from the order by no key: one order has many of its rows.
        EagerCase {"customer_reached_by_no_key", [](plan::EagerQuery &q) { q.where[0] = Reads({"o", "c"}); }, "none"},
        EagerCase {"customer_by_a_non_key", [](plan::EagerQuery &q) { q.where[0] = Equality("o", "customer_id", "c", "ref"); },
                   "none"},
        // The lines read outside the aggregates: in a projection, a sort key or a condition on the groups.
        EagerCase {"projection_reads_the_lines", [](plan::EagerQuery &q) { q.projections.push_back(Reads({"l"})); },
                   "none"},
        EagerCase {"sort_key_reads_the_lines", [](plan::EagerQuery &q) { q.sort_keys = Reads({"l"}); }, "none"},
        EagerCase {"having_reads_the_lines", [](plan::EagerQuery &q) { q.having = {Reads({"l"})}; }, "none"},
        // A condition the pass cannot read, or one reading an enclosing query's variable.
        EagerCase {"unknown_condition",
                   [](plan::EagerQuery &q) {
	                   q.where.push_back({});
	                   q.unknown_where.insert(2);
                   },
                   "none"},
        EagerCase {"correlated_condition",
                   [](plan::EagerQuery &q) {
	                   q.where.push_back(Reads({"l"}));
	                   q.where.back().correlated = true;
                   },
                   "none"},
        // A variable that is not a plain table read, and the query-wide refusals.
        EagerCase {"optional_customer", [](plan::EagerQuery &q) { q.sources[0].plain = false; }, "none"},
        EagerCase {"inside_another_query", [](plan::EagerQuery &q) { q.enclosed = true; }, "none"},
        EagerCase {"window_filter", [](plan::EagerQuery &q) { q.ranked = true; }, "none"},
        EagerCase {"scalar_total", [](plan::EagerQuery &q) { q.scalar_totals = true; }, "none"},
        EagerCase {"a_bridge_item", [](plan::EagerQuery &q) { q.other_items = true; }, "none"},
        EagerCase {"ungrouped", [](plan::EagerQuery &q) { q.group_by.clear(); }, "none"}),
    [](const ::testing::TestParamInfo<EagerCase> &info) { return std::string(info.param.name); });

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Customer", "Ord", "Line", "Customer.name", "Ord.prio", "Line.qty",
		                               "Ord.customer", "Line.order"});
		catalog.RegisterProperty("Ord", "ref", "ref");
		catalog.RegisterProperty("Ord", "cust", "cust");
		catalog.RegisterProperty("Line", "ord_ref", "ord_ref");
	}
};

std::string Query(const std::string &filters) {
	return "[9,,,[10,,,[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]][11,,," + filters +
	       "][12,,,[1,name,c][1,id,o]][13,,,[0,c,Customer][0,o,Ord][0,l,Line]][15,,,]]";
}

// The decision taken on the tree and its bound plan before any source is registered: the plan (before), the
// groups decided with the aggregates they compute and the filters and conditions they hold (after), and nothing
// with the pass off. The compile prints the same decision: its groups' column exactly where one is decided.
struct GroupsCase {
	const char *name;
	std::string sources, filters;
	std::string plan;     // the bound plan
	std::string decided;  // plan::PrintEagerGroups
	std::vector<std::string> written = {};  // in the compiled SQL
};

class EagerGroupsOfThePlan : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(EagerGroupsOfThePlan, Print) {
	Model m;
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	const GroupsCase &c = GetParam();
	std::string text = "[9,,,[10,,,[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]][11,,," + c.filters +
	                   "][12,,,[1,name,c][1,id,o]][13,,," + c.sources + "][15,,,]]";
	AstNodePtr root = ReadTree(text);
	EXPECT_EQ(plan::Bind(*root, snapshot).Print(), c.plan);
	CompileOptions options;
	EXPECT_EQ(plan::PrintEagerGroups(plan::DecideEagerGroups(*root, snapshot, options)), c.decided);
	std::string sql = CompileQuery(text, snapshot, options).sql;
	EXPECT_EQ(sql.find("__sovra_eager_0") != std::string::npos, c.decided != "none") << sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	options.passes_off = {plan::EAGER_AGGREGATION};
	EXPECT_EQ(plan::PrintEagerGroups(plan::DecideEagerGroups(*root, snapshot, options)), "none");
	EXPECT_EQ(CompileQuery(text, snapshot, options).sql.find("__sovra_eager"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EagerGroupsOfThePlan,
    ::testing::Values(
        GroupsCase {"joined_by_filters_own_filter_and_a_condition_on_the_groups",
                    "[0,c,Customer][0,o,Ord][0,l,Line]",
                    "[14,order,l,[5,,o]][14,customer,o,[5,,c]][2,%3E,,[1,qty,l][5,,1]]"
                    "[2,%3E,,[6,sum,,[1,qty,l]][5,,10]][2,%3C,,[6,sum,,[1,qty,l]][1,prio,o]]",
                    "scope 0 query\n"
                    "  var c concept Customer [customer] reads name\n"
                    "  var o concept Ord [ord] reads customer_id,prio\n"
                    "  var l concept Line [line] reads order_id,qty\n"
                    "  join inner fk call order: l.order_id = o.id\n"
                    "  join inner fk call customer: o.customer_id = c.id\n"
                    "  aggregate sum\n  aggregate sum\n  aggregate sum\n",
                    // the lines' own filter and the condition on their sum alone go into the groups; the
                    // condition comparing the sum with the order's priority stays on the joined groups
                    "groups l per l.order_id = o; where 2; having 0\n"
                    "aggregate [6,sum,,[1,qty,l]]\naggregate [6,sum,,[1,qty,l]]\naggregate [6,sum,,[1,qty,l]]\n"
                    "where [2,>,,[1,qty,l][5,,1]]\n"
                    "having [2,>,,[6,sum,,[1,qty,l]][5,,10]]\n"
                    // that condition's sum is written there as itself; the others read the groups' column
                    "read inside [6,sum,,[1,qty,l]]\n",
                    {"GROUP BY \"l\".\"order_id\" HAVING sum(\"l\".\"qty\") > 10) AS \"l\"",
                     "HAVING any_value(\"l\".\"__sovra_eager_0\") < \"o\".\"prio\""}},
        GroupsCase {"joined_by_paths", "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer,[1,customer,o]]", "",
                    "scope 0 query\n"
                    "  var l concept Line [line] reads order_id,qty\n"
                    "  var o concept Ord [ord] reads customer_id\n"
                    "  var c concept Customer [customer] reads name\n"
                    "  join inner fk path order: l.order_id = o.id\n"
                    "  join inner fk path customer: o.customer_id = c.id\n"
                    "  aggregate sum\n",
                    "groups l per l.order_id = o; where -; having -\naggregate [6,sum,,[1,qty,l]]\n"},
        GroupsCase {"filter_on_the_orders", "[0,c,Customer][0,o,Ord][0,l,Line]",
                    "[14,order,l,[5,,o]][14,customer,o,[5,,c]][2,%3E,,[1,prio,o][5,,1]]",
                    "scope 0 query\n"
                    "  var c concept Customer [customer] reads name\n"
                    "  var o concept Ord [ord] reads customer_id,prio\n"
                    "  var l concept Line [line] reads order_id,qty\n"
                    "  join inner fk call order: l.order_id = o.id\n"
                    "  join inner fk call customer: o.customer_id = c.id\n"
                    "  aggregate sum\n",
                    "none"},
        GroupsCase {"optional_customer", "[0,c,Customer,[5,optional,true]][0,o,Ord][0,l,Line]",
                    "[14,order,l,[5,,o]][14,customer,o,[5,,c]]",
                    "scope 0 query\n"
                    "  var c concept Customer [customer] optional reads name\n"
                    "  var o concept Ord [ord] reads customer_id\n"
                    "  var l concept Line [line] reads order_id,qty\n"
                    "  join inner fk call order: l.order_id = o.id\n"
                    "  join left fk call customer: o.customer_id = c.id\n"
                    "  aggregate sum\n",
                    "none"}),
    [](const ::testing::TestParamInfo<GroupsCase> &info) { return std::string(info.param.name); });

// Whether a variable's key is the identity text of its key fields is asked of the data (a statement) once per
// variable, whether the pass decides before the sources are registered or is off: registration takes the
// answer the planning had. A customer identified by two fields whose table has its "id" column joins by it,
// and the lines are grouped first; one adopted without it joins by the fields, and they are not.
TEST(EagerAggregationCompile, AsksOnceWhetherAKeyIsComputed) {
	for (bool lacks_id : {false, true}) {
		Catalog catalog;
		catalog_fixture::Add(catalog, {"Ord", "Line", "Line.qty", "Line.order"});
		catalog.RegisterConcept("Customer", "customer", "region,number", "");
		catalog.RegisterProperty("Customer", "name", "name");
		catalog.RegisterRelationship("Ord", "customer", "Customer", "FK:customer_id");
		for (bool off : {false, true}) {
			std::map<std::string, int> asked;
			CompileOptions options;
			options.lacks_identity_column = [&asked, lacks_id](const std::string &table) {
				asked[table]++;
				return lacks_id;
			};
			if (off) {
				options.passes_off = {plan::EAGER_AGGREGATION};
			}
			const std::string text = Query("[14,order,l,[5,,o]][14,customer,o,[5,,c]]");
			std::string sql = CompileQuery(text, catalog.Snapshot(), options).sql;
			EXPECT_EQ(asked, (std::map<std::string, int> {{"customer", 1}})) << lacks_id << off;
			AstNodePtr root = ReadTree(text);
			EXPECT_EQ(plan::DecideEagerGroups(*root, catalog.Snapshot(), options).has_value(), !lacks_id && !off)
			    << sql;
		}
	}
}

// The pass decides from the conditions the query states: the lines' join and their own filter come from
// different places (a relationship call, a comparison), and so does the order's join to its customer. Off, or
// with a condition that is no join by key, the lines join first.
TEST(EagerAggregationCompile, PrintsTheDecision) {
	Model m;
	const std::string joins = "[14,order,l,[5,,o]][2,%3D%3D,,[1,cust,o][1,id,c]]";
	CompileOptions options;
	// The statement this prints, on and off, is PrinterGoldenStatements.eager_groups.
	AstNodePtr on = ReadTree(Query(joins + "[2,%3E,,[1,qty,l][5,,1]]"));
	EXPECT_EQ(plan::PrintEagerGroups(plan::DecideEagerGroups(*on, m.catalog.Snapshot(), options)),
	          "groups l per l.order_id = o; where 2; having -\naggregate [6,sum,,[1,qty,l]]\nwhere [2,>,,[1,qty,l][5,,1]]\n");
	options.passes_off = {plan::EAGER_AGGREGATION};
	AstNodePtr off = ReadTree(Query(joins + "[2,%3E,,[1,qty,l][5,,1]]"));
	EXPECT_EQ(plan::PrintEagerGroups(plan::DecideEagerGroups(*off, m.catalog.Snapshot(), options)), "none");
	// The lines joined to a column of the order that is not its key, or the customer by a comparison that is
	// not an equality: a line group may meet several orders, an order several customers.
	for (const std::string &filters : {std::string("[2,%3D%3D,,[1,ord_ref,l][1,ref,o]][2,%3D%3D,,[1,cust,o][1,id,c]]"),
	                                   std::string("[14,order,l,[5,,o]][2,%3E%3D,,[1,cust,o][1,id,c]]")}) {
		AstNodePtr refused = ReadTree(Query(filters));
		EXPECT_EQ(plan::PrintEagerGroups(plan::DecideEagerGroups(*refused, m.catalog.Snapshot(), CompileOptions())),
		          "none")
		    << filters;
	}
}

// The pass decides from the query as bound, before any of its parts is written: the variables and the joins
// their sources state (a path [0,o,Ord,[1,order,l]] joins like a filter l.order == o), and the grouping keys
// as the tree states them (per(o) is per(o.id)). A variable that is not one table's required rows, or a key
// reading the lines, keeps the lines joined first.
struct BoundCase {
	const char *name;
	std::string sources, filters, grouping;
	bool eager;
};

class EagerAggregationBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(EagerAggregationBound, DecidesFromTheBoundQuery) {
	Model m;
	const BoundCase &c = GetParam();
	std::string query = "[9,,,[10,,,[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]][11,,," + c.filters + "][12,,," +
	                    c.grouping + "][13,,," + c.sources + "][15,,,]]";
	AstNodePtr root = ReadTree(query);
	EXPECT_EQ(plan::DecideEagerGroups(*root, m.catalog.Snapshot(), CompileOptions()).has_value(), c.eager) << query;
}

const char ALL_THREE[] = "[0,c,Customer][0,o,Ord][0,l,Line]";
const char JOINED_BY_FILTERS[] = "[14,order,l,[5,,o]][14,customer,o,[5,,c]]";
const char PER_NAME_AND_ORDER[] = "[1,name,c][1,id,o]";

INSTANTIATE_TEST_SUITE_P(
    Queries, EagerAggregationBound,
    ::testing::Values(
        BoundCase {"joined_by_filters", ALL_THREE, JOINED_BY_FILTERS, PER_NAME_AND_ORDER, true},
        BoundCase {"joined_by_paths", "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer,[1,customer,o]]", "",
                   PER_NAME_AND_ORDER, true},
        BoundCase {"lines_by_a_path_customer_by_a_filter", "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer]",
                   "[14,customer,o,[5,,c]]", PER_NAME_AND_ORDER, true},
        BoundCase {"per_the_order_variable", ALL_THREE, JOINED_BY_FILTERS, "[1,name,c][0,o,Ord]", true},
        BoundCase {"per_a_column_of_the_lines_too", ALL_THREE, JOINED_BY_FILTERS, "[1,name,c][1,id,o][1,qty,l]", false},
        BoundCase {"per_no_key_of_the_order", ALL_THREE, JOINED_BY_FILTERS, "[1,name,c][1,prio,o]", false},
        BoundCase {"optional_customer", "[0,c,Customer,[5,optional,true]][0,o,Ord][0,l,Line]", JOINED_BY_FILTERS,
                   PER_NAME_AND_ORDER, false},
        BoundCase {"customer_joined_by_no_key",
                   "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer]", "[2,%3D%3D,,[1,ref,o][1,name,c]]",
                   PER_NAME_AND_ORDER, false}),
    [](const ::testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.name); });

// The lines are grouped before the joins only where FROM reads them as their concept's one table, by name:
// not the union of a hierarchy, not their rows completed from another table of their identity, not a view's
// or a rule's rows. Decided from each variable's source, whatever columns the query reads of it.
struct LineSourceCase {
	const char *name;
	std::function<void(Catalog &)> lines;  // registers Line (table "line", key "no") and what stands around it
	bool grouped;
};

class EagerAggregationSource : public ::testing::TestWithParam<LineSourceCase> {};

TEST_P(EagerAggregationSource, GroupsOnlyATableReadByName) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Customer", "Ord", "Customer.name"});
	catalog.RegisterProperty("Ord", "cust", "cust");
	GetParam().lines(catalog);
	catalog.RegisterProperty("Line", "qty", "qty");
	catalog.RegisterRelationship("Line", "order", "Ord", "FK:order_id");
	const std::string query = Query("[14,order,l,[5,,o]][2,%3D%3D,,[1,cust,o][1,id,c]]");
	AstNodePtr root = ReadTree(query);
	EXPECT_EQ(plan::DecideEagerGroups(*root, catalog.Snapshot(), CompileOptions()).has_value(), GetParam().grouped)
	    << query;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EagerAggregationSource,
    ::testing::Values(
        LineSourceCase {"its_own_table", [](Catalog &c) { c.RegisterConcept("Line", "line", "no", ""); }, true},
        // Above it a concept of the same identity that stores none of its columns, or one of another identity
        // storing its quantity: its own rows hold every value read of it.
        LineSourceCase {"below_a_concept_storing_none_of_its_columns",
                        [](Catalog &c) {
	                        c.RegisterConcept("Item", "item", "no", "");
	                        c.RegisterProperty("Item", "label", "label");
	                        c.RegisterConcept("Line", "line", "no", "Item");
                        },
                        true},
        LineSourceCase {"below_a_concept_of_another_identity",
                        [](Catalog &c) {
	                        c.RegisterConcept("Item", "item", "id", "");
	                        c.RegisterProperty("Item", "qty", "qty");
	                        c.RegisterConcept("Line", "line", "no", "Item");
                        },
                        true},
        LineSourceCase {"below_a_concept_of_its_identity_holding_its_quantity",
                        [](Catalog &c) {
	                        c.RegisterConcept("Item", "item", "no", "");
	                        c.RegisterProperty("Item", "qty", "qty");
	                        c.RegisterConcept("Line", "line", "no", "Item");
                        },
                        false},
        LineSourceCase {"with_a_subtype",
                        [](Catalog &c) {
	                        c.RegisterConcept("Line", "line", "no", "");
	                        c.RegisterConcept("Rush", "rush_line", "no", "Line");
                        },
                        false},
        LineSourceCase {"a_view",
                        [](Catalog &c) {
	                        c.RegisterConcept("Line", "line", "no", "");
	                        c.RegisterView("Line", "SELECT * FROM line");
                        },
                        false}),
    [](const ::testing::TestParamInfo<LineSourceCase> &info) { return std::string(info.param.name); });

// An unnamed aggregate read from the groups keeps the name the database gives it in the statement without
// them: its text as the database prints it, a name quoted only where it is a keyword or no plain word.
TEST(EagerAggregationCompile, NamesAnUnnamedAggregateAsTheDatabasePrintsIt) {
	Model m;
	const std::string query = "[9,,,[10,,,[1,name,c][1,id,o][6,sum,,[1,qty,l]]][11,,,[14,order,l,[5,,o]]"
	                          "[2,%3D%3D,,[1,cust,o][1,id,c]]][12,,,[1,name,c][1,id,o]][13,,,[0,c,Customer][0,o,Ord]"
	                          "[0,l,Line]][15,,,]]";
	for (auto &expected : std::vector<std::pair<std::set<std::string>, std::string>> {
	         {{}, "AS \"sum(l.qty)\""}, {{"qty", "select"}, "AS \"sum(l.\"\"qty\"\")\""}}) {
		CompileOptions options;
		options.keywords = std::make_shared<const std::set<std::string>>(expected.first);
		std::string sql = CompileQuery(query, m.catalog.Snapshot(), options).sql;
		EXPECT_NE(sql.find("any_value(\"l\".\"__sovra_eager_0\") " + expected.second), std::string::npos) << sql;
	}
}

// The text an item is named by, as the database prints it: a quoted name bare unless it is a keyword (in any
// case) or no plain word; string literals untouched, whatever quotes they hold; a name or literal left open
// runs to the end, as it stands.
TEST(EagerAggregationCompile, PrintsNamesAsTheDatabaseDoes) {
	const std::set<std::string> keywords {"no", "order"};
	for (auto &printed : std::vector<std::pair<std::string, std::string>> {
	         {"count(\"o\".\"no\")", "count(o.\"no\")"},
	         {"sum(\"Order\".\"Qty_2\")", "sum(\"Order\".Qty_2)"},
	         {"max(\"o\".\"1a\") || \"o\".\"a b\" || \"o\".\"a\"\"b\"", "max(o.\"1a\") || o.\"a b\" || o.\"a\"\"b\""},
	         {"concat('say \"no\" ''twice''', \"o\".\"x\")", "concat('say \"no\" ''twice''', o.x)"},
	         {"\"o\".\"no\" || 'left \"open", "o.\"no\" || 'left \"open"},
	         {"\"o\".\"x\" || \"left 'open", "o.x || \"left 'open"}}) {
		EXPECT_EQ(sql::PrintedNames(printed.first, &keywords), printed.second);
	}
}

} // namespace
