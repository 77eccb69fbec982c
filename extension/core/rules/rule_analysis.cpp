// The rules analysed: the relations each reads and writes, strata in dependency order, the rule catalog.
#include "rule_eval.hpp"

#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace sovra {
namespace rule_internal {

const char kRegister[] = "sovra_register_datalog_rule";

std::string Lower(std::string text) {
	for (auto &ch : text) {
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	return text;
}

[[noreturn]] void Refuse(const std::string &function_name, const std::string &what) {
	throw RuleError(function_name + ": " + what + ".");
}

[[noreturn]] void RefuseAbout(const std::string &function_name, const std::string &what, RefusalSubject subject) {
	throw SubjectRefusal(function_name + ": " + what + ".", std::move(subject));
}

} // namespace rule_internal

RelationKey RelationKey::Column(const std::string &table, const std::string &column) {
	return RelationKey {Kind::COLUMN, rule_internal::Lower(table) + "." + rule_internal::Lower(column)};
}

RelationKey RelationKey::Entity(const std::string &table) {
	return RelationKey {Kind::ENTITY, rule_internal::Lower(table)};
}

RelationKey RelationKey::Table(const std::string &table) {
	return RelationKey {Kind::TABLE, rule_internal::Lower(table)};
}

namespace rule_internal {

std::optional<Relation> ResolveConcept(const CatalogSnapshot &catalog, const std::string &concept_name) {
	const ConceptInfo *info = catalog.FindConcept(concept_name);
	if (!info) {
		return std::nullopt;
	}
	Relation relation;
	relation.kind = StorageKind::ENTITY;
	relation.key = RelationKey::Entity(info->table);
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
		relation.key = RelationKey::Column(relation.table, relation.column);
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
		relation.key = RelationKey::Column(relation.table, relation.column);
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
		relation.key = RelationKey::Column(relation.table, relation.column);
		break;
	}
	case MappingKind::JT:
	case MappingKind::JV:
		relation.kind = m.kind == MappingKind::JT ? StorageKind::BRIDGE_JT : StorageKind::BRIDGE_JV;
		relation.table = m.table;
		relation.key = RelationKey::Table(m.table);
		break;
	}
	return relation;
}

// ---------------------------------------------------------------------------
// The variables of a rule and the relations its nodes read.

std::string HeadConcept(const Scope &scope, const std::string &alias, const RegisteredRule &rule,
                        const std::string &function_name) {
	auto it = scope.find(alias);
	if (it == scope.end()) {
		RefuseNaming(function_name, RulesNamed().Text("the head of the rule ").Rule(rule.name).Text(
		                                " names the variable \"" + alias +
		                                "\", which its body does not bind; add the variable to the body's sources"));
	}
	return it->second;
}

// The relations the mentions read, each with the node that reads it (not the body's own projections).
void UseMentions(const std::vector<plan::Mention> &mentions, const CatalogSnapshot &catalog,
                 std::vector<RelationUse> &reads, std::vector<Occurrence> &occurrences) {
	for (auto &mention : mentions) {
		if (mention.projected) {
			continue;
		}
		std::optional<Relation> relation;
		std::optional<DeltaAtom> atom;
		switch (mention.kind) {
		case plan::MentionKind::ROWS:
			relation = ResolveConcept(catalog, mention.concept_name);
			break;
		case plan::MentionKind::MEMBER:
			relation = ResolveMember(catalog, mention.concept_name, mention.member);
			if (relation) {
				atom = DeltaAtom::Member(relation->key, mention.alias);
			}
			break;
		case plan::MentionKind::CALL:
			relation = ResolveMember(catalog, mention.concept_name, mention.member);
			if (relation) {
				atom = DeltaAtom::Call(relation->key, mention.node->offset);
			}
			break;
		}
		if (!relation) {
			continue;
		}
		RelationUse use;
		use.key = relation->key;
		use.path = relation->path;
		use.negated = mention.negated;
		use.aggregated = mention.aggregated;
		reads.push_back(use);
		occurrences.push_back(Occurrence {mention.node, relation->key, atom, relation->table});
		if (mention.kind == plan::MentionKind::ROWS) {
			continue;
		}
		// The facts of a subtype's entities may live in its own bridge of the relationship: the body's
		// compile reads those bridges too, so the node reads each of them as an atom of its own, which that
		// bridge's delta stands for when the bridge is a relation of the node's recursion.
		for (const RelationshipInfo *other : catalog.OtherBridges(mention.concept_name, mention.member)) {
			use.key = RelationKey::Table(other->mapping.table);
			use.path = other->source + "." + mention.member;
			reads.push_back(use);
			DeltaAtom other_atom = *atom;
			other_atom.key = use.key;
			occurrences.push_back(Occurrence {mention.node, use.key, other_atom, other->mapping.table});
		}
	}
}

