// How a statement's sums are written on a database that takes a sum over an outer join's rows to have a range
// it has not (CompileOptions::sums_lose_range_over_outer_joins): decided on the bound plan before the statement
// is written (the pass sums_without_range), once, the outer joins the writers make beyond the plan (rows of one
// identity merged) told by the marks of the pass outer_joins; where no mark tells one (that pass off), the
// writers' outer join has the statement written again; the watched printers see the options the statement runs
// with.
#include "ast.hpp"
#include "bind_counts.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("A", "a", "aid", "");
		catalog.RegisterProperty("A", "ar", "ar");
		catalog.RegisterConcept("E", "e", "eid", "");
		catalog.RegisterProperty("E", "bx", "bx");
		catalog.RegisterRelationship("E", "fa", "A", "FK:fa_id");
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterProperty("Person", "age", "age");
		catalog.RegisterConcept("Employee", "employee", "id", "Person");
	}
};

const std::string SOURCES = "[0,E_2,E][0,A_1,A]";
const std::string OPTIONAL_OWNER = "[0,A_3,A[5,optional,true]]";
const std::string OWNED = "[2,%3D,,[1,fa,E_2][0,A_1,A]]";
const std::string OWNED_OPTIONALLY = OWNED + "[14,fa,E_2,[5,,A_3]][2,%3C%3D,,[1,ar,A_3][5,,%27p%27]]";
const std::string PER_OWNER = "[12,,,[0,A_1,A]]";
// An embedded query per row: the count of the rows of its own eid.
const std::string COUNT_OF_ITSELF = "[9,,,[10,,,[6,count,,[0,E_4,E]]][11,,,[2,%3D,,[1,eid,E_4][1,eid,E_2]]][12,,,]"
                                    "[13,,,[0,E_4,E][0,E_2,E]][15,,,]]";

std::string Total(const std::string &argument, const std::string &filters, const std::string &sources,
                  const std::string &function = "sum") {
	return Root("[1,ar,A_1][6," + function + ",," + argument + PER_OWNER + "]", filters, sources, "[0,A_1,A]");
}

struct SumCase {
	const char *name;
	std::string tree;
	const char *written;       // what the statement holds (each sum's argument as written)
	const char *not_written;   // what it does not hold
	int passes;
};

class SumsWithoutRange : public ::testing::TestWithParam<SumCase> {};

TEST_P(SumsWithoutRange, AreDecidedOnThePlanBeforeTheStatementIsWritten) {
	const SumCase &c = GetParam();
	Model m;
	CompileOptions options;
	options.sums_lose_range_over_outer_joins = true;
	CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), options);
	EXPECT_NE(result.sql.find(c.written), std::string::npos) << result.sql;
	EXPECT_EQ(result.sql.find(c.not_written), std::string::npos) << result.sql;
	EXPECT_EQ(result.compile_passes, c.passes);
	// Turned off, and on a database that keeps the range right: each sum as it stands, once.
	CompileOptions off = options;
	off.passes_off = {plan::SUMS_WITHOUT_RANGE};
	CompileOptions right;
	for (const CompileOptions &plain : {off, right}) {
		CompileResult written = CompileQuery(c.tree, m.catalog.Snapshot(), plain);
		EXPECT_EQ(written.sql.find(" IS NOT NULL THEN "), std::string::npos) << written.sql;
		EXPECT_EQ(written.sql.find(", NULL))"), std::string::npos) << written.sql;
		EXPECT_EQ(written.compile_passes, 1);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SumsWithoutRange,
    ::testing::Values(
        // The plan's optional variable is the outer join: every sum without a range, in one compile.
        SumCase {"over_an_optional_target", Total("[1,bx,E_2]", OWNED_OPTIONALLY, SOURCES + OPTIONAL_OWNER),
                 "sum(CASE WHEN (\"E_2\".\"bx\") IS NOT NULL THEN \"E_2\".\"bx\" END)", "sum(\"E_2\".\"bx\")", 1},
        // An argument holding an embedded query is evaluated once.
        SumCase {"of_an_embedded_query_per_row",
                 Total("[2,%2A,,[1,bx,E_2]" + COUNT_OF_ITSELF + "]", OWNED_OPTIONALLY, SOURCES + OPTIONAL_OWNER),
                 "sum(greatest((\"E_2\".\"bx\" * (SELECT count(", " IS NOT NULL THEN ", 1},
        // No outer join: the sum as it stands.
        SumCase {"without_an_outer_join", Total("[1,bx,E_2]", OWNED, SOURCES), "sum(\"E_2\".\"bx\")",
                 " IS NOT NULL THEN ", 1},
        // An outer join and no sum: nothing to write otherwise.
        SumCase {"a_count_over_an_optional_target", Total("[1,bx,E_2]", OWNED_OPTIONALLY, SOURCES + OPTIONAL_OWNER,
                                                          "count"),
                 "LEFT JOIN", " IS NOT NULL THEN ", 1},
        // A concept and its subtype's table of one identity, merged (no check of the data can say they are apart):
        // the writer's LEFT JOIN, marked on the plan as the writers decide it, in one compile.
        SumCase {"over_rows_of_one_identity_merged", Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"),
                 "sum(CASE WHEN (\"p\".\"age\") IS NOT NULL THEN \"p\".\"age\" END)", "sum(\"p\".\"age\")", 1}),
    [](const ::testing::TestParamInfo<SumCase> &info) { return std::string(info.param.name); });

