// The pass lay_out_rows (lay_out_rows.hpp). Its order follows the writing of the outermost query: the sources
// are registered first and their paths joined after them; every other variable is registered with what the
// part first mentioning it reads, its path joined as it is; a relationship call among the query's own
// conditions joins its bridge once what that condition mentions is registered (SourcesDecision::
// registered_before). A bridge joined twice is one item, placed by the first writing.
#include "lay_out_rows.hpp"
#include "lay_out_rows_on.hpp"

#include "ast.hpp"
#include "plan_passes.hpp"
#include "scope_decision.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace sovra {
namespace compile {
namespace {

// A bridge or a member join as the writing adds it: after `after` registrations, paths before the parts
// written there, those in the order they are written (`part`), each part's in the order of its reads (`read`).
struct PlannedBridge {
	size_t after = 0;
	int phase = 0;  // 0: a path's, 1: a part's (a call's, a member read's)
	size_t sequence = 0;
	plan::RowsItem item;
	size_t part = 0;
	size_t read = 0;
	// A member join whose ON reads the joins of these: placed after those written after it.
	std::vector<plan::MemberJoin> waits;
};

struct Layer {
	const RowsInputs &in;
	std::string *declined;
	std::map<std::string, size_t> rank;     // the registration order
	std::set<std::string> optional;          // the variables registered optional
	std::set<std::string> joined_to_owner;   // paths of optional owners: left-joined to their owner
	std::vector<PlannedBridge> bridges;
	std::vector<const AstNode *> parts;  // the query's parts in the order the compile writes them
	std::map<const AstNode *, size_t> order;  // TreeOrder
	// The registrations made once the bindings are written (BindPrimitives: the sources, the variables the
	// filters name and what the bindings mention): where what they write is joined.
	size_t bindings_at = 0;
	size_t part_at = 0;  // the place in the writing of the part a call's bridge is written by
	// The bridges one writer alone may join, each with what is declined where another joins it too: one whose
	// ON holds conditions beyond its ends' (an optional weighted call's), a call's pairs between optional ends
	// (their own rows), a bridge an aggregate's filter nests in an optional end's join.
	std::map<plan::Bridge, const char *> alone;

