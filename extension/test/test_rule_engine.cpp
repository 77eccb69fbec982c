#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "fk_check.hpp"
#include "rule_engine.hpp"
#include "rule_text.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

using namespace sovra;

namespace sovra {
void PrintTo(const RelationKey &key, std::ostream *out) {
	*out << key.Text();
}
} // namespace sovra

namespace {

std::string Message(const std::function<void()> &body) {
	try {
		body();
	} catch (const std::exception &error) {
		return error.what();
	}
	return "";
}

// Whether `body` failed as a conflict with another writer's commit (CommitFailed), and its message.
std::pair<bool, std::string> ConflictOf(const std::function<void()> &body) {
	try {
		body();
	} catch (const CommitFailed &error) {
		return {true, error.what()};
	} catch (const std::exception &error) {
		return {false, error.what()};
	}
	return {false, ""};
}

const std::string kTropical =
    "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]";
const std::string kCounting = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]";

std::string Body(const std::string &sources, const std::string &filters) {
	return "[9,,,[10,,,][11,,," + filters + "][12,,,][13,,," + sources + "][15,,,]]";
}

const std::string kXY = "[0,x,Node][0,y,Node]";
const std::string kXYZ = "[0,x,Node][0,y,Node][0,z,Node]";
const std::string kEdgeXY = "[14,edge,x,[5,,y]]";

std::string Rule(const std::string &name, const std::string &heads, const std::string &body,
                 const std::string &semiring = "") {
	return "[22," + name + ",," + heads + body + semiring + "]";
}

// A graph catalog: nodes with a distance and a count, edges, paths and a weighted road.
CatalogSnapshot GraphCatalog() {
	Catalog catalog;
	catalog.RegisterConcept("Node", "node", "id", "");
	catalog.RegisterConcept("Hub", "node", "id", "Node");
	catalog.RegisterConcept("Place", "place", "id", "");
	catalog.RegisterConcept("City", "city", "id", "Place");
	catalog.RegisterProperty("Place", "label", "label");
	catalog.RegisterProperty("Node", "id", "id");
	catalog.RegisterProperty("Node", "dist", "dist");
	catalog.RegisterProperty("Node", "paths", "paths");
	catalog.RegisterRelationship("Node", "edge", "Node", "JT:edge:src:tgt");
	catalog.RegisterRelationship("Node", "path", "Node", "JT:path:src:tgt");
	catalog.RegisterRelationship("Node", "blocked", "Node", "JT:blocked:src:tgt");
	catalog.RegisterRelationship("Node", "road", "Node", "JT:road:src:tgt#w");
	return catalog.Snapshot();
}

const std::string kClosureBase = Rule("base", "[14,path,x,[5,,y]]", Body(kXY, kEdgeXY));
const std::string kClosureStep =
    Rule("step", "[14,path,x,[5,,z]]", Body(kXYZ, "[3,%26,,[14,edge,x,[5,,y]][14,path,y,[5,,z]]]"));

} // namespace

// --- rule texts -----------------------------------------------------------------

TEST(RuleText, SplitsHeadsBodyAndSemiring) {
	std::string heads = "[2,%3D,,[1,dist,n][5,,0.0]][14,path,n,[5,,m]][27,road,n,[5,,m][5,,2.5]][25,Node,,[7,id,,[5,,7]]]";
	RuleText rule = ReadRuleText(Rule("r%201", heads, Body("[0,n,Node][0,m,Node]", "")), "f");
	EXPECT_EQ(rule.encoded_name, "r 1");
	ASSERT_EQ(rule.consequences.size(), 4u);
	EXPECT_FALSE(rule.semiring);
	EXPECT_EQ(rule.consequences[0].kind, HeadKind::PROPERTY);
	EXPECT_EQ(rule.consequences[0].member, "dist");
	EXPECT_EQ(rule.consequences[0].head_alias, "n");
	EXPECT_EQ(rule.consequences[0].value->value, "0.0");
	EXPECT_EQ(rule.consequences[1].kind, HeadKind::RELATIONSHIP);
	EXPECT_EQ(rule.consequences[1].target_alias, "m");
	EXPECT_EQ(rule.consequences[2].kind, HeadKind::WEIGHTED_RELATIONSHIP);
	EXPECT_EQ(rule.consequences[2].value->value, "2.5");
	EXPECT_EQ(rule.consequences[3].kind, HeadKind::ENTITY);
	ASSERT_EQ(rule.consequences[3].fields.size(), 1u);
	EXPECT_EQ(rule.consequences[3].fields[0].first, "id");
	EXPECT_TRUE(rule.body->Is(NodeCode::QUERY));

	// The alias form of a head reference names the same property.
	RuleText aliased = ReadRuleText(Rule("r", "[2,%3D,,[7,d,[1,dist,n]][5,,1]]", Body("[0,n,Node]", "")));
	EXPECT_EQ(aliased.consequences[0].member, "dist");
}

