// The context of the registration order's decisions as a query's compile gives it (QueryCompiler::Registration):
// the enclosing compiles' variables as registered, with their ranks; the order planned on the compile's road, and
// under shadow the outermost query's decided again from its decision alone.
#include "compile_context.hpp"
#include "scope_groups.hpp"
#include "scope_registration.hpp"

#include <optional>
#include <string>

namespace sovra {
namespace compile {

RegistrationScope QueryCompiler::Registration() const {
	ScopeContext scope = PlainScope();
	if (outer_) {
		QueryCompiler *outer = outer_;
		scope.enclosing_rank = [outer](const std::string &alias) {
			QueryCompiler *owner = nullptr;
			if (!outer->FindVarInScope(alias, &owner)) {
				FailText("internal error: \"" + alias + "\" is ranked in an enclosing query that holds no such variable");
			}
			return owner->RankOf(alias);
		};
	}
	RegistrationScope registration {scope, body_, root_, own_rows_of_, &shared_.local_writes, {}, {}};
	// The rows of one aggregate register the query's variables anew: the queries around that query hold them.
	QueryCompiler *enclosing = QueryEnclosingCompile();
	if (enclosing) {
		registration.held_around = [enclosing](const std::string &alias) -> const Var * {
			return enclosing->FindVarInScope(alias, nullptr);
		};
	}
	// The compile is asked how it writes its aggregates as it stands; no answer changes it.
	QueryCompiler *self = const_cast<QueryCompiler *>(this);
	registration.writes_scalar_rows = [self](const AstNode &aggregate) { return self->WritesScalarRows(aggregate); };
	return registration;
}

void QueryCompiler::RecordWrittenJoins(const PlannedWrittenJoins &written) {
	for (auto &condition : written) {
		shared_.written_joins.push_back({depth_, condition.first, condition.second});
	}
}

void QueryCompiler::PlanRegistrationOrder(const AstNode &root, const PlannedVars &vars) {
	std::optional<SourcesDecision> before;
	if (depth_ == 0 && body_ == Body::QUERY && ShadowsScopeDecision(shared_.options)) {
		before = decided_;
	}
	PlannedWrittenJoins written;
	compile::PlanRegistrationOrder(Registration(), root, vars, decided_, written);
	RecordWrittenJoins(written);
	if (before) {
		ShadowRegistration(root, vars, std::move(*before), written);
	}
}

void QueryCompiler::ShadowRegistration(const AstNode &root, const PlannedVars &vars, SourcesDecision before,
                                       const PlannedWrittenJoins &compiled) {
	auto apart = shared_.optional_apart.find(&root);
	const std::map<const AstNode *, std::set<std::string>> *optional_apart =
	    apart == shared_.optional_apart.end() ? nullptr : &apart->second;
	ScopeContext frame = Scope();
	GroupScope groups = OutermostGroups(frame, root, before, optional_apart);
	std::function<bool(const AstNode &)> writes_scalar_rows = [&groups, &before](const AstNode &aggregate) {
		return compile::WritesScalarRows(groups, before, aggregate);
	};
	RegistrationScope registration =
	    OutermostRegistration(frame, root, before, optional_apart, &shared_.local_writes, writes_scalar_rows);
	PlannedWrittenJoins written;
	compile::PlanRegistrationOrder(registration, root, vars, before, written);
	auto print = [&root](const SourcesDecision &decided, const PlannedWrittenJoins &joins) {
		std::string out = PrintRegistration(root, decided);
		for (auto &condition : joins) {
			out += "planned " + plan::PrintWrittenJoin(condition.first, condition.second) + "\n";
		}
		return out;
	};
	std::string passed = print(before, written), planned = print(decided_, compiled);
	if (passed != planned) {
		FailText("internal error: the pass decide_scopes decided the outermost query's registration order otherwise "
		         "than its compile:\n-- decide_scopes\n" + passed + "-- the compile\n" + planned);
	}
}

} // namespace compile
} // namespace sovra
