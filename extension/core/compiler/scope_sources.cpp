// The frame of a query's scope as free functions over its ScopeContext: its variables as their registration
// will take them (PlanVariableNode, PlannedSources, VariablesNamedBy), the walks they bind
// (PlannedTraversalBinds), and which optional variables its aggregates' rows take apart from the query's
// (DecideOptionalRowsApart).
#include "ast.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "plan_passes.hpp"
#include "same_aggregates.hpp"
#include "scope_decision.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

namespace {
// Whether a variable is reached through a member of another: its rows are that member's targets.
bool ReachedThroughMember(const AstNode &source) {
	return std::any_of(source.children.begin(), source.children.end(), [](const AstNodePtr &part) {
		return part->Is(NodeCode::COLUMN) ||
		       (part->Is(NodeCode::ALIAS) && part->ChildCount() == 1 && part->Child(0).Is(NodeCode::COLUMN));
	});
}

// The `steps` to what sources of `only` name go with the sources an aggregate takes (`own`) once every source
// of `only` whose path names them is taken too: read where what they lead to is.
void TakeLeadingSteps(const std::set<std::string> &steps, const std::set<std::string> &only,
                      const std::map<std::string, std::set<std::string>> &paths, std::set<std::string> &own) {
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &step : steps) {
			bool leads = !own.count(step) && std::all_of(paths.begin(), paths.end(), [&](const auto &other) {
				return !other.second.count(step) || !only.count(other.first) || own.count(other.first);
			});
			if (leads && own.insert(step).second) {
				grew = true;
			}
		}
	}
}


} // namespace
PlannedVar *PlanVariableNode(const ScopeContext &scope, PlannedVars &vars, const AstNode &node) {
	if (vars.vars.count(node.name)) {
		return nullptr;  // registered once, as first named
	}
	const plan::Variable *bound = scope.plan.OfSource(node);
	plan::Variable unbound;
	if (!bound) {
		unbound = plan::SourceOf(node, scope.catalog, scope.cte_names);  // as QueryCompiler::UnboundSource binds it
		bound = &unbound;
	}
	PlannedVar var;
	var.alias = node.name;
	var.optional = bound->optional;
	var.for_arms = bound->for_arms;
	var.walk = bound->source == plan::SourceKind::TRAVERSAL;
	var.path_traversal = bound->path_traversal;
	for (auto &child : node.children) {
		if (child->Is(NodeCode::COLUMN) || child->Is(NodeCode::ALIAS)) {
			var.path = child.get();
		}
	}
	var.kind = KindOf(bound->source);
	if (var.kind == VarKind::CONCEPT) {
		var.TakeConcept(scope.catalog.FindConcept(bound->concept_name), *bound);
		var.concept_name = bound->concept_name;
		var.key = bound->key;
		var.removal = scope.key_joins ? scope.key_joins->RemovalOf(node.name) : nullptr;
	}
	return &vars.vars.emplace(node.name, std::move(var)).first->second;
}

bool SourceMayBeMissing(const ScopeContext &scope, const AstNode &sources, const AstNode &source, int depth) {
	PlannedVars planned;
	const PlannedVar *var = PlanVariableNode(scope, planned, source);
	if (var && var->optional) {
		return true;
	}
	for (auto &part : source.children) {
		const AstNode *column = part->Is(NodeCode::ALIAS) && part->ChildCount() == 1 ? &part->Child(0) : part.get();
		if (!column->Is(NodeCode::COLUMN) || depth > 16) {
			continue;
		}
		for (auto &owner : sources.children) {
			if (owner->Is(NodeCode::VARIABLE) && owner->name == column->value &&
			    SourceMayBeMissing(scope, sources, *owner, depth + 1)) {
				return true;
			}
		}
	}
	return false;
}

void AggregatesWrittenIn(const std::set<const AstNode *> &written_apart, const AstNode &node,
                         std::set<const AstNode *> &out) {
	if (written_apart.count(&node)) {
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || plan::AggregateNames().count(node.name))) {
		out.insert(&node);  // written as an aggregate (CompileFunction), a carrier of filters among them
	}
	for (auto &child : node.children) {
		AggregatesWrittenIn(written_apart, *child, out);
	}
}