	bool Decline(const std::string &why) {
		if (declined && declined->empty()) {
			*declined = why;
		}
		return false;
	}
	bool Own(const std::string &alias) const {
		return rank.count(alias) > 0;
	}
	// What a bridge end's key condition reads: the variable, or what stands for its removed join.
	bool EndRead(const std::string &alias, const plan::Bridge &bridge, std::set<std::string> &out) {
		const plan::KeyJoinRemoval *removal = in.key_joins.RemovalOf(alias);
		if (!removal) {
			out.insert(alias);
			return true;
		}
		switch (removal->kind) {
		case plan::StandIn::CHILD_COLUMN:
			out.insert(removal->child);
			return true;
		case plan::StandIn::BRIDGE_COLUMN:
			if (!(removal->bridge == bridge)) {
				out.insert(BridgeItemName(removal->bridge));
			}
			return true;
		case plan::StandIn::GRAPH_COLUMN:
			break;
		}
		return Decline("a bridge end read from a graph call's column");
	}
	// AddBridge's join of `bridge` between its own variables, its pairs optional or not.
	bool Bridge(const plan::Bridge &bridge, bool pairs_optional, size_t after, int phase) {
		if (!Own(bridge.source) || !Own(bridge.target)) {
			return Decline("a bridge with an end of no registered variable");
		}
		PlannedBridge planned {after, phase, bridges.size(), plan::RowsItem {}, part_at, SIZE_MAX};
		plan::RowsItem &item = planned.item;
		item.kind = plan::RowsItem::Kind::BRIDGE;
		item.stem = "jt";
		item.bridge = bridge;
		std::set<std::string> on;
		bool target_optional = optional.count(bridge.target) > 0, source_optional = optional.count(bridge.source) > 0;
		if (!pairs_optional) {
			item.join = plan::RowsItem::Join::INNER;
		} else if (target_optional && rank.at(bridge.target) > rank.at(bridge.source)) {
			item.join = plan::RowsItem::Join::NESTED;
			item.nested_under = bridge.target;
			if (!EndRead(bridge.target, bridge, on)) {
				return false;
			}
		} else if (source_optional && rank.at(bridge.source) > rank.at(bridge.target)) {
			item.join = plan::RowsItem::Join::NESTED;
			item.nested_under = bridge.source;
			if (!EndRead(bridge.source, bridge, on)) {
				return false;
			}
		} else {
			item.join = plan::RowsItem::Join::LEFT;
			if (!EndRead(bridge.source, bridge, on) || !EndRead(bridge.target, bridge, on)) {
				return false;
			}
		}
		item.on.assign(on.begin(), on.end());
		bridges.push_back(std::move(planned));
		return true;
	}
	// AddRelationshipJoin between `source` and `target`, its hop optional or not: whether a bridge joins.
	bool RelationshipJoin(const plan::Join &join, bool hop_optional, size_t after, int phase) {
		bool optional_side = hop_optional || optional.count(join.parent) || optional.count(join.child);
		bool any_optional = optional.count(join.parent) || optional.count(join.child);
		return join.keys != plan::JoinKeys::BRIDGE ||
		       Bridge(join.Bridged(), optional_side && any_optional, after, phase);
	}
};

// The registrations made before `part` is written: as planned for it, or, for what the bindings write whole,
// those made once they are written (null: none planned).
const size_t *RegisteredBefore(const Layer &layer, const AstNode *part) {
	auto registered = layer.in.decided.registered_before.find(part);
	if (registered != layer.in.decided.registered_before.end()) {
		return &registered->second;
	}
	for (auto &binding : layer.in.decided.bindings) {
		if (binding.conjunct == part && (binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER ||
		                                 binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL)) {
			return &layer.bindings_at;
		}
	}
	return nullptr;
}

// What the pass leaves to the writers, found before anything is planned (empty: nothing).
std::string LeftToTheWriters(const RowsInputs &in, int scope) {
	const SourcesDecision &decided = in.decided;
	if (!decided.registration_planned) {
		return "no registration order";
	}
	if (!decided.own_rows.empty()) {
		return "an enclosing variable read through rows of their own";
	}
	if (!decided.scalar_rows.empty() || !decided.scalar_row_bridges.empty()) {
		return "the rows of a scalar total";
	}
	if (scope < 0) {
		return "a query no plan binds";
	}
	return "";
}

// The paths' joins, in the order their variables register (CompilePathChild): a source's once every source is
// registered, any other's as its variable is. A path of a variable the query's rows do not register (an
// aggregate's own rows hold it) is joined by the rows that do, not here.
bool PlanPaths(Layer &layer, int scope, size_t sources_registered) {
	std::vector<const plan::Join *> paths;
	for (auto &join : layer.in.plan.joins) {
		if (join.scope == scope && join.origin == plan::JoinOrigin::PATH) {
			paths.push_back(&join);
		}
	}
	std::stable_sort(paths.begin(), paths.end(), [&](const plan::Join *a, const plan::Join *b) {
		auto ra = layer.rank.find(a->Reached()), rb = layer.rank.find(b->Reached());
		return (ra == layer.rank.end() ? SIZE_MAX : ra->second) < (rb == layer.rank.end() ? SIZE_MAX : rb->second);
	});
	std::map<std::string, const plan::Join *> pathed;
	for (auto *join : paths) {
		const std::string &var = join->Reached(), &owner = join->SteppedFrom();
		if (!layer.Own(var)) {
			continue;
		}
		if (!layer.Own(owner)) {
			return layer.Decline("a path from a variable the query's rows do not register");
		}
		auto first = pathed.emplace(var, join);
		if (!first.second && first.first->second->member == join->member &&
		    first.first->second->SteppedFrom() == owner) {
			continue;  // a source written again: its variable is registered, and its path joined, once
		}
		if (!first.second) {
			return layer.Decline("a variable reached by several paths");
		}
		size_t after = layer.rank.at(var) < sources_registered ? sources_registered : layer.rank.at(var) + 1;
		bool var_optional = layer.optional.count(var) > 0;
		bool owner_optional = layer.optional.count(owner) > 0;
		if ((owner_optional || layer.in.decided.kept_paths.count(var)) && !var_optional &&
		    layer.rank.at(var) > layer.rank.at(owner)) {
			// Joined as the owner's member values are: left-joined to the owner, the bridge inside that join.
			layer.joined_to_owner.insert(var);
			if (join->keys == plan::JoinKeys::BRIDGE) {
				layer.optional.insert(var);
				layer.optional.erase(owner);
				bool planned = layer.Bridge(join->Bridged(), true, after, 0);
				layer.optional.erase(var);
				if (owner_optional) {
					layer.optional.insert(owner);
				}
				if (!planned) {
					return false;
				}
			}
			continue;
		}
		if (!layer.RelationshipJoin(*join, var_optional, after, 0)) {
			return false;
		}
	}
	return true;
}

// A weighted call marked optional: its bridge joined as an optional end's (AddBridge), and where that join is
// a left join beside its ends, its compared value and the index values it does not bind read in its ON
// (CompileWeightedCall; inside an optional end's join they are written into that end's ON).
bool PlanOptionalWeightedCall(Layer &layer, const AstNode &call, const CallDecision &decision,
                              const plan::Bridge &bridge, size_t before) {
	if (!layer.Bridge(bridge, true, before, 1)) {
		return false;
	}
	layer.alone.emplace(bridge, "a weighted call marked optional on a bridge another part joins");
	plan::RowsItem &item = layer.bridges.back().item;
	if (item.join != plan::RowsItem::Join::LEFT) {
		return true;
	}
	OnReads reads {layer.in, {item.on.begin(), item.on.end()}, {}};
	if (decision.value == CallDecision::Value::COMPARED && call.ChildCount() > 1 && !reads.Add(call.Child(1))) {
		return layer.Decline(reads.declined);
	}
	for (size_t i = 2; i < call.ChildCount(); i++) {
		if (!decision.binds.count(&call.Child(i)) && !reads.Add(call.Child(i))) {
			return layer.Decline(reads.declined);
		}
	}
	item.on.assign(reads.names.begin(), reads.names.end());
	return true;
}

// Whether each bridge one writer alone may join (Layer::alone) is joined once: another writer's join of an
// optional weighted call's bridge would hold the call's conditions, a call's pairs are rows of its own.
bool JoinedOnce(Layer &layer) {
	for (auto &bridge : layer.alone) {
		size_t writers = 0;
		for (auto &planned : layer.bridges) {
			writers += planned.item.kind == plan::RowsItem::Kind::BRIDGE && planned.item.bridge == bridge.first;
		}
		if (writers != 1) {
			return layer.Decline(bridge.second);
		}
	}
	return true;
}

// The bridge of a call whose pairs are required between two variables, one of them or both optional
// (AddBridgeToOptionalEnds): its own item, its conditions filtering, joined just before the optional end
// `pairs.before`, whose join condition reads it.
bool PlanPairBridge(Layer &layer, const plan::Bridge &bridge, const PairBridge &pairs) {
	if (!layer.Own(bridge.source) || !layer.Own(bridge.target) || !layer.Own(pairs.before)) {
		return layer.Decline("the pairs of a call with an end of no registered variable");
	}
	if (layer.in.key_joins.RemovalOf(pairs.before)) {
		return layer.Decline("the pairs of a call joined before a removed variable");
	}
	PlannedBridge planned {layer.rank.at(pairs.before), 1, layer.bridges.size(), plan::RowsItem {}, layer.part_at, 0};
	planned.item.kind = plan::RowsItem::Kind::BRIDGE;
	planned.item.stem = "jt";
	planned.item.bridge = bridge;
	planned.item.join = plan::RowsItem::Join::INNER;
	planned.item.before = pairs.before;
	layer.bridges.push_back(std::move(planned));
	layer.alone.emplace(bridge, "the pairs of a call on a bridge another part joins");
	return true;
}

// A relationship call of an aggregate's filters whose bridge joins inside the join of the optional end only the
// aggregates name (CallRoad::OPTIONAL_JOIN, AddBridge): nested under that end, which the filters' other
// conditions join too. Where it lies among the end's joins is the writing's, so it is the only writer of its
// bridge.
bool PlanJoinedCall(Layer &layer, const std::map<const AstNode *, const plan::Join *> &calls, const AstNode &call) {
	auto join = calls.find(&call);
	if (join == calls.end() || join->second->keys != plan::JoinKeys::BRIDGE) {
		return layer.Decline("a call an aggregate's filter nests in a join the plan joins nothing for");
	}
	plan::Bridge bridge = join->second->Bridged();
	if (!layer.Own(bridge.source) || !layer.Own(bridge.target)) {
		return layer.Decline("a call an aggregate's filter nests, of an end no variable the query's rows hold");
	}
	static const char *const SHARED = "a call an aggregate's filter nests, on a bridge another part joins";
	auto nested = layer.alone.find(bridge);
	if (nested != layer.alone.end() && nested->second == SHARED) {
		return true;  // another aggregate's filter nests it too: its writer finds the join there
	}
	size_t after = std::max(layer.rank.at(bridge.source), layer.rank.at(bridge.target)) + 1;
	if (!layer.Bridge(bridge, true, after, 1)) {
		return false;
	}
	if (layer.bridges.back().item.join != plan::RowsItem::Join::NESTED) {
		return layer.Decline("a call an aggregate's filter nests, joined beside its ends");
	}
	layer.alone.emplace(bridge, SHARED);
	return true;
}

// The bridges of the relationship calls among the query's own conditions, in their order, each once what its
// condition mentions is registered.
bool PlanCalls(Layer &layer, int scope) {
	const SourcesDecision &decided = layer.in.decided;
	std::map<const AstNode *, const plan::Join *> calls;
	for (auto &join : layer.in.plan.joins) {
		if (join.scope == scope && join.origin == plan::JoinOrigin::CALL) {
			calls.emplace(join.node, &join);
		}
	}
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(layer.in.root);
	for (auto &entry : decided.calls) {
		CallRoad road = entry.second.road;
		if (road == CallRoad::OPTIONAL_JOIN) {
			if (!PlanJoinedCall(layer, calls, *entry.first)) {
				return false;
			}
		} else if (road != CallRoad::TEST && road != CallRoad::OPTIONAL_END &&
		           (std::find(conjuncts.begin(), conjuncts.end(), entry.first) == conjuncts.end() ||
		            !RegisteredBefore(layer, entry.first))) {
			return layer.Decline("a call's bridge written beside another part");
		}
	}
	for (auto *conjunct : conjuncts) {
		auto decision = decided.calls.find(conjunct);
		CallRoad road = decision == decided.calls.end() ? CallRoad::TEST : decision->second.road;
		if (road == CallRoad::TEST || road == CallRoad::OPTIONAL_END) {
			continue;
		}
		auto join = calls.find(conjunct);
		if (join == calls.end()) {
			return layer.Decline("a call the plan joins nothing for");
		}
		if (join->second->keys != plan::JoinKeys::BRIDGE) {
			continue;
		}
		size_t before = *RegisteredBefore(layer, conjunct);
		auto written_at = std::find(layer.parts.begin(), layer.parts.end(), conjunct);
		layer.part_at = static_cast<size_t>(written_at - layer.parts.begin());
		bool planned = false;
		auto pairs = decided.pair_bridges.find(conjunct);
		if (pairs != decided.pair_bridges.end()) {
			planned = PlanPairBridge(layer, join->second->Bridged(), pairs->second);
		} else if (road == CallRoad::JOIN) {
			bool marked = false;
			for (auto &child : conjunct->children) {
				marked = marked || (child->Is(NodeCode::CONSTANT) && child->name == "optional" && IsOptionalMark(*child));
			}
			planned = layer.RelationshipJoin(*join->second, marked, before, 1);
		} else if (road == CallRoad::PAIR_BRIDGE) {
			planned = layer.Bridge(join->second->Bridged(), false, before, 1);
		} else if (road == CallRoad::BRIDGE && decision->second.optional) {
			planned = PlanOptionalWeightedCall(layer, *conjunct, decision->second, join->second->Bridged(), before);
		} else if (road == CallRoad::BRIDGE) {
			planned = layer.Bridge(join->second->Bridged(), false, before, 1);  // a weighted call's
		} else {
			return layer.Decline(std::string("a call on the road ") + CallRoadName(road));
		}
		if (!planned) {
			return false;
		}
	}
	return true;
}

// The result rows of the graph calls among the query's filters, in their order, each once the sources and the
// variables the filters name are registered (BindPrimitives writes them before any other binding).
bool PlanGraphCalls(Layer &layer, int scope, size_t after) {
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(layer.in.root);
	std::vector<std::pair<size_t, const plan::GraphCall *>> calls;
	for (auto &call : layer.in.plan.graph_calls) {
		if (call.scope != scope) {
			continue;
		}
		auto at = std::find(conjuncts.begin(), conjuncts.end(), call.node);
		if (!call.top_level || at == conjuncts.end()) {
			return layer.Decline("a graph call not among the query's filters");
		}
		calls.emplace_back(static_cast<size_t>(at - conjuncts.begin()), &call);
	}
	std::sort(calls.begin(), calls.end());
	for (auto &entry : calls) {
		PlannedBridge planned {after, 1, layer.bridges.size(), plan::RowsItem {}, 0, 0};
		planned.item.kind = plan::RowsItem::Kind::GRAPH_CALL;
		planned.item.stem = "g";
		planned.item.call = entry.second->node;
		planned.item.algorithm = entry.second->algorithm;
		layer.bridges.push_back(std::move(planned));
	}
	return true;
}

// The parts of the query in the order its compile writes them (CompileSelect): the bindings' values, the
// grouping keys, the filters, the projected items, the options, then the parts written once the rows are known.
std::vector<const AstNode *> PartsAsWritten(const RowsInputs &in) {
	std::vector<const AstNode *> parts;
	auto add = [&parts](const AstNode *part) {
		if (part && std::find(parts.begin(), parts.end(), part) == parts.end()) {
			parts.push_back(part);
		}
	};
	for (auto &binding : in.decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY) {
			add(binding.value);
		} else if (binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER ||
		           binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL) {
			add(binding.conjunct);  // written whole, by its first binding
		}
	}
	add(in.root.FindChild(NodeCode::GROUPING));
	for (auto *conjunct : plan::FilterConjuncts(in.root)) {
		add(conjunct);
	}
	for (auto *item : plan::ProjectedItems(in.root)) {
		add(item);
	}
	add(in.root.FindChild(NodeCode::OPTIONS));
	for (auto &late : in.decided.late_mentions) {
		add(late.first);
	}
	return parts;
}

// Each node of the query's own tree (no embedded query's) by its place in a walk from the root, parents first:
// the order the reads of one part are written in.
std::map<const AstNode *, size_t> TreeOrder(const AstNode &root) {
	std::map<const AstNode *, size_t> order;
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		order.emplace(&node, order.size());
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				walk(*child);
			}
		}
	};
	walk(root);
	return order;
}