TEST(RuleText, ReadsTheSemirings) {
	const std::vector<std::tuple<std::string, SemiringAddition, std::string, bool, std::string>> cases = {
	    {kTropical, SemiringAddition::MIN, "'Infinity'::DOUBLE", false, "min"},
	    {kCounting, SemiringAddition::SUM, "0", false, "sum"},
	    {"[24,boolean,OR,[6,AND,weight][5,zero_literal,FALSE][5,p_stable,0][5,absorptive,1]]", SemiringAddition::OR,
	     "FALSE", true, "bool_or"},
	    {"[24,viterbi,MAX,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]", SemiringAddition::MAX,
	     "0.0", false, "max"},
	};
	for (auto &c : cases) {
		RuleText rule = ReadRuleText(Rule("r", "[14,path,x,[5,,y]]", Body(kXY, kEdgeXY), std::get<0>(c)));
		ASSERT_TRUE(rule.semiring) << std::get<0>(c);
		EXPECT_EQ(rule.semiring->addition, std::get<1>(c));
		EXPECT_EQ(rule.semiring->zero_literal, std::get<2>(c));
		EXPECT_EQ(rule.semiring->absorptive, std::get<3>(c));
		EXPECT_EQ(rule.semiring->AggregateFunction(), std::get<4>(c));
		EXPECT_EQ(rule.semiring->Idempotent(), std::get<1>(c) != SemiringAddition::SUM);
	}
	RuleText counting = ReadRuleText(Rule("r", "[14,path,x,[5,,y]]", Body(kXY, kEdgeXY), kCounting));
	EXPECT_EQ(counting.semiring->p_stable, "");
	EXPECT_EQ(counting.semiring->mult_op, "*");
}

TEST(RuleText, RefusesMalformedRulesWithTheFunctionName) {
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {Body(kXY, ""), "starts with"},
	    {Rule("r", "", Body(kXY, "")), "has no head"},
	    {"[22,r,,[14,path,x,[5,,y]]]", "has no body"},
	    {Rule("r", "[14,path,x,[5,,y]]", Body(kXY, ""), "[24,odd,AVG,[6,%2A,weight]]"), "unknown addition \"AVG\""},
	    {Rule("r", "[2,%3C,,[1,dist,n][5,,1]]", Body(kXY, "")), "is not an equality"},
	    {Rule("r", "[14,path,x]", Body(kXY, "")), "names no target variable"},
	    {Rule("r", "[14,path,x,[5,,y][5,optional,true]]", Body(kXY, "")), "is optional"},
	    {Rule("r", "[25,Node,,[5,,1]]", Body(kXY, "")), "is not written [7,<column>,,<value>]"},
	    {Rule("r", "[8,IS%20NOT%20NULL,,[0,x,Node]]", Body(kXY, "")), "cannot be a rule head"},
	    {"[22,r,,[14,path", "cannot read the syntax-tree text"},
	};
	for (auto &c : cases) {
		std::string message = Message([&]() { ReadRuleText(c.first, "sovra_register_datalog_rule"); });
		EXPECT_NE(message.find("sovra_register_datalog_rule: "), std::string::npos) << c.first << " -> " << message;
		EXPECT_NE(message.find(c.second), std::string::npos) << c.first << " -> " << message;
	}
}

TEST(RuleText, WrittenTreesReadBackTheSame) {
	const std::vector<std::string> texts = {
	    kClosureStep,
	    Rule("r%20%2C%5B%5D%25", "[2,%3D,,[1,dist,n][5,,%27a%2Cb%5D%20%C3%A9%27]]", Body("[0,n,Node]", ""), kTropical),
	    "[9,,,[10,,,[7,k,,[0,n,Node]]][11,,,[6,NOT,,[8,IS%20NOT%20NULL,,[1,dist,n]]]][12,,,][13,,,[0,n,Node]][15,,,]]",
	    // a column of a bridge's own rows, plain and indexed
	    "[9,,,[10,,,[1,since,m,[16,bridge,link,[5,,n]]]][11,,,[2,%3E,,[1,w,m,[5,,1][16,bridge,link,[5,,n]]][5,,2]]]"
	    "[12,,,][13,,,[0,n,Node][0,m,Node]][15,,,]]",
	};
	for (auto &text : texts) {
		AstNodePtr tree = ReadTree(text);
		std::string written = WriteTree(*tree);
		EXPECT_EQ(DumpTree(*ReadTree(written)), DumpTree(*tree)) << text;
		EXPECT_TRUE(SameTree(*ReadTree(written), *tree)) << text;
	}
	EXPECT_EQ(EncodeField("a,b[c]%d e"), "a%2Cb%5Bc%5D%25d%20e");
	// A rewrite replaces whole subtrees.
	AstNodePtr tree = ReadTree(kClosureBase);
	std::string renamed = WriteTree(*tree, [](const AstNode &node) -> std::optional<std::string> {
		if (node.Is(NodeCode::RELATIONSHIP_CALL) && node.name == "edge") {
			return WriteNode(NodeCode::RELATIONSHIP_CALL, "link", node.value, {WriteNode(NodeCode::CONSTANT, "", "y")});
		}
		return std::nullopt;
	});
	EXPECT_NE(renamed.find("[14,link,x,[5,,y]]"), std::string::npos);
	EXPECT_EQ(renamed.find("edge,x"), std::string::npos);
}

// --- the rule catalog and its analysis ------------------------------------------

TEST(RuleCatalog, RegistrationIsAnUpsertInPlaceAndClearEmptiesIt) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("a", kClosureBase, graph);
	rules.Register("b", kClosureStep, graph);
	rules.Register("a", Rule("base2", "[14,path,y,[5,,x]]", Body(kXY, kEdgeXY)), graph);
	auto listed = rules.Rules();
	ASSERT_EQ(listed.size(), 2u);
	EXPECT_EQ(listed[0].name, "a");
	EXPECT_EQ(listed[0].text->encoded_name, "base2");
	EXPECT_EQ(listed[1].name, "b");
	rules.Clear();
	EXPECT_TRUE(rules.Rules().empty());
}

