// The roads a recursive stratum is evaluated by: one recursive statement, a keyed statement (its rounds in
// memory where they can be), semi-naive rounds, and the rounds of a sum.
#include "rule_eval.hpp"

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
			if (heads.size() > 1 ? RunTaggedPairs(plan, heads, stratum_catalog) : RunPairsInEngine(heads[0])) {
				return;
			}
			// The data did not fit the rounds (more keys than they number, a key read that is no integer,
			// sets past their memory budget: PairRoundsTooLarge goes no further than the function running
			// the rounds) or the runner reads or appends no columns: the plan's fallback, the rounds having
			// written nothing.
			running = *plan.fallback;
		}
		switch (running) {
		case StratumRoad::ONE_STATEMENT:
			if (heads.size() == 1) {
				// The delta of one relation's pairs is made only once a road reads it.
				MakeDelta(heads[0]);
				RunAsOneStatement(heads[0]);
			} else {
				RunTogetherAsOneStatement(heads);
			}
			return;
		case StratumRoad::KEYED_STATEMENT:
			RunKeyedStatement(plan, heads[0], paths);
			return;
		case StratumRoad::ENTITIES:
		case StratumRoad::PAIR_ROUNDS:
			return;
		case StratumRoad::ONCE:
		case StratumRoad::SEMI_NAIVE:
		case StratumRoad::SUM_ROUNDS:
			break;
		}
		for (auto &head : heads) {
			ClearStorage(head);
		}
		if (running == StratumRoad::ONCE) {
			WriteOnce(heads);
		} else if (running == StratumRoad::SUM_ROUNDS) {
			RunToConvergence(heads, paths);
		} else {
			RunSemiNaive(heads, paths);
		}
	} catch (const RuleError &) {
		throw;
	} catch (const std::exception &error) {
		// A statement the database refuses on any road (a value a body's cast cannot convert, a sum past its
		// column's range in the rounds, say) is the evaluation's error, naming the rules and the road.
		if (options_.interrupted && options_.interrupted()) {
			throw;
		}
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
		RefuseNaming(kEvaluate, named.Text(" of " + JoinPaths(paths) + " by " + RoadName(running) + " failed: " +
		                                   error.what()));
	}
}

std::vector<std::vector<std::string>> Evaluator::PlanTypes(const StratumPlan &plan, std::vector<HeadRelation> &heads,
                                                           const CatalogSnapshot &stratum_catalog) {
	std::vector<std::vector<std::string>> types(heads.size());
	if (plan.road == StratumRoad::PAIR_ROUNDS && heads.size() == 1) {
		PairReads(plan.heads[0], heads[0], stratum_catalog);
		types[0] = RowColumnTypes(heads[0]);
	} else if (plan.road == StratumRoad::PAIR_ROUNDS || plan.road == StratumRoad::KEYED_STATEMENT) {
		for (size_t h = 0; h < heads.size(); h++) {
			for (auto &row : WorkingTableTypes(sql_, heads[h].delta_table, made_.count(heads[h].delta_table) > 0)) {
				types[h].push_back(row.empty() || !row[0] ? std::string() : *row[0]);
			}
		}
	}
	return types;
}

void Evaluator::RunAsOneStatement(HeadRelation &head) {
	std::vector<std::string> base, step;
	LinearUnits(head, base, step);
	std::string columns;
	for (auto &column : head.row_columns) {
		columns += (columns.empty() ? "" : ", ") + Ident(column);
	}
	// The rules read the delta table by name; the recursive table of that name stands in
	// for it. UNION keeps each row once across the rounds.
	std::string select = "WITH RECURSIVE " + Ident(head.delta_table) + "(" + columns + ") AS (" +
	                     CombinedRows(head, base, false, false) + " UNION " + CombinedRows(head, step, false, false) +
	                     ") SELECT " + columns + " FROM " + Ident(head.delta_table);
	BringTo(head, select);
}

