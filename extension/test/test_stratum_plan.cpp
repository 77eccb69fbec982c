// The plan of each stratum, read from the shape of its rules and fitted to the types of its heads' row
// columns, printed and checked against plans worked out by hand. Planning sends no statement (the
// planner's runner refuses every one).
#include "catalog.hpp"
#include "rule_engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace sovra;

namespace {

// Text inside a node is percent-encoded: %2B is +, %27 a quote, %3A a colon. The node names the
// aggregate (MIN), the operator that extends a value by a weight (+), and the literal standing for
// no value, infinity, which any real distance beats under MIN.
const std::string kTropical =
    "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]";
// Differs from the tropical node in what the planner has to tell apart: MAX picks the best and
// %2A, a product, extends it, so 0.0 is the value that loses to every positive one.
const std::string kViterbi = "[24,viterbi,MAX,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]";
// The fuzzy semiring's product is a minimum: its node names MIN, which no query of the rules holds.
const std::string kFuzzy = "[24,fuzzy,MAX,[6,MIN,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,1]]";
// SUM keeps no single best value, and p_stable is left empty where the other three nodes hold 1.
// The rules carrying this node are expected to plan as sum rounds, not as a keyed statement.
const std::string kCounting = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]";

// Wraps serialized parts into a query body. The filters land in node 11 and the sources in node
// 13, the reverse of the parameter order. Both are pasted in unchanged: sources may be several
// nodes in a row, while several filters are first joined into one tree with And. Empty filters
// leave a bare [11,,,], as the entity rules use.
std::string Body(const std::string &sources, const std::string &filters) {
	return "[9,,,[10,,,][11,,," + filters + "][12,,,][13,,," + sources + "][15,,,]]";
}

// The name must stand directly after "[22," and hold no comma, because Plans cuts it back out of
// this text by position. The semiring node, when given, goes last, after the body; the default
// adds nothing, so the rule is a plain one.
std::string Rule(const std::string &name, const std::string &heads, const std::string &body,
                 const std::string &semiring = "") {
	return "[22," + name + ",," + heads + body + semiring + "]";
}

// Takes exactly two conditions, so three are nested: And(And(a, b), c). %26 is the encoded &.
std::string And(const std::string &a, const std::string &b) {
	return "[3,%26,," + a + b + "]";
}

// Call("edge", "x", "y") gives [14,edge,x,[5,,y]]: the first end is a bare field, the second a
// child node. The same text is a derived pair when passed to Rule as the head and a condition when
// passed to Body as a filter; its place alone decides which.
std::string Call(const std::string &member, const std::string &from, const std::string &to) {
	return "[14," + member + "," + from + ",[5,," + to + "]]";
}

// Source lists declare the variables a rule uses, so a body needs the list covering the names in
// both its head and its conditions. The closure steps need kXYZ for the middle node y.
const std::string kXY = "[0,x,Node][0,y,Node]";
const std::string kXYZ = "[0,x,Node][0,y,Node][0,z,Node]";
// In the column rules n is the node whose column is written and m the node at the other end of the
// edge, which is why they read Call("edge", "m", "n").
const std::string kNM = "[0,n,Node][0,m,Node]";

// One schema for all the cases planned by shape or by type. A new case can only use relationships
// and properties registered here; the snapshot is returned by value, so it outlives the local
// catalog.
CatalogSnapshot Graph() {
	Catalog catalog;
	catalog.RegisterConcept("Node", "node", "id", "");
	catalog.RegisterConcept("Place", "place", "id", "");
	catalog.RegisterProperty("Node", "id", "id");
	// dist, paths and reach are the columns that rules write as heads, printed as "Node.dist
	// column" and so on. The id property above is read in filters and never written by a rule.
	catalog.RegisterProperty("Node", "dist", "dist");
	catalog.RegisterProperty("Node", "paths", "paths");
	catalog.RegisterProperty("Node", "reach", "reach");
	// edge and parent are read in bodies and are no rule's head, so reading them adds nothing to a
	// rule's count of recursive reads.
	catalog.RegisterRelationship("Node", "edge", "Node", "JT:edge:src:tgt");
	catalog.RegisterRelationship("Node", "parent", "Node", "JT:parent:child:par");
	catalog.RegisterRelationship("Node", "path", "Node", "JT:path:src:tgt");
	catalog.RegisterRelationship("Node", "sg", "Node", "JT:sg:a:b");
	catalog.RegisterRelationship("Node", "odd", "Node", "JT:odd:src:tgt");
	catalog.RegisterRelationship("Node", "even", "Node", "JT:even:src:tgt");
	// Written by heads but read by no body, so a rule deriving it sits in a stratum without
	// recursion and is expected to run once.
	catalog.RegisterRelationship("Node", "loose", "Node", "JT:loose:src:tgt");
	// Joins two different concepts, unlike the other relationships here, which run from Node to
	// Node.
	catalog.RegisterRelationship("Node", "near", "Place", "JT:near:node:place");
	return catalog.Snapshot();
}