// A registration binds the body of the rule it registers alone while the catalog stays the one the others
// were analysed against; the head tables and the dependencies take the kept analyses. A catalog that moved
// (a subtype with a table of its own) has every rule analysed against it again, and what it refuses is refused.
TEST(RuleCatalog, KeepsEachAnalysisWhileTheCatalogStands) {
	Catalog catalog;
	catalog.RegisterConcept("Node", "node", "id", "");
	catalog.RegisterProperty("Node", "id", "id");
	catalog.RegisterProperty("Node", "dist", "dist");
	catalog.RegisterRelationship("Node", "edge", "Node", "JT:edge:src:tgt");
	catalog.RegisterRelationship("Node", "path", "Node", "JT:path:src:tgt");
	CatalogSnapshot before = catalog.Snapshot();
	const std::string kDist = Rule("dist", "[2,%3D,,[1,dist,x][5,,1]]", Body("[0,x,Node]", "[14,path,x,[5,,x]]"));
	RuleCatalog rules;
	uint64_t start = RuleBodyBinds();
	for (auto *text : {&kDist, &kClosureStep, &kClosureBase}) {
		rules.Register(text == &kDist ? "dist" : text == &kClosureStep ? "step" : "base", *text, before);
	}
	EXPECT_EQ(RuleBodyBinds() - start, 3u);
	start = RuleBodyBinds();
	auto tables = HeadTables(rules.Rules(), before, "f");
	ASSERT_EQ(tables.size(), 2u);
	EXPECT_EQ(tables[0].table, "node");
	EXPECT_EQ(tables[1].table, "path");
	auto kept_rows = DependencyRows(rules.Rules(), before);
	auto kept_plan = PlanStrata(rules.Rules(), before);
	EXPECT_EQ(RuleBodyBinds() - start, 0u);
	// The kept analyses give what analyses made afresh give.
	auto fresh = rules.Rules();
	for (auto &rule : fresh) {
		rule.analysis.reset();
	}
	auto fresh_rows = DependencyRows(fresh, before);
	ASSERT_EQ(kept_rows.size(), fresh_rows.size());
	for (size_t at = 0; at < kept_rows.size(); at++) {
		EXPECT_EQ(std::tie(kept_rows[at].rule_name, kept_rows[at].writes, kept_rows[at].reads),
		          std::tie(fresh_rows[at].rule_name, fresh_rows[at].writes, fresh_rows[at].reads));
	}
	EXPECT_EQ(kept_plan, PlanStrata(fresh, before));
	start = RuleBodyBinds();
	// A rule registered again under its name is bound again, alone.
	rules.Register("base", Rule("base", "[14,path,y,[5,,x]]", Body(kXY, kEdgeXY)), before);
	EXPECT_EQ(RuleBodyBinds() - start, 1u);

	catalog.RegisterConcept("Leaf", "leaf", "id", "Node");
	CatalogSnapshot after = catalog.Snapshot();
	start = RuleBodyBinds();
	std::string message = Message([&]() { HeadTables(rules.Rules(), after, "f"); });
	EXPECT_NE(message.find("the subtype Leaf keeps its rows in the table \"leaf\""), std::string::npos) << message;
	EXPECT_GE(RuleBodyBinds() - start, 1u);
	message = Message([&]() { rules.Register("other", kClosureStep, after); });
	EXPECT_NE(message.find("the subtype Leaf"), std::string::npos) << message;
	// The catalog before still holds the analyses it gave.
	EXPECT_EQ(HeadTables(rules.Rules(), before, "f").size(), 2u);
}

// A resync clears both catalogs and registers everything again: a rule registered again with its text
// against new data of the same content keeps its analysis, through that clear and the next (the rules of a
// pinned query, against its stand-ins' catalog, come between two). Content that moved has it bound again.
TEST(RuleCatalog, KeepsEachAnalysisThroughAClearWhileTheContentIsTheSame) {
	Catalog catalog;
	auto fill = [&](const std::string &path_table) {
		catalog.Clear();
		catalog.RegisterConcept("Node", "node", "id", "");
		catalog.RegisterProperty("Node", "id", "id");
		catalog.RegisterRelationship("Node", "edge", "Node", "JT:edge:src:tgt");
		catalog.RegisterRelationship("Node", "path", "Node", "JT:" + path_table + ":src:tgt");
		return catalog.Snapshot();
	};
	RuleCatalog rules;
	auto binds_registering = [&](const CatalogSnapshot &snapshot) {
		uint64_t start = RuleBodyBinds();
		rules.Clear();
		rules.Register("base", kClosureBase, snapshot);
		rules.Register("step", kClosureStep, snapshot);
		return RuleBodyBinds() - start;
	};
	CatalogSnapshot first = fill("path");
	EXPECT_EQ(binds_registering(first), 2u);
	CatalogSnapshot again = fill("path");
	ASSERT_NE(&first.Data(), &again.Data());
	EXPECT_TRUE(SameContent(first.Data(), again.Data()));
	EXPECT_EQ(binds_registering(again), 0u);
	auto kept_plan = PlanStrata(rules.Rules(), again);
	auto fresh = rules.Rules();
	for (auto &rule : fresh) {
		rule.analysis.reset();
	}
	EXPECT_EQ(kept_plan, PlanStrata(fresh, again));
	EXPECT_EQ(HeadTables(rules.Rules(), again, "f").at(0).table, "path");
	// Stand-ins of the tables, then the catalog as it was: bound against the first, kept for the second.
	CatalogSnapshot narrowed = fill("path_standin");
	EXPECT_FALSE(SameContent(again.Data(), narrowed.Data()));
	EXPECT_EQ(binds_registering(narrowed), 2u);
	EXPECT_EQ(HeadTables(rules.Rules(), narrowed, "f").at(0).table, "path_standin");
	EXPECT_EQ(binds_registering(fill("path")), 0u);
	EXPECT_EQ(HeadTables(rules.Rules(), catalog.Snapshot(), "f").at(0).table, "path");
	// A property added moves the content: every rule is bound again, once.
	fill("path");
	catalog.RegisterProperty("Node", "dist", "dist");
	CatalogSnapshot moved = catalog.Snapshot();
	EXPECT_EQ(binds_registering(moved), 2u);
	EXPECT_EQ(binds_registering(moved), 0u);
	// A text that changed is bound again under its name.
	uint64_t start = RuleBodyBinds();
	rules.Register("base", Rule("base", "[14,path,y,[5,,x]]", Body(kXY, kEdgeXY)), moved);
	EXPECT_EQ(RuleBodyBinds() - start, 1u);
}

