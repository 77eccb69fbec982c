// The tables of relationship mappings a variable's facts are read from: its own bridge and those of the
// concepts of its identity.
#include "compile_context.hpp"
#include "sql_text.hpp"

namespace sovra {
namespace compile {

void QueryCompiler::AddBridgeOf(std::vector<const MappingText *> &bridges, const RelationshipInfo *own,
                                bool check_table) {
	if (!own || own->mapping.kind != bridges[0]->kind) {
		return;
	}
	for (auto *bridge : bridges) {
		if (sql::SameName(bridge->table, own->mapping.table)) {
			return;
		}
	}
	if (check_table && shared_.options.table_exists && !shared_.options.table_exists(own->mapping.table)) {
		return;
	}
	bridges.push_back(&own->mapping);
}

void QueryCompiler::AddIdentityBridges(std::vector<const MappingText *> &bridges, const std::string &concept_name,
                                       const std::string &member,
                                       const std::function<bool(const ConceptInfo &)> &same_identity) {
	// One entity's facts may be kept in the bridge of any concept of its identity: one stored before it was
	// classified into the concept, or written through a look-up over a concept above it, is in that
	// concept's bridge (or a sibling's, for an entity classified into both). A read over a subtype reads
	// them all, as a read over the topmost concept of the identity does.
	const CatalogSnapshot &catalog = shared_.catalog;
	std::string top;
	for (auto &name : catalog.Ancestors(concept_name)) {
		const ConceptInfo *info = catalog.FindConcept(name);
		if (info && !info->synthetic && same_identity(*info)) {
			top = name;
		}
	}
	if (top.empty()) {
		return;
	}
	std::vector<std::string> concepts {top};
	for (auto &name : catalog.Descendants(top)) {
		concepts.push_back(name);
	}
	for (auto &name : concepts) {
		const ConceptInfo *info = catalog.FindConcept(name);
		if (name != concept_name && info && same_identity(*info)) {
			AddBridgeOf(bridges, catalog.FindOwnRelationship(name, member), true);
		}
	}
}

std::vector<const MappingText *> QueryCompiler::BridgeMappings(const Var &source, const RelationshipInfo &rel) {
	const CatalogSnapshot &catalog = shared_.catalog;
	std::vector<const MappingText *> bridges {&rel.mapping};
	// Each concept of a hierarchy may keep its own bridge: a variable over descendants reads them all.
	for (auto &branch : source.branches) {
		AddBridgeOf(bridges, catalog.FindRelationship(branch.first, rel.member), false);
	}
	// The join on the source key keeps the variable's own entities' facts of the other concepts' bridges.
	if (source.kind != VarKind::CONCEPT || !source.info || source.synthetic) {
		return bridges;
	}
	AddIdentityBridges(bridges, source.concept_name, rel.member,
	                   [&](const ConceptInfo &info) { return SameIdentity(&info, source); });
	return bridges;
}

std::vector<const MappingText *> QueryCompiler::ConceptBridges(const std::string &concept_name,
                                                               const RelationshipInfo &rel, size_t &outside) {
	const CatalogSnapshot &catalog = shared_.catalog;
	std::vector<const MappingText *> bridges {&rel.mapping};
	for (auto &branch : ConceptBranches(concept_name)) {
		AddBridgeOf(bridges, catalog.FindRelationship(branch.first, rel.member), false);
	}
	outside = bridges.size();
	const ConceptInfo *own = catalog.FindConcept(concept_name);
	if (own && !own->synthetic) {
		AddIdentityBridges(bridges, concept_name, rel.member,
		                   [&](const ConceptInfo &info) { return info.key_columns == own->key_columns; });
	}
	return bridges;
}

} // namespace compile

std::string RowsMayRepeatQuery(const std::string &table, const std::vector<std::string> &columns) {
	std::string listed;
	for (auto &column : columns) {
		listed += (listed.empty() ? "" : ", ") + sql::Literal(column);
	}
	std::string name = "lower(" + sql::Literal(table) + ")";
	std::string here = "database_name = current_database() AND schema_name = current_schema()";
	return "SELECT CAST((SELECT count(*) FROM (SELECT table_name FROM duckdb_tables() WHERE " + here +
	       " AND lower(table_name) = " + name + " UNION ALL SELECT view_name FROM duckdb_views() WHERE " + here +
	       " AND lower(view_name) = " + name + ")) > 0 AND NOT EXISTS (SELECT 1 FROM duckdb_constraints() WHERE " +
	       here + " AND lower(table_name) = " + name +
	       " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(list_intersect(constraint_column_names, [" +
	       listed + "]::VARCHAR[])) = len(constraint_column_names)) AS INTEGER)";
}

namespace compile {

std::string QueryCompiler::BridgeRows(const MappingText &m, const std::string &alias) {
	// A bridge is a set of rows; a table that may hold a row twice is read as its distinct rows.
	std::vector<std::string> columns {m.source_column, m.target_column};
	columns.insert(columns.end(), m.index_columns.begin(), m.index_columns.end());
	if (!m.value_column.empty()) {
		columns.push_back(m.value_column);
	}
	// A bridge the package made with its primary key over these columns (the mapping's 'k') is never asked.
	bool repeats = !m.keyed && shared_.options.rows_may_repeat && shared_.options.rows_may_repeat(m.table, columns);
	if (!repeats) {
		return alias == m.table ? sql::Ident(m.table) : sql::Ident(m.table) + " AS " + sql::Ident(alias);
	}
	std::string listed;
	for (auto &column : columns) {
		listed += (listed.empty() ? "" : ", ") + sql::Ident(column);
	}
	return "(SELECT DISTINCT " + listed + " FROM " + sql::Ident(m.table) + ") AS " + sql::Ident(alias);
}

const MappingText &QueryCompiler::ReadMapping(const std::vector<const MappingText *> &bridges,
                                              const RelationshipInfo &rel) {
	// The union of a hierarchy's bridges has the first bridge's columns; an end that any bridge names by concept
	// is named so in the union (the nodes' bridge beside the hubs' own), and the variables join it so.
	bool source_qualified = false;
	bool target_qualified = false;
	for (auto *bridge : bridges) {
		source_qualified = source_qualified || bridge->source_qualified;
		target_qualified = target_qualified || bridge->target_qualified;
	}
	const MappingText &m = rel.mapping;
	if (source_qualified == m.source_qualified && target_qualified == m.target_qualified) {
		return m;
	}
	read_mappings_.push_back(m);
	read_mappings_.back().source_qualified = source_qualified;
	read_mappings_.back().target_qualified = target_qualified;
	return read_mappings_.back();
}

const MappingText &QueryCompiler::ReadMapping(const Var &source, const RelationshipInfo &rel) {
	if (source.kind != VarKind::CONCEPT) {
		return rel.mapping;
	}
	return ReadMapping(BridgeMappings(source, rel), rel);
}

bool QueryCompiler::ReadsEndByConcept(const AstNode &member) {
	if (!member.Is(NodeCode::COLUMN) || plan::OwnedByBridge(member)) {
		return false;
	}
	Var *var = FindVarInScope(member.value, nullptr);
	if (!var || var->kind != VarKind::CONCEPT || shared_.catalog.FindProperty(var->concept_name, member.name)) {
		return false;
	}
	const RelationshipInfo *rel = shared_.catalog.FindRelationship(var->concept_name, member.name);
	return rel && rel->mapping.kind == MappingKind::JT && ReadMapping(*var, *rel).target_qualified;
}

std::string QueryCompiler::CompileComparedOperand(const AstNode &side, const AstNode &other, Flags &flags) {
	// An entity compared with a member read from a bridge that names its targets by concept ("u.links == v")
	// is compared as the bridge names it, "<Concept>:<key>", as the call links(u, v) joins it.
	QueryCompiler *owner = nullptr;
	Var *var = side.Is(NodeCode::VARIABLE) ? FindVarInScope(side.name, &owner) : nullptr;
	if (!var || var->kind != VarKind::CONCEPT || !ReadsEndByConcept(other)) {
		return CompileExpr(side, Place::VALUE, flags);
	}
	std::string key = CompileVariableValue(side, flags);
	std::string named = owner->QualifiedKeyRef(*var, flags.unqualified);
	// An absent optional entity is no name at all.
	return var->optional ? "CASE WHEN " + key + " IS NULL THEN NULL ELSE " + named + " END" : named;
}

std::string QueryCompiler::BridgeFrom(const Var &source, const RelationshipInfo &rel, const std::string &alias,
                                      bool tested) {
	return BridgesFrom(BridgeMappings(source, rel), rel, alias, tested);
}

std::string QueryCompiler::BridgesFrom(const std::vector<const MappingText *> &bridges, const RelationshipInfo &rel,
                                       const std::string &alias, bool tested) {
	// A relationship is a set of rows: a pair kept in two bridges of the hierarchy (a rule over the concept
	// wrote it into the concept's bridge, one over the subtype into the subtype's) is one fact, read once.
	const MappingText &m = ReadMapping(bridges, rel);
	if (bridges.size() == 1 && tested) {
		return alias == m.table ? sql::Ident(m.table) : sql::Ident(m.table) + " AS " + sql::Ident(alias);
	}
	if (bridges.size() == 1) {
		return BridgeRows(m, alias);
	}
	// The registration a bridge belongs to: its concepts name its bare ends.
	auto owner = [&](const MappingText &b) -> const RelationshipInfo * {
		for (auto *named : shared_.catalog.RelationshipsNamed(rel.member)) {
			if (sql::SameName(named->mapping.table, b.table)) {
				return named;
			}
		}
		return nullptr;
	};
	// An end one bridge writes "<Concept>:<key>" and another bare is read from the bare one with its own
	// concept's name, as the walks read it: the hubs' own bridge beside the nodes' one.
	auto end = [&](const MappingText &b, const std::string &column, bool qualified, bool want, bool source) {
		const RelationshipInfo *own = owner(b);
		const std::string &concept_name = !own ? std::string() : source ? own->source : own->target;
		if (qualified == want) {
			return sql::Ident(column);
		}
		if (want && !concept_name.empty()) {
			return "concat(" + sql::Literal(concept_name + ":") + ", CAST(" + sql::Ident(column) + " AS VARCHAR))";
		}
		// A bare end whose concept no registration names cannot be named by concept.
		FailText("the bridges of relationship \"" + rel.member + "\" name their " + (source ? "sources" : "targets") +
		         " apart: \"" + b.table + "\" keeps bare keys of no registered relationship where another bridge "
		         "keeps \"<Concept>:<key>\"; register \"" + b.table + "\" with sovra_register_relationship, or keep "
		         "the pairs of " + rel.member + " in one bridge");
		return std::string();
	};
	std::string out = "(";
	for (size_t bridge_idx = 0; bridge_idx < bridges.size(); bridge_idx++) {
		const MappingText &b = *bridges[bridge_idx];
		if (b.index_columns.size() != m.index_columns.size() || b.value_column.empty() != m.value_column.empty()) {
			FailText("the bridges of relationship \"" + rel.member + "\" (\"" + m.table + "\" and \"" + b.table +
			         "\") differ in shape; register the same index and value suffixes for every concept");
		}
		out += std::string(bridge_idx ? " UNION " : "") + "SELECT " +
		       end(b, b.source_column, b.source_qualified, m.source_qualified, true) + " AS " +
		       sql::Ident(m.source_column) + ", " + end(b, b.target_column, b.target_qualified, m.target_qualified, false) +
		       " AS " + sql::Ident(m.target_column);
		for (size_t i = 0; i < m.index_columns.size(); i++) {
			out += ", " + sql::Ident(b.index_columns[i]) + " AS " + sql::Ident(m.index_columns[i]);
		}
		if (!m.value_column.empty()) {
			out += ", " + sql::Ident(b.value_column) + " AS " + sql::Ident(m.value_column);
		}
		out += " FROM " + sql::Ident(b.table);
	}
	return out + ") AS " + sql::Ident(alias);
}

} // namespace compile
} // namespace sovra
