// eager_aggregation (see plan_passes.cpp): a query grouped by an entity whose aggregates read only the rows of
// one other variable joined to it by a key column aggregates those rows first, per key column, and joins the
// groups: "orders whose lines sum over 300" groups the lines alone instead of the lines joined to their orders
// and customers.
//
// The pass decides from the parts of the query as the generator recorded them where it wrote them
// (plan::WrittenPart: what each condition, grouping key and projection reads, which conditions are join
// equalities); the generator then prints the decision: the rows' item as the groups, the aggregates as the
// groups' columns.
#include "compile_context.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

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

// Never a byte of valid UTF-8.
constexpr char kSlotMark = '\xFF';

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

std::string QueryCompiler::AggregateSlot(size_t index) {
	return kSlotMark + std::to_string(index) + kSlotMark;
}

bool QueryCompiler::HoldsAggregateSlot(const std::string &text) {
	return text.find(kSlotMark) != std::string::npos;
}

std::string QueryCompiler::FillAggregateSlots(const std::string &text, const std::vector<std::string> &values) {
	std::string out;
	size_t done = 0;
	for (size_t at = text.find(kSlotMark); at != std::string::npos; at = text.find(kSlotMark, done)) {
		size_t end = text.find(kSlotMark, at + 1);
		std::string index = end == std::string::npos ? std::string() : text.substr(at + 1, end - at - 1);
		if (index.empty() || index.size() > 9 || index.find_first_not_of("0123456789") != std::string::npos ||
		    std::stoul(index) >= values.size()) {
			FailText("internal error: an aggregate's slot names no aggregate of its query");
		}
		out += text.substr(done, at - done) + values[std::stoul(index)];
		done = end + 1;
	}
	return done == 0 ? text : out + text.substr(done);
}

void QueryCompiler::PrintAggregates(const std::vector<std::string> &values, std::vector<std::string> &select,
                                    const std::set<size_t> &unnamed_items, std::vector<SqlPart> &group_by,
                                    std::string &order_by) {
	if (eager_aggregates_.empty()) {
		return;  // no slot was written
	}
	std::vector<std::string> own;
	for (auto &aggregate : eager_aggregates_) {
		own.push_back(aggregate.sql);
	}
	for (size_t i = 0; i < select.size(); i++) {
		std::string filled = FillAggregateSlots(select[i], values);
		// An item without a name of its own keeps the name its aggregates' own text gives it, whether or not
		// eager_aggregation computes them in the groups ("count(o.id)", not "any_value(o.__sovra_eager_0)").
		if (unnamed_items.count(i) && filled != select[i]) {
			std::string named = FillAggregateSlots(select[i], own);
			if (named != filled) {
				filled += " AS " + sql::Ident(sql::PrintedNames(named, shared_.options.keywords.get()));
			}
		}
		select[i] = std::move(filled);
	}
	for (auto *parts : {&where_, &group_by, &having_}) {
		for (auto &part : *parts) {
			part.sql = FillAggregateSlots(part.sql, values);
		}
	}
	for (auto &text : qualify_) {
		text = FillAggregateSlots(text, values);
	}
	order_by = FillAggregateSlots(order_by, values);
}

std::optional<plan::ColumnRead> QueryCompiler::WrittenColumn(const AstNode &node) {
	if (!node.children.empty() || !(node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::COLUMN))) {
		return std::nullopt;
	}
	auto found = vars_.find(node.Is(NodeCode::VARIABLE) ? node.name : node.value);
	if (found == vars_.end()) {
		return std::nullopt;
	}
	const Var &var = found->second;
	if (var.kind != VarKind::CONCEPT || var.eliminated || var.computed_key || var.key.empty()) {
		return std::nullopt;
	}
	if (node.Is(NodeCode::VARIABLE) || node.name == var.key) {
		return plan::ColumnRead {var.alias, var.key};
	}
	if (const PropertyInfo *property = shared_.catalog.FindProperty(var.concept_name, node.name)) {
		return plan::ColumnRead {var.alias, property->column};
	}
	const RelationshipInfo *rel = shared_.catalog.FindRelationship(var.concept_name, node.name);
	if (rel && rel->mapping.kind == MappingKind::FK) {
		return plan::ColumnRead {var.alias, rel->mapping.column};
	}
	return std::nullopt;
}

