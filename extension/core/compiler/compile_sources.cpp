// Variables, FROM items and the joins of relationship mappings.
#include "compile_context.hpp"
#include "member_landings.hpp"
#include "sql_text.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <set>

namespace sovra {
namespace compile {

namespace {

// Which branch of a hierarchy's union a row came from, and which identity it belongs to.
const char *const BRANCH_COLUMN = "__sovra_branch";

// One table of a hierarchy whose rows share one identity: its key column and the items it selects after
// the key (each a column or "NULL AS <column>", named by `names`); `holds` says which of those columns the
// table has (empty: all).
struct SharedBranch {
	std::string table;
	std::string key_column;
	std::vector<std::string> items;
	std::vector<bool> holds;
};

// The condition that rows `a` and `b` of two tables of one identity are one entity: equal identity fields
// (`fields`, which every one of the tables keeps), else equal keys.
std::string SameEntity(const std::string &a, const SharedBranch &ta, const std::string &b, const SharedBranch &tb,
                       const std::vector<std::string> &fields) {
	if (fields.empty()) {
		return a + "." + sql::Ident(ta.key_column) + " = " + b + "." + sql::Ident(tb.key_column);
	}
	std::string out;
	for (auto &field : fields) {
		out += std::string(out.empty() ? "" : " AND ") + a + "." + sql::Ident(field) + " = " + b + "." + sql::Ident(field);
	}
	return out;
}

// The rows of tables that share one identity, one per key, as "<key>, <names...>". A key stored in
// several of the tables (an entity that is also in a subtype's table) takes each column from the last
// table in `branches` that holds a value. A row whose key no other of the tables holds, the bulk of a
// hierarchy, passes through as it is stored (so a filter reaches its table's scan); only the keys stored
// twice are merged: with two tables the second's rows are each read beside the first's row of their key
// (a LEFT JOIN), with more the rows of the other tables (a concept's subtypes: few rows) are grouped by the
// key first, and each group is read beside the first's row of its key. `fields` are the composite identity's fields when every one of
// the tables keeps them (the key is made of them): the tables are matched on them rather than on the
// computed key, and they are read as they are, so a filter on them reaches every scan.
std::string SharedIdentityRows(const std::vector<SharedBranch> &branches, const std::string &key,
                               const std::vector<std::string> &names, const std::vector<std::string> &fields) {
	auto items = [](const SharedBranch &b) {
		std::string out;
		for (auto &item : b.items) {
			out += ", " + item;
		}
		return out;
	};
	auto holds = [](const SharedBranch &b, size_t i) { return b.holds.empty() || b.holds[i]; };
	auto is_field = [&](const std::string &name) {
		return std::find(fields.begin(), fields.end(), name) != fields.end();
	};
	const std::string entity = sql::Ident("__sovra_entity");
	const std::string other = sql::Ident("__sovra_other");
	// The first table's rows whose key none of the others holds pass through as they are stored.
	const SharedBranch &first = branches[0];
	std::string absent;
	for (size_t j = 1; j < branches.size(); j++) {
		const SharedBranch &o = branches[j];
		absent += std::string(absent.empty() ? "" : " AND ") + "NOT EXISTS (SELECT 1 FROM " + sql::Ident(o.table) +
		          " AS " + other + " WHERE " + SameEntity(other, o, entity, first, fields) + ")";
	}
	std::string alone = "SELECT " + sql::Ident(first.key_column) + " AS " + sql::Ident(key) + items(first) + " FROM " +
	                    sql::Ident(first.table) + " AS " + entity + " WHERE " + absent;
	// Every row of the others, beside the first table's row of its key where there is one: its columns, each
	// where it holds a value, else the first table's. With two tables that is the second table's row; with
	// more, the rows of one key in the others are merged first (few rows: the subtypes' tables), each column
	// from the last of them that holds a value.
	SharedBranch rest = branches[1];
	std::string rest_from = sql::Ident(rest.table);
	if (branches.size() > 2) {
		// The identity's fields the rows are matched on, where the query does not read them.
		std::string unread_fields;
		for (auto &field : fields) {
			if (std::find(names.begin(), names.end(), field) == names.end()) {
				unread_fields += ", " + sql::Ident(field);
			}
		}
		std::string ranked;
		rest = {"", key, {}, {}};
		for (size_t i = 1; i < branches.size(); i++) {
			const SharedBranch &b = branches[i];
			ranked += std::string(i > 1 ? " UNION ALL " : "") + "SELECT " + sql::Ident(b.key_column) + " AS " +
			          sql::Ident(key) + unread_fields + ", " + std::to_string(i) + " AS " + sql::Ident(BRANCH_COLUMN) +
			          items(b) + " FROM " + sql::Ident(b.table);
		}
		std::string merged = "SELECT " + sql::Ident(key) + unread_fields;
		std::string group_by = sql::Ident(key) + unread_fields;
		for (size_t i = 0; i < names.size(); i++) {
			const std::string &name = names[i];
			bool held = false;
			for (size_t j = 1; j < branches.size(); j++) {
				held = held || holds(branches[j], i);
			}
			rest.holds.push_back(held);
			if (is_field(name)) {
				merged += ", " + sql::Ident(name);
				group_by += ", " + sql::Ident(name);
			} else {
				merged += ", arg_max(" + sql::Ident(name) + ", " + sql::Ident(BRANCH_COLUMN) + ") AS " + sql::Ident(name);
			}
		}
		rest_from = "(" + merged + " FROM (" + ranked + ") GROUP BY " + group_by + ")";
	}
	std::string both = "SELECT " + entity + "." + sql::Ident(rest.key_column) + " AS " + sql::Ident(key);
	for (size_t i = 0; i < names.size(); i++) {
		const std::string mine = entity + "." + sql::Ident(names[i]), theirs = other + "." + sql::Ident(names[i]);
		std::string value = "NULL";
		if (is_field(names[i]) || (holds(rest, i) && !holds(first, i))) {
			value = mine;
		} else if (holds(rest, i)) {
			value = "coalesce(" + mine + ", " + theirs + ")";
		} else if (holds(first, i)) {
			value = theirs;
		}
		both += ", " + value + " AS " + sql::Ident(names[i]);
	}
	both += " FROM " + rest_from + " AS " + entity + " LEFT JOIN " + sql::Ident(first.table) + " AS " + other + " ON " +
	        SameEntity(other, first, entity, rest, fields);
	return alone + " UNION ALL " + both;
}

std::string JoinConjuncts(const std::vector<std::string> &parts) {
	std::string out;
	for (auto &part : parts) {
		if (!out.empty()) {
			out += " AND ";
		}
		out += part;
	}
	return out.empty() ? "TRUE" : out;
}

// Whether the tables of one identity hold no key twice right now (checked against the data, each
// verdict kept until the rows may have changed): their rows are then each entity once, and the
// union needs no merge by key. Either way the compile rests on the rows, as a join removed by its key
// does: a write may make the tables overlap, or part them again.
bool StoredOnce(Shared &shared, const std::vector<SharedBranch> &branches,
                const std::vector<std::vector<std::string>> &identities) {
	const CompileOptions &options = shared.options;
	if (!options.verify_disjoint_tables || !options.join_optimisation || options.no_asserted_key_elimination ||
	    branches.size() < 2) {
		return false;
	}
	std::vector<CompileOptions::KeyedTable> tables;
	for (size_t i = 0; i < branches.size(); i++) {
		tables.push_back({branches[i].table, branches[i].key_column, identities[i]});
	}
	shared.rests_on_asserted_key = true;
	return options.verify_disjoint_tables(tables);
}

// The identity columns a table of a hierarchy keeps its entity key by: the concept's own where its key
// column is the shared key, else the key column alone.
std::vector<std::string> IdentityOf(const ConceptInfo *info, const std::string &key) {
	if (info && !info->key_columns.empty() && EntityKeyColumn(info->key_columns) == key) {
		return info->key_columns;
	}
	return {key};
}

// The fields of a composite identity that every one of a hierarchy's tables keeps (the key is made of
// them), or none.
std::vector<std::string> CommonIdentityFields(const std::vector<std::vector<std::string>> &identities,
                                              const std::string &key) {
	if (identities.empty()) {
		return {};
	}
	const std::vector<std::string> &first = identities[0];
	bool same = first.size() > 1 && std::find(first.begin(), first.end(), key) == first.end();
	for (auto &identity : identities) {
		same = same && identity.size() == first.size() &&
		       std::is_permutation(first.begin(), first.end(), identity.begin());
	}
	return same ? first : std::vector<std::string>();
}

} // namespace

// Whether a key in `concept_name`'s hierarchy can name two entities: the concept or a subtype of it declares
// an identity of its own, so its row and a parent's row of the same key are apart, each read from its own
// table, not one entity stored twice.
bool KeysNameEntitiesApart(const CatalogSnapshot &catalog, const std::string &concept_name) {
	if (catalog.Data().own_identity_marks.empty()) {
		return false;
	}
	if (catalog.HasOwnIdentity(concept_name)) {
		return true;
	}
	for (auto &below : catalog.Descendants(concept_name)) {
		if (catalog.HasOwnIdentity(below)) {
			return true;
		}
	}
	return false;
}

// Whether a concept keeps its entities by the variable's identity: its one key column is the variable's key,
// or its composite identity is the variable's concept's (whose key is the text made of those fields).
bool SameIdentity(const ConceptInfo *info, const Var &var) {
	return SameIdentity(info, var.info, var.key);
}

bool SameIdentity(const ConceptInfo *info, const ConceptInfo *own, const std::string &key) {
	if (info->key_columns.size() == 1) {
		return info->key_columns[0] == key;
	}
	return info->key_columns.size() > 1 && own && info->key_columns == own->key_columns &&
	       EntityKeyColumn(info->key_columns) == key;
}

VarKind KindOf(plan::SourceKind source) {
	switch (source) {
	case plan::SourceKind::PRIMITIVE:
		return VarKind::PRIMITIVE;
	case plan::SourceKind::TABLE:
		return VarKind::TABLE;
	case plan::SourceKind::CONCEPT:
	case plan::SourceKind::HIERARCHY:
	case plan::SourceKind::VIEW:
	case plan::SourceKind::DERIVED:
	case plan::SourceKind::TRAVERSAL:
		break;
	}
	return VarKind::CONCEPT;
}

Var *QueryCompiler::FindVar(const std::string &alias) {
	auto it = vars_.find(alias);
	return it == vars_.end() ? nullptr : &it->second;
}

Var *QueryCompiler::FindVarInScope(const std::string &alias, QueryCompiler **owner) {
	for (QueryCompiler *scope = this; scope; scope = scope->outer_) {
		Var *var = scope->FindVar(alias);
		if (var) {
			if (owner) {
				*owner = scope;
			}
			return var;
		}
	}
	return nullptr;
}

std::string QueryCompiler::ExtraAlias(const std::string &stem) {
	while (true) {
		std::string alias = stem + std::to_string(++extra_counter_) + alias_suffix_;
		// Not the alias of an enclosing query's variable or row source either: a sub-query reads those by
		// name (a value bound to an enclosing bridge's column is "jt1"."cost" inside it too).
		if (!FindVarInScope(alias, nullptr) && !NamedByAnEnclosingQuery(alias)) {
			return alias;
		}
	}
}

bool QueryCompiler::NamedByAnEnclosingQuery(const std::string &alias) const {
	for (const QueryCompiler *query = outer_; query; query = query->outer_) {
		for (auto &item : query->items_) {
			if (item.alias == alias) {
				return true;
			}
		}
		for (auto &entry : query->bridge_aliases_) {
			if (entry.second == alias) {
				return true;
			}
		}
	}
	return false;
}

void QueryCompiler::RegisterSources(const AstNode &sources) {
	for (auto &child : sources.children) {
		if (!child->Is(NodeCode::VARIABLE)) {
			Fail(*child, "the sources node holds only variable nodes [0,<alias>,<concept>]");
		}
	}
	for (auto *child : plan::JoinOrder(sources)) {
		if (Deferred(child->name)) {
			continue;  // lives in a correlated sub-query
		}
		RegisterVariable(*child);
	}
	BindTraversals();
}

Var &QueryCompiler::RegisterVariable(const AstNode &node) {
	const std::string &alias = node.name;
	if (alias.empty()) {
		Fail(node, "a variable node needs an alias");
	}
	Var *existing = FindVar(alias);
	if (existing) {
		return *existing;
	}
	CheckPlannedRank(node, alias);
	// The node is read for what its binding points at: the path it is reached by and its walk's options.
	const AstNode *path_child = nullptr;
	const AstNode *traversal_options = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
			continue;
		} else if (child->Is(NodeCode::COLUMN) || child->Is(NodeCode::ALIAS)) {
			if (path_child) {
				Fail(*child, "a variable holds at most one relationship-path node");
			}
			path_child = child.get();
		} else if (child->Is(NodeCode::OPTIONS)) {
			if (traversal_options) {
				Fail(*child, "a variable holds at most one path-traversal or regular-path-query node");
			}
			traversal_options = child.get();
		} else {
			Fail(*child, "unexpected child of a variable node; expected a relationship path or [5,optional,true]");
		}
	}
	plan::Variable unbound;
	const plan::Variable *bound = shared_.plan.OfSource(node);
	if (!bound) {
		unbound = UnboundSource(node);
		bound = &unbound;
	}
	Var var;
	var.alias = alias;
	var.sql_alias = alias + alias_suffix_;
	var.optional = bound->optional;
	var.walk = bound->walk;
	var.path_traversal = bound->path_traversal;
	var.source = bound->source;
	var.kind = KindOf(var.source);
	switch (var.kind) {
	case VarKind::PRIMITIVE:
		if (path_child) {
			Fail(node, "a primitive variable cannot have a relationship path");
		}
		break;
	case VarKind::TABLE: {
		plan::VariableRows rows = plan::RowsOfVariable(*bound, cte_names_, shared_.catalog, shared_.options);
		var.table_name = bound->tables[0];
		var.schema_qualified = rows.table.empty();
		var.source_sql = var.schema_qualified ? sql::DottedName(var.table_name) : sql::Ident(var.table_name);
		break;
	}
	case VarKind::CONCEPT:
		var.concept_name = bound->concept_name;
		SetupConceptVar(var, *bound);
		if (bound->source == plan::SourceKind::TRAVERSAL) {
			SetupTraversalVar(var, *traversal_options);
		}
		break;
	}
	var.path_node = path_child;
	if (const plan::KeyJoinRemoval *removal = depth_ == 0 ? shared_.key_joins.RemovalOf(alias) : nullptr) {
		var.eliminated = true;
		var.removal.kind = removal->kind;
		var.removal.alias = removal->child;
		var.removal.column = removal->column;
		var.removal.call = removal->call;
		var.removal.bridge = removal->bridge;
	}
	var_order_.push_back(alias);
	auto inserted = vars_.emplace(alias, std::move(var));
	Var &stored = inserted.first->second;
	if (stored.kind != VarKind::PRIMITIVE) {
		FromItem item;
		item.kind = FromItem::Kind::VAR;
		item.var_alias = alias;
		items_.push_back(item);
	}
	return stored;
}

