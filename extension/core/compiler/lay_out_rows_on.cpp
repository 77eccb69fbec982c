// What the conditions the writers add to a join's ON read (lay_out_rows_on.hpp).
#include "lay_out_rows_on.hpp"

#include "bound_primitives.hpp"
#include "bound_scopes.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

// Gathers the names of the items that a join's ON reads, and orders the joins so that each follows
// those it reads. Add walks a condition tree and puts names into OnReads, going through AddKeyOf
// for variables and RowMemberItemOf for members. AddOwnJoinReads feeds it the extra conditions of
// one member join, while OwnJoinWaits follows bound values to the joins of required calls.
// WaitingItems compares such names with the items still pending. This works only if both sides
// spell a name alike, hence the shared plan::RowsItemName.
std::optional<plan::RowsItem> RowMemberItemOf(const RowsInputs &in, const AstNode &column) {
	auto landing = in.decided.member_joins.find(MemberReadAt {&column, nullptr});
	if (landing == in.decided.member_joins.end() || landing->second.scope || landing->second.own_rows) {
		return std::nullopt;
	}
	// Records are matched by node address, so a copy of the column finds none.
	for (auto &record : in.plan.member_reads) {
		if (record.column != &column) {
			continue;
		}
		plan::RowsItem item;
		item.kind = plan::RowsItem::Kind::MEMBER;
		item.stem = record.kind == MappingKind::FKT ? "fkt" : record.kind == MappingKind::JV ? "jv" : "jt";
		// The third field is the index-bearing column: null when there are no index children, and
		// also for FKT even when there are some.
		item.member = plan::MemberJoin {column.value, column.name,
		                                column.children.empty() || record.kind == MappingKind::FKT ? nullptr : &column,
		                                column.own_join};
		return item;
	}
	return std::nullopt;
}

bool OnReads::AddKeyOf(const std::string &alias) {
	const std::vector<std::string> &registration = in.decided.registration;
	if (std::find(registration.begin(), registration.end(), alias) == registration.end()) {
		declined = "a join's condition reading a variable of no registered rows";
		return false;
	}
	// The removal is looked up only for registered aliases. A removed variable is named by its
	// child if that child was itself kept, or by its bridge item; a child that was removed too
	// falls through to the decline.
	const plan::KeyJoinRemoval *removal = in.key_joins.RemovalOf(alias);
	if (!removal) {
		names.insert(alias);
		return true;
	}
	if (removal->kind == plan::StandIn::CHILD_COLUMN && !in.key_joins.RemovalOf(removal->child)) {
		names.insert(removal->child);
		return true;
	}
	if (removal->kind == plan::StandIn::BRIDGE_COLUMN) {
		names.insert(BridgeItemName(removal->bridge));
		return true;
	}
	declined = "a join's condition reading a removed variable's stand-in";
	return false;
}

