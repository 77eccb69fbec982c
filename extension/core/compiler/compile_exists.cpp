// A count compared with zero among the top-level filters: a correlated EXISTS / NOT EXISTS
// over the variables that only the count mentions.
#include "compile_context.hpp"
#include "scope_path_steps.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace sovra {
namespace compile {

using plan::CollectAliases;

void QueryCompiler::TakeLocalScopes(const AstNode &root) {
	const plan::LocalScopes *scopes = shared_.plan.LocalScopesOf(root);
	// A query of an aggregate's own rows that the compile built: bound with its tree (Shared::own_rows_plans).
	for (size_t i = 0; !scopes && i < shared_.own_rows_plans.size(); i++) {
		scopes = shared_.own_rows_plans[i]->LocalScopesOf(root);
	}
	if (!scopes) {
		// A query no plan holds (the binder binds every query of the tree it compiles): its scopes bound here.
		auto found = shared_.unbound_scopes.find(&root);
		if (found == shared_.unbound_scopes.end()) {
			found = shared_.unbound_scopes.emplace(&root, plan::BindLocalScopes(root, &shared_.catalog)).first;
		}
		scopes = &found->second;
	}
	decided_.scopes = scopes;
}

const LocalVariables *QueryCompiler::LocalScopeAt(const AstNode &node) const {
	if (!decided_.scopes || &node == decided_.own_scope) {
		return nullptr;
	}
	auto found = decided_.scopes->locals.find(&node);
	return found == decided_.scopes->locals.end() ? nullptr : &found->second;
}

bool QueryCompiler::Deferred(const std::string &alias) const {
	return (decided_.scopes && !decided_.own_scope && decided_.scopes->deferred.count(alias) > 0) ||
	       OptionalApart(alias);
}

std::set<std::string> QueryCompiler::DeferredVariables() const {
	return compile::DeferredVariables(Groups(), decided_);
}

const plan::ExistenceTest *QueryCompiler::ExistenceTestOf(const AstNode &conjunct) const {
	return compile::ExistenceTestOf(decided_, conjunct);
}

void QueryCompiler::VariablesNamedBy(const AstNode &written, bool values,
                                     const std::function<bool(const std::string &)> &known,
                                     std::vector<const AstNode *> &out) const {
	compile::VariablesNamedBy(Scope(), written, values, known, out);
}

PlannedVars QueryCompiler::PlanExistenceTest(const AstNode &count, const std::vector<const AstNode *> &sources) {
	PlannedVars vars;
	for (auto *source : sources) {
		PlanVariableNode(vars, *source);
	}
	auto known = [&vars](const std::string &alias) { return vars.vars.count(alias) > 0; };
	// The counted value is written first, and registers what it names: its value variables too.
	std::vector<const AstNode *> counted, conjuncts;
	const AstNode *filters = count.FindChild(NodeCode::FILTERS);
	for (auto &child : count.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			VariablesNamedBy(*child, true, known, counted);
		}
	}
	for (auto *node : counted) {
		PlanVariableNode(vars, *node);
	}
	if (filters) {
		for (auto &condition : filters->children) {
			CollectConjuncts(*condition, conjuncts);
		}
		VariablesNamedBy(*filters, false, known, vars.named);
	}
	for (auto *node : vars.named) {
		PlanVariableNode(vars, *node);
	}
	DecideDefaults(count, vars);
	DecideMemberPresence(count, conjuncts, vars);
	decided_.planned_filters = filters;
	decided_.named_variables = vars.named;
	decided_.bindings = filters ? PrimitiveBindingsOf(conjuncts, &vars) : std::vector<plan::PrimitiveBinding>();
	decided_.consumed = plan::FiltersTakenByBindings(conjuncts, decided_.bindings);
	DecideCalls(conjuncts, PlannedEnds(vars), [this](const AstNode &call) { return BoundByBindings(call); });
	DecideOtherCalls(count);  // before the mentions: a weighted call's value named nowhere else is none
	DecideWindowPartitions(count, vars);
	ReadIdentityTypes(conjuncts, PlannedEnds(vars));
	decided_.equality_joins = EqualityJoinsOf(conjuncts, vars);
	// No presence test of its own: the test asks only whether one row exists, which a member's rows joined
	// into its rows answer as well as an existence test of the member would (repeated rows or not), so every
	// filter is a condition of its WHERE as written.
	decided_.presence = plan::PresenceTests();
	DecideComparisons(count, conjuncts, vars);
	std::vector<const AstNode *> values;
	for (auto &child : count.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			values.push_back(child.get());
		}
	}
	std::vector<const AstNode *> bound = BindingWrites();
	values.insert(values.end(), bound.begin(), bound.end());
	DecideMemberJoins(values, false, vars);
	DecideMemberJoins(conjuncts, true, vars, true);
	// What the counted value, the bindings' values and each filter mention first, in the order they are written
	// (CompileExists, BindPrimitives, CompileFilters): registered before each is.
	std::set<std::string> mentioned;
	for (auto *source : sources) {
		mentioned.insert(source->name);
	}
	auto first_known = [&mentioned](const std::string &alias) { return mentioned.count(alias) > 0; };
	auto take = [&mentioned](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			mentioned.insert(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	decided_.part_mentions.clear();
	decided_.binding_mentions.clear();
	for (auto &child : count.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			std::vector<const AstNode *> first;
			MentionsOf(*child, true, first_known, first);
			take(first);
			if (!first.empty()) {
				decided_.part_mentions[child.get()] = std::move(first);
			}
		}
	}
	// Then the variables the filters name and their value variables, registered before the bindings.
	for (auto *node : counted) {
		mentioned.insert(node->name);
	}
	for (auto *node : vars.named) {
		mentioned.insert(node->name);
	}
	for (auto *variable : plan::PrimitiveVariablesOf(conjuncts)) {
		mentioned.insert(variable->name);
	}
	for (auto &binding : decided_.bindings) {
		mentioned.insert(binding.variable ? binding.variable->name : binding.alias);
	}
	for (auto &binding : decided_.bindings) {
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		if (binding.kind != plan::PrimitiveBindingKind::GRAPH_CALL && written) {
			MentionsOf(*written, false, first_known, decided_.binding_mentions);
		}
	}
	take(decided_.binding_mentions);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	for (auto *conjunct : conjuncts) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct)) {
			std::vector<const AstNode *> first;
			MentionsOf(*conjunct, true, first_known, first);
			take(first);
			if (!first.empty()) {
				decided_.part_mentions[conjunct] = std::move(first);
			}
		}
	}
	// The walks its parts read, in the same order.
	std::vector<const AstNode *> parts;
	for (auto &child : count.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			parts.push_back(child.get());
		}
	}
	for (auto &binding : decided_.bindings) {
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		if (binding.kind != plan::PrimitiveBindingKind::GRAPH_CALL && written &&
		    std::find(parts.begin(), parts.end(), written) == parts.end()) {
			parts.push_back(written);
		}
	}
	for (auto *conjunct : conjuncts) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct)) {
			parts.push_back(conjunct);
		}
	}
	decided_.path_steps.clear();
	compile::DecidePathSteps(AggregatesScope(), parts, &vars, decided_);
	DecideAbsentKeys(vars, count);
	return vars;
}

