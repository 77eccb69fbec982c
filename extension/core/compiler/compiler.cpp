// Query compiler entry point and SELECT assembly.
#include "compiler.hpp"

#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "scope_mentions.hpp"
#include "outer_joins.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"
#include "tree_rewrites.hpp"
#include "sql_text.hpp"
#include "graph_algorithms.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

namespace sovra {
namespace compile {

std::string Join(const std::vector<std::string> &parts, const std::string &sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

Shared::Shared(const CatalogSnapshot &c, const CompileOptions &o, const plan::BoundPlan &p)
    : catalog(c), options(o), plan(p), scalar_records(plan::IsolateScalarAggregates(p, o)) {
	for (auto &record : scalar_records) {
		scalar_aggregates[record.aggregate] = record;
	}
}

QueryCompiler::QueryCompiler(Shared &shared, QueryCompiler *outer, int depth, Body body, bool top_level_member)
    : QueryCompiler(shared, outer, depth, body, top_level_member, nullptr) {
}

QueryCompiler::QueryCompiler(Shared &shared, QueryCompiler &outer, const AstNode &aggregate)
    : QueryCompiler(shared, &outer, outer.depth_ + 1, Body::AGGREGATE_ROWS, false, &aggregate) {
}

QueryCompiler::QueryCompiler(Shared &shared, QueryCompiler *outer, int depth, Body body, bool top_level_member,
                             const AstNode *rows_of)
    : shared_(shared), outer_(outer), depth_(depth), query_id_(shared.next_query_id++), body_(body),
      top_level_member_(top_level_member), own_rows_of_(rows_of),
      alias_suffix_(rows_of ? "_per" + std::to_string(query_id_) : std::string()) {
	if (outer) {
		subquery_text_.emplace(shared_);
	}
	if ((body == Body::AGGREGATE_ROWS) != (rows_of != nullptr)) {
		FailText("internal error: the rows of an aggregate are written for that aggregate");
	}
	if (depth > 64) {
		FailText("queries are nested more than 64 levels deep");
	}
	if (++shared.compilers_created > 5000) {
		FailText("the query needs more than 5000 sub-query compiles; it is too complex to compile");
	}
}

std::string QueryCompiler::CompileRoot(const AstNode &root) {
	if (root.Is(NodeCode::QUERY)) {
		return CompileSelect(root);
	}
	if (root.Is(NodeCode::SET_OPERATION)) {
		return CompileSetOperation(root);
	}
	Fail(root, "expected a query root [9,,,...] or a set operation [17,,<operator>,...]");
}

std::string QueryCompiler::ScalarAggregate(const AstNode &aggregate, const std::string &agg_sql,
                                           const std::vector<std::string> &own_where, LateRows &rows) {
	// The query's rows as the phase began, with the items of this total's own rows (FromItem::scalar_only) and
	// each variable reading what the aggregate and the query's conditions read; the conditions of the parts
	// that FROM cross-joins go into its WHERE.
	const ScalarTotal *total = rows.totals.Find(&aggregate);
	if (!total) {
		Fail(aggregate, "internal error: a scalar aggregate was written over its query's rows outside their plan");
	}
	bool joins_own = !own_where.empty() || std::any_of(items_.begin(), items_.end(), [&](const FromItem &item) {
		return item.scalar_only == total->index;
	});
	return PrintScalarSubquery(ScalarTotalSubquery(agg_sql, rows.where, RowsOfTotal(*total, joins_own), own_where));
}

plan::ScalarIsolation QueryCompiler::ScalarIsolationOf(const AstNode &root) {
	std::vector<plan::ScalarAggregate> isolated;
	plan::ScalarIsolation isolation = compile::ScalarIsolationOf(shared_.scalar_records, root, shared_.options, isolated);
	for (auto &record : isolated) {
		shared_.scalar_aggregates[record.aggregate] = record;
		shared_.scalar_records.push_back(record);
	}
	return isolation;
}

plan::MemberOwnerOf QueryCompiler::MemberOwners(const PlannedVars *planned) {
	if (planned) {
		// An enclosing variable as the compiles around this one find it.
		return PlannedMemberOwners(planned, [this](const std::string &alias) -> const Var * {
			return outer_ ? outer_->FindVarInScope(alias, nullptr) : nullptr;
		});
	}
	return [this](const std::string &alias) {
		plan::MemberOwner owner;
		Var *var = FindVarInScope(alias, nullptr);
		if (var && var->kind == VarKind::CONCEPT) {
			owner.concept_name = &var->concept_name;
			owner.optional = var->optional && FindVar(alias) == var;
		}
		return owner;
	};
}

std::set<const AstNode *> QueryCompiler::ScalarAggregateNodes() const {
	std::set<const AstNode *> scalar;
	for (auto &entry : shared_.scalar_aggregates) {
		scalar.insert(entry.first);
	}
	return scalar;
}

void QueryCompiler::DecideAtFilters(const AstNode &root, const PlannedVars &at_filters) {
	// The windows' partitions are kept for the statement too (Shared::window_partitions); those decided before
	// in this compile stay where these decide none.
	std::map<const AstNode *, std::vector<const AstNode *>> before;
	std::swap(before, decided_.window_partitions);
	compile::DecideAtFilters(PlainScope(), Scope(), CountsOutside(), body_, OwnRows(), root, at_filters, decided_);
	for (auto &window : decided_.window_partitions) {
		shared_.window_partitions[window.first] = window.second;
	}
	decided_.window_partitions.insert(before.begin(), before.end());
}

PlannedVars QueryCompiler::DecideAggregates(const AstNode &root, PlannedVars vars,
                                            std::vector<plan::PrimitiveBinding> bindings) {
	PlannedVars at_filters = compile::DecideFilters(PlainScope(), body_ == Body::EXISTENCE_TEST, root, std::move(vars),
	                                                std::move(bindings), decided_);
	return DecideAggregatesAtFilters(root, std::move(at_filters));
}

PlannedVars QueryCompiler::DecideAggregatesAtFilters(const AstNode &root, PlannedVars at_filters) {
	if (body_ == Body::AGGREGATE_ROWS) {
		DecideOwnValueCalls(at_filters);
	}
	if (depth_ != 0 && !decided_.read_owners) {
		DecideAtFilters(root, at_filters);  // the outermost query's and its embedded ones' come from the pass
	}
	std::vector<const AstNode *> filters = plan::FilterConjuncts(root);
	std::set<const AstNode *> scalar = ScalarAggregateNodes();
	// The variables whose member reads join these rows, as decided at the filters (DecideReadOwners).
	const plan::MemberOwnerOf &owners = decided_.read_owners->members;
	plan::ReadOwner owner = decided_.read_owners->reads;
	// The rows each aggregate takes, the walks' steps, what their own rows read of the query's, the mentions the
	// late parts and the items read, how the statement takes each aggregate call, then where the member reads'
	// joins land (scope_aggregates.hpp). The outermost query's are the pass decide_scopes' (this road runs for it
	// under shadow alone, compared with the pass's).
	GroupScope aggregates = AggregatesScope();
	compile::DecideRowsOfAggregates(aggregates, root, filters, scalar, owner, at_filters, decided_);
	PlanPathSteps(root, at_filters, decided_.bindings);
	compile::DecideOwnRowsReads(aggregates, at_filters, decided_);
	if (body_ == Body::AGGREGATE_ROWS) {
		return std::move(at_filters);
	}
	compile::PlanLateMentions(aggregates, root, at_filters, decided_);
	compile::PlanItemReads(aggregates, root, at_filters, decided_);
	// How the statement takes each: the clauses, eager_aggregation and the statement read it.
	compile::DecideWritings(aggregates, root, decided_);
	MemberJoinParts parts = MemberJoinPartsOf(root, decided_);
	compile::DecideMemberJoins(aggregates, shared_.local_writes, owners, parts.first, false, at_filters, false, nullptr,
	                           decided_);
	compile::DecideMemberJoins(aggregates, shared_.local_writes, owners, parts.filters, true, at_filters, true, nullptr,
	                           decided_);
	compile::DecideMemberJoins(aggregates, shared_.local_writes, owners, parts.values, false, at_filters, true, nullptr,
	                           decided_);
	return std::move(at_filters);
}

void QueryCompiler::RefuseIndependentAggregates(const AstNode &root) {
	if (decided_.independent.refused) {
		Fail(*root.FindChild(NodeCode::PROJECTIONS),
		     "select(): every aggregate here ranges over the rows of an embedded query of its own, so none of them "
		     "reads the rows this query's where() filters and variables give, and those would repeat or drop the "
		     "one answer. Filter inside the embedded query (m.where(<filters>).select(...)) before aggregating "
		     "it, or aggregate this query's own rows beside it");
	}
}

std::string QueryCompiler::CompileQueryOptions(const AstNode *options, std::string *limit_sql, LateRows *late) {
	if (!options) {
		return std::string();
	}
	bool bottom = false;
	for (auto &child : options->children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			if (child->value == "top_distinct" || child->value == "bottom_distinct") {
				plan::DistinctLimit decided =
				    plan::DecideDistinctLimit(*root_, plan::GroupingOfQuery(shared_.plan, *root_), shared_.options);
				if (!decided.distinct_first) {
					Fail(*child, decided.refused);
				}
			} else if (child->value != "top" && child->value != "bottom") {
				Fail(*child, "the limit kind is top or bottom, not \"" + child->value + "\"");
			}
			bottom = child->value == "bottom" || child->value == "bottom_distinct";
		}
	}
	std::vector<std::string> keys;
	for (auto &child : options->children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit") {
			const std::string &k = child->value;
			bool numeric = !k.empty() && k.size() <= 18 && k.find_first_not_of("0123456789") == std::string::npos;
			bool parameter = sql::IsParameter(k);
			if (!numeric && !parameter) {
				Fail(*child, "the limit \"" + k + "\" is not a whole number");
			}
			*limit_sql = k;
		} else if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			continue;
		} else if (child->Is(NodeCode::FUNCTION_CALL) &&
		           (child->name == "sort_key_ASC" || child->name == "sort_key_DESC")) {
			if (child->ChildCount() != 1) {
				Fail(*child, "a sort key holds one expression");
			}
			bool desc = (child->name == "sort_key_DESC") != bottom;
			Flags flags;
			flags.late = late;
			keys.push_back(CompileExpr(child->Child(0), Place::VALUE, flags) + (desc ? " DESC" : " ASC") +
			               " NULLS LAST");
		} else {
			Fail(*child, "unknown query option; expected [5,limit,<k>], [5,limit_kind,top|bottom] or sort keys");
		}
	}
	return keys.empty() ? std::string() : " ORDER BY " + Join(keys, ", ");
}

