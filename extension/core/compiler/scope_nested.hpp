// The decisions on the rows of a negation or a disjunction arm binding variables of its own that the pass
// decide_scopes takes for the outermost query, beside that query's own decision: each such scope's frame,
// decided from the plan and the enclosing query's variables as planned, before any compile is made for it.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "compile_vars.hpp"
#include "expression_meanings.hpp"
#include "plan_passes.hpp"
#include "sources_decision.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sovra {
namespace compile {

struct ScopeContext;

// What the compile of one negation's or arm's rows takes before it registers them (QueryCompiler::
// CompileLocalVariables), up to the partitions of its windows: its sources as planned (a left-joined one
// optional), and in `decided` its defaults over optional traversals, its presence tests over a member's rows,
// the roads of its calls with what they bind and the types of the key fields they read, its conditions' joins by
// key, its comparisons' forms, its other calls with the values they bind, and its windows' partitions.
struct LocalFrame {
	PlannedVars planned;
	SourcesDecision decided;
	// The enclosing query's variables as planned, by alias, as the frame was decided over them.
	std::shared_ptr<const std::map<std::string, Var>> around;
	// Then, where the pass took them (DecideLocalSteps): `decided` with the landings of its member reads, the
	// steps its own walks are read at, the index places of its members and its calls' bridges; and its readings of
	// the query's walks, by walk (decided into the query's SourcesDecision::path_steps).
	std::optional<SourcesDecision> ordered;
	std::map<std::string, std::set<const AstNode *>> query_readings;
};

// An enclosing variable as its registration takes what was planned of it, in the fields the decisions of a scope
// inside read: its kind, its concept, whether it is optional, whether its join was removed, whether it is a path
// traversal's walk.
Var RegisteredAsPlanned(const PlannedVar &planned);
// The frames of the negations and arms the outermost query's compile writes (those of its `decided` scopes its
// own compile writes apart, with a write among `local_writes`), from `query`, the query's context, and
// `at_filters`, its variables as planned at its filters: an enclosing variable a scope names is registered
// before the part holding the scope is written.
std::map<const AstNode *, LocalFrame> DecideLocalFrames(const ScopeContext &query, const SourcesDecision &decided,
                                                        const PlannedVars &at_filters,
                                                        const std::map<const AstNode *, plan::LocalWrite> &local_writes);
// An enclosing variable as its registration takes what was planned of it, in the fields the decisions of a
// query or scope inside read: its kind, its concept, whether it is optional, whether its join was removed,
// whether it is a path traversal's walk.
Var RegisteredAsPlanned(const PlannedVar &planned);
// The frame of the negation or arm `node` (`local`, written as `write`) that `query`'s compile, or the compile of
// a scope around it, writes, over `around`, the variables registered around it as planned; `decided` holds the
// query's scopes and meanings.
LocalFrame DecideLocalFrameAround(const ScopeContext &query, const SourcesDecision &decided,
                                  std::shared_ptr<const std::map<std::string, Var>> around, const AstNode &node,
                                  const plan::LocalVariables &local, const plan::LocalWrite &write,
                                  const std::map<const AstNode *, plan::LocalWrite> &local_writes);
// One negation's or arm's frame, `written` its node: its sources as planned, its defaults and presence tests in
// the order of the tree, then its calls and the rest as the query's printers print them (PrintFilterDecisions,
// PrintAtFilters).
std::string PrintLocalFrame(const AstNode &written, const PlannedVars &planned, const SourcesDecision &decided,
                            const plan::BoundPlan &plan);

} // namespace compile
} // namespace sovra