// Reads edge alone, not path, so it is no recursive rule and the plans print its bare name,
// "base".
const std::string kPathBase = Rule("base", Call("path", "x", "y"), Body(kXY, Call("edge", "x", "y")));
// path(x, z) holds if edge(x, y) and path(y, z). The body reads its own head once, which makes the
// step linear and prints it as "step+1". Replacing the edge by a second path read gives the
// "square+2" case, which loses the pair rounds.
const std::string kPathStep =
    Rule("step", Call("path", "x", "z"), Body(kXYZ, And(Call("edge", "x", "y"), Call("path", "y", "z"))));
// The distance of node 1 is 0; a node's is the least over its in-edges of the source's plus `weight`.
std::string Start(const std::string &aggregate, const std::string &semiring) {
	// The head assigns (%3D) the aggregate of the constant 0 to dist; the filter compares (%3D%3D)
	// the id with 1. Since the body does not read dist, the rule prints without a count.
	return Rule("start", "[2,%3D,,[1,dist,n][6," + aggregate + ",,[5,,0]]]",
	            Body("[0,n,Node]", "[2,%3D%3D,,[1,id,n][5,,1]]"), semiring);
}
// The caller's value is an expression over m, and its form decides the suffix in the plan: under
// the tropical semiring dist of m plus 1 is an edge ("relax+1 edges"), while dist of m minus 1 is
// not ("relax+1 flat"). The body names only the edge; the recursion comes from reading dist of m
// in the head's value.
std::string Relax(const std::string &aggregate, const std::string &value, const std::string &semiring) {
	return Rule("relax", "[2,%3D,,[1,dist,n][6," + aggregate + ",," + value + "]]", Body(kNM, Call("edge", "m", "n")),
	            semiring);
}

// A plan string gives the road first, then, after each bar, a head with its kind (pairs, column or
// entities), the semiring or flag if there is one, and its rules. A suffix such as +2 counts the
// reads of relations of the same recursion: "base, square+2" is one rule with none and one with
// two. Reads of a lower stratum are not counted.
struct PlanCase {
	const char *what;
	std::vector<std::string> rules;
	std::vector<std::string> plans; // per stratum, in the order of evaluation
};

// A case whose plans are fitted to the types of the heads' row columns, by head path.
struct TypedCase {
	const char *what;
	std::vector<std::string> rules;
	// The key is the head as plans print it, such as "Node.path". The list follows the head's row:
	// the two ends of a pair, or the key and then the value of a column. To test types that could
	// not be read, a case names some other head, because an empty map means no fitting at all.
	std::map<std::string, std::vector<std::string>> types;
	std::vector<std::string> plans;
};

// With no types the plan comes from the rules' shape alone, so the closure prints "pair rounds,
// else one statement". A map that has entries but lacks the head is not the same: the closure then
// becomes "one statement (keys not integers)".
std::vector<std::string> Plans(const std::vector<std::string> &rules, const CatalogSnapshot &graph,
                               const std::map<std::string, std::vector<std::string>> &types = {}) {
	// A new rule catalog per call keeps the rules of one case out of the strata of the next; many
	// cases reuse names such as "base" and "step".
	RuleCatalog catalog;
	for (auto &rule : rules) {
		// Offset 4 skips "[22,". For "[22,base,,..." the next comma is at 8, so the length is 8 -
		// 4 and the name is "base".
		catalog.Register(rule.substr(4, rule.find(',', 4) - 4), rule, graph); // under its own name
	}
	return PlanStrata(catalog.Rules(), graph, types);
}

} // namespace

