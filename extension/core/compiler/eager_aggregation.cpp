// eager_aggregation (see plan_passes.cpp): a query grouped by an entity whose aggregates read only the rows of
// one other variable joined to it by a key column aggregates those rows first, per key column, and joins the
// groups: "orders whose lines sum over 300" groups the lines alone instead of the lines joined to their orders
// and customers.
//
// The pass decides (plan::DecideEagerAggregation) over the parts of the query (plan::WrittenPart: what each
// condition, grouping key and projection reads, which conditions are join equalities), taken from the tree,
// the bound plan and its key joins before any source is registered (PlanEagerAggregation, scope_eager.cpp): the
// variables as their registration will take them (PlannedVariables: their rows and removals as the plan
// gives them), the joins their sources state and the filters', the grouping keys as the tree states them. The
// decision is a record of the tree (plan::EagerGroups) that registration and the writing take as given: the
// aggregates it moves are written as the filters are about to be (WriteEagerPlan), and the generator prints
// the decision where it writes each part: an aggregate over the rows as the groups' column that holds it (as
// itself in a condition the groups hold), an unnamed item after its text with the aggregates as themselves,
// the rows' item as the groups.
#include "compile_context.hpp"
#include "plan_passes.hpp"
#include "rollup_levels.hpp"
#include "sql_text.hpp"
#include "tree_rewrites.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

using Sources = std::map<std::string, const EagerQuery::Source *>;

// Whether `reads` names a variable of the query other than `alias`.
bool ReadsOther(const std::set<std::string> &reads, const std::string &alias, const Sources &sources) {
	for (auto &read : reads) {
		if (read != alias && sources.count(read)) {
			return true;
		}
	}
	return false;
}

// The variable whose rows every aggregate reads (an aggregate reading none, count(*), counts them too).
const EagerQuery::Source *RowsOfTheAggregates(const EagerQuery &query, const Sources &sources) {
	for (auto &candidate : query.sources) {
		bool all = true, any = false;
		for (auto &aggregate : query.aggregates) {
			any = any || aggregate.count(candidate.alias);
			all = all && !ReadsOther(aggregate, candidate.alias, sources);
		}
		if (all && any) {
			return &candidate;
		}
	}
	return nullptr;
}

// How many variables the entity reaches (itself included) through key columns, child.fk = parent.key, never
// through the rows.
size_t ReachedByKeys(const std::string &entity, const std::string &rows,
                     const std::vector<std::pair<ColumnRead, ColumnRead>> &key_joins, const Sources &sources) {
	std::set<std::string> determined {entity};
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &join : key_joins) {
			for (int flip = 0; flip < 2; flip++) {
				const ColumnRead &child = flip ? join.second : join.first;
				const ColumnRead &parent = flip ? join.first : join.second;
				auto to = sources.find(parent.alias);
				if (determined.count(child.alias) && sources.count(child.alias) && to != sources.end() &&
				    parent.alias != rows && !determined.count(parent.alias) && parent.column == to->second->key) {
					determined.insert(parent.alias);
					grew = true;
				}
			}
		}
	}
	return determined.size();
}

} // namespace