Var &QueryCompiler::RegisterTableOwner(const std::string &alias) {
	AstNode source;
	source.code = NodeCode::VARIABLE;
	source.name = alias;
	source.value = alias;
	return RegisterVariable(source);
}

plan::Variable QueryCompiler::UnboundSource(const AstNode &node) {
	// Registration takes a variable's meaning from the plan, which binds the sources its queries list. These
	// variable nodes are registered without a binding of their own, and are bound here as the binder binds a
	// source (plan::SourceOf), over the common table expressions this query declares:
	// - a value variable ([0,v,Primitive]) that a filter or a call introduces: the plan counts its mentions
	//   (BoundPlan::value_mentions) but lists no source for it;
	// - a variable standing in an expression without being listed among its query's sources (a projection
	//   [0,p,Person], a count's argument [6,count,,[0,c,Company[1,employer,p]]...]);
	// - a node the generator makes: a graph call's value argument, an enclosing variable read again through
	//   its own rows (ReadEnclosingThroughOwnRows), a common table expression or a schema-qualified table
	//   whose column is read without its source being listed.
	return plan::SourceOf(node, shared_.catalog, cte_names_);
}

void QueryCompiler::SetupConceptVar(Var &var, const plan::Variable &bound) {
	const CatalogSnapshot &catalog = shared_.catalog;
	const ConceptInfo *info = catalog.FindConcept(var.concept_name);
	var.info = info;
	var.key = bound.key;
	var.identity = bound.identity;
	// The rows as the plan's rewrites read them (for the outermost query's own variables, as its key joins
	// found them).
	const plan::VariableRows *given = depth_ == 0 ? shared_.key_joins.RowsOf(var.alias) : nullptr;
	plan::VariableRows rows = given ? *given : plan::RowsOfVariable(bound, cte_names_, catalog, shared_.options);
	var.synthetic = rows.synthetic;
	switch (bound.source) {
	case plan::SourceKind::VIEW:
		var.source_sql = "(" + *catalog.FindView(var.concept_name) + ")";
		return;
	case plan::SourceKind::DERIVED:
		var.source_sql = sql::Ident(rows.table);
		var.table_name = rows.table;
		return;
	default:
		break;
	}
	if (info->table.empty() && !rows.view && !rows.synthetic) {
		Fail(*bound.node, "the concept \"" + var.concept_name + "\" has no table");
	}
	if (bound.source == plan::SourceKind::TRAVERSAL) {
		return;  // the walk's rows (SetupTraversalVar)
	}
	var.source_sql = sql::Ident(info->table);
	var.table_name = info->table;
	if (rows.branches.empty()) {
		auto asked = decided_.computed_keys.find(var.alias);  // asked already by the planning
		var.computed_key = asked != decided_.computed_keys.end()
		                       ? asked->second
		                       : shared_.options.lacks_identity_column && var.identity.size() >= 2 &&
		                             var.key == "id" && shared_.options.lacks_identity_column(info->table);
		return;
	}
	var.branches = std::move(rows.branches);
	var.table_name.clear();
}