std::string QueryCompiler::ColumnSql(const plan::ColumnRead &column) {
	return sql::Qualified(vars_.at(column.alias).sql_alias, column.column);
}

std::optional<PartRecord> QueryCompiler::Record(const AstNode *node, const std::set<std::string> &aliases,
                                                const std::optional<std::pair<plan::ColumnRead, plan::ColumnRead>> &equality) {
	if (!DecidesEagerAggregation()) {
		return std::nullopt;  // nothing decides on it
	}
	return PartRecord {node, aliases, equality};
}

std::optional<plan::WrittenPart> QueryCompiler::PartOf(const SqlPart &written, const std::set<const AstNode *> &aggregates,
                                                       bool planned) {
	if (!written.record) {
		return std::nullopt;
	}
	const PartRecord &record = *written.record;
	plan::WrittenPart part;
	// The tree's mentions outside the aggregates over the rows, and what else the writing read (a variable
	// the tree does not name: the tree is then not the whole story).
	std::set<std::string> mentioned = record.aliases;
	if (record.node) {
		std::set<std::string> anywhere;
		plan::CollectAliases(*record.node, anywhere);
		for (auto &alias : anywhere) {
			mentioned.erase(alias);
		}
		plan::CollectAliasesOutside(*record.node, aggregates, mentioned);
	}
	for (auto &alias : mentioned) {
		QueryCompiler *owner = nullptr;
		if (vars_.count(alias)) {
			part.reads.insert(alias);
		} else if (FindVarInScope(alias, &owner) && owner != this) {
			part.correlated = true;
		}
	}
	// What the text is, told by the columns it was written from.
	std::optional<plan::ColumnRead> column = record.node ? WrittenColumn(*record.node) : std::nullopt;
	if (column && (planned || ColumnSql(*column) == written.sql)) {
		part.column = column;
	}
	std::optional<std::pair<plan::ColumnRead, plan::ColumnRead>> pair = record.equality;
	const AstNode *node = record.node;
	if (!pair && node && node->Is(NodeCode::BINARY) && (node->name == "==" || node->name == "=") &&
	    node->ChildCount() == 2) {
		auto left = WrittenColumn(node->Child(0)), right = WrittenColumn(node->Child(1));
		if (left && right) {
			pair = std::make_pair(*left, *right);
		}
	}
	if (pair && (planned || ColumnSql(pair->first) + " = " + ColumnSql(pair->second) == written.sql)) {
		part.equality = pair;
	}
	return part;
}

std::set<std::string> QueryCompiler::AggregateReads(const AstNode &aggregate, const std::set<std::string> &argument) {
	// Its argument and filters (not its own keys), and what writing the argument read that the tree does not
	// name.
	std::set<std::string> reads, anywhere;
	plan::CollectAliases(aggregate, anywhere);
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			plan::CollectAliases(*child, reads);
		}
	}
	for (auto &alias : argument) {
		if (!anywhere.count(alias)) {
			reads.insert(alias);
		}
	}
	return reads;
}

std::optional<PartRecord> QueryCompiler::JoinRecord(Var &child, const std::string &column, Var &parent) {
	std::optional<std::pair<plan::ColumnRead, plan::ColumnRead>> equality;
	if (child.kind == VarKind::CONCEPT && parent.kind == VarKind::CONCEPT && !parent.computed_key &&
	    !parent.key.empty() && vars_.count(child.alias) && vars_.count(parent.alias)) {
		equality = std::make_pair(plan::ColumnRead {child.alias, column}, plan::ColumnRead {parent.alias, parent.key});
	}
	return Record(nullptr, {child.alias, parent.alias}, equality);
}

