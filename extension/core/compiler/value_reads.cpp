// The values a query's parts read as they stand, decided from the tree and the variables as registered
// before anything is written: which variables the grouping keys group, which grouping keys a dependent
// projection repeats, and whether the statement reads one table only, so its columns are written without
// the table's alias.
#include "compile_context.hpp"
#include "function_catalog.hpp"
#include "row_values.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace sovra {
namespace plan {

std::set<std::string> DecideGroupedVariables(const GroupingQuery &query) {
	std::set<std::string> grouped;
	std::vector<ValueRead> equal;  // the values equal to a key's in every row
	auto holds = [&](const std::optional<ValueRead> &value) {
		return value && std::find(equal.begin(), equal.end(), *value) != equal.end();
	};
	for (auto &key : query.keys) {
		if (!key.variable.empty()) {
			grouped.insert(key.variable);
		} else if (key.node && key.node->Is(NodeCode::COLUMN)) {
			for (auto &variable : query.variables) {
				if (variable.path && SameTree(*variable.path, *key.node)) {
					grouped.insert(variable.alias);
				}
			}
		}
		// Only a key that is a variable or a member read reads a value other variables' keys can equal.
		bool value = !key.variable.empty() || (key.node && key.node->Is(NodeCode::COLUMN));
		if (value && key.read && key.read->kind == ValueRead::Kind::COLUMN && !holds(key.read)) {
			equal.push_back(*key.read);
		}
	}
	for (bool grew = !equal.empty(); grew;) {
		grew = false;
		for (auto &sides : query.equalities) {
			if (holds(sides.first) != holds(sides.second)) {
				equal.push_back(holds(sides.first) ? sides.second : sides.first);
				grew = true;
			}
		}
	}
	for (auto &variable : query.variables) {
		if (holds(variable.key) || holds(variable.path_read)) {
			grouped.insert(variable.alias);
		}
	}
	// A traversal from a grouped variable through a key column of its own reaches one entity per group
	// (per(c) beside o.customer.nation.name); so does an equality of such a column with a variable (per(c)
	// beside h.name, with c.head == h or c.head(h)), from a variable that is a key itself or is reached so
	// (not one whose key merely equals a key's value: a relationship's pairs, keyed by their source, are many
	// per source).
	std::set<std::string> reaching;
	for (auto &key : query.keys) {
		reaching.insert(key.variable);
	}
	auto of_grouped = [&](const ValueRead &read) {
		const std::string *alias = std::get_if<std::string>(&read.source);
		return read.kind == ValueRead::Kind::COLUMN && alias && !alias->empty() && reaching.count(*alias) > 0;
	};
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &variable : query.variables) {
			bool reached = variable.path && variable.path->Is(NodeCode::COLUMN) && variable.path_read &&
			               variable.path_read->kind == ValueRead::Kind::COLUMN && grouped.count(variable.path->value);
			reached = reached || std::any_of(query.equalities.begin(), query.equalities.end(), [&](const auto &sides) {
				          return variable.key && sides.second == *variable.key && of_grouped(sides.first);
			          });
			if (!grouped.count(variable.alias) && reached) {
				grouped.insert(variable.alias);
				reaching.insert(variable.alias);
				grew = true;
			}
		}
	}
	return grouped;
}

} // namespace plan

