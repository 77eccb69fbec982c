// Graph algorithm calls among a query's filters:
//
//   [14,<algo>,<arg 0>,[5,,<arg 1>]…[16,<algo>,,[5,,<column>]…<graph options>[5,param_<key>,<value>]…]]
//
// compile to the table function sovra_graph_algorithm(...) in FROM plus the joins that bind each
// argument to its result column. The function receives the graph's node and edge queries (printed
// here from where the plan read them to be stored, plan::GraphReading), the node sets of the call's
// node-set parameters and a settings text, runs them on the extension's own connection and computes
// the rows in the core.
#include "compile_context.hpp"
#include "graph_algorithms.hpp"
#include "graph_reading.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <set>

namespace sovra {
namespace compile {

namespace {

const char *const GRAPH_STAMP_VARIABLE = "sovra_data_generation";

std::string JoinParts(const std::vector<std::string> &parts, const std::string &sep) {
	std::string out;
	for (size_t part_idx = 0; part_idx < parts.size(); part_idx++) {
		out += (part_idx ? sep : "") + parts[part_idx];
	}
	return out;
}

// The graph's node query: their keys, which travel in their own type (integers stay integers); the function's
// node columns have that type.
std::string NodeSql(const plan::GraphReading &r) {
	return "SELECT " + sql::Ident(r.node_key) + " FROM " + sql::DottedName(r.node_table) + " WHERE " +
	       sql::Ident(r.node_key) + " IS NOT NULL ORDER BY " + sql::Ident(r.node_key);
}

// The graph's edge query: source, destination and weight. `bridge_rows(rel, alias)`: the FROM text of the
// bridges that may hold an edge relationship's facts for the edge concept's entities.
std::string EdgeSql(const plan::GraphReading &r,
                    const std::function<std::string(const RelationshipInfo &, const std::string &)> &bridge_rows) {
	std::vector<std::string> edge_from = {sql::DottedName(r.edge_table) + " AS \"e\""};
	std::vector<std::string> edge_where;
	auto end_key = [&](const plan::GraphEnd &end, const char *alias) {
		if (!end.bridge) {
			return sql::Qualified("e", end.column);
		}
		const MappingText &mapping = end.relationship.mapping;
		edge_from.push_back(bridge_rows(end.relationship, alias));
		edge_where.push_back(sql::Qualified(alias, mapping.source_column) + " = " + sql::Qualified("e", r.edge_key));
		return sql::Qualified(alias, mapping.target_column);
	};
	std::string src = end_key(r.source, "s");
	std::string dst = end_key(r.target, "d");
	std::string weight = "NULL";
	if (r.weight.kind == plan::GraphWeight::Kind::PROPERTY) {
		weight = sql::Qualified("e", r.weight.column);
	} else if (r.weight.kind == plan::GraphWeight::Kind::VALUE_BRIDGE) {
		const MappingText &mapping = r.weight.mapping;
		edge_from.push_back(sql::DottedName(mapping.table) + " AS \"w\"");
		edge_where.push_back(sql::Qualified("w", mapping.source_column) + " = " + sql::Qualified("e", r.edge_key));
		weight = sql::Qualified("w", mapping.target_column);
	}
	edge_where.push_back(src + " IS NOT NULL");
	edge_where.push_back(dst + " IS NOT NULL");
	return "SELECT " + src + ", " + dst + ", CAST(" + weight + " AS DOUBLE) FROM " + JoinParts(edge_from, ", ") +
	       " WHERE " + JoinParts(edge_where, " AND ");
}

} // namespace

void QueryCompiler::CompileGraphCall(const AstNode &node, const std::vector<plan::PrimitiveBinding> &bindings) {
	const std::string &algo = node.name;
	// The plan read the call when it was bound; a tree it does not hold is read the same way here.
	plan::GraphReading unbound;
	const plan::GraphReading *bound = plan::GraphReadingOf(shared_.plan, node);
	if (!bound) {
		unbound = plan::ReadGraphCall(node, shared_.catalog);
		bound = &unbound;
	}
	const plan::GraphReading &reading = *bound;
	if (!reading.refusal.empty()) {
		throw CompileError(reading.refusal);
	}
	const CatalogSnapshot &catalog = shared_.catalog;
	const graph::AlgorithmInfo *info = reading.info;
	const std::vector<std::string> &args = reading.arguments;
	const AstNode *options = reading.options;
	const std::string &node_concept = reading.node_concept;
	GraphCall call;
	std::vector<size_t> node_columns;
	for (size_t column_idx = 0; column_idx < info->columns.size(); column_idx++) {
		if (info->columns[column_idx].second == graph::ColumnKind::NODE) {
			node_columns.push_back(column_idx);
		}
	}
	std::string alias = GraphAlias(node);
	// A variable the plan removed for a node column of this call (eliminate_graph_key_joins) is that column.
	auto stands_for = [&](const Var &var, const std::string &column) {
		return var.eliminated && var.removal.kind == StandIn::GRAPH_COLUMN && var.removal.call == &node &&
		       var.removal.column == column;
	};
	// What the rows of the call are joined on: the key of a variable equal to a node column (once per
	// variable and column), then a value variable's or a constant's equality, in the arguments' order.
	std::vector<std::string> joins;
	std::set<std::pair<std::string, std::string>> keyed;
	auto join_key = [&](Var &var, const std::string &column) {
		if (!stands_for(var, column) && keyed.insert({var.alias, column}).second) {
			joins.push_back(KeyRef(var) + " = " + sql::Qualified(alias, column));
		}
	};
	// A variable of an enclosing query (a correlated query): the call's rows are those of its outer row,
	// read as any mention of that variable in this query reads it (its key, or the value bound to it).
	auto enclosing = [&](const std::string &name) -> Var * {
		QueryCompiler *owner = nullptr;
		Var *var = FindVarInScope(name, &owner);
		return var && owner != this ? var : nullptr;
	};
	auto outer_value = [&](const Var &var) {
		AstNode mention;
		mention.code = NodeCode::VARIABLE;
		mention.name = var.alias;
		mention.value = var.kind == VarKind::PRIMITIVE ? "Primitive" : var.concept_name;
		Flags flags;
		return CompileVariableValue(mention, flags);
	};
	auto join_outer_key = [&](const Var &var, const std::string &column) {
		if (keyed.insert({var.alias, column}).second) {
			joins.push_back(outer_value(var) + " = " + sql::Qualified(alias, column));
		}
	};
	for (auto &entry : reading.node_sets) {
		Var *set = FindVar(entry.alias);
		Var *outer_set = set ? nullptr : enclosing(entry.alias);
		if (outer_set) {
			set = outer_set;
		}
		if (!set || set->kind != VarKind::CONCEPT || !catalog.IsSameOrDescendant(set->concept_name, node_concept)) {
			Fail(*options, "the graph call \"" + algo + "\" has " + entry.key + "=\"" + entry.alias +
			                   "\", which is not a variable of the query over the node concept \"" + node_concept +
			                   "\"; pass the node concept or a reference to it that the query uses");
		}
		std::string &slot = entry.column == 0 ? call.first_set : call.second_set;
		if (!slot.empty() && slot != set->alias) {
			Fail(*options, "the graph call \"" + algo + "\" names two node sets for one column");
		}
		slot = set->alias;
		// The set's variable is the node of that column: the rows hold only nodes of the set.
		if (entry.key != "between" || entry.column == 0) {
			if (outer_set) {
				// The whole graph is computed (the set is the outer row's node, one per row of the enclosing
				// query), the correlation keeps that node's rows.
				join_outer_key(*set, info->columns[node_columns[entry.column]].first);
			} else {
				join_key(*set, info->columns[node_columns[entry.column]].first);
			}
		}
	}
	// Bind the arguments.
	for (size_t column_idx = 0; column_idx < args.size(); column_idx++) {
		const std::string &arg = args[column_idx];
		const auto &column = info->columns[column_idx];
		std::string result = sql::Qualified(alias, column.first);
		bool node_column = column.second == graph::ColumnKind::NODE;
		Var *var = FindVar(arg);
		Var *outer = var ? nullptr : enclosing(arg);
		auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const plan::PrimitiveBinding &b) {
			return b.kind == plan::PrimitiveBindingKind::GRAPH_CALL && b.conjunct == &node && b.argument == column_idx;
		});
		if (outer && binding != bindings.end()) {
			FailText("internal error: the graph call \"" + algo + "\" binds \"" + arg +
			         "\", a variable of an enclosing query");
		}
		if (binding != bindings.end() && !var) {
			AstNode primitive;
			primitive.code = NodeCode::VARIABLE;
			primitive.name = arg;
			primitive.value = "Primitive";
			var = &RegisterVariable(primitive);
		}
		Var *named = var ? var : outer;
		if (named && named->kind == VarKind::CONCEPT) {
			if (!node_column) {
				Fail(node, "the argument " + std::to_string(column_idx + 1) + " (\"" + arg + "\") of the graph call \"" +
				               algo + "\" receives the value column \"" + column.first +
				               "\"; pass a value variable there, not an entity");
			}
			if (!catalog.IsSameOrDescendant(named->concept_name, node_concept)) {
				Fail(node, "the argument " + std::to_string(column_idx + 1) + " (\"" + arg + "\") of the graph call \"" +
				               algo + "\" ranges over \"" + named->concept_name + "\", not over the graph's nodes \"" +
				               node_concept + "\"");
			}
			if (outer) {
				join_outer_key(*outer, column.first);
			} else {
				join_key(*var, column.first);  // none where the variable's key is this column
			}
		} else if (outer && outer->kind == VarKind::PRIMITIVE) {
			// The enclosing query bound it: compared with its outer row's value.
			joins.push_back(result + " = " + outer_value(*outer));
		} else if (var && var->kind == VarKind::PRIMITIVE) {
			// Bound by this call at this column, or by a call or column written before (graph calls bind first):
			// compared with that column.
			const plan::PrimitiveBinding *earlier = plan::GraphArgumentComparedWith(bindings, node, column_idx, arg);
			if (binding != bindings.end()) {
				var->bound = true;
			} else if (earlier) {
				joins.push_back(result + " = " + BoundValueText(*var));
			} else {
				FailText("internal error: the value variable \"" + arg + "\" of the graph call \"" + algo +
				         "\" was bound by no filter before it");
			}
		} else if (named) {
			Fail(node, "the argument \"" + arg + "\" of the graph call \"" + algo + "\" is a table source");
		} else if (node_column) {
			joins.push_back("CAST(" + result + " AS VARCHAR) = " + sql::Literal(arg));
		} else {
			sql::Constant constant {sql::ConstantKind::STRING, "", ""};
			try {
				constant = sql::ClassifyConstant(arg);
			} catch (const std::exception &) {
				// refused below with the call's own message
			}
			if (constant.kind == sql::ConstantKind::STRING || constant.kind == sql::ConstantKind::PARAMETER) {
				Fail(node, "the argument \"" + arg + "\" of the graph call \"" + algo +
				               "\" is neither a variable of the query nor a number or Boolean to compare \"" +
				               column.first + "\" with");
			}
			joins.push_back(result + " = " + constant.sql);
		}
	}
	call.algorithm = algo;
	call.settings = reading.settings;
	call.node_sql = NodeSql(reading);
	call.edge_sql = EdgeSql(reading, [&](const RelationshipInfo &rel, const std::string &alias) {
		// The join on the edge's key keeps the edge concept's own entities' facts of every bridge.
		size_t outside = 0;
		std::vector<const MappingText *> bridges = ConceptBridges(reading.edge_concept, rel, outside);
		if (bridges.size() == 1 && rel.mapping.table.find('.') == std::string::npos) {
			return BridgeRows(rel.mapping, alias);
		}
		if (bridges.size() == 1) {
			return sql::DottedName(rel.mapping.table) + " AS " + sql::Ident(alias);
		}
		// The edges join the edge concept's bare key: a union that names an end by concept where the edge
		// concept's own bridge keeps it bare cannot be joined so.
		const MappingText &read = ReadMapping(bridges, rel);
		if (read.source_qualified != rel.mapping.source_qualified ||
		    read.target_qualified != rel.mapping.target_qualified) {
			throw CompileError("the graph call \"" + algo + "\" reads the edges of relationship \"" + rel.member +
			                   "\", whose bridges name their ends apart (\"" + rel.mapping.table +
			                   "\" keeps bare keys where another keeps \"<Concept>:<key>\"); keep the pairs of " +
			                   rel.member + " in one bridge");
		}
		return BridgesFrom(bridges, rel, alias);
	});
	call.alias = alias;
	call.node = &node;
	FromItem item;
	item.kind = FromItem::Kind::EXTRA;
	item.alias = alias;
	call.item = items_.size();
	items_.push_back(item);
	graph_calls_.push_back(call);
	for (auto &join : joins) {
		where_.emplace_back(join);
	}
}

