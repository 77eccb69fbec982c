// anti_joins: which negated existence tests a statement writes as anti joins of their one table, and the
// statement with the pass on and off. The rows of both are compared by the query tests; here the texts.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

using query_trees::Root;

// One query and the exact text of its statement in both modes. Texts are compared whole, so alias
// numbers, the order of the conditions and the spacing are part of the expectation. A case whose
// two texts are equal states that the pass leaves that negation alone: knows_nobody_and_is_old and
// in_an_embedded_query are such cases.
struct AntiJoinCase {
	// Becomes the gtest name through the lambda at the end of the instantiation, so it must be
	// unique among the cases and hold letters, digits and underscores alone.
	const char *name;
	// The tree as text, not as parsed nodes: each compile of the test reads it anew, so nothing
	// one compile does to its nodes can reach the next. Operators are percent-escaped, as %3E for
	// > and %7C for |.
	std::string tree;
	// The negated test leaves the WHERE and follows the FROM's sources as an ANTI JOIN, its
	// conditions becoming the ON. That keeps a row exactly when no row of the joined table
	// satisfies the ON, a null comparison counting as no match, just as NOT(EXISTS ...) does. A
	// WHERE remains only if another condition does. The alias is numbered within its SELECT:
	// two_over_one_table has knows_anti1 and knows_anti2, while both members of the EXCEPT start
	// at knows_anti1.
	std::string on;   // the statement with the pass on
	// The negation stands among the conditions in the order the tree gives them, and its sub-query
	// reads the table under its plain name. Thus beside_a_condition has the age first and the
	// negation second, and beside_a_disjunction the reverse.
	std::string off;  // with it off
};

// Holds no state: the test builds its catalog and options itself, so no case can see what another
// one set.
class AntiJoinsPass : public ::testing::TestWithParam<AntiJoinCase> {};

// One options object goes through four compiles and gathers settings on the way: the defaults, the
// pass asked for, the check added, the pass switched off. The order matters, since each step keeps
// what the earlier ones set and the last expectation depends on the request still being there.
TEST_P(AntiJoinsPass, Prints) {
	Catalog catalog;
	// The two extra members serve the cases that read them. A person's tags are rows of
	// person_tag, a table of their own, while a company's staff are the person rows whose
	// employer_id is the company's id, so the two reach the pass through different kinds of table.
	catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.tag", "Company.staff"});
	const AntiJoinCase &c = GetParam();
	// A compile that does not ask for the pass (a rule's, a view's) keeps the negation as written.
	CompileOptions options;
	// Relies on anti_joins being off in default options: nothing has been set yet. Were the
	// default to change, the cases with two different texts would fail here.
	EXPECT_EQ(CompileQuery(c.tree, catalog.Snapshot(), options).sql, c.off);
	options.anti_joins = true;
	EXPECT_EQ(CompileQuery(c.tree, catalog.Snapshot(), options).sql, c.on);
	// Checked: the negation's operand is the existence test written for the operand's node exactly where its
	// text is that test's.
	options.check_outer_joins = true;
	// The check must not alter the text, so the expectation is the same as without it.
	EXPECT_EQ(CompileQuery(c.tree, catalog.Snapshot(), options).sql, c.on);
	// anti_joins is still true here, so this shows that naming the pass in passes_off outweighs
	// asking for it, with the check on as well.
	options.passes_off = {plan::ANTI_JOINS};
	EXPECT_EQ(CompileQuery(c.tree, catalog.Snapshot(), options).sql, c.off);
}

// "knows nobody among them" and "nobody among them knows": negated bridge calls, each an existence test
// over the bridge's one table; "knows no one" (no_one_known), the absence of a member's rows.
const std::string KNOWS_NONE = "[6,NOT,,[14,knows,p,[5,,k]]]";
// The same call with p and k exchanged: src is compared with k's id and tgt with p's. Beside
// KNOWS_NONE it gives two tests over one table that differ in direction, which therefore need two
// joins under two aliases.
const std::string KNOWN_BY_NONE = "[6,NOT,,[14,knows,k,[5,,p]]]";
// A plain condition on p, p.age > 50, which the pass leaves in the WHERE. The cases put it before
// or after the negation: the order shows in the text with the pass off, but not with it on, where
// the join precedes the WHERE either way.
const std::string OLD = "[2,%3E,,[1,age,p][5,,50]]";
// Two variables over one table, cross joined. The anti join has to come after both, since its ON
// names a column of each.
const std::string PAIRS = "[0,p,Person][0,k,Person]";