std::optional<EagerAggregation> DecideEagerAggregation(const EagerQuery &query, const CompileOptions &options) {
	if (!PassEnabled(options, EAGER_AGGREGATION) || query.enclosed || query.ranked || query.scalar_totals ||
	    query.private_totals || query.graph_calls || query.other_items || query.aggregates.empty() ||
	    query.group_by.empty() || query.unknown_parts || !query.unknown_where.empty()) {
		return std::nullopt;
	}
	Sources sources;
	for (auto &source : query.sources) {
		if (!source.plain) {
			return std::nullopt;
		}
		sources[source.alias] = &source;
	}
	auto reads_other = [&](const std::set<std::string> &reads, const std::string &alias) {
		return ReadsOther(reads, alias, sources);
	};
	const EagerQuery::Source *rows = RowsOfTheAggregates(query, sources);
	if (!rows) {
		return std::nullopt;
	}
	// The conditions: the rows' own go into their groups; one joins them to an entity by a column of theirs;
	// the others join entities to entities by key (each reached from the grouped entity has one row for it).
	EagerAggregation out;
	out.rows = rows->alias;
	ColumnRead entity_key;
	std::vector<std::pair<ColumnRead, ColumnRead>> key_joins;
	for (size_t i = 0; i < query.where.size(); i++) {
		const WrittenPart &cond = query.where[i];
		if (cond.correlated) {
			return std::nullopt;
		}
		bool own = cond.reads.count(rows->alias) > 0;
		bool others = reads_other(cond.reads, rows->alias);
		if (own && !others) {
			out.inner_where.push_back(i);
			continue;
		}
		if (!cond.equality) {
			// A filter of the entities' own: the join narrows what the groups must cover, so DuckDB's own
			// plan (join first) is the better one.
			return std::nullopt;
		}
		if (own) {
			if (!out.column.empty()) {
				return std::nullopt;
			}
			bool left = cond.equality->first.alias == rows->alias;
			out.column = left ? cond.equality->first.column : cond.equality->second.column;
			entity_key = left ? cond.equality->second : cond.equality->first;
		} else {
			key_joins.push_back(*cond.equality);
		}
	}
	auto entity = sources.find(entity_key.alias);
	if (out.column.empty() || entity == sources.end() || entity->second == rows ||
	    entity->second->key != entity_key.column) {
		return std::nullopt;
	}
	out.entity = entity_key.alias;
	bool grouped_by_entity = false;
	for (auto &key : query.group_by) {
		if (key.reads.count(rows->alias)) {
			return std::nullopt;
		}
		grouped_by_entity = grouped_by_entity || (key.column && *key.column == entity_key);
	}
	if (!grouped_by_entity) {
		return std::nullopt;
	}
	if (ReachedByKeys(out.entity, rows->alias, key_joins, sources) + 1 != query.sources.size()) {
		return std::nullopt;
	}
	// The aggregates become columns of the groups; nothing else may read the rows.
	for (auto &item : query.projections) {
		if (item.reads.count(rows->alias)) {
			return std::nullopt;
		}
	}
	if (query.sort_keys.reads.count(rows->alias)) {
		return std::nullopt;
	}
	// A condition on the aggregates alone picks groups before the joins.
	for (size_t i = 0; i < query.having.size(); i++) {
		const WrittenPart &cond = query.having[i];
		if (cond.reads.count(rows->alias) || cond.correlated) {
			return std::nullopt;
		}
		if (!reads_other(cond.reads, rows->alias)) {
			out.inner_having.push_back(i);
		}
	}
	return out;
}

std::string PrintEagerAggregation(const std::optional<EagerAggregation> &decision) {
	if (!decision) {
		return "none";
	}
	auto indices = [](const std::vector<size_t> &list) {
		std::string text;
		for (size_t i : list) {
			text += (text.empty() ? "" : ",") + std::to_string(i);
		}
		return text.empty() ? std::string("-") : text;
	};
	return "groups " + decision->rows + " per " + decision->rows + "." + decision->column + " = " + decision->entity +
	       "; where " + indices(decision->inner_where) + "; having " + indices(decision->inner_having);
}

std::string PrintEagerGroups(const std::optional<EagerGroups> &groups) {
	if (!groups) {
		return "none";
	}
	std::string out = PrintEagerAggregation(groups->decision) + "\n";
	for (auto *aggregate : groups->aggregates) {
		out += "aggregate " + DumpTree(*aggregate) + "\n";
	}
	for (auto *filter : groups->inner_where) {
		out += "where " + DumpTree(*filter) + "\n";
	}
	for (auto *condition : groups->inner_having) {
		out += "having " + DumpTree(*condition) + "\n";
	}
	for (auto *aggregate : groups->aggregates) {
		if (groups->read_inside.count(aggregate)) {
			out += "read inside " + DumpTree(*aggregate) + "\n";
		}
	}
	return out;
}

} // namespace plan

