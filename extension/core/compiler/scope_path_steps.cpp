// The steps a query's walks are read at (p.nodes(i), [1,node_id,<walk>,[5,,<i>]]) and the index places of the members
// its parts read, decided over the parts in the order its compile writes them.
//
// A walk's rows are one node position each, so every reading of a walk in one query shares its step:
//   select(p.nodes(2)).where(p.nodes(2) == x)   -> one step, 2, fixed by the first reading written
//   select(p.nodes(1)).where(p.nodes(2) == x)   -> refused
// A negation, an arm or an existence test binding variables of its own reads the walk of the query around it at the
// step that query reads it at; an embedded query reading it is refused.
#include "scope_path_steps.hpp"

#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <set>

namespace sovra {
namespace compile {

int64_t ReadCount(const AstNode &at, const std::string &text, const std::string &what) {
	bool digits = !text.empty() && text.size() <= 18;
	size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
	digits = digits && text.size() > start;
	for (size_t i = start; digits && i < text.size(); i++) {
		digits = text[i] >= '0' && text[i] <= '9';
	}
	if (!digits) {
		Fail(at, "the " + what + " must be a whole number, got \"" + text + "\"");
	}
	return std::stoll(text);
}

std::vector<const AstNode *> RegisteredOwnValueCalls(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                     const AstNode &aggregate) {
	auto bound_before = [&groups](const std::string &alias) {
		if (const Var *own = groups.Registered(alias)) {
			return own->kind != VarKind::PRIMITIVE || own->bound;
		}
		return groups.scope.Enclosing(alias) != nullptr;
	};
	auto known = [&groups](const std::string &alias) {
		return groups.Registered(alias) || groups.scope.Enclosing(alias);
	};
	return OwnValueCallsOf(groups.scope.plan, groups.own_rows_of, decided, aggregate, bound_before, known);
}

void PathReadingsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node,
                    const PlannedVars *planned, std::vector<const AstNode *> &out, std::vector<const AstNode *> *members) {
	// Written by compiles of their own, which decide their readings themselves (the parts beside a negation's
	// existence test, plan::LocalWrite::beside, are written here, up to what such compiles write in them).
	if (decided.written_apart.count(&node)) {
		return;
	}
	bool indexed = node.Is(NodeCode::COLUMN) && !node.children.empty() && !plan::OwnedByBridge(node);
	if (indexed && node.name == "node_id") {
		out.push_back(&node);
		if (members) {
			members->push_back(&node);  // a member of that name when its owner walks no path
		}
		return;
	}
	auto each = [&](const AstNode *child) { PathReadingsOf(groups, decided, *child, planned, out, members); };
	if (node.Is(NodeCode::WEIGHTED_CALL) && members) {
		members->push_back(&node);  // binds what it was decided to
	}
	if (!plan::IsAggregateCall(node)) {
		for (auto &child : node.children) {
			each(child.get());
		}
		if (indexed && members) {
			members->push_back(&node);  // its index values are written before its join binds any
		}
		return;
	}
	// An aggregate as WriteAggregate writes it: the calls binding its own values and its filters, its argument,
	// its separator; then the keys of the rows of its own whose readings are its (ApartAggregate::path_keys),
	// which this compile writes too. Written over its own values, only those keys are written here.
	const AstNode &call = node.Is(NodeCode::ALIAS) ? node.Child(0) : node;
	std::optional<ApartAggregate> apart = groups.apart_aggregate(call);
	if (apart && apart->road == ApartAggregate::Road::OWN_VALUES) {
		std::for_each(apart->path_keys.begin(), apart->path_keys.end(), each);
		return;
	}
	const AstNode *filters = nullptr, *separator = nullptr;
	std::vector<const AstNode *> args;
	for (auto &child : call.children) {
		if (child->Is(NodeCode::FILTERS)) {
			filters = child.get();
		} else if (child->Is(NodeCode::GROUPING) || (child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			continue;
		} else if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep") {
			separator = child.get();
		} else {
			args.push_back(child.get());
		}
	}
	std::vector<const AstNode *> value_calls =
	    planned ? PlannedOwnValueCalls(groups.scope, groups.own_rows_of, decided, call, *planned)
	            : RegisteredOwnValueCalls(groups, decided, call);
	if (!value_calls.empty() && filters) {
		std::vector<const AstNode *> conditions;
		for (auto &cond : filters->children) {
			CollectConjuncts(*cond, conditions);
		}
		std::for_each(value_calls.begin(), value_calls.end(), each);
		for (auto *cond : conditions) {
			if (std::find(value_calls.begin(), value_calls.end(), cond) == value_calls.end()) {
				each(cond);
			}
		}
	} else if (filters) {
		for (auto &cond : filters->children) {
			each(cond.get());
		}
	}
	if (!args.empty()) {
		const AstNode *arg = args[0];
		const AstNode *value = plan::DistinctArgument(*arg);
		each(value ? value : arg);
	}
	if (separator && separator->ChildCount() == 1) {
		each(&separator->Child(0));
	}
	if (apart) {
		std::for_each(apart->path_keys.begin(), apart->path_keys.end(), each);
	}
}

void DecideIndexPlaces(const GroupScope &groups, const std::vector<const AstNode *> &written, const PlannedVars *planned,
                       plan::ScopeDecision &decided) {
	// The value variables bound before the parts are written: by the bindings (written first), and by the members
	// decided before in this compile; then by each call and member as it is written.
	std::set<std::string> bound, by_members;
	for (auto &binding : decided.bindings) {
		bound.insert(binding.variable ? binding.variable->name : binding.alias);
	}
	for (auto *member : decided.index_places) {
		for (auto *variable : decided.index_binds.at(member)) {
			bound.insert(variable->name);
			by_members.insert(variable->name);
		}
	}
	// As the writer finds an alias: the compile's own (as planned, as registered, or registered at its first
	// mention), else an enclosing compile's. The rows of one aggregate register the query's variables anew.
	auto in_scope = [&groups](const std::string &alias) {
		const Var *own = groups.Registered(alias);
		return own ? own : groups.scope.Enclosing(alias);
	};
	auto enclosing_only = [&groups](const std::string &alias, bool own) {
		return !own && groups.QueryEnclosing(alias);
	};
	for (auto *member : written) {
		if (member->Is(NodeCode::WEIGHTED_CALL)) {
			auto call = decided.calls.find(member);
			for (auto *variable : call == decided.calls.end() ? std::set<const AstNode *>() : call->second.binds) {
				bound.insert(variable->name);
			}
			continue;
		}
		auto equality = decided.index_binds.find(member);
		if (equality != decided.index_binds.end()) {
			if (std::find(decided.index_places.begin(), decided.index_places.end(), member) !=
			    decided.index_places.end()) {
				continue;  // decided before
			}
			// An equality's, decided with its condition: an index variable a member before it bound, it compares
			// with (its other side is bound by the equality whatever came before).
			for (auto variable = equality->second.begin(); variable != equality->second.end();) {
				bool index_place = std::any_of(member->children.begin(), member->children.end(),
				                               [&](const AstNodePtr &child) { return child.get() == *variable; });
				bool before = index_place && by_members.count((*variable)->name);
				variable = before ? equality->second.erase(variable) : std::next(variable);
			}
			for (auto *variable : equality->second) {
				bound.insert(variable->name);
			}
			continue;
		}
		const std::string &alias = member->value;
		const PlannedVar *planned_owner = planned ? planned->Find(alias) : nullptr;
		const Var *owner = planned_owner ? nullptr : in_scope(alias);
		if (!planned_owner && !owner) {
			continue;  // the writer reports it
		}
		bool concept = planned_owner ? planned_owner->kind == VarKind::CONCEPT : owner->kind == VarKind::CONCEPT;
		bool walk = planned_owner ? planned_owner->path_traversal : owner->path_traversal;
		const std::string &concept_name = planned_owner ? planned_owner->concept_name : owner->concept_name;
		const RelationshipInfo *rel = concept && !(walk && member->name == "node_id")
		                                  ? groups.scope.catalog.FindRelationship(concept_name, member->name)
		                                  : nullptr;
		if (!rel || rel->mapping.kind == MappingKind::FK || rel->mapping.kind == MappingKind::FKT) {
			continue;  // read without its index values, or refused
		}
		std::set<const AstNode *> binds;
		for (auto &child : member->children) {
			if (!child->Is(NodeCode::VARIABLE) || child->value != "Primitive" || bound.count(child->name)) {
				continue;
			}
			const PlannedVar *known = planned ? planned->Find(child->name) : nullptr;
			const Var *registered = planned ? nullptr : groups.Registered(child->name);
			bool own = known || registered;
			if ((known && known->kind != VarKind::PRIMITIVE) || (registered && registered->kind != VarKind::PRIMITIVE) ||
			    enclosing_only(child->name, own)) {
				continue;
			}
			binds.insert(child.get());
			bound.insert(child->name);  // named again in the member, compared with this place
			by_members.insert(child->name);
		}
		decided.index_binds[member] = std::move(binds);
		decided.index_places.push_back(member);
	}
	DecideBoundValues(decided);
}

void DecidePathSteps(const GroupScope &groups, const std::vector<const AstNode *> &parts, const PlannedVars *planned,
                     plan::ScopeDecision &decided) {
	std::vector<const AstNode *> readings, members;
	for (auto *part : parts) {
		PathReadingsOf(groups, decided, *part, planned, readings, &members);
	}
	DecideIndexPlaces(groups, members, planned, decided);
	for (auto *node : readings) {
		const std::string &alias = node->value;
		// As the writer finds the alias: a variable of the compile's own, else of an enclosing compile's.
		EnclosingWalk walk;
		walk.steps = &decided.path_steps;
		if (const PlannedVar *var = planned ? planned->Find(alias) : nullptr) {
			walk.walk = var->path_traversal;
		} else if (const Var *own = planned ? nullptr : groups.Registered(alias)) {
			walk.walk = own->path_traversal;
		} else {
			walk = groups.EnclosingWalkOf(alias);
		}
		if (!walk.walk) {
			continue;  // a member of another variable
		}
		if (node->ChildCount() != 1 || !node->Child(0).Is(NodeCode::CONSTANT)) {
			Fail(*node, "the node of a path at one step is written [1,node_id,<traversal>,[5,,<step>]]");
		}
		const AstNode &index = node->Child(0);
		int64_t step = ReadCount(index, index.value, "step of p.nodes(step)");
		if (step < 0) {
			Fail(index, "p.nodes(step) needs a step of 0 or more (0 is the start node), got " + std::to_string(step));
		}
		// A negation, an arm or an existence test binding variables of its own is a condition of the query around
		// it: it reads that query's walk at the step that query reads it at. An embedded query is a query of its
		// own, over rows of its own.
		if (!walk.steps) {
			Fail(*node, "p.nodes(" + std::to_string(step) + ") reads a path walked by an enclosing query; read "
			                                                "it in the query that walks the path");
		}
		SourcesDecision::PathStep &taken = (*walk.steps)[alias];
		if (!taken.first) {
			taken.step = step;
			taken.first = node;
		} else if (taken.step != step) {
			Fail(*node, "the path \"" + alias + "\" is read at steps " + std::to_string(taken.step) + " and " +
			                std::to_string(step) + " in one query; a walk's rows are one node position each, so "
			                "p.nodes(i) keeps the rows of step i only. Read one step per query, or select "
			                "p.nodes[\"index\"] with the node (Concept(p.nodes)) and pick the steps from the rows");
		}
		taken.readings.insert(node);
	}
}

void DecideWalkSteps(const GroupScope &groups, const PathStepParts &walked, const PlannedVars &vars,
                     plan::ScopeDecision &decided) {
	const std::vector<const AstNode *> &parts = walked.parts;
	decided.path_steps.clear();
	DecidePathSteps(groups, parts, &vars, decided);
	std::vector<const AstNode *> late_readings;
	for (size_t i = walked.late_from; i < parts.size(); i++) {
		PathReadingsOf(groups, decided, *parts[i], &vars, late_readings);
	}
	for (auto &walk : decided.path_steps) {
		walk.second.late = std::find(late_readings.begin(), late_readings.end(), walk.second.first) != late_readings.end();
	}
}

namespace {

// The names of `nodes` in the order of the tree, and a count of those outside it.
std::string NamesInTreeOrder(const AstNode &root, const std::set<const AstNode *> &nodes) {
	size_t found = 0;
	std::string out = plan::PrintInTreeOrder(root, [&nodes, &found](const AstNode &node) {
		bool named = nodes.count(&node) > 0;
		found += named ? 1 : 0;
		return named ? " " + node.name : std::string();
	});
	return out + (found < nodes.size() ? " and outside the query: " + std::to_string(nodes.size() - found) : "");
}

} // namespace

std::string PrintWalkSteps(const AstNode &root, const plan::ScopeDecision &decided) {
	std::string out;
	for (auto &walk : decided.path_steps) {
		const SourcesDecision::PathStep &step = walk.second;
		out += "walk " + walk.first + " at step " + std::to_string(step.step) + (step.late ? " late" : "") + "\n";
		size_t found = 0;
		out += plan::PrintInTreeOrder(root, [&step, &found](const AstNode &node) {
			if (!step.readings.count(&node)) {
				return std::string();
			}
			found++;
			return std::string(&node == step.first ? "  first " : "  read ") + DumpTree(node) + "\n";
		});
		if (found < step.readings.size()) {
			out += "  read outside the query: " + std::to_string(step.readings.size() - found) + "\n";
		}
	}
	for (auto *member : decided.index_places) {
		auto binds = decided.index_binds.find(member);
		out += "index " + DumpTree(*member) +
		       (binds == decided.index_binds.end() ? std::string(" undecided")
		        : binds->second.empty()            ? std::string(" binds nothing")
		                                           : " binds" + NamesInTreeOrder(root, binds->second)) +
		       "\n";
	}
	size_t equalities = 0, printed = 0;
	for (auto &binds : decided.index_binds) {
		bool place = std::find(decided.index_places.begin(), decided.index_places.end(), binds.first) !=
		             decided.index_places.end();
		equalities += place ? 0 : 1;
	}
	out += plan::PrintInTreeOrder(root, [&](const AstNode &node) {
		auto binds = decided.index_binds.find(&node);
		bool place = std::find(decided.index_places.begin(), decided.index_places.end(), &node) !=
		             decided.index_places.end();
		if (binds == decided.index_binds.end() || place) {
			return std::string();
		}
		printed++;
		return "indexed equality " + DumpTree(node) +
		       (binds->second.empty() ? std::string(" binds nothing") : " binds" + NamesInTreeOrder(root, binds->second)) +
		       "\n";
	});
	if (printed < equalities) {
		out += "indexed equalities outside the query: " + std::to_string(equalities - printed) + "\n";
	}
	for (auto &value : decided.bound_values) {
		out += plan::PrintBoundValue(value.first, value.second) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