// Small changes of shape move a rule set to another road. The plain closure gets pair rounds; one
// more filter in its step leaves one recursive statement; a second read of path forces semi-naive
// rounds. For best values, an edge is relaxed in memory, another expression is compared per
// derivation by the statement, and a total, a window or arithmetic around the aggregate drops the
// comparison to one per key.
TEST(StratumPlan, EachStratumTakesTheRoadItsShapeCalls) {
	// Expected strings depend on the planner's order, not the order of the rules: Node.even prints
	// before Node.odd though odd_base is listed first, and nearby's stratum comes before copy's.
	// Within one head, rules keep the order in which the case lists them.
	const std::vector<PlanCase> cases = {
	    {"closure: pairs of one concept by a linear step", {kPathBase, kPathStep},
	     {"pair rounds, else one statement | Node.path pairs: base, step+1"}},
	    {"same generation: both ends move along parent",
	     {Rule("siblings", Call("sg", "x", "y"), Body("[0,x,Node][0,y,Node][0,p,Node]",
	                                                  And(Call("parent", "x", "p"), Call("parent", "y", "p")))),
	      Rule("cousins", Call("sg", "x", "y"),
	           Body("[0,x,Node][0,y,Node][0,p,Node][0,q,Node]",
	                And(And(Call("parent", "x", "p"), Call("sg", "p", "q")), Call("parent", "y", "q"))))},
	     {"pair rounds, else one statement | Node.sg pairs: siblings, cousins+1"}},
	    {"closure whose step also filters: one recursive statement",
	     {kPathBase, Rule("step", Call("path", "x", "z"),
	                      Body(kXYZ, And(And(Call("edge", "x", "y"), Call("path", "y", "z")),
	                                     "[2,%3E,,[1,id,x][5,,0]]")))},
	     {"one statement | Node.path pairs: base, step+1"}},
	    {"closure joining two paths: not linear",
	     {kPathBase, Rule("square", Call("path", "x", "z"),
	                      Body(kXYZ, And(Call("path", "x", "y"), Call("path", "y", "z"))))},
	     {"semi-naive rounds | Node.path pairs: base, square+2"}},
	    {"shortest distances: tropical, each edge relaxed in memory",
	     {Start("min", kTropical), Relax("min", "[2,%2B,,[1,dist,m][5,,1]]", kTropical)},
	     {"keyed statement (per derivation, in memory) | Node.dist column tropical: start, relax+1 edges"}},
	    {"most likely distances: viterbi multiplies",
	     {Start("max", kViterbi), Relax("max", "[2,%2A,,[1,dist,m][5,,0.5]]", kViterbi)},
	     {"keyed statement (per derivation, in memory) | Node.dist column viterbi: start, relax+1 edges"}},
	    {"a best value that is no edge: compared per derivation by the statement",
	     {Start("min", kTropical), Relax("min", "[2,-,,[1,dist,m][5,,1]]", kTropical)},
	     {"keyed statement (per derivation) | Node.dist column tropical: start, relax+1 flat"}},
	    {"fuzzy: the semiring's product is no aggregate of the rule, compared per derivation",
	     {Start("max", kFuzzy), Relax("max", "[6,least,,[1,dist,m][5,,0.5]]", kFuzzy)},
	     {"keyed statement (per derivation) | Node.dist column fuzzy: start, relax+1 flat"}},
	    {"a total among the body's conditions: compared per key by the statement",
	     {Start("min", kTropical),
	      Rule("relax", "[2,%3D,,[1,dist,n][6,min,,[2,%2B,,[1,dist,m][5,,1]]]]",
	           Body(kNM, And(Call("edge", "m", "n"), "[2,%3E,,[6,count,,[0,m,Node]][5,,0]]")), kTropical)},
	     {"keyed statement (per key) | Node.dist column tropical: start, relax+1"}},
	    {"a window in the body: compared per key by the statement",
	     {Start("min", kTropical),
	      Rule("relax", "[2,%3D,,[1,dist,n][6,min,,[2,%2B,,[1,dist,m][5,,1]]]]",
	           Body(kNM, And(Call("edge", "m", "n"), "[2,%3C,,[6,row_number,,][5,,9]]")), kTropical)},
	     {"keyed statement (per key) | Node.dist column tropical: start, relax+1"}},
	    {"a best value computed from the aggregate: compared per key by the statement",
	     {Start("min", kTropical),
	      Rule("relax", "[2,%3D,,[1,dist,n][2,%2B,,[6,min,,[1,dist,m]][5,,1]]]", Body(kNM, Call("edge", "m", "n")),
	           kTropical)},
	     {"keyed statement (per key) | Node.dist column tropical: start, relax+1"}},
	    {"counting paths: a sum rederives everything each round",
	     {Rule("one", "[2,%3D,,[1,paths,n][6,sum,,[5,,1]]]", Body("[0,n,Node]", "[2,%3D%3D,,[1,id,n][5,,1]]"),
	           kCounting),
	      Rule("follow", "[2,%3D,,[1,paths,n][6,sum,,[1,paths,m]]]", Body(kNM, Call("edge", "m", "n")), kCounting)},
	     {"sum rounds | Node.paths column counting: one, follow"}},
	    {"counts over a closure: the closure first, then the count once",
	     {kPathBase, kPathStep,
	      Rule("count", "[2,%3D,,[1,paths,x][6,count,,[0,y,Node]]]", Body(kXY, Call("path", "x", "y")))},
	     {"pair rounds, else one statement | Node.path pairs: base, step+1", "once | Node.paths column: count"}},
	    {"negation over the stratum below",
	     {kPathBase, kPathStep,
	      Rule("one_way", Call("loose", "x", "y"),
	           Body(kXY, And(Call("edge", "x", "y"), "[6,NOT,," + Call("path", "y", "x") + "]")))},
	     {"pair rounds, else one statement | Node.path pairs: base, step+1", "once | Node.loose pairs: one_way"}},
	    {"mutual recursion: walks extended at their end, pair rounds over both",
	     {Rule("odd_base", Call("odd", "x", "y"), Body(kXY, Call("edge", "x", "y"))),
	      Rule("odd_step", Call("odd", "x", "z"), Body(kXYZ, And(Call("even", "x", "y"), Call("edge", "y", "z")))),
	      Rule("even_step", Call("even", "x", "z"), Body(kXYZ, And(Call("odd", "x", "y"), Call("edge", "y", "z"))))},
	     {"pair rounds, else one statement | Node.even pairs: even_step+1 | Node.odd pairs: odd_base, odd_step+1"}},
	    {"mutual recursion: generations of both parities, both ends moving, pair rounds over both",
	     {Rule("siblings", Call("even", "x", "y"), Body("[0,x,Node][0,y,Node][0,p,Node]",
	                                                    And(Call("parent", "x", "p"), Call("parent", "y", "p")))),
	      Rule("odd_up", Call("odd", "x", "y"),
	           Body("[0,x,Node][0,y,Node][0,p,Node][0,q,Node]",
	                And(And(Call("parent", "x", "p"), Call("even", "p", "q")), Call("parent", "y", "q")))),
	      Rule("even_up", Call("even", "x", "y"),
	           Body("[0,x,Node][0,y,Node][0,p,Node][0,q,Node]",
	                And(And(Call("parent", "x", "p"), Call("odd", "p", "q")), Call("parent", "y", "q"))))},
	     {"pair rounds, else one statement | Node.even pairs: siblings, even_up+1 | Node.odd pairs: odd_up+1"}},
	    {"mutual recursion: walks extended at their start keep the second end while the relation changes, "
	     "one statement over both",
	     {Rule("odd_base", Call("odd", "x", "y"), Body(kXY, Call("edge", "x", "y"))),
	      Rule("odd_step", Call("odd", "x", "z"), Body(kXYZ, And(Call("edge", "x", "y"), Call("even", "y", "z")))),
	      Rule("even_step", Call("even", "x", "z"), Body(kXYZ, And(Call("edge", "x", "y"), Call("odd", "y", "z"))))},
	     {"one statement | Node.even pairs: even_step+1 | Node.odd pairs: odd_base, odd_step+1"}},
	    {"mutual recursion joining two walks: not linear, rounds over both",
	     {Rule("odd_base", Call("odd", "x", "y"), Body(kXY, Call("edge", "x", "y"))),
	      Rule("odd_step", Call("odd", "x", "z"), Body(kXYZ, And(Call("edge", "x", "y"), Call("even", "y", "z")))),
	      Rule("even_step", Call("even", "x", "z"), Body(kXYZ, And(Call("odd", "x", "y"), Call("odd", "y", "z"))))},
	     {"semi-naive rounds | Node.even pairs: even_step+2 | Node.odd pairs: odd_base, odd_step+1"}},
	    {"a recursive flag: every head is True, so no keyed statement",
	     {Rule("root", "[2,%3D,,[1,reach,n][5,,True]]", Body("[0,n,Node]", "[2,%3D%3D,,[1,id,n][5,,1]]")),
	      Rule("next", "[2,%3D,,[1,reach,n][5,,True]]",
	           Body(kNM, And(Call("edge", "m", "n"), "[2,%3D%3D,,[1,reach,m][5,,True]]")))},
	     {"semi-naive rounds | Node.reach column flag: root, next+1"}},
	    {"non-recursive: each rule once (two strata of their own, in the stratifier's order)",
	     {Rule("copy", Call("loose", "x", "y"), Body(kXY, Call("edge", "x", "y"))),
	      Rule("nearby", Call("near", "n", "p"), Body("[0,n,Node][0,p,Place]", "[2,%3D%3D,,[1,id,n][1,id,p]]"))},
	     {"once | Node.near pairs: nearby", "once | Node.loose pairs: copy"}},
	};
	CatalogSnapshot graph = Graph();
	for (auto &c : cases) {
		// Comparing whole vectors also checks the number of strata and their order. EXPECT lets
		// the remaining cases run after a mismatch, and the case's text tells which one failed.
		EXPECT_EQ(Plans(c.rules, graph), c.plans) << c.what;
	}
}

