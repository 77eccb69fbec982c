// The variables and tables a query's parts name first, planned before each part is written: the
// registrations the writers made at a first mention, decided ahead (MentionsOf, PlanFirstMentions), and
// made just before the part that names them is written (RegisterMentions), which keeps the FROM order.
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "same_aggregates.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"
#include "scope_mentions.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace compile {

void QueryCompiler::MentionsOf(const AstNode &written, bool variables,
                                const std::function<bool(const std::string &)> &known,
                                std::vector<const AstNode *> &out,
                                const std::function<bool(const AstNode &)> *into) const {
	WalkMentions(written, variables, known, out, into, false);
}

void QueryCompiler::WrittenMentionsOf(const AstNode &written, const std::function<bool(const std::string &)> &known,
                                      std::vector<const AstNode *> &out,
                                      const std::function<bool(const AstNode &)> &into) const {
	WalkMentions(written, true, known, out, &into, true);
}

void QueryCompiler::WalkMentions(const AstNode &written, bool variables,
                                 const std::function<bool(const std::string &)> &known,
                                 std::vector<const AstNode *> &out,
                                 const std::function<bool(const AstNode &)> *into, bool as_written) const {
	compile::WalkMentions(Scope(), decided_, OwnRows(), written, variables, known, out, into, as_written);
}

OwnRowsOf QueryCompiler::OwnRows() const {
	OwnRowsOf rows;
	rows.aggregate = own_rows_of_;
	if (own_rows_of_) {
		rows.parts = compile::OwnRowsParts(*own_rows_of_, decided_);
	}
	return rows;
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
	auto add = [&out](const std::string &alias) {
		if (std::find(out.begin(), out.end(), alias) == out.end()) {
			out.push_back(alias);
		}
	};
	if (!filters) {
		return;
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	for (auto *node : decided_.named_variables) {
		add(node->name);
	}
	// The graph calls first, each binding its value arguments in the order of its columns.
	const std::vector<plan::PrimitiveBinding> &bindings = decided_.bindings;
	for (auto *conjunct : conjuncts) {
		if (!IsGraphCall(*conjunct)) {
			continue;
		}
		std::vector<const plan::PrimitiveBinding *> arguments;
		for (auto &binding : bindings) {
			if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL && binding.conjunct == conjunct) {
				arguments.push_back(&binding);
			}
		}
		std::stable_sort(arguments.begin(), arguments.end(), [](const plan::PrimitiveBinding *a,
		                                                        const plan::PrimitiveBinding *b) {
			return a->argument < b->argument;
		});
		for (auto *argument : arguments) {
			add(argument->alias);
		}
	}
	for (auto *variable : plan::PrimitiveVariablesOf(conjuncts)) {
		add(variable->name);
	}
	for (auto *node : decided_.binding_mentions) {
		add(node->Is(NodeCode::COLUMN) ? node->value : node->name);
	}
	for (auto &binding : bindings) {
		if (binding.kind != plan::PrimitiveBindingKind::GRAPH_CALL) {
			add(binding.variable->name);
		}
	}
}

void QueryCompiler::PlanWrittenMentions(const AstNode &part, const PlannedVars &vars, std::vector<std::string> &out) {
	// What the writing of `part` registers as it goes (once its planned first mentions are): the first
	// mentions inside the aggregates it writes into the query's rows, then what each negation or arm it writes
	// has beside its test (PlanBesideMentions), in the order they are written: the tree's, but an aggregate's
	// filters before its argument.
	auto known = [&out](const std::string &alias) { return std::find(out.begin(), out.end(), alias) != out.end(); };
	auto add_mentions = [&out](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			std::string alias = node->Is(NodeCode::COLUMN) ? node->value : node->name;
			if (std::find(out.begin(), out.end(), alias) == out.end()) {
				out.push_back(alias);
			}
		}
	};
	// (over rows of its own or not: own_member_rows registers what it mentions first as it is written)
	std::function<bool(const AstNode &)> into = [&](const AstNode &aggregate) {
		return &aggregate == own_rows_of_ || OwnValueCalls(aggregate, &vars).empty();
	};
	std::vector<const AstNode *> inside;
	WrittenMentionsOf(part, known, inside, into);
	add_mentions(inside);
	std::function<void(const AstNode &)> scopes = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || ExistenceTestOf(node) ||
		    (IsAggregateCall(node) && !into(node))) {
			return;
		}
		if (LocalScopeAt(node)) {
			auto write = shared_.local_writes.find(&node);
			if (write != shared_.local_writes.end()) {
				for (auto *beside : write->second.beside) {
					std::vector<const AstNode *> first;
					MentionsOf(*beside, true, known, first);
					add_mentions(first);
					scopes(*beside);
				}
			}
			return;
		}
		if (IsAggregateCall(node)) {
			for (auto *inner : plan::AggregatePartsAsWritten(node)) {
				scopes(*inner);
			}
			return;
		}
		for (auto &child : node.children) {
			scopes(*child);
		}
	};
	scopes(part);
}