// The sources of a body the binder refuses, as the tree names them: each alias bound once, by its first
// source, in the one scope of a plan that holds nothing else.
void AddSources(const AstNode &node, plan::BoundPlan &sources) {
	if (node.Is(NodeCode::SOURCES)) {
		for (auto &child : node.children) {
			const AstNode *var = child.get();
			if (var->Is(NodeCode::ALIAS) && var->ChildCount() == 1) {
				var = &var->Child(0);
			}
			if (var->Is(NodeCode::VARIABLE) && !var->name.empty() && !sources.Find(0, var->name)) {
				plan::Variable variable;
				variable.alias = var->name;
				variable.node = var;
				sources.variables.push_back(std::move(variable));
			}
		}
	}
	for (auto &child : node.children) {
		AddSources(*child, sources);
	}
}

// The bodies BindBody bound (RuleBodyBinds).
std::atomic<uint64_t> body_binds {0};

// A rule's body bound once. `refused`: the binder refused it (a source of a concept that is not registered);
// the plan then holds the body's sources alone.
plan::BoundPlan BindBody(const RuleText &text, const CatalogSnapshot &catalog, bool &refused) {
	refused = false;
	body_binds.fetch_add(1, std::memory_order_relaxed);
	try {
		return plan::Bind(*text.body, catalog);
	} catch (const CompileError &) {
		refused = true;
	}
	plan::BoundPlan sources;
	sources.scopes.emplace_back();
	AddSources(*text.body, sources);
	return sources;
}