namespace {

// The nodes of a query root, each at most once.
struct QueryParts {
	const AstNode *projections = nullptr, *filters = nullptr, *grouping = nullptr, *sources = nullptr,
	              *ctes = nullptr, *options = nullptr;
};

QueryParts SplitQueryRoot(const AstNode &root) {
	QueryParts parts;
	for (auto &child : root.children) {
		const AstNode **slot = nullptr;
		switch (child->code) {
		case NodeCode::PROJECTIONS:
			slot = &parts.projections;
			break;
		case NodeCode::FILTERS:
			slot = &parts.filters;
			break;
		case NodeCode::GROUPING:
			slot = &parts.grouping;
			break;
		case NodeCode::SOURCES:
			slot = &parts.sources;
			break;
		case NodeCode::CTES:
			slot = &parts.ctes;
			break;
		case NodeCode::OPTIONS:
			slot = &parts.options;
			break;
		default:
			Fail(*child, "a query root holds only the nodes 10, 11, 12, 13, 15 and 16");
		}
		if (*slot) {
			Fail(*child, "a query root holds each of its nodes at most once");
		}
		*slot = child.get();
	}
	return parts;
}

} // namespace

void QueryCompiler::CompileGroupingKeys(const std::string *unqualified) {
	for (auto *key : decided_.group_keys.keys) {
		RefuseWindowInKey(*key);
		group_key_nodes_.push_back(key);
		if (ReadsUnwrittenIndexBinding(*key)) {
			// The value of an index place the filters bind: read once the filters wrote the member's join.
			if (!ReadsValuesAlone(*key)) {
				FailText("select(): a grouping key reads a value variable that an indexed member's index binds in "
				         "where(), together with other values of the rows; group by the variable alone (select it "
				         "as an item of its own) and combine the values on the answer");
			}
			late_group_keys_.push_back(group_keys_.size());
			group_keys_.emplace_back();
			continue;
		}
		Flags flags;
		flags.unqualified = unqualified;
		group_keys_.emplace_back(CompileExpr(*key, Place::VALUE, flags));
	}
}

void QueryCompiler::CompileLateGroupingKeys(const std::string *unqualified) {
	for (size_t i : late_group_keys_) {
		const AstNode &key = *group_key_nodes_[i];
		if (ReadsUnwrittenIndexBinding(key)) {
			FailText("select(): a grouping key reads a value variable that an indexed member's index binds only "
			         "inside a condition of where() (a negation, an arm of |, an aggregate's filter), which binds it "
			         "for nothing outside it; bind it at the top level of where() (the call x.member(y, v) beside the "
			         "condition on v) to group by it");
		}
		Flags flags;
		flags.unqualified = unqualified;
		group_keys_[i] = SqlPart(CompileExpr(key, Place::VALUE, flags));
	}
	late_group_keys_.clear();
}