std::vector<std::pair<std::string, std::string>> QueryCompiler::ConceptBranches(const std::string &concept_name) {
	return plan::ConceptBranches(shared_.catalog, shared_.options, cte_names_, concept_name);
}

std::string QueryCompiler::TargetRows(const ConceptInfo &target, const std::string &target_name,
                                      const std::string &column, const std::string &alias) {
	auto branches = ConceptBranches(target_name);
	std::string source = sql::Ident(target.table);
	if (!branches.empty()) {
		std::string key = EntityKeyColumn(target.key_columns);
		// An entity stored in the concept's table and a subtype's table (same key) is one target row.
		bool merge = branches[0].first == target_name && !KeysNameEntitiesApart(shared_.catalog, target_name);
		for (auto &branch : branches) {
			const ConceptInfo *info = shared_.catalog.FindConcept(branch.first);
			merge = merge && info && EntityKeyColumn(info->key_columns) == key;
		}
		std::vector<SharedBranch> shared;
		std::vector<std::vector<std::string>> identities;
		if (merge) {
			for (auto &branch : branches) {
				shared.push_back({branch.second, key, column == key ? std::vector<std::string>()
				                                                    : std::vector<std::string> {sql::Ident(column)},
				                  {}});
				identities.push_back(IdentityOf(shared_.catalog.FindConcept(branch.first), key));
			}
			merge = !StoredOnce(shared_, shared, identities);
		}
		if (merge) {
			std::vector<std::string> names;
			if (column != key) {
				names.push_back(column);
			}
			source = "(" + SharedIdentityRows(shared, key, names, CommonIdentityFields(identities, key)) + ")";
		} else {
			source = "(";
			for (size_t i = 0; i < branches.size(); i++) {
				const ConceptInfo *info = shared_.catalog.FindConcept(branches[i].first);
				source += std::string(i ? " UNION ALL " : "") + "SELECT " +
				          sql::Ident(EntityKeyColumn(info->key_columns)) + " AS " + sql::Ident(key) +
				          (column == key ? "" : ", " + sql::Ident(column)) + " FROM " + sql::Ident(branches[i].second);
			}
			source += ")";
		}
	} else if (alias == target.table) {
		return source;
	}
	return source + " AS " + sql::Ident(alias);
}

std::string QueryCompiler::ColumnRef(Var &var, const std::string &column, const std::string *unqualified) {
	if (var.kind == VarKind::PRIMITIVE) {
		FailText("the primitive variable \"" + var.alias + "\" has no column \"" + column + "\"");
	}
	if (var.eliminated) {
		if (column == var.key) {
			return StandInSql(var, unqualified);
		}
		// The plan removes a join only for a variable it reads by its key alone (Variable::columns_read).
		FailText("internal error: the variable \"" + var.alias +
		         "\", whose join the plan removed, is read beyond its key (\"" + column + "\")");
	}
	var.columns_used.insert(column);
	return ColumnText(var, column, unqualified);
}

std::string QueryCompiler::ColumnText(const Var &var, const std::string &column, const std::string *unqualified) {
	return FindVar(var.alias) == &var ? ItemColumn(var.sql_alias, column, unqualified)
	                                  : sql::Qualified(var.sql_alias, column);
}

std::string QueryCompiler::ItemColumn(const std::string &alias, const std::string &column,
                                      const std::string *unqualified) const {
	return unqualified && alias == *unqualified ? sql::Ident(column) : sql::Qualified(alias, column);
}

std::string QueryCompiler::KeyRef(Var &var, const std::string *unqualified) {
	switch (var.kind) {
	case VarKind::PRIMITIVE: {
		// Bound where the plan of the compile that registered it binds it (SourcesDecision::bound_values).
		QueryCompiler *owner = this;
		while (owner && owner->FindVar(var.alias) != &var) {
			owner = owner->outer_;
		}
		if (!owner || !owner->decided_.bound_values.count(var.alias)) {
			FailText("the primitive variable \"" + var.alias +
			         "\" is not bound; equate it with a value in a filter (v == <expression>), or read it from a "
			         "relationship call rel(a, b, v) in the scope that holds every mention of v (a call under not_(...) or "
			         "in an arm of | binds v for that scope alone): for \"no such value\" count them in a query of "
			         "their own, "
			         "m.where(rel(a, b, v), <condition on v>).select(count(b)) == 0");
		}
		return BoundValueText(var);
	}
	case VarKind::TABLE:
		FailText("the table source \"" + var.alias + "\" has no entity key; read one of its columns instead");
	case VarKind::CONCEPT:
		if (var.computed_key && !var.eliminated) {
			// The text a generated identity column holds: each field as text, '\' doubled and '_' escaped,
			// joined by '_'.
			std::string parts;
			for (auto &column : var.identity) {
				parts += ", replace(replace(CAST(" + ColumnRef(var, column, unqualified) +
				         " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
			}
			return "CONCAT_WS('_'" + parts + ")";
		}
		return ColumnRef(var, var.key, unqualified);
	}
	return std::string();
}

std::string QueryCompiler::QualifiedKeyRef(Var &var, const std::string *unqualified) {
	std::string key = KeyRef(var, unqualified);
	if (!var.branches.empty()) {
		var.columns_used.insert(CONCEPT_TAG_COLUMN);
		return "concat(" + sql::Qualified(var.sql_alias, CONCEPT_TAG_COLUMN) + ", ':', CAST(" + key + " AS VARCHAR))";
	}
	return "concat(" + sql::Literal(var.concept_name + ":") + ", CAST(" + key + " AS VARCHAR))";
}