bool QueryCompiler::WritesScalarRows(const AstNode &aggregate) {
	return compile::WritesScalarRows(Groups(), decided_, aggregate);
}

void QueryCompiler::PlanScalarRows(const PlannedVars &vars, std::vector<std::string> &out) {
	// In the late phase's order, each part's aggregates in the order of its tree; an aggregate's filters are
	// written before its argument and its separator. What the rows registered by then hold is known.
	decided_.scalar_rows.clear();
	decided_.scalar_row_bridges.clear();
	auto known = [&out](const std::string &alias) { return std::find(out.begin(), out.end(), alias) != out.end(); };
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		if (WrittenByAnother(node)) {
			return;
		}
		if (!IsAggregateCall(node) || !WritesScalarRows(node)) {
			for (auto &child : node.children) {
				walk(*child);
			}
			return;
		}
		std::vector<const AstNode *> parts, first;
		for (auto &child : node.children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &cond : child->children) {
					parts.push_back(cond.get());
				}
			}
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
			    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
				parts.push_back(child.get());
			}
		}
		std::vector<plan::Bridge> &bridges = decided_.scalar_row_bridges[&node];
		std::function<void(const AstNode &)> bridge_columns = [&](const AstNode &at) {
			std::optional<plan::Bridge> bridge = plan::OwnedByBridge(at) ? plan::BridgeOfColumn(at) : std::nullopt;
			if (bridge && std::find(bridges.begin(), bridges.end(), *bridge) == bridges.end()) {
				bridges.push_back(*bridge);
			}
			for (auto &child : at.children) {
				bridge_columns(*child);
			}
		};
		for (auto *part : parts) {
			MentionsOf(*part, true, known, first);
			bridge_columns(*part);
		}
		for (auto *mention : first) {
			out.push_back(mention->Is(NodeCode::COLUMN) ? mention->value : mention->name);
		}
		decided_.scalar_rows.emplace_back(&node, std::move(first));
	};
	for (auto &late : decided_.late_mentions) {
		walk(*late.first);
		PlanWrittenMentions(*late.first, vars, out);
	}
}

void QueryCompiler::PlanRegistrationOrder(const AstNode &root, const PlannedVars &vars) {
	// In CompileSelect's order: the enclosing variables read anew, the sources, what BindPrimitives registers,
	// then each part's first mentions as the part is reached, and what its writing registers.
	std::vector<std::string> &out = decided_.registration;
	out.clear();
	decided_.registered_before.clear();
	auto add = [&out](const std::string &alias) {
		if (std::find(out.begin(), out.end(), alias) == out.end()) {
			out.push_back(alias);
		}
	};
	auto add_mentions = [&add](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			add(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	auto add_part = [&](const AstNode *part) {
		auto found = part ? decided_.part_mentions.find(part) : decided_.part_mentions.end();
		if (found != decided_.part_mentions.end()) {
			add_mentions(found->second);
		}
		if (part) {
			decided_.registered_before[part] = out.size();
			PlanWrittenMentions(*part, vars, out);
		}
	};
	for (auto &alias : decided_.own_rows) {
		add(alias);
	}
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto *source : plan::JoinOrder(*sources)) {
			if (!Deferred(source->name)) {
				add(source->name);
			}
		}
	}
	PlanBindingRegistrations(root.FindChild(NodeCode::FILTERS), out);
	for (auto *value : BindingValues()) {
		decided_.registered_before[value] = out.size();
	}
	add_mentions(decided_.grouping_mentions);
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		decided_.registered_before[grouping] = out.size();
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), shared_.options);
	std::vector<const AstNode *> conditions, late_conditions;
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided_.held_filters.count(conjunct) && !decided_.scalar_isolation.Holds(conjunct)) {
			add_part(conjunct);
			conditions.push_back(conjunct);
		} else if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		           !decided_.held_filters.count(conjunct)) {
			late_conditions.push_back(conjunct);  // written once the query's rows are known
		}
	}
	for (auto *node : decided_.projected_variables) {
		add(node->name);
	}
	for (auto *item : plan::ProjectedItems(root)) {
		if (!decided_.scalar_isolation.Holds(item)) {
			add_part(item);
		}
	}
	if (!decided_.scalar_isolation.sort_keys) {
		add_part(root.FindChild(NodeCode::OPTIONS));
	}
	for (auto &late : decided_.late_mentions) {
		add_mentions(late.second);
	}
	for (auto &late : decided_.late_mentions) {
		decided_.registered_before[late.first] = out.size();  // all registered when the late phase begins
	}
	PlanScalarRows(vars, out);
	decided_.registration_planned = true;
	conditions.insert(conditions.end(), late_conditions.begin(), late_conditions.end());
	PlanConditionJoins(conditions, vars);
	// The bridges of the calls, in the order they are written: those the bindings write first.
	std::vector<const AstNode *> written = BindingCalls();
	written.insert(written.end(), conditions.begin(), conditions.end());
	DecidePairBridges(written, PlannedEnds(vars));
	DecideMemberPlaces();
}