namespace compile {

namespace {

std::string JoinParts(const std::vector<std::string> &parts, const std::string &sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

} // namespace

std::vector<std::string> Texts(const std::vector<SqlPart> &parts) {
	std::vector<std::string> out;
	out.reserve(parts.size());
	for (auto &part : parts) {
		out.push_back(part.sql);
	}
	return out;
}

bool QueryCompiler::DecidesEagerAggregation() const {
	return (depth_ == 0 || top_level_member_) && plan::PassEnabled(shared_.options, plan::EAGER_AGGREGATION);
}

const PlannedVar *PlannedVars::Find(const std::string &alias) const {
	auto found = vars.find(alias);
	return found == vars.end() ? nullptr : &found->second;
}

bool QueryCompiler::GroupsByRollup(const AstNode *query) const {
	return query && plan::GroupingOfQuery(shared_.plan, *query) == plan::GroupingKind::ROLLUP;
}

std::optional<plan::EagerGroups> QueryCompiler::EagerGroupsOf(const AstNode &root) {
	if (!root.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	root_ = &root;
	if (const AstNode *ctes = root.FindChild(NodeCode::CTES)) {
		for (auto &cte : ctes->children) {
			cte_names_.insert(cte->name);
		}
	}
	DecideBeforeSources(root);
	return decided_.eager;
}

std::string QueryCompiler::PrintFilterCallsOf(const AstNode &root) {
	std::string out;
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (decided_.consumed.count(conjunct)) {
			out += "consumed " + DumpTree(*conjunct) + "\n";
		}
		if (IsGraphCall(*conjunct)) {
			// The arguments compared with a value a call or a column written before bound.
			std::vector<std::string> arguments = plan::GraphCallArguments(*conjunct);
			for (size_t i = 0; i < arguments.size(); i++) {
				if (plan::GraphArgumentComparedWith(decided_.bindings, *conjunct, i, arguments[i])) {
					out += "graph " + DumpTree(*conjunct) + " argument " + std::to_string(i + 1) + " compared with " +
					       arguments[i] + "\n";
				}
			}
		}
		auto held = decided_.held_filters.find(conjunct);
		if (held != decided_.held_filters.end()) {
			out += "held " + DumpTree(*conjunct) + " by " + held->second + "\n";
		}
		auto call = decided_.calls.find(conjunct);
		if (call != decided_.calls.end()) {
			out += "call " + DumpTree(*conjunct) + " " + CallRoadName(call->second.road);
			// The variables it binds, in the call's order.
			for (auto &child : conjunct->children) {
				if (call->second.binds.count(child.get())) {
					out += " binds " + child->name;
				}
			}
			out += "\n" + PrintPairBridge(*conjunct);
		}
		const AstNode *member = plan::IndexedMemberOf(*conjunct);
		auto binds = member ? decided_.index_binds.find(member) : decided_.index_binds.end();
		if (binds != decided_.index_binds.end()) {
			// The variables its equality binds, in its order; the rest it compares with.
			out += "indexed " + DumpTree(*conjunct);
			for (auto *variable : plan::IndexedMemberVariables(*conjunct)) {
				if (binds->second.count(variable)) {
					out += " binds " + variable->name;
				}
			}
			out += binds->second.empty() ? " binds nothing\n" : "\n";
		}
	}
	// The other calls it writes, in the order of the tree: tests of the pair, a weighted call's value compared
	// or asked for whatever it is.
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::function<void(const AstNode &)> other_calls = [&](const AstNode &node) {
		if (&node != &root && WrittenByAnother(node)) {
			return;
		}
		auto call = decided_.calls.find(&node);
		if (call != decided_.calls.end() && std::find(conjuncts.begin(), conjuncts.end(), &node) == conjuncts.end()) {
			out += call->second.road == CallRoad::TEST
			           ? "tested " + DumpTree(node)
			           : "call " + DumpTree(node) + " " + CallRoadName(call->second.road);
			if (node.Is(NodeCode::WEIGHTED_CALL)) {
				out += call->second.value == CallDecision::Value::NAMED_NOWHERE_ELSE ? " whatever its value"
				                                                                      : " its value compared";
			}
			out += "\n";
		}
		for (auto &child : node.children) {
			other_calls(*child);
		}
	};
	other_calls(root);
	// The other indexed members, in the order the compile writes them: the variables their index places bind.
	for (auto *member : decided_.index_places) {
		const std::set<const AstNode *> &binds = decided_.index_binds.at(member);
		out += "index " + DumpTree(*member);
		for (auto &child : member->children) {
			if (binds.count(child.get())) {
				out += " binds " + child->name;
			}
		}
		out += binds.empty() ? " binds nothing\n" : "\n";
	}
	return out;
}

std::string QueryCompiler::PrintSourcesDecisionOf(const AstNode &root) {
	std::optional<plan::EagerGroups> eager = EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	std::string grouped;
	for (auto &alias : decided_.grouped_variables) {
		grouped += (grouped.empty() ? "" : ",") + alias;
	}
	std::string out = "grouped " + (grouped.empty() ? std::string("-") : grouped) + "\n";
	if (!decided_.named_variables.empty()) {
		out += "named";
		for (auto *node : decided_.named_variables) {
			out += " " + node->name;
		}
		out += "\n";
	}
	if (!decided_.projected_variables.empty()) {
		out += "projections name";
		for (auto *node : decided_.projected_variables) {
			out += " " + node->name;
		}
		out += "\n";
	}
	auto mentions = [&out](const std::string &part, const std::vector<const AstNode *> &nodes) {
		if (nodes.empty()) {
			return;
		}
		out += part;
		for (auto *node : nodes) {
			out += " " + (node->Is(NodeCode::COLUMN) ? "table " + node->value : node->name);
		}
		out += "\n";
	};
	mentions("bindings mention", decided_.binding_mentions);
	mentions("grouping mentions", decided_.grouping_mentions);
	for (auto *part : plan::FilterConjuncts(root)) {
		auto found = decided_.part_mentions.find(part);
		if (found != decided_.part_mentions.end()) {
			mentions("filter " + DumpTree(*part) + " mentions", found->second);
		}
	}
	for (auto *item : plan::ProjectedItems(root)) {
		auto found = decided_.part_mentions.find(item);
		if (found != decided_.part_mentions.end()) {
			mentions("item " + DumpTree(*item) + " mentions", found->second);
		}
	}
	std::vector<const AstNode *> items = plan::ProjectedItems(root);
	for (size_t i = 0; i < items.size(); i++) {
		auto named = decided_.item_names.find(items[i]);
		if (named != decided_.item_names.end()) {
			out += "item " + std::to_string(i) + " named " + named->second + "\n";
		}
	}
	if (!decided_.grouped_variables.empty()) {
		// What each item reads where a grouping reads it: one holding no aggregate whose reads are all grouped
		// variables is a key of the groups.
		for (auto *item : plan::ProjectedItems(root)) {
			auto reads = decided_.item_reads.find(item);
			if (reads != decided_.item_reads.end() && !reads->second.empty()) {
				std::string read;
				for (auto &alias : reads->second) {
					read += (read.empty() ? "" : ",") + alias;
				}
				out += "item " + DumpTree(*item) + " reads " + read + "\n";
			}
		}
	}
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	auto sort_keys = options ? decided_.part_mentions.find(options) : decided_.part_mentions.end();
	if (sort_keys != decided_.part_mentions.end()) {
		mentions("sort keys mention", sort_keys->second);
	}
	if (!decided_.scalar_isolation.holders.empty()) {
		out += plan::PrintScalarIsolation(decided_.scalar_isolation);
	}
	std::vector<const AstNode *> filters = plan::FilterConjuncts(root);
	for (auto &late : decided_.late_mentions) {
		if (late.first == options) {
			mentions("late sort keys mention", late.second);
		} else {
			bool filter = std::find(filters.begin(), filters.end(), late.first) != filters.end();
			mentions(std::string(filter ? "late filter " : "late item ") + DumpTree(*late.first) + " mentions", late.second);
		}
	}
	for (auto &own : decided_.scalar_rows) {
		mentions("scalar rows of " + DumpTree(*own.first) + " mention", own.second);
		auto bridges = decided_.scalar_row_bridges.find(own.first);
		for (size_t i = 0; bridges != decided_.scalar_row_bridges.end() && i < bridges->second.size(); i++) {
			const plan::Bridge &bridge = bridges->second[i];
			out += "scalar rows of " + DumpTree(*own.first) + " read bridge " + bridge.source + " -" + bridge.member +
			       "-> " + (bridge.target.empty() ? "*" : bridge.target) + "\n";
		}
	}
	out += plan::PrintEqualityJoins(decided_.equality_joins, plan::FilterConjuncts(root));
	if (decided_.contradiction) {
		out += "contradiction\n";
	}
	// Read by the projected aggregates over members of their own alone.
	bool grouped_members = false;
	for (auto *aggregate : decided_.projected) {
		grouped_members = grouped_members || decided_.rows.own_members.count(aggregate) > 0;
	}
	if (decided_.grouped_by_keys && grouped_members) {
		out += "grouping keys of its own\n";
	}
	for (auto &bind : decided_.traversal_binds) {
		out += "walk " + bind.traversal + "." + bind.column + " binds " + bind.other + "\n";
	}
	for (auto &walk : decided_.path_steps) {
		out += "walk " + walk.first + " at step " + std::to_string(walk.second.step) + ", read " +
		       std::to_string(walk.second.readings.size()) + (walk.second.readings.size() == 1 ? " time" : " times") +
		       (walk.second.late ? ", first late\n" : "\n");
	}
	for (auto &absent : decided_.absent_keys) {
		out += "absent " + absent.first + " when " + absent.second + " is NULL\n";
	}
	for (auto &counted : decided_.counted_by) {
		out += "count " + counted.first + " by " + (counted.second.empty() ? std::string("its rows") : counted.second) + "\n";
	}
	out += PrintFilterCallsOf(root) + PrintMemberPlaces();
	for (auto &value : decided_.bound_values) {
		out += plan::PrintBoundValue(value.first, value.second) + "\n";
	}
	for (auto &type : decided_.identity_types) {
		out += "identity " + type.first.first + "." + type.first.second + " " +
		       (type.second.empty() ? std::string("?") : type.second) + "\n";
	}
	// The defaults over optional traversals, the presence tests over a member's own rows and the writing of the
	// negations and arms, in the order of the tree.
	std::function<void(const AstNode &)> defaults_and_scopes = [&](const AstNode &node) {
		if (decided_.defaults_over_optional.count(&node)) {
			out += "default over optional " + DumpTree(node) + "\n";
		}
		auto counted = decided_.counted_arguments.find(&node);
		if (counted != decided_.counted_arguments.end() && (counted->second.rows || !counted->second.field.empty())) {
			// Not printed: the counts of a variable's value.
			out += "counted " + DumpTree(node) + " by " +
			       (counted->second.rows ? std::string("its rows") : counted->second.field) + "\n";
		}
		if (decided_.member_presence.count(&node)) {
			bool absence = node.Is(NodeCode::BINARY) && (node.name == "==" || node.name == "=");
			out += std::string(absence ? "member absence " : "member presence ") + DumpTree(node) + "\n";
		}
		auto write = shared_.local_writes.find(&node);
		const LocalVariables *scope = LocalScopeAt(node);
		if (scope && write != shared_.local_writes.end()) {
			out += plan::PrintLocalWrite(node, *scope, write->second);
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				defaults_and_scopes(*child);
			}
		}
	};
	defaults_and_scopes(root);
	std::function<void(const AstNode &)> projected = [&](const AstNode &node) {
		if (decided_.projected.count(&node)) {
			out += "projected " + DumpTree(node) + "\n";
		}
		for (auto &child : node.children) {
			projected(*child);
		}
	};
	projected(root);
	// The aggregates over a value their own filters bind, in the order of the tree.
	std::function<void(const AstNode &)> value_calls = [&](const AstNode &node) {
		const auto *decided = decided_.value_calls ? &*decided_.value_calls : nullptr;
		auto found = decided ? decided->find(&node) : decltype(decided->end())();
		if (decided && found != decided->end()) {
			out += "own value " + DumpTree(node);
			for (auto *call : found->second) {
				out += " by " + DumpTree(*call);
			}
			out += "\n";
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				value_calls(*child);
			}
		}
	};
	value_calls(root);
	out += plan::PrintPrivateTotals(decided_.private_totals, root);
	out += plan::PrintAggregateRows(decided_.rows, root);
	out += plan::PrintIndependentAggregates(decided_.independent, root);
	return out + "eager " + plan::PrintEagerGroups(eager);
}

