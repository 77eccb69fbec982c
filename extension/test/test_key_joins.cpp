// The key joins of a query's own scope, decided on its bound plan before any source is registered: the rows
// each variable is read from, the joins a key column stands for and the key checks that decision runs; and
// the variables over a walk's nodes the binder finds, and the order the generator joins the sources in.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct KeyModel {
	Catalog catalog;
	KeyModel() {
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterConcept("Employee", "employee", "id", "Person");
		catalog.RegisterConcept("Company", "company", "id", "");
		catalog.RegisterConcept("Order", "orders", "order_no", "");
		catalog.RegisterConcept("Invoice", "invoice", "id", "");
		catalog.MarkConceptSynthetic("Invoice");
		catalog.RegisterConcept("Region", "region", "id", "");
		catalog.RegisterView("Region", "SELECT 1 AS id");
		catalog.RegisterProperty("Order", "amount", "amount");
		catalog.RegisterProperty("Company", "title", "title");
		catalog.RegisterProperty("Invoice", "total", "total");
		catalog.RegisterRelationship("Order", "customer", "Person", "FK:customer_id");
		catalog.RegisterRelationship("Order", "seller", "Company", "FK:seller_id");
		catalog.RegisterRelationship("Order", "invoice", "Invoice", "FK:invoice_id");
		catalog.RegisterRelationship("Order", "region", "Region", "FK:region_id");
		catalog.RegisterRelationship("Invoice", "issuer", "Company", "FK:issuer_id");
		catalog.RegisterForeignKey(ForeignKeyEntry {"orders", "customer_id", "person", "id", true});
		catalog.RegisterForeignKey(ForeignKeyEntry {"orders", "seller_id", "company", "id", true});
		catalog.RegisterForeignKey(ForeignKeyEntry {"orders", "invoice_id", "invoice", "id", true});
		catalog.RegisterForeignKey(ForeignKeyEntry {"invoice", "issuer_id", "company", "id", true});
		// Walks over the people a person knows.
		catalog.RegisterConcept("Walk", "walk_rows", "path_id", "");
		catalog.RegisterRelationship("Person", "friend", "Person", "FK:friend_id");
	}
};

// The rows of each variable, one line each in the order the scope binds them, then the removals and the key
// checks run to decide them.
std::string Print(const plan::BoundPlan &bound, const plan::KeyJoins &decided, const std::string &checks) {
	std::string out;
	for (auto &alias : bound.scopes[0].variables) {
		const plan::VariableRows &rows = *decided.RowsOf(alias);
		out += "rows " + alias + ":";
		if (!rows.table.empty()) {
			out += " table " + rows.table;
		}
		if (!rows.branches.empty()) {
			out += " union";
			for (auto &branch : rows.branches) {
				out += " " + branch.first + ":" + branch.second;
			}
		}
		out += std::string(rows.optional ? " optional" : "") + (rows.synthetic ? " derived" : "") +
		       (rows.view ? " view" : "") + (rows.names_cte ? " names-cte" : "") + "\n";
	}
	return out + plan::PrintKeyJoinRemovals(decided.removals) + checks;
}

struct KeyJoinCase {
	const char *name;
	std::string text;
	std::string missing;  // a table the caller does not see
	std::string plan;     // the bound plan
	std::string decided;  // the rows, the removals and the key checks run
};

class KeyJoinsOfThePlan : public ::testing::TestWithParam<KeyJoinCase> {};

