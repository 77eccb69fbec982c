// What a query root's disjunctions, member comparisons and membership tests mean and the SQL form each
// comparison takes, decided before any of its sources is registered.
#pragma once

#include "ast.hpp"
#include "catalog.hpp"

#include <map>
#include <set>

namespace sovra {
namespace compile {

// What the disjunctions and the member comparisons of one query root mean (not those of its embedded queries,
// which their own compiles decide), decided from the tree, the variables as planned and the catalog before
// any source is registered (QueryCompiler::DecideExpressions). The writers of these nodes read it, in the
// query's own compile and in those that write parts of it (an existence test, a local scope, the rows of one
// aggregate), and decide none of it.
struct ExpressionMeanings {
	enum class Disjunction {
		OR,              // two conditions, each arm reading multi-valued members on its own
		DEFAULT,         // a value or, where it is missing, another: "a | b" standing as a value (COALESCE)
		NO_VALUE_EQUALS, // "not (m == r)" over a multi-valued member m: no value of m equals r
		HAS_VALUE        // "not (m == null)": m has a value, written as the presence test the form holds
	};
	// Every two-armed disjunction: OR where it stands as a condition (a filter, an operand of a conjunction, a
	// negation or a Boolean disjunction) or where both arms are conditions; DEFAULT where it stands as a value
	// of other arms. The null-aware form "m differs from r, or m is missing" of "not (m == r)" holds whatever m
	// is when r is the null constant; "not (m == null)" means that m has a value (HAS_VALUE), as "m == null"
	// means that it has none.
	std::map<const AstNode *, Disjunction> disjunctions;
	// The tests of a concept's member kept as values in a table of their own (a JV relationship), each an
	// EXISTS over that table's rows -> the relationship: "s.r == v", "s.r == null" and "s.r != null"
	// ([2,...]), a presence test of s.r ([8,...]), and a NO_VALUE_EQUALS disjunction over s.r ([4,...]).
	std::map<const AstNode *, const RelationshipInfo *> value_tests;
};

// How one comparison or membership test a compile writes takes its SQL form, decided with the compile's other
// decisions before any of its sources is registered (QueryCompiler::DecideComparisons), from the tree, the
// variables as planned, the catalog and those decisions. CompileBinary writes the form it is given.
struct ComparisonForm {
	enum class Kind {
		OPERATOR,          // "l <op> r" (power(l, r) for **)
		NULL_TEST,         // against the null constant: "x IS [NOT] NULL"; two null constants: TRUE or FALSE
		MEMBER_PRESENCE,   // "m == null" / "m != null" over a bridge or reverse-key member (member_presence)
		ENTITY_FIELDS,     // "v == Concept.new(...)": the creation's fields hold on v
		EQUALITY_JOIN,     // a top-level "o.customer == c": the join of the call o.customer(c) (equality_joins)
		KEY_FIELDS,        // a top-level "c.id == '<a>_<b>'" over an own variable identified by several fields
		                   // (its own table, or subtypes with the same fields): the fields compared one by one
		KEY_FIELDS_PAIRED, // a top-level "a == b" over two own required variables of one hierarchy identified
		                   // by the same fields: the fields compared pairwise
		JOINED_EQUALITY,   // a top-level comparison the presence tests join (PresenceTests::joined_equalities)
		VALUE_TEST,        // of a member kept as values (ExpressionMeanings::value_tests): EXISTS over its rows
		IN_LIST,           // "x in [...]" / "x not in [...]": an empty list is FALSE / TRUE
		IN_QUERY,          // "x in <query>": x IN (the query)
		IN_QUERY_VALUES,   // "x not in <query>", or "x in <query>" under a negation: x [NOT] IN the query's
		                   // values that are not null
		IN_VALUE           // "x in <a list value>": list_contains
	};
	Kind kind = Kind::OPERATOR;
	// ENTITY_FIELDS: the creation is the left operand; KEY_FIELDS: the key column is the right one.
	bool swapped = false;
};

// The comparisons among the filters of the aggregates and windows of a query root (not those of its embedded queries) of
// a member read with a constant that is not null, by an operator other than equality ("o.tags != 'a'",
// "o.tags > 'a'"). Of a member kept as values they are value tests: the member's values are not the
// aggregate's rows, so a row of the aggregate passes when some value of the member does.
std::set<const AstNode *> OwnFilterComparisons(const AstNode &root);

} // namespace compile
} // namespace sovra
