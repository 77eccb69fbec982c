// The frame of a query's scope on its compile's road (QueryCompiler::DecideScopeFrame), and the outermost query's
// taken from the pass decide_scopes (QueryCompiler::TakeOutermostScope).
#include "compile_context.hpp"
#include "scope_mentions.hpp"
#include "scope_decision.hpp"
#include "outermost_aggregates.hpp"
#include "outermost_tail.hpp"
#include "scope_local_steps.hpp"

#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// The braces fill ScopeContext by position, so their order must match its members. Key joins are
// passed only at depth 0; a nested compile passes null. The lookups set below capture `this`, so a
// scope must not outlive its compile.
ScopeContext QueryCompiler::Scope() const {
	ScopeContext scope {shared_.plan,
	                    shared_.catalog,
	                    shared_.options,
	                    cte_names_,
	                    depth_ == 0 ? &shared_.key_joins : nullptr,
	                    shared_.scalar_aggregates,
	                    decided_.written_apart,
	                    {},
	                    {},
	                    {},
	                    {}};
	scope.deferred = [this](const std::string &alias) { return Deferred(alias); };
	scope.apart = [this](const std::string &alias) { return OptionalApart(alias); };
	// Without an enclosing compile the lookup stays empty, so a reader of this context has to test
	// `enclosing` before calling it. PlainScope differs here: its lookup is set in every case and
	// answers null.
	QueryCompiler *enclosing = QueryEnclosingCompile();
	if (enclosing) {
		scope.enclosing = [enclosing](const std::string &alias) -> const Var * {
			return enclosing->FindVarInScope(alias, nullptr);
		};
	}
	return scope;
}

// An outer compile with the same root works on the same query and is not the one around it, so it
// is stepped over. With compiles A (root P), B (root Q) and C (root Q), each inside the one
// before, C gets A, and so does B. One such step is taken at most, and the outermost compile gets
// null.
QueryCompiler *QueryCompiler::QueryEnclosingCompile() const {
	return outer_ && root_ && outer_->root_ == root_ ? outer_->outer_ : outer_;
}

// The same context as Scope(), but `enclosing` asks the direct outer compile even where that one
// shares this root.
ScopeContext QueryCompiler::PlainScope() const {
	ScopeContext scope = Scope();
	scope.enclosing = [this](const std::string &alias) -> const Var * {
		return outer_ ? outer_->FindVarInScope(alias, nullptr) : nullptr;
	};
	return scope;
}

// The steps build on each other through decided_, so their order matters. The variables as planned
// are returned and the bindings of the filters go out through `bindings`; DecideScopeWrites takes
// both next.
PlannedVars QueryCompiler::DecideScopeFrame(const AstNode &root, std::vector<plan::PrimitiveBinding> &bindings) {
	// The key joins are kept once in shared_, so a nested compile must not replace them.
	if (depth_ == 0) {
		shared_.key_joins = compile::TakeKeyJoins(shared_.plan, shared_.catalog, shared_.options, decided_);
	}
	decided_.scalar_isolation = ScalarIsolationOf(root);
	TakeLocalScopes(root);
	// Reads the `scopes` and `own_scope` of the decision, hence after TakeLocalScopes.
	decided_.written_apart = plan::WrittenApart(root, decided_.scopes, decided_.own_scope);
	if (body_ == Body::QUERY) {
		// Built only now because Scope() hands over `written_apart`, which has just been decided.
		ScopeContext scope = Scope();
		scope.value_calls = [this](const AstNode &aggregate) { return ValueCallsOf(aggregate); };
		compile::DecideOptionalRowsApart(scope, root, decided_, shared_.optional_apart[&root]);
		decided_.kept_paths = plan::RollupKeptPaths(shared_.plan, root);
		decided_.kept_members = plan::RollupKeptMembers(shared_.plan, root);
	}
	// Decided before the two calls below, which both take these names to plan what the query binds
	// and its sources.
	decided_.own_rows = EnclosingThroughOwnRows(root);
	decided_.traversal_binds = PlannedTraversalBinds(root, decided_.own_rows);
	PlannedVars vars = PlannedSources(root, decided_.own_rows);
	// The names of the result's columns, the meanings of the expressions and what the filters bind read an
	// enclosing variable as this compile finds it.
	ScopeContext scope = PlainScope();
	if (body_ == Body::QUERY) {
		// Comes before the names, expressions and bindings are decided, since they all take the
		// same `vars`.
		PlanProjectedVariables(root, vars);
		if (depth_ == 0 || top_level_member_) {
			// The result's columns (an embedded query's are read by position).
			compile::DecideItemNames(scope, root, vars, decided_.item_names);
		}
	}
	decided_.expressions = compile::DecideExpressions(scope, decided_.scopes, root, vars);
	bindings = PlannedBindings(root, vars);
	compile::DecideDefaults(root, vars, decided_.defaults_over_optional);
	compile::DecideMemberPresence(scope, root, plan::FilterConjuncts(root), vars, decided_.member_presence);
	return vars;
}

