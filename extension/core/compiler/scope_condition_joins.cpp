// Where each condition a query's compile writes goes, decided once its registration order is planned: the join
// of the latest optional variable it reads or WHERE (PlanConditionJoins), the conditions the compile writes of its
// own (PlanWrittenJoins), the conditions of an aggregate's filters joining an optional variable only they name
// (PlanAggregateFilterJoins), an optional call's own join (PlanOwnJoinConditions), the bridges of the pairs
// between an optional end and another (DecidePairBridges) and where the members' joins are written
// (DecideMemberPlaces).
#include "scope_registration.hpp"

#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"
#include "scope_groups.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

namespace {

std::set<const AstNode *> ScalarAggregateNodesOf(const ScopeContext &scope) {
	std::set<const AstNode *> scalar;
	for (auto &entry : scope.scalar_aggregates) {
		scalar.insert(entry.first);
	}
	return scalar;
}

const CallDecision &CallDecisionIn(const plan::ScopeDecision &decided, const AstNode &call) {
	auto found = decided.calls.find(&call);
	if (found == decided.calls.end()) {
		FailText("internal error: the call \"" + call.name + "\" was not decided before the query's sources");
	}
	return found->second;
}

// The aliases the query `root` names outside the nodes of `skip` (a source's own node names itself, not a use of
// it).
std::set<std::string> AliasesOutside(const AstNode &root, const std::set<const AstNode *> &skip) {
	std::set<std::string> outside;
	for (auto &child : root.children) {
		if (child->Is(NodeCode::SOURCES)) {
			for (auto &source : child->children) {
				for (auto &part : source->children) {
					plan::CollectAliasesOutside(*part, skip, outside);
				}
			}
		} else {
			plan::CollectAliasesOutside(*child, skip, outside);
		}
	}
	return outside;
}

// The road of an aggregate's filter conjunct written into the join of the optional variable `joined`
// (PlanAggregateFilterJoins): a relationship call over a bridge with that variable at one end joins its bridge
// inside the variable's join (CallRoad::OPTIONAL_JOIN); anything else is left as decided.
void DecideJoinedCall(const ScopeContext &scope, const AstNode &conjunct, const std::string &joined, const PlannedVars &vars,
                      plan::ScopeDecision &decided) {
	// A relationship call over a bridge joining the optional variable is written inside that variable's join
	// (AddBridge nests the bridge with it), where its test of the pair would put a sub-query in an outer join's
	// condition. The variable is the call's target, or its source joined after the target (or an enclosing
	// query's target).
	if (!conjunct.Is(NodeCode::RELATIONSHIP_CALL) || plan::IsGraphCall(conjunct)) {
		return;
	}
	const AstNode *target_node = nullptr;
	for (auto &child : conjunct.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
			if (IsOptionalMark(*child)) {
				return;
			}
		} else if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !target_node) {
			target_node = child.get();
		}
	}
	if (!target_node || target_node->value == conjunct.value) {
		return;
	}
	const std::string &source = conjunct.value;
	const std::string &target = target_node->value;
	auto concept_of = [&](const std::string &alias) -> std::string {
		if (const PlannedVar *own = vars.Find(alias)) {
			return own->kind == VarKind::CONCEPT && own->info ? own->info->name : std::string();
		}
		const Var *enclosing = scope.Enclosing(alias);
		return enclosing && enclosing->kind == VarKind::CONCEPT ? enclosing->concept_name : std::string();
	};
	std::string source_concept = concept_of(source);
	const RelationshipInfo *rel =
	    source_concept.empty() ? nullptr : scope.catalog.FindRelationship(source_concept, conjunct.name);
	if (!rel || rel->mapping.kind != MappingKind::JT || concept_of(target).empty()) {
		return;
	}
	const PlannedVar *source_var = vars.Find(source);
	const PlannedVar *target_var = vars.Find(target);
	bool nested = target == joined && target_var && target_var->optional &&
	              (!source_var || PlannedRank(decided, target) > PlannedRank(decided, source));
	// A target of an enclosing query is registered before every variable of this one.
	const Var *enclosing = target_var ? nullptr : scope.Enclosing(target);
	nested = nested || (source == joined && source_var && source_var->optional &&
	                    (target_var ? !target_var->optional && PlannedRank(decided, source) > PlannedRank(decided, target)
	                                : enclosing && !enclosing->optional));
	if (nested) {
		decided.calls[&conjunct].road = CallRoad::OPTIONAL_JOIN;
	}
}

