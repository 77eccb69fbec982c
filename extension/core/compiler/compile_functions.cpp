// Function calls: negation, aggregates, windows and ranking, named scalar functions.
#include "compile_context.hpp"
#include "scope_path_steps.hpp"
#include "scope_mentions.hpp"
#include "function_catalog.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace sovra {
namespace compile {

using plan::AggregateNames;

namespace {

const std::set<std::string> &RankingNames() {
	static const std::set<std::string> names = {"rank", "dense_rank", "percent_rank", "cume_dist", "row_number"};
	return names;
}

std::string JoinArgs(const std::vector<std::string> &args) {
	std::string out;
	for (auto &arg : args) {
		out += (out.empty() ? "" : ", ") + arg;
	}
	return out;
}

} // namespace

std::string QueryCompiler::CompileFunction(const AstNode &node, Place place, Flags &flags) {
	const std::string &name = node.name;
	if (name == "NOT") {
		if (node.ChildCount() != 1) {
			Fail(node, "NOT takes exactly one operand");
		}
		return Negated(node, node.Child(0), ScopedConjunction(node.Child(0), flags));
	}
	if (AggregateNames().count(name) || name.empty()) {
		return CompileAggregate(node, flags);
	}
	if (plan::IsWindowName(name)) {
		return CompileWindow(node, flags);
	}
	if (name == "distinct") {
		Fail(node, "distinct(...) stands only as a projection");
	}
	std::vector<std::string> args;
	auto compile_args = [&]() {
		for (auto &child : node.children) {
			args.push_back(CompileExpr(*child, Place::VALUE, flags));
		}
	};
	if (name == "join") {
		if (node.ChildCount() < 1) {
			Fail(node, "join needs a separator and items");
		}
		compile_args();
		return "concat_ws(" + JoinArgs(args) + ")";
	}
	if (name == "coalesce") {
		compile_args();
		if (args.empty()) {
			return "NULL";
		}
		return "coalesce(" + JoinArgs(args) + ")";
	}
	if (name == "current_timestamp") {
		if (node.ChildCount() != 0) {
			Fail(node, name + " takes no arguments");
		}
		return name;
	}
	std::string catalog_sql;
	if (functions::CompileScalarCall(
	        node, [&](const AstNode &arg) { return CompileExpr(arg, Place::VALUE, flags); }, catalog_sql)) {
		return catalog_sql;
	}
	if (name == "grouping" || name == "grouping_id") {
		// Read after aggregation: conditions on them belong in HAVING.
		compile_args();
		return name + "(" + JoinArgs(args) + ")";
	}
	if (!sql::IsPlainName(name)) {
		Fail(node, "the function name \"" + name + "\" is not a plain name (letters, digits, underscores)");
	}
	(void)place;
	compile_args();
	return sql::Ident(name) + "(" + JoinArgs(args) + ")";
}

const plan::AggregateRows &QueryCompiler::AggregateRowsOf(const AstNode &aggregate) const {
	return compile::AggregateRowsOf(decided_, aggregate);
}

void QueryCompiler::AggregatesWrittenIn(const AstNode &node, std::set<const AstNode *> &out) const {
	compile::AggregatesWrittenIn(decided_.written_apart, node, out);
}

void QueryCompiler::WriteStepsOfOwnRows(const AstNode &aggregate) {
	// A walk's first reading among its filters and argument fixes the query's rows to the walk's step
	// (PathNodeAt): that condition is the query's. In the order they are written, the filters first.
	std::function<void(const AstNode &)> steps = [&](const AstNode &node) {
		if (WrittenByAnother(node)) {
			return;
		}
		auto step = node.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(node) ? decided_.path_steps.find(node.value)
		                                                                   : decided_.path_steps.end();
		Var *walk = step != decided_.path_steps.end() && step->second.first == &node && !step->second.late
		                ? FindVar(node.value)
		                : nullptr;
		if (walk) {
			WriteStepCondition(*walk, *this, step->second);
		}
		for (auto &child : node.children) {
			steps(*child);
		}
	};
	for (bool filters : {true, false}) {
		for (auto &child : aggregate.children) {
			if (child->Is(NodeCode::FILTERS) == filters && !child->Is(NodeCode::GROUPING) &&
			    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
				steps(*child);
			}
		}
	}
}

std::string QueryCompiler::CompileAggregate(const AstNode &node, Flags &flags) {
	if (OtherTotalOfGroupConditions(node)) {
		// Written at the query over rows of its own; the condition holding it is no condition of these rows.
		return "NULL";
	}
	if (std::optional<std::string> planned = PrintPlannedAggregate(node, flags)) {
		return *planned;  // eager_aggregation: itself, or the column of the groups that computes it
	}
	return WriteAggregate(node, flags);
}

std::string QueryCompiler::AggregateCallText(const AstNode &node, bool count_rows, bool distinct,
                                             const std::string &arg_sql, const AstNode *separator,
                                             const std::string &filter_sql, Flags &flags) {
	const std::string &name = node.name;
	std::string distinct_sql = distinct ? "DISTINCT " : "";
	std::string filter = filter_sql.empty() ? "" : " FILTER (WHERE " + filter_sql + ")";
	if (name == "count") {
		return (count_rows ? "count(*)" : "count(" + distinct_sql + arg_sql + ")") + filter;
	}
	if (count_rows) {
		Fail(node, "the aggregate " + name + " needs an argument");
	}
	if (name == "string_join") {
		std::string sep = separator && separator->ChildCount() == 1
		                      ? CompileExpr(separator->Child(0), Place::VALUE, flags)
		                      : sql::Literal(",");
		return "string_agg(" + distinct_sql + arg_sql + ", " + sep + ")" + filter;
	}
	if (name == "all_different") {
		// Each count filtered on its own: the comparison is not an aggregate a FILTER clause can follow.
		return "(count(DISTINCT " + arg_sql + ")" + filter + " = count(" + arg_sql + ")" + filter + ")";
	}
	std::string arg = arg_sql;
	if (name == "sum" && shared_.options.sums_without_range) {
		arg = sql::SumWithoutRange(arg_sql, plan::SumEvaluatesOnce(node));
	} else if (name == "sum") {
		NoteSumWithRange(shared_.options);
	}
	return sql::AggregateAnsweringNoRows(name, name + "(" + distinct_sql + arg + ")" + filter);
}

// An aggregate's own filters, joined by AND into its FILTER, but for those the plan made the join of an optional
// variable only the aggregates name (PlanAggregateFilterJoins): each is written into that join's ON.
std::string QueryCompiler::WriteAggregateFilters(const AstNode &filters, Flags &flags) {
	std::string filter_sql;
	std::vector<const AstNode *> conjuncts;
	for (auto &cond : filters.children) {
		CollectConjuncts(*cond, conjuncts);
	}
	// The joins of the optional variables that only the aggregates name (PlanAggregateFilterJoins).
	auto joined_by = [&](const AstNode *conjunct) {
		using For = plan::WrittenCondition::For;
		return decided_.written_joins.find({For::AGGREGATE_FILTER, conjunct, std::string()});
	};
	bool joins = std::any_of(conjuncts.begin(), conjuncts.end(), [&](const AstNode *conjunct) {
		return joined_by(conjunct) != decided_.written_joins.end();
	});
	for (auto &cond : filters.children) {
		if (!joins) {
			filter_sql += (filter_sql.empty() ? "" : " AND ") + CompileExpr(*cond, Place::FILTER, flags);
		}
	}
	for (size_t i = 0; joins && i < conjuncts.size(); i++) {
		auto joined = joined_by(conjuncts[i]);
		if (joined == decided_.written_joins.end()) {
			filter_sql += (filter_sql.empty() ? "" : " AND ") + CompileExpr(*conjuncts[i], Place::FILTER, flags);
			continue;
		}
		Flags joined_flags = flags.Given();
		std::set<std::string> subquery_reads;
		std::string sql;
		{
			SubqueryReads reads(shared_, subquery_reads);
			sql = CompileExpr(*conjuncts[i], Place::FILTER, joined_flags);
		}
		if (vars_.at(*joined->second).eliminated) {
			Fail(*conjuncts[i], "internal error: an aggregate's filter joins a variable whose join was removed");
		}
		// A relationship call the plan nests in that join (CallRoad::OPTIONAL_JOIN) wrote its bridge into the
		// join itself, and returns nothing; any other filter is a condition of the join.
		bool nested = conjuncts[i]->Is(NodeCode::RELATIONSHIP_CALL) &&
		              CallDecisionOf(*conjuncts[i]).road == CallRoad::OPTIONAL_JOIN;
		if (sql.empty() && !nested) {
			Fail(*conjuncts[i], "internal error: an aggregate's filter joined to an optional variable wrote no "
			                    "condition, and its plan nests no bridge in that join");
		}
		// Another aggregate naming the variable wrote the same join already.
		const std::vector<JoinCondition> &on = vars_.at(*joined->second).on_conditions;
		if (!sql.empty() && std::none_of(on.begin(), on.end(), [&](const JoinCondition &cond) {
			    return cond.Text() == sql;
		    })) {
			WriteCondition(sql, joined->second, nullptr, subquery_reads);
		}
	}
	return filter_sql;
}

std::string QueryCompiler::WriteAggregate(const AstNode &node, Flags &flags) {
	if (mentions_planned_ && own_rows_of_ != &node && AggregateRowsOf(node).own_members.count(&node) &&
	    !WritesScalarRows(node)) {
		// Over rows of its own (own_member_rows): what its filters and argument mention first joins those
		// rows, registered as they are written.
		return WriteGuarded(false, [&] { return WriteAggregate(node, flags); });
	}
	const std::string &name = node.name;
	std::vector<const AstNode *> args;
	const AstNode *filters = nullptr;
	const AstNode *separator = nullptr;
	bool scalar = false;
	for (auto &child : node.children) {
		if (child->Is(NodeCode::FILTERS)) {
			filters = child.get();
		} else if (child->Is(NodeCode::GROUPING)) {
			continue;  // its per() keys: those it is correlated on apart (ApartAggregateOf)
		} else if (child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") {
			continue;  // isolate_scalar_aggregates decided on it (shared_.scalar_aggregates)
		} else if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep") {
			separator = child.get();
		} else {
			args.push_back(child.get());
		}
	}
	auto isolated = shared_.scalar_aggregates.find(&node);
	// Over rows of its own (a total taking variables apart), it is an aggregate of those rows alone.
	if (isolated != shared_.scalar_aggregates.end() && own_rows_of_ != &node) {
		if (isolated->second.nested) {
			FailText("a scalar aggregate cannot hold another scalar aggregate");
		}
		if (!flags.late || !flags.late->isolation.Holds(isolated->second.holder)) {
			FailText("a scalar aggregate stands where the query's rows are not known (inside a filter of its own "
			         "sources); move it to a projection");
		}
		scalar = true;
	}
	// Written apart, a sub-query over the query's rows, correlated on the keys decided for it (ApartAggregateOf).
	using Road = ApartAggregate::Road;
	std::optional<ApartAggregate> apart = ApartAggregateOf(node);
	std::vector<const AstNode *> value_calls = ValueCallsOf(node);
	if (apart && apart->road == Road::OWN_VALUES) {
		return OwnValueAggregate(node, *apart, scalar, flags);
	}
	// Members read only by this aggregate belong to its own rows, not the query's: joined to the query they
	// would repeat or drop its rows (own_member_rows decided which aggregates read such members, and
	// member_rows how each takes them: per its own keys, per group, or a total beside other totals over all
	// the query's rows). Those written as a sub-query over the query's rows are written there alone: their
	// filters and argument never join the query's rows.
	if (apart && apart->road == Road::MEMBER_ROWS) {
		WriteStepsOfOwnRows(node);
		return PerKeyAggregate(node, apart->keys, flags);
	}
	const AstNode *own_rows = writer_joined_scalar_rows_ ? writer_joined_scalar_rows_->aggregate : nullptr;
	if (scalar && own_rows != &node && WritesScalarRows(node)) {
		return WriteScalarRows(node, flags);
	}
	std::string filter_sql;
	if (!value_calls.empty()) {
		// The rows of this sub-query are the aggregate's own: each call that binds a value joins its bridge
		// to them, and the other filters read the value.
		std::vector<const AstNode *> conditions;
		for (auto &cond : filters->children) {
			CollectConjuncts(*cond, conditions);
		}
		// The writing the plan gave them joins their bridges (SourcesDecision::own_value_joins), every other
		// reads the values they bound.
		if (!decided_.own_value_joins) {
			Fail(node, "internal error: the rows of an aggregate were written before their plan");
		}
		const OwnValueJoins &joins = *decided_.own_value_joins;
		bool writes = flags.filter == joins.filter;
		if (!writes && flags.filter) {
			Fail(node, "internal error: the aggregate is written in a filter its plan did not give it");
		}
		for (size_t i = 0; writes && i < value_calls.size(); i++) {
			const AstNode *call = value_calls[i];
			Flags call_flags = flags.Given();
			std::set<std::string> subquery_reads;
			std::string sql;
			{
				SubqueryReads reads(shared_, subquery_reads);
				sql = call->Is(NodeCode::WEIGHTED_CALL) ? CompileWeightedCall(*call, call_flags)
				                                        : CompileIndexedMemberEquality(*call, call_flags);
			}
			AddCondition(sql, {plan::WrittenCondition::For::CALL, call, std::string()}, subquery_reads);
		}
		for (auto *cond : conditions) {
			if (std::find(value_calls.begin(), value_calls.end(), cond) == value_calls.end()) {
				filter_sql += (filter_sql.empty() ? "" : " AND ") + CompileExpr(*cond, Place::FILTER, flags);
			}
		}
	} else if (filters && !filters->children.empty()) {
		filter_sql = WriteAggregateFilters(*filters, flags);
	}
	if (name.empty()) {
		// Carrier of filters for an enclosing aggregate.
		if (args.size() != 1) {
			Fail(node, "a filtered value holds exactly one argument");
		}
		std::string value = CompileExpr(*args[0], Place::VALUE, flags);
		return filter_sql.empty() ? value : "CASE WHEN " + filter_sql + " THEN " + value + " ELSE NULL END";
	}
	Flags inner_flags = flags.Given();
	bool distinct = false;
	std::string arg_sql;
	bool count_rows = args.empty();  // count(*): the rows themselves, not the values of an argument
	if (args.size() > 1) {
		Fail(node, "the aggregate " + name + " takes one argument");
	}
	if (!args.empty()) {
		const AstNode *arg = args[0];
		if (arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct") {
			distinct = true;
			const AstNode *value = plan::DistinctArgument(*arg);
			if (!value) {
				Fail(*arg, "distinct inside an aggregate takes one value");
			}
			arg = value;
		}
		if (arg->Is(NodeCode::VARIABLE) && name == "count") {
			// As decided before the sources (SourcesDecision::counted_arguments).
			auto decided = decided_.counted_arguments.find(&node);
			if (decided == decided_.counted_arguments.end()) {
				Fail(node, "internal error: a count of a variable was written before its plan");
			}
			if (decided->second.rows) {
				// A synthetic variable has no identity of its own to count: its rows are counted.
				count_rows = true;
			} else if (!decided->second.field.empty()) {
				// An entity of a composite identity is counted by its first identity field, which every
				// stored entity has (and an unmatched optional variable has not): the identity's text
				// need not be built for every row.
				QueryCompiler *owner = nullptr;
				Var *var = FindVarInScope(arg->name, &owner);
				if (!var) {
					Fail(node, "internal error: a counted variable is not registered");
				}
				arg_sql = owner->ColumnRef(*var, decided->second.field, flags.unqualified);
			}
		}
		if (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION)) {
			// Aggregate over the rows of an embedded query: its first column.
			return AggregateOverQuery(node, *arg, distinct, filter_sql);
		}
		if (arg_sql.empty() && !count_rows) {
			arg_sql = CompileExpr(*arg, Place::VALUE, inner_flags);
		}
	}
	if (decided_.nested_aggregates.count(&node)) {
		Fail(node, "an aggregate cannot hold another aggregate");
	}
	std::string out = AggregateCallText(node, count_rows, distinct, arg_sql, separator, filter_sql, flags);
	if (apart && apart->road == Road::OTHER_KEYS) {
		// Grouped by other keys than the query's: a correlated sub-query over the query's rows.
		return PerKeyAggregate(node, apart->keys, flags);
	}
	if (!apart && !scalar && root_ && body_ == Body::QUERY && plan::per_key::PerKeys(node)) {
		// Per the query's own groups, of variables nothing relates to its keys: the same total in every group.
		if (AstNodePtr own = plan::TotalOfItsOwnRows(*root_, node)) {
			std::string total = OwnRowsTotal(std::move(own));
			apart_[&node] = ApartName(node);
			return total;
		}
	}
	if (scalar) {
		// Over rows of its own, WriteScalarRows writes it there.
		if (own_rows == &node) {
			return out;
		}
		std::string written = ScalarAggregate(node, out, {}, *flags.late);
		apart_[&node] = ApartName(node);
		return written;
	}
	return out;
}