namespace compile {

bool QueryCompiler::PlannedValueBinding(const std::string &alias, const AstNode *&value) const {
	return compile::PlannedValueBinding(decided_, alias, value);
}

std::optional<plan::ValueRead> QueryCompiler::ValueReadOf(const AstNode &node, int depth) {
	using Kind = plan::ValueRead::Kind;
	const AstNode *value = node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
	if (depth > 64 || !value->children.empty() ||
	    !(value->Is(NodeCode::VARIABLE) || value->Is(NodeCode::COLUMN))) {
		return std::nullopt;
	}
	bool whole = value->Is(NodeCode::VARIABLE);
	const std::string &alias = whole ? value->name : value->value;
	if (!whole && plan::OwnedByBridge(*value)) {
		return std::nullopt;  // a bridge's column
	}
	Var *var = FindVar(alias);
	if (!var) {
		return std::nullopt;
	}
	auto column = [&](const std::string &name) { return plan::ValueRead {Kind::COLUMN, var->alias, name}; };
	switch (var->kind) {
	case VarKind::PRIMITIVE: {
		const AstNode *bound_value = nullptr;
		bool bound = PlannedValueBinding(var->alias, bound_value);
		if (!whole || !bound) {
			return std::nullopt;
		}
		if (bound_value) {
			if (auto read = ValueReadOf(*bound_value, depth + 1)) {
				return read;
			}
		}
		return plan::ValueRead {Kind::BOUND, var->alias, std::string()};
	}
	case VarKind::TABLE:
		return whole ? std::nullopt : std::optional<plan::ValueRead>(column(value->name));
	case VarKind::CONCEPT:
		break;
	}
	const ConceptInfo *info = var->info;
	if (!info) {
		return std::nullopt;
	}
	// The stored column a member read reads as it stands (MemberValue), or the key.
	const CatalogSnapshot &catalog = shared_.catalog;
	std::string stored;
	if (whole) {
		stored = var->key;
	} else if (const PropertyInfo *property = catalog.FindProperty(var->concept_name, value->name)) {
		stored = property->column;
	} else if (const RelationshipInfo *rel = catalog.FindRelationship(var->concept_name, value->name)) {
		if (rel->mapping.kind != MappingKind::FK) {
			return std::nullopt;  // a member with rows of its own
		}
		stored = rel->mapping.column;
	} else if (value->name == var->key || IdentityField(var->identity, value->name) || var->synthetic ||
	           catalog.FindView(var->concept_name)) {
		stored = value->name;
	} else {
		return std::nullopt;
	}
	if (var->eliminated) {
		if (stored != var->key) {
			return std::nullopt;
		}
		// The column standing for the key (StandInSql).
		if (var->removal.kind == StandIn::CHILD_COLUMN) {
			return plan::ValueRead {Kind::COLUMN, var->removal.alias, var->removal.column};
		}
		QueryCompiler *owner = this;
		while (owner->outer_ && owner->FindVar(var->alias) != var) {
			owner = owner->outer_;
		}
		std::string rows = var->removal.kind == StandIn::GRAPH_COLUMN ? owner->GraphAlias(*var->removal.call)
		                                                             : owner->BridgeAlias(var->removal.bridge, "jt");
		return plan::ValueRead {Kind::COLUMN, rows, var->removal.column};
	}
	if (whole && var->computed_key) {
		return plan::ValueRead {Kind::IDENTITY, var->alias, std::string()};
	}
	if (whole && decided_.absent_keys.count(var->alias)) {
		return plan::ValueRead {Kind::PRESENT_KEY, var->alias, var->key};  // as CompileVariableValue reads it
	}
	return column(stored);
}

PlannedVar *QueryCompiler::PlanVariableNode(PlannedVars &vars, const AstNode &node) {
	return compile::PlanVariableNode(Scope(), vars, node);
}

void QueryCompiler::DecideAbsentKeys(const PlannedVars &vars, const AstNode &tree) {
	compile::DecideAbsentKeys(Scope(), vars, tree, CountsOutside(), decided_);
}

PlannedVars QueryCompiler::PlannedSources(const AstNode &root, const std::vector<std::string> &own_rows) {
	std::vector<std::pair<std::string, std::string>> own;
	for (auto &alias : own_rows) {
		own.emplace_back(alias, outer_->FindVarInScope(alias, nullptr)->concept_name);
	}
	return compile::PlannedSources(Scope(), root, own, decided_.computed_keys);
}

std::optional<plan::ValueRead> QueryCompiler::PlannedValueRead(const AstNode &node, const PlannedVars &vars) {
	return compile::PlannedValueRead(Scope(), decided_, node, vars);
}


std::string QueryCompiler::CorrelatedKeySql(const AstNode &key) {
	auto aggregate = decided_.group_keys.correlated_by.find(&key);
	if (aggregate == decided_.group_keys.correlated_by.end()) {
		FailText("internal error: a key the groups take, " + DumpTree(key) + ", is correlated on by no aggregate");
	}
	Flags flags;
	flags.rewrite = aggregate->second;  // as the aggregate's rows read it (PerKeyAggregate)
	return CompileExpr(key, Place::VALUE, flags);
}

namespace {

// Whether an aggregate call's argument is an embedded query or set operation.
bool OverEmbeddedQuery(const AstNode &aggregate) {
	const AstNode *arg = plan::AggregatedValue(aggregate);
	return arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION));
}