// SourcesDecision::written_joins of the compile, its variables as `variable_of` answers for them.
void PlanWrittenJoins(const ScopeContext &scope, const plan::ConditionVariableOf &variable_of, const AstNode *count,
                      plan::ScopeDecision &decided, PlannedWrittenJoins &recorded) {
	// The conditions the compile writes of its own, placed by what each reads as it is written.
	std::set<const AstNode *> scalar = ScalarAggregateNodesOf(scope);
	decided.written_joins.clear();
	decided.written_planned = true;
	auto place = [&](const plan::WrittenCondition &what, const std::vector<const AstNode *> &parts,
	                 const std::set<std::string> &ends) {
		decided.written_joins[what] =
		    plan::OptionalJoinOfParts(parts, ends, scalar, decided.defaults_over_optional, variable_of);
	};
	using For = plan::WrittenCondition::For;
	for (auto &alias : decided.own_rows) {
		// The own rows' key read anew against the enclosing row's.
		place({For::OWN_ROWS_KEY, nullptr, alias}, {}, {alias});
	}
	// The calls of the bindings, then those binding a value for an aggregate's own rows, which the rows'
	// writing of the aggregate (or of the filter holding it) writes.
	std::vector<plan::PrimitiveBinding> written = decided.bindings;
	if (decided.own_value_joins) {
		for (auto *call : decided.own_value_joins->calls) {
			plan::PrimitiveBinding own;
			own.kind = call->Is(NodeCode::WEIGHTED_CALL) ? plan::PrimitiveBindingKind::WEIGHTED_CALL
			                                             : plan::PrimitiveBindingKind::INDEXED_MEMBER;
			own.conjunct = call;
			written.push_back(own);
		}
	}
	std::set<const AstNode *> calls;
	for (auto &binding : written) {
		switch (binding.kind) {
		case plan::PrimitiveBindingKind::GRAPH_CALL:
			break;
		case plan::PrimitiveBindingKind::WEIGHTED_CALL: {
			// Its ends and what it compares its value and index columns with (none of what it binds).
			const AstNode &call = *binding.conjunct;
			if (!calls.insert(&call).second || call.ChildCount() < 2) {
				break;
			}
			const CallDecision &decision = CallDecisionIn(decided, call);
			if (decision.road == CallRoad::BRIDGE) {
				// It reads the bridge it joins, registered as it is written, after every variable: in the
				// join of an optional end its columns would not be there yet.
				decided.written_joins[{For::CALL, &call, std::string()}] = std::nullopt;
				break;
			}
			std::vector<const AstNode *> compared;
			if (decision.value == CallDecision::Value::COMPARED) {
				compared.push_back(&call.Child(1));
			}
			for (size_t i = 2; i < call.ChildCount(); i++) {
				if (!decision.binds.count(&call.Child(i))) {
					compared.push_back(&call.Child(i));
				}
			}
			place({For::CALL, &call, std::string()}, compared, {call.value, call.Child(0).value});
			break;
		}
		case plan::PrimitiveBindingKind::INDEXED_MEMBER: {
			// The member read, and the other side where the member's join does not bind it.
			const AstNode &conjunct = *binding.conjunct;
			if (!calls.insert(&conjunct).second) {
				break;
			}
			const AstNode *other = nullptr;
			const AstNode *member = plan::MemberEqualityOf(conjunct, &other);
			auto bound = member ? decided.index_binds.find(member) : decided.index_binds.end();
			const std::set<const AstNode *> *binds = bound == decided.index_binds.end() ? nullptr : &bound->second;
			if (!member || !binds) {
				break;  // the writer refuses it
			}
			std::vector<const AstNode *> read = {member};
			if (!binds->count(other)) {
				read.push_back(other);
			}
			place({For::CALL, &conjunct, std::string()}, read, {});
			break;
		}
		default:
			// "p.age == x" states that p has an age where the other side is no constant or variable.
			if (binding.value && !binding.value->Is(NodeCode::CONSTANT) && !binding.value->Is(NodeCode::VARIABLE)) {
				place({For::BINDING_PRESENCE, binding.variable, std::string()}, {binding.value}, {});
			}
			break;
		}
	}
	if (count) {
		// The counted value has one (a variable counted is its rows, unless they may be missing: an optional
		// variable's LEFT JOIN keeps a row without it, which must not count): a presence test of the rows the
		// test ranges over, which filters them; in an optional variable's join it would hold on every row.
		for (auto &child : count->children) {
			if (child->Is(NodeCode::FILTERS) || child->Is(NodeCode::GROUPING)) {
				continue;
			}
			// A value variable a weighted call of the filters binds is a column of its bridge, which may be
			// missing, as count(v) reads it (the join of a call of a relationship to values keeps its values).
			bool bound_value = child->Is(NodeCode::VARIABLE) && child->value == "Primitive" &&
			                   std::any_of(decided.bindings.begin(), decided.bindings.end(),
			                               [&](const plan::PrimitiveBinding &binding) {
				                               return binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL &&
				                                      binding.alias == child->name;
			                               });
			if (child->Is(NodeCode::VARIABLE) && !bound_value) {
				std::optional<plan::ConditionVariable> counted = variable_of(child->name, true);
				if (!counted || !counted->optional) {
					continue;
				}
			}
			decided.written_joins[{For::COUNTED_VALUE, child.get(), std::string()}] = std::nullopt;
		}
	}
	for (auto &written : decided.written_joins) {
		recorded.emplace_back(written.first, written.second);
	}
}

