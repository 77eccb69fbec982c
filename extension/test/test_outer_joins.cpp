// The outer joins a statement writes, marked on its bound plan before any of it is written (the pass outer_joins):
// an optional variable of the plan, the right side of a negation over a missing value (which the writers join
// outer though no variable of the plan is optional), and the rows of one identity over several tables (which the
// writers merge by key unless the probe of the data finds each entity stored once, or read values of from the
// identity's other tables that exist: the marks ask the same probes). Each case checks the printed marks, and
// that the statement's sums are decided from them in one compile (checked against what the writers write); then
// whether an existence test's body joins outer, as the marks tell it or leave it to the writers.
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
	explicit Model(bool subtype, bool qualified_knows = false) {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Walk"});
		if (subtype) {
			catalog.RegisterConcept("Employee", "employee", "id", "Person");
		}
		if (qualified_knows) {
			// The bridge names its ends "<Concept>:<key>", as a hierarchy whose keys name entities apart does.
			catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:tgt@qq");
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
	// The probe of the data: whether the tables of one identity hold each entity once (none: no probe asked), and
	// whether Person's table exists.
	std::optional<bool> disjoint = std::nullopt;
	bool person_table = true;
	bool qualified_knows = false;  // the bridge of knows names its ends by concept
};

// The probes of `c`, as the database answers them; `asked` counts the questions of disjointness.
void Probe(const MarkCase &c, CompileOptions &options, int &asked) {
	if (c.disjoint) {
		options.verify_disjoint_tables = [&c, &asked](const std::vector<CompileOptions::KeyedTable> &) {
			asked++;
			return *c.disjoint;
		};
	}
	if (!c.person_table) {
		options.table_exists = [](const std::string &table) { return table != "person"; };
	}
}

class OuterJoinMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(OuterJoinMarks, DecideTheSumsOnce) {
	const MarkCase &c = GetParam();
	Model m(c.subtype, c.qualified_knows);
	CompileOptions options;
	options.sums_lose_range_over_outer_joins = true;
	options.check_outer_joins = true;
	int asked = 0;
	Probe(c, options, asked);
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintOuterJoinsOf(*root, m.catalog.Snapshot(), options), c.marked);
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), options);
	// The marks and the writers ask the same question of the same tables, whose answer they share.
	EXPECT_EQ(asked > 0, c.disjoint.has_value());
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
const std::string PEOPLE_WALKED = "[0,p,Person][0,q,Person][0,w_tbl,Walk,[16,knows,1,[5,,2][5,,Person][5,,Person][5,,p][5,,q]]]";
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
        // hold each entity once. Marked with the writers' own decision, the sums lose their range in the first
        // compile; unmarked, the writers' LEFT JOIN has the statement written again.
        MarkCase {"rows_of_one_identity_over_two_tables", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), true,
                  "identity rows p in scope 0\n", SUM_OF_AGES, 1, 2},
        // The probe finds an entity in both tables: merged, as without a probe.
        MarkCase {"rows_of_one_identity_the_probe_finds_twice", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"),
                  true, "identity rows p in scope 0\n", SUM_OF_AGES, 1, 2, false},
        // The probe finds each entity once: the tables' rows are read as they are, no outer join, each sum as it
        // stands.
        MarkCase {"rows_of_one_identity_stored_once", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), true,
                  "none\n", "sum(\"p\".\"age\")", 1, 1, true},
        // Beside a walk over people: a walk naming its nodes by their keys reads no concept tag of the people,
        // so the rows are merged as without it, marked in the first compile; a walk over a bridge naming them
        // "<Concept>:<key>" may read it, and the mark rests on the data (here the walk reads it: each table's
        // rows as they are, no outer join).
        MarkCase {"rows_of_one_identity_beside_a_walk", Root("[6,sum,,[1,age,p]]", "", PEOPLE_WALKED), true,
                  "identity rows p in scope 0\nidentity rows q in scope 0\n", SUM_OF_AGES, 1, 2},
        MarkCase {"rows_of_one_identity_beside_a_walk_naming_its_nodes_by_concept",
                  Root("[6,sum,,[1,age,p]]", "", PEOPLE_WALKED), true,
                  "identity rows p in scope 0, rests on the data\nidentity rows q in scope 0, rests on the data\n",
                  "sum(\"p\".\"age\")", 1, 1, std::nullopt, true, true},
        // An employee's age is kept in the person's row of the same key: read from it by a LEFT JOIN.
        MarkCase {"a_value_of_the_identity_in_the_table_above", Root("[6,sum,,[1,age,e]]", "", "[0,e,Employee]"),
                  true, "identity rows e in scope 0\n", "LEFT JOIN \"person\"", 1, 2},
        // Where the person's table does not exist, the employee's own row is all there is.
        MarkCase {"a_value_of_the_identity_in_no_table", Root("[6,sum,,[1,age,e]]", "", "[0,e,Employee]"), true,
                  "none\n", "sum(\"e\".\"age\")", 1, 1, std::nullopt, false},
        // No outer join: each sum as it stands, once.
        MarkCase {"none", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), false, "none\n", "sum(\"p\".\"age\")", 1,
                  1}),
    [](const ::testing::TestParamInfo<MarkCase> &info) { return std::string(info.param.name); });

struct BodyCase {
	const char *name;
	std::string tree;
	bool subtype;
	const char *body;  // each existence test's body, in the plan's order: outer, inner or undecided
	bool stored_once = false;  // the probe finds each entity of a hierarchy stored once
};

class BodiesJoiningOuter : public ::testing::TestWithParam<BodyCase> {};

// Each body as the marks tell it, and the statement compiled under the check: where they tell it, what the
// writers wrote agrees; where they do not, the writers' own note decides.
TEST_P(BodiesJoiningOuter, AreToldByTheMarksOrLeftToTheWriters) {
	const BodyCase &c = GetParam();
	Model m(c.subtype);
	CompileOptions options;
	options.check_outer_joins = true;
	if (c.stored_once) {
		options.verify_disjoint_tables = [](const std::vector<CompileOptions::KeyedTable> &) { return true; };
	}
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
        // A person's rows beside its subtype's table, merged for the statement where no probe says each entity is
        // stored once: a test's body may read them otherwise (its key looked up in the person's own table), so
        // its writers decide.
        BodyCase {"rows_of_one_identity", Root("[1,name,p]", NoEmployerX("[0,k,Person]"),
                                               "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]"),
                  true, "undecided"},
        // The probe finds each person stored once: the rows are read as they are, and the body is told by the
        // other marks.
        BodyCase {"rows_of_one_identity_stored_once", Root("[1,name,p]", NoEmployerX("[0,k,Person]"),
                                                           "[0,p,Person][0,k,Person][0,z,Company]"),
                  true, "inner", true}),
    [](const ::testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

} // namespace