void QueryCompiler::RefuseWindowInKey(const AstNode &key) {
	const AstNode *window = nullptr;
	std::function<void(const AstNode &)> find = [&](const AstNode &node) {
		if (window || node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
			window = &node;
			return;
		}
		for (auto &child : node.children) {
			find(*child);
		}
	};
	find(key);
	if (window) {
		FailText("select(): an item beside aggregates reads the window " + window->name + "(...) and values of the "
		         "rows together: the window is taken over the groups, after the grouping, so the item can be no key "
		         "of them. Select the window and those values as items of their own (select(x, " + window->name +
		         "(...)) in place of select(" + window->name + "(...) + x)), and combine them on the answer");
	}
}

std::string QueryCompiler::CompileCte(const AstNode &cte) {
	if (cte.Is(NodeCode::CONSTANT) && !cte.name.empty() && cte.value.empty() && depth_ == 0) {
		for (auto &named : shared_.named_rows) {
			if (named.name == cte.name) {
				CompileResult rows = CompileTree(*named.query, shared_.catalog, shared_.options);
				shared_.rests_on_asserted_key = shared_.rests_on_asserted_key || rows.rests_on_asserted_key;
				return rows.sql;
			}
		}
	}
	if (!cte.Is(NodeCode::CONSTANT) || cte.name.empty() || cte.value.empty()) {
		Fail(cte, "a common table expression is [5,<name>,<SQL>]");
	}
	return cte.value;
}

void QueryCompiler::DecideBeforeSources(const AstNode &root) {
	// The key joins, the scalar aggregates' isolation, the local scopes, the enclosing variables read through
	// rows of the query's own and the walks its sources bind, the meanings of its disjunctions and member
	// comparisons, the variables the grouping keys group, the decisions on the aggregates, eager_aggregation, then
	// the order its variables are registered in and where each filter is written, in that order (each reads
	// those before it): registration and the writing take them as given.
	// The outermost query's are all the pass decide_scopes', the layout of its rows among them; every other query
	// decides its own on its compile.
	decided_ = SourcesDecision {};
	// The filters' bindings of value variables, which the grouping keys and the aggregate decisions read.
	std::vector<plan::PrimitiveBinding> bindings;
	if (depth_ == 0) {
		TakeOutermostScope(root, bindings);
		return;
	}
	// An embedded query of the outermost query's takes the pass's decisions up to its filters.
	std::optional<PlannedVars> embedded = TakeEmbeddedScope(root);
	PlannedVars at_filters;
	if (embedded) {
		at_filters = DecideAggregatesAtFilters(root, std::move(*embedded));
	} else {
		PlannedVars vars = DecideScopeFrame(root, bindings);
		// The negations' and arms' writes, the nodes written apart, the counts, the grouped variables.
		DecideScopeWrites(root, vars, bindings);
		at_filters = DecideAggregates(root, std::move(vars), std::move(bindings));
	}
	// The groups, the order and the clauses, over the aggregates as decided (scope_groups.hpp); only the outermost
	// query's rows are laid out before they are written.
	PlannedWrittenJoins written;
	DecideGroupsAndOrder(root, at_filters, written, nullptr);
	RecordWrittenJoins(written);
	rows_layout_.reset();
}

void QueryCompiler::PlanProjectedVariables(const AstNode &root, PlannedVars &vars) {
	compile::PlanProjectedVariables(Scope(), root, vars, decided_.projected_variables);
}

std::string QueryCompiler::CompileSelect(const AstNode &root) {
	QueryParts parts = SplitQueryRoot(root);
	const AstNode *filters = parts.filters, *grouping = parts.grouping,
	              *sources = parts.sources, *ctes = parts.ctes, *options = parts.options;
	root_ = &root;
	WrittenSelect written;
	// Common table expressions.
	std::vector<std::string> &with = written.with;
	if (ctes) {
		for (auto &cte : ctes->children) {
			with.push_back(sql::Ident(cte->name) + " AS (" + CompileCte(*cte) + ")");
			cte_names_.insert(cte->name);
		}
	}
	// What the plan decides before any source is registered; then the sources, then the joins that reach
	// variables through relationships.
	DecideBeforeSources(root);
	// A total over an embedded query's rows, or one written apart, is a sub-query of its own rows.
	compile::DecideLateRoad(root, [this](const AstNode &aggregate) {
		const AstNode *value = plan::AggregatedValue(aggregate);
		bool embedded = value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION));
		return !aggregate.name.empty() && !embedded && !ApartAggregateOf(aggregate);
	}, decided_);
	bool late_options = decided_.scalar_isolation.sort_keys;
	ReadEnclosingThroughOwnRows();
	if (sources) {
		RegisterSources(*sources);
	}
	written.unqualified = UnqualifiedSource(root);
	// The parts written without the source's alias: its conditions and named projections, and what they bind.
	const std::string *unqualified = written.unqualified.alias.empty() ? nullptr : &written.unqualified.alias;
	for (auto &alias : var_order_) {
		Var &var = vars_.at(alias);
		if (var.eliminated && var.removal.kind == StandIn::CHILD_COLUMN) {
			StandInSql(var);
		}
	}
	for (size_t i = 0; i < var_order_.size(); i++) {
		Var &var = vars_.at(var_order_[i]);
		if (var.path_node) {
			CompilePathChild(var, *var.path_node, unqualified);
		}
	}
	BindPrimitives(filters, unqualified);
	// Grouping keys first: aggregates compare their own keys with them.
	bool &rollup = written.rollup;
	plan::GroupingKind grouped = plan::GroupingOfQuery(shared_.plan, root);
	rollup = grouped == plan::GroupingKind::ROLLUP;
	if (grouping && grouped == plan::GroupingKind::OTHER) {
		Fail(*grouping, "a grouping node is named rollup or nothing");
	}
	RegisterMentions(decided_.grouping_mentions, unqualified);
	CompileGroupingKeys(unqualified);
	if (!filters && DecidesEagerAggregation()) {
		WriteEagerPlan();
	}
	std::vector<LateConjunct> late_conjuncts = CompileFilters(filters, unqualified);
	CompileLateGroupingKeys(unqualified);
	// The variables only the projections name, as planned (SourcesDecision::projected_variables).
	for (auto *node : decided_.projected_variables) {
		if (!FindVar(node->name)) {
			Var &var = RegisterVariable(*node);
			if (var.path_node) {
				CompilePathChild(var, *var.path_node, unqualified);
			}
		}
	}
	// Projections.
	bool &distinct = written.distinct;
	std::vector<std::string> &select = written.select;
	distinct = plan::DistinctProjection(root) != nullptr;
	std::vector<const AstNode *> items = plan::ProjectedItems(root);
	RefuseIndependentAggregates(root);
	std::vector<LateItem> late_items;  // projections reading a scalar aggregate: written last
	for (auto *item : items) {
		if (decided_.scalar_isolation.Holds(item)) {
			late_items.push_back(LateItem {item, select.size()});
			select.emplace_back();
			continue;
		}
		Flags flags;
		std::string name;
		const AstNode *expr = item;
		if (item->Is(NodeCode::ALIAS)) {
			name = item->name;
		} else if (item->Is(NodeCode::COLUMN) || item->Is(NodeCode::VARIABLE)) {
			name = item->name;
		}
		flags.unqualified = name.empty() ? nullptr : unqualified;
		auto mentions = decided_.part_mentions.find(item);
		if (mentions != decided_.part_mentions.end()) {
			RegisterMentions(mentions->second, flags.unqualified);
		}
		std::string sql = WritePlannedParts({item}, [&] { return CompileStandalone(*expr, Place::PROJECTION, flags); });
		// A per() key of a group's own query (per_key_groups) joins the groups by its entity whole.
		if (item->per_key_column && item->Is(NodeCode::ALIAS) && item->ChildCount() == 1) {
			std::string named = EntityNameOf(item->Child(0));
			sql = named.empty() ? sql : named;
		}
		// A value of the rows, not of the groups (SourcesDecision::grouped_items).
		if (!decided_.grouped_items.count(item) && !decided_.independent.items.count(item) && !(expr->Is(NodeCode::CONSTANT)) &&
		           !(expr->Is(NodeCode::ALIAS) && expr->ChildCount() == 1 && expr->Child(0).Is(NodeCode::CONSTANT))) {
			written.plain_items.emplace_back(sql);
			if (!decided_.item_reads.count(item)) {
				Fail(*item, "internal error: a projection item was written before its reads were planned");
			}
			// One value per group (SourcesDecision::group_keys).
			const std::vector<const AstNode *> &keyed = decided_.group_keys.items;
			if (std::find(keyed.begin(), keyed.end(), item) != keyed.end()) {
				written.dependent_keys.push_back(written.plain_items.back());
				written.dependent_nodes.push_back(expr);
			}
		}
		select.push_back(name.empty() ? NamedItem(sql, *expr) : sql + " AS " + sql::Ident(name));
	}
	// The values of the grouped variables the conditions on the groups and the sort keys read
	// (SourcesDecision::group_keys).
	for (auto *value : decided_.group_keys.values) {
		Flags flags;
		written.dependent_keys.emplace_back(CompileExpr(*value, Place::VALUE, flags));
		written.dependent_nodes.push_back(value);
	}
	if (select.empty()) {
		select.push_back("1 AS \"__sovra_row\"");
	}
	auto option_mentions = options ? decided_.part_mentions.find(options) : decided_.part_mentions.end();
	if (!late_options && option_mentions != decided_.part_mentions.end()) {
		RegisterMentions(option_mentions->second);
	}
	written.order_by = late_options || !options
	                       ? std::string()
	                       : WritePlannedParts({options}, [&] { return CompileQueryOptions(options, &written.limit); });
	FinishGraphCalls();
	if (!decided_.scalar_isolation.holders.empty()) {
		WriteLateItems(late_items, late_conjuncts, select, late_options ? options : nullptr, &written.order_by,
		               &written.limit);
	}
	SelectStatement statement = DecideStatement(root, written);
	std::string sql = PrintStatement(statement);
	NoteStatementForm(items, late_items.empty(), statement, sql);
	return sql;
}

