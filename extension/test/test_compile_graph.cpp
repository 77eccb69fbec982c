// Compiler: graph algorithm calls become sovra_graph_algorithm(...) in FROM plus the joins of their arguments.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "decided_cases.hpp"
#include "plan_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct GraphModel {
	Catalog catalog;
	GraphModel() {
		catalog.RegisterConcept("Node", "node", "id", "");
		catalog.RegisterConcept("Other", "other", "id", "");
		catalog.RegisterConcept("Edge", "edge", "id", "");
		catalog.RegisterProperty("Node", "label", "label");
		catalog.RegisterProperty("Edge", "weight", "weight");
		catalog.RegisterRelationship("Edge", "src", "Node", "JT:rel_edge_src_node:source_id:target_id");
		catalog.RegisterRelationship("Edge", "dst", "Node", "FK:dst_id");
		catalog.RegisterRelationship("Edge", "cost", "", "JV:edge_cost:edge_id:amount");
	}
	std::string Compile(const std::string &text) {
		return CompileQuery(text, catalog.Snapshot(), CompileOptions()).sql;
	}
};

std::string Options(const std::string &algo, const std::string &columns, const std::string &params = "",
                    const std::string &directed = "1", const std::string &weighted = "0",
                    const std::string &weight = "weight") {
	return "[16," + algo + ",," + columns +
	       "[5,node_concept,Node][5,edge_concept,Edge][5,src_concept,Node][5,dst_concept,Node][5,src_rel,src]"
	       "[5,dst_rel,dst][5,weight_rel," + weight + "][5,directed," + directed + "][5,weighted," + weighted +
	       "][5,aggregator,]" + params + "]";
}

std::string Query(const std::string &projections, const std::string &filters, const std::string &sources) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + sources + "][15,,,]]";
}

const std::string DEGREE_CALL = "[14,degree,n,[5,,k]" + Options("degree", "[5,,node][5,,node_degree]") + "]";

} // namespace

// The printer's golden for a graph call: the text of sovra_graph_algorithm's arguments is the contract
// with the table function (its options, the node query, the edge query). Where the call's columns bind
// and which joins its node column stands in for are the plan's (StandIns in test_bound_plan.cpp); the
// answers are checked against NetworkX in tests/graph/.
TEST(PrinterGoldenGraph, TheCallsArgumentsAreTheTableFunctionsContract) {
	GraphModel model;
	std::string sql = model.Compile(Query("[1,id,n][0,k,Primitive]", DEGREE_CALL + "[2,%3E,,[0,k,Primitive][5,,1]]",
	                                      "[0,n,Node]"));
	// Keys travel in their own type; the data generation comes from the statement's variable.
	EXPECT_NE(sql.find("sovra_graph_algorithm('degree', 'directed=1;weighted=0;aggregator=;full=0;keys=any;stamp=' || "
	                   "coalesce(CAST(getvariable('sovra_data_generation') AS VARCHAR), ''), 'SELECT \"id\" "
	                   "FROM \"node\" WHERE \"id\" IS NOT NULL ORDER BY \"id\"', 'SELECT \"s\".\"target_id\", "
	                   "\"e\".\"dst_id\", CAST(NULL AS DOUBLE) FROM \"edge\" AS \"e\", "
	                   "\"rel_edge_src_node\" AS \"s\" WHERE \"s\".\"source_id\" = \"e\".\"id\""),
	          std::string::npos)
	    << sql;
	// A weighted, undirected graph reads the weight property in the edge query.
	std::string call = "[14,num_edges,c," + Options("num_edges", "[5,,count]", "", "0", "1") + "]";
	sql = model.Compile(Query("[0,c,Primitive]", call, ""));
	EXPECT_NE(sql.find("CAST(\"e\".\"weight\" AS DOUBLE)"), std::string::npos) << sql;
	EXPECT_NE(sql.find("'directed=0;weighted=1;aggregator=;full=0;keys=any;stamp='"), std::string::npos) << sql;
}

