// Joins removed by their keys (see plan_passes.hpp): the rows each variable of the query's own scope is
// read from, and the three passes that decide which of its joins a key column stands for.
#include "plan_passes.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sovra {
namespace plan {

namespace {

// The joins of the query's own rows (scope 0), in the order the compiler states them: the paths of the
// sources in their registration order, then the filters'.
std::vector<const Join *> OrderedJoins(const BoundPlan &plan, const std::vector<const AstNode *> &order) {
	std::vector<const Join *> out;
	for (const AstNode *source : order) {
		for (auto &join : plan.joins) {
			if (join.scope == 0 && join.origin == JoinOrigin::PATH && join.parent == source->name) {
				out.push_back(&join);
			}
		}
	}
	for (auto &join : plan.joins) {
		if (join.scope == 0 && join.origin != JoinOrigin::PATH) {
			out.push_back(&join);
		}
	}
	return out;
}

// Read from one table by name, by nothing else (no union, view, derived rows or optional join).
bool PlainRows(const VariableRows &rows) {
	return rows.concept_rows && !rows.optional && !rows.synthetic && rows.branches.empty() &&
	       !rows.table.empty() && !rows.view;
}

bool QueryScope(const BoundPlan &plan) {
	return !plan.scopes.empty() && plan.scopes[0].kind == ScopeKind::QUERY;
}

// eliminate_key_joins over the query's own scope.
std::vector<KeyJoinRemoval> EliminateKeyJoins(const BoundPlan &plan, const CatalogSnapshot &catalog,
                                              const CompileOptions &options, const KeyJoins &given,
                                              const std::vector<const Join *> &candidates) {
	std::vector<KeyJoinRemoval> removed;
	if (!options.join_optimisation || options.no_asserted_key_elimination || !PassEnabled(options, ELIMINATE_KEY_JOINS) ||
	    plan.scopes.empty() || plan.scopes[0].kind != ScopeKind::QUERY) {
		return removed;
	}
	// A graph call's variables are that call's to remove (their key may be one of its columns).
	std::set<std::string> graph_bound;
	for (auto &call : plan.graph_calls) {
		graph_bound.insert(call.arguments.begin(), call.arguments.end());
	}
	auto is_removed = [&](const std::string &alias) {
		for (auto &r : removed) {
			if (r.parent == alias) {
				return true;
			}
		}
		return false;
	};
	for (const Join *join : candidates) {
		if (join->keys != JoinKeys::FK || join->kind != JoinKind::INNER || join->child == join->parent ||
		    graph_bound.count(join->child) || graph_bound.count(join->parent) || is_removed(join->parent) ||
		    is_removed(join->child) ||
		    (join->origin == JoinOrigin::EQUALITY && !PassEnabled(options, EQUALITY_JOINS))) {
			continue;  // an equality equality_joins does not write as a join is a comparison, not a join
		}
		const VariableRows *child = given.RowsOf(join->child);
		const VariableRows *parent = given.RowsOf(join->parent);
		const Variable *bound = plan.Find(0, join->parent);
		if (!child || !parent || !bound || bound->concept_name.empty()) {
			continue;
		}
		bool single_table = parent->branches.empty() && !parent->table.empty();
		bool parent_ok = parent->concept_rows && !parent->optional && !parent->synthetic && bound->KeyOnly() &&
		                 (single_table || !parent->branches.empty()) && !parent->view;
		bool child_ok = child->concept_rows && !child->optional && child->branches.empty() && !child->table.empty();
		if (!parent_ok || !child_ok) {
			continue;
		}
		bool holds = false;
		const ForeignKeyEntry *fk = catalog.FindForeignKey(child->table, join->child_column);
		if (single_table && bound->identity.size() == 1 && fk && options.verify_foreign_key &&
		    sql::SameName(fk->parent_table, parent->table) && sql::SameName(fk->parent_column, bound->key)) {
			// A registered key to one table with a single-column identity.
			holds = options.verify_foreign_key(fk->child_table, fk->child_column, fk->parent_table, fk->parent_column);
		} else if (options.verify_concept_reference) {
			// A key the catalog's mapping implies: to a concept with subtypes (a union of tables) or with a
			// composite identity (a computed key column), checked against every table the variable reads.
			std::vector<CompileOptions::KeyedTable> parents;
			std::vector<std::pair<std::string, std::string>> branches = parent->branches;
			if (branches.empty()) {
				branches.emplace_back(bound->concept_name, parent->table);
			}
			// The concept's own table and subtypes' tables of its identity are read one row per key.
			bool merged = branches.size() > 1 && branches[0].first == bound->concept_name;
			for (auto &branch : branches) {
				const ConceptInfo *branch_info = catalog.FindConcept(branch.first);
				if (!branch_info) {
					parents.clear();
					break;
				}
				parents.push_back({branch.second, EntityKeyColumn(branch_info->key_columns), branch_info->key_columns});
				merged = merged && branch_info->key_columns == bound->identity;
			}
			holds = !parents.empty() &&
			        options.verify_concept_reference(child->table, join->child_column, parents, merged);
		}
		if (holds) {
			KeyJoinRemoval removal;
			removal.parent = join->parent;
			removal.child = join->child;
			removal.column = join->child_column;
			removed.push_back(removal);
		}
	}
	return removed;
}

// eliminate_graph_key_joins over the query's own scope, for the variables `removed` does not name yet.
std::vector<KeyJoinRemoval> EliminateGraphKeyJoins(const BoundPlan &plan, const CompileOptions &options,
                                                   const KeyJoins &given, const std::set<std::string> &removed) {
	std::vector<KeyJoinRemoval> out;
	if (!options.join_optimisation || !PassEnabled(options, ELIMINATE_GRAPH_KEY_JOINS) || !QueryScope(plan)) {
		return out;
	}
	std::set<std::string> taken = removed;
	for (auto &call : plan.graph_calls) {
		if (call.scope != 0 || !call.top_level) {
			continue;
		}
		std::vector<std::string> node_columns;
		for (auto &column : call.node_columns) {
			if (!column.empty()) {
				node_columns.push_back(column);
			}
		}
		for (size_t i = 0; i < call.arguments.size() && i < call.node_columns.size(); i++) {
			const std::string &alias = call.arguments[i];
			const std::string &column = call.node_columns[i];
			const Variable *var = plan.Find(0, alias);
			const VariableRows *rows = given.RowsOf(alias);
			if (column.empty() || taken.count(alias) || !var || !rows || var->concept_name != call.node_concept ||
			    !PlainRows(*rows)) {
				continue;
			}
			// The node set of this very column: its rows are exactly the set's nodes.
			bool set_of_column = (call.first_set == alias && node_columns[0] == column) ||
			                     (call.second_set == alias && node_columns.size() > 1 && node_columns[1] == column);
			bool held_by_set = set_of_column && !var->read_beyond_own_filters && !rows->names_cte;
			if (!var->KeyOnly() && !held_by_set) {
				continue;
			}
			KeyJoinRemoval removal;
			removal.kind = StandIn::GRAPH_COLUMN;
			removal.parent = alias;
			removal.column = column;
			removal.call = call.node;
			if (!var->KeyOnly()) {
				removal.held_filters = var->own_filters;
			}
			out.push_back(removal);
			taken.insert(alias);
		}
	}
	return out;
}

// eliminate_bridge_key_joins over the query's own scope, for the variables `removed` does not name yet.
std::vector<KeyJoinRemoval> EliminateBridgeKeyJoins(const BoundPlan &plan, const CatalogSnapshot &catalog,
                                                    const CompileOptions &options, const KeyJoins &given,
                                                    const std::vector<const Join *> &joins,
                                                    const std::set<std::string> &removed) {
	std::vector<KeyJoinRemoval> out;
	if (!options.join_optimisation || options.no_asserted_key_elimination || !options.known_foreign_key ||
	    !PassEnabled(options, ELIMINATE_BRIDGE_KEY_JOINS) || !QueryScope(plan)) {
		return out;
	}
	std::set<std::string> taken = removed;
	for (const Join *join : joins) {
		const Variable *source = plan.Find(0, join->child);
		const VariableRows *source_rows = given.RowsOf(join->child);
		const VariableRows *target_rows = given.RowsOf(join->parent);
		if (join->keys != JoinKeys::BRIDGE || join->kind == JoinKind::TEST || !source || !source_rows ||
		    !target_rows || source_rows->optional || target_rows->optional || !source_rows->branches.empty()) {
			continue;  // one bridge table joining two required ends
		}
		const RelationshipInfo *rel = catalog.FindRelationship(source->concept_name, join->member);
		if (!rel || rel->mapping.kind != MappingKind::JT) {
			continue;
		}
		const MappingText &m = rel->mapping;
		// A subtype's entities may keep facts in the bridge of a concept of their hierarchy as well: the
		// variable then reads more than one table.
		if (!catalog.OtherBridges(source->concept_name, join->member).empty()) {
			continue;
		}
		struct End {
			const std::string &alias;
			const std::string &column;
			bool qualified;
		};
		for (const End &end : {End {join->child, m.source_column, m.source_qualified},
		                       End {join->parent, m.target_column, m.target_qualified}}) {
			const Variable *var = plan.Find(0, end.alias);
			const VariableRows *rows = given.RowsOf(end.alias);
			if (end.qualified || taken.count(end.alias) || !var || !rows || var->identity.size() != 1 ||
			    !var->KeyOnly() || !PlainRows(*rows)) {
				continue;
			}
			const ForeignKeyEntry *fk = catalog.FindForeignKey(m.table, end.column);
			if (!fk || !sql::SameName(fk->parent_table, rows->table) || !sql::SameName(fk->parent_column, var->key) ||
			    !options.known_foreign_key(fk->child_table, fk->child_column, fk->parent_table, fk->parent_column)) {
				continue;
			}
			KeyJoinRemoval removal;
			removal.kind = StandIn::BRIDGE_COLUMN;
			removal.parent = end.alias;
			removal.child = join->child;
			removal.bridge = join->Bridged();
			removal.column = end.column;
			out.push_back(removal);
			taken.insert(end.alias);
		}
	}
	return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> ConceptBranches(const CatalogSnapshot &catalog,
                                                                 const CompileOptions &options,
                                                                 const std::set<std::string> &ctes,
                                                                 const std::string &concept_name) {
	const ConceptInfo *info = catalog.FindConcept(concept_name);
	std::vector<std::string> descendants = catalog.Descendants(concept_name);
	if (!info || descendants.empty()) {
		return {};
	}
	auto exists = [&](const std::string &table) {
		return !options.table_exists || options.table_exists(table);
	};
	std::vector<std::pair<std::string, std::string>> branches;
	if (!ctes.count(info->table) && exists(info->table)) {
		branches.emplace_back(concept_name, info->table);
	}
	for (auto &name : descendants) {
		const ConceptInfo *desc = catalog.FindConcept(name);
		if (!desc || desc->table.empty() || catalog.IsSynthetic(name) || catalog.FindView(name)) {
			continue;
		}
		bool duplicate = false;
		for (auto &branch : branches) {
			duplicate = duplicate || sql::SameName(branch.second, desc->table);
		}
		if (duplicate || sql::SameName(desc->table, info->table) || !exists(desc->table)) {
			continue;
		}
		branches.emplace_back(name, desc->table);
	}
	if (branches.size() == 1 && branches[0].first == concept_name) {
		return {};
	}
	// Empty when nothing is readable: the concept's own table stays, so the database reports what is missing.
	return branches;
}

std::vector<const AstNode *> JoinOrder(const AstNode &sources) {
	auto optional = [](const AstNode &node) {
		for (auto &child : node.children) {
			if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
				return IsOptionalMark(*child);
			}
		}
		return false;
	};
	// The aliases a variable's path reads its rows from ([1,<name>,<owner>], or such a column under an alias
	// node); empty without a path.
	auto owners = [](const AstNode &node) {
		std::vector<std::string> out;
		for (auto &child : node.children) {
			const AstNode *column = child.get();
			if (column->Is(NodeCode::ALIAS)) {
				column = column->ChildCount() == 1 ? &column->Child(0) : nullptr;
				if (!column || !column->Is(NodeCode::COLUMN)) {
					out.emplace_back();  // read as no owner of the list: the variable keeps its place
					continue;
				}
			}
			if (column->Is(NodeCode::COLUMN)) {
				out.push_back(column->value);
			}
		}
		return out;
	};
	bool any_optional = false;
	for (auto &child : sources.children) {
		any_optional = any_optional || (child->Is(NodeCode::VARIABLE) && optional(*child));
	}
	std::vector<const AstNode *> out;
	out.reserve(sources.children.size());
	auto taken = [&out](const std::string &alias) {
		return std::any_of(out.begin(), out.end(), [&](const AstNode *node) { return node->name == alias; });
	};
	auto add = [&](const AstNode *node) {
		if (!taken(node->name)) {
			out.push_back(node);  // an alias listed twice is one variable
		}
	};
	for (auto &child : sources.children) {
		if (child->Is(NodeCode::VARIABLE) && (!any_optional || (!optional(*child) && owners(*child).empty()))) {
			add(child.get());
		}
	}
	if (!any_optional) {
		return out;
	}
	// A required variable reached by a path from variables already joined joins before the optional ones, so
	// a condition reading it and an optional variable can narrow that variable's join whichever is listed
	// first; one reached from an optional variable, or from one joined later, keeps its listed place.
	for (bool moved = true; moved;) {
		moved = false;
		for (auto &child : sources.children) {
			if (!child->Is(NodeCode::VARIABLE) || optional(*child) || taken(child->name)) {
				continue;
			}
			std::vector<std::string> read = owners(*child);
			if (!read.empty() && std::all_of(read.begin(), read.end(), [&](const std::string &alias) {
				    return !alias.empty() && taken(alias);
			    })) {
				add(child.get());
				moved = true;
			}
		}
	}
	for (auto &child : sources.children) {
		if (child->Is(NodeCode::VARIABLE)) {
			add(child.get());
		}
	}
	return out;
}

const VariableRows *KeyJoins::RowsOf(const std::string &alias) const {
	auto found = rows.find(alias);
	return found == rows.end() ? nullptr : &found->second;
}

const KeyJoinRemoval *KeyJoins::RemovalOf(const std::string &alias) const {
	for (auto &removal : removals) {
		if (removal.parent == alias) {
			return &removal;
		}
	}
	return nullptr;
}

VariableRows RowsOfVariable(const Variable &var, const Scope &scope, const CatalogSnapshot &catalog,
                            const CompileOptions &options) {
	return RowsOfVariable(var, scope.ctes, catalog, options);
}

VariableRows RowsOfVariable(const Variable &var, const std::set<std::string> &ctes, const CatalogSnapshot &catalog,
                            const CompileOptions &options) {
	VariableRows rows;
	rows.optional = var.optional;
	rows.names_cte = ctes.count(var.alias) > 0;
	switch (var.source) {
	case SourceKind::PRIMITIVE:
		return rows;
	case SourceKind::TABLE:
		// A schema-qualified name is written part by part, not as one table's name.
		if (!(var.alias == var.tables[0] && var.alias.find('.') != std::string::npos && !ctes.count(var.alias))) {
			rows.table = var.tables[0];
		}
		return rows;
	default:
		break;
	}
	rows.concept_rows = true;
	rows.synthetic = catalog.IsSynthetic(var.concept_name);
	rows.view = catalog.FindView(var.concept_name) != nullptr;
	switch (var.source) {
	case SourceKind::CONCEPT:
	case SourceKind::HIERARCHY:
		rows.branches = ConceptBranches(catalog, options, ctes, var.concept_name);
		if (rows.branches.empty()) {
			rows.table = var.tables[0];
		}
		break;
	case SourceKind::DERIVED:
		// Derived rows the statement declares are read as its expression, else from the concept's table.
		if (ctes.count(var.concept_name)) {
			rows.table = var.concept_name;
		} else if (const ConceptInfo *info = catalog.FindConcept(var.concept_name)) {
			rows.table = info->table;
		} else {
			rows.table = var.tables[0];
		}
		break;
	default:
		break;  // a view or a walk: rows of a query, read by no table's name
	}
	return rows;
}

KeyJoins EliminateJoinsByKeys(const BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options) {
	KeyJoins out;
	if (!QueryScope(plan)) {
		return out;
	}
	const Scope &scope = plan.scopes[0];
	for (auto &alias : scope.variables) {
		if (!out.rows.count(alias)) {
			out.rows.emplace(alias, RowsOfVariable(*plan.Find(0, alias), scope, catalog, options));
		}
	}
	std::vector<const AstNode *> order;
	if (const AstNode *sources = scope.node ? scope.node->FindChild(NodeCode::SOURCES) : nullptr) {
		order = JoinOrder(*sources);
	}
	std::vector<const Join *> joins = OrderedJoins(plan, order);
	out.removals = EliminateKeyJoins(plan, catalog, options, out, joins);
	std::set<std::string> removed;
	for (auto &removal : out.removals) {
		removed.insert(removal.parent);
	}
	for (auto &removal : EliminateGraphKeyJoins(plan, options, out, removed)) {
		removed.insert(removal.parent);
		out.removals.push_back(removal);
	}
	for (auto &removal : EliminateBridgeKeyJoins(plan, catalog, options, out, joins, removed)) {
		out.removals.push_back(removal);
	}
	return out;
}

std::string PrintKeyJoinRemovals(const std::vector<KeyJoinRemoval> &removals) {
	std::string out;
	for (auto &removal : removals) {
		out += "remove " + removal.parent + ": ";
		switch (removal.kind) {
		case StandIn::CHILD_COLUMN:
			out += removal.child + "." + removal.column;
			break;
		case StandIn::GRAPH_COLUMN:
			out += "graph " + (removal.call ? removal.call->name : std::string("?")) + "." + removal.column;
			for (auto *filter : removal.held_filters) {
				out += " holding " + DumpTree(*filter);
			}
			break;
		case StandIn::BRIDGE_COLUMN:
			out += "bridge " + removal.bridge.source + " -" + removal.bridge.member + "-> " + removal.bridge.target + " ." +
			       removal.column;
			break;
		}
		out += "\n";
	}
	return out;
}

} // namespace plan
} // namespace sovra