std::string QueryCompiler::WriteScalarRows(const AstNode &node, Flags &flags) {
	// Its rows are written apart from the query's, with a WHERE of their own, what it mentions first registered
	// into them as planned; a bridge whose columns it reads (SourcesDecision::scalar_row_bridges) is the query's
	// where the query's rows join it, else one of these rows alone (AddBridge), never shared with the query's.
	auto planned = std::find_if(decided_.scalar_rows.begin(), decided_.scalar_rows.end(),
	                            [&](const auto &rows) { return rows.first == &node; });
	const ScalarTotal *total = flags.late->totals.Find(&node);
	if (planned == decided_.scalar_rows.end() || !total || writer_joined_scalar_rows_) {
		Fail(node, "internal error: a scalar aggregate's own rows were written before their plan");
	}
	std::vector<SqlPart> query_where;
	where_.swap(query_where);
	writer_joined_scalar_rows_.emplace();
	writer_joined_scalar_rows_->aggregate = &node;
	size_t items_before = items_.size();
	RegisterMentions(planned->second);
	std::string out = WriteAggregate(node, flags);
	for (size_t i = items_before; i < items_.size(); i++) {
		items_[i].scalar_only = total->index;
	}
	std::vector<std::string> own_where = Texts(where_);
	where_.swap(query_where);
	writer_joined_scalar_rows_.reset();
	std::string written = ScalarAggregate(node, out, own_where, *flags.late);
	apart_[&node] = ApartName(node);
	return written;
}