TEST(RuleCatalog, RefusesHeadsTheCatalogCannotStore) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {Rule("r", "[14,nowhere,x,[5,,y]]", Body(kXY, "")), "neither a registered property nor a relationship"},
	    {Rule("r", "[14,path,q,[5,,y]]", Body(kXY, "")), "does not bind"},
	    {Rule("r", "[2,%3D,,[1,path,x][5,,1]]", Body(kXY, "")), "relationship between concepts"},
	    {Rule("r", "[14,dist,x,[5,,y]]", Body(kXY, "")), "is not one"},
	    {Rule("r", "[27,path,x,[5,,y][5,,1]]", Body(kXY, "")), "no value column"},
	    {Rule("r", "[25,Nowhere,,[7,id,,[5,,1]]]", Body(kXY, "")), "not a registered concept"},
	    {Rule("r", "[2,%3D,,[1,label,p][5,,1.0]]", Body("[0,p,Place]", "")),
	     "the subtype City keeps its rows in the table \"city\""},
	};
	for (auto &c : cases) {
		std::string message = Message([&]() { rules.Register("r", c.first, graph); });
		EXPECT_NE(message.find(c.second), std::string::npos) << c.first << " -> " << message;
	}
	EXPECT_TRUE(rules.Rules().empty());
}

TEST(RuleCatalog, RefusesACreationsFieldAnotherRuleHeads) {
	// The creation writes dist with its entities, the other rule writes the column whole afterwards: in
	// either order of registration, the second is refused naming both.
	CatalogSnapshot graph = GraphCatalog();
	const std::string creation = Rule("made", "[25,Node,,[7,id,,[5,,7]][7,dist,,[5,,1.5]]]", Body("", ""));
	const std::string heading = Rule("far", "[2,%3D,,[1,dist,x][5,,9.0]]", Body("[0,x,Node]", ""));
	for (bool creation_first : {true, false}) {
		RuleCatalog rules;
		auto first = creation_first ? std::make_pair("made", creation) : std::make_pair("far", heading);
		auto second = creation_first ? std::make_pair("far", heading) : std::make_pair("made", creation);
		rules.Register(first.first, first.second, graph);
		std::string message = Message([&]() { rules.Register(second.first, second.second, graph); });
		EXPECT_NE(message.find("the rule \"made\" creates Node entities giving \"dist\", which the rule \"far\" "
		                       "heads too"),
		          std::string::npos)
		    << message;
		ASSERT_EQ(rules.Rules().size(), 1u);
		EXPECT_EQ(rules.Rules()[0].name, first.first);
	}
	// The key field, and a field no rule heads, are the creation's own.
	RuleCatalog rules;
	rules.Register("made", Rule("made", "[25,Node,,[7,id,,[5,,7]][7,paths,,[5,,2]]]", Body("", "")), graph);
	rules.Register("far", heading, graph);
	EXPECT_EQ(rules.Rules().size(), 2u);
}

TEST(RuleDependencies, CoverReadsThroughTheVariablesConcepts) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("step", kClosureStep, graph);
	// A hub's distance read through the subtype: the path names the subtype.
	rules.Register("hub", Rule("hub", "[2,%3D,,[1,paths,n][6,min,,[1,dist,h]]]",
	                           Body("[0,n,Hub][0,h,Hub]", "[14,road,h,[5,,n][5,,1]]"), kTropical),
	               graph);
	std::set<std::tuple<std::string, std::string, std::string>> rows;
	for (auto &row : DependencyRows(rules.Rules(), graph)) {
		rows.insert({row.rule_name, row.writes, row.reads.value_or("NULL")});
	}
	std::set<std::tuple<std::string, std::string, std::string>> expected = {
	    {"step", "Node.path", "Node"},      {"step", "Node.path", "Node.edge"}, {"step", "Node.path", "Node.path"},
	    {"hub", "Hub.paths", "Hub"},        {"hub", "Hub.paths", "Hub.road"},   {"hub", "Hub.paths", "Hub.dist"},
	};
	EXPECT_EQ(rows, expected);

	RuleDependencies deps = AnalyseRule(rules.Rules()[1], graph, "f");
	bool aggregated_dist = false;
	for (auto &read : deps.reads) {
		aggregated_dist = aggregated_dist || (read.path == "Hub.dist" && read.aggregated);
	}
	EXPECT_TRUE(aggregated_dist);
}