void QueryCompiler::WriteEagerPlan() {
	eager_plan_.reset();
	if (!decided_.eager) {
		return;
	}
	const plan::EagerGroups &groups = *decided_.eager;
	// The variables registered are those the decision was taken on: each one concept table's rows.
	for (auto &alias : var_order_) {
		const Var &var = vars_.at(alias);
		if (var.kind != VarKind::CONCEPT || var.eliminated || var.optional || var.table_name.empty() ||
		    !var.branches.empty()) {
			FailText("internal error: eager_aggregation decided on a variable \"" + alias + "\" registered otherwise");
		}
	}
	const Var &rows = vars_.at(groups.decision.rows);
	EagerPlan planned;
	planned.rows.table = rows.table_name;
	planned.rows.alias = rows.sql_alias;
	planned.rows.column = groups.decision.column;
	// Written now, before the parts holding them. The plan took only aggregates that read the rows of one
	// variable alone, no member of theirs joined (EagerQuery::other_items) and no embedded query: each reads
	// that variable's own columns, joins nothing and takes no name.
	for (auto *aggregate : groups.aggregates) {
		Flags flags;
		planned.rows.aggregates.push_back(WriteAggregate(*aggregate, flags));
	}
	for (size_t i = 0; i < groups.aggregates.size(); i++) {
		const std::string &own = planned.rows.aggregates[i];
		planned.aggregates[groups.aggregates[i]] = EagerPlan::Printed {own, PrintEagerColumn(planned.rows, own)};
	}
	eager_plan_ = std::move(planned);
}