// The bridges the columns of bridges join (BridgeColumn), each where its part is written once both ends are
// registered: its pairs required, or inside its optional target's join where that is registered later.
bool PlanBridgeColumns(Layer &layer) {
	std::vector<const AstNode *> columns;
	for (auto &entry : layer.order) {
		if (plan::OwnedByBridge(*entry.first)) {
			columns.push_back(entry.first);
		}
	}
	for (size_t at = 0; at < layer.parts.size() && !columns.empty(); at++) {
		const AstNode *part = layer.parts[at];
		std::vector<const AstNode *> inside;
		std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
			auto found = std::find(columns.begin(), columns.end(), &node);
			if (found != columns.end()) {
				inside.push_back(&node);
				columns.erase(found);
			}
			for (auto &child : node.children) {
				walk(*child);
			}
		};
		walk(*part);
		const size_t *registered = RegisteredBefore(layer, part);
		if (!inside.empty() && !registered) {
			return layer.Decline("a bridge column of a part of no planned place");
		}
		for (auto *column : inside) {
			plan::Bridge bridge = *plan::BridgeOfColumn(*column);
			if (!layer.Own(bridge.source) || !layer.Own(bridge.target)) {
				return layer.Decline("a bridge column with an end of no registered variable");
			}
			size_t after = std::max({*registered, layer.rank.at(bridge.source) + 1, layer.rank.at(bridge.target) + 1});
			bool optional = layer.optional.count(bridge.target) && layer.rank.at(bridge.target) > layer.rank.at(bridge.source);
			layer.part_at = at;
			if (!layer.Bridge(bridge, optional, after, 1)) {
				return false;
			}
			layer.bridges.back().read = layer.order.at(column);
		}
	}
	return columns.empty() || layer.Decline("a bridge column outside the parts written");
}