AnalysedRule Analyse(const RegisteredRule &rule, const CatalogSnapshot &catalog, const std::string &function_name) {
	AnalysedRule analysed;
	analysed.rule = &rule;
	const RuleText &text = *rule.text;
	// The body's variables and reads are its bound plan's. A body the binder refuses is registered all the same
	// and refused when it is evaluated, with the compiler's message naming the rule: its variables are then its
	// sources as the tree names them, and its reads the mentions of its parts (not its projections) over them.
	bool refused = false;
	auto body = std::make_shared<const plan::BoundPlan>(BindBody(text, catalog, refused));
	const plan::BoundPlan &bound = *body;
	for (auto &variable : bound.variables) {
		if (variable.node) {
			analysed.scope.emplace(variable.alias, variable.node->value);
		}
	}
	std::vector<RelationUse> body_reads;
	std::vector<Occurrence> body_occurrences;
	if (!refused) {
		UseMentions(bound.mentions, catalog, body_reads, body_occurrences);
	} else {
		for (auto &child : text.body->children) {
			if (!child->Is(NodeCode::PROJECTIONS)) {
				UseMentions(plan::MentionsUnder(bound, *child, 0, catalog), catalog, body_reads, body_occurrences);
			}
		}
	}
	for (auto &head : text.consequences) {
		Unit unit;
		unit.rule = &rule;
		unit.head = &head;
		unit.kind = head.kind;
		unit.reads = body_reads;
		unit.occurrences = body_occurrences;
		unit.body = body;
		unit.body_refused = refused;
		auto unknown = [&](const std::string &concept_name) {
			RefuseNaming(function_name, RulesNamed().Text("the head of the rule ").Rule(rule.name).Text(
			                                " writes \"" + concept_name + "." + head.member +
			                                "\", which is neither a registered property nor a relationship"));
		};
		if (head.kind == HeadKind::ENTITY) {
			auto relation = ResolveConcept(catalog, head.member);
			if (!relation) {
				RefuseNaming(function_name, RulesNamed().Text("the rule ").Rule(rule.name).Text(
				                                " creates entities of \"" + head.member + "\", which is not a registered concept"));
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
					RefuseNaming(function_name, RulesNamed().Text("the rule ").Rule(rule.name).Text(
					                                " assigns \"" + relation->path +
					                                "\" a value, but it is a relationship between concepts; write the "
					                                "head as [14," + head.member + ",<source>,[5,,<target>]]"));
				}
				if (!head.indexes.empty() && kind != StorageKind::BRIDGE_JV) {
					RefuseNaming(function_name, RulesNamed().Text("the head of the rule ").Rule(rule.name).Text(
					                                " gives index values to \"" + relation->path + "\", which has no index columns"));
				}
				break;
			case HeadKind::RELATIONSHIP:
				if (kind != StorageKind::FK_COLUMN && kind != StorageKind::FKT_COLUMN && kind != StorageKind::BRIDGE_JT) {
					RefuseNaming(function_name, RulesNamed().Text("the head [14," + head.member + ",...] of the rule ")
					                                .Rule(rule.name)
					                                .Text(" needs a relationship between concepts; \"" + relation->path +
					                                      "\" is not one"));
				}
				if (kind == StorageKind::BRIDGE_JT && !relation->relationship->mapping.index_columns.empty()) {
					RefuseNaming(function_name, RulesNamed().Text("the relationship \"" + relation->path + "\" of the rule ")
					                                .Rule(rule.name)
					                                .Text(" has index columns; write the head as a weighted call [27,...] "
					                                      "with its index values"));
				}
				break;
			case HeadKind::WEIGHTED_RELATIONSHIP:
				if (kind != StorageKind::BRIDGE_JT) {
					RefuseNaming(function_name, RulesNamed().Text("the weighted head of the rule ").Rule(rule.name).Text(
					                                " writes \"" + relation->path + "\", which is not stored in a bridge table"));
				}
				if (relation->relationship->mapping.value_column.empty()) {
					RefuseNaming(function_name, RulesNamed().Text("the weighted head of the rule ").Rule(rule.name).Text(
					                                " writes \"" + relation->path + "\", whose bridge has no value column"));
				}
				if (head.indexes.size() != relation->relationship->mapping.index_columns.size()) {
					RefuseNaming(function_name,
					             RulesNamed().Text("the weighted head of the rule ").Rule(rule.name).Text(
					                 " gives " + std::to_string(head.indexes.size()) + " index value(s) to \"" +
					                 relation->path + "\", which has " +
					                 std::to_string(relation->relationship->mapping.index_columns.size())));
				}
				break;
			default:
				break;
			}
			if (unit.kind == HeadKind::VALUE_RELATIONSHIP &&
			    head.indexes.size() != relation->relationship->mapping.index_columns.size()) {
				RefuseNaming(function_name,
				             RulesNamed().Text("the head of the rule ").Rule(rule.name).Text(
				                 " gives " + std::to_string(head.indexes.size()) + " index value(s) to \"" +
				                 relation->path + "\", which has " +
				                 std::to_string(relation->relationship->mapping.index_columns.size())));
			}
			if (relation->relationship &&
			    (relation->relationship->mapping.source_qualified || relation->relationship->mapping.target_qualified)) {
				RefuseNaming(function_name, RulesNamed().Text("the rule ").Rule(rule.name).Text(
				                                " writes \"" + relation->path +
				                                "\", whose ends hold qualified keys; rule heads over qualified ends are "
				                                "not supported yet"));
			}
			if (relation->IsColumn()) {
				// The rows a column head covers must all live in the table written back.
				std::string owner = relation->kind == StorageKind::FKT_COLUMN ? relation->relationship->target : concept_name;
				for (auto &descendant : catalog.Descendants(owner)) {
					const ConceptInfo *info = catalog.FindConcept(descendant);
					if (info && !info->synthetic && Lower(info->table) != Lower(relation->table)) {
						RefuseNaming(function_name,
						             RulesNamed().Text("the rule ").Rule(rule.name).Text(
						                 " writes \"" + relation->path + "\" of every " + owner + ", but the subtype " +
						                 descendant + " keeps its rows in the table \"" + info->table +
						                 "\"; rule heads over concepts whose subtypes have tables of their own are not "
						                 "supported yet: write the head through a variable of each subtype"));
					}
				}
			}
			if (!head.target_alias.empty()) {
				HeadConcept(analysed.scope, head.target_alias, rule, function_name);
			}
		}
		// The head's own values read too (an aggregate head reads inside its aggregate).
		std::vector<const AstNode *> values;
		if (head.value) {
			values.push_back(head.value);
		}
		values.insert(values.end(), head.indexes.begin(), head.indexes.end());
		for (auto &field : head.fields) {
			values.push_back(field.second);
		}
		for (auto *value : values) {
			UseMentions(plan::MentionsUnder(bound, *value, 0, catalog), catalog, unit.reads, unit.occurrences);
		}
		analysed.units.push_back(std::move(unit));
	}
	return analysed;
}