void VariablesNamedBy(const ScopeContext &scope, const AstNode &written, bool values,
                      const std::function<bool(const std::string &)> &known, std::vector<const AstNode *> &out) {
	if (scope.written_apart.count(&written)) {
		return;
	}
	if (written.Is(NodeCode::VARIABLE) &&
	    (written.value == "Primitive" ? values : scope.catalog.FindConcept(written.value) != nullptr) &&
	    !known(written.name) && !scope.Deferred(written.name) && !scope.Enclosing(written.name) &&
	    std::none_of(out.begin(), out.end(), [&](const AstNode *named) { return named->name == written.name; })) {
		out.push_back(&written);
	}
	for (auto &child : written.children) {
		VariablesNamedBy(scope, *child, values, known, out);
	}
}

PlannedVars PlannedSources(const ScopeContext &scope, const AstNode &root,
                           const std::vector<std::pair<std::string, std::string>> &own_rows,
                           std::map<std::string, bool> &computed_keys) {
	// RegisterVariable's and SetupConceptVar's reading of each variable node, before any is registered.
	const CatalogSnapshot &catalog = scope.catalog;
	PlannedVars out;
	std::vector<PlannedVar *> order;
	auto planned = [&order](PlannedVar *var) {
		if (var && !var->walk) {
			order.push_back(var);  // a walk's rows are no table keyed by its concept's identity
		}
	};
	for (auto &own : own_rows) {
		// Bound as ReadEnclosingThroughOwnRows will register it: a source of the enclosing variable's concept.
		AstNode node;
		node.code = NodeCode::VARIABLE;
		node.name = own.first;
		node.value = own.second;
		planned(PlanVariableNode(scope, out, node));
	}
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto *node : plan::JoinOrder(*sources)) {
			if (!node->Is(NodeCode::VARIABLE) || scope.Deferred(node->name)) {
				continue;  // a source of a correlated sub-query
			}
			planned(PlanVariableNode(scope, out, *node));
		}
	}
	// Then the variables the filters name besides (registered before the filters bind anything).
	if (const AstNode *filters = root.FindChild(NodeCode::FILTERS)) {
		VariablesNamedBy(scope, *filters, false, [&out](const std::string &alias) { return out.vars.count(alias) > 0; },
		                 out.named);
		for (auto *node : out.named) {
			planned(PlanVariableNode(scope, out, *node));
		}
	}
	// Asked in the order registration asks it, of the variables it asks it of (SetupConceptVar): one table
	// keyed by several fields named "id", no view, no rule's rows, no walk, no subtype's table beside it.
	for (auto *var : order) {
		const ConceptInfo *info = var->info;
		if (!info || !scope.options.lacks_identity_column || var->identity.size() < 2 || var->key != "id" ||
		    info->table.empty() || catalog.FindView(info->name) || catalog.IsSynthetic(info->name)) {
			continue;
		}
		auto asked = computed_keys.find(var->alias);
		if (asked == computed_keys.end()) {
			const plan::VariableRows *given = scope.key_joins ? scope.key_joins->RowsOf(var->alias) : nullptr;
			if (!(given ? given->branches
			            : plan::ConceptBranches(catalog, scope.options, scope.cte_names, info->name)).empty()) {
				continue;
			}
			asked = computed_keys.emplace(var->alias, scope.options.lacks_identity_column(info->table)).first;
		}
		var->computed_key = asked->second;
	}
	return out;
}