// The joins of members of the query's rows, each where its first read writes it (SourcesDecision::member_joins,
// row_member_parts): after what its part finds registered and its variable, in the order of the parts and of
// their reads; an optional variable's left-joined beside it, or inside its join where an ON reads it
// (nested_members); a required one's just before the variable whose ON reads it (member_places).
bool PlanMembers(Layer &layer) {
	const SourcesDecision &decided = layer.in.decided;
	std::map<const AstNode *, const plan::MemberReadRecord *> records;
	for (auto &record : layer.in.plan.member_reads) {
		records.emplace(record.column, &record);
	}
	std::set<plan::MemberJoin> planned;
	for (auto &entry : decided.member_joins) {
		const MemberLanding &landing = entry.second;
		if (landing.scope || !landing.writes) {
			continue;  // written in a local scope's own rows, or read from a join written before
		}
		if (landing.own_rows) {
			return layer.Decline("a member joined in a scalar total's own rows");
		}
		if (entry.first.rewrite) {
			return layer.Decline("a member join written by a part written again elsewhere");
		}
		const AstNode &column = *entry.first.column;
		auto record = records.find(&column);
		if (record == records.end()) {
			return layer.Decline("a member read the plan does not record");
		}
		MappingKind kind = record->second->kind;
		plan::MemberJoin key {column.value, column.name,
		                      column.children.empty() || kind == MappingKind::FKT ? nullptr : &column, column.own_join};
		if (!planned.insert(key).second) {
			continue;
		}
		auto part = decided.row_member_parts.find(key);
		const size_t *registered = part == decided.row_member_parts.end() ? nullptr : RegisteredBefore(layer, part->second);
		auto written_at = part == decided.row_member_parts.end()
		                      ? layer.parts.end()
		                      : std::find(layer.parts.begin(), layer.parts.end(), part->second);
		if (!registered || written_at == layer.parts.end()) {
			return layer.Decline("a member joined by a part of no planned place");
		}
		if (!layer.Own(key.alias)) {
			return layer.Decline("a member of no variable the query's rows hold");
		}
		if (!landing.optional) {
			for (auto &narrowing : decided.own_join_conditions) {
				if (!(narrowing.second < key) && !(key < narrowing.second)) {
					return layer.Decline("a condition narrowing a required member's join");
				}
			}
		}
		auto read = layer.order.find(&column);
		if (read == layer.order.end()) {
			return layer.Decline("a member read outside the query's own tree");
		}
		PlannedBridge joined {std::max(*registered, layer.rank.at(key.alias) + 1), 1, layer.bridges.size(),
		                      plan::RowsItem {}, static_cast<size_t>(written_at - layer.parts.begin()), read->second};
		plan::RowsItem &item = joined.item;
		item.kind = plan::RowsItem::Kind::MEMBER;
		item.stem = kind == MappingKind::FKT ? "fkt" : kind == MappingKind::JV ? "jv" : "jt";
		item.member = key;
		if (landing.optional) {
			item.join = decided.nested_members.count(key) ? plan::RowsItem::Join::NESTED : plan::RowsItem::Join::LEFT;
			item.nested_under = item.join == plan::RowsItem::Join::NESTED ? key.alias : std::string();
			// Its key condition and what the conditions written into its ON read.
			OnReads reads {layer.in, {}, {}};
			if (!reads.AddKeyOf(key.alias) || !AddOwnJoinReads(reads, key, key.indexed)) {
				return layer.Decline(reads.declined);
			}
			item.on.assign(reads.names.begin(), reads.names.end());
			joined.waits = OwnJoinWaits(layer.in, key);
		} else {
			item.join = plan::RowsItem::Join::INNER;
			auto place = decided.member_places.find(key);
			item.before = place == decided.member_places.end() ? std::string() : place->second;
		}
		layer.bridges.push_back(std::move(joined));
	}
	return true;
}