std::string QueryCompiler::CompileExists(const AstNode &conjunct, const plan::ExistenceTest &test) {
	const AstNode *count = test.count;
	int outer_joins_before = shared_.outer_joins_written;
	QueryCompiler inner(shared_, this, depth_ + 1, Body::EXISTENCE_TEST);
	// Its rows read the query's common table expressions by name, as the query's do; what it writes is a part
	// of the query, whose negations hold the memberships they hold there.
	inner.cte_names_ = cte_names_;
	inner.decided_.scopes = decided_.scopes;
	inner.decided_.own_scope = count;
	inner.decided_.written_apart = plan::WrittenApart(*count, decided_.scopes, count, &shared_.local_writes);
	inner.decided_.expressions = decided_.expressions;
	const std::vector<const AstNode *> &sources = test.sources;
	PlannedVars planned = inner.PlanExistenceTest(*count, sources);  // its other calls decided there
	inner.PlanExistenceOrder(*count, sources, planned);
	// After the order: its condition joins may write a call as the join of the test's optional variable.
	inner.DecideConditionClauses(*count);
	inner.DecideNestedAggregates(*count);
	for (auto *source : sources) {
		inner.RegisterVariable(*source);
	}
	for (auto &alias : inner.var_order_) {
		Var &var = inner.vars_.at(alias);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	// The counted value first: it may introduce the variables the filters read. A value that reads a value
	// variable the filters bind (`exists(v).where(likes(y, v))`) is written once they have bound it: it reads
	// the join of the call binding it, which the bindings write.
	std::vector<const AstNode *> counted_after_bindings;
	auto reads_bound_value = [&inner](const AstNode &value) {
		for (auto &binding : inner.decided_.bindings) {
			if (binding.kind != plan::PrimitiveBindingKind::GRAPH_CALL && plan::NamesValueVariable(value, binding.alias)) {
				return true;
			}
		}
		return false;
	};
	auto write_counted = [&inner, this](const AstNode &counted_child) {
		const AstNode *child = &counted_child;
		Flags flags;
		std::set<std::string> subquery_reads;
		if (child->Is(NodeCode::QUERY) || child->Is(NodeCode::SET_OPERATION)) {
			// The rows of an embedded query are counted, whatever it selects (several columns, an entity, a
			// missing value): the test holds where it has a row.
			std::string rows;
			{
				SubqueryReads reads(shared_, subquery_reads);
				rows = inner.CompileSubquery(*child);
			}
			inner.AddCondition("EXISTS (" + rows + ")",
			                   {plan::WrittenCondition::For::COUNTED_VALUE, child, std::string()}, subquery_reads);
		} else if (const AstNode *counted = plan::DistinctArgument(*child)) {
			std::string value;
			{
				SubqueryReads reads(shared_, subquery_reads);
				value = inner.CompileExpr(*counted, Place::VALUE, flags);
			}
			inner.AddCondition(value + " IS NOT NULL", {plan::WrittenCondition::For::COUNTED_VALUE, child, std::string()},
			                   subquery_reads);
		} else {
			std::string value;
			{
				SubqueryReads reads(shared_, subquery_reads);
				value = inner.CompileExpr(*child, Place::VALUE, flags);
			}
			// A variable counted is its rows; one that may be missing (PlanWrittenJoins) is tested, as a value
			// is, or a row of its LEFT JOIN without it would make the test hold; so is a value variable a weighted
			// call binds (PlanWrittenJoins).
			plan::WrittenCondition presence {plan::WrittenCondition::For::COUNTED_VALUE, child, std::string()};
			if (!child->Is(NodeCode::VARIABLE) || inner.decided_.written_joins.count(presence)) {
				inner.AddCondition(value + " IS NOT NULL", presence, subquery_reads);
			}
		}
	};
	for (auto &child : count->children) {
		if (child->Is(NodeCode::FILTERS) || child->Is(NodeCode::GROUPING)) {
			continue;
		}
		auto mentions = inner.decided_.part_mentions.find(child.get());
		if (mentions != inner.decided_.part_mentions.end()) {
			inner.RegisterMentions(mentions->second);
		}
		if (reads_bound_value(*child)) {
			counted_after_bindings.push_back(child.get());  // its presence, where planned, is written with it
		} else {
			write_counted(*child);
		}
	}
	const AstNode *filters = count->FindChild(NodeCode::FILTERS);
	inner.BindPrimitives(filters);
	for (auto *child : counted_after_bindings) {
		write_counted(*child);
	}
	inner.CompileFilters(filters);
	if (inner.ConditionsReadGroups()) {
		Fail(*count, "the filters of a count compared with zero cannot hold aggregates or window functions");
	}
	std::string from = inner.RenderFrom();
	return inner.ExistsOf(conjunct, SubqueryRows {from, Texts(inner.where_)}, test.negated, outer_joins_before);
}

void QueryCompiler::DecideDefaults(const AstNode &written, const PlannedVars &vars) {
	compile::DecideDefaults(written, vars, decided_.defaults_over_optional);
}

void QueryCompiler::DecideMemberPresence(const AstNode &written, const std::vector<const AstNode *> &top,
                                         const PlannedVars &vars) {
	compile::DecideMemberPresence(PlainScope(), written, top, vars, decided_.member_presence);
}

QueryCompiler::PartMentions QueryCompiler::FirstMentionsOfParts(const std::vector<const AstNode *> &parts,
                                                                const std::vector<std::string> *registered) {
	// As the writers find them: nothing registered here (or planned to be, before the parts) or in an
	// enclosing compile gives them, and no part written before mentions them.
	PartMentions out;
	std::set<std::string> mentioned;
	auto known = [&](const std::string &alias) {
		return (registered ? std::find(registered->begin(), registered->end(), alias) != registered->end()
		                   : FindVar(alias) != nullptr) ||
		       mentioned.count(alias) > 0;
	};
	for (auto *part : parts) {
		std::vector<const AstNode *> first;
		MentionsOf(*part, true, known, first);
		if (first.empty()) {
			continue;
		}
		for (auto *mention : first) {
			mentioned.insert(mention->Is(NodeCode::COLUMN) ? mention->value : mention->name);
		}
		out.emplace_back(part, std::move(first));
	}
	return out;
}

void QueryCompiler::PlanLocalMentions(const AstNode &scope, const std::vector<const AstNode *> &parts,
                                      const PlannedVars &planned, const std::vector<std::string> &registered,
                                      bool steps) {
	auto &printed = shared_.local_mentions[&scope];
	printed = FirstMentionsOfParts(parts, &registered);
	for (auto &part : printed) {
		decided_.part_mentions[part.first] = part.second;
	}
	if (steps) {
		compile::DecidePathSteps(AggregatesScope(), parts, &planned, decided_);
	}
}

void QueryCompiler::PlanLocalOrder(const AstNode &scope, const std::vector<const AstNode *> &sources,
                                   const std::vector<const AstNode *> &parts, const PlannedVars &vars, bool steps) {
	// In CompileLocalVariables' order: its sources, then what each part written inside mentions first and what
	// its writing registers.
	std::vector<std::string> &out = decided_.registration;
	out.clear();
	decided_.registered_before.clear();
	for (auto *source : sources) {
		if (std::find(out.begin(), out.end(), source->name) == out.end()) {
			out.push_back(source->name);
		}
	}
	std::vector<std::string> registered = out;
	PlanLocalMentions(scope, parts, vars, registered, steps);
	PlanPartsOrder(parts, vars);
	shared_.local_orders[&scope] = out;
}

void QueryCompiler::PlanAggregateRowsOrder(const AstNode &aggregate, const std::vector<const AstNode *> &own_parts,
                                           const std::vector<const AstNode *> &keys, const PlannedVars &vars) {
	// In PerKeyAggregate's order: the sources, what BindPrimitives registers, each filter CompileFilters writes
	// (the aggregate among them, when one holds it: written into these rows), then the aggregate's parts and
	// its keys.
	std::vector<std::string> &out = decided_.registration;
	out.clear();
	decided_.registered_before.clear();
	if (const AstNode *sources = root_->FindChild(NodeCode::SOURCES)) {
		for (auto *source : plan::JoinOrder(*sources)) {
			if (!Deferred(source->name) && std::find(out.begin(), out.end(), source->name) == out.end()) {
				out.push_back(source->name);
			}
		}
	}
	const AstNode *filters = root_->FindChild(NodeCode::FILTERS);
	PlanBindingRegistrations(filters, out);
	for (auto *value : BindingValues()) {
		decided_.registered_before[value] = out.size();
	}
	std::vector<const AstNode *> written = OwnRowsFilters();
	PlanPartsOrder(written, vars);
	std::vector<const AstNode *> parts = own_parts;
	parts.insert(parts.end(), keys.begin(), keys.end());
	std::vector<std::string> registered = out;
	PlanLocalMentions(aggregate, parts, vars, registered);
	// The aggregate is written once what its own parts mention first is registered, each key after.
	PlanPartsOrder(own_parts, vars);
	decided_.registered_before[&aggregate] = out.size();
	PlanPartsOrder(keys, vars);
	shared_.local_orders[&aggregate] = out;
	// Where its filters and the conditions it writes of its own go, read from the order just planned.
	PlanConditionJoins(written, vars);
	DecideMemberPlaces();
}

void QueryCompiler::PlanPartsOrder(const std::vector<const AstNode *> &parts, const PlannedVars &vars) {
	std::vector<std::string> &out = decided_.registration;
	for (auto *part : parts) {
		auto found = decided_.part_mentions.find(part);
		if (found != decided_.part_mentions.end()) {
			for (auto *node : found->second) {
				std::string alias = node->Is(NodeCode::COLUMN) ? node->value : node->name;
				if (std::find(out.begin(), out.end(), alias) == out.end()) {
					out.push_back(alias);
				}
			}
		}
		decided_.registered_before[part] = out.size();
		PlanWrittenMentions(*part, vars, out);
	}
	decided_.registration_planned = true;
}

void QueryCompiler::PlanBesideMentions(const AstNode &scope, const std::vector<const AstNode *> &beside) {
	// Once the scope is written: what it writes inside registers nothing here.
	shared_.beside_mentions[&scope] = FirstMentionsOfParts(beside);
	// Nor does it bind anything here: the indexed members beside it do.
	GroupScope groups = AggregatesScope();
	std::vector<const AstNode *> readings, members;
	for (auto *part : beside) {
		compile::PathReadingsOf(groups, decided_, *part, nullptr, readings, &members);
	}
	compile::DecideIndexPlaces(groups, members, nullptr, decided_);
}

namespace {

// Whether `node` holds an aggregate call outside the queries, negations and arms it embeds.
bool HoldsAggregate(const AstNode &node) {
	if (IsAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION) && HoldsAggregate(*child)) {
			return true;
		}
	}
	return false;
}

} // namespace

