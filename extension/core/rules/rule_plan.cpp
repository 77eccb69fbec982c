// The plan of a stratum: the road that evaluates it, read from the shape of its rules and fitted to the
// types of its heads' columns.
#include "rule_eval.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace sovra {
namespace rule_internal {

const char *RoadName(StratumRoad road) {
	switch (road) {
	case StratumRoad::ENTITIES:
		return "entities";
	case StratumRoad::ONCE:
		return "once";
	case StratumRoad::PAIR_ROUNDS:
		return "pair rounds";
	case StratumRoad::ONE_STATEMENT:
		return "one statement";
	case StratumRoad::KEYED_STATEMENT:
		return "keyed statement";
	case StratumRoad::SEMI_NAIVE:
		return "semi-naive rounds";
	case StratumRoad::SUM_ROUNDS:
		return "sum rounds";
	}
	return "?";
}

namespace {

const char *KindName(StorageKind kind) {
	switch (kind) {
	case StorageKind::PROPERTY_COLUMN:
		return "column";
	case StorageKind::FK_COLUMN:
		return "key column";
	case StorageKind::FKT_COLUMN:
		return "target key column";
	case StorageKind::BRIDGE_JT:
		return "pairs";
	case StorageKind::BRIDGE_JV:
		return "values";
	case StorageKind::ENTITY:
		return "entities";
	}
	return "?";
}

} // namespace

std::string StratumPlan::ToString() const {
	std::string out = RoadName(road);
	if (road == StratumRoad::KEYED_STATEMENT) {
		out += std::string(" (") + (keyed_flat ? "per derivation" : "per key") +
		       (keyed_in_memory ? ", in memory" : "") + (by_types.empty() ? "" : "; not in memory: " + by_types) +
		       ")";
	} else if (!by_types.empty()) {
		out += " (" + by_types + ")";
	}
	if (fallback) {
		out += std::string(", else ") + RoadName(*fallback);
	}
	std::vector<const PlannedHead *> all;
	for (auto &entity : entities) {
		all.push_back(&entity);
	}
	for (auto &head : heads) {
		all.push_back(&head);
	}
	for (auto *listed : all) {
		const PlannedHead &head = *listed;
		out += std::string(" | ") + head.path + " " + KindName(head.kind);
		if (!head.semiring.empty()) {
			out += " " + head.semiring;
		}
		if (head.flag) {
			out += " flag";
		}
		out += ":";
		for (size_t idx = 0; idx < head.units.size(); idx++) {
			const PlannedUnit &unit = head.units[idx];
			out += (idx ? ", " : " ") + unit.rule;
			if (!unit.delta_atoms.empty()) {
				out += "+" + std::to_string(unit.delta_atoms.size());
			}
			if (unit.edges) {
				out += " edges";
			} else if (unit.flat) {
				out += " flat";
			}
		}
	}
	return out;
}

namespace {

// The variables of a rule body made only of relationship calls between its variables, joined by
// "and", and those calls; false for any other body.
bool BodyCalls(const Unit &unit, std::set<std::string> &variables, std::vector<const AstNode *> &calls) {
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
	variables.clear();
	for (auto &child : sources->children) {
		if (!child->Is(NodeCode::VARIABLE) || child->name.empty() || !child->children.empty() ||
		    !variables.insert(child->name).second) {
			return false;
		}
	}
	calls.clear();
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
	return true;
}

} // namespace

bool Evaluator::PairStepShape(const HeadRelation &head, PlannedUnit &planned, const HeadRelation &read,
                              const std::set<RelationKey> &stratum) const {
	const Unit &unit = *planned.unit;
	std::set<std::string> variables;
	std::vector<const AstNode *> calls;
	if (!BodyCalls(unit, variables, calls)) {
		return false;
	}
	const Scope &scope = ScopeOf(unit);
	const AstNode *own = nullptr;
	std::vector<const AstNode *> others;
	for (auto *call : calls) {
		auto relation = ResolveMember(catalog_, scope.at(call->value), call->name);
		if (!relation) {
			return false;
		}
		if (relation->key == read.relation.key) {
			if (own || relation->kind != StorageKind::BRIDGE_JT ||
			    Lower(relation->relationship->mapping.source_column) != Lower(read.row_columns[0]) ||
			    Lower(relation->relationship->mapping.target_column) != Lower(read.row_columns[1])) {
				return false;
			}
			own = call;
		} else if (stratum.count(relation->key)) {
			return false; // a relation of the stratum the step does not read as the round's pairs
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
	planned.moves.clear();
	for (int end = 0; end < 2; end++) {
		if (ends[end] == a || ends[end] == b) {
			planned.start[end] = ends[end] == a ? 0 : 1;
			planned.move_of[end] = -1;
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
		planned.start[end] = from == a ? 0 : 1;
		planned.move_of[end] = static_cast<int>(planned.moves.size());
		planned.moves.push_back({via, {from, ends[end]}});
	}
	// Every call is followed once and every variable is an end of the relation's call or of
	// the head: nothing else filters the rows.
	return planned.moves.size() == others.size() && used.size() == variables.size();
}

bool Evaluator::DiagonalSeedShape(PlannedUnit &planned, const std::set<RelationKey> &stratum) const {
	const Unit &unit = *planned.unit;
	std::set<std::string> variables;
	std::vector<const AstNode *> calls;
	if (!planned.delta_atoms.empty() || planned.reads_own_entities || !BodyCalls(unit, variables, calls) ||
	    calls.size() != 2 || variables.size() != 3) {
		return false;
	}
	const Scope &scope = ScopeOf(unit);
	const std::string ends[2] = {unit.head->head_alias, unit.head->target_alias};
	if (ends[0] == ends[1] || !variables.count(ends[0]) || !variables.count(ends[1])) {
		return false;
	}
	// The third variable, which both calls join to an end.
	std::string shared;
	for (auto &variable : variables) {
		if (variable != ends[0] && variable != ends[1]) {
			shared = variable;
		}
	}
	std::vector<std::pair<const AstNode *, std::pair<std::string, std::string>>> moves;
	for (int end = 0; end < 2; end++) {
		// The one call between this end and the shared variable.
		const AstNode *via = nullptr;
		for (auto *call : calls) {
			std::string source = call->value, target = call->Child(0).value;
			if ((source == ends[end] && target == shared) || (target == ends[end] && source == shared)) {
				if (via) {
					return false;
				}
				via = call;
			}
		}
		if (!via || (end == 1 && via == moves[0].first)) {
			return false;
		}
		auto relation = ResolveMember(catalog_, scope.at(via->value), via->name);
		if (!relation || stratum.count(relation->key)) {
			return false;
		}
		moves.push_back({via, {shared, ends[end]}});
	}
	planned.moves = std::move(moves);
	for (int end = 0; end < 2; end++) {
		planned.start[end] = 0;
		planned.move_of[end] = end;
	}
	planned.diagonal = true;
	return true;
}

namespace {

// Every rule of the head reads the stratum's relations at most once and never as entity rows, and
// there are rules without such a read (the base) and with one (the steps).
bool Linear(const PlannedHead &head) {
	bool base = false, step = false;
	for (auto &unit : head.units) {
		if (unit.reads_own_entities || unit.reads_beside_delta || unit.delta_atoms.size() > 1) {
			return false;
		}
		(unit.delta_atoms.empty() ? base : step) = true;
	}
	return base && step;
}

// Relations that read each other, each a set of rows (no value, no column, no entities) whose rules
// read the stratum's relations at most once and never as entity rows, with at least one rule that reads
// none of them (where the rounds start).
bool LinearTogether(const std::vector<HeadRelation> &heads, const std::vector<PlannedHead> &planned) {
	std::set<RelationKey> keys;
	for (auto &head : heads) {
		keys.insert(head.relation.key);
	}
	bool base = false;
	for (size_t h = 0; h < heads.size(); h++) {
		const Relation &r = heads[h].relation;
		if (heads[h].has_value || r.IsColumn() || r.kind == StorageKind::ENTITY) {
			return false;
		}
		for (auto &unit : planned[h].units) {
			if (unit.reads_own_entities || unit.reads_beside_delta || unit.delta_atoms.size() > 1) {
				return false;
			}
			for (auto &occurrence : unit.unit->occurrences) {
				if (keys.count(occurrence.key) && !occurrence.atom) {
					return false; // a read no delta stands for
				}
			}
			base = base || unit.delta_atoms.empty();
		}
	}
	return base;
}

} // namespace

bool Evaluator::PairHeads(const std::vector<HeadRelation> &heads, std::vector<PlannedHead> &planned) const {
	std::set<RelationKey> keys;
	for (auto &head : heads) {
		keys.insert(head.relation.key);
	}
	const std::string *concept = nullptr;
	for (size_t h = 0; h < heads.size(); h++) {
		const HeadRelation &head = heads[h];
		const Relation &r = head.relation;
		if (r.kind != StorageKind::BRIDGE_JT || head.has_value || head.row_columns.size() != 2 ||
		    r.relationship->source != r.relationship->target ||
		    (concept && *concept != r.relationship->source)) {
			return false;
		}
		concept = &r.relationship->source;
		for (auto &unit : planned[h].units) {
			// Every variable of every rule ranges over the relations' one concept, so a pair's keys
			// are rows of that concept whichever rule derived them.
			const Unit &u = *unit.unit;
			if (u.kind != HeadKind::RELATIONSHIP || !u.head->indexes.empty() ||
			    Lower(u.relation.relationship->mapping.source_column) != Lower(head.row_columns[0]) ||
			    Lower(u.relation.relationship->mapping.target_column) != Lower(head.row_columns[1])) {
				return false;
			}
			for (auto &variable : ScopeOf(u)) {
				if (variable.second != *concept) {
					return false;
				}
			}
			if (unit.delta_atoms.empty()) {
				// A base rule that pairs the two ends of one shared entity's rows: its pairs are found
				// in memory from those rows (one relation's pairs only; several tell their pairs apart).
				if (heads.size() == 1) {
					DiagonalSeedShape(unit, keys);
				}
				continue;
			}
			unit.reads = -1;
			for (auto &occurrence : u.occurrences) {
				if (occurrence.atom != unit.delta_atoms[0]) {
					continue;
				}
				for (size_t other = 0; other < heads.size(); other++) {
					if (heads[other].relation.key == occurrence.key) {
						unit.reads = static_cast<int>(other);
					}
				}
			}
			if (unit.reads < 0 || !PairStepShape(head, unit, heads[static_cast<size_t>(unit.reads)], keys)) {
				return false;
			}
			// Relations that read each other tell their pairs apart by the second end, which must
			// therefore start at the second end of the pair read and move, or stay in its relation.
			if (heads.size() > 1 && (unit.start[0] != 0 || unit.start[1] != 1 ||
			                         (unit.move_of[1] < 0 && unit.reads != static_cast<int>(h)))) {
				return false;
			}
		}
	}
	return true;
}

StratumPlan Evaluator::PlanStratum(const Stratum &stratum, const std::vector<HeadRelation> &heads) const {
	StratumPlan plan;
	plan.recursive = stratum.recursive;
	for (auto &key : stratum.relations) {
		if (key.IsEntity() && stratum.recursive) {
			Refuse(kEvaluate, "the rules creating entities of " + key.name +
			                      " sit inside a recursion; entity creations must not depend on their own "
			                      "results");
		}
	}
	if (heads.empty()) {
		plan.road = StratumRoad::ENTITIES;
		for (auto &key : stratum.relations) {
			PlannedHead entity;
			entity.kind = StorageKind::ENTITY;
			for (auto &rule : analysed_) {
				for (auto &unit : rule.units) {
					if (unit.relation.key == key) {
						entity.path = unit.relation.path;
						PlannedUnit p;
						p.unit = &unit;
						p.rule = unit.rule->name;
						entity.units.push_back(std::move(p));
					}
				}
			}
			plan.entities.push_back(std::move(entity));
		}
		return plan;
	}
	std::set<RelationKey> keys;
	for (auto &head : heads) {
		keys.insert(head.relation.key);
	}
	bool sums = false;
	for (auto &head : heads) {
		sums = sums || (stratum.recursive && head.semiring && !head.semiring->Idempotent());
	}
	bool deltas = stratum.recursive && !sums;
	for (auto &head : heads) {
		PlannedHead planned;
		planned.path = head.relation.path;
		planned.kind = head.relation.kind;
		planned.semiring = head.semiring ? head.semiring->name : std::string();
		planned.has_value = head.has_value;
		planned.flag = head.flag;
		for (auto *unit : head.units) {
			PlannedUnit p;
			p.unit = unit;
			p.rule = unit->rule->name;
			std::set<const AstNode *> recursive_nodes;
			for (auto &occurrence : unit->occurrences) {
				if (occurrence.key == head.relation.key && !occurrence.atom) {
					p.reads_own_entities = true;
				}
				if (deltas && occurrence.atom && keys.count(occurrence.key)) {
					recursive_nodes.insert(occurrence.node);
					if (std::find(p.delta_atoms.begin(), p.delta_atoms.end(), *occurrence.atom) == p.delta_atoms.end()) {
						p.delta_atoms.push_back(*occurrence.atom);
					}
				}
			}
			for (auto &occurrence : unit->occurrences) {
				p.reads_beside_delta = p.reads_beside_delta ||
				                       (recursive_nodes.count(occurrence.node) && !keys.count(occurrence.key));
			}
			if (deltas) {
				std::string source;
				const AstNode *weight = nullptr;
				char op = 0;
				p.flat = p.delta_atoms.size() == 1 && heads.size() == 1 &&
				         head.relation.kind == StorageKind::PROPERTY_COLUMN && FlatHeadValue(head, *unit);
				p.edges = p.flat && EdgeShape(head, *unit, source, weight, op);
			}
			planned.units.push_back(std::move(p));
		}
		plan.heads.push_back(std::move(planned));
	}
	if (!stratum.recursive) {
		plan.road = StratumRoad::ONCE;
		return plan;
	}
	if (sums) {
		plan.road = StratumRoad::SUM_ROUNDS;
		return plan;
	}
	plan.road = StratumRoad::SEMI_NAIVE;
	if ((heads.size() > 1 && LinearTogether(heads, plan.heads)) || (heads.size() == 1 && Linear(plan.heads[0]))) {
		if (PairHeads(heads, plan.heads)) {
			// The rounds' sets live outside the database's memory, within a budget only the data decide:
			// what they cannot hold, the one statement derives, its state the database's.
			plan.road = StratumRoad::PAIR_ROUNDS;
			plan.fallback = StratumRoad::ONE_STATEMENT;
			return plan;
		}
		if (heads.size() > 1) {
			plan.road = StratumRoad::ONE_STATEMENT;
			return plan;
		}
	} else {
		return plan;
	}
	const HeadRelation &head = heads[0];
	PlannedHead &planned = plan.heads[0];
	const Relation &r = head.relation;
	if (!head.has_value && !r.IsColumn() && r.kind != StorageKind::ENTITY) {
		plan.road = StratumRoad::ONE_STATEMENT;
		return plan;
	}
	if (r.kind == StorageKind::PROPERTY_COLUMN && !head.flag && head.has_value && head.semiring &&
	    (head.semiring->addition == SemiringAddition::MIN || head.semiring->addition == SemiringAddition::MAX)) {
		plan.road = StratumRoad::KEYED_STATEMENT;
		size_t steps = 0, flat = 0, edges = 0;
		for (auto &unit : planned.units) {
			steps += unit.delta_atoms.empty() ? 0 : 1;
			flat += unit.flat ? 1 : 0;
			edges += unit.edges ? 1 : 0;
		}
		plan.keyed_flat = flat == steps;
		plan.keyed_in_memory = steps > 0 && edges == steps;
	}
	return plan;
}

void FitToTypes(StratumPlan &plan, const std::vector<std::vector<std::string>> &row_types) {
	auto typed = [&](size_t h) {
		return h < row_types.size() && row_types[h].size() == 2 && !row_types[h][0].empty() &&
		       !row_types[h][1].empty();
	};
	if (plan.road == StratumRoad::PAIR_ROUNDS) {
		// Every head's pairs as two BIGINT: the rounds number them and write them back as such.
		for (size_t h = 0; h < plan.heads.size(); h++) {
			if (!typed(h) || !sql::FitsBigint(row_types[h][0]) || !sql::FitsBigint(row_types[h][1])) {
				plan.road = StratumRoad::ONE_STATEMENT;
				plan.fallback.reset();
				plan.by_types = "keys not integers";
				return;
			}
		}
	} else if (plan.road == StratumRoad::KEYED_STATEMENT) {
		if (!typed(0)) {
			plan.road = StratumRoad::SEMI_NAIVE;
			plan.by_types = "no types of the key and value";
			return;
		}
		plan.key_type = row_types[0][0];
		plan.value_type = row_types[0][1];
		if (plan.keyed_in_memory && (!sql::FitsBigint(plan.key_type) || plan.value_type != "DOUBLE")) {
			plan.keyed_in_memory = false;
			plan.by_types = sql::FitsBigint(plan.key_type) ? "values not reals" : "keys not integers";
		}
	}
}

std::vector<StratumPlan> Evaluator::Plans(const std::map<std::string, std::vector<std::string>> *row_types) {
	std::vector<const RegisteredRule *> program;
	for (auto &rule : rules_) {
		program.push_back(&rule);
	}
	analysed_ = AnalyseAll(program, catalog_, kEvaluate);
	std::vector<StratumPlan> plans;
	for (auto &stratum : StratifyUnits(analysed_, kEvaluate)) {
		std::vector<HeadRelation> heads;
		for (auto &key : stratum.relations) {
			if (!key.IsEntity()) {
				heads.push_back(PlanRelation(key));
			}
		}
		plans.push_back(PlanStratum(stratum, heads));
		if (row_types) {
			std::vector<std::vector<std::string>> types;
			for (auto &head : heads) {
				auto found = row_types->find(head.relation.path);
				types.push_back(found == row_types->end() ? std::vector<std::string>() : found->second);
			}
			FitToTypes(plans.back(), types);
		}
	}
	return plans;
}

namespace {

// A runner for plans alone: planning sends no statement.
class NoStatements : public SqlRunner {
public:
	std::vector<Row> Query(const std::string &sql) override {
		throw std::logic_error("internal error: planning the strata sent a statement: " + sql);
	}
};

} // namespace

} // namespace rule_internal

using namespace rule_internal;

std::vector<std::string> PlanStrata(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog,
                                    const std::map<std::string, std::vector<std::string>> &row_types) {
	NoStatements none;
	EvaluationOptions options;
	Evaluator evaluator(rules, catalog, none, options);
	std::vector<std::string> out;
	for (auto &plan : evaluator.Plans(row_types.empty() ? nullptr : &row_types)) {
		out.push_back(plan.ToString());
	}
	return out;
}

} // namespace sovra