// Written again (the merged rows' outer join found by its writers, no mark telling it), the statement is the
// tree the first writing read, on the plan it was bound to: one binding for both writings.
TEST(SumsWithoutRange, AStatementWrittenAgainIsBoundOnce) {
	Model m;
	CompileOptions options;
	options.sums_lose_range_over_outer_joins = true;
	options.passes_off = {plan::OUTER_JOINS};
	uint64_t bindings = plan::TreeBindings();
	CompileResult result = CompileQuery(Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), m.catalog.Snapshot(), options);
	EXPECT_EQ(result.compile_passes, 2);
	EXPECT_EQ(plan::TreeBindings() - bindings, 1u);
}

// The watched compile is the one that runs: its sums decided as CompileQuery decides them, the merged rows'
// outer join too.
TEST(SumsWithoutRange, TheWatchedCompileWritesWhatRuns) {
	Model m;
	CompileOptions options;
	options.sums_lose_range_over_outer_joins = true;
	for (const std::string &tree : {Total("[1,bx,E_2]", OWNED_OPTIONALLY, SOURCES + OPTIONAL_OWNER),
	                                Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"),
	                                Total("[1,bx,E_2]", OWNED, SOURCES)}) {
		SCOPED_TRACE(tree);
		bool runs = CompileQuery(tree, m.catalog.Snapshot(), options).sql.find(" IS NOT NULL THEN ") != std::string::npos;
		std::vector<bool> watched;
		CompileWatch watch;
		watch.written = [&](const compile::Shared &shared, const AstNode &) {
			watched.push_back(shared.options.sums_without_range);
		};
		AstNodePtr root = ReadTree(tree);
		plan::PrintCompiled(*root, m.catalog.Snapshot(), options, std::move(watch));
		ASSERT_FALSE(watched.empty());
		for (bool seen : watched) {
			EXPECT_EQ(seen, runs);
		}
	}
}

// A statement vouches for its text (CompileResult::joins_nothing_outer) only where it joins nothing outer, on
// its plan or as its writers wrote it, on a database whose sums lose their range; with the tables it reads.
TEST(SumsWithoutRange, AStatementVouchesForItsTextOnlyWhereItJoinsNothingOuter) {
	Model m;
	CompileOptions options;
	options.sums_lose_range_over_outer_joins = true;
	options.vouched_text = [](const std::string &, std::vector<std::string> &) { return false; };
	struct Case {
		std::string tree;
		bool vouched;
	};
	for (const Case &c : {Case {Total("[1,bx,E_2]", OWNED, SOURCES), true},
	                      Case {Total("[1,bx,E_2]", OWNED, SOURCES, "count"), true},
	                      Case {Total("[1,bx,E_2]", OWNED_OPTIONALLY, SOURCES + OPTIONAL_OWNER), false},
	                      Case {Total("[1,bx,E_2]", OWNED_OPTIONALLY, SOURCES + OPTIONAL_OWNER, "count"), false},
	                      Case {Root("[6,sum,,[1,age,p]]", "", "[0,p,Person]"), false},
	                      Case {Root("[6,count,,[1,age,p]]", "", "[0,p,Person]"), false}}) {
		SCOPED_TRACE(c.tree);
		CompileResult result = CompileQuery(c.tree, m.catalog.Snapshot(), options);
		ASSERT_EQ(result.joins_nothing_outer.has_value(), c.vouched) << result.sql;
		if (c.vouched) {
			const std::vector<std::string> &names = *result.joins_nothing_outer;
			for (const char *table : {"e", "a"}) {
				EXPECT_NE(std::find(names.begin(), names.end(), table), names.end()) << table;
			}
		}
		// A database that keeps the range right, or a caller that asks no vouch: nothing is vouched for.
		CompileOptions right;
		right.vouched_text = options.vouched_text;
		CompileOptions unasked = options;
		unasked.vouched_text = nullptr;
		for (const CompileOptions &other : {right, unasked}) {
			EXPECT_FALSE(CompileQuery(c.tree, m.catalog.Snapshot(), other).joins_nothing_outer.has_value());
		}
	}
}

} // namespace