std::string QueryCompiler::WritePlannedPart(const AstNode &part, const std::function<std::string()> &write) {
	auto mentions = decided_.part_mentions.find(&part);
	if (mentions != decided_.part_mentions.end()) {
		RegisterMentions(mentions->second);
	}
	return WritePlannedParts({&part}, write);
}

std::string QueryCompiler::WritePlannedParts(const std::vector<const AstNode *> &parts,
                                             const std::function<std::string()> &write) {
	return WriteGuarded(std::none_of(parts.begin(), parts.end(), [](const AstNode *part) { return HoldsAggregate(*part); }),
	                    write);
}

std::string QueryCompiler::WriteGuarded(bool planned, const std::function<std::string()> &write) {
	bool was = mentions_planned_;
	mentions_planned_ = planned;
	std::string sql;
	try {
		sql = write();
	} catch (...) {
		mentions_planned_ = was;
		throw;
	}
	mentions_planned_ = was;
	return sql;
}

void QueryCompiler::RefuseUnplannedMention(const AstNode &node, const std::string &alias) const {
	if (mentions_planned_) {
		Fail(node, "internal error: \"" + alias + "\" is registered at a first mention that was not planned");
	}
}

std::string QueryCompiler::CompileLocalVariables(const AstNode &node, Flags &flags) {
	const LocalVariables &plan = *LocalScopeAt(node);
	auto decided = shared_.local_writes.find(&node);
	if (decided == shared_.local_writes.end()) {
		Fail(node, "internal error: a negation or an arm binding variables of its own was not planned");
	}
	const plan::LocalWrite &write = decided->second;
	PlanBesideMentions(node, write.beside);
	int outer_joins_before = shared_.outer_joins_written;
	QueryCompiler inner(shared_, this, depth_ + 1, Body::EXISTENCE_TEST);
	inner.cte_names_ = cte_names_;
	inner.decided_.scopes = decided_.scopes;
	inner.decided_.expressions = decided_.expressions;
	// Negations and arms inside this one bind their own variables inside it.
	inner.decided_.own_scope = &node;
	inner.decided_.written_apart = plan::WrittenApart(node, decided_.scopes, &node, &shared_.local_writes);
	// Its sources as planned, its calls, its conditions' joins by key, its comparisons' forms, its other calls and
	// its windows' partitions.
	PlannedVars planned = DecideLocalFrame(inner, node, plan, write);
	// Where its member reads' joins land, the steps its walks are read at, what each part written inside mentions
	// first, and the order the scope's variables are registered in, planned before any of them is: the parts'
	// mentions are registered just before each is written.
	const AstNode *differs_node = plan.kind == LocalKind::NON_STRICT_NOT ? plan::NonStrictNegationOperand(node) : nullptr;
	std::vector<const AstNode *> parts =
	    differs_node ? std::vector<const AstNode *> {&differs_node->Child(0), &differs_node->Child(1)} : write.inside;
	OrderLocalScope(inner, node, plan.sources, parts, differs_node != nullptr, planned);
	inner.PlanLocalConditions(planned, parts, differs_node, write);
	inner.DecideMemberPlaces();
	if (shared_.keep_local_rows) {
		Shared::LocalRowsDecision &kept = shared_.local_rows[&node];
		kept.member_joins = inner.PrintMemberLandings(node);
		kept.bridges.clear();
		for (auto *conjunct : differs_node ? std::vector<const AstNode *>() : write.inside) {
			kept.bridges += inner.PrintPairBridge(*conjunct);
		}
		kept.bridges += inner.PrintMemberPlaces();
	}
	if (!differs_node) {
		std::vector<std::pair<const AstNode *, ConditionClause>> &decided = shared_.local_clauses[&node];
		decided.clear();
		for (auto *conjunct : write.inside) {
			inner.DecideClause(*conjunct, *conjunct);  // a condition on the scope's rows alone, or refused
			decided.emplace_back(conjunct, inner.ClauseOf(*conjunct));
		}
	}
	inner.DecideNestedAggregates(node);
	for (auto *source : plan.sources) {
		inner.RegisterVariable(*source);
	}
	for (auto &alias : write.left_joined) {
		inner.vars_.at(alias).optional = true;
	}
	bool left_joined = !write.left_joined.empty();
	for (auto &alias : inner.var_order_) {
		Var &var = inner.vars_.at(alias);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	inner.DecideAbsentKeys(planned, node);
	std::vector<const AstNode *> written_inside = write.inside;
	if (differs_node) {
		written_inside = {&differs_node->Child(0), &differs_node->Child(1)};
	}
	if (plan.kind == LocalKind::NON_STRICT_NOT) {
		// Bound inside: "no binding where l is present and does not differ from r". A missing l
		// satisfies "not (l == r)"; a missing r does not (l != r is unknown there). Against the null
		// constant: "some binding where l is present".
		const AstNode &differs = *differs_node;
		Flags inner_flags;
		std::set<std::string> subquery_reads;
		std::string lhs, rhs;
		{
			SubqueryReads reads(shared_, subquery_reads);
			lhs = inner.WritePlannedPart(
			    differs.Child(0), [&] { return inner.CompileExpr(differs.Child(0), Place::VALUE, inner_flags); });
			rhs = write.right_null ? std::string() : inner.WritePlannedPart(differs.Child(1), [&] {
				return inner.CompileExpr(differs.Child(1), Place::VALUE, inner_flags);
			});
		}
		// Where the test goes was planned (PlanLocalConditions).
		plan::WrittenCondition test {plan::WrittenCondition::For::DIFFERS, &differs, std::string()};
		if (write.right_null) {
			inner.AddCondition(lhs + " IS NOT NULL", test, subquery_reads);
		} else if (write.right_present) {
			// DuckDB runs the plain equality as a hashed anti-join; "(l = r) IS NOT FALSE" it could only run
			// as a nested loop.
			inner.AddCondition(lhs + " = " + rhs, test, subquery_reads);
		} else {
			inner.AddCondition("(" + lhs + " IS NOT NULL AND (" + lhs + " = " + rhs + ") IS NOT FALSE)", test, subquery_reads);
		}
	} else {
		for (auto *conjunct : write.inside) {
			Flags inner_flags;
			std::set<std::string> subquery_reads;
			std::string sql;
			{
				SubqueryReads reads(shared_, subquery_reads);
				sql = inner.WritePlannedPart(*conjunct, [&] {
					return write.indexed_members.count(conjunct)
					           ? inner.CompileIndexedMemberEquality(*conjunct, inner_flags)
					           : inner.CompileExpr(*conjunct, Place::TOP_FILTER, inner_flags);
				});
			}
			if (ReadsGroups(inner.ClauseOf(*conjunct))) {
				Fail(*conjunct, "a condition on a variable bound inside a negation or a disjunction cannot hold "
				                "aggregates or window functions");
			}
			inner.AddCondition(sql, {plan::WrittenCondition::For::LOCAL_PART, conjunct, std::string()}, subquery_reads);
		}
	}
	std::string from = inner.RenderFrom(left_joined);
	std::string exists = inner.ExistsOf(node, SubqueryRows {from, Texts(inner.where_)}, false, outer_joins_before);
	if (!write.beside.empty()) {
		// What they mention first, registered as planned before they are written.
		for (auto &part : shared_.beside_mentions.at(&node)) {
			RegisterMentions(part.second, flags.unqualified);
		}
		exists = "(" + exists + " AND " +
		         WritePlannedParts(write.beside, [&] { return ScopedConjuncts(write.beside, flags); }) + ")";
	}
	return plan.kind == LocalKind::ARM || write.right_null ? exists : "NOT(" + exists + ")";
}

} // namespace compile