// Types can only narrow what the shape allows. Pair rounds need both ends to be integers that
// BIGINT holds: SMALLINT passes, UBIGINT and VARCHAR do not. Relaxing in memory needs an integer
// key and a real value; DECIMAL or a text key keeps the keyed statement and adds the reason to the
// printed road. A keyed head without types falls back to semi-naive rounds.
TEST(StratumPlan, TheColumnTypesTurnTheRoadBeforeItRuns) {
	// Two heads in one recursion share one road, so a single VARCHAR end in Node.even takes
	// Node.odd off the pair rounds too, even with both of its own ends BIGINT.
	const std::vector<std::string> kOdd = {
	    Rule("odd_base", Call("odd", "x", "y"), Body(kXY, Call("edge", "x", "y"))),
	    Rule("odd_step", Call("odd", "x", "z"), Body(kXYZ, And(Call("even", "x", "y"), Call("edge", "y", "z")))),
	    Rule("even_step", Call("even", "x", "z"), Body(kXYZ, And(Call("odd", "x", "y"), Call("edge", "y", "z"))))};
	const std::vector<std::string> kShortest = {Start("min", kTropical),
	                                            Relax("min", "[2,%2B,,[1,dist,m][5,,1]]", kTropical)};
	// Subtraction already keeps this rule out of memory by its shape, so unsuitable types change
	// nothing and the plan carries no "not in memory" note.
	const std::vector<std::string> kNoEdge = {Start("min", kTropical), Relax("min", "[2,-,,[1,dist,m][5,,1]]", kTropical)};
	// The tail stays the same whichever road the types choose: "edges" describes the rule's shape
	// and is printed even when the statement does the relaxing.
	const std::string kRelaxed = " | Node.dist column tropical: start, relax+1 edges";
	const std::vector<TypedCase> cases = {
	    {"an end a BIGINT does not hold exactly (UBIGINT): one statement",
	     {kPathBase, kPathStep}, {{"Node.path", {"INTEGER", "UBIGINT"}}},
	     {"one statement (keys not integers) | Node.path pairs: base, step+1"}},
	    {"pairs of integers: the rounds", {kPathBase, kPathStep}, {{"Node.path", {"INTEGER", "BIGINT"}}},
	     {"pair rounds, else one statement | Node.path pairs: base, step+1"}},
	    {"pairs of texts: one statement", {kPathBase, kPathStep}, {{"Node.path", {"VARCHAR", "VARCHAR"}}},
	     {"one statement (keys not integers) | Node.path pairs: base, step+1"}},
	    {"pairs whose types were not read: one statement", {kPathBase, kPathStep}, {{"Node.edge", {"BIGINT", "BIGINT"}}},
	     {"one statement (keys not integers) | Node.path pairs: base, step+1"}},
	    {"relations read together, one of them of texts: one statement over both", kOdd,
	     {{"Node.odd", {"BIGINT", "BIGINT"}}, {"Node.even", {"BIGINT", "VARCHAR"}}},
	     {"one statement (keys not integers) | Node.even pairs: even_step+1 | Node.odd pairs: odd_base, odd_step+1"}},
	    {"relations read together, both of integers: the rounds over both", kOdd,
	     {{"Node.odd", {"BIGINT", "BIGINT"}}, {"Node.even", {"SMALLINT", "BIGINT"}}},
	     {"pair rounds, else one statement | Node.even pairs: even_step+1 | Node.odd pairs: odd_base, odd_step+1"}},
	    {"shortest distances over integer keys and reals: relaxed in memory", kShortest,
	     {{"Node.dist", {"BIGINT", "DOUBLE"}}}, {"keyed statement (per derivation, in memory)" + kRelaxed}},
	    {"distances as decimals: the statement relaxes them", kShortest, {{"Node.dist", {"BIGINT", "DECIMAL(18,3)"}}},
	     {"keyed statement (per derivation; not in memory: values not reals)" + kRelaxed}},
	    {"text keys: the statement relaxes them", kShortest, {{"Node.dist", {"VARCHAR", "DOUBLE"}}},
	     {"keyed statement (per derivation; not in memory: keys not integers)" + kRelaxed}},
	    {"a best value that is no edge stays with the statement whatever the types", kNoEdge,
	     {{"Node.dist", {"VARCHAR", "DECIMAL(18,3)"}}},
	     {"keyed statement (per derivation) | Node.dist column tropical: start, relax+1 flat"}},
	    {"a keyed head whose working table gives no types: semi-naive rounds", kShortest, {{"Node.path", {}}},
	     {"semi-naive rounds (no types of the key and value)" + kRelaxed}},
	    {"the strata below keep their roads", {kPathBase, kPathStep, Rule("count", "[2,%3D,,[1,paths,x][6,count,,[0,y,Node]]]",
	                                                                    Body(kXY, Call("path", "x", "y")))},
	     {{"Node.path", {"VARCHAR", "VARCHAR"}}},
	     {"one statement (keys not integers) | Node.path pairs: base, step+1", "once | Node.paths column: count"}},
	};
	CatalogSnapshot graph = Graph();
	for (auto &c : cases) {
		EXPECT_EQ(Plans(c.rules, graph, c.types), c.plans) << c.what;
	}
}