// ---------------------------------------------------------------------------
// Strongly connected components over relation keys (reads -> writes).

struct Graph {
	std::vector<RelationKey> nodes;
	std::unordered_map<RelationKey, size_t, RelationKeyHash> index;
	std::vector<std::set<size_t>> edges;

	size_t Node(const RelationKey &key) {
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

// A field of a creation that a rule heads as a column too: the column is written whole from the rules that head
// it (their values, NULL elsewhere) after the entities are, so the values the creation gives would be lost
// without a word. Refused naming both rules.
void RefuseCreatedFieldsHeadedElsewhere(const std::vector<AnalysedRule> &rules, const std::string &function_name) {
	std::map<RelationKey, const RegisteredRule *> columns;
	for (auto &rule : rules) {
		for (auto &unit : rule.units) {
			if (unit.head && unit.relation.IsColumn()) {
				columns.emplace(unit.relation.key, unit.rule);
			}
		}
	}
	if (columns.empty()) {
		return;
	}
	for (auto &rule : rules) {
		for (auto &unit : rule.units) {
			if (!unit.head || unit.relation.kind != StorageKind::ENTITY) {
				continue;
			}
			for (auto &field : unit.head->fields) {
				if (Lower(field.first) == Lower(unit.relation.key_column)) {
					continue;
				}
				auto found = columns.find(RelationKey::Column(unit.relation.table, field.first));
				if (found == columns.end()) {
					continue;
				}
				RefuseNaming(function_name,
				             RulesNamed()
				                 .Text("the rule ")
				                 .Rule(unit.rule->name)
				                 .Text(" creates " + unit.relation.concept_name + " entities giving \"" + field.first +
				                       "\", which the rule ")
				                 .Rule(found->second->name)
				                 .Text(" heads too: the column is written whole from the rules that head it, after the "
				                       "entities, so the values the creation gives would be lost; give the field by a "
				                       "rule of its own over the creation's body instead of in the creation"));
			}
		}
	}
}

std::vector<Stratum> StratifyUnits(const std::vector<AnalysedRule> &rules, const std::string &function_name) {
	RefuseCreatedFieldsHeadedElsewhere(rules, function_name);
	Graph graph;
	std::unordered_map<RelationKey, std::set<std::string>, RelationKeyHash> paths; // logical paths (for messages)
	std::unordered_set<RelationKey, RelationKeyHash> written;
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
					RefuseNaming(function_name,
					             RulesNamed().Text("the rules cannot be stratified: the rule ").Rule(rule.rule->name).Text(
					                 " reads " + read.path + " under a negation inside the recursion of " +
					                 JoinPaths(cycle) + "; a negated relation must be fully derived before it is read"));
				}
				if (read.aggregated && !rule.rule->text->semiring) {
					RefuseNaming(function_name,
					             RulesNamed().Text("the rules cannot be stratified: the rule ").Rule(rule.rule->name).Text(
					                 " aggregates " + read.path + " inside the recursion of " + JoinPaths(cycle) +
					                 " without a semiring; give the head property a semiring or move the aggregation "
					                 "out of the cycle"));
				}
			}
		}
	}
	return strata;
}

bool AnalysisHolds(const RegisteredRule &rule, const CatalogSnapshot &catalog) {
	return rule.analysis && rule.analysis->text == rule.text &&
	       SameContent(rule.analysis->holds_for.Data(), catalog.Data());
}

std::shared_ptr<const RuleAnalysis> KeepAnalysis(const RegisteredRule &rule, const CatalogSnapshot &catalog,
                                                 const AnalysedRule &analysed) {
	if (rule.analysis && rule.analysis->text == rule.text && &rule.analysis->holds_for.Data() == &catalog.Data()) {
		return rule.analysis;
	}
	if (AnalysisHolds(rule, catalog)) {
		// The same content as new data: the analysis keeps the data its pointers point into, and is found to
		// hold for this catalog by its address from now on.
		return std::make_shared<const RuleAnalysis>(
		    RuleAnalysis {rule.text, rule.analysis->catalog, catalog, rule.analysis->analysed});
	}
	return std::make_shared<const RuleAnalysis>(RuleAnalysis {rule.text, catalog, catalog, analysed});
}