std::string QueryCompiler::NodeSetSql(const GraphCall &call, const std::string &alias) {
	if (alias.empty()) {
		return std::string();
	}
	Var *var = FindVar(alias);
	if (var && var->eliminated) {
		// Its join is gone: the set reads its own rows, with the filters it holds.
		if (var->removal.kind != StandIn::GRAPH_COLUMN) {
			FailText("internal error: the node set \"" + alias + "\" is a removed join's variable");
		}
		var->eliminated = false;
		std::string key = KeyRef(*var), source = RenderVarSource(*var);
		var->eliminated = true;
		const std::vector<std::string> &held = set_conditions_[alias];
		return "SELECT " + key + " FROM " + source + (held.empty() ? "" : " WHERE " + JoinParts(held, " AND "));
	}
	if (!var || var->optional || var->synthetic || !var->branches.empty() || var->source_sql.empty() ||
	    cte_names_.count(var->alias)) {
		return std::string();  // the whole graph; the query's joins keep the set's nodes
	}
	// The query holds these conditions too: the set narrows the call's rows to nodes the query keeps.
	std::vector<std::string> conditions;
	int counter = extra_counter_;
	for (const AstNode *filter : plan::NodeSetFilters(shared_.plan, *call.node, alias)) {
		Flags flags;
		std::string sql = CompileStandalone(*filter, Place::TOP_FILTER, flags);
		if (!sql.empty()) {
			conditions.push_back(sql);
		}
	}
	extra_counter_ = counter;
	return "SELECT " + KeyRef(*var) + " FROM " + RenderVarSource(*var) +
	       (conditions.empty() ? "" : " WHERE " + JoinParts(conditions, " AND "));
}

