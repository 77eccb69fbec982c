// An aggregate per keys written over rows of its own: which sources those rows take, and the
// sub-query that computes the aggregate for each of the query's keys.
#include "own_condition_rows.hpp"
#include "compile_context.hpp"

#include "ast.hpp"
#include "catalog.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sovra {
namespace compile {

std::string QueryCompiler::PerKeyAggregate(const AstNode &aggregate, const AstNode &per, const Flags &flags) {
	std::vector<const AstNode *> keys;
	for (auto &key : per.children) {
		keys.push_back(key.get());
	}
	return PerKeyAggregate(aggregate, keys, flags);
}

std::string QueryCompiler::PerKeyAggregate(const AstNode &aggregate, const std::vector<const AstNode *> &keys,
                                           const Flags &flags) {
	if (!root_) {
		// The compile of a negation, an arm or an existence test binding variables of its own writes one
		// condition on rows of its own: it has no query whose rows the aggregate could be taken over again.
		Fail(aggregate, "the aggregate " + aggregate.name + "(...) stands in a negation or in an arm of a disjunction "
		                "that binds variables of its own (here the value its filters bind), where a condition on "
		                "groups cannot stand. State the condition without the negation or the disjunction (not "
		                "(max(x) > 6) as max(x) <= 6), or select the aggregate in a query of its own and compare "
		                "with that");
	}
	if (body_ == Body::QUERY) {
		// Of variables nothing relates to its keys: the same total in every group, over its own rows alone
		// (the query's other variables would only multiply them). So is a condition's total over variables
		// only it names.
		AstNodePtr own = keys.empty() ? nullptr : plan::TotalOfItsOwnRows(*root_, aggregate);
		if (!own) {
			own = plan::ConditionOfItsOwnRows(*root_, aggregate);
		}
		if (own) {
			std::string out = OwnRowsTotal(std::move(own));
			apart_[&aggregate] = ApartName(aggregate);
			return out;
		}
	}
	std::set<std::string> keys_own = KeysOwnRowsOf(aggregate, keys);
	QueryCompiler inner(shared_, *this, aggregate);
	inner.cte_names_ = cte_names_;
	inner.root_ = root_;
	inner.keys_own_ = keys_own;
	const AstNode *sources = root_->FindChild(NodeCode::SOURCES);
	const AstNode *filters = root_->FindChild(NodeCode::FILTERS);
	inner.TakeLocalScopes(*root_);
	inner.decided_.written_apart =
	    plan::WrittenApart(*root_, inner.decided_.scopes, inner.decided_.own_scope, &shared_.local_writes);
	inner.decided_.expressions = decided_.expressions;
	inner.decided_.traversal_binds = inner.PlannedTraversalBinds(*root_, {});  // no enclosing variable read anew
	PlannedVars own;  // the query's sources, registered anew
	{
		if (sources) {
			for (auto &source : sources->children) {
				if (source->Is(NodeCode::VARIABLE) && !inner.Deferred(source->name)) {
					inner.PlanVariableNode(own, *source);
				}
			}
		}
		inner.DecideDefaults(*root_, own);
		inner.DecideMemberPresence(*root_, plan::FilterConjuncts(*root_), own);
		inner.DecideAbsentKeys(own, *root_);
	}
	PlannedVars planned = own;
	if (filters) {
		PlannedVars vars = inner.PlannedSources(*root_, {});  // no enclosing variable read anew
		std::vector<plan::PrimitiveBinding> bindings = inner.PlannedBindings(*root_, vars);
		planned = inner.DecideAggregates(*root_, std::move(vars), std::move(bindings));
		inner.DecideConditionClauses(*root_);
	} else {
		inner.DecideOwnValueCalls(PlannedVars());
		inner.DecideOtherCalls(*root_);
		inner.DecideWindowPartitions(*root_, own);
	}
	inner.DecideNestedAggregates(*root_);
	if (keys_own.empty()) {
		inner.DecideAggregateCopies();  // its filters are written (below)
	}
	// Where the member reads of its bindings' values, its filters, the aggregate and its keys land, in that
	// order (the order they are written).
	std::vector<const AstNode *> own_values = keys;
	own_values.insert(own_values.begin(), &aggregate);
	inner.DecideMemberJoins(inner.BindingWrites(), false, own);
	// Not those on another aggregate's own rows, which CompileFilters leaves out of these rows (a copy of the
	// aggregate there joins nothing here; the aggregate's own writing joins what it reads).
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root_);
	conjuncts.erase(std::remove_if(conjuncts.begin(), conjuncts.end(),
	                               [&](const AstNode *conjunct) { return inner.HoldsOtherApart(*conjunct); }),
	                conjuncts.end());
	inner.DecideMemberJoins(conjuncts, true, own, true);
	inner.DecideMemberJoins(own_values, false, own, true, &aggregate);
	if (shared_.keep_aggregate_rows_joins) {
		shared_.aggregate_rows_joins[&aggregate] = inner.PrintMemberLandings(*root_);
	}
	// What the aggregate's filters and arguments mention first, in the order WriteAggregate writes them (the
	// calls binding its own values, its other conditions, its arguments), then what each key does: registered
	// before the aggregate is written, and each key's before that key is; planned with the order of the rows'
	// registrations before any of them is registered.
	std::vector<const AstNode *> own_parts = inner.OwnRowsParts();
	inner.PlanAggregateRowsOrder(aggregate, own_parts, keys, planned);
	if (!keys_own.empty() && inner.decided_.registration_planned) {
		std::vector<std::string> &order = inner.decided_.registration;
		order.erase(std::remove_if(order.begin(), order.end(),
		                           [&](const std::string &alias) { return !keys_own.count(alias); }),
		            order.end());
	}
	inner.DecidePairBridges(inner.OwnRowsCalls(keys_own.empty()), PlannedEnds(planned));
	if (!keys_own.empty()) {
		for (auto *child : plan::JoinOrder(*sources)) {
			if (keys_own.count(child->name) && !inner.Deferred(child->name)) {
				inner.RegisterVariable(*child);
			}
		}
		inner.BindTraversals();
		filters = nullptr;
	} else if (sources) {
		inner.RegisterSources(*sources);
	}
	for (size_t i = 0; i < inner.var_order_.size(); i++) {
		Var &var = inner.vars_.at(inner.var_order_[i]);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	inner.BindPrimitives(filters);
	inner.CompileFilters(filters);  // aggregate and window conjuncts stay out of this sub-query
	for (auto *part : own_parts) {
		auto mentions = inner.decided_.part_mentions.find(part);
		if (mentions != inner.decided_.part_mentions.end()) {
			inner.RegisterMentions(mentions->second);
		}
	}
	Flags inner_flags;
	PerKeySubquery subquery;
	subquery.aggregate =
	    inner.WritePlannedParts(own_parts, [&] { return inner.CompileAggregate(aggregate, inner_flags); });
	// The conditions of the rows in the order they are written: the rows' own, then each key's, then the FROM's.
	size_t written = 0;
	auto written_since = [&]() {
		std::vector<std::string> out;
		for (; written < inner.where_.size(); written++) {
			out.push_back(inner.where_[written].sql);
		}
		return out;
	};
	subquery.where = written_since();
	// A condition on the groups reads each key per group (ConditionClause::HAVING); any other place, the row's.
	subquery.on_groups = flags.filter && ClauseOf(*flags.filter) == ConditionClause::HAVING;
	std::string apart_name = inner.ApartName(aggregate);
	for (auto *key : keys) {
		Flags outer_flags;
		outer_flags.rewrite = &aggregate;  // written again here (MemberReadAt::rewrite)
		Flags key_flags;
		CorrelatedKey correlated;
		correlated.outer = CompileExpr(*key, Place::VALUE, outer_flags);
		correlated.inner =
		    inner.WritePlannedPart(*key, [&] { return inner.CompileExpr(*key, Place::VALUE, key_flags); });
		// Where keys name entities apart, the key's entity is its key and its concept tag.
		correlated.outer_tag = EntityTagOf(*key);
		correlated.inner_tag = inner.EntityTagOf(*key);
		correlated.joined = written_since();
		subquery.keys.push_back(std::move(correlated));
	}
	subquery.from = inner.RenderFrom();
	subquery.from_where = written_since();
	apart_[&aggregate] = apart_name;
	return PrintPerKeySubquery(subquery);
}

std::vector<const AstNode *> QueryCompiler::OwnRowsFilters() const {
	// As CompileFilters takes them: not those the bindings take whole, those always holding, those a graph
	// call's node set holds, those on another aggregate's own rows, nor those reading a scalar aggregate
	// (written once the query's rows are known, which these rows are not).
	std::vector<const AstNode *> conjuncts, written;
	const AstNode *filters = root_ ? root_->FindChild(NodeCode::FILTERS) : nullptr;
	for (size_t i = 0; filters && i < filters->ChildCount(); i++) {
		CollectConjuncts(filters->Child(i), conjuncts);
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	for (auto *conjunct : conjuncts) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided_.held_filters.count(conjunct) && !decided_.scalar_isolation.Holds(conjunct) &&
		    !HoldsOtherApart(*conjunct)) {
			written.push_back(conjunct);
		}
	}
	return written;
}

void QueryCompiler::DecideAggregateCopies() {
	// BindPrimitives writes each binding's value, then CompileFilters each filter, before the aggregate is
	// written: one that holds the aggregate writes it there too, joining what its reads join (the value it
	// binds, the calls binding its own values, SourcesDecision::own_value_joins), and its reads are reads of
	// their own, apart from the aggregate's.
	decided_.aggregate_copies.clear();
	if (!own_rows_of_) {
		return;
	}
	auto holds = [&](const AstNode &part) {
		std::set<const AstNode *> written;
		AggregatesWrittenIn(part, written);
		return written.count(own_rows_of_) > 0;
	};
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.value && holds(*binding.value)) {
			decided_.aggregate_copies[binding.value] = binding.conjunct;
			decided_.aggregate_copies[binding.conjunct] = binding.conjunct;
		}
	}
	for (auto *conjunct : OwnRowsFilters()) {
		if (holds(*conjunct)) {
			decided_.aggregate_copies[conjunct] = conjunct;
		}
	}
}

std::vector<const AstNode *> QueryCompiler::OwnRowsParts() const {
	return compile::OwnRowsParts(*own_rows_of_, decided_);
}

} // namespace compile
} // namespace sovra