// SourcesDecision::written_joins of the query's own compile for the aggregates it writes over its rows (`vars` its
// variables as planned): a conjunct of an aggregate's filters that reads an optional variable nothing outside the
// aggregates names, the latest it reads as for condition_joins, is that variable's join. The variable's rows are
// the aggregate's alone, and the conditions reading it are its join, as in a count compared with zero: the
// unmatched row stands for a missing end, where in the aggregate's FILTER the join would be required. Several
// aggregates naming the variable share its join when each joins it by the same conditions (written once), and are
// refused otherwise. Every other conjunct stays in the FILTER.
// Body::AGGREGATE_ROWS over an aggregate of Shared::optional_apart: the same for that aggregate alone, whose
// optional variables its own rows join.
void PlanAggregateFilterJoins(const RegistrationScope &registration, const AstNode &root, const PlannedVars &vars,
                              const plan::ConditionVariableOf &variable_of, plan::ScopeDecision &decided,
                              PlannedWrittenJoins &recorded) {
	const ScopeContext &scope = registration.scope;
	// The aggregates WriteAggregate writes over the query's rows with filters of its own: not a scalar one,
	// one over rows of its own or over a value its filters bind, nor a carrier of filters.
	// The rows of an aggregate apart (optional_apart): that aggregate alone, over rows that are its own.
	bool apart = registration.body == Body::AGGREGATE_ROWS;
	std::set<const AstNode *> written;
	if (apart) {
		written.insert(registration.own_rows_of);
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), scope.options);
	for (auto *conjunct : apart ? std::vector<const AstNode *>() : plan::FilterConjuncts(root)) {
		if (!decided.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided.held_filters.count(conjunct)) {
			AggregatesWrittenIn(decided.written_apart, *conjunct, written);
		}
	}
	for (auto *item : apart ? std::vector<const AstNode *>() : plan::ProjectedItems(root)) {
		AggregatesWrittenIn(decided.written_apart, *item, written);
	}
	if (const AstNode *options = apart ? nullptr : root.FindChild(NodeCode::OPTIONS)) {
		AggregatesWrittenIn(decided.written_apart, *options, written);
	}
	std::set<const AstNode *> scalar = ScalarAggregateNodesOf(scope);
	std::vector<const AstNode *> eligible;
	for (auto *aggregate : written) {
		const AstNode *filters = aggregate->FindChild(NodeCode::FILTERS);
		const AstNode *value = plan::AggregatedValue(*aggregate);
		const plan::AggregateRows &rows = AggregateRowsOf(decided, *aggregate);
		if (!filters || aggregate->name.empty() || scope.scalar_aggregates.count(aggregate) ||
		    (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION))) ||
		    (!apart && (rows.own_members.count(aggregate) || rows.member_rows.count(aggregate) ||
		                rows.other_keys.count(aggregate))) ||
		    !PlannedOwnValueCalls(registration.scope, registration.own_rows_of, decided, *aggregate, vars).empty()) {
			continue;
		}
		eligible.push_back(aggregate);
	}
	std::sort(eligible.begin(), eligible.end(),
	          [](const AstNode *a, const AstNode *b) { return a->offset < b->offset; });
	// What the query names outside those aggregates (a source's own node names itself, not a use of it).
	std::set<const AstNode *> skip(eligible.begin(), eligible.end());
	std::set<std::string> outside = AliasesOutside(root, skip);
	// Per optional variable, the conjuncts of each aggregate joining it. Several aggregates naming it share its
	// join: each must join it by the same conditions.
	std::map<std::string, std::map<const AstNode *, std::vector<const AstNode *>>> joins;
	for (auto *aggregate : eligible) {
		std::vector<const AstNode *> conjuncts;
		for (auto &condition : aggregate->FindChild(NodeCode::FILTERS)->children) {
			CollectConjuncts(*condition, conjuncts);
		}
		for (auto *conjunct : conjuncts) {
			std::optional<std::string> joined =
			    plan::OptionalJoinOf(*conjunct, scalar, decided.defaults_over_optional, variable_of);
			if (joined && !outside.count(*joined)) {
				joins[*joined][aggregate].push_back(conjunct);
			}
		}
	}
	auto texts = [](const std::vector<const AstNode *> &conjuncts) {
		std::multiset<std::string> out;
		for (auto *conjunct : conjuncts) {
			out.insert(DumpTree(*conjunct));
		}
		return out;
	};
	for (auto &variable : joins) {
		const std::multiset<std::string> first = texts(variable.second.begin()->second);  // any one of them
		std::vector<const AstNode *> naming;
		bool shared = true;
		for (auto *aggregate : eligible) {
			std::set<std::string> named;
			plan::CollectAliases(*aggregate, named);
			auto joined = variable.second.find(aggregate);
			if (named.count(variable.first)) {
				naming.push_back(aggregate);
				shared = shared && joined != variable.second.end() && texts(joined->second) == first;
			}
		}
		if (!shared) {
			// One join cannot hold the conditions of each: refused rather than joined by none of them.
			const AstNode *conjunct = variable.second.begin()->second.front();
			std::string concept_name;
			std::function<void(const AstNode &)> find = [&](const AstNode &node) {
				if (node.Is(NodeCode::VARIABLE) && node.name == variable.first && concept_name.empty()) {
					concept_name = node.value;
				}
				for (auto &child : node.children) {
					find(*child);
				}
			};
			find(*conjunct);
			std::string shown;
			for (auto *aggregate : naming) {
				shown += (shown.empty() ? "" : " and ") + aggregate->name + "(...).where(...)";
			}
			Fail(*conjunct, shown + " name one optional " + concept_name + " reference that nothing else in the "
			                "query names, and join it by different conditions: its rows are theirs, and one join "
			                "cannot hold the conditions of each. Write each aggregate as a query of its own over "
			                "references of its own, as in m.where(<its filters>).select(" + naming.front()->name +
			                "(...)) with " + concept_name + ".ref().optional()");
		}
		for (auto *aggregate : eligible) {
			auto joined = variable.second.find(aggregate);
			for (size_t i = 0; joined != variable.second.end() && i < joined->second.size(); i++) {
				plan::WrittenCondition what {plan::WrittenCondition::For::AGGREGATE_FILTER, joined->second[i],
				                             std::string()};
				decided.written_joins[what] = variable.first;
				recorded.emplace_back(what, variable.first);
				DecideJoinedCall(scope, *joined->second[i], variable.first, vars, decided);
			}
		}
	}
}

} // namespace

