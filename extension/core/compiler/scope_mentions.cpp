// The decisions on a query's scope after its filters and the roads of their calls (scope_mentions.hpp): the other
// calls and the bound values, the values equated apart, the windows' partitions, the aggregates' value calls and
// what each part names first.
#include "scope_mentions.hpp"

#include "apart_aggregates.hpp"
#include "ast.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

void DecideBoundValues(plan::ScopeDecision &decided) {
	using Kind = plan::BoundValue::Kind;
	std::map<std::string, plan::BoundValue> values;
	auto bind = [&values](const std::string &alias, Kind kind, const AstNode *at, size_t place) {
		plan::BoundValue value;
		value.kind = kind;
		value.at = at;
		value.place = place;
		values.emplace(alias, value);
	};
	// A graph call's result and an equality's other side as the bindings say; a weighted call's and an indexed
	// member's columns as their decisions do.
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			bind(binding.alias, Kind::GRAPH_RESULT, binding.conjunct, binding.argument);
		} else if (binding.kind == plan::PrimitiveBindingKind::EQUALITY) {
			bind(binding.alias, Kind::VALUE, binding.value, 0);
		}
	}
	for (auto &call : decided.calls) {
		const AstNode &node = *call.first;
		if (!node.Is(NodeCode::WEIGHTED_CALL) || node.ChildCount() < 2) {
			continue;
		}
		if (call.second.value == CallDecision::Value::BOUND) {
			bind(node.Child(1).name, Kind::CALL_VALUE, &node, 0);
		}
		for (size_t i = 2; i < node.ChildCount(); i++) {
			if (call.second.binds.count(&node.Child(i))) {
				bind(node.Child(i).name, Kind::CALL_INDEX, &node, i - 2);
			}
		}
	}
	for (auto &member : decided.index_binds) {
		const AstNode &node = *member.first;
		for (auto *variable : member.second) {
			size_t place = 0;
			while (place < node.ChildCount() && &node.Child(place) != variable) {
				place++;
			}
			if (place < node.ChildCount()) {
				bind(variable->name, Kind::MEMBER_INDEX, &node, place);
			} else {
				bind(variable->name, Kind::MEMBER_VALUE, &node, 0);  // the equality's other side
			}
		}
	}
	decided.bound_values = std::move(values);
}

void DecideOtherCalls(const ScopeContext &context, const AstNode &tree, plan::ScopeDecision &decided) {
	// Every call not among the conditions decided before (a projection's item, an aggregate's filter, a
	// disjunction's arm, a sort key...) is a test of the pair, which binds nothing. The queries inside,
	// the negations and arms binding variables of their own and the existence tests are written by compilers
	// of their own, which decide theirs.
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &tree && decided.written_apart.count(&node)) {
			return;
		}
		bool call = node.Is(NodeCode::RELATIONSHIP_CALL) ? !plan::IsGraphCall(node)
		                                                 : node.Is(NodeCode::WEIGHTED_CALL);
		if (call && !decided.calls.count(&node)) {
			CallDecision test;
			if (node.Is(NodeCode::WEIGHTED_CALL) && node.ChildCount() >= 2) {
				test.value = WeightedValueOf(context, node, test.binds);
			}
			decided.calls[&node] = std::move(test);
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(tree);
	DecideBoundValues(decided);  // the last of the calls' decisions: what the value variables they bind are bound to
}