// Why knows_nobody_and_is_old must keep its negation: for a person aged 30 who knows someone,
// NOT(true AND false) is true and the row stays, while an anti join on knows would drop it. In
// no_tag_equals_a_constant the two alternatives, a tag other than blue or no tag, come out as one
// test for a blue tag: a person without tags is kept, one tagged red and blue is not.
INSTANTIATE_TEST_SUITE_P(
    Queries, AntiJoinsPass,
    ::testing::Values(
        AntiJoinCase {"beside_a_condition", Root("[1,name,p][1,name,k]", OLD + KNOWS_NONE, PAIRS),
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" ANTI JOIN \"knows\" AS \"knows_anti1\" ON (\"knows_anti1\".\"src\" = "
                      "\"p\".\"id\" AND \"knows_anti1\".\"tgt\" = \"k\".\"id\") WHERE \"p\".\"age\" > 50",
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" WHERE \"p\".\"age\" > 50 AND NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE "
                      "\"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" = \"k\".\"id\"))"},
        AntiJoinCase {"two_over_one_table", Root("[1,name,p][1,name,k]", KNOWS_NONE + KNOWN_BY_NONE, PAIRS),
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" ANTI JOIN \"knows\" AS \"knows_anti1\" ON (\"knows_anti1\".\"src\" = "
                      "\"p\".\"id\" AND \"knows_anti1\".\"tgt\" = \"k\".\"id\") ANTI JOIN \"knows\" AS \"knows_anti2\" ON "
                      "(\"knows_anti2\".\"src\" = \"k\".\"id\" AND \"knows_anti2\".\"tgt\" = \"p\".\"id\")",
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" WHERE NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" "
                      "AND \"knows\".\"tgt\" = \"k\".\"id\")) AND NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE "
                      "\"knows\".\"src\" = \"k\".\"id\" AND \"knows\".\"tgt\" = \"p\".\"id\"))"},
        AntiJoinCase {"no_one_known", Root("[1,name,p]", OLD + "[2,%3D%3D,,[1,knows,p][5,,null]]", "[0,p,Person]"),
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" ANTI JOIN \"knows\" AS "
                      "\"knows_anti1\" ON (\"knows_anti1\".\"src\" = \"p\".\"id\" AND \"knows_anti1\".\"tgt\" IS NOT "
                      "NULL) WHERE \"p\".\"age\" > 50",
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"p\".\"age\" > 50 AND "
                      "NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND "
                      "\"knows\".\"tgt\" IS NOT NULL))"},
        // The test reaches the negation through the nodes that return it as it is: a presence test of a
        // bridge member, of a value relationship, of a member whose key the target's table holds; a value
        // relationship's values none of which equals a constant.
        AntiJoinCase {"knows_nobody", Root("[1,name,p]", "[6,NOT,,[8,IS NOT NULL,,[1,knows,p]]]", "[0,p,Person]"),
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" ANTI JOIN \"knows\" AS "
                      "\"knows_anti1\" ON (\"knows_anti1\".\"src\" = \"p\".\"id\" AND \"knows_anti1\".\"tgt\" IS NOT "
                      "NULL)",
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM "
                      "\"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL))"},
        AntiJoinCase {"no_tag", Root("[1,name,p]", "[6,NOT,,[8,IS NOT NULL,,[1,tag,p]]]", "[0,p,Person]"),
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" ANTI JOIN \"person_tag\" AS "
                      "\"person_tag_anti1\" ON (\"person_tag_anti1\".\"person_id\" = \"p\".\"id\" AND "
                      "\"person_tag_anti1\".\"tag\" IS NOT NULL)",
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM "
                      "\"person_tag\" WHERE \"person_tag\".\"person_id\" = \"p\".\"id\" AND \"person_tag\".\"tag\" IS "
                      "NOT NULL))"},
        AntiJoinCase {"no_staff", Root("[1,title,c]", "[6,NOT,,[8,IS NOT NULL,,[1,staff,c]]]", "[0,c,Company]"),
                      "SELECT \"c\".\"title\" AS \"title\" FROM \"company\" AS \"c\" ANTI JOIN \"person\" AS "
                      "\"person_anti1\" ON (\"person_anti1\".\"employer_id\" = \"c\".\"id\")",
                      "SELECT \"c\".\"title\" AS \"title\" FROM \"company\" AS \"c\" WHERE NOT(EXISTS (SELECT 1 FROM "
                      "\"person\" WHERE \"person\".\"employer_id\" = \"c\".\"id\"))"},
        AntiJoinCase {"no_tag_equals_a_constant",
                      Root("[1,name,p]", "[4,%7C,,[2,%21%3D,,[1,tag,p][5,,%27blue%27]][6,NOT,,[8,IS NOT NULL,,[1,tag,p]]]]", "[0,p,Person]"),
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" ANTI JOIN \"person_tag\" AS "
                      "\"person_tag_anti1\" ON (\"person_tag_anti1\".\"person_id\" = \"p\".\"id\" AND "
                      "\"person_tag_anti1\".\"tag\" = 'blue')",
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM "
                      "\"person_tag\" WHERE \"person_tag\".\"person_id\" = \"p\".\"id\" AND \"person_tag\".\"tag\" = "
                      "'blue'))"},
        // The test is one of the negation's conditions: the negation stays as written.
        AntiJoinCase {"knows_nobody_and_is_old",
                      Root("[1,name,p]", "[6,NOT,,[3,%26,,[8,IS NOT NULL,,[1,knows,p]]" + OLD + "]]", "[0,p,Person]"),
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT((EXISTS (SELECT 1 FROM "
                      "\"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL) AND "
                      "(\"p\".\"age\" > 50)))",
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT((EXISTS (SELECT 1 FROM "
                      "\"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL) AND "
                      "(\"p\".\"age\" > 50)))"},
        AntiJoinCase {"beside_a_disjunction",
                      Root("[1,name,p][1,name,k]", KNOWS_NONE + "[4,%7C,,[2,%3E,,[1,age,p][5,,50]][2,%3C,,[1,age,p][5,,9]]]", PAIRS),
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" ANTI JOIN \"knows\" AS \"knows_anti1\" ON (\"knows_anti1\".\"src\" = "
                      "\"p\".\"id\" AND \"knows_anti1\".\"tgt\" = \"k\".\"id\") WHERE ((\"p\".\"age\" > 50) OR "
                      "(\"p\".\"age\" < 9))",
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" WHERE NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" "
                      "AND \"knows\".\"tgt\" = \"k\".\"id\")) AND ((\"p\".\"age\" > 50) OR (\"p\".\"age\" < 9))"},
        AntiJoinCase {"in_an_embedded_query",
                      Root("[1,name,p]", "[2,in,,[1,age,p][9,,,[10,,,[1,age,q]][11,,,[6,NOT,,[14,knows,q,[5,,j]]][2,%3E,,[1,age,j][5,,3]]][12,,,][13,,,[0,q,Person][0,j,Person]][15,,,]]]", "[0,p,Person]"),
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"p\".\"age\" IN (SELECT "
                      "\"q\".\"age\" AS \"age\" FROM \"person\" AS \"q\" CROSS JOIN \"person\" AS \"j\" WHERE NOT(EXISTS "
                      "(SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"q\".\"id\" AND \"knows\".\"tgt\" = "
                      "\"j\".\"id\")) AND \"j\".\"age\" > 3)",
                      "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"p\".\"age\" IN (SELECT "
                      "\"q\".\"age\" AS \"age\" FROM \"person\" AS \"q\" CROSS JOIN \"person\" AS \"j\" WHERE NOT(EXISTS "
                      "(SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"q\".\"id\" AND \"knows\".\"tgt\" = "
                      "\"j\".\"id\")) AND \"j\".\"age\" > 3)"},
        AntiJoinCase {"members_of_a_set_operation", "[17,,EXCEPT," + Root("[1,name,p][1,name,k]", KNOWS_NONE + OLD, PAIRS) + Root("[1,name,p][1,name,k]", KNOWN_BY_NONE, PAIRS) + "]",
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" ANTI JOIN \"knows\" AS \"knows_anti1\" ON (\"knows_anti1\".\"src\" = "
                      "\"p\".\"id\" AND \"knows_anti1\".\"tgt\" = \"k\".\"id\") WHERE \"p\".\"age\" > 50 EXCEPT SELECT "
                      "\"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" ANTI JOIN \"knows\" AS \"knows_anti1\" ON (\"knows_anti1\".\"src\" = "
                      "\"k\".\"id\" AND \"knows_anti1\".\"tgt\" = \"p\".\"id\")",
                      "SELECT \"p\".\"name\" AS \"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN "
                      "\"person\" AS \"k\" WHERE NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" "
                      "AND \"knows\".\"tgt\" = \"k\".\"id\")) AND \"p\".\"age\" > 50 EXCEPT SELECT \"p\".\"name\" AS "
                      "\"name\", \"k\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"k\" WHERE "
                      "NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"k\".\"id\" AND \"knows\".\"tgt\" = "
                      "\"p\".\"id\"))"}),
    [](const ::testing::TestParamInfo<AntiJoinCase> &info) { return std::string(info.param.name); });

} // namespace