std::vector<const AstNode *> QueryCompiler::OwnValueCalls(const AstNode &aggregate, const PlannedVars *planned) {
	if (planned) {
		// Before the sources are registered: over the query's variables as planned (bound: those the filters bind).
		return PlannedOwnValueCalls(PlainScope(), own_rows_of_, decided_, aggregate, *planned);
	}
	return RegisteredOwnValueCalls(AggregatesScope(), decided_, aggregate);  // over the variables as registered
}

std::vector<const AstNode *> QueryCompiler::ValueCallsOf(const AstNode &aggregate) {
	if (!decided_.value_calls || (&aggregate == own_rows_of_ && decided_.own_value_joins)) {
		return OwnValueCalls(aggregate);
	}
	auto found = decided_.value_calls->find(&aggregate);
	return found == decided_.value_calls->end() ? std::vector<const AstNode *>() : found->second;
}

std::string QueryCompiler::OwnValueAggregate(const AstNode &node, const ApartAggregate &apart, bool scalar,
                                             Flags &flags) {
	// The bridge's rows join the aggregate's rows alone: joined to the query's they would repeat or drop
	// its rows. The aggregate is a query of its own over the query's rows, correlated on its keys: its own
	// per() keys, none for a total (all the query's rows with the bridge's), or the query's groups (without
	// keys of its own, its plain projections: a rule's body is written so).
	if (apart.per_group && (scalar || GroupsByRollup(root_) || apart.keys.empty())) {
		const AstNode *call = ValueCallsOf(node).front();
		if (const AstNode *member = call->Is(NodeCode::WEIGHTED_CALL) ? nullptr : plan::MemberEqualityOf(*call, nullptr, true)) {
			call = member;
		}
		Fail(node, "the aggregate " + node.name + "(...) reads the value that the relationship call " + call->name +
		               "(...) among its own filters binds, which it binds for the rows of each group; here the "
		               "aggregate has no groups of its own. Group it with .per(...), or bind the value in the "
		               "query's where(...) beside it: m.where(" + call->name + "(a, b, x)).select(" + node.name +
		               "(x))");
	}
	return PerKeyAggregate(node, apart.keys, flags);
}