std::vector<TraversalBind> PlannedTraversalBinds(const ScopeContext &scope, const AstNode &root,
                                                 const std::vector<std::string> &own_rows) {
	// The variables registered before the binds are written, in their order: the enclosing variables read
	// through rows of the query's own (no walk), then the sources a correlated sub-query leaves, each alias
	// as first listed; each as its registration binds it.
	std::vector<std::string> order(own_rows.begin(), own_rows.end());
	std::map<std::string, plan::Variable> registered;
	for (auto &alias : own_rows) {
		registered.emplace(alias, plan::Variable());
	}
	std::vector<const AstNode *> nodes;
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto *node : plan::JoinOrder(*sources)) {
			if (!node->Is(NodeCode::VARIABLE) || scope.Deferred(node->name) || registered.count(node->name)) {
				continue;
			}
			const plan::Variable *bound = scope.plan.OfSource(*node);
			registered.emplace(node->name, bound ? *bound : plan::SourceOf(*node, scope.catalog, scope.cte_names));
			order.push_back(node->name);
			nodes.push_back(node);
		}
	}
	std::vector<TraversalBind> binds;
	// Each walk's ends, as its registration reads its options (SetupTraversalVar).
	for (auto *node : nodes) {
		if (registered.at(node->name).source != plan::SourceKind::TRAVERSAL) {
			continue;
		}
		const AstNode *options = node->FindChild(NodeCode::OPTIONS);
		if (!options) {
			continue;
		}
		if (options->name == plan::RPQ_MARKER) {
			if (options->ChildCount() >= 6 && !options->Child(3).name.empty()) {
				binds.push_back({node->name, options->Child(3).name, "dst"});
			}
		} else if (options->ChildCount() >= 5) {
			binds.push_back({node->name, options->Child(3).value, "start_node"});
			binds.push_back({node->name, options->Child(4).value, "end_node"});
		}
	}
	// The variables over a path traversal's nodes, as the binder found them (plan::Variable::walk).
	for (auto &alias : order) {
		const std::string &walk = registered.at(alias).walk;
		auto found = walk.empty() ? registered.end() : registered.find(walk);
		if (found != registered.end() && found->second.path_traversal) {
			binds.push_back({walk, alias, "node_id"});
		}
	}
	// Bound once both of its variables are registered and they are two. An end that no variable of this query
	// names but an enclosing query's does is that query's row: the walk starts (or ends) at it, as a
	// relationship call binds an enclosing end.
	std::vector<TraversalBind> out;
	for (auto &bind : binds) {
		bool enclosing = !registered.count(bind.other) && bind.column != "node_id" && scope.Enclosing(bind.other);
		if (!bind.other.empty() && bind.other != bind.traversal && registered.count(bind.traversal) &&
		    (registered.count(bind.other) || enclosing)) {
			out.push_back(bind);
		}
	}
	return out;
}