void RefuseValuesEquatedApart(const ScopeContext &context, const plan::ScopeDecision &decided, const AstNode &root,
                              const PlannedVars &vars) {
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	if (!filters) {
		return;
	}
	auto unbound = [&](const AstNode &side) {
		if (!side.Is(NodeCode::VARIABLE) || side.value != "Primitive" || !side.children.empty()) {
			return false;
		}
		const PlannedVar *var = vars.Find(side.name);
		return (!var || var->kind == VarKind::PRIMITIVE) && !decided.bound_values.count(side.name) &&
		       !context.Enclosing(side.name);
	};
	// Down the conditions' `&`, `|` and not_(...), `apart` naming the first `|` or not_ passed on the way.
	std::function<void(const AstNode &, const char *)> visit = [&](const AstNode &node, const char *apart) {
		if (decided.written_apart.count(&node)) {
			return;  // a negation or an arm binding variables of its own: its compile decides them
		}
		if (node.Is(NodeCode::CONJUNCTION) || node.Is(NodeCode::DISJUNCTION)) {
			const char *inside = apart ? apart : node.Is(NodeCode::DISJUNCTION) ? "inside an arm of |" : nullptr;
			for (auto &child : node.children) {
				visit(*child, inside);
			}
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && node.name == "NOT") {
			for (auto &child : node.children) {
				visit(*child, apart ? apart : "under not_(...)");
			}
			return;
		}
		if (!apart || !node.Is(NodeCode::BINARY) || (node.name != "=" && node.name != "==") ||
		    node.ChildCount() != 2) {
			return;
		}
		for (int side = 0; side < 2; side++) {
			if (unbound(node.Child(side)) && !unbound(node.Child(1 - side))) {
				const std::string &name = node.Child(side).name;
				bool negated = std::string(apart).rfind("under", 0) == 0;
				std::string condition = negated ? "not_(<condition on " + name + ">)" : "<a> | <condition on " + name + ">";
				FailText("where(): the value variable \"" + name + "\" is equated with a value only " + apart +
				         ", and an equality there binds it for nothing outside that condition. Write the equality as "
				         "a condition of its own, where(" + name + " == <expression>, " + condition +
				         "), or compare the expression itself inside: where(" +
				         (negated ? "not_(<expression> > 1)" : "<a> | (<expression> > 1)") +
				         "); an arm or a negation that reads it may bind it for itself: (" + name +
				         " == <expression>) & <condition on " + name + ">");
			}
		}
	};
	for (auto &child : filters->children) {
		visit(*child, nullptr);
	}
}

const AstNode *PartitionOf(const AstNode &window) {
	const AstNode *partition = nullptr;
	for (auto &child : window.children) {
		if (child->Is(NodeCode::GROUPING)) {
			partition = child.get();
		}
	}
	return partition;
}

namespace {

// Whether the window key `key` reads variables of the enclosing queries only: one value for all the rows here.
bool ReadsOnlyEnclosingVariables(const ScopeContext &context, const AstNode &key, const PlannedVars &vars) {
	bool reads = false, own = false;
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || plan::IsAggregateCall(node)) {
			own = true;  // values of rows of their own, not of the enclosing row
			return;
		}
		const std::string *alias = node.Is(NodeCode::VARIABLE) ? &node.name
		                           : node.Is(NodeCode::COLUMN) ? &node.value
		                                                       : nullptr;
		if (alias) {
			// One of this compile's own variables as planned, or one no enclosing query has registered (a
			// bridge's own rows are joined in this compile's rows).
			reads = true;
			own = own || plan::OwnedByBridge(node) || vars.Find(*alias) || !context.Enclosing(*alias);
		}
		for (auto &child : node.children) {
			walk(*child);
		}
	};
	walk(key);
	return reads && !own;
}

} // namespace

void DecideWindowPartitions(const ScopeContext &context, const AstNode &tree, const PlannedVars &vars,
                            std::map<const AstNode *, std::vector<const AstNode *>> &partitions) {
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &tree && context.written_apart.count(&node)) {
			return;  // its own compile decides
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
			std::vector<const AstNode *> &keys = partitions[&node];
			keys.clear();
			const AstNode *partition = PartitionOf(node);
			for (size_t i = 0; partition && i < partition->ChildCount(); i++) {
				if (!ReadsOnlyEnclosingVariables(context, partition->Child(i), vars)) {
					keys.push_back(&partition->Child(i));
				}
			}
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(tree);
}

std::vector<const AstNode *> OwnValueCallsOf(const plan::BoundPlan &plan, const AstNode *own_rows_of,
                                             const plan::ScopeDecision &decided, const AstNode &aggregate,
                                             const std::function<bool(const std::string &)> &bound_before,
                                             const std::function<bool(const std::string &)> &known) {
	std::vector<const AstNode *> out;
	auto found = plan.aggregate_values.find(&aggregate);
	if (found == plan.aggregate_values.end()) {
		return out;
	}
	if (&aggregate == own_rows_of && decided.own_value_joins) {
		// The aggregate's own rows decided them before their sources were registered (DecideOwnValueCalls): once
		// their bridges are joined, the values they bind are bound here too.
		return decided.own_value_joins->calls;
	}
	for (auto *call : found->second) {
		// A value bound before (by this query's filters or an enclosing query's) is one the call compares with; so
		// are ends that are not variables of these queries (the call reports them). Its value and index variables:
		// the call compares with them when every one was bound before. An indexed member's equality
		// ("price(s, d, x)") has the member's owner for its two ends.
		const AstNode *member = call->Is(NodeCode::WEIGHTED_CALL) ? nullptr : plan::MemberEqualityOf(*call, nullptr, true);
		std::vector<const AstNode *> variables =
		    member ? plan::MemberEqualityVariables(*call, true) : plan::WeightedVariables(*call);
		const std::string &source_end = member ? member->value : call->value;
		const std::string &target_end = member ? member->value : call->Child(0).value;
		bool compared = !variables.empty();
		for (auto *variable : variables) {
			compared = compared && bound_before(variable->name);
		}
		if (compared || !known(source_end) || !known(target_end)) {
			continue;
		}
		out.push_back(call);
	}
	return out;
}

