// per_key_groups: which queries of aggregates per the same keys fall into groups of variables that no filter
// joins, which filters each group keeps, and what the generator prints for them with the pass on and off.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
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
		catalog.RegisterConcept("City", "city", "cityid", "");
		catalog.RegisterConcept("Customer", "customer", "cid", "");
		catalog.RegisterConcept("Order", "order", "oid", "");
		catalog.RegisterConcept("Ticket", "ticket", "tid", "");
		catalog.RegisterProperty("City", "size", "size");
		catalog.RegisterProperty("Customer", "name", "name");
		catalog.RegisterProperty("Order", "amount", "amount");
		catalog.RegisterProperty("Ticket", "prio", "prio");
		catalog.RegisterRelationship("Customer", "city", "City", "FK:city_id");
		catalog.RegisterRelationship("Order", "customer", "Customer", "FK:customer_id");
		catalog.RegisterRelationship("Ticket", "customer", "Customer", "FK:customer_id");
	}
};

const char ORDERS[] = "[6,count,,[0,o,Order][12,,,[0,c,Customer]]]";
const char TICKETS[] = "[6,count,,[0,t,Ticket][12,,,[0,c,Customer]]]";
const char OWN_ORDERS[] = "[2,%3D,,[1,customer,o][0,c,Customer]]";
const char OWN_TICKETS[] = "[2,%3D,,[1,customer,t][0,c,Customer]]";
const char SOURCES[] = "[0,o,Order][0,c,Customer][0,t,Ticket]";

// Customers with their orders and tickets, grouped by the customer.
std::string PerCustomer(const std::string &items, const std::string &filters = "", const std::string &sources = SOURCES,
                        const std::string &grouping = "[0,c,Customer]") {
	return query_trees::Root("[6,distinct,,[1,name,c]" + items + "]", std::string(OWN_ORDERS) + OWN_TICKETS + filters,
	                         sources, grouping);
}

struct GroupsCase {
	const char *name;
	std::string text;
	std::string decided;
};

class PerKeyGroupsPass : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(PerKeyGroupsPass, Decides) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	CompileOptions options;
	std::string printed = plan::PrintPerKeyGroups(plan::DecidePerKeyGroups(*root, bound, options));
	if (GetParam().decided.rfind("refused: ", 0) == 0) {
		EXPECT_EQ(printed.substr(0, GetParam().decided.size()), GetParam().decided);  // the reason, not its advice
	} else {
		EXPECT_EQ(printed, GetParam().decided);
	}
	options.passes_off = {plan::PER_KEY_GROUPS};
	EXPECT_EQ(plan::PrintPerKeyGroups(plan::DecidePerKeyGroups(*root, bound, options)), "none");
}

