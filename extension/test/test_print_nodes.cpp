// The printers of the statement nodes: each node kind and form, built by hand, to the text it prints. The
// writers that build them are checked by the rows of the query tests; here only what each printer writes.
#include "print_nodes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace sovra::compile;

namespace {

// One row of the table below. The name becomes part of the generated test's name, so it has to be
// unique in the table and hold only letters, digits and underscores.
struct PrintCase {
	const char *name;
	// Builds the node and prints it when called, so the work happens inside the running test and
	// not while the table is being registered. The lambdas capture nothing: the shared rows they
	// use are constants of this namespace.
	std::function<std::string()> print;
	std::string expected;
};

class PrintNodes : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintNodes, Prints) {
	// The whole text is compared, so a changed space, quote or parenthesis in a printer fails its
	// row even where the SQL means the same.
	EXPECT_EQ(GetParam().print(), GetParam().expected);
}

// A bridge's rows correlated with two enclosing variables, and rows whose right side may be missing.
const SubqueryRows KNOWS {"\"knows\"", {"\"knows\".\"src\" = \"p\".\"id\"", "\"knows\".\"tgt\" = \"k\".\"id\""}};
// The join is part of the row source's text, while the condition is kept apart and printed after
// WHERE. It therefore filters the joined rows, and a person without a pet, whose kind is NULL,
// does not count.
const SubqueryRows PETS {"\"person\" AS \"q\" LEFT JOIN \"pet\" AS \"t\" ON \"t\".\"owner\" = \"q\".\"id\"",
                         {"\"t\".\"kind\" = 'cat'"}};

// The two flags are neighbouring bools, so swapping them still compiles. The counted form stops at
// LIMIT 1, which makes its count 0 or 1, and "> 0" then answers the same as EXISTS; negation puts
// NOT before either form.
ExistenceTest Test(const SubqueryRows &rows, bool negated, bool counted) {
	return ExistenceTest {rows, negated, counted};
}