// Walks the tree depth first and stops at the first decline. Names gathered before it stay in the
// set, so after false the names are incomplete and only `declined` is meaningful.
bool OnReads::Add(const AstNode &expr, const plan::MemberJoin *self) {
	auto decline = [this](const char *why) {
		declined = why;
		return false;
	};
	// A read of a member's join: named, unless it is the join being written.
	auto member_read = [&](const AstNode &column) {
		std::optional<plan::RowsItem> member = RowMemberItemOf(in, column);
		if (!member) {
			return decline("a join's condition reading a member joined in no rows of the query's");
		}
		// MemberJoin is compared through its ordering: neither less than the other means the same
		// join. Naming that one would make the join wait for itself.
		if (!self || member->member < *self || *self < member->member) {
			names.insert(plan::RowsItemName(*member));
		}
		return true;
	};
	switch (expr.code) {
	case NodeCode::CONSTANT:
		return true;
	case NodeCode::VARIABLE: {
		if (expr.value != "Primitive") {
			return AddKeyOf(expr.name);
		}
		auto bound = in.decided.bound_values.find(expr.name);
		if (bound == in.decided.bound_values.end() || !bound->second.at) {
			return decline("a join's condition reading a value bound by no plan");
		}
		const AstNode &at = *bound->second.at;
		switch (bound->second.kind) {
		case plan::BoundValue::Kind::VALUE:
			// Ends the recursion when values are equated in a ring. The count is not lowered on
			// return, so it adds up over the Add calls made on one OnReads, and the 65th step
			// declines.
			if (++depth > 64) {
				return decline("a join's condition reading a value bound by no plan");
			}
			return Add(at, self);
		case plan::BoundValue::Kind::CALL_VALUE:
		case plan::BoundValue::Kind::CALL_INDEX: {
			// The bridge's name takes its third part from the first child, so a call without
			// children cannot be named.
			if (at.ChildCount() == 0) {
				return decline("a join's condition reading a value bound by no plan");
			}
			names.insert(BridgeItemName(plan::Bridge {at.value, at.name, at.Child(0).value}));
			return true;
		}
		case plan::BoundValue::Kind::MEMBER_INDEX:
		case plan::BoundValue::Kind::MEMBER_VALUE:
			return member_read(at);
		case plan::BoundValue::Kind::GRAPH_RESULT:
			break;
		}
		return decline("a join's condition reading a graph call's result");
	}
	case NodeCode::COLUMN: {
		if (expr.bridge) {
			return decline("a join's condition reading a bridge's own column");
		}
		// Must precede the test on children below: an indexed member has children too, and would
		// be declined there instead of being named by its join.
		if (in.decided.member_joins.count(MemberReadAt {&expr, nullptr})) {
			return member_read(expr);
		}
		if (!expr.children.empty() || in.key_joins.RemovalOf(expr.value)) {
			return decline("a join's condition reading a removed variable's column");
		}
		return AddKeyOf(expr.value);
	}
	case NodeCode::FUNCTION_CALL:
		if (plan::IsAggregateCall(expr)) {
			return decline("a join's condition reading an aggregate");
		}
		break;
	case NodeCode::BINARY:
	case NodeCode::CONJUNCTION:
	case NodeCode::DISJUNCTION:
	case NodeCode::LIST:
		break;
	default:
		return decline("a join's condition holding a query, a test or a call");
	}
	for (auto &child : expr.children) {
		if (!Add(*child, self)) {
			return false;
		}
	}
	return true;
}

bool AddOwnJoinReads(OnReads &reads, const plan::MemberJoin &key, const AstNode *indexed) {
	const SourcesDecision &decided = reads.in.decided;
	// Equivalence under MemberJoin's operator<, the same test Add uses to recognise the join being
	// written.
	auto same = [&key](const plan::MemberJoin &join) { return !(join < key) && !(key < join); };
	for (auto &narrowing : decided.own_join_conditions) {
		if (same(narrowing.second) && !reads.Add(*narrowing.first, &key)) {
			return false;
		}
	}
	// An indexed member's index values its join does not bind are compared in its ON.
	auto binds = indexed ? decided.index_binds.find(indexed) : decided.index_binds.end();
	// Runs zero times when `indexed` is null. With index values x and y, and a bound variable
	// named x, only y goes through Add.
	for (size_t i = 0; indexed && i < indexed->ChildCount(); i++) {
		const AstNode &child = indexed->Child(i);
		bool bound_here = false;
		for (auto *variable : binds == decided.index_binds.end() ? std::set<const AstNode *>() : binds->second) {
			bound_here = bound_here || (child.Is(NodeCode::VARIABLE) && variable->name == child.name);
		}
		if (!bound_here && !reads.Add(child, &key)) {
			return false;
		}
	}
	// The equality of an optional call's indexed member compares its other side there, unless it binds it.
	for (auto &binding : decided.bindings) {
		const AstNode *other = nullptr;
		const AstNode *member = binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER && binding.conjunct
		                            ? plan::MemberEqualityOf(*binding.conjunct, &other, true)
		                            : nullptr;
		// Skips equalities whose member is not of an optional call, or belongs to a join other
		// than `key`.
		if (!member || !member->own_optional || !other ||
		    !same(plan::MemberJoin {member->value, member->name, member, member->own_join})) {
			continue;
		}
		auto member_binds = decided.index_binds.find(member);
		// Here the bound side is looked up by node address, whereas the index values above are
		// matched by variable name.
		if ((member_binds == decided.index_binds.end() || !member_binds->second.count(other)) &&
		    !reads.Add(*other, &key)) {
			return false;
		}
	}
	return true;
}