plan::EagerQuery QueryCompiler::EagerQueryOf(const std::vector<SqlPart> &group_by) {
	plan::EagerQuery query;
	// A query of its own only: a sub-query may read the enclosing query's variables. A total over the query's
	// rows is a sub-query over them that names the same variables; an aggregate over an embedded query (the
	// largest of the suppliers' sums) reads variables of its own only.
	query.enclosed = depth_ != 0 && !top_level_member_;
	query.ranked = !qualify_.empty();
	query.scalar_totals = scalar_count_ != 0 || late_totals_rows_;
	query.private_totals = !private_totals_.empty();
	query.graph_calls = !graph_calls_.empty();
	bool refused = query.enclosed || query.ranked || query.scalar_totals || query.private_totals || query.graph_calls;
	for (auto &item : items_) {
		query.other_items = query.other_items || item.kind != FromItem::Kind::VAR;
	}
	for (auto &alias : var_order_) {
		Var &var = vars_.at(alias);
		bool plain = var.kind == VarKind::CONCEPT && !var.optional && !var.eliminated && !var.synthetic &&
		             var.branches.empty() && !var.table_name.empty() && !var.key.empty() && var.nested_items.empty() &&
		             var.member_items.empty() && var.on_conditions.empty();
		plain = plain && var.rendered_table;
		query.sources.push_back({alias, var.key, plain});
		refused = refused || !plain;
	}
	if (refused || query.other_items) {
		return query;  // refused by its shape alone: its parts are not read
	}
	std::set<const AstNode *> aggregate_nodes;
	for (auto &aggregate : eager_aggregates_) {
		query.aggregates.push_back(AggregateReads(*aggregate.node, aggregate.argument));
		aggregate_nodes.insert(aggregate.node);
	}
	for (size_t i = 0; i < where_.size(); i++) {
		std::optional<plan::WrittenPart> part = PartOf(where_[i], aggregate_nodes);
		query.where.push_back(part ? *part : plan::WrittenPart {});
		if (!part) {
			query.unknown_where.insert(i);
		}
	}
	for (auto &cond : having_) {
		std::optional<plan::WrittenPart> part = PartOf(cond, aggregate_nodes);
		query.having.push_back(part ? *part : plan::WrittenPart {});
		query.unknown_parts = query.unknown_parts || !part;
	}
	for (auto &key : group_by) {
		std::optional<plan::WrittenPart> part = PartOf(key, aggregate_nodes);
		query.group_by.push_back(part ? *part : plan::WrittenPart {});
		query.unknown_parts = query.unknown_parts || !part;
	}
	// The projections and sort keys, outside the aggregates over the rows (their values once grouped).
	auto outside = [&](const AstNode *node) {
		plan::WrittenPart part;
		std::set<std::string> mentioned;
		if (node) {
			plan::CollectAliasesOutside(*node, aggregate_nodes, mentioned);
		}
		for (auto &alias : mentioned) {
			if (vars_.count(alias)) {
				part.reads.insert(alias);
			}
		}
		return part;
	};
	query.projections.push_back(outside(root_ ? root_->FindChild(NodeCode::PROJECTIONS) : nullptr));
	query.sort_keys = outside(root_ ? root_->FindChild(NodeCode::OPTIONS) : nullptr);
	return query;
}


namespace {

// Whether `node` calls a window function where its query writes it: outside its embedded queries.
bool HoldsWindowCall(const AstNode &node) {
	if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
		return true;
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION) && HoldsWindowCall(*child)) {
			return true;
		}
	}
	return false;
}

bool IsEqualityNode(const AstNode &node) {
	return node.Is(NodeCode::BINARY) && (node.name == "==" || node.name == "=") && node.ChildCount() == 2;
}

} // namespace

