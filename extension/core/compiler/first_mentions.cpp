// The variables and tables a query's parts name first, planned before each part is written: the
// registrations the writers made at a first mention, decided ahead (MentionsOf, PlanFirstMentions), and
// made just before the part that names them is written (RegisterMentions), which keeps the FROM order.
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "same_aggregates.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"
#include "scope_registration.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace compile {

void QueryCompiler::MentionsOf(const AstNode &written, bool variables,
                                const std::function<bool(const std::string &)> &known,
                                std::vector<const AstNode *> &out,
                                const std::function<bool(const AstNode &)> *into) const {
	MentionsIn(Registration(), decided_, written, variables, known, out, into);
}

void QueryCompiler::ReadsOf(const AstNode &written, const std::function<bool(const std::string &)> &own,
                            const PlannedVars &vars, std::set<std::string> &out) {
	// What CompileVariableValue, CompileColumn, BridgeColumn, the calls and the comparisons of keys find among
	// this compile's variables as they write it; an embedded query has a compiler of its own.
	if (written.Is(NodeCode::QUERY) || written.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	// What no enclosing query holds is registered here where it is read, if it was not before.
	auto read = [&](const std::string &alias) {
		if (own(alias) || !outer_ || !outer_->FindVarInScope(alias, nullptr)) {
			out.insert(alias);
		}
	};
	if (LocalScopeAt(written)) {
		// A negation or an arm reads the variables registered here that it names (CompileLocalVariables).
		std::set<std::string> named;
		plan::CollectAliases(written, named);
		for (auto &alias : named) {
			if (own(alias)) {
				out.insert(alias);
			}
		}
		return;
	}
	if (written.Is(NodeCode::FUNCTION_CALL) && plan::IsAggregateCall(written)) {
		ReadsOfAggregate(written, own, vars, out);
		return;
	}
	if (written.Is(NodeCode::VARIABLE)) {
		read(written.name);  // its path is the variable's, not a value read here
		return;
	} else if (written.Is(NodeCode::COLUMN)) {
		std::optional<plan::Bridge> bridge = plan::OwnedByBridge(written) ? plan::BridgeOfColumn(written) : std::nullopt;
		if (bridge) {
			read(bridge->source);
			read(bridge->target);
		} else if (!plan::OwnedByBridge(written)) {
			read(written.value);
		}
		// The variables its index places bind are bound there, not read (DecideIndexPlaces, DecideCalls).
		auto binds = decided_.index_binds.find(&written);
		if (binds != decided_.index_binds.end()) {
			for (auto &child : written.children) {
				if (!binds->second.count(child.get())) {
					ReadsOf(*child, own, vars, out);
				}
			}
			return;
		}
	} else if (written.Is(NodeCode::RELATIONSHIP_CALL) || written.Is(NodeCode::WEIGHTED_CALL)) {
		read(written.value);
		for (auto &child : written.children) {
			// The target: a relationship call's first unnamed constant, a weighted call's first child.
			if (child->Is(NodeCode::CONSTANT) && child->name.empty()) {
				read(child->value);
				break;
			}
			if (written.Is(NodeCode::WEIGHTED_CALL)) {
				break;
			}
		}
	}
	// A weighted call reads its value where it compares it, and the index values it does not bind
	// (CompileWeightedCall).
	auto call = written.Is(NodeCode::WEIGHTED_CALL) && written.ChildCount() >= 2 ? decided_.calls.find(&written)
	                                                                             : decided_.calls.end();
	for (auto &child : written.children) {
		bool unread = call != decided_.calls.end() &&
		              ((child.get() == &written.Child(1) && call->second.value != CallDecision::Value::COMPARED) ||
		               call->second.binds.count(child.get()) > 0);
		if (!unread) {
			ReadsOf(*child, own, vars, out);
		}
	}
}

void QueryCompiler::ReadsOfAggregate(const AstNode &aggregate, const std::function<bool(const std::string &)> &own,
                                     const PlannedVars &vars, std::set<std::string> &out) {
	// As CompileAggregate writes it. Over a value its own filters bind: a query of its own, reading nothing here.
	if (!OwnValueCalls(aggregate, &vars).empty()) {
		return;
	}
	const AstNode *arg = nullptr;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") &&
		    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
			arg = child.get();
			break;
		}
	}
	if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct" && arg->ChildCount() == 1) {
		arg = &arg->Child(0);
	}
	bool over_query = arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION));
	// Over rows of its own (own_member_rows): the columns of the query's rows it reads, as planned.
	const plan::AggregateRows &rows = AggregateRowsOf(aggregate);
	auto taken = rows.member_rows.find(&aggregate);
	if (taken != rows.member_rows.end() && taken->second != plan::AggregateRows::MemberRows::SCALAR &&
	    !over_query) {
		auto reads = rows.own_rows_reads.find(&aggregate);
		if (reads != rows.own_rows_reads.end()) {
			for (auto &entry : reads->second.columns) {
				out.insert(entry.first);
			}
		}
		return;
	}
	// Its filters and its argument, written here.
	for (auto &child : aggregate.children) {
		if (child->Is(NodeCode::FILTERS)) {
			ReadsOf(*child, own, vars, out);
		}
	}
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			ReadsOf(*child, own, vars, out);
		}
	}
}