std::string QueryCompiler::EndKey(Var &var, bool qualified, const std::string *unqualified) {
	return qualified ? QualifiedKeyRef(var, unqualified) : KeyRef(var, unqualified);
}

const RelationshipInfo &QueryCompiler::LookupRelationship(Var &source, const std::string &member,
                                                           const AstNode &at) {
	if (source.kind != VarKind::CONCEPT) {
		Fail(at, "the relationship \"" + member + "\" needs a concept variable as its source, not \"" +
		             source.alias + "\"");
	}
	const RelationshipInfo *rel = shared_.catalog.FindRelationship(source.concept_name, member);
	if (!rel) {
		std::string candidates;
		for (auto *other : shared_.catalog.RelationshipsNamed(member)) {
			candidates += (candidates.empty() ? "" : ", ") + other->source;
		}
		Fail(at, "the concept \"" + source.concept_name + "\" has no relationship \"" + member +
		             "\"; register it with sovra_register_relationship" +
		             (candidates.empty() ? std::string() : " (it is registered on: " + candidates + ")"));
	}
	return *rel;
}

void QueryCompiler::AddJoinCondition(Var *optional_side, const std::string &sql) {
	if (optional_side && optional_side->optional) {
		optional_side->on_conditions.push_back(sql);
	} else {
		where_.emplace_back(sql);
	}
}

bool QueryCompiler::AddCondition(const std::string &sql, const AstNode *filter) {
	// A top-level filter goes where the plan placed it (SourcesDecision::condition_joins).
	auto planned = decided_.condition_joins.find(filter);
	if (planned == decided_.condition_joins.end()) {
		FailText("internal error: a filter was written that no plan placed");
	}
	return WriteCondition(sql, planned->second, filter);
}

bool QueryCompiler::AddCondition(const std::string &sql, const plan::WrittenCondition &what) {
	if (WrittenAsItsJoins(sql, what)) {
		return false;
	}
	auto planned = decided_.written_planned ? decided_.written_joins.find(what) : decided_.written_joins.end();
	if (planned == decided_.written_joins.end()) {
		FailText("internal error: a condition was written that no plan placed (" + plan::PrintWrittenCondition(what) +
		         ")");
	}
	return WriteCondition(sql, planned->second, nullptr);
}

bool QueryCompiler::WriteCondition(const std::string &sql, const std::optional<std::string> &written_into,
                                   const AstNode *filter) {
	if (written_into) {
		// A required member join of the query's rows it reads stands where the plan placed it, before this
		// variable's join (SourcesDecision::member_places); an optional variable's, inside its variable's join
		// (SourcesDecision::nested_members).
		vars_.at(*written_into).on_conditions.push_back(sql);
		return false;
	}
	where_.emplace_back(sql, filter);
	return true;
}

size_t QueryCompiler::AddBridge(Var &source, const RelationshipInfo &rel, Var *target, bool optional,
                                const AstNode &at, const std::string *unqualified) {
	const MappingText &m = rel.mapping;
	plan::Bridge key {source.alias, rel.member, target ? target->alias : std::string()};
	auto found = bridge_items_.find(key);
	if (found != bridge_items_.end()) {
		return found->second;
	}
	if (scalar_rows_of_) {
		// A scalar aggregate's own rows join the bridges their plan names, apart from the query's.
		auto planned = decided_.scalar_row_bridges.find(scalar_rows_of_);
		if (planned == decided_.scalar_row_bridges.end() ||
		    std::find(planned->second.begin(), planned->second.end(), key) == planned->second.end()) {
			Fail(at, "internal error: a scalar aggregate's own rows joined a bridge their plan did not name");
		}
		auto own = scalar_row_bridges_.find(key);
		if (own != scalar_row_bridges_.end()) {
			return own->second;
		}
	}
	FromItem item;
	item.kind = FromItem::Kind::EXTRA;
	item.alias = BridgeAlias(key, m.kind == MappingKind::JV ? "jv" : "jt");
	item.sql = BridgeFrom(source, rel, item.alias);
	// An end whose variable stands for the bridge's column (eliminate_bridge_key_joins) keeps only the
	// rows with a value there; the other ends join as usual.
	bool one_table = m.kind == MappingKind::JT && source.branches.empty() && BridgeMappings(source, rel).size() == 1;
	auto end_condition = [&](Var &var, const std::string &column, bool qualified) {
		if (one_table && !qualified && var.eliminated && var.removal.kind == StandIn::BRIDGE_COLUMN &&
		    var.removal.bridge == key && var.removal.column == column) {
			return ItemColumn(item.alias, column, unqualified) + " IS NOT NULL";
		}
		return ItemColumn(item.alias, column, unqualified) + " = " + EndKey(var, qualified, unqualified);
	};
	std::string src_cond = end_condition(source, m.source_column, m.source_qualified);
	std::string tgt_cond;
	if (target) {
		tgt_cond = end_condition(*target, m.target_column, m.target_qualified);
	}
	size_t idx = items_.size();
	if (!optional) {
		where_.emplace_back(src_cond);
		if (!tgt_cond.empty()) {
			where_.emplace_back(tgt_cond);
		}
	} else if (target && target->optional &&
	           (!vars_.count(source.alias) || RankOf(target->alias) > RankOf(source.alias))) {
		// (a source of an enclosing query comes before every variable of this one)
		// LEFT JOIN ("bridge" AS "b" INNER JOIN "T" AS "t" ON tgt) ON src
		item.nested = true;
		item.on_conditions.push_back(tgt_cond);
		target->nested_items.push_back(idx);
		target->on_conditions.push_back(src_cond);
	} else if (target && source.optional &&
	           (!vars_.count(target->alias) || RankInScope(source.alias) > RankOf(target->alias))) {
		// The optional variable is the source: LEFT JOIN ("bridge" AS "b" INNER JOIN "S" AS "s" ON src) ON tgt
		item.nested = true;
		item.on_conditions.push_back(src_cond);
		source.nested_items.push_back(idx);
		source.on_conditions.push_back(tgt_cond);
	} else {
		item.optional = true;
		item.on_conditions.push_back(src_cond);
		if (!tgt_cond.empty()) {
			item.on_conditions.push_back(tgt_cond);
		}
	}
	items_.push_back(item);
	(scalar_rows_of_ ? scalar_row_bridges_ : bridge_items_)[key] = idx;
	return idx;
}

void QueryCompiler::AddRelationshipJoin(Var &source, const RelationshipInfo &rel, Var &target, bool optional,
                                        const AstNode &at, const std::string *unqualified) {
	const MappingText &m = rel.mapping;
	if (target.kind != VarKind::CONCEPT && !(target.kind == VarKind::TABLE)) {
		Fail(at, "the target \"" + target.alias + "\" of relationship \"" + rel.member + "\" is not a concept variable");
	}
	Var *optional_side = nullptr;
	if (optional || target.optional || source.optional) {
		optional_side = target.optional ? &target : (source.optional ? &source : nullptr);
	}
	switch (m.kind) {
	case MappingKind::FK: {
		if (target.eliminated && target.removal.kind == StandIn::CHILD_COLUMN && target.removal.alias == source.alias &&
		    target.removal.column == m.column) {
			AddJoinCondition(optional_side, ColumnRef(source, m.column, unqualified) + " IS NOT NULL");
			return;
		}
		std::string cond = ColumnRef(source, m.column, unqualified) + " = " + KeyRef(target, unqualified);
		AddJoinCondition(optional_side, cond);
		return;
	}
	case MappingKind::FKT: {
		std::string cond = ColumnRef(target, m.column, unqualified) + " = " + KeyRef(source, unqualified);
		AddJoinCondition(optional_side, cond);
		return;
	}
	case MappingKind::JT:
		AddBridge(source, rel, &target, optional_side != nullptr, at, unqualified);
		return;
	case MappingKind::JV:
		Fail(at, "the relationship \"" + rel.member + "\" maps to values (" + rel.mapping_text +
		             "); compare its values with == instead of joining a variable");
	}
}