void Evaluator::RunTogetherAsOneStatement(std::vector<HeadRelation> &heads) {
	// One recursive table holds the rows of every head: a column "__t" tells whose row it is, then
	// the row columns, shared by the heads when their rows have the same types (pairs of one concept,
	// say), else each head's in turn (NULL in the other heads' rows). Each rule reads the delta of the
	// relation it recurses through by that delta's name, a view of the recursive table's rows of that
	// head; UNION keeps each row once across the rounds, as the rounds do per relation.
	std::string all = Ident(heads[0].new_table + "_together");
	std::vector<std::vector<std::string>> types(heads.size());
	for (size_t h = 0; h < heads.size(); h++) {
		for (auto &row : WorkingTableTypes(sql_, heads[h].delta_table, made_.count(heads[h].delta_table) > 0)) {
			types[h].push_back(row[0] ? *row[0] : std::string("VARCHAR"));
		}
		if (types[h].size() != heads[h].row_columns.size()) {
			throw std::runtime_error("internal error: the working table of " + heads[h].relation.path +
			                         " has other columns than its rows");
		}
	}
	bool shared = std::all_of(types.begin(), types.end(), [&](const std::vector<std::string> &t) { return t == types[0]; });
	std::vector<std::string> slot_types;      // the recursive table's columns after "__t"
	std::vector<std::vector<size_t>> slot_of(heads.size()); // per head and row column, its column there
	for (size_t h = 0; h < heads.size(); h++) {
		for (size_t c = 0; c < types[h].size(); c++) {
			if (!shared || h == 0) {
				slot_types.push_back(types[h][c]);
			}
			slot_of[h].push_back(shared ? c : slot_types.size() - 1);
		}
	}
	auto wide = [](size_t slot) {
		return Ident("__c" + std::to_string(slot));
	};
	std::string names = "\"__t\"";
	for (size_t slot = 0; slot < slot_types.size(); slot++) {
		names += ", " + wide(slot);
	}
	// The rows of `sources` of head h, in the recursive table's columns.
	auto widened = [&](size_t h, const std::vector<std::string> &sources) {
		std::vector<std::string> values(slot_types.size(), "NULL");
		for (size_t c = 0; c < heads[h].row_columns.size(); c++) {
			values[slot_of[h][c]] = sql::Qualified("__r", heads[h].row_columns[c]);
		}
		std::string select = "SELECT " + std::to_string(h);
		for (size_t slot = 0; slot < slot_types.size(); slot++) {
			select += ", CAST(" + values[slot] + " AS " + slot_types[slot] + ")";
		}
		return select + " FROM (" + CombinedRows(heads[h], sources, false, false) + ") AS \"__r\"";
	};
	std::string base_rows, step_rows, deltas;
	for (size_t h = 0; h < heads.size(); h++) {
		std::vector<std::string> base, step;
		LinearUnits(heads[h], base, step);
		if (!base.empty()) {
			base_rows += (base_rows.empty() ? "" : " UNION ALL ") + widened(h, base);
		}
		if (!step.empty()) {
			step_rows += (step_rows.empty() ? "" : " UNION ALL ") + widened(h, step);
		}
		std::string columns, picked;
		for (size_t c = 0; c < heads[h].row_columns.size(); c++) {
			columns += (c ? ", " : "") + Ident(heads[h].row_columns[c]);
			picked += (c ? ", " : "") + wide(slot_of[h][c]);
		}
		deltas += (deltas.empty() ? "WITH " : ", ") + Ident(heads[h].delta_table) + "(" + columns + ") AS (SELECT " +
		          picked + " FROM \"__together\" WHERE \"__t\" = " + std::to_string(h) + ")";
	}
	CreateTable(heads[0].new_table + "_together",
	            "WITH RECURSIVE \"__together\"(" + names + ") AS (" + base_rows + " UNION (" + deltas + " " +
	                step_rows + ")) SELECT * FROM \"__together\"");
	CheckInterrupt();
	for (size_t h = 0; h < heads.size(); h++) {
		std::string columns;
		for (size_t c = 0; c < heads[h].row_columns.size(); c++) {
			columns += (c ? ", " : "") + wide(slot_of[h][c]) + " AS " + Ident(heads[h].row_columns[c]);
		}
		BringTo(heads[h], "SELECT " + columns + " FROM " + all + " WHERE \"__t\" = " + std::to_string(h));
	}
	sql_.Query("DROP TABLE IF EXISTS " + all);
}