// The alias a relationship call ([14,<name>,<source>,[5,,<target>]]) or a weighted call names as its target.
const std::string *CallTargetOf(const AstNode &call) {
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

void ForEachMentionedVariable(const plan::ScopeDecision &decided, bool late,
                              const std::function<void(const AstNode &)> &visit) {
	auto each = [&visit](const std::vector<const AstNode *> &nodes) {
		for (auto *node : nodes) {
			if (node->Is(NodeCode::VARIABLE)) {
				visit(*node);
			}
		}
	};
	each(decided.binding_mentions);
	each(decided.grouping_mentions);
	for (auto &part : decided.part_mentions) {
		each(part.second);
	}
	for (auto &mentions : decided.late_mentions) {
		if (late) {
			each(mentions.second);
		}
	}
}

void PlanConditionJoins(const RegistrationScope &registration, const std::vector<const AstNode *> &conjuncts,
                        const PlannedVars &vars, const AstNode *count, plan::ScopeDecision &decided,
                        PlannedWrittenJoins &recorded) {
	const ScopeContext &scope = registration.scope;
	// A variable as its registration will take it: optional as planned (the variables a part mentions first
	// as their nodes say), ranked as planned; an enclosing one as registered.
	std::map<std::string, bool> optional;
	for (auto &var : vars.vars) {
		optional[var.first] = var.second.optional;
	}
	ForEachMentionedVariable(decided, true, [&](const AstNode &node) {
		if (!optional.count(node.name)) {
			PlannedVars one;
			const PlannedVar *var = PlanVariableNode(scope, one, node);
			optional[node.name] = var && var->optional;
		}
	});
	const std::vector<std::string> &planned = decided.registration;
	// A value an optional weighted call binds is read from the bridge it joins inside its optional end's join
	// (CallDecision::optional): a condition on it belongs in that join, as one on the end does.
	std::map<std::string, std::string> joined_in;
	for (auto &binding : decided.bindings) {
		auto call = binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL && binding.conjunct && binding.variable
		                ? decided.calls.find(binding.conjunct)
		                : decided.calls.end();
		if (call == decided.calls.end() || !call->second.optional) {
			continue;
		}
		const std::string &source = binding.conjunct->value;
		const std::string &target = binding.conjunct->Child(0).value;
		auto rank = [&](const std::string &alias) {  // an enclosing query's variable comes before every own one
			auto at = std::find(planned.begin(), planned.end(), alias);
			return at == planned.end() ? size_t(0) : static_cast<size_t>(at - planned.begin()) + 1;
		};
		auto is_optional = [&](const std::string &alias) {
			auto known = optional.find(alias);
			return known != optional.end() && known->second;
		};
		if (is_optional(target) && (!is_optional(source) || rank(target) > rank(source))) {
			joined_in[binding.variable->name] = target;
		} else if (is_optional(source)) {
			joined_in[binding.variable->name] = source;
		}
	}
	plan::ConditionVariableOf variable_of = [&](const std::string &alias,
	                                            bool enclosing) -> std::optional<plan::ConditionVariable> {
		auto held = joined_in.find(alias);
		const std::string &name = held == joined_in.end() ? alias : held->second;
		auto found = std::find(planned.begin(), planned.end(), name);
		if (found != planned.end()) {
			auto known = optional.find(name);
			return plan::ConditionVariable {known != optional.end() && known->second,
			                                static_cast<size_t>(found - planned.begin()),
			                                held == joined_in.end() ? std::string() : name};
		}
		const Var *var = enclosing ? scope.Enclosing(alias) : nullptr;
		if (!var) {
			return std::nullopt;
		}
		return plan::ConditionVariable {var->optional, scope.EnclosingRank(alias), std::string()};
	};
	// A value variable bound to a value of the rows (v == l.qty, or a relationship's value its call reads as a
	// member of the owner, likes(y, v)) is registered after every source, yet it is there wherever what its
	// value reads is: a filter reads it where that stands, so that a filter on it and an optional variable
	// joined after those goes in that variable's join, as it does with the value written in its place (a
	// constant is there before every variable). The value's member joins are then written before that join
	// (DecideMemberPlaces). A value an optional call binds is its call's own (PlanOwnJoinConditions); one
	// holding an aggregate, a function or an embedded query stays where it is registered.
	std::function<std::optional<plan::ConditionVariable>(const std::string &, bool, size_t)> read_at;
	read_at = [&](const std::string &alias, bool enclosing, size_t depth) -> std::optional<plan::ConditionVariable> {
		std::optional<plan::ConditionVariable> registered = variable_of(alias, enclosing);
		auto bound = decided.bound_values.find(alias);
		if (!registered || registered->optional || depth > 8 || bound == decided.bound_values.end() ||
		    bound->second.kind != plan::BoundValue::Kind::VALUE || !bound->second.at ||
		    std::find(planned.begin(), planned.end(), alias) == planned.end()) {
			return registered;
		}
		std::vector<const AstNode *> pending {bound->second.at};
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			bool plain = node->Is(NodeCode::VARIABLE) || node->Is(NodeCode::CONSTANT) ||
			             node->Is(NodeCode::BINARY) || (node->Is(NodeCode::COLUMN) && !node->own_optional);
			if (!plain) {
				return registered;
			}
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
		std::set<std::string> reads;
		plan::CollectAliasesOutside(*bound->second.at, {}, reads);
		std::optional<plan::ConditionVariable> latest;
		std::string latest_alias;
		size_t last = 0;
		for (auto &read : reads) {
			auto variable = read == alias ? std::nullopt : read_at(read, enclosing, depth + 1);
			if (!variable) {
				return registered;
			}
			if (variable->optional && (!latest || variable->order > latest->order)) {
				latest = variable;
				latest_alias = read;
			}
			last = std::max(last, variable->order);
		}
		if (latest && last > latest->order) {
			return registered;
		}
		if (latest) {
			return plan::ConditionVariable {true, latest->order, latest->joined.empty() ? latest_alias : latest->joined};
		}
		return plan::ConditionVariable {false, last, std::string()};
	};
	plan::ConditionVariableOf filter_reads = [&](const std::string &alias, bool enclosing) {
		return read_at(alias, enclosing, 0);
	};
	decided.condition_joins.clear();
	std::set<const AstNode *> scalar = ScalarAggregateNodesOf(scope);
	PlanOwnJoinConditions(scope, conjuncts, optional, decided);
	for (auto *conjunct : conjuncts) {
		decided.condition_joins[conjunct] =
		    plan::OptionalJoinOf(*conjunct, scalar, decided.defaults_over_optional, filter_reads);
		auto call = decided.calls.find(conjunct);
		if (call != decided.calls.end() && call->second.road == CallRoad::BRIDGE) {
			// A weighted call joining its bridge compares the bridge's columns: its pair is required, so that
			// is a condition on the rows, never in the join of an optional end, whose ON reads no later item.
			decided.condition_joins[conjunct] = std::nullopt;
		}
		if (count && decided.condition_joins[conjunct]) {
			// An existence test's optional variable is its own, as an aggregate's is: a relationship call
			// joining it is written inside its join, the conditions reading it being that join.
			DecideJoinedCall(scope, *conjunct, *decided.condition_joins[conjunct], vars, decided);
		}
	}
	PlanWrittenJoins(scope, variable_of, count, decided, recorded);
	// The rows of one aggregate (apart, or per keys of its own) join the optional variables only its filters
	// name by those filters, as the query's rows would.
	if ((registration.body == Body::QUERY || registration.body == Body::AGGREGATE_ROWS) && !count && registration.root) {
		PlanAggregateFilterJoins(registration, *registration.root, vars, variable_of, decided, recorded);
	}
}

void PlanOwnJoinConditions(const ScopeContext &scope, const std::vector<const AstNode *> &conjuncts,
                           const std::map<std::string, bool> &optional, plan::ScopeDecision &decided) {
	std::set<const AstNode *> scalar = ScalarAggregateNodesOf(scope);
	decided.own_join_conditions.clear();
	// The value variables an optional call binds (its value, and the keys of a relationship with keys), by the
	// read of the member that is its own join.
	std::map<std::string, const AstNode *> bound_by;
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.variable && binding.value &&
		    binding.value->Is(NodeCode::COLUMN) && binding.value->own_optional) {
			bound_by[binding.variable->name] = binding.value;
		}
		const AstNode *member = binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER && binding.conjunct &&
		                                binding.variable
		                            ? plan::MemberEqualityOf(*binding.conjunct)
		                            : nullptr;
		if (member && member->own_optional) {
			bound_by[binding.variable->name] = member;
		}
	}
	if (bound_by.empty()) {
		return;
	}
	// Another variable a condition may read beside the value: one of this query's required variables, whose
	// rows are joined before the call's own join (the call's join is the first one written after the
	// variables), and not read through a join of another variable's (a key join folding it into a bridge).
	const std::vector<std::string> &planned = decided.registration;
	auto before_the_join = [&](const std::string &alias) {
		if (std::find(planned.begin(), planned.end(), alias) == planned.end()) {
			return false;
		}
		auto known = optional.find(alias);
		if (known == optional.end() || known->second) {
			return false;
		}
		return !scope.key_joins || !scope.key_joins->RemovalOf(alias);
	};
	// Whether the condition reads a member that joins rows of its own there: that join is written after
	// the call's, so the call's ON could not read it.
	auto reads_joined_member = [&](const AstNode &conjunct) {
		std::vector<const AstNode *> pending {&conjunct};
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			if (node->Is(NodeCode::COLUMN) && decided.member_joins.count(MemberReadAt {node, nullptr})) {
				return true;
			}
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
		return false;
	};
	for (auto *conjunct : conjuncts) {
		if (decided.consumed.count(conjunct)) {
			continue;
		}
		// Read as a condition on an optional variable is: none that tests the value's presence or reads
		// grouped rows (each such stays in WHERE).
		bool joined_member = reads_joined_member(*conjunct);
		std::string refused;
		auto variable_of_with = [&](bool all_before) {
			return [&, all_before](const std::string &alias, bool) -> std::optional<plan::ConditionVariable> {
				if (bound_by.count(alias)) {
					return plan::ConditionVariable {true, 1, std::string(), true};
				}
				if (all_before || (!joined_member && before_the_join(alias))) {
					return plan::ConditionVariable {false, 0, std::string()};
				}
				return plan::ConditionVariable {false, 2, std::string()};
			};
		};
		auto into =
		    plan::OptionalJoinTargetOf(*conjunct, scalar, decided.defaults_over_optional, variable_of_with(false));
		if (!into || !into->own_join) {
			auto otherwise = plan::OptionalJoinTargetOf(*conjunct, scalar, decided.defaults_over_optional,
			                                            variable_of_with(true));
			if (otherwise && otherwise->own_join) {
				// In WHERE it would drop the rows where the value is missing, as a required call does.
				Fail(*conjunct, "a condition reading the value of a call marked optional() beside another "
				                "variable can only narrow that call's join when the other variable is required "
				                "and joined before it, and it reads no member of many values; write the call "
				                "without optional(), or select the value in a query of its own");
			}
			continue;
		}
		// One holding an embedded query stays in WHERE too: DuckDB 1.x plans no outer join whose condition is
		// a sub-query.
		bool embeds = false;
		std::vector<const AstNode *> pending {conjunct};
		while (!pending.empty() && !embeds) {
			const AstNode *node = pending.back();
			pending.pop_back();
			embeds = node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION);
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
		std::set<std::string> aliases;
		plan::CollectAliasesOutside(*conjunct, {}, aliases);
		std::set<const AstNode *> columns;
		for (auto &alias : aliases) {
			auto bound = bound_by.find(alias);
			if (bound != bound_by.end()) {
				columns.insert(bound->second);
			} else if (joined_member || !before_the_join(alias)) {
				embeds = true;  // read in an embedded query: not one of this call's values alone
				break;
			}
		}
		if (!embeds && columns.size() == 1) {
			const AstNode &column = **columns.begin();
			decided.own_join_conditions[conjunct] = plan::MemberJoin {
			    column.value, column.name, column.children.empty() ? nullptr : &column, column.own_join};
		}
	}
}