void QueryCompiler::CompilePathChild(Var &var, const AstNode &child, const std::string *unqualified) {
	const AstNode *column = &child;
	if (child.Is(NodeCode::ALIAS)) {
		if (child.ChildCount() != 1 || !child.Child(0).Is(NodeCode::COLUMN)) {
			Fail(child, "a relationship path in alias form is [7,<name>,[1,<member>,<owner alias>]]");
		}
		column = &child.Child(0);
	}
	const std::string &member = column->name;
	QueryCompiler *owner_scope = nullptr;
	Var *owner = FindVarInScope(column->value, &owner_scope);
	if (!owner) {
		Fail(*column, "the variable \"" + var.alias + "\" is reached from \"" + column->value +
		                  "\", which is not a source of the query");
	}
	const RelationshipInfo &rel = LookupRelationship(*owner, member, *column);
	if (rel.mapping.kind == MappingKind::JV) {
		Fail(*column, "the relationship \"" + member + "\" leads to values, not to entities of \"" +
		                  var.concept_name + "\"");
	}
	if (owner->optional && !var.optional && (!vars_.count(owner->alias) || AggregatesOwnVariable(var.alias))) {
		// The rows of a local scope reading an enclosing query's variable, or of an aggregate that took this
		// variable apart: a row whose owner is missing joins none of the member's targets (as a row whose
		// owner has none), so the join is required.
		owner->optional = false;
		try {
			AddRelationshipJoin(*owner, rel, var, false, *column, unqualified);
		} catch (...) {
			owner->optional = true;
			throw;
		}
		owner->optional = true;
		return;
	}
	bool owner_optional = owner->optional;
	if ((owner_optional || decided_.kept_paths.count(var.alias)) && !var.optional && vars_.count(var.alias) &&
	    decided_.registration_planned && RankOf(var.alias) > RankOf(owner->alias)) {
		// A path through a member of an optional variable, or one whose rows the plan keeps: the targets join the
		// variable as its member values do, "LEFT JOIN (<bridge> INNER JOIN "T" ON <target>) ON <owner>", so a row
		// whose variable is missing or reaches none keeps a missing value, the others pair with its targets alone.
		owner->optional = false;
		var.optional = true;
		try {
			AddRelationshipJoin(*owner, rel, var, true, *column, unqualified);
		} catch (...) {
			owner->optional = owner_optional;
			var.optional = false;
			throw;
		}
		owner->optional = owner_optional;
		var.optional = false;
		var.joined_to_owner = true;
		return;
	}
	AddRelationshipJoin(*owner, rel, var, var.optional, *column, unqualified);
}

std::string QueryCompiler::BridgeColumn(const AstNode &node, Flags &flags) {
	std::optional<plan::Bridge> bridge = plan::BridgeOfColumn(node);
	if (!bridge) {
		Fail(node, "the bridge alias \"" + node.value + "\" must read jt_<source>%01<relationship>%01<target>");
	}
	Var *src = FindVar(bridge->source);
	Var *dst = FindVar(bridge->target);
	if (!src || !dst) {
		Fail(node, "the bridge alias names \"" + bridge->source + "\" and \"" + bridge->target +
		               "\", which must both be sources of the query");
	}
	const RelationshipInfo &rel = LookupRelationship(*src, bridge->member, node);
	if (rel.mapping.kind != MappingKind::JT) {
		Fail(node, "the relationship \"" + bridge->member + "\" is not stored in a bridge table (" + rel.mapping_text +
		               ")");
	}
	bool optional = dst->optional && RankOf(dst->alias) > RankOf(src->alias);
	size_t idx = AddBridge(*src, rel, dst, optional, node, flags.unqualified);
	return sql::Qualified(items_[idx].alias, node.name);
}

const std::set<const AstNode *> *QueryCompiler::IndexBindsOf(const AstNode &member) const {
	auto found = decided_.index_binds.find(&member);
	return found == decided_.index_binds.end() ? nullptr : &found->second;
}