void QueryCompiler::PlanItemReads(const AstNode &root, const PlannedVars &vars) {
	// What is registered when the projections are written: the variables as planned, those only they name,
	// and every first mention but those of the parts written last (the items read only what is registered
	// once they are written, or mention it first themselves).
	decided_.item_reads.clear();
	std::set<std::string> registered;
	auto take = [&registered](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			registered.insert(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	take(decided_.binding_mentions);
	take(decided_.grouping_mentions);
	take(decided_.projected_variables);
	for (auto &part : decided_.part_mentions) {
		take(part.second);
	}
	auto here = [&](const std::string &alias) { return vars.Find(alias) || registered.count(alias) > 0; };
	for (auto *item : plan::ProjectedItems(root)) {
		if (!decided_.scalar_isolation.Holds(item)) {
			ReadsOf(*item, here, vars, decided_.item_reads[item]);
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
	if (body_ == Body::QUERY) {
		for (auto *item : plan::ProjectedItems(root)) {
			parts.push_back(item);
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
	for (auto *item : plan::ProjectedItems(root)) {
		if (isolation.Holds(item)) {
			parts.push_back(item);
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

void QueryCompiler::PlanBindingRegistrations(const AstNode *filters, std::vector<std::string> &out) const {
	compile::PlanBindingRegistrations(decided_, filters, out);
}

void QueryCompiler::PlanWrittenMentions(const AstNode &part, const PlannedVars &vars, std::vector<std::string> &out) {
	compile::PlanWrittenMentions(Registration(), decided_, part, vars, out);
}

bool QueryCompiler::WritesScalarRows(const AstNode &aggregate) {
	return compile::WritesScalarRows(Groups(), decided_, aggregate);
}

void QueryCompiler::PlanExistenceOrder(const AstNode &count, const std::vector<const AstNode *> &sources,
                                       const PlannedVars &vars) {
	PlannedWrittenJoins written;
	compile::PlanExistenceOrder(Registration(), count, sources, vars, decided_, written);
	RecordWrittenJoins(written);
}

void QueryCompiler::PlanConditionJoins(const std::vector<const AstNode *> &conjuncts, const PlannedVars &vars,
                                       const AstNode *count) {
	PlannedWrittenJoins written;
	compile::PlanConditionJoins(Registration(), conjuncts, vars, count, decided_, written);
	RecordWrittenJoins(written);
}

void QueryCompiler::CheckPlannedRank(const AstNode &node, const std::string &alias) const {
	if (!decided_.registration_planned) {
		return;
	}
	const std::vector<std::string> &planned = decided_.registration;
	auto found = std::find(planned.begin(), planned.end(), alias);
	if (found == planned.end()) {
		Fail(node, "internal error: \"" + alias + "\" is registered, which the planned order does not hold");
	}
	if (static_cast<size_t>(found - planned.begin()) != var_order_.size()) {
		Fail(node, "internal error: \"" + alias + "\" is registered as variable " +
		               std::to_string(var_order_.size() + 1) + ", planned as variable " +
		               std::to_string(found - planned.begin() + 1));
	}
}

size_t QueryCompiler::RankOf(const std::string &alias) const {
	return PlannedRank(decided_, alias);
}

size_t QueryCompiler::RankInScope(const std::string &alias) {
	QueryCompiler *owner = nullptr;
	if (!FindVarInScope(alias, &owner)) {
		FailText("internal error: \"" + alias + "\" is no variable in scope");
	}
	return owner->RankOf(alias);
}

std::string QueryCompiler::PrintRegistrationOrderOf(const AstNode &root) {
	EagerGroupsOf(root);
	std::string out = "order";
	for (auto &alias : decided_.registration) {
		out += " " + alias;
	}
	out += "\n";
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		auto planned = decided_.condition_joins.find(conjunct);
		if (planned != decided_.condition_joins.end()) {
			out += (planned->second ? "join " + *planned->second + " holds " : std::string("where ")) +
			       DumpTree(*conjunct) + "\n";
		}
	}
	for (auto &written : decided_.written_joins) {
		out += plan::PrintWrittenJoin(written.first, written.second) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