std::optional<std::string> QueryCompiler::PrintPlannedAggregate(const AstNode &node, Flags &flags) {
	if (!eager_plan_) {
		return std::nullopt;
	}
	auto found = eager_plan_->aggregates.find(&node);
	if (found == eager_plan_->aggregates.end()) {
		return std::nullopt;
	}
	// Inside the groups (a condition moved there reads it) the aggregate is itself; anywhere else it is the
	// groups' column.
	return decided_.eager->read_inside.count(&node) ? found->second.own : found->second.column;
}

namespace {

// Whether `text` holds a blank outside its parentheses, quoted names and literals: an infix operator at the top.
bool InfixAtTheTop(const std::string &text) {
	int depth = 0;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '"' || c == '\'') {
			for (i++; i < text.size() && !(text[i] == c && (i + 1 == text.size() || text[i + 1] != c)); i++) {
				i += text[i] == c ? 1 : 0;
			}
		} else if (c == '(') {
			depth++;
		} else if (c == ')') {
			depth--;
		} else if (c == ' ' && depth == 0) {
			return true;
		}
	}
	return false;
}

} // namespace

std::string QueryCompiler::ApartName(const AstNode &aggregate) {
	return NameInScope(aggregate, nullptr, false);
}

std::string QueryCompiler::NameInScope(const AstNode &node, const std::map<const AstNode *, std::string> *names,
                                       bool ask) {
	// Its variables as this compile registered them: those only an aggregate apart names are registered
	// while it is written alone.
	auto concept_of = [this](const std::string &alias) -> const ConceptInfo * {
		Var *var = FindVarInScope(alias, nullptr);
		return var && var->kind == VarKind::CONCEPT && !var->concept_name.empty()
		           ? shared_.catalog.FindConcept(var->concept_name)
		           : nullptr;
	};
	auto walk = [this](const std::string &alias) {
		Var *var = FindVarInScope(alias, nullptr);
		return var && var->path_traversal;
	};
	// A window over the partitions this compile decided for it.
	plan::PlannedWindows windows;
	windows.partitions = [this](const AstNode &window) -> const std::vector<const AstNode *> * {
		auto found = decided_.window_partitions.find(&window);
		return found == decided_.window_partitions.end() ? nullptr : &found->second;
	};
	windows.one_partition = shared_.options.windows_over_one_partition;
	return plan::TreeItemName(node, concept_of, walk, shared_.catalog, shared_.options.keywords.get(), names,
	                          ask ? &shared_.options.first_column_name : nullptr, &windows);
}

