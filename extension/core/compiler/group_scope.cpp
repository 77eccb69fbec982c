// The context of the decisions on a query's groups and clauses as its compile gives it (QueryCompiler::Groups):
// how its aggregates are written as decided, and what the compiles around it bind and register; and those
// decisions with the registration order on the compile's road (QueryCompiler::DecideGroupsAndOrder).
#include "compile_context.hpp"
#include "apart_aggregates.hpp"
#include "scope_groups.hpp"
#include "lay_out_rows.hpp"
#include "outermost_tail.hpp"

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

void QueryCompiler::DecideGroupsAndOrder(const AstNode &root, const PlannedVars &at_filters,
                                         PlannedWrittenJoins &written, std::string *layout) {
	// The compile's road, each decision reading those before it; the outermost query's rows are laid out once
	// the order is planned, as the pass lays them out.
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	bool eager = (!filters || body_ == Body::QUERY) && DecidesEagerAggregation();
	compile::DecideGroupsAndClauses(Groups(), root, at_filters, eager, [&] {
		compile::PlanRegistrationOrder(Registration(), root, at_filters, decided_, written);
		if (layout) {
			std::string declined;
			std::optional<plan::RowsLayout> rows =
			    LayOutRows(RowsInputs {root, shared_.plan, decided_, at_filters, shared_.key_joins}, &declined);
			*layout = PrintLaidOutRows(rows, declined);
		}
	}, decided_);
}

} // namespace compile
} // namespace sovra
