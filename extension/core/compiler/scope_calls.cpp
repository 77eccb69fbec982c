// The filters of a query's scope as its compile will write them, decided after the frame and the writes of its
// negations (DecideFilters): the value variables they name and bind, the conditions the bindings take, the
// presence tests, and the roads of the relationship and weighted calls among them; and their printer.
#include "scope_writes.hpp"

#include "apart_aggregates.hpp"
#include "ast.hpp"
#include "plan_passes.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

namespace {

// A relationship call standing as one of the query's own conditions, its ends as they stand.
CallRoad RelationshipRoad(const CallEnd &source, const CallEnd &target, bool same_end,
                          bool optional_mark, MappingKind kind, bool existence_test) {
	if (source.own && target.own) {
		if (!optional_mark && (source.optional || target.optional) && kind != MappingKind::JV) {
			// A call without its own optional mark is required even when an end is an optional variable:
			// its stored pairs filter the rows (a source without a pair is dropped).
			if (kind == MappingKind::JT && !same_end) {
				// The bridge's rows are the pairs; an optional end's own table is LEFT JOINed to them, so a
				// pair naming an entity with no row of its own keeps the pair with that end missing.
				if (target.optional && !source.optional) {
					return CallRoad::OPTIONAL_TARGET;
				}
				return source.optional && !target.optional ? CallRoad::OPTIONAL_SOURCE : CallRoad::OPTIONAL_ENDS;
			}
			if (kind == MappingKind::FK || kind == MappingKind::FKT) {
				return CallRoad::OPTIONAL_END;
			}
			return CallRoad::PAIR_BRIDGE;
		}
		return CallRoad::JOIN;
	}
	// Inside an existence test, with one end enclosing: the bridge joins the body's rows instead of nesting a
	// second correlated test.
	if (existence_test && kind == MappingKind::JT && !optional_mark && (source.own || target.own) &&
	    !source.optional && !target.optional) {
		return CallRoad::BODY_BRIDGE;
	}
	return CallRoad::TEST;
}

} // namespace


CallEndOf PlannedCallEnds(const PlannedVars &vars) {
	return [&vars](const std::string &alias) -> std::optional<CallEnd> {
		const PlannedVar *var = vars.Find(alias);
		if (!var) {
			return std::nullopt;
		}
		CallEnd end;
		end.own = true;
		end.optional = var->optional;
		if (var->kind == VarKind::CONCEPT && var->info) {
			end.concept_name = var->info->name;
		}
		end.removed = var->removal != nullptr;
		end.derived = var->rows.synthetic;
		return end;
	};
}

std::set<const AstNode *> BoundByBindings(const std::vector<plan::PrimitiveBinding> &bindings, const AstNode &call) {
	std::set<const AstNode *> out;
	for (auto &binding : bindings) {
		bool call_or_member = binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		                      binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER;
		if (call_or_member && binding.conjunct == &call && binding.variable) {
			out.insert(binding.variable);
		}
	}
	return out;
}

CallDecision::Value WeightedValueOf(const ScopeContext &context, const AstNode &call, const std::set<const AstNode *> &binds) {
	const AstNode &value = call.Child(1);
	if (binds.count(&value)) {
		return CallDecision::Value::BOUND;
	}
	if (!value.Is(NodeCode::VARIABLE) || value.value != "Primitive") {
		return CallDecision::Value::COMPARED;
	}
	// A variable named once in the whole query, and not by an enclosing query: nothing else binds or reads it.
	auto mentions = context.plan.value_mentions.find(value.name);
	if (mentions == context.plan.value_mentions.end() || mentions->second != 1 ||
	    context.Enclosing(value.name)) {
		return CallDecision::Value::COMPARED;
	}
	return CallDecision::Value::NAMED_NOWHERE_ELSE;
}

void DecideCalls(const ScopeContext &context, bool existence_test, const std::vector<const AstNode *> &conjuncts,
                 const CallEndOf &own_end, const CallsBinding &binds_of, plan::ScopeDecision &decided) {
	// An end no own variable names is an enclosing query's, registered before this query's sources are.
	auto end_of = [&](const std::string &alias) -> std::optional<CallEnd> {
		if (std::optional<CallEnd> own = own_end(alias)) {
			return own;
		}
		const Var *var = context.Enclosing(alias);
		if (!var) {
			return std::nullopt;
		}
		CallEnd end;
		end.optional = var->optional;
		if (var->kind == VarKind::CONCEPT) {
			end.concept_name = var->concept_name;
		}
		return end;
	};
	for (auto *conjunct : conjuncts) {
		const AstNode &call = *conjunct;
		if (const AstNode *member = plan::IndexedMemberOf(call)) {
			decided.index_binds[member] = binds_of(call);
			continue;
		}
		if (call.Is(NodeCode::RELATIONSHIP_CALL) && !plan::IsGraphCall(call)) {
			// A call the writer refuses (no target, an unknown end or relationship) is left undecided: the
			// writer reports it before it reads the road.
			bool optional_mark = false;
			const AstNode *target_node = nullptr;
			for (auto &child : call.children) {
				if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
					optional_mark = IsOptionalMark(*child);
				} else if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !target_node) {
					target_node = child.get();
				}
			}
			std::optional<CallEnd> source = end_of(call.value);
			std::optional<CallEnd> target = target_node ? end_of(target_node->value) : std::nullopt;
			const RelationshipInfo *rel = source && target && !source->concept_name.empty()
			                                  ? context.catalog.FindRelationship(source->concept_name, call.name)
			                                  : nullptr;
			if (rel) {
				CallDecision decision;
				decision.road = RelationshipRoad(*source, *target, call.value == target_node->value, optional_mark,
				                                 rel->mapping.kind, existence_test);
				decided.calls[&call] = decision;
			}
			continue;
		}
		if (call.Is(NodeCode::WEIGHTED_CALL) && call.ChildCount() >= 2 && call.Child(0).Is(NodeCode::CONSTANT)) {
			std::optional<CallEnd> source = end_of(call.value);
			std::optional<CallEnd> target = end_of(call.Child(0).value);
			if (!source || !target) {
				continue;
			}
			// The bridge joins this query's rows where the call is one of its conditions between its own
			// variables, or where it binds a value or an index variable (either end may then be an enclosing
			// query's); anywhere else the pair is tested.
			CallDecision decision;
			decision.binds = binds_of(call);
			decision.road = (source->own && target->own) || !decision.binds.empty() ? CallRoad::BRIDGE : CallRoad::TEST;
			decision.value = WeightedValueOf(context, call, decision.binds);
			decision.optional = decision.road == CallRoad::BRIDGE && source->own && target->own &&
			                    call.value != call.Child(0).value && call.Child(0).MarkedOptional();
			decided.calls[&call] = std::move(decision);
		}
	}
}

