// The binder reads a graph call once: the algorithm's settings, where the graph's nodes, edge ends and weights
// are stored, and which parameters name its node sets; a call it cannot read keeps its refusal, which the
// generator raises where it writes the call.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

// A catalog with a different kind of storage behind each part of the edge, so that one model
// serves a bridge end, a column end and both sorts of weight.
struct GraphModel {
	Catalog catalog;
	GraphModel() {
		catalog.RegisterConcept("Node", "node", "id", "");
		catalog.RegisterConcept("Edge", "edge", "id", "");
		catalog.RegisterProperty("Edge", "weight", "weight");
		// The source end lies in a table of its own: the text after JT gives that table, the
		// column with the edge's key and the column with the node's.
		catalog.RegisterRelationship("Edge", "src", "Node", "JT:rel_edge_src_node:source_id:target_id");
		// The destination end is a column of the edge's own table, so no second table is named.
		catalog.RegisterRelationship("Edge", "dst", "Node", "FK:dst_id");
		// Has no target concept: the bridge leads to a value, amount, which is why it can serve as
		// a weight where "src" cannot.
		catalog.RegisterRelationship("Edge", "cost", "", "JV:edge_cost:edge_id:amount");
	}
};

// Writes the options that the calls here share, with the case's own parameters after the fixed
// ones. The two flags are texts and not booleans, so a case can pass a value such as "2" that the
// binder refuses.
std::string Options(const std::string &algo, const std::string &columns, const std::string &params,
                    const std::string &weight = "weight", const std::string &directed = "1",
                    const std::string &weighted = "0") {
	return "[16," + algo + ",," + columns +
	       "[5,node_concept,Node][5,edge_concept,Edge][5,src_concept,Node][5,dst_concept,Node][5,src_rel,src]"
	       "[5,dst_rel,dst][5,weight_rel," + weight + "][5,directed," + directed + "][5,weighted," + weighted +
	       "][5,aggregator,]" + params + "]";
}

// The sources are passed apart from the call, because a call that yields two node columns needs a
// second variable, m, beside n.
std::string Query(const std::string &call, const std::string &sources) {
	return "[9,,,[10,,,[1,id,n]][11,,," + call + "][12,,,][13,,," + sources + "][15,,,]]";
}

const std::string DEGREE_COLUMNS = "[5,,node][5,,node_degree]";

struct ReadingCase {
	const char *name;
	std::string call;
	std::string sources;
	const char *printed;
};

} // namespace

TEST(GraphReading, TheBinderReadsWhereTheGraphIsStored) {
	// In the printed settings a parameter loses its "param_" prefix, so param_max_iter=5 appears
	// as max_iter=5. A parameter that names a variable becomes a "set" line instead, and "from_"
	// keeps its trailing underscore. The first case still names a weight in its options, but
	// weighted is 0 and so none is read.
	const ReadingCase cases[] = {
	    {"a bridge's source end, a key column's destination, no weight",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "") + "]", "[0,n,Node]",
	     "nodes node.id\n"
	     "edges edge.id from bridge rel_edge_src_node(source_id,target_id) to column dst_id\n"
	     "weight none\n"
	     "settings directed=1;weighted=0;aggregator=;full=0;keys=any\n"},
	    {"weighted by a property, undirected, one node set and a tuning number",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "[5,param_of,n][5,param_max_iter,5]", "weight", "0",
	                                       "1") + "]",
	     "[0,n,Node]",
	     "nodes node.id\n"
	     "edges edge.id from bridge rel_edge_src_node(source_id,target_id) to column dst_id\n"
	     "weight column weight\n"
	     "settings directed=0;weighted=1;aggregator=;full=0;keys=any;max_iter=5\n"
	     "set of 0 n\n"},
	    {"weighted by a value bridge; the sets of both node columns",
	     "[14,reachable,n,[5,,m]" + Options("reachable", "[5,,node_u][5,,node_v]",
	                                        "[5,param_from_,n][5,param_to,m][5,param_full,1]", "cost", "1", "1") + "]",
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
		AstNodePtr root = ReadTree(Query(c.call, c.sources));
		plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
		// Stops the test if there is not exactly one call, since the next check reads the first.
		ASSERT_EQ(bound.graph_calls.size(), 1u) << c.name;
		EXPECT_EQ(plan::PrintGraphReading(bound.graph_calls[0].reading), c.printed) << c.name;
	}
}

// A call the binder cannot read binds all the same; the compile refuses it with the very text recorded.
TEST(GraphReading, ARefusalIsKeptForTheWriter) {
	// Each pair is a part of the expected refusal and the call that causes it: a flag that is
	// neither 1 nor 0, a weight that leads to a node instead of a value, and a tuning parameter
	// that is not a number.
	const std::pair<const char *, std::string> cases[] = {
	    {"the graph option \"weighted\" is \"2\"; write 1 or 0",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "", "weight", "1", "2") + "]"},
	    {"the weighted graph's weight \"src\" is not a property of the edge concept \"Edge\"",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "", "src", "1", "1") + "]"},
	    {"has max_iter=\"many\"; pass a number",
	     "[14,degree,n,[5,,k]" + Options("degree", DEGREE_COLUMNS, "[5,param_max_iter,many]") + "]"},
	};
	for (auto &c : cases) {
		GraphModel model;
		AstNodePtr root = ReadTree(Query(c.second, "[0,n,Node]"));
		// Binding must not throw here; the refusal is left in the call's reading.
		plan::BoundPlan bound = plan::Bind(*root, model.catalog.Snapshot());
		ASSERT_EQ(bound.graph_calls.size(), 1u) << c.first;
		const std::string &refusal = bound.graph_calls[0].reading.refusal;
		// Looks for a part of the text only, as the recorded refusal may say more around it.
		EXPECT_NE(refusal.find(c.first), std::string::npos) << refusal;
		try {
			CompileTree(*root, model.catalog.Snapshot(), CompileOptions());
			ADD_FAILURE() << c.first << ": compiled";
		} catch (const CompileError &error) {
			// Compared whole, unlike the check above: the compile must raise the recorded text
			// itself, not a message worded anew.
			EXPECT_EQ(std::string(error.what()), refusal);
		}
	}
}