std::string QueryCompiler::AggregateOverQuery(const AstNode &node, const AstNode &query, bool distinct,
                                              const std::string &filter_sql) {
	const std::string &name = node.name;
	std::string sub = CompileSubquery(query);
	std::string column = "*";
	if (name != "count" || distinct) {
		const AstNode *root = &query;
		while (root->Is(NodeCode::SET_OPERATION) && !root->FindChild(NodeCode::PROJECTIONS)) {
			const AstNode *member = nullptr;
			for (auto &child : root->children) {
				member = member ? member : (child->Is(NodeCode::QUERY) || child->Is(NodeCode::SET_OPERATION) ? child.get() : nullptr);
			}
			if (!member) {
				break;
			}
			root = member;
		}
		std::vector<const AstNode *> items = plan::ProjectedItems(*root);
		const AstNode *first = items.empty() ? nullptr : items.front();
		if (!first || !(first->Is(NodeCode::ALIAS) || first->Is(NodeCode::COLUMN) || first->Is(NodeCode::VARIABLE))) {
			Fail(node, "the aggregate " + name + " over an embedded query needs the query's first projection to be named");
		}
		column = sql::Qualified("__sub", first->name);
	}
	std::string call;
	if (name == "string_join") {
		call = "string_agg(" + std::string(distinct ? "DISTINCT " : "") + column + ", ',')";
	} else if (name == "all_different") {
		call = "(count(DISTINCT " + column + ") = count(" + column + "))";
	} else {
		std::string arg = name == "sum" && shared_.options.sums_without_range ? sql::SumWithoutRange(column) : column;
		if (name == "sum" && !shared_.options.sums_without_range) {
			NoteSumWithRange(shared_.options);
		}
		call = sql::AggregateAnsweringNoRows(name, name + "(" + (distinct ? "DISTINCT " : "") + arg + ")");
	}
	std::string out = "(SELECT " + call + " FROM (" + sub + ") AS \"__sub\"";
	if (!filter_sql.empty()) {
		Fail(node, "filters on an aggregate over an embedded query belong in the embedded query");
	}
	return out + ")";
}