// Whether `node` calls an aggregate over the query's rows (or a grouping test), or a window function, outside
// its embedded queries.
bool HoldsCall(const AstNode &node, bool window) {
	if (node.Is(NodeCode::FUNCTION_CALL)) {
		bool aggregate = (plan::AggregateNames().count(node.name) && !OverEmbeddedQuery(node)) ||
		                 node.name == "grouping" || node.name == "grouping_id";
		if (window ? plan::IsWindowName(node.name) : aggregate) {
			return true;
		}
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION) && HoldsCall(*child, window)) {
			return true;
		}
	}
	return false;
}

} // namespace

Unqualified QueryCompiler::UnqualifiedSource(const AstNode &root) {
	// Decided from the tree and the variables as registered, before anything is written. The statement has one
	// source, read by its table's name, and nothing after WHERE that could bind a name to a selected item
	// instead: no common table expression, distinct rows, grouping, condition on groups or ranked rows, or sort
	// key. Its conditions and named projections read only that source's columns, so an unqualified name binds
	// to the same column: no sub-query, lambda or member with rows of its own there. A projection without a
	// name of its own is named by DuckDB after its text: it keeps the qualified text, so its name does not
	// depend on how many sources the statement reads. The named ones keep their AS: a bare column is named as
	// the table spells it, which may differ in case from the name asked for.
	const AstNode *ctes = root.FindChild(NodeCode::CTES), *grouping = root.FindChild(NodeCode::GROUPING),
	              *options = root.FindChild(NodeCode::OPTIONS);
	if (depth_ != 0 || body_ != Body::QUERY || (ctes && !ctes->children.empty()) ||
	    !decided_.scalar_isolation.holders.empty()) {
		return Unqualified();
	}
	if (grouping) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				return Unqualified();
			}
		}
	}
	if (options) {
		for (auto &option : options->children) {
			if (option->Is(NodeCode::FUNCTION_CALL)) {
				return Unqualified();  // a sort key
			}
		}
	}
	OneSource source;
	if (!FindOneSource(source)) {
		return Unqualified();
	}
	if (!ReadsOneSource(root, source)) {
		return Unqualified();
	}
	if (source.bridged) {
		std::string alias = BridgeAlias(*source.bridge, "jt");
		const std::string &table = source.bridged->mapping.table;
		std::string from = alias == table ? sql::Ident(alias) : sql::Ident(table) + " AS " + sql::Ident(alias);
		if (BridgeRows(source.bridged->mapping, alias) != from) {
			return Unqualified();  // read as its distinct rows: a source of its own
		}
		return Unqualified {alias, from};
	}
	return Unqualified {source.var->sql_alias,
	                    sql::Ident(source.var->table_name) + " AS " + sql::Ident(source.var->sql_alias)};
}