SelectStatement QueryCompiler::DecideStatement(const AstNode &root, WrittenSelect &written) {
	AggregateFacts facts = AggregateFactsOf(root);
	// QUALIFY filters after grouping, but a ranking filter in where() picks rows before them; one that ranks
	// the groups by their aggregates ranks what the grouping gives.
	if (!qualify_.empty()) {
		compile::RefuseRankedRowsBesideAggregates(facts.ranks_rows && (!group_keys_.empty() || facts.any || !having_.empty()));
	}
	// The members the windows over the groups read (SourcesDecision::group_keys), values of the groups as the
	// items' and the values' are.
	size_t planned_keys = written.dependent_nodes.size();
	for (auto *member : decided_.group_keys.windows) {
		Flags flags;
		written.dependent_keys.emplace_back(CompileExpr(*member, Place::VALUE, flags));
		written.dependent_nodes.push_back(member);
	}
	SelectStatement statement;
	GroupByParts parts;
	parts.rollup = written.rollup;
	parts.aggregates = facts.any;
	for (size_t i = 0; i < group_keys_.size(); i++) {
		parts.keys.push_back({group_key_nodes_[i], group_keys_[i].sql});
	}
	for (auto &item : written.plain_items) {
		parts.plain_items.push_back({item.node, item.sql});
	}
	for (size_t i = 0; i < written.dependent_nodes.size(); i++) {
		(i < planned_keys ? parts.items_and_values : parts.window_values)
		    .push_back({written.dependent_nodes[i], written.dependent_keys[i].sql});
	}
	parts.correlated = [this](const AstNode &key) { return CorrelatedKeySql(key); };
	if (!written.rollup) {
		parts.entity_tags = EntityTagsOf(root);
	}
	plan::GroupBy group_by = DecideGroupBy(decided_.group_keys, parts);
	std::string from = RenderFrom();
	// Whichever rewrites are turned off: a condition on the groups reading a value they do not hold is no
	// statement DuckDB could run.
	if (!written.rollup && !group_by.empty() && !having_.empty()) {
		RefuseValuesOfRowsInConditions(root, written, group_by);
	}
	// The aggregates over the rows planned into groups of their own (eager_aggregation).
	if (!written.rollup && !written.distinct) {
		EagerAggregate(from);
	}
	bool plain_statement = depth_ == 0 && written.with.empty() && !written.distinct && group_by.empty() &&
	                       having_.empty() && qualify_.empty() && written.order_by.empty() && decided_.private_totals.empty() &&
	                       !decided_.totals_apart;
	CheckUnqualified(written.unqualified, from, plain_statement);
	// Only totals over rows of their own (private_totals, those over optional variables of their own): one row,
	// whatever the query's rows are.
	bool own_rows_only = (!decided_.private_totals.empty() || decided_.totals_apart) && !facts.over_rows && having_.empty() && qualify_.empty() &&
	                     !facts.scalar_over_rows;
	// limit_before_distinct: the limited rows are a sub-query, and DISTINCT is taken over them.
	plan::DistinctLimit limits =
	    written.distinct ? plan::DecideDistinctLimit(root, plan::GroupingOfQuery(shared_.plan, root), shared_.options)
	                     : plan::DistinctLimit();
	statement.with = std::move(written.with);
	statement.distinct = written.distinct && !limits.rows_first;
	statement.select = std::move(written.select);
	statement.from = own_rows_only ? std::string() : from;
	statement.where = own_rows_only ? std::vector<std::string>() : Texts(where_);
	statement.group_by = std::move(group_by);
	statement.having = Texts(having_);
	statement.qualify = qualify_;
	statement.order_by = std::move(written.order_by);
	statement.limit = std::move(written.limit);
	statement.distinct_over_rows = limits.rows_first;
	statement.hidden = limits.hidden;
	statement.distinct_order = limits.order_by;
	if ((depth_ == 0 || bare_top_member_) && shared_.options.anti_joins &&
	    plan::PassEnabled(shared_.options, plan::ANTI_JOINS) && !own_rows_only) {
		// The top-level conditions written as negated existence tests over one table (Negated), by the node
		// each was written from.
		std::vector<const NegatedExistence *> negations;
		for (auto &part : where_) {
			auto written = part.node ? negations_written_.find(part.node) : negations_written_.end();
			negations.push_back(written == negations_written_.end() ? nullptr : &written->second);
		}
		WriteAntiJoins(statement, negations);
	}
	return statement;
}

