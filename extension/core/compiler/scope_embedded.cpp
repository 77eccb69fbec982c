// The embedded queries of the outermost query, decided by the pass decide_scopes up to their filters
// (DecideEmbeddedScopes), their printer, and the compile of such a query taking them (QueryCompiler::
// TakeEmbeddedScope).
#include "scope_embedded.hpp"

#include "compile_context.hpp"
#include "outermost_aggregates.hpp"
#include "scope_decision.hpp"
#include "scope_mentions.hpp"
#include "scope_nested.hpp"
#include "scope_writes.hpp"
#include "tree_refusal.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

std::vector<std::string> EnclosingReadThroughOwnRows(const ScopeContext &enclosing, const AstNode &root) {
	std::set<std::string> own;
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : sources->children) {
			own.insert(source->name);
		}
	}
	const CatalogSnapshot &catalog = enclosing.catalog;
	auto read_around = [&](const AstNode &read) {
		const std::string &alias = read.Is(NodeCode::VARIABLE) ? read.name : read.value;
		const Var *var = own.count(alias) ? nullptr : enclosing.Enclosing(alias);
		if (!var || var->kind != VarKind::CONCEPT) {
			return false;
		}
		if (read.Is(NodeCode::VARIABLE)) {
			return true;
		}
		// One value of the row: a property or a key column of the variable's rows, not a member with rows of
		// its own.
		if (const RelationshipInfo *rel = catalog.FindRelationship(var->concept_name, read.name)) {
			return rel->mapping.kind == MappingKind::FK && read.children.empty();
		}
		bool key = read.name == var->key || IdentityField(var->identity, read.name);
		return read.children.empty() && (key || catalog.FindProperty(var->concept_name, read.name) != nullptr);
	};
	return plan::EnclosingReadsOfAggregates(root, read_around);
}

std::function<bool(const std::string &)> LeftOutOfRows(const plan::LocalScopes &scopes,
                                                       const std::map<const AstNode *, std::set<std::string>> &optional_apart) {
	std::set<std::string> left_out;
	for (auto &deferred : scopes.deferred) {
		left_out.insert(deferred.first);
	}
	for (auto &taken : optional_apart) {
		left_out.insert(taken.second.begin(), taken.second.end());
	}
	return [left_out](const std::string &alias) { return left_out.count(alias) > 0; };
}

namespace {

using EnclosingVars = std::shared_ptr<const std::map<std::string, Var>>;

// The decisions on the embedded query `root` into `out`, as its compile takes them from its frame to its
// decisions at its filters (QueryCompiler::DecideScopeFrame, DecideScopeWrites, DecideAggregates), over
// `query`'s plan and the variables of the query around it, `enclosing`, whose counts are `counted_by`.
void DecideEmbedded(const ScopeContext &query, const std::vector<plan::ScalarAggregate> &records,
                    const EnclosingVars &enclosing, const std::map<std::string, std::string> &counted_by,
                    const AstNode &root, const plan::LocalScopes &scopes, EmbeddedScope &out) {
	SourcesDecision &decided = out.decided;
	decided.scalar_isolation = ScalarIsolationOf(records, root, query.options, out.isolated);
	decided.scopes = &scopes;
	decided.written_apart = plan::WrittenApart(root, decided.scopes, nullptr);
	std::map<const AstNode *, plan::ScalarAggregate> with_isolated;
	const std::map<const AstNode *, plan::ScalarAggregate> *scalars = &query.scalar_aggregates;
	if (!out.isolated.empty()) {
		with_isolated = query.scalar_aggregates;
		for (auto &record : out.isolated) {
			with_isolated[record.aggregate] = record;
		}
		scalars = &with_isolated;
	}
	ScopeContext scope {query.plan, query.catalog, query.options, query.cte_names, nullptr, *scalars,
	                    decided.written_apart, {}, {}, {}, {}};
	scope.enclosing = [enclosing](const std::string &alias) -> const Var * {
		auto found = enclosing->find(alias);
		return found == enclosing->end() ? nullptr : &found->second;
	};
	const std::map<const AstNode *, std::set<std::string>> &apart = out.optional_apart;
	scope.apart = [&apart](const std::string &alias) {
		for (auto &taken : apart) {
			if (taken.second.count(alias)) {
				return true;
			}
		}
		return false;
	};
	scope.deferred = [&decided, &scope](const std::string &alias) {
		return decided.scopes->deferred.count(alias) > 0 || scope.Apart(alias);
	};
	{
		// Before its sources: an aggregate's own calls bind what no variable around binds, nothing of its own
		// being registered yet.
		ScopeContext rows = scope;
		auto around = [&scope](const std::string &alias) { return scope.Enclosing(alias) != nullptr; };
		rows.value_calls = [&query, &decided, around](const AstNode &aggregate) {
			return OwnValueCallsOf(query.plan, nullptr, decided, aggregate, around, around);
		};
		DecideOptionalRowsApart(rows, root, decided, out.optional_apart);
	}
	decided.kept_paths = plan::RollupKeptPaths(query.plan, root);
	decided.kept_members = plan::RollupKeptMembers(query.plan, root);
	decided.own_rows = EnclosingReadThroughOwnRows(scope, root);
	decided.traversal_binds = PlannedTraversalBinds(scope, root, decided.own_rows);
	std::vector<std::pair<std::string, std::string>> own;
	for (auto &alias : decided.own_rows) {
		own.emplace_back(alias, enclosing->at(alias).concept_name);
	}
	out.sources = PlannedSources(scope, root, own, decided.computed_keys);
	PlanProjectedVariables(scope, root, out.sources, decided.projected_variables);
	decided.expressions = DecideExpressions(scope, decided.scopes, root, out.sources);
	out.bindings = PlannedBindings(scope, root, out.sources, &root);
	DecideDefaults(root, out.sources, decided.defaults_over_optional);
	DecideMemberPresence(scope, root, plan::FilterConjuncts(root), out.sources, decided.member_presence);
	// Nothing of its own is registered yet; a variable around it is counted as the query around it counts it.
	CountsElsewhere elsewhere;
	auto counts = std::make_shared<const std::map<std::string, std::string>>(counted_by);
	elsewhere.enclosing = [enclosing, counts](const std::string &alias) -> const std::map<std::string, std::string> * {
		return enclosing->count(alias) ? counts.get() : nullptr;
	};
	DecideScopeWrites(scope, elsewhere, true, root, out.sources, out.bindings, decided, out.local_writes);
	out.at_filters = DecideFilters(scope, false, root, out.sources, out.bindings, decided);
	// The read owners outlive the pass: the names its rows leave out are taken for them as they stand now.
	scope.deferred = LeftOutOfRows(*decided.scopes, out.optional_apart);
	scope.apart = LeftOutOfRows(plan::LocalScopes {}, out.optional_apart);
	DecideAtFilters(scope, scope, elsewhere, Body::QUERY, {}, root, out.at_filters, decided);
}

} // namespace

