// The decisions on a query's scope taken over the plan, before any of its sources is registered: what its rows
// range over (the frame) decided by free functions over a small context, and the pass decide_scopes, which
// takes them for the outermost query from the tree, its plan, the catalog and the options alone.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "compile_vars.hpp"
#include "compiler.hpp"
#include "expression_meanings.hpp"
#include "plan_passes.hpp"
#include "rows_layout.hpp"
#include "scope_embedded.hpp"
#include "scope_nested.hpp"
#include "sources_decision.hpp"
#include "tree_refusal.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// What the plan decides for one query's scope before its sources are registered (sources_decision.hpp).
using ScopeDecision = compile::SourcesDecision;

} // namespace plan

namespace compile {

// What the decisions on one query's scope read besides its tree.
struct ScopeContext {
	const plan::BoundPlan &plan;
	const CatalogSnapshot &catalog;
	const CompileOptions &options;
	// The common table expressions the query declares: a name among them is read as the expression.
	const std::set<std::string> &cte_names;
	// The outermost query's key joins: the rows its variables are read from and the joins removed. Null for any
	// other query, whose variables read their bindings' rows.
	const plan::KeyJoins *key_joins;
	// The statement's scalar aggregates, by node (isolate_scalar_aggregates).
	const std::map<const AstNode *, plan::ScalarAggregate> &scalar_aggregates;
	// The nodes under the query that compiles of their own write (SourcesDecision::written_apart): the walks
	// over the query stop at them.
	const std::set<const AstNode *> &written_apart;
	// Whether a scope inside the query binds `alias` (its compile registers it). Unset: none does.
	std::function<bool(const std::string &)> deferred;
	// An enclosing query's variable of that name, as registered (null: none). Unset: the query encloses no
	// other query's variables.
	std::function<const Var *(const std::string &)> enclosing;
	// Whether the query's rows leave `alias` out, an aggregate's rows taking it apart (Shared::optional_apart).
	// Unset: none is left out.
	std::function<bool(const std::string &)> apart;
	// The calls among an aggregate's own filters that bind a value for its rows, as decided so far. Unset: none
	// is known before the sources, as in the outermost query, where nothing is registered yet.
	std::function<std::vector<const AstNode *>(const AstNode &)> value_calls;
	// The rank an enclosing query's variable (Enclosing) takes in the order its compile registers its variables
	// (SourcesDecision::registration). Unset: the query encloses no other query's variables.
	std::function<size_t(const std::string &)> enclosing_rank = nullptr;

