// What a bridge stands for: the relationship, source and target of the rows it joins, as the binder, the
// passes over its plan and a column of the bridge's own rows name them; and the compile that keys its bridge
// joins by that record, so a bridge met twice in one query is joined once.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct BridgeModel {
	Catalog catalog;
	BridgeModel() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "fk:knows.src", "fk:knows.tgt"});
		catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:tgt#since");
		// The same pairs read from their other end.
		catalog.RegisterRelationship("Person", "known_by", "Person", "JT:knows:tgt:src#since");
	}
	CompileOptions Options() const {
		CompileOptions options;
		options.known_foreign_key = [](const std::string &, const std::string &, const std::string &,
		                               const std::string &) { return true; };
		return options;
	}
};

std::string Print(const plan::Bridge &bridge) {
	return bridge.source + " -" + bridge.member + "-> " + (bridge.target.empty() ? "*" : bridge.target);
}

// The bridges a query names, one line each: the joins of its plan, the columns of a bridge's own rows it
// reads, and the variables whose key a bridge's column stands for.
std::string BridgesOf(const AstNode &root, const BridgeModel &m) {
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(root, snapshot);
	std::string out;
	for (auto &join : bound.joins) {
		if (join.keys == plan::JoinKeys::BRIDGE) {
			out += "join " + Print(join.Bridged()) + "\n";
		}
	}
	std::function<void(const AstNode &)> columns = [&](const AstNode &node) {
		if (plan::OwnedByBridge(node)) {
			std::optional<plan::Bridge> bridge = plan::BridgeOfColumn(node);
			out += "column " + node.name + " of " + (bridge ? Print(*bridge) : std::string("no bridge")) + "\n";
		}
		for (auto &child : node.children) {
			columns(*child);
		}
	};
	columns(root);
	for (auto &removal : plan::EliminateJoinsByKeys(bound, snapshot, m.Options()).removals) {
		out += removal.parent + " is " + removal.column + " of " + Print(removal.bridge) + "\n";
	}
	return out;
}

// How many rows of the bridge table the compiled query joins.
size_t BridgeReads(const std::string &sql) {
	size_t count = 0;
	for (size_t at = sql.find("\"knows\" AS"); at != std::string::npos; at = sql.find("\"knows\" AS", at + 1)) {
		count++;
	}
	return count;
}

using query_trees::Root;

const char *const SINCE = "[1,since,q,[16,bridge,knows,[5,,p]]]";

struct BridgeCase {
	const char *name;
	std::string text;
	std::string bridges;
	size_t reads;  // bridge tables the compiled query joins
};