namespace plan {

std::string PrintLocalOrders(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto line = [](const compile::Shared &shared, const AstNode &node, std::string &out) {
		auto found = shared.local_orders.find(&node);
		if (found != shared.local_orders.end()) {
			out += DumpTree(node) + " order";
			for (auto &alias : found->second) {
				out += " " + alias;
			}
			out += "\n";
		}
	};
	return PrintEachNodeCompiled(root, catalog, options, line);
}

std::string PrintExistenceForms(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto line = [](const compile::Shared &shared, const AstNode &node, std::string &out) {
		auto found = shared.existence_forms.find(&node);
		if (found == shared.existence_forms.end()) {
			return;
		}
		const compile::Shared::ExistenceForm &form = found->second;
		out += DumpTree(node) + (form.bound ? "" : " unbound");
		if (form.reads.empty()) {
			out += " reads nothing enclosing";
		} else {
			out += " reads";
			for (auto &alias : form.reads) {
				out += " " + alias;
			}
		}
		out += form.joins_outer ? ", joins outer" : ", joins inner";
		out += form.counted ? ", counted\n" : ", exists\n";
	};
	return PrintEachNodeCompiled(root, catalog, options, line);
}

std::string PrintLocalMentions(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto line = [](const compile::Shared &shared, const AstNode &node, std::string &out) {
		auto print = [&](const decltype(shared.local_mentions) &planned, const char *where) {
			auto found = planned.find(&node);
			if (found == planned.end()) {
				return;
			}
			for (auto &part : found->second) {
				out += DumpTree(node) + where + DumpTree(*part.first) + " mentions";
				for (auto *mention : part.second) {
					out += " " + (mention->Is(NodeCode::COLUMN) ? "table " + mention->value : mention->name);
				}
				out += "\n";
			}
		};
		print(shared.local_mentions, " part ");
		print(shared.beside_mentions, " beside ");
	};
	return PrintEachNodeCompiled(root, catalog, options, line);
}

std::string PrintLocalClauses(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto line = [](const compile::Shared &shared, const AstNode &node, std::string &out) {
		auto found = shared.local_clauses.find(&node);
		if (found != shared.local_clauses.end()) {
			for (auto &part : found->second) {
				using Clause = compile::ConditionClause;
				out += DumpTree(node) + (part.second == Clause::JOINS    ? " joins "
				                         : part.second == Clause::WHERE  ? " where "
				                         : part.second == Clause::HAVING ? " having "
				                                                         : " qualify ") +
				       DumpTree(*part.first) + "\n";
			}
		}
	};
	return PrintEachNodeCompiled(root, catalog, options, line);
}

std::string PrintWrittenJoins(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::string out;
	CompileWatch watch;
	watch.written = [&out](const compile::Shared &shared, const AstNode &) {
		for (auto &written : shared.written_joins) {
			out += std::to_string(written.depth) + " " + PrintWrittenJoin(written.condition, written.join) + "\n";
		}
	};
	PrintCompiled(root, catalog, options, std::move(watch));
	return out;
}

std::string PrintFromLayouts(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::string out;
	CompileWatch watch;
	watch.written = [&out](const compile::Shared &shared, const AstNode &) {
		for (auto &layout : shared.from_layouts) {
			out += layout + "\n";
		}
	};
	PrintCompiled(root, catalog, options, std::move(watch));
	return out;
}

} // namespace plan
} // namespace sovra
