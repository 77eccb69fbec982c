// How a relationship or weighted call is written, decided before a query's sources are registered
// (QueryCompiler::DecideCalls / DecideOtherCalls), and the ends such a call names as the decision takes them.
#pragma once

#include "ast.hpp"

#include <set>
#include <string>

namespace sovra {
namespace compile {

// How a relationship or weighted call standing as one of a query's own conditions (a top-level filter, a
// condition of an existence test's or a local scope's rows) is written, decided before the query's sources are
// registered (QueryCompiler::DecideCalls). A call standing anywhere else is a test of the pair, decided then
// too (QueryCompiler::DecideOtherCalls).
enum class CallRoad {
	TEST,            // the pair tested: its key compared (COALESCE(... = ..., FALSE)) or EXISTS over the bridge
	JOIN,            // the relationship's join between two of the query's variables (AddRelationshipJoin)
	// The stored pair required, an end optional, between two of the query's variables:
	OPTIONAL_TARGET, //   a bridge to an optional target: the bridge joins the source's rows, the target is
	                 //   LEFT JOINed to the bridge
	OPTIONAL_SOURCE, //   a bridge from an optional source: the bridge joins the target's rows, the source is
	                 //   LEFT JOINed to the bridge
	OPTIONAL_ENDS,   //   a bridge between two optional ends: its rows are required, each end is LEFT JOINed
	                 //   to them
	OPTIONAL_END,    //   a key column: the optional end's own table LEFT JOINed on the key
	PAIR_BRIDGE,     //   any other bridge: joined with its pairs required (AddBridge)
	BODY_BRIDGE,     // an existence test's body, one end enclosing: the bridge joins the body's rows
	BRIDGE,          // a weighted call's bridge joined to the query's rows (AddBridge)
	// In an aggregate's filters, joining an optional variable only the aggregates name (one end of it): the
	// bridge joins inside that variable's own rows, LEFT JOIN ("bridge" INNER JOIN "T" ON <its end>) ON <the
	// other end> AND <the join's other conditions>, as no sub-query stands in an outer join's condition.
	OPTIONAL_JOIN,
};
const char *CallRoadName(CallRoad road);

// The decision on one such call: its road, and for a weighted call the value and index variables it binds to
// its bridge's value and index columns (children of the call, the first naming of each).
struct CallDecision {
	CallRoad road = CallRoad::TEST;
	std::set<const AstNode *> binds;
	// A weighted call's value: compared with the value column (a value, or a variable bound by another condition
	// or by an enclosing query), bound to it by the call (`binds` holds it), or a variable named nowhere else,
	// which asks for the pair whatever its value ("an aggregate over the products s supplies":
	// count(p).where(supplies(s, p, Float.ref()))).
	enum class Value { COMPARED, BOUND, NAMED_NOWHERE_ELSE };
	Value value = Value::COMPARED;
	// A weighted call marked optional on its bridge road ([5,,<target>[5,optional,true]]): its pairs are not
	// required. The bridge joins inside its optional end's join, LEFT JOIN ("bridge" INNER JOIN "T" ON <that
	// end>) ON <the other end> AND <what it compares>, or, both ends required, is LEFT JOINed on both; what it
	// binds is missing on a row no pair matches, and a condition on its value is written in that join.
	bool optional = false;
};
// How the bridge of a call whose stored pair is required between two variables of its compile, one of them or
// both optional, joins them (QueryCompiler::DecidePairBridges, over the calls in the order the compile writes
// them): just before the join of its optional end registered first, each end on its key.
struct PairBridge {
	enum class Key {
		JOINS,    // the join condition (ON) of an optional end: the first pairs the compile joins that end to
		PAIRS,    // equal to the column of the first pairs that end was joined to (WHERE), which holds its key the
		          // same way: both name one entity, whether or not it has a row of its own
		FILTERS,  // a condition on the rows (WHERE): a required end, or an optional one whose first pairs hold
		          // its key otherwise (qualified by its concept or not)
	};
	struct End {
		Key key = Key::FILTERS;
		const AstNode *pairs = nullptr;  // PAIRS: the call whose bridge's column it equals,
		bool pairs_source = false;       // that bridge's source column (else its target column)
	};
	std::string before;  // the optional end whose join the bridge comes just before
	End source, target;
};

// A variable a call or a lookup names, as DecideCalls and ReadIdentityTypes take it: whether it is one of the
// query's own variables (as planned) and optional, and a concept variable's concept (empty: any other variable). An end no own variable names is read
// from the enclosing queries, registered by then.
struct CallEnd {
	bool own = false;
	bool optional = false;
	std::string concept_name;
	// An own variable whose join the plan removed, or whose rows are derived (by a rule or a common table
	// expression): its key is not read field by field.
	bool removed = false;
	bool derived = false;
};

} // namespace compile
} // namespace sovra
