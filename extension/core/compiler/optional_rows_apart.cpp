// Which of a query's optional variables the rows of its aggregates take apart from the query's rows
// (DecideOptionalRowsApart), and the questions the writers ask of that decision (OptionalApart,
// AggregatesOwnVariable, HoldsOtherApart, OtherTotalOfGroupConditions).
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "same_aggregates.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <map>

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

void QueryCompiler::DecideOptionalRowsApart(const AstNode &root) {
	std::map<const AstNode *, std::set<std::string>> &out = shared_.optional_apart[&root];
	out.clear();
	// The aggregates written over the query's rows, as PlanAggregateFilterJoins finds them.
	std::set<const AstNode *> written;
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		AggregatesWrittenIn(*conjunct, written);
	}
	for (auto *item : plan::ProjectedItems(root)) {
		AggregatesWrittenIn(*item, written);
	}
	if (const AstNode *options = root.FindChild(NodeCode::OPTIONS)) {
		AggregatesWrittenIn(*options, written);
	}
	std::vector<const AstNode *> named;
	for (auto *aggregate : written) {
		if (!aggregate->name.empty()) {
			named.push_back(aggregate);
		}
	}
	const AstNode *sources = root.FindChild(NodeCode::SOURCES);
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	plan::GroupingKind grouped = plan::GroupingOfQuery(shared_.plan, root);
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
		AggregatesWrittenIn(*conjunct, conditions);
	}
	for (auto *item : plan::ProjectedItems(root)) {
		AggregatesWrittenIn(*item, items);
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
		return items.count(aggregate) && !conditions.count(aggregate) && !shared_.scalar_aggregates.count(aggregate) &&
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
		bool total = shared_.scalar_aggregates.count(aggregate) > 0;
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
		    !ValueCallsOf(*aggregate).empty() || rollup ||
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
		bool plain_keys = plan::SingleFieldIdentities(*sources, inside, shared_.plan);
		std::set<std::string> own, required, steps;
		for (auto &source : sources->children) {
			if (!source->Is(NodeCode::VARIABLE) || !only.count(source->name)) {
				continue;
			}
			PlannedVars one;
			const PlannedVar *var = PlanVariableNode(one, *source);
			// A variable reached through a member of another (its rows are that member's targets), one its own
			// filters bind, or, per group, an optional one its filters join.
			bool through_member = ReachedThroughMember(*source);
			if (!var || var->walk || var->kind != VarKind::CONCEPT) {
				continue;
			}
			bool bound = in_filters.count(source->name) > 0;
			bool member = through_member && !(item && SourceMayBeMissing(*sources, *source));
			if (!inside.count(source->name)) {
				if (member) {
					steps.insert(source->name);  // a step to what it names: its, where what it leads to is
				}
			} else if (member || (!members_only && (bound || (!total && var->optional && (filtered || condition)))) ||
			           ((item || !plan::NamesOptional(*sources, only)) && members_only && plain_keys && !var->optional &&
			            source->children.empty() && mentioned.count(source->name) && !keys.count(source->name) &&
			            !walked.count(source->name) && !shared_.catalog.IsSynthetic(var->concept_name))) {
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
				decided_.totals_apart = decided_.totals_apart || totals_only;
				if (!implicit.empty()) {
					decided_.implicit_keys = implicit;
				}
			}
		}
	}
}

bool QueryCompiler::AggregatesOwnVariable(const std::string &alias) const {
	if (body_ != Body::AGGREGATE_ROWS || !root_ || !own_rows_of_) {
		return false;
	}
	auto found = shared_.optional_apart.find(root_);
	if (found == shared_.optional_apart.end()) {
		return false;
	}
	auto taken = found->second.find(own_rows_of_);
	return taken != found->second.end() && taken->second.count(alias) > 0;
}

bool QueryCompiler::HoldsOtherApart(const AstNode &conjunct) const {
	if (body_ != Body::AGGREGATE_ROWS || !root_) {
		return false;
	}
	auto found = shared_.optional_apart.find(root_);
	if (found == shared_.optional_apart.end() || found->second.empty()) {
		return false;
	}
	std::set<const AstNode *> held;
	AggregatesWrittenIn(conjunct, held);
	return std::any_of(held.begin(), held.end(), [&](const AstNode *aggregate) {
		return aggregate != own_rows_of_ && found->second.count(aggregate);
	});
}

bool QueryCompiler::OtherTotalOfGroupConditions(const AstNode &aggregate) const {
	if (body_ != Body::AGGREGATE_ROWS || !root_ || !own_rows_of_ || &aggregate == own_rows_of_ ||
	    SameTree(aggregate, *own_rows_of_)) {
		return false;
	}
	// The totals a condition on the groups holds outside any aggregate (those inside one are that one's).
	std::function<bool(const AstNode &)> holds = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return false;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || plan::AggregateNames().count(node.name))) {
			return &node == &aggregate;
		}
		return std::any_of(node.children.begin(), node.children.end(),
		                   [&](const AstNodePtr &child) { return holds(*child); });
	};
	for (auto *conjunct : plan::FilterConjuncts(*root_)) {
		auto clause = decided_.clauses.find(conjunct);
		if (clause != decided_.clauses.end() && clause->second == ConditionClause::HAVING && holds(*conjunct)) {
			return true;
		}
	}
	return false;
}

bool QueryCompiler::OptionalApart(const std::string &alias) const {
	if (!root_ || (body_ != Body::QUERY && body_ != Body::AGGREGATE_ROWS)) {
		return false;
	}
	auto found = shared_.optional_apart.find(root_);
	if (found == shared_.optional_apart.end()) {
		return false;
	}
	for (auto &taken : found->second) {  // a copy of this compile's aggregate takes the same variables
		if (taken.first != own_rows_of_ && !(own_rows_of_ && SameTree(*taken.first, *own_rows_of_)) &&
		    taken.second.count(alias)) {
			return true;
		}
	}
	return false;
}

} // namespace compile
} // namespace sovra
