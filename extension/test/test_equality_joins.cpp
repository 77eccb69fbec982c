// equality_joins: which filters s.member == t a query writes as the join s.member(t) (the member a key
// column to t's concept, both ends the query's own required concept variables), and what the generator
// prints for them with the pass on and off.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Order", "Person.name", "Order.amount", "Order.customer",
		                               "Person.employer", "Person.knows", "Company.staff"});
	}
};

using query_trees::Root;

struct EqualityCase {
	const char *name;
	std::string text;
	std::string decided;
	std::set<std::string> enclosing = {};  // variables of an enclosing query, not the one compiling the filters
};

class EqualityJoinsPass : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(EqualityJoinsPass, Prints) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	auto snapshot = m.catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	std::map<std::string, std::pair<std::string, bool>> own;
	for (auto &var : bound.variables) {
		if (var.scope == 0 && !var.concept_name.empty() && !GetParam().enclosing.count(var.alias)) {
			own[var.alias] = {var.concept_name, var.optional};
		}
	}
	plan::MemberOwnerOf own_variable = [&](const std::string &alias) {
		plan::MemberOwner owner;
		auto found = own.find(alias);
		if (found != own.end()) {
			owner.concept_name = &found->second.first;
			owner.optional = found->second.second;
		}
		return owner;
	};
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	CompileOptions options;
	auto decided = plan::DecideEqualityJoins(conjuncts, snapshot, options, own_variable);
	EXPECT_EQ(plan::PrintEqualityJoins(decided, conjuncts), GetParam().decided);
	options.passes_off = {plan::EQUALITY_JOINS};
	EXPECT_TRUE(plan::DecideEqualityJoins(conjuncts, snapshot, options, own_variable).empty());
}

const char ORDER_AND_PERSON[] = "[0,o,Order][0,c,Person]";

INSTANTIATE_TEST_SUITE_P(
    Queries, EqualityJoinsPass,
    ::testing::Values(
        // The key column on either side of the equality.
        EqualityCase {"key_column_equals_its_target",
                      Root("[1,amount,o]", "[2,%3D%3D,,[1,customer,o][0,c,Person]]", ORDER_AND_PERSON),
                      "join o.customer(c) [2,==,,[1,customer,o][0,c,Person]]\n"},
        EqualityCase {"target_on_the_left", Root("[1,amount,o]", "[2,%3D,,[0,c,Person][1,customer,o]]", ORDER_AND_PERSON),
                      "join o.customer(c) [2,=,,[0,c,Person][1,customer,o]]\n"},
        // Two of them, each its own join; a comparison beside them is not one.
        EqualityCase {"two_joins_and_a_comparison",
                      Root("[1,amount,o]",
                           "[2,%3D%3D,,[1,customer,o][0,c,Person]][2,%3E,,[1,amount,o][5,,3]]"
                           "[2,%3D%3D,,[1,employer,c][0,k,Company]]",
                           "[0,o,Order][0,c,Person][0,k,Company]"),
                      "join o.customer(c) [2,==,,[1,customer,o][0,c,Person]]\n"
                      "join c.employer(k) [2,==,,[1,employer,c][0,k,Company]]\n"},
        // Not a key column to the other variable's concept: a bridge, a reverse key, another concept.
        EqualityCase {"bridge_member", Root("[1,name,p]", "[2,%3D%3D,,[1,knows,p][0,q,Person]]", "[0,p,Person][0,q,Person]"),
                      ""},
        EqualityCase {"reverse_key", Root("[1,name,p]", "[2,%3D%3D,,[1,staff,k][0,p,Person]]", "[0,k,Company][0,p,Person]"),
                      ""},
        EqualityCase {"target_of_another_concept",
                      Root("[1,amount,o]", "[2,%3D%3D,,[1,customer,o][0,k,Company]]", "[0,o,Order][0,k,Company]"), ""},
        // Not an equality, or the member indexed.
        EqualityCase {"not_an_equality", Root("[1,amount,o]", "[2,%21%3D,,[1,customer,o][0,c,Person]]", ORDER_AND_PERSON),
                      ""},
        // An optional end keeps its rows: the equality filters them instead.
        EqualityCase {"optional_target",
                      Root("[1,amount,o]", "[2,%3D%3D,,[1,customer,o][0,c,Person]]",
                           "[0,o,Order][0,c,Person[5,optional,true]]"),
                      ""},
        // A variable of an enclosing query is bound there: nothing joins it here.
        EqualityCase {"enclosing_target", Root("[1,amount,o]", "[2,%3D%3D,,[1,customer,o][0,c,Person]]", ORDER_AND_PERSON),
                      "", {"c"}}),
    [](const ::testing::TestParamInfo<EqualityCase> &info) { return std::string(info.param.name); });

// The generator prints what equality_joins decided: on, the equality is the join o.customer(c), which
// eliminate_key_joins removes when the key holds (c read by its key alone); off, the key column is
// compared with c's key and c's table stays.
TEST(EqualityJoinsCompile, OnAndOff) {
	Model m;
	m.catalog.RegisterForeignKey(ForeignKeyEntry {"orders", "customer_id", "person", "id", true});
	std::string text = Root("[1,amount,o][7,who,,[0,c,Person]]", "[2,%3D%3D,,[1,customer,o][0,c,Person]]", ORDER_AND_PERSON);
	CompileOptions options;
	options.verify_foreign_key = [](const std::string &, const std::string &, const std::string &,
	                                const std::string &) { return true; };
	CompileResult on = CompileQuery(text, m.catalog.Snapshot(), options);
	EXPECT_TRUE(on.rests_on_asserted_key) << on.sql;
	// On the plan: the join the equality stands for, which the key then removes.
	AstNodePtr root = ReadTree(text);
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	EXPECT_EQ(plan::PrintKeyJoinRemovals(plan::EliminateJoinsByKeys(plan::Bind(*root, snapshot), snapshot, options).removals),
	          "remove c: o.customer_id\n");
	options.passes_off = {plan::EQUALITY_JOINS};
	CompileResult off = CompileQuery(text, m.catalog.Snapshot(), options);
	EXPECT_FALSE(off.rests_on_asserted_key) << off.sql;
	EXPECT_EQ(plan::PrintKeyJoinRemovals(plan::EliminateJoinsByKeys(plan::Bind(*root, snapshot), snapshot, options).removals),
	          "");
}

} // namespace