std::string QueryCompiler::NamedAs(const std::string &sql, const AstNode &item, const std::string &name) {
	// DuckDB names an unnamed item after its text: said only where that text is not the name.
	bool infix = item.Is(NodeCode::BINARY) && InfixAtTheTop(sql);
	std::string text = sql::PrintedNames(sql, shared_.options.keywords.get());
	if (infix) {
		text = "(" + text + ")";
	}
	return text == name ? sql : sql + " AS " + sql::Ident(name);
}

bool QueryCompiler::NamesReadElsewhere(const AstNode &node, std::map<const AstNode *, std::string> &names) {
	auto apart = apart_.find(&node);
	if (apart != apart_.end()) {
		names[&node] = apart->second;
		return !apart->second.empty();
	}
	const EagerPlan::Printed *eager = nullptr;
	if (eager_plan_) {
		auto planned = eager_plan_->aggregates.find(&node);
		eager = planned != eager_plan_->aggregates.end() ? &planned->second : nullptr;
	}
	if (eager) {
		// The groups' column stands for the aggregate over the rows, which names it: by the tree, else as the
		// database names its text over the rows, else (a text holding a query) as that text prints.
		std::string name = NameInScope(node, nullptr, false);
		name = name.empty() ? sql::DatabaseItemName(eager->own, shared_.options.first_column_name) : name;
		names[&node] = name.empty() ? sql::PrintedNames(eager->own, shared_.options.keywords.get()) : name;
		return true;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const AstNodePtr &child) { return NamesReadElsewhere(*child, names); });
}

