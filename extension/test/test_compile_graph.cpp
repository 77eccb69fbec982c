// Compiler: graph algorithm calls become sovra_graph_algorithm(...) in FROM plus the joins of their arguments.
#include "catalog.hpp"
#include "compiler.hpp"

#include <gtest/gtest.h>

#include <string>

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
	}
	std::string Compile(const std::string &text) {
		return CompileQuery(text, catalog.Snapshot(), CompileOptions()).sql;
	}
};

std::string Options(const std::string &algo, const std::string &columns, const std::string &params = "",
                    const std::string &directed = "1", const std::string &weighted = "0") {
	return "[16," + algo + ",," + columns +
	       "[5,node_concept,Node][5,edge_concept,Edge][5,src_concept,Node][5,dst_concept,Node][5,src_rel,src]"
	       "[5,dst_rel,dst][5,weight_rel,weight][5,directed," + directed + "][5,weighted," + weighted +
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

TEST(CompileGraph, NodeVariableReadBeyondItsKeyIsJoined) {
	GraphModel model;
	std::string sql = model.Compile(Query("[1,id,n][1,label,n][0,k,Primitive]", DEGREE_CALL, "[0,n,Node]"));
	EXPECT_NE(sql.find("\"n\".\"id\" = \"g1\".\"node\""), std::string::npos) << sql;
}

TEST(CompileGraph, NodeSetsPassTheirSingleVariableFilters) {
	GraphModel model;
	std::string call = "[14,reachable,u,[5,,v]" +
	                   Options("reachable", "[5,,node_u][5,,node_v]", "[5,param_from_,u][5,param_use_cache,0]") + "]";
	std::string sql = model.Compile(Query("[1,id,u][1,id,v]", call + "[2,%3D,,[1,label,u][5,,%27x%27]]",
	                                      "[0,u,Node][0,v,Node]"));
	EXPECT_NE(sql.find("'SELECT \"u\".\"id\" FROM \"node\" AS \"u\" WHERE \"u\".\"label\" = ''x''', ''"),
	          std::string::npos)
	    << sql;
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
