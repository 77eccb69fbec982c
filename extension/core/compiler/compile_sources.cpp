// Variables, FROM items and the joins of relationship mappings.
#include "compile_context.hpp"
#include "lay_out_rows.hpp"
#include "lay_out_rows_on.hpp"
#include "member_landings.hpp"
#include "print_nodes.hpp"
#include "sql_text.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <set>

namespace sovra {
namespace compile {

namespace {

std::string JoinConjuncts(const std::vector<JoinCondition> &parts) {
	std::string out;
	for (auto &part : parts) {
		if (!out.empty()) {
			out += " AND ";
		}
		out += part.Text();
	}
	return out.empty() ? "TRUE" : out;
}

} // namespace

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
	var.binding = bound == &unbound ? nullptr : bound;
	// A source bound in several scopes (a traversal's target several negations read): the binding of the scope
	// this compile writes, or of the nearest enclosing one.
	for (const QueryCompiler *c = this; var.binding && c; c = c->outer_) {
		const plan::Variable *scoped = nullptr;
		for (auto &candidate : shared_.plan.variables) {
			const AstNode *written = c->decided_.own_scope ? c->decided_.own_scope : c->root_;
			if (candidate.node == &node && written && candidate.scope >= 0 &&
			    static_cast<size_t>(candidate.scope) < shared_.plan.scopes.size() &&
			    shared_.plan.scopes[candidate.scope].node == written) {
				scoped = &candidate;
			}
		}
		if (scoped) {
			var.binding = scoped;
			break;
		}
	}
	// The variables whose rows the joins of this path read: those its owners' aliases name from here.
	for (size_t i = 0; var.binding && i < node.ChildCount(); i++) {
		const AstNode *column = &node.Child(i);
		if (column->Is(NodeCode::ALIAS) && column->ChildCount() == 1) {
			column = &column->Child(0);
		}
		if (column->Is(NodeCode::COLUMN)) {
			if (Var *owner = FindVarInScope(column->value, nullptr)) {
				shared_.path_join_readers[var.binding->node].insert(owner);
			}
		}
	}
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


std::string QueryCompiler::ColumnRef(Var &var, const std::string &column, const std::string *unqualified) {
	return NotedColumnRef(var, column, unqualified).Text();
}

JoinCondition QueryCompiler::NotedColumnRef(Var &var, const std::string &column, const std::string *unqualified) {
	if (var.kind == VarKind::PRIMITIVE) {
		FailText("the primitive variable \"" + var.alias + "\" has no column \"" + column + "\"");
	}
	if (var.eliminated) {
		if (column == var.key) {
			return NotedStandIn(var, unqualified);
		}
		// The plan removes a join only for a variable it reads by its key alone (Variable::columns_read).
		FailText("internal error: the variable \"" + var.alias +
		         "\", whose join the plan removed, is read beyond its key (\"" + column + "\")");
	}
	return NotedColumnText(var, column, unqualified);
}

std::string QueryCompiler::ColumnText(const Var &var, const std::string &column, const std::string *unqualified) {
	return NotedColumnText(var, column, unqualified).Text();
}

JoinCondition QueryCompiler::NotedColumnText(const Var &var, const std::string &column,
                                             const std::string *unqualified) {
	return FindVar(var.alias) == &var ? NotedItemColumn(var.sql_alias, column, unqualified)
	                                  : JoinCondition::Read(var.sql_alias, column);
}

std::string QueryCompiler::ItemColumn(const std::string &alias, const std::string &column,
                                      const std::string *unqualified) const {
	return unqualified && alias == *unqualified ? sql::Ident(column) : sql::Qualified(alias, column);
}

JoinCondition QueryCompiler::NotedItemColumn(const std::string &alias, const std::string &column,
                                             const std::string *unqualified) const {
	return unqualified && alias == *unqualified ? JoinCondition::Plain(sql::Ident(column))
	                                            : JoinCondition::Read(alias, column);
}

std::string QueryCompiler::KeyRef(Var &var, const std::string *unqualified) {
	return NotedKeyRef(var, unqualified).Text();
}

JoinCondition QueryCompiler::NotedKeyRef(Var &var, const std::string *unqualified) {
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
		return NotedBoundValue(var);
	}
	case VarKind::TABLE:
		FailText("the table source \"" + var.alias + "\" has no entity key; read one of its columns instead");
	case VarKind::CONCEPT:
		if (var.computed_key && !var.eliminated) {
			// The text a generated identity column holds: each field as text, '\' doubled and '_' escaped,
			// joined by '_'.
			JoinCondition key = JoinCondition::Plain("CONCAT_WS('_'");
			for (auto &column : var.identity) {
				key += ", replace(replace(CAST(" + NotedColumnText(var, column, unqualified) +
				       " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
			}
			return key + ")";
		}
		return NotedColumnRef(var, var.key, unqualified);
	}
	return JoinCondition();
}