std::string PrintStatement(const SelectStatement &statement) {
	std::string out = std::string("SELECT ") + (statement.distinct ? "DISTINCT " : "") + Join(statement.select, ", ");
	if (!statement.from.empty()) {
		out += " FROM " + statement.from;
	}
	for (auto &anti : statement.anti_joins) {
		out += " ANTI JOIN " + sql::Ident(anti.table) + " AS " + sql::Ident(anti.alias) + " ON (" + anti.on + ")";
	}
	if (!statement.where.empty()) {
		out += " WHERE " + Join(statement.where, " AND ");
	}
	out += plan::PrintGroupBy(statement.group_by);
	if (!statement.having.empty()) {
		out += " HAVING " + Join(statement.having, " AND ");
	}
	if (!statement.qualify.empty()) {
		out += " QUALIFY " + Join(statement.qualify, " AND ");
	}
	out += statement.order_by;
	if (!statement.limit.empty()) {
		out += " LIMIT " + statement.limit;
	}
	if (statement.distinct_over_rows) {
		std::vector<std::string> keys;
		for (auto &key : statement.distinct_order) {
			keys.push_back(std::to_string(key.first) + (key.second ? " DESC" : " ASC") + " NULLS LAST");
		}
		std::vector<std::string> hidden;
		for (auto &name : statement.hidden) {
			hidden.push_back(sql::Ident(name));
		}
		out = "SELECT DISTINCT *" + (hidden.empty() ? std::string() : " EXCLUDE (" + Join(hidden, ", ") + ")") +
		      " FROM (" + out + ") AS " + sql::Ident("sovra_kept_rows") +
		      (keys.empty() ? std::string() : " ORDER BY " + Join(keys, ", "));
	}
	return statement.with.empty() ? out : "WITH " + Join(statement.with, ", ") + " " + out;
}

void QueryCompiler::WriteLateItems(const std::vector<LateItem> &late_items,
                                   const std::vector<LateConjunct> &late_conjuncts, std::vector<std::string> &select,
                                   const AstNode *options, std::string *order_by, std::string *limit_sql) {
	// What the late parts mention first (SourcesDecision::late_mentions), registered before the rows their
	// aggregates total are taken: part of the rows the query ends with.
	for (auto &late : decided_.late_mentions) {
		RegisterMentions(late.second);
	}
	// The plan refuses an item that joins rows the aggregates would not range over (SourcesDecision::late_road,
	// decided before any source was registered): a multi-valued member read anew beside them, or a filter
	// written into an optional variable's join.
	const LateRoad &road = *decided_.late_road;
	if (road.Refused()) {
		FailText("a scalar aggregate cannot stand in an item that also joins rows of its own (a multi-valued member "
		         "read beside it, or a condition in the join of an optional variable); select the aggregate and that "
		         "value as two items");
	}
	// A walk a late part reads first: the step it is read at is the query's rows', taken with them.
	for (auto &walk : decided_.path_steps) {
		Var *var = walk.second.late ? FindVar(walk.first) : nullptr;
		if (var) {
			WriteStepCondition(*var, *this, walk.second);
		}
	}
	// The rows every scalar aggregate of this query ranges over: its WHERE as it stands now (ScalarAggregate
	// writes their FROM). No late part joins rows of its own, the plan having refused every one that would, so
	// those rows are the query's as it ends with them.
	LateRows rows {decided_.scalar_isolation, Texts(where_), road.totals};
	// Filters, each in its place among the others.
	size_t where_shift = 0, having_shift = 0, qualify_shift = 0;
	for (auto &late : late_conjuncts) {
		size_t at_where = late.where + where_shift, at_having = late.having + having_shift,
		       at_qualify = late.qualify + qualify_shift;
		std::vector<SqlPart> where_after(where_.begin() + at_where, where_.end());
		std::vector<SqlPart> having_after(having_.begin() + at_having, having_.end());
		std::vector<std::string> qualify_after(qualify_.begin() + at_qualify, qualify_.end());
		where_.resize(at_where);
		having_.resize(at_having);
		qualify_.resize(at_qualify);
		Flags flags;
		flags.late = &rows;
		WriteGuarded(true, [&] { return CompileConjunct(*late.conjunct, flags); });
		where_shift += where_.size() - at_where;
		having_shift += having_.size() - at_having;
		qualify_shift += qualify_.size() - at_qualify;
		where_.insert(where_.end(), where_after.begin(), where_after.end());
		having_.insert(having_.end(), having_after.begin(), having_after.end());
		qualify_.insert(qualify_.end(), qualify_after.begin(), qualify_after.end());
	}
	// Projections, in their places.
	for (auto &late : late_items) {
		const AstNode *expr = late.item;
		std::string name = expr->Is(NodeCode::ALIAS) || expr->Is(NodeCode::COLUMN) || expr->Is(NodeCode::VARIABLE)
		                       ? expr->name
		                       : std::string();
		Flags flags;
		flags.late = &rows;
		std::string sql = WriteGuarded(true, [&] { return CompileStandalone(*expr, Place::PROJECTION, flags); });
		select[late.select_index] = name.empty() ? NamedItem(sql, *expr) : sql + " AS " + sql::Ident(name);
	}
	if (options) {
		*order_by = WriteGuarded(true, [&] { return CompileQueryOptions(options, limit_sql, &rows); });
	}
}