TEST_P(KeyJoinsOfThePlan, Print) {
	KeyModel m;
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	EXPECT_EQ(bound.Print(), GetParam().plan);
	std::string checks;
	CompileOptions options;
	std::string missing = GetParam().missing;
	options.table_exists = [missing](const std::string &table) { return table != missing; };
	options.verify_foreign_key = [&checks](const std::string &child, const std::string &column,
	                                       const std::string &parent, const std::string &key) {
		checks += "check " + child + "." + column + " -> " + parent + "." + key + "\n";
		return true;
	};
	options.verify_concept_reference = [&checks](const std::string &child, const std::string &column,
	                                             const std::vector<CompileOptions::KeyedTable> &parents, bool merged) {
		checks += "check " + child + "." + column + " ->";
		for (auto &parent : parents) {
			checks += " " + parent.table + "." + parent.key_column;
		}
		checks += merged ? " merged\n" : "\n";
		return true;
	};
	EXPECT_EQ(Print(bound, plan::EliminateJoinsByKeys(bound, snapshot, options), checks), GetParam().decided);
	// Off for tests: the same rows, no removal and no check.
	checks.clear();
	options.passes_off = {plan::ELIMINATE_KEY_JOINS, plan::ELIMINATE_GRAPH_KEY_JOINS, plan::ELIMINATE_BRIDGE_KEY_JOINS};
	plan::KeyJoins off = plan::EliminateJoinsByKeys(bound, snapshot, options);
	EXPECT_TRUE(off.removals.empty());
	EXPECT_EQ(checks, "");
	std::string decided = GetParam().decided;
	EXPECT_EQ(Print(bound, off, ""), decided.substr(0, decided.find("remove ")));
}

