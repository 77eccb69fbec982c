// The context of the decisions on a query's groups and clauses as its compile gives it (QueryCompiler::Groups):
// how its aggregates are written as decided, and what the compiles around it bind and register.
#include "compile_context.hpp"
#include "apart_aggregates.hpp"
#include "scope_groups.hpp"

#include <string>

namespace sovra {
namespace compile {

GroupScope QueryCompiler::Groups() const {
	GroupScope groups {Scope(), body_, root_, own_rows_of_, {}, {}, {}, nullptr, {}, {}, {}};
	// The compile is asked how it writes its aggregates and reads its variables as it stands; no answer changes it.
	QueryCompiler *self = const_cast<QueryCompiler *>(this);
	groups.writing = [self](const AstNode &aggregate, bool projection) { return self->WritingOf(aggregate, projection); };
	groups.apart_aggregate = [self](const AstNode &aggregate) { return self->ApartAggregateOf(aggregate); };
	groups.value_calls = [self](const AstNode &aggregate) { return self->ValueCallsOf(aggregate); };
	auto apart = root_ ? shared_.optional_apart.find(root_) : shared_.optional_apart.end();
	if (apart != shared_.optional_apart.end()) {
		groups.optional_apart = &apart->second;
	}
	if (outer_) {
		// The nearest enclosing compile that binds the value variable reads what it is bound to in its own scope;
		// one that registers it as a variable of its rows ends the search.
		groups.enclosing_bound_reads = [self](const std::string &name, bool &aggregate, bool &window, bool projection) {
			for (QueryCompiler *owner = self->outer_; owner; owner = owner->outer_) {
				auto bound = owner->decided_.bound_values.find(name);
				if (bound != owner->decided_.bound_values.end()) {
					if (bound->second.kind == plan::BoundValue::Kind::VALUE) {
						owner->GroupedReadsOf(*bound->second.at, aggregate, window, projection);
					}
					return;
				}
				if (owner->FindVar(name)) {
					return;
				}
			}
		};
	}
	groups.registered = [self](const std::string &alias) -> const Var * { return self->FindVar(alias); };
	groups.registered_read = [self](const AstNode &node, int depth) { return self->ValueReadOf(node, depth); };
	groups.statement_rows = depth_ == 0 || top_level_member_;
	groups.member_owners = [self](const PlannedVars *planned) { return self->MemberOwners(planned); };
	groups.reads_identity_values = [self](const ConceptRows &rows, const std::set<std::string> &columns) {
		return !self->DecideIdentityReads(rows, [&columns]() -> const std::set<std::string> & { return columns; })
		            .values.empty();
	};
	return groups;
}

void QueryCompiler::ShadowGroupDecisions(const AstNode &root, const PlannedVars &vars, bool later,
                                         std::optional<SourcesDecision> &shadow) {
	if (!shadow) {
		return;
	}
	auto apart = shared_.optional_apart.find(&root);
	GroupScope groups =
	    OutermostGroups(Scope(), root, *shadow, apart == shared_.optional_apart.end() ? nullptr : &apart->second);
	if (!later) {
		// Whether a concept's rows take values from other tables of its identity is the compile's to answer.
		groups.reads_identity_values = Groups().reads_identity_values;
		compile::DecideGroupedItems(groups, root, *shadow);
		compile::DecideGroupKeys(groups, root, vars, *shadow);
		const AstNode *filters = root.FindChild(NodeCode::FILTERS);
		if (DecidesEagerAggregation()) {
			compile::PlanEagerAggregation(groups, filters, *shadow);
		}
	} else {
		compile::DecideConditionClauses(groups, root, *shadow);
		compile::DecideGroupValues(groups, root, vars, *shadow);
		compile::DecideWindowValues(groups, root, vars, *shadow);
		compile::DecideCorrelatedKeys(groups, root, vars, *shadow);
		compile::DecideNestedAggregates(groups, root, *shadow);
	}
	auto print = [&root](const SourcesDecision &decided) {
		return PrintGroupDecisions(root, decided) + plan::PrintEagerGroups(decided.eager) +
		       plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
			       return decided.reading_totals.count(&node) ? "reading totals " + DumpTree(node) + "\n" : std::string();
		       });
	};
	std::string passed = print(*shadow), compiled = print(decided_);
	if (passed != compiled) {
		FailText("internal error: the pass decide_scopes decided the outermost query's groups and clauses otherwise "
		         "than its compile:\n-- decide_scopes\n" + passed + "-- the compile\n" + compiled);
	}
}

} // namespace compile
} // namespace sovra