// Per member join, the joins it waits for (PlannedBridge::waits) that are written after it, by name.
void NameWaits(std::vector<PlannedBridge> &bridges) {
	for (size_t i = 0; i < bridges.size(); i++) {
		std::set<std::string> after;
		for (auto &wait : bridges[i].waits) {
			for (size_t j = i + 1; j < bridges.size(); j++) {
				const plan::RowsItem &later = bridges[j].item;
				if (later.kind == plan::RowsItem::Kind::MEMBER && !(later.member < wait) && !(wait < later.member)) {
					after.insert(plan::RowsItemName(later));
				}
			}
		}
		bridges[i].item.after.assign(after.begin(), after.end());
	}
}

// A walk's conditions (BindTraversals, WriteStepCondition): the variables its ends and nodes are bound to, and
// the step its nodes are read at. That is the query's decision (DecidePathSteps), or, for a path traversal's
// walk that only a negation, an arm or an existence test reads, the step they read it at: their compiles decide
// it on the query's record once the rows are planned, one step for every reading.
bool PlanWalkReads(Layer &layer, int scope, plan::RowsItem &item) {
	const SourcesDecision &decided = layer.in.decided;
	std::set<std::string> reads;
	for (auto &bind : decided.traversal_binds) {
		if (bind.traversal == item.stem) {
			reads.insert(bind.other);
		}
	}
	item.reads.assign(reads.begin(), reads.end());
	auto step = decided.path_steps.find(item.stem);
	if (step != decided.path_steps.end()) {
		item.step = step->second.step;
		return true;
	}
	bool traversal = false;
	for (auto &var : layer.in.plan.variables) {
		traversal = traversal || (var.scope == scope && var.alias == item.stem && var.path_traversal);
	}
	const AstNode *read = nullptr;
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		if (!read && node.Is(NodeCode::COLUMN) && node.name == "node_id" && node.value == item.stem &&
		    node.ChildCount() == 1) {
			read = &node;
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				walk(*child);
			}
		}
	};
	if (traversal) {
		walk(layer.in.root);
	}
	if (!read) {
		return true;
	}
	const AstNode &index = read->Child(0);
	char *end = nullptr;
	long long at = index.Is(NodeCode::CONSTANT) ? std::strtoll(index.value.c_str(), &end, 10) : -1;
	if (at < 0 || !end || *end != '\0' || index.value.empty()) {
		return layer.Decline("a walk read at a step no constant names");
	}
	item.step = at;
	return true;
}

