// The order in which the compile of a query registers its variables, planned before any is registered
// (SourcesDecision::registration): the enclosing variables read anew, the sources in their join order, what
// the filters' bindings register, then what each part mentions first as it is written. Where each top-level
// filter goes is planned with it (SourcesDecision::condition_joins): the ON of the latest optional variable it
// reads when every other one comes before, else WHERE (a filter reading a scalar aggregate too); so is where
// each condition the compile writes of its own goes (SourcesDecision::written_joins); how a bridge to an
// optional target nests is read from the ranks too. Each case checks the printed plan and that the SQL places
// its conditions by it.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddOrderLines(catalog, {"Person.age"});
	}
};

struct OrderCase {
	const char *name;
	std::string tree;
	std::string planned;                   // the printed order
	std::vector<std::string> written;      // parts of the SQL that place what the order decides
	std::vector<std::string> not_written;  // and parts it never holds
};

class RegistrationOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RegistrationOrder, IsPlannedBeforeTheSources) {
	Model m;
	const OrderCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintRegistrationOrder(*root, m.catalog.Snapshot(), CompileOptions()), c.planned);
	// The compile registers every variable at the rank planned for it (it fails on any other).
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions());
	// Under shadow the outermost query's order is decided a second time from its decision alone, which must be the
	// compile's: the statement is the same.
	CompileOptions shadow;
	shadow.shadow_scope_decision = true;
	std::string shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(c.tree, m.catalog.Snapshot(), shadow).sql);
	EXPECT_EQ(shadowed, result.sql);
	for (auto &text : c.written) {
		EXPECT_NE(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
	for (auto &text : c.not_written) {
		EXPECT_EQ(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
}

// A query over a common table expression of orders' priorities.
std::string OverPriorities(const std::string &projections, const std::string &filters, const std::string &sources) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + sources +
	       "][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]";
}

// A query over two common table expressions: the orders' priorities and the lines' quantities.
std::string OverPrioritiesAndQuantities(const std::string &projections, const std::string &sources) {
	return "[9,,,[10,,," + projections + "][11,,,][12,,,][13,,," + sources +
	       "][15,,,[5,pr,SELECT%20prio%20FROM%20ord][5,ql,SELECT%20qty%20FROM%20line]]]";
}

// A total of a priority plus a quantity whose filter compares `compared` with the quantity: the filter names
// the quantities' table first, the argument names it after the priorities'.
std::string TotalFilteredOnQuantity(const std::string &compared) {
	return "[7,k,,[6,sum,,[2,%2B,,[1,prio,pr][1,qty,ql]][11,,,[2,%3E,,[1," + compared + ",p][1,qty,ql]]]]]";
}

const char LINE_AND_OPTIONAL_ORDER[] = "[0,l,Line][0,o,Ord[1,order,l][5,optional,true]]";
const char PRIO_ABOVE_1[] = "[2,%3E,,[1,prio,o][5,,1]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, RegistrationOrder,
    ::testing::Values(
        // A condition on the optional order alone is part of its join; one that also reads a table a filter
        // mentions first (registered after the order) filters the rows.
        OrderCase {"a_table_a_filter_names_after_an_optional_variable",
                   OverPriorities("[1,qty,l]", std::string(PRIO_ABOVE_1) + "[2,%3D%3D,,[1,prio,o][1,prio,pr]]",
                                  LINE_AND_OPTIONAL_ORDER),
                   "order l o pr\njoin o holds [2,>,,[1,prio,o][5,,1]]\nwhere [2,==,,[1,prio,o][1,prio,pr]]\n",
                   {"LEFT JOIN \"ord\" AS \"o\" ON \"l\".\"order_id\" = \"o\".\"id\" AND \"o\".\"prio\" > 1 CROSS JOIN",
                    "WHERE \"o\".\"prio\" = \"pr\".\"prio\""},
                   {"AND \"o\".\"prio\" = \"pr\".\"prio\""}},
        // A condition that also tests whether the optional order is there filters the rows: in the order's
        // join it would hold on every row.
        OrderCase {"a_presence_test_of_an_optional_variable",
                   Root("[1,qty,l]", "[4,%7C,,[8,IS%20NULL,,[0,o,Ord]][2,%3E,,[1,prio,o][5,,1]]]",
                        LINE_AND_OPTIONAL_ORDER),
                   "order l o\nwhere [4,|,,[8,IS NULL,,[0,o,Ord]][2,>,,[1,prio,o][5,,1]]]\n",
                   {"LEFT JOIN \"ord\" AS \"o\" ON \"l\".\"order_id\" = \"o\".\"id\" WHERE"},
                   {"\"o\".\"id\" AND"}},
        // The variables only the projections name come after what the filters mention first.
        OrderCase {"a_variable_only_the_projections_name",
                   OverPriorities("[1,name,c][7,k,,[6,count,,[0,x,Person]]]", "[2,%3E,,[1,prio,pr][5,,1]]",
                                  "[0,c,Customer]"),
                   "order c pr x\nwhere [2,>,,[1,prio,pr][5,,1]]\n",
                   {"FROM \"customer\" AS \"c\" CROSS JOIN \"pr\" AS \"pr\" CROSS JOIN \"person\" AS \"x\""},
                   {}},
        // A value variable a filter binds comes after the sources, the optional order among them, yet a
        // condition reading the order and that variable bound to the line's value reads the line: it is part
        // of the order's join, as the condition with the line's value written in its place would be.
        OrderCase {"a_value_variable_after_an_optional_source",
                   Root("[1,qty,l][7,v,,[0,v,Primitive]]",
                        "[2,%3D%3D,,[0,v,Primitive][1,qty,l]][2,%3E,,[1,prio,o][0,v,Primitive]]",
                        LINE_AND_OPTIONAL_ORDER),
                   "order l o v\njoin o holds [2,>,,[1,prio,o][0,v,Primitive]]\nwhere presence of binding v\n",
                   {"LEFT JOIN \"ord\" AS \"o\" ON \"l\".\"order_id\" = \"o\".\"id\" AND \"o\".\"prio\" > "
                    "\"l\".\"qty\" WHERE (\"l\".\"qty\" IS NOT NULL)"},
                   {"WHERE (\"l\".\"qty\" IS NOT NULL) AND"}},
        // A value bound to a value of the line and the order both reads the order after the line: so does the
        // condition reading it, which is part of the order's join.
        OrderCase {"a_value_variable_bound_to_the_optional_variable_and_another",
                   Root("[1,qty,l][7,v,,[0,v,Primitive]]",
                        "[2,%3D%3D,,[0,v,Primitive][2,%2B,,[1,prio,o][1,qty,l]]][2,%3E,,[0,v,Primitive][5,,3]]",
                        LINE_AND_OPTIONAL_ORDER),
                   "order l o v\njoin o holds [2,>,,[0,v,Primitive][5,,3]]\njoin o holds presence of binding v\n",
                   {"ON \"l\".\"order_id\" = \"o\".\"id\" AND"},
                   {"WHERE"}},
        // The test that a bound value is there is planned as a filter would be: a value read from the
        // optional order alone is part of its join (a value read from the line filters the rows, above).
        OrderCase {"a_value_bound_from_the_optional_variable",
                   Root("[1,qty,l][7,v,,[0,v,Primitive]]", "[2,%3D%3D,,[0,v,Primitive][1,prio,o]]",
                        LINE_AND_OPTIONAL_ORDER),
                   "order l o v\njoin o holds presence of binding v\n",
                   {"LEFT JOIN \"ord\" AS \"o\" ON \"l\".\"order_id\" = \"o\".\"id\" AND (\"o\".\"prio\" IS NOT NULL)"},
                   {"WHERE"}},
        // A filter reading a scalar aggregate is written once the query's rows are known, on those rows.
        OrderCase {"a_filter_reading_a_scalar_aggregate",
                   Root("[1,qty,l]", "[2,%3E,,[1,qty,l][6,avg,,[1,qty,l][5,sovra_scalar_agg,true]]]",
                        LINE_AND_OPTIONAL_ORDER),
                   "order l o\nwhere [2,>,,[1,qty,l][6,avg,,[1,qty,l][5,sovra_scalar_agg,true]]]\n",
                   {"ON \"l\".\"order_id\" = \"o\".\"id\" WHERE \"l\".\"qty\" > (SELECT avg("}, {}},
        // A weighted call joining its bridge reads the bridge's columns, joined as the call is written: its
        // comparison of an index with the optional target filters the rows. Its pair is required, the
        // optional target is LEFT JOINed to it: the bridge comes before the target's join, whose ON reads it.
        OrderCase {"a_weighted_call_comparing_an_optional_target",
                   Root("[1,name,p][7,w,,[0,w,Primitive]]", "[27,sells,p,[5,,q][0,w,Primitive][1,age,q]]",
                        "[0,p,Person][0,q,Person[1,knows,p][5,optional,true]]"),
                   "order p q w\nwhere call [27,sells,p,[5,,q][0,w,Primitive][1,age,q]]\n",
                   {"CROSS JOIN \"sale\" AS \"jt2\" LEFT JOIN (\"knows\" AS \"jt1\" INNER JOIN \"person\" AS \"q\" ON "
                    "\"jt1\".\"tgt\" = \"q\".\"id\") ON \"jt1\".\"src\" = \"p\".\"id\" AND \"jt2\".\"tgt\" = \"q\".\"id\" "
                    "WHERE \"jt2\".\"src\" = \"p\".\"id\" AND (\"jt2\".\"day\" = \"q\".\"age\")"},
                   {"\"q\".\"id\" AND (\"jt2\"", "ON TRUE"}},
        // A scalar aggregate's item is written last, over rows of its own: the table its filter reads is
        // registered as it is written, once every other part is.
        OrderCase {"a_table_a_scalar_aggregate_over_rows_of_its_own_reads",
                   OverPriorities("[1,name,x][7,k,,[6,count,,[1,knows,x][11,,,[2,%3E,,[1,prio,pr][5,,1]]]"
                                  "[5,sovra_scalar_agg,true]]]",
                                  "", "[0,x,Person]"),
                   "order x pr\n",
                   {"FROM \"person\" AS \"x\" CROSS JOIN \"pr\" AS \"pr\" CROSS JOIN \"knows\" AS \"jt1\""},
                   {}},
        // An aggregate written into the query's rows registers what it mentions first as it is written: its
        // filters, then its argument. The quantities' table its filter names comes before the priorities'.
        OrderCase {"a_table_an_aggregates_filter_names_before_its_argument",
                   OverPrioritiesAndQuantities(TotalFilteredOnQuantity("age"), "[0,p,Person]"),
                   "order p ql pr\n",
                   {"FILTER (WHERE (\"p\".\"age\" > \"ql\".\"qty\")) AS \"k\" FROM \"person\" AS \"p\" CROSS JOIN "
                    "\"ql\" AS \"ql\" CROSS JOIN \"pr\" AS \"pr\""},
                   {}},
        // So does one over members only it reads (a bridge, joined to the query's rows at its first read).
        OrderCase {"a_table_the_filter_of_an_aggregate_over_members_names_first",
                   OverPrioritiesAndQuantities(TotalFilteredOnQuantity("knows"), "[0,p,Person]"),
                   "order p ql pr\n",
                   {"FILTER (WHERE (\"jt1\".\"tgt\" > \"ql\".\"qty\")) AS \"k\" FROM \"person\" AS \"p\" CROSS JOIN "
                    "\"knows\" AS \"jt1\" CROSS JOIN \"ql\" AS \"ql\" CROSS JOIN \"pr\" AS \"pr\""},
                   {}},
        // A bridge to an optional target registered after its source: the bridge and the target join as one
        // nested item.
        OrderCase {"a_bridge_to_an_optional_target",
                   Root("[1,name,p][1,name,q]", "", "[0,p,Person][0,q,Person[1,knows,p][5,optional,true]]"),
                   "order p q\n",
                   {"LEFT JOIN (\"knows\" AS \"jt1\" INNER JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\") ON "
                    "\"jt1\".\"src\" = \"p\".\"id\""},
                   {}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

} // namespace