struct TotalReadCase {
	const char *name;
	const char *function;
	bool aggregated;  // the read of m.dist under the call is a read of many rows
};

class ReadsUnderACall : public ::testing::TestWithParam<TotalReadCase> {};

TEST_P(ReadsUnderACall, MarkTotalsAndWindowsAlike) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("r", Rule("r", std::string("[2,%3D,,[1,paths,n][6,") + GetParam().function + ",,[1,dist,m]]]",
	                         Body("[0,n,Node][0,m,Node]", "[14,edge,m,[5,,n]]")),
	               graph);
	RuleDependencies deps = AnalyseRule(rules.Rules()[0], graph, "f");
	std::set<std::pair<std::string, bool>> reads;
	for (auto &read : deps.reads) {
		if (read.path == "Node.dist" || read.path == "Node.edge") {
			reads.insert({read.path, read.aggregated});
		}
	}
	std::set<std::pair<std::string, bool>> expected = {{"Node.dist", GetParam().aggregated}, {"Node.edge", false}};
	EXPECT_EQ(reads, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReadsUnderACall,
    ::testing::Values(TotalReadCase {"max", "max", true}, TotalReadCase {"any_value", "any_value", true},
                      TotalReadCase {"string_join", "string_join", true},
                      TotalReadCase {"first_value", "first_value", true}, TotalReadCase {"lag", "lag", true},
                      TotalReadCase {"rank", "rank", true}, TotalReadCase {"cumsum_desc", "cumsum_desc", true},
                      TotalReadCase {"sum_over", "sum_over", true}, TotalReadCase {"upper_case", "MAX", true},
                      TotalReadCase {"abs", "abs", false}, TotalReadCase {"coalesce", "coalesce", false}),
    [](const ::testing::TestParamInfo<TotalReadCase> &info) { return std::string(info.param.name); });

TEST(RuleStratification, OrdersStrataAndRefusesNegationOrPlainAggregationInRecursion) {
	CatalogSnapshot graph = GraphCatalog();
	auto snapshot = graph;
	RuleCatalog rules;
	// Registered readers first: the strata still come in dependency order.
	rules.Register("count", Rule("count", "[2,%3D,,[1,paths,x][6,count,,[0,y,Node]]]",
	                             Body(kXY, "[14,path,x,[5,,y]]")),
	               snapshot);
	rules.Register("base", kClosureBase, snapshot);
	rules.Register("step", kClosureStep, snapshot);
	auto listed = rules.Rules();
	std::vector<RuleDependencies> deps;
	std::vector<const RegisteredRule *> registered;
	for (auto &rule : listed) {
		deps.push_back(AnalyseRule(rule, snapshot, "f"));
		registered.push_back(&rule);
	}
	auto strata = Stratify(deps, registered, "f");
	ASSERT_EQ(strata.size(), 2u);
	EXPECT_EQ(strata[0].relations, std::vector<RelationKey> {RelationKey::Table("path")});
	EXPECT_TRUE(strata[0].recursive);
	EXPECT_EQ(strata[1].relations, std::vector<RelationKey> {RelationKey::Column("Node", "Paths")});
	EXPECT_FALSE(strata[1].recursive);

	// Negation through a cycle of two relations: refused, naming both.
	std::string message = Message([&]() {
		rules.Register("blocked", Rule("blocked", "[14,blocked,x,[5,,y]]",
		                               Body(kXY, "[3,%26,,[14,edge,x,[5,,y]][6,NOT,,[14,path,x,[5,,y]]]]")),
		               snapshot);
		rules.Register("unblocked", Rule("unblocked", "[14,path,x,[5,,y]]",
		                                 Body(kXY, "[3,%26,,[14,edge,x,[5,,y]][6,NOT,,[14,blocked,x,[5,,y]]]]")),
		               snapshot);
	});
	EXPECT_NE(message.find("cannot be stratified"), std::string::npos) << message;
	EXPECT_NE(message.find("Node.blocked"), std::string::npos) << message;
	EXPECT_NE(message.find("Node.path"), std::string::npos) << message;
	EXPECT_EQ(rules.Rules().size(), 4u); // the refused rule is not stored

	// An aggregate inside recursion needs a semiring.
	std::string recursive_min = "[2,%3D,,[1,dist,n][6,min,,[2,%2B,,[1,dist,m][5,,1]]]]";
	std::string body = Body("[0,n,Node][0,m,Node]", "[14,edge,m,[5,,n]]");
	RuleCatalog aggregates;
	message = Message([&]() { aggregates.Register("plain", Rule("plain", recursive_min, body), snapshot); });
	EXPECT_NE(message.find("without a semiring"), std::string::npos) << message;
	EXPECT_NO_THROW(aggregates.Register("tropical", Rule("tropical", recursive_min, body, kTropical), snapshot));
}

// --- evaluation's transaction ---------------------------------------------------

namespace {

// Records statements; fails the first one containing `fail_on`.
class ScriptedRunner : public SqlRunner {
public:
	explicit ScriptedRunner(std::string fail_on, std::string error = "boom")
	    : fail_on_(std::move(fail_on)), error_(std::move(error)) {
	}
	std::vector<Row> Query(const std::string &sql) override {
		statements.push_back(sql);
		if (!fail_on_.empty() && sql.find(fail_on_) != std::string::npos) {
			throw std::runtime_error(error_);
		}
		if (sql.compare(0, 6, "SELECT") == 0 || sql.compare(0, 6, "CREATE") == 0) {
			return {Row {std::string("0")}};
		}
		return {};
	}
	std::vector<std::string> statements;

private:
	std::string fail_on_;
	std::string error_;
};

} // namespace

