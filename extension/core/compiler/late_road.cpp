// The late phase of a query as decided before it is written (late_road.hpp).
#include "late_road.hpp"

#include "sources_decision.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

LateRoad PlanLateRoad(const plan::ScalarIsolation &isolation, const std::vector<const AstNode *> &late_parts,
                      const std::vector<const AstNode *> &own_rows, const TotalsQueryRows &over_rows,
                      const std::set<const AstNode *> &late_joins, const std::vector<const AstNode *> &conjuncts,
                      const std::map<const AstNode *, std::optional<std::string>> &condition_joins) {
	LateRoad road;
	road.totals = PlanScalarTotals(isolation, late_parts, own_rows, over_rows);
	for (auto *part : late_parts) {
		// The options are written with every sort key: any of them may join rows.
		std::vector<const AstNode *> items {part};
		if (part->Is(NodeCode::OPTIONS)) {
			items.clear();
			for (auto &key : part->children) {
				items.push_back(key.get());
			}
		}
		for (auto *item : items) {
			if (late_joins.count(item)) {
				road.joining_items.push_back(item);
			}
		}
		bool filter = std::find(conjuncts.begin(), conjuncts.end(), part) != conjuncts.end();
		auto joined = condition_joins.find(part);
		if (filter && isolation.Holds(part) && joined != condition_joins.end() && joined->second) {
			road.filters_in_joins.push_back(part);
		}
		// The parts a holder stands for (the options: every sort key holding one), their totals in the order
		// the phase numbered them.
		std::vector<int> reads;
		bool options = part->Is(NodeCode::OPTIONS);
		for (auto &holder : isolation.holders) {
			if (options ? holder.kind != plan::HolderKind::SORT_KEY : holder.part != part) {
				continue;
			}
			for (auto *aggregate : holder.aggregates) {
				const ScalarTotal *total = road.totals.Find(aggregate);
				if (total && std::find(reads.begin(), reads.end(), total->index) == reads.end()) {
					reads.push_back(total->index);
				}
			}
		}
		road.part_totals.emplace_back(part, std::move(reads));
	}
	// A late item the plan found joining rows under no part the phase writes still refuses the query.
	for (auto *item : late_joins) {
		if (std::find(road.joining_items.begin(), road.joining_items.end(), item) == road.joining_items.end()) {
			road.joining_items.push_back(item);
		}
	}
	return road;
}

void DecideLateRoad(const AstNode &root, const TotalsQueryRows &over_rows, SourcesDecision &decided) {
	decided.late_road.reset();
	if (decided.scalar_isolation.holders.empty()) {
		return;
	}
	std::vector<const AstNode *> late_parts, own_rows;
	for (auto &late : decided.late_mentions) {
		late_parts.push_back(late.first);
	}
	for (auto &planned : decided.scalar_rows) {
		own_rows.push_back(planned.first);
	}
	decided.late_road = PlanLateRoad(decided.scalar_isolation, late_parts, own_rows, over_rows, decided.rows.late_joins,
	                                 plan::FilterConjuncts(root), decided.condition_joins);
}

std::string PrintLateRoad(const LateRoad &road) {
	std::string out;
	for (auto *part : road.joining_items) {
		out += "joins rows " + DumpTree(*part) + "\n";
	}
	for (auto *part : road.filters_in_joins) {
		out += "in a join " + DumpTree(*part) + "\n";
	}
	out += PrintScalarTotals(road.totals);
	for (auto &part : road.part_totals) {
		std::string reads;
		for (int index : part.second) {
			reads += " " + std::to_string(index);
		}
		out += DumpTree(*part.first) + (reads.empty() ? " reads no total" : " reads totals" + reads) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
