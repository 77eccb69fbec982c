// What the compile of a query decides before any of its sources is registered, from the tree, the bound plan
// and its key joins alone: the variables its grouping keys group, the filters its bindings and graph calls
// take whole and those a graph call's node set holds, the roads of its relationship and weighted calls, the
// decisions on its aggregates (the projected ones, the totals over rows of their own, the aggregates' own member
// rows), the independent totals and eager_aggregation. Registration and the writing read this record; none
// of it is decided again from the variables as registered.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddOrderLines(catalog, {"Node", "Edge", "Node.label", "Edge.src", "Edge.dst"});
	}
};

struct DecisionCase {
	const char *name;
	std::string tree;
	std::string decided;
	bool keys_verified = false;  // every order's customer is stored: the plan may remove a join by its key
};

class SourcesDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(SourcesDecision, IsTakenOnThePlan) {
	Model m;
	const DecisionCase &c = GetParam();
	CompileOptions options;
	if (c.keys_verified) {
		options.verify_concept_reference = [](const std::string &, const std::string &,
		                                      const std::vector<CompileOptions::KeyedTable> &, bool) { return true; };
	}
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options), c.decided);
	// The compile takes the same record: it writes the query without deciding anything again.
	EXPECT_NO_THROW(CompileQuery(c.tree, m.catalog.Snapshot(), options));
}

using query_trees::Root;

const char COUNT_ORDERS[] = "[7,n,,[6,count,,[0,o,Ord]]]";
const char COUNT_KNOWS[] = "[6,count,,[1,knows,p]]";

// degree(n, d) over Node, its node set the rows of n.
const char DEGREE_OF_N[] =
    "[14,degree,n,[5,,d][16,degree,,[5,,node][5,,node_degree][5,node_concept,Node][5,edge_concept,Edge]"
    "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,1]"
    "[5,weighted,0][5,aggregator,][5,param_of,n]]]";
const char LABEL_AT_LEAST_B[] = "[2,%3E%3D,,[1,label,n][5,,'b']]";