std::string QueryCompiler::CompileWindow(const AstNode &node, Flags &flags) {
	return plan::WindowText(
	    node, WindowPartitionOf(node),
	    [&](const AstNode &value, bool condition) { return CompileExpr(value, condition ? Place::FILTER : Place::VALUE, flags); },
	    shared_.options.windows_over_one_partition);
}

} // namespace compile

namespace plan {

using compile::Fail;

namespace {

// The OVER clause of `node` up to its frame, its closing parenthesis left to the caller.
std::string WindowClause(const AstNode &node, const std::vector<const AstNode *> &keys, const WindowValue &value,
                         bool invert, bool need_order) {
	const AstNode *sort = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "sort_keys") {
			sort = child.get();
		}
	}
	std::string out = "OVER (";
	if (!keys.empty()) {
		out += "PARTITION BY ";
		for (size_t i = 0; i < keys.size(); i++) {
			out += (i ? ", " : "") + value(*keys[i], false);
		}
	}
	if (sort && !sort->children.empty()) {
		out += std::string(out.size() > 6 ? " " : "") + "ORDER BY ";
		for (size_t i = 0; i < sort->ChildCount(); i++) {
			const AstNode &key = sort->Child(i);
			bool desc;
			if (key.name == "sort_key_ASC") {
				desc = false;
			} else if (key.name == "sort_key_DESC") {
				desc = true;
			} else {
				Fail(key, "a sort key is [6,sort_key_ASC,,<expr>] or [6,sort_key_DESC,,<expr>]");
			}
			if (key.ChildCount() != 1) {
				Fail(key, "a sort key holds one expression");
			}
			desc = invert ? !desc : desc;
			out += (i ? ", " : "") + value(key.Child(0), false) + (desc ? " DESC" : " ASC") +
			       " NULLS LAST";
		}
	} else if (need_order) {
		Fail(node, "the window function " + node.name + " needs sort keys");
	}
	return out;
}

} // namespace