std::string QueryCompiler::CompileSetOperation(const AstNode &root) {
	std::string op = root.value;
	if (op.empty() || op == "UNION") {
		op = "UNION";
	} else if (op != "UNION ALL" && op != "INTERSECT" && op != "EXCEPT" && op != "INTERSECT ALL" &&
	           op != "EXCEPT ALL") {
		Fail(root, "the set operator \"" + op + "\" is not one of UNION, UNION ALL, INTERSECT, EXCEPT");
	}
	const AstNode *projections = nullptr;
	SetOperation operation {op, {}, {}};
	for (auto &child : root.children) {
		if (child->Is(NodeCode::PROJECTIONS) && operation.members.empty() && !projections) {
			projections = child.get();
			continue;
		}
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
			Fail(*child, "a set operation holds member queries [9,...] or [17,...]");
		}
		QueryCompiler member(shared_, this, depth_ + 1, Body::QUERY, depth_ == 0 || top_level_member_);
		// A member of its own (no enclosing rows) takes its totals apart as it would standing alone.
		auto apart = child->Is(NodeCode::QUERY) && (depth_ == 0 || top_level_member_)
		                 ? plan::WriteTotalsApart(*child, shared_.catalog, shared_.options) : std::nullopt;
		shared_.rests_on_asserted_key = shared_.rests_on_asserted_key || (apart && apart->rests_on_asserted_key);
		bool wrap = apart || child->Is(NodeCode::SET_OPERATION) || child->FindChild(NodeCode::OPTIONS) ||
		            (child->FindChild(NodeCode::CTES) && !child->FindChild(NodeCode::CTES)->children.empty());
		member.bare_top_member_ = depth_ == 0 && !wrap && (!projections || projections->children.empty());
		operation.members.push_back(SetMember {apart ? apart->sql : member.CompileRoot(*child), wrap});
	}
	if (operation.members.empty()) {
		Fail(root, "a set operation needs at least one member query");
	}
	for (size_t item_idx = 0; projections && item_idx < projections->children.size(); item_idx++) {
		const AstNode &item = *projections->children[item_idx];
		const AstNode *column = &item;
		std::string name;
		if (column->Is(NodeCode::ALIAS) && column->ChildCount() == 1) {
			name = column->name;
			column = &column->Child(0);
		}
		if (!column->Is(NodeCode::COLUMN)) {
			Fail(item, "a set operation's projections read its columns [1,<column>,<alias>]");
		}
		operation.columns.push_back(SetColumn {column->name, name});
	}
	return PrintSetOperation(operation);
}


std::string QueryCompiler::StandInSql(Var &var, const std::string *unqualified) {
	return NotedStandIn(var, unqualified).Text();
}

JoinCondition QueryCompiler::NotedStandIn(Var &var, const std::string *unqualified) {
	// Written each time it is read, by the variable's own query (a sub-query may read the key first), as that
	// query writes the columns of the rows standing for it there (UnqualifiedSource).
	QueryCompiler *owner = this;
	while (owner->outer_ && owner->FindVar(var.alias) != &var) {
		owner = owner->outer_;
	}
	if (var.removal.kind == StandIn::CHILD_COLUMN) {
		Var *child = owner->FindVar(var.removal.alias);
		if (!child) {
			FailText("internal error: the variable standing for \"" + var.alias + "\" is gone");
		}
		return owner->NotedColumnRef(*child, var.removal.column, unqualified);
	}
	std::string alias = var.removal.kind == StandIn::GRAPH_COLUMN ? owner->GraphAlias(*var.removal.call)
	                                                              : owner->BridgeAlias(var.removal.bridge, "jt");
	return owner->NotedItemColumn(alias, var.removal.column, unqualified);
}

std::string QueryCompiler::BridgeAlias(const plan::Bridge &bridge, const std::string &stem) {
	auto found = bridge_aliases_.find(bridge);
	if (found == bridge_aliases_.end()) {
		found = bridge_aliases_.emplace(bridge, ExtraAlias(stem)).first;
	}
	return found->second;
}

// CompileStatement, where `tree` (not null) is the plan of `root` that `plan` is: its totals apart are decided
// on it, not on a plan of their own. Without either, both are one plan bound here.
CompileResult CompileStatementOf(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                                 const std::vector<plan::NamedRows> &named_rows, const plan::BoundPlan *plan,
                                 plan::TreePlan *tree);

} // namespace compile

// CompileRewritten of `root`, which it reads and leaves as it stands, except where a limit's split takes the tree
// over (`root` is then null): a caller writing the tree again reuses it and its plan.
CompileResult CompileRewrittenIn(AstNodePtr &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                                 plan::TreePlan *kept);