void QueryCompiler::FinishGraphCalls() {
	for (auto &call : graph_calls_) {
		std::string first_set = NodeSetSql(call, call.first_set), second_set = NodeSetSql(call, call.second_set);
		call.whole = first_set.empty() && second_set.empty();
		// The connection proxy states the data generation in this variable: a graph read at the same
		// generation is reused; without it (NULL) every call reads the graph afresh.
		std::string head = "sovra_graph_algorithm(" + sql::Literal(call.algorithm) + ", " +
		                   sql::Literal(call.settings + ";stamp=") + " || coalesce(CAST(";
		items_[call.item].sql = head + "getvariable(" + sql::Literal(GRAPH_STAMP_VARIABLE) + ") AS VARCHAR), ''), " +
		                        sql::Literal(call.node_sql) + ", " +
		                        sql::Literal(call.edge_sql) + ", " + sql::Literal(first_set) + ", " +
		                        sql::Literal(second_set) + ") AS " + sql::Ident(call.alias);
		if (shared_.options.graph_calls) {
			shared_.options.graph_calls->push_back({items_[call.item].sql, head.size()});
		}
	}
}

bool QueryCompiler::ReadsWholeGraphAnswer(const std::vector<const AstNode *> &items, const SelectStatement &statement) {
	if (graph_calls_.size() != 1 || !graph_calls_[0].whole) {
		return false;
	}
	const GraphCall &call = graph_calls_[0];
	if (!statement.with.empty() || statement.distinct || !statement.where.empty() || !statement.group_by.empty() ||
	    statement.group_by.rollup || !statement.anti_joins.empty() || !statement.having.empty() || !statement.qualify.empty() || !statement.order_by.empty() ||
	    !statement.limit.empty() || statement.distinct_over_rows || items.empty() ||
	    statement.select.size() != items.size() || statement.from != items_[call.item].sql) {
		return false;  // more than the call's rows read, or more than its columns written (the FROM its item alone)
	}
	// Each item is named (a variable's own name, or the name it is given) and is written as the column the call
	// binds its variable to: a value the call gives, or a node whose join the plan removed for that column, read
	// by its key.
	auto stands_for_column = [&](const Var &var) {
		return var.kind == VarKind::CONCEPT && var.eliminated && var.removal.kind == StandIn::GRAPH_COLUMN &&
		       var.removal.call == call.node;
	};
	return std::all_of(items.begin(), items.end(), [&](const AstNode *item) {
		const AstNode *value = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item;
		if (item->per_key_column) {
			return false;
		}
		if (value->Is(NodeCode::COLUMN) && value->children.empty() && !plan::OwnedByBridge(*value)) {
			const Var *owner = FindVar(value->value);
			if (!owner || !stands_for_column(*owner)) {
				return false;
			}
			// The member is the key: a property stored in the key column, or the key column itself by name.
			const PropertyInfo *property = shared_.catalog.FindProperty(owner->concept_name, value->name);
			return property ? property->column == owner->key
			                : value->name == owner->key &&
			                      !shared_.catalog.FindRelationship(owner->concept_name, value->name);
		}
		const Var *var = value->Is(NodeCode::VARIABLE) ? FindVar(value->name) : nullptr;
		if (!var || decided_.absent_keys.count(var->alias)) {
			return false;
		}
		if (var->kind == VarKind::PRIMITIVE) {
			auto bound = decided_.bound_values.find(var->alias);
			return bound != decided_.bound_values.end() && bound->second.kind == plan::BoundValue::Kind::GRAPH_RESULT &&
			       bound->second.at == call.node;
		}
		return stands_for_column(*var);
	});
}

