// Golden statements of the printer: the whole statement written for a few representative trees, each with
// the pass that decides its shape on and then off. The decisions are checked on the plan where they are
// taken (the key joins, scalar isolation, presence tests, rows of an aggregate's own, equality joins, eager
// groups, the columns each table of a hierarchy's union selects); these tests hold only how the printer writes what was decided (its quoting and literals are
// test_compiler.cpp's goldens, a graph call's arguments test_compile_graph.cpp's).
// The printers of those decisions are checked here on each road a compile takes (PrintersOfACompile).
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

enum class Model {
	PEOPLE,        // people, their employers, acquaintances and orders
	PEOPLE_KEYED,  // the same, the orders' customer key asserted (and verified)
	SHOP,          // customers, their orders and the orders' lines
	ORDERS,        // customers, their friends and their orders
	PLAYERS,       // players and orders, no relationship between them
	ANIMALS,       // animals identified by region and number, dogs among them, stored in tables of their own
	PETS,          // cats and dogs, animals both, with no table of animals
	OWN_KEYS,      // animals, dogs keeping an animal's identity beside their own, cats with only their own
	KENNELS        // owners, their animals (dogs among them, in a table of their own) and their toys
};

void Register(Model model, Catalog &catalog) {
	if (model == Model::KENNELS) {
		catalog.RegisterConcept("Owner", "owner", "id", "");
		catalog.RegisterConcept("Animal", "animal", "id", "");
		catalog.RegisterConcept("Dog", "dog", "id", "Animal");
		catalog.RegisterConcept("Toy", "toy", "id", "");
		catalog.RegisterProperty("Owner", "name", "name");
		for (const char *concept_name : {"Animal", "Dog"}) {
			catalog.RegisterProperty(concept_name, "age", "age");
			catalog.RegisterRelationship(concept_name, "owner", "Owner", "FK:owner_id");
		}
		catalog.RegisterRelationship("Toy", "owner", "Owner", "FK:owner_id");
		return;
	}
	if (model == Model::OWN_KEYS) {
		catalog.RegisterConcept("Animal", "animal", "id", "");
		catalog.RegisterConcept("Dog", "dog", "dog_id", "Animal");
		catalog.RegisterProperty("Dog", "id", "id");
		catalog.RegisterConcept("Cat", "cat", "cat_id", "Animal");
		return;
	}
	if (model == Model::ANIMALS) {
		catalog.RegisterConcept("Animal", "animal", "region,number", "");
		catalog.RegisterConcept("Dog", "dog", "region,number", "Animal");
		catalog.RegisterProperty("Animal", "name", "name");
		catalog.RegisterProperty("Dog", "name", "name");
		return;
	}
	if (model == Model::PETS) {
		catalog_fixture::AddPets(catalog);
		return;
	}
	if (model == Model::PLAYERS) {
		catalog_fixture::Add(catalog, {"Player[pid]", "Order[oid]", "Player[pid].score", "Player[pid].team",
		                               "Order[oid].amount"});
		return;
	}
	if (model == Model::ORDERS) {
		catalog_fixture::AddKeyedOrders(catalog, {"Customer[cid].friend"});
		return;
	}
	if (model == Model::SHOP) {
		catalog_fixture::Add(catalog, {"Customer", "Ord", "Line", "Customer.name", "Line.qty", "Line.order"});
		catalog.RegisterProperty("Ord", "cust", "cust");
		return;
	}
	catalog_fixture::AddPeopleAndCompanies(catalog, {"Order", "Order.amount", "Order.customer", "Company.staff",
	                                                 "Person.rating"});
	if (model == Model::PEOPLE_KEYED) {
		catalog.RegisterForeignKey(ForeignKeyEntry {"orders", "customer_id", "person", "id", true});
	}
}

struct GoldenCase {
	const char *name;
	Model model;
	std::string tree;
	const char *pass;  // the pass turned off for the second statement; null: the first alone
	std::string on;    // "refused": the pass refuses the tree
	std::string off = std::string();  // "refused": the compile with the pass off refuses it
};

void PrintTo(const GoldenCase &c, std::ostream *os) {
	*os << c.name;
}

class PrinterGoldenStatements : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(PrinterGoldenStatements, AreWrittenWhole) {
	const GoldenCase &c = GetParam();
	Catalog catalog;
	Register(c.model, catalog);
	CompileOptions options;
	options.verify_foreign_key = [](const std::string &, const std::string &, const std::string &,
	                                const std::string &) { return true; };
	if (c.model == Model::PETS) {
		options.table_exists = [](const std::string &table) { return table != "animal"; };
	}
	if (c.on == "refused") {
		EXPECT_THROW(CompileQuery(c.tree, catalog.Snapshot(), options), CompileError);
	} else {
		CompileResult result = CompileQuery(c.tree, catalog.Snapshot(), options);
		EXPECT_EQ(result.sql, c.on);
	}
	if (c.pass) {
		options.passes_off = {c.pass};
		if (c.off == "refused") {
			EXPECT_THROW(CompileQuery(c.tree, catalog.Snapshot(), options), CompileError);
		} else {
			CompileResult off = CompileQuery(c.tree, catalog.Snapshot(), options);
			EXPECT_EQ(off.sql, c.off);
		}
	}
}

const char ORDER_AND_PERSON[] = "[0,o,Order][0,c,Person]";
const char KNOWS_PRESENT[] = "[8,IS%20NOT%20NULL,,[1,knows,p]]";
const char COUNT_P[] = "[6,count,,[0,p,Person]]";
const char COUNT_KNOWS[] = "[6,count,,[1,knows,p]]";
const char BY_NAME[] = "[1,name,p]";
const char SUM_AGE[] = "[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]";

