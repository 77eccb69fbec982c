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
#include "sql_text.hpp"

#include <algorithm>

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

int64_t ReadCount(const AstNode &at, const std::string &text, const std::string &what) {
	bool digits = !text.empty() && text.size() <= 18;
	size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
	digits = digits && text.size() > start;
	for (size_t i = start; digits && i < text.size(); i++) {
		digits = text[i] >= '0' && text[i] <= '9';
	}
	if (!digits) {
		Fail(at, "the " + what + " must be a whole number, got \"" + text + "\"");
	}
	return std::stoll(text);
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
		owner.where_.emplace_back(condition);
	}
}

void QueryCompiler::PathReadingsOf(const AstNode &node, const PlannedVars *planned, std::vector<const AstNode *> &out,
                                   std::vector<const AstNode *> *members) {
	// Written by compiles of their own, which decide their readings themselves (the parts beside a negation's
	// existence test, plan::LocalWrite::beside, are written here, up to what such compiles write in them).
	if (WrittenByAnother(node)) {
		return;
	}
	bool indexed = node.Is(NodeCode::COLUMN) && !node.children.empty() && !plan::OwnedByBridge(node);
	if (indexed && node.name == "node_id") {
		out.push_back(&node);
		if (members) {
			members->push_back(&node);  // a member of that name when its owner walks no path
		}
		return;
	}
	auto each = [&](const AstNode *child) { PathReadingsOf(*child, planned, out, members); };
	if (node.Is(NodeCode::WEIGHTED_CALL) && members) {
		members->push_back(&node);  // binds what it was decided to
	}
	if (!IsAggregateCall(node)) {
		for (auto &child : node.children) {
			each(child.get());
		}
		if (indexed && members) {
			members->push_back(&node);  // its index values are written before its join binds any
		}
		return;
	}
	// An aggregate as WriteAggregate writes it: the calls binding its own values and its filters, its argument,
	// its separator; then the keys of the rows of its own whose readings are its (ApartAggregate::path_keys),
	// which this compile writes too. Written over its own values, only those keys are written here.
	const AstNode &call = node.Is(NodeCode::ALIAS) ? node.Child(0) : node;
	std::optional<ApartAggregate> apart = ApartAggregateOf(call);
	if (apart && apart->road == ApartAggregate::Road::OWN_VALUES) {
		std::for_each(apart->path_keys.begin(), apart->path_keys.end(), each);
		return;
	}
	const AstNode *filters = nullptr, *separator = nullptr;
	std::vector<const AstNode *> args;
	for (auto &child : call.children) {
		if (child->Is(NodeCode::FILTERS)) {
			filters = child.get();
		} else if (child->Is(NodeCode::GROUPING) || (child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			continue;
		} else if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep") {
			separator = child.get();
		} else {
			args.push_back(child.get());
		}
	}
	std::vector<const AstNode *> value_calls = OwnValueCalls(call, planned);
	if (!value_calls.empty() && filters) {
		std::vector<const AstNode *> conditions;
		for (auto &cond : filters->children) {
			CollectConjuncts(*cond, conditions);
		}
		std::for_each(value_calls.begin(), value_calls.end(), each);
		for (auto *cond : conditions) {
			if (std::find(value_calls.begin(), value_calls.end(), cond) == value_calls.end()) {
				each(cond);
			}
		}
	} else if (filters) {
		for (auto &cond : filters->children) {
			each(cond.get());
		}
	}
	if (!args.empty()) {
		const AstNode *arg = args[0];
		const AstNode *value = plan::DistinctArgument(*arg);
		each(value ? value : arg);
	}
	if (separator && separator->ChildCount() == 1) {
		each(&separator->Child(0));
	}
	if (apart) {
		std::for_each(apart->path_keys.begin(), apart->path_keys.end(), each);
	}
}

void QueryCompiler::DecidePathSteps(const std::vector<const AstNode *> &parts, const PlannedVars *planned) {
	std::vector<const AstNode *> readings, members;
	for (auto *part : parts) {
		PathReadingsOf(*part, planned, readings, &members);
	}
	DecideIndexPlaces(members, planned);
	for (auto *node : readings) {
		const std::string &alias = node->value;
		// As the writer finds the alias: a variable of this compile's own, else of an enclosing compile's.
		QueryCompiler *owner = this;
		bool walk = false;
		if (const PlannedVar *var = planned ? planned->Find(alias) : nullptr) {
			walk = var->path_traversal;
		} else if (Var *var = planned ? nullptr : FindVar(alias)) {
			walk = var->path_traversal;
		} else if (Var *var = outer_ ? outer_->FindVarInScope(alias, &owner) : nullptr) {
			walk = var->path_traversal;
		}
		if (!walk) {
			continue;  // a member of another variable
		}
		if (node->ChildCount() != 1 || !node->Child(0).Is(NodeCode::CONSTANT)) {
			Fail(*node, "the node of a path at one step is written [1,node_id,<traversal>,[5,,<step>]]");
		}
		const AstNode &index = node->Child(0);
		int64_t step = ReadCount(index, index.value, "step of p.nodes(step)");
		if (step < 0) {
			Fail(index, "p.nodes(step) needs a step of 0 or more (0 is the start node), got " + std::to_string(step));
		}
		// A negation, an arm or an existence test binding variables of its own is a condition of the query around
		// it: it reads that query's walk at the step that query reads it at. An embedded query is a query of its
		// own, over rows of its own.
		for (QueryCompiler *scope = this; scope != owner; scope = scope->outer_) {
			if (scope->body_ != Body::EXISTENCE_TEST) {
				Fail(*node, "p.nodes(" + std::to_string(step) + ") reads a path walked by an enclosing query; read "
				                                                "it in the query that walks the path");
			}
		}
		SourcesDecision::PathStep &decided = owner->decided_.path_steps[alias];
		if (!decided.first) {
			decided.step = step;
			decided.first = node;
		} else if (decided.step != step) {
			Fail(*node, "the path \"" + alias + "\" is read at steps " + std::to_string(decided.step) + " and " +
			                std::to_string(step) + " in one query; a walk's rows are one node position each, so "
			                "p.nodes(i) keeps the rows of step i only. Read one step per query, or select "
			                "p.nodes[\"index\"] with the node (Concept(p.nodes)) and pick the steps from the rows");
		}
		decided.readings.insert(node);
	}
}

void QueryCompiler::PlanPathSteps(const AstNode &root, const PlannedVars &vars,
                                  const std::vector<plan::PrimitiveBinding> &bindings) {
	GroupScope groups = AggregatesScope();
	PathStepParts walked = PathStepPartsOf(groups, root, bindings, decided_);
	const std::vector<const AstNode *> &parts = walked.parts;
	DecideReadingTotals(walked, decided_);
	if (body_ != Body::AGGREGATE_ROWS) {
		// The walks' readings, the landing of the member joins and the writing read it.
		compile::DecideApartAggregates(groups, root, decided_);
	}
	decided_.path_steps.clear();
	DecidePathSteps(parts, &vars);
	std::vector<const AstNode *> late_readings;
	for (size_t i = walked.late_from; i < parts.size(); i++) {
		PathReadingsOf(*parts[i], &vars, late_readings);
	}
	for (auto &walk : decided_.path_steps) {
		walk.second.late = std::find(late_readings.begin(), late_readings.end(), walk.second.first) != late_readings.end();
	}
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