std::vector<const AstNode *> PlannedOwnValueCalls(const ScopeContext &scope, const AstNode *own_rows_of,
                                                  const plan::ScopeDecision &decided, const AstNode &aggregate,
                                                  const PlannedVars &planned) {
	// Bound before: a variable of the query's that is no value variable, or one its filters bind; else an
	// enclosing query's.
	auto bound_before = [&](const std::string &alias) {
		const PlannedVar *known = planned.Find(alias);
		return known ? known->kind != VarKind::PRIMITIVE || known->bound_value : scope.Enclosing(alias) != nullptr;
	};
	auto known = [&](const std::string &alias) { return planned.Find(alias) || scope.Enclosing(alias); };
	return OwnValueCallsOf(scope.plan, own_rows_of, decided, aggregate, bound_before, known);
}

void DecideOwnValueCalls(const ScopeContext &context, const AstNode *root, const AstNode &aggregate,
                         const PlannedVars &planned, plan::ScopeDecision &decided) {
	// The calls among the aggregate's filters that bind a value for its own rows join their bridges to them;
	// each binds the variables neither this query's filters nor an enclosing query bound. Where the aggregate
	// stands in a top-level filter these rows write (CompileFilters), that writing joins them.
	OwnValueJoins joins;
	joins.calls = PlannedOwnValueCalls(context, nullptr, decided, aggregate, planned);
	if (!joins.calls.empty() && root && decided.planned_filters) {
		std::vector<const AstNode *> conjuncts;
		for (auto &child : decided.planned_filters->children) {
			CollectConjuncts(*child, conjuncts);
		}
		std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, context.options);
		for (auto *conjunct : conjuncts) {
			if (joins.filter || decided.consumed.count(conjunct) || always_holding.count(conjunct) ||
			    decided.held_filters.count(conjunct) || decided.scalar_isolation.Holds(conjunct)) {
				continue;
			}
			std::set<const AstNode *> written;
			AggregatesWrittenIn(decided.written_apart, *conjunct, written);
			joins.filter = written.count(&aggregate) ? conjunct : nullptr;
		}
	}
	decided.own_value_joins = joins;
	auto binds_of = [&context, &planned](const AstNode &call) {
		std::set<const AstNode *> out;
		std::set<std::string> named;
		for (auto *variable : call.Is(NodeCode::WEIGHTED_CALL) ? plan::WeightedVariables(call)
		                                                       : plan::MemberEqualityVariables(call, true)) {
			if (!named.insert(variable->name).second) {
				continue;
			}
			const PlannedVar *known = planned.Find(variable->name);
			bool unbound = known ? known->kind == VarKind::PRIMITIVE && !known->bound_value
			                     : !context.Enclosing(variable->name);
			if (unbound) {
				out.insert(variable);
			}
		}
		return out;
	};
	// A call of a relationship to values binds its value to the value column of its own join, as an indexed
	// member's equality binds (DecideCalls decides those).
	std::vector<const AstNode *> calls;
	for (auto *call : joins.calls) {
		if (const AstNode *member = plan::ValueCallMemberOf(*call, nullptr, true)) {
			decided.index_binds[member] = binds_of(*call);
		} else if (call->Is(NodeCode::WEIGHTED_CALL) || plan::IndexedMemberOf(*call)) {
			calls.push_back(call);
		}
	}
	// Its ends are the query's variables, registered again in these rows.
	const AstNode *sources = root ? root->FindChild(NodeCode::SOURCES) : nullptr;
	auto own_end = [&context, &planned, sources](const std::string &alias) -> std::optional<CallEnd> {
		if (std::optional<CallEnd> end = PlannedCallEnds(planned)(alias)) {
			return end;
		}
		for (size_t i = 0; sources && i < sources->ChildCount(); i++) {
			const AstNode &source = sources->Child(i);
			if (source.name == alias) {
				const plan::Variable *bound = context.plan.OfSource(source);
				CallEnd end;
				end.own = true;
				end.optional = bound && bound->optional;
				if (bound && KindOf(bound->source) == VarKind::CONCEPT) {
					end.concept_name = bound->concept_name;
				}
				return end;
			}
		}
		return std::nullopt;
	};
	DecideCalls(context, false, calls, own_end, binds_of, decided);
}

