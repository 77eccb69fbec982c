// The outer joins a statement writes, marked on its bound plan before any of it is written (the pass outer_joins):
// an optional variable of the plan, the right side of a negation over a missing value (which the writers join
// outer though no variable of the plan is optional), and the rows of one identity over several tables (which the
// writers merge or read apart as the data stands). Each case checks the printed marks, and that the statement's
// sums are decided from them in one compile where the marks decide (checked against what the writers write),
// or by the writers' own notes where a mark rests on the data; then whether an existence test's body joins outer,
// as the marks tell it or leave it to the writers.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outer_joins.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	explicit Model(bool subtype) {
		catalog_fixture::AddPeopleAndCompanies(catalog);
		if (subtype) {
			catalog.RegisterConcept("Employee", "employee", "id", "Person");
		}
	}
};

struct MarkCase {
	const char *name;
	std::string tree;
	bool subtype;          // Person has a subtype, Employee, of its identity
	std::string marked;    // the printed marks
	std::string written;   // what the statement holds
	int passes;            // compiles of the statement on a database whose sums lose their range
	int passes_unmarked;   // the same with the pass off (the writers' notes decide)
};

class OuterJoinMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(OuterJoinMarks, DecideTheSumsOnce) {
	const MarkCase &c = GetParam();
	Model m(c.subtype);
	CompileOptions options;
	options.sums_lose_range_over_outer_joins = true;
	options.check_outer_joins = true;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintOuterJoinsOf(*root, m.catalog.Snapshot(), options), c.marked);
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), options);
	EXPECT_NE(result.sql.find(c.written), std::string::npos) << result.sql;
	EXPECT_EQ(result.compile_passes, c.passes);
	// Off: nothing is marked; the same statement, its outer joins found by the writers.
	CompileOptions off = options;
	off.passes_off = {plan::OUTER_JOINS};
	EXPECT_EQ(plan::PrintOuterJoinsOf(*root, m.catalog.Snapshot(), off), "none\n");
	CompileResult unmarked = CompileQuery(c.tree, m.catalog.Snapshot(), off);
	EXPECT_EQ(unmarked.sql, result.sql);
	EXPECT_EQ(unmarked.compile_passes, c.passes_unmarked);
}

// "not (l == r)": l != r, or l is missing.
std::string NotEqual(const std::string &l, const std::string &r) {
	return "[4,%7C,,[2,%21%3D,,"+ l + r + "][6,NOT,,[8,IS NOT NULL,," + l + "]]]";
}

const std::string PAIRS = "[0,p,Person][0,c,Company[1,employer,p]][0,q,Person][0,e,Company[1,employer,q]]";
const std::string SUM_OF_AGES = "sum(CASE WHEN (\"p\".\"age\") IS NOT NULL THEN \"p\".\"age\" END)";

INSTANTIATE_TEST_SUITE_P(
    Statements, OuterJoinMarks,
    ::testing::Values(
        // The plan's optional variable: LEFT JOINed after the person.
        MarkCase {"an_optional_variable",
                  Root("[6,sum,,[1,age,k]]", "[14,employer,k,[5,,z]]", "[0,k,Person][0,z,Company[5,optional,true]]"),
                  false, "optional variable z in scope 0\n",
                  "sum(CASE WHEN (\"k\".\"age\") IS NOT NULL THEN \"k\".\"age\" END)", 1, 1},
        // "not (p.employer.title == q.employer.title)": q's employer only r reads, LEFT JOINed inside the
        // negation, though no variable of the plan is optional. Marked, the sums lose their range in the first
        // compile; unmarked, the writers' LEFT JOIN has the statement written again.
        MarkCase {"the_right_side_of_a_negation_over_a_missing_value",
                  Root("[6,sum,,[1,age,p]]", NotEqual("[1,title,c]", "[1,title,e]"), PAIRS), false,
                  "negation over a missing value e in scope 1\n", SUM_OF_AGES, 1, 2},
        // A person's rows beside its subtype's table: merged by key where no check of the data says the tables
        // hold each entity once. The mark rests on the data, so the writers decide, and their LEFT JOIN has the
        // statement written again.
        MarkCase {"rows_of_one_identity_over_two_tables", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), true,
                  "identity rows p in scope 0, rests on the data\n", SUM_OF_AGES, 2, 2},
        // No outer join: each sum as it stands, once.
        MarkCase {"none", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), false, "none\n", "sum(\"p\".\"age\")", 1,
                  1}),
    [](const ::testing::TestParamInfo<MarkCase> &info) { return std::string(info.param.name); });

struct BodyCase {
	const char *name;
	std::string tree;
	bool subtype;
	const char *body;  // each existence test's body, in the plan's order: outer, inner or undecided
};

class BodiesJoiningOuter : public ::testing::TestWithParam<BodyCase> {};

// Each body as the marks tell it, and the statement compiled under the check: where they tell it, what the
// writers wrote agrees; where they do not, the writers' own note decides.
TEST_P(BodiesJoiningOuter, AreToldByTheMarksOrLeftToTheWriters) {
	const BodyCase &c = GetParam();
	Model m(c.subtype);
	CompileOptions options;
	options.check_outer_joins = true;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	std::string told;
	for (auto &scope : bound.scopes) {
		if (scope.kind == plan::ScopeKind::EXISTS) {
			std::optional<bool> outer = plan::BodyJoinsOuter(bound, scope, m.catalog.Snapshot(), options);
			told += std::string(told.empty() ? "" : " ") + (!outer ? "undecided" : *outer ? "outer" : "inner");
		}
	}
	EXPECT_EQ(told, c.body);
	EXPECT_NO_THROW(CompileQuery(c.tree, m.catalog.Snapshot(), options));
}

// k's employer z when its title is 'x', counted: whether no such k exists.
std::string NoEmployerX(const std::string &counted, const std::string &more = "") {
	return "[2,%3D%3D,,[6,count,," + counted + "[11,,," + more +
	       "[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]]][5,,0]]";
}

INSTANTIATE_TEST_SUITE_P(
    Tests, BodiesJoiningOuter,
    ::testing::Values(
        // z, optional, joined to k by the call within the test: LEFT JOINed after k.
        BodyCase {"an_optional_variable_joined_within", Root("[1,name,p]", NoEmployerX("[0,k,Person]"),
                                                             "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                  false, "outer"},
        BodyCase {"a_required_one", Root("[1,name,p]", NoEmployerX("[0,k,Person]"), "[0,p,Person][0,k,Person][0,z,Company]"),
                  false, "inner"},
        // An optional z alone in the test has nothing to be joined to: its conditions filter.
        BodyCase {"an_optional_variable_alone",
                  Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,z,Company][11,,,[2,%3D%3D,,[1,title,z][5,,'x']]]][5,,0]]",
                       "[0,p,Person][0,z,Company[5,optional,true]]"),
                  false, "inner"},
        // z first in the order, tied to k by a comparison only: the writers' order of the sources decides.
        BodyCase {"an_optional_variable_first_beside_a_comparison",
                  Root("[1,name,p]",
                       "[2,%3D%3D,,[6,count,,[1,title,z][11,,,[2,%3D%3D,,[1,employer,k][0,z,Company]]]][5,,0]]",
                       "[0,p,Person][0,z,Company[5,optional,true]][0,k,Person]"),
                  false, "undecided"},
        // A person's rows beside its subtype's table: merged or not as the data stands.
        BodyCase {"rows_of_one_identity", Root("[1,name,p]", NoEmployerX("[0,k,Person]"),
                                               "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                  true, "undecided"}),
    [](const ::testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

} // namespace