void DecideOptionalRowsApart(const ScopeContext &scope, const AstNode &root, plan::ScopeDecision &decided,
                             std::map<const AstNode *, std::set<std::string>> &out) {
	out.clear();
	// The aggregates written over the query's rows, as PlanAggregateFilterJoins finds them.
	std::set<const AstNode *> written;
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		AggregatesWrittenIn(scope.written_apart, *conjunct, written);
	}
	for (auto *item : plan::ProjectedItems(root)) {
		AggregatesWrittenIn(scope.written_apart, *item, written);
	}
	if (const AstNode *options = root.FindChild(NodeCode::OPTIONS)) {
		AggregatesWrittenIn(scope.written_apart, *options, written);
	}
	std::vector<const AstNode *> named;
	for (auto *aggregate : written) {
		if (!aggregate->name.empty()) {
			named.push_back(aggregate);
		}
	}
	const AstNode *sources = root.FindChild(NodeCode::SOURCES);
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	plan::GroupingKind grouped = plan::GroupingOfQuery(scope.plan, root);
	bool rollup = grouped == plan::GroupingKind::ROLLUP;
	bool keyed = grouping && !rollup &&
	             std::any_of(grouping->children.begin(), grouping->children.end(),
	                         [](const AstNodePtr &key) { return !key->Is(NodeCode::CONSTANT); });
	if (!sources) {
		return;
	}
	// The aggregates of the conditions on groups, and those the items hold.
	std::set<const AstNode *> conditions, items;
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		AggregatesWrittenIn(scope.written_apart, *conjunct, conditions);
	}
	for (auto *item : plan::ProjectedItems(root)) {
		AggregatesWrittenIn(scope.written_apart, *item, items);
	}
	// Without keys of its own, a query groups its rows by the items holding no aggregate (the statement's
	// GROUP BY), or, of totals only (one beside a condition on a total too), totals all of them.
	bool totals_only =
	    plan::TotalsBesideTotals(root, grouped) || (plan::TotalsOnly(root, grouped) && plan::AnyTotal(conditions));
	std::vector<const AstNode *> implicit = plan::ImplicitGroupKeys(root, grouped);
	// One aggregate alone is over the query's rows, unless it is a condition on the groups of its own keys, or,
	// without keys, on the groups of the query's items: the variables only it names, joined to the query's
	// rows, would drop the groups whose rows have none.
	auto own_keys = [](const AstNode *aggregate) {
		const AstNode *per = aggregate->FindChild(NodeCode::GROUPING);
		return per && !per->children.empty();
	};
	auto on_items_groups = [&](const AstNode *aggregate) {
		return !keyed && !implicit.empty() && !own_keys(aggregate) && conditions.count(aggregate) > 0;
	};
	// Or an item of a query that groups its rows (by keys, its own or the query's, or by the other items).
	auto item_of_groups = [&](const AstNode *aggregate) {
		return items.count(aggregate) && !conditions.count(aggregate) && !scope.scalar_aggregates.count(aggregate) &&
		       (keyed || own_keys(aggregate) || !implicit.empty());
	};
	// Copies of one aggregate (an item and the sort key ordering by it) are one aggregate here; a condition on
	// the groups is one of its own.
	plan::SameAggregates copies =
	    plan::SameAggregatesAmong(named, [&](const AstNode *aggregate) { return !conditions.count(aggregate); });
	size_t distinct = copies.Distinct(named);
	if (distinct < 2 && std::none_of(named.begin(), named.end(), [&](const AstNode *aggregate) {
		    return (keyed && conditions.count(aggregate) && own_keys(aggregate)) || on_items_groups(aggregate) ||
		           item_of_groups(aggregate);
	    })) {
		return;
	}
	// What each aggregate would take apart: the optional variables only it names, and the others.
	struct Taken {
		const AstNode *aggregate;
		std::set<std::string> own, required;
		bool per_keys, total, condition;
	};
	std::vector<Taken> taken;
	for (auto *aggregate : named) {
		const AstNode *filters = aggregate->FindChild(NodeCode::FILTERS);
		const AstNode *value = plan::AggregatedValue(*aggregate);
		const AstNode *per = aggregate->FindChild(NodeCode::GROUPING);
		bool per_keys = per && !per->children.empty();
		// A total over all the query's rows, or an aggregate per group, takes the variables only it names
		// (`c.staff.age` binds the member's target, `.where(employs(c, s))` binds s) as rows of its own: all
		// the query's rows, or the group's, joined to them.
		bool total = scope.scalar_aggregates.count(aggregate) > 0;
		// A condition on the groups of its own keys takes the variables only it names, optional or not (as
		// per_key_groups takes those of the aggregates per keys the projections hold).
		bool condition = per_keys && !total && conditions.count(aggregate) > 0;
		// Alone, a condition on the groups of the query's items, or an item of a query that groups its rows,
		// takes the targets of members only it reads (joined to the query's rows, a row without targets would
		// leave its group: count(c.head.name).per(c) counts 0 for a company without a head; an item leaves
		// an optional variable's targets there, whose join keeps every row); either the required variables of
		// stored entities only it reads as values (or a call's end binds) too: with the query's rows, one without
		// rows would leave no group (count(c.cname).where(c.head(h)).per(c) is 0 for each company with no people).
		// A copy that is no item (a sort key) is one when one of its copies is.
		bool item = distinct < 2 && !total && copies.AnyCopy(aggregate, item_of_groups);
		bool members_only = item || (distinct < 2 && !total && on_items_groups(aggregate));
		std::set<std::string> keys;
		if (per_keys) {
			plan::CollectAliases(*per, keys);
		}
		// Its own rows are the query's groups or its own keys'.
		bool filtered = filters && !filters->children.empty();
		if ((value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION))) ||
		    (scope.value_calls && !scope.value_calls(*aggregate).empty()) || rollup ||
		    !(keyed || per_keys || total || totals_only || !implicit.empty())) {
			continue;
		}
		std::set<std::string> inside;
		plan::CollectAliases(*aggregate, inside);
		std::set<std::string> in_filters;
		if (filtered) {
			plan::CollectAliases(*filters, in_filters);
		}
		std::map<std::string, std::set<std::string>> paths;
		std::set<std::string> only = plan::NamedOnlyBy(root, *aggregate, copies.of[aggregate], paths);
		std::set<std::string> mentioned = plan::ValueMentions(*aggregate), walked = plan::WalkEnds(root);
		bool plain_keys = plan::SingleFieldIdentities(*sources, inside, scope.plan);
		std::set<std::string> own, required, steps;
		for (auto &source : sources->children) {
			if (!source->Is(NodeCode::VARIABLE) || !only.count(source->name)) {
				continue;
			}
			PlannedVars one;
			const PlannedVar *var = PlanVariableNode(scope, one, *source);
			// A variable reached through a member of another (its rows are that member's targets), one its own
			// filters bind, or, per group, an optional one its filters join.
			bool through_member = ReachedThroughMember(*source);
			if (!var || var->walk || var->kind != VarKind::CONCEPT) {
				continue;
			}
			bool bound = in_filters.count(source->name) > 0;
			bool member = through_member && !(item && SourceMayBeMissing(scope, *sources, *source));
			if (!inside.count(source->name)) {
				if (member) {
					steps.insert(source->name);  // a step to what it names: its, where what it leads to is
				}
			} else if (member || (!members_only && (bound || (!total && var->optional && (filtered || condition)))) ||
			           ((item || !plan::NamesOptional(*sources, only)) && members_only && plain_keys && !var->optional &&
			            source->children.empty() && mentioned.count(source->name) && !keys.count(source->name) &&
			            !walked.count(source->name) && !scope.catalog.IsSynthetic(var->concept_name))) {
				own.insert(source->name);
			} else if ((!members_only && (!total || conditions.count(aggregate)) && !var->optional &&
			            source->children.empty() && !keys.count(source->name)) ||
			           (item && var->optional && bound)) {
				required.insert(source->name);  // (an optional one its filters join goes where they are written)
			}
		}
		if (item) {
			plan::TakeReachedSources(only, inside, paths, own);
		}
		TakeLeadingSteps(steps, only, paths, own);
		taken.push_back(Taken {aggregate, std::move(own), std::move(required), per_keys, total, condition});
	}
	// Aggregates per keys of their own over variables only each names: in one statement each would count the
	// others' rows as well (per_key_groups writes them apart when the query groups by the same keys).
	size_t fanning = std::count_if(taken.begin(), taken.end(), [&](const Taken &t) {  // copies counted once
		return t.per_keys && !t.total && !t.required.empty() && copies.First(t.aggregate);
	});
	for (auto &t : taken) {
		// Over rows of its own (a condition on groups, joining optional variables of its own, or beside another
		// aggregate per keys over variables of its own), it takes the other variables only it names as well:
		// joined to the query's rows, each would multiply the others'.
		// So is a condition without keys over groups or totals: its unfiltered variables are its own as well.
		bool grouped_condition = !t.per_keys && conditions.count(t.aggregate) &&
		                         (t.total || keyed || totals_only || !implicit.empty());
		if (!t.own.empty() || t.condition || grouped_condition || (t.per_keys && !t.total && fanning >= 2)) {
			t.own.insert(t.required.begin(), t.required.end());
		}
		if (!t.own.empty()) {
			out[t.aggregate] = std::move(t.own);
			if (!t.per_keys && !t.total) {
				decided.totals_apart = decided.totals_apart || totals_only;
				if (!implicit.empty()) {
					decided.implicit_keys = implicit;
				}
			}
		}
	}
}