TEST(RuleEvaluation, RunsInOneTransactionAndRollsBackOnAnyError) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("base", kClosureBase, graph);
	rules.Register("step", kClosureStep, graph);

	ScriptedRunner fine("");
	EvaluateRules(rules.Rules(), graph, fine, EvaluationOptions());
	ASSERT_FALSE(fine.statements.empty());
	EXPECT_EQ(fine.statements.front(), "BEGIN TRANSACTION");
	// This runner's version() is below DuckDB 2: the written tables' definitions are read just before the
	// commit and once more after it, and nothing else.
	auto commit = std::find(fine.statements.begin(), fine.statements.end(), std::string("COMMIT"));
	ASSERT_NE(commit, fine.statements.end());
	ASSERT_EQ(fine.statements.end() - commit, 2);
	EXPECT_EQ(*std::prev(commit), fine.statements.back());
	EXPECT_NE(fine.statements.back().find("FROM duckdb_tables()"), std::string::npos) << fine.statements.back();

	// A failing read of the head, or a failing working table: nothing is committed.
	for (const char *fail_on : {"SELECT count(*) FROM \"path\"", "CREATE OR REPLACE TEMP TABLE"}) {
		ScriptedRunner failing(fail_on);
		EXPECT_THROW(EvaluateRules(rules.Rules(), graph, failing, EvaluationOptions()), std::runtime_error) << fail_on;
		EXPECT_EQ(failing.statements.back(), "ROLLBACK") << fail_on;
		for (auto &statement : failing.statements) {
			EXPECT_NE(statement, "COMMIT") << fail_on;
		}
	}

	// A recursive statement the database refuses is the evaluation's error, naming the rules; no other
	// road is tried and nothing is committed.
	ScriptedRunner refused("WITH RECURSIVE");
	std::string refusal = Message([&]() { EvaluateRules(rules.Rules(), graph, refused, EvaluationOptions()); });
	for (const char *part : {"\"base\"", "\"step\"", "Node.path", "by one statement", "boom"}) {
		EXPECT_NE(refusal.find(part), std::string::npos) << part << " in " << refusal;
	}
	EXPECT_EQ(refused.statements.back(), "ROLLBACK");
	for (auto &statement : refused.statements) {
		EXPECT_NE(statement, "COMMIT");
		EXPECT_EQ(statement.find("DELETE FROM \"path\""), std::string::npos) << statement;
	}

	// A Ctrl-C that comes after the last write, just before the commit: rolled back, not committed.
	ScriptedRunner interrupted("");
	EvaluationOptions late;
	// The statements before the commit less the release's and the definitions' reads that precede it.
	size_t before_commit = static_cast<size_t>(commit - fine.statements.begin());
	while (before_commit > 0 && (fine.statements[before_commit - 1] == "SELECT version()" ||
	                             fine.statements[before_commit - 1].find("FROM duckdb_tables()") != std::string::npos)) {
		before_commit--;
	}
	late.interrupted = [&interrupted, before_commit]() { return interrupted.statements.size() >= before_commit; };
	std::string message = Message([&]() { EvaluateRules(rules.Rules(), graph, interrupted, late); });
	EXPECT_NE(message.find("interrupted"), std::string::npos) << message;
	EXPECT_EQ(interrupted.statements.size(), before_commit + 1);
	EXPECT_EQ(interrupted.statements.back(), "ROLLBACK");

	// Nothing registered: no statement at all.
	ScriptedRunner idle("");
	EXPECT_EQ(EvaluateRules({}, graph, idle, EvaluationOptions()), 0);
	EXPECT_TRUE(idle.statements.empty());
}

TEST(RuleEvaluation, ACommitRefusedAKeyAnotherWriterCommittedIsAConflict) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("base", kClosureBase, graph);
	rules.Register("step", kClosureStep, graph);
	// How DuckDB refuses a commit: (its words, whether the evaluation's commit met another writer's).
	const std::vector<std::pair<std::string, bool>> refusals = {
	    {"TransactionContext Error: Failed to commit: PRIMARY KEY or UNIQUE constraint violation: duplicate key "
	     "\"4, 5\"",
	     true},
	    {"TransactionContext Error: Catalog write-write conflict on alter with \"path\"", true},
	    {"TransactionContext Error: Failed to commit: Could not write file \"db.wal\": No space left on device",
	     false},
	};
	for (auto &refusal : refusals) {
		ScriptedRunner committing("COMMIT", refusal.first);
		auto [conflict, message] =
		    ConflictOf([&]() { EvaluateRules(rules.Rules(), graph, committing, EvaluationOptions()); });
		EXPECT_EQ(conflict, refusal.second) << message;
		EXPECT_NE(message.find(refusal.first), std::string::npos) << message;
		EXPECT_EQ(committing.statements.back(), "ROLLBACK");
	}
	ScriptedRunner duplicate("COMMIT", refusals[0].first);
	std::string message = Message([&]() { EvaluateRules(rules.Rules(), graph, duplicate, EvaluationOptions()); });
	EXPECT_NE(message.find("could not commit its writes: another transaction committed a row under a key they "
	                       "write while they ran"),
	          std::string::npos)
	    << message;
}

