#include "rule_engine.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

namespace sovra {

namespace {

const char kRegister[] = "sovra_register_datalog_rule";
const char kEvaluate[] = "sovra_evaluate_datalog_rules";

std::string Lower(std::string text) {
	for (auto &ch : text) {
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	return text;
}

[[noreturn]] void Refuse(const std::string &function_name, const std::string &what) {
	throw RuleError(function_name + ": " + what + ".");
}

// ---------------------------------------------------------------------------
// Relations: where a member of a concept is stored.

enum class StorageKind {
	PROPERTY_COLUMN, // column of the concept's table, keyed by K
	FK_COLUMN,       // FK:<col> on the source's table: target key per source key
	FKT_COLUMN,      // FKT:<col> on the target's table: source key per target key
	BRIDGE_JT,       // bridge between two concepts
	BRIDGE_JV,       // bridge from a concept to values
	ENTITY           // the rows of a concept
};

struct Relation {
	StorageKind kind = StorageKind::PROPERTY_COLUMN;
	std::string key;  // storage identity
	std::string path; // logical path
	std::string table;
	std::string key_column; // column kinds: K of `table`
	std::string column;     // column kinds: the column written
	const RelationshipInfo *relationship = nullptr;
	std::string owner_concept; // concept the member was found on
	std::string concept_name;  // ENTITY: the concept

	bool IsColumn() const {
		return kind == StorageKind::PROPERTY_COLUMN || kind == StorageKind::FK_COLUMN ||
		       kind == StorageKind::FKT_COLUMN;
	}
};

std::string ColumnKey(const std::string &table, const std::string &column) {
	return "C:" + Lower(table) + "." + Lower(column);
}

std::optional<Relation> ResolveConcept(const CatalogSnapshot &catalog, const std::string &concept_name) {
	const ConceptInfo *info = catalog.FindConcept(concept_name);
	if (!info) {
		return std::nullopt;
	}
	Relation relation;
	relation.kind = StorageKind::ENTITY;
	relation.key = "E:" + Lower(info->table);
	relation.path = concept_name;
	relation.table = info->table;
	relation.key_column = EntityKeyColumn(info->key_columns);
	relation.concept_name = concept_name;
	return relation;
}

std::optional<Relation> ResolveMember(const CatalogSnapshot &catalog, const std::string &concept_name,
                                      const std::string &member) {
	const ConceptInfo *info = catalog.FindConcept(concept_name);
	if (!info) {
		return std::nullopt;
	}
	Relation relation;
	relation.path = concept_name + "." + member;
	if (const PropertyInfo *property = catalog.FindProperty(concept_name, member)) {
		relation.kind = StorageKind::PROPERTY_COLUMN;
		relation.table = info->table;
		relation.key_column = EntityKeyColumn(info->key_columns);
		relation.column = property->column;
		relation.owner_concept = property->concept_name;
		relation.key = ColumnKey(relation.table, relation.column);
		return relation;
	}
	const RelationshipInfo *rel = catalog.FindRelationship(concept_name, member);
	if (!rel) {
		return std::nullopt;
	}
	relation.relationship = rel;
	relation.owner_concept = rel->source;
	const MappingText &m = rel->mapping;
	switch (m.kind) {
	case MappingKind::FK:
		relation.kind = StorageKind::FK_COLUMN;
		relation.table = info->table;
		relation.key_column = EntityKeyColumn(info->key_columns);
		relation.column = m.column;
		relation.key = ColumnKey(relation.table, relation.column);
		break;
	case MappingKind::FKT: {
		const ConceptInfo *target = catalog.FindConcept(rel->target);
		if (!target) {
			return std::nullopt;
		}
		relation.kind = StorageKind::FKT_COLUMN;
		relation.table = target->table;
		relation.key_column = EntityKeyColumn(target->key_columns);
		relation.column = m.column;
		relation.key = ColumnKey(relation.table, relation.column);
		break;
	}
	case MappingKind::JT:
	case MappingKind::JV:
		relation.kind = m.kind == MappingKind::JT ? StorageKind::BRIDGE_JT : StorageKind::BRIDGE_JV;
		relation.table = m.table;
		relation.key = "T:" + Lower(m.table);
		break;
	}
	return relation;
}

// ---------------------------------------------------------------------------
// The variables of a rule and the relations its nodes read.

using Scope = std::map<std::string, std::string>; // alias -> concept

void CollectScope(const AstNode &node, Scope &scope) {
	if (node.Is(NodeCode::SOURCES)) {
		for (auto &child : node.children) {
			const AstNode *var = child.get();
			if (var->Is(NodeCode::ALIAS) && var->ChildCount() == 1) {
				var = &var->Child(0);
			}
			if (var->Is(NodeCode::VARIABLE) && !var->name.empty()) {
				scope.emplace(var->name, var->value);
			}
		}
	}
	for (auto &child : node.children) {
		CollectScope(*child, scope);
	}
}

bool IsAggregateName(const std::string &name) {
	static const std::set<std::string> names = {
	    "count",        "sum",        "min",      "max",        "avg",     "median",    "mode",
	    "entropy",      "stddev_samp", "stddev_pop", "var_pop", "var_samp", "approx_count_distinct",
	    "product",      "string_join", "all_different", "sum_over", "avg_over", "min_over", "max_over",
	    "count_over",   "cumsum_asc", "cummax_asc", "cummin_asc", "rank", "dense_rank", "percent_rank",
	    "cume_dist",    "row_number", "top", "bottom", "top_distinct", "bottom_distinct"};
	return names.count(Lower(name)) > 0;
}

bool IsZeroConstant(const AstNode &node) {
	return node.Is(NodeCode::CONSTANT) && node.name.empty() && node.value == "0";
}

// One node that reads a relation. Nodes of one `atom` read the same relation
// row (one variable's property, or one relationship call) and are switched to
// the delta together.
struct Occurrence {
	const AstNode *node = nullptr;
	std::string key;
	std::string atom; // empty: cannot read a delta (entity rows)
};

struct ReadWalker {
	const CatalogSnapshot &catalog;
	const Scope &scope;
	std::vector<RelationUse> &reads;
	std::vector<Occurrence> &occurrences;

	void Use(const Relation &relation, const AstNode &node, const std::string &atom, bool negated, bool aggregated) {
		RelationUse use;
		use.key = relation.key;
		use.path = relation.path;
		use.negated = negated;
		use.aggregated = aggregated;
		reads.push_back(use);
		occurrences.push_back(Occurrence {&node, relation.key, atom});
	}

	void Walk(const AstNode &node, bool negated, bool aggregated) {
		switch (node.code) {
		case NodeCode::VARIABLE: {
			if (auto relation = ResolveConcept(catalog, node.value)) {
				Use(*relation, node, std::string(), negated, aggregated);
			}
			break;
		}
		case NodeCode::COLUMN: {
			auto it = scope.find(node.value);
			if (it != scope.end()) {
				if (auto relation = ResolveMember(catalog, it->second, node.name)) {
					Use(*relation, node, relation->key + "\x01" + node.value, negated, aggregated);
				}
			}
			break;
		}
		case NodeCode::RELATIONSHIP_CALL:
		case NodeCode::WEIGHTED_CALL: {
			auto it = scope.find(node.value);
			if (it != scope.end()) {
				if (auto relation = ResolveMember(catalog, it->second, node.name)) {
					Use(*relation, node, relation->key + "\x01#" + std::to_string(node.offset), negated, aggregated);
				}
			}
			break;
		}
		case NodeCode::FUNCTION_CALL:
			if (Lower(node.name) == "not") {
				negated = true;
			} else if (IsAggregateName(node.name)) {
				aggregated = true;
			}
			break;
		case NodeCode::BINARY: {
			std::string op = Lower(node.name);
			if (op == "not in") {
				negated = true;
			}
			// count(...) == 0: "there is none".
			if ((op == "==" || op == "=") && node.ChildCount() == 2 && node.Child(0).Is(NodeCode::FUNCTION_CALL) &&
			    Lower(node.Child(0).name) == "count" && IsZeroConstant(node.Child(1))) {
				negated = true;
			}
			break;
		}
		default:
			break;
		}
		for (auto &child : node.children) {
			Walk(*child, negated, aggregated);
		}
	}
};

// ---------------------------------------------------------------------------
// A rule resolved against the catalog: one unit per consequence.

struct Unit {
	const RegisteredRule *rule = nullptr;
	const Consequence *head = nullptr;
	HeadKind kind = HeadKind::PROPERTY;
	Relation relation;
	std::vector<RelationUse> reads;
	std::vector<Occurrence> occurrences;
};

struct AnalysedRule {
	const RegisteredRule *rule = nullptr;
	Scope scope;
	std::vector<Unit> units;
};

std::string HeadConcept(const Scope &scope, const std::string &alias, const RegisteredRule &rule,
                        const std::string &function_name) {
	auto it = scope.find(alias);
	if (it == scope.end()) {
		Refuse(function_name, "the head of the rule \"" + rule.name + "\" names the variable \"" + alias +
		                          "\", which its body does not bind; add the variable to the body's sources");
	}
	return it->second;
}

AnalysedRule Analyse(const RegisteredRule &rule, const CatalogSnapshot &catalog, const std::string &function_name) {
	AnalysedRule analysed;
	analysed.rule = &rule;
	const RuleText &text = *rule.text;
	CollectScope(*text.body, analysed.scope);
	std::vector<RelationUse> body_reads;
	std::vector<Occurrence> body_occurrences;
	ReadWalker body_walker {catalog, analysed.scope, body_reads, body_occurrences};
	for (auto &child : text.body->children) {
		if (!child->Is(NodeCode::PROJECTIONS)) {
			body_walker.Walk(*child, false, false);
		}
	}
	for (auto &head : text.consequences) {
		Unit unit;
		unit.rule = &rule;
		unit.head = &head;
		unit.kind = head.kind;
		unit.reads = body_reads;
		unit.occurrences = body_occurrences;
		auto unknown = [&](const std::string &concept_name) {
			Refuse(function_name, "the head of the rule \"" + rule.name + "\" writes \"" + concept_name + "." +
			                          head.member + "\", which is neither a registered property nor a relationship");
		};
		if (head.kind == HeadKind::ENTITY) {
			auto relation = ResolveConcept(catalog, head.member);
			if (!relation) {
				Refuse(function_name, "the rule \"" + rule.name + "\" creates entities of \"" + head.member +
				                          "\", which is not a registered concept");
			}
			unit.relation = *relation;
		} else {
			std::string concept_name = HeadConcept(analysed.scope, head.head_alias, rule, function_name);
			auto relation = ResolveMember(catalog, concept_name, head.member);
			if (!relation) {
				unknown(concept_name);
			}
			unit.relation = *relation;
			StorageKind kind = relation->kind;
			switch (head.kind) {
			case HeadKind::PROPERTY:
				if (kind == StorageKind::BRIDGE_JV) {
					unit.kind = HeadKind::VALUE_RELATIONSHIP;
				} else if (kind != StorageKind::PROPERTY_COLUMN && kind != StorageKind::FK_COLUMN) {
					Refuse(function_name, "the rule \"" + rule.name + "\" assigns \"" + relation->path +
					                          "\" a value, but it is a relationship between concepts; write the "
					                          "head as [14," + head.member + ",<source>,[5,,<target>]]");
				}
				if (!head.indexes.empty() && kind != StorageKind::BRIDGE_JV) {
					Refuse(function_name, "the head of the rule \"" + rule.name + "\" gives index values to \"" +
					                          relation->path + "\", which has no index columns");
				}
				break;
			case HeadKind::RELATIONSHIP:
				if (kind != StorageKind::FK_COLUMN && kind != StorageKind::FKT_COLUMN && kind != StorageKind::BRIDGE_JT) {
					Refuse(function_name, "the head [14," + head.member + ",...] of the rule \"" + rule.name +
					                          "\" needs a relationship between concepts; \"" + relation->path +
					                          "\" is not one");
				}
				if (kind == StorageKind::BRIDGE_JT && !relation->relationship->mapping.index_columns.empty()) {
					Refuse(function_name, "the relationship \"" + relation->path + "\" of the rule \"" + rule.name +
					                          "\" has index columns; write the head as a weighted call [27,...] with "
					                          "its index values");
				}
				break;
			case HeadKind::WEIGHTED_RELATIONSHIP:
				if (kind != StorageKind::BRIDGE_JT) {
					Refuse(function_name, "the weighted head of the rule \"" + rule.name + "\" writes \"" +
					                          relation->path + "\", which is not stored in a bridge table");
				}
				if (relation->relationship->mapping.value_column.empty()) {
					Refuse(function_name, "the weighted head of the rule \"" + rule.name + "\" writes \"" +
					                          relation->path + "\", whose bridge has no value column");
				}
				if (head.indexes.size() != relation->relationship->mapping.index_columns.size()) {
					Refuse(function_name, "the weighted head of the rule \"" + rule.name + "\" gives " +
					                          std::to_string(head.indexes.size()) + " index value(s) to \"" +
					                          relation->path + "\", which has " +
					                          std::to_string(relation->relationship->mapping.index_columns.size()));
				}
				break;
			default:
				break;
			}
			if (unit.kind == HeadKind::VALUE_RELATIONSHIP &&
			    head.indexes.size() != relation->relationship->mapping.index_columns.size()) {
				Refuse(function_name, "the head of the rule \"" + rule.name + "\" gives " +
				                          std::to_string(head.indexes.size()) + " index value(s) to \"" +
				                          relation->path + "\", which has " +
				                          std::to_string(relation->relationship->mapping.index_columns.size()));
			}
			if (relation->relationship &&
			    (relation->relationship->mapping.source_qualified || relation->relationship->mapping.target_qualified)) {
				Refuse(function_name, "the rule \"" + rule.name + "\" writes \"" + relation->path +
				                          "\", whose ends hold qualified keys; rule heads over qualified ends are not "
				                          "supported yet");
			}
			if (relation->IsColumn()) {
				// The rows a column head covers must all live in the table written back.
				std::string owner = relation->kind == StorageKind::FKT_COLUMN ? relation->relationship->target : concept_name;
				for (auto &descendant : catalog.Descendants(owner)) {
					const ConceptInfo *info = catalog.FindConcept(descendant);
					if (info && !info->synthetic && Lower(info->table) != Lower(relation->table)) {
						Refuse(function_name, "the rule \"" + rule.name + "\" writes \"" + relation->path +
						                          "\" of every " + owner + ", but the subtype " + descendant +
						                          " keeps its rows in the table \"" + info->table +
						                          "\"; rule heads over concepts whose subtypes have tables of their own "
						                          "are not supported yet: write the head through a variable of each subtype");
					}
				}
			}
			if (!head.target_alias.empty()) {
				HeadConcept(analysed.scope, head.target_alias, rule, function_name);
			}
		}
		// The head's own values read too (an aggregate head reads inside its aggregate).
		ReadWalker head_walker {catalog, analysed.scope, unit.reads, unit.occurrences};
		if (head.value) {
			head_walker.Walk(*head.value, false, false);
		}
		for (auto *index : head.indexes) {
			head_walker.Walk(*index, false, false);
		}
		for (auto &field : head.fields) {
			head_walker.Walk(*field.second, false, false);
		}
		analysed.units.push_back(std::move(unit));
	}
	return analysed;
}

// ---------------------------------------------------------------------------
// Strongly connected components over relation keys (reads -> writes).

struct Graph {
	std::vector<std::string> nodes;
	std::map<std::string, size_t> index;
	std::vector<std::set<size_t>> edges;

	size_t Node(const std::string &key) {
		auto it = index.find(key);
		if (it != index.end()) {
			return it->second;
		}
		index.emplace(key, nodes.size());
		nodes.push_back(key);
		edges.emplace_back();
		return nodes.size() - 1;
	}
};

// Tarjan's algorithm, iterative; components come out sinks first.
std::vector<std::vector<size_t>> Components(const Graph &graph) {
	size_t n = graph.nodes.size();
	std::vector<long> order(n, -1), low(n, 0);
	std::vector<bool> on_stack(n, false);
	std::vector<size_t> stack;
	std::vector<std::vector<size_t>> components;
	long counter = 0;
	std::vector<std::vector<size_t>> adjacency(n);
	for (size_t v = 0; v < n; v++) {
		adjacency[v].assign(graph.edges[v].begin(), graph.edges[v].end());
	}
	for (size_t root = 0; root < n; root++) {
		if (order[root] >= 0) {
			continue;
		}
		std::vector<std::pair<size_t, size_t>> frames = {{root, 0}};
		order[root] = low[root] = counter++;
		stack.push_back(root);
		on_stack[root] = true;
		while (!frames.empty()) {
			auto &frame = frames.back();
			size_t v = frame.first;
			if (frame.second < adjacency[v].size()) {
				size_t w = adjacency[v][frame.second++];
				if (order[w] < 0) {
					order[w] = low[w] = counter++;
					stack.push_back(w);
					on_stack[w] = true;
					frames.emplace_back(w, 0);
				} else if (on_stack[w]) {
					low[v] = std::min(low[v], order[w]);
				}
				continue;
			}
			if (low[v] == order[v]) {
				std::vector<size_t> component;
				size_t w;
				do {
					w = stack.back();
					stack.pop_back();
					on_stack[w] = false;
					component.push_back(w);
				} while (w != v);
				components.push_back(std::move(component));
			}
			frames.pop_back();
			if (!frames.empty()) {
				size_t parent = frames.back().first;
				low[parent] = std::min(low[parent], low[v]);
			}
		}
	}
	return components;
}

std::string JoinPaths(const std::set<std::string> &paths) {
	std::string out;
	for (auto &path : paths) {
		out += (out.empty() ? "" : ", ") + path;
	}
	return out;
}

std::vector<Stratum> StratifyUnits(const std::vector<AnalysedRule> &rules, const std::string &function_name) {
	Graph graph;
	std::map<std::string, std::set<std::string>> paths; // key -> logical paths (for messages)
	std::set<std::string> written;
	for (auto &rule : rules) {
		for (auto &unit : rule.units) {
			size_t head = graph.Node(unit.relation.key);
			written.insert(unit.relation.key);
			paths[unit.relation.key].insert(unit.relation.path);
			for (auto &read : unit.reads) {
				size_t from = graph.Node(read.key);
				paths[read.key].insert(read.path);
				graph.edges[from].insert(head);
			}
		}
	}
	auto components = Components(graph);
	std::vector<size_t> component_of(graph.nodes.size());
	for (size_t c = 0; c < components.size(); c++) {
		for (size_t v : components[c]) {
			component_of[v] = c;
		}
	}
	std::vector<Stratum> strata;
	for (size_t c = components.size(); c-- > 0;) {
		Stratum stratum;
		for (size_t v : components[c]) {
			if (written.count(graph.nodes[v])) {
				stratum.relations.push_back(graph.nodes[v]);
			}
		}
		if (stratum.relations.empty()) {
			continue;
		}
		std::sort(stratum.relations.begin(), stratum.relations.end());
		size_t v0 = components[c][0];
		stratum.recursive = components[c].size() > 1 || graph.edges[v0].count(v0) > 0;
		strata.push_back(std::move(stratum));
	}
	// Negation, and aggregation without a semiring, must not sit inside recursion.
	for (auto &rule : rules) {
		for (auto &unit : rule.units) {
			size_t head = graph.index.at(unit.relation.key);
			for (auto &read : unit.reads) {
				size_t from = graph.index.at(read.key);
				if (component_of[from] != component_of[head]) {
					continue;
				}
				std::set<std::string> cycle;
				for (size_t v : components[component_of[head]]) {
					cycle.insert(paths[graph.nodes[v]].begin(), paths[graph.nodes[v]].end());
				}
				if (read.negated) {
					Refuse(function_name, "the rules cannot be stratified: the rule \"" + rule.rule->name +
					                          "\" reads " + read.path + " under a negation inside the recursion of " +
					                          JoinPaths(cycle) +
					                          "; a negated relation must be fully derived before it is read");
				}
				if (read.aggregated && !rule.rule->text->semiring) {
					Refuse(function_name, "the rules cannot be stratified: the rule \"" + rule.rule->name +
					                          "\" aggregates " + read.path + " inside the recursion of " +
					                          JoinPaths(cycle) +
					                          " without a semiring; give the head property a semiring or move the "
					                          "aggregation out of the cycle");
				}
			}
		}
	}
	return strata;
}

std::vector<AnalysedRule> AnalyseAll(const std::vector<const RegisteredRule *> &rules, const CatalogSnapshot &catalog,
                                     const std::string &function_name) {
	std::vector<AnalysedRule> analysed;
	analysed.reserve(rules.size());
	for (auto *rule : rules) {
		analysed.push_back(Analyse(*rule, catalog, function_name));
	}
	return analysed;
}

} // namespace

// ---------------------------------------------------------------------------
// Public analysis

RuleDependencies AnalyseRule(const RegisteredRule &rule, const CatalogSnapshot &catalog,
                             const std::string &function_name) {
	AnalysedRule analysed = Analyse(rule, catalog, function_name);
	RuleDependencies deps;
	deps.rule_name = rule.name;
	std::set<std::tuple<std::string, std::string, bool, bool>> seen;
	for (auto &unit : analysed.units) {
		RelationUse write;
		write.key = unit.relation.key;
		write.path = unit.relation.path;
		deps.writes.push_back(write);
		for (auto &read : unit.reads) {
			if (seen.insert(std::make_tuple(read.key, read.path, read.negated, read.aggregated)).second) {
				deps.reads.push_back(read);
			}
		}
	}
	return deps;
}

std::vector<Stratum> Stratify(const std::vector<RuleDependencies> &rules,
                              const std::vector<const RegisteredRule *> &registered, const std::string &function_name) {
	// The same graph as StratifyUnits, built from dependency records.
	std::vector<AnalysedRule> shaped;
	for (size_t idx = 0; idx < rules.size(); idx++) {
		AnalysedRule rule;
		rule.rule = registered.at(idx);
		for (auto &write : rules[idx].writes) {
			Unit unit;
			unit.rule = rule.rule;
			unit.relation.key = write.key;
			unit.relation.path = write.path;
			unit.reads = rules[idx].reads;
			rule.units.push_back(std::move(unit));
		}
		shaped.push_back(std::move(rule));
	}
	return StratifyUnits(shaped, function_name);
}

void RuleCatalog::Register(const std::string &name, const std::string &text, const CatalogSnapshot &catalog) {
	if (name.empty()) {
		Refuse(kRegister, "the rule name is empty; pass the name to register the rule under");
	}
	RegisteredRule rule;
	rule.name = name;
	rule.text = std::make_shared<const RuleText>(ReadRuleText(text, kRegister));
	std::lock_guard<std::mutex> guard(mutex_);
	std::vector<const RegisteredRule *> program;
	for (auto &existing : rules_) {
		if (existing.name != name) {
			program.push_back(&existing);
		}
	}
	program.push_back(&rule);
	StratifyUnits(AnalyseAll(program, catalog, kRegister), kRegister);
	for (auto &existing : rules_) {
		if (existing.name == name) {
			existing = std::move(rule);
			return;
		}
	}
	rules_.push_back(std::move(rule));
}

void RuleCatalog::Clear() {
	std::lock_guard<std::mutex> guard(mutex_);
	rules_.clear();
}

std::vector<RegisteredRule> RuleCatalog::Rules() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return rules_;
}

std::vector<DependencyRow> DependencyRows(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog) {
	std::vector<DependencyRow> rows;
	for (auto &rule : rules) {
		RuleDependencies deps = AnalyseRule(rule, catalog, "sovra_datalog_dependencies");
		std::set<std::pair<std::string, std::string>> seen;
		for (auto &write : deps.writes) {
			bool any = false;
			for (auto &read : deps.reads) {
				any = true;
				if (seen.insert({write.path, read.path}).second) {
					rows.push_back(DependencyRow {rule.name, write.path, read.path});
				}
			}
			if (!any && seen.insert({write.path, std::string("\x01")}).second) {
				rows.push_back(DependencyRow {rule.name, write.path, std::nullopt});
			}
		}
	}
	return rows;
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

using sql::Ident;

// One head relation of a stratum with its working tables.
struct HeadRelation {
	Relation relation;
	std::vector<const Unit *> units;
	std::optional<Semiring> semiring;
	bool has_value = false;
	bool flag = false; // a property whose every head assigns True: FALSE elsewhere
	std::vector<std::string> row_columns; // columns of the working tables; the value last when has_value
	std::string delta_table;
	std::string new_table;   // a table, or (sums) a view of the working table's live rows
	std::string all_table;   // candidates with their number of values, for heads without a semiring
	std::string work_table;  // sums: the rows of the round, updated in place
	std::string delta_member;
	std::vector<std::string> unit_sql;         // full reads
	std::vector<std::vector<std::string>> variant_sql; // per unit: one per recursive atom
	// Keyed minimum / maximum: per unit, its delta reads with the head's aggregate left out (one
	// row per derivation, combined by the caller), or empty where the head has another shape.
	std::vector<std::vector<std::string>> flat_variant_sql;
	// Keyed minimum / maximum whose step rules all read "<best value of a source> + <weight>" (or *):
	// per step unit, the rows (target key, source key, weight) of its body, and the operator.
	std::vector<std::string> edge_sql;
	std::vector<char> edge_op;

	size_t KeyCount() const {
		return row_columns.size() - (has_value ? 1 : 0);
	}
};

bool IsTrueConstant(const AstNode *node) {
	return node && node->Is(NodeCode::CONSTANT) && node->name.empty() && (node->value == "True" || node->value == "true");
}

std::string Count(SqlRunner &sql, const std::string &query) {
	auto rows = sql.Query(query);
	if (rows.empty() || rows[0].empty() || !rows[0][0]) {
		return "0";
	}
	return *rows[0][0];
}

int64_t CountOf(SqlRunner &sql, const std::string &query) {
	return std::stoll(Count(sql, query));
}

class Evaluator {
public:
	Evaluator(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog, SqlRunner &sql,
	          const EvaluationOptions &options)
	    : rules_(rules), catalog_(catalog), sql_(sql), options_(options) {
	}

	int64_t Run() {
		std::vector<const RegisteredRule *> program;
		for (auto &rule : rules_) {
			program.push_back(&rule);
		}
		analysed_ = AnalyseAll(program, catalog_, kEvaluate);
		auto strata = StratifyUnits(analysed_, kEvaluate);
		for (auto &rule : analysed_) {
			for (auto &unit : rule.units) {
				const Relation &r = unit.relation;
				// A property column holds no key another table's rows point at; every other
				// head may change rows that key checks read.
				if (options_.written_tables && r.kind != StorageKind::PROPERTY_COLUMN) {
					options_.written_tables->push_back(r.table);
				}
				if (r.kind == StorageKind::BRIDGE_JT) {
					const MappingText &m = r.relationship->mapping;
					derived_key_columns_.insert(Lower(m.table + "." + m.source_column));
					derived_key_columns_.insert(Lower(m.table + "." + m.target_column));
				} else if (r.kind == StorageKind::FK_COLUMN || r.kind == StorageKind::FKT_COLUMN) {
					derived_key_columns_.insert(Lower(r.table + "." + r.column));
				}
			}
		}
		int64_t written = 0;
		for (auto &stratum : strata) {
			written += EvaluateStratum(stratum);
		}
		if (options_.derived_foreign_keys) {
			options_.derived_foreign_keys->insert(options_.derived_foreign_keys->end(), derived_keys_.begin(),
			                                      derived_keys_.end());
		}
		return written;
	}

private:
	const std::vector<RegisteredRule> &rules_;
	const CatalogSnapshot &catalog_;
	SqlRunner &sql_;
	const EvaluationOptions &options_;
	std::vector<AnalysedRule> analysed_;
	size_t table_counter_ = 0;
	std::map<std::string, bool> table_exists_;
	std::set<std::string> filled_; // working tables Fill has created
	std::map<std::string, bool> foreign_key_holds_;
	std::set<std::string> derived_key_columns_; // "<table>.<column>" of head relations, lower case
	// Columns written so far found to hold only keys of their foreign key's table.
	std::vector<DerivedForeignKey> derived_keys_;
	std::map<std::string, std::string> bridge_concepts_;       // relation key -> concept over the bridge
	std::map<std::string, std::string> delta_bridge_concepts_; // relation key -> concept over its delta

	// ---- building the head-row queries

	std::string VariableText(const Unit &unit, const std::string &alias) const {
		const Scope &scope = ScopeOf(unit);
		return WriteNode(NodeCode::VARIABLE, alias, scope.at(alias));
	}

	const Scope &ScopeOf(const Unit &unit) const {
		for (auto &rule : analysed_) {
			if (rule.rule == unit.rule) {
				return rule.scope;
			}
		}
		throw RuleError(std::string(kEvaluate) + ": internal error: a rule lost its variables.");
	}

	// Projections of a unit, in the order of the relation's row columns. `flat`: a property's value
	// without its head aggregate (see FlatHeadValue).
	std::vector<std::string> Projections(const HeadRelation &head, const Unit &unit, const NodeRewrite &rewrite,
	                                     bool flat = false) const {
		const Consequence &c = *unit.head;
		std::vector<std::string> out;
		auto value = [&](const AstNode *node) { return WriteTree(*node, rewrite); };
		switch (head.relation.kind) {
		case StorageKind::PROPERTY_COLUMN:
			out = {VariableText(unit, c.head_alias), value(flat ? FlatHeadValue(head, unit) : c.value)};
			break;
		case StorageKind::FK_COLUMN:
			out = {VariableText(unit, c.head_alias),
			       c.kind == HeadKind::RELATIONSHIP ? VariableText(unit, c.target_alias) : value(c.value)};
			break;
		case StorageKind::FKT_COLUMN:
			out = {VariableText(unit, c.target_alias), VariableText(unit, c.head_alias)};
			break;
		case StorageKind::BRIDGE_JT:
			out = {VariableText(unit, c.head_alias), VariableText(unit, c.target_alias)};
			for (auto *index : c.indexes) {
				out.push_back(value(index));
			}
			if (head.has_value) {
				out.push_back(c.value ? value(c.value) : WriteNode(NodeCode::CONSTANT, "", "null"));
			}
			break;
		case StorageKind::BRIDGE_JV:
			out = {VariableText(unit, c.head_alias)};
			for (auto *index : c.indexes) {
				out.push_back(value(index));
			}
			out.push_back(value(c.value));
			break;
		case StorageKind::ENTITY:
			for (auto &field : c.fields) {
				out.push_back(value(field.second));
			}
			break;
		}
		return out;
	}

	// The argument of a property head "min(<expr>)" (or max) whose aggregate is the semiring's
	// addition, in a rule with no other aggregate: the minimum over the derivations of a key equals
	// the minimum of the per-derivation values, so the rows may be combined after filtering. Null
	// for any other head.
	const AstNode *FlatHeadValue(const HeadRelation &head, const Unit &unit) const {
		const AstNode *value = unit.head->value;
		if (!head.semiring || unit.kind != HeadKind::PROPERTY || !value || !value->Is(NodeCode::FUNCTION_CALL) ||
		    value->ChildCount() != 1 || Lower(value->name) != head.semiring->AggregateFunction() ||
		    (head.semiring->addition != SemiringAddition::MIN && head.semiring->addition != SemiringAddition::MAX)) {
			return nullptr;
		}
		size_t aggregates = 0;
		std::vector<const AstNode *> pending = {unit.rule->text->tree.get()};
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			if (node->Is(NodeCode::FUNCTION_CALL) && IsAggregateName(node->name)) {
				aggregates++;
			}
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
		return aggregates == 1 ? &value->Child(0) : nullptr;
	}

	// A flat head value "<the relation of the source> + <weight>" (or *, either way round) where that
	// read is the unit's only read of the relation and the source is of the head's concept: the
	// source's alias, the weight node and the operator.
	bool EdgeShape(const HeadRelation &head, const Unit &unit, std::string &source, const AstNode *&weight,
	               char &op) const {
		const AstNode *value = FlatHeadValue(head, unit);
		if (!value || !value->Is(NodeCode::BINARY) || value->ChildCount() != 2 ||
		    (value->name != "+" && value->name != "*")) {
			return false;
		}
		const AstNode *own = nullptr;
		size_t reads = 0;
		for (auto &occurrence : unit.occurrences) {
			if (occurrence.key == head.relation.key) {
				reads++;
				own = occurrence.node;
			}
		}
		if (reads != 1 || !own->Is(NodeCode::COLUMN)) {
			return false;
		}
		if (&value->Child(0) == own) {
			weight = &value->Child(1);
		} else if (&value->Child(1) == own) {
			weight = &value->Child(0);
		} else {
			return false;
		}
		const Scope &scope = ScopeOf(unit);
		auto from = scope.find(own->value);
		auto to = scope.find(unit.head->head_alias);
		if (from == scope.end() || to == scope.end() || from->second != to->second) {
			return false;
		}
		source = own->value;
		op = value->name[0];
		return true;
	}

	// The rows (target key, source key, weight) of a unit of EdgeShape.
	std::string EdgeTree(const Unit &unit, const NodeRewrite &rewrite, const std::string &source,
	                     const AstNode &weight) const {
		return BodyProjecting(unit, rewrite,
		                      {VariableText(unit, unit.head->head_alias), VariableText(unit, source),
		                       WriteTree(weight, rewrite)});
	}

	std::string UnitTree(const HeadRelation &head, const Unit &unit, const NodeRewrite &rewrite,
	                     bool flat = false) const {
		return BodyProjecting(unit, rewrite, Projections(head, unit, rewrite, flat));
	}

	// The unit's rule body, rewritten, projecting `values` as __c0, __c1, ... in place of its own projections.
	std::string BodyProjecting(const Unit &unit, const NodeRewrite &rewrite, const std::vector<std::string> &values) const {
		std::vector<std::string> projections;
		for (size_t idx = 0; idx < values.size(); idx++) {
			projections.push_back(WriteNode(NodeCode::ALIAS, "__c" + std::to_string(idx), "", {values[idx]}));
		}
		std::string projection_text = WriteNode(NodeCode::PROJECTIONS, "", "", projections);
		const AstNode &body = *unit.rule->text->body;
		std::vector<std::string> children;
		bool placed = false;
		for (auto &child : body.children) {
			if (child->Is(NodeCode::PROJECTIONS)) {
				if (!placed) {
					children.push_back(projection_text);
					placed = true;
				}
				continue;
			}
			children.push_back(WriteTree(*child, rewrite));
		}
		if (!placed) {
			children.insert(children.begin(), projection_text);
		}
		return WriteNode(NodeCode::QUERY, body.name, body.value, children);
	}

	bool TableExists(const std::string &table) {
		auto it = table_exists_.find(Lower(table));
		if (it != table_exists_.end()) {
			return it->second;
		}
		std::string literal = sql::Literal(Lower(table));
		bool exists = CountOf(sql_, "SELECT count(*) FROM (SELECT table_name FROM duckdb_tables() WHERE lower(table_name) = " +
		                                literal + " UNION ALL SELECT view_name FROM duckdb_views() WHERE lower(view_name) = " +
		                                literal + ")") > 0;
		table_exists_.emplace(Lower(table), exists);
		return exists;
	}

	std::string Compile(const std::string &tree, const CatalogSnapshot &catalog, const Unit &unit) {
		CompileOptions options;
		options.join_optimisation = options_.join_optimisation;
		options.table_exists = [this](const std::string &table) { return TableExists(table); };
		options.verify_foreign_key = [this](const std::string &child_table, const std::string &child_column,
		                                    const std::string &parent_table, const std::string &parent_column) {
			// Working tables, and the columns rules write (rebuilt before anything reads
			// them), only ever hold values taken from keys.
			if (Lower(child_table).compare(0, 13, "__sovra_rule_") == 0 ||
			    derived_key_columns_.count(Lower(child_table + "." + child_column))) {
				return true;
			}
			std::string key = Lower(child_table + "\x01" + child_column + "\x01" + parent_table + "\x01" + parent_column);
			auto it = foreign_key_holds_.find(key);
			if (it == foreign_key_holds_.end()) {
				auto check = [&]() {
					try {
						return ForeignKeyHolds(sql_, child_table, child_column, parent_table, parent_column);
					} catch (const std::exception &) {
						return false;
					}
				};
				// Kept between evaluations unless a table it read is written meanwhile; the tables the
				// rules write are never checked (above), so a verdict holds for the whole evaluation.
				bool holds = options_.key_verdict
				                 ? options_.key_verdict("rule fk " + KeyCheckKey(child_table, child_column,
				                                                                 {{parent_table, parent_column, {}}}),
				                                        {child_table, parent_table}, check)
				                 : check();
				it = foreign_key_holds_.emplace(key, holds).first;
			}
			return it->second;
		};
		try {
			return CompileQuery(tree, catalog, options).sql;
		} catch (const std::exception &error) {
			Refuse(kEvaluate, std::string("cannot compile the body of the rule \"") + unit.rule->name + "\": " + error.what());
		}
	}

	// ---- working tables and storage

	std::string TempName(const std::string &what) {
		return "__sovra_rule_" + what + "_" + std::to_string(table_counter_++);
	}

	// SELECT of the relation's current rows, named like the row columns.
	std::string CurrentRows(const HeadRelation &head) const {
		const Relation &r = head.relation;
		if (r.IsColumn()) {
			std::string where = head.flag ? Ident(r.column) + " IS TRUE" : Ident(r.column) + " IS NOT NULL";
			return "SELECT " + Ident(r.key_column) + " AS \"k\", " + Ident(r.column) + " AS \"v\" FROM " +
			       Ident(r.table) + " WHERE " + where;
		}
		std::string columns;
		for (auto &column : head.row_columns) {
			columns += (columns.empty() ? "" : ", ") + Ident(column);
		}
		return "SELECT " + columns + " FROM " + Ident(r.table);
	}

	void ClearStorage(const HeadRelation &head) {
		const Relation &r = head.relation;
		if (r.IsColumn()) {
			sql_.Query("UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = " + (head.flag ? "FALSE" : "NULL"));
		} else {
			sql_.Query("DELETE FROM " + Ident(r.table));
		}
	}

	// Writes the rows of `table` (row columns) into the relation's storage;
	// rows with a key already stored replace its value.
	void Apply(const HeadRelation &head, const std::string &table) {
		const Relation &r = head.relation;
		if (r.IsColumn()) {
			sql_.Query("UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = \"__n\".\"v\" FROM " + Ident(table) +
			           " AS \"__n\" WHERE " + sql::Qualified(r.table, r.key_column) + " = \"__n\".\"k\"");
			return;
		}
		std::string columns;
		for (auto &column : head.row_columns) {
			columns += (columns.empty() ? "" : ", ") + Ident(column);
		}
		if (head.has_value) {
			std::string match;
			for (size_t idx = 0; idx < head.KeyCount(); idx++) {
				match += (match.empty() ? "" : " AND ") + sql::Qualified(r.table, head.row_columns[idx]) + " = " +
				         sql::Qualified("__n", head.row_columns[idx]);
			}
			sql_.Query("DELETE FROM " + Ident(r.table) + " USING " + Ident(table) + " AS \"__n\" WHERE " + match);
		}
		sql_.Query("INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + " FROM " + Ident(table));
	}

	// SELECT of the combined head rows of `sources` (SQL texts): distinct rows, or
	// one value per key combined by the semiring's addition (without a semiring:
	// the least value, and the number of distinct values in "__n" when asked).
	std::string CombinedRows(const HeadRelation &head, const std::vector<std::string> &sources, bool distinct,
	                         bool count_values) const {
		std::string inner;
		for (size_t idx = 0; idx < sources.size(); idx++) {
			inner += (idx ? " UNION ALL " : "") + std::string("SELECT * FROM (") + sources[idx] + ") AS \"__u" +
			         std::to_string(idx) + "\"";
		}
		std::string where;
		size_t width = head.row_columns.size();
		for (size_t idx = 0; idx < width; idx++) {
			// Index columns of bridges may hold NULL; ends and values may not.
			bool last = idx == width - 1;
			bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u) ||
			                (last && (head.has_value || head.relation.kind == StorageKind::BRIDGE_JV));
			if (required) {
				where += (where.empty() ? "" : " AND ") + Ident("__c" + std::to_string(idx)) + " IS NOT NULL";
			}
		}
		std::string keys;
		std::string group;
		for (size_t idx = 0; idx < head.KeyCount(); idx++) {
			keys += (keys.empty() ? "" : ", ") + Ident("__c" + std::to_string(idx)) + " AS " + Ident(head.row_columns[idx]);
			group += (group.empty() ? "" : ", ") + Ident("__c" + std::to_string(idx));
		}
		std::string from = " FROM (" + inner + ") AS \"__rows\" WHERE " + where;
		if (!head.has_value) {
			return std::string(distinct ? "SELECT DISTINCT " : "SELECT ") + keys + from;
		}
		std::string value = Ident("__c" + std::to_string(width - 1));
		std::string aggregate = head.semiring ? head.semiring->AggregateFunction() : "min";
		std::string select = "SELECT " + keys + ", " + aggregate + "(" + value + ") AS " + Ident(head.row_columns.back());
		if (count_values) {
			select += ", count(DISTINCT " + value + ") AS \"__n\"";
		}
		return select + from + " GROUP BY " + group;
	}

	// Refuses keys that the rules give two values without a semiring to combine them.
	void CheckConflicts(const HeadRelation &head, const std::string &table) {
		auto rows = sql_.Query("SELECT CAST(" + Ident(head.row_columns[0]) + " AS VARCHAR) FROM " + Ident(table) +
		                       " WHERE \"__n\" > 1 LIMIT 1");
		if (!rows.empty()) {
			Refuse(kEvaluate, "the rules give " + head.relation.path + " more than one value for the key " +
			                      (rows[0][0] ? *rows[0][0] : std::string("NULL")) +
			                      "; give the property a semiring to combine them, or make the rules agree");
		}
	}

	static int64_t RowCount(const std::vector<SqlRunner::Row> &rows) {
		return rows.empty() || rows[0].empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
	}

	int64_t CreateTable(const std::string &name, const std::string &select) {
		filled_.erase(name);
		return RowCount(sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(name) + " AS " + select));
	}

	// Puts the rows of `select` into the working table `name`: created at its first use, then
	// emptied and filled again. A table created or dropped inside the transaction is held until
	// the transaction ends, so a table per round would hold memory for every round; a table
	// reused holds the rows the rounds wrote (deleted rows too, until the end), which for rounds
	// that derive only new rows is no more than the relation holds. Later rows take the column
	// types of the first.
	int64_t Fill(const std::string &name, const std::string &select) {
		if (!filled_.count(name)) {
			int64_t count = CreateTable(name, select);
			filled_.insert(name);
			return count;
		}
		sql_.Query("DELETE FROM " + Ident(name));
		return RowCount(sql_.Query("INSERT INTO " + Ident(name) + " " + select));
	}

	// Fills the working table `name` with the head rows of `sources` that add to or improve
	// on the stored state. Returns their number.
	int64_t NewRows(const HeadRelation &head, const std::vector<std::string> &sources, const std::string &name) {
		if (sources.empty()) {
			return Fill(name, "SELECT * FROM " + Ident(head.delta_table) + " LIMIT 0");
		}
		std::string current = CurrentRows(head);
		if (!head.has_value) {
			// An anti-join: DuckDB builds it on the smaller side (usually the candidates).
			std::string match;
			for (size_t idx = 0; idx < head.row_columns.size(); idx++) {
				bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
				match += (match.empty() ? "" : " AND ") + sql::Qualified("__s", head.row_columns[idx]) +
				         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified("__c", head.row_columns[idx]);
			}
			return Fill(name, "SELECT * FROM (" + CombinedRows(head, sources, true, false) +
			                      ") AS \"__c\" WHERE NOT EXISTS (SELECT 1 FROM (" + current + ") AS \"__s\" WHERE " +
			                      match + ")");
		}
		std::string candidates = "(" + CombinedRows(head, sources, true, false) + ")";
		const std::string &all = head.all_table;
		if (!head.semiring) {
			Fill(all, CombinedRows(head, sources, true, true));
			CheckConflicts(head, all);
			candidates = "(SELECT * EXCLUDE (\"__n\") FROM " + Ident(all) + ")";
		}
		std::string on;
		for (size_t idx = 0; idx < head.KeyCount(); idx++) {
			on += (on.empty() ? "" : " AND ") + sql::Qualified("__c", head.row_columns[idx]) + " = " +
			      sql::Qualified("__s", head.row_columns[idx]);
		}
		std::string v = head.row_columns.back();
		std::string better = sql::Qualified("__s", v) + " IS NULL";
		if (head.semiring) {
			const char *cmp = head.semiring->addition == SemiringAddition::MIN ? " < " : " > ";
			better += " OR " + sql::Qualified("__c", v) + cmp + sql::Qualified("__s", v);
		}
		return Fill(name, "SELECT \"__c\".* FROM " + candidates + " AS \"__c\" LEFT JOIN (" + current +
		                      ") AS \"__s\" ON " + on + " WHERE " + better);
	}

	// ---- strata

	HeadRelation PlanRelation(const std::string &key) {
		HeadRelation head;
		for (auto &rule : analysed_) {
			for (auto &unit : rule.units) {
				if (unit.relation.key != key) {
					continue;
				}
				if (head.units.empty()) {
					head.relation = unit.relation;
				}
				head.units.push_back(&unit);
				if (!head.semiring && unit.rule->text->semiring) {
					head.semiring = unit.rule->text->semiring;
				}
			}
		}
		const Relation &r = head.relation;
		bool all_true = true;
		for (auto *unit : head.units) {
			all_true = all_true && unit->kind == HeadKind::PROPERTY && IsTrueConstant(unit->head->value);
			if (unit->kind == HeadKind::WEIGHTED_RELATIONSHIP) {
				head.has_value = true;
			}
		}
		switch (r.kind) {
		case StorageKind::PROPERTY_COLUMN:
		case StorageKind::FK_COLUMN:
		case StorageKind::FKT_COLUMN:
			head.row_columns = {"k", "v"};
			head.has_value = true;
			head.flag = r.kind == StorageKind::PROPERTY_COLUMN && all_true;
			break;
		case StorageKind::BRIDGE_JT: {
			const MappingText &m = r.relationship->mapping;
			head.row_columns = {m.source_column, m.target_column};
			head.row_columns.insert(head.row_columns.end(), m.index_columns.begin(), m.index_columns.end());
			if (head.has_value) {
				head.row_columns.push_back(m.value_column);
			}
			break;
		}
		case StorageKind::BRIDGE_JV: {
			const MappingText &m = r.relationship->mapping;
			head.row_columns = {m.source_column};
			head.row_columns.insert(head.row_columns.end(), m.index_columns.begin(), m.index_columns.end());
			head.row_columns.push_back(m.target_column);
			break;
		}
		case StorageKind::ENTITY:
			break;
		}
		if (head.semiring && !head.has_value) {
			head.semiring.reset(); // sets of rows: union
		}
		return head;
	}

	void CreateWorkingTables(HeadRelation &head) {
		head.delta_table = TempName("delta");
		head.new_table = TempName("new");
		head.all_table = head.new_table + "_all";
		head.delta_member = "__sovra_rule_delta_" + std::to_string(table_counter_++);
		const Relation &r = head.relation;
		std::string select;
		if (r.IsColumn()) {
			select = "SELECT " + Ident(r.key_column) + " AS \"k\", " + Ident(r.column) + " AS \"v\"";
		} else {
			for (auto &column : head.row_columns) {
				select += (select.empty() ? "SELECT " : ", ") + Ident(column);
			}
		}
		sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(head.delta_table) + " AS " + select + " FROM " +
		           Ident(r.table) + " LIMIT 0");
	}

