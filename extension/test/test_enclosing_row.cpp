// A sub-query whose outer join's condition reads a column of an enclosing query's row reads it from a one-row
// table of those columns instead, joined before the first outer join that reads one: each column once, named in
// the order the joins read them. A first optional source has nothing to be left-joined to: its conditions
// filter, and read the enclosing row as any filter does; one the scope left-joins on purpose is joined to one
// row. An outer join whose condition holds a sub-query reading
// rows joined before it (or the enclosing row) is a lateral join of the rows the condition keeps; one whose
// sub-query reads the joined rows alone stays as it is. Each case is the whole statement.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compile_context.hpp"
#include "compiler.hpp"
#include "join_conditions.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct RowCase {
	const char *name;
	std::string tree;
	std::string sql;
};

class EnclosingRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(EnclosingRow, IsWrittenOnceBeforeTheFirstOuterJoinReadingIt) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog);
	const RowCase &c = GetParam();
	EXPECT_EQ(CompileQuery(c.tree, catalog.Snapshot(), CompileOptions()).sql, c.sql);
}

const std::string PEOPLE = "[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]";

INSTANTIATE_TEST_SUITE_P(
    Trees, EnclosingRow,
    ::testing::Values(
        // No person k has an employer z (optional) titled p's name.
        RowCase {"one_column",
                 Root("[1,name,p]",
                      "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z][1,name,p]]]]"
                      "[5,,0]]",
                      PEOPLE),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p")"
                 R"( WHERE NOT EXISTS (SELECT 1 FROM "person" AS "k")"
                 R"( CROSS JOIN (SELECT "p"."name" AS "c0") AS "__sovra_enclosing1" LEFT JOIN "company" AS "z")"
                 R"( ON "k"."employer_id" = "z"."id" AND "z"."title" = "__sovra_enclosing1"."c0"))"},
        // Two columns of p, one read twice.
        RowCase {"two_columns_one_read_twice",
                 Root("[1,name,p]",
                      "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,employer,k,[5,,z]][2,%3E%3D,,[1,title,z][1,name,p]]"
                      "[2,!%3D,,[1,title,z][1,age,p]][2,%3C%3D,,[1,title,z][1,name,p]]]][5,,0]]",
                      PEOPLE),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p")"
                 R"( WHERE NOT EXISTS (SELECT 1 FROM "person" AS "k")"
                 R"( CROSS JOIN (SELECT "p"."name" AS "c0", "p"."age" AS "c1") AS "__sovra_enclosing1")"
                 R"( LEFT JOIN "company" AS "z")"
                 R"( ON "k"."employer_id" = "z"."id" AND "z"."title" >= "__sovra_enclosing1"."c0")"
                 R"( AND "z"."title" <> "__sovra_enclosing1"."c1" AND "z"."title" <= "__sovra_enclosing1"."c0"))"},
        // k's employer z reads nothing of p's row, a person h whom k knows (optional) does: the row comes after
        // z's join, before h's.
        RowCase {"before_the_first_join_reading_it",
                 Root("[1,name,p]",
                      "[2,%3D%3D,,[6,count,,[0,k,Person][0,h,Person[5,optional,true]][11,,,[14,employer,k,[5,,z]]"
                      "[2,%3D%3D,,[1,title,z][5,,'x']][14,knows,k,[5,,h]][2,%3D%3D,,[1,name,h][1,name,p]]]][5,,0]]",
                      PEOPLE),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p")"
                 R"( WHERE NOT EXISTS (SELECT 1 FROM "person" AS "k" LEFT JOIN "company" AS "z")"
                 R"( ON "k"."employer_id" = "z"."id" AND "z"."title" = 'x')"
                 R"( CROSS JOIN (SELECT "p"."name" AS "c0") AS "__sovra_enclosing2")"
                 R"( LEFT JOIN ("knows" AS "jt1" INNER JOIN "person" AS "h" ON "jt1"."tgt" = "h"."id"))"
                 R"( ON "jt1"."src" = "k"."id" AND "h"."name" = "__sovra_enclosing2"."c0")"
                 R"( WHERE "h"."id" IS NOT NULL))"},
        // A negation of p and k both knowing q, whose employer z (optional) is titled 'x', binds q and z of its own
        // inside the test: z's join condition reads q alone, so no outer join reads the enclosing row, and the
        // negation reads p's key where it stands.
        RowCase {"read_by_a_test_inside_the_condition",
                 Root("[1,name,p]",
                      "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][3,%26,,[14,knows,k,"
                      "[5,,q]][3,%26,,[14,employer,q,[5,,z]][2,%3D%3D,,[1,title,z][5,,'x']]]]]]]][5,,0]]",
                      "[0,p,Person][0,k,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p")"
                 R"( WHERE NOT EXISTS (SELECT 1 FROM "person" AS "k" WHERE NOT(EXISTS (SELECT 1 FROM "person" AS "q")"
                 R"( LEFT JOIN "company" AS "z" ON "q"."employer_id" = "z"."id" AND ("z"."title" = 'x'))"
                 R"( CROSS JOIN "knows" AS "jt1" CROSS JOIN "knows" AS "jt2" WHERE "jt1"."src" = "p"."id")"
                 R"( AND "jt1"."tgt" = "q"."id" AND "jt2"."src" = "k"."id" AND "jt2"."tgt" = "q"."id"))))"},
        // A negation in z's condition whose own rows read z alone: the join stays a plain outer join.
        RowCase {"a_test_reading_the_optional_variable_alone",
                 Root("[1,name,p]", "[14,employer,p,[5,,z]][6,NOT,,[14,employer,q,[5,,z]]]",
                      "[0,p,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p" LEFT JOIN "company" AS "z")"
                 R"( ON "p"."employer_id" = "z"."id" AND NOT(EXISTS (SELECT 1 FROM "person" AS "q")"
                 R"( WHERE COALESCE("q"."employer_id" = "z"."id", FALSE))))"},
        // The sub-query's only source is optional: its condition filters, reading p's row where it is.
        RowCase {"first_source_optional",
                 Root("[1,name,p]",
                      "[2,%3D%3D,,[6,count,,[0,z,Company[5,optional,true]][11,,,[2,%3D%3D,,[1,title,z][1,name,p]]]]"
                      "[5,,0]]",
                      "[0,p,Person][0,z,Company[5,optional,true]]"),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p")"
                 R"( WHERE NOT EXISTS (SELECT 1 FROM "company" AS "z")"
                 R"( WHERE "z"."id" IS NOT NULL AND "z"."title" = "p"."name"))"},
        // A negation in z's condition reading p, joined before z: a lateral join of the companies the condition
        // keeps.
        RowCase {"a_test_reading_a_row_joined_before",
                 Root("[1,name,p]",
                      "[14,employer,p,[5,,z]][6,NOT,,[3,%26,,[14,knows,p,[5,,q]][14,employer,q,[5,,z]]]]",
                      "[0,p,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                 R"(SELECT "p"."name" AS "name" FROM "person" AS "p" LEFT JOIN LATERAL (SELECT "z".* FROM "company" AS "z")"
                 R"( WHERE "p"."employer_id" = "z"."id" AND NOT(EXISTS (SELECT 1 FROM "person" AS "q")"
                 R"( CROSS JOIN "knows" AS "jt1" WHERE "jt1"."src" = "p"."id" AND "jt1"."tgt" = "q"."id")"
                 R"( AND COALESCE("q"."employer_id" = "z"."id", FALSE)))) AS "z" ON TRUE)"},
        // "not (p.name == q.employer.title)": q's employer e only the right side reads, left-joined on purpose, and
        // the scope's first part: joined to one row, so a q without an employer is a missing right side.
        RowCase {"a_first_source_left_joined_on_purpose",
                 Root("[1,name,p][1,name,q]",
                      "[4,%7C,,[2,%21%3D,,[1,name,p][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,name,p]]]]",
                      "[0,p,Person][0,q,Person][0,e,Company[1,employer,q]]"),
                 R"(SELECT "p"."name" AS "name", "q"."name" AS "name" FROM "person" AS "p" CROSS JOIN "person" AS "q")"
                 R"( WHERE NOT(EXISTS (SELECT 1 FROM (SELECT 1) AS "__sovra_one")"
                 R"( CROSS JOIN (SELECT "q"."employer_id" AS "c0") AS "__sovra_enclosing1" LEFT JOIN "company" AS "e")"
                 R"( ON "__sovra_enclosing1"."c0" = "e"."id")"
                 R"( WHERE ("p"."name" IS NOT NULL AND ("p"."name" = "e"."title") IS NOT FALSE))))"}),
    [](const ::testing::TestParamInfo<RowCase> &info) { return std::string(info.param.name); });

// Which columns of the enclosing row the outer joins read, and before which join the row of them stands, from the
// columns each join's conditions read (owner, column), in the order written: each column once, in the order first
// read; the row before the first join reading one; none where no join reads one.
using Reads = std::vector<std::vector<std::pair<std::string, std::string>>>;

struct DecisionCase {
	const char *name;
	Reads reads;
	std::set<std::string> enclosing;
	std::string row;  // "before <join>: <owner>.<column> ...", or "none"
};

class EnclosingRowDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(EnclosingRowDecision, CarriesEachColumnReadOnceBeforeTheFirstJoinReadingOne) {
	const DecisionCase &c = GetParam();
	compile::EnclosingRow row = compile::EnclosingRowOf(c.reads, c.enclosing);
	std::string printed = "none";
	if (!row.columns.empty()) {
		printed = "before " + std::to_string(row.before) + ":";
		for (auto &column : row.columns) {
			printed += " " + column.first + "." + column.second;
		}
	} else {
		EXPECT_EQ(row.before, c.reads.size());
	}
	EXPECT_EQ(printed, c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, EnclosingRowDecision,
    ::testing::Values(
        DecisionCase {"no_outer_join", {}, {"p"}, "none"},
        // The joins read their own rows and the query's, among them a column named as one of the enclosing row's.
        DecisionCase {"no_join_reads_the_enclosing_row",
                      {{{"k", "employer_id"}, {"z", "id"}}, {{"jt1", "src"}, {"k", "name"}}},
                      {"p"},
                      "none"},
        DecisionCase {"the_first_join_reading_one",
                      {{{"k", "employer_id"}, {"z", "id"}}, {{"jt1", "src"}, {"k", "id"}, {"h", "name"}, {"p", "name"}}},
                      {"p"},
                      "before 1: p.name"},
        DecisionCase {"each_column_once_in_the_order_read",
                      {{{"z", "title"}, {"p", "name"}, {"z", "title"}, {"p", "age"}, {"z", "title"}, {"p", "name"}}},
                      {"p"},
                      "before 0: p.name p.age"},
        // Two enclosing queries' rows (a sub-query two levels down), and a column a later join reads again.
        DecisionCase {"columns_of_two_enclosing_rows",
                      {{{"q", "employer_id"}, {"e", "id"}}, {{"p", "name"}, {"e", "title"}, {"q", "employer_id"}}},
                      {"p", "q"},
                      "before 0: q.employer_id p.name"},
        // The row stands before the first join reading one, whichever later join reads the others.
        DecisionCase {"a_later_join_reading_another_column",
                      {{{"z", "id"}}, {{"h", "id"}, {"p", "age"}}, {{"w", "id"}}, {{"p", "name"}}},
                      {"p"},
                      "before 1: p.age p.name"}),
    [](const ::testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

// A join's condition carries the columns it reads by two names as its writer put it together, and is printed
// with some of them renamed by those notes: the same reads, and the same text, as the scanner of written SQL
// finds and writes (the oracle here), including beside literals that look like reads. A text written elsewhere
// (a compiled expression) has no notes, and so does any condition holding one: its reads are the scanner's.
struct ConditionCase {
	const char *name;
	compile::JoinCondition condition;
	bool noted;
	std::string reads;    // "<owner>.<column> ..."
	std::string renamed;  // each read of p renamed "e"."c_<column>"
};

class JoinConditionReads : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(JoinConditionReads, AreTheColumnsItsTextReadsAndRenameWhereTheyStand) {
	const ConditionCase &c = GetParam();
	compile::JoinCondition::Rename rename = [](const std::string &owner,
	                                           const std::string &column) -> std::optional<std::string> {
		return owner == "p" ? std::optional<std::string>(sql::Qualified("e", "c_" + column)) : std::nullopt;
	};
	const std::string &text = c.condition.Text();
	EXPECT_EQ(c.condition.Noted(), c.noted);
	std::string reads;
	for (auto &read : c.condition.Reads()) {
		reads += (reads.empty() ? "" : " ") + read.first + "." + read.second;
	}
	EXPECT_EQ(reads, c.reads);
	EXPECT_EQ(c.condition.Reads(), sql::QualifiedNames(text));
	EXPECT_EQ(c.condition.Renamed(rename), c.renamed);
	EXPECT_EQ(c.condition.Renamed(rename), sql::ReplaceQualifiedNames(text, rename));
}

using compile::JoinCondition;

INSTANTIATE_TEST_SUITE_P(
    Conditions, JoinConditionReads,
    ::testing::Values(
        ConditionCase {"a_column_equality", JoinCondition::Read("z", "id") + " = " + JoinCondition::Read("p", "employer_id"),
                       true, "z.id p.employer_id", R"("z"."id" = "e"."c_employer_id")"},
        // A column of the FROM item written without its alias reads nothing by two names; a read twice is
        // renamed twice.
        ConditionCase {"a_column_by_its_name_alone_and_a_read_twice",
                       JoinCondition::Plain(sql::Ident("title")) + " = " + JoinCondition::Read("p", "name") + " OR " +
                           JoinCondition::Read("p", "name") + " IS NULL",
                       true, "p.name p.name", R"("title" = "e"."c_name" OR "e"."c_name" IS NULL)"},
        // A literal holding what looks like a read, and names that need their quotes doubled.
        ConditionCase {"beside_a_literal_that_looks_like_a_read",
                       JoinCondition::Read("z", "ti\"tle") + " = " +
                           JoinCondition::Plain(sql::Literal(R"(x'"p"."name")")) + " AND " +
                           JoinCondition::Read("p", "na me"),
                       true, "z.ti\"tle p.na me", R"("z"."ti""tle" = 'x''"p"."name"' AND "e"."c_na me")"},
        // A computed key's text: backslashes in its literals end no literal.
        ConditionCase {"a_computed_key",
                       JoinCondition::Plain("CONCAT_WS('_'") + ", replace(replace(CAST(" + JoinCondition::Read("p", "a") +
                           " AS VARCHAR), '\\', '\\\\'), '_', '\\_'))" + " = " + JoinCondition::Read("jt1", "src"),
                       true, "p.a jt1.src",
                       R"(CONCAT_WS('_', replace(replace(CAST("e"."c_a" AS VARCHAR), '\', '\\'), '_', '\_')))"
                       R"( = "jt1"."src")"},
        // A compiled expression: the reads are its text's, whatever was noted beside it.
        ConditionCase {"holding_a_compiled_expression",
                       JoinCondition::Read("jt1", "w") + " = " + JoinCondition::Written(R"(lower("p"."name"))"), false,
                       "jt1.w p.name", R"("jt1"."w" = lower("e"."c_name"))"},
        ConditionCase {"nothing_read", JoinCondition::Plain("TRUE"), true, "", "TRUE"}),
    [](const ::testing::TestParamInfo<ConditionCase> &info) { return std::string(info.param.name); });

// How each FROM joins its parts, decided before any of its text is written: the first part filters, an optional
// one is an outer join (a lateral one where its condition holds a sub-query reading rows joined before it), a
// scope that left-joins its first part on purpose joins it to one row, and the columns of an enclosing row the
// outer joins read stand in a row of their own before the first of them. One line per FROM, inner ones first.
struct LayoutCase {
	const char *name;
	std::string tree;
	std::string layouts;
};

class FromLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FromLayout, IsDecidedPerPartBeforeItsTextIsWritten) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog);
	const LayoutCase &c = GetParam();
	auto root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintFromLayouts(*root, catalog.Snapshot(), CompileOptions()), c.layouts);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, FromLayout,
    ::testing::Values(
        LayoutCase {"an_optional_variable_of_a_sub_query",
                    Root("[1,name,p]",
                         "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z]"
                         "[1,name,p]]]][5,,0]]",
                         PEOPLE),
                    "1 k first, enclosing(p.name) cross, z outer\n0 p first\n"},
        LayoutCase {"the_enclosing_row_before_the_first_join_reading_it",
                    Root("[1,name,p]",
                         "[2,%3D%3D,,[6,count,,[0,k,Person][0,h,Person[5,optional,true]][11,,,[14,employer,k,[5,,z]]"
                         "[2,%3D%3D,,[1,title,z][5,,'x']][14,knows,k,[5,,h]][2,%3D%3D,,[1,name,h][1,name,p]]]][5,,0]]",
                         PEOPLE),
                    "1 k first, z outer, enclosing(p.name) cross, h outer\n0 p first\n"},
        LayoutCase {"a_first_source_optional",
                    Root("[1,name,p]",
                         "[2,%3D%3D,,[6,count,,[0,z,Company[5,optional,true]][11,,,[2,%3D%3D,,[1,title,z][1,name,p]]]]"
                         "[5,,0]]",
                         "[0,p,Person][0,z,Company[5,optional,true]]"),
                    "1 z first\n0 p first\n"},
        LayoutCase {"a_negation_reading_the_optional_variable_alone",
                    Root("[1,name,p]", "[14,employer,p,[5,,z]][6,NOT,,[14,employer,q,[5,,z]]]",
                         "[0,p,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                    "1 q first\n0 p first, z outer\n"},
        LayoutCase {"a_negation_reading_a_row_joined_before",
                    Root("[1,name,p]",
                         "[14,employer,p,[5,,z]][6,NOT,,[3,%26,,[14,knows,p,[5,,q]][14,employer,q,[5,,z]]]]",
                         "[0,p,Person][0,q,Person][0,z,Company[5,optional,true]]"),
                    "1 q first, jt1 cross\n0 p first, z lateral\n"},
        LayoutCase {"a_right_side_through_a_path_of_its_own",
                    Root("[1,name,p][1,name,q]",
                         "[4,%7C,,[2,%21%3D,,[1,title,c][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]",
                         "[0,p,Person][0,c,Company[1,employer,p]][0,q,Person][0,e,Company[1,employer,q]]"),
                    "1 c first, enclosing(q.employer_id) cross, e outer\n0 p first, q cross\n"},
        LayoutCase {"a_right_side_alone_left_joined",
                    Root("[1,name,p][1,name,q]",
                         "[4,%7C,,[2,%21%3D,,[1,name,p][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,name,p]]]]",
                         "[0,p,Person][0,q,Person][0,e,Company[1,employer,q]]"),
                    "1 __sovra_one first, enclosing(q.employer_id) cross, e outer\n0 p first, q cross\n"}),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

} // namespace