std::string QueryCompiler::MemberValue(Var &var, const std::string &member, const AstNode &at, Flags &flags,
                                       const AstNode *index_parent) {
	if (var.kind == VarKind::TABLE) {
		return ColumnRef(var, member, flags.unqualified);
	}
	if (var.kind == VarKind::PRIMITIVE) {
		Fail(at, "the primitive variable \"" + var.alias + "\" has no member \"" + member + "\"");
	}
	const CatalogSnapshot &catalog = shared_.catalog;
	const PropertyInfo *prop = catalog.FindProperty(var.concept_name, member);
	if (prop && (!index_parent || index_parent->children.empty())) {
		return ColumnRef(var, prop->column, flags.unqualified);
	}
	const RelationshipInfo *rel = catalog.FindRelationship(var.concept_name, member);
	if (rel) {
		const MappingText &m = rel->mapping;
		if (m.kind == MappingKind::FK) {
			return ColumnRef(var, m.column, flags.unqualified);
		}
		if (m.kind == MappingKind::FKT) {
			const ConceptInfo *target = catalog.FindConcept(rel->target);
			if (!target) {
				Fail(at, "the target concept \"" + rel->target + "\" of relationship \"" + member +
				             "\" is not registered");
			}
			// Reads of the member share one join (one row per value) in a local scope and in the outer rows,
			// like bridges.
			plan::MemberJoin key {var.alias, member, nullptr};
			const MemberLanding &landing = MemberLandingOf(at, flags.rewrite);
			if (LocalScope *scope = LandingScope(landing, at)) {
				return ScopedMemberValue(*scope, landing, key, at, [&] {
					std::string alias = ExtraAlias("fkt");
					scope->from.push_back(TargetRows(*target, rel->target, m.column, alias));
					scope->where.push_back(sql::Qualified(alias, m.column) + " = " + KeyRef(var, flags.unqualified));
					return sql::Qualified(alias, EntityKeyColumn(target->key_columns));
				});
			}
			std::string alias = ExtraAlias("fkt");
			std::map<plan::MemberJoin, size_t> &joins = MemberJoinsAt(landing, key, at);
			if (!landing.writes) {
				return sql::Qualified(items_[joins.at(key)].alias, EntityKeyColumn(target->key_columns));
			}
			FromItem item;
			item.kind = FromItem::Kind::EXTRA;
			item.alias = alias;
			item.sql = TargetRows(*target, rel->target, m.column, alias);
			// An enclosing query's optional variable is bound in this query's rows: an inner join.
			item.optional = landing.optional;
			item.before_var = MemberPlace(landing, key);
			std::string cond = sql::Qualified(alias, m.column) + " = " + KeyRef(var, flags.unqualified);
			if (item.optional) {
				item.on_conditions.push_back(cond);
				var.member_items.push_back(items_.size());
			} else {
				where_.emplace_back(cond);
			}
			joins[key] = items_.size();
			items_.push_back(item);
			return sql::Qualified(alias, EntityKeyColumn(target->key_columns));
		}
		// Bridge: one joined row per value (JT: the target key; JV: the value). Reads of the member with the
		// same index trees share the row.
		plan::MemberJoin key {var.alias, member, index_parent};
		std::vector<std::string> index_sql;
		if (index_parent) {
			if (index_parent->children.size() != m.index_columns.size()) {
				Fail(at, "the relationship \"" + member + "\" has " + std::to_string(m.index_columns.size()) +
				             " index column(s) but " + std::to_string(index_parent->children.size()) +
				             " index value(s) were given");
			}
			const std::set<const AstNode *> *binds = IndexBindsOf(*index_parent);
			if (!binds) {
				FailText("internal error: the indexed member \"" + member + "\" was not decided before the query's sources");
			}
			for (auto &child : index_parent->children) {
				// A value variable in an index place that the member binds (as decided) is the join's index column
				// there (bound below, once the join has its alias): "price(s, day, x)" reads the day of each price.
				// Named twice in the member, the second place compares with the first.
				bool bound_here = false;
				for (auto *variable : *binds) {
					bound_here = bound_here || (child->Is(NodeCode::VARIABLE) && variable->name == child->name);
				}
				index_sql.push_back(bound_here ? std::string() : CompileExpr(*child, Place::VALUE, flags));
			}
		}
		// Index places read from the join: the first that names a variable the member binds binds it to the
		// join's column, a later one compares with that column.
		auto index_condition = [&](const std::string &alias, size_t i, std::vector<std::string> &conds) {
			std::string column = sql::Qualified(alias, m.index_columns[i]);
			if (!index_sql[i].empty()) {
				conds.push_back(column + " = " + index_sql[i]);
				return;
			}
			const AstNode &child = index_parent->Child(i);
			for (size_t j = 0; j < i; j++) {
				if (index_sql[j].empty() && index_parent->Child(j).name == child.name) {
					conds.push_back(column + " = " + sql::Qualified(alias, m.index_columns[j]));
					return;
				}
			}
			Var &index_var = FindVar(child.name) ? *FindVar(child.name) : RegisterVariable(child);
			if (index_var.bound) {
				FailText("internal error: the indexed member \"" + member + "\" binds \"" + child.name +
				         "\", which is bound already");
			}
			index_var.bound = true;
		};
		const MemberLanding &landing = MemberLandingOf(at, flags.rewrite);
		if (LocalScope *scope = LandingScope(landing, at)) {
			// Shared with the same member read before in this scope or in the enclosing one it is read from,
			// never with a join of the outer rows: under NOT, "c.likes" means any like of c.
			return ScopedMemberValue(*scope, landing, key, at, [&] {
				std::string alias = ExtraAlias(m.kind == MappingKind::JV ? "jv" : "jt");
				if (index_parent) {
					bound_joins_[index_parent] = {alias, &m};  // what the variables it binds read
				}
				scope->from.push_back(BridgeFrom(var, *rel, alias));
				scope->where.push_back(sql::Qualified(alias, m.source_column) + " = " +
				                       EndKey(var, m.source_qualified, flags.unqualified));
				for (size_t i = 0; i < index_sql.size(); i++) {
					index_condition(alias, i, scope->where);
				}
				return sql::Qualified(alias, m.target_column);
			});
		}
		std::map<plan::MemberJoin, size_t> &joins = MemberJoinsAt(landing, key, at);
		size_t idx;
		if (!landing.writes) {
			idx = joins.at(key);
		} else {
			FromItem item;
			item.kind = FromItem::Kind::EXTRA;
			item.alias = ExtraAlias(m.kind == MappingKind::JV ? "jv" : "jt");
			item.sql = BridgeFrom(var, *rel, item.alias);
			item.optional = landing.optional;
			item.before_var = MemberPlace(landing, key);
			std::vector<std::string> conds;
			conds.push_back(sql::Qualified(item.alias, m.source_column) + " = " +
			                EndKey(var, m.source_qualified, flags.unqualified));
			for (size_t i = 0; i < index_sql.size(); i++) {
				index_condition(item.alias, i, conds);
			}
			// A row without a target (or value) is no fact: the member has no value there, as where the
			// entity has no row at all.
			conds.push_back(sql::Qualified(item.alias, m.target_column) + " IS NOT NULL");
			if (item.optional) {
				item.on_conditions = conds;
			} else {
				for (auto &cond : conds) {
					where_.emplace_back(cond);
				}
			}
			idx = items_.size();
			if (item.optional) {
				var.member_items.push_back(idx);
			}
			items_.push_back(item);
			joins[key] = idx;
		}
		if (index_parent) {
			bound_joins_[index_parent] = {items_[idx].alias, &m};  // what the variables it binds read
		}
		return sql::Qualified(items_[idx].alias, m.target_column);
	}
	if (member == var.key || IdentityField(var.identity, member)) {
		return ColumnRef(var, member, flags.unqualified);
	}
	if (var.synthetic || catalog.FindView(var.concept_name)) {
		// Rows of a common table expression or a view: columns are not registered one by one.
		return ColumnRef(var, member, flags.unqualified);
	}
	bool own_walk = var.path_traversal && FindVar(var.alias) == &var;  // a path traversal this query walks
	if (own_walk && (member == "node_id" || member == "step" || member == "fidx" || member == "field_1" ||
	                 member == "length" || member == "path_id")) {
		return ColumnRef(var, member, flags.unqualified);  // a column of the walk's rows
	}
	std::string candidates;
	for (auto *p : catalog.PropertiesOf(var.concept_name)) {
		candidates += (candidates.empty() ? "" : ", ") + p->member;
	}
	Fail(at, "the concept \"" + var.concept_name + "\" has no property or relationship \"" + member +
	             "\"; register it with sovra_register_property" +
	             (candidates.empty() ? std::string() : " (registered properties: " + candidates + ")"));
}

QueryCompiler::IdentityReads QueryCompiler::DecideIdentityReads(const Var &var, const std::set<std::string> &columns) {
	return DecideIdentityReads(var, [&columns]() -> const std::set<std::string> & { return columns; });
}

QueryCompiler::IdentityReads
QueryCompiler::DecideIdentityReads(const Var &var, const std::function<const std::set<std::string> &()> &columns_of) {
	// Decided by the plan's binding of the variable: only a concept's stored rows take values from other
	// tables of its identity (the binding names the concept and its key; the plan's rows, its branches).
	if (!plan::ReadsStoredRows(var.source)) {
		return IdentityReads();
	}
	return DecideIdentityReads(ConceptRows {var.concept_name, var.info, var.key, var.branches, var.identity}, columns_of);
}

QueryCompiler::IdentityReads
QueryCompiler::DecideIdentityReads(const ConceptRows &var, const std::function<const std::set<std::string> &()> &columns_of) {
	IdentityReads reads;
	// One key of one identity is one entity, whichever tables of its hierarchy hold it: an entity
	// classified into this concept after it was stored keeps its values in the tables of the concepts
	// above it (its row here holds NULL for them), and one classified into a sibling as well may hold
	// them there. A column that another table of the identity holds is read as a read over the topmost
	// concept of the identity reads it: from the most specific table with a value (the last of that
	// concept's branches), so every variable over the entity reads one value.
	const CatalogSnapshot &catalog = shared_.catalog;
	auto readable = [&](const std::string &concept_name) -> const ConceptInfo * {
		const ConceptInfo *info = catalog.FindConcept(concept_name);
		if (!info || info->synthetic || info->table.empty() || !SameIdentity(info, var.info, var.key) ||
		    catalog.FindView(concept_name) ||
		    (shared_.options.table_exists && !shared_.options.table_exists(info->table))) {
			return nullptr;
		}
		return info;
	};
	std::string top;
	for (auto &concept_name : catalog.Ancestors(var.concept_name)) {
		if (readable(concept_name)) {
			top = concept_name;
		}
	}
	if (top.empty() || !BranchesShareKey(var) || KeysNameEntitiesApart(catalog, var.concept_name)) {
		return reads;
	}
	std::set<std::string> own;
	if (var.branches.empty()) {
		own.insert(var.concept_name);
	}
	for (auto &branch : var.branches) {
		own.insert(branch.first);
	}
	// The tables of the identity, most specific first; `own` marks the ones the variable's rows read.
	struct Table {
		std::string concept_name;
		std::string table;
		bool own;
	};
	std::vector<Table> tables;
	for (auto &branch : ConceptBranches(top)) {
		if (readable(branch.first) || own.count(branch.first)) {
			tables.push_back({branch.first, branch.second, own.count(branch.first) > 0});
		}
	}
	std::reverse(tables.begin(), tables.end());
	// The variable's own rows stand for its tables where these follow one another in that order; else
	// each of them is read beside the others too.
	size_t first_own = tables.size(), last_own = 0, owned = 0;
	for (size_t i = 0; i < tables.size(); i++) {
		if (tables[i].own) {
			first_own = std::min(first_own, i);
			last_own = i;
			owned++;
		}
	}
	if (owned == 0) {
		return reads;
	}
	bool own_rows_in_place = last_own - first_own + 1 == owned;
	// A column a table of the identity holds: a property's, or the key column of an entity-valued
	// relationship stored in the concept's own row (whatever the target's identity, one field or more).
	auto holds = [&](const std::string &concept_name, const std::string &column) {
		for (auto *p : catalog.PropertiesOf(concept_name)) {
			if (p->column == column) {
				return true;
			}
		}
		for (auto *r : catalog.RelationshipsOf(concept_name)) {
			if (r->mapping.kind == MappingKind::FK && r->mapping.column == column) {
				return true;
			}
		}
		return false;
	};
	if (owned == tables.size()) {
		return reads;  // no table of the identity but its own rows: nothing is read from elsewhere
	}
	const std::set<std::string> &columns = columns_of();
	// The columns read from elsewhere (the identity's fields are the same in every row of the entity),
	// each from the tables that hold it, in order: the variable's own rows once, or a table joined on the key.
	std::vector<bool> joins(tables.size(), false);
	for (auto &column : columns) {
		if (column == var.key || column == CONCEPT_TAG_COLUMN || IdentityField(var.identity, column)) {
			continue;
		}
		bool elsewhere = false;
		for (auto &t : tables) {
			elsewhere = elsewhere || (!t.own && holds(t.concept_name, column));
		}
		if (!elsewhere) {
			continue;
		}
		IdentityReads::Value value {column, {}};
		bool rows_read = false;
		for (size_t i = 0; i < tables.size(); i++) {
			const Table &t = tables[i];
			if (t.own && own_rows_in_place) {
				if (!rows_read) {
					value.from.push_back(IdentityReads::OWN_ROWS);
				}
				rows_read = true;
			} else if (holds(t.concept_name, column)) {
				joins[i] = true;
				value.from.push_back(static_cast<int>(i));
			}
		}
		reads.values.push_back(std::move(value));
	}
	// The joined tables in the identity's order; each value then names its table by that place.
	std::vector<int> place(tables.size(), -1);
	for (size_t i = 0; i < tables.size(); i++) {
		if (joins[i]) {
			place[i] = static_cast<int>(reads.joined.size());
			reads.joined.push_back(tables[i].table);
		}
	}
	for (auto &value : reads.values) {
		for (auto &from : value.from) {
			from = from == IdentityReads::OWN_ROWS ? from : place[from];
		}
	}
	return reads;
}