// The orders above or below `bound`, their amount named col_0 as an embedded query's first column is.
std::string Orders(const std::string &op, const std::string &bound) {
	return Root("[7,col_0,,[1,amount,o]]", "[2," + op + ",,[1,amount,o]" + bound + "]", "[0,o,Order]");
}
const std::string SPEND = "[17,,UNION," + Orders("%3E", "[5,,5]") + Orders("%3C", "[5,,4]") + "]";
const std::string SPEND_SQL =
    "(SELECT sum(\"__sub\".\"col_0\") FROM (SELECT \"o\".\"amount\" AS \"col_0\" FROM \"order\" AS \"o\" WHERE "
    "\"o\".\"amount\" > 5 UNION SELECT \"o\".\"amount\" AS \"col_0\" FROM \"order\" AS \"o\" WHERE \"o\".\"amount\" < "
    "4) AS \"__sub\")";

// A count of customers per order of its own, its filter the call o.customer(c), and its name.
const std::string COUNT_PER_O =
    "(SELECT count(\"c_per1\".\"cid\") FILTER (WHERE COALESCE(\"o_per1\".\"customer_id\" = \"c_per1\".\"cid\", FALSE)) "
    "FROM \"order\" AS \"o_per1\" CROSS JOIN \"customer\" AS \"c_per1\" WHERE \"o_per1\".\"oid\" IS NOT DISTINCT FROM "
    "\"o\".\"oid\")";
const std::string COUNT_PER_O_NAME = "count(c.cid) FILTER (WHERE COALESCE((o.customer_id = c.cid), false))";

// The lines' quantity per customer and order, the lines joined by a call and the order's customer by an
// equality, beside the lines' own filter.
const std::string SHOP_TOTALS = "[9,,,[10,,,[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]][11,,,[14,order,l,[5,,o]]"
                                "[2,%3D%3D,,[1,cust,o][1,id,c]][2,%3E,,[1,qty,l][5,,1]]][12,,,[1,name,c][1,id,o]]"
                                "[13,,,[0,c,Customer][0,o,Ord][0,l,Line]][15,,,]]";

// The customers befriending at least one customer, by a count per customer filtered by `filter`.
std::string FriendsCounted(const std::string &filter) {
	return Root("[1,cid,c][1,cid,d]", "[2,%3E%3D,,[6,count,,[0,d,Customer][11,,," + filter + "][12,,,[0,c,Customer]]][5,,1]]",
	            "[0,c,Customer][0,d,Customer]", "[0,c,Customer]");
}
const char FRIENDS_COUNTED_SQL[] =
    "SELECT \"c\".\"cid\" AS \"cid\", \"d\".\"cid\" AS \"cid\" FROM \"customer\" AS \"c\" CROSS JOIN \"customer\" AS "
    "\"d\" QUALIFY count(\"d\".\"cid\") FILTER (WHERE EXISTS (SELECT 1 FROM \"friend\" WHERE \"friend\".\"src\" = "
    "\"c\".\"cid\" AND \"friend\".\"tgt\" = \"d\".\"cid\")) OVER (PARTITION BY \"c\".\"cid\") >= 1";

