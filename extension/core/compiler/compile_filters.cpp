// The top-level filters of a query as its compile writes them: the value variables their bindings bind, the
// presence tests over them, each condition in its clause, and the plan of them taken before any source is
// registered (DecideFilters), which the writing checks it follows.
#include "compile_context.hpp"
#include "bound_primitives.hpp"
#include "scope_decision.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace compile {

std::vector<plan::PrimitiveBinding> QueryCompiler::PrimitiveBindingsOf(const std::vector<const AstNode *> &conjuncts,
                                                                      const PlannedVars *planned) {
	if (planned) {
		return PlannedPrimitiveBindings(PlainScope(), root_, conjuncts, *planned);
	}
	return BindPrimitivesAs(root_, conjuncts, [this](const std::string &alias) {
		plan::PrimitiveState state;
		Var *var = FindVar(alias);
		state.own = var != nullptr;
		state.enclosing = !state.own && outer_ && outer_->FindVarInScope(alias, nullptr) != nullptr;
		state.primitive = !var || var->kind == VarKind::PRIMITIVE;
		state.bound = var && var->bound;
		return state;
	});
}

void QueryCompiler::BindPrimitives(const AstNode *filters, const std::string *unqualified) {
	if (!filters) {
		return;
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	// The value variables are not among the sources: bound by the filters the binder chose
	// (plan::BindPrimitiveVariables), so that grouping keys, equalities and projections compiled later can
	// read them. They were decided before anything was registered (DecideFilters, PlanExistenceTest), over the
	// variables the filters name besides the sources too, which are registered first.
	if (decided_.planned_filters != filters) {
		FailText("internal error: filters were written that no plan holds");
	}
	for (auto *node : decided_.named_variables) {
		if (!FindVar(node->name)) {
			Var &var = RegisterVariable(*node);
			if (var.path_node) {
				CompilePathChild(var, *var.path_node);
			}
		}
	}
	CheckPlannedBindings(conjuncts);
	const std::vector<plan::PrimitiveBinding> &bindings = decided_.bindings;
	// Graph calls first: their result columns are what the other bindings may read.
	for (auto *conjunct : conjuncts) {
		if (IsGraphCall(*conjunct)) {
			CompileGraphCall(*conjunct, bindings);
		}
	}
	for (auto *variable : plan::PrimitiveVariablesOf(conjuncts)) {
		RegisterVariable(*variable);
	}
	RegisterMentions(decided_.binding_mentions);
	std::set<const AstNode *> written_calls;  // weighted calls and indexed members written
	for (auto &binding : bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			continue;  // written with its call
		}
		Var &var = RegisterVariable(*binding.variable);
		Flags flags;
		flags.unqualified = unqualified;
		if (binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL) {
			// A call binding its value and index variables is written once, by its first binding.
			if (written_calls.insert(binding.conjunct).second) {
				std::set<std::string> subquery_reads;
				std::string sql;
				{
					SubqueryReads reads(shared_, subquery_reads);
					sql = CompileWeightedCall(*binding.conjunct, flags);
				}
				AddCondition(sql, {plan::WrittenCondition::For::CALL, binding.conjunct, std::string()}, subquery_reads);
			}
			if (!var.bound) {
				FailText("internal error: the weighted call did not bind \"" + var.alias + "\"");
			}
			continue;
		}
		if (binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER) {
			if (written_calls.insert(binding.conjunct).second) {
				std::set<std::string> subquery_reads;
				std::string sql;
				{
					SubqueryReads reads(shared_, subquery_reads);
					sql = CompileIndexedMemberEquality(*binding.conjunct, flags);
				}
				AddCondition(sql, {plan::WrittenCondition::For::CALL, binding.conjunct, std::string()}, subquery_reads);
			}
			if (!var.bound) {
				FailText("internal error: the indexed member did not bind \"" + var.alias + "\"");
			}
			continue;
		}
		const AstNode &other = *binding.value;
		flags.rewrite = AggregateCopyAt(other);  // an aggregate's own rows writing that aggregate here too
		std::set<std::string> subquery_reads;
		std::string value;
		{
			SubqueryReads reads(shared_, subquery_reads);
			value = CompileExpr(other, Place::VALUE, flags);
		}
		var.bound = true;
		var.bound_unqualified = flags.unqualified;
		// The equality is consumed by the binding, but it still states that the other side has a value:
		// "p.age == x" keeps only the people that have an age.
		// An optional call's value is missing where it matches nothing: no such condition.
		if (!other.Is(NodeCode::CONSTANT) && !other.Is(NodeCode::VARIABLE) && !other.own_optional) {
			// Of a window or a total ("x == sum(o.amount).per(c)"), it is a condition on the rows or the groups
			// they make, as a condition reading one is.
			ConditionClause clause = ClauseOf(*binding.conjunct);
			if (clause == ConditionClause::QUALIFY) {
				qualify_.push_back("(" + value + " IS NOT NULL)");
			} else if (clause == ConditionClause::HAVING) {
				having_.emplace_back("(" + value + " IS NOT NULL)", binding.conjunct);
			} else {
				AddCondition("(" + value + " IS NOT NULL)",
				             {plan::WrittenCondition::For::BINDING_PRESENCE, binding.variable, std::string()},
				             subquery_reads);
			}
		}
	}
}