void DecideValueCalls(const ScopeContext &context, const AstNode *own_rows, const AstNode &root, const PlannedVars &vars,
                      plan::ScopeDecision &decided) {
	decided.value_calls.emplace();
	std::vector<const AstNode *> pending {&root};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (node != &root && (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION))) {
			continue;  // written by a compile of its own
		}
		if (node->Is(NodeCode::FUNCTION_CALL) && plan::IsAggregateCall(*node) && node != own_rows) {
			std::vector<const AstNode *> calls = PlannedOwnValueCalls(context, own_rows, decided, *node, vars);
			if (!calls.empty()) {
				(*decided.value_calls)[node] = std::move(calls);
			}
		}
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
}

void WalkMentions(const ScopeContext &context, const plan::ScopeDecision &decided, const OwnRowsOf &own_rows,
                  const AstNode &written, bool variables, const std::function<bool(const std::string &)> &known,
                  std::vector<const AstNode *> &out, const std::function<bool(const AstNode &)> *into, bool as_written) {
	// What CompileVariableValue, CompileEntityEquality and CompileColumn find nowhere in scope as they write it.
	// An aggregate's argument and filters may be written by a compiler of its own (rows per key, a value of its
	// own), which registers what it reads there. The parts beside a negation's existence test (plan::LocalWrite::
	// beside) are this compile's too, and so are walked, up to what compiles of their own write in them.
	if (decided.written_apart.count(&written) || (plan::IsAggregateCall(written) && !(into && (*into)(written)))) {
		return;
	}
	if (&written == own_rows.aggregate) {
		// Written into its own rows in the order WriteAggregate writes its parts.
		for (auto *part : own_rows.parts) {
			WalkMentions(context, decided, own_rows, *part, variables, known, out, into, as_written);
		}
		return;
	}
	const std::string *alias = nullptr;
	if (variables && written.Is(NodeCode::VARIABLE) &&
	    (written.value == "Primitive" || context.catalog.FindConcept(written.value) != nullptr) &&
	    !context.Deferred(written.name)) {
		alias = &written.name;
	} else if (written.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(written) &&
	           (context.cte_names.count(written.value) || written.value.find('.') != std::string::npos)) {
		alias = &written.value;
	}
	// The rows of one aggregate (PerKeyAggregate) read the query's own sources anew, the tables it reads by name
	// among them: the queries around that query enclose them (context.Enclosing).
	if (alias && !alias->empty() && !known(*alias) && !context.Enclosing(*alias) &&
	    std::none_of(out.begin(), out.end(), [&](const AstNode *named) {
		    return (named->Is(NodeCode::COLUMN) ? named->value : named->name) == *alias;
	    })) {
		out.push_back(&written);
	}
	// A weighted call already decided (DecideCalls, DecideOtherCalls) whose value is named nowhere else: nothing
	// reads that value and the writer registers it nowhere (CompileWeightedCall).
	auto call = written.Is(NodeCode::WEIGHTED_CALL) && written.ChildCount() >= 2 ? decided.calls.find(&written)
	                                                                             : decided.calls.end();
	const AstNode *unread =
	    call != decided.calls.end() && call->second.value == CallDecision::Value::NAMED_NOWHERE_ELSE ? &written.Child(1)
	                                                                                              : nullptr;
	if (as_written && plan::IsAggregateCall(written)) {
		for (auto *part : plan::AggregatePartsAsWritten(written)) {
			WalkMentions(context, decided, own_rows, *part, variables, known, out, into, as_written);
		}
		return;
	}
	for (auto &child : written.children) {
		if (child.get() != unread) {
			WalkMentions(context, decided, own_rows, *child, variables, known, out, into, as_written);
		}
	}
}

PlannedVars FiltersVariables(const ScopeContext &context, const plan::ScopeDecision &decided, const PlannedVars &vars) {
	PlannedVars out = vars;
	for (auto *node : decided.projected_variables) {
		out.vars.erase(node->name);
	}
	for (auto *mentions : {&decided.binding_mentions, &decided.grouping_mentions}) {
		for (auto *node : *mentions) {
			if (node->Is(NodeCode::COLUMN)) {
				PlannedVar &table = out.vars[node->value];
				table.alias = node->value;
				table.kind = VarKind::TABLE;
			} else {
				PlanVariableNode(context, out, *node);
			}
		}
	}
	return out;
}

