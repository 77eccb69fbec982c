// The pass decide_scopes' decisions on the outermost query's aggregates, once its read owners are decided
// (DecideOutermostAggregates), and their print.
#include "outermost_aggregates.hpp"

#include "apart_aggregates.hpp"
#include "plan_passes.hpp"
#include "scope_groups.hpp"

#include <map>
#include <set>
#include <string>

namespace sovra {
namespace compile {

void DecideOutermostAggregates(const ScopeContext &scope, const AstNode &root, OutermostScope &out) {
	// No query encloses it, and nothing is registered yet: the aggregates' writings, their roads apart and their
	// value calls are the decision's own as it grows (OutermostGroups).
	plan::ScopeDecision &decided = out.decided;
	const PlannedVars &at_filters = out.at_filters;
	GroupScope groups = OutermostGroups(scope, root, decided, &out.optional_apart);
	std::set<const AstNode *> scalar;
	for (auto &entry : scope.scalar_aggregates) {
		scalar.insert(entry.first);
	}
	const plan::MemberOwnerOf owners = decided.read_owners->members;
	DecideRowsOfAggregates(groups, root, plan::FilterConjuncts(root), scalar, decided.read_owners->reads, at_filters,
	                       decided);
	// The walks' readings, the landing of the member joins and the writing read the aggregates apart.
	PathStepParts walked = PathStepPartsOf(groups, root, decided.bindings, decided);
	DecideReadingTotals(walked, decided);
	DecideApartAggregates(groups, root, decided);
	DecideWalkSteps(groups, walked, at_filters, decided);
	DecideOwnRowsReads(groups, at_filters, decided);
	PlanLateMentions(groups, root, at_filters, decided);
	PlanItemReads(groups, root, at_filters, decided);
	DecideWritings(groups, root, decided);
	MemberJoinParts parts = MemberJoinPartsOf(root, decided);
	DecideMemberJoins(groups, out.local_writes, owners, parts.first, false, at_filters, false, nullptr, decided);
	DecideMemberJoins(groups, out.local_writes, owners, parts.filters, true, at_filters, true, nullptr, decided);
	DecideMemberJoins(groups, out.local_writes, owners, parts.values, false, at_filters, true, nullptr, decided);
}

void KeepApartQueryWith(plan::ScopeDecision &decided,
                        const std::map<const AstNode *, plan::ScalarAggregate> &scalar_aggregates) {
	if (!decided.apart_query) {
		return;
	}
	plan::ApartQuery &query = *decided.apart_query;
	query.private_totals = &decided.private_totals;
	query.scalar_aggregates = &scalar_aggregates;
	query.written_apart = &decided.written_apart;
	query.group_values = &decided.group_values;
	query.filter_rows = &decided.filter_rows;
	query.rows = &decided.rows;
}

std::string PrintOutermostAggregates(const AstNode &root, const plan::ScopeDecision &decided) {
	return PrintAggregateDecisions(root, decided) + PrintApartDecisions(root, decided) + PrintWalkSteps(root, decided) +
	       PrintMentionsAndReads(root, decided) + PrintMemberLandings(root, decided) +
	       PrintMemberJoinParts(MemberJoinPartsOf(root, decided));
}

} // namespace compile
} // namespace sovra