bool QueryCompiler::FindOneSource(OneSource &one) {
	// The one FROM item: a variable read from its table by name, the others' joins removed, each key standing
	// as a column of it; or, every variable's join removed, the one bridge table whose ends stand for them.
	Var *source = nullptr;
	std::optional<plan::Bridge> bridge;
	for (auto &item : items_) {
		if (item.kind != FromItem::Kind::VAR) {
			return false;
		}
		Var &var = vars_.at(item.var_alias);
		if (!var.eliminated) {
			if (source) {
				return false;
			}
			source = &var;
		} else if (var.removal.kind == StandIn::BRIDGE_COLUMN && (!bridge || *bridge == var.removal.bridge)) {
			bridge = var.removal.bridge;
		} else if (var.removal.kind != StandIn::CHILD_COLUMN) {
			return false;
		}
	}
	const CatalogSnapshot &catalog = shared_.catalog;
	const RelationshipInfo *bridged = nullptr;
	if (source && !bridge) {
		if ((source->kind != VarKind::CONCEPT && source->kind != VarKind::TABLE) || source->schema_qualified ||
		    source->table_name.empty() || !source->branches.empty() || source->path_node ||
		    source->path_traversal || (source->kind == VarKind::CONCEPT && !source->info)) {
			return false;
		}

	} else if (!source && bridge) {
		// Its source's relationship, one table of pairs.
		Var *end = FindVar(bridge->source);
		bridged = end && end->kind == VarKind::CONCEPT ? catalog.FindRelationship(end->concept_name, bridge->member)
		                                               : nullptr;
		if (!bridged || bridged->mapping.kind != MappingKind::JT || !end->branches.empty() ||
		    BridgeMappings(*end, *bridged).size() != 1) {
			return false;
		}
	} else {
		return false;
	}
	one.var = source;
	one.bridge = bridge;
	one.bridged = bridged;
	return true;
}

bool QueryCompiler::ReadsOneSource(const AstNode &root, const OneSource &one) {
	const CatalogSnapshot &catalog = shared_.catalog;
	const Var *source = one.var;
	const RelationshipInfo *bridged = one.bridged;
	if (source && !ReadsItsOwnRows(root, *source)) {
		return false;
	}
	if (plan::DistinctProjection(root)) {
		return false;
	}
	std::vector<const AstNode *> items = plan::ProjectedItems(root);
	// No grouping by the plain projections beside an aggregate.
	const std::set<const AstNode *> &independent = decided_.independent.items;
	bool aggregate = false, plain = false;
	for (auto *item : items) {
		bool holds = HoldsCall(*item, false);
		aggregate = aggregate || holds;
		bool constant = item->Is(NodeCode::CONSTANT) ||
		                (item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 && item->Child(0).Is(NodeCode::CONSTANT));
		plain = plain || (!holds && !HoldsCall(*item, true) && !independent.count(item) && !constant);
	}
	if (aggregate && plain) {
		return false;
	}
	// What a part reads. `moded`: the part is written unqualified (a condition, a named projection); the others
	// only must not join rows of their own.
	std::function<bool(const AstNode &, bool)> plain_reads = [&](const AstNode &node, bool moded) -> bool {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return !moded;  // its own statement
		}
		if (LocalScopeAt(node) || ExistenceTestOf(node)) {
			return !moded;  // an existence test
		}
		switch (node.code) {
		case NodeCode::VARIABLE: {
			// The source, a variable whose key is a column of it, or a value variable (bound by a filter).
			Var *var = FindVar(node.name);
			if (var ? var != source && !var->eliminated && var->kind != VarKind::PRIMITIVE : node.value != "Primitive") {
				return false;
			}
			break;
		}
		case NodeCode::COLUMN: {
			Var *var = plan::OwnedByBridge(node) ? nullptr : FindVar(node.value);
			if (!var || (var != source && !var->eliminated) || !node.children.empty()) {
				return false;
			}
			if (var->kind == VarKind::CONCEPT) {
				const RelationshipInfo *rel = catalog.FindProperty(var->concept_name, node.name)
				                                  ? nullptr
				                                  : catalog.FindRelationship(var->concept_name, node.name);
				if (rel && rel->mapping.kind != MappingKind::FK) {
					return false;  // a member with rows of its own
				}
			}
			break;
		}
		case NodeCode::RELATIONSHIP_CALL: {
			// A key column's (a comparison); the bridge's own pairs are the conjunct joining them (below).
			Var *var = FindVar(node.value);
			const RelationshipInfo *rel =
			    var && var->kind == VarKind::CONCEPT ? catalog.FindRelationship(var->concept_name, node.name) : nullptr;
			if (!rel || (rel->mapping.kind != MappingKind::FK && (!bridged || rel != bridged))) {
				return false;
			}
			break;
		}
		case NodeCode::WEIGHTED_CALL:
		case NodeCode::ENTITY_CREATION:
			return false;
		case NodeCode::FUNCTION_CALL:
			if (IsGraphCall(node) || (moded && functions::WritesLambda(node.name)) ||
			    (moded && plan::AggregateNames().count(node.name) && node.FindChild(NodeCode::GROUPING))) {
				return false;  // a graph call's rows, a lambda, an aggregate's own keys (a sub-query)
			}
			break;
		default:
			break;
		}
		for (auto &child : node.children) {
			if (!plain_reads(*child, moded)) {
				return false;
			}
		}
		return true;
	};
	for (auto *item : items) {
		bool named = item->Is(NodeCode::ALIAS) || item->Is(NodeCode::COLUMN) || item->Is(NodeCode::VARIABLE);
		if (!plain_reads(*item, named)) {
			return false;
		}
	}
	size_t bridge_joins = 0;
	if (root.FindChild(NodeCode::FILTERS)) {
		for (auto *conjunct : plan::FilterConjuncts(root)) {
			if (bridged && conjunct->Is(NodeCode::RELATIONSHIP_CALL) && FindVar(conjunct->value) &&
			    FindVar(conjunct->value)->concept_name == bridged->source && conjunct->name == bridged->member) {
				bridge_joins++;
			}
			if (plan::ReadsGroupedRows(*conjunct) || !plain_reads(*conjunct, true)) {
				return false;
			}
		}
	}
	if (bridged) {
		// Every call of the relationship one top-level conjunct joining the bridge's pairs.
		size_t calls = 0;
		std::function<void(const AstNode &)> count = [&](const AstNode &node) {
			calls += node.Is(NodeCode::RELATIONSHIP_CALL) && node.name == bridged->member ? 1 : 0;
			for (auto &child : node.children) {
				count(*child);
			}
		};
		count(root);
		return calls == bridge_joins;
	}
	return true;
}