	bool Deferred(const std::string &alias) const {
		return deferred && deferred(alias);
	}
	bool Apart(const std::string &alias) const {
		return apart && apart(alias);
	}
	const Var *Enclosing(const std::string &alias) const {
		return enclosing ? enclosing(alias) : nullptr;
	}
	size_t EnclosingRank(const std::string &alias) const {
		if (!enclosing_rank) {
			FailText("internal error: \"" + alias + "\" is ranked in an enclosing query where none encloses this one");
		}
		return enclosing_rank(alias);
	}
};

// The rows of the variable `node`, as its registration will read them (RegisterVariable, SetupConceptVar), into
// `vars`: null when `vars` holds that alias already (registered once, as first named).
PlannedVar *PlanVariableNode(const ScopeContext &scope, PlannedVars &vars, const AstNode &node);
// Whether a source of the query (`sources`) may be missing from a row: an optional variable, or one reached from
// such a one (`depth` steps down), whose join keeps the query's rows.
bool SourceMayBeMissing(const ScopeContext &scope, const AstNode &sources, const AstNode &source, int depth = 0);
// The aggregates `node` holds that the query's compile writes (not those the compiles of its embedded queries,
// local scopes and existence tests write), into `out`.
void AggregatesWrittenIn(const std::set<const AstNode *> &written_apart, const AstNode &node,
                         std::set<const AstNode *> &out);
// The variable nodes `written` names (`values`: value variables too) that neither `known`, a scope inside nor
// an enclosing query gives, each once, first named first, into `out`.
void VariablesNamedBy(const ScopeContext &scope, const AstNode &written, bool values,
                      const std::function<bool(const std::string &)> &known, std::vector<const AstNode *> &out);
// The variables of the query `root` as their registration will take them: the enclosing variables it reads
// through rows of its own (`own_rows`: alias, concept), its sources, then those its filters name besides; the
// answers on keys computed from several fields asked once per variable, into `computed_keys`.
PlannedVars PlannedSources(const ScopeContext &scope, const AstNode &root,
                           const std::vector<std::pair<std::string, std::string>> &own_rows,
                           std::map<std::string, bool> &computed_keys);
// What registering the sources binds to the walks among them (SourcesDecision::traversal_binds).
std::vector<TraversalBind> PlannedTraversalBinds(const ScopeContext &scope, const AstNode &root,
                                                 const std::vector<std::string> &own_rows);
// The variables only the projections of `root` name (SourcesDecision::projected_variables), into `projected`
// and into `vars` (the variables as planned) too.
void PlanProjectedVariables(const ScopeContext &scope, const AstNode &root, PlannedVars &vars,
                            std::vector<const AstNode *> &projected);
// The names of the unnamed items of `root` (SourcesDecision::item_names) into `names`, over `vars` (the variables
// as planned) and those of the enclosing queries.
void DecideItemNames(const ScopeContext &scope, const AstNode &root, const PlannedVars &vars,
                     std::map<const AstNode *, std::string> &names);
// The meanings of the disjunctions and member comparisons of `root` (SourcesDecision::expressions), its local
// scopes `scopes`, its variables as planned (`vars`, with those only its projections name).
std::shared_ptr<const ExpressionMeanings> DecideExpressions(const ScopeContext &scope, const plan::LocalScopes *scopes,
                                                            const AstNode &root, const PlannedVars &vars);
// Those meanings, one line per node in the order of the tree (plan::PrintExpressionMeanings).
std::string PrintMeanings(const ExpressionMeanings &meanings, const AstNode &root);
// plan::BindPrimitiveVariables over the `conjuncts` of the query `root`, what `own_state` says of each variable
// (whether it is the query's own, an enclosing query's, a value variable, bound) with whether the tree names it.
std::vector<plan::PrimitiveBinding> BindPrimitivesAs(const AstNode *root, const std::vector<const AstNode *> &conjuncts,
                                                     const plan::PrimitiveStateOf &own_state);
// The bindings of value variables among the `conjuncts` of the query `root` (plan::BindPrimitiveVariables), its
// variables as planned (`vars`: none is registered yet); over its top-level filters (PlannedBindings).
std::vector<plan::PrimitiveBinding> PlannedPrimitiveBindings(const ScopeContext &scope, const AstNode *root,
                                                             const std::vector<const AstNode *> &conjuncts,
                                                             const PlannedVars &vars);
// `naming`: the query whose tree is asked whether it names a variable its compile has not planned.
std::vector<plan::PrimitiveBinding> PlannedBindings(const ScopeContext &scope, const AstNode &root, const PlannedVars &vars,
                                                    const AstNode *naming);
// SourcesDecision::defaults_over_optional of the tree `written`, its variables as planned, into `defaults`.
void DecideDefaults(const AstNode &written, const PlannedVars &vars, std::set<const AstNode *> &defaults);
// SourcesDecision::member_presence of the tree `written`, `top` its top-level conditions, into `presence`.
void DecideMemberPresence(const ScopeContext &scope, const AstNode &written, const std::vector<const AstNode *> &top,
                          const PlannedVars &vars, std::set<const AstNode *> &presence);
// Shared::optional_apart of the query `root` into `out`, and SourcesDecision::totals_apart and implicit_keys
// into `decided` (see QueryCompiler::OptionalApart).
void DecideOptionalRowsApart(const ScopeContext &scope, const AstNode &root, plan::ScopeDecision &decided,
                             std::map<const AstNode *, std::set<std::string>> &out);
// isolate_scalar_aggregates over `root` (plan::DecideScalarIsolation over `records`); a query no record is of is
// isolated alone, its records appended to `isolated`.
plan::ScalarIsolation ScalarIsolationOf(const std::vector<plan::ScalarAggregate> &records, const AstNode &root,
                                        const CompileOptions &options, std::vector<plan::ScalarAggregate> &isolated);
// The outermost query's key joins (plan::EliminateJoinsByKeys), their held filters into `decided`.
plan::KeyJoins TakeKeyJoins(const plan::BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options,
                            plan::ScopeDecision &decided);

// The pass decide_scopes over the outermost query: its frame decided from its tree, its plan, the catalog and the
// options, before its compile registers anything. Its compile takes it as given (QueryCompiler::DecideBeforeSources).
struct OutermostScope {
	plan::ScopeDecision decided;
	plan::KeyJoins key_joins;
	// Shared::optional_apart of the query.
	std::map<const AstNode *, std::set<std::string>> optional_apart;
	// The query's local scopes where its plan holds none (decided.scopes points here until its compile keeps them).
	std::unique_ptr<plan::LocalScopes> unbound_scopes;
	// The scalar aggregates of a query its plan has no scope for, isolated over it alone.
	std::vector<plan::ScalarAggregate> isolated;
	// Its variables as planned (PlannedSources), and the bindings of value variables among its filters.
	PlannedVars sources;
	std::vector<plan::PrimitiveBinding> bindings;
	// Shared::local_writes of its negations and arms (DecideScopeWrites, after the frame).
	std::map<const AstNode *, plan::LocalWrite> local_writes;
	// Its variables at its filters: those planned with the value variables the filters name and bind
	// (DecideFilters).
	PlannedVars at_filters;
	// The frames of the negations and arms its compile writes (DecideLocalFrames), by node.
	std::map<const AstNode *, LocalFrame> local_frames;
	// Once its groups are decided (DecideOutermostTail): the conditions written of their own in the order its
	// registration planned them (PlannedWrittenJoins), for its compile to record, and the layout of its rows
	// (LayOutRows; none: declined, for the reason in `rows_declined`).
	std::vector<std::pair<plan::WrittenCondition, std::optional<std::string>>> registration_joins;
	std::optional<plan::RowsLayout> rows_layout;
	std::string rows_declined;
	// The decisions on the embedded queries its compile writes, up to their filters (DecideEmbeddedScopes), by node.
	std::map<const AstNode *, EmbeddedScope> embedded;
};
// Its decisions on its aggregates are taken after its filters (DecideOutermostAggregates), the walks' steps among
// them; its groups, its registration order, the layout of its rows and its clauses last (DecideOutermostTail).
OutermostScope DecideOutermostScope(const AstNode &root, const plan::BoundPlan &plan, const CatalogSnapshot &catalog,
                                    const CompileOptions &options, const std::set<std::string> &cte_names,
                                    const std::vector<plan::ScalarAggregate> &scalar_records,
                                    const std::map<const AstNode *, plan::ScalarAggregate> &scalar_aggregates);
// One variable as planned: "planned <alias> <kind> ..." (PrintScopeFrame, PrintLocalFrame).
std::string PrintPlanned(const PlannedVar &var);
// The frame of a query's scope, one line per decision: what decide_scopes takes, as the compile took it
// (`optional_apart`: Shared::optional_apart of the query, null for none).
std::string PrintScopeFrame(const AstNode &root, const plan::ScopeDecision &decided, const plan::KeyJoins &key_joins,
                            const std::map<const AstNode *, std::set<std::string>> *optional_apart,
                            const PlannedVars &sources, const std::vector<plan::PrimitiveBinding> &bindings,
                            const plan::BoundPlan &plan);
// Whether a compile takes the outermost query's frame both ways and fails on any difference (for tests: the
// option, or SOVRA_SHADOW_SCOPE_DECISION set in the environment).
bool ShadowsScopeDecision(const CompileOptions &options);
// Whether a check for tests is on: by its `option`, or by the environment `variable` set (to anything but "0").
bool CheckTurnedOn(bool option, const char *variable);

} // namespace compile
} // namespace sovra
