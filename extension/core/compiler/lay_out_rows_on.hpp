// What the conditions the writers add to a join's ON read, beside its key condition, for the pass lay_out_rows:
// a weighted call's compared value and index values (CompileWeightedCall), an indexed member's index values
// (MemberValue), a condition narrowing an optional call's own join (AddCondition) and an indexed member's
// equality written into that join (CompileIndexedMemberEquality). Each is named as a layout names its items:
// a variable by its alias, a bridge's or a member's join by its item name (plan::RowsItemName).
// And the placing of the items beside the variables, as the FROM places them: a join whose ON reads items
// written after it waits for them.
#pragma once

#include "lay_out_rows.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// What the conditions of one join read, gathered over several expressions; `declined` names the first read
// the plan cannot name (empty: none).
struct OnReads {
	const RowsInputs &in;
	std::set<std::string> names;
	std::string declined;
	int depth = 0;  // values read through values equated with them

	// Adds what `expr`'s text reads, `self` (the join being written) left out. False once one read declines.
	bool Add(const AstNode &expr, const plan::MemberJoin *self = nullptr);
	// The key condition of a join with `alias`'s rows: the variable, or what stands for its removed join.
	bool AddKeyOf(const std::string &alias);
};

// The member item a read of a multi-valued member joins in the query's rows (none: it joins none there, or the
// plan does not record it).
std::optional<plan::RowsItem> RowMemberItemOf(const RowsInputs &in, const AstNode &column);

// The conditions the writers add to the ON of the optional member join `key` beyond its key condition: the
// top-level filters narrowing a call's own join and the equality of an indexed member written into it, and an
// indexed member's index values. `indexed` the column read with its index trees (null: none).
bool AddOwnJoinReads(OnReads &reads, const plan::MemberJoin &key, const AstNode *indexed);

// The joins of required calls' values a condition narrowing an optional call's own join reads, directly or
// through a value equated with another: the narrowed join is placed after those written after it
// (AddCondition), and OwnJoinWaits gathers them over the conditions narrowing the join `key`.
std::vector<plan::MemberJoin> RequiredCallJoinsRead(const SourcesDecision &decided, const AstNode &condition);
std::vector<plan::MemberJoin> OwnJoinWaits(const RowsInputs &in, const plan::MemberJoin &key);

// A bridge's item as a layout names it ("jt(p.knows->q)").
std::string BridgeItemName(const plan::Bridge &bridge);

// The items joined beside the variables, placed as the FROM places them (LayOutFrom): one whose ON reads items
// not yet placed (RowsItem::after) waits for them, and each item placed frees those waiting on it.
struct WaitingItems {
	std::set<std::string> pending;  // the items to be placed here, by name, not yet placed
	std::vector<plan::RowsItem> held;

	bool Ready(const plan::RowsItem &item) const;
	// Appends `item` to `out`, or holds it back, and then those it frees.
	void Place(const plan::RowsItem &item, std::vector<plan::RowsItem> &out);
};

} // namespace compile
} // namespace sovra