std::map<const AstNode *, EmbeddedScope> DecideEmbeddedScopes(const ScopeContext &query, const SourcesDecision &decided,
                                                              const std::vector<plan::ScalarAggregate> &records,
                                                              const PlannedVars &at_filters) {
	std::map<const AstNode *, EmbeddedScope> out;
	auto enclosing = std::make_shared<std::map<std::string, Var>>();
	for (auto &planned : at_filters.vars) {
		enclosing->emplace(planned.first, RegisteredAsPlanned(planned.second));
	}
	for (auto *node : decided.written_apart) {
		const plan::LocalScopes *scopes = node->Is(NodeCode::QUERY) ? query.plan.LocalScopesOf(*node) : nullptr;
		if (!scopes) {
			continue;  // a set operation, or a query the plan holds no scopes for: its compile decides it
		}
		try {
			DecideEmbedded(query, records, enclosing, decided.counted_by, *node, *scopes, out[node]);
		} catch (const CompileError &) {
			out.erase(node);  // refused where its compile writes it, after what the query around it writes first
		}
	}
	return out;
}

std::string PrintEmbeddedScope(const AstNode &root, const SourcesDecision &decided,
                               const std::map<const AstNode *, std::set<std::string>> &optional_apart,
                               const PlannedVars &sources, const std::vector<plan::PrimitiveBinding> &bindings,
                               const std::map<const AstNode *, plan::LocalWrite> &local_writes,
                               const PlannedVars &at_filters, const plan::BoundPlan &plan) {
	return PrintScopeFrame(root, decided, plan::KeyJoins {}, &optional_apart, sources, bindings, plan) +
	       PrintScopeWrites(root, decided, local_writes) + PrintFilterDecisions(root, decided, at_filters) +
	       PrintAtFilters(root, decided, plan);
}

std::optional<PlannedVars> QueryCompiler::TakeEmbeddedScope(const AstNode &root) {
	// Only an embedded query the outermost query's compile writes itself was decided by the pass.
	if (depth_ == 0 || body_ != Body::QUERY || top_level_member_ || !outer_ || outer_->depth_ != 0 || outer_->outer_) {
		return std::nullopt;
	}
	auto passed = shared_.embedded_scopes.find(&root);
	if (passed == shared_.embedded_scopes.end()) {
		return std::nullopt;
	}
	const EmbeddedScope &taken = passed->second;
	bool shadow = ShadowsScopeDecision(shared_.options);
	if (shadow) {
		std::vector<plan::PrimitiveBinding> own_bindings;
		PlannedVars own = DecideScopeFrame(root, own_bindings);
		DecideScopeWrites(root, own, own_bindings);
		PlannedVars own_at_filters = compile::DecideFilters(PlainScope(), false, root, own, own_bindings, decided_);
		DecideAtFilters(root, own_at_filters);
		std::string compiled = PrintEmbeddedScope(root, decided_, shared_.optional_apart[&root], own, own_bindings,
		                                          shared_.local_writes, own_at_filters, shared_.plan);
		std::string by_pass = PrintEmbeddedScope(root, taken.decided, taken.optional_apart, taken.sources,
		                                         taken.bindings, taken.local_writes, taken.at_filters, shared_.plan);
		if (compiled != by_pass) {
			FailText("internal error: the pass decide_scopes decided the embedded query " + DumpTree(root) +
			         " otherwise than its compile:\n-- decide_scopes\n" + by_pass + "-- the compile\n" + compiled);
		}
		decided_ = SourcesDecision {};
	}
	decided_ = taken.decided;
	for (auto &window : decided_.window_partitions) {
		shared_.window_partitions[window.first] = window.second;  // kept for the statement (Shared::window_partitions)
	}
	shared_.optional_apart[&root] = taken.optional_apart;
	for (auto &write : taken.local_writes) {
		shared_.local_writes.insert_or_assign(write.first, write.second);
	}
	for (auto &record : shadow ? std::vector<plan::ScalarAggregate>() : taken.isolated) {
		shared_.scalar_aggregates[record.aggregate] = record;  // the compile's road kept them in the shadow
		shared_.scalar_records.push_back(record);
	}
	KeepApartQueryWith(decided_, shared_.scalar_aggregates);
	return taken.at_filters;
}

} // namespace compile
} // namespace sovra