bool QueryCompiler::RendersItsTable(const Var &var) {
	// The variable's rows as FROM reads them whatever columns the query reads of them: a copy reading every
	// column its concept stores renders as its table by name only if no column is read from elsewhere.
	Var copy = var;
	if (copy.info) {
		for (auto *property : shared_.catalog.PropertiesOf(copy.concept_name)) {
			copy.columns_used.insert(property->column);
		}
		for (auto *rel : shared_.catalog.RelationshipsOf(copy.concept_name)) {
			if (rel->mapping.kind == MappingKind::FK) {
				copy.columns_used.insert(rel->mapping.column);
			}
		}
	}
	return RenderVarSource(copy) == sql::Ident(var.table_name) + " AS " + sql::Ident(var.sql_alias);
}

QueryCompiler::AggregateWriting QueryCompiler::WritingOf(const AstNode &aggregate, bool projection,
                                                         const plan::AggregateRows &rows,
                                                         const std::set<const AstNode *> &private_totals,
                                                         const std::set<const AstNode *> &projected) {
	// CompileAggregate's roads, in its order, for an aggregate over this query's rows.
	if (shared_.scalar_aggregates.count(&aggregate)) {
		return AggregateWriting::SCALAR;
	}
	const AstNode *arg = plan::AggregatedValue(aggregate);
	if (arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) {
		return AggregateWriting::OVER_QUERY;
	}
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	if (rows.other_keys.count(&aggregate) && body_ != Body::AGGREGATE_ROWS) {
		return AggregateWriting::PER_KEY;
	}
	const AstNode *grouping = root_->FindChild(NodeCode::GROUPING);
	bool rollup = grouping && grouping->name == "rollup";
	if (rows.own_members.count(&aggregate) && projection && projected.count(&aggregate) &&
	    !group_keys_.empty() && !rollup && (per && !per->children.empty() ? per : grouping)) {
		return AggregateWriting::PER_GROUP;
	}
	if (projection && private_totals.count(&aggregate)) {
		return AggregateWriting::PER_GROUP;
	}
	return AggregateWriting::ROWS;
}