PlannedVars DecideFilters(const ScopeContext &context, bool existence_test, const AstNode &root, PlannedVars vars,
                          std::vector<plan::PrimitiveBinding> bindings, plan::ScopeDecision &decided) {
	std::vector<const AstNode *> conjuncts;
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	if (filters) {
		for (auto &child : filters->children) {
			CollectConjuncts(*child, conjuncts);
		}
	}
	// What BindPrimitives registers and consumes: the graph calls, then the value variables the filters name
	// and those they bind (the bindings were decided before any of them is registered: PlannedBindings).
	decided.consumed = plan::FiltersTakenByBindings(conjuncts, bindings);
	auto value_variable = [&vars](const std::string &alias) -> PlannedVar & {
		PlannedVar &var = vars.vars[alias];
		if (var.alias.empty()) {
			var.alias = alias;
			var.kind = VarKind::PRIMITIVE;
		}
		return var;
	};
	if (filters) {
		for (auto *variable : plan::PrimitiveVariablesOf(conjuncts)) {
			value_variable(variable->name);
		}
	}
	for (auto &binding : bindings) {
		value_variable(binding.variable ? binding.variable->name : binding.alias).bound_value = true;
	}
	// presence_tests as CompileFilters takes them, the variables as registered by then.
	plan::ConceptOf concept_of = [&context, &vars](const std::string &alias, bool enclosing) -> const std::string * {
		if (const PlannedVar *var = vars.Find(alias)) {
			return var->kind == VarKind::CONCEPT && !var->removal ? &var->info->name : nullptr;
		}
		const Var *var = enclosing ? context.Enclosing(alias) : nullptr;
		return var && var->kind == VarKind::CONCEPT && !var->eliminated ? &var->concept_name : nullptr;
	};
	decided.presence =
	    plan::DecidePresenceTests(root, conjuncts, decided.consumed, context.catalog, context.options, concept_of);
	decided.planned_filters = filters;
	decided.named_variables = vars.named;
	decided.bindings = std::move(bindings);  // read by BindPrimitives and the calls' decision
	// The calls first: a weighted call's value named nowhere else is no first mention of the part holding it.
	DecideCalls(context, existence_test, conjuncts, PlannedCallEnds(vars),
	            [&decided](const AstNode &call) { return BoundByBindings(decided.bindings, call); }, decided);
	return vars;
}

std::string PrintFilterDecisions(const AstNode &root, const plan::ScopeDecision &decided, const PlannedVars &vars) {
	static const char *const kinds[] = {"concept", "primitive", "table"};
	static const char *const values[] = {"compared", "bound", "named nowhere else"};
	std::string out;
	for (auto &entry : vars.vars) {
		const PlannedVar &var = entry.second;
		out += "at filters " + var.alias + " " + kinds[static_cast<int>(var.kind)] + (var.bound_value ? " bound" : "") +
		       (var.optional ? " optional" : "") + "\n";
	}
	for (auto *node : decided.named_variables) {
		out += "filters name " + DumpTree(*node) + "\n";
	}
	out += decided.planned_filters ? "filters planned\n" : "";
	std::vector<const AstNode *> conjuncts;
	if (decided.planned_filters) {
		for (auto &child : decided.planned_filters->children) {
			CollectConjuncts(*child, conjuncts);
		}
	}
	out += plan::PrintPresenceTests(decided.presence, conjuncts);
	out += plan::PrintPrimitiveBindings(decided.bindings);
	out += plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		std::string line = decided.consumed.count(&node) ? "consumed " + DumpTree(node) + "\n" : "";
		auto call = decided.calls.find(&node);
		if (call != decided.calls.end()) {
			const CallDecision &taken = call->second;
			line += "call " + DumpTree(node) + ": " + CallRoadName(taken.road) + ", value " +
			        values[static_cast<int>(taken.value)] + (taken.optional ? ", optional" : "");
			for (auto *bound : taken.binds) {
				line += ", binds " + DumpTree(*bound);
			}
			line += "\n";
		}
		auto index = decided.index_binds.find(&node);
		if (index != decided.index_binds.end()) {
			line += "index of " + DumpTree(node) + " binds";
			for (auto *bound : index->second) {
				line += " " + DumpTree(*bound);
			}
			line += "\n";
		}
		return line;
	});
	return out;
}

} // namespace compile
} // namespace sovra