using query_trees::Root;

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyJoinsOfThePlan,
    ::testing::Values(
        // A parent read by its key alone, its table the one the registered key names: the child's column.
        KeyJoinCase {"parent_read_by_its_key",
                     Root("[1,amount,o][7,who,,[0,c,Company]]", "", "[0,o,Order][0,c,Company[1,seller,o]]"), "",
                     "scope 0 query\n"
                     "  var o concept Order [orders] reads amount,seller_id\n"
                     "  var c concept Company [company] key-only\n"
                     "  join inner fk path seller: o.seller_id = c.id\n",
                     "rows o: table orders\n"
                     "rows c: table company\n"
                     "remove c: o.seller_id\n"
                     "check orders.seller_id -> company.id\n"},
        // Read beyond its key: its rows are needed, and nothing is checked.
        KeyJoinCase {"parent_read_beyond_its_key",
                     Root("[1,amount,o][1,title,c]", "", "[0,o,Order][0,c,Company[1,seller,o]]"), "",
                     "scope 0 query\n"
                     "  var o concept Order [orders] reads amount,seller_id\n"
                     "  var c concept Company [company] reads title\n"
                     "  join inner fk path seller: o.seller_id = c.id\n",
                     "rows o: table orders\n"
                     "rows c: table company\n"},
        // A parent with subtypes reads a union of their tables: the key is checked against each of them.
        KeyJoinCase {"parent_with_subtypes",
                     Root("[1,amount,o][7,who,,[0,c,Person]]", "", "[0,o,Order][0,c,Person[1,customer,o]]"), "",
                     "scope 0 query\n"
                     "  var o concept Order [orders] reads amount,customer_id\n"
                     "  var c hierarchy Person [person,employee] key-only\n"
                     "  join inner fk path customer: o.customer_id = c.id\n",
                     "rows o: table orders\n"
                     "rows c: union Person:person Employee:employee\n"
                     "remove c: o.customer_id\n"
                     "check orders.customer_id -> person.id employee.id merged\n"},
        // The subtype's table the caller does not see: one table, checked against the registered key.
        KeyJoinCase {"subtype_table_not_seen",
                     Root("[1,amount,o][7,who,,[0,c,Person]]", "", "[0,o,Order][0,c,Person[1,customer,o]]"),
                     "employee",
                     "scope 0 query\n"
                     "  var o concept Order [orders] reads amount,customer_id\n"
                     "  var c hierarchy Person [person,employee] key-only\n"
                     "  join inner fk path customer: o.customer_id = c.id\n",
                     "rows o: table orders\n"
                     "rows c: table person\n"
                     "remove c: o.customer_id\n"
                     "check orders.customer_id -> person.id\n"},
        // An optional parent keeps its join (a missing key is a row without it); it is joined after the
        // required variables, wherever it is listed.
        KeyJoinCase {"optional_parent",
                     Root("[1,amount,o][7,who,,[0,c,Company]]", "[14,seller,o,[5,,c]]",
                          "[0,c,Company[5,optional,true]][0,o,Order]"),
                     "",
                     "scope 0 query\n"
                     "  var c concept Company [company] optional key-only\n"
                     "  var o concept Order [orders] reads amount,seller_id\n"
                     "  join left fk call seller: o.seller_id = c.id\n",
                     "rows c: table company optional\n"
                     "rows o: table orders\n"},
        // Derived rows are no stored table with a checked key: a derived parent keeps its join...
        KeyJoinCase {"derived_parent",
                     Root("[1,amount,o][7,which,,[0,i,Invoice]]", "", "[0,o,Order][0,i,Invoice[1,invoice,o]]"), "",
                     "scope 0 query\n"
                     "  var o concept Order [orders] reads amount,invoice_id\n"
                     "  var i derived Invoice [invoice] key-only\n"
                     "  join inner fk path invoice: o.invoice_id = i.id\n",
                     "rows o: table orders\n"
                     "rows i: table invoice derived\n"},
        // ...but a derived child's column, read by the table's name, stands for a parent it holds the key of.
        KeyJoinCase {"derived_child",
                     Root("[1,total,i][7,who,,[0,c,Company]]", "", "[0,i,Invoice][0,c,Company[1,issuer,i]]"), "",
                     "scope 0 query\n"
                     "  var i derived Invoice [invoice] reads issuer_id,total\n"
                     "  var c concept Company [company] key-only\n"
                     "  join inner fk path issuer: i.issuer_id = c.id\n",
                     "rows i: table invoice derived\n"
                     "rows c: table company\n"
                     "remove c: i.issuer_id\n"
                     "check invoice.issuer_id -> company.id\n"},
        // A parent a view defines is the view's rows, no table: its join stays.
        KeyJoinCase {"view_parent",
                     Root("[1,amount,o][7,where,,[0,r,Region]]", "", "[0,o,Order][0,r,Region[1,region,o]]"), "",
                     "scope 0 query\n"
                     "  var o concept Order [orders] reads amount,region_id\n"
                     "  var r view Region key-only\n"
                     "  join inner fk path region: o.region_id = r.id\n",
                     "rows o: table orders\n"
                     "rows r: view\n"},
        // A variable whose alias names one of the query's common table expressions.
        KeyJoinCase {"alias_naming_a_cte",
                     "[9,,,[10,,,[1,amount,c]][11,,,][12,,,][13,,,[0,c,Order]][15,,,[5,c,SELECT%201%20AS%20x]]]", "",
                     "scope 0 query\n"
                     "  var c concept Order [orders] reads amount\n",
                     "rows c: table orders names-cte\n"}),
    [](const ::testing::TestParamInfo<KeyJoinCase> &info) { return std::string(info.param.name); });

// A path walk from a to b over friends, one to three hops; a regular path query's walk.
const char *const PATH_WALK = "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";
const char *const RPQ_WALK = "[0,w_tbl,Walk,[16,__sovra_rpq__,friend,[5,,any][5,,1][5,,walk][5,,][5,,Person][5,,]"
                             "[16,friend,Person,[5,,friend]]]]";

struct WalkNodeCase {
	const char *name;
	std::string text;
	std::string plan;
};

class WalkNodes : public ::testing::TestWithParam<WalkNodeCase> {};