const std::string ORDERS_GROUP = "group [6,count,,[0,o,Order][12,,,[0,c,Customer]]]; where [2,=,,[1,customer,o][0,c,Customer]]";
const std::string TICKETS_GROUP = "group [6,count,,[0,t,Ticket][12,,,[0,c,Customer]]]; where [2,=,,[1,customer,t][0,c,Customer]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, PerKeyGroupsPass,
    ::testing::Values(
        GroupsCase {"two_groups", PerCustomer(std::string(ORDERS) + TICKETS), ORDERS_GROUP + "\n" + TICKETS_GROUP + "\n"},
        // A distinct(...) among the items makes the whole row distinct, as one around them all does.
        GroupsCase {"distinct_among_the_items",
                    query_trees::Root("[1,name,c][6,distinct,," + std::string(ORDERS) + "]" + TICKETS,
                                      std::string(OWN_ORDERS) + OWN_TICKETS, SOURCES, "[0,c,Customer]"),
                    ORDERS_GROUP + "\n" + TICKETS_GROUP + "\n"},
        // A filter of one group's variables stays in that group; one on the key, or on what a single-valued
        // step from the key reaches, holds in every group.
        GroupsCase {"filters_of_a_group_and_of_the_key",
                    PerCustomer(std::string(ORDERS) + TICKETS,
                                "[2,%3E,,[1,amount,o][5,,5]][2,%3D%3D,,[1,name,c][5,,ann]][2,%3E,,[1,size,x][5,,3]]",
                                std::string(SOURCES) + "[0,x,City,[1,city,c]]"),
                    ORDERS_GROUP + " [2,>,,[1,amount,o][5,,5]] [2,==,,[1,name,c][5,,ann]] [2,>,,[1,size,x][5,,3]]\n" +
                        TICKETS_GROUP + " [2,==,,[1,name,c][5,,ann]] [2,>,,[1,size,x][5,,3]]\n"},
        // per(c) and per(c.cid) are one key.
        GroupsCase {"key_by_its_identity_column",
                    PerCustomer(std::string(ORDERS) + "[6,count,,[0,t,Ticket][12,,,[1,cid,c]]]", "", SOURCES,
                                "[0,c,Customer][1,cid,c]"),
                    ORDERS_GROUP + "\ngroup [6,count,,[0,t,Ticket][12,,,[1,cid,c]]]; where [2,=,,[1,customer,t][0,c,Customer]]\n"},
        // A total beside the groups: its own variables under their filters that read no key.
        GroupsCase {"total_beside",
                    PerCustomer(std::string(ORDERS) + TICKETS + "[7,total,,[6,sum,,[1,amount,o][5,sovra_scalar_agg,true]]]",
                                "[2,%3E,,[1,amount,o][5,,5]]"),
                    ORDERS_GROUP + " [2,>,,[1,amount,o][5,,5]]\n" + TICKETS_GROUP +
                        "\ntotal [7,total,,[6,sum,,[1,amount,o][5,sovra_scalar_agg,true]]]; where [2,>,,[1,amount,o][5,,5]]\n"},
        // A condition on the orders' count per customer keeps only the customers whose orders pass it.
        GroupsCase {"condition_on_a_group",
                    PerCustomer(std::string(ORDERS) + TICKETS, "[2,%3E,,[6,count,,[0,o,Order][12,,,[0,c,Customer]]][5,,1]]"),
                    ORDERS_GROUP + " [2,>,,[6,count,,[0,o,Order][12,,,[0,c,Customer]]][5,,1]]; keeps keys\n" + TICKETS_GROUP + "\n"},
        // A filter comparing an order with a ticket joins them: one group, the query as it stands.
        GroupsCase {"joined_by_a_filter", PerCustomer(std::string(ORDERS) + TICKETS, "[2,%3E,,[1,amount,o][1,prio,t]]"), "none"},
        GroupsCase {"one_aggregate", PerCustomer(ORDERS), "none"},
        // A limit, or a total over an embedded query, beside groups that are apart: no sound statement.
        GroupsCase {"limit_beside_groups_apart",
                    query_trees::Root("[1,name,c]" + std::string(ORDERS) + TICKETS, std::string(OWN_ORDERS) + OWN_TICKETS,
                                      SOURCES, "[0,c,Customer]",
                                      "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,name,c]]]"),
                    "refused: select(): these aggregates per the same keys range over groups of variables that no "
                    "filter joins"},
        GroupsCase {"total_over_an_embedded_query_beside_groups_apart",
                    PerCustomer(std::string(ORDERS) + TICKETS +
                                "[6,count,,[9,,,[10,,,[1,amount,p]][11,,,[2,%3E,,[1,amount,p][5,,6]]][12,,,][13,,,[0,p,Order]]"
                                "[15,,,]][5,sovra_scalar_agg,true]]"),
                    "refused: select(): an item over an embedded query stands beside aggregates per the same keys"},
        // Joined by a filter, the groups are one: the limit orders the one statement's rows.
        GroupsCase {"limit_beside_joined_groups",
                    query_trees::Root("[1,name,c]" + std::string(ORDERS) + TICKETS,
                                      std::string(OWN_ORDERS) + OWN_TICKETS + "[2,%3E,,[1,amount,o][1,prio,t]]", SOURCES,
                                      "[0,c,Customer]", "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,name,c]]]"),
                    "none"},
        GroupsCase {"other_keys",
                    PerCustomer(std::string(ORDERS) + "[6,count,,[0,t,Ticket][12,,,[1,prio,t]]]"), "none"},
        // A value of a group's own variable repeats per row of that group.
        GroupsCase {"value_of_a_group", query_trees::Root("[6,distinct,,[1,amount,o]" + std::string(ORDERS) + TICKETS + "]",
                                                          std::string(OWN_ORDERS) + OWN_TICKETS, SOURCES, "[0,c,Customer]"),
                    "none"},
        GroupsCase {"no_value", query_trees::Root(std::string(ORDERS) + TICKETS, std::string(OWN_ORDERS) + OWN_TICKETS,
                                                  SOURCES, "[0,c,Customer]"),
                    "none"}),
    [](const ::testing::TestParamInfo<GroupsCase> &info) { return std::string(info.param.name); });

