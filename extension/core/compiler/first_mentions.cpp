// The variables and tables a query's parts name first, planned before each part is written: the
// registrations the writers made at a first mention, decided ahead (MentionsOf, PlanFirstMentions), and
// made just before the part that names them is written (RegisterMentions), which keeps the FROM order.
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace compile {

void QueryCompiler::MentionsOf(const AstNode &written, bool variables,
                                const std::function<bool(const std::string &)> &known,
                                std::vector<const AstNode *> &out,
                                const std::function<bool(const AstNode &)> *into) const {
	// What CompileVariableValue, CompileEntityEquality and CompileColumn find nowhere in scope as they write it.
	// An aggregate's argument and filters may be written by a compiler of its own (rows per key, a value of its
	// own), which registers what it reads there.
	if (written.Is(NodeCode::QUERY) || written.Is(NodeCode::SET_OPERATION) || LocalScopeAt(written) ||
	    ExistenceTestOf(written) || (IsAggregateCall(written) && !(into && (*into)(written)))) {
		return;
	}
	const std::string *alias = nullptr;
	if (variables && written.Is(NodeCode::VARIABLE) &&
	    (written.value == "Primitive" || shared_.catalog.FindConcept(written.value) != nullptr) &&
	    !Deferred(written.name)) {
		alias = &written.name;
	} else if (written.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(written) &&
	           (cte_names_.count(written.value) || written.value.find('.') != std::string::npos)) {
		alias = &written.value;
	}
	// The rows of one aggregate (PerKeyAggregate) read the query's own sources anew, the tables it reads by name
	// among them: the queries around that query enclose them.
	QueryCompiler *enclosing = outer_ && root_ && outer_->root_ == root_ ? outer_->outer_ : outer_;
	if (alias && !alias->empty() && !known(*alias) && (!enclosing || !enclosing->FindVarInScope(*alias, nullptr)) &&
	    std::none_of(out.begin(), out.end(), [&](const AstNode *named) {
		    return (named->Is(NodeCode::COLUMN) ? named->value : named->name) == *alias;
	    })) {
		out.push_back(&written);
	}
	// A weighted call already decided (DecideCalls, DecideOtherCalls) whose value is named nowhere else: nothing
	// reads that value and the writer registers it nowhere (CompileWeightedCall).
	auto call = written.Is(NodeCode::WEIGHTED_CALL) && written.ChildCount() >= 2 ? decided_.calls.find(&written)
	                                                                             : decided_.calls.end();
	const AstNode *unread =
	    call != decided_.calls.end() && call->second.value == CallDecision::Value::NAMED_NOWHERE_ELSE ? &written.Child(1)
	                                                                                               : nullptr;
	for (auto &child : written.children) {
		if (child.get() != unread) {
			MentionsOf(*child, variables, known, out, into);
		}
	}
}

void QueryCompiler::PlanFirstMentions(const AstNode &root, const PlannedVars &vars,
                                      const std::vector<plan::PrimitiveBinding> &bindings) {
	// Registered before the filters, in this order: the variables as planned but those only the projections
	// name, then what the bindings' values mention (the tables they read), then what the grouping keys mention;
	// then what each filter mentions, the variables only the projections name, what each projection mentions and
	// what the sort keys mention.
	std::set<std::string> projected_only, mentioned;
	for (auto *node : decided_.projected_variables) {
		projected_only.insert(node->name);
	}
	auto known = [&](const std::string &alias) {
		return (vars.Find(alias) && !projected_only.count(alias)) || mentioned.count(alias) > 0;
	};
	auto take = [&mentioned](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			mentioned.insert(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	decided_.binding_mentions.clear();
	decided_.grouping_mentions.clear();
	decided_.part_mentions.clear();
	for (auto &binding : bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			continue;  // written with its call
		}
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		if (written) {
			MentionsOf(*written, false, known, decided_.binding_mentions);
		}
	}
	take(decided_.binding_mentions);
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	if (grouping && body_ == Body::QUERY) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				MentionsOf(*key, true, known, decided_.grouping_mentions);
			}
		}
	}
	take(decided_.grouping_mentions);
	// The parts as CompileFilters and CompileSelect write them, in their order.
	std::vector<const AstNode *> parts;
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), shared_.options);
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided_.held_filters.count(conjunct)) {
			parts.push_back(conjunct);
		}
	}
	size_t filter_parts = parts.size();
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	if (projections && body_ == Body::QUERY) {
		for (auto &child : projections->children) {
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				for (auto &inner : child->children) {
					parts.push_back(inner.get());
				}
			} else {
				parts.push_back(child.get());
			}
		}
	}
	for (size_t i = 0; i < parts.size(); i++) {
		if (i == filter_parts) {
			for (auto *node : decided_.projected_variables) {
				mentioned.insert(node->name);
			}
		}
		if (decided_.scalar_isolation.Holds(parts[i])) {
			continue;
		}
		std::vector<const AstNode *> first;
		MentionsOf(*parts[i], true, known, first);
		if (!first.empty()) {
			take(first);
			decided_.part_mentions[parts[i]] = std::move(first);
		}
	}
	// The sort keys, once the projections are written (unless one holds a scalar aggregate: written last).
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	if (options && body_ == Body::QUERY && !decided_.scalar_isolation.sort_keys) {
		std::vector<const AstNode *> first;
		MentionsOf(*options, true, known, first);
		if (!first.empty()) {
			decided_.part_mentions[options] = std::move(first);
		}
	}
	// What the filters' writing reads of the variables registered by then.
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	PlannedVars at_filters = FiltersVariables(vars);
	decided_.equality_joins = EqualityJoinsOf(conjuncts, at_filters);
	decided_.contradiction = false;
	if (depth_ == 0) {
		plan::SingleValuedOf single_valued = [this, &at_filters](const AstNode &column) {
			const PlannedVar *owner = at_filters.Find(column.value);
			if (!owner) {
				// A table read by name that a filter mentions first: registered then, as a table variable.
				return !plan::OwnedByBridge(column) &&
				       (cte_names_.count(column.value) > 0 || column.value.find('.') != std::string::npos);
			}
			return owner->kind == VarKind::TABLE ||
			       (owner->kind == VarKind::CONCEPT && owner->info &&
			        shared_.catalog.FindProperty(owner->info->name, column.name) != nullptr);
		};
		decided_.contradiction = plan::DecideContradiction(conjuncts, decided_.consumed, shared_.options, single_valued);
	}
}