std::string QueryCompiler::RenderVarSource(Var &var) {
	IdentityReads reads = DecideIdentityReads(var, var.columns_used);
	if (reads.values.empty()) {
		return RenderVarRows(var) + " AS " + sql::Ident(var.sql_alias);
	}
	const std::string rows = sql::Ident("__sovra_rows");
	auto joined = [](size_t place) {
		return "__sovra_above_" + std::to_string(place);
	};
	std::string replaced;
	for (auto &value : reads.values) {
		std::string items;
		for (int from : value.from) {
			std::string item = from == IdentityReads::OWN_ROWS ? rows + "." + sql::Ident(value.column)
			                                                   : sql::Qualified(joined(from), value.column);
			items += (items.empty() ? "" : ", ") + item;
		}
		replaced += std::string(replaced.empty() ? "" : ", ") + "coalesce(" + items + ") AS " + sql::Ident(value.column);
	}
	var.columns_used.insert(var.key);
	std::string out = "(SELECT " + rows + ".* REPLACE (" + replaced + ") FROM " + RenderVarRows(var) + " AS " + rows;
	for (size_t i = 0; i < reads.joined.size(); i++) {
		out += " LEFT JOIN " + sql::Ident(reads.joined[i]) + " AS " + sql::Ident(joined(i)) + " ON " +
		       sql::Qualified(joined(i), var.key) + " = " + rows + "." + sql::Ident(var.key);
	}
	return out + ") AS " + sql::Ident(var.sql_alias);
}

bool QueryCompiler::BranchesShareKey(const ConceptRows &var) {
	// Every table the variable reads keeps the concept's identity column (none has a key of its own).
	for (auto &branch : var.branches) {
		if (branch.first == var.concept_name) {
			continue;
		}
		const ConceptInfo *info = shared_.catalog.FindConcept(branch.first);
		if (!info || !SameIdentity(info, var.info, var.key)) {
			return false;
		}
	}
	return true;
}

BranchColumns QueryCompiler::DecideBranchColumns(const Var &var, const std::set<std::string> &read) {
	const CatalogSnapshot &catalog = shared_.catalog;
	BranchColumns decided;
	// The key (for a composite identity a text built on every row) and the concept tag are selected
	// only where the query reads them; with nothing read at all the key stands for the rows.
	decided.read_key = read.count(var.key) > 0;
	decided.read_tag = read.count(CONCEPT_TAG_COLUMN) > 0;
	for (auto &column : read) {
		if (column != var.key && column != CONCEPT_TAG_COLUMN) {
			decided.names.push_back(column);
		}
	}
	if (decided.names.empty() && !decided.read_tag) {
		decided.read_key = true;
	}
	for (auto &branch : var.branches) {
		const ConceptInfo *info = catalog.FindConcept(branch.first);
		// A descendant that keeps the root's identity column beside an identity of its own is read
		// through the root's: the variable ranges over the root's entities.
		bool keeps = branch.first == var.concept_name || EntityKeyColumn(info->key_columns) == var.key;
		for (auto &k : info->key_columns) {
			keeps = keeps || k == var.key;
		}
		for (auto *p : catalog.PropertiesOf(branch.first)) {
			keeps = keeps || p->column == var.key;
		}
		BranchColumns::Branch read_branch {branch.first, branch.second,
		                                   keeps ? var.key : EntityKeyColumn(info->key_columns), keeps, {}};
		// A column the root declares is NULL in a descendant's table that does not hold it.
		for (auto &column : decided.names) {
			bool present = branch.first == var.concept_name;
			bool declared_on_root = false;
			for (auto *p : catalog.PropertiesOf(var.concept_name)) {
				declared_on_root = declared_on_root || p->column == column;
			}
			if (!present) {
				for (auto *p : catalog.PropertiesOf(branch.first)) {
					present = present || p->column == column;
				}
				for (auto &k : info->key_columns) {
					present = present || k == column;
				}
			}
			read_branch.holds.push_back(present || !declared_on_root);
		}
		decided.branches.push_back(std::move(read_branch));
	}
	// One entity may be stored in its concept's table and in a subtype's table as well (an entity
	// classified into a subtype later keeps its row in the concept's table). Where the concept keeps
	// rows of its own, the branches that read its key share one identity: such a key is one entity,
	// read once, each column from the most specific table that holds a value. Descendants with keys
	// of their own are entities of their own. Rows read with their concept tag stay one per table.
	bool root_rows = var.branches[0].first == var.concept_name;
	size_t shared_branches = 0;
	for (auto &branch : decided.branches) {
		shared_branches += root_rows && branch.keeps_root_key ? 1 : 0;
	}
	if (shared_branches > 1 && !decided.read_tag && !KeysNameEntitiesApart(catalog, var.concept_name)) {
		// Proven stored once, the branches are read as they are: a filter then reaches each table.
		std::vector<SharedBranch> tables;
		std::vector<std::vector<std::string>> identities;
		for (auto &branch : decided.branches) {
			if (branch.keeps_root_key) {
				tables.push_back({branch.table, var.key, {}, {}});
				identities.push_back(IdentityOf(catalog.FindConcept(branch.concept_name), var.key));
			}
		}
		decided.merge = !StoredOnce(shared_, tables, identities);
		if (decided.merge) {
			decided.identity_fields = CommonIdentityFields(identities, var.key);
			decided.read_key = true;
		}
	}
	return decided;
}