// FIRST and CROSS need neither default, OUTER needs the condition, and LATERAL needs the alias as
// well, since it names both the inner star and the derived table.
FromJoin Part(FromPart::Join join, const std::string &rows, const std::string &on = "", const std::string &alias = "") {
	return FromJoin {join, rows, on, alias};
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, PrintNodes,
    ::testing::Values(
        PrintCase {"exists", [] { return PrintExistenceTest(Test(KNOWS, false, false)); },
                   "EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" = "
                   "\"k\".\"id\")"},
        PrintCase {"not_exists_without_conditions",
                   [] { return PrintExistenceTest(Test(SubqueryRows {"\"pet\" AS \"t\"", {}}, true, false)); },
                   "NOT EXISTS (SELECT 1 FROM \"pet\" AS \"t\")"},
        PrintCase {"counted", [] { return PrintExistenceTest(Test(PETS, false, true)); },
                   "((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"q\" LEFT JOIN \"pet\" AS \"t\" ON "
                   "\"t\".\"owner\" = \"q\".\"id\" WHERE \"t\".\"kind\" = 'cat' LIMIT 1)) > 0)"},
        PrintCase {"counted_negated", [] { return PrintExistenceTest(Test(PETS, true, true)); },
                   "NOT ((SELECT count(*) FROM (SELECT 1 FROM \"person\" AS \"q\" LEFT JOIN \"pet\" AS \"t\" ON "
                   "\"t\".\"owner\" = \"q\".\"id\" WHERE \"t\".\"kind\" = 'cat' LIMIT 1)) > 0)"},
        PrintCase {"scalar_subquery",
                   [] {
	                   return PrintScalarSubquery(ScalarSubquery {
	                       "count(*)", {"\"person\" AS \"q\"", {"\"q\".\"age\" > 50", "\"q\".\"city\" = \"p\".\"city\""}}});
                   },
                   "(SELECT count(*) FROM \"person\" AS \"q\" WHERE \"q\".\"age\" > 50 AND \"q\".\"city\" = "
                   "\"p\".\"city\")"},
        PrintCase {"scalar_subquery_over_no_rows",
                   [] { return PrintScalarSubquery(ScalarSubquery {"sum(1)", {}}); }, "(SELECT sum(1))"},
        PrintCase {"set_operation_bare",
                   [] {
	                   // The flag beside each operand asks for parentheses. The second operand
	                   // needs them: without them its ORDER BY and LIMIT would apply to the whole
	                   // union. With no columns listed, the operation is printed without a SELECT
	                   // around it.
	                   return PrintSetOperation(SetOperation {
	                       "UNION ALL",
	                       {{"SELECT 1 AS \"n\"", false}, {"SELECT 2 AS \"n\" ORDER BY 1 LIMIT 1", true}},
	                       {}});
                   },
                   "SELECT 1 AS \"n\" UNION ALL (SELECT 2 AS \"n\" ORDER BY 1 LIMIT 1)"},
        PrintCase {"set_operation_with_columns",
                   [] {
	                   // Each column pairs a name with its output name, and an empty output name
	                   // keeps the first: "name" stays "name", while "age" comes out as "years".
	                   return PrintSetOperation(SetOperation {
	                       "EXCEPT",
	                       {{"SELECT \"name\", \"age\" FROM \"person\"", false}, {"SELECT \"name\", \"age\" FROM \"pet\"", false}},
	                       {{"name", ""}, {"age", "years"}}});
                   },
                   "SELECT \"__setop\".\"name\" AS \"name\", \"__setop\".\"age\" AS \"years\" FROM (SELECT \"name\", "
                   "\"age\" FROM \"person\" EXCEPT SELECT \"name\", \"age\" FROM \"pet\") AS \"__setop\""},
        PrintCase {"joined_rows_alone", [] { return PrintJoinedRows(JoinedRows {"\"person\" AS \"p\"", {}, "TRUE", {}}); },
                   "\"person\" AS \"p\""},
        PrintCase {"joined_rows_nested_and_members",
                   [] {
	                   // The nested rows are cross joined first, so that the one ON condition of
	                   // the inner join can mention all of them together with the person. The
	                   // member is left joined outside that group with its own condition, which
	                   // keeps a person who has no nick.
	                   return PrintJoinedRows(JoinedRows {"\"person\" AS \"p\"",
	                                                      {"\"works\" AS \"jt1\"", "\"company\" AS \"c\""},
	                                                      "\"jt1\".\"emp\" = \"p\".\"id\" AND \"c\".\"id\" = \"jt1\".\"co\"",
	                                                      {{"\"nick\" AS \"m1\"", "\"m1\".\"of\" = \"p\".\"id\""}}});
                   },
                   "((\"works\" AS \"jt1\" CROSS JOIN \"company\" AS \"c\" INNER JOIN \"person\" AS \"p\" ON "
                   "\"jt1\".\"emp\" = \"p\".\"id\" AND \"c\".\"id\" = \"jt1\".\"co\") LEFT JOIN \"nick\" AS \"m1\" ON "
                   "\"m1\".\"of\" = \"p\".\"id\")"},
        PrintCase {"from_every_join",
                   [] {
	                   using J = FromPart::Join;
	                   // The order of the parts matters: the lateral part reads "k", which has to
	                   // stand before it. Its condition moves into the subquery's WHERE, leaving
	                   // ON TRUE outside, and the left join still keeps a row for which no city
	                   // matches.
	                   return PrintFrom({Part(J::FIRST, "\"person\" AS \"p\""), Part(J::CROSS, "\"person\" AS \"k\""),
	                                     Part(J::OUTER, "\"pet\" AS \"t\"", "\"t\".\"owner\" = \"p\".\"id\""),
	                                     Part(J::LATERAL, "\"city\" AS \"c\"",
	                                          "\"c\".\"id\" = (SELECT max(\"k\".\"city\"))", "c")});
                   },
                   "\"person\" AS \"p\" CROSS JOIN \"person\" AS \"k\" LEFT JOIN \"pet\" AS \"t\" ON \"t\".\"owner\" = "
                   "\"p\".\"id\" LEFT JOIN LATERAL (SELECT \"c\".* FROM \"city\" AS \"c\" WHERE \"c\".\"id\" = (SELECT "
                   "max(\"k\".\"city\"))) AS \"c\" ON TRUE"},
        PrintCase {"from_of_nothing", [] { return PrintFrom({}); }, ""}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

} // namespace
