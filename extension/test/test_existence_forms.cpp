// How an existence test (a count compared with zero), a negation or an arm binding variables of its own is
// written: a correlated EXISTS, or a count of its first row where its rows join outer and it reads no enclosing
// scope's variable. What it reads is its bound scope's correlation; whether it joins outer, what the writers
// wrote into its rows (a nested test's too). Each case checks the printed decisions and the SQL they give.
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
		catalog_fixture::AddPeopleAndCompanies(catalog);
	}
};

struct FormCase {
	const char *name;
	std::string tree;
	std::string decided;                   // the printed decisions, in the order of the tree
	std::vector<std::string> written;      // parts of the SQL the decisions give
	std::vector<std::string> not_written;  // and parts it never holds
};

class ExistenceForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ExistenceForms, FollowTheScopesReadsAndTheJoinsWritten) {
	Model m;
	const FormCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintExistenceForms(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions());
	for (auto &text : c.written) {
		EXPECT_NE(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
	for (auto &text : c.not_written) {
		EXPECT_EQ(result.sql.find(text), std::string::npos) << text << "\n" << result.sql;
	}
}

// k's employer z, optional, when its title is 'x'.
const std::string EMPLOYER_X = "[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]";
const std::string OPTIONAL_Z = "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]";
const std::string REQUIRED_Z = "[0,p,Person][0,k,Person][0,z,Company]";

INSTANTIATE_TEST_SUITE_P(
    Trees, ExistenceForms,
    ::testing::Values(
        // No person k (with their employer when its title is 'x') exists: the test reads nothing of p's row and
        // its rows join z outer, so it is a count of its first row.
        FormCase {"outer_join_reading_nothing_enclosing",
                  Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,k,Person][11,,," + EMPLOYER_X + "]][5,,0]]", OPTIONAL_Z),
                  "[2,==,,[6,count,,[0,k,Person][11,,,[14,employer,k,[5,,z]][2,==,,[1,title,z][5,,'x']]]][5,,0]] "
                  "reads nothing enclosing, joins outer, counted\n",
                  {"WHERE NOT ((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"k\" LEFT JOIN \"company\" AS "
                   "\"z\" ON \"k\".\"employer_id\" = \"z\".\"id\" AND \"z\".\"title\" = 'x' LIMIT 1)) > 0)"},
                  {"EXISTS"}},
        // The same test of the people p knows reads p: a correlated NOT EXISTS.
        FormCase {"outer_join_reading_the_enclosing_row",
                  Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]]" + EMPLOYER_X + "]][5,,0]]",
                       OPTIONAL_Z),
                  "[2,==,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]][14,employer,k,[5,,z]][2,==,,[1,title,z][5,,'x']]]]"
                  "[5,,0]] reads p, joins outer, exists\n",
                  {"WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"k\" LEFT JOIN \"company\" AS \"z\"",
                   "\"jt1\".\"src\" = \"p\".\"id\""},
                  {"count(*)", "LIMIT"}},
        // z required: its rows join nothing outer, and the test stays an EXISTS whatever it reads.
        FormCase {"inner_joins_reading_nothing_enclosing",
                  Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,k,Person][11,,," + EMPLOYER_X + "]][5,,0]]", REQUIRED_Z),
                  "[2,==,,[6,count,,[0,k,Person][11,,,[14,employer,k,[5,,z]][2,==,,[1,title,z][5,,'x']]]][5,,0]] "
                  "reads nothing enclosing, joins inner, exists\n",
                  {"WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"k\" CROSS JOIN \"company\" AS \"z\" WHERE"},
                  {"count(*)", "LIMIT", "LEFT JOIN"}},
        FormCase {"inner_joins_reading_the_enclosing_row",
                  Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]]" + EMPLOYER_X + "]][5,,0]]",
                       REQUIRED_Z),
                  "[2,==,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]][14,employer,k,[5,,z]][2,==,,[1,title,z][5,,'x']]]]"
                  "[5,,0]] reads p, joins inner, exists\n",
                  {"WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"k\" CROSS JOIN \"company\" AS \"z\""},
                  {"count(*)", "LIMIT", "LEFT JOIN"}},
        // A negation binding k and its optional employer of its own, in an arm beside a condition of p's row.
        FormCase {"negation_in_an_arm_reading_nothing_enclosing",
                  Root("[1,name,p]",
                       "[4,%7C,,[6,NOT,,[3,%26,,[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]]][2,%3E,,[1,age,p][5,,60]]]",
                       OPTIONAL_Z),
                  "[6,NOT,,[3,&,,[14,employer,k,[5,,z]][2,==,,[1,title,z][5,,'x']]]] reads nothing enclosing, joins outer, "
                  "counted\n",
                  {"(NOT(((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"k\" LEFT JOIN \"company\" AS \"z\" ON ",
                   " LIMIT 1)) > 0)) OR (\"p\".\"age\" > 60))"},
                  {"EXISTS"}},
        FormCase {"negation_in_an_arm_reading_the_enclosing_row",
                  Root("[1,name,p]",
                       "[4,%7C,,[6,NOT,,[3,%26,,[14,knows,p,[5,,k]][3,%26,,[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z]"
                       "[5,,'x']]]]][2,%3E,,[1,age,p][5,,60]]]",
                       OPTIONAL_Z),
                  "[6,NOT,,[3,&,,[14,knows,p,[5,,k]][3,&,,[14,employer,k,[5,,z]][2,==,,[1,title,z][5,,'x']]]]] reads p, "
                  "joins outer, exists\n",
                  {"(NOT(EXISTS (SELECT 1 FROM \"person\" AS \"k\" LEFT JOIN \"company\" AS \"z\" ON "},
                  {"count(*)", "LIMIT"}},
        // A negation inside the test, binding q of its own and joining z outer: the test reads p only where the
        // negation does, through it.
        FormCase {"nested_negation_reading_the_tests_variable",
                  Root("[1,name,p]",
                       "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[6,NOT,,[3,%26,,[14,knows,k,[5,,q]][3,%26,,[14,employer,q,"
                       "[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]]]]]][5,,0]]",
                       "[0,p,Person][0,k,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                  "[2,==,,[6,count,,[0,k,Person][11,,,[6,NOT,,[3,&,,[14,knows,k,[5,,q]][3,&,,[14,employer,q,[5,,z]][2,==,,"
                  "[1,title,z][5,,'x']]]]]]][5,,0]] reads nothing enclosing, joins outer, counted\n"
                  "[6,NOT,,[3,&,,[14,knows,k,[5,,q]][3,&,,[14,employer,q,[5,,z]][2,==,,[1,title,z][5,,'x']]]]] reads k, "
                  "joins outer, exists\n",
                  {"WHERE NOT ((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"k\" WHERE NOT(EXISTS (SELECT 1 FROM "
                   "\"person\" AS \"q\" LEFT JOIN \"company\" AS \"z\" ON \"q\".\"employer_id\" = \"z\".\"id\" AND "
                   "(\"z\".\"title\" = 'x') CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"k\".\"id\""},
                  {"NOT EXISTS", "LATERAL"}},
        FormCase {"nested_negation_reading_the_query_row",
                  Root("[1,name,p]",
                       "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][3,%26,,[14,knows,k,"
                       "[5,,q]][3,%26,,[14,employer,q,[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]]]]]]][5,,0]]",
                       "[0,p,Person][0,k,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                  "[2,==,,[6,count,,[0,k,Person][11,,,[6,NOT,,[3,&,,[14,knows,p,[5,,q]][3,&,,[14,knows,k,[5,,q]][3,&,,"
                  "[14,employer,q,[5,,z]][2,==,,[1,title,z][5,,'x']]]]]]]][5,,0]] reads p, joins outer, exists\n"
                  "[6,NOT,,[3,&,,[14,knows,p,[5,,q]][3,&,,[14,knows,k,[5,,q]][3,&,,[14,employer,q,[5,,z]][2,==,,[1,title,z]"
                  "[5,,'x']]]]]] reads k p, joins outer, exists\n",
                  {"WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"k\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS "
                   "\"q\" LEFT JOIN \"company\" AS \"z\" ON ",
                   "\"jt1\".\"src\" = \"p\".\"id\""},
                  {"count(*)", "LIMIT", "LATERAL"}}),
    [](const ::testing::TestParamInfo<FormCase> &info) { return std::string(info.param.name); });

} // namespace