// The items in the order they are added, the variables' (those `item_variable` says have rows) among the
// bridges', as the FROM joins them: a removed variable's rows are not joined, a nested bridge comes right
// after its variable.
std::optional<plan::RowsLayout> Ordered(Layer &layer, int scope,
                                        const std::function<bool(const std::string &)> &item_variable) {
	std::sort(layer.bridges.begin(), layer.bridges.end(), [](const PlannedBridge &a, const PlannedBridge &b) {
		return std::tie(a.after, a.phase, a.part, a.read, a.sequence) <
		       std::tie(b.after, b.phase, b.part, b.read, b.sequence);
	});
	NameWaits(layer.bridges);
	plan::RowsLayout layout;
	std::set<plan::Bridge> seen;
	std::map<std::string, std::vector<plan::RowsItem>> nested, before;
	size_t next = 0;
	auto add_bridges = [&](size_t upto) {
		for (; next < layer.bridges.size() && layer.bridges[next].after <= upto; next++) {
			const plan::RowsItem &item = layer.bridges[next].item;
			if (item.kind == plan::RowsItem::Kind::BRIDGE && !seen.insert(item.bridge).second) {
				continue;  // joined by its first writer
			}
			if (!item.before.empty()) {
				before[item.before].push_back(item);
			} else if (item.join == plan::RowsItem::Join::NESTED) {
				nested[item.nested_under].push_back(item);
			} else {
				layout.items.push_back(item);
			}
		}
	};
	const std::vector<std::string> &registration = layer.in.decided.registration;
	for (size_t i = 0; i < registration.size(); i++) {
		add_bridges(i);
		const std::string &alias = registration[i];
		if (!item_variable(alias)) {
			continue;
		}
		plan::RowsItem item;
		item.kind = plan::RowsItem::Kind::VARIABLE;
		item.stem = alias;
		item.join = layer.optional.count(alias) || layer.joined_to_owner.count(alias) ? plan::RowsItem::Join::LEFT
		                                                                             : plan::RowsItem::Join::INNER;
		if (!PlanWalkReads(layer, scope, item)) {
			return std::nullopt;
		}
		item.grouped = layer.in.decided.eager && layer.in.decided.eager->decision.rows == alias;
		layout.items.push_back(item);
	}
	add_bridges(SIZE_MAX);
	plan::RowsLayout ordered;
	WaitingItems waiting;
	for (auto &item : layout.items) {
		if (item.kind != plan::RowsItem::Kind::VARIABLE) {
			waiting.pending.insert(plan::RowsItemName(item));
		}
	}
	for (auto &ahead : before) {
		for (auto &item : ahead.second) {
			waiting.pending.insert(plan::RowsItemName(item));
		}
	}
	for (auto &item : layout.items) {
		bool variable = item.kind == plan::RowsItem::Kind::VARIABLE;
		if (variable && layer.in.key_joins.RemovalOf(item.stem)) {
			if (nested.count(item.stem) || before.count(item.stem)) {
				layer.Decline("a bridge nested in a removed variable's join");
				return std::nullopt;
			}
			continue;
		}
		auto ahead = variable ? before.find(item.stem) : before.end();
		if (ahead != before.end()) {
			for (auto &placed : ahead->second) {
				waiting.Place(placed, ordered.items);
			}
			before.erase(ahead);
		}
		if (!variable) {
			waiting.Place(item, ordered.items);
			continue;
		}
		ordered.items.push_back(item);
		auto inside = variable ? nested.find(item.stem) : nested.end();
		if (inside != nested.end()) {
			// The variable's bridges, then its members' joins.
			std::stable_partition(inside->second.begin(), inside->second.end(), [](const plan::RowsItem &in) {
				return in.kind == plan::RowsItem::Kind::BRIDGE;
			});
			ordered.items.insert(ordered.items.end(), inside->second.begin(), inside->second.end());
			nested.erase(inside);
		}
	}
	ordered.items.insert(ordered.items.end(), waiting.held.begin(), waiting.held.end());
	if (!nested.empty() || !before.empty()) {
		layer.Decline("a bridge nested in no variable's join");
		return std::nullopt;
	}
	if (!ordered.items.empty()) {
		// An optional variable written first has nothing to be left-joined to: its conditions filter, as a
		// required one's do. Any other item left-joined first would have its ON read what is not joined yet.
		if (ordered.items[0].join == plan::RowsItem::Join::LEFT &&
		    ordered.items[0].kind != plan::RowsItem::Kind::VARIABLE) {
			layer.Decline("a first part left-joined that is no variable's rows");
			return std::nullopt;
		}
		ordered.items[0].join = plan::RowsItem::Join::FIRST;
	}
	return ordered;
}