std::string QueryCompiler::NamedItem(const std::string &sql, const AstNode &item) {
	auto decided = decided_.item_names.find(&item);
	if (decided != decided_.item_names.end()) {
		return NamedAs(sql, item, decided->second);
	}
	// Not named by the tree before the sources were registered: the aggregates it reads from elsewhere (written
	// over rows of their own, or a column of the groups eager_aggregation wrote) are named now, each by the name
	// it has over any rows, and the tree names the item with those names where they stand (a call of a shape
	// of its own, a window over the partitions planned, as the database names its text). An item reading none
	// is named by its text; one reading an aggregate of no name of its own keeps its text.
	std::map<const AstNode *, std::string> names;
	if (!NamesReadElsewhere(item, names) || names.empty()) {
		return sql;
	}
	std::string name = NameInScope(item, &names, true);
	return name.empty() ? sql : NamedAs(sql, item, name);
}

bool QueryCompiler::EagerAggregate(std::string &from) {
	if (!eager_plan_) {
		return false;
	}
	const plan::EagerGroups &groups = *decided_.eager;
	for (auto &item : items_) {
		if (item.kind != FromItem::Kind::VAR) {
			FailText("internal error: a query eager_aggregation planned joins rows it did not plan");
		}
	}
	// Inside the groups the aggregates are themselves; the conditions on them alone pick the groups there.
	EagerGroupRows &rows = eager_plan_->rows;
	auto inner = [](const SqlPart &part, const std::vector<const AstNode *> &nodes) {
		return part.node && std::find(nodes.begin(), nodes.end(), part.node) != nodes.end();
	};
	std::vector<SqlPart> outer_having, outer_where;
	for (auto &part : having_) {
		if (inner(part, groups.inner_having)) {
			rows.having.push_back(part.sql);
		} else {
			outer_having.push_back(part);
		}
	}
	for (auto &part : where_) {
		if (inner(part, groups.inner_where)) {
			rows.where.push_back(part.sql);
		} else {
			outer_where.push_back(part);
		}
	}
	if (rows.having.size() != groups.inner_having.size() || rows.where.size() != groups.inner_where.size()) {
		FailText("internal error: a condition eager_aggregation planned into the groups was not written");
	}
	vars_.at(groups.decision.rows).grouped_rows = PrintEagerGroupRows(rows);
	having_ = outer_having;
	where_ = outer_where;
	from = RenderFrom();
	return true;
}

} // namespace compile