// A runner whose transactions are numbered, and that says whether another connection's transaction ran
// since the one it is asked about began.
class NumberedRunner : public ScriptedRunner {
public:
	NumberedRunner(std::string fail_on, std::string error, bool others)
	    : ScriptedRunner(std::move(fail_on), std::move(error)), others_(others) {
	}
	int64_t BeginTransaction() override {
		Query("BEGIN TRANSACTION");
		return ++begun;
	}
	bool OthersTransactedSince(int64_t number) override {
		asked.push_back(number);
		return others_;
	}
	int64_t begun = 40;
	std::vector<int64_t> asked;

private:
	bool others_;
};

TEST(RuleEvaluation, AWriteRefusedAKeyIsAConflictOnlyWhereAnotherConnectionTransactedMeanwhile) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("base", kClosureBase, graph);
	rules.Register("step", kClosureStep, graph);
	// How DuckDB refuses the write of a row whose key a row holds (one it may not see: committed after the
	// evaluation began), whether another connection transacted meanwhile, and whether that is a conflict.
	struct Case {
		std::string error;
		bool others;
		bool conflict;
	};
	const std::string stored = "Constraint Error: Duplicate key \"src: 1, tgt: 2\" violates primary key constraint.";
	const std::string own = "Constraint Error: PRIMARY KEY or UNIQUE constraint violation: duplicate key \"1, 2\"";
	const std::vector<Case> cases = {
	    {stored, true, true},
	    {stored, false, false},
	    {own, true, true},
	    {own, false, false},
	    // Not a key: what another writer did cannot be the cause, and nobody is asked.
	    {"Constraint Error: CHECK constraint failed on table path with expression CHECK((src < tgt))", true, false},
	};
	for (auto &one : cases) {
		NumberedRunner runner("INSERT INTO \"path\"", one.error, one.others);
		auto [conflict, message] =
		    ConflictOf([&]() { EvaluateRules(rules.Rules(), graph, runner, EvaluationOptions()); });
		EXPECT_EQ(conflict, one.conflict) << one.error << ": " << message;
		EXPECT_EQ(runner.statements.back(), "ROLLBACK");
		EXPECT_EQ(std::count(runner.statements.begin(), runner.statements.end(), "COMMIT"), 0);
		if (one.error.find("uplicate key") != std::string::npos) {
			// Asked once, of the transaction that failed last (the run that checks the rows first begins
			// one more where the first run's refusal calls for it).
			ASSERT_EQ(runner.asked.size(), 1u) << one.error;
			EXPECT_EQ(runner.asked[0], runner.begun);
		} else {
			EXPECT_TRUE(runner.asked.empty());
		}
		if (conflict) {
			// Told as a conflict at the commit is, in DuckDB's own words of the key.
			std::string words = one.error.substr(std::string("Constraint Error: ").size());
			if (words.back() == '.') {
				words.pop_back();
			}
			EXPECT_NE(message.find("could not commit its writes: another transaction committed a row under a key "
			                       "they write while they ran (" + words + ")"),
			          std::string::npos)
			    << message;
		} else {
			EXPECT_NE(message.find("\"base\""), std::string::npos) << message;
		}
	}
}

// --- key checks during an evaluation ---------------------------------------------

namespace {

// The database of an order's customer: the first statement of the key check fails, as an interrupt
// or as another error; an interrupt moves the interrupt count first, as sovra_interrupt() does.
class KeyCheckRunner : public SqlRunner {
public:
	KeyCheckRunner(bool interrupt, bool &interrupted) : interrupt_(interrupt), interrupted_(interrupted) {
	}
	std::vector<Row> Query(const std::string &sql) override {
		statements.push_back(sql);
		// The key check's look-up of its tables.
		if (sql.find("estimated_size") != std::string::npos) {
			interrupted_ = interrupted_ || interrupt_;
			throw std::runtime_error(interrupt_ ? "INTERRUPT Error: Interrupted!" : "Catalog Error: no such table");
		}
		if (sql.find("FROM duckdb_tables() WHERE lower(table_name)") != std::string::npos) {
			return {Row {std::string("1")}};
		}
		if (sql.compare(0, 6, "SELECT") == 0 || sql.compare(0, 6, "CREATE") == 0) {
			return {Row {std::string("0")}};
		}
		return {};
	}
	std::vector<std::string> statements;

private:
	bool interrupt_;
	bool &interrupted_;
};

} // namespace

TEST(RuleEvaluation, AKeyCheckStoppedByAnInterruptStopsTheEvaluationAndKeepsNoVerdict) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Order", "Order.customer", "fk:orders.customer_id"});
	catalog.RegisterProperty("Person", "id", "id");
	catalog.RegisterRelationship("Order", "buyer", "Person", "JT:buyer:order_no:person_id");
	CatalogSnapshot snapshot = catalog.Snapshot();
	RuleCatalog rules;
	rules.Register("bought", Rule("bought", "[14,buyer,o,[5,,c]]", Body("[0,o,Order][0,c,Person[1,customer,o]]", "")),
	               snapshot);
	const std::string key = "rule fk " + KeyCheckKey("orders", "customer_id", {{"person", "id", {}}});

	struct Case {
		const char *what;
		bool interrupt;
	};
	for (const Case &c : {Case {"interrupted", true}, Case {"refused", false}}) {
		DataVersion version;
		KeyCheckMemo memo(version);
		bool interrupted = false;
		KeyCheckRunner runner(c.interrupt, interrupted);
		EvaluationOptions options;
		options.interrupted = [&interrupted]() { return interrupted; };
		int checks = 0;
		options.key_verdict = [&](const std::string &k, const std::vector<std::string> &tables,
		                          const std::function<bool()> &check, const std::function<bool(uint64_t)> &) {
			checks++;
			return memo.Verdict(k, check, tables);
		};
		std::string message = Message([&]() { EvaluateRules(rules.Rules(), snapshot, runner, options); });
		EXPECT_EQ(checks, 1) << c.what;
		// Neither failure is a verdict: the next evaluation checks again.
		EXPECT_FALSE(memo.Known(key).has_value()) << c.what;
		bool committed = false, joined = false;
		for (auto &statement : runner.statements) {
			committed = committed || statement == "COMMIT";
			joined = joined || statement.find("\"person\" AS \"c\"") != std::string::npos;
		}
		if (c.interrupt) {
			// Stopped where the check was stopped, with the evaluation's own message; nothing written.
			EXPECT_NE(message.find("sovra_evaluate_datalog_rules: the evaluation of the rules was interrupted"),
			          std::string::npos)
			    << message;
			EXPECT_EQ(message.find("cannot compile"), std::string::npos) << message;
			EXPECT_FALSE(committed);
			EXPECT_EQ(runner.statements.back(), "ROLLBACK");
		} else {
			// A check that cannot answer keeps the join, and the evaluation goes on.
			EXPECT_EQ(message, "");
			EXPECT_TRUE(committed);
			EXPECT_TRUE(joined);
		}
	}
}