	// Top-level conjuncts of a unit's body that call a relationship stored in a
	// bridge: they are compiled as rows of the bridge (a variable over a concept
	// whose table is the bridge, joined to the ends through its key columns), so
	// that the compiler's foreign-key join elimination can drop end variables that
	// are only used for their keys.
	struct BridgeCall {
		const AstNode *node = nullptr;
		Relation relation;
		std::string atom;
	};

	std::vector<BridgeCall> BridgeCalls(const Unit &unit) const {
		std::vector<BridgeCall> calls;
		const AstNode *filters = unit.rule->text->body->FindChild(NodeCode::FILTERS);
		if (!filters) {
			return calls;
		}
		const Scope &scope = ScopeOf(unit);
		std::vector<const AstNode *> pending;
		for (auto &child : filters->children) {
			pending.push_back(child.get());
		}
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			if (node->Is(NodeCode::CONJUNCTION)) {
				for (auto &child : node->children) {
					pending.push_back(child.get());
				}
				continue;
			}
			if (!node->Is(NodeCode::RELATIONSHIP_CALL) && !node->Is(NodeCode::WEIGHTED_CALL)) {
				continue;
			}
			auto source = scope.find(node->value);
			if (source == scope.end() || node->ChildCount() == 0 || !node->Child(0).Is(NodeCode::CONSTANT) ||
			    !node->Child(0).name.empty() || !scope.count(node->Child(0).value)) {
				continue;
			}
			auto relation = ResolveMember(catalog_, source->second, node->name);
			if (!relation || relation->kind != StorageKind::BRIDGE_JT) {
				continue;
			}
			const MappingText &m = relation->relationship->mapping;
			if (m.source_qualified || m.target_qualified) {
				continue;
			}
			if (node->Is(NodeCode::RELATIONSHIP_CALL) && node->ChildCount() != 1) {
				continue; // optional or otherwise marked calls keep their own form
			}
			if (node->Is(NodeCode::WEIGHTED_CALL) &&
			    (m.value_column.empty() || node->ChildCount() != 2 + m.index_columns.size())) {
				continue;
			}
			calls.push_back(BridgeCall {node, *relation, relation->key + "\x01#" + std::to_string(node->offset)});
		}
		std::sort(calls.begin(), calls.end(),
		          [](const BridgeCall &a, const BridgeCall &b) { return a.node->offset < b.node->offset; });
		return calls;
	}

	std::string BridgeConceptName(const std::string &relation_key, bool delta) const {
		auto &names = delta ? delta_bridge_concepts_ : bridge_concepts_;
		auto it = names.find(relation_key);
		return it == names.end() ? std::string() : it->second;
	}

	void AddBridgeConcept(CatalogData &data, const Relation &relation, const std::string &table, bool with_value,
	                      bool delta) {
		auto &names = delta ? delta_bridge_concepts_ : bridge_concepts_;
		if (names.count(relation.key)) {
			return;
		}
		const MappingText &m = relation.relationship->mapping;
		std::string name = "__sovra_rule_bridge_" + std::to_string(table_counter_++);
		names[relation.key] = name;
		ConceptInfo info;
		info.name = name;
		info.table = table;
		info.key_columns = {m.source_column};
		data.concepts[name] = info;
		std::vector<std::string> columns = m.index_columns;
		if (with_value && !m.value_column.empty()) {
			columns.push_back(m.value_column);
		}
		for (auto &column : columns) {
			data.properties[{name, "__c_" + column}] = PropertyInfo {name, "__c_" + column, column};
		}
		const RelationshipInfo &rel = *relation.relationship;
		for (int end = 0; end < 2; end++) {
			RelationshipInfo link;
			link.source = name;
			link.member = end == 0 ? "__src" : "__tgt";
			link.target = end == 0 ? rel.source : rel.target;
			link.mapping_text = "FK:" + (end == 0 ? m.source_column : m.target_column);
			link.mapping = ReadMappingText(link.mapping_text, link.target, kEvaluate);
			data.relationships[{name, link.member}] = link;
		}
		if (delta) {
			// Rows of a delta come from rows whose ends were keys: the bridge's keys hold for them too.
			std::vector<ForeignKeyEntry> copies;
			for (auto &fk : data.foreign_keys) {
				if (Lower(fk.child_table) == Lower(m.table) &&
				    (Lower(fk.child_column) == Lower(m.source_column) || Lower(fk.child_column) == Lower(m.target_column))) {
					ForeignKeyEntry copy = fk;
					copy.child_table = table;
					copies.push_back(copy);
				}
			}
			data.foreign_keys.insert(data.foreign_keys.end(), copies.begin(), copies.end());
		}
	}

	// The catalog the stratum's queries compile against: one extra member per
	// recursive relation reading its delta table, and the bridge concepts.
	CatalogSnapshot StratumCatalog(const std::vector<HeadRelation> &heads, bool recursive) {
		auto data = std::make_shared<CatalogData>(catalog_.Data());
		bridge_concepts_.clear();
		delta_bridge_concepts_.clear();
		for (auto &head : heads) {
			for (auto *unit : head.units) {
				for (auto &call : BridgeCalls(*unit)) {
					AddBridgeConcept(*data, call.relation, call.relation.table, true, false);
				}
			}
		}
		for (auto &head : heads) {
			if (!recursive) {
				break;
			}
			const Relation &r = head.relation;
			if (r.kind == StorageKind::BRIDGE_JT) {
				AddBridgeConcept(*data, r, head.delta_table, head.has_value, true);
			}
			RelationshipInfo info;
			info.member = head.delta_member;
			switch (r.kind) {
			case StorageKind::PROPERTY_COLUMN:
				info.source = r.owner_concept;
				info.mapping_text = "JV:" + head.delta_table + ":k:v";
				break;
			case StorageKind::FK_COLUMN:
				info.source = r.owner_concept;
				info.target = r.relationship->target;
				info.mapping_text = "JT:" + head.delta_table + ":k:v";
				break;
			case StorageKind::FKT_COLUMN:
				info.source = r.owner_concept;
				info.target = r.relationship->target;
				info.mapping_text = "JT:" + head.delta_table + ":v:k";
				break;
			case StorageKind::BRIDGE_JT:
			case StorageKind::BRIDGE_JV: {
				MappingText m = r.relationship->mapping;
				m.table = head.delta_table;
				if (!head.has_value) {
					m.value_column.clear();
				}
				info.source = r.owner_concept;
				info.target = r.relationship->target;
				info.mapping_text = WriteMappingText(m);
				break;
			}
			case StorageKind::ENTITY:
				continue;
			}
			info.mapping = ReadMappingText(info.mapping_text, info.target, kEvaluate);
			data->relationships[{info.source, info.member}] = info;
		}
		return CatalogSnapshot(data, catalog_.Version());
	}

	// The rewrite of one unit's tree: bridge calls as bridge rows (the call of
	// `delta_atom` reading the delta), other nodes of `delta_atom` renamed to the
	// delta member.
	NodeRewrite UnitRewrite(const Unit &unit, const std::vector<BridgeCall> &calls, const std::string &delta_atom,
	                        const std::map<std::string, const HeadRelation *> &by_key,
	                        std::shared_ptr<NodeRewrite> &self) const {
		std::map<const AstNode *, std::string> renamed;
		if (!delta_atom.empty()) {
			for (auto &occurrence : unit.occurrences) {
				if (occurrence.atom == delta_atom) {
					renamed[occurrence.node] = by_key.at(occurrence.key)->delta_member;
				}
			}
		}
		struct Bridged {
			std::string alias;
			std::vector<std::string> columns; // value column, then index columns
		};
		std::map<const AstNode *, Bridged> bridged;
		std::string extra_sources;
		std::string delta_source;
		for (size_t idx = 0; idx < calls.size(); idx++) {
			bool delta = calls[idx].atom == delta_atom;
			std::string concept_name = BridgeConceptName(calls[idx].relation.key, delta);
			if (concept_name.empty()) {
				continue;
			}
			std::string alias = "__sovra_b" + std::to_string(idx);
			const MappingText &m = calls[idx].relation.relationship->mapping;
			Bridged entry {alias, {}};
			if (calls[idx].node->Is(NodeCode::WEIGHTED_CALL)) {
				entry.columns.push_back(m.value_column);
				entry.columns.insert(entry.columns.end(), m.index_columns.begin(), m.index_columns.end());
			}
			bridged[calls[idx].node] = entry;
			renamed.erase(calls[idx].node);
			if (delta) {
				// The delta's rows come first: a recursive statement joins in the order written.
				delta_source = WriteNode(NodeCode::VARIABLE, alias, concept_name);
			} else {
				extra_sources += WriteNode(NodeCode::VARIABLE, alias, concept_name);
			}
		}
		const AstNode *sources = unit.rule->text->body->FindChild(NodeCode::SOURCES);
		self = std::make_shared<NodeRewrite>();
		NodeRewrite *rewrite = self.get();
		*self = [renamed, bridged, extra_sources, delta_source, sources,
		         rewrite](const AstNode &node) -> std::optional<std::string> {
			if (&node == sources) {
				std::vector<std::string> children;
				if (!delta_source.empty()) {
					children.push_back(delta_source);
				}
				for (auto &child : node.children) {
					children.push_back(WriteTree(*child, *rewrite));
				}
				children.push_back(extra_sources);
				return WriteNode(node.code, node.name, node.value, children);
			}
			auto b = bridged.find(&node);
			if (b != bridged.end()) {
				const std::string &alias = b->second.alias;
				std::vector<std::string> conjuncts = {
				    WriteNode(NodeCode::RELATIONSHIP_CALL, "__src", alias, {WriteNode(NodeCode::CONSTANT, "", node.value)}),
				    WriteNode(NodeCode::RELATIONSHIP_CALL, "__tgt", alias,
				              {WriteNode(NodeCode::CONSTANT, "", node.Child(0).value)})};
				// A weighted call's value and index values equal the bridge row's columns (a
				// primitive variable standing there is bound to the column).
				for (size_t idx = 0; idx < b->second.columns.size(); idx++) {
					conjuncts.push_back(WriteNode(NodeCode::BINARY, "=", "",
					                              {WriteTree(node.Child(idx + 1), *rewrite),
					                               WriteNode(NodeCode::COLUMN, "__c_" + b->second.columns[idx], alias)}));
				}
				std::string out = conjuncts[0];
				for (size_t idx = 1; idx < conjuncts.size(); idx++) {
					out = WriteNode(NodeCode::CONJUNCTION, "&", "", {out, conjuncts[idx]});
				}
				return out;
			}
			auto it = renamed.find(&node);
			if (it == renamed.end()) {
				return std::nullopt;
			}
			std::vector<std::string> children;
			for (auto &child : node.children) {
				children.push_back(WriteTree(*child, *rewrite));
			}
			return WriteNode(node.code, it->second, node.value, children);
		};
		return *self;
	}

	int64_t Written(const HeadRelation &head) {
		const Relation &r = head.relation;
		if (r.IsColumn()) {
			return CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table) + " WHERE " + Ident(r.column) +
			                         (head.flag ? " IS TRUE" : " IS NOT NULL"));
		}
		return CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table));
	}

	// The table that remembers which entities of `table` the rules created (their keys): an entity
	// the rules created leaves again once no rule derives it; one that was there before stays.
	static std::string CreatedEntitiesTable(const std::string &table) {
		return "sovra_rule_entities_" + Lower(table);
	}

	// Keys (column "k") of the rows of `table` that equal a row of `rows` in every column of `columns`.
	std::string KeysOfRows(const Relation &r, const std::string &rows, const std::vector<std::string> &columns) const {
		std::string match;
		for (auto &column : columns) {
			match += (match.empty() ? "" : " AND ") + sql::Qualified(r.table, column) + " IS NOT DISTINCT FROM " +
			         sql::Qualified("__n", column);
		}
		return "SELECT " + sql::Qualified(r.table, r.key_column) + " AS \"k\" FROM " + Ident(r.table) +
		       " WHERE EXISTS (SELECT 1 FROM " + Ident(rows) + " AS \"__n\" WHERE " + match + ")";
	}

	int64_t EvaluateEntities(const std::string &key) {
		int64_t written = 0;
		const Relation *relation = nullptr;
		// The keys of the entities the rules derive now, and of those this pass inserted.
		std::string derived = TempName("derived_entities");
		std::string created = TempName("created_entities");
		bool keyed = false;
		for (auto &rule : analysed_) {
			for (auto &unit : rule.units) {
				if (unit.relation.key != key) {
					continue;
				}
				HeadRelation head;
				head.relation = unit.relation;
				std::string tree = UnitTree(head, unit, NodeRewrite());
				std::string body = Compile(tree, catalog_, unit);
				const Relation &r = unit.relation;
				std::vector<std::string> columns;
				std::string select;
				for (size_t idx = 0; idx < unit.head->fields.size(); idx++) {
					columns.push_back(unit.head->fields[idx].first);
					select += (select.empty() ? "" : ", ") + Ident("__c" + std::to_string(idx)) + " AS " +
					          Ident(columns.back());
				}
				std::string rows = TempName("entities");
				sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(rows) + " AS SELECT DISTINCT " + select + " FROM (" +
				           body + ") AS \"__rows\"");
				std::string column_list;
				for (auto &column : columns) {
					column_list += (column_list.empty() ? "" : ", ") + Ident(column);
				}
				std::string fresh = TempName("fresh_entities");
				auto key_it = std::find_if(columns.begin(), columns.end(),
				                           [&](const std::string &c) { return Lower(c) == Lower(r.key_column); });
				if (key_it != columns.end()) {
					std::string k = *key_it;
					std::string sets;
					for (auto &column : columns) {
						if (column != k) {
							sets += (sets.empty() ? "" : ", ") + Ident(column) + " = " + sql::Qualified("__n", column);
						}
					}
					if (!sets.empty()) {
						sql_.Query("UPDATE " + Ident(r.table) + " SET " + sets + " FROM " + Ident(rows) +
						           " AS \"__n\" WHERE " + sql::Qualified(r.table, r.key_column) + " = " +
						           sql::Qualified("__n", k));
					}
					sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(fresh) + " AS SELECT " + column_list + " FROM " +
					           Ident(rows) + " AS \"__n\" WHERE " + sql::Qualified("__n", k) +
					           " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + Ident(r.table) + " WHERE " +
					           sql::Qualified(r.table, r.key_column) + " = " + sql::Qualified("__n", k) + ")");
				} else {
					sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(fresh) + " AS SELECT * FROM " + Ident(rows) +
					           " EXCEPT SELECT " + column_list + " FROM " + Ident(r.table));
				}
				sql_.Query("INSERT INTO " + Ident(r.table) + " (" + column_list + ") SELECT " + column_list + " FROM " +
				           Ident(fresh));
				if (!r.key_column.empty()) {
					std::string verb = keyed ? "INSERT INTO " : "CREATE OR REPLACE TEMP TABLE ";
					std::string as = keyed ? " " : " AS ";
					sql_.Query(verb + Ident(derived) + as + KeysOfRows(r, rows, columns));
					sql_.Query(verb + Ident(created) + as + KeysOfRows(r, fresh, columns));
					keyed = true;
					relation = &unit.relation;
				}
				written += CountOf(sql_, "SELECT count(*) FROM " + Ident(rows));
				sql_.Query("DROP TABLE " + Ident(rows));
				sql_.Query("DROP TABLE " + Ident(fresh));
			}
		}
		if (keyed) {
			written += RetireEntities(*relation, derived, created);
			sql_.Query("DROP TABLE " + Ident(derived));
			sql_.Query("DROP TABLE " + Ident(created));
		}
		return written;
	}

	// Removes the entities the rules created earlier that no rule derives now, and remembers the ones
	// this pass created. Returns how many entities left.
	int64_t RetireEntities(const Relation &r, const std::string &derived, const std::string &created) {
		std::string remembered = Ident(CreatedEntitiesTable(r.table));
		std::string key = Ident(r.key_column);
		sql_.Query("CREATE TABLE IF NOT EXISTS " + remembered + " AS SELECT " + key + " AS \"k\" FROM " + Ident(r.table) +
		           " LIMIT 0");
		std::string stale = "SELECT \"k\" FROM " + remembered + " EXCEPT SELECT \"k\" FROM " + Ident(derived);
		int64_t gone = CountOf(sql_, "SELECT count(*) FROM (" + stale + ")");
		if (gone > 0) {
			sql_.Query("DELETE FROM " + Ident(r.table) + " WHERE " + key + " IN (" + stale + ")");
			sql_.Query("DELETE FROM " + remembered + " WHERE \"k\" NOT IN (SELECT \"k\" FROM " + Ident(derived) +
			           " WHERE \"k\" IS NOT NULL)");
		}
		sql_.Query("INSERT INTO " + remembered + " SELECT DISTINCT \"k\" FROM " + Ident(created) + " WHERE \"k\" IS NOT NULL"
		           " EXCEPT SELECT \"k\" FROM " + remembered);
		return gone;
	}

	int64_t EvaluateStratum(const Stratum &stratum) {
		std::vector<HeadRelation> heads;
		std::set<std::string> paths;
		for (auto &key : stratum.relations) {
			if (key.compare(0, 2, "E:") == 0) {
				if (stratum.recursive) {
					Refuse(kEvaluate, "the rules creating entities of " + key.substr(2) +
					                      " sit inside a recursion; entity creations must not depend on their own "
					                      "results");
				}
				continue;
			}
			heads.push_back(PlanRelation(key));
			paths.insert(heads.back().relation.path);
		}
		// A column noted in an earlier stratum no longer counts once its table, or the table of its
		// keys, is written again (a property updated in place, or new entities, remove no key).
		for (auto &head : heads) {
			if (head.relation.kind == StorageKind::PROPERTY_COLUMN) {
				continue;
			}
			std::string table = Lower(head.relation.table);
			derived_keys_.erase(std::remove_if(derived_keys_.begin(), derived_keys_.end(),
			                                   [&](const DerivedForeignKey &key) {
				                                   return Lower(key.child_table) == table ||
				                                          Lower(key.parent_table) == table;
			                                   }),
			                    derived_keys_.end());
		}
		int64_t written = 0;
		for (auto &key : stratum.relations) {
			if (key.compare(0, 2, "E:") == 0) {
				written += EvaluateEntities(key);
			}
		}
		// Entities the rules created may have left: a column noted to hold only their keys no longer counts.
		for (auto &rule : analysed_) {
			for (auto &unit : rule.units) {
				if (unit.relation.kind != StorageKind::ENTITY ||
				    std::find(stratum.relations.begin(), stratum.relations.end(), unit.relation.key) ==
				        stratum.relations.end()) {
					continue;
				}
				std::string table = Lower(unit.relation.table);
				derived_keys_.erase(std::remove_if(derived_keys_.begin(), derived_keys_.end(),
				                                   [&](const DerivedForeignKey &fk) {
					                                   return Lower(fk.parent_table) == table;
				                                   }),
				                    derived_keys_.end());
			}
		}
		if (heads.empty()) {
			return written;
		}
		for (auto &head : heads) {
			CreateWorkingTables(head);
		}
		std::map<std::string, const HeadRelation *> by_key;
		for (auto &head : heads) {
			by_key[head.relation.key] = &head;
		}
		CatalogSnapshot stratum_catalog = StratumCatalog(heads, stratum.recursive);
		bool sum_mode = false;
		for (auto &head : heads) {
			sum_mode = sum_mode || (stratum.recursive && head.semiring && !head.semiring->Idempotent());
		}
		// Head-row queries: full reads, and one variant per recursive atom reading its delta.
		for (auto &head : heads) {
			for (auto *unit : head.units) {
				auto calls = BridgeCalls(*unit);
				std::shared_ptr<NodeRewrite> holder;
				head.unit_sql.push_back(
				    Compile(UnitTree(head, *unit, UnitRewrite(*unit, calls, std::string(), by_key, holder)),
				            stratum_catalog, *unit));
				std::vector<std::string> variants;
				if (stratum.recursive && !sum_mode) {
					std::vector<std::string> atoms;
					for (auto &occurrence : unit->occurrences) {
						if (!occurrence.atom.empty() && by_key.count(occurrence.key) &&
						    std::find(atoms.begin(), atoms.end(), occurrence.atom) == atoms.end()) {
							atoms.push_back(occurrence.atom);
						}
					}
					for (auto &atom : atoms) {
						variants.push_back(Compile(UnitTree(head, *unit, UnitRewrite(*unit, calls, atom, by_key, holder)),
						                           stratum_catalog, *unit));
					}
					// A keyed minimum or maximum filters a round's rows by the best value found so far
					// before it combines them: compiled without the head's aggregate where that is sound.
					std::vector<std::string> flat;
					if (atoms.size() == 1 && heads.size() == 1 && head.relation.kind == StorageKind::PROPERTY_COLUMN &&
					    FlatHeadValue(head, *unit)) {
						try {
							flat.push_back(Compile(
							    UnitTree(head, *unit, UnitRewrite(*unit, calls, atoms[0], by_key, holder), true),
							    stratum_catalog, *unit));
						} catch (const RuleError &) {
							flat.clear(); // the aggregated form is used
						}
					}
					std::string edges;
					std::string source;
					const AstNode *weight = nullptr;
					char op = 0;
					if (!flat.empty() && EdgeShape(head, *unit, source, weight, op)) {
						try {
							edges = Compile(EdgeTree(*unit, UnitRewrite(*unit, calls, std::string(), by_key, holder),
							                         source, *weight),
							                stratum_catalog, *unit);
						} catch (const RuleError &) {
							edges.clear(); // the recursive statement derives the values
						}
					}
					head.edge_sql.push_back(edges);
					head.edge_op.push_back(op);
					head.flat_variant_sql.push_back(std::move(flat));
				} else {
					head.flat_variant_sql.emplace_back();
					head.edge_sql.emplace_back();
					head.edge_op.push_back(0);
				}
				head.variant_sql.push_back(std::move(variants));
			}
		}
		if (stratum.recursive && !sum_mode &&
		    (RunPairsInEngine(heads, stratum_catalog) || RunAsOneStatement(heads) || RunKeyedStatement(heads, paths))) {
			// Written.
		} else {
			for (auto &head : heads) {
				ClearStorage(head);
			}
			if (!stratum.recursive) {
				for (auto &head : heads) {
					NewRows(head, head.unit_sql, head.new_table);
					Apply(head, head.new_table);
				}
			} else if (sum_mode) {
				RunToConvergence(heads, paths);
			} else {
				RunSemiNaive(heads, paths);
			}
		}
		for (auto &head : heads) {
			written += Written(head);
			if (!head.work_table.empty()) {
				sql_.Query("DROP VIEW IF EXISTS " + Ident(head.new_table));
			}
			for (auto *table : {&head.delta_table, &head.new_table, &head.all_table, &head.work_table}) {
				if (!table->empty() && (table != &head.new_table || head.work_table.empty())) {
					sql_.Query("DROP TABLE IF EXISTS " + Ident(*table));
					filled_.erase(*table);
				}
			}
		}
		return written;
	}

	[[noreturn]] void NotConverged(const std::set<std::string> &paths, int64_t rounds) {
		Refuse(kEvaluate, "the rules of " + JoinPaths(paths) + " did not converge within " +
		                      std::to_string(rounds) +
		                      " rounds (sovra_max_fixpoint_iterations); a counting or real-valued sum over a cycle "
		                      "grows without end");
	}

	[[noreturn]] void Diverges(const std::set<std::string> &paths, int64_t round, const std::string &why) {
		Refuse(kEvaluate, "the rules of " + JoinPaths(paths) + " did not converge: " + why + " (round " +
		                      std::to_string(round) + "); a counting or summing rule over a cycle of the data "
		                      "grows without end. Break the cycle in the data, or aggregate with min or max");
	}

	void CheckInterrupt() {
		if (options_.interrupted && options_.interrupted()) {
			Refuse(kEvaluate, "the evaluation of the rules was interrupted");
		}
	}

	// ---- sets of pairs in memory

	// The names of the columns of `select` when it has `count` columns, each of an integer type
	// that a BIGINT holds exactly; empty otherwise.
	std::vector<std::string> IntegerColumns(const std::string &select, size_t count) {
		static const std::set<std::string> integers = {"BIGINT",   "INTEGER",   "SMALLINT", "TINYINT",
		                                               "UINTEGER", "USMALLINT", "UTINYINT"};
		auto rows = sql_.Query("SELECT column_name, column_type FROM (DESCRIBE " + select + ")");
		std::vector<std::string> names;
		if (rows.size() != count) {
			return names;
		}
		for (auto &row : rows) {
			if (row.size() < 2 || !row[0] || !row[1] || !integers.count(*row[1])) {
				return {};
			}
			names.push_back(*row[0]);
		}
		return names;
	}

	// Reads the two columns of `select` as BIGINT pairs, leaving out rows with a NULL.
	bool ReadPairs(const std::string &select, std::vector<int64_t> &first, std::vector<int64_t> &second) {
		auto names = IntegerColumns(select, 2);
		if (names.empty()) {
			return false;
		}
		std::string a = sql::Qualified("__p", names[0]), b = sql::Qualified("__p", names[1]);
		SqlRunner::Columns columns;
		if (!sql_.ReadColumns("SELECT CAST(" + a + " AS BIGINT), CAST(" + b + " AS BIGINT) FROM (" + select +
		                          ") AS \"__p\" WHERE " + a + " IS NOT NULL AND " + b + " IS NOT NULL",
		                      "ii", columns)) {
			return false;
		}
		first = std::move(columns.ints[0]);
		second = std::move(columns.ints[1]);
		return true;
	}

	// The rows of one relationship call "<from>.<member> = <to>" of a step rule, as the rule's
	// body reads them: a query of its own over the call and its two variables, projecting the
	// variable the pair joins on first.
	std::string CallRows(const Unit &unit, const AstNode &call, const std::string &from, const std::string &to,
	                     const CatalogSnapshot &stratum_catalog) {
		const Scope &scope = ScopeOf(unit);
		std::string sources = WriteNode(NodeCode::VARIABLE, call.value, scope.at(call.value)) +
		                      WriteNode(NodeCode::VARIABLE, call.Child(0).value, scope.at(call.Child(0).value));
		std::string filter = WriteTree(call);
		auto relation = ResolveMember(catalog_, scope.at(call.value), call.name);
		std::string bridge = relation ? BridgeConceptName(relation->key, false) : std::string();
		if (!bridge.empty()) {
			// As the rule's own query reads it: rows of the bridge, joined to the ends by their keys.
			sources += WriteNode(NodeCode::VARIABLE, "__sovra_b0", bridge);
			filter = WriteNode(NodeCode::CONJUNCTION, "&", "",
			                   {WriteNode(NodeCode::RELATIONSHIP_CALL, "__src", "__sovra_b0",
			                              {WriteNode(NodeCode::CONSTANT, "", call.value)}),
			                    WriteNode(NodeCode::RELATIONSHIP_CALL, "__tgt", "__sovra_b0",
			                              {WriteNode(NodeCode::CONSTANT, "", call.Child(0).value)})});
		}
		std::string projections =
		    WriteNode(NodeCode::ALIAS, "__c0", "", {WriteNode(NodeCode::VARIABLE, from, scope.at(from))}) +
		    WriteNode(NodeCode::ALIAS, "__c1", "", {WriteNode(NodeCode::VARIABLE, to, scope.at(to))});
		std::string tree = "[9,,,[10,,," + projections + "][11,,," + filter + "][12,,,][13,,," + sources + "][15,,,]]";
		return Compile(tree, stratum_catalog, unit);
	}

	// How a step rule derives pairs from the pair of the round before, when its body is
	// exactly the relation's own call "a.<head> = b" and calls of other relationships that
	// each lead one end of the head away from a or b; false for any other shape. `moves`
	// receives the query of each call followed.
	bool PairStepOf(const HeadRelation &head, const Unit &unit, const CatalogSnapshot &stratum_catalog,
	                PairStep &step, std::vector<std::string> &moves) {
		const AstNode &body = *unit.rule->text->body;
		const AstNode *sources = nullptr, *filters = nullptr;
		for (auto &child : body.children) {
			if (child->Is(NodeCode::SOURCES)) {
				sources = child.get();
			} else if (child->Is(NodeCode::FILTERS)) {
				filters = child.get();
			} else if (!child->children.empty() || !child->name.empty() || !child->value.empty() ||
			           !(child->Is(NodeCode::PROJECTIONS) || child->Is(NodeCode::GROUPING) || child->Is(NodeCode::CTES))) {
				return false;
			}
		}
		if (!sources || !filters || !body.name.empty() || !body.value.empty()) {
			return false;
		}
		std::set<std::string> variables;
		for (auto &child : sources->children) {
			if (!child->Is(NodeCode::VARIABLE) || child->name.empty() || !child->children.empty() ||
			    !variables.insert(child->name).second) {
				return false;
			}
		}
		std::vector<const AstNode *> calls;
		std::vector<const AstNode *> pending;
		for (auto &child : filters->children) {
			pending.push_back(child.get());
		}
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			if (node->Is(NodeCode::CONJUNCTION) && (node->name == "&" || Lower(node->name) == "and") &&
			    node->value.empty()) {
				for (auto &child : node->children) {
					pending.push_back(child.get());
				}
				continue;
			}
			if (!node->Is(NodeCode::RELATIONSHIP_CALL) || node->ChildCount() != 1 || !variables.count(node->value)) {
				return false;
			}
			const AstNode &target = node->Child(0);
			if (!target.Is(NodeCode::CONSTANT) || !target.name.empty() || !target.children.empty() ||
			    !variables.count(target.value) || target.value == node->value) {
				return false;
			}
			calls.push_back(node);
		}
		const Scope &scope = ScopeOf(unit);
		const AstNode *own = nullptr;
		std::vector<const AstNode *> others;
		for (auto *call : calls) {
			auto relation = ResolveMember(catalog_, scope.at(call->value), call->name);
			if (!relation) {
				return false;
			}
			if (relation->key == head.relation.key) {
				if (own || relation->kind != StorageKind::BRIDGE_JT ||
				    Lower(relation->relationship->mapping.source_column) != Lower(head.row_columns[0]) ||
				    Lower(relation->relationship->mapping.target_column) != Lower(head.row_columns[1])) {
					return false;
				}
				own = call;
			} else {
				others.push_back(call);
			}
		}
		if (!own) {
			return false;
		}
		const std::string a = own->value, b = own->Child(0).value;
		const std::string ends[2] = {unit.head->head_alias, unit.head->target_alias};
		if (ends[0] == ends[1]) {
			return false;
		}
		std::set<std::string> used = {a, b};
		size_t followed = 0;
		for (int end = 0; end < 2; end++) {
			if (ends[end] == a || ends[end] == b) {
				step.start[end] = ends[end] == a ? 0 : 1;
				step.moves[end] = -1;
				continue;
			}
			// The one call that joins a or b to this end.
			const AstNode *via = nullptr;
			std::string from;
			for (auto *call : others) {
				std::string source = call->value, target = call->Child(0).value;
				if ((source == ends[end] && (target == a || target == b)) ||
				    (target == ends[end] && (source == a || source == b))) {
					if (via) {
						return false;
					}
					via = call;
					from = source == ends[end] ? target : source;
				}
			}
			if (!via || !used.insert(ends[end]).second) {
				return false;
			}
			step.start[end] = from == a ? 0 : 1;
			step.moves[end] = static_cast<int>(moves.size());
			moves.push_back(CallRows(unit, *via, from, ends[end], stratum_catalog));
			followed++;
		}
		// Every call is followed once and every variable is an end of the relation's call or of
		// the head: nothing else filters the rows.
		return followed == others.size() && used.size() == variables.size();
	}

	// A set of pairs of integer keys derived by linear rules whose steps PairStepOf reads: the
	// rows of the other relations are read once, the rounds run in memory over the pairs new
	// in the round before, and the relation's table then receives only the difference (the
	// rows it no longer holds deleted, the new ones inserted). False, having written nothing,
	// for any other shape; the recursive statement then derives the rows.
	bool RunPairsInEngine(std::vector<HeadRelation> &heads, const CatalogSnapshot &stratum_catalog) {
		if (heads.size() != 1) {
			return false;
		}
		HeadRelation &head = heads[0];
		const Relation &r = head.relation;
		if (r.kind != StorageKind::BRIDGE_JT || head.has_value || head.row_columns.size() != 2 ||
		    r.relationship->source != r.relationship->target) {
			return false;
		}
		std::vector<std::string> base, step_sql;
		if (!LinearUnits(head, base, step_sql)) {
			return false;
		}
		// Every variable of every rule ranges over the relation's one concept, so a pair's keys
		// are rows of that concept whichever rule derived them.
		const std::string &concept_name = r.relationship->source;
		for (auto *unit : head.units) {
			if (unit->kind != HeadKind::RELATIONSHIP || !unit->head->indexes.empty() ||
			    Lower(unit->relation.relationship->mapping.source_column) != Lower(head.row_columns[0]) ||
			    Lower(unit->relation.relationship->mapping.target_column) != Lower(head.row_columns[1])) {
				return false;
			}
			for (auto &variable : ScopeOf(*unit)) {
				if (variable.second != concept_name) {
					return false;
				}
			}
		}
		PairProgram program;
		try {
			std::vector<std::string> moves_sql;
			for (size_t idx = 0; idx < head.units.size(); idx++) {
				if (head.variant_sql[idx].empty()) {
					continue;
				}
				PairStep step;
				if (!PairStepOf(head, *head.units[idx], stratum_catalog, step, moves_sql)) {
					return false;
				}
				program.steps.push_back(step);
			}
			auto types = sql_.Query("SELECT data_type FROM duckdb_columns() WHERE table_name = " +
			                        sql::Literal(head.delta_table) + " ORDER BY column_index");
			static const std::set<std::string> integers = {"BIGINT",   "INTEGER",   "SMALLINT", "TINYINT",
			                                               "UINTEGER", "USMALLINT", "UTINYINT"};
			if (types.size() != 2 || !types[0][0] || !types[1][0] || !integers.count(*types[0][0]) ||
			    !integers.count(*types[1][0])) {
				return false;
			}
			if (!ReadPairs(CombinedRows(head, base, false, false), program.seed_first, program.seed_second)) {
				return false;
			}
			for (auto &select : moves_sql) {
				program.moves.emplace_back();
				if (!ReadPairs(select, program.moves.back().from, program.moves.back().to)) {
					return false;
				}
			}
		} catch (const RuleError &) {
			return false; // a call the compiler reads otherwise: the statement derives the rows
		} catch (const std::runtime_error &) {
			return false;
		}
		std::unique_ptr<PairFixpoint> fixpoint;
		try {
			fixpoint = std::make_unique<PairFixpoint>(program, options_.interrupted);
		} catch (const PairRoundsInterrupted &) {
			CheckInterrupt();
			return false;
		} catch (const std::length_error &) {
			return false;
		}
		CheckInterrupt();
		if (!WritePairs(head, *fixpoint)) {
			return false;
		}
		NoteDerivedKeys(head, *fixpoint);
		return true;
	}

	// Notes each end of the relation as holding only keys of the table its registered foreign key
	// names, when every key the rounds met is a key there: the relation's table now holds exactly
	// pairs of those keys. The keys of that table are read once as numbers; the pairs are not.
	void NoteDerivedKeys(const HeadRelation &head, const PairFixpoint &fixpoint) {
		if (!options_.derived_foreign_keys) {
			return;
		}
		std::map<std::string, bool> parents;
		for (size_t end = 0; end < 2; end++) {
			const ForeignKeyEntry *fk = catalog_.FindForeignKey(head.relation.table, head.row_columns[end]);
			if (!fk) {
				continue;
			}
			std::string parent = Lower(fk->parent_table) + "\x01" + Lower(fk->parent_column);
			auto found = parents.find(parent);
			if (found == parents.end()) {
				found = parents.emplace(parent, KeysAreIn(fixpoint.Keys(), fk->parent_table, fk->parent_column)).first;
			}
			if (found->second) {
				derived_keys_.push_back({fk->child_table, fk->child_column, fk->parent_table, fk->parent_column});
			}
		}
	}

	// Whether every one of `keys` is a value of table.column, an integer column read as BIGINT.
	// False (having sent no statement that can fail) for a column of another type.
	bool KeysAreIn(const std::vector<int64_t> &keys, const std::string &table, const std::string &column) {
		static const std::set<std::string> integers = {"BIGINT",   "INTEGER",   "SMALLINT", "TINYINT",
		                                               "UINTEGER", "USMALLINT", "UTINYINT"};
		auto types = sql_.Query("SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = " +
		                        sql::Literal(Lower(table)) + " AND lower(column_name) = " + sql::Literal(Lower(column)) +
		                        " ORDER BY (database_name = current_database()) DESC, (schema_name = current_schema()) "
		                        "DESC LIMIT 1");
		if (types.size() != 1 || !types[0][0] || !integers.count(*types[0][0])) {
			return false;
		}
		SqlRunner::Columns stored;
		std::string value = Ident(column);
		if (!sql_.ReadColumns("SELECT CAST(" + value + " AS BIGINT) FROM " + Ident(table) + " WHERE " + value +
		                          " IS NOT NULL",
		                      "i", stored)) {
			return false;
		}
		return ValuesAreKeys(keys, std::move(stored.ints[0]));
	}

	// Brings the relation's table to exactly the pairs given (each once): deletes the rows it no
	// longer holds (and every copy of a row stored twice, or with a NULL end), inserts the
	// missing ones. False, having written nothing, when the runner cannot append rows.
	bool WritePairs(const HeadRelation &head, const PairFixpoint &fixpoint) {
		const Relation &r = head.relation;
		std::string table = Ident(r.table);
		std::string a = Ident(head.row_columns[0]), b = Ident(head.row_columns[1]);
		int64_t stored = CountOf(sql_, "SELECT count(*) FROM " + table);
		SqlRunner::Columns add, remove;
		add.ints.resize(2);
		remove.ints.resize(2);
		bool remove_nulls = false;
		if (stored == 0) {
			fixpoint.Pairs(add.ints[0], add.ints[1]);
		} else {
			SqlRunner::Columns rows;
			if (!sql_.ReadColumns("SELECT CAST(" + a + " AS BIGINT), CAST(" + b + " AS BIGINT) FROM " + table +
			                          " WHERE " + a + " IS NOT NULL AND " + b + " IS NOT NULL",
			                      "ii", rows)) {
				return false;
			}
			remove_nulls = static_cast<int64_t>(rows.ints[0].size()) != stored;
			auto difference = fixpoint.Against(rows.ints[0], rows.ints[1]);
			add.ints[0] = std::move(difference.add_first);
			add.ints[1] = std::move(difference.add_second);
			remove.ints[0] = std::move(difference.remove_first);
			remove.ints[1] = std::move(difference.remove_second);
		}
		// Only rows to add: straight into the table when it takes the pairs as they are.
		if (remove.ints[0].empty() && !remove_nulls && !add.ints[0].empty()) {
			std::string name = DirectTable(head);
			if (!name.empty()) {
				return AppendInSlices(name, add, true) || StagePairs(head, add, remove, remove_nulls);
			}
		}
		return StagePairs(head, add, remove, remove_nulls);
	}

	// Appends pairs a slice at a time, so that a Ctrl-C is seen between slices rather than after
	// millions of rows (each row of a keyed table also goes into its index). `to_table`: the
	// relation's own table, else a working table. False when the runner cannot append.
	bool AppendInSlices(const std::string &table, const SqlRunner::Columns &pairs, bool to_table) {
		constexpr size_t kSlice = size_t(1) << 18;
		size_t rows = pairs.ints[0].size();
		if (rows <= kSlice) {
			return to_table ? sql_.AppendToTable(table, "ii", pairs) : sql_.AppendRows(table, "ii", pairs);
		}
		SqlRunner::Columns slice;
		slice.ints.resize(2);
		for (size_t start = 0; start < rows; start += kSlice) {
			CheckInterrupt();
			size_t end = std::min(rows, start + kSlice);
			for (size_t col = 0; col < 2; col++) {
				slice.ints[col].assign(pairs.ints[col].begin() + start, pairs.ints[col].begin() + end);
			}
			bool appended = to_table ? sql_.AppendToTable(table, "ii", slice) : sql_.AppendRows(table, "ii", slice);
			if (!appended) {
				if (start == 0) {
					return false;
				}
				throw RuleError(std::string(kEvaluate) + ": could not append the derived rows to " + table + ".");
			}
		}
		return true;
	}

	// The name of the relation's table when the appender can write pairs into it: the one table
	// of that name, in the main schema of the default database, whose columns are exactly the two
	// ends as BIGINT. Empty otherwise.
	std::string DirectTable(const HeadRelation &head) {
		auto tables = sql_.Query("SELECT table_name, database_name = current_database() AND schema_name = 'main' AND "
		                         "NOT temporary FROM duckdb_tables() WHERE lower(table_name) = " +
		                         sql::Literal(Lower(head.relation.table)));
		if (tables.size() != 1 || !tables[0][0] || !tables[0][1] || *tables[0][1] != "true") {
			return std::string();
		}
		auto columns = sql_.Query("SELECT lower(column_name), data_type FROM duckdb_columns() WHERE database_name = "
		                          "current_database() AND schema_name = 'main' AND table_name = " +
		                          sql::Literal(*tables[0][0]) + " ORDER BY column_index");
		if (columns.size() != 2) {
			return std::string();
		}
		for (size_t idx = 0; idx < 2; idx++) {
			if (!columns[idx][0] || !columns[idx][1] || *columns[idx][0] != Lower(head.row_columns[idx]) ||
			    *columns[idx][1] != "BIGINT") {
				return std::string();
			}
		}
		return *tables[0][0];
	}

	bool StagePairs(const HeadRelation &head, const SqlRunner::Columns &add, const SqlRunner::Columns &remove,
	                bool remove_nulls) {
		const Relation &r = head.relation;
		std::string table = Ident(r.table);
		std::string a = Ident(head.row_columns[0]), b = Ident(head.row_columns[1]);
		// Both sets of rows are staged first, so that a runner that cannot append writes nothing.
		const std::string pair_columns = "SELECT CAST(NULL AS BIGINT) AS \"__a\", CAST(NULL AS BIGINT) AS \"__b\" LIMIT 0";
		try {
			if (!add.ints[0].empty()) {
				CreateTable(head.new_table, pair_columns);
				if (!AppendInSlices(head.new_table, add, false)) {
					return false;
				}
			}
			if (!remove.ints[0].empty()) {
				CreateTable(head.all_table, pair_columns);
				if (!AppendInSlices(head.all_table, remove, false)) {
					return false;
				}
			}
		} catch (const std::exception &) {
			return false;
		}
		if (remove_nulls) {
			sql_.Query("DELETE FROM " + table + " WHERE " + a + " IS NULL OR " + b + " IS NULL");
		}
		if (!remove.ints[0].empty()) {
			sql_.Query("DELETE FROM " + table + " USING " + Ident(head.all_table) + " AS \"__d\" WHERE " +
			           sql::Qualified(r.table, head.row_columns[0]) + " = \"__d\".\"__a\" AND " +
			           sql::Qualified(r.table, head.row_columns[1]) + " = \"__d\".\"__b\"");
		}
		if (!add.ints[0].empty()) {
			sql_.Query("INSERT INTO " + table + " (" + a + ", " + b + ") SELECT \"__a\", \"__b\" FROM " +
			           Ident(head.new_table));
		}
		return true;
	}

	// A set of rows derived by linear rules (each reads the relation at most once) is one
	// recursive statement: the database keeps the rows found so far in its own hash table and
	// feeds each round only the new ones to the rules. The relation's table is then brought to
	// the result by deleting the rows it no longer holds and inserting the new ones, so facts
	// that did not change are not written again. Returns false, having written nothing, when the
	// stratum has another shape or the database refuses the statement; the storage is then as
	// it was.
	bool RunAsOneStatement(std::vector<HeadRelation> &heads) {
		if (heads.size() != 1) {
			return false;
		}
		HeadRelation &head = heads[0];
		if (head.has_value || head.relation.IsColumn() || head.relation.kind == StorageKind::ENTITY) {
			return false;
		}
		std::vector<std::string> base, step;
		if (!LinearUnits(head, base, step)) {
			return false;
		}
		std::string columns;
		for (auto &column : head.row_columns) {
			columns += (columns.empty() ? "" : ", ") + Ident(column);
		}
		// The rules read the delta table by name; the recursive table of that name stands in
		// for it. UNION keeps each row once across the rounds.
		std::string select = "WITH RECURSIVE " + Ident(head.delta_table) + "(" + columns + ") AS (" +
		                     CombinedRows(head, base, false, false) + " UNION " + CombinedRows(head, step, false, false) +
		                     ") SELECT " + columns + " FROM " + Ident(head.delta_table);
		const Relation &r = head.relation;
		if (CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table)) == 0) {
			// Nothing stored to compare with: the statement's rows go straight into the table.
			// Planned first, so that a shape the statement does not take writes nothing.
			std::string insert = "INSERT INTO " + Ident(r.table) + " (" + columns + ") " + select;
			try {
				sql_.Query("EXPLAIN " + insert);
			} catch (const std::exception &) {
				return false;
			}
			sql_.Query(insert);
			CheckInterrupt();
			return true;
		}
		int64_t derived = 0;
		try {
			derived = CreateTable(head.new_table, select);
		} catch (const std::exception &) {
			// Refused while binding (a shape the recursive statement does not take): the rounds
			// derive the same rows.
			return false;
		}
		CheckInterrupt();
		std::string match;
		for (size_t idx = 0; idx < head.row_columns.size(); idx++) {
			bool required = idx < (r.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
			match += (match.empty() ? "" : " AND ") + sql::Qualified(r.table, head.row_columns[idx]) +
			         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified("__n", head.row_columns[idx]);
		}
		std::string stored_match;
		for (size_t idx = 0; idx < head.row_columns.size(); idx++) {
			bool required = idx < (r.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
			stored_match += std::string(stored_match.empty() ? "" : " AND ") + "\"__s\"." + Ident(head.row_columns[idx]) +
			                (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified("__n", head.row_columns[idx]);
		}
		std::string missing_rows = " FROM " + Ident(head.new_table) + " AS \"__n\" WHERE NOT EXISTS (SELECT 1 FROM " +
		                           Ident(r.table) + " AS \"__s\" WHERE " + stored_match + ")";
		// Reads first: the rows to add, and whether the table holds rows beyond the result.
		int64_t missing = CountOf(sql_, "SELECT count(*)" + missing_rows);
		int64_t stored = CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table));
		if (stored > derived - missing) {
			sql_.Query("DELETE FROM " + Ident(r.table) + " WHERE NOT EXISTS (SELECT 1 FROM " + Ident(head.new_table) +
			           " AS \"__n\" WHERE " + match + ")");
		}
		if (missing > 0) {
			sql_.Query("INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + missing_rows);
		}
		// A row stored twice (written by something else) survives the difference: start over.
		if (CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table)) != derived) {
			ClearStorage(head);
			sql_.Query("INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + " FROM " +
			           Ident(head.new_table));
		}
		return true;
	}

	// Splits the units of a single head into rules without the relation (base) and rules reading
	// it once (step, reading the delta). False for any other shape.
	bool LinearUnits(const HeadRelation &head, std::vector<std::string> &base, std::vector<std::string> &step) const {
		for (size_t idx = 0; idx < head.units.size(); idx++) {
			const Unit &unit = *head.units[idx];
			for (auto &occurrence : unit.occurrences) {
				if (occurrence.key == head.relation.key && occurrence.atom.empty()) {
					return false;
				}
			}
			const auto &variants = head.variant_sql[idx];
			if (variants.size() > 1) {
				return false;
			}
			if (variants.empty()) {
				base.push_back(head.unit_sql[idx]);
			} else {
				step.push_back(variants[0]);
			}
		}
		return !base.empty() && !step.empty();
	}

	// A property combined by a minimum or a maximum (shortest, widest, most likely paths) over
	// linear rules is one recursive statement keyed by the entity: the database keeps the best
	// value per key found so far, and each round only the keys that improved feed the rules.
	// Only values that changed are written back. Rounds are capped as in the loop below.
	bool RunKeyedStatement(std::vector<HeadRelation> &heads, const std::set<std::string> &paths) {
		if (heads.size() != 1) {
			return false;
		}
		HeadRelation &head = heads[0];
		const Relation &r = head.relation;
		if (r.kind != StorageKind::PROPERTY_COLUMN || head.flag || !head.has_value || !head.semiring ||
		    (head.semiring->addition != SemiringAddition::MIN && head.semiring->addition != SemiringAddition::MAX)) {
			return false;
		}
		std::vector<std::string> base, step;
		if (!LinearUnits(head, base, step)) {
			return false;
		}
		auto types = sql_.Query("SELECT data_type FROM duckdb_columns() WHERE table_name = " +
		                        sql::Literal(head.delta_table) + " ORDER BY column_index");
		if (types.size() != 2 || !types[0][0] || !types[1][0]) {
			return false;
		}
		std::string k_type = *types[0][0], v_type = *types[1][0];
		std::string d = Ident(head.delta_table);
		const char *cmp = head.semiring->addition == SemiringAddition::MIN ? " < " : " > ";
		int64_t cap = options_.max_iterations * 100;
		// The round of the rows being derived (read once per round).
		std::string round = "(SELECT max(\"__r\") + 1 AS \"r\" FROM " + d + ")";
		std::string improves = "(\"__best\".\"v\" IS NULL OR \"__c\".\"v\"" + std::string(cmp) + "\"__best\".\"v\")";
		std::string best = " LEFT JOIN recurring." + d + " AS \"__best\" ON \"__best\".\"k\" = \"__c\".\"k\"";
		// The rows of a round: with every step's head aggregate left out, each derivation is
		// compared with the best value of its key first and only the improving ones are combined
		// (far fewer rows reach the aggregate); otherwise each key's combined value is compared.
		std::vector<std::string> flat;
		for (auto &variants : head.flat_variant_sql) {
			flat.insert(flat.end(), variants.begin(), variants.end());
		}
		std::string improved;
		if (flat.size() == step.size()) {
			std::string inner;
			for (size_t idx = 0; idx < flat.size(); idx++) {
				inner += (idx ? " UNION ALL " : "") + std::string("SELECT \"__c0\" AS \"k\", \"__c1\" AS \"v\" FROM (") +
				         flat[idx] + ") AS \"__u" + std::to_string(idx) + "\"";
			}
			improved = "SELECT \"__c\".\"k\", " + head.semiring->AggregateFunction() + "(\"__c\".\"v\") AS \"v\" FROM (" + inner +
			           ") AS \"__c\"" + best + " WHERE \"__c\".\"k\" IS NOT NULL AND \"__c\".\"v\" IS NOT NULL AND " + improves +
			           " GROUP BY \"__c\".\"k\"";
		} else {
			improved = "SELECT \"__c\".\"k\", \"__c\".\"v\" FROM (" + CombinedRows(head, step, false, false) + ") AS \"__c\"" +
			           best + " WHERE " + improves;
		}
		std::string select = "WITH RECURSIVE " + d + "(\"k\", \"v\", \"__r\") USING KEY (\"k\") AS (SELECT CAST(\"k\" AS " +
		                     k_type + "), CAST(\"v\" AS " + v_type + "), 0 FROM (" + CombinedRows(head, base, false, false) +
		                     ") AS \"__a\" UNION SELECT CAST(\"__i\".\"k\" AS " + k_type + "), CAST(\"__i\".\"v\" AS " +
		                     v_type + "), \"__n\".\"r\" FROM (" + improved + ") AS \"__i\", " + round + " AS \"__n\" WHERE \"__n\".\"r\" <= " +
		                     std::to_string(cap) + ") SELECT \"k\", \"v\", \"__r\" FROM " + d;
		if (!RunKeyedInEngine(head, base, k_type, v_type, cap)) {
			try {
				CreateTable(head.new_table, select);
			} catch (const std::exception &) {
				return false; // refused while binding: the rounds below derive the same values
			}
		}
		CheckInterrupt();
		if (CountOf(sql_, "SELECT count(*) FROM " + Ident(head.new_table) + " WHERE \"__r\" >= " + std::to_string(cap)) > 0) {
			NotConverged(paths, cap);
		}
		std::string key = sql::Qualified(r.table, r.key_column);
		std::string column = Ident(r.column);
		sql_.Query("UPDATE " + Ident(r.table) + " SET " + column + " = \"__n\".\"v\" FROM " + Ident(head.new_table) +
		           " AS \"__n\" WHERE " + key + " = \"__n\".\"k\" AND " + sql::Qualified(r.table, r.column) +
		           " IS DISTINCT FROM \"__n\".\"v\"");
		// NOT IN over keys without NULL: one hash anti join (NOT EXISTS is planned through the
		// distinct keys, several times slower on large tables).
		sql_.Query("UPDATE " + Ident(r.table) + " SET " + column + " = NULL WHERE " + column + " IS NOT NULL AND (" + key +
		           " IS NULL OR " + key + " NOT IN (SELECT \"k\" FROM " + Ident(head.new_table) +
		           " WHERE \"k\" IS NOT NULL))");
		return true;
	}

	// The keyed statement's rounds run here when every step rule reads "<value of a source> + <weight>"
	// (or *) over integer keys and real values: the rows (target, source, weight) are read once, and
	// each round relaxes the edges out of the keys that improved in the round before, exactly as the
	// statement does (a key takes the best improving candidate of the round, compared as the
	// database compares reals: NaN above everything). Fills `new_table` with (k, v, __r) as the
	// statement would; false, having written nothing that counts, when the shape or the runner
	// does not allow it.
	bool RunKeyedInEngine(HeadRelation &head, const std::vector<std::string> &base, const std::string &k_type,
	                      const std::string &v_type, int64_t cap) {
		static const std::set<std::string> integer_keys = {"BIGINT",   "INTEGER",   "SMALLINT", "TINYINT",
		                                                   "UINTEGER", "USMALLINT", "UTINYINT"};
		if (v_type != "DOUBLE" || !integer_keys.count(k_type)) {
			return false;
		}
		size_t steps = 0;
		for (size_t idx = 0; idx < head.units.size(); idx++) {
			if (!head.variant_sql[idx].empty()) {
				steps++;
				if (head.edge_sql[idx].empty()) {
					return false;
				}
			}
		}
		if (steps == 0) {
			return false;
		}
		SqlRunner::Columns seeds;
		std::vector<SqlRunner::Columns> edges;
		try {
			if (!sql_.ReadColumns("SELECT CAST(\"k\" AS BIGINT), CAST(\"v\" AS DOUBLE) FROM (" +
			                          CombinedRows(head, base, false, false) + ") AS \"__a\"",
			                      "id", seeds)) {
				return false;
			}
			for (size_t idx = 0; idx < head.units.size(); idx++) {
				if (head.edge_sql[idx].empty()) {
					continue;
				}
				edges.emplace_back();
				if (!sql_.ReadColumns("SELECT CAST(\"__c0\" AS BIGINT), CAST(\"__c1\" AS BIGINT), CAST(\"__c2\" AS DOUBLE) "
				                      "FROM (" + head.edge_sql[idx] + ") AS \"__e\" WHERE \"__c0\" IS NOT NULL AND \"__c1\" "
				                      "IS NOT NULL AND \"__c2\" IS NOT NULL",
				                      "iid", edges.back())) {
					return false;
				}
			}
		} catch (const std::exception &) {
			return false;
		}
		bool least = head.semiring->addition == SemiringAddition::MIN;
		// The database's order of reals: NaN after every other value, equal to itself.
		auto before = [least](double a, double b) {
			if (!least) {
				std::swap(a, b);
			}
			return !std::isnan(a) && (std::isnan(b) || a < b);
		};
		// Dense numbers for the keys: their offset from the least key when they lie close together,
		// else by a hash map.
		std::vector<int64_t> keys;
		std::unordered_map<int64_t, uint32_t> index;
		std::vector<uint32_t> slots; // dense: key - low -> number + 1
		int64_t low = 0, high = 0;
		size_t rows = seeds.ints[0].size();
		bool any = false;
		auto extend = [&](const std::vector<int64_t> &column) {
			for (int64_t key : column) {
				low = any ? std::min(low, key) : key;
				high = any ? std::max(high, key) : key;
				any = true;
			}
		};
		extend(seeds.ints[0]);
		for (auto &columns : edges) {
			extend(columns.ints[0]);
			extend(columns.ints[1]);
			rows += columns.ints[0].size();
		}
		bool dense = any && static_cast<uint64_t>(high) - static_cast<uint64_t>(low) < 4 * rows + 1024;
		if (dense) {
			slots.assign(static_cast<size_t>(static_cast<uint64_t>(high) - static_cast<uint64_t>(low)) + 1, 0);
		}
		auto id = [&](int64_t key) -> uint32_t {
			if (dense) {
				uint32_t &slot = slots[static_cast<size_t>(static_cast<uint64_t>(key) - static_cast<uint64_t>(low))];
				if (!slot) {
					keys.push_back(key);
					slot = static_cast<uint32_t>(keys.size());
				}
				return slot - 1;
			}
			auto found = index.emplace(key, static_cast<uint32_t>(keys.size()));
			if (found.second) {
				keys.push_back(key);
			}
			return found.first->second;
		};
		std::vector<uint32_t> from, to;
		std::vector<double> weight;
		std::vector<char> op;
		size_t unit_edges = 0;
		for (size_t idx = 0; idx < head.units.size(); idx++) {
			if (head.edge_sql[idx].empty()) {
				continue;
			}
			const SqlRunner::Columns &columns = edges[unit_edges++];
			for (size_t row = 0; row < columns.ints[0].size(); row++) {
				to.push_back(id(columns.ints[0][row]));
				from.push_back(id(columns.ints[1][row]));
				weight.push_back(columns.reals[0][row]);
				op.push_back(head.edge_op[idx]);
			}
		}
		edges.clear();
		std::vector<double> best(keys.size() + seeds.ints[0].size());
		std::vector<char> reached(best.size(), 0);
		std::vector<int64_t> round_of(best.size(), 0);
		std::vector<uint32_t> frontier;
		for (size_t row = 0; row < seeds.ints[0].size(); row++) {
			uint32_t key = id(seeds.ints[0][row]);
			best[key] = seeds.reals[0][row];
			reached[key] = 1;
			frontier.push_back(key);
		}
		// The edges by source (compressed rows).
		size_t nodes = keys.size();
		std::vector<size_t> offsets(nodes + 1, 0);
		for (uint32_t source : from) {
			offsets[source + 1]++;
		}
		for (size_t idx = 0; idx < nodes; idx++) {
			offsets[idx + 1] += offsets[idx];
		}
		std::vector<uint32_t> out_to(from.size());
		std::vector<double> out_weight(from.size());
		std::vector<char> out_op(from.size());
		{
			std::vector<size_t> next(offsets.begin(), offsets.end() - 1);
			for (size_t edge = 0; edge < from.size(); edge++) {
				size_t slot = next[from[edge]]++;
				out_to[slot] = to[edge];
				out_weight[slot] = weight[edge];
				out_op[slot] = op[edge];
			}
		}
		from.clear();
		to.clear();
		weight.clear();
		op.clear();
		std::vector<double> candidate(nodes);
		std::vector<char> has_candidate(nodes, 0);
		std::vector<uint32_t> touched;
		for (int64_t round = 1; !frontier.empty() && round <= cap; round++) {
			CheckInterrupt();
			touched.clear();
			for (uint32_t source : frontier) {
				double value = best[source];
				for (size_t slot = offsets[source]; slot < offsets[source + 1]; slot++) {
					double derived = out_op[slot] == '+' ? value + out_weight[slot] : value * out_weight[slot];
					uint32_t target = out_to[slot];
					if (reached[target] && !before(derived, best[target])) {
						continue;
					}
					if (!has_candidate[target]) {
						has_candidate[target] = 1;
						candidate[target] = derived;
						touched.push_back(target);
					} else if (before(derived, candidate[target])) {
						candidate[target] = derived;
					}
				}
			}
			for (uint32_t target : touched) {
				has_candidate[target] = 0;
				best[target] = candidate[target];
				reached[target] = 1;
				round_of[target] = round;
			}
			frontier.swap(touched);
		}
		SqlRunner::Columns result;
		result.ints.resize(2);
		result.reals.resize(1);
		for (size_t key = 0; key < nodes; key++) {
			if (reached[key]) {
				result.ints[0].push_back(keys[key]);
				result.reals[0].push_back(best[key]);
				result.ints[1].push_back(round_of[key]);
			}
		}
		CreateTable(head.new_table, "SELECT CAST(NULL AS BIGINT) AS \"k\", CAST(NULL AS DOUBLE) AS \"v\", "
		                            "CAST(NULL AS BIGINT) AS \"__r\" LIMIT 0");
		try {
			return sql_.AppendRows(head.new_table, "idi", result);
		} catch (const std::exception &) {
			return false; // the statement fills the table again
		}
	}

	void RunSemiNaive(std::vector<HeadRelation> &heads, const std::set<std::string> &paths) {
		// Round 0: every rule over the (empty) recursive relations.
		std::vector<int64_t> added;
		for (auto &head : heads) {
			added.push_back(NewRows(head, head.unit_sql, head.new_table));
		}
		for (int64_t round = 1;; round++) {
			bool any = false;
			for (size_t idx = 0; idx < heads.size(); idx++) {
				HeadRelation &head = heads[idx];
				if (added[idx] > 0) {
					Apply(head, head.new_table);
				}
				// The rules read the delta table by its name: the new rows are copied into it.
				Fill(head.delta_table, "SELECT * FROM " + Ident(head.new_table));
				any = any || added[idx] > 0;
			}
			if (!any) {
				return;
			}
			CheckInterrupt();
			if (round > options_.max_iterations * 100) {
				NotConverged(paths, options_.max_iterations * 100);
			}
			for (size_t idx = 0; idx < heads.size(); idx++) {
				HeadRelation &head = heads[idx];
				std::vector<std::string> sources;
				for (auto &variants : head.variant_sql) {
					sources.insert(sources.end(), variants.begin(), variants.end());
				}
				added[idx] = NewRows(head, sources, head.new_table);
			}
		}
	}

	// ---- the rounds of a sum, in tables of a fixed size
	//
	// Every round of a sum derives the whole relation again. Its rows go into one working table
	// per head, updated in place: a key derived before has its value changed, a new key is added,
	// and a key the round no longer derives is only marked. The table never holds more rows
	// than keys were ever derived, and an update in place costs no memory per round, where a
	// table per round would hold its rows until the transaction ends. `new_table` is a view of
	// the rows the round derived.

	std::string RoundRows(const HeadRelation &head) const {
		return head.unit_sql.empty() ? "SELECT * FROM " + Ident(head.delta_table) + " LIMIT 0"
		                             : CombinedRows(head, head.unit_sql, true, false);
	}

	// Columns of the rows that identify one: the keys of a valued relation, every column of a set.
	size_t MatchCount(const HeadRelation &head) const {
		return head.has_value ? head.KeyCount() : head.row_columns.size();
	}

	// "<a>.<c> = <b>.<c> AND ..." over the identifying columns (index columns may hold NULL).
	std::string MatchRows(const HeadRelation &head, const std::string &a, const std::string &b) const {
		std::string match;
		for (size_t idx = 0; idx < MatchCount(head); idx++) {
			bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
			match += (match.empty() ? "" : " AND ") + sql::Qualified(a, head.row_columns[idx]) +
			         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified(b, head.row_columns[idx]);
		}
		return match;
	}

	void CreateWorkTable(HeadRelation &head, const std::string &select) {
		head.work_table = TempName("work");
		// The columns take the types the round's rows have (a sum of integers is wider than they are).
		sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(head.work_table) + " AS SELECT *, FALSE AS \"__live\" FROM (" +
		           select + ") AS \"__q\" LIMIT 0");
		const Relation &r = head.relation;
		if (r.IsColumn()) {
			// A column's keys are the rows of its table: all there at once, the rounds only update
			// them (a round that inserts keeps a block of its own until the transaction ends).
			sql_.Query("INSERT INTO " + Ident(head.work_table) + " (\"k\", \"__live\") SELECT DISTINCT " +
			           Ident(r.key_column) + ", FALSE FROM " + Ident(r.table) + " WHERE " + Ident(r.key_column) +
			           " IS NOT NULL");
		}
		std::string columns;
		for (auto &column : head.row_columns) {
			columns += (columns.empty() ? "" : ", ") + Ident(column);
		}
		sql_.Query("CREATE OR REPLACE TEMP VIEW " + Ident(head.new_table) + " AS SELECT " + columns + " FROM " +
		           Ident(head.work_table) + " WHERE \"__live\"");
	}

	void FillWorkTable(const HeadRelation &head, const std::string &select) {
		std::string columns, values, sets;
		for (auto &column : head.row_columns) {
			columns += (columns.empty() ? "" : ", ") + Ident(column);
			values += (values.empty() ? "" : ", ") + sql::Qualified("__c", column);
		}
		std::string refresh = "NOT \"__w\".\"__live\"";
		std::string set = "\"__live\" = TRUE";
		if (head.has_value) {
			const std::string &v = head.row_columns.back();
			refresh += " OR " + sql::Qualified("__w", v) + " IS DISTINCT FROM " + sql::Qualified("__c", v);
			set = Ident(v) + " = " + sql::Qualified("__c", v) + ", " + set;
		}
		sql_.Query("MERGE INTO " + Ident(head.work_table) + " AS \"__w\" USING (" + select + ") AS \"__c\" ON " +
		           MatchRows(head, "__w", "__c") + " WHEN MATCHED AND (" + refresh + ") THEN UPDATE SET " + set +
		           " WHEN NOT MATCHED THEN INSERT (" + columns + ", \"__live\") VALUES (" + values +
		           ", TRUE) WHEN NOT MATCHED BY SOURCE AND \"__w\".\"__live\" THEN UPDATE SET \"__live\" = FALSE");
	}

	// Brings the relation's storage to the rows of the round. A column is updated in place; the
	// rows of a bridge too (its storage was emptied before the first round, so each key is
	// stored once): only changed values are written, new keys added, lost keys deleted.
	void Replace(const HeadRelation &head) {
		const Relation &r = head.relation;
		if (r.IsColumn()) {
			// Every key of the table is a row of the working table: one update writes the values
			// that changed, and clears those of the keys the round no longer derives.
			std::string value = "CASE WHEN \"__w\".\"__live\" THEN \"__w\".\"v\" ELSE " +
			                    std::string(head.flag ? "FALSE" : "NULL") + " END";
			sql_.Query("UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = \"__n\".\"v\" FROM (SELECT \"__w\".\"k\", " +
			           value + " AS \"v\" FROM " + Ident(head.work_table) + " AS \"__w\") AS \"__n\" WHERE " +
			           sql::Qualified(r.table, r.key_column) + " = \"__n\".\"k\" AND " + sql::Qualified(r.table, r.column) +
			           " IS DISTINCT FROM \"__n\".\"v\"");
			return;
		}
		std::string columns, values;
		for (auto &column : head.row_columns) {
			columns += (columns.empty() ? "" : ", ") + Ident(column);
			values += (values.empty() ? "" : ", ") + sql::Qualified("__n", column);
		}
		std::string update;
		if (head.has_value) {
			const std::string &v = head.row_columns.back();
			update = " WHEN MATCHED AND " + sql::Qualified("__s", v) + " IS DISTINCT FROM " + sql::Qualified("__n", v) +
			         " THEN UPDATE SET " + Ident(v) + " = " + sql::Qualified("__n", v);
		}
		sql_.Query("MERGE INTO " + Ident(r.table) + " AS \"__s\" USING " + Ident(head.new_table) + " AS \"__n\" ON " +
		           MatchRows(head, "__s", "__n") + update + " WHEN NOT MATCHED THEN INSERT (" + columns + ") VALUES (" +
		           values + ") WHEN NOT MATCHED BY SOURCE THEN DELETE");
	}

	void RunToConvergence(std::vector<HeadRelation> &heads, const std::set<std::string> &paths) {
		bool counting = false;
		for (auto &head : heads) {
			counting = counting || (head.semiring && head.semiring->name == "counting");
		}
		// Per round: the largest change of a real value. A sum x = b + A x settles only when the
		// changes shrink; over a cycle of weight 1 or more they never do (a weight of exactly 1
		// adds the same amount every round and never turns infinite).
		std::vector<double> largest_change;
		for (auto &head : heads) {
			CreateWorkTable(head, RoundRows(head));
		}
		for (int64_t round = 1;; round++) {
			CheckInterrupt();
			if (round > options_.max_iterations) {
				NotConverged(paths, options_.max_iterations);
			}
			bool changed = false;
			double round_change = 0;
			for (auto &head : heads) {
				FillWorkTable(head, RoundRows(head));
			}
			for (auto &head : heads) {
				std::string on;
				for (size_t idx = 0; idx < head.KeyCount(); idx++) {
					on += (on.empty() ? "" : " AND ") + sql::Qualified("__n", head.row_columns[idx]) + " = " +
					      sql::Qualified("__s", head.row_columns[idx]);
				}
				std::string nv = sql::Qualified("__n", head.row_columns.back());
				std::string sv = sql::Qualified("__s", head.row_columns.back());
				std::string differs = head.semiring && head.semiring->name == "real"
				                          ? nv + " IS NULL OR " + sv + " IS NULL OR abs(" + nv + " - " + sv + ") > 1e-6"
				                          : nv + " IS DISTINCT FROM " + sv;
				changed = changed || CountOf(sql_, "SELECT count(*) FROM (SELECT 1 FROM " + Ident(head.new_table) +
				                                       " AS \"__n\" FULL OUTER JOIN (" + CurrentRows(head) + ") AS \"__s\" ON " +
				                                       on + " WHERE " + differs + " LIMIT 1)") > 0;
				if (!counting && head.semiring && head.semiring->name == "real") {
					std::string largest = Count(sql_, "SELECT max(abs(coalesce(" + nv + ", 0)::DOUBLE - coalesce(" + sv +
					                                      ", 0)::DOUBLE)) FROM " + Ident(head.new_table) +
					                                      " AS \"__n\" FULL OUTER JOIN (" + CurrentRows(head) +
					                                      ") AS \"__s\" ON " + on);
					double value = std::strtod(largest.c_str(), nullptr);
					if (std::isfinite(value)) {
						round_change = std::max(round_change, value);
					}
				}
			}
			largest_change.push_back(round_change);
			if (changed) {
				// A sum over an acyclic derivation settles within as many rounds as there are
				// keys (the longest derivation); a count still changing after that is a cycle.
				// A value that turned infinite or not-a-number never settles either.
				int64_t keys = 0;
				for (auto &head : heads) {
					keys += CountOf(sql_, "SELECT count(*) FROM " + Ident(head.new_table));
					std::string value = Ident(head.row_columns.back());
					if (!counting && head.has_value && head.semiring && CountOf(sql_, "SELECT count(*) FROM " + Ident(head.new_table) + " WHERE isinf(" +
					                                   value + "::DOUBLE) OR isnan(" + value + "::DOUBLE)") > 0) {
						Diverges(paths, round, "a value of " + head.relation.path + " became infinite");
					}
				}
				if (counting && round > keys + 2) {
					Diverges(paths, round, "the counts still change after more rounds than there are keys");
				}
				// Every derivation without a cycle has arrived after as many rounds as there are keys,
				// and no cycle is longer: from then on the largest change of a window of that many
				// rounds shrinks from one window to the next while the sum converges, and stays or
				// grows over a cycle of weight 1 or more.
				size_t window = static_cast<size_t>(keys) + 1;
				size_t seen = largest_change.size();
				if (!counting && round > 2 * (keys + 2) && seen >= 2 * window) {
					double last = 0, before = 0;
					for (size_t idx = seen - window; idx < seen; idx++) {
						last = std::max(last, largest_change[idx]);
					}
					for (size_t idx = seen - 2 * window; idx < seen - window; idx++) {
						before = std::max(before, largest_change[idx]);
					}
					if (last > 1e-6 && last >= before * (1 - 1e-9)) {
						Diverges(paths, round,
						         "the changes of the values do not shrink (a cycle whose weights multiply to 1 or more)");
					}
				}
			}
			for (auto &head : heads) {
				Replace(head);
			}
			if (!changed) {
				return;
			}
		}
	}
};

} // namespace

int64_t EvaluateRules(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog, SqlRunner &sql,
                      const EvaluationOptions &options) {
	if (rules.empty()) {
		return 0;
	}
	sql.Query("BEGIN TRANSACTION");
	try {
		Evaluator evaluator(rules, catalog, sql, options);
		int64_t written = evaluator.Run();
		// A Ctrl-C during the writes is honoured before they are committed: the commit of a large
		// relation into its keyed table is the one step nothing can stop.
		if (options.interrupted && options.interrupted()) {
			Refuse(kEvaluate, "the evaluation of the rules was interrupted");
		}
		sql.Query("COMMIT");
		return written;
	} catch (...) {
		try {
			sql.Query("ROLLBACK");
		} catch (...) {
		}
		throw;
	}
}

} // namespace sovra