void QueryCompiler::PlanEagerAggregation(const std::vector<const AstNode *> &conjuncts,
                                         const std::set<const AstNode *> &always_holding) {
	eager_plan_.reset();
	const AstNode &root = *root_;
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS), *grouping = root.FindChild(NodeCode::GROUPING),
	              *options = root.FindChild(NodeCode::OPTIONS);
	if (grouping && grouping->name == "rollup") {
		return;
	}
	std::vector<const AstNode *> items;
	if (projections) {
		for (auto &child : projections->children) {
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				return;  // distinct rows: the pass does not decide
			}
			items.push_back(child.get());
		}
	}
	plan::EagerQuery query;
	query.enclosed = depth_ != 0 && !top_level_member_;
	query.scalar_totals = late_totals_rows_;
	query.graph_calls = !graph_calls_.empty();
	const CatalogSnapshot &catalog = shared_.catalog;
	std::set<const AstNode *> private_totals =
	    plan::DecidePrivateTotals(root, plan::FilterConjuncts(root), consumed_, presence_tests_, ScalarAggregateNodes(),
	                              catalog, shared_.options, MemberOwners());
	query.private_totals = !private_totals.empty();
	std::set<const AstNode *> projected = plan::ProjectedAggregates(root);
	plan::AggregateRows projected_rows =
	    plan::DecideAggregateRows(root, plan::FilterConjuncts(root), consumed_, presence_tests_, ScalarAggregateNodes(),
	                              late_holders_, private_totals, catalog, shared_.options, MemberOwners());
	for (auto &item : items_) {
		query.other_items = query.other_items || item.kind != FromItem::Kind::VAR;
	}
	for (auto &alias : var_order_) {
		Var &var = vars_.at(alias);
		bool plain = var.kind == VarKind::CONCEPT && !var.optional && !var.eliminated && !var.synthetic &&
		             var.branches.empty() && !var.table_name.empty() && !var.key.empty() && var.nested_items.empty() &&
		             var.member_items.empty() && var.on_conditions.empty() && RendersItsTable(var);
		query.sources.push_back({alias, var.key, plain});
	}
	// The aggregates over the rows, by the part writing them; a part's calls that write no such aggregate
	// (a total of an embedded query, one per other keys) read what they read as any value does.
	std::set<const AstNode *> rows_aggregates;
	std::vector<plan::MemberRead> member_reads;
	bool any_aggregate = false;
	// Whether the part writes an aggregate (has_aggregate), its rows aggregates into rows_aggregates.
	std::function<bool(const AstNode &, bool, const plan::AggregateRows &)> walk =
	    [&](const AstNode &node, bool projection, const plan::AggregateRows &rows) -> bool {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || local_variables_.count(&node) ||
		    exists_inner_.count(&node)) {
			return false;  // written by a compiler of its own
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
			switch (WritingOf(node, projection, rows, private_totals, projected)) {
			case AggregateWriting::ROWS:
				rows_aggregates.insert(&node);
				return true;
			case AggregateWriting::PER_GROUP:
				return true;
			default:
				return false;
			}
		}
		bool holds = node.Is(NodeCode::FUNCTION_CALL) && (node.name == "grouping" || node.name == "grouping_id");
		for (auto &child : node.children) {
			holds = walk(*child, projection, rows) || holds;
		}
		return holds;
	};
	std::vector<const AstNode *> where_nodes;  // per WHERE part, the filter written there (null: a join)
	for (auto &part : where_) {
		where_nodes.push_back(part.record ? part.record->node : nullptr);
	}
	std::vector<std::optional<plan::WrittenPart>> where_parts;  // filled once the aggregates are known
	std::vector<const AstNode *> having_nodes;
	auto join_part = [&](Var &source, const RelationshipInfo &rel, Var &target) {
		// AddRelationshipJoin between two of the query's variables.
		const MappingText &m = rel.mapping;
		if (m.kind != MappingKind::FK && m.kind != MappingKind::FKT) {
			query.other_items = true;
			return;
		}
		Var &child = m.kind == MappingKind::FK ? source : target;
		Var &parent = m.kind == MappingKind::FK ? target : source;
		bool removed = parent.eliminated && parent.removal.kind == StandIn::CHILD_COLUMN &&
		               parent.removal.alias == child.alias && parent.removal.column == m.column;
		std::optional<PartRecord> record;
		if (!removed) {
			record = JoinRecord(child, m.column, parent);
		}
		where_.emplace_back(std::string(), record);  // a placeholder, taken back below
		where_nodes.push_back(nullptr);
	};
	size_t written_where = where_.size();
	std::vector<const AstNode *> filter_parts;  // the conditions written into WHERE, in order
	for (auto *conjunct : conjuncts) {
		if (consumed_.count(conjunct) || always_holding.count(conjunct) || held_filters_.count(conjunct)) {
			continue;
		}
		auto joined = equality_joins_.find(conjunct);
		if (joined != equality_joins_.end()) {
			Var *source = FindVar(joined->second.source), *target = FindVar(joined->second.target);
			const RelationshipInfo *rel =
			    source ? catalog.FindRelationship(source->concept_name, joined->second.column->name) : nullptr;
			if (!source || !target || !rel) {
				query.unknown_parts = true;
				continue;
			}
			join_part(*source, *rel, *target);
			continue;
		}
		if (conjunct->Is(NodeCode::RELATIONSHIP_CALL)) {
			Var *source = FindVar(conjunct->value);
			const AstNode *target_node = nullptr;
			for (auto &child : conjunct->children) {
				if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !target_node) {
					target_node = child.get();
				}
			}
			Var *target = target_node ? FindVar(target_node->value) : nullptr;
			const RelationshipInfo *rel = source ? catalog.FindRelationship(source->concept_name, conjunct->name) : nullptr;
			if (!source || !target || !rel || source->optional || target->optional) {
				query.unknown_parts = true;
				continue;
			}
			join_part(*source, *rel, *target);
			continue;
		}
		plan::CollectMemberReads(*conjunct, true, catalog, MemberOwners(), member_reads);
		if (HoldsWindowCall(*conjunct)) {
			query.ranked = true;
			continue;
		}
		if (walk(*conjunct, false, late_holders_.count(conjunct) ? projected_rows : aggregate_rows_)) {
			having_nodes.push_back(conjunct);
			continue;
		}
		where_.emplace_back(std::string(), Record(conjunct, {}));
		where_nodes.push_back(conjunct);
	}
	// The projections: the plain ones group the query when it has no grouping keys of its own.
	std::set<const AstNode *> independent = plan::DecideIndependentAggregates(shared_.plan, root, shared_.options).items;
	std::vector<const AstNode *> plain_items, dependent_items;
	for (auto *item : items) {
		plan::CollectMemberReads(*item, false, catalog, MemberOwners(), member_reads);
		bool aggregate = walk(*item, true, projected_rows);
		any_aggregate = any_aggregate || aggregate;
		if (aggregate || HoldsWindowCall(*item) || independent.count(item) || item->Is(NodeCode::CONSTANT) ||
		    (item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 && item->Child(0).Is(NodeCode::CONSTANT))) {
			continue;
		}
		plain_items.push_back(item);
		std::set<std::string> reads;
		plan::CollectAliases(*item, reads);
		bool dependent = !grouped_variables_.empty();
		bool own = false;
		for (auto &alias : reads) {
			if (vars_.count(alias)) {
				own = true;
				dependent = dependent && grouped_variables_.count(alias) > 0;
			}
		}
		if (dependent && own) {
			dependent_items.push_back(item);
		}
	}
	if (options) {
		plan::CollectMemberReads(*options, false, catalog, MemberOwners(), member_reads);
		walk(*options, true, projected_rows);
	}
	any_aggregate = any_aggregate || !having_nodes.empty();
	query.other_items = query.other_items || !member_reads.empty();
	// What each part reads, once the aggregates over the rows are known.
	for (auto *aggregate : rows_aggregates) {
		query.aggregates.push_back(AggregateReads(*aggregate, {}));
	}
	for (size_t i = 0; i < where_.size(); i++) {
		std::optional<plan::WrittenPart> part = PartOf(where_[i], rows_aggregates, i >= written_where);
		query.where.push_back(part ? *part : plan::WrittenPart {});
		if (!part) {
			query.unknown_where.insert(i);
		}
	}
	where_.resize(written_where);
	for (auto *cond : having_nodes) {
		std::optional<plan::WrittenPart> part = PartOf(SqlPart(std::string(), Record(cond, {})), rows_aggregates, true);
		query.having.push_back(part ? *part : plan::WrittenPart {});
	}
	std::vector<SqlPart> group_by = group_keys_;
	std::vector<bool> predicted(group_by.size(), false);
	if (group_by.empty() && any_aggregate) {
		for (auto *item : plain_items) {
			group_by.emplace_back(std::string(), Record(item, {}));
			predicted.push_back(true);
		}
	} else {
		std::vector<SqlPart> dependent;
		for (auto *item : dependent_items) {
			dependent.emplace_back(std::string(), Record(item, {}));
		}
		size_t before = group_by.size();
		AddDependentKeys(dependent, dependent_items, group_by);
		predicted.resize(group_by.size(), true);
		(void)before;
	}
	for (size_t i = 0; i < group_by.size(); i++) {
		std::optional<plan::WrittenPart> part = PartOf(group_by[i], rows_aggregates, predicted[i]);
		query.group_by.push_back(part ? *part : plan::WrittenPart {});
		query.unknown_parts = query.unknown_parts || !part;
	}
	auto outside = [&](const AstNode *node) {
		plan::WrittenPart part;
		std::set<std::string> mentioned;
		if (node) {
			plan::CollectAliasesOutside(*node, rows_aggregates, mentioned);
		}
		for (auto &alias : mentioned) {
			if (vars_.count(alias)) {
				part.reads.insert(alias);
			}
		}
		return part;
	};
	query.projections.push_back(outside(projections));
	query.sort_keys = outside(options);
	if (rows_aggregates.empty() || group_by.empty()) {
		return;
	}
	std::optional<plan::EagerAggregation> decided = plan::DecideEagerAggregation(query, shared_.options);
	if (!decided) {
		return;
	}
	EagerPlan planned;
	planned.decision = *decided;
	for (size_t i : decided->inner_where) {
		planned.inner_where.insert(where_nodes.at(i));
	}
	for (size_t i : decided->inner_having) {
		planned.inner_having.insert(having_nodes.at(i));
	}
	planned.aggregates = rows_aggregates;
	eager_plan_ = std::move(planned);
}

