// Where the bridge of a call whose stored pair is required between two variables, one of them or both optional,
// is joined and what each end's key is joined to, decided once the registration order is planned and before any
// source is registered: the bridge comes just before the join of the optional end registered first; an optional
// end is LEFT JOINed to the first pairs naming it, a later pair naming it equals that pair's column (both name
// one entity, with or without a row of its own) unless it holds the key otherwise, and a required end's key
// filters the rows. And where the join of a required member that a condition in an optional variable's join
// reads ("c.staff == p", p optional) stands: just before that variable's join, unless it is joined before the
// variable is registered. Each case checks the printed decision and the SQL it implies.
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
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.name", "Person.age", "Company.title",
		                               "Person.knows", "Person.sells"});
		catalog.RegisterRelationship("Person", "admires", "Person", "JT:admires:src:tgt@-q");
		catalog.RegisterRelationship("Company", "staff", "Person", "JT:employs:cid:pid");
	}
};

struct BridgeCase {
	const char *name;
	std::string tree;
	std::vector<std::string> decided;      // the decision's lines about the bridges and member places, in order
	std::vector<std::string> written;      // parts of the SQL that place what is decided
	std::vector<std::string> not_written;  // and parts it never holds
};

class PairBridges : public ::testing::TestWithParam<BridgeCase> {};

std::vector<std::string> BridgeLines(const std::string &decision) {
	std::vector<std::string> out;
	size_t start = 0;
	while (start < decision.size()) {
		size_t end = decision.find('\n', start);
		std::string line = decision.substr(start, end - start);
		if (line.rfind("bridge ", 0) == 0 || (line.rfind("member ", 0) == 0 && line.find(" joined before ") != std::string::npos)) {
			out.push_back(line);
		}
		start = end == std::string::npos ? decision.size() : end + 1;
	}
	return out;
}

TEST_P(PairBridges, AreDecidedBeforeTheSourcesAndWrittenAsDecided) {
	Model m;
	const BridgeCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(BridgeLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	// Under shadow the outermost query's order is decided a second time from its decision alone, which must be the
	// compile's: the statement is the same.
	CompileOptions shadow;
	shadow.shadow_scope_decision = true;
	std::string shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(c.tree, m.catalog.Snapshot(), shadow).sql);
	EXPECT_EQ(shadowed, sql);
	for (auto &text : c.written) {
		EXPECT_NE(sql.find(text), std::string::npos) << text << "\n" << sql;
	}
	for (auto &text : c.not_written) {
		EXPECT_EQ(sql.find(text), std::string::npos) << text << "\n" << sql;
	}
}

