// Which filter binds each value (primitive) variable of a query, decided by the binder from the tree and
// the variables as the query registered them, before any of the filters is written.
//
// A value variable is not among the sources: a filter gives it its value. Graph calls bind theirs first
// (an argument to its result column; a variable another call or column bound before is joined to it
// instead), in the order they are written; then a weighted call of the query's own variables binds
// its value variable to the bridge's value column ("weight(s, w, t)") and each index variable to its index
// column ("sells(s, t, day, price)"); then an equality with an indexed member of the query's variables binds
// each index variable to the index column of the member's join and a value variable on its other side to
// the member's value ("price(s, day, x)"); then an equality binds a variable to the other side once that
// side has a value ("x == p.age", "y == x" after x). A weighted call or an indexed member's equality may
// bind several variables (one binding each, the filter written once); any other filter binds at most one,
// and a variable is bound by the first filter that can.
//
// DuckDB-free; the bindings hold pointers into the tree.
#pragma once

#include "ast.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// A variable as the query writing the filters registered it: its own (not an enclosing query's), a value
// variable (or not registered yet, which makes it one), bound to a value already, and (not registered) named
// as a value variable [0,x,Primitive] somewhere in the query.
struct PrimitiveState {
	bool own = false;
	bool enclosing = false;  // a variable of an enclosing query (the query is correlated with it)
	bool primitive = false;
	bool bound = false;
	bool named = false;
};
using PrimitiveStateOf = std::function<PrimitiveState(const std::string &alias)>;

enum class PrimitiveBindingKind {
	GRAPH_CALL,     // [14,algo,x,...]: x is the result column of its argument's position
	WEIGHTED_CALL,  // [27,member,s,[5,,t][0,w,Primitive][0,d,Primitive]...]: w is the bridge's value column,
	                // d the index column of its position
	INDEXED_MEMBER, // [2,=,,[1,member,s,[0,d,Primitive]...]<value>] (either way round): d is the index column of
	                // its position in the member's join, a value variable on the other side its value column
	EQUALITY        // [2,==,,[0,x,Primitive]<value>] (either way round): x is the value's
};

struct PrimitiveBinding {
	PrimitiveBindingKind kind = PrimitiveBindingKind::EQUALITY;
	const AstNode *conjunct = nullptr;
	const AstNode *variable = nullptr;  // the [0,x,Primitive] node bound (GRAPH_CALL: null, see `alias`)
	const AstNode *value = nullptr;     // EQUALITY: the other side
	std::string alias;                  // the variable bound
	size_t argument = 0;                // GRAPH_CALL: the argument's position, that of its result column
};

// What one value variable of a compile is bound to, decided before its sources are registered
// (QueryCompiler::DecideBoundValues) and printed wherever the variable is read: the other side of the
// equality binding it, or a column of the join a call or an indexed member is written as (the join's alias
// is known once it is written, and read then).
struct BoundValue {
	enum class Kind {
		VALUE,         // `at` is the equality's other side
		CALL_VALUE,    // the value column of the bridge of the weighted call `at`
		CALL_INDEX,    // its index column at `place`
		GRAPH_RESULT,  // the result column at `place` of the graph call `at`
		MEMBER_INDEX,  // the index column at `place` of the join of the indexed member `at`
		MEMBER_VALUE   // that join's value column
	};
	Kind kind = Kind::VALUE;
	const AstNode *at = nullptr;
	size_t place = 0;
};

// "<alias> bound to <what>" for golden tests.
std::string PrintBoundValue(const std::string &alias, const BoundValue &value);

// The bindings among the top-level filters `conjuncts` of one query, in the order they are written (a
// binding may read a variable an earlier one bound). `state_of` answers for the variables as registered
// before any of them (graph calls written).
std::vector<PrimitiveBinding> BindPrimitiveVariables(const std::vector<const AstNode *> &conjuncts,
                                                     const PrimitiveStateOf &state_of);

// One line per binding, in order, for golden tests.
std::string PrintPrimitiveBindings(const std::vector<PrimitiveBinding> &bindings);

// The top-level filters `conjuncts` that registering the value variables takes whole: the graph calls, and
// the conjuncts the bindings bind by (a weighted call binding several variables once). They are written
// there, as bindings and FROM items, and by none of the filters' other parts.
std::set<const AstNode *> FiltersTakenByBindings(const std::vector<const AstNode *> &conjuncts,
                                                 const std::vector<PrimitiveBinding> &bindings);