// Whether `alias`, registered though no variable of the query's scope binds it and none is planned, is what
// its first mention registers (MentionsOf): a table read by name, which the column naming it registers as a
// variable of rows of its own, or a value variable (`values` takes it), which has no rows.
bool UnboundRegistration(const SourcesDecision &decided, const std::string &alias, std::set<std::string> &values) {
	const AstNode *mention = nullptr;
	auto find = [&](const std::vector<const AstNode *> &mentions) {
		for (size_t i = 0; !mention && i < mentions.size(); i++) {
			const AstNode *node = mentions[i];
			if ((node->Is(NodeCode::COLUMN) && node->value == alias) ||
			    (node->Is(NodeCode::VARIABLE) && node->name == alias)) {
				mention = node;
			}
		}
	};
	find(decided.binding_mentions);
	find(decided.grouping_mentions);
	for (auto &part : decided.part_mentions) {
		find(part.second);
	}
	for (auto &late : decided.late_mentions) {
		find(late.second);
	}
	if (mention && mention->Is(NodeCode::VARIABLE) && mention->value == "Primitive") {
		values.insert(alias);
		return true;
	}
	return mention && mention->Is(NodeCode::COLUMN);
}

} // namespace

std::optional<plan::RowsLayout> LayOutRows(const RowsInputs &in, std::string *declined) {
	const SourcesDecision &decided = in.decided;
	Layer layer {in, declined, {}, {}, {}, {}, {}, {}, 0, 0, {}};
	int scope = -1;
	for (auto &s : in.plan.scopes) {
		if (s.node == &in.root) {
			scope = s.id;
		}
	}
	std::string left = LeftToTheWriters(in, scope);
	if (!left.empty()) {
		layer.Decline(left);
		return std::nullopt;
	}
	// The registration order, and the sources registered before any path is joined.
	for (auto &alias : decided.registration) {
		layer.rank.emplace(alias, layer.rank.size());
	}
	std::set<std::string> sources;
	if (const AstNode *node = in.root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : node->children) {
			sources.insert(source->name);
		}
	}
	size_t sources_registered = 0;
	while (sources_registered < decided.registration.size() &&
	       sources.count(decided.registration[sources_registered])) {
		sources_registered++;
	}
	std::map<std::string, const plan::Variable *> bound;
	for (auto &var : in.plan.variables) {
		if (var.scope == scope) {
			bound.emplace(var.alias, &var);
		}
	}
	std::set<std::string> unbound_values;
	for (auto &alias : decided.registration) {
		auto found = bound.find(alias);
		const PlannedVar *planned = in.vars.Find(alias);
		if (found == bound.end() && !planned && !UnboundRegistration(decided, alias, unbound_values)) {
			layer.Decline("a variable of no scope the query's own rows hold");
			return std::nullopt;
		}
		if (planned && planned->optional) {
			layer.optional.insert(alias);
		}
	}
	layer.parts = PartsAsWritten(in);
	// Graph calls are written once the sources and the variables the filters name are registered, the other
	// bindings once what they mention is too.
	auto registered_after = [&layer](size_t at, const std::string &alias) {
		auto ranked = layer.rank.find(alias);
		return std::max(at, ranked == layer.rank.end() ? 0 : ranked->second + 1);
	};
	size_t graph_calls_at = sources_registered;
	for (auto *node : decided.named_variables) {
		graph_calls_at = registered_after(graph_calls_at, node->name);
	}
	layer.bindings_at = graph_calls_at;
	for (auto *node : decided.binding_mentions) {
		layer.bindings_at = registered_after(layer.bindings_at, node->Is(NodeCode::COLUMN) ? node->value : node->name);
	}
	layer.order = TreeOrder(in.root);
	if (!PlanPaths(layer, scope, sources_registered) || !PlanGraphCalls(layer, scope, graph_calls_at) ||
	    !PlanCalls(layer, scope) || !PlanMembers(layer) || !PlanBridgeColumns(layer) || !JoinedOnce(layer)) {
		return std::nullopt;
	}
	return Ordered(layer, scope, [&](const std::string &alias) {
		if (unbound_values.count(alias)) {
			return false;
		}
		auto found = bound.find(alias);
		if (found != bound.end() && found->second->source == plan::SourceKind::PRIMITIVE) {
			return false;
		}
		const PlannedVar *planned = in.vars.Find(alias);
		return !planned || planned->kind != VarKind::PRIMITIVE;
	});
}

bool ShadowsRowsLayout(const CompileOptions &options) {
	return CheckTurnedOn(options.shadow_rows_layout, "SOVRA_SHADOW_ROWS_LAYOUT");
}

} // namespace compile
} // namespace sovra