std::string WindowText(const AstNode &node, const std::vector<const AstNode *> &partitions, const WindowValue &value,
                       bool one_partition) {
	const std::string &name = node.name;
	std::vector<const AstNode *> args;
	const AstNode *index = nullptr;
	const AstNode *offset = nullptr;
	const AstNode *fallback = nullptr;
	const AstNode *filters = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeCode::GROUPING) || (child->Is(NodeCode::FUNCTION_CALL) && child->name == "sort_keys")) {
			continue;
		}
		bool over = name.size() > 5 && name.compare(name.size() - 5, 5, "_over") == 0;
		if (child->Is(NodeCode::FILTERS) && over) {
			filters = child.get();  // an aggregate's own filters over the row (row_aggregates)
		} else if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "window_index") {
			index = child.get();
		} else if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "lag_offset") {
			offset = child.get();
		} else if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "lag_default") {
			fallback = child.get();
		} else {
			args.push_back(child.get());
		}
	}
	auto arg_sql = [&](size_t i) { return value(*args.at(i), false); };
	auto sub = [&](const AstNode *holder) {
		if (!holder || holder->ChildCount() != 1) {
			Fail(node, "the window option of " + name + " holds one value");
		}
		return value(holder->Child(0), false);
	};
	if (name == "top" || name == "bottom" || name == "top_distinct" || name == "bottom_distinct") {
		std::string limit = node.value;
		if (limit.compare(0, 10, "Parameter(") == 0 && limit.back() == ')') {
			limit = "$" + limit.substr(10, limit.size() - 11);
		}
		bool numeric = !limit.empty() && limit.find_first_not_of("0123456789") == std::string::npos;
		bool parameter = sql::IsParameter(limit);
		if (!numeric && !parameter) {
			Fail(node, "the row count \"" + limit + "\" of " + name + " is not a whole number");
		}
		bool invert = name.compare(0, 6, "bottom") == 0;
		bool distinct = name.size() > 9 && name.compare(name.size() - 9, 9, "_distinct") == 0;
		return "(" + std::string(distinct ? "dense_rank()" : "row_number()") + " " +
		       WindowClause(node, partitions, value, invert, false) + ")) <= " + limit;
	}
	if (compile::RankingNames().count(name)) {
		return name + "() " + WindowClause(node, partitions, value, false, false) + ")";
	}
	if (name == "first_value" || name == "last_value" || name == "nth_value") {
		if (args.size() != 1) {
			Fail(node, name + " takes one value");
		}
		std::string call = name + "(" + arg_sql(0);
		if (name == "nth_value") {
			call += ", " + (index ? sub(index) : std::string("1"));
		}
		return call + ") " + WindowClause(node, partitions, value, false, false) +
		       " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)";
	}
	if (name.compare(0, 7, "cumsum_") == 0 || name.compare(0, 7, "cummax_") == 0 ||
	    name.compare(0, 7, "cummin_") == 0) {
		if (args.size() != 1) {
			Fail(node, name + " takes one value");
		}
		std::string agg = name.compare(0, 7, "cumsum_") == 0 ? "sum" : (name.compare(0, 7, "cummax_") == 0 ? "max" : "min");
		return agg + "(" + arg_sql(0) + ") " + WindowClause(node, partitions, value, false, false) + " ROWS UNBOUNDED PRECEDING)";
	}
	if (name == "lag" || name == "lead") {
		if (args.size() != 1) {
			Fail(node, name + " takes one value");
		}
		std::string call = name + "(" + arg_sql(0) + ", " + (offset ? sub(offset) : std::string("1"));
		if (fallback) {
			call += ", " + sub(fallback);
		}
		return call + ") " + WindowClause(node, partitions, value, false, false) + ")";
	}
	// <agg>_over
	std::string agg = name.substr(0, name.size() - 5);
	static const std::set<std::string> over_aggs = {"sum", "avg", "min", "max", "count"};
	if (!over_aggs.count(agg)) {
		Fail(node, "unknown window function \"" + name + "\"");
	}
	std::string call = args.empty() ? (agg == "count" ? "count(*)" : std::string()) : agg + "(" + arg_sql(0) + ")";
	if (call.empty()) {
		Fail(node, name + " needs a value");
	}
	if (filters && !filters->children.empty()) {
		std::string where;
		for (auto &cond : filters->children) {
			where += (where.empty() ? "" : " AND ") + value(*cond, true);
		}
		call += " FILTER (WHERE " + where + ")";
	}
	std::string clause = WindowClause(node, partitions, value, false, false);
	if (clause == "OVER (" && one_partition) {
		clause += "PARTITION BY NULL";
	}
	return call + " " + clause + ")";
}

std::string PrintOwnValueJoins(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto line = [](const compile::Shared &shared, const AstNode &node, std::string &out) {
		auto found = shared.own_value_joins.find(&node);
		if (found != shared.own_value_joins.end()) {
			for (auto *call : found->second.calls) {
				out += DumpTree(node) + " joins " + DumpTree(*call) +
				       (found->second.filter ? " in filter " + DumpTree(*found->second.filter) + ", read by itself\n"
				                             : " in itself\n");
			}
		}
	};
	return PrintEachNodeCompiled(root, catalog, options, line);
}

} // namespace plan
} // namespace sovra