std::map<const AstNode *, plan::EqualityJoin> EqualityJoinsOf(const ScopeContext &context,
                                                              const std::vector<const AstNode *> &conjuncts,
                                                              const PlannedVars &vars) {
	plan::MemberOwnerOf own_variable = [&vars](const std::string &alias) {
		plan::MemberOwner owner;
		const PlannedVar *var = vars.Find(alias);
		if (var && var->kind == VarKind::CONCEPT && var->info) {
			owner.concept_name = &var->info->name;
			owner.optional = var->optional;
		}
		return owner;
	};
	return plan::DecideEqualityJoins(conjuncts, context.catalog, context.options, own_variable);
}

void PlanFirstMentions(const ScopeContext &context, Body body, const OwnRowsOf &own_rows, const AstNode &root,
                       const PlannedVars &vars, const std::vector<plan::PrimitiveBinding> &bindings,
                       plan::ScopeDecision &decided) {
	// Registered before the filters, in this order: the variables as planned but those only the projections
	// name, then what the bindings' values mention (the tables they read), then what the grouping keys mention;
	// then what each filter mentions, the variables only the projections name, what each projection mentions and
	// what the sort keys mention.
	std::set<std::string> projected_only, mentioned;
	for (auto *node : decided.projected_variables) {
		projected_only.insert(node->name);
	}
	std::function<bool(const std::string &)> known = [&](const std::string &alias) {
		return (vars.Find(alias) && !projected_only.count(alias)) || mentioned.count(alias) > 0;
	};
	auto take = [&mentioned](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			mentioned.insert(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	auto mentions_of = [&](const AstNode &written, bool variables, std::vector<const AstNode *> &out) {
		WalkMentions(context, decided, own_rows, written, variables, known, out, nullptr, false);
	};
	decided.binding_mentions.clear();
	decided.grouping_mentions.clear();
	decided.part_mentions.clear();
	for (auto &binding : bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			continue;  // written with its call
		}
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		if (written) {
			mentions_of(*written, false, decided.binding_mentions);
		}
	}
	take(decided.binding_mentions);
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	if (grouping && body == Body::QUERY) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				mentions_of(*key, true, decided.grouping_mentions);
			}
		}
	}
	take(decided.grouping_mentions);
	// The parts as CompileFilters and CompileSelect write them, in their order.
	std::vector<const AstNode *> parts;
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), context.options);
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (!decided.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided.held_filters.count(conjunct)) {
			parts.push_back(conjunct);
		}
	}
	size_t filter_parts = parts.size();
	if (body == Body::QUERY) {
		for (auto *item : plan::ProjectedItems(root)) {
			parts.push_back(item);
		}
	}
	for (size_t i = 0; i < parts.size(); i++) {
		if (i == filter_parts) {
			for (auto *node : decided.projected_variables) {
				mentioned.insert(node->name);
			}
		}
		if (decided.scalar_isolation.Holds(parts[i])) {
			continue;
		}
		std::vector<const AstNode *> first;
		mentions_of(*parts[i], true, first);
		if (!first.empty()) {
			take(first);
			decided.part_mentions[parts[i]] = std::move(first);
		}
	}
	// The sort keys, once the projections are written (unless one holds a scalar aggregate: written last).
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	if (options && body == Body::QUERY && !decided.scalar_isolation.sort_keys) {
		std::vector<const AstNode *> first;
		mentions_of(*options, true, first);
		if (!first.empty()) {
			decided.part_mentions[options] = std::move(first);
		}
	}
	// What the filters' writing reads of the variables registered by then.
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	PlannedVars at_filters = FiltersVariables(context, decided, vars);
	decided.equality_joins = EqualityJoinsOf(context, conjuncts, at_filters);
	decided.contradiction = false;
	if (context.key_joins) {
		// The outermost query (the one its key joins are decided for).
		plan::SingleValuedOf single_valued = [&context, &at_filters](const AstNode &column) {
			const PlannedVar *owner = at_filters.Find(column.value);
			if (!owner) {
				// A table read by name that a filter mentions first: registered then, as a table variable.
				return !plan::OwnedByBridge(column) &&
				       (context.cte_names.count(column.value) > 0 || column.value.find('.') != std::string::npos);
			}
			return owner->kind == VarKind::TABLE ||
			       (owner->kind == VarKind::CONCEPT && owner->info &&
			        context.catalog.FindProperty(owner->info->name, column.name) != nullptr);
		};
		decided.contradiction = plan::DecideContradiction(conjuncts, decided.consumed, context.options, single_valued);
	}
}

} // namespace compile
} // namespace sovra