INSTANTIATE_TEST_SUITE_P(
    Queries, SourcesDecision,
    ::testing::Values(
        // Orders per customer, the customer's join removed (its key is the order's key column): the customer
        // is grouped by itself all the same.
        DecisionCase {"grouped_through_a_removed_join",
                      Root(std::string("[0,c,Customer]") + COUNT_ORDERS, "", "[0,o,Ord][0,c,Customer,[1,customer,o]]",
                           "[0,c,Customer]"),
                      "grouped c\nitem [0,c,Customer] reads c\nitem [7,n,,[6,count,,[0,o,Ord]]] reads o\n"
                      "projected [6,count,,[0,o,Ord]]\neager none", true},
        // Grouped by a value variable an equality binds to the order's customer: the customer the order
        // reaches is one per group, so its name is one value of the group.
        DecisionCase {"grouped_by_a_bound_value",
                      Root(std::string("[1,name,d]") + COUNT_ORDERS, "[2,%3D%3D,,[0,x,Primitive][1,customer,o]]",
                           "[0,o,Ord][0,d,Customer,[1,customer,o]]", "[0,x,Primitive]"),
                      "grouped d,x\nitem [1,name,d] reads d\nitem [7,n,,[6,count,,[0,o,Ord]]] reads o\n"
                      "consumed [2,==,,[0,x,Primitive][1,customer,o]]\nx bound to [1,customer,o]\n"
                      "projected [6,count,,[0,o,Ord]]\neager none"},
        // The first equality of a value variable binds it and is taken whole; the second is a condition on
        // the value it bound, written as one.
        DecisionCase {"only_the_binding_equality_is_taken",
                      Root("[1,id,o]", "[2,%3D%3D,,[0,x,Primitive][1,prio,o]][2,%3D%3D,,[0,x,Primitive][5,,1]]",
                           "[0,o,Ord]"),
                      "grouped -\nconsumed [2,==,,[0,x,Primitive][1,prio,o]]\nx bound to [1,prio,o]\neager none"},
        // A weighted call binding its value and its index is taken once, as one filter; the comparison of
        // the value it binds is not.
        DecisionCase {"a_weighted_call_binding_two_variables",
                      Root("[1,name,p][0,w,Primitive][0,t,Primitive]",
                           "[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]][2,%3E,,[0,w,Primitive][5,,10]]",
                           "[0,p,Person][0,q,Person]"),
                      "grouped -\nconsumed [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]\n"
                      "call [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]] bridge binds w binds t\n"
                      "t bound to index column 1 of the join of [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]\n"
                      "w bound to the value column of the join of [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]\n"
                      "eager none"},
        // A graph call is taken whole; the node set of the call's own variable holds the filter on that
        // variable's rows, the variable read by its key alone (the call's node column stands for it).
        DecisionCase {"a_node_set_holding_its_filter",
                      Root("[1,id,n][0,d,Primitive]", std::string(DEGREE_OF_N) + LABEL_AT_LEAST_B, "[0,n,Node]"),
                      std::string("grouped -\nconsumed ") + DumpTree(*ReadTree(DEGREE_OF_N)) + "\n"
                          "held [2,>=,,[1,label,n][5,,'b']] by n\nd bound to result column 2 of the join of " +
                          DumpTree(*ReadTree(DEGREE_OF_N)) + "\neager none"},
        // Its label read besides: the node's row stays, and the filter is one of the query's.
        DecisionCase {"a_node_set_read_beyond_its_filter",
                      Root("[1,label,n][0,d,Primitive]", std::string(DEGREE_OF_N) + LABEL_AT_LEAST_B, "[0,n,Node]"),
                      std::string("grouped -\nconsumed ") + DumpTree(*ReadTree(DEGREE_OF_N)) +
                          "\nd bound to result column 2 of the join of " + DumpTree(*ReadTree(DEGREE_OF_N)) +
                          "\neager none"},
        // Acquaintances per name: the bridge rows are the count's own, an optional person's as well.
        DecisionCase {"member_rows_of_an_aggregate",
                      Root(std::string("[1,name,p]") + COUNT_KNOWS, "", "[0,p,Person]", "[1,name,p]"),
                      // the count reads each group's rows: the query groups by keys of its own
                      "grouped -\nitem 1 named count(Person.id)\ngrouping keys of its own\nprojected [6,count,,[1,knows,p]]\n"
                      "own members [6,count,,[1,knows,p]]\nmember rows per group [6,count,,[1,knows,p]]\n"
                      "query rows read p(id) for [6,count,,[1,knows,p]]\neager none"},
        // The same count of a variable no source gives, which the filters name ("q == p"): planned after the
        // sources, its members are counted over rows of their own as a source's are.
        DecisionCase {"member_rows_of_a_variable_the_filters_name",
                      Root("[1,name,p][6,count,,[1,knows,q]]", "[2,%3D%3D,,[0,q,Person][0,p,Person]]", "[0,p,Person]",
                           "[1,name,p]"),
                      "grouped -\nnamed q\nitem 1 named count(Person.id)\ngrouping keys of its own\nprojected [6,count,,[1,knows,q]]\n"
                      "own members [6,count,,[1,knows,q]]\nmember rows per group [6,count,,[1,knows,q]]\n"
                      "query rows read q(id) for [6,count,,[1,knows,q]]\neager none"},
        DecisionCase {"member_rows_of_an_optional_variable",
                      Root(std::string("[1,name,p]") + COUNT_KNOWS, "", "[0,p,Person[5,optional,true]]", "[1,name,p]"),
                      "grouped -\nitem 1 named count(Person.id)\ngrouping keys of its own\nprojected [6,count,,[1,knows,p]]\n"
                      "own members [6,count,,[1,knows,p]]\nmember rows per group [6,count,,[1,knows,p]]\n"
                      "query rows read p(id) for [6,count,,[1,knows,p]]\neager none"},
        // People and acquaintances: the acquaintances are a total over rows of their own, the bridge's.
        DecisionCase {"a_total_over_rows_of_its_own",
                      Root(std::string("[6,count,,[0,p,Person]]") + COUNT_KNOWS, "", "[0,p,Person]"),
                      "grouped -\nitem 0 named count(p.id)\nitem 1 named count(Person.id)\nprojected [6,count,,[0,p,Person]]\n"
                      "projected [6,count,,[1,knows,p]]\n"
                      "own rows [6,count,,[1,knows,p]]\nown members [6,count,,[1,knows,p]]\nmember rows total [6,count,,[1,knows,p]]\n"
                      "query rows read p(id) for [6,count,,[1,knows,p]]\neager none"},
        // Each order's line total, per order and customer name: the lines are grouped per order first.
        DecisionCase {"eager_groups",
                      Root("[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]",
                           "[14,order,l,[5,,o]][14,customer,o,[5,,c]]", "[0,c,Customer][0,o,Ord][0,l,Line]",
                           "[1,name,c][1,id,o]"),
                      "grouped c,o\nitem [1,name,c] reads c\nitem [1,id,o] reads o\nitem [7,total,,[6,sum,,[1,qty,l]]] reads l\n"
                      "call [14,order,l,[5,,o]] join\ncall [14,customer,o,[5,,c]] join\n"
                      "projected [6,sum,,[1,qty,l]]\neager groups l per l.order_id = o; where -; having -\n"
                      "aggregate [6,sum,,[1,qty,l]]\n"},
        // The same with a count of people, whom no source, filter or enclosing query gives: the rows range over
        // them too, planned before any projection is written, so the lines are not grouped before that join.
        DecisionCase {"a_variable_only_the_projections_name",
                      Root("[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]][7,k,,[6,count,,[0,x,Person]]]",
                           "[14,order,l,[5,,o]][14,customer,o,[5,,c]]", "[0,c,Customer][0,o,Ord][0,l,Line]",
                           "[1,name,c][1,id,o]"),
                      "grouped c,o\nprojections name x\nitem [1,name,c] reads c\nitem [1,id,o] reads o\n"
                      "item [7,total,,[6,sum,,[1,qty,l]]] reads l\nitem [7,k,,[6,count,,[0,x,Person]]] reads x\n"
                      "call [14,order,l,[5,,o]] join\ncall [14,customer,o,[5,,c]] join\n"
                      "projected [6,sum,,[1,qty,l]]\nprojected [6,count,,[0,x,Person]]\n"
                      "eager none"}),
    [](const ::testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

// What the writing of the filters reads of the query's variables, decided before any is registered: the
// equality joins, the contradiction, the parts holding scalar aggregates, and what the bindings and grouping
// keys mention first (registered before those parts are written). The compile writes what the record says.
struct WrittenCase {
	const char *name;
	std::string tree;
	std::string decided;
	std::vector<std::string> sql;  // texts the statement holds
	bool contradiction = false;
};

class DecidedBeforeTheFilters : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(DecidedBeforeTheFilters, IsWrittenAsDecided) {
	Model m;
	const WrittenCase &c = GetParam();
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options), c.decided);
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), options);
	EXPECT_EQ(result.contradiction, c.contradiction) << result.sql;
	for (auto &text : c.sql) {
		EXPECT_NE(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
}

// A query over a common table expression of orders' priorities, its projections, filters and grouping keys.
std::string OverPriorities(const std::string &projections, const std::string &filters, const std::string &grouping,
                           const std::string &sources = "") {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,," + grouping + "][13,,," + sources +
	       "][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]";
}

const char SUM_QTY[] = "[6,sum,,[1,qty,l][5,sovra_scalar_agg,true]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, DecidedBeforeTheFilters,
    ::testing::Values(
        // o.customer == c, both the query's own: the join o.customer(c).
        WrittenCase {"an_equality_join",
                     Root("[1,id,o][1,name,c]", "[2,%3D%3D,,[1,customer,o][0,c,Customer]]", "[0,o,Ord][0,c,Customer]"),
                     "grouped -\njoin o.customer(c) [2,==,,[1,customer,o][0,c,Customer]]\neager none",
                     {"\"o\".\"customer_id\" = \"c\".\"id\""}},
        // The order is no source: the grouping key names it first, and it is registered before the filters
        // are written, so the equality is the join all the same.
        WrittenCase {"an_equality_join_of_a_variable_the_grouping_keys_name",
                     Root("[1,name,c][7,n,,[6,count,,[0,o,Ord]]]", "[2,%3D%3D,,[1,customer,o][0,c,Customer]]",
                          "[0,c,Customer]", "[1,name,c][0,o,Ord]"),
                     "grouped c,o\nprojections name o\ngrouping mentions o\n"
                     "item [1,name,c] reads c\nitem [7,n,,[6,count,,[0,o,Ord]]] reads o\n"
                     "join o.customer(c) [2,==,,[1,customer,o][0,c,Customer]]\nprojected [6,count,,[0,o,Ord]]\n"
                     "eager none",
                     {"\"o\".\"customer_id\" = \"c\".\"id\""}},
        // An optional customer is no join: the equality is a condition.
        WrittenCase {"no_join_to_an_optional_variable",
                     Root("[1,id,o]", "[2,%3D%3D,,[1,customer,o][0,c,Customer]]",
                          "[0,o,Ord][0,c,Customer[5,optional,true]]"),
                     "grouped -\neager none", {}},
        // A priority pinned to two values: no row.
        WrittenCase {"a_property_pinned_twice",
                     Root("[1,id,o]", "[2,%3D%3D,,[1,prio,o][5,,1]][2,%3D%3D,,[1,prio,o][5,,2]]", "[0,o,Ord]"),
                     "grouped -\ncontradiction\neager none", {}, true},
        // A column of the common table expression pinned twice: single-valued once its table is registered,
        // which the grouping key that mentions it first does before the filters are written.
        WrittenCase {"a_table_column_pinned_twice_that_a_grouping_key_mentions_first",
                     OverPriorities("[1,prio,pr]", "[2,%3D%3D,,[1,prio,pr][5,,1]][2,%3D%3D,,[1,prio,pr][5,,2]]",
                                    "[1,prio,pr]"),
                     "grouped -\ngrouping mentions table pr\ncontradiction\neager none", {}, true},
        // A value variable bound to its column first: the binding's value mentions the table.
        WrittenCase {"a_table_a_binding_mentions_first",
                     OverPriorities("[0,x,Primitive]",
                                    "[2,%3D%3D,,[0,x,Primitive][1,prio,pr]][2,%3D%3D,,[1,prio,pr][5,,1]]"
                                    "[2,%3D%3D,,[1,prio,pr][5,,2]]",
                                    ""),
                     "grouped -\nbindings mention table pr\ncontradiction\n"
                     "consumed [2,==,,[0,x,Primitive][1,prio,pr]]\nx bound to [1,prio,pr]\neager none",
                     {}, true},
        // The table a filter mentions first, then one only an item mentions: each registered as its part is
        // about to be written, and read by its name.
        WrittenCase {"tables_a_filter_and_an_item_mention_first",
                     "[9,,,[10,,,[1,prio,pr][1,n,main.ord]][11,,,[2,%3E,,[1,prio,pr][5,,1]]][12,,,][13,,,]"
                     "[15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                     "grouped -\nfilter [2,>,,[1,prio,pr][5,,1]] mentions table pr\n"
                     "item [1,n,main.ord] mentions table main.ord\neager none",
                     {"FROM \"pr\" AS \"pr\"", "\"main\".\"ord\"", "\"pr\".\"prio\" > 1"}},
        // A sort key alone reads the table: registered before the sort keys are written.
        WrittenCase {"a_table_a_sort_key_mentions_first",
                     "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]"
                     "[16,,,[6,sort_key_DESC,,[1,prio,pr]]]]",
                     "grouped -\nsort keys mention table pr\neager none",
                     {"FROM \"pr\"", "ORDER BY \"pr\".\"prio\" DESC"}},
        // A scalar total beside the lines: the projection holding it is written last.
        WrittenCase {"a_scalar_total",
                     Root(std::string("[1,qty,l][7,share,,[2,/,,[1,qty,l]") + SUM_QTY + "]]", "", "[0,l,Line]"),
                     std::string("grouped -\nlate projection [7,share,,[2,/,,[1,qty,l]") + SUM_QTY +
                         "]] holds sum\ntotals the query's rows\nprojected " + SUM_QTY + "\neager none",
                     {"(SELECT sum("}},
        // The parts written last plan what they mention first too, in the order they are written (the filters,
        // the items, the sort keys), the arguments of their scalar aggregates among it; all of it is registered
        // before the rows those aggregates total are taken, so the rows are the ones the query ends with.
        WrittenCase {"a_table_a_late_item_mentions_first",
                     OverPriorities(std::string("[1,qty,l][7,t,,[2,%2B,,[1,prio,pr]") + SUM_QTY + "]]", "", "", "[0,l,Line]"),
                     std::string("grouped -\nlate projection [7,t,,[2,+,,[1,prio,pr]") + SUM_QTY + "]] holds sum\ntotals the query's rows\n"
                         "late item [7,t,,[2,+,,[1,prio,pr]" + SUM_QTY + "]] mentions table pr\nprojected " + SUM_QTY + "\neager none", {"FROM \"line\" AS \"l\" CROSS JOIN \"pr\" AS \"pr\"",
                           "\"pr\".\"prio\" + (SELECT sum(\"l\".\"qty\") FROM \"line\" AS \"l\" CROSS JOIN \"pr\" AS \"pr\")"}},
        WrittenCase {"a_table_by_name_a_late_item_mentions_first",
                     OverPriorities(std::string("[1,qty,l][7,t,,[2,%2B,,[1,n,main.ord]") + SUM_QTY + "]]", "", "", "[0,l,Line]"),
                     std::string("grouped -\nlate projection [7,t,,[2,+,,[1,n,main.ord]") + SUM_QTY + "]] holds sum\ntotals the query's rows\n"
                         "late item [7,t,,[2,+,,[1,n,main.ord]" + SUM_QTY + "]] mentions table main.ord\nprojected " + SUM_QTY + "\neager none", {"(SELECT sum(\"l\".\"qty\") FROM \"line\" AS \"l\" CROSS JOIN \"main\".\"ord\" AS \"main.ord\") AS \"t\" "
                           "FROM \"line\" AS \"l\" CROSS JOIN \"main\".\"ord\" AS \"main.ord\""}},
        WrittenCase {"a_table_a_late_filter_mentions_first",
                     OverPriorities("[1,qty,l]", std::string("[2,%3E,,[1,prio,pr]") + SUM_QTY + "]", "", "[0,l,Line]"),
                     std::string("grouped -\nlate filter [2,>,,[1,prio,pr]") + SUM_QTY + "] holds sum\ntotals the query's rows\n"
                         "late filter [2,>,,[1,prio,pr]" + SUM_QTY + "] mentions table pr\neager none", {"CROSS JOIN \"pr\" AS \"pr\" WHERE \"pr\".\"prio\" > (SELECT sum(\"l\".\"qty\") FROM \"line\" AS \"l\" CROSS JOIN \"pr\""}},
        WrittenCase {"a_table_a_scalar_aggregates_argument_mentions_first",
                     OverPriorities(std::string("[1,qty,l][7,t,,[6,max,,[1,prio,pr][5,sovra_scalar_agg,true]]]"), "", "", "[0,l,Line]"),
                     "grouped -\nlate projection [7,t,,[6,max,,[1,prio,pr][5,sovra_scalar_agg,true]]] holds max\ntotals the query's rows\n"
                     "late item [7,t,,[6,max,,[1,prio,pr][5,sovra_scalar_agg,true]]] mentions table pr\n"
                     "projected [6,max,,[1,prio,pr][5,sovra_scalar_agg,true]]\neager none", {"(SELECT max(\"pr\".\"prio\") FROM \"line\" AS \"l\" CROSS JOIN \"pr\" AS \"pr\") AS \"t\" FROM \"line\" AS \"l\" CROSS JOIN \"pr\""}},
        WrittenCase {"a_table_late_sort_keys_mention_first",
                     std::string("[9,,,[10,,,[1,qty,l]][11,,,][12,,,][13,,,[0,l,Line]][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]"
                                 "[16,,,[6,sort_key_DESC,,[2,-,,[1,prio,pr]") + SUM_QTY + "]]]]",
                     std::string("grouped -\nlate sort key [6,sort_key_DESC,,[2,-,,[1,prio,pr]") + SUM_QTY + "]] holds sum\n"
                         "totals the query's rows\nlate sort keys mention table pr\neager none", {"FROM \"line\" AS \"l\" CROSS JOIN \"pr\" AS \"pr\" ORDER BY (\"pr\".\"prio\" - (SELECT sum("}},
        // A weighted call's value named nowhere else is read by nothing: no first mention of the item holding it,
        // and the call asks for the pair whatever its value.
        WrittenCase {"a_weighted_value_named_nowhere_else_in_an_item",
                     Root("[1,name,p][27,sells,p,[5,,q][0,x,Primitive][5,,1]]", "", "[0,p,Person][0,q,Person]"),
                     "grouped -\ntested [27,sells,p,[5,,q][0,x,Primitive][5,,1]] whatever its value\neager none",
                     {"EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p\".\"id\" AND \"sale\".\"tgt\" = "
                            "\"q\".\"id\" AND \"sale\".\"day\" = 1)"}},
        // Read first by an item written before: registered by then, nothing to plan late.
        WrittenCase {"a_table_an_earlier_item_mentions_first",
                     OverPriorities(std::string("[1,prio,pr][7,t,,[2,%2B,,[1,prio,pr]") + SUM_QTY + "]]", "", "", "[0,l,Line]"),
                     std::string("grouped -\nitem [1,prio,pr] mentions table pr\nlate projection [7,t,,[2,+,,[1,prio,pr]") + SUM_QTY +
                         "]] holds sum\ntotals the query's rows\nprojected " + SUM_QTY + "\neager none", {"(SELECT sum(\"l\".\"qty\") FROM \"line\" AS \"l\" CROSS JOIN \"pr\" AS \"pr\")"}},
        // A scalar aggregate over rows of its own (a multi-valued member only it reads): what its filter mentions
        // first joins those rows, not the query's.
        WrittenCase {"a_table_a_scalar_aggregate_over_rows_of_its_own_mentions",
                     OverPriorities("[1,name,x][7,k,,[6,count,,[1,knows,x][11,,,[2,%3E,,[1,prio,pr][5,,1]]][5,sovra_scalar_agg,true]]]",
                                    "", "", "[0,x,Person]"),
                     "grouped -\nlate projection [7,k,,[6,count,,[1,knows,x][11,,,[2,>,,[1,prio,pr][5,,1]]][5,sovra_scalar_agg,true]]] holds count\n"
                     "totals the query's rows\nscalar rows of [6,count,,[1,knows,x][11,,,[2,>,,[1,prio,pr][5,,1]]][5,sovra_scalar_agg,true]] "
                     "mention table pr\nprojected [6,count,,[1,knows,x][11,,,[2,>,,[1,prio,pr][5,,1]]][5,sovra_scalar_agg,true]]\n"
                     "own members [6,count,,[1,knows,x][11,,,[2,>,,[1,prio,pr][5,,1]]][5,sovra_scalar_agg,true]]\n"
                     "member rows scalar [6,count,,[1,knows,x][11,,,[2,>,,[1,prio,pr][5,,1]]][5,sovra_scalar_agg,true]]\neager none", {"(SELECT count(\"jt1\".\"tgt\") FILTER (WHERE (\"pr\".\"prio\" > 1)) FROM \"person\" AS \"x\" CROSS JOIN "
                           "\"pr\" AS \"pr\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"x\".\"id\" AND \"jt1\".\"tgt\" IS NOT NULL) AS \"k\" "
                           "FROM \"person\" AS \"x\""}}),
    [](const ::testing::TestParamInfo<WrittenCase> &info) { return std::string(info.param.name); });

