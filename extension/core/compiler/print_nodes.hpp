// The nodes a query's text is printed from besides its statement (SelectStatement, PrintStatement): the
// existence tests, the scalar sub-queries, the set operations and the parts of a FROM. Each is a plain struct of
// what its writer decided, and each has one function that prints it and decides nothing.
#pragma once

#include "compile_vars.hpp"

#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// The rows a sub-query reads: its FROM (empty: none) and its conditions, in their order.
struct SubqueryRows {
	std::string from;
	std::vector<std::string> where;
};

// An existence test of `rows`, as QueryCompiler::ExistsOf decided its form:
//   EXISTS (SELECT 1 FROM <from> WHERE <where>)                              (NOT EXISTS when negated)
//   ((SELECT count(*) FROM (SELECT 1 FROM <from> WHERE <where> LIMIT 1)) > 0)  counted (NOT (...) when negated)
struct ExistenceTest {
	SubqueryRows rows;
	bool negated = false;
	bool counted = false;
};

std::string PrintExistenceTest(const ExistenceTest &test);

// A scalar aggregate over rows of its own (QueryCompiler::ScalarAggregate):
//   (SELECT <aggregate> FROM <from> WHERE <where>)
struct ScalarSubquery {
	std::string aggregate;
	SubqueryRows rows;
};

std::string PrintScalarSubquery(const ScalarSubquery &subquery);

// One member of a set operation: its statement, in parentheses where it holds clauses of its own that would
// otherwise bind to the whole operation (a limit, an ordering, common table expressions, a nested operation).
struct SetMember {
	std::string sql;
	bool parenthesized = false;
};

// A column a set operation projects: `"__setop"."<column>" AS "<name>"` (no name: the column's own).
struct SetColumn {
	std::string column;
	std::string name;
};

// The members joined by their operator (UNION, UNION ALL, INTERSECT, INTERSECT ALL, EXCEPT, EXCEPT ALL); with
// columns, the rows of the operation read under the alias "__setop":
//   SELECT "__setop"."a" AS "a", ... FROM (<m1> UNION <m2>) AS "__setop"
struct SetOperation {
	std::string op;
	std::vector<SetMember> members;
	std::vector<SetColumn> columns;
};

std::string PrintSetOperation(const SetOperation &operation);

// A variable's rows with what is joined into them (QueryCompiler::RenderFrom): the items nested into its join,
// each cross-joined to the next and the last joined inner to the rows on `nested_on`, and then its member
// joins, each a LEFT JOIN of (rows, on), the whole in parentheses:
//   ("n1" AS "a" CROSS JOIN "n2" AS "b" INNER JOIN <source> ON <nested_on>)
//   (<source> LEFT JOIN "m" AS "c" ON <on>)
struct JoinedRows {
	std::string source;
	std::vector<std::string> nested;
	std::string nested_on;
	std::vector<std::pair<std::string, std::string>> members;
};

std::string PrintJoinedRows(const JoinedRows &rows);

// One part of a FROM as it is joined to the parts before it (the first one is joined to nothing):
//   CROSS JOIN <rows>                                                (FIRST, CROSS)
//   LEFT JOIN <rows> ON <on>                                         (OUTER)
//   LEFT JOIN LATERAL (SELECT "<alias>".* FROM <rows> WHERE <on>) AS "<alias>" ON TRUE   (LATERAL)
struct FromJoin {
	FromPart::Join join = FromPart::Join::CROSS;
	std::string rows;
	std::string on;     // OUTER, LATERAL
	std::string alias;  // LATERAL: the alias of the rows it keeps
};

std::string PrintFrom(const std::vector<FromJoin> &parts);

} // namespace compile
} // namespace sovra