void QueryCompiler::PlanExistenceOrder(const AstNode &count, const std::vector<const AstNode *> &sources,
                                       const PlannedVars &vars) {
	// In CompileExists' order: its sources, what the counted value mentions first, what BindPrimitives
	// registers, then what each filter mentions first; each with what its writing registers.
	std::vector<std::string> &out = decided_.registration;
	out.clear();
	decided_.registered_before.clear();
	auto add_part = [&](const AstNode &part) {
		auto found = decided_.part_mentions.find(&part);
		if (found != decided_.part_mentions.end()) {
			for (auto *node : found->second) {
				std::string alias = node->Is(NodeCode::COLUMN) ? node->value : node->name;
				if (std::find(out.begin(), out.end(), alias) == out.end()) {
					out.push_back(alias);
				}
			}
		}
		decided_.registered_before[&part] = out.size();
		PlanWrittenMentions(part, vars, out);
	};
	for (auto *source : sources) {
		if (std::find(out.begin(), out.end(), source->name) == out.end()) {
			out.push_back(source->name);
		}
	}
	for (auto &child : count.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			add_part(*child);
		}
	}
	const AstNode *filters = count.FindChild(NodeCode::FILTERS);
	PlanBindingRegistrations(filters, out);
	for (auto *value : BindingValues()) {
		decided_.registered_before[value] = out.size();
	}
	std::vector<const AstNode *> conjuncts;
	if (filters) {
		for (auto &condition : filters->children) {
			CollectConjuncts(*condition, conjuncts);
		}
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	std::vector<const AstNode *> conditions;
	for (auto *conjunct : conjuncts) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct)) {
			add_part(*conjunct);
			conditions.push_back(conjunct);
		}
	}
	decided_.registration_planned = true;
	PlanConditionJoins(conditions, vars, &count);
	std::vector<const AstNode *> written = BindingCalls();
	written.insert(written.end(), conditions.begin(), conditions.end());
	DecidePairBridges(written, PlannedEnds(vars));
	DecideMemberPlaces();
}