INSTANTIATE_TEST_SUITE_P(
    Trees, PrinterGoldenStatements,
    ::testing::Values(
        // A person reached from an order by its key: on, the order's key column stands in for the person.
        GoldenCase {"a_key_join_removed", Model::PEOPLE_KEYED,
                    Root("[1,amount,o][7,who,,[0,c,Person]]", "", "[0,o,Order][0,c,Person[1,customer,o]]"),
                    plan::ELIMINATE_KEY_JOINS,
                    "SELECT \"amount\" AS \"amount\", \"customer_id\" AS \"who\" FROM \"orders\" AS \"o\" WHERE "
                    "\"customer_id\" IS NOT NULL",
                    "SELECT \"o\".\"amount\" AS \"amount\", \"c\".\"id\" AS \"who\" FROM \"orders\" AS \"o\" CROSS JOIN "
                    "\"person\" AS \"c\" WHERE \"o\".\"customer_id\" = \"c\".\"id\""},
        // The same key stated by an equality: on, it is the join the key removes.
        GoldenCase {"an_equality_join", Model::PEOPLE_KEYED,
                    Root("[1,amount,o][7,who,,[0,c,Person]]", "[2,%3D%3D,,[1,customer,o][0,c,Person]]",
                         ORDER_AND_PERSON),
                    plan::EQUALITY_JOINS,
                    "SELECT \"amount\" AS \"amount\", \"customer_id\" AS \"who\" FROM \"orders\" AS \"o\" WHERE "
                    "\"customer_id\" IS NOT NULL",
                    "SELECT \"o\".\"amount\" AS \"amount\", \"c\".\"id\" AS \"who\" FROM \"orders\" AS \"o\" CROSS JOIN "
                    "\"person\" AS \"c\" WHERE \"o\".\"customer_id\" = \"c\".\"id\""},
        // A total over all the rows beside the groups: on, a sub-query over the query's rows.
        GoldenCase {"a_scalar_aggregate_isolated", Model::PEOPLE,
                    Root(std::string("[1,name,p][7,total,,") + SUM_AGE + "]", "[8,IS%20NOT%20NULL,,[1,age,p]]",
                         "[0,p,Person]", "[1,name,p]"),
                    plan::ISOLATE_SCALAR_AGGREGATES,
                    "SELECT \"p\".\"name\" AS \"name\", (SELECT sum(\"p\".\"age\") FROM \"person\" AS \"p\" WHERE "
                    "(\"p\".\"age\" IS NOT NULL)) AS \"total\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IS NOT NULL) "
                    "GROUP BY \"p\".\"name\"",
                    "SELECT \"p\".\"name\" AS \"name\", sum(\"p\".\"age\") AS \"total\" FROM \"person\" AS \"p\" WHERE "
                    "(\"p\".\"age\" IS NOT NULL) GROUP BY \"p\".\"name\""},
        // "people who know someone": on, an existence test; off, the bridge joins the rows.
        GoldenCase {"a_presence_test", Model::PEOPLE, Root("[1,name,p]", KNOWS_PRESENT, "[0,p,Person]"),
                    plan::PRESENCE_TESTS,
                    "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE EXISTS (SELECT 1 FROM "
                    "\"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND (\"jt1\".\"tgt\" IS NOT NULL))",
                    "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" "
                    "WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" IS NOT NULL AND (\"jt1\".\"tgt\" IS NOT "
                    "NULL)"},
        // The acquaintances counted beside the people: on, over rows of their own; off, over the joined rows
        // (named the same either way, never after the bridge's column).
        GoldenCase {"a_total_over_rows_of_its_own", Model::PEOPLE,
                    Root(std::string(COUNT_P) + COUNT_KNOWS, "", "[0,p,Person]"), plan::PRIVATE_TOTALS,
                    "SELECT count(\"p\".\"id\"), (SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS \"p_per1\" "
                    "CROSS JOIN \"knows\" AS \"jt1_per1\" WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND "
                    "\"jt1_per1\".\"tgt\" IS NOT NULL) AS \"count(Person.id)\" FROM \"person\" AS \"p\"",
                    "SELECT count(\"p\".\"id\"), count(\"jt1\".\"tgt\") AS \"count(Person.id)\" FROM \"person\" AS "
                    "\"p\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" IS "
                    "NOT NULL"},
        // Every total with rows of its own: the query's FROM goes.
        GoldenCase {"totals_all_over_rows_of_their_own", Model::PEOPLE,
                    Root(std::string(COUNT_KNOWS) + "[6,count,,[6,distinct,,[1,knows,p]]]", "", "[0,p,Person]"),
                    nullptr,
                    "SELECT (SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"knows\" AS "
                    "\"jt1_per1\" WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" IS NOT NULL) AS "
                    "\"count(Person.id)\", (SELECT count(DISTINCT \"jt1_per2\".\"tgt\") FROM \"person\" AS \"p_per2\" "
                    "CROSS JOIN \"knows\" AS \"jt1_per2\" WHERE \"jt1_per2\".\"src\" = \"p_per2\".\"id\" AND "
                    "\"jt1_per2\".\"tgt\" IS NOT NULL) AS \"count(DISTINCT Person.id)\""},
        // Each name's acquaintances: on, counted over rows of their own correlated on the name; off, the
        // bridge joins the query's rows.
        GoldenCase {"member_rows_per_group", Model::PEOPLE,
                    Root(std::string(BY_NAME) + COUNT_KNOWS, "", "[0,p,Person]", BY_NAME), plan::OWN_MEMBER_ROWS,
                    "SELECT \"p\".\"name\" AS \"name\", (SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS "
                    "\"p_per1\" CROSS JOIN \"knows\" AS \"jt1_per1\" WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND "
                    "\"jt1_per1\".\"tgt\" IS NOT NULL AND \"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\") AS "
                    "\"count(Person.id)\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\"",
                    "SELECT \"p\".\"name\" AS \"name\", count(\"jt1\".\"tgt\") AS \"count(Person.id)\" FROM \"person\" "
                    "AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" IS "
                    "NOT NULL GROUP BY \"p\".\"name\""},
        // Keys other than the query's: a sub-query per those keys, the rows grouped by them too.
        GoldenCase {"a_total_per_other_keys", Model::PEOPLE,
                    Root(std::string(BY_NAME) + "[6,count,,[0,p,Person][12,,,[1,employer,p]]]", "", "[0,p,Person]",
                         BY_NAME),
                    nullptr,
                    "SELECT \"p\".\"name\" AS \"name\", (SELECT count(\"p_per1\".\"id\") FROM \"person\" AS \"p_per1\" "
                    "WHERE \"p_per1\".\"employer_id\" IS NOT DISTINCT FROM \"p\".\"employer_id\") AS \"count(p.id)\" "
                    "FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\", \"p\".\"employer_id\""},
        // A total over a set operation beside a count: on, a sub-query beside the count and no GROUP BY (one
        // row, whatever the players are); off, the sub-query is a grouping key (no row without players).
        GoldenCase {"a_total_independent_of_the_rows", Model::PLAYERS,
                    Root("[7,s,,[6,sum,," + SPEND + "]][7,n,,[6,count,,[0,p,Player]]]", "", "[0,p,Player]"),
                    plan::INDEPENDENT_SCALAR_AGGREGATES,
                    "SELECT " + SPEND_SQL + " AS \"s\", count(\"p\".\"pid\") AS \"n\" FROM \"player\" AS \"p\"",
                    "SELECT " + SPEND_SQL + " AS \"s\", count(\"p\".\"pid\") AS \"n\" FROM \"player\" AS \"p\" GROUP BY " +
                        SPEND_SQL},
        // Totals all over embedded queries beside rows of the query's own filter (refused with the pass on):
        // off, one row per player.
        GoldenCase {"totals_of_embedded_queries_beside_filtered_rows", Model::PLAYERS,
                    Root("[6,sum,," + SPEND + "][6,count,," + Orders("%3E", "[5,,5]") + "]", "[2,%3E,,[1,score,p][5,,8]]",
                         "[0,p,Player]"),
                    plan::INDEPENDENT_SCALAR_AGGREGATES, "refused",
                    "SELECT " + SPEND_SQL + " AS \"sum(Order.amount)\", (SELECT count(*) FROM (SELECT \"o\".\"amount\" "
                    "AS \"col_0\" FROM \"order\" AS \"o\" WHERE \"o\".\"amount\" > 5) AS \"__sub\") AS "
                    "\"count(Order.amount)\" FROM \"player\" AS \"p\" WHERE \"score\" > 8"},
        // An embedded query reading the player: one value per player, a grouping key.
        GoldenCase {"a_total_reading_the_enclosing_rows", Model::PLAYERS,
                    Root("[6,count,," + Orders("%3E", "[1,score,p]") + "][6,count,,[0,p,Player]]", "", "[0,p,Player]"),
                    nullptr,
                    "SELECT (SELECT count(*) FROM (SELECT \"o\".\"amount\" AS \"col_0\" FROM \"order\" AS \"o\" WHERE "
                    "\"o\".\"amount\" > \"p\".\"score\") AS \"__sub\") AS \"count(Order.amount)\", count(\"p\".\"pid\") FROM "
                    "\"player\" AS \"p\" GROUP "
                    "BY (SELECT count(*) FROM (SELECT \"o\".\"amount\" AS \"col_0\" FROM \"order\" AS \"o\" WHERE "
                    "\"o\".\"amount\" > \"p\".\"score\") AS \"__sub\")"},
        // A condition that always holds, in the query and in a query it embeds: on, written in neither.
        GoldenCase {"a_condition_that_always_holds", Model::PEOPLE,
                    Root("[1,name,p][7,n,,[9,,,[10,,,[6,count,,[0,q,Person]]][11,,,[2,%3D,,[5,,1][5,,1]]][12,,,][13,,,"
                         "[0,q,Person]][15,,,]]]",
                         "[2,%3D,,[5,,1][5,,1]]", "[0,p,Person]"),
                    plan::CONTRADICTIONS,
                    "SELECT \"p\".\"name\" AS \"name\", (SELECT count(\"q\".\"id\") FROM \"person\" AS \"q\") AS \"n\" "
                    "FROM \"person\" AS \"p\"",
                    "SELECT \"p\".\"name\" AS \"name\", (SELECT count(\"q\".\"id\") FROM \"person\" AS \"q\" WHERE 1 = 1) "
                    "AS \"n\" FROM \"person\" AS \"p\" WHERE 1 = 1"},
        // Each order against its customer's total: on, a window over the rows; off, a condition on the groups
        // reading each order's amount, which the customer's group does not hold: refused.
        GoldenCase {"a_total_per_key_as_a_window", Model::ORDERS,
                    Root("[1,oid,o]", "[2,%3D,,[1,customer,o][0,c,Customer]][2,%3E,,[6,sum,,[1,amount,o][12,,,[0,c,"
                         "Customer]]][1,amount,o]]", "[0,o,Order][0,c,Customer]", "[0,c,Customer]"),
                    plan::ROW_AGGREGATES,
                    "SELECT \"o\".\"oid\" AS \"oid\" FROM \"order\" AS \"o\" CROSS JOIN \"customer\" AS \"c\" WHERE "
                    "\"o\".\"customer_id\" = \"c\".\"cid\" QUALIFY sum(\"o\".\"amount\") OVER (PARTITION BY \"c\".\"cid\") > "
                    "\"o\".\"amount\"",
                    "refused"},
        // Two items reading one member: one join of its rows, read by both.
        GoldenCase {"items_sharing_a_member_join", Model::PEOPLE,
                    Root("[7,a,,[1,knows,p]][7,b,,[1,knows,p]]", "", "[0,p,Person]"), nullptr,
                    "SELECT \"jt1\".\"tgt\" AS \"a\", \"jt1\".\"tgt\" AS \"b\" FROM \"person\" AS \"p\" CROSS JOIN "
                    "\"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" IS NOT NULL"},
        // A negation binding the member's owner itself: its rows join the member once, read by both conjuncts.
        GoldenCase {"a_negations_rows_sharing_a_member_join", Model::PEOPLE,
                    Root("[1,name,q]", "[6,NOT,,[3,,,[2,%3E,,[1,knows,p][1,age,q]][2,%3E,,[1,knows,p][1,age,q]]]]",
                         "[0,p,Person][0,q,Person]"),
                    nullptr,
                    "SELECT \"q\".\"name\" AS \"name\" FROM \"person\" AS \"q\" WHERE NOT(EXISTS (SELECT 1 FROM "
                    "\"person\" AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND "
                    "\"jt1\".\"tgt\" IS NOT NULL AND (\"jt1\".\"tgt\" > \"q\".\"age\") AND (\"jt1\".\"tgt\" > "
                    "\"q\".\"age\")))"},
        // A negation binding variables of its own, one optional there: both pairs before the optional end, the
        // first joining it, the second naming the entity the first does.
        GoldenCase {"a_negations_bridges_to_an_optional_end", Model::PEOPLE,
                    Root("[1,name,p]",
                         "[6,NOT,,[3,%26,,[14,knows,j,[5,,k]][3,%26,,[14,knows,i,[5,,k]][2,%3D%3D,,[1,name,j][1,name,p]]]]]",
                         "[0,p,Person][0,k,Person[5,optional,true]][0,j,Person][0,i,Person]"),
                    nullptr,
                    "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM "
                    "\"knows\" AS \"jt1\" CROSS JOIN \"knows\" AS \"jt2\" LEFT JOIN \"person\" AS \"k\" ON \"jt1\".\"tgt\" = "
                    "\"k\".\"id\" CROSS JOIN \"person\" AS \"j\" CROSS JOIN \"person\" AS \"i\" WHERE \"jt1\".\"src\" = "
                    "\"j\".\"id\" AND \"jt2\".\"src\" = \"i\".\"id\" AND \"jt2\".\"tgt\" = \"jt1\".\"tgt\" AND "
                    "(\"j\".\"name\" = \"p\".\"name\")))"},
        // A count per customer of the customers it befriends, in the call form and the comparison form: a
        // window whose filter tests the stored pair.
        GoldenCase {"a_windows_pair_test_by_call", Model::ORDERS, FriendsCounted("[14,friend,c,[5,,d]]"), nullptr,
                    FRIENDS_COUNTED_SQL},
        GoldenCase {"a_windows_pair_test_by_comparison", Model::ORDERS,
                    FriendsCounted("[2,%3D,,[1,friend,c][0,d,Customer]]"), nullptr, FRIENDS_COUNTED_SQL},
        // Each member of a set operation, and a query embedded in another, with its own windows.
        GoldenCase {"windows_of_a_set_operations_members", Model::ORDERS,
                    "[17,,UNION," +
                        Root("[1,oid,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][12,,,[1,prio,o]]][5,,2]]", "[0,o,Order]",
                             "[1,prio,o]") +
                        Root("[1,oid,o2]", "[2,%3E,,[1,amount,o2][6,avg,,[1,amount,o2]]]", "[0,o2,Order]") + "]",
                    nullptr,
                    "SELECT \"o\".\"oid\" AS \"oid\" FROM \"order\" AS \"o\" QUALIFY count(\"o\".\"oid\") OVER "
                    "(PARTITION BY \"o\".\"prio\") >= 2 UNION SELECT \"o2\".\"oid\" AS \"oid\" FROM \"order\" AS \"o2\" "
                    "QUALIFY \"o2\".\"amount\" > avg(\"o2\".\"amount\") OVER ()"},
        GoldenCase {"a_window_of_an_embedded_query", Model::ORDERS,
                    Root("[1,score,c]",
                         "[2,in,,[1,cid,c]" +
                             Root("[1,customer,o]", "[2,%3E%3D,,[6,count,,[0,o,Order][12,,,[1,prio,o]]][5,,2]]",
                                  "[0,o,Order]", "[1,prio,o]") +
                             "]",
                         "[0,c,Customer]"),
                    nullptr,
                    "SELECT \"c\".\"score\" AS \"score\" FROM \"customer\" AS \"c\" WHERE \"c\".\"cid\" IN (SELECT "
                    "\"o\".\"customer_id\" AS \"customer\" FROM \"order\" AS \"o\" QUALIFY count(\"o\".\"oid\") OVER "
                    "(PARTITION BY \"o\".\"prio\") >= 2)"},
        // A count per order of its own beside a value of the customer its filter calls: on, the count is a
        // sub-query correlated on the order and a key of the groups, as c.cid is.
        GoldenCase {"a_count_per_key_of_its_own_beside_its_target", Model::ORDERS,
                    Root("[1,oid,o][6,count,,[0,c,Customer][11,,,[14,customer,o,[5,,c]]][12,,,[0,o,Order]]][1,cid,c]", "",
                         "[0,o,Order][0,c,Customer]", "[0,o,Order]"),
                    plan::ROW_AGGREGATES,
                    "SELECT \"o\".\"oid\" AS \"oid\", " + COUNT_PER_O + " AS \"" + COUNT_PER_O_NAME + "\", \"c\".\"cid\" AS "
                    "\"cid\" FROM \"order\" AS \"o\" CROSS JOIN \"customer\" AS \"c\" GROUP BY \"o\".\"oid\", \"c\".\"cid\", " +
                        COUNT_PER_O,
                    "SELECT \"o\".\"oid\" AS \"oid\", count(\"c\".\"cid\") FILTER (WHERE COALESCE(\"o\".\"customer_id\" = "
                    "\"c\".\"cid\", FALSE)) AS \"" + COUNT_PER_O_NAME + "\", \"c\".\"cid\" AS \"cid\" FROM \"order\" AS \"o\" "
                    "CROSS JOIN \"customer\" AS \"c\" GROUP BY \"o\".\"oid\""},
        // A total per person of its own beside the groups of the companies: a sub-query correlated on the person,
        // which groups the rows too, after the company.
        GoldenCase {"a_total_per_key_of_its_own_beside_other_groups", Model::PEOPLE,
                    Root("[0,c,Company][6,sum,,[1,amount,o][12,,,[0,p,Person]]]",
                         "[2,%3D%3D,,[1,customer,o][0,p,Person]][2,%3D%3D,,[1,employer,p][0,c,Company]]",
                         "[0,o,Order][0,p,Person][0,c,Company]", "[0,c,Company]"),
                    nullptr,
                    "SELECT \"c\".\"id\" AS \"c\", (SELECT sum(\"o_per1\".\"amount\") FROM \"orders\" AS \"o_per1\" CROSS "
                    "JOIN \"person\" AS \"p_per1\" CROSS JOIN \"company\" AS \"c_per1\" WHERE \"o_per1\".\"customer_id\" = "
                    "\"p_per1\".\"id\" AND \"p_per1\".\"employer_id\" = \"c_per1\".\"id\" AND \"p_per1\".\"id\" IS NOT "
                    "DISTINCT FROM \"p\".\"id\") AS \"sum(o.amount)\" FROM \"orders\" AS \"o\" CROSS JOIN \"person\" AS \"p\" "
                    "CROSS JOIN \"company\" AS \"c\" WHERE \"o\".\"customer_id\" = \"p\".\"id\" AND \"p\".\"employer_id\" = "
                    "\"c\".\"id\" GROUP BY \"c\".\"id\", \"p\".\"id\""},
        // A count over ratings of its own per acquaintance, grouped by the acquaintance: the sub-query is
        // correlated on the join the grouping wrote, and the groups take that key once.
        GoldenCase {"a_count_correlated_on_the_grouping_key", Model::PEOPLE,
                    Root("[6,count,,[1,rating,p[5,,2020]]][1,knows,p]", "", "[0,p,Person]", "[1,knows,p]"), nullptr,
                    "SELECT (SELECT count(\"jv1_per1\".\"score\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"rating\" AS "
                    "\"jv1_per1\" CROSS JOIN \"knows\" AS \"jt2_per1\" WHERE \"jv1_per1\".\"person_id\" = \"p_per1\".\"id\" "
                    "AND \"jv1_per1\".\"year\" = 2020 AND \"jv1_per1\".\"score\" IS NOT NULL AND \"jt2_per1\".\"src\" = "
                    "\"p_per1\".\"id\" AND \"jt2_per1\".\"tgt\" IS NOT NULL AND \"jt2_per1\".\"tgt\" IS NOT DISTINCT FROM "
                    "\"jt1\".\"tgt\"), \"jt1\".\"tgt\" AS \"knows\" FROM \"person\" AS \"p\" CROSS JOIN \"knows\" AS "
                    "\"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" IS NOT NULL GROUP BY \"jt1\".\"tgt\""},
        // The lines summed per order before the joins, their own filter inside the groups.
        GoldenCase {"a_hierarchys_rows_one_per_entity", Model::ANIMALS,
                    Root("[1,name,a]", "[2,%3D%3D,,[1,region,a][5,,%27north%27]]", "[0,a,Animal]"), nullptr,
                    "SELECT \"a\".\"name\" AS \"name\" FROM (SELECT \"id\" AS \"id\", \"name\", \"region\" FROM \"animal\" AS "
                    "\"__sovra_entity\" WHERE NOT EXISTS (SELECT 1 FROM \"dog\" AS \"__sovra_other\" WHERE "
                    "\"__sovra_other\".\"region\" = \"__sovra_entity\".\"region\" AND \"__sovra_other\".\"number\" = "
                    "\"__sovra_entity\".\"number\") UNION ALL SELECT \"__sovra_entity\".\"id\" AS \"id\", "
                    "coalesce(\"__sovra_entity\".\"name\", \"__sovra_other\".\"name\") AS \"name\", \"__sovra_entity\".\"region\" "
                    "AS \"region\" FROM \"dog\" AS \"__sovra_entity\" LEFT JOIN \"animal\" AS \"__sovra_other\" ON "
                    "\"__sovra_other\".\"region\" = \"__sovra_entity\".\"region\" AND \"__sovra_other\".\"number\" = "
                    "\"__sovra_entity\".\"number\") AS \"a\" WHERE \"a\".\"region\" = 'north'"},
        GoldenCase {"a_hierarchy_without_a_table_of_its_own", Model::PETS, Root("[1,name,a]", "", "[0,a,Animal]"),
                    nullptr,
                    "SELECT \"a\".\"name\" AS \"name\" FROM (SELECT \"name\" FROM \"cat\" UNION ALL SELECT \"name\" FROM "
                    "\"dog\") AS \"a\""},
        GoldenCase {"a_hierarchy_of_subtypes_with_keys_of_their_own", Model::OWN_KEYS,
                    Root("[0,a,Animal]", "", "[0,a,Animal]"), nullptr,
                    "SELECT \"a\".\"id\" AS \"a\" FROM (SELECT \"id\" AS \"id\" FROM \"animal\" AS \"__sovra_entity\" WHERE "
                    "NOT EXISTS (SELECT 1 FROM \"dog\" AS \"__sovra_other\" WHERE \"__sovra_other\".\"id\" = "
                    "\"__sovra_entity\".\"id\") UNION ALL SELECT \"__sovra_entity\".\"id\" AS \"id\" FROM \"dog\" AS "
                    "\"__sovra_entity\" LEFT JOIN \"animal\" AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = "
                    "\"__sovra_entity\".\"id\" UNION ALL SELECT \"cat_id\" AS \"id\" FROM \"cat\") AS \"a\""},
        GoldenCase {"eager_groups", Model::SHOP, SHOP_TOTALS, plan::EAGER_AGGREGATION,
                    "SELECT \"c\".\"name\" AS \"name\", \"o\".\"id\" AS \"id\", any_value(\"l\".\"__sovra_eager_0\") "
                    "AS \"total\" FROM \"customer\" AS \"c\" CROSS JOIN \"ord\" AS \"o\" CROSS JOIN (SELECT "
                    "\"l\".\"order_id\" AS \"order_id\", sum(\"l\".\"qty\") AS \"__sovra_eager_0\" FROM \"line\" AS "
                    "\"l\" WHERE \"l\".\"qty\" > 1 GROUP BY \"l\".\"order_id\") AS \"l\" WHERE \"l\".\"order_id\" = "
                    "\"o\".\"id\" AND \"o\".\"cust\" = \"c\".\"id\" GROUP BY \"c\".\"name\", \"o\".\"id\"",
                    "SELECT \"c\".\"name\" AS \"name\", \"o\".\"id\" AS \"id\", sum(\"l\".\"qty\") AS \"total\" FROM "
                    "\"customer\" AS \"c\" CROSS JOIN \"ord\" AS \"o\" CROSS JOIN \"line\" AS \"l\" WHERE \"l\".\"order_id\" "
                    "= \"o\".\"id\" AND \"o\".\"cust\" = \"c\".\"id\" AND \"l\".\"qty\" > 1 GROUP BY \"c\".\"name\", "
                    "\"o\".\"id\""}),
    [](const ::testing::TestParamInfo<GoldenCase> &info) { return std::string(info.param.name); });

// The printers of what a compile decides print the statements the compile writes, on its own road: a tree the
// compile sends to per-key groups, totals apart or the rows a limit keeps first is printed as those statements
// (each hierarchy's union by its alias there, each decision of totals apart on the tree as rewritten), not as a
// plain compile of the tree; and where the compile refuses the tree, the printers refuse it too.
struct RoadCase {
	const char *name;
	std::string tree;
	std::string sql;             // "refused": the compile refuses the tree
	std::string branch_columns;  // plan::PrintBranchColumns
	std::string totals_apart;    // plan::PrintTotalsApartGroups
};

void PrintTo(const RoadCase &c, std::ostream *os) {
	*os << c.name;
}

class PrintersOfACompile : public ::testing::TestWithParam<RoadCase> {};

TEST_P(PrintersOfACompile, TakeTheCompilesRoad) {
	const RoadCase &c = GetParam();
	Catalog catalog;
	Register(Model::KENNELS, catalog);
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	if (c.sql == "refused") {
		EXPECT_THROW(CompileQuery(c.tree, catalog.Snapshot(), options), CompileError);
		EXPECT_THROW(plan::PrintBranchColumns(*root, catalog.Snapshot(), options), CompileError);
		EXPECT_THROW(plan::PrintTotalsApartGroups(*root, catalog.Snapshot(), options), CompileError);
		return;
	}
	EXPECT_EQ(CompileQuery(c.tree, catalog.Snapshot(), options).sql, c.sql);
	EXPECT_EQ(plan::PrintBranchColumns(*root, catalog.Snapshot(), options), c.branch_columns);
	EXPECT_EQ(plan::PrintTotalsApartGroups(*root, catalog.Snapshot(), options), c.totals_apart);
}

const char ANIMALS_PER_OWNER[] = "[6,count,,[0,a,Animal][12,,,[0,c,Owner]]]";
const char TOYS_PER_OWNER[] = "[6,count,,[0,t,Toy][12,,,[0,c,Owner]]]";
const char OWN_ANIMALS_AND_TOYS[] = "[2,%3D,,[1,owner,a][0,c,Owner]][2,%3D,,[1,owner,t][0,c,Owner]]";
const char ANIMALS_AND_TOYS[] = "[0,a,Animal][0,t,Toy]";
// The 1 == 1 an ungrouped top() writes, and its top 2 by `key`.
const char TOP_FILTER[] = "[2,=,,[5,,1][5,,1]]";
std::string Top2(const std::string &key) {
	return "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,," + key + "]]";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PrintersOfACompile,
    ::testing::Values(
        RoadCase {"plain", Root("[1,age,a]", "", "[0,a,Animal]"),
                  "SELECT \"a\".\"age\" AS \"age\" FROM (SELECT \"id\" AS \"id\", \"age\" FROM \"animal\" AS "
                  "\"__sovra_entity\" WHERE NOT EXISTS (SELECT 1 FROM \"dog\" AS \"__sovra_other\" WHERE "
                  "\"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") UNION ALL SELECT "
                  "\"__sovra_entity\".\"id\" AS \"id\", coalesce(\"__sovra_entity\".\"age\", "
                  "\"__sovra_other\".\"age\") AS \"age\" FROM \"dog\" AS \"__sovra_entity\" LEFT JOIN \"animal\" "
                  "AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") AS \"a\"",
                  "a reads key age, one row per entity\nquery reads columns age\nbranch Animal animal key id age merged\nbranch Dog dog key "
                  "id age merged\n",
                  "none"},
        // Two counts per owner that no filter joins: a query of its own per count, each grouped by the owner.
        RoadCase {"per_key_groups",
                  Root("[6,distinct,,[1,name,c]" + std::string(ANIMALS_PER_OWNER) + TOYS_PER_OWNER + "]",
                       OWN_ANIMALS_AND_TOYS, "[0,a,Animal][0,c,Owner][0,t,Toy]", "[0,c,Owner]"),
                  "WITH \"__sovra_g0\" AS (SELECT DISTINCT \"c\".\"id\" AS \"__sovra_k0\", \"c\".\"name\" AS "
                  "\"name\", count(\"a\".\"id\") FROM (SELECT \"id\" AS \"id\", \"owner_id\" FROM \"animal\" AS "
                  "\"__sovra_entity\" WHERE NOT EXISTS (SELECT 1 FROM \"dog\" AS \"__sovra_other\" WHERE "
                  "\"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") UNION ALL SELECT "
                  "\"__sovra_entity\".\"id\" AS \"id\", coalesce(\"__sovra_entity\".\"owner_id\", "
                  "\"__sovra_other\".\"owner_id\") AS \"owner_id\" FROM \"dog\" AS \"__sovra_entity\" LEFT JOIN "
                  "\"animal\" AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") AS "
                  "\"a\" CROSS JOIN \"owner\" AS \"c\" WHERE \"a\".\"owner_id\" = \"c\".\"id\" GROUP BY "
                  "\"c\".\"id\", \"c\".\"name\"), \"__sovra_g1\" AS (SELECT DISTINCT \"c\".\"id\" AS "
                  "\"__sovra_k0\", \"c\".\"name\" AS \"name\", count(\"t\".\"id\") FROM \"owner\" AS \"c\" CROSS "
                  "JOIN \"toy\" AS \"t\" WHERE \"t\".\"owner_id\" = \"c\".\"id\" GROUP BY \"c\".\"id\", "
                  "\"c\".\"name\"), \"__sovra_keys\" AS (SELECT #1 AS \"__sovra_j0\", #2 AS \"__sovra_j1\", #1, #2 "
                  "FROM \"__sovra_g0\" UNION SELECT #1 AS \"__sovra_j0\", #2 AS \"__sovra_j1\", #1, #2 FROM "
                  "\"__sovra_g1\") SELECT DISTINCT * FROM (SELECT COLUMNS(\"__sovra_keys\".* EXCLUDE "
                  "(\"__sovra_j0\", \"__sovra_j1\", \"__sovra_k0\")), COALESCE(COLUMNS(\"__sovra_a0\".* EXCLUDE "
                  "(\"__sovra_j0\", \"__sovra_j1\")), 0), COALESCE(COLUMNS(\"__sovra_a1\".* EXCLUDE "
                  "(\"__sovra_j0\", \"__sovra_j1\")), 0) FROM \"__sovra_keys\" LEFT JOIN (SELECT #1 AS "
                  "\"__sovra_j0\", #2 AS \"__sovra_j1\", #3 FROM \"__sovra_g0\") AS \"__sovra_a0\" ON "
                  "\"__sovra_a0\".\"__sovra_j0\" IS NOT DISTINCT FROM \"__sovra_keys\".\"__sovra_j0\" AND "
                  "\"__sovra_a0\".\"__sovra_j1\" IS NOT DISTINCT FROM \"__sovra_keys\".\"__sovra_j1\" LEFT JOIN "
                  "(SELECT #1 AS \"__sovra_j0\", #2 AS \"__sovra_j1\", #3 FROM \"__sovra_g1\") AS \"__sovra_a1\" "
                  "ON \"__sovra_a1\".\"__sovra_j0\" IS NOT DISTINCT FROM \"__sovra_keys\".\"__sovra_j0\" AND "
                  "\"__sovra_a1\".\"__sovra_j1\" IS NOT DISTINCT FROM \"__sovra_keys\".\"__sovra_j1\") AS "
                  "\"__sovra_groups\"",
                  "a reads key owner_id, one row per entity\nquery reads key columns owner_id\nbranch Animal animal key id owner_id merged\nbranch "
                  "Dog dog key id owner_id merged\n",
                  "none"},
        // The age of each animal beside the count of the toys: the rows of the one beside the total of the other,
        // each a query of its own (compiled plainly, the count would be a sub-query per animal).
        RoadCase {"totals_apart", Root("[1,age,a][6,count,,[0,t,Toy]]", "", ANIMALS_AND_TOYS),
                  "SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*) FROM (SELECT \"a\".\"age\" AS "
                  "\"age\" FROM (SELECT \"id\" AS \"id\", \"age\" FROM \"animal\" AS \"__sovra_entity\" WHERE NOT "
                  "EXISTS (SELECT 1 FROM \"dog\" AS \"__sovra_other\" WHERE \"__sovra_other\".\"id\" = "
                  "\"__sovra_entity\".\"id\") UNION ALL SELECT \"__sovra_entity\".\"id\" AS \"id\", "
                  "coalesce(\"__sovra_entity\".\"age\", \"__sovra_other\".\"age\") AS \"age\" FROM \"dog\" AS "
                  "\"__sovra_entity\" LEFT JOIN \"animal\" AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = "
                  "\"__sovra_entity\".\"id\") AS \"a\" GROUP BY \"a\".\"age\") AS \"__sovra_t0\" CROSS JOIN "
                  "(SELECT count(\"t\".\"id\") FROM \"toy\" AS \"t\") AS \"__sovra_t1\"",
                  "a reads key age, one row per entity\nquery reads columns age\nbranch Animal animal key id age merged\nbranch Dog dog key "
                  "id age merged\n",
                  "group 0 of a: [1,age,a]; where -; rows\ngroup 1 of t: [6,count,,[0,t,Toy]]; where -\n"},
        // The total age of the two oldest animals: the rows the limit keeps first, then their total.
        RoadCase {"limited_aggregates", Root("[6,sum,,[1,age,a]]", TOP_FILTER, "[0,a,Animal]", "", Top2("[1,age,a]")),
                  "WITH \"sovra_limited_rows\" AS (SELECT \"a\".\"age\" AS \"sovra_limited_0\" FROM (SELECT \"id\" "
                  "AS \"id\", \"age\" FROM \"animal\" AS \"__sovra_entity\" WHERE NOT EXISTS (SELECT 1 FROM "
                  "\"dog\" AS \"__sovra_other\" WHERE \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") UNION "
                  "ALL SELECT \"__sovra_entity\".\"id\" AS \"id\", coalesce(\"__sovra_entity\".\"age\", "
                  "\"__sovra_other\".\"age\") AS \"age\" FROM \"dog\" AS \"__sovra_entity\" LEFT JOIN \"animal\" "
                  "AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") AS \"a\" ORDER BY "
                  "\"a\".\"age\" DESC NULLS LAST LIMIT 2) SELECT sum(\"sovra_limited_rows\".\"sovra_limited_0\") "
                  "AS \"sum(a.age)\" FROM \"sovra_limited_rows\" AS \"sovra_limited_rows\"",
                  "a reads key age, one row per entity\nquery reads columns age\nbranch Animal animal key id age merged\nbranch Dog dog key "
                  "id age merged\n",
                  "none"},
        // The same ages beside the count, the two rows of the highest toy keys kept: the sort key is shown
        // first, and the totals apart are decided on that tree.
        RoadCase {"totals_apart_of_a_shown_sort_key",
                  Root("[1,age,a][6,count,,[0,t,Toy]]", TOP_FILTER, ANIMALS_AND_TOYS, "", Top2("[1,id,t]")),
                  "SELECT #1, #3, #2 FROM (SELECT COLUMNS(\"__sovra_t0\".*), COLUMNS(\"__sovra_t1\".*), "
                  "COLUMNS(\"__sovra_t2\".*) FROM (SELECT \"a\".\"age\" AS \"age\" FROM (SELECT \"id\" AS \"id\", "
                  "\"age\" FROM \"animal\" AS \"__sovra_entity\" WHERE NOT EXISTS (SELECT 1 FROM \"dog\" AS "
                  "\"__sovra_other\" WHERE \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") UNION ALL SELECT "
                  "\"__sovra_entity\".\"id\" AS \"id\", coalesce(\"__sovra_entity\".\"age\", "
                  "\"__sovra_other\".\"age\") AS \"age\" FROM \"dog\" AS \"__sovra_entity\" LEFT JOIN \"animal\" "
                  "AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") AS \"a\" GROUP BY "
                  "\"a\".\"age\") AS \"__sovra_t0\" CROSS JOIN (SELECT \"t\".\"id\" AS \"__sovra_sort_key_0\" FROM "
                  "\"toy\" AS \"t\" GROUP BY \"t\".\"id\") AS \"__sovra_t1\" CROSS JOIN (SELECT "
                  "count(\"t\".\"id\") FROM \"toy\" AS \"t\") AS \"__sovra_t2\" ORDER BY 2 DESC NULLS LAST LIMIT "
                  "2) AS \"__sovra_totals\" ORDER BY 3 DESC NULLS LAST LIMIT 2",
                  "a reads key age, one row per entity\nquery reads columns age\nbranch Animal animal key id age merged\nbranch Dog dog key "
                  "id age merged\n",
                  "group 0 of a: [1,age,a]; where [2,=,,[5,,1][5,,1]]; grouped by [12,,,[1,age,a]]; rows\ngroup 1 "
                  "of t: [7,__sovra_sort_key_0,,[1,id,t]]; where [2,=,,[5,,1][5,,1]]; grouped by [12,,,[0,t,Toy]]; "
                  "rows\ngroup 2 whole of group 1: [6,count,,[0,t,Toy][5,sovra_scalar_agg,true]]; where "
                  "[2,=,,[5,,1][5,,1]]\n"},
        // Counts per owner that no filter joins, beside a limit: refused.
        RoadCase {"a_limit_beside_per_key_groups_apart",
                  Root("[1,name,c]" + std::string(ANIMALS_PER_OWNER) + TOYS_PER_OWNER,
                       std::string(OWN_ANIMALS_AND_TOYS) + TOP_FILTER, "[0,a,Animal][0,c,Owner][0,t,Toy]", "[0,c,Owner]",
                       Top2("[1,name,c]")),
                  "refused", "", ""}),
    [](const ::testing::TestParamInfo<RoadCase> &info) { return std::string(info.param.name); });

} // namespace