// A variable over the nodes of a walk is bound by the binder, from the tree: the key joins decided before
// any source is registered see it as any other variable read by its key.
TEST_P(WalkNodes, AreBoundToTheirWalk) {
	KeyModel m;
	AstNodePtr root = ReadTree(GetParam().text);
	EXPECT_EQ(plan::Bind(*root, m.catalog.Snapshot()).Print(), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, WalkNodes,
    ::testing::Values(
        WalkNodeCase {"nodes_of_a_path_walk",
                      Root("[1,length,w_tbl][7,n,,[0,w_node,Person]]", "",
                           std::string("[0,a,Person][0,b,Person][0,w_node,Person]") + PATH_WALK),
                      "scope 0 query\n"
                      "  var a hierarchy Person [person,employee] key-only\n"
                      "  var b hierarchy Person [person,employee] key-only\n"
                      "  var w_node hierarchy Person [person,employee] over w_tbl key-only\n"
                      "  var w_tbl traversal Walk reads *,length\n"},
        // A regular path query's walk binds its ends, not a variable named after it.
        WalkNodeCase {"beside_a_regular_path_query",
                      Root("[1,dst,w_tbl][7,n,,[0,w_node,Person]]", "", std::string("[0,w_node,Person]") + RPQ_WALK),
                      "scope 0 query\n"
                      "  var w_node hierarchy Person [person,employee] key-only\n"
                      "  var w_tbl traversal Walk reads *,dst\n"},
        // Named after no walk of the query.
        WalkNodeCase {"no_walk_of_that_name",
                      Root("[7,n,,[0,v_node,Person]]", "", std::string("[0,v_node,Person]") + PATH_WALK),
                      "scope 0 query\n"
                      "  var v_node hierarchy Person [person,employee] key-only\n"
                      "  var w_tbl traversal Walk reads *\n"}),
    [](const ::testing::TestParamInfo<WalkNodeCase> &info) { return std::string(info.param.name); });

struct JoinOrderCase {
	const char *name;
	std::string sources;
	std::string order;
};

class SourcesJoinOrder : public ::testing::TestWithParam<JoinOrderCase> {};

TEST_P(SourcesJoinOrder, IsTheGenerators) {
	AstNodePtr root = ReadTree(Root("[1,amount,o]", "", GetParam().sources));
	std::string order;
	for (auto *source : plan::JoinOrder(*root->FindChild(NodeCode::SOURCES))) {
		order += (order.empty() ? "" : " ") + source->name;
	}
	EXPECT_EQ(order, GetParam().order);
	// The generator registers the sources in that order: the first one it joins is the first FROM item.
	KeyModel m;
	std::string sql = CompileQuery(Root("[1,amount,o]", "", GetParam().sources), m.catalog.Snapshot(), {}).sql;
	std::string first = order.substr(0, order.find(' '));
	size_t item = sql.find(" AS \"", sql.find(" FROM "));
	EXPECT_EQ(sql.substr(item, first.size() + 6), " AS \"" + first + "\"") << sql;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourcesJoinOrder,
    ::testing::Values(
        // None optional: as listed, an alias listed twice once.
        JoinOrderCase {"as_listed", "[0,c,Company][0,o,Order][0,c,Company]", "c o"},
        JoinOrderCase {"a_path_as_listed", "[0,c,Company[1,seller,o]][0,o,Order]", "c o"},
        // One optional: the required variables with no path first, then those a path reaches from them, then
        // the others as listed.
        JoinOrderCase {"optional_listed_first",
                       "[0,c,Company[5,optional,true]][0,p,Person[1,customer,o]][0,o,Order][0,q,Person]", "o q p c"},
        // A path from a variable a path reaches joins after it, before the optional one, whichever is listed first.
        JoinOrderCase {"a_chain_of_paths_before_an_optional_variable",
                       "[0,c,Company[5,optional,true]][0,f,Person[1,friend,p]][0,p,Person[1,customer,o]][0,o,Order]",
                       "o p f c"},
        // A path from an optional variable keeps its place after it; one from a required variable does not wait.
        JoinOrderCase {"a_path_from_an_optional_variable",
                       "[0,p,Person[1,customer,o][5,optional,true]][0,f,Person[1,friend,p]][0,c,Company[1,seller,o]]"
                       "[0,o,Order]",
                       "o c p f"}),
    [](const ::testing::TestParamInfo<JoinOrderCase> &info) { return std::string(info.param.name); });

} // namespace
