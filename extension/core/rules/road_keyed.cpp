// The road of a property's minimum or maximum by linear rules: one recursive statement keyed by the entity,
// its rounds run in memory where every step reads "<best value of a source> + <weight>" over integer keys
// and real values.
#include "rule_roads.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace sovra {
namespace rule_internal {

namespace keyed {

std::string Rows(const StratumPlan &plan, const HeadRelation &head, const std::vector<std::string> &base,
                 const std::vector<std::string> &step, int64_t cap) {
	const std::string &k_type = plan.key_type, &v_type = plan.value_type;
	std::string d = Ident(head.delta_table);
	const char *cmp = head.semiring->addition == SemiringAddition::MIN ? " < " : " > ";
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
	return "WITH RECURSIVE " + d + "(\"k\", \"v\", \"__r\") USING KEY (\"k\") AS (SELECT CAST(\"k\" AS " + k_type +
	       "), CAST(\"v\" AS " + v_type + "), 0 FROM (" + CombinedRows(head, base, false, false) +
	       ") AS \"__a\" UNION SELECT CAST(\"__i\".\"k\" AS " + k_type + "), CAST(\"__i\".\"v\" AS " + v_type +
	       "), \"__n\".\"r\" FROM (" + improved + ") AS \"__i\", " + round + " AS \"__n\" WHERE \"__n\".\"r\" <= " +
	       std::to_string(cap) + ") SELECT \"k\", \"v\", \"__r\" FROM " + d;
}

std::string CountCapped(const HeadRelation &head, int64_t cap) {
	return "SELECT count(*) FROM " + Ident(head.new_table) + " WHERE \"__r\" >= " + std::to_string(cap);
}

std::vector<std::string> WriteBack(const HeadRelation &head) {
	const Relation &r = head.relation;
	std::string key = sql::Qualified(r.table, r.key_column);
	std::string column = Ident(r.column);
	return {"UPDATE " + Ident(r.table) + " SET " + column + " = \"__n\".\"v\" FROM " + Ident(head.new_table) +
	            " AS \"__n\" WHERE " + key + " = \"__n\".\"k\" AND " + sql::Qualified(r.table, r.column) +
	            " IS DISTINCT FROM \"__n\".\"v\"",
	        // NOT IN over keys without NULL: one hash anti join (NOT EXISTS is planned through the
	        // distinct keys, several times slower on large tables).
	        "UPDATE " + Ident(r.table) + " SET " + column + " = NULL WHERE " + column + " IS NOT NULL AND (" + key +
	            " IS NULL OR " + key + " NOT IN (SELECT \"k\" FROM " + Ident(head.new_table) +
	            " WHERE \"k\" IS NOT NULL))"};
}

std::string Seeds(const HeadRelation &head, const std::vector<std::string> &base) {
	return "SELECT CAST(\"k\" AS BIGINT), CAST(\"v\" AS DOUBLE) FROM (" + CombinedRows(head, base, false, false) +
	       ") AS \"__a\"";
}

std::string Edges(const std::string &edge_sql) {
	return "SELECT CAST(\"__c0\" AS BIGINT), CAST(\"__c1\" AS BIGINT), CAST(\"__c2\" AS DOUBLE) FROM (" + edge_sql +
	       ") AS \"__e\" WHERE \"__c0\" IS NOT NULL AND \"__c1\" IS NOT NULL AND \"__c2\" IS NOT NULL";
}

std::string EmptyResult() {
	return "SELECT CAST(NULL AS BIGINT) AS \"k\", CAST(NULL AS DOUBLE) AS \"v\", CAST(NULL AS BIGINT) AS \"__r\" LIMIT 0";
}

} // namespace keyed

void KeyedRoad::Run(HeadRelation &head) {
	std::vector<std::string> base, step;
	LinearUnits(head, base, step);
	int64_t cap = context_.options.max_iterations * 100;
	std::string select = keyed::Rows(plan_, head, base, step, cap);
	if (!plan_.keyed_in_memory || !RunInEngine(head, base, cap)) {
		context_.CreateTable(head.new_table, select);
	}
	context_.CheckInterrupt();
	if (CountOf(context_.sql, keyed::CountCapped(head, cap)) > 0) {
		context_.NotConverged(paths_, cap);
	}
	if (context_.options.least_conflict_first) {
		// Run again after a write met a CHECK of the concept's table: a value it refuses is named.
		RefuseRowsBreakingChecks(context_, head, "SELECT " + RowColumnList(head) + " FROM " + Ident(head.new_table));
	}
	for (auto &statement : keyed::WriteBack(head)) {
		context_.sql.Query(statement);
	}
}

bool KeyedRoad::RunInEngine(HeadRelation &head, const std::vector<std::string> &base, int64_t cap) {
	SqlRunner::Columns seeds;
	std::vector<SqlRunner::Columns> edges;
	SqlRunner &sql = context_.sql;
	if (!sql.ReadColumns(keyed::Seeds(head, base), "id", seeds)) {
		return false;
	}
	for (size_t idx = 0; idx < head.units.size(); idx++) {
		if (head.edge_sql[idx].empty()) {
			continue;
		}
		edges.emplace_back();
		if (!sql.ReadColumns(keyed::Edges(head.edge_sql[idx]), "iid", edges.back())) {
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
		context_.CheckInterrupt();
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
	context_.CreateTable(head.new_table, keyed::EmptyResult());
	return sql.AppendRows(head.new_table, "idi", result);
}

} // namespace rule_internal
} // namespace sovra
