// The bridges of the calls whose stored pair is required between two variables of one compile, one of them or
// both optional: decided once the compile's registration order is planned, before any of its sources is
// registered (DecidePairBridges), and written as decided (AddBridgeToOptionalEnds). The pairs are the rows; an
// optional end is LEFT JOINed to the first pairs naming it, and every later pair naming it names the same
// entity, whether or not that entity has a row of its own.
#include "compile_context.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

std::vector<const AstNode *> QueryCompiler::BindingCalls() const {
	std::vector<const AstNode *> out;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL && binding.conjunct &&
		    std::find(out.begin(), out.end(), binding.conjunct) == out.end()) {
			out.push_back(binding.conjunct);
		}
	}
	return out;
}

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
	out.insert(joins.filter && holder != out.end() ? std::next(holder) : out.end(), joins.calls.begin(),
	           joins.calls.end());
	return out;
}

namespace {

// The alias a relationship call ([14,<name>,<source>,[5,,<target>]]) or a weighted call names as its target.
const std::string *TargetOf(const AstNode &call) {
	if (call.Is(NodeCode::WEIGHTED_CALL)) {
		return call.ChildCount() >= 2 && call.Child(0).Is(NodeCode::CONSTANT) ? &call.Child(0).value : nullptr;
	}
	for (auto &child : call.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name.empty()) {
			return &child->value;
		}
	}
	return nullptr;
}

} // namespace

void QueryCompiler::DecidePairBridges(const std::vector<const AstNode *> &written, const CallEndOf &ends) {
	decided_.pair_bridges.clear();
	// Per optional end, the first pairs joined to it: the call, its end there and whether that column holds the
	// concept-qualified key.
	struct First {
		const AstNode *call;
		bool source;
		bool qualified;
	};
	std::map<std::string, First> first;
	for (auto *call : written) {
		auto decided = decided_.calls.find(call);
		const std::string *target_alias = TargetOf(*call);
		if (decided == decided_.calls.end() || !target_alias) {
			continue;
		}
		const std::string &source_alias = call->value;
		std::optional<CallEnd> source = ends(source_alias);
		std::optional<CallEnd> target = ends(*target_alias);
		CallRoad road = decided->second.road;
		bool required_pairs = road == CallRoad::OPTIONAL_TARGET || road == CallRoad::OPTIONAL_SOURCE ||
		                      road == CallRoad::OPTIONAL_ENDS;
		if (road == CallRoad::BRIDGE) {
			// A weighted call joining its bridge between two own variables, one of them optional: the pair is
			// still required, only the hop to the optional end's own table is optional.
			// Unless the call is marked optional: then its pairs are not required either.
			required_pairs = !decided->second.optional && source && target && source->own && target->own &&
			                 source_alias != *target_alias && (source->optional || target->optional);
		}
		const RelationshipInfo *rel = required_pairs && source && target && !source->concept_name.empty()
		                                  ? shared_.catalog.FindRelationship(source->concept_name, call->name)
		                                  : nullptr;
		if (!rel) {
			continue;  // no such bridge, or one the writer refuses
		}
		PairBridge bridge;
		bool source_first = source->optional && (!target->optional || RankOf(source_alias) < RankOf(*target_alias));
		bridge.before = source_first ? source_alias : *target_alias;
		auto end = [&](const std::string &alias, bool optional, bool at_source, bool qualified) {
			PairBridge::End out;
			auto found = optional ? first.find(alias) : first.end();
			if (optional && found == first.end()) {
				out.key = PairBridge::Key::JOINS;
				first[alias] = First {call, at_source, qualified};
			} else if (optional && found->second.qualified == qualified) {
				out.key = PairBridge::Key::PAIRS;
				out.pairs = found->second.call;
				out.pairs_source = found->second.source;
			}
			return out;
		};
		bridge.source = end(source_alias, source->optional, true, rel->mapping.source_qualified);
		bridge.target = end(*target_alias, target->optional, false, rel->mapping.target_qualified);
		decided_.pair_bridges[call] = bridge;
	}
}

std::string QueryCompiler::PrintPairBridge(const AstNode &call) const {
	auto found = decided_.pair_bridges.find(&call);
	const std::string *target = TargetOf(call);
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
	item.before_var = bridge.before;
	auto join_end = [&](Var &end, const PairBridge::End &how, const std::string &column, bool qualified) {
		std::string own = sql::Qualified(item.alias, column);
		if (how.key != PairBridge::Key::FILTERS && !end.optional) {
			FailText("internal error: the pairs of the call \"" + call.name + "\" are joined to \"" + end.alias +
			         "\" as to an optional variable");
		}
		if (how.key == PairBridge::Key::JOINS) {
			end.on_conditions.push_back(JoinCondition::Read(item.alias, column) + " = " +
			                            NotedEndKey(end, qualified, unqualified));
		} else if (how.key == PairBridge::Key::PAIRS) {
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
	pair_columns_[&call] = {source_column, target_column};
	items_.push_back(item);
	return items_.size() - 1;
}

} // namespace compile
} // namespace sovra