// Uses a work list instead of recursion. `seen` lets each bound name be followed once, which ends
// rings of equated values; two names bound to the same join still give it twice.
std::vector<plan::MemberJoin> RequiredCallJoinsRead(const SourcesDecision &decided, const AstNode &condition) {
	std::vector<plan::MemberJoin> joins;
	std::set<std::string> seen;
	std::vector<const AstNode *> pending {&condition};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
		// The insert comes last in the chain, so only names of "Primitive" variables enter `seen`.
		auto bound = node->Is(NodeCode::VARIABLE) && node->value == "Primitive" && seen.insert(node->name).second
		                 ? decided.bound_values.find(node->name)
		                 : decided.bound_values.end();
		if (bound == decided.bound_values.end() || bound->second.kind != plan::BoundValue::Kind::VALUE ||
		    !bound->second.at) {
			continue;
		}
		const AstNode &at = *bound->second.at;
		// Only a required call's own join is reported; an optional one is passed over, though its
		// children are still walked.
		if (at.Is(NodeCode::COLUMN) && at.own_join && !at.own_optional) {
			joins.push_back(plan::MemberJoin {at.value, at.name, at.children.empty() ? nullptr : &at, at.own_join});
		}
		pending.push_back(&at);  // a value equated with another value reads that one's join
	}
	return joins;
}

std::vector<plan::MemberJoin> OwnJoinWaits(const RowsInputs &in, const plan::MemberJoin &key) {
	std::vector<plan::MemberJoin> waits;
	for (auto &narrowing : in.decided.own_join_conditions) {
		// Keeps the conditions narrowing exactly `key`. The result may hold duplicates and is
		// empty when nothing narrows the join.
		if (!(narrowing.second < key) && !(key < narrowing.second)) {
			std::vector<plan::MemberJoin> read = RequiredCallJoinsRead(in.decided, *narrowing.first);
			waits.insert(waits.end(), read.begin(), read.end());
		}
	}
	return waits;
}

std::string BridgeItemName(const plan::Bridge &bridge) {
	plan::RowsItem item;
	item.kind = plan::RowsItem::Kind::BRIDGE;
	item.stem = "jt";
	item.bridge = bridge;
	return plan::RowsItemName(item);
}

// A name absent from `pending` counts as placed, so `pending` must be filled before the first
// Place; otherwise an item could go ahead of one it reads.
bool WaitingItems::Ready(const plan::RowsItem &item) const {
	return std::none_of(item.after.begin(), item.after.end(),
	                    [this](const std::string &name) { return pending.count(name) > 0; });
}

// Suppose C waits for B and B for A, and they arrive as C, B, A. C and B are held; placing A frees
// B, the scan restarts, and B frees C, giving A, B, C. Items waiting on each other in a ring
// remain in `held`.
void WaitingItems::Place(const plan::RowsItem &item, std::vector<plan::RowsItem> &out) {
	if (!Ready(item)) {
		held.push_back(item);
		return;
	}
	out.push_back(item);
	pending.erase(plan::RowsItemName(item));
	for (size_t i = 0; i < held.size(); i++) {
		if (Ready(held[i])) {
			// Copied before the erase, which would invalidate a reference into `held`.
			plan::RowsItem next = held[i];
			held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
			out.push_back(next);
			pending.erase(plan::RowsItemName(next));
			// The loop's increment wraps this to 0, so the scan starts again from the first held
			// item.
			i = static_cast<size_t>(-1);  // what it frees may free another
		}
	}
}

} // namespace compile
} // namespace sovra