bool QueryCompiler::ReadsItsOwnRows(const AstNode &root, const Var &source) {
	// Whether no other table of the source's identity is read beside its own rows (DecideIdentityReads) for
	// any column the statement may read of them: always, unless its binding reads a concept's stored rows.
	const CatalogSnapshot &catalog = shared_.catalog;
	// Every column the statement may read of the source's rows (more than it reads, never fewer): the members
	// any part reads of it, the key columns every relationship stores, the columns standing for removed keys.
	std::set<std::string> columns;
	auto columns_read = [&]() -> const std::set<std::string> & {
		auto relationship_column = [&](const std::string &alias, const std::string &member) {
			Var *owner = FindVar(alias);
			const RelationshipInfo *rel = owner && owner->kind == VarKind::CONCEPT
			                                  ? catalog.FindRelationship(owner->concept_name, member)
			                                  : nullptr;
			if (rel && !rel->mapping.column.empty()) {
				columns.insert(rel->mapping.column);
			}
		};
		std::function<void(const AstNode &)> collect = [&](const AstNode &node) {
			if (plan::OwnedByBridge(node)) {
				// a bridge's own rows: no column of its ends'
			} else if (node.Is(NodeCode::COLUMN) && node.value == source.alias) {
				const PropertyInfo *property = catalog.FindProperty(source.concept_name, node.name);
				columns.insert(property ? property->column : node.name);
			}
			if ((node.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(node)) || node.Is(NodeCode::RELATIONSHIP_CALL) ||
			    node.Is(NodeCode::WEIGHTED_CALL)) {
				relationship_column(node.value, node.name);
			}
			for (auto &child : node.children) {
				collect(*child);
			}
		};
		collect(root);
		for (auto &entry : vars_) {
			if (entry.second.eliminated && entry.second.removal.alias == source.alias) {
				columns.insert(entry.second.removal.column);
			}
		}
		return columns;
	};
	return DecideIdentityReads(source, columns_read).values.empty();
}

void QueryCompiler::CheckUnqualified(const Unqualified &unqualified, const std::string &from, bool plain_statement) {
	if (!unqualified.alias.empty() && (!plain_statement || from != unqualified.from)) {
		// What UnqualifiedSource read from the tree is not the statement written.
		FailText("internal error: a statement written without its source's alias reads more than that source");
	}
}

} // namespace compile
} // namespace sovra