// The rule's analysis: its kept one, pointed at `rule`, while that holds; found afresh otherwise. What one rule
// reads and writes, its heads' relations and its body's plan rest on its text and the catalog alone; what
// rests on the other rules (strata, recursion, the tables other heads write) is found from the analyses by
// their callers each time.
AnalysedRule AnalyseOne(const RegisteredRule &rule, const CatalogSnapshot &catalog, const std::string &function_name) {
	if (!AnalysisHolds(rule, catalog)) {
		return Analyse(rule, catalog, function_name);
	}
	AnalysedRule analysed = rule.analysis->analysed;
	analysed.rule = &rule;
	for (auto &unit : analysed.units) {
		unit.rule = &rule;
	}
	return analysed;
}

std::vector<AnalysedRule> AnalyseAll(const std::vector<const RegisteredRule *> &rules, const CatalogSnapshot &catalog,
                                     const std::string &function_name) {
	std::vector<AnalysedRule> analysed;
	analysed.reserve(rules.size());
	for (auto *rule : rules) {
		analysed.push_back(AnalyseOne(*rule, catalog, function_name));
	}
	return analysed;
}

} // namespace rule_internal

using namespace rule_internal;

uint64_t RuleBodyBinds() {
	return body_binds.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Public analysis

RuleDependencies AnalyseRule(const RegisteredRule &rule, const CatalogSnapshot &catalog,
                             const std::string &function_name) {
	AnalysedRule analysed = AnalyseOne(rule, catalog, function_name);
	RuleDependencies deps;
	deps.rule_name = rule.name;
	std::set<std::tuple<RelationKey, std::string, bool, bool>> seen;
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

std::vector<HeadTable> HeadTables(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog,
                                  const std::string &function_name) {
	std::vector<HeadTable> tables;
	std::map<std::string, size_t> at;
	for (auto &rule : rules) {
		for (auto &unit : AnalyseOne(rule, catalog, function_name).units) {
			const Relation &relation = unit.relation;
			bool rows_kept = relation.IsColumn() || relation.kind == StorageKind::ENTITY;
			std::string lower = relation.table;
			std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
			auto found = at.find(lower);
			if (found == at.end()) {
				at.emplace(lower, tables.size());
				tables.push_back(HeadTable {relation.table, rows_kept});
			} else {
				tables[found->second].rows_kept = tables[found->second].rows_kept || rows_kept;
			}
		}
	}
	return tables;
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
	// The same rule registered again (the catalog resynced): an analysis kept for its text against a catalog of
	// this content comes with it, with the text it was found for.
	auto holds = [&](const std::shared_ptr<const RuleAnalysis> &analysis) {
		return analysis && analysis->text->text == text && SameContent(analysis->holds_for.Data(), catalog.Data());
	};
	std::shared_ptr<const RuleAnalysis> kept;
	for (auto &existing : rules_) {
		if (existing.name == name && holds(existing.analysis)) {
			kept = existing.analysis;
		}
	}
	auto retired = retired_.find({name, text});
	if (!kept && retired != retired_.end()) {
		for (auto &entry : retired->second) {
			if (holds(entry.first)) {
				kept = entry.first;
				break;
			}
		}
	}
	if (kept) {
		rule.text = kept->text;
		rule.analysis = kept;
	}
	std::vector<RegisteredRule *> program;
	for (auto &existing : rules_) {
		if (existing.name != name) {
			program.push_back(&existing);
		}
	}
	program.push_back(&rule);
	// A rule whose analysis was found against other content (an entry registered or forgotten since) takes a
	// retired one of its text that holds for this content, when one is kept: a narrowing that registered
	// an entry and forgot it again leaves the catalog as it was, and the rules bind nothing anew.
	std::vector<std::shared_ptr<const RuleAnalysis>> before(program.size());
	for (size_t at = 0; at < program.size(); at++) {
		auto *each = program[at];
		before[at] = each->analysis;
		if (each->analysis && !AnalysisHolds(*each, catalog)) {
			auto found = retired_.find({each->name, each->text->text});
			if (found != retired_.end()) {
				for (auto &entry : found->second) {
					if (entry.first && entry.first->text->text == each->text->text &&
					    SameContent(entry.first->holds_for.Data(), catalog.Data())) {
						each->analysis = entry.first;
						each->text = entry.first->text;
						break;
					}
				}
			}
		}
	}
	auto analysed = AnalyseAll(std::vector<const RegisteredRule *>(program.begin(), program.end()), catalog, kRegister);
	StratifyUnits(analysed, kRegister);
	// The program stands with the rule: each analysis is kept for the next registration and evaluation against
	// this catalog (a rule found again because the catalog moved keeps its new analysis too, and the one it
	// held is retired, to be found again when the catalog holds that content once more).
	for (size_t at = 0; at < program.size(); at++) {
		program[at]->analysis = KeepAnalysis(*program[at], catalog, analysed[at]);
		if (before[at] && at + 1 < program.size() && !SameContent(before[at]->holds_for.Data(), catalog.Data())) {
			RegisteredRule held = *program[at];
			held.analysis = before[at];
			Retire(held);
		}
	}
	for (auto &existing : rules_) {
		if (existing.name == name) {
			// The text it replaces keeps its analysis: a narrowed rule given back registers it again.
			Retire(existing);
			existing = std::move(rule);
			return;
		}
	}
	rules_.push_back(std::move(rule));
}

void RuleCatalog::Retire(const RegisteredRule &rule) {
	if (!rule.analysis) {
		return;
	}
	auto &entries = retired_[{rule.name, rule.text->text}];
	// One kept per content: an analysis found again for the same content as new data replaces the older.
	auto same = std::find_if(entries.begin(), entries.end(), [&](const RetiredAnalysis &entry) {
		return entry.first == rule.analysis ||
		       SameContent(entry.first->holds_for.Data(), rule.analysis->holds_for.Data());
	});
	if (same != entries.end()) {
		same->first = rule.analysis;
	}
	if (same == entries.end()) {
		entries.emplace_back(rule.analysis, clears_);
	} else {
		same->second = clears_;
	}
	// Between two clears a rule may be analysed against many contents (one per narrowing): the newest few
	// are kept.
	constexpr size_t kKeptPerText = 4;
	if (entries.size() > kKeptPerText) {
		entries.erase(entries.begin(), entries.end() - kKeptPerText);
	}
}

void RuleCatalog::Unregister(const std::string &name) {
	std::lock_guard<std::mutex> guard(mutex_);
	auto held = std::find_if(rules_.begin(), rules_.end(), [&](const RegisteredRule &rule) { return rule.name == name; });
	if (held == rules_.end()) {
		return;
	}
	Retire(*held);
	rules_.erase(held);
}

void RuleCatalog::Clear() {
	std::lock_guard<std::mutex> guard(mutex_);
	// A resync clears the rules and registers them again: their analyses are kept, by name and text, through
	// this clear and the next, for the same rules registered against a catalog of the same content. A rule
	// may hold one for each of two catalogs: a pinned query registers the rules against its narrowed catalog
	// between two clears, and the rules as they were after the second.
	clears_++;
	for (auto &rule : rules_) {
		Retire(rule);
	}
	for (auto it = retired_.begin(); it != retired_.end();) {
		auto &entries = it->second;
		entries.erase(std::remove_if(entries.begin(), entries.end(),
		                             [&](const RetiredAnalysis &entry) { return entry.second + 1 < clears_; }),
		              entries.end());
		it = entries.empty() ? retired_.erase(it) : std::next(it);
	}
	rules_.clear();
}

std::vector<RegisteredRule> RuleCatalog::Rules() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return rules_;
}

std::vector<RegisteredRule> RuleCatalog::RulesNamed(const std::vector<std::string> &names,
                                                    const std::string &function_name) const {
	std::lock_guard<std::mutex> guard(mutex_);
	std::set<std::string> wanted(names.begin(), names.end());
	std::vector<RegisteredRule> chosen;
	for (auto &rule : rules_) {
		if (wanted.erase(rule.name)) {
			chosen.push_back(rule);
		}
	}
	if (!wanted.empty()) {
		throw RuleError(function_name + ": no rule is registered as \"" + *wanted.begin() +
		                "\"; name registered rules only (sovra_datalog_dependencies() lists them), or call " +
		                function_name + "() to evaluate every rule.");
	}
	return chosen;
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

} // namespace sovra
