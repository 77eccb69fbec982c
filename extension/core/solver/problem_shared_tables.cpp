// Reading shared tables: the grounding queries that are plain projections of one table, answered from one
// scan of it.
#include "compiler.hpp"
#include "problem.hpp"
#include "problem_ground.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

namespace sovra {
namespace solver_internal {

std::optional<Grounder::PlainProjection> Grounder::ReadPlainProjection(const std::string &sql) {
	size_t at = 0;
	auto literal = [&](const char *text) {
		size_t length = std::strlen(text);
		if (sql.compare(at, length, text) != 0) {
			return false;
		}
		at += length;
		return true;
	};
	auto identifier = [&](std::string &out) {
		if (at >= sql.size() || sql[at] != '"') {
			return false;
		}
		size_t start = at++;
		while (at < sql.size()) {
			if (sql[at] == '"') {
				if (at + 1 < sql.size() && sql[at + 1] == '"') {
					at += 2;
					continue;
				}
				at++;
				out = sql.substr(start, at - start);
				return true;
			}
			at++;
		}
		return false;
	};
	PlainProjection plain;
	std::string alias;
	if (!literal("SELECT ")) {
		return std::nullopt;
	}
	while (true) {
		std::string qualifier, column, name;
		if (!identifier(qualifier) || !literal(".") || !identifier(column) || !literal(" AS ") || !identifier(name)) {
			return std::nullopt;
		}
		if (alias.empty()) {
			alias = qualifier;
		} else if (qualifier != alias) {
			return std::nullopt;
		}
		plain.columns.push_back(column);
		if (literal(", ")) {
			continue;
		}
		if (literal(" FROM ")) {
			break;
		}
		return std::nullopt;
	}
	// The table: one or more quoted names joined by dots, then its alias, then the end.
	size_t table_start = at;
	std::string part;
	if (!identifier(part)) {
		return std::nullopt;
	}
	while (literal(".")) {
		if (!identifier(part)) {
			return std::nullopt;
		}
	}
	plain.table = sql.substr(table_start, at - table_start);
	std::string table_alias;
	if (!literal(" AS ") || !identifier(table_alias) || table_alias != alias || at != sql.size()) {
		return std::nullopt;
	}
	return plain;
}

void Grounder::ReadSharedTables() {
	LinearModel scratch;
	Grounder dry(problem_, catalog_, sql_, request_);
	dry.collecting_ = true;
	try {
		dry.Ground(scratch);
	} catch (...) {
		// The real grounding meets the same fault and reports it; what was noted before it still counts.
	}
	std::map<std::string, std::pair<std::vector<std::string>, int>> wanted; // table -> columns, queries
	for (auto &sql : dry.collected_) {
		auto plain = ReadPlainProjection(sql);
		if (!plain) {
			continue;
		}
		auto &entry = wanted[plain->table];
		entry.second++;
		for (auto &column : plain->columns) {
			if (std::find(entry.first.begin(), entry.first.end(), column) == entry.first.end()) {
				entry.first.push_back(column);
			}
		}
	}
	for (auto &entry : wanted) {
		if (entry.second.second < 2) {
			continue;
		}
		const std::string scan = "\"__sovra_scan\".";
		std::string select;
		for (auto &column : entry.second.first) {
			select += (select.empty() ? "" : ", ") + scan + column;
		}
		std::string sql = "SELECT " + select + " FROM " + entry.first + " AS \"__sovra_scan\"";
		SharedTable table;
		table.names = entry.second.first;
		table.queries_left = entry.second.second;
		table.columns.resize(table.names.size());
		bool usable = true;
		auto start = std::chrono::steady_clock::now();
		try {
			columns_->ScanColumns(sql, [&](const ResultChunk &chunk) {
				if (!usable || chunk.size == 0) {
					return;
				}
				for (size_t c = 0; c < table.columns.size(); c++) {
					auto &cells = chunk.columns[c];
					auto &column = table.columns[c];
					if (cells.kind == ResultChunk::Kind::OTHER ||
					    (table.count > 0 && cells.kind != column.kind)) {
						usable = false;
						return;
					}
					column.kind = cells.kind;
					column.valid.insert(column.valid.end(), cells.valid.begin(), cells.valid.begin() + chunk.size);
					if (cells.kind == ResultChunk::Kind::INTEGER) {
						column.integer.insert(column.integer.end(), cells.integer.begin(),
						                      cells.integer.begin() + chunk.size);
					} else if (cells.kind == ResultChunk::Kind::NUMBER) {
						column.number.insert(column.number.end(), cells.number.begin(),
						                     cells.number.begin() + chunk.size);
					} else {
						for (size_t row = 0; row < chunk.size; row++) {
							column.key.push_back(key_pool.Intern(cells.valid[row] ? cells.text[row]
							                                                      : std::string_view()));
						}
					}
				}
				table.count += chunk.size;
			});
		} catch (const std::exception &) {
			usable = false; // the queries run one by one and report their own errors
		}
		double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		query_seconds += took;
		query_count++;
		if (std::getenv("SOVRA_SOLVER_PROFILE")) {
			fprintf(stderr, "sovra_solver_query %.6f %zu %s\n", took, table.count, sql.c_str());
		}
		if (usable) {
			shared_.emplace(entry.first, std::move(table));
		}
	}
}

std::optional<ScopeRows> Grounder::FromSharedTable(const std::string &sql, size_t key_columns,
                                         const std::vector<const AstNode *> &values, const std::string &context) {
	if (shared_.empty() || key_columns == 0) {
		return std::nullopt;
	}
	auto plain = ReadPlainProjection(sql);
	if (!plain || plain->columns.size() != key_columns + values.size()) {
		return std::nullopt;
	}
	auto found = shared_.find(plain->table);
	if (found == shared_.end()) {
		return std::nullopt;
	}
	SharedTable &table = found->second;
	struct Done { // the table's columns are dropped once its last query is answered (or runs itself)
		std::map<std::string, SharedTable> &tables;
		std::map<std::string, SharedTable>::iterator at;
		~Done() {
			if (--at->second.queries_left <= 0) {
				tables.erase(at);
			}
		}
	} done {shared_, found};
	std::vector<SharedColumn *> columns;
	for (auto &name : plain->columns) {
		auto at = std::find(table.names.begin(), table.names.end(), name);
		if (at == table.names.end()) {
			return std::nullopt;
		}
		columns.push_back(&table.columns[static_cast<size_t>(at - table.names.begin())]);
	}
	const SharedColumn &first = *columns[0];
	if (first.kind != ResultChunk::Kind::INTEGER ||
	    std::find(first.valid.begin(), first.valid.end(), 0) != first.valid.end()) {
		return std::nullopt;
	}
	for (size_t k = 0; k < key_columns; k++) {
		if (columns[k]->kind != ResultChunk::Kind::INTEGER && columns[k]->kind != ResultChunk::Kind::TEXT) {
			return std::nullopt;
		}
	}
	ScopeRows out;
	out.count = table.count;
	out.key_width = key_columns;
	out.value_width = values.size();
	out.keys.resize(table.count * key_columns);
	out.values.assign(table.count * values.size(), 0.0);
	out.present.assign(table.count * values.size(), 0);
	for (size_t k = 0; k < key_columns; k++) {
		SharedColumn &column = *columns[k];
		if (column.key.empty() && column.kind == ResultChunk::Kind::INTEGER) {
			column.key.resize(table.count);
			int null_key = -1;
			for (size_t row = 0; row < table.count; row++) {
				if (column.valid[row]) {
					column.key[row] = key_pool.InternInteger(column.integer[row]);
				} else {
					if (null_key < 0) {
						null_key = key_pool.Intern(std::string_view());
					}
					column.key[row] = null_key;
				}
			}
		}
		for (size_t row = 0; row < table.count; row++) {
			out.keys[row * key_columns + k] = column.key[row];
		}
	}
	for (size_t v = 0; v < values.size(); v++) {
		const SharedColumn &column = *columns[key_columns + v];
		double *numbers = out.values.data() + v;
		uint8_t *present = out.present.data() + v;
		size_t width = values.size();
		for (size_t row = 0; row < table.count; row++) {
			if (!column.valid[row]) {
				continue;
			}
			double number = column.kind == ResultChunk::Kind::NUMBER    ? column.number[row]
			                : column.kind == ResultChunk::Kind::INTEGER ? static_cast<double>(column.integer[row])
			                                                            : 0.0;
			std::string_view text;
			if (column.kind == ResultChunk::Kind::TEXT) {
				text = key_pool.Text(column.key[row]);
			}
			numbers[row * width] = CellNumber(column.kind, number, text, *values[v], context);
			present[row * width] = 1;
		}
	}
	if (!InKeyOrder(out, first.integer)) {
		return std::nullopt;
	}
	return out;
}

} // namespace solver_internal
} // namespace sovra
