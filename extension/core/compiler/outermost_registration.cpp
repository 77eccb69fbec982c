// The pass decide_scopes over the outermost query: the order its variables are registered in and where each of
// its conditions is written, from its frame's context and its decision alone (DecideOutermostRegistration).
#include "scope_groups.hpp"
#include "scope_registration.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace sovra {
namespace compile {

PlannedWrittenJoins DecideOutermostRegistration(const ScopeContext &frame, const AstNode &root,
                                                const PlannedVars &at_filters,
                                                const std::map<const AstNode *, std::set<std::string>> *optional_apart,
                                                const std::map<const AstNode *, plan::LocalWrite> *local_writes,
                                                plan::ScopeDecision &decided) {
	// Whether an aggregate is written over rows of its own is read from the decisions on its aggregates, as
	// taken; no enclosing compile is asked.
	GroupScope groups = OutermostGroups(frame, root, decided, optional_apart);
	std::function<bool(const AstNode &)> writes_scalar_rows = [&groups, &decided](const AstNode &aggregate) {
		return WritesScalarRows(groups, decided, aggregate);
	};
	RegistrationScope registration =
	    OutermostRegistration(frame, root, decided, optional_apart, local_writes, writes_scalar_rows);
	PlannedWrittenJoins written;
	PlanRegistrationOrder(registration, root, at_filters, decided, written);
	return written;
}

} // namespace compile
} // namespace sovra