std::vector<QueryCompiler::LateConjunct> QueryCompiler::CompileFilters(const AstNode *filters,
                                                                      const std::string *unqualified) {
	std::vector<LateConjunct> late;
	if (!filters) {
		return late;
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	TakePresenceTests(filters, conjuncts);
	if (depth_ == 0) {
		shared_.contradiction = decided_.contradiction || shared_.contradiction;
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	if (root_ && filters == root_->FindChild(NodeCode::FILTERS) && body_ == Body::QUERY && DecidesEagerAggregation()) {
		WriteEagerPlan();
	}
	// A condition reading a value variable that an indexed member of a later condition binds is written after
	// the conditions, once that member's join is.
	std::vector<const AstNode *> after;
	auto write = [&](const AstNode *conjunct) {
		auto held = decided_.held_filters.find(conjunct);
		if (held != decided_.held_filters.end()) {
			// Held by the node set of the graph call whose column stands for its variable.
			CompileHeldFilter(*conjunct, vars_.at(held->second));
			return;
		}
		if (HoldsOtherApart(*conjunct)) {
			return;  // a condition on another aggregate's own rows, which these rows leave out
		}
		if (decided_.scalar_isolation.Holds(conjunct)) {
			// Reads a scalar aggregate: written once the query's rows are known, in this place.
			late.push_back(LateConjunct {conjunct, where_.size(), having_.size(), qualify_.size()});
			return;
		}
		auto mentions = decided_.part_mentions.find(conjunct);
		if (mentions != decided_.part_mentions.end()) {
			RegisterMentions(mentions->second, unqualified);
		}
		Flags flags;
		flags.unqualified = unqualified;
		flags.filter = conjunct;
		flags.rewrite = AggregateCopyAt(*conjunct);  // an aggregate's own rows writing that aggregate here too
		WritePlannedParts({conjunct}, [&] { return CompileConjunct(*conjunct, flags); });
	};
	for (auto *conjunct : conjuncts) {
		if (decided_.consumed.count(conjunct) || always_holding.count(conjunct)) {
			continue;
		}
		if (ReadsUnwrittenIndexBinding(*conjunct)) {
			if (!ReadsValuesAlone(*conjunct)) {
				FailText("where(): a condition reads a value variable that an indexed member's index binds in a later "
				         "condition, together with other values of the rows; write the condition on the indexed "
				         "member first");
			}
			after.push_back(conjunct);
			continue;
		}
		write(conjunct);
	}
	std::for_each(after.begin(), after.end(), write);
	return late;
}

void QueryCompiler::CompileHeldFilter(const AstNode &conjunct, Var &var) {
	// Written on the variable's own rows, as the set's query reads them (there the variable is its table,
	// not the call's column); the aliases it takes are the set's, not the query's. The plan held only
	// filters that are one condition on those rows (Variable::own_filters).
	int counter = extra_counter_;
	var.eliminated = false;
	Flags flags;
	std::string sql;
	try {
		sql = CompileStandalone(conjunct, Place::TOP_FILTER, flags);
	} catch (...) {
		var.eliminated = true;
		throw;
	}
	var.eliminated = true;
	extra_counter_ = counter;
	ConditionClause clause = ClauseOf(conjunct);
	if (ReadsGroups(clause)) {
		FailText("internal error: a filter the node set of \"" + var.alias +
		         "\" holds is not a condition on its rows");
	}
	if (sql.empty() != (clause == ConditionClause::JOINS)) {
		FailText("internal error: a filter the node set of \"" + var.alias +
		         "\" holds was written otherwise than its plan");
	}
	if (clause != ConditionClause::JOINS) {
		set_conditions_[var.alias].push_back(sql);
	}
}

std::string QueryCompiler::CompileConjunct(const AstNode &conjunct, Flags &flags) {
	// One of the conditions joined by AND: a comparison binds tighter, and is written without parentheses.
	ConditionClause clause = ClauseOf(conjunct);
	std::set<std::string> subquery_reads;
	std::string sql;
	{
		SubqueryReads reads(shared_, subquery_reads);
		sql = CompileStandalone(conjunct, Place::TOP_FILTER, flags);
	}
	// The plan knew which filters are written as the joins they make and nothing else (DecideClause).
	if (sql.empty() != (clause == ConditionClause::JOINS)) {
		FailText(sql.empty() ? "internal error: a filter the plan gave a condition was written as joins alone"
		                     : "internal error: a filter the plan wrote as its joins was written as a condition");
	}
	if (clause == ConditionClause::JOINS) {
		return sql;
	}
	if (clause == ConditionClause::QUALIFY) {
		qualify_.push_back(sql);
	} else if (clause == ConditionClause::HAVING) {
		having_.emplace_back(sql, &conjunct);
	} else {
		AddCondition(sql, &conjunct, subquery_reads);
	}
	return sql;
}

void QueryCompiler::TakePresenceTests(const AstNode *filters, const std::vector<const AstNode *> &conjuncts) {
	// Planned with the bindings (DecideFilters, PlanExistenceTest).
	if (decided_.planned_filters != filters) {
		FailText("internal error: filters were written that no plan holds");
	}
	CheckPlannedPresence(conjuncts);
}

#if defined(SOVRA_CHECK_PLANNED_FILTERS) || !defined(NDEBUG)
namespace {

bool SameBindings(const std::vector<plan::PrimitiveBinding> &a, const std::vector<plan::PrimitiveBinding> &b) {
	auto same = [](const plan::PrimitiveBinding &x, const plan::PrimitiveBinding &y) {
		return x.kind == y.kind && x.conjunct == y.conjunct && x.variable == y.variable && x.value == y.value &&
		       x.alias == y.alias && x.argument == y.argument;
	};
	return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

} // namespace
#endif

void QueryCompiler::CheckPlannedBindings(const std::vector<const AstNode *> &conjuncts) {
#if defined(SOVRA_CHECK_PLANNED_FILTERS) || !defined(NDEBUG)
	std::vector<plan::PrimitiveBinding> registered = PrimitiveBindingsOf(conjuncts);
	if (!SameBindings(decided_.bindings, registered)) {
		FailText("internal error: the filters bind value variables otherwise than planned:\n" +
		         plan::PrintPrimitiveBindings(decided_.bindings) + "\nbut, as the variables are registered:\n" +
		         plan::PrintPrimitiveBindings(registered));
	}
#else
	(void)conjuncts;
#endif
}

void QueryCompiler::CheckPlannedPresence(const std::vector<const AstNode *> &conjuncts) {
#if defined(SOVRA_CHECK_PLANNED_FILTERS) || !defined(NDEBUG)
	plan::PresenceTests registered = PresenceTestsOf(conjuncts);
	if (registered.as_exists != decided_.presence.as_exists ||
	    registered.joined_equalities != decided_.presence.joined_equalities) {
		FailText("internal error: the presence tests of the filters differ from those planned:\n" +
		         plan::PrintPresenceTests(decided_.presence, conjuncts) + "\nbut, as the variables are registered:\n" +
		         plan::PrintPresenceTests(registered, conjuncts));
	}
#else
	(void)conjuncts;
#endif
}

plan::PresenceTests QueryCompiler::PresenceTestsOf(const std::vector<const AstNode *> &conjuncts) {
	if (!root_) {
		return plan::PresenceTests();
	}
	plan::ConceptOf concept_of = [this](const std::string &alias, bool enclosing) -> const std::string * {
		Var *var = enclosing ? FindVarInScope(alias, nullptr) : FindVar(alias);
		return var && var->kind == VarKind::CONCEPT && !var->eliminated ? &var->concept_name : nullptr;
	};
	return plan::DecidePresenceTests(*root_, conjuncts, decided_.consumed, shared_.catalog, shared_.options, concept_of);
}

std::vector<plan::PrimitiveBinding> QueryCompiler::PlannedBindings(const AstNode &root, const PlannedVars &vars) {
	return compile::PlannedBindings(PlainScope(), root, vars, root_);
}


} // namespace compile
} // namespace sovra