// How each aggregate over members of its own takes them (member_rows), decided before anything is written, and
// the statement the writer prints from it: the aggregate's own rows hold the members' joins, the query's rows
// do not; an aggregate the decision leaves out reads them joined to the query's rows.
struct MemberRowsCase {
	const char *name;
	std::string tree;
	std::string decided;           // the decision's lines on own members and member rows
	std::vector<std::string> sql;  // texts the statement holds, in order
};

class MemberRows : public ::testing::TestWithParam<MemberRowsCase> {};

TEST_P(MemberRows, AreDecidedBeforeTheWriting) {
	Model m;
	const MemberRowsCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions());
	std::string lines;
	for (size_t at = 0; at < decision.size();) {
		size_t end = std::min(decision.find('\n', at), decision.size() - 1);
		std::string line = decision.substr(at, end - at + 1);
		if (line.rfind("own members ", 0) == 0 || line.rfind("member rows ", 0) == 0) {
			lines += line;
		}
		at = end + 1;
	}
	EXPECT_EQ(lines, c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	size_t from = 0;
	for (auto &text : c.sql) {
		size_t found = sql.find(text, from);
		ASSERT_NE(found, std::string::npos) << text << "\n" << sql;
		from = found + text.size();
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, MemberRows,
    ::testing::Values(
        // Per name: each group's rows with the acquaintances, correlated on the name.
        MemberRowsCase {"per_group", Root(std::string("[1,name,p]") + COUNT_KNOWS, "", "[0,p,Person]", "[1,name,p]"),
                        "own members [6,count,,[1,knows,p]]\nmember rows per group [6,count,,[1,knows,p]]\n",
                        {"(SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"knows\" AS \"jt1_per1\" "
                         "WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" IS NOT NULL AND \"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\")",
                         " FROM \"person\" AS \"p\" GROUP BY"}},
        // Per a key of its own: the rows of that key with the acquaintances.
        MemberRowsCase {"per_other_keys",
                        Root("[1,name,p][1,id,p][6,count,,[1,knows,p][12,,,[1,name,p]]]", "", "[0,p,Person]", "[1,name,p][1,id,p]"),
                        "own members [6,count,,[1,knows,p][12,,,[1,name,p]]]\n"
                        "member rows per other keys [6,count,,[1,knows,p][12,,,[1,name,p]]]\n",
                        {"(SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"knows\" AS \"jt1_per1\" "
                         "WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" IS NOT NULL AND \"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\")",
                         " FROM \"person\" AS \"p\" GROUP BY"}},
        // Beside a count of the people: all the people's rows with the acquaintances.
        MemberRowsCase {"total", Root(std::string("[6,count,,[0,p,Person]]") + COUNT_KNOWS, "", "[0,p,Person]"),
                        "own members [6,count,,[1,knows,p]]\nmember rows total [6,count,,[1,knows,p]]\n",
                        {"SELECT count(\"p\".\"id\"), (SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS \"p_per1\" CROSS JOIN "
                         "\"knows\" AS \"jt1_per1\" WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" IS NOT NULL) AS \"count(Person.id)\" "
                         "FROM \"person\" AS \"p\""}},
        // A scalar total: the query's rows, as they stand, with the acquaintances, which the query's rows do not join.
        MemberRowsCase {"scalar",
                        Root("[6,count,,[1,name,p][12,,,[1,name,p]]][6,count,,[1,knows,p][5,sovra_scalar_agg,true]]", "",
                             "[0,p,Person]", "[1,name,p]"),
                        "own members [6,count,,[1,knows,p][5,sovra_scalar_agg,true]]\n"
                        "member rows scalar [6,count,,[1,knows,p][5,sovra_scalar_agg,true]]\n",
                        {"(SELECT count(\"jt1\".\"tgt\") FROM \"person\" AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = "
                         "\"p\".\"id\" AND \"jt1\".\"tgt\" IS NOT NULL) AS \"count(Person.id)\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\""}},
        // Without grouping keys (a rule's body) the items group the rows: per group, correlated on the items, so
        // a name whose people know no one counts 0.
        MemberRowsCase {"per_the_items_groups", Root(std::string("[1,name,p]") + COUNT_KNOWS, "", "[0,p,Person]"),
                        "own members [6,count,,[1,knows,p]]\nmember rows per group [6,count,,[1,knows,p]]\n",
                        {"(SELECT count(\"jt1_per1\".\"tgt\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"knows\" AS \"jt1_per1\" "
                         "WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" IS NOT NULL AND \"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\")",
                         " FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\""}},
        // Grouped by a rollup: the members join the query's rows, keeping a person who knows nobody (a count of 0).
        MemberRowsCase {"joined_under_a_rollup",
                        "[9,,,[10,,,[1,name,p][6,count,,[1,knows,p]]][11,,,][12,rollup,,[1,name,p]][13,,,[0,p,Person]]]",
                        "own members [6,count,,[1,knows,p]]\n",
                        {"count(\"jt1\".\"tgt\") AS \"count(Person.id)\" FROM \"person\" AS \"p\" LEFT JOIN \"knows\" AS \"jt1\" ON \"jt1\".\"src\" = \"p\".\"id\" AND "
                         "\"jt1\".\"tgt\" IS NOT NULL GROUP BY ROLLUP (\"p\".\"name\")"}}),
    [](const ::testing::TestParamInfo<MemberRowsCase> &info) { return std::string(info.param.name); });