const char KNOWS_PQ[] = "[14,knows,p,[5,,q]]";
const char P_Q_OPTIONAL[] = "[0,p,Person][0,q,Person[5,optional,true]]";
// The people a company employs, counted where they are an optional variable only the count names.
const char COUNT_OVER_STAFF[] = "[6,count,,[1,name,p][11,,,[2,%3D%3D,,[1,staff,c][0,p,Person[5,optional,true]]]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, PairBridges,
    ::testing::Values(
        // The target optional: the bridge comes before it, which is LEFT JOINed to it; the source filters.
        BridgeCase {"an_optional_target", Root("[1,name,q]", KNOWS_PQ, P_Q_OPTIONAL),
                    {"bridge [14,knows,p,[5,,q]] before q: p filters, q joins it"},
                    {"FROM \"person\" AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" LEFT JOIN \"person\" AS \"q\" ON "
                     "\"jt1\".\"tgt\" = \"q\".\"id\" WHERE \"jt1\".\"src\" = \"p\".\"id\""},
                    {}},
        // Both optional: the bridge comes before the end registered first (the target here), each end joins it.
        BridgeCase {"two_optional_ends",
                    Root("[1,name,p][1,name,q]", KNOWS_PQ, "[0,q,Person[5,optional,true]][0,p,Person[5,optional,true]]"),
                    {"bridge [14,knows,p,[5,,q]] before q: p joins it, q joins it"},
                    {"FROM \"knows\" AS \"jt1\" LEFT JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\" LEFT "
                     "JOIN \"person\" AS \"p\" ON \"jt1\".\"src\" = \"p\".\"id\""},
                    {"WHERE"}},
        // A second call naming the optional end: its pairs name the entity the first pairs name.
        BridgeCase {"a_second_call_to_the_optional_end",
                    Root("[1,name,q]", "[14,knows,p,[5,,q]][14,knows,r,[5,,q]]",
                         "[0,p,Person][0,r,Person][0,q,Person[5,optional,true]]"),
                    {"bridge [14,knows,p,[5,,q]] before q: p filters, q joins it",
                     "bridge [14,knows,r,[5,,q]] before q: r filters, q is the target of [14,knows,p,[5,,q]]"},
                    {"LEFT JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\"",
                     "\"jt2\".\"src\" = \"r\".\"id\" AND \"jt2\".\"tgt\" = \"jt1\".\"tgt\""},
                    {"\"jt2\".\"tgt\" = \"q\""}},
        // The same end as the other call's source.
        BridgeCase {"an_optional_end_at_the_other_side",
                    Root("[1,name,q]", "[14,knows,p,[5,,q]][14,knows,q,[5,,r]]",
                         "[0,p,Person][0,r,Person][0,q,Person[5,optional,true]]"),
                    {"bridge [14,knows,p,[5,,q]] before q: p filters, q joins it",
                     "bridge [14,knows,q,[5,,r]] before q: q is the target of [14,knows,p,[5,,q]], r filters"},
                    {"\"jt2\".\"src\" = \"jt1\".\"tgt\" AND \"jt2\".\"tgt\" = \"r\".\"id\""},
                    {}},
        // Pairs holding the end's key qualified by its concept are not the first pairs' column: the key filters.
        BridgeCase {"a_second_call_holding_the_key_otherwise",
                    Root("[1,name,q]", "[14,knows,p,[5,,q]][14,admires,r,[5,,q]]",
                         "[0,p,Person][0,r,Person][0,q,Person[5,optional,true]]"),
                    {"bridge [14,knows,p,[5,,q]] before q: p filters, q joins it",
                     "bridge [14,admires,r,[5,,q]] before q: r filters, q filters"},
                    {"LEFT JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\""},
                    {"\"jt2\".\"tgt\" = \"jt1\".\"tgt\""}},
        // A weighted call a binding writes is written before the filters: its pairs are the first the optional
        // end joins, whatever the order of the filters.
        BridgeCase {"a_weighted_call_binding_its_value_first",
                    Root("[1,name,q][0,w,Primitive]", "[14,knows,p,[5,,q]][27,sells,p,[5,,q][0,w,Primitive][5,,1]]",
                         P_Q_OPTIONAL),
                    {"bridge [14,knows,p,[5,,q]] before q: p filters, q is the target of "
                     "[27,sells,p,[5,,q][0,w,Primitive][5,,1]]",
                     "bridge [27,sells,p,[5,,q][0,w,Primitive][5,,1]] before q: p filters, q joins it"},
                    {"LEFT JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\"",
                     "\"jt2\".\"tgt\" = \"jt1\".\"tgt\""},
                    {}},
        // Between two required ends a weighted call's bridge joins the rows as any bridge does.
        BridgeCase {"a_weighted_call_between_required_ends",
                    Root("[1,name,q][0,w,Primitive]", "[27,sells,p,[5,,q][0,w,Primitive][5,,1]]",
                         "[0,p,Person][0,q,Person]"),
                    {}, {"\"jt1\".\"price\" AS \"w\""}, {"LEFT JOIN"}},
        // A member compared with an optional variable: its join comes just before that variable's, whose ON
        // reads it; its own condition filters the rows.
        BridgeCase {"a_member_compared_with_an_optional_variable",
                    Root("[1,title,c][1,name,p]", "[2,%3D%3D,,[1,staff,c][0,p,Person[5,optional,true]]]",
                         "[0,p,Person[5,optional,true]][0,c,Company]"),
                    {"member c.staff joined before p"},
                    {"FROM \"company\" AS \"c\" CROSS JOIN \"employs\" AS \"jt1\" LEFT JOIN \"person\" AS \"p\" ON "
                     "\"jt1\".\"pid\" = \"p\".\"id\" WHERE \"jt1\".\"cid\" = \"c\".\"id\""},
                    {}},
        // Joined by a filter, before the optional variable only an aggregate's filter names is registered: it
        // stands where the filter joins it, before the variable a projection names after the filters.
        BridgeCase {"a_member_joined_before_the_optional_variable_is_registered",
                    Root(std::string("[1,title,c][7,who,,[0,y,Person]]") + COUNT_OVER_STAFF,
                         "[2,%21%3D,,[1,staff,c][5,,%27x%27]]", "[0,c,Company]"),
                    {},
                    {"FROM \"company\" AS \"c\" CROSS JOIN \"employs\" AS \"jt1\" CROSS JOIN \"person\" AS \"y\" LEFT "
                     "JOIN \"person\" AS \"p\" ON (\"jt1\".\"pid\" = \"p\".\"id\")"},
                    {}}),
    [](const ::testing::TestParamInfo<BridgeCase> &info) { return std::string(info.param.name); });

// Inside a negation binding variables of its own, one of them optional there: the negation's compile decides
// its calls' bridges as the query's does (the statement is the golden printer tests').
TEST(PairBridgesInALocalScope, AreDecidedByTheirCompile) {
	Model m;
	AstNodePtr root = ReadTree(
	    Root("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,j,[5,,k]][3,%26,,[14,knows,i,[5,,k]][2,%3D%3D,,[1,name,j][1,name,p]]]]]",
	         "[0,p,Person][0,k,Person[5,optional,true]][0,j,Person][0,i,Person]"));
	// Both pairs come before the optional end, the first joins it; the second names the entity the first does.
	EXPECT_EQ(BridgeLines(plan::PrintLocalRowsBridges(*root, m.catalog.Snapshot(), CompileOptions())),
	          (std::vector<std::string> {"bridge [14,knows,j,[5,,k]] before k: j filters, k joins it",
	                                     "bridge [14,knows,i,[5,,k]] before k: i filters, k is the target of "
	                                     "[14,knows,j,[5,,k]]"}));
	// The query's own decision holds none of them.
	EXPECT_EQ(BridgeLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())),
	          std::vector<std::string>());
}

} // namespace