void QueryCompiler::DecideScopeWrites(const AstNode &root, const PlannedVars &vars,
                                      const std::vector<plan::PrimitiveBinding> &bindings) {
	compile::DecideScopeWrites(PlainScope(), CountsOutside(), body_ == Body::QUERY, root, vars, bindings, decided_,
	                           shared_.local_writes);
}

// Both answers are looked up when called, not when this is built. `enclosing` returns a pointer
// into the owning compile's decision, so it relies on FindVarInScope setting `owner` whenever it
// finds a variable, and it must not be kept once that decision is replaced.
CountsElsewhere QueryCompiler::CountsOutside() {
	CountsElsewhere elsewhere;
	elsewhere.registered = [this](const std::string &alias) { return FindVar(alias) != nullptr; };
	if (outer_) {
		elsewhere.enclosing = [this](const std::string &alias) -> const std::map<std::string, std::string> * {
			QueryCompiler *owner = nullptr;
			return outer_->FindVarInScope(alias, &owner) ? &owner->decided_.counted_by : nullptr;
		};
	}
	return elsewhere;
}

PlannedVars QueryCompiler::TakeOutermostScope(const AstNode &root, std::vector<plan::PrimitiveBinding> &bindings) {
	// Taken before the shadow road runs, because that road adds its isolated aggregates to the
	// shared records this call reads.
	OutermostScope taken = DecideOutermostScope(
	    root, shared_.plan, shared_.catalog, shared_.options, cte_names_, shared_.scalar_records, shared_.scalar_aggregates);
	bool shadow = ShadowsScopeDecision(shared_.options);
	if (shadow) {
		// The compile's own road taken again to its last decision before the sources, printed at the state each road
		// ends with (its aggregates' decisions change the implicit keys and the bound values the frame prints).
		std::vector<plan::PrimitiveBinding> own_bindings;
		// This road writes to decided_ and to shared_ as it goes; the assignments after the shadow
		// block put the pass's results in their place.
		PlannedVars own = DecideScopeFrame(root, own_bindings);
		DecideScopeWrites(root, own, own_bindings);
		PlannedVars own_at_filters = compile::DecideFilters(PlainScope(), false, root, own, own_bindings, decided_);
		// Takes both contexts, which differ only in how they find an enclosing variable.
		compile::DecideAtFilters(PlainScope(), Scope(), CountsOutside(), body_, OwnRows(), root, own_at_filters,
		                         decided_);
		own_at_filters = DecideAggregatesAtFilters(root, std::move(own_at_filters));
		PlannedWrittenJoins own_written;
		std::string own_layout;
		DecideGroupsAndOrder(root, own_at_filters, own_written, &own_layout);
		// One printer serves both roads, so any difference between the two texts comes from the
		// decisions.
		auto frame = [&](const SourcesDecision &decided, const plan::KeyJoins &key_joins,
		                 const std::map<const AstNode *, std::set<std::string>> &optional_apart, const PlannedVars &vars,
		                 const std::vector<plan::PrimitiveBinding> &bindings,
		                 const std::map<const AstNode *, plan::LocalWrite> &local_writes, const PlannedVars &at_filters) {
			return PrintScopeFrame(root, decided, key_joins, &optional_apart, vars, bindings, shared_.plan) +
			       PrintScopeWrites(root, decided, local_writes) + PrintFilterDecisions(root, decided, at_filters) +
			       PrintAtFilters(root, decided, shared_.plan);
		};
		std::string passed = frame(taken.decided, taken.key_joins, taken.optional_apart, taken.sources, taken.bindings,
		                           taken.local_writes, taken.at_filters);
		std::string compiled = frame(decided_, shared_.key_joins, shared_.optional_apart[&root], own, own_bindings,
		                             shared_.local_writes, own_at_filters);
		if (passed != compiled) {
			FailText("internal error: the pass decide_scopes decided the outermost query's frame otherwise than its "
			         "compile:\n-- decide_scopes\n" + passed + "-- the compile\n" + compiled);
		}
		passed = PrintOutermostAggregates(root, taken.decided);
		AddLocalReadings(taken.local_frames, decided_.path_steps);  // compared where each scope is compiled
		compiled = PrintOutermostAggregates(root, decided_);
		if (passed != compiled) {
			FailText("internal error: the pass decide_scopes decided the outermost query's aggregates otherwise than its "
			         "compile:\n-- decide_scopes\n" + passed + "-- the compile\n" + compiled);
		}
		passed = PrintOutermostTail(root, taken.decided, taken.registration_joins,
		                            PrintLaidOutRows(taken.rows_layout, taken.rows_declined));
		compiled = PrintOutermostTail(root, decided_, own_written, own_layout);
		if (passed != compiled) {
			FailText("internal error: the pass decide_scopes decided the outermost query's groups, registration order "
			         "or rows otherwise than its compile:\n-- decide_scopes\n" + passed + "-- the compile\n" + compiled);
		}
		decided_ = SourcesDecision {};
	}
	// From here on `taken` is emptied by moves, so the comparison above has to be finished.
	shared_.key_joins = std::move(taken.key_joins);
	// Copied rather than moved, since `taken.decided` still needs its partitions when it becomes
	// decided_ below.
	for (auto &window : taken.decided.window_partitions) {
		shared_.window_partitions[window.first] = window.second;  // kept for the statement (Shared::window_partitions)
	}
	decided_ = std::move(taken.decided);
	shared_.optional_apart[&root] = std::move(taken.optional_apart);
	// Assigns over an existing entry: a plain insert would keep what the shadow road wrote for the
	// same node.
	for (auto &write : taken.local_writes) {
		shared_.local_writes.insert_or_assign(write.first, std::move(write.second));
	}
	for (auto &frame : taken.local_frames) {
		shared_.local_frames.insert_or_assign(frame.first, std::move(frame.second));
	}
	for (auto &embedded : taken.embedded) {
		shared_.embedded_scopes.insert_or_assign(embedded.first, std::move(embedded.second));
	}
	// Has to follow the move into decided_, which would otherwise overwrite the pointer set here.
	// If an entry for this root exists already, emplace leaves it and `scopes` points to that one.
	if (taken.unbound_scopes) {
		// Kept with the statement's other scopes bound apart (TakeLocalScopes), where the compiles inside read them.
		auto kept = shared_.unbound_scopes.emplace(&root, std::move(*taken.unbound_scopes)).first;
		decided_.scopes = &kept->second;
	}
	// In the shadow the loop runs over an empty vector. Running it again would leave the map
	// unchanged in size but append each record to scalar_records a second time.
	for (auto &record : shadow ? std::vector<plan::ScalarAggregate>() : taken.isolated) {
		shared_.scalar_aggregates[record.aggregate] = record;  // the compile's road kept them in the shadow
		shared_.scalar_records.push_back(record);
	}
	KeepApartQueryWith(decided_, shared_.scalar_aggregates);  // its views of the decision, which moved here
	RecordWrittenJoins(taken.registration_joins);
	// Printed before the next line moves the layout away.
	shared_.rows_layouts.push_back(PrintLaidOutRows(taken.rows_layout, taken.rows_declined));
	rows_layout_ = std::move(taken.rows_layout);
	bindings = std::move(taken.bindings);
	// A member of a local is not moved implicitly on return, so without std::move the variables
	// would be copied.
	return std::move(taken.at_filters);  // its variables at its filters, which its writing registers
}

} // namespace compile
} // namespace sovra