void DecidePairBridges(const CatalogSnapshot &catalog, const std::vector<const AstNode *> &written,
                       const CallEndOf &ends, plan::ScopeDecision &decided) {
	decided.pair_bridges.clear();
	// Per optional end, the first pairs joined to it: the call, its end there and whether that column holds the
	// concept-qualified key.
	struct First {
		const AstNode *call;
		bool source;
		bool qualified;
	};
	std::map<std::string, First> first;
	for (auto *call : written) {
		auto call_decided = decided.calls.find(call);
		const std::string *target_alias = CallTargetOf(*call);
		if (call_decided == decided.calls.end() || !target_alias) {
			continue;
		}
		const std::string &source_alias = call->value;
		std::optional<CallEnd> source = ends(source_alias);
		std::optional<CallEnd> target = ends(*target_alias);
		CallRoad road = call_decided->second.road;
		bool required_pairs = road == CallRoad::OPTIONAL_TARGET || road == CallRoad::OPTIONAL_SOURCE ||
		                      road == CallRoad::OPTIONAL_ENDS;
		if (road == CallRoad::BRIDGE) {
			// A weighted call joining its bridge between two own variables, one of them optional: the pair is
			// still required, only the hop to the optional end's own table is optional.
			// Unless the call is marked optional: then its pairs are not required either.
			required_pairs = !call_decided->second.optional && source && target && source->own && target->own &&
			                 source_alias != *target_alias && (source->optional || target->optional);
		}
		const RelationshipInfo *rel = required_pairs && source && target && !source->concept_name.empty()
		                                  ? catalog.FindRelationship(source->concept_name, call->name)
		                                  : nullptr;
		if (!rel) {
			continue;  // no such bridge, or one the writer refuses
		}
		PairBridge bridge;
		bool source_first = source->optional && (!target->optional || PlannedRank(decided, source_alias) < PlannedRank(decided, *target_alias));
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
		decided.pair_bridges[call] = bridge;
	}
}