void Evaluator::BringTo(HeadRelation &head, const std::string &select) {
	std::string columns;
	for (auto &column : head.row_columns) {
		columns += (columns.empty() ? "" : ", ") + Ident(column);
	}
	const Relation &r = head.relation;
	if (CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table)) == 0) {
		// Nothing stored to compare with: the statement's rows go straight into the table. A statement
		// the database refuses, at planning or while it runs, is the evaluation's error, and the
		// evaluation's transaction is rolled back with whatever it wrote.
		// A bridge's table keys its rows: its index takes them fastest in key order, once here and
		// again when the evaluation commits, so the rows go in sorted.
		std::string order = r.kind == StorageKind::BRIDGE_JT || r.kind == StorageKind::BRIDGE_JV
		                        ? " ORDER BY " + columns
		                        : "";
		sql_.Query("INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT * FROM (" + select + ")" + order);
		CheckInterrupt();
		return;
	}
	int64_t derived = CreateTable(head.new_table, select);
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
}

void Evaluator::LinearUnits(const HeadRelation &head, std::vector<std::string> &base, std::vector<std::string> &step) const {
	for (size_t idx = 0; idx < head.units.size(); idx++) {
		const auto &variants = head.variant_sql[idx];
		if (variants.empty()) {
			base.push_back(head.unit_sql[idx]);
		} else {
			step.push_back(variants[0]);
		}
	}
}

void Evaluator::RunKeyedStatement(const StratumPlan &plan, HeadRelation &head, const std::set<std::string> &paths) {
	const Relation &r = head.relation;
	std::vector<std::string> base, step;
	LinearUnits(head, base, step);
	const std::string &k_type = plan.key_type, &v_type = plan.value_type;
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
	if (plan.keyed_flat) {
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
	if (!plan.keyed_in_memory || !RunKeyedInEngine(head, base, cap)) {
		CreateTable(head.new_table, select);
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
}

bool Evaluator::RunKeyedInEngine(HeadRelation &head, const std::vector<std::string> &base, int64_t cap) {
	SqlRunner::Columns seeds;
	std::vector<SqlRunner::Columns> edges;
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
	return sql_.AppendRows(head.new_table, "idi", result);
}

void Evaluator::RunSemiNaive(std::vector<HeadRelation> &heads, const std::set<std::string> &paths) {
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

std::string Evaluator::RoundRows(const HeadRelation &head) const {
	return head.unit_sql.empty() ? "SELECT * FROM " + Ident(head.delta_table) + " LIMIT 0"
	                             : CombinedRows(head, head.unit_sql, true, false);
}

size_t Evaluator::MatchCount(const HeadRelation &head) const {
	return head.has_value ? head.KeyCount() : head.row_columns.size();
}

std::string Evaluator::MatchRows(const HeadRelation &head, const std::string &a, const std::string &b) const {
	std::string match;
	for (size_t idx = 0; idx < MatchCount(head); idx++) {
		bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
		match += (match.empty() ? "" : " AND ") + sql::Qualified(a, head.row_columns[idx]) +
		         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified(b, head.row_columns[idx]);
	}
	return match;
}

void Evaluator::CreateWorkTable(HeadRelation &head, const std::string &select) {
	head.work_table = TempName("work");
	// The columns take the types the round's rows have (a sum of integers is wider than they are).
	sql_.Query("CREATE OR REPLACE TEMP TABLE " + Ident(head.work_table) + " AS SELECT *, FALSE AS \"__live\" FROM (" +
	           select + ") AS \"__q\" LIMIT 0");
	made_.insert(head.work_table);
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

void Evaluator::FillWorkTable(const HeadRelation &head, const std::string &select) {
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

void Evaluator::Replace(const HeadRelation &head) {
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

void Evaluator::RunToConvergence(std::vector<HeadRelation> &heads, const std::set<std::string> &paths) {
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

} // namespace rule_internal
} // namespace sovra