void QueryCompiler::NoteStatementForm(const std::vector<const AstNode *> &items, bool whole_items,
                                      const SelectStatement &statement, const std::string &sql) {
	if (depth_ != 0) {
		return;
	}
	shared_.noted_sql = sql;
	shared_.graph_answer_call_at = shared_.graph_answer_tail = shared_.group_by_at = 0;
	// The places follow from how PrintStatement lays the statement out.
	bool whole = whole_items && ReadsWholeGraphAnswer(items, statement);
	if (whole) {
		size_t call_at = std::string("SELECT ").size();
		for (size_t index = 0; index < statement.select.size(); index++) {
			call_at += (index ? 2 : 0) + statement.select[index].size();
		}
		shared_.graph_answer_call_at = call_at;
		shared_.graph_answer_tail = std::string(") AS ").size() + sql::Ident(graph_calls_[0].alias).size();
	}
	bool grouped = statement.with.empty() && !statement.group_by.empty() && !statement.group_by.rollup &&
	               statement.having.empty() && statement.qualify.empty() && statement.order_by.empty() &&
	               statement.limit.empty() && !statement.distinct_over_rows;
	if (grouped) {
		SelectStatement rows = statement;
		rows.group_by.clear();
		shared_.group_by_at = PrintStatement(rows).size();
	}
}

std::string QueryCompiler::GraphAlias(const AstNode &call) {
	auto found = graph_aliases_.find(&call);
	if (found == graph_aliases_.end()) {
		found = graph_aliases_.emplace(&call, ExtraAlias("g")).first;
	}
	return found->second;
}

} // namespace compile
} // namespace sovra
