// The print of a query's registration order and of where its conditions, its pairs' bridges and its members' joins
// go, over decisions built by hand. (Whether the outermost query's order decided from its decision alone is its
// compile's is checked under shadow by the tables of the order, the written joins and the pairs' bridges.)
#include "ast.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_registration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace sovra;
using query_trees::NodeOf;
using query_trees::Root;

namespace {

struct PrintCase {
	const char *name;
	std::string tree;
	std::function<void(const AstNode &, plan::ScopeDecision &)> build;
	std::string printed;
};

class RegistrationPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(RegistrationPrint, PrintsTheOrderThenEachPlaceInTreeOrder) {
	const PrintCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	plan::ScopeDecision decided;
	c.build(*root, decided);
	EXPECT_EQ(compile::PrintRegistration(*root, decided), c.printed);
}

const char KNOWS_PQ[] = "[14,knows,p,[5,,q]]";
const char AGE_OF_Q[] = "[2,%3E,,[1,age,q][5,,1]]";
const char P_Q_OPTIONAL[] = "[0,p,Person][0,q,Person[5,optional,true]]";
const char SUM_OVER_KNOWN[] = "[6,sum,,[1,age,q][11,,,[14,knows,p,[5,,q]]]]";

INSTANTIATE_TEST_SUITE_P(
    Decisions, RegistrationPrint,
    ::testing::Values(
        // Nothing planned.
        PrintCase {"nothing", Root("[1,name,q]", KNOWS_PQ, P_Q_OPTIONAL), [](const AstNode &, plan::ScopeDecision &) {},
                   "order (not planned)\n"},
        // The order; a condition in the optional variable's join, registered once both are; the call in WHERE with
        // its bridge before the optional end; a condition written of its own; a member's join placed before the
        // optional variable and another nested inside its own variable's join.
        PrintCase {"order_and_places", Root("[1,name,q]", std::string(KNOWS_PQ) + AGE_OF_Q, P_Q_OPTIONAL),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *call = NodeOf(root, KNOWS_PQ);
	                   const AstNode *age = NodeOf(root, "[2,>,,[1,age,q][5,,1]]");
	                   ASSERT_TRUE(call && age);
	                   d.registration = {"p", "q"};
	                   d.registration_planned = true;
	                   d.registered_before[call] = 2;
	                   d.registered_before[age] = 2;
	                   d.condition_joins[call] = std::nullopt;
	                   d.condition_joins[age] = "q";
	                   compile::PairBridge bridge;
	                   bridge.before = "q";
	                   bridge.target.key = compile::PairBridge::Key::JOINS;
	                   d.pair_bridges[call] = bridge;
	                   d.written_joins[{plan::WrittenCondition::For::CALL, call, std::string()}] = std::string("q");
	                   d.member_places[plan::MemberJoin {"p", "sells", nullptr, 0}] = "q";
	                   d.nested_members.insert(plan::MemberJoin {"q", "age", nullptr, 0});
                   },
                   "order p q\n"
                   "before 2 [14,knows,p,[5,,q]]\n"
                   "where [14,knows,p,[5,,q]]\n"
                   "bridge [14,knows,p,[5,,q]] before q: filters, joins\n"
                   "before 2 [2,>,,[1,age,q][5,,1]]\n"
                   "join q holds [2,>,,[1,age,q][5,,1]]\n"
                   "join q holds call [14,knows,p,[5,,q]]\n"
                   "member p.sells joined before q\n"
                   "member q.age joined inside q\n"},
        // A second pair naming the optional end; a condition narrowing an optional call's own join; the rows of a
        // scalar aggregate with what they mention first and the bridge they read.
        PrintCase {"own_joins_and_scalar_rows",
                   Root(std::string("[1,name,p]") + SUM_OVER_KNOWN, std::string(KNOWS_PQ) + AGE_OF_Q, P_Q_OPTIONAL),
                   [](const AstNode &root, plan::ScopeDecision &d) {
	                   const AstNode *call = NodeOf(root, KNOWS_PQ);
	                   const AstNode *first = NodeOf(root, KNOWS_PQ, 1);
	                   const AstNode *sum = NodeOf(root, "[6,sum,,[1,age,q][11,,,[14,knows,p,[5,,q]]]]");
	                   const AstNode *p = NodeOf(root, "[0,p,Person]");
	                   ASSERT_TRUE(call && first && sum && p);
	                   d.registration = {"q"};
	                   d.registration_planned = true;
	                   compile::PairBridge bridge;
	                   bridge.before = "q";
	                   bridge.target.key = compile::PairBridge::Key::PAIRS;
	                   bridge.target.pairs = first;
	                   bridge.target.pairs_source = false;
	                   d.pair_bridges[call] = bridge;
	                   d.own_join_conditions[NodeOf(root, "[2,>,,[1,age,q][5,,1]]")] =
	                       plan::MemberJoin {"q", "age", nullptr, 1};
	                   d.scalar_rows.emplace_back(sum, std::vector<const AstNode *> {p});
	                   d.scalar_row_bridges[sum] = {plan::Bridge {"p", "knows", "q"}};
                   },
                   "order q\n"
                   "scalar rows [6,sum,,[1,age,q][11,,,[14,knows,p,[5,,q]]]] mention p\n"
                   "scalar rows [6,sum,,[1,age,q][11,,,[14,knows,p,[5,,q]]]] read the bridge p.knows q\n"
                   "bridge [14,knows,p,[5,,q]] before q: filters, target of [14,knows,p,[5,,q]]\n"
                   "own join q.age holds [2,>,,[1,age,q][5,,1]]\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

} // namespace