void QueryCompiler::PlanConditionJoins(const std::vector<const AstNode *> &conjuncts, const PlannedVars &vars,
                                       const AstNode *count) {
	// A variable as its registration will take it: optional as planned (the variables a part mentions first
	// as their nodes say), ranked as planned; an enclosing one as registered.
	std::map<std::string, bool> optional;
	for (auto &var : vars.vars) {
		optional[var.first] = var.second.optional;
	}
	auto mentioned = [&](const std::vector<const AstNode *> &nodes) {
		for (auto *node : nodes) {
			if (node->Is(NodeCode::VARIABLE) && !optional.count(node->name)) {
				PlannedVars one;
				const PlannedVar *var = PlanVariableNode(one, *node);
				optional[node->name] = var && var->optional;
			}
		}
	};
	mentioned(decided_.binding_mentions);
	mentioned(decided_.grouping_mentions);
	for (auto &part : decided_.part_mentions) {
		mentioned(part.second);
	}
	for (auto &late : decided_.late_mentions) {
		mentioned(late.second);
	}
	const std::vector<std::string> &planned = decided_.registration;
	// A value an optional weighted call binds is read from the bridge it joins inside its optional end's join
	// (CallDecision::optional): a condition on it belongs in that join, as one on the end does.
	std::map<std::string, std::string> joined_in;
	for (auto &binding : decided_.bindings) {
		auto call = binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL && binding.conjunct && binding.variable
		                ? decided_.calls.find(binding.conjunct)
		                : decided_.calls.end();
		if (call == decided_.calls.end() || !call->second.optional) {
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
		QueryCompiler *owner = nullptr;
		Var *var = enclosing && outer_ ? outer_->FindVarInScope(alias, &owner) : nullptr;
		if (!var) {
			return std::nullopt;
		}
		return plan::ConditionVariable {var->optional, owner->RankOf(alias), std::string()};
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
		auto bound = decided_.bound_values.find(alias);
		if (!registered || registered->optional || depth > 8 || bound == decided_.bound_values.end() ||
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
	decided_.condition_joins.clear();
	std::set<const AstNode *> scalar = ScalarAggregateNodes();
	PlanOwnJoinConditions(conjuncts, scalar, optional);
	for (auto *conjunct : conjuncts) {
		decided_.condition_joins[conjunct] =
		    plan::OptionalJoinOf(*conjunct, scalar, decided_.defaults_over_optional, filter_reads);
		auto call = decided_.calls.find(conjunct);
		if (call != decided_.calls.end() && call->second.road == CallRoad::BRIDGE) {
			// A weighted call joining its bridge compares the bridge's columns: its pair is required, so that
			// is a condition on the rows, never in the join of an optional end, whose ON reads no later item.
			decided_.condition_joins[conjunct] = std::nullopt;
		}
		if (count && decided_.condition_joins[conjunct]) {
			// An existence test's optional variable is its own, as an aggregate's is: a relationship call
			// joining it is written inside its join, the conditions reading it being that join.
			DecideJoinedCall(*conjunct, *decided_.condition_joins[conjunct], vars);
		}
	}
	PlanWrittenJoins(variable_of, count);
	// The rows of one aggregate (apart, or per keys of its own) join the optional variables only its filters
	// name by those filters, as the query's rows would.
	if ((body_ == Body::QUERY || body_ == Body::AGGREGATE_ROWS) && !count && root_) {
		PlanAggregateFilterJoins(*root_, vars, variable_of);
	}
}

namespace {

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

} // namespace

void QueryCompiler::PlanAggregateFilterJoins(const AstNode &root, const PlannedVars &vars,
                                             const plan::ConditionVariableOf &variable_of) {
	// The aggregates WriteAggregate writes over the query's rows with filters of its own: not a scalar one,
	// one over rows of its own or over a value its filters bind, nor a carrier of filters.
	// The rows of an aggregate apart (optional_apart): that aggregate alone, over rows that are its own.
	bool apart = body_ == Body::AGGREGATE_ROWS;
	std::set<const AstNode *> written;
	if (apart) {
		written.insert(own_rows_of_);
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), shared_.options);
	for (auto *conjunct : apart ? std::vector<const AstNode *>() : plan::FilterConjuncts(root)) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided_.held_filters.count(conjunct)) {
			AggregatesWrittenIn(*conjunct, written);
		}
	}
	for (auto *item : apart ? std::vector<const AstNode *>() : plan::ProjectedItems(root)) {
		AggregatesWrittenIn(*item, written);
	}
	if (const AstNode *options = apart ? nullptr : root.FindChild(NodeCode::OPTIONS)) {
		AggregatesWrittenIn(*options, written);
	}
	std::set<const AstNode *> scalar = ScalarAggregateNodes();
	std::vector<const AstNode *> eligible;
	for (auto *aggregate : written) {
		const AstNode *filters = aggregate->FindChild(NodeCode::FILTERS);
		const AstNode *value = plan::AggregatedValue(*aggregate);
		const plan::AggregateRows &rows = AggregateRowsOf(*aggregate);
		if (!filters || aggregate->name.empty() || shared_.scalar_aggregates.count(aggregate) ||
		    (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION))) ||
		    (!apart && (rows.own_members.count(aggregate) || rows.member_rows.count(aggregate) ||
		                rows.other_keys.count(aggregate))) ||
		    !OwnValueCalls(*aggregate, &vars).empty()) {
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
			    plan::OptionalJoinOf(*conjunct, scalar, decided_.defaults_over_optional, variable_of);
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
				decided_.written_joins[what] = variable.first;
				shared_.written_joins.push_back({depth_, what, variable.first});
				DecideJoinedCall(*joined->second[i], variable.first, vars);
			}
		}
	}
}

