// The hand-over of a stratum to the road its plan names: the plan fitted to the types of its heads' row
// columns, the pair rounds tried where the plan names them, and the runner of the road (or the plan's
// fallback) given the stratum's heads.
#include "road_pairs.hpp"
#include "rule_roads.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <map>
#include <set>
#include <unordered_map>

namespace sovra {
namespace rule_internal {

void Evaluator::RunRoad(const StratumPlan &shape, std::vector<HeadRelation> &heads, const CatalogSnapshot &stratum_catalog,
                        const std::set<std::string> &paths) {
	StratumPlan plan = shape;
	StratumRoad running = plan.road;
	try {
		FitToTypes(plan, PlanTypes(plan, heads, stratum_catalog));
		running = plan.road;
		if (running == StratumRoad::PAIR_ROUNDS) {
			if (heads.size() > 1) {
				TaggedReads(plan, heads, stratum_catalog);
			}
			// Run again after a write met a CHECK of a head's table: the rounds append their pairs as they
			// are, and the plan's fallback checks them before their write, naming a pair it refuses.
			bool checked = options_.least_conflict_first && plan.fallback &&
			               std::any_of(heads.begin(), heads.end(), [&](const HeadRelation &head) {
				               return !head.relation.IsColumn() && !context_.KeyGuardOf(head).checks.empty();
			               });
			PairRoundsRoad pairs(context_, pair_rounds_, PairHooks());
			if (!checked && (heads.size() > 1 ? pairs.RunTagged(plan, heads) : pairs.Run(heads[0]))) {
				return;
			}
			// The data did not fit the rounds (more keys than they number, a key read that is no integer,
			// sets past their memory budget: PairRoundsTooLarge goes no further than the function running
			// the rounds) or the runner reads or appends no columns, or the rounds were not run (above): the
			// plan's fallback, the rounds having written nothing.
			running = *plan.fallback;
		}
		switch (running) {
		case StratumRoad::ONE_STATEMENT:
			if (heads.size() == 1) {
				// The delta of one relation's pairs is made only once a road reads it.
				MakeDelta(heads[0]);
				OneStatementRoad(context_).Run(heads[0]);
			} else {
				OneStatementRoad(context_).RunTogether(heads);
			}
			return;
		case StratumRoad::KEYED_STATEMENT: {
			// Run again after a write met a constraint: the statement writes only the values it leaves, and
			// a CHECK reading a column that a later stratum writes judges them on the table's copy, that
			// column emptied (ShadowCopies).
			ShadowCopies shadows(context_);
			shadows.Make(heads, true);
			KeyedRoad(context_, plan, paths).Run(heads[0]);
			shadows.Finish(heads);
			return;
		}
		case StratumRoad::ENTITIES:
		case StratumRoad::PAIR_ROUNDS:
			return;
		case StratumRoad::ONCE:
		case StratumRoad::SEMI_NAIVE:
		case StratumRoad::SUM_ROUNDS:
			break;
		}
		// Run again after a write met a constraint: a CHECK over what a head writes judges the rows the road
		// leaves, not the emptied storage or a round's.
		ShadowCopies shadows(context_);
		shadows.Make(heads);
		for (auto &head : heads) {
			context_.ClearStorage(head);
		}
		if (running == StratumRoad::ONCE) {
			OnceRoad(context_).Run(heads);
		} else if (running == StratumRoad::SUM_ROUNDS) {
			SumRoundsRoad(context_, paths).Run(heads);
		} else {
			SemiNaiveRoad(context_, paths).Run(heads);
		}
		shadows.Finish(heads);
	} catch (const SubjectRefusal &) {
		throw;  // names its own rules or relation
	} catch (const CommitFailed &) {
		throw;
	} catch (const RuleError &error) {
		// The road's own refusal (rows it could not write, a sum that does not converge) is the stratum's:
		// it names the stratum's rules, so that only they and what reads their relations wait. An interrupt
		// stops the evaluation as it stands.
		if ((options_.interrupted && options_.interrupted()) ||
		    std::string(error.what()).find("was interrupted") != std::string::npos) {
			throw;
		}
		RefuseTableConstraint(plan, heads, error.what());
		std::string what = error.what();
		const std::string own = std::string(kEvaluate) + ": ";
		if (what.compare(0, own.size(), own) == 0) {
			what.erase(0, own.size());
		}
		if (!what.empty() && what.back() == '.') {
			what.pop_back();
		}
		RefuseNaming(kEvaluate, StratumRules(plan).Text(" of " + JoinPaths(paths) + " by " + RoadName(running) +
		                                                " failed: " + what));
	} catch (const std::exception &error) {
		// A statement the database refuses on any road (a value a body's cast cannot convert, a sum past its
		// column's range in the rounds, say) is the evaluation's error, naming the rules and the road.
		if (options_.interrupted && options_.interrupted()) {
			throw;
		}
		RefuseTableConstraint(plan, heads, error.what());
		RefuseNaming(kEvaluate, StratumRules(plan).Text(" of " + JoinPaths(paths) + " by " + RoadName(running) +
		                                                " failed: " + error.what()));
	}
}

void Evaluator::RefuseTableConstraint(const StratumPlan &plan, const std::vector<HeadRelation> &heads,
                                      const std::string &error) {
	auto refused = ConstraintRefusalIn(error);
	if (!refused || ConflictIn(error) || heads.empty()) {
		return;
	}
	std::string said = *refused;
	while (!said.empty() && (said.back() == '.' || said.back() == ' ' || said.back() == '\n')) {
		said.pop_back();
	}
	// The head whose table the database names (a CHECK names its table, a NOT NULL column its table and
	// column); a duplicate key names no table: the head whose table guards more than the key, else the
	// stratum's one head.
	const HeadRelation *head = nullptr;
	std::string column;
	for (auto &candidate : heads) {
		const std::string table = Lower(candidate.relation.table);
		std::string lower = Lower(said);
		if (lower.find("table \"" + table + "\"") != std::string::npos ||
		    lower.find("table " + table + " ") != std::string::npos) {
			head = &candidate;
		}
		const std::string not_null = "not null constraint failed: " + table + ".";
		if (lower.compare(0, not_null.size(), not_null) == 0) {
			head = &candidate;
			column = said.substr(not_null.size());
		}
	}
	bool duplicate = DuplicateKeyError(said);
	if (!head && duplicate) {
		for (auto &candidate : heads) {
			auto *guard = ValueKeyed(candidate) ? context_.KnownKeyGuard(candidate) : nullptr;
			if (guard && !guard->others.empty()) {
				head = &candidate;
			}
		}
	}
	if (!head && heads.size() == 1) {
		head = &heads[0];
	}
	if (!head) {
		return;
	}
	std::string why = said;
	if (!column.empty()) {
		why = "its column " + column +
		      " may not be NULL (a NOT NULL constraint) and has no default, and the rules give it no value";
	} else if (duplicate) {
		auto *guard = ValueKeyed(*head) ? context_.KnownKeyGuard(*head) : nullptr;
		if (guard && !guard->others.empty()) {
			// The rows were checked for a key given two values before the write (least_conflict_first).
			std::string others;
			for (size_t idx = 0; idx < guard->others.size(); idx++) {
				others += (idx ? (idx + 1 == guard->others.size() ? " or " : ", ") : "") + guard->others[idx];
			}
			why = said + ", a key of its own " + others + " (the rules give each key of " + head->relation.path +
			      " one value)";
		}
	}
	// A CHECK names no row; the evaluation that checks the rows before their write names one (when the
	// CHECK reads the rows' own columns), and otherwise refuses as this one does.
	bool check = Lower(said).find("check constraint failed") != std::string::npos;
	RefuseRowsOfTable(*head, why, check && !options_.least_conflict_first);
}

RulesNamed Evaluator::StratumRules(const StratumPlan &plan) {
	std::set<std::string> names;  // quoted, in the order the message names them
	for (auto &head : plan.heads) {
		for (auto &unit : head.units) {
			names.insert("\"" + unit.rule + "\"");
		}
	}
	RulesNamed named;
	named.Text("evaluating the rules ");
	for (auto &name : names) {
		named.Text(named.rules.empty() ? "" : ", ").Rule(name.substr(1, name.size() - 2));
	}
	return named;
}

std::vector<std::vector<std::string>> Evaluator::PlanTypes(const StratumPlan &plan, std::vector<HeadRelation> &heads,
                                                           const CatalogSnapshot &stratum_catalog) {
	std::vector<std::vector<std::string>> types(heads.size());
	if (plan.road == StratumRoad::PAIR_ROUNDS && heads.size() == 1) {
		PairReads(plan.heads[0], heads[0], stratum_catalog);
		types[0] = RowColumnTypes(heads[0]);
	} else if (plan.road == StratumRoad::PAIR_ROUNDS || plan.road == StratumRoad::KEYED_STATEMENT) {
		for (size_t h = 0; h < heads.size(); h++) {
			for (auto &row : context_.TypesOf(heads[h].delta_table)) {
				types[h].push_back(row.empty() || !row[0] ? std::string() : *row[0]);
			}
		}
	}
	return types;
}

} // namespace rule_internal
} // namespace sovra