// make builds places from nodes and reads no Place, so it forms a stratum by itself. grow builds
// places from places, which puts the creation of entities inside a recursion, and planning must
// throw.
TEST(StratumPlan, EntityRulesAreTheirOwnStratumAndRefusedInsideARecursion) {
	Catalog catalog;
	catalog.RegisterConcept("Node", "node", "id", "");
	catalog.RegisterConcept("Place", "place", "id", "");
	catalog.RegisterProperty("Node", "id", "id");
	// Both entity rules set or read a Place's id, a property the shared Graph does not register,
	// hence the separate catalog.
	catalog.RegisterProperty("Place", "id", "id");
	CatalogSnapshot graph = catalog.Snapshot();
	RuleCatalog rules;
	rules.Register("make", Rule("make", "[25,Place,,[7,id,,[1,id,n]]]", Body("[0,n,Node]", "")), graph);
	EXPECT_EQ(PlanStrata(rules.Rules(), graph), std::vector<std::string> {"entities | Place entities: make"});

	// A second rule catalog lets grow be planned alone, so the error cannot depend on make.
	RuleCatalog again;
	// Each place p calls for a place with id p + 1, which in turn calls for another, so the rule
	// has no natural end. Registration stands outside the try block: it has to accept the rule,
	// and the refusal is expected from PlanStrata.
	again.Register("grow", Rule("grow", "[25,Place,,[7,id,,[2,%2B,,[1,id,p][5,,1]]]]", Body("[0,p,Place]", "")),
	               graph);
	// Stays empty if nothing is thrown; the search below then finds nothing and the test fails, so
	// a missing exception is caught without a separate check.
	std::string message;
	try {
		PlanStrata(again.Rules(), graph);
	} catch (const std::exception &error) {
		message = error.what();
	}
	EXPECT_NE(message.find("sit inside a recursion"), std::string::npos) << message;
}