std::string QueryCompiler::QualifiedKeyRef(Var &var, const std::string *unqualified) {
	return NotedQualifiedKeyRef(var, unqualified).Text();
}

JoinCondition QueryCompiler::NotedQualifiedKeyRef(Var &var, const std::string *unqualified) {
	JoinCondition key = NotedKeyRef(var, unqualified);
	if (!var.branches.empty()) {
		return "concat(" + JoinCondition::Read(var.sql_alias, CONCEPT_TAG_COLUMN) + ", ':', CAST(" + key +
		       " AS VARCHAR))";
	}
	return "concat(" + JoinCondition::Plain(sql::Literal(var.concept_name + ":")) + ", CAST(" + key + " AS VARCHAR))";
}

std::string QueryCompiler::EndKey(Var &var, bool qualified, const std::string *unqualified) {
	return NotedEndKey(var, qualified, unqualified).Text();
}

JoinCondition QueryCompiler::NotedEndKey(Var &var, bool qualified, const std::string *unqualified) {
	return qualified ? NotedQualifiedKeyRef(var, unqualified) : NotedKeyRef(var, unqualified);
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

void QueryCompiler::AddJoinCondition(Var *optional_side, const JoinCondition &condition) {
	if (optional_side && optional_side->optional) {
		optional_side->on_conditions.push_back(condition);
	} else {
		where_.emplace_back(condition.Text());
	}
}

bool QueryCompiler::AddCondition(const std::string &sql, const AstNode *filter,
                                 const std::set<std::string> &subquery_reads) {
	// One on the value of an optional call narrows the call's own join (SourcesDecision::own_join_conditions).
	auto own = decided_.own_join_conditions.find(filter);
	if (own != decided_.own_join_conditions.end()) {
		auto written = member_items_.find(own->second);
		if (written == member_items_.end()) {
			FailText("internal error: a condition on an optional call's value was written before the call's join");
		}
		items_[written->second].on_conditions.push_back(JoinCondition::Written(sql));
		// The required calls' own joins of the values it reads beside the call's, written after the call's:
		// rendered before it.
		std::vector<size_t> after;
		for (auto &join : RequiredCallJoinsRead(decided_, *filter)) {
			auto read = member_items_.find(join);
			if (read != member_items_.end() && read->second > written->second) {
				after.push_back(read->second);
			}
		}
		std::vector<size_t> &placed = items_[written->second].after_items;
		after.insert(after.begin(), placed.begin(), placed.end());
		placed = AfterItemsAsPlanned(own->second, after);
		return false;
	}
	// A top-level filter goes where the plan placed it (SourcesDecision::condition_joins).
	auto planned = decided_.condition_joins.find(filter);
	if (planned == decided_.condition_joins.end()) {
		FailText("internal error: a filter was written that no plan placed");
	}
	return WriteCondition(sql, planned->second, filter, subquery_reads);
}

bool QueryCompiler::AddCondition(const std::string &sql, const plan::WrittenCondition &what,
                                 const std::set<std::string> &subquery_reads) {
	if (WrittenAsItsJoins(sql, what)) {
		return false;
	}
	auto planned = decided_.written_planned ? decided_.written_joins.find(what) : decided_.written_joins.end();
	if (planned == decided_.written_joins.end()) {
		FailText("internal error: a condition was written that no plan placed (" + plan::PrintWrittenCondition(what) +
		         ")");
	}
	return WriteCondition(sql, planned->second, nullptr, subquery_reads);
}

bool QueryCompiler::WriteCondition(const std::string &sql, const std::optional<std::string> &written_into,
                                   const AstNode *filter, const std::set<std::string> &subquery_reads) {
	if (written_into) {
		// A required member join of the query's rows it reads stands where the plan placed it, before this
		// variable's join (SourcesDecision::member_places); an optional variable's, inside its variable's join
		// (SourcesDecision::nested_members).
		Var &var = vars_.at(*written_into);
		var.on_conditions.push_back(JoinCondition::Written(sql));
		var.on_subquery_reads.insert(subquery_reads.begin(), subquery_reads.end());
		return false;
	}
	where_.emplace_back(sql, filter);
	return true;
}

size_t QueryCompiler::AddBridge(Var &source, const RelationshipInfo &rel, Var *target, bool optional,
                                const AstNode &at, const std::string *unqualified) {
	const MappingText &m = ReadMapping(source, rel);
	plan::Bridge key {source.alias, rel.member, target ? target->alias : std::string()};
	auto found = bridge_items_.find(key);
	if (found != bridge_items_.end()) {
		return found->second;
	}
	if (writer_joined_scalar_rows_) {
		// A scalar aggregate's own rows join the bridges their plan names, apart from the query's.
		auto planned = decided_.scalar_row_bridges.find(writer_joined_scalar_rows_->aggregate);
		if (planned == decided_.scalar_row_bridges.end() ||
		    std::find(planned->second.begin(), planned->second.end(), key) == planned->second.end()) {
			Fail(at, "internal error: a scalar aggregate's own rows joined a bridge their plan did not name");
		}
		auto own = writer_joined_scalar_rows_->bridges.find(key);
		if (own != writer_joined_scalar_rows_->bridges.end()) {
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
			return NotedItemColumn(item.alias, column, unqualified) + " IS NOT NULL";
		}
		return NotedItemColumn(item.alias, column, unqualified) + " = " + NotedEndKey(var, qualified, unqualified);
	};
	JoinCondition src_cond = end_condition(source, m.source_column, m.source_qualified);
	JoinCondition tgt_cond;
	if (target) {
		tgt_cond = end_condition(*target, m.target_column, m.target_qualified);
	}
	size_t idx = items_.size();
	// How it joins: its pairs required, or inside its optional target's or source's join (the later registered
	// of the two), or left-joined on both ends. The outermost query's bridges join as lay_out_rows planned them.
	auto written_join = [&]() -> std::pair<plan::RowsItem::Join, bool> {
		if (!optional) {
			return {plan::RowsItem::Join::INNER, false};
		}
		if (target && target->optional && (!vars_.count(source.alias) || RankOf(target->alias) > RankOf(source.alias))) {
			return {plan::RowsItem::Join::NESTED, true};  // (an enclosing query's source comes before every variable)
		}
		if (target && source.optional &&
		    (!vars_.count(target->alias) || RankInScope(source.alias) > RankOf(target->alias))) {
			return {plan::RowsItem::Join::NESTED, false};
		}
		return {plan::RowsItem::Join::LEFT, false};
	};
	const plan::RowsItem *planned = writer_joined_scalar_rows_ || !rows_layout_ ? nullptr : rows_layout_->BridgeItem(key);
	std::pair<plan::RowsItem::Join, bool> joined;
	if (planned) {
		// (the first of the FROM's items is joined to nothing: its pairs are required)
		joined.first = planned->join == plan::RowsItem::Join::FIRST ? plan::RowsItem::Join::INNER : planned->join;
		joined.second = joined.first == plan::RowsItem::Join::NESTED && target && planned->nested_under == target->alias;
		if (ShadowsRowsLayout(shared_.options) && written_join() != joined) {
			Fail(at, "internal error: the pass lay_out_rows planned the bridge " + plan::RowsItemName(*planned) +
			             " joined otherwise than its writer joins it");
		}
	} else {
		joined = written_join();
	}
	plan::RowsItem::Join join = joined.first;
	bool under_target = joined.second;
	if (join == plan::RowsItem::Join::INNER) {
		where_.emplace_back(src_cond.Text());
		if (!tgt_cond.Text().empty()) {
			where_.emplace_back(tgt_cond.Text());
		}
	} else if (join == plan::RowsItem::Join::NESTED && under_target) {
		// LEFT JOIN ("bridge" AS "b" INNER JOIN "T" AS "t" ON tgt) ON src
		item.nested = true;
		item.on_conditions.push_back(tgt_cond);
		target->nested_items.push_back(idx);
		target->on_conditions.push_back(src_cond);
	} else if (join == plan::RowsItem::Join::NESTED) {
		// The optional variable is the source: LEFT JOIN ("bridge" AS "b" INNER JOIN "S" AS "s" ON src) ON tgt
		item.nested = true;
		item.on_conditions.push_back(src_cond);
		source.nested_items.push_back(idx);
		source.on_conditions.push_back(tgt_cond);
	} else {
		item.optional = true;
		item.on_conditions.push_back(src_cond);
		if (!tgt_cond.Text().empty()) {
			item.on_conditions.push_back(tgt_cond);
		}
	}
	items_.push_back(item);
	(writer_joined_scalar_rows_ ? writer_joined_scalar_rows_->bridges : bridge_items_)[key] = idx;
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
			AddJoinCondition(optional_side, NotedColumnRef(source, m.column, unqualified) + " IS NOT NULL");
			return;
		}
		JoinCondition cond = NotedColumnRef(source, m.column, unqualified) + " = " + NotedKeyRef(target, unqualified);
		AddJoinCondition(optional_side, cond);
		return;
	}
	case MappingKind::FKT: {
		JoinCondition cond = NotedColumnRef(target, m.column, unqualified) + " = " + NotedKeyRef(source, unqualified);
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
		Fail(node, "the column \"" + node.name + "\" reads no bridge's rows");
	}
	Var *src = FindVar(bridge->source);
	Var *dst = FindVar(bridge->target);
	if (!src || !dst) {
		Fail(node, "the bridge of the column \"" + node.name + "\" names \"" + bridge->source + "\" and \"" +
		               bridge->target + "\", which must both be sources of the query");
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
		const MappingText &m = ReadMapping(var, *rel);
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
			plan::MemberJoin key {var.alias, member, nullptr, at.own_join};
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
			JoinMemberAsPlanned(landing, key, item);
			JoinCondition cond = JoinCondition::Read(alias, m.column) + " = " + NotedKeyRef(var, flags.unqualified);
			if (item.optional) {
				item.on_conditions.push_back(cond);
				var.member_items.push_back(items_.size());
			} else {
				where_.emplace_back(cond.Text());
			}
			joins[key] = items_.size();
			items_.push_back(item);
			return sql::Qualified(alias, EntityKeyColumn(target->key_columns));
		}
		// Bridge: one joined row per value (JT: the target key; JV: the value). Reads of the member with the
		// same index trees share the row.
		plan::MemberJoin key {var.alias, member, index_parent, at.own_join};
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
		auto index_condition = [&](const std::string &alias, size_t i, std::vector<JoinCondition> &conds) {
			JoinCondition column = JoinCondition::Read(alias, m.index_columns[i]);
			if (!index_sql[i].empty()) {
				conds.push_back(column + " = " + JoinCondition::Written(index_sql[i]));
				return;
			}
			const AstNode &child = index_parent->Child(i);
			for (size_t j = 0; j < i; j++) {
				if (index_sql[j].empty() && index_parent->Child(j).name == child.name) {
					conds.push_back(column + " = " + JoinCondition::Read(alias, m.index_columns[j]));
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
				std::vector<JoinCondition> conds;
				for (size_t i = 0; i < index_sql.size(); i++) {
					index_condition(alias, i, conds);
				}
				for (auto &cond : conds) {
					scope->where.push_back(cond.Text());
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
			JoinMemberAsPlanned(landing, key, item);
			std::vector<JoinCondition> conds;
			conds.push_back(JoinCondition::Read(item.alias, m.source_column) + " = " +
			                NotedEndKey(var, m.source_qualified, flags.unqualified));
			for (size_t i = 0; i < index_sql.size(); i++) {
				index_condition(item.alias, i, conds);
			}
			// A row without a target (or value) is no fact: the member has no value there, as where the
			// entity has no row at all.
			conds.push_back(JoinCondition::Read(item.alias, m.target_column) + " IS NOT NULL");
			if (item.optional) {
				item.on_conditions = conds;
			} else {
				for (auto &cond : conds) {
					where_.emplace_back(cond.Text());
				}
			}
			idx = items_.size();
			if (item.optional) {
				var.member_items.push_back(idx);
			}
			items_.push_back(item);
			joins[key] = idx;
		}
		if (index_parent || at.own_join) {
			// What the variables it binds read: an indexed member's, a call's value (the read is its own join).
			bound_joins_[index_parent ? index_parent : &at] = {items_[idx].alias, &m};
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


bool QueryCompiler::OnReadsEarlierRowsInSubquery(const Var &var) {
	// The rows of this query other than the variable's, and an enclosing query's row (which the outer joins of a
	// sub-query read from a row of their own, EnclosingRowOf): what its conditions' sub-queries read.
	std::set<std::string> rows = outer_ ? EnclosingAliases() : std::set<std::string>();
	for (auto &entry : vars_) {
		rows.insert(entry.second.sql_alias);
	}
	for (auto &item : items_) {
		rows.insert(item.alias);
	}
	rows.erase(var.sql_alias);
	for (auto &owner : var.on_subquery_reads) {
		if (rows.count(owner)) {
			return true;
		}
	}
	return false;
}

std::vector<FromPart> QueryCompiler::LayOutFrom(int scalar_rows, bool first_from_one_row) {
	std::vector<FromPart> parts;
	std::vector<bool> optional;  // each part's join is an outer one, before the first is placed
	auto add = [&](FromPart::Source source, size_t item_idx, bool outer) {
		parts.push_back(FromPart {source, item_idx, FromPart::Join::CROSS});
		optional.push_back(outer);
	};
	// A member join of an optional variable that a condition in some optional variable's ON reads is nested
	// with its variable, as planned (SourcesDecision::nested_members). Equivalent to joining the member after
	// the variable: its join condition rejects a NULL variable.
	std::set<size_t> with_owner = NestedMemberItems();
	auto skipped = [&](size_t item_idx) {
		const FromItem &item = items_[item_idx];
		return item.nested || with_owner.count(item_idx) ||
		       (item.scalar_only >= 0 && item.scalar_only != scalar_rows);
	};
	// An outer join whose ON reads items written after it waits until they are placed.
	std::set<size_t> placed;
	std::vector<size_t> waiting;
	auto extra = [&](size_t item_idx) {
		bool waits = false;
		for (auto after : items_[item_idx].after_items) {
			waits = waits || (!skipped(after) && !placed.count(after));
		}
		if (waits) {
			waiting.push_back(item_idx);
			return;
		}
		add(FromPart::Source::ITEM, item_idx, items_[item_idx].optional);
		placed.insert(item_idx);
		for (size_t i = 0; i < waiting.size(); i++) {
			size_t next = waiting[i];
			bool ready = true;
			for (auto after : items_[next].after_items) {
				ready = ready && (skipped(after) || placed.count(after));
			}
			if (ready) {
				waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
				add(FromPart::Source::ITEM, next, items_[next].optional);
				placed.insert(next);
				i = static_cast<size_t>(-1);  // what it frees may free another
			}
		}
	};
	for (size_t item_idx = 0; item_idx < items_.size(); item_idx++) {
		const FromItem &item = items_[item_idx];
		if (skipped(item_idx)) {
			continue;
		}
		if (item.kind == FromItem::Kind::EXTRA) {
			if (item.before_var.empty() || !vars_.count(item.before_var)) {
				extra(item_idx);
			}
			continue;
		}
		const Var &var = vars_.at(item.var_alias);
		if (var.eliminated) {
			continue;
		}
		// Items the variable's join condition reads come just before it.
		for (size_t before_idx = 0; before_idx < items_.size(); before_idx++) {
			const FromItem &before = items_[before_idx];
			if (before.kind == FromItem::Kind::EXTRA && before.before_var == var.alias && !skipped(before_idx)) {
				extra(before_idx);
			}
		}
		add(FromPart::Source::VAR, item_idx, var.optional || var.joined_to_owner);
	}
	for (auto item_idx : waiting) {
		add(FromPart::Source::ITEM, item_idx, items_[item_idx].optional);
	}
	if (parts.empty()) {
		return parts;
	}
	// The first part has nothing to be left-joined to: its conditions filter, unless the scope left-joins on
	// purpose (LocalWrite::left_joined): then it is joined to one row.
	if (optional[0] && first_from_one_row) {
		parts.insert(parts.begin(), FromPart {FromPart::Source::ONE_ROW, 0, FromPart::Join::CROSS});
		optional.insert(optional.begin(), false);
	}
	for (size_t part_idx = 0; part_idx < parts.size(); part_idx++) {
		FromPart &part = parts[part_idx];
		if (part_idx == 0) {
			part.join = FromPart::Join::FIRST;
		} else if (!optional[part_idx]) {
			part.join = FromPart::Join::CROSS;
		} else {
			// DuckDB 1.5 plans no outer join whose condition holds a sub-query reading the rows joined before;
			// a lateral join of the rows the condition keeps is the same outer join. Only a variable's rows under
			// its own alias are joined so.
			const Var *var =
			    part.source == FromPart::Source::VAR ? &vars_.at(items_[part.item].var_alias) : nullptr;
			bool own_alias = var && var->nested_items.empty() &&
			                 std::none_of(var->member_items.begin(), var->member_items.end(),
			                              [&](size_t member_idx) { return with_owner.count(member_idx) > 0; });
			part.join = own_alias && OnReadsEarlierRowsInSubquery(*var) ? FromPart::Join::LATERAL
			                                                            : FromPart::Join::OUTER;
		}
	}
	if (outer_) {
		// The outer joins' conditions read no column of an enclosing query's row: a row of those columns is joined
		// before the first that reads one (EnclosingRowOf), and they read it instead (EnclosingRowText).
		std::vector<size_t> places;
		std::vector<std::vector<std::pair<std::string, std::string>>> reads;
		for (size_t part_idx = 1; part_idx < parts.size(); part_idx++) {
			const FromPart &part = parts[part_idx];
			if (part.join != FromPart::Join::OUTER && part.join != FromPart::Join::LATERAL) {
				continue;
			}
			const FromItem &item = items_[part.item];
			const std::vector<JoinCondition> &on =
			    part.source == FromPart::Source::VAR ? vars_.at(item.var_alias).on_conditions : item.on_conditions;
			places.push_back(part_idx);
			reads.emplace_back();
			for (auto &cond : on) {
				std::vector<std::pair<std::string, std::string>> read = cond.Reads();
				reads.back().insert(reads.back().end(), read.begin(), read.end());
			}
		}
		EnclosingRow row = EnclosingRowOf(reads, EnclosingAliases());
		if (!row.columns.empty()) {
			FromPart part {FromPart::Source::ENCLOSING_ROW, 0, FromPart::Join::CROSS};
			part.columns = std::move(row.columns);
			parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(places[row.before]), std::move(part));
		}
	}
	return parts;
}

void QueryCompiler::NoteLayout(const std::vector<FromPart> &layout, int scalar_rows) {
	static const char *const JOINS[] = {"first", "cross", "outer", "lateral"};
	std::string line = std::to_string(depth_);
	for (size_t part_idx = 0; part_idx < layout.size(); part_idx++) {
		const FromPart &part = layout[part_idx];
		std::string alias;
		if (part.source == FromPart::Source::ONE_ROW) {
			alias = "__sovra_one";
		} else if (part.source == FromPart::Source::ENCLOSING_ROW) {
			alias = "enclosing(";
			for (size_t i = 0; i < part.columns.size(); i++) {
				alias += (i ? ", " : "") + part.columns[i].first + "." + part.columns[i].second;
			}
			alias += ")";
		} else {
			const FromItem &item = items_[part.item];
			alias = part.source == FromPart::Source::VAR ? vars_.at(item.var_alias).sql_alias : item.alias;
		}
		line += (part_idx ? ", " : " ") + alias + " " + JOINS[static_cast<int>(part.join)];
	}
	if (scalar_rows >= 0) {
		line += " over the rows of total " + std::to_string(scalar_rows);
	}
	shared_.from_layouts.push_back(std::move(line));
}

std::string QueryCompiler::RenderFrom(bool first_from_one_row) {
	std::vector<FromPart> layout = LayOutFrom(-1, first_from_one_row);
	CheckRowsLayout(layout, first_from_one_row);
	if (layout.empty()) {
		return std::string();
	}
	NoteLayout(layout, -1);
	SubqueryRows rows = PrintRows(layout, nullptr);
	for (auto &cond : rows.where) {
		where_.emplace_back(std::move(cond));
	}
	return rows.from;
}

SubqueryRows QueryCompiler::RowsOfTotal(const ScalarTotal &total, bool joins_own) {
	int scalar_rows = joins_own ? total.index : -1;
	std::vector<FromPart> layout = LayOutFrom(scalar_rows, false);
	if (layout.empty()) {
		return SubqueryRows();
	}
	NoteLayout(layout, scalar_rows);
	return PrintRows(layout, &total);
}

SubqueryRows QueryCompiler::PrintRows(const std::vector<FromPart> &layout, const ScalarTotal *total) {
	SubqueryRows out;
	std::set<size_t> with_owner = NestedMemberItems();
	struct Rendered {
		std::string sql;
		std::vector<JoinCondition> on;
		FromPart::Join join;
		std::string alias = std::string();  // a lateral join's rows: their variable's SQL alias
	};
	std::vector<Rendered> parts;
	const FromPart *row = nullptr;  // the enclosing row, written once every part is
	size_t row_idx = 0;
	for (auto &part : layout) {
		if (part.source == FromPart::Source::ONE_ROW) {
			parts.push_back(Rendered {"(SELECT 1) AS \"__sovra_one\"", {}, part.join});
			continue;
		}
		if (part.source == FromPart::Source::ENCLOSING_ROW) {
			row = &part;
			row_idx = parts.size();
			parts.push_back(Rendered {std::string(), {}, part.join});
			continue;
		}
		const FromItem &item = items_[part.item];
		if (part.source == FromPart::Source::ITEM) {
			parts.push_back(Rendered {item.sql, item.on_conditions, part.join});
			continue;
		}
		Var &var = vars_.at(item.var_alias);
		JoinedRows rows;
		rows.source = var.grouped_rows.empty() ? RenderVarSource(var, total) : var.grouped_rows;
		std::vector<JoinCondition> inner_on;
		for (auto nested_idx : var.nested_items) {
			rows.nested.push_back(items_[nested_idx].sql);
			inner_on.insert(inner_on.end(), items_[nested_idx].on_conditions.begin(),
			                items_[nested_idx].on_conditions.end());
		}
		rows.nested_on = JoinConjuncts(inner_on);
		for (auto member_idx : var.member_items) {
			if (with_owner.count(member_idx)) {
				const FromItem &member = items_[member_idx];
				rows.members.emplace_back(member.sql, JoinConjuncts(member.on_conditions));
				WroteOuterJoin();
			}
		}
		parts.push_back(Rendered {PrintJoinedRows(rows), var.on_conditions, part.join, var.sql_alias});
	}
	// The conditions of the parts not joined outer filter.
	for (auto &part : parts) {
		if (part.join == FromPart::Join::FIRST || part.join == FromPart::Join::CROSS) {
			for (auto &cond : part.on) {
				out.where.push_back(cond.Text());
			}
			part.on.clear();
		}
	}
	if (row) {
		// The outer joins after the enclosing row read its columns instead of the enclosing query's.
		std::vector<std::vector<JoinCondition> *> outer_joins;
		for (size_t part_idx = row_idx + 1; part_idx < parts.size(); part_idx++) {
			if (parts[part_idx].join == FromPart::Join::OUTER || parts[part_idx].join == FromPart::Join::LATERAL) {
				outer_joins.push_back(&parts[part_idx].on);
			}
		}
		parts[row_idx].sql = EnclosingRowText(*row, outer_joins);
	}
	// Explicit joins: inner items are cross joins filtered by WHERE (DuckDB plans them as joins), so a
	// join appended after the last item, such as an anti join, may refer to every earlier alias.
	std::vector<FromJoin> joins;
	for (size_t part_idx = 0; part_idx < parts.size(); part_idx++) {
		auto &part = parts[part_idx];
		bool outer = part.join == FromPart::Join::LATERAL || part.join == FromPart::Join::OUTER;
		if (outer && part_idx > 0) {
			WroteOuterJoin();
		}
		joins.push_back(FromJoin {part.join, part.sql, outer ? JoinConjuncts(part.on) : std::string(), part.alias});
	}
	out.from = PrintFrom(joins);
	return out;
}

} // namespace compile
} // namespace sovra
