// The rows of a query's FROM as a plan: each item (a variable's rows, a bridge's, the one row a first part
// left-joined on purpose is joined to, an enclosing query's row, a member's rows), how it is joined and, for a
// bridge or a member, what its join condition reads. The pass lay_out_rows (lay_out_rows.hpp) makes it before
// any source is registered; the writers take each bridge's and member's join from it, and the FROM the compile
// lays out is the same layout.
//
// DuckDB-free.
#pragma once

#include "bound_plan.hpp"
#include "plan_passes.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace plan {

struct RowsItem {
	enum class Kind {
		VARIABLE,       // a variable's rows, under its alias (`stem`)
		BRIDGE,         // the rows of `bridge`; `stem` is "jt" or "jv"
		MEMBER,         // the rows a read of a multi-valued member joins (`member`): its bridge's ("jt", "jv") or
		                // its target's ("fkt")
		GRAPH_CALL,     // the result rows of the graph algorithm call `call` (`algorithm`), its columns equal to
		                // the keys and values of the arguments it is called with
		ONE_ROW,        // what a first part left-joined on purpose is joined to
		ENCLOSING_ROW,  // the columns of an enclosing query's row its outer joins read
		OTHER           // any other item, under its alias (`stem`)
	};
	enum class Join {
		FIRST,    // nothing joins it: its conditions filter
		INNER,    // cross-joined, its conditions filter (WHERE)
		LEFT,     // LEFT JOIN ... ON its conditions
		LATERAL,  // a lateral join of the rows its conditions keep
		NESTED    // inside the join of the variable `nested_under`: "LEFT JOIN (<v> INNER JOIN <it> ON ...) ON ..."
	};
	Kind kind = Kind::VARIABLE;
	std::string stem;
	Bridge bridge;
	Join join = Join::INNER;
	// BRIDGE or MEMBER joined LEFT or NESTED: the variables (and bridges, by their name) its own join condition
	// reads, in name order.
	std::vector<std::string> on;
	std::string nested_under;
	MemberJoin member;
	// MEMBER: joined just before this variable's join, whose ON reads it (its own conditions filter).
	std::string before;
	// MEMBER: the items written after it that its ON reads, by name, in name order: it is joined once they are.
	std::vector<std::string> after;
	// GRAPH_CALL: the call among the query's filters, and its algorithm.
	const AstNode *call = nullptr;
	std::string algorithm;
	// >= 0: joined only in the rows of that scalar total's sub-query.
	int scalar_only = -1;
	// VARIABLE, a walk's: the variables its conditions (WHERE) compare its ends' or its nodes' columns to, in
	// name order, and the step its nodes are read at, which its rows are fixed to (-1: none).
	std::vector<std::string> reads;
	int64_t step = -1;
	// VARIABLE: its rows are the groups an eager aggregation writes over them.
	bool grouped = false;
};

// The items in the order the FROM joins them; an item NESTED in a variable's join comes right after it.
struct RowsLayout {
	std::vector<RowsItem> items;
	// The bridge item of `bridge` (null for none).
	const RowsItem *BridgeItem(const Bridge &bridge) const;
	// The member item of `join` (null for none).
	const RowsItem *MemberItem(const MemberJoin &join) const;
	// The item of the graph call `call` (null for none).
	const RowsItem *GraphCallItem(const AstNode &call) const;
};

// How an item is named in a printed layout: a variable by its alias, a bridge as "jt(source.member->target)"
// (a bridge of no target "jt(source.member)"), a member join as "jt(alias.member)", its index trees and a call's
// own join after the member ("jv(s.price [5,,1])", "jt(p.knows own 2)"), a graph call by its algorithm
// ("g(pagerank)").
std::string RowsItemName(const RowsItem &item);

// One line per item: "<name> <join>", then " under <variable>" (NESTED), " before <variable>", " on <read>, ...",
// " after <item>, ...", " scalar <i>", " reads <variable>, ...", " step <i>" and
// " grouped".
std::string PrintRowsLayout(const RowsLayout &layout);

} // namespace plan
} // namespace sovra