void PlanProjectedVariables(const ScopeContext &scope, const AstNode &root, PlannedVars &vars,
                            std::vector<const AstNode *> &projected) {
	// Written as the projections name them, each would be registered only once its projection is written,
	// after every decision on the query's rows was taken without it: eager_aggregation would group the rows
	// of the other variables before a join that multiplies them, and fail on the aggregate over its rows.
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	if (!projections) {
		return;
	}
	VariablesNamedBy(scope, *projections, false, [&vars](const std::string &alias) { return vars.vars.count(alias) > 0; },
	                 projected);
	for (auto *node : projected) {
		PlanVariableNode(scope, vars, *node);
	}
}

void DecideItemNames(const ScopeContext &scope, const AstNode &root, const PlannedVars &vars,
                     std::map<const AstNode *, std::string> &names) {
	// The variables as planned (a step's target, a walk), else as the enclosing queries registered them, else
	// as the sources name them (one an aggregate takes as rows of its own is no variable of the query's rows).
	auto concept_of = [&scope, &vars, &root](const std::string &alias) -> const ConceptInfo * {
		if (const PlannedVar *planned = vars.Find(alias)) {
			return planned->kind == VarKind::CONCEPT && !planned->concept_name.empty()
			           ? scope.catalog.FindConcept(planned->concept_name)
			           : nullptr;
		}
		const Var *var = scope.Enclosing(alias);
		if (!var && scope.Apart(alias)) {
			const AstNode *sources = root.FindChild(NodeCode::SOURCES);
			for (size_t i = 0; sources && i < sources->ChildCount(); i++) {
				const AstNode &source = sources->Child(i);
				if (source.Is(NodeCode::VARIABLE) && source.name == alias && !source.FindChild(NodeCode::OPTIONS)) {
					return scope.catalog.FindConcept(source.value);
				}
			}
		}
		return var && var->kind == VarKind::CONCEPT && !var->concept_name.empty()
		           ? scope.catalog.FindConcept(var->concept_name)
		           : nullptr;
	};
	auto walk = [&scope, &vars](const std::string &alias) {
		if (const PlannedVar *planned = vars.Find(alias)) {
			return planned->path_traversal;
		}
		const Var *var = scope.Enclosing(alias);
		return var && var->path_traversal;
	};
	for (auto *item : plan::ProjectedItems(root)) {
		if (item->Is(NodeCode::ALIAS) || item->Is(NodeCode::COLUMN) || item->Is(NodeCode::VARIABLE)) {
			continue;  // named by the query
		}
		std::string name = plan::TreeItemName(*item, concept_of, walk, scope.catalog, scope.options.keywords.get());
		if (!name.empty()) {
			names[item] = name;
		}
	}
}