// Hub extends Node and keeps its own bridges of `link` and `reach`: a read of either relationship through
// a variable of the hierarchy reads both bridges, and each bridge that is a relation of the recursion is
// an atom of its own, read as new rows in the rounds.
TEST(StratumPlan, ASubtypesBridgeReadBesideTheConceptsIsADeltaOfItsOwn) {
	Catalog catalog;
	catalog.RegisterConcept("Node", "node", "id", "");
	// The last argument names the concept extended; the empty string above means none.
	catalog.RegisterConcept("Hub", "hub", "id", "Node");
	catalog.RegisterProperty("Node", "id", "id");
	catalog.RegisterRelationship("Node", "link", "Node", "JT:link:src:tgt");
	// Same relationship name as on Node but a table of its own, so a read of link through a Node
	// variable covers link and hub_link.
	catalog.RegisterRelationship("Hub", "link", "Node", "JT:hub_link:src:tgt");
	// hop and path have no Hub bridge and so count as a single relation, in contrast to link and
	// reach.
	catalog.RegisterRelationship("Node", "hop", "Node", "JT:hop:src:tgt");
	catalog.RegisterRelationship("Node", "reach", "Node", "JT:reach:src:tgt");
	catalog.RegisterRelationship("Hub", "reach", "Node", "JT:hub_reach:src:tgt");
	catalog.RegisterRelationship("Node", "path", "Node", "JT:path:src:tgt");
	CatalogSnapshot graph = catalog.Snapshot();
	// Reads both bridges of link, but no rule here derives link, so it prints as plain "base" in
	// the cases that use it.
	const std::string kBase = Rule("base", Call("reach", "x", "y"), Body(kXY, Call("link", "x", "y")));
	// In the first case Hub.reach and Node.reach are both heads, so one written read of reach
	// counts twice: hub_step+2 and node_step+2. In the second no rule derives Hub.reach, so step
	// counts 1, yet the extra bridge still rules out pair rounds. In the third the recursive
	// relation, path, has one bridge, and reading link through two does no harm to the pair
	// rounds.
	const std::vector<PlanCase> cases = {
	    {"a hub's rule and the nodes' rule read each other's bridge: two deltas each",
	     {kBase,
	      Rule("hub_step", Call("reach", "h", "z"),
	           Body("[0,h,Hub][0,y,Node][0,z,Node]", And(Call("reach", "h", "y"), Call("link", "y", "z")))),
	      Rule("node_step", Call("reach", "x", "z"), Body(kXYZ, And(Call("reach", "x", "y"), Call("hop", "y", "z"))))},
	     {"semi-naive rounds | Hub.reach pairs: hub_step+2 | Node.reach pairs: base, node_step+2"}},
	    {"the hubs' bridge outside the recursion, read beside the nodes': rounds that start in full",
	     {kBase,
	      Rule("step", Call("reach", "x", "z"), Body(kXYZ, And(Call("reach", "x", "y"), Call("link", "y", "z"))))},
	     {"semi-naive rounds | Node.reach pairs: base, step+1"}},
	    {"a relation no subtype keeps a bridge of moves along both bridges of another: the pair rounds",
	     {Rule("base", Call("path", "x", "y"), Body(kXY, Call("hop", "x", "y"))),
	      Rule("step", Call("path", "x", "z"), Body(kXYZ, And(Call("path", "x", "y"), Call("link", "y", "z"))))},
	     {"pair rounds, else one statement | Node.path pairs: base, step+1"}},
	};
	for (auto &c : cases) {
		EXPECT_EQ(Plans(c.rules, graph), c.plans) << c.what;
	}
}