bool QueryCompiler::EagerAggregate(std::string &from, const std::vector<SqlPart> &group_by, std::vector<std::string> &values) {
	std::optional<plan::EagerAggregation> decided;
	if (!eager_aggregates_.empty() && !group_by.empty()) {
		plan::EagerQuery query = EagerQueryOf(group_by);
		decided = plan::DecideEagerAggregation(query, shared_.options);
	}
	{
		std::string written = plan::PrintEagerAggregation(decided);
		std::string planned = plan::PrintEagerAggregation(
		    eager_plan_ ? std::optional<plan::EagerAggregation>(eager_plan_->decision) : std::nullopt);
		if (written != planned) {
			FailText("internal error: EAGERCHECK planned " + planned + " but written " + written);
		}
	}
	if (!decided) {
		return false;
	}
	// The aggregates become columns of the groups, one per text (one text over the same rows is one value),
	// named longest text first, then in the order of the texts.
	Var &rows = vars_.at(decided->rows);
	std::vector<std::string> texts = values;
	std::sort(texts.begin(), texts.end());
	texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
	std::stable_sort(texts.begin(), texts.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
	std::string group_columns = sql::Qualified(rows.sql_alias, decided->column) + " AS " + sql::Ident(decided->column);
	std::map<std::string, std::string> column_of;
	for (size_t i = 0; i < texts.size(); i++) {
		std::string column = "__sovra_eager_" + std::to_string(i);
		group_columns += ", " + texts[i] + " AS " + sql::Ident(column);
		// One group per entity: the aggregate over its one row is the group's value.
		column_of[texts[i]] = "any_value(" + sql::Qualified(rows.sql_alias, column) + ")";
	}
	// Inside the groups the aggregates are themselves; the conditions on them alone pick the groups there.
	std::vector<std::string> inner_having;
	std::vector<SqlPart> outer_having;
	for (size_t i = 0; i < having_.size(); i++) {
		bool inner = std::find(decided->inner_having.begin(), decided->inner_having.end(), i) != decided->inner_having.end();
		if (inner) {
			inner_having.push_back(FillAggregateSlots(having_[i].sql, values));
		} else {
			outer_having.push_back(having_[i]);
		}
	}
	std::vector<std::string> inner_where;
	std::vector<SqlPart> outer_where;
	for (size_t i = 0; i < where_.size(); i++) {
		bool inner = std::find(decided->inner_where.begin(), decided->inner_where.end(), i) != decided->inner_where.end();
		if (inner) {
			inner_where.push_back(FillAggregateSlots(where_[i].sql, values));
		} else {
			outer_where.push_back(where_[i]);
		}
	}
	rows.grouped_rows = "(SELECT " + group_columns + " FROM " + sql::Ident(rows.table_name) + " AS " +
	                    sql::Ident(rows.sql_alias) + (inner_where.empty() ? "" : " WHERE " + JoinParts(inner_where, " AND ")) +
	                    " GROUP BY " + sql::Qualified(rows.sql_alias, decided->column) +
	                    (inner_having.empty() ? "" : " HAVING " + JoinParts(inner_having, " AND ")) + ") AS " +
	                    sql::Ident(rows.sql_alias);
	having_ = outer_having;
	where_ = outer_where;
	from = RenderFrom();
	for (auto &value : values) {
		value = column_of.at(value);
	}
	return true;
}

} // namespace compile
} // namespace sovra