// The weighted calls among an aggregate's filters that bind their value variable (or an index variable) for
// the aggregate: the bridge's rows join the aggregate's own rows, and the variable is the bridge's value (or
// index) column there ("max(x).where(supplies(s, p, x)).per(s)": x <- the value column, in the rows of each
// s; "count(d).where(sells(s, p, d, x)).per(s)": d <- the index column). So do an indexed member's equality
// and a call of a relationship to values ("count(v).where(likes(s, v)).per(s)": v <- the value column of the
// call's own join). The aggregate
// reads the variable besides the call (its argument or another of its filters), and every mention of the
// variable in the tree `root` (`mentions` counts them) lies in aggregates that bind it so: one named
// anywhere else is bound there, or read as a value the call compares with. A variable two calls of one
// aggregate weigh is bound by the first. Keyed by the aggregate node ([6,<name>,...]); the calls in the
// order its filters are written.
using AggregateValueCalls = std::map<const AstNode *, std::vector<const AstNode *>>;
AggregateValueCalls BindAggregateValues(const AstNode &root, const std::map<std::string, int> &mentions,
                                        const std::function<bool(const AstNode &)> &is_aggregate);

// An aggregate with filters, and the top-level conjuncts of its filters in the order they are written.
struct FilteredAggregate {
	const AstNode *aggregate;
	std::vector<const AstNode *> conjuncts;
};
// The aggregates under `root` (`is_aggregate` tells them; one inside another's argument or filters too) that
// have filters, a node's last child walked first.
std::vector<FilteredAggregate> FilteredAggregates(const AstNode &root,
                                                  const std::function<bool(const AstNode &)> &is_aggregate);
// The value variables a conjunct of an aggregate's filters binds as it stands: a weighted call's value, then
// its index variables; else those of an indexed member's equality or the value of a call of a relationship
// to values (optional calls too).
std::vector<const AstNode *> AggregateFilterVariables(const AstNode &conjunct);

// One line per aggregate ("<aggregate tree>: <variable> ..."), each call's value and index variables, in
// tree order, for golden tests.
std::string PrintAggregateValues(const AggregateValueCalls &calls, const AstNode &root);

// Whether a relationship-call node is a graph algorithm call (it carries an options node).
bool IsGraphCall(const AstNode &node);

// The value variable a weighted call's value is, [27,member,s,[5,,t][0,w,Primitive]...]; null for any other
// node or value.
const AstNode *WeightedValue(const AstNode &node);

// The index values of a weighted call [27,member,s,[5,,t]<value>[0,d,Primitive]...] that are value
// variables, in order; empty for any other node.
std::vector<const AstNode *> WeightedIndexVariables(const AstNode &node);

// The value variable of a weighted call, then its index variables that are value variables, in order.
std::vector<const AstNode *> WeightedVariables(const AstNode &node);

// The indexed member [1,member,s,<index values>] an equality compares ([2,=,,[1,...]<value>], either way
// round), with the other side in `other`; null for any other node.
const AstNode *IndexedMemberOf(const AstNode &node, const AstNode **other = nullptr);
// The value variables an indexed member's equality may bind: its index values that are value variables, in
// order, then the other side when it is one; empty for any other node.
std::vector<const AstNode *> IndexedMemberVariables(const AstNode &node);

// The member a call of a relationship to values reads ([2,=,call,[1,member,s]<value>], the member without
// index values), with the value in `other`; null for any other node. The call's own join holds its value.
// With `optional_too`, a call marked optional ([2,=,optional call,...]) as well: among an aggregate's filters
// its own join is the aggregate's rows' LEFT JOIN (among a query's own conditions an equality binds its value).
const AstNode *ValueCallMemberOf(const AstNode &node, const AstNode **other = nullptr, bool optional_too = false);
// An equality whose member's own join binds its variables: an indexed member's (IndexedMemberOf) or a call's
// of a relationship to values (ValueCallMemberOf); null for any other node. And the variables it may bind:
// the index values that are value variables, in order, then the other side when it is one.
const AstNode *MemberEqualityOf(const AstNode &node, const AstNode **other = nullptr, bool optional_too = false);
std::vector<const AstNode *> MemberEqualityVariables(const AstNode &node, bool optional_too = false);

// The binding a graph call's argument `alias` at `argument` is compared with: that of a call or a column
// written before, which bound the value variable (graph calls bind first, in order); null where this
// argument binds it, or nothing bound it.
const PrimitiveBinding *GraphArgumentComparedWith(const std::vector<PrimitiveBinding> &bindings, const AstNode &call,
                                                  size_t argument, const std::string &alias);

// The arguments of a graph call [14,<algo>,<arg 0>,[5,,<arg 1>]…[16,…]], in order.
std::vector<std::string> GraphCallArguments(const AstNode &call);

// Whether the tree names `alias` as a value variable [0,<alias>,Primitive]. Without recursion.
bool NamesValueVariable(const AstNode &tree, const std::string &alias);

// The value variables the filters weigh or equate, each once, in the order they are met: they are
// registered before the bindings are decided.
std::vector<const AstNode *> PrimitiveVariablesOf(const std::vector<const AstNode *> &conjuncts);

} // namespace plan
} // namespace sovra
