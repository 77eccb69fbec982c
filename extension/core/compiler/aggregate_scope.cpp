// The context of the decisions on a query's aggregates as its compile gives it (QueryCompiler::AggregatesScope).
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

} // namespace compile
} // namespace sovra