std::string QueryCompiler::RenderVarRows(Var &var) {
	if (var.branches.empty()) {
		return var.source_sql;
	}
	BranchColumns decided = DecideBranchColumns(var, var.columns_used);
	if (shared_.keep_branch_columns) {
		shared_.branch_columns[var.sql_alias] = PrintBranchColumns(var.sql_alias, decided);
	}
	std::vector<SharedBranch> shared;
	std::string out;
	for (auto &branch : decided.branches) {
		std::vector<std::string> items;
		for (size_t i = 0; i < decided.names.size(); i++) {
			items.push_back(branch.holds[i] ? sql::Ident(decided.names[i]) : "NULL AS " + sql::Ident(decided.names[i]));
		}
		if (decided.merge && branch.keeps_root_key) {
			shared.push_back({branch.table, branch.key, items, branch.holds});
			continue;
		}
		std::vector<std::string> select;
		if (decided.read_key) {
			select.push_back(sql::Ident(branch.key) + " AS " + sql::Ident(var.key));
		}
		select.insert(select.end(), items.begin(), items.end());
		if (decided.read_tag) {
			select.push_back(sql::Literal(branch.concept_name) + " AS " + sql::Ident(CONCEPT_TAG_COLUMN));
		}
		out += out.empty() ? "SELECT " : " UNION ALL SELECT ";
		for (size_t i = 0; i < select.size(); i++) {
			out += (i ? ", " : "") + select[i];
		}
		out += " FROM " + sql::Ident(branch.table);
	}
	if (decided.merge) {
		// Descendants with keys of their own are entities of their own and follow as they are.
		out = SharedIdentityRows(shared, var.key, decided.names, decided.identity_fields) +
		      (out.empty() ? "" : " UNION ALL " + out);
	}
	return "(" + out + ")";
}

std::string PrintBranchColumns(const std::string &alias, const BranchColumns &decided) {
	std::string out = alias + " reads" + (decided.read_key ? " key" : "") + (decided.read_tag ? " tag" : "");
	for (auto &name : decided.names) {
		out += " " + name;
	}
	if (decided.merge) {
		out += ", one row per entity";
		for (size_t i = 0; i < decided.identity_fields.size(); i++) {
			out += (i ? " " : " matched on ") + decided.identity_fields[i];
		}
	}
	out += "\n";
	for (auto &branch : decided.branches) {
		out += "branch " + branch.concept_name + " " + branch.table + (decided.read_key ? " key " + branch.key : "");
		for (size_t i = 0; i < decided.names.size(); i++) {
			out += (branch.holds[i] ? " " : " no ") + decided.names[i];
		}
		out += decided.merge && branch.keeps_root_key ? " merged\n" : "\n";
	}
	return out;
}

std::string QueryCompiler::RenderFrom(int scalar_rows, bool first_from_one_row) {
	struct Rendered {
		std::string sql;
		bool optional;
		std::vector<std::string> on;
	};
	std::vector<Rendered> parts;
	// A member join of an optional variable that a condition in some optional variable's ON reads is nested
	// with its variable, as planned (SourcesDecision::nested_members). Equivalent to joining the member after
	// the variable: its join condition rejects a NULL variable.
	std::set<size_t> with_owner = NestedMemberItems();
	auto skipped = [&](size_t item_idx) {
		const FromItem &item = items_[item_idx];
		return item.nested || with_owner.count(item_idx) ||
		       (item.scalar_only >= 0 && item.scalar_only != scalar_rows);
	};
	for (size_t item_idx = 0; item_idx < items_.size(); item_idx++) {
		FromItem &item = items_[item_idx];
		if (skipped(item_idx)) {
			continue;
		}
		if (item.kind == FromItem::Kind::EXTRA) {
			if (item.before_var.empty() || !vars_.count(item.before_var)) {
				parts.push_back(Rendered {item.sql, item.optional, item.on_conditions});
			}
			continue;
		}
		Var &var = vars_.at(item.var_alias);
		if (var.eliminated) {
			continue;
		}
		// Items the variable's join condition reads come just before it.
		for (size_t before_idx = 0; before_idx < items_.size(); before_idx++) {
			const FromItem &before = items_[before_idx];
			if (before.kind == FromItem::Kind::EXTRA && before.before_var == var.alias && !skipped(before_idx)) {
				parts.push_back(Rendered {before.sql, before.optional, before.on_conditions});
			}
		}
		std::string source = var.grouped_rows.empty() ? RenderVarSource(var) : var.grouped_rows;
		if (!var.nested_items.empty()) {
			std::string group = "(";
			for (size_t nested_idx = 0; nested_idx < var.nested_items.size(); nested_idx++) {
				const FromItem &nested = items_[var.nested_items[nested_idx]];
				group += nested.sql + (nested_idx + 1 < var.nested_items.size() ? " CROSS JOIN " : " INNER JOIN ");
			}
			group += source + " ON ";
			std::vector<std::string> inner_on;
			for (auto nested_idx : var.nested_items) {
				inner_on.insert(inner_on.end(), items_[nested_idx].on_conditions.begin(),
				                items_[nested_idx].on_conditions.end());
			}
			group += JoinConjuncts(inner_on) + ")";
			source = group;
		}
		bool members_nested = false;
		for (auto member_idx : var.member_items) {
			if (with_owner.count(member_idx)) {
				const FromItem &member = items_[member_idx];
				source += " LEFT JOIN " + member.sql + " ON " + JoinConjuncts(member.on_conditions);
				members_nested = true;
			}
		}
		if (members_nested) {
			source = "(" + source + ")";
		}
		parts.push_back(Rendered {source, var.optional || var.joined_to_owner, var.on_conditions});
	}
	if (parts.empty()) {
		return std::string();
	}
	// The first item has nothing to be left-joined to: its conditions filter, unless the scope left-joins
	// on purpose (LocalWrite::left_joined): then it is joined to one row.
	if (parts[0].optional && first_from_one_row) {
		parts.insert(parts.begin(), Rendered {"(SELECT 1) AS \"__sovra_one\"", false, {}});
	}
	if (parts[0].optional) {
		parts[0].optional = false;
		for (auto &cond : parts[0].on) {
			where_.emplace_back(cond);
		}
		parts[0].on.clear();
	}
	for (auto &part : parts) {
		if (!part.optional && !part.on.empty()) {
			for (auto &cond : part.on) {
				where_.emplace_back(cond);
			}
			part.on.clear();
		}
	}
	if (outer_) {
		// The outer joins' conditions read no column of an enclosing query's row (OneRowOfEnclosingColumns).
		std::vector<std::vector<std::string> *> outer_joins;
		std::vector<size_t> places;
		for (size_t part_idx = 1; part_idx < parts.size(); part_idx++) {
			if (parts[part_idx].optional) {
				outer_joins.push_back(&parts[part_idx].on);
				places.push_back(part_idx);
			}
		}
		size_t first = 0;
		std::string row = OneRowOfEnclosingColumns(outer_joins, first);
		if (!row.empty()) {
			parts.insert(parts.begin() + places[first], Rendered {row, false, {}});
		}
	}
	// Explicit joins: inner items are cross joins filtered by WHERE (DuckDB plans them as joins), so a
	// join appended after the last item, such as an anti join, may refer to every earlier alias.
	std::string out = parts[0].sql;
	for (size_t part_idx = 1; part_idx < parts.size(); part_idx++) {
		auto &part = parts[part_idx];
		if (part.optional) {
			out += " LEFT JOIN " + part.sql + " ON " + JoinConjuncts(part.on);
		} else {
			out += " CROSS JOIN " + part.sql;
		}
	}
	return out;
}

} // namespace compile

namespace plan {

std::string PrintBranchColumns(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	AstNodePtr tree = CompiledTree(root, catalog, options);
	BoundPlan bound = Bind(*tree, catalog);
	compile::Shared shared(catalog, options, bound);
	shared.keep_branch_columns = true;
	compile::QueryCompiler compiler(shared, nullptr, 0);
	compiler.CompileRoot(*tree);
	std::string out;
	for (auto &entry : shared.branch_columns) {
		out += entry.second;
	}
	return out;
}

} // namespace plan
} // namespace sovra
