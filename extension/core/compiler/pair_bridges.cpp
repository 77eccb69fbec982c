// The bridges of the calls whose stored pair is required between two variables of one compile, one of them or
// both optional: decided once the compile's registration order is planned, before any of its sources is
// registered (DecidePairBridges), and written as decided (AddBridgeToOptionalEnds). The pairs are the rows; an
// optional end is LEFT JOINed to the first pairs naming it, and every later pair naming it names the same
// entity, whether or not that entity has a row of its own.
#include "compile_context.hpp"
#include "lay_out_rows.hpp"
#include "scope_registration.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

// Writes the stored pairs of a call as a FROM item of their own, tied to the call's two ends by
// conditions in ON or WHERE, and prints the same decision as text. DecidePairBridges fills
// decided_, which the other methods read. AddBridgeToOptionalEnds looks its call up there, takes
// the item's place from PairsPlacedAsPlanned and records the joined columns in pair_columns_.
// Later calls may compare against those columns, so calls must be written in an order that puts
// the pairs an end is joined to first ahead of the others naming it.
std::vector<const AstNode *> QueryCompiler::BindingCalls() const {
	return BindingCallsOf(decided_);
}

// Without `filters` the list holds at most the own-value joins' calls; with it, the binding calls
// come first, then the written filters.
std::vector<const AstNode *> QueryCompiler::OwnRowsCalls(bool filters) const {
	std::vector<const AstNode *> out;
	if (filters) {
		out = BindingCalls();
		std::vector<const AstNode *> written = OwnRowsFilters();
		out.insert(out.end(), written.begin(), written.end());
	}
	if (!decided_.own_value_joins) {
		return out;
	}
	const OwnValueJoins &joins = *decided_.own_value_joins;
	auto holder = std::find(out.begin(), out.end(), joins.filter);
	// The joined calls go directly after the filter that holds them: [a, f, b] with filter f and
	// calls x, y gives [a, f, x, y, b]. A null or unlisted filter sends them to the end, which
	// also keeps std::next off the end iterator.
	out.insert(joins.filter && holder != out.end() ? std::next(holder) : out.end(), joins.calls.begin(),
	           joins.calls.end());
	return out;
}

void QueryCompiler::DecidePairBridges(const std::vector<const AstNode *> &written, const CallEndOf &ends) {
	compile::DecidePairBridges(shared_.catalog, written, ends, decided_);
}

// Gives an empty string for a call that has no decided bridge or no target, so callers can append
// the result unconditionally.
std::string QueryCompiler::PrintPairBridge(const AstNode &call) const {
	auto found = decided_.pair_bridges.find(&call);
	const std::string *target = CallTargetOf(call);
	if (found == decided_.pair_bridges.end() || !target) {
		return std::string();
	}
	auto end = [](const std::string &alias, const PairBridge::End &how) {
		switch (how.key) {
		case PairBridge::Key::JOINS:
			return alias + " joins it";
		case PairBridge::Key::PAIRS:
			return alias + " is the " + (how.pairs_source ? "source" : "target") + " of " + DumpTree(*how.pairs);
		case PairBridge::Key::FILTERS:
			break;
		}
		return alias + " filters";
	};
	const PairBridge &bridge = found->second;
	return "bridge " + DumpTree(call) + " before " + bridge.before + ": " + end(call.value, bridge.source) + ", " +
	       end(*target, bridge.target) + "\n";
}

// Returns the new item's index in items_. A call must have a decided bridge and may be written
// once only; otherwise this fails with an internal error.
size_t QueryCompiler::AddBridgeToOptionalEnds(const AstNode &call, Var &source, const RelationshipInfo &rel,
                                              Var &target, const std::string *unqualified) {
	auto decided = decided_.pair_bridges.find(&call);
	if (decided == decided_.pair_bridges.end() || pair_columns_.count(&call)) {
		FailText("internal error: the pairs of the call \"" + call.name + "\" are joined " +
		         (pair_columns_.count(&call) ? "twice" : "where no plan placed them"));
	}
	const PairBridge &bridge = decided->second;
	const MappingText &m = ReadMapping(source, rel);
	FromItem item;
	item.kind = FromItem::Kind::EXTRA;
	item.alias = ExtraAlias("jt");
	item.sql = BridgeFrom(source, rel, item.alias);
	item.before_var = PairsPlacedAsPlanned(call, plan::Bridge {source.alias, rel.member, target.alias}, bridge.before);
	auto join_end = [&](Var &end, const PairBridge::End &how, const std::string &column, bool qualified) {
		std::string own = sql::Qualified(item.alias, column);
		if (how.key != PairBridge::Key::FILTERS && !end.optional) {
			FailText("internal error: the pairs of the call \"" + call.name + "\" are joined to \"" + end.alias +
			         "\" as to an optional variable");
		}
		// The equality belongs in the end's ON condition because a pair whose entity has no row
		// must survive, with that end's columns NULL. In WHERE it would compare with NULL and drop
		// the pair.
		if (how.key == PairBridge::Key::JOINS) {
			end.on_conditions.push_back(JoinCondition::Read(item.alias, column) + " = " +
			                            NotedEndKey(end, qualified, unqualified));
		} else if (how.key == PairBridge::Key::PAIRS) {
			// Compares pair column with pair column, not with the end's own key: that key is NULL
			// when the entity has no row, though both pairs may name the same entity.
			auto pairs = pair_columns_.find(how.pairs);
			if (pairs == pair_columns_.end()) {
				FailText("internal error: the pairs of the call \"" + call.name + "\" are joined to \"" + end.alias +
				         "\" before the pairs it is joined to first");
			}
			where_.emplace_back(own + " = " + (how.pairs_source ? pairs->second.first : pairs->second.second));
		} else {
			where_.emplace_back(own + " = " + EndKey(end, qualified, unqualified));
		}
		return own;
	};
	std::string source_column = join_end(source, bridge.source, m.source_column, m.source_qualified);
	std::string target_column = join_end(target, bridge.target, m.target_column, m.target_qualified);
	// Stored as (source, target), the order `pairs_source` picks from, and only after both ends
	// are joined, so a call cannot find its own pairs in the lookup above.
	pair_columns_[&call] = {source_column, target_column};
	// The key is the index the item is about to receive, so this must run before the push_back.
	pair_items_[items_.size()] = plan::Bridge {source.alias, rel.member, target.alias};
	items_.push_back(item);
	return items_.size() - 1;
}

// Falls back to the `decided` place when there is no layout, no planned item for the bridge, or
// writer_joined_scalar_rows_ is set. Otherwise the layout's place is used, and it is checked
// against the decision only when the options shadow the layout: the join must then be INNER or
// FIRST and both places must agree.
std::string QueryCompiler::PairsPlacedAsPlanned(const AstNode &call, const plan::Bridge &bridge,
                                                const std::string &decided) const {
	const plan::RowsItem *planned = writer_joined_scalar_rows_ || !rows_layout_ ? nullptr : rows_layout_->BridgeItem(bridge);
	if (!planned) {
		return decided;
	}
	if (ShadowsRowsLayout(shared_.options) && ((planned->join != plan::RowsItem::Join::INNER &&
	                                            planned->join != plan::RowsItem::Join::FIRST) ||
	                                           planned->before != decided)) {
		FailText("internal error: the pass lay_out_rows placed the pairs of the call \"" + call.name +
		         "\" otherwise than its writer joins them");
	}
	return planned->before;
}

} // namespace compile
} // namespace sovra