namespace {

// The tree read from `tree_text` and rewritten, and into `plan` the plan of it that it is compiled from.
AstNodePtr RewrittenTree(const std::string &tree_text, const CatalogSnapshot &catalog, const CompileOptions &options,
                         std::optional<plan::TreePlan> &plan) {
	AstNodePtr root;
	try {
		root = ReadTree(tree_text);
	} catch (const ReaderError &e) {
		throw CompileError(std::string("sovra_compile_ast: ") + e.what());
	}
	// The tree's rewrites before it is bound (tree_rewrites.hpp). row_aggregates, the last, decides on the
	// tree's plan as it stands and hands it over: a plan bound after its last rewrite is the plan of the tree
	// compiled below. Where its rewrite changed the tree after every decision that bound it (an aggregate
	// became a window or an embedded query, its variables left the sources), the tree is bound again.
	plan.reset();
	if (std::optional<plan::TreePlan> left = plan::RewriteTree(*root, catalog, options)) {
		plan.emplace(std::move(*left));
	} else {
		plan.emplace(*root, catalog);
	}
	return root;
}

// The options the rewritten tree `root` (its plan `tree`) is written with: its sums without a range where the
// pass sums_without_range finds an outer join and a sum on the plan, an outer join as the pass outer_joins marks
// them. Where a mark rests on the data, the writers decide beyond the plan: they note on `written` what they
// write (and under CompileOptions::check_outer_joins, which checks the marks against it); `marked` is set where
// the marks decided. With `plain`, a statement of no sum is decided on too, and where the plan shows
// no outer join `plain` gets the tables it reads (the writers' notes decide the rest).
CompileOptions WithSumsDecided(const AstNode &root, plan::TreePlan &tree, const CatalogSnapshot &catalog,
                               const CompileOptions &options, WrittenForms &written, bool &marked,
                               std::optional<std::set<std::string>> *plain = nullptr, bool *plan_outer = nullptr) {
	CompileOptions decided = options;
	marked = false;
	if (!options.sums_lose_range_over_outer_joins || options.sums_without_range ||
	    !plan::PassEnabled(options, plan::SUMS_WITHOUT_RANGE)) {
		return decided;
	}
	const plan::BoundPlan &bound = tree.Bound();
	// One walk over the plan: its own outer joins (what sums_without_range reads, with the tables a vouch
	// names), then the writers' that the pass outer_joins marks.
	plan::OuterJoins joins = plan::MarkOuterJoins(root, bound, catalog, options);
	marked = plan::PassEnabled(options, plan::OUTER_JOINS) && !joins.RestsOnData();
	bool sums = std::any_of(bound.aggregate_calls.begin(), bound.aggregate_calls.end(),
	                        [](const plan::AggregateCallRecord &record) { return record.call->name == "sum"; });
	if (plan_outer) {
		*plan_outer = joins.of_the_plan;
	}
	decided.sums_without_range = sums && joins.of_the_plan;
	// A statement of no sum is vouched for only where its text may be.
	if (plain && !joins.of_the_plan && options.vouched_text) {
		*plain = std::move(joins.tables);
	}
	if (marked) {
		decided.sums_without_range = sums && joins.Any();
	}
	// Where the marks decided, the writers' notes stay a net under them: an outer join beside a sum that no mark
	// showed still has the statement written again (an internal error under the check).
	if (!decided.sums_without_range || (marked && plan::CheckingOuterJoins(options))) {
		decided.written = &written;
	}
	return decided;
}

// Every name the SQL text `sql` quotes ("name", its "" read as one "), outside its string literals.
void QuotedNames(const std::string &sql, std::set<std::string> &names) {
	for (size_t at = 0; at < sql.size(); at++) {
		char c = sql[at];
		if (c != '\'' && c != '"') {
			continue;
		}
		std::string name;
		size_t end = at + 1;
		for (; end < sql.size(); end++) {
			if (sql[end] == c) {
				if (end + 1 < sql.size() && sql[end + 1] == c) {
					name.push_back(c);
					end++;
					continue;
				}
				break;
			}
			name.push_back(sql[end]);
		}
		if (c == '"' && !name.empty()) {
			names.insert(std::move(name));
		}
		at = end;
	}
}

// Whether the SQL text `sql` has a word of an outer join anywhere (in a name or a literal too).
bool NamesOuterJoin(const std::string &sql) {
	std::string upper(sql.size(), ' ');
	std::transform(sql.begin(), sql.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
	return upper.find("LEFT") != std::string::npos || upper.find("RIGHT") != std::string::npos ||
	       upper.find("FULL") != std::string::npos || upper.find("OUTER") != std::string::npos;
}

// Whether the writers wrote an outer join that the plan did not show, beside a sum written as it stands.
bool MissedOuterJoin(const WrittenForms &written) {
	return written.outer_join && written.sum_with_range;
}

// Under CompileOptions::check_outer_joins: the decision the marks of the pass outer_joins took on the sums of
// the statement (`decided`) against what its writers wrote (`written`): a sum as it stands beside an outer join
// no mark showed, or a mark beyond the plan's own joins (`plan_outer`: WritesOuterJoin) that no writer wrote, is
// an internal error.
void CheckMarkedOuterJoins(bool plan_outer, const CompileOptions &decided, const WrittenForms &written) {
	if (!decided.sums_without_range && MissedOuterJoin(written)) {
		compile::FailText("internal error: the writers wrote an outer join beside a sum that the pass outer_joins "
		                  "did not mark");
	}
	if (decided.sums_without_range && !written.outer_join && !plan_outer) {
		compile::FailText("internal error: the pass outer_joins marked an outer join that no writer wrote");
	}
}

CompileOptions WithoutRange(const CompileOptions &options) {
	CompileOptions out = options;
	out.sums_without_range = true;
	out.written = nullptr;
	return out;
}

} // namespace

// The places of `result`'s graph calls' stamps: each call its writers noted stands whole in the statement, where
// no literal or quoted name can hold it (every call's text has quotes of both kinds, which a literal or a quoted
// name holds doubled), once for each place the statement reads it.
static void PlaceGraphStamps(CompileResult &result, const std::vector<WrittenGraphCall> &calls) {
	std::set<size_t> places;
	std::set<std::string> seen;
	for (const auto &call : calls) {
		if (call.text.empty() || !seen.insert(call.text).second) {
			continue;
		}
		for (size_t at = result.sql.find(call.text); at != std::string::npos;
		     at = result.sql.find(call.text, at + call.text.size())) {
			places.insert(at + call.stamp_at);
		}
	}
	result.graph_stamps.assign(places.begin(), places.end());
}

CompileResult CompileQuery(const std::string &tree_text, const CatalogSnapshot &catalog,
                           const CompileOptions &given) {
	std::vector<WrittenGraphCall> calls;
	CompileOptions options = given;
	if (!options.graph_calls) {
		options.graph_calls = &calls;
	}
	std::optional<plan::TreePlan> tree;
	AstNodePtr root = RewrittenTree(tree_text, catalog, options, tree);
	WrittenForms written;
	std::optional<std::set<std::string>> plain;
	CompileResult result;
	bool marked = false;
	{
		bool plan_outer = false;
		CompileOptions decided = WithSumsDecided(*root, *tree, catalog, options, written, marked, &plain, &plan_outer);
		bool checked = marked && plan::CheckingOuterJoins(options);
		result = CompileRewrittenIn(root, catalog, decided, &*tree);
		if (checked) {
			CheckMarkedOuterJoins(plan_outer, decided, written);
		}
	}
	// Both reads of the text are kept on purpose as a safety net over what the plan and the writers record: a
	// vouch is kept and read again by later statements, so the text must show no outer join's word at all (a
	// name or a literal holding one only costs the vouch), and every name it quotes, not only the plan's tables,
	// is asked again whether it is a view (a table a writer reads beyond the plan's included).
	if (plain && !written.outer_join && !NamesOuterJoin(result.sql)) {
		// Vouched for as it reads now: every name its text quotes is asked again when a statement reads it.
		QuotedNames(result.sql, *plain);
		result.joins_nothing_outer.emplace(plain->begin(), plain->end());
	}
	if (!MissedOuterJoin(written)) {
		PlaceGraphStamps(result, *options.graph_calls);
		return result;
	}
	// An outer join the writers wrote beside a sum that no mark showed (a mark resting on the data, where the plan
	// cannot tell what the writers decide; the pass outer_joins off; else a fault of the marks, an internal error
	// under the check): the statement is written again, every sum without a range. The tree is the one written
	// above, with its plan (the writing changed neither; the decision on its totals apart is taken again under
	// these options); read and rewritten again only where a limit's split took it over.
	int passes = result.compile_passes;
	if (root) {
		tree->totals_apart.reset();
	} else {
		root = RewrittenTree(tree_text, catalog, options, tree);
	}
	result = CompileRewritten(std::move(root), catalog, WithoutRange(options), &*tree);
	result.compile_passes += passes;
	PlaceGraphStamps(result, *options.graph_calls);
	return result;
}

std::string PrintStatementForm(const CompileResult &result) {
	const std::string &sql = result.sql;
	std::string out;
	static const std::string SELECT = "SELECT ", AS = ") AS ", GROUP_BY = " GROUP BY ";
	if (result.graph_answer_call_at && result.graph_answer_tail >= AS.size()) {
		out += "whole graph answer: " + sql.substr(SELECT.size(), result.graph_answer_call_at - SELECT.size()) +
		       " from " + sql.substr(sql.size() - result.graph_answer_tail + AS.size()) + "\n";
	}
	if (result.group_by_at) {
		out += "grouped by plain keys: " + sql.substr(result.group_by_at + GROUP_BY.size()) + "\n";
	}
	return out.empty() ? "none\n" : out;
}

CompileResult CompileRewritten(AstNodePtr root, const CatalogSnapshot &catalog, const CompileOptions &options,
                               plan::TreePlan *kept) {
	return CompileRewrittenIn(root, catalog, options, kept);
}

CompileResult CompileRewrittenIn(AstNodePtr &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                                 plan::TreePlan *kept) {
	// The tree's plan, bound once for every decision on it that needs one.
	std::optional<plan::TreePlan> own;
	plan::TreePlan &tree = kept && &kept->Root() == root.get() ? *kept : own.emplace(*root, catalog);
	plan::LimitedAggregates limited = plan::DecideLimitedAggregates(*root, tree, options);
	if (limited.rows_first || !limited.refused.empty()) {
		// Totals over groups of variables that no filter joins: the limit keeps the rows of its own group.
		if (auto totals = plan::WriteTotalsApart(*root, catalog, options, &tree)) {
			return std::move(*totals);
		}
	}
	if (!limited.refused.empty()) {
		compile::Fail(*root->FindChild(NodeCode::PROJECTIONS), limited.refused);
	}
	if (limited.rows_first) {
		// The tree as it is compiled, bound once: per() groups decided on it are written from this plan.
		const plan::BoundPlan &bound = tree.Bound();
		if (auto groups = plan::DecidePerKeyGroups(*root, bound, options)) {
			return compile::WritePerKeyGroupsOf(*root, *groups, catalog, options);
		}
		// limit_before_aggregates: the aggregates over the kept rows, which their statement names (per() groups
		// that no filter joins are refused beside a limit: the kept rows would be those of their product). The
		// split makes two new trees, each compiled on a plan of its own.
		plan::AggregatesOverRows split = plan::SplitLimitedAggregates(std::move(root), limited, catalog, options);
		return compile::CompileStatement(*split.over_rows, catalog, options, {split.Kept()});
	}
	// The plan the decisions above asked for, or one bound now: the statement is written from it, and its
	// totals apart are decided on it.
	return compile::CompileStatementOf(*root, catalog, options, {}, &tree.Bound(), &tree);
}

CompileResult CompileTree(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return compile::CompileStatement(root, catalog, options, {});
}

namespace compile {

CompileResult WritePerKeyGroupsOf(const AstNode &root, const plan::PerKeyGroups &groups, const CatalogSnapshot &catalog,
                                  const CompileOptions &options) {
	if (!groups.refused.empty()) {
		compile::Fail(*root.FindChild(NodeCode::PROJECTIONS), groups.refused);
	}
	return plan::WritePerKeyGroups(plan::DescribePerKeyGroups(root, groups), catalog, options);
}

CompileResult CompileStatement(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                               const std::vector<plan::NamedRows> &named_rows, const plan::BoundPlan *plan) {
	return CompileStatementOf(root, catalog, options, named_rows, plan, nullptr);
}

CompileResult CompileStatementOf(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                                 const std::vector<plan::NamedRows> &named_rows, const plan::BoundPlan *plan,
                                 plan::TreePlan *tree) {
	if (!root.Is(NodeCode::QUERY) && !root.Is(NodeCode::SET_OPERATION)) {
		compile::Fail(root, "expected a query root [9,,,...] or a set operation [17,,<operator>,...]");
	}
	// Where the caller holds no plan (a tree the compile built: a limit's split, a group of per() keys), the tree
	// is bound here once, and its totals apart are decided on that plan too.
	std::optional<plan::TreePlan> own;
	if (!plan && !tree) {
		tree = &own.emplace(root, catalog);
	}
	const plan::BoundPlan &bound = plan ? *plan : tree->Bound();
	if (auto groups = plan::DecidePerKeyGroups(root, bound, options)) {
		return WritePerKeyGroupsOf(root, *groups, catalog, options);
	}
	if (auto totals = plan::WriteTotalsApart(root, catalog, options, tree)) {
		return std::move(*totals);
	}
	compile::Shared shared(catalog, options, bound);
	shared.named_rows = named_rows;
	compile::QueryCompiler compiler(shared, nullptr, 0);
	if (options.watch && options.watch->keep) {
		options.watch->keep(shared);
	}
	CompileResult result;
	result.sql = compiler.CompileRoot(root);
	if (options.watch && options.watch->written) {
		options.watch->written(shared, root);
	}
	for (auto &removal : shared.key_joins.removals) {
		if (removal.kind != compile::StandIn::GRAPH_COLUMN) {
			shared.rests_on_asserted_key = true;  // a key checked against the data, not one that holds by construction
		}
	}
	result.contradiction = shared.contradiction;
	result.rests_on_asserted_key = shared.rests_on_asserted_key;
	if (shared.noted_sql == result.sql) {
		result.graph_answer_call_at = shared.graph_answer_call_at;
		result.graph_answer_tail = shared.graph_answer_tail;
		result.group_by_at = shared.group_by_at;
	}
	return result;
}

} // namespace compile
namespace plan {

AstNodePtr CompiledTree(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                        std::optional<TreePlan> &plan) {
	AstNodePtr tree = CopyTree(root);
	plan.reset();
	if (std::optional<TreePlan> left = RewriteTree(*tree, catalog, options)) {
		plan.emplace(std::move(*left));
	} else {
		plan.emplace(*tree, catalog);
	}
	return tree;
}

void PrintCompiled(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                   CompileWatch watch) {
	// Watched as the statement that runs is written: its sums decided as CompileQuery decides them (an outer
	// join beyond the plan found by a compile no printer watches).
	std::optional<TreePlan> plan;
	AstNodePtr tree = CompiledTree(root, catalog, options, plan);
	WrittenForms written;
	bool marked = false;
	CompileOptions watched = WithSumsDecided(*tree, *plan, catalog, options, written, marked);
	if (watched.written && !watched.sums_without_range) {
		try {
			CompileRewritten(CopyTree(*tree), catalog, watched);
		} catch (const CompileError &) {
			// Refused: the watched compile below meets the same refusal, which its printer watches.
		}
		watched = MissedOuterJoin(written) ? WithoutRange(options) : options;
	}
	watched.written = nullptr;
	watched.watch = &watch;
	// On the plan held for the tree, as CompileQuery compiles it: the copy above was bound apart.
	CompileRewritten(std::move(tree), catalog, watched, &*plan);
}

std::string PrintEachNodeCompiled(
    const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
    const std::function<void(const compile::Shared &, const AstNode &, std::string &)> &print) {
	std::string out;
	CompileWatch watch;
	watch.written = [&](const compile::Shared &shared, const AstNode &statement) {
		std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
			print(shared, node, out);
			for (auto &child : node.children) {
				walk(*child);
			}
		};
		walk(statement);
	};
	PrintCompiled(root, catalog, options, std::move(watch));
	return out;
}

} // namespace plan
} // namespace sovra