// What an aggregate over rows of its own (a sub-query per group, per keys of its own, or a total) reads of the
// query's variables where its filters and argument stand, decided before anything is written, and the
// statement the writer prints from it: a union the query reads selects those columns.
struct OwnRowsReadsCase {
	const char *name;
	std::string tree;
	std::string decided;           // the decision's lines on the query's rows read
	std::vector<std::string> sql;  // texts the statement holds, in order
};

class OwnRowsReads : public ::testing::TestWithParam<OwnRowsReadsCase> {};

TEST_P(OwnRowsReads, AreDecidedBeforeTheWriting) {
	// Animals are stored as dogs and cats alone: a variable over animals reads the union of their tables.
	Catalog catalog;
	catalog_fixture::AddPets(catalog, {"Animal.age", "Dog.age", "Cat.age"});
	catalog.RegisterRelationship("Animal", "likes", "Animal", "JT:likes:src:tgt");
	CompileOptions options;
	options.table_exists = [](const std::string &table) { return table != "animal"; };
	const OwnRowsReadsCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	std::string decision = plan::PrintSourcesDecision(*root, catalog.Snapshot(), options);
	std::string lines;
	for (size_t at = 0; at < decision.size();) {
		size_t end = std::min(decision.find('\n', at), decision.size() - 1);
		std::string line = decision.substr(at, end - at + 1);
		if (line.rfind("query rows read ", 0) == 0) {
			lines += line;
		}
		at = end + 1;
	}
	EXPECT_EQ(lines, c.decided);
	std::string sql = CompileQuery(c.tree, catalog.Snapshot(), options).sql;
	size_t from = 0;
	for (auto &text : c.sql) {
		size_t found = sql.find(text, from);
		ASSERT_NE(found, std::string::npos) << text << "\n" << sql;
		from = found + text.size();
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, OwnRowsReads,
    ::testing::Values(
        // Per name: the count joins the liked animals to each group's rows; the query's union keeps the key its
        // argument reads.
        OwnRowsReadsCase {"per_group", Root("[1,name,a][6,count,,[1,likes,a]]", "", "[0,a,Animal]", "[1,name,a]"),
                          "query rows read a(id) for [6,count,,[1,likes,a]]\n",
                          {"(SELECT count(\"jt1_per1\".\"tgt\") FROM (SELECT \"id\" AS \"id\", \"name\" FROM \"cat\" UNION ALL SELECT "
                           "\"id\" AS \"id\", \"name\" FROM \"dog\") AS \"a_per1\"",
                           "\"a_per1\".\"name\" IS NOT DISTINCT FROM \"a\".\"name\")",
                           " FROM (SELECT \"id\" AS \"id\", \"name\" FROM \"cat\" UNION ALL SELECT \"id\" AS \"id\", \"name\" FROM \"dog\") AS \"a\""}},
        // A total beside the count of animals, filtered on the animal's age: its rows read the key and the
        // age. Correlated on nothing, it takes neither from the query's rows, which read the key alone.
        OwnRowsReadsCase {"total_with_a_filter",
                          Root("[6,count,,[0,a,Animal]][6,count,,[1,likes,a][11,,,[2,%3E,,[1,age,a][5,,3]]]]", "",
                               "[0,a,Animal]"),
                          "query rows read a(age,id) for [6,count,,[1,likes,a][11,,,[2,>,,[1,age,a][5,,3]]]]\n",
                          {"FILTER (WHERE (\"a_per1\".\"age\" > 3)) FROM (SELECT \"id\" AS \"id\", \"age\" FROM \"cat\" UNION ALL SELECT "
                           "\"id\" AS \"id\", \"age\" FROM \"dog\") AS \"a_per1\"",
                           " FROM (SELECT \"id\" AS \"id\" FROM \"cat\" UNION ALL SELECT \"id\" AS \"id\" FROM \"dog\") AS \"a\""}},
        // Per the animal's name, beside the query's groups of name and age: the key its argument reads.
        OwnRowsReadsCase {"per_other_keys",
                          Root("[1,name,a][1,age,a][6,count,,[1,likes,a][12,,,[1,name,a]]]", "", "[0,a,Animal]",
                               "[1,name,a][1,age,a]"),
                          "query rows read a(id) for [6,count,,[1,likes,a][12,,,[1,name,a]]]\n",
                          {"\"a_per1\".\"name\" IS NOT DISTINCT FROM \"a\".\"name\")",
                           " FROM (SELECT \"id\" AS \"id\", \"age\", \"name\" FROM \"cat\" UNION ALL SELECT \"id\" AS \"id\", \"age\", \"name\" FROM "
                           "\"dog\") AS \"a\""}},
        // The liked animals counted where some animal b is there (optional), beside the count of animals: b,
        // named by that total alone, is joined to its own rows (a presence test of it in their FILTER), never to
        // the rows the count of animals counts.
        OwnRowsReadsCase {"a_presence_test_of_an_optional_variable",
                          Root("[6,count,,[0,a,Animal]][6,count,,[1,likes,a][11,,,[8,,,[0,b,Animal]]]]", "",
                               "[0,a,Animal][0,b,Animal[5,optional,true]]"),
                          "query rows read a(id) for [6,count,,[1,likes,a][11,,,[8,,,[0,b,Animal]]]]\n",
                          {"FILTER (WHERE (\"b_per1\".\"id\" IS NOT NULL))",
                           ") AS \"b_per1\" ON TRUE",
                           "FROM (SELECT \"id\" AS \"id\" FROM \"cat\" UNION ALL SELECT \"id\" AS \"id\" FROM \"dog\") AS \"a\""}}),
    [](const ::testing::TestParamInfo<OwnRowsReadsCase> &info) { return std::string(info.param.name); });


// The name of each unnamed item of the result, decided from the tree before any source is registered, and the
// statement the writer prints from it: the item's text where that text already names the column so, else the
// text under the name, whichever rows the aggregate is written over.
struct ItemNameCase {
	const char *name;
	std::string tree;
	std::string decided;  // the decision's lines on names
	std::string sql;      // a text the statement holds
	std::vector<std::string> passes_off = {};
	bool keywords = false;  // the database quotes "name" when it prints it
};

class ItemNames : public ::testing::TestWithParam<ItemNameCase> {};

TEST_P(ItemNames, AreDecidedBeforeTheSources) {
	Model m;
	const ItemNameCase &c = GetParam();
	CompileOptions options;
	options.passes_off = c.passes_off;
	if (c.keywords) {
		options.keywords = std::make_shared<const std::set<std::string>>(std::set<std::string> {"name"});
	}
	AstNodePtr root = ReadTree(c.tree);
	std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options);
	std::string lines;
	for (size_t at = 0; at < decision.size();) {
		size_t end = std::min(decision.find('\n', at), decision.size() - 1);
		std::string line = decision.substr(at, end - at + 1);
		if (line.rfind("item ", 0) == 0 && line.find(" named ") != std::string::npos) {
			lines += line;
		}
		at = end + 1;
	}
	EXPECT_EQ(lines, c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	EXPECT_NE(sql.find(c.sql), std::string::npos) << sql;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ItemNames,
    ::testing::Values(
        // Its text names it so: nothing said.
        ItemNameCase {"a_count_of_a_variable", Root("[6,count,,[0,p,Person]]", "", "[0,p,Person]"),
                      "item 0 named count(p.id)\n", "SELECT count(\"p\".\"id\") FROM"},
        // The targets of a bridge step by their concept, never by the bridge's column: over the query's rows and
        // over rows of their own alike.
        ItemNameCase {"a_count_of_a_step_over_the_querys_rows", Root(COUNT_KNOWS, "", "[0,p,Person]"),
                      "item 0 named count(Person.id)\n", "SELECT count(\"jt1\".\"tgt\") AS \"count(Person.id)\" FROM",
                      {plan::PRIVATE_TOTALS}},
        ItemNameCase {"the_same_count_over_rows_of_its_own", Root(std::string("[6,count,,[0,p,Person]]") + COUNT_KNOWS, "", "[0,p,Person]"),
                      "item 0 named count(p.id)\nitem 1 named count(Person.id)\n",
                      "\"jt1_per1\".\"tgt\" IS NOT NULL) AS \"count(Person.id)\" FROM"},
        ItemNameCase {"an_arithmetic_of_values", Root("[6,sum,,[2,%2A,,[1,qty,l][5,,2]]]", "", "[0,l,Line]"),
                      "item 0 named sum((l.qty * 2))\n", "SELECT sum((\"l\".\"qty\" * 2)) FROM"},
        ItemNameCase {"an_aggregate_in_an_arithmetic", Root("[2,%2A,,[6,sum,,[1,qty,l]][5,,2]]", "", "[0,l,Line]"),
                      "item 0 named (sum(l.qty) * 2)\n", "SELECT sum(\"l\".\"qty\") * 2 FROM"},
        // A filter comparing values, with a parameter.
        ItemNameCase {"a_filter_of_its_own",
                      Root("[6,count,,[0,l,Line][11,,,[2,%3E,,[1,qty,l][5,,%24lo]]]]", "", "[0,l,Line]"),
                      "item 0 named count(l.no) FILTER (WHERE (l.qty > $lo))\n", "count(\"l\".\"no\") FILTER (WHERE"},
        // A keyword quoted as the database prints it: the text names it so, nothing said.
        ItemNameCase {"a_keyword", Root("[6,min,,[1,name,p]]", "", "[0,p,Person]"), "item 0 named min(p.\"name\")\n",
                      "SELECT min(\"p\".\"name\") FROM", {}, true},
        // Named by the query: nothing decided.
        ItemNameCase {"aliased_or_a_property", Root("[7,k,,[6,count,,[0,p,Person]]][1,name,p]", "", "[0,p,Person]"), "",
                      "count(\"p\".\"id\") AS \"k\", \"p\".\"name\" AS \"name\""}),
    [](const ::testing::TestParamInfo<ItemNameCase> &info) { return std::string(info.param.name); });

} // namespace