// The compile says where each graph call reads the stamp its caller states: one place per call, at the call's
// own read of the variable, and none where a value of the query's holds the same text in a literal.
TEST(CompileGraph, ReportsWhereEachCallReadsItsStamp) {
	GraphModel model;
	const std::string stamp = "getvariable('sovra_data_generation')";
	const std::string second = "[14,degree,n,[5,,j]" + Options("degree", "[5,,node][5,,node_degree]") + "]";
	const std::string literal = "[2,%3C%3E,,[1,label,n][5,,%27getvariable(%27%27sovra_data_generation%27%27)%27]]";
	struct Case {
		const char *name;
		std::string query;
		size_t calls;
	};
	const Case cases[] = {
	    {"no call", Query("[1,id,n]", "", "[0,n,Node]"), 0},
	    {"one call", Query("[1,id,n][0,k,Primitive]", DEGREE_CALL, "[0,n,Node]"), 1},
	    {"two calls", Query("[1,id,n][0,k,Primitive][0,j,Primitive]", DEGREE_CALL + second, "[0,n,Node]"), 2},
	    {"a literal holding the text", Query("[1,id,n][0,k,Primitive]", DEGREE_CALL + literal, "[0,n,Node]"), 1},
	    {"its whole answer", Query("[0,n,Node][0,k,Primitive]", DEGREE_CALL, "[0,n,Node]"), 1},
	};
	for (const auto &one : cases) {
		CompileResult result = CompileQuery(one.query, model.catalog.Snapshot(), CompileOptions());
		ASSERT_EQ(result.graph_stamps.size(), one.calls) << one.name << ": " << result.sql;
		size_t calls = 0;
		for (size_t at = result.sql.find("sovra_graph_algorithm("); at != std::string::npos;
		     at = result.sql.find("sovra_graph_algorithm(", at + 1)) {
			calls++;
		}
		EXPECT_EQ(calls, one.calls) << one.name << ": " << result.sql;
		for (size_t place : result.graph_stamps) {
			EXPECT_EQ(result.sql.compare(place, stamp.size(), stamp), 0) << one.name << " at " << place << ": " << result.sql;
			// The call's own expression: right after its settings literal, before its queries.
			EXPECT_EQ(result.sql.compare(place - std::string(" || coalesce(CAST(").size(), 18, " || coalesce(CAST("), 0)
			    << one.name << ": " << result.sql;
		}
		EXPECT_TRUE(std::is_sorted(result.graph_stamps.begin(), result.graph_stamps.end())) << one.name;
	}
}

// Read beyond its key, the node variable keeps its rows joined to the call's node column; read by its key
// alone, the node column stands in for it.
TEST(CompileGraph, NodeVariableReadBeyondItsKeyIsJoined) {
	GraphModel model;
	CatalogSnapshot snapshot = model.catalog.Snapshot();
	for (bool label : {true, false}) {
		AstNodePtr root =
		    ReadTree(Query(label ? "[1,id,n][1,label,n][0,k,Primitive]" : "[1,id,n][0,k,Primitive]", DEGREE_CALL, "[0,n,Node]"));
		plan::BoundPlan bound = plan::Bind(*root, snapshot);
		ASSERT_EQ(bound.graph_calls.size(), 1u);
		EXPECT_EQ(bound.graph_calls[0].arguments[0], "n");
		EXPECT_EQ(plan::PrintKeyJoinRemovals(plan::EliminateJoinsByKeys(bound, snapshot, CompileOptions()).removals),
		          label ? "" : "remove n: graph degree.node\n")
		    << label;
	}
}