void DecideMemberPlaces(plan::ScopeDecision &decided) {
	decided.member_places.clear();
	decided.nested_members.clear();
	std::map<plan::MemberJoin, size_t> first;  // the rank of the variable each join comes just before
	// The reads under `node` of the joins of the query's rows that are no optional variable's own: those where
	// it stands, and those of a value variable's value written again at it.
	std::function<void(const AstNode &, const AstNode *, size_t)> reads = [&](const AstNode &node,
	                                                                           const AstNode *rewrite, size_t into) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		auto landing = node.Is(NodeCode::COLUMN) ? decided.member_joins.find(MemberReadAt {&node, rewrite})
		                                         : decided.member_joins.end();
		plan::MemberJoin key {node.value, node.name, node.children.empty() ? nullptr : &node, node.own_join};
		if (landing != decided.member_joins.end() && !landing->second.scope && !landing->second.own_rows &&
		    landing->second.optional) {
			decided.nested_members.insert(key);  // written inside its variable's join, which comes before
		} else if (landing != decided.member_joins.end() && !landing->second.scope && !landing->second.own_rows) {
			auto part = decided.row_member_parts.find(key);
			auto registered = part == decided.row_member_parts.end()
			                      ? decided.registered_before.end()
			                      : decided.registered_before.find(part->second);
			// A join written before the variable is registered stands before its join already.
			bool joined_after = registered == decided.registered_before.end() || into < registered->second;
			auto known = first.find(key);
			if (joined_after && (known == first.end() || into < known->second)) {
				first[key] = into;
			}
		}
		auto bound = node.Is(NodeCode::VARIABLE) ? decided.bound_values.find(node.name) : decided.bound_values.end();
		if (bound != decided.bound_values.end() && bound->second.kind == plan::BoundValue::Kind::VALUE &&
		    bound->second.at && !rewrite) {
			reads(*bound->second.at, bound->second.at, into);
		}
		for (auto &child : node.children) {
			reads(*child, rewrite, into);
		}
	};
	auto written = [&](const std::vector<const AstNode *> &parts, const std::optional<std::string> &into) {
		for (size_t i = 0; into && i < parts.size(); i++) {
			reads(*parts[i], nullptr, PlannedRank(decided, *into));
		}
	};
	for (auto &condition : decided.condition_joins) {
		written({condition.first}, condition.second);
	}
	using For = plan::WrittenCondition::For;
	for (auto &condition : decided.written_joins) {
		const plan::WrittenCondition &what = condition.first;
		std::vector<const AstNode *> parts;
		if (what.kind == For::BINDING_PRESENCE) {
			for (auto &binding : decided.bindings) {
				if (binding.variable == what.node && binding.value) {
					parts.push_back(binding.value);
				}
			}
		} else if (what.node) {
			parts.push_back(what.node);
		}
		written(parts, condition.second);
	}
	for (auto &place : first) {
		decided.member_places[place.first] = decided.registration.at(place.second);
	}
}

} // namespace compile
} // namespace sovra