// --- head tables' columns kept between evaluations --------------------------------

namespace {

// A database holding the head table `path` under a definition text and with the columns that text
// spells; records the statements, answering every other read as ScriptedRunner does.
class ShapedRunner : public SqlRunner {
public:
	std::string database = "db";
	std::optional<std::string> definition;
	std::vector<std::pair<std::string, std::string>> columns;
	std::vector<Row> Query(const std::string &sql) override {
		statements.push_back(sql);
		if (sql.find("FROM duckdb_tables() WHERE lower(table_name) = 'path'") != std::string::npos) {
			return {Row {std::string("path"), std::string("true"), database, definition}};
		}
		if (sql.find("DESCRIBE " + sql::Ident(database) + ".main.\"path\"") != std::string::npos) {
			std::vector<Row> rows;
			for (auto &column : columns) {
				rows.push_back(Row {column.first, column.second});
			}
			return rows;
		}
		if (sql.compare(0, 6, "SELECT") == 0 || sql.compare(0, 6, "CREATE") == 0) {
			return {Row {std::string("0")}};
		}
		return {};
	}
	int Described() const {
		return static_cast<int>(std::count_if(statements.begin(), statements.end(), [](const std::string &s) {
			return s.find("(DESCRIBE ") != std::string::npos && s.find("\"path\"") != std::string::npos;
		}));
	}
	std::vector<std::string> statements;
};

} // namespace

TEST(RuleEvaluation, DescribesAHeadTableAgainOnlyWhenItsDefinitionMoved) {
	CatalogSnapshot graph = GraphCatalog();
	RuleCatalog rules;
	rules.Register("base", kClosureBase, graph);
	rules.Register("step", kClosureStep, graph);
	const std::string first = "CREATE TABLE path(src BIGINT, tgt BIGINT);";
	const std::vector<std::pair<std::string, std::string>> pair = {{"src", "BIGINT"}, {"tgt", "BIGINT"}};

	struct Case {
		const char *what;
		std::string database;
		std::optional<std::string> definition;
		std::vector<std::pair<std::string, std::string>> columns;
		bool described_again;
	};
	const std::vector<Case> cases = {
	    {"unchanged", "db", first, pair, false},
	    {"columns swapped by renames", "db", "CREATE TABLE path(tgt BIGINT, src BIGINT);",
	     {{"tgt", "BIGINT"}, {"src", "BIGINT"}}, true},
	    {"a column's type changed", "db", "CREATE TABLE path(src BIGINT, tgt VARCHAR);",
	     {{"src", "BIGINT"}, {"tgt", "VARCHAR"}}, true},
	    {"the same text in another database", "other", first, pair, true},
	    {"no definition text", "db", std::nullopt, pair, true},
	};
	for (const Case &c : cases) {
		KeptTableShapes kept;
		EvaluationOptions options;
		options.kept_table_shapes = &kept;
		ShapedRunner before;
		before.definition = first;
		before.columns = pair;
		EvaluateRules(rules.Rules(), graph, before, options);
		ASSERT_EQ(before.Described(), 1) << c.what;
		ASSERT_EQ(kept.count("path"), 1u) << c.what;
		EXPECT_EQ(kept["path"].columns, pair) << c.what;

		ShapedRunner after;
		after.database = c.database;
		after.definition = c.definition;
		after.columns = c.columns;
		EvaluateRules(rules.Rules(), graph, after, options);
		EXPECT_EQ(after.Described(), c.described_again ? 1 : 0) << c.what;
		if (c.definition) {
			// What is kept is what the table is now.
			ASSERT_EQ(kept.count("path"), 1u) << c.what;
			EXPECT_EQ(kept["path"].columns, c.columns) << c.what;
			EXPECT_EQ(kept["path"].definition, *c.definition) << c.what;
		} else {
			EXPECT_EQ(kept.count("path"), 0u) << c.what;
		}
	}

	// Without a place to keep them, every evaluation describes the table.
	ShapedRunner plain;
	plain.definition = first;
	plain.columns = pair;
	EvaluateRules(rules.Rules(), graph, plain, EvaluationOptions());
	EvaluateRules(rules.Rules(), graph, plain, EvaluationOptions());
	EXPECT_EQ(plain.Described(), 2);
}