TEST(CompileGraph, NodeSetsPassTheirSingleVariableFilters) {
	GraphModel model;
	std::string call = "[14,reachable,u,[5,,v]" +
	                   Options("reachable", "[5,,node_u][5,,node_v]", "[5,param_from_,u][5,param_use_cache,0]") + "]";
	AstNodePtr root = ReadTree(Query("[1,id,u][1,id,v]", call + "[2,%3D,,[1,label,u][5,,%27x%27]]", "[0,u,Node][0,v,Node]"));
	plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
	const AstNode &filters = *root->FindChild(NodeCode::FILTERS);
	std::vector<std::string> held;
	for (auto *filter : plan::NodeSetFilters(bound, filters.Child(0), "u")) {
		held.push_back(DumpTree(*filter));
	}
	EXPECT_EQ(held, std::vector<std::string> {"[2,=,,[1,label,u][5,,'x']]"});
	EXPECT_TRUE(plan::NodeSetFilters(bound, filters.Child(0), "v").empty());
}

struct Refusal {
	const char *name;
	std::string filters;
	std::string sources;
	const char *message;
};

TEST(CompileGraph, Refusals) {
	const Refusal cases[] = {
	    {"arity", "[14,degree,n," + Options("degree", "[5,,node][5,,node_degree]") + "]", "[0,n,Node]",
	     "has 2 result column(s), so its call takes 2 argument(s), not 1"},
	    {"unknown algorithm", "[14,foo,n," + Options("foo", "[5,,node]") + "]", "[0,n,Node]",
	     "there is no graph algorithm named \"foo\""},
	    {"flag", "[14,degree,n,[5,,k]" + Options("degree", "[5,,node][5,,node_degree]", "", "yes") + "]", "[0,n,Node]",
	     "the graph option \"directed\" is \"yes\"; write 1 or 0"},
	    {"node set", "[14,degree,n,[5,,k]" + Options("degree", "[5,,node][5,,node_degree]", "[5,param_of,zz]") + "]",
	     "[0,n,Node]", "has of=\"zz\", which is not a variable of the query over the node concept \"Node\""},
	    {"wrong concept", DEGREE_CALL, "[0,n,Other]", "ranges over \"Other\", not over the graph's nodes \"Node\""},
	    {"under not", "[6,NOT,," + DEGREE_CALL + "]", "[0,n,Node]", "stands only as a filter of its own query"},
	    {"text constant", "[14,degree,n,[5,,abc]" + Options("degree", "[5,,node][5,,node_degree]") + "]", "[0,n,Node]",
	     "is neither a variable of the query nor a number or Boolean"},
	};
	for (auto &c : cases) {
		GraphModel model;
		try {
			model.Compile(Query("[1,id,n]", c.filters, c.sources));
			ADD_FAILURE() << c.name << ": compiled";
		} catch (const CompileError &error) {
			EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
		}
	}
}

namespace {

// reachable(u, v) from the set of u's to the set of v's.
const std::string REACHABLE = "[14,reachable,u,[5,,v]" +
                              Options("reachable", "[5,,node_u][5,,node_v]", "[5,param_from_,u][5,param_to,v]") + "]";

const std::string U_IS_X = "[2,%3D,,[1,label,u][5,,%27x%27]]";

struct NodeSetCase {
	const char *name;
	std::string filters;       // after the call, which is filter 0
	std::string set;           // the set's variable
	std::vector<size_t> held;  // the filters its set writes, by their place among the query's filters
};

// Where each chosen filter stands among the query's filters.
std::vector<size_t> Places(const std::vector<const AstNode *> &chosen, const std::vector<const AstNode *> &filters) {
	std::vector<size_t> places;
	for (const AstNode *filter : chosen) {
		places.push_back(static_cast<size_t>(std::find(filters.begin(), filters.end(), filter) - filters.begin()));
	}
	return places;
}

class NodeSetFilters : public ::testing::TestWithParam<NodeSetCase> {};

} // namespace