void QueryCompiler::PlanLateMentions(const AstNode &root, const PlannedVars &vars) {
	// Once every other part is written: what the variables as planned and the other parts' first mentions give
	// is registered by then.
	decided_.late_mentions.clear();
	const plan::ScalarIsolation &isolation = decided_.scalar_isolation;
	if (isolation.holders.empty() || body_ != Body::QUERY) {
		return;
	}
	std::set<std::string> mentioned;
	auto take = [&mentioned](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			mentioned.insert(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	take(decided_.binding_mentions);
	take(decided_.grouping_mentions);
	for (auto &part : decided_.part_mentions) {
		take(part.second);
	}
	auto known = [&](const std::string &alias) { return vars.Find(alias) || mentioned.count(alias) > 0; };
	// The aggregates WriteAggregate writes here, into the query's rows: not one over a value its own filters
	// bind (its own compiler writes it), nor one over rows of its own (own_member_rows: what it mentions first
	// joins those rows).
	std::function<bool(const AstNode &)> into = [&](const AstNode &aggregate) {
		return !decided_.rows.own_members.count(&aggregate) && OwnValueCalls(aggregate, &vars).empty();
	};
	// In the late phase's order: the filters, the projection items, then the sort keys.
	std::vector<const AstNode *> parts;
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), shared_.options);
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (isolation.Holds(conjunct) && !decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided_.held_filters.count(conjunct)) {
			parts.push_back(conjunct);
		}
	}
	if (const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &child : projections->children) {
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				for (auto &inner : child->children) {
					if (isolation.Holds(inner.get())) {
						parts.push_back(inner.get());
					}
				}
			} else if (isolation.Holds(child.get())) {
				parts.push_back(child.get());
			}
		}
	}
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	if (options && isolation.sort_keys) {
		parts.push_back(options);
	}
	for (auto *part : parts) {
		std::vector<const AstNode *> first;
		MentionsOf(*part, true, known, first, &into);
		take(first);
		decided_.late_mentions.emplace_back(part, std::move(first));
	}
}

PlannedVars QueryCompiler::FiltersVariables(const PlannedVars &vars) {
	PlannedVars out = vars;
	for (auto *node : decided_.projected_variables) {
		out.vars.erase(node->name);
	}
	for (auto *mentions : {&decided_.binding_mentions, &decided_.grouping_mentions}) {
		for (auto *node : *mentions) {
			if (node->Is(NodeCode::COLUMN)) {
				PlannedVar &table = out.vars[node->value];
				table.alias = node->value;
				table.kind = VarKind::TABLE;
			} else {
				PlanVariableNode(out, *node);
			}
		}
	}
	return out;
}

void QueryCompiler::RegisterMentions(const std::vector<const AstNode *> &mentions, const std::string *unqualified) {
	// As MentionsOf planned them: the rows of one aggregate register what the query around them holds anew.
	QueryCompiler *enclosing = outer_ && root_ && outer_->root_ == root_ ? outer_->outer_ : outer_;
	auto held = [&](const std::string &alias) {
		return FindVar(alias) || (enclosing && enclosing->FindVarInScope(alias, nullptr));
	};
	for (auto *node : mentions) {
		if (node->Is(NodeCode::COLUMN)) {
			if (!held(node->value)) {
				RegisterTableOwner(node->value);
			}
		} else if (!held(node->name)) {
			Var &var = RegisterVariable(*node);
			if (var.path_node) {
				CompilePathChild(var, *var.path_node, unqualified);
			}
		}
	}
}

} // namespace compile
} // namespace sovra