std::vector<plan::PrimitiveBinding> BindPrimitivesAs(const AstNode *root, const std::vector<const AstNode *> &conjuncts,
                                                     const plan::PrimitiveStateOf &own_state) {
	std::map<std::string, bool> named;  // the query's tree searched once per alias
	plan::PrimitiveStateOf state_of = [&](const std::string &alias) {
		plan::PrimitiveState state = own_state(alias);
		if (!state.own && root) {
			auto found = named.find(alias);
			if (found == named.end()) {
				found = named.emplace(alias, plan::NamesValueVariable(*root, alias)).first;
			}
			state.named = found->second;
		}
		return state;
	};
	return plan::BindPrimitiveVariables(conjuncts, state_of);
}

std::vector<plan::PrimitiveBinding> PlannedPrimitiveBindings(const ScopeContext &scope, const AstNode *root,
                                                             const std::vector<const AstNode *> &conjuncts,
                                                             const PlannedVars &vars) {
	return BindPrimitivesAs(root, conjuncts, [&](const std::string &alias) {
		plan::PrimitiveState state;
		const PlannedVar *known = vars.Find(alias);
		state.own = known != nullptr;
		state.enclosing = !state.own && scope.Enclosing(alias) != nullptr;
		state.primitive = !known || known->kind == VarKind::PRIMITIVE;
		state.bound = false;  // nothing is registered yet
		return state;
	});
}