// A node set holds the filters of its query that are one condition on its variable's rows alone: written
// on those rows, they keep every node the query keeps. A condition that reads another variable, a member
// with rows of its own, or the query's formed rows (a rank, an aggregate) is no condition on the set.
TEST_P(NodeSetFilters, AreTheConditionsOnTheSetsRows) {
	GraphModel model;
	model.catalog.RegisterRelationship("Node", "near", "Other", "JT:node_near:node_id:other_id");
	AstNodePtr root = ReadTree(Query("[1,id,u][1,id,v]", REACHABLE + GetParam().filters, "[0,u,Node][0,v,Node]"));
	plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
	std::vector<const AstNode *> filters = plan::FilterConjuncts(*root);
	EXPECT_EQ(Places(plan::NodeSetFilters(bound, *filters[0], GetParam().set), filters), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, NodeSetFilters,
    ::testing::Values(
        NodeSetCase {"own_filter", U_IS_X, "u", {1}},
        NodeSetCase {"each_set_its_own", U_IS_X + "[2,%3D,,[1,label,v][5,,%27y%27]]" + U_IS_X, "v", {2}},
        NodeSetCase {"in_the_querys_order", U_IS_X + "[2,%3E,,[1,id,v][5,,3]][2,%3C,,[1,id,u][5,,9]]", "u", {1, 3}},
        NodeSetCase {"negation_and_disjunction",
                     "[6,NOT,," + U_IS_X + "][4,%7C,,[2,%3D,,[1,label,u][5,,%27a%27]][2,%3C,,[1,id,u][5,,2]]]", "u",
                     {1, 2}},
        NodeSetCase {"reads_both_sets", "[2,%3D,,[1,label,u][1,label,v]]", "u", {}},
        NodeSetCase {"a_member_with_rows_of_its_own", "[2,%3D,,[1,near,u][5,,3]]", "u", {}},
        NodeSetCase {"ranks_the_querys_rows",
                     "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,label,u]]]][5,,3]]", "u", {}},
        NodeSetCase {"an_aggregate", "[2,%3E,,[6,any_value,,[1,label,u]][5,,%27b%27]]", "u", {}},
        NodeSetCase {"no_variable_of_the_query", U_IS_X, "w", {}}),
    [](const ::testing::TestParamInfo<NodeSetCase> &info) { return std::string(info.param.name); });

// Inside an embedded query the set holds that query's own filters on it, not one that reads a variable of
// the enclosing query; a call the plan was not bound from holds nothing.
TEST(NodeSetFiltersOf, AnEmbeddedQuery) {
	GraphModel model;
	std::string inner = Query("[6,count,,[0,v,Node]]", REACHABLE + "[2,%3D,,[1,label,u][1,label,w]]" + U_IS_X,
	                          "[0,u,Node][0,v,Node]");
	AstNodePtr root = ReadTree(Query("[1,id,w]", "[2,%3E,," + inner + "[5,,0]]", "[0,w,Node]"));
	plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
	const AstNode &comparison = *plan::FilterConjuncts(*root)[0];
	std::vector<const AstNode *> filters = plan::FilterConjuncts(comparison.Child(0));
	EXPECT_EQ(Places(plan::NodeSetFilters(bound, *filters[0], "u"), filters), (std::vector<size_t> {2}));
	AstNodePtr copy = ReadTree(Query("[1,id,u][1,id,v]", REACHABLE + U_IS_X, "[0,u,Node][0,v,Node]"));
	EXPECT_TRUE(plan::NodeSetFilters(bound, *plan::FilterConjuncts(*copy)[0], "u").empty());
}

namespace {

struct ComparisonCase {
	const char *name;
	std::string tree;
	std::string decided;  // the compared argument's line of the decision ("": none)
	std::vector<std::string> written;
	std::vector<std::string> not_written;
};

const std::string DEGREE_OF_M = "[14,degree,m,[5,,k]" + Options("degree", "[5,,node][5,,node_degree]") + "]";
const std::string SAME_NODE = "[14,reachable,x,[5,,x]" + Options("reachable", "[5,,node_u][5,,node_v]") + "]";

} // namespace

// A value variable of several graph arguments is bound by the first (graph calls bind before any other
// filter, in order) and compared with it at each later one, decided before the sources on the planned
// bindings.
class GraphComparisons : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(GraphComparisons, AreDecidedOnThePlannedBindingsAndWrittenAsDecided) {
	GraphModel model;
	const ComparisonCase &c = GetParam();
	decided_cases::ExpectDecidedAndWritten(model.catalog, c.tree, c.decided, "graph ", c.written, c.not_written);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, GraphComparisons,
    ::testing::Values(
        // One call: its column binds the value, nothing compared.
        ComparisonCase {"one_call", Query("[1,id,n][0,k,Primitive]", DEGREE_CALL, "[0,n,Node]"), "",
                        {"\"g1\".\"node_degree\" AS \"k\""}, {"\"node_degree\" = "}},
        // The second call's column is compared with the first's: the nodes of equal degree.
        ComparisonCase {"second_call", Query("[1,id,n][1,id,m][0,k,Primitive]", DEGREE_CALL + DEGREE_OF_M, "[0,n,Node][0,m,Node]"),
                        "graph " + DumpTree(*ReadTree(DEGREE_OF_M)) + " argument 2 compared with k",
                        {"\"g2\".\"node_degree\" = \"g1\".\"node_degree\"", "\"g1\".\"node_degree\" AS \"k\""}, {}},
        // One value in both columns of one call: the second compared with the first.
        ComparisonCase {"one_value_in_two_columns", Query("[0,x,Primitive]", SAME_NODE, ""),
                        "graph " + DumpTree(*ReadTree(SAME_NODE)) + " argument 2 compared with x",
                        {"\"g1\".\"node_v\" = \"g1\".\"node_u\""}, {}}),
    [](const ::testing::TestParamInfo<ComparisonCase> &info) { return std::string(info.param.name); });

// A read of one call's whole answer, row for row, is marked with where its call stands in the text (the
// package reads such an answer as the rows changed since it last read it); any other read of a call is not.
TEST(CompileGraph, OnlyAReadOfOneCallsWholeAnswerIsMarked) {
	GraphModel model;
	struct Case {
		std::string projections, filters;
		bool marked;
	};
	std::vector<Case> cases = {
	    {"[1,id,n][0,k,Primitive]", DEGREE_CALL, true},
	    {"[1,id,n][0,k,Primitive]", DEGREE_CALL + "[2,%3E,,[0,k,Primitive][5,,1]]", false},  // a filter on it
	    {"[1,id,n][1,label,n][0,k,Primitive]", DEGREE_CALL, false},                          // the node joined
	    {"[1,id,n][0,k,Primitive]", DEGREE_CALL + "[2,%3D,,[1,label,n][5,,'a']]", false},    // a filter on the node
	};
	for (auto &one : cases) {
		CompileResult result =
		    CompileQuery(Query(one.projections, one.filters, "[0,n,Node]"), model.catalog.Snapshot(), CompileOptions());
		EXPECT_EQ(result.graph_answer_call_at != 0, one.marked) << result.sql;
		if (!one.marked) {
			EXPECT_EQ(result.graph_answer_tail, 0u) << result.sql;
			continue;
		}
		EXPECT_EQ(result.sql.compare(0, 7, "SELECT "), 0) << result.sql;
		EXPECT_EQ(result.sql.compare(result.graph_answer_call_at, 28, " FROM sovra_graph_algorithm("), 0) << result.sql;
		ASSERT_LE(result.graph_answer_tail, result.sql.size());
		std::string tail = result.sql.substr(result.sql.size() - result.graph_answer_tail);
		EXPECT_EQ(tail.compare(0, 6, ") AS \""), 0) << result.sql;
		EXPECT_EQ(tail.find('\''), std::string::npos) << result.sql;  // past the call's last argument
	}
}

namespace {

const std::string DEGREE_COLUMNS = "[5,,node][5,,node_degree]";

struct ReadingCase {
	const char *name;
	std::string call;
	std::string sources;
	const char *printed;
};

} // namespace

// The binder reads a graph call once: the algorithm's settings, where the graph's nodes, edge ends and weights
// are stored, and which parameters name its node sets (GraphCall::reading); a call it cannot read keeps its
// refusal, which the generator raises where it writes the call.
TEST(GraphReading, TheBinderReadsWhereTheGraphIsStored) {
	const ReadingCase cases[] = {
	    {"a bridge's source end, a key column's destination, no weight",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS) + "]", "[0,n,Node]",
	     "nodes node.id\n"
	     "edges edge.id from bridge rel_edge_src_node(source_id,target_id) to column dst_id\n"
	     "weight none\n"
	     "settings directed=1;weighted=0;aggregator=;full=0;keys=any\n"},
	    {"weighted by a property, undirected, one node set and a tuning number",
	     "[14,degree,n,[5,,k]" +
	         Options("degree", DEGREE_COLUMNS, "[5,param_of,n][5,param_max_iter,5]", "0", "1") + "]",
	     "[0,n,Node]",
	     "nodes node.id\n"
	     "edges edge.id from bridge rel_edge_src_node(source_id,target_id) to column dst_id\n"
	     "weight column weight\n"
	     "settings directed=0;weighted=1;aggregator=;full=0;keys=any;max_iter=5\n"
	     "set of 0 n\n"},
	    {"weighted by a value bridge; the sets of both node columns",
	     "[14,reachable,n,[5,,m]" + Options("reachable", "[5,,node_u][5,,node_v]",
	                                        "[5,param_from_,n][5,param_to,m][5,param_full,1]", "1", "1", "cost") + "]",
	     "[0,n,Node][0,m,Node]",
	     "nodes node.id\n"
	     "edges edge.id from bridge rel_edge_src_node(source_id,target_id) to column dst_id\n"
	     "weight bridge edge_cost(edge_id,amount)\n"
	     "settings directed=1;weighted=1;aggregator=;full=1;keys=any\n"
	     "set from_ 0 n\n"
	     "set to 1 m\n"},
	};
	for (auto &c : cases) {
		GraphModel model;
		AstNodePtr root = ReadTree(Query("[1,id,n]", c.call, c.sources));
		plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
		ASSERT_EQ(bound.graph_calls.size(), 1u) << c.name;
		EXPECT_EQ(plan::PrintGraphReading(bound.graph_calls[0].reading), c.printed) << c.name;
	}
}

// A call the binder cannot read binds all the same; the compile refuses it with the very text recorded.
TEST(GraphReading, ARefusalIsKeptForTheWriter) {
	const std::pair<const char *, std::string> cases[] = {
	    {"the graph option \"weighted\" is \"2\"; write 1 or 0",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "", "1", "2") + "]"},
	    {"the weighted graph's weight \"src\" is not a property of the edge concept \"Edge\"",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "", "1", "1", "src") + "]"},
	    {"has max_iter=\"many\"; pass a number",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "[5,param_max_iter,many]") + "]"},
	};
	for (auto &c : cases) {
		GraphModel model;
		AstNodePtr root = ReadTree(Query("[1,id,n]", c.second, "[0,n,Node]"));
		plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
		ASSERT_EQ(bound.graph_calls.size(), 1u) << c.first;
		const std::string &refusal = bound.graph_calls[0].reading.refusal;
		EXPECT_NE(refusal.find(c.first), std::string::npos) << refusal;
		try {
			CompileTree(*root, model.catalog.Snapshot(), CompileOptions());
			ADD_FAILURE() << c.first << ": compiled";
		} catch (const CompileError &error) {
			EXPECT_EQ(std::string(error.what()), refusal);
		}
	}
}
