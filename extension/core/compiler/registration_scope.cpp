// The context of the registration order's decisions as a query's compile gives it (QueryCompiler::Registration):
// the enclosing compiles' variables as registered, with their ranks; the order planned on the compile's road, the
// outermost query's taken from the pass decide_scopes and, under shadow, planned again on the compile's road; and
// the places of a negation's or an arm's conditions, the outermost query's placed over their frames as the pass
// planned them.
#include "compile_context.hpp"
#include "local_frame_conditions.hpp"
#include "scope_registration.hpp"

#include <algorithm>
#include <optional>
#include <set>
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

void QueryCompiler::PlanLocalConditions(const PlannedVars &vars, const std::vector<const AstNode *> &parts,
                                        const AstNode *differs, const plan::LocalWrite &write) {
	std::optional<SourcesDecision> before;
	if (ShadowsScopeDecision(shared_.options)) {
		before = decided_;
	}
	std::set<const AstNode *> scalar = ScalarAggregateNodes();
	// The outermost query's negations and arms, and those inside them, are the pass decide_scopes': placed over
	// their frames, the enclosing variables as planned, ranked in the order planned for the compile around.
	const AstNode *node = decided_.own_scope;
	auto passed = outer_ && outer_->TakesPassFrames() && node ? shared_.local_frames.find(node) : shared_.local_frames.end();
	if (passed != shared_.local_frames.end()) {
		compile::DecideLocalFrameConditions(AroundAsPlanned(Scope(), passed->second, outer_->decided_.registration),
		                                    *node, decided_.scopes->locals.at(node), write, vars, decided_);
		if (before) {
			// The compile's own road: the enclosing variables as their compile registered them, with its ranks.
			compile::PlanLocalConditions(Registration().scope, scalar, vars, parts, differs, write, *before);
			std::string by_pass = PrintLocalConditions(parts, differs, decided_);
			std::string compiled = PrintLocalConditions(parts, differs, *before);
			if (by_pass != compiled) {
				FailText("internal error: the pass decide_scopes placed the conditions of " + DumpTree(*node) +
				         " otherwise than its compile:\n-- decide_scopes\n" + by_pass + "-- the compile\n" + compiled);
			}
		}
		RecordWrittenJoins(PlannedWrittenJoins(decided_.written_joins.begin(), decided_.written_joins.end()));
		return;
	}
	compile::PlanLocalConditions(Registration().scope, scalar, vars, parts, differs, write, decided_);
	if (before) {
		// Again with the enclosing variables as their compiles registered them: each one's flag and the place it
		// took in its compile's rows, which the planned rank must be.
		ScopeContext registered = PlainScope();
		QueryCompiler *outer = outer_;
		registered.enclosing_rank = [outer](const std::string &alias) {
			QueryCompiler *owner = nullptr;
			outer->FindVarInScope(alias, &owner);
			auto found = std::find(owner->var_order_.begin(), owner->var_order_.end(), alias);
			return static_cast<size_t>(found - owner->var_order_.begin());
		};
		compile::PlanLocalConditions(registered, scalar, vars, parts, differs, write, *before);
		std::string planned = PrintLocalConditions(parts, differs, decided_);
		std::string as_registered = PrintLocalConditions(parts, differs, *before);
		if (planned != as_registered) {
			FailText("internal error: a negation's or an arm's conditions were placed otherwise over the enclosing "
			         "variables as registered than as planned:\n-- as planned\n" + planned + "-- as registered\n" +
			         as_registered);
		}
	}
	RecordWrittenJoins(PlannedWrittenJoins(decided_.written_joins.begin(), decided_.written_joins.end()));
}

} // namespace compile
} // namespace sovra
