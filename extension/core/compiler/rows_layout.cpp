/*
 * Finds items of a planned FROM and prints a layout as text, one line per item. The lookups scan
 * the items in order and return a pointer into the layout's own vector, so it is valid only while
 * the layout lives and its items are not changed. The printer names each item through
 * `RowsItemName`, and `CheckRowsLayout` compares two printed texts, so a field left out of the
 * print goes unnoticed by that check.
 */
#include "rows_layout.hpp"

#include "ast.hpp"

namespace sovra {
namespace plan {

const RowsItem *RowsLayout::BridgeItem(const Bridge &bridge) const {
	for (auto &item : items) {
		if (item.kind == RowsItem::Kind::BRIDGE && item.bridge == bridge) {
			return &item;
		}
	}
	return nullptr;
}

const RowsItem *RowsLayout::MemberItem(const MemberJoin &join) const {
	for (auto &item : items) {
		// Two joins match when neither orders before the other, so a field that `operator<`
		// ignores cannot tell them apart here.
		if (item.kind == RowsItem::Kind::MEMBER && !(item.member < join) && !(join < item.member)) {
			return &item;
		}
	}
	return nullptr;
}

const RowsItem *RowsLayout::GraphCallItem(const AstNode &call) const {
	for (auto &item : items) {
		if (item.kind == RowsItem::Kind::GRAPH_CALL && item.call == &call) {
			return &item;
		}
	}
	return nullptr;
}

// The name also serves as a key: `AfterItemsAsPlanned` matches it against a planned item's `after`
// list, so both sides must be built here.
std::string RowsItemName(const RowsItem &item) {
	std::string index;
	switch (item.kind) {
	case RowsItem::Kind::BRIDGE:
		return item.stem + "(" + item.bridge.source + "." + item.bridge.member +
		       (item.bridge.target.empty() ? std::string() : "->" + item.bridge.target) + ")";
	case RowsItem::Kind::MEMBER:
		for (size_t i = 0; item.member.indexed && i < item.member.indexed->ChildCount(); i++) {
			index += " " + DumpTree(item.member.indexed->Child(i));
		}
		return item.stem + "(" + item.member.alias + "." + item.member.member + index +
		       (item.member.own ? " own " + std::to_string(item.member.own) : std::string()) + ")";
	case RowsItem::Kind::GRAPH_CALL:
		return "g(" + item.algorithm + ")";
	case RowsItem::Kind::ONE_ROW:
		return "one row";
	case RowsItem::Kind::ENCLOSING_ROW:
		return "enclosing row";
	case RowsItem::Kind::VARIABLE:
	case RowsItem::Kind::OTHER:
		break;
	}
	return item.stem;
}

std::string PrintRowsLayout(const RowsLayout &layout) {
	// Indexed by the value of `RowsItem::Join`, so the order must follow that enum: LEFT is 2 and
	// prints "left".
	static const char *const JOINS[] = {"first", "inner", "left", "lateral", "nested"};
	std::string out;
	for (auto &item : layout.items) {
		out += RowsItemName(item) + " " + JOINS[static_cast<int>(item.join)];
		if (item.join == RowsItem::Join::NESTED) {
			out += " under " + item.nested_under;
		}
		if (!item.before.empty()) {
			out += " before " + item.before;
		}
		for (size_t i = 0; i < item.on.size(); i++) {
			out += (i ? ", " : " on ") + item.on[i];
		}
		for (size_t i = 0; i < item.after.size(); i++) {
			out += (i ? ", " : " after ") + item.after[i];
		}
		// Zero is a real total's number, so the test is for -1, not for zero.
		if (item.scalar_only >= 0) {
			out += " scalar " + std::to_string(item.scalar_only);
		}
		for (size_t i = 0; i < item.reads.size(); i++) {
			out += (i ? ", " : " reads ") + item.reads[i];
		}
		if (item.step >= 0) {
			out += " step " + std::to_string(item.step);
		}
		if (item.grouped) {
			out += " grouped";
		}
		out += "\n";
	}
	return out;
}

} // namespace plan
} // namespace sovra