class Bridges : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(Bridges, NameTheirRelationshipAndEnds) {
	BridgeModel m;
	AstNodePtr root = ReadTree(GetParam().text);
	EXPECT_EQ(BridgesOf(*root, m), GetParam().bridges);
	EXPECT_EQ(BridgeReads(CompileQuery(GetParam().text, m.catalog.Snapshot(), m.Options()).sql), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Bridges,
    ::testing::Values(
        // A call between two variables read beyond their keys: their relationship's pairs, source to target.
        BridgeCase {"plain_call", Root("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
                    "join p -knows-> q\n", 1},
        // The same call with its ends swapped is another bridge of the same relationship.
        BridgeCase {"reversed_call", Root("[1,name,p][1,name,q]", "[14,knows,q,[5,,p]]", "[0,p,Person][0,q,Person]"),
                    "join q -knows-> p\n", 1},
        // The relationship that reads the pairs from their other end names itself, not the stored one.
        BridgeCase {"reversed_relationship",
                    Root("[1,name,p][1,name,q]", "[14,known_by,q,[5,,p]]", "[0,p,Person][0,q,Person]"),
                    "join q -known_by-> p\n", 1},
        // An end read by its key alone: its key is the bridge's column, its table is not read.
        BridgeCase {"removed_variable",
                    Root("[1,name,p][7,b,,[0,q,Person]]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
                    "join p -knows-> q\nq is tgt of p -knows-> q\n", 1},
        // A weighted call binds its value to the bridge's value column.
        BridgeCase {"weighted_call",
                    Root("[1,name,p][1,name,q][0,w,Primitive]", "[27,knows,p,[5,,q][0,w,Primitive]]",
                         "[0,p,Person][0,q,Person]"),
                    "join p -knows-> q\n", 1},
        // A column of the bridge's own rows beside the call of the same bridge reads the call's rows.
        BridgeCase {"column_of_the_called_bridge",
                    Root(std::string("[1,name,p][1,name,q]") + SINCE, "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
                    "join p -knows-> q\ncolumn since of p -knows-> q\n", 1},
        // Beside the reversed call it is another bridge, joined apart.
        BridgeCase {"column_beside_the_reversed_call",
                    Root(std::string("[1,name,p][1,name,q]") + SINCE, "[14,knows,q,[5,,p]]", "[0,p,Person][0,q,Person]"),
                    "join q -knows-> p\ncolumn since of p -knows-> q\n", 2},
        // Beside the removed variable's bridge: the stand-in and the column read one row of pairs.
        BridgeCase {"column_beside_a_removed_variable",
                    Root(std::string("[1,name,p][7,b,,[0,q,Person]]") + SINCE, "[14,knows,p,[5,,q]]",
                         "[0,p,Person][0,q,Person]"),
                    "join p -knows-> q\ncolumn since of p -knows-> q\nq is tgt of p -knows-> q\n", 1},
        // A variable whose alias only starts like a bridge's is a variable.
        BridgeCase {"variable_named_like_a_bridge",
                    Root("[1,name,jt_p][1,name,q]", "[14,knows,jt_p,[5,,q]]", "[0,jt_p,Person][0,q,Person]"),
                    "join jt_p -knows-> q\n", 1}),
    [](const ::testing::TestParamInfo<BridgeCase> &info) { return std::string(info.param.name); });

// A bridge whose ends are not both sources of the query is refused by the compile, naming them; an owner
// that merely looks like a bridge's name is an alias like any other, here of no source.
TEST(Bridges, EndsOutsideTheQueryAreRefused) {
	BridgeModel m;
	struct Case {
		const char *column;
		const char *message;
	};
	for (const Case &c :
	     {Case {"[1,since,r,[16,bridge,knows,[5,,p]]]", "names \"p\" and \"r\", which must both be sources"},
	      Case {"[1,since,q,[16,bridge,knows,[5,,s]]]", "names \"s\" and \"q\", which must both be sources"},
	      Case {"[1,since,jt_p%01knows%01q]", "jt_p"}}) {
		std::string text = Root(std::string("[1,name,p][1,name,q]") + c.column, "[14,knows,p,[5,,q]]",
		                        "[0,p,Person][0,q,Person]");
		try {
			CompileQuery(text, m.catalog.Snapshot(), m.Options());
			ADD_FAILURE() << c.column << " compiled";
		} catch (const CompileError &e) {
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
		}
	}
}

// A scalar aggregate over rows of its own that reads a column of a bridge's own rows: its plan names the bridge,
// which is the query's where the query's rows join it, else one joined in the aggregate's rows alone.
struct ScalarRowsCase {
	const char *name;
	std::string text;
	std::string decided;           // the decision's lines on the aggregate's bridges
	std::vector<std::string> sql;  // texts the statement holds, in order
	size_t reads;                  // bridge tables the compiled query joins
};

class ScalarRowBridges : public ::testing::TestWithParam<ScalarRowsCase> {};

TEST_P(ScalarRowBridges, AreNamedByThePlan) {
	BridgeModel m;
	const ScalarRowsCase &c = GetParam();
	AstNodePtr root = ReadTree(c.text);
	std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), m.Options());
	std::string lines;
	for (size_t at = 0, end; at < decision.size(); at = end + 1) {
		end = std::min(decision.find('\n', at), decision.size());
		std::string line = decision.substr(at, end - at);
		if (line.find(" read bridge ") != std::string::npos) {
			lines += line + "\n";
		}
	}
	EXPECT_EQ(lines, c.decided) << decision;
	std::string sql = CompileQuery(c.text, m.catalog.Snapshot(), m.Options()).sql;
	size_t at = 0;
	for (auto &text : c.sql) {
		size_t found = sql.find(text, at);
		EXPECT_NE(found, std::string::npos) << text << "\nin " << sql;
		at = found == std::string::npos ? at : found + text.size();
	}
	EXPECT_EQ(BridgeReads(sql), c.reads) << sql;
}

const char *const SINCE_COUNT =
    "[6,count,,[1,knows,p][11,,,[2,%3E,,[1,since,q,[16,bridge,knows,[5,,p]]][5,,1]]][5,sovra_scalar_agg,true]]";
const char *const SINCE_COUNT_READ =
    "[6,count,,[1,knows,p][11,,,[2,>,,[1,since,q,[16,bridge,knows,[5,,p]]][5,,1]]][5,sovra_scalar_agg,true]]";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScalarRowBridges,
    ::testing::Values(
        // No call joins p and q: the bridge is joined in the aggregate's rows alone, the query's rows hold none.
        ScalarRowsCase {"joined_in_its_rows_alone",
                        Root(std::string("[1,name,p][7,k,,") + SINCE_COUNT + "]", "", "[0,p,Person][0,q,Person]"),
                        std::string("scalar rows of ") + SINCE_COUNT_READ + " read bridge p -knows-> q\n",
                        {"(SELECT count(\"jt2\".\"tgt\") FILTER (WHERE (\"jt1\".\"since\" > 1))",
                         "\"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" = \"q\".\"id\"",
                         ") AS \"k\" FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\""},
                        2},
        // The query's call joins the same pairs: the aggregate's rows read the query's bridge.
        ScalarRowsCase {"the_querys_bridge",
                        Root(std::string("[1,name,p][7,k,,") + SINCE_COUNT + "]", "[14,knows,p,[5,,q]]",
                             "[0,p,Person][0,q,Person]"),
                        std::string("scalar rows of ") + SINCE_COUNT_READ + " read bridge p -knows-> q\n",
                        {"(SELECT count(\"jt2\".\"tgt\") FILTER (WHERE (\"jt1\".\"since\" > 1))",
                         ") AS \"k\" FROM \"person\" AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\""},
                        3},
        // Reading no bridge column, the aggregate's rows name no bridge.
        ScalarRowsCase {"no_bridge_column",
                        Root("[1,name,p][7,k,,[6,count,,[1,knows,p][5,sovra_scalar_agg,true]]]", "", "[0,p,Person][0,q,Person]"),
                        "", {"(SELECT count(\"jt1\".\"tgt\")"}, 1}),
    [](const ::testing::TestParamInfo<ScalarRowsCase> &info) { return std::string(info.param.name); });

} // namespace
