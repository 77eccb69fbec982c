// The evaluation's side of the pair rounds: the steps and the rows they move along, read from a planned
// stratum (PairReads), and the keys they note (derived_keys.hpp). The rounds themselves are the
// road's (road_pairs.cpp).
#include "road_pairs.hpp"
#include "rule_roads.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <map>

namespace sovra {
namespace rule_internal {

std::string Evaluator::CallRows(const Unit &unit, const AstNode &call, const std::string &from, const std::string &to,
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

PairRoundsHooks Evaluator::PairHooks() {
	PairRoundsHooks hooks;
	hooks.note_keys = [this](const HeadRelation &head, const std::vector<int64_t> &keys) {
		KeyNotes().Note(head.relation.table, head.row_columns, keys);
	};
	hooks.head_tables = &head_tables_;
	return hooks;
}

void Evaluator::TaggedReads(const StratumPlan &plan, std::vector<HeadRelation> &heads,
                            const CatalogSnapshot &stratum_catalog) {
	for (size_t h = 0; h < heads.size(); h++) {
		for (auto &unit : plan.heads[h].units) {
			if (unit.delta_atoms.empty()) {
				continue;
			}
			for (int end = 0; end < 2; end++) {
				if (unit.move_of[end] < 0) {
					continue;
				}
				auto &move = unit.moves[static_cast<size_t>(unit.move_of[end])];
				heads[h].moves_sql.push_back(
				    CallRows(*unit.unit, *move.first, move.second.first, move.second.second, stratum_catalog));
			}
		}
	}
}

void Evaluator::PairReads(const PlannedHead &plan, HeadRelation &head, const CatalogSnapshot &stratum_catalog) {
	std::vector<std::string> base, step_sql;
	LinearUnits(head, base, step_sql);
	bool aligned = plan.units.size() == head.units.size();
	if (aligned) {
		// The base rules whose pairs are found from the rows of their two calls are not read.
		base.clear();
		for (size_t idx = 0; idx < plan.units.size(); idx++) {
			if (plan.units[idx].delta_atoms.empty() && !plan.units[idx].diagonal) {
				base.push_back(head.unit_sql[idx]);
			}
		}
	}
	PairProgram &program = head.pair_steps;
	std::vector<std::string> &moves_sql = head.moves_sql;
	for (auto &unit : plan.units) {
		bool seed = unit.delta_atoms.empty();
		if (seed && (!aligned || !unit.diagonal)) {
			continue;
		}
		// A relation both ends move along (same generation) is read once: the same statement is one
		// set of moves.
		std::vector<int> move_index;
		for (auto &move : unit.moves) {
			std::string select = CallRows(*unit.unit, *move.first, move.second.first, move.second.second, stratum_catalog);
			auto same = std::find(moves_sql.begin(), moves_sql.end(), select);
			move_index.push_back(static_cast<int>(same - moves_sql.begin()));
			if (same == moves_sql.end()) {
				moves_sql.push_back(std::move(select));
			}
		}
		PairStep step;
		for (int end = 0; end < 2; end++) {
			step.start[end] = unit.start[end];
			step.moves[end] = unit.move_of[end] < 0 ? -1 : move_index[static_cast<size_t>(unit.move_of[end])];
		}
		(seed ? program.seed_steps : program.steps).push_back(step);
	}
	head.pair_base = std::move(base);
}

} // namespace rule_internal
} // namespace sovra