std::vector<plan::PrimitiveBinding> PlannedBindings(const ScopeContext &scope, const AstNode &root, const PlannedVars &vars,
                                                    const AstNode *naming) {
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	if (!filters) {
		return {};
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	return PlannedPrimitiveBindings(scope, naming, conjuncts, vars);
}

void DecideDefaults(const AstNode &written, const PlannedVars &vars, std::set<const AstNode *> &defaults) {
	defaults.clear();
	std::set<std::string> optional_paths;
	for (auto &entry : vars.vars) {
		if (entry.second.optional && (entry.second.path || entry.second.for_arms)) {
			optional_paths.insert(entry.first);
		}
	}
	if (optional_paths.empty()) {
		return;
	}
	std::vector<const AstNode *> stack {&written};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::DISJUNCTION) && node->ChildCount() == 2) {
			std::set<std::string> read;
			plan::CollectAliases(node->Child(0), read);
			for (auto &alias : read) {
				if (optional_paths.count(alias)) {
					defaults.insert(node);
					break;
				}
			}
		} else if (node->Is(NodeCode::FUNCTION_CALL) && node->name == "coalesce" && node->ChildCount() >= 2) {
			// A chain of arms (`m.where(c).select(v) | ... | default`): any arm may give the value.
			std::set<std::string> read;
			for (auto &arm : node->children) {
				plan::CollectAliases(*arm, read);
			}
			if (std::any_of(read.begin(), read.end(),
			                [&](const std::string &alias) { return optional_paths.count(alias) > 0; })) {
				defaults.insert(node);
			}
		}
		for (auto &child : node->children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				stack.push_back(child.get());
			}
		}
	}
}

void DecideMemberPresence(const ScopeContext &scope, const AstNode &written, const std::vector<const AstNode *> &top,
                          const PlannedVars &vars, std::set<const AstNode *> &presence) {
	presence.clear();
	std::set<const AstNode *> at_top = plan::ThroughNames(top);
	const CatalogSnapshot &catalog = scope.catalog;
	// The concept of the concept variable `alias` where this compile writes a read of it; null otherwise. A
	// variable whose join the plan removed is read by the key standing for it, as its member's own rows are.
	auto concept_of = [&](const std::string &alias) -> const std::string * {
		if (const PlannedVar *var = vars.Find(alias)) {
			return var->kind == VarKind::CONCEPT && var->info ? &var->info->name : nullptr;
		}
		const Var *var = scope.Enclosing(alias);
		return var && var->kind == VarKind::CONCEPT ? &var->concept_name : nullptr;
	};
	std::vector<const AstNode *> stack {&written};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		// "m == null" and "m != null" stand anywhere: the member's rows read in a join would keep none where it
		// has no value, and one row per value where it has several.
		bool against_null = node->Is(NodeCode::BINARY) &&
		                    (node->name == "==" || node->name == "=" || node->name == "!=" || node->name == "<>") &&
		                    node->ChildCount() == 2 && IsNullConstant(node->Child(1));
		const AstNode *column =
		    (node->Is(NodeCode::PRESENCE) && node->ChildCount() == 1) || against_null ? &node->Child(0) : nullptr;
		if (column && (against_null || !at_top.count(node)) && column->Is(NodeCode::COLUMN) && column->children.empty() &&
		    !plan::OwnedByBridge(*column)) {
			const std::string *concept_name = concept_of(column->value);
			const RelationshipInfo *rel = concept_name && !catalog.FindProperty(*concept_name, column->name)
			                                  ? catalog.FindRelationship(*concept_name, column->name)
			                                  : nullptr;
			const ConceptInfo *target =
			    rel && rel->mapping.kind == MappingKind::FKT ? catalog.FindConcept(rel->target) : nullptr;
			if (rel && (rel->mapping.kind == MappingKind::JT || (target && !target->table.empty()))) {
				presence.insert(node);
			}
		}
		for (auto &child : node->children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				stack.push_back(child.get());
			}
		}
	}
}

} // namespace compile
} // namespace sovra
