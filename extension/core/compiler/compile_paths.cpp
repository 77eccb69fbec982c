// Row sources of path traversal and regular-path-query variables.
//
// A traversal variable (a stub concept with an options child) reads the rows of
// a table function instead of a table:
//   [0,<alias>,<stub>[16,<relation>,<min>,[5,,<max>][5,,<start concept>][5,,<end concept>][5,,<start alias>][5,,<end alias>]
//                    [5,,<walked concept>]]]
//     -> sovra_path_walk('<edges>', min, max): one row per node position of each walk
//   The walked concept is the one whose relationship the walk follows (Node.links from a Hub start walks the
//   nodes' relationship); a tree without it walks the start concept's.
//   [0,<alias>,<stub>[16,__sovra_rpq__,<pattern>,...]]
//     -> sovra_rpq_walk(...): one row per path
// Endpoints bind by joins on the walk's rows: the start and end variables of a
// path to its first and last node, the end of a regular path query to dst, and
// a variable named "<var>_node" to the node of the traversal "<var>_tbl".
#include "compile_context.hpp"
#include "scope_path_steps.hpp"
#include "sql_text.hpp"


namespace sovra {
namespace compile {

void ProjectedKeys(const AstNode *root, const AstNode *grouping, std::vector<const AstNode *> &keys) {
	const AstNode *projections = root ? root->FindChild(NodeCode::PROJECTIONS) : nullptr;
	bool grouped = grouping && !grouping->children.empty();
	for (size_t i = 0; keys.empty() && !grouped && projections && i < projections->ChildCount(); i++) {
		const AstNode &item = projections->Child(i);
		const AstNode *value = item.Is(NodeCode::ALIAS) && item.ChildCount() == 1 ? &item.Child(0) : &item;
		if (!value->Is(NodeCode::CONSTANT) && !plan::ReadsGroupedRows(*value) && !plan::HoldsAggregateCall(*value)) {
			keys.push_back(value);
		}
	}
}

namespace {

std::string AsText(const std::string &expr) {
	return "CAST(" + expr + " AS VARCHAR)";
}

// A key column as written in a bridge: "<Concept>:<key>" when qualified (always text then).
std::string BridgeEnd(const std::string &column, bool qualified, bool key_types) {
	std::string c = sql::Ident(column);
	if (!qualified) {
		return key_types ? c : AsText(c);
	}
	return "substr(" + AsText(c) + ", strpos(" + AsText(c) + ", ':') + 1)";
}

} // namespace

const RelationshipInfo &QueryCompiler::EdgeRelationship(const std::string &source_concept, const std::string &member,
                                                         const AstNode &at) {
	const CatalogSnapshot &catalog = shared_.catalog;
	const RelationshipInfo *rel = catalog.FindRelationship(source_concept, member);
	if (!rel) {
		auto named = catalog.RelationshipsNamed(member);
		if (named.size() == 1) {
			rel = named[0];
		}
	}
	if (!rel) {
		Fail(at, "the relationship \"" + member + "\" of \"" + source_concept +
		             "\" is not registered; a path walks a registered relationship between concepts");
	}
	return *rel;
}

bool QueryCompiler::QualifiedEdges(const std::string &source_concept, const std::string &member, const AstNode &at) {
	const RelationshipInfo &rel = EdgeRelationship(source_concept, member, at);
	if (rel.mapping.kind != MappingKind::JT) {
		return false;
	}
	size_t outside = 0;
	for (auto *bridge : ConceptBridges(source_concept, rel, outside)) {
		if (bridge->source_qualified || bridge->target_qualified) {
			return true;
		}
	}
	return false;
}

std::string QueryCompiler::EdgeRows(const std::string &source_concept, const std::string &member,
                                    const std::string &third_sql, bool field, const AstNode &at, bool key_types,
                                    bool qualified) {
	// A node of a walk is named by its key, or, where a bridge of the walk keeps "<Concept>:<key>" (a hierarchy
	// whose concepts assign their keys apart), by that text: a key held by two concepts of such a hierarchy names
	// two entities, so every end is written with its concept, the one its bare key belongs to included.
	const CatalogSnapshot &catalog = shared_.catalog;
	auto named_by = [](const std::string &concept_name, const std::string &key) {
		return "concat(" + sql::Literal(concept_name + ":") + ", " + AsText(key) + ")";
	};
	auto key = [&](const std::string &column, const std::string &concept_name) {
		if (qualified) {
			return named_by(concept_name, sql::Ident(column));
		}
		return key_types ? sql::Ident(column) : AsText(sql::Ident(column));
	};
	const RelationshipInfo *rel = &EdgeRelationship(source_concept, member, at);
	const MappingText &m = rel->mapping;
	std::string third = third_sql.empty() ? std::string() : ", " + third_sql;
	switch (m.kind) {
	case MappingKind::JT: {
		// The edges are the facts of every bridge that may hold them for the concept's entities; a bridge of
		// another concept of the identity also holds other entities' facts, so only rows whose source is one
		// of the concept's entities are edges. An edge kept in two of those bridges is one edge.
		size_t outside = 0;
		std::vector<const MappingText *> bridges = ConceptBridges(source_concept, *rel, outside);
		// The relationship of the concept whose bridge it is: a bare end's entities are that concept's.
		auto owner_of = [&](const MappingText &b) {
			for (auto *other : catalog.RelationshipsNamed(member)) {
				if (sql::SameName(other->mapping.table, b.table)) {
					return other;
				}
			}
			return rel;
		};
		auto end = [&](const MappingText &b, bool source) {
			const std::string &column = source ? b.source_column : b.target_column;
			bool stored_qualified = source ? b.source_qualified : b.target_qualified;
			if (qualified && !stored_qualified) {
				const RelationshipInfo *owner = owner_of(b);
				return named_by(source ? owner->source : owner->target, sql::Ident(column));
			}
			return qualified ? AsText(sql::Ident(column)) : BridgeEnd(column, stored_qualified, key_types);
		};
		std::string own_keys;
		if (outside < bridges.size()) {
			const ConceptInfo *info = catalog.FindConcept(source_concept);
			std::string entity_key = EntityKeyColumn(info->key_columns);
			auto tables = ConceptBranches(source_concept);
			if (tables.empty()) {
				tables.emplace_back(source_concept, info->table);
			}
			for (auto &table : tables) {
				const ConceptInfo *held = catalog.FindConcept(table.first);
				if (held && held->key_columns == info->key_columns) {
					std::string own = qualified ? named_by(table.first, sql::Ident(entity_key))
					                            : AsText(sql::Ident(entity_key));
					own_keys += std::string(own_keys.empty() ? "" : " UNION ALL ") + "SELECT " + own + " FROM " +
					            sql::Ident(table.second);
				}
			}
		}
		std::string out;
		for (size_t i = 0; i < bridges.size(); i++) {
			const MappingText &b = *bridges[i];
			if (b.index_columns.size() != m.index_columns.size() || b.value_column.empty() != m.value_column.empty()) {
				Fail(at, "the bridges of relationship \"" + member + "\" (\"" + m.table + "\" and \"" + b.table +
				             "\") differ in shape; register the same index and value columns for every concept");
			}
			std::string row_third = third;
			if (field && third.empty()) {
				std::string column = !b.value_column.empty() ? b.value_column
				                     : !b.index_columns.empty() ? b.index_columns[0]
				                                                : std::string();
				row_third = column.empty() ? "" : ", " + AsText(sql::Ident(column));
			}
			out += std::string(i ? " UNION " : "") + "SELECT " + end(b, true) + ", " + end(b, false) + row_third +
			       " FROM " + (bridges.size() == 1 ? BridgeRows(b, b.table) : sql::Ident(b.table));
			if (i >= outside && !own_keys.empty()) {
				std::string source = qualified ? end(b, true) : BridgeEnd(b.source_column, b.source_qualified, false);
				out += " WHERE " + source + " IN (" + own_keys + ")";
			}
		}
		// Kept apart from a set operation the caller puts around the edges.
		return bridges.size() == 1 ? out : "SELECT * FROM (" + out + ")";
	}
	case MappingKind::FK: {
		const ConceptInfo *src = catalog.FindConcept(rel->source);
		if (!src) {
			Fail(at, "the concept \"" + rel->source + "\" is not registered");
		}
		return "SELECT " + key(EntityKeyColumn(src->key_columns), rel->source) + ", " + key(m.column, rel->target) +
		       third + " FROM " + sql::Ident(src->table) + " WHERE " + sql::Ident(m.column) + " IS NOT NULL";
	}
	case MappingKind::FKT: {
		const ConceptInfo *dst = catalog.FindConcept(rel->target);
		if (!dst) {
			Fail(at, "the concept \"" + rel->target + "\" is not registered");
		}
		return "SELECT " + key(m.column, rel->source) + ", " + key(EntityKeyColumn(dst->key_columns), rel->target) +
		       third + " FROM " + sql::Ident(dst->table) + " WHERE " + sql::Ident(m.column) + " IS NOT NULL";
	}
	case MappingKind::JV:
		break;
	}
	Fail(at, "the relationship \"" + member + "\" relates a concept to plain values (" + rel->mapping_text +
	             "); a path walks a relationship between concepts");
}

std::string QueryCompiler::ConceptNodes(const std::string &concept_name, bool qualified) {
	// A walk's start nodes are the concept's entities as a read of it gives them: those stored only in a
	// subtype's table too. An entity stored in two tables of one identity is one node.
	const ConceptInfo *info = shared_.catalog.FindConcept(concept_name);
	if (!info) {
		return std::string();
	}
	auto branches = ConceptBranches(concept_name);
	if (branches.empty()) {
		branches.emplace_back(concept_name, info->table);
	}
	std::string out;
	for (auto &branch : branches) {
		const ConceptInfo *held = shared_.catalog.FindConcept(branch.first);
		std::string key = AsText(sql::Ident(EntityKeyColumn(held->key_columns)));
		std::string name = qualified ? "concat(" + sql::Literal(branch.first + ":") + ", " + key + ")" : key;
		out += std::string(out.empty() ? "" : " UNION ") + "SELECT " + name + " FROM " + sql::Ident(branch.second);
	}
	return out;
}

std::string QueryCompiler::QualifiedRpqCall(const AstNode &options, const std::string &edges,
                                            const std::vector<std::string> &values) {
	// Its ends and nodes are "<Concept>:<key>" texts. A start value is a node so named, or a bare key naming
	// the nodes of every concept holding it; a start concept's nodes are its entities, its subtypes' included,
	// and those a start condition keeps are the nodes whose keys its query gives.
	const AstNode &start = options.Child(4);
	const AstNode &start_query = options.Child(5);
	if (!start.value.empty() && !shared_.catalog.FindConcept(start.value)) {
		Fail(start, "the start concept \"" + start.value + "\" is not registered");
	}
	auto ends = [&](const char *column) {
		return "SELECT \"" + std::string(column) + "\" FROM (" + edges + ") AS \"e\"(\"n\", \"d\", \"l\")";
	};
	std::string nodes = "SELECT DISTINCT \"n\" FROM (" + ends("n") + " UNION " + ends("d") +
	                    (start.value.empty() ? "" : " UNION " + ConceptNodes(start.value, true)) + ") AS \"w\"(\"n\")";
	std::string bare_key = "substr(\"n\", strpos(\"n\", ':') + 1)";
	std::string sources;
	if (!start_query.value.empty()) {
		sources = nodes + " WHERE " + bare_key + " IN (SELECT CAST(\"k\" AS VARCHAR) FROM (" + start_query.value +
		          ") AS \"s\"(\"k\"))";
	} else if (!start.value.empty()) {
		sources = ConceptNodes(start.value, true);
	} else if (!values.empty()) {
		std::string listed;
		for (auto &value : values) {
			listed += (listed.empty() ? "" : ", ") + value;
		}
		sources = nodes + " WHERE \"n\" IN (" + listed + ") OR " + bare_key + " IN (" + listed + ")";
	}
	const AstNode &selector = options.Child(0);
	const AstNode &k = options.Child(1);
	const AstNode &restrictor = options.Child(2);
	std::string call = "sovra_rpq_walk(" + sql::Literal(options.value) + ", " + sql::Literal(edges) + ", " +
	                   sql::Literal(selector.value) + ", " +
	                   std::to_string(ReadCount(k, k.value.empty() ? "0" : k.value, "k of the selector")) + ", " +
	                   sql::Literal(restrictor.value) + ", []::VARCHAR[]";
	if (!sources.empty()) {
		call += ", sources_query := " + sql::Literal(sources);
	}
	return call + ")";
}

void QueryCompiler::SetupTraversalVar(Var &var, const AstNode &options) {
	var.branches.clear();
	var.table_name.clear();
	if (options.name == plan::RPQ_MARKER) {
		// Children 0-5 by position, then start values [5] and label entries [16].
		if (options.ChildCount() < 6) {
			Fail(options, "the regular-path-query marker needs selector, k, restrictor, end, start concept and "
			              "start query children");
		}
		const AstNode &selector = options.Child(0);
		const AstNode &k = options.Child(1);
		const AstNode &restrictor = options.Child(2);
		const AstNode &start = options.Child(4);
		const AstNode &start_query = options.Child(5);
		std::vector<std::string> values;
		std::string edges;
		// One relationship keeping "<Concept>:<key>" names the nodes of every label so.
		bool qualified = false;
		for (size_t i = 6; i < options.ChildCount(); i++) {
			const AstNode &child = options.Child(i);
			if (child.Is(NodeCode::OPTIONS) && child.ChildCount() == 1) {
				qualified = qualified || QualifiedEdges(child.value, child.Child(0).value, child);
			}
		}
		for (size_t i = 6; i < options.ChildCount(); i++) {
			const AstNode &child = options.Child(i);
			if (child.Is(NodeCode::CONSTANT)) {
				values.push_back(sql::Literal(child.value));
			} else if (child.Is(NodeCode::OPTIONS) && child.ChildCount() == 1) {
				std::string label = "CAST(" + sql::Literal(child.name) + " AS VARCHAR)";
				edges += (edges.empty() ? "" : " UNION ALL ") +
				         EdgeRows(child.value, child.Child(0).value, label, false, child, true, qualified);
			} else {
				Fail(child, "expected a start value [5,,<value>] or a label entry [16,<label>,<concept>,[5,,<name>]]");
			}
		}
		if (edges.empty()) {
			Fail(options, "the regular path query names no relationship");
		}
		var.qualified_walk = qualified;
		if (qualified) {
			var.source_sql = QualifiedRpqCall(options, edges, values);
			return;
		}
		std::string call = "sovra_rpq_walk(" + sql::Literal(options.value) + ", " + sql::Literal(edges) + ", " +
		                   sql::Literal(selector.value) + ", " +
		                   std::to_string(ReadCount(k, k.value.empty() ? "0" : k.value, "k of the selector")) + ", " +
		                   sql::Literal(restrictor.value) + ", [";
		for (size_t i = 0; i < values.size(); i++) {
			call += (i ? ", " : "") + values[i];
		}
		call += "]::VARCHAR[]";
		if (!start_query.value.empty()) {
			call += ", sources_query := " + sql::Literal(start_query.value);
		} else if (!start.value.empty()) {
			if (!shared_.catalog.FindConcept(start.value)) {
				Fail(start, "the start concept \"" + start.value + "\" is not registered");
			}
			call += ", sources_query := " + sql::Literal(ConceptNodes(start.value, false));
		}
		var.source_sql = call + ")";
		return;
	}
	// Path traversal: [16,<relation>,<min>,[5,,<max>][5,,<start concept>][5,,<end concept>][5,,<start alias>]
	// [5,,<end alias>]] and maybe [5,,<walked concept>]
	if (options.ChildCount() != 5 && options.ChildCount() != 6) {
		Fail(options, "a path traversal needs [5,,<max>][5,,<start concept>][5,,<end concept>][5,,<start alias>]"
		              "[5,,<end alias>] and maybe [5,,<walked concept>]");
	}
	const AstNode &max_node = options.Child(0);
	if (max_node.value.empty() || max_node.value == "None") {
		Fail(max_node, "a path traversal needs a greatest number of hops; write relationship.repeat(min, max)");
	}
	int64_t min_hops = ReadCount(options, options.value, "least number of hops");
	int64_t max_hops = ReadCount(max_node, max_node.value, "greatest number of hops");
	if (min_hops < 0 || max_hops < min_hops) {
		Fail(options, "the hops of a path traversal must satisfy 0 <= min <= max, got " + std::to_string(min_hops) +
		                  " and " + std::to_string(max_hops));
	}
	// The edges are the walked relationship's pairs, wherever they are kept; the start variable's join keeps the
	// walks from its own entities (a hub's walk over the nodes' relationship goes on along every pair).
	const std::string &start_concept = options.Child(1).value;
	const std::string &walked = options.ChildCount() == 6 && !options.Child(5).value.empty() ? options.Child(5).value
	                                                                                       : start_concept;
	bool qualified = QualifiedEdges(walked, options.name, options);
	std::string edges = EdgeRows(walked, options.name, std::string(), true, options, false, qualified);
	var.qualified_walk = qualified;
	var.source_sql = "sovra_path_walk(" + sql::Literal(edges) + ", " + std::to_string(min_hops) + ", " +
	                 std::to_string(max_hops);
	if (min_hops == 0) {
		// The zero-hop walk of every entity of the start concept, one without edges too, named as the edges
		// name it.
		std::string nodes = ConceptNodes(start_concept, qualified);
		if (!nodes.empty()) {
			var.source_sql += ", start_query := " + sql::Literal(nodes);
		}
	}
	var.source_sql += ")";
}

std::string QueryCompiler::PathNodeAt(Var &walk, QueryCompiler *owner, const AstNode &node) {
	// The walk of an enclosing query is read by a condition of that query written by a compile of its own (a
	// negation, an arm or an existence test binding variables of its own): the step is that query's, and so are
	// the walk's rows the condition fixes, correlated on the walk's row.
	auto planned = owner ? owner->decided_.path_steps.find(walk.alias) : decided_.path_steps.end();
	if (!owner || planned == owner->decided_.path_steps.end() || !planned->second.readings.count(&node)) {
		Fail(node, "internal error: a path walk is read at a step that was not decided");
	}
	const SourcesDecision::PathStep &decided = planned->second;
	if (&node == decided.first && !decided.late) {
		WriteStepCondition(walk, *owner, decided);
	}
	return ColumnRef(walk, "node_id");
}

void QueryCompiler::WriteStepCondition(Var &walk, QueryCompiler &owner, const SourcesDecision::PathStep &decided) {
	std::string condition = owner.ColumnRef(walk, "step") + " = " + std::to_string(decided.step);
	// Written once: a part written again (a grouping key that is also the key of an aggregate's own rows)
	// writes none.
	if (!walk.step_written) {
		walk.step_written = true;
		walk.written_step = decided.step;
		owner.where_.emplace_back(condition);
	}
}

void QueryCompiler::PlanPathSteps(const AstNode &root, const PlannedVars &vars,
                                  const std::vector<plan::PrimitiveBinding> &bindings) {
	GroupScope groups = AggregatesScope();
	PathStepParts walked = PathStepPartsOf(groups, root, bindings, decided_);
	DecideReadingTotals(walked, decided_);
	if (body_ != Body::AGGREGATE_ROWS) {
		// The walks' readings, the landing of the member joins and the writing read it.
		compile::DecideApartAggregates(groups, root, decided_);
	}
	DecideWalkSteps(groups, walked, vars, decided_);
}

std::vector<TraversalBind> QueryCompiler::PlannedTraversalBinds(const AstNode &root,
                                                                const std::vector<std::string> &own_rows) {
	// An end of a walk that the query around reads: its compile's variables, those of the query these rows
	// are an aggregate's of among them.
	return compile::PlannedTraversalBinds(PlainScope(), root, own_rows);
}

void QueryCompiler::BindTraversals() {
	for (auto &bind : decided_.traversal_binds) {
		Var &walk = vars_.at(bind.traversal);
		auto own = vars_.find(bind.other);
		Var *found = own != vars_.end() ? &own->second : outer_->FindVarInScope(bind.other, nullptr);
		Var &other = *found;
		walk.bound_to.insert(bind.other);
		// A path walk's node ids are text; a regular path walk's ends are integers where the keys are. A walk
		// naming its nodes "<Concept>:<key>" binds the entity of that concept.
		std::string column = ColumnRef(walk, bind.column);
		bool text = walk.path_traversal;
		if (walk.qualified_walk) {
			where_.emplace_back(QualifiedKeyRef(other) + " = " + column);
			continue;
		}
		where_.emplace_back(AsText(KeyRef(other)) + " = " + (text ? column : AsText(column)));
	}
}

} // namespace compile
} // namespace sovra
