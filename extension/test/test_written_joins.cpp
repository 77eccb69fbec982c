// Where the conditions a compile writes of its own go, none of them a filter node of the query: a binding's
// test that the other side has a value, a weighted call's or an indexed member's condition, the key equality
// of an enclosing variable's own rows, the presence of a counted value, the conjuncts a negation or an arm
// writes inside (SourcesDecision::written_joins). Each is planned before it is written, as a filter is: the ON
// of the latest optional variable it reads when every other one comes before, else WHERE. Each case checks
// the printed plan of every compile of the query and that the SQL places the conditions by it.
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
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells"});
	}
};

struct WrittenCase {
	const char *name;
	std::string tree;
	std::string planned;                   // the printed places, every compile's
	std::vector<std::string> written;      // parts of the SQL that place what the plan decides
	std::vector<std::string> not_written;  // and parts it never holds
};

class WrittenJoins : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenJoins, ArePlannedBeforeTheSources) {
	Model m;
	const WrittenCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintWrittenJoins(*root, m.catalog.Snapshot(), CompileOptions()), c.planned);
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions());
	// Under shadow the outermost query's places are decided a second time from its decision alone, which must be
	// the compile's: the statement and the places every compile records are the same.
	CompileOptions shadow;
	shadow.shadow_scope_decision = true;
	std::string shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(c.tree, m.catalog.Snapshot(), shadow).sql);
	EXPECT_EQ(shadowed, result.sql);
	EXPECT_EQ(plan::PrintWrittenJoins(*root, m.catalog.Snapshot(), shadow), c.planned);
	for (auto &text : c.written) {
		EXPECT_NE(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
	for (auto &text : c.not_written) {
		EXPECT_EQ(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
}

// Someone who knows p and, optionally, the company that employs them.
const std::string KNOWER_AND_EMPLOYER = "[0,p,Person][0,k,Person][0,z,Company[1,employer,k][5,optional,true]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, WrittenJoins,
    ::testing::Values(
        // The existence test's counted value has one: its rows have an age.
        WrittenCase {"a_counted_value",
                     Root("[1,name,p]", "[2,%21%3D,,[6,count,,[1,age,k][11,,,[14,knows,k,[5,,p]]]][5,,0]]",
                          "[0,p,Person][0,k,Person]"),
                     "1 where presence of counted [1,age,k]\n",
                     {"EXISTS (SELECT 1 FROM \"person\" AS \"k\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"k\".\"age\" IS NOT "
                      "NULL AND"},
                     {}},
        // A counted value read from an optional variable alone still filters the test's rows: in the
        // variable's join it would hold on every row, and count the rows without a title.
        WrittenCase {"a_counted_value_of_an_optional_variable",
                     Root("[1,name,p]",
                          "[2,%21%3D,,[6,count,,[6,distinct,,[1,title,z]][11,,,[14,employer,k,[5,,z]][14,knows,k,"
                          "[5,,p]]]][5,,0]]",
                          KNOWER_AND_EMPLOYER),
                     "1 where presence of counted [6,distinct,,[1,title,z]]\n",
                     {"LEFT JOIN \"company\" AS \"z\" ON", "WHERE \"z\".\"title\" IS NOT NULL AND"},
                     {"\"z\".\"id\" AND \"z\".\"title\" IS NOT NULL"}},
        // An optional variable counted has a row only where it is there: its LEFT JOIN keeps the rows without
        // it, which the test must not count. A required variable counted is its rows, with no test.
        WrittenCase {"an_optional_variable_counted",
                     Root("[1,name,p]",
                          "[2,%21%3D,,[6,count,,[0,z,Company][11,,,[14,employer,k,[5,,z]][14,knows,k,[5,,p]]]][5,,0]]",
                          KNOWER_AND_EMPLOYER),
                     "1 where presence of counted [0,z,Company]\n",
                     {"LEFT JOIN \"company\" AS \"z\" ON", "WHERE \"z\".\"id\" IS NOT NULL AND"},
                     {"\"z\".\"id\" AND \"z\".\"id\" IS NOT NULL"}},
        WrittenCase {"a_required_variable_counted",
                     Root("[1,name,p]",
                          "[2,%21%3D,,[6,count,,[0,z,Company][11,,,[14,employer,k,[5,,z]][14,knows,k,[5,,p]]]][5,,0]]",
                          "[0,p,Person][0,k,Person][0,z,Company[1,employer,k]]"),
                     "", {"EXISTS (SELECT 1 FROM"}, {"IS NOT NULL"}},
        // An aggregate of an embedded query reads the enclosing person through rows of its own, keyed to the
        // enclosing row.
        WrittenCase {"the_key_of_own_rows",
                     Root("[1,name,p][7,n,,[9,,,[10,,,[6,sum,,[1,age,p]]][11,,,[14,knows,q,[5,,p]]][12,,,][13,,,"
                          "[0,q,Person]][15,,,]]]",
                          "", "[0,p,Person]"),
                     "1 where own rows key p\n", {"WHERE \"p_own1\".\"id\" = \"p\".\"id\" AND"}, {}},
        // A weighted call joining its bridge reads the bridge, registered as the call is written: its
        // comparison with the optional target filters the rows, not the target's join.
        WrittenCase {"a_weighted_call_comparing_an_optional_target",
                     Root("[1,name,p][7,w,,[0,w,Primitive]]", "[27,sells,p,[5,,q][0,w,Primitive][1,age,q]]",
                          "[0,p,Person][0,q,Person[1,knows,p][5,optional,true]]"),
                     "0 where call [27,sells,p,[5,,q][0,w,Primitive][1,age,q]]\n",
                     {"WHERE \"jt2\".\"src\" = \"p\".\"id\" AND (\"jt2\".\"day\" = \"q\".\"age\")"},
                     {"\"q\".\"id\" AND (\"jt2\""}},
        // A value bound from the optional target alone: its presence is part of the target's join; bound
        // from the required source, it filters the rows.
        WrittenCase {"a_value_bound_from_the_optional_target",
                     Root("[1,name,p][7,v,,[0,v,Primitive]]", "[2,%3D%3D,,[0,v,Primitive][1,age,q]]",
                          "[0,p,Person][0,q,Person[1,knows,p][5,optional,true]]"),
                     "0 join q holds presence of binding v\n", {"\"q\".\"id\") ON \"jt1\".\"src\" = \"p\".\"id\" AND "
                     "(\"q\".\"age\" IS NOT NULL)"}, {"WHERE"}},
        WrittenCase {"a_value_bound_from_the_required_source",
                     Root("[1,name,p][7,v,,[0,v,Primitive]]", "[2,%3D%3D,,[0,v,Primitive][1,age,p]]",
                          "[0,p,Person][0,q,Person[1,knows,p][5,optional,true]]"),
                     "0 where presence of binding v\n", {"WHERE (\"p\".\"age\" IS NOT NULL)"}, {"AND (\"p\".\"age\""}},
        // The conjuncts of a negation binding a variable of its own filter the rows of its existence test;
        // so do those of an arm, and the difference of a "not (l == r)".
        WrittenCase {"the_parts_of_a_negation",
                     Root("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][2,%3E,,[1,age,q][5,,30]]]]",
                          "[0,p,Person][0,q,Person]"),
                     "1 where part [14,knows,p,[5,,q]]\n1 where part [2,>,,[1,age,q][5,,30]]\n",
                     {"WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" CROSS JOIN \"knows\" AS \"jt1\" WHERE "
                      "\"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" = \"q\".\"id\" AND (\"q\".\"age\" > 30)))"},
                     {}},
        WrittenCase {"the_parts_of_an_arm",
                     Root("[1,name,p]",
                          "[4,%7C,,[3,%26,,[14,knows,p,[5,,q]][2,%3E,,[1,age,q][5,,30]]][2,%3E,,[1,age,p][5,,60]]]",
                          "[0,p,Person][0,q,Person]"),
                     "1 where part [14,knows,p,[5,,q]]\n1 where part [2,>,,[1,age,q][5,,30]]\n",
                     {"WHERE (EXISTS (SELECT 1 FROM \"person\" AS \"q\" CROSS JOIN \"knows\" AS \"jt1\" WHERE"}, {}},
        WrittenCase {"the_difference_of_a_non_strict_negation",
                     Root("[1,name,p]", "[4,%7C,,[2,%21%3D,,[1,age,q][1,age,p]][6,NOT,,[8,,,[1,age,q]]]]",
                          "[0,p,Person][0,q,Person[1,knows,p]]"),
                     "1 where difference [2,!=,,[1,age,q][1,age,p]]\n",
                     {"AND (\"q\".\"age\" IS NOT NULL AND (\"q\".\"age\" = \"p\".\"age\") IS NOT FALSE)))"}, {}},
        // The rows an aggregate per name is taken over: the call binding the value it totals is written by the
        // rows' writing of the aggregate, the query's filters by the rows too, each placed before the rows'
        // sources are registered.
        WrittenCase {"the_call_binding_an_aggregates_own_value",
                     "[9,,,[10,,,[1,name,p][7,s,,[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive]"
                     "[0,t,Primitive]]]]]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,[1,name,p]][13,,,[0,p,Person]"
                     "[0,q,Person]]]",
                     "1 where call [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]\n",
                     {"FROM \"person\" AS \"p_per1\" CROSS JOIN \"person\" AS \"q_per1\" CROSS JOIN \"sale\" AS "
                      "\"jt1_per1\" WHERE \"p_per1\".\"age\" > 30 AND \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND "
                      "\"jt1_per1\".\"tgt\" = \"q_per1\".\"id\" AND"},
                     {" ON "}},
        // The people older than p, each with the company that employs them when its title is "x", counted
        // above one: the optional company only the count names is joined by the conditions reading it, as
        // in a count compared with zero; the age stays in the count's filter.
        WrittenCase {"an_aggregates_filters_joining_its_own_optional_variable",
                     Root("[1,name,p]",
                          "[2,%3E,,[6,count,,[0,k,Person][11,,,[2,%3E,,[1,age,k][1,age,p]][2,%3D%3D,,[1,employer,k]"
                          "[0,z,Company]][2,%3D%3D,,[1,title,z][5,,'x']]]][5,,1]]",
                          "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                     "0 join z holds aggregate filter [2,==,,[1,employer,k][0,z,Company]]\n"
                     "0 join z holds aggregate filter [2,==,,[1,title,z][5,,'x']]\n",
                     {"LEFT JOIN \"company\" AS \"z\" ON (\"k\".\"employer_id\" = \"z\".\"id\") AND "
                      "(\"z\".\"title\" = 'x')",
                      "count(\"k\".\"id\") FILTER (WHERE (\"k\".\"age\" > \"p\".\"age\")) > 1"},
                     {"ON TRUE"}},
        // No person k (with the company that employs them when its title is "x") exists: the test reads no
        // column of p's row, so it is a count of its first row, which holds whether or not the database keeps
        // the LIMIT over the optional join; the same test of the people p knows stays a correlated NOT EXISTS.
        WrittenCase {"an_existence_test_reading_no_enclosing_row",
                     Root("[1,name,p]",
                          "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z]"
                          "[5,,'x']]]][5,,0]]",
                          "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                     "",
                     {"WHERE NOT ((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"k\" LEFT JOIN \"company\" AS "
                      "\"z\" ON \"k\".\"employer_id\" = \"z\".\"id\" AND \"z\".\"title\" = 'x' LIMIT 1)) > 0)"},
                     {"EXISTS"}},
        WrittenCase {"an_existence_test_reading_the_enclosing_row",
                     Root("[1,name,p]",
                          "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]][14,employer,k,[5,,z]][2,%3D%3D,,"
                          "[1,title,z][5,,'x']]]][5,,0]]",
                          "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                     "",
                     {"WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"k\""},
                     {"count(*)", "LIMIT"}},
        // A negation binding k and its optional company of its own, in an arm beside a condition of p's row.
        WrittenCase {"a_negation_reading_no_enclosing_row",
                     Root("[1,name,p]",
                          "[4,%7C,,[6,NOT,,[3,%26,,[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]]]"
                          "[2,%3E,,[1,age,p][5,,60]]]",
                          "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                     "1 join z holds part [14,employer,k,[5,,z]]\n1 join z holds part [2,==,,[1,title,z][5,,'x']]\n",
                     {"NOT(((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"k\" LEFT JOIN \"company\" AS \"z\" ON ",
                      " LIMIT 1)) > 0)) OR (\"p\".\"age\" > 60)"},
                     {"EXISTS"}}),
    [](const ::testing::TestParamInfo<WrittenCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Which join a condition reading `p` and `q` lands in, by what each variable is: the latest optional
// variable's own join when every other comes before it, the join it names when it is read inside
// another's, and the own join of the optional call that binds it when it is such a value.
struct TargetCase {
	const char *name;
	plan::ConditionVariable p, q;
	bool in_a_join;
	std::string variable;
	bool own_join;
};

class OptionalJoinTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(OptionalJoinTargets, NameTheJoinAndWhetherItIsACallsOwn) {
	const TargetCase &c = GetParam();
	AstNodePtr conjunct = ReadTree("[2,<,,[1,age,p][1,age,q]]");
	plan::ConditionVariableOf variable_of = [&](const std::string &alias, bool) {
		return std::optional<plan::ConditionVariable>(alias == "p" ? c.p : c.q);
	};
	auto target = plan::OptionalJoinTargetOf(*conjunct, {}, {}, variable_of);
	ASSERT_EQ(target.has_value(), c.in_a_join);
	EXPECT_EQ(plan::OptionalJoinOf(*conjunct, {}, {}, variable_of).has_value(), c.in_a_join);
	if (target) {
		EXPECT_EQ(target->variable, c.variable);
		EXPECT_EQ(target->own_join, c.own_join);
		EXPECT_EQ(*plan::OptionalJoinOf(*conjunct, {}, {}, variable_of), c.variable);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, OptionalJoinTargets,
    ::testing::Values(
        TargetCase {"both_required", {false, 0, "", false}, {false, 1, "", false}, false, "", false},
        TargetCase {"latest_optional", {false, 0, "", false}, {true, 1, "", false}, true, "q", false},
        TargetCase {"optional_before_a_later_one", {true, 1, "", false}, {false, 2, "", false}, false, "", false},
        TargetCase {"read_inside_another_s_join", {false, 0, "", false}, {true, 1, "e", false}, true, "e", false},
        TargetCase {"value_of_an_optional_call", {false, 0, "", false}, {true, 1, "", true}, true, "q", true},
        TargetCase {"call_s_value_before_a_later_optional", {true, 1, "", true}, {true, 2, "", false}, true, "q",
                    false}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

} // namespace