void QueryCompiler::DecideJoinedCall(const AstNode &conjunct, const std::string &joined, const PlannedVars &vars) {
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
		Var *enclosing = outer_ ? outer_->FindVarInScope(alias, nullptr) : nullptr;
		return enclosing && enclosing->kind == VarKind::CONCEPT ? enclosing->concept_name : std::string();
	};
	std::string source_concept = concept_of(source);
	const RelationshipInfo *rel =
	    source_concept.empty() ? nullptr : shared_.catalog.FindRelationship(source_concept, conjunct.name);
	if (!rel || rel->mapping.kind != MappingKind::JT || concept_of(target).empty()) {
		return;
	}
	const PlannedVar *source_var = vars.Find(source);
	const PlannedVar *target_var = vars.Find(target);
	bool nested = target == joined && target_var && target_var->optional &&
	              (!source_var || RankOf(target) > RankOf(source));
	// A target of an enclosing query is registered before every variable of this one.
	Var *enclosing = target_var || !outer_ ? nullptr : outer_->FindVarInScope(target, nullptr);
	nested = nested || (source == joined && source_var && source_var->optional &&
	                    (target_var ? !target_var->optional && RankOf(source) > RankOf(target)
	                                : enclosing && !enclosing->optional));
	if (nested) {
		decided_.calls[&conjunct].road = CallRoad::OPTIONAL_JOIN;
	}
}

void QueryCompiler::PlanWrittenJoins(const plan::ConditionVariableOf &variable_of, const AstNode *count) {
	// The conditions the compile writes of its own, placed by what each reads as it is written.
	std::set<const AstNode *> scalar = ScalarAggregateNodes();
	decided_.written_joins.clear();
	decided_.written_planned = true;
	auto place = [&](const plan::WrittenCondition &what, const std::vector<const AstNode *> &parts,
	                 const std::set<std::string> &ends) {
		decided_.written_joins[what] =
		    plan::OptionalJoinOfParts(parts, ends, scalar, decided_.defaults_over_optional, variable_of);
	};
	using For = plan::WrittenCondition::For;
	for (auto &alias : decided_.own_rows) {
		// The own rows' key read anew against the enclosing row's.
		place({For::OWN_ROWS_KEY, nullptr, alias}, {}, {alias});
	}
	// The calls of the bindings, then those binding a value for an aggregate's own rows, which the rows'
	// writing of the aggregate (or of the filter holding it) writes.
	std::vector<plan::PrimitiveBinding> written = decided_.bindings;
	if (decided_.own_value_joins) {
		for (auto *call : decided_.own_value_joins->calls) {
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
			const CallDecision &decision = CallDecisionOf(call);
			if (decision.road == CallRoad::BRIDGE) {
				// It reads the bridge it joins, registered as it is written, after every variable: in the
				// join of an optional end its columns would not be there yet.
				decided_.written_joins[{For::CALL, &call, std::string()}] = std::nullopt;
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
			const std::set<const AstNode *> *binds = member ? IndexBindsOf(*member) : nullptr;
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
			                   std::any_of(decided_.bindings.begin(), decided_.bindings.end(),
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
			decided_.written_joins[{For::COUNTED_VALUE, child.get(), std::string()}] = std::nullopt;
		}
	}
	for (auto &written : decided_.written_joins) {
		shared_.written_joins.push_back({depth_, written.first, written.second});
	}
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
	if (!decided_.registration_planned) {
		FailText("internal error: \"" + alias + "\" is ranked by a compile that planned no registration order");
	}
	const std::vector<std::string> &planned = decided_.registration;
	auto found = std::find(planned.begin(), planned.end(), alias);
	if (found == planned.end()) {
		FailText("internal error: \"" + alias + "\" has no planned rank");
	}
	return static_cast<size_t>(found - planned.begin());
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