namespace plan {

std::optional<EagerGroups> DecideEagerGroups(const AstNode &root, const CatalogSnapshot &catalog,
                                             const CompileOptions &options) {
	BoundPlan bound = Bind(root, catalog);
	compile::Shared shared(catalog, options, bound);
	compile::QueryCompiler compiler(shared, nullptr, 0);
	return compiler.EagerGroupsOf(root);
}

namespace {

// What `print` makes of a compiler over the bound plan of `root` as it is compiled (the tree's rewrites
// taken), its scalar aggregates isolated as a compile isolates them: the printers of what is decided before
// the sources are registered.
std::string PrintDecided(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                         std::string (compile::QueryCompiler::*print)(const AstNode &)) {
	std::optional<TreePlan> plan;
	AstNodePtr tree = CompiledTree(root, catalog, options, plan);
	const BoundPlan &bound = plan->Bound();
	compile::Shared shared(catalog, options, bound);
	for (auto &record : IsolateScalarAggregates(bound, options)) {
		shared.scalar_aggregates[record.aggregate] = record;
	}
	compile::QueryCompiler compiler(shared, nullptr, 0);
	return (compiler.*print)(*tree);
}

} // namespace

std::string PrintSourcesDecision(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintSourcesDecisionOf);
}

std::string PrintRegistrationOrder(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintRegistrationOrderOf);
}

std::string PrintExpressionMeanings(const AstNode &root, const CatalogSnapshot &catalog,
                                    const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintExpressionMeaningsOf);
}

std::string PrintConditionClauses(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintConditionClausesOf);
}

std::string PrintGroupedItems(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintGroupedItemsOf);
}

std::string PrintGroupKeys(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintGroupKeysOf);
}

std::string PrintApartAggregates(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintApartAggregatesOf);
}

std::string PrintWrittenApart(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintWrittenApartOf);
}

std::string PrintApartQuery(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintApartQueryOf);
}

std::string PrintKeysOwnRows(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintKeysOwnRowsOf);
}

std::string PrintAggregateWritings(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintAggregateWritingsOf);
}

std::string PrintComparisonForms(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintDecided(root, catalog, options, &compile::QueryCompiler::PrintComparisonFormsOf);
}

} // namespace plan
} // namespace sovra
