// The pass decide_scopes' last decisions over the outermost query, once its aggregates are decided
// (DecideOutermostTail), and their print.
#include "outermost_tail.hpp"

#include "lay_out_rows.hpp"
#include "plan_passes.hpp"
#include "scope_groups.hpp"

#include <string>

namespace sovra {
namespace compile {

void DecideOutermostTail(const ScopeContext &scope, const AstNode &root, OutermostScope &out) {
	// Nothing is registered yet and no query encloses it: each decision reads the decision as it grows
	// (OutermostGroups), and the registration order what the groups decided.
	plan::ScopeDecision &decided = out.decided;
	const PlannedVars &at_filters = out.at_filters;
	GroupScope groups = OutermostGroups(scope, root, decided, &out.optional_apart);
	DecideGroupsAndClauses(groups, root, at_filters, plan::PassEnabled(scope.options, plan::EAGER_AGGREGATION), [&] {
		out.registration_joins =
		    DecideOutermostRegistration(scope, root, at_filters, &out.optional_apart, &out.local_writes, decided);
		out.rows_layout =
		    LayOutRows(RowsInputs {root, scope.plan, decided, at_filters, out.key_joins}, &out.rows_declined);
	}, decided);
}

std::string PrintLaidOutRows(const std::optional<plan::RowsLayout> &layout, const std::string &declined) {
	return layout ? plan::PrintRowsLayout(*layout) : "declined: " + declined + "\n";
}

std::string PrintOutermostTail(const AstNode &root, const plan::ScopeDecision &decided,
                               const PlannedWrittenJoins &written, const std::string &layout) {
	std::string out = PrintGroupDecisions(root, decided);
	std::string eager = plan::PrintEagerGroups(decided.eager);
	out += eager.empty() || eager.back() == '\n' ? eager : eager + "\n";
	out += plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		return decided.reading_totals.count(&node) ? "reading totals " + DumpTree(node) + "\n" : std::string();
	});
	out += PrintRegistration(root, decided);
	for (auto &condition : written) {
		out += "planned " + plan::PrintWrittenJoin(condition.first, condition.second) + "\n";
	}
	return out + layout;
}

} // namespace compile
} // namespace sovra
