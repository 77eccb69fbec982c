// The context of the decisions on a query's aggregates as its compile gives it (QueryCompiler::AggregatesScope), and
// the outermost query's decisions taken again from its decision alone under shadow (ShadowAggregateDecisions).
#include "compile_context.hpp"
#include "scope_aggregates.hpp"
#include "scope_path_steps.hpp"

#include <string>

namespace sovra {
namespace compile {

GroupScope QueryCompiler::AggregatesScope() const {
	GroupScope groups = Groups();
	// The rows of one aggregate find an enclosing variable in the compile of the query they are rows of too; a
	// query around that query encloses them as the look-up is made. Set where no query encloses this one too:
	// unset, the look-up would be `scope`'s, which finds the variables of the query these rows are rows of.
	QueryCompiler *self = const_cast<QueryCompiler *>(this);
	groups.query_enclosing = [self](const std::string &alias) -> const Var * {
		QueryCompiler *enclosing = self->QueryEnclosingCompile();
		return enclosing ? enclosing->FindVarInScope(alias, nullptr) : nullptr;
	};
	groups.scope.enclosing = PlainScope().enclosing;
	if (outer_) {
		// A walk of an enclosing compile is read here at the step that compile reads it at, across existence tests
		// alone (each a condition of the query around it).
		groups.enclosing_walk = [self](const std::string &alias) {
			EnclosingWalk found;
			QueryCompiler *owner = nullptr;
			Var *var = self->outer_->FindVarInScope(alias, &owner);
			found.walk = var && var->path_traversal;
			bool across_queries = false;
			for (QueryCompiler *scope = self; found.walk && scope != owner; scope = scope->outer_) {
				across_queries = across_queries || scope->body_ != Body::EXISTENCE_TEST;
			}
			found.steps = found.walk && !across_queries ? &owner->decided_.path_steps : nullptr;
			return found;
		};
	}
	return groups;
}

void QueryCompiler::ShadowAggregateDecisions(const AstNode &root, const PlannedVars &at_filters,
                                             const plan::MemberOwnerOf &owners, const plan::ReadOwner &owner,
                                             const MemberJoinParts &parts, std::optional<SourcesDecision> &shadow) {
	if (!shadow) {
		return;
	}
	auto apart = shared_.optional_apart.find(&root);
	GroupScope groups =
	    OutermostGroups(Scope(), root, *shadow, apart == shared_.optional_apart.end() ? nullptr : &apart->second);
	compile::DecideRowsOfAggregates(groups, root, plan::FilterConjuncts(root), ScalarAggregateNodes(), owner, at_filters,
	                                *shadow);
	DecideReadingTotals(PathStepPartsOf(groups, root, shadow->bindings, *shadow), *shadow);
	compile::DecideApartAggregates(groups, root, *shadow);
	DecideWalkSteps(groups, PathStepPartsOf(groups, root, shadow->bindings, *shadow), at_filters, *shadow);
	compile::DecideOwnRowsReads(groups, at_filters, *shadow);
	compile::PlanLateMentions(groups, root, at_filters, *shadow);
	compile::PlanItemReads(groups, root, at_filters, *shadow);
	compile::DecideWritings(groups, root, *shadow);
	MemberJoinParts passed_parts = MemberJoinPartsOf(root, *shadow);
	compile::DecideMemberJoins(groups, shared_.local_writes, owners, passed_parts.first, false, at_filters, false, nullptr,
	                           *shadow);
	compile::DecideMemberJoins(groups, shared_.local_writes, owners, passed_parts.filters, true, at_filters, true,
	                           nullptr, *shadow);
	compile::DecideMemberJoins(groups, shared_.local_writes, owners, passed_parts.values, false, at_filters, true,
	                           nullptr, *shadow);
	auto print = [&root](const SourcesDecision &decided) {
		return PrintAggregateDecisions(root, decided) + PrintApartDecisions(root, decided) +
		       PrintWalkSteps(root, decided) + PrintMentionsAndReads(root, decided) +
		       compile::PrintMemberLandings(root, decided);
	};
	std::string passed = print(*shadow) + PrintMemberJoinParts(passed_parts);
	std::string compiled = print(decided_) + PrintMemberJoinParts(parts);
	if (passed != compiled) {
		FailText("internal error: the pass decide_scopes decided the outermost query's aggregates otherwise than its "
		         "compile:\n-- decide_scopes\n" + passed + "-- the compile\n" + compiled);
	}
}

} // namespace compile
} // namespace sovra