// On, each group's rows are a query of their own joined on the keys and values; off, the one statement joins
// the orders with the tickets.
TEST(PerKeyGroupsCompile, OnAndOff) {
	Model m;
	CompileOptions on;
	CompileOptions off;
	off.passes_off = {plan::PER_KEY_GROUPS};
	std::string text = PerCustomer(std::string(ORDERS) + TICKETS, "[2,%3E,,[1,amount,o][5,,5]]");
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), off).sql,
	          "SELECT DISTINCT \"c\".\"name\" AS \"name\", count(\"o\".\"oid\"), count(\"t\".\"tid\") FROM \"order\" AS "
	          "\"o\" CROSS JOIN \"customer\" AS \"c\" CROSS JOIN \"ticket\" AS \"t\" WHERE \"o\".\"customer_id\" = "
	          "\"c\".\"cid\" AND \"t\".\"customer_id\" = \"c\".\"cid\" AND \"o\".\"amount\" > 5 GROUP BY \"c\".\"cid\", "
	          "\"c\".\"name\"");
	const std::string joined = "\"__sovra_j0\", \"__sovra_j1\"";
	auto on_keys = [](const std::string &alias) {
		return "\"" + alias + "\".\"__sovra_j0\" IS NOT DISTINCT FROM \"__sovra_keys\".\"__sovra_j0\" AND \"" + alias +
		       "\".\"__sovra_j1\" IS NOT DISTINCT FROM \"__sovra_keys\".\"__sovra_j1\"";
	};
	EXPECT_EQ(
	    CompileQuery(text, m.catalog.Snapshot(), on).sql,
	    "WITH \"__sovra_g0\" AS (SELECT DISTINCT \"c\".\"cid\" AS \"__sovra_k0\", \"c\".\"name\" AS \"name\", "
	    "count(\"o\".\"oid\") FROM \"order\" AS \"o\" CROSS JOIN \"customer\" AS \"c\" WHERE \"o\".\"customer_id\" = "
	    "\"c\".\"cid\" AND \"o\".\"amount\" > 5 GROUP BY \"c\".\"cid\", \"c\".\"name\"), \"__sovra_g1\" AS (SELECT "
	    "DISTINCT \"c\".\"cid\" AS \"__sovra_k0\", \"c\".\"name\" AS \"name\", count(\"t\".\"tid\") FROM \"customer\" "
	    "AS \"c\" CROSS JOIN \"ticket\" AS \"t\" WHERE \"t\".\"customer_id\" = \"c\".\"cid\" GROUP BY \"c\".\"cid\", "
	    "\"c\".\"name\"), \"__sovra_keys\" AS (SELECT #1 AS \"__sovra_j0\", #2 AS \"__sovra_j1\", #1, #2 FROM "
	    "\"__sovra_g0\" UNION SELECT #1 AS \"__sovra_j0\", #2 AS \"__sovra_j1\", #1, #2 FROM \"__sovra_g1\") SELECT "
	    "DISTINCT * FROM (SELECT COLUMNS(\"__sovra_keys\".* EXCLUDE (" + joined + ", \"__sovra_k0\")), "
	    "COALESCE(COLUMNS(\"__sovra_a0\".* EXCLUDE (" + joined + ")), 0), COALESCE(COLUMNS(\"__sovra_a1\".* EXCLUDE (" +
	        joined + ")), 0) FROM \"__sovra_keys\" LEFT JOIN (SELECT #1 AS \"__sovra_j0\", #2 AS \"__sovra_j1\", #3 FROM "
	    "\"__sovra_g0\") AS \"__sovra_a0\" ON " + on_keys("__sovra_a0") + " LEFT JOIN (SELECT #1 AS \"__sovra_j0\", #2 "
	    "AS \"__sovra_j1\", #3 FROM \"__sovra_g1\") AS \"__sovra_a1\" ON " + on_keys("__sovra_a1") + ") AS "
	    "\"__sovra_groups\"");
	// The columns come back in the order the query writes them.
	std::string value_last = query_trees::Root("[6,distinct,," + std::string(ORDERS) + "[1,name,c]" + TICKETS + "]",
	                                           std::string(OWN_ORDERS) + OWN_TICKETS, SOURCES, "[0,c,Customer]");
	std::string sql = CompileQuery(value_last, m.catalog.Snapshot(), on).sql;
	EXPECT_NE(sql.find(" SELECT DISTINCT #2, #1, #3 FROM (SELECT COLUMNS(\"__sovra_keys\""), std::string::npos) << sql;
}

} // namespace
