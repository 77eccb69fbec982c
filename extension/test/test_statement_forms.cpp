// The form a compile notes of the statement it answers with, decided from the statement it wrote and the plan's
// bindings, never by reading the text back: whether it reads one graph call's whole answer row for row (the
// package then reads only the rows changed since), and whether it is one SELECT grouped by plain keys and nothing
// after them (an optional group apart is given its row over no rows from it). Each case checks the printed form,
// and that the places it gives fall where the text has what they name.
#include "catalog.hpp"
#include "compiler.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterConcept("Company", "company", "id", "");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterProperty("Person", "age", "age");
		catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
		catalog.RegisterConcept("Node", "node", "id", "");
		catalog.RegisterConcept("Edge", "edge", "id", "");
		catalog.RegisterProperty("Node", "label", "label");
		catalog.RegisterRelationship("Edge", "src", "Node", "JT:rel_edge_src_node:source_id:target_id");
		catalog.RegisterRelationship("Edge", "dst", "Node", "FK:dst_id");
	}
};

struct FormCase {
	const char *name;
	std::string tree;
	std::string printed;
};

class StatementForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(StatementForms, AreNotedFromTheStatementWritten) {
	Model m;
	const FormCase &c = GetParam();
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(PrintStatementForm(result), c.printed) << result.sql;
	if (result.graph_answer_call_at) {
		EXPECT_EQ(result.sql.compare(result.graph_answer_call_at, 28, " FROM sovra_graph_algorithm("), 0) << result.sql;
		ASSERT_LE(result.graph_answer_tail, result.sql.size());
		EXPECT_EQ(result.sql.compare(result.sql.size() - result.graph_answer_tail, 6, ") AS \""), 0) << result.sql;
	}
	if (result.group_by_at) {
		EXPECT_EQ(result.sql.compare(result.group_by_at, 10, " GROUP BY "), 0) << result.sql;
	}
}

const std::string DEGREE_CALL =
    "[14,degree,n,[5,,k][16,degree,,[5,,node][5,,node_degree][5,node_concept,Node][5,edge_concept,Edge]"
    "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,weight][5,directed,1]"
    "[5,weighted,0][5,aggregator,]]]";
const std::string NODE = "[0,n,Node]";
const std::string PERSON = "[0,p,Person]";
const std::string COUNT = "[6,count,,[0,p,Person]]";

INSTANTIATE_TEST_SUITE_P(
    Trees, StatementForms,
    ::testing::Values(
        // The node read by its key, the degree as the call gives it: the call's columns alone.
        FormCase {"graph_key_and_value", Root("[1,id,n][0,k,Primitive]", DEGREE_CALL, NODE),
                  "whole graph answer: \"g1\".\"node\" AS \"id\", \"g1\".\"node_degree\" AS \"k\" from \"g1\"\n"},
        // The node itself, and both under names of their own.
        FormCase {"graph_node_and_named_items", Root("[0,n,Node][7,deg,,[0,k,Primitive]]", DEGREE_CALL, NODE),
                  "whole graph answer: \"g1\".\"node\" AS \"n\", \"g1\".\"node_degree\" AS \"deg\" from \"g1\"\n"},
        // A column beyond the node's key joins its rows.
        FormCase {"graph_node_joined", Root("[1,id,n][1,label,n][0,k,Primitive]", DEGREE_CALL, NODE), "none\n"},
        // A value computed from a column is no column of the call.
        FormCase {"graph_value_computed", Root("[1,id,n][2,%2B,,[0,k,Primitive][5,,1]]", DEGREE_CALL, NODE), "none\n"},
        // A filter on the call's rows.
        FormCase {"graph_rows_filtered", Root("[1,id,n][0,k,Primitive]", DEGREE_CALL + "[2,%3E,,[0,k,Primitive][5,,1]]", NODE),
                  "none\n"},
        // Counts grouped by a key and nothing after it.
        FormCase {"grouped_by_a_key", Root("[1,name,p]" + COUNT, "", PERSON, "[1,name,p]"),
                  "grouped by plain keys: \"p\".\"name\"\n"},
        FormCase {"grouped_by_two_keys_filtered", Root("[1,name,p][1,age,p]" + COUNT, "[2,%3E,,[1,age,p][5,,1]]", PERSON,
                                                       "[1,name,p][1,age,p]"),
                  "grouped by plain keys: \"p\".\"name\", \"p\".\"age\"\n"},
        // A condition on the groups, a limit, rolled up keys: something stands after the keys, or they are no
        // plain keys.
        FormCase {"grouped_with_a_condition_on_the_groups",
                  Root("[1,name,p]" + COUNT, "[2,%3E,,[6,count,,[0,p,Person]][5,,1]]", PERSON, "[1,name,p]"), "none\n"},
        FormCase {"grouped_and_limited", Root("[1,name,p]" + COUNT, "", PERSON, "[1,name,p]", "[16,,,[5,limit,3]]"),
                  "none\n"},
        FormCase {"rolled_up", "[9,,,[10,,,[1,name,p]" + COUNT + "][11,,,][12,rollup,,[1,name,p]][13,,," + PERSON + "][15,,,]]",
                  "none\n"},
        // Rows, and one total over all of them: no grouping.
        FormCase {"rows", Root("[1,name,p]", "", PERSON), "none\n"},
        FormCase {"one_total", Root(COUNT, "", PERSON), "none\n"}),
    [](const ::testing::TestParamInfo<FormCase> &info) { return std::string(info.param.name); });

} // namespace
