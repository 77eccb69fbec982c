// The grounder's references and its queries: a scope's tree compiled, run and read into key numbers and
// values.
#include "compiler.hpp"
#include "problem.hpp"
#include "problem_ground.hpp"
#include "sql_text.hpp"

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

const AstNode *Grounder::Reference(const std::string &alias) const {
	auto it = problem_.references.find(alias);
	return it == problem_.references.end() ? nullptr : it->second;
}

std::string Grounder::ConceptOf(const std::string &alias) const {
	auto ref = Reference(alias);
	return ref ? ref->value : std::string();
}

int Grounder::VariableOf(const AstNode &node) const {
	if (!node.Is(NodeCode::COLUMN) || node.bridge) {
		return -1;  // a column of a bridge's own rows is no member of its target
	}
	std::string concept_name = ConceptOf(node.value);
	if (concept_name.empty()) {
		return -1;
	}
	for (size_t idx = 0; idx < problem_.variables.size(); idx++) {
		auto &variable = problem_.variables[idx];
		if (variable.property == node.name &&
		    (variable.base_concept == concept_name || catalog_.IsSameOrDescendant(concept_name, variable.base_concept))) {
			return static_cast<int>(idx);
		}
	}
	return -1;
}

void Grounder::CollectAliases(const AstNode &root, bool skip_aggregates, std::vector<std::string> &out) const {
	std::vector<const AstNode *> stack {&root};
	auto add = [&](const std::string &alias) {
		if (!Reference(alias) || std::find(out.begin(), out.end(), alias) != out.end()) {
			return;
		}
		out.push_back(alias);
		// A reference reached through another reference needs that one too.
		for (auto &child : Reference(alias)->children) {
			std::vector<std::string> more;
			CollectAliases(*child, false, more);
			for (auto &name : more) {
				if (std::find(out.begin(), out.end(), name) == out.end()) {
					out.push_back(name);
				}
			}
		}
	};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::VARIABLE)) {
			add(node->name);
		} else if (node->Is(NodeCode::COLUMN) || node->Is(NodeCode::RELATIONSHIP_CALL)) {
			if (node->bridge) {
				add(node->bridge->source);  // a bridge's own rows read both its ends
			}
			add(node->value);
		}
		if (skip_aggregates && IsAggregate(*node)) {
			// A grouping by a bare reference makes that reference free; a grouping by a value
			// (per(i.grp)) does not: the groups are that value's distinct values (see MakeScope).
			if (auto grouping = node->FindChild(NodeCode::GROUPING)) {
				for (auto &child : grouping->children) {
					if (child->Is(NodeCode::VARIABLE)) {
						stack.push_back(child.get());
					}
				}
			}
			continue;
		}
		for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
			stack.push_back(it->get());
		}
	}
}

bool Grounder::HasDecision(const AstNode &root) const {
	std::vector<const AstNode *> stack {&root};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (VariableOf(*node) >= 0 || IsAggregate(*node)) {
			return true;
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
	return false;
}

ScopeRows Grounder::RunScope(const std::vector<std::string> &key_aliases, const std::vector<std::string> &sources,
                               const std::vector<const AstNode *> &filters,
                               const std::vector<const AstNode *> &values, const std::string &context,
                               const std::map<std::string, std::string> &rename,
                               const std::string &canonical_concept,
                               const std::vector<const AstNode *> &text_keys) {
	if (sources.empty() && canonical_concept.empty()) {
		return ConstantScope(filters, values, context);
	}
	size_t column = 0;
	std::string text = ScopeTree(key_aliases, sources, filters, values, rename, canonical_concept, text_keys, column);
	// Nothing to project: one row when some binding passes the filters, none otherwise.
	bool presence_only = column == 0;
	size_t key_columns = key_aliases.size() + text_keys.size();
	if (column != 0 && columns_) {
		// A scope the compiler's bound plan calls a table projection is answered from its concept's one
		// read; its own SQL is then never written (a projection of stored members of one table compiles
		// without fault). A tree the reader refuses is left to the compile below, which names the fault.
		auto shared_start = std::chrono::steady_clock::now();
		// A data term moved across a comparison is its member times -1: the member is read from the
		// concept's one scan and its sign turned, instead of a query of its own for the product.
		std::vector<const AstNode *> members = values;
		std::vector<uint8_t> negated(values.size(), 0);
		for (size_t v = 0; v < values.size(); v++) {
			while (members[v]->Is(NodeCode::BINARY) && members[v]->name == "*" && members[v]->ChildCount() == 2) {
				auto factor = ConstantValue(members[v]->Child(1));
				if (!factor || *factor != -1.0) {
					break;
				}
				members[v] = &members[v]->Child(0);
				negated[v] ^= 1;
			}
		}
		bool turned = std::find(negated.begin(), negated.end(), 1) != negated.end();
		size_t member_column = 0;
		std::string member_text =
		    turned ? ScopeTree(key_aliases, sources, filters, members, rename, canonical_concept, text_keys, member_column)
		           : text;
		AstNodePtr tree;
		try {
			tree = ReadTree(member_text);
		} catch (const std::exception &) {
			tree = nullptr;
		}
		std::optional<plan::TableProjection> projection;
		if (tree) {
			try {
				projection = plan::PlainTableProjection(plan::Bind(*tree, catalog_), *tree, catalog_);
			} catch (const CompileError &) {
				projection = std::nullopt;  // the binder refused it: the compile below names the fault
			}
		}
		auto shared = projection ? FromSharedTable(*projection, key_columns, turned ? members : values, context,
		                                           turned ? negated : std::vector<uint8_t>())
		                         : std::nullopt;
		query_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - shared_start).count();
		if (shared) {
			return std::move(*shared);
		}
	}
	CompileOptions options = QueryOptions();
	std::string sql;
	auto compile_start = std::chrono::steady_clock::now();
	try {
		sql = CompileQuery(text, catalog_, options).sql;
	} catch (const std::exception &error) {
		throw ProblemError(std::string(kFn) + context + ": " + error.what());
	}
	compile_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - compile_start).count();
	return ReadScopeRows(sql, column, key_columns, presence_only, values, context);
}

CompileOptions Grounder::QueryOptions() {
	CompileOptions options;
	options.join_optimisation = request_.join_optimisation;
	options.windows_over_one_partition = request_.windows_over_one_partition;
	options.sums_lose_range_over_outer_joins = request_.sums_lose_range_over_outer_joins;
	options.lacks_identity_column = [this](const std::string &table) {
		auto found = lacks_identity_.find(table);
		if (found != lacks_identity_.end()) {
			return found->second;
		}
		// Missing only when the table itself is seen: a table the probe cannot see keeps the column read. The
		// table is looked up as the compiled SQL names it and only its own columns are listed (listing every
		// table's through duckdb_columns() binds the system catalogs' views as well).
		bool lacks = false;
		try {
			auto rows = sql_.Query("SELECT count(*) FILTER (WHERE lower(name) = 'id'), count(*) FROM pragma_table_info(" +
			                       sql::Literal(sql::Ident(table)) + ")");
			lacks = !rows.empty() && rows[0][0] && rows[0][1] && *rows[0][0] == "0" && *rows[0][1] != "0";
		} catch (const std::exception &) {
			lacks = false;
		}
		return lacks_identity_[table] = lacks;
	};
	options.names_view = [this](const std::string &table) {
		auto found = names_view_.find(table);
		if (found != names_view_.end()) {
			return found->second;
		}
		bool view = true;  // cannot tell: its rows may be a query's
		try {
			auto rows = sql_.Query("SELECT count(*) FROM duckdb_views() WHERE NOT internal AND lower(view_name) = lower(" +
			                       sql::Literal(table) + ")");
			view = !rows.empty() && rows[0][0] && *rows[0][0] != "0";
		} catch (const std::exception &) {
		}
		return names_view_[table] = view;
	};
	return options;
}

ScopeRows Grounder::ConstantScope(const std::vector<const AstNode *> &filters, const std::vector<const AstNode *> &values,
                        const std::string &context) {
	// No reference: one binding; values must be numbers.
	ScopeRows row;
	row.count = 1;
	row.value_width = values.size();
	for (auto value : values) {
		auto number = ConstantValue(*value);
		if (!number) {
			throw ProblemError(std::string(kFn) + context + ": the value " + Describe(*value) +
			                   " uses no concept reference and is not a number; write it as a number.");
		}
		row.values.push_back(*number);
		row.present.push_back(1);
	}
	if (!filters.empty()) {
		throw ProblemError(std::string(kFn) + context + ": a filter that uses no reference cannot be grounded; filter on a "
		                                   "concept reference.");
	}
	return row;
}

std::string Grounder::ScopeTree(const std::vector<std::string> &key_aliases, const std::vector<std::string> &sources,
                      const std::vector<const AstNode *> &filters, const std::vector<const AstNode *> &values,
                      const std::map<std::string, std::string> &rename, const std::string &canonical_concept,
                      const std::vector<const AstNode *> &text_keys, size_t &column) {
	std::string text = "[9,,,[10,,,";
	auto source_node = [&](const std::string &alias) -> std::string {
		if (alias == kCanonical) {
			return "[0," + std::string(kCanonical) + "," + EncodeField(canonical_concept) + "]";
		}
		return WriteNode(*CopyRenamed(*Reference(alias), rename));
	};
	for (auto &alias : key_aliases) {
		text += "[7,k" + std::to_string(column++) + ",," + source_node(alias) + "]";
	}
	for (auto key : text_keys) {
		text += "[7,k" + std::to_string(column++) + ",," + WriteNode(*CopyRenamed(*key, rename)) + "]";
	}
	for (auto value : values) {
		text += "[7,v" + std::to_string(column++) + ",," + WriteNode(*CopyRenamed(*value, rename)) + "]";
	}
	if (column == 0) {
		text += "[7,present,,[5,,1]]";
	}
	text += "][11,,,";
	for (auto filter : filters) {
		text += WriteNode(*CopyRenamed(*filter, rename));
	}
	text += "][12,,,][13,,,";
	for (auto &alias : sources) {
		text += source_node(alias);
	}
	text += "][15,,,]]";
	return text;
}

ScopeRows Grounder::ReadScopeRows(const std::string &sql, size_t column, size_t key_columns, bool presence_only,
                        const std::vector<const AstNode *> &values, const std::string &context) {
	// Keys read as CAST(key AS VARCHAR) writes them, taken before the sort (which would read a
	// float key of -0.0 as 0.0); rows in the keys' own order. Values are read in their own type
	// when the runner hands over columns, as text (as DuckDB writes them: 'true', '2.5') otherwise
	// or when a value's type is none the reader converts.
	const std::string ground = "\"__sovra_ground\".";
	// The kinds the columns come back as; a column the reader would not convert is cast to text.
	// First every column is read as it comes; only when one comes in a type the reader does not
	// convert are the kinds asked for, and those columns cast.
	std::vector<ResultChunk::Kind> kinds;
	bool probed = false;
	auto probe = [&] {
		probed = true;
		try {
			kinds = columns_->ColumnKinds(sql);
		} catch (const std::exception &error) {
			throw ProblemError(std::string(kFn) + context + ": the grounding query failed: " + error.what());
		}
	};
	auto typed = [&](size_t idx) {
		if (!probed) {
			return true;
		}
		if (idx >= kinds.size() || kinds.size() != column) {
			return false;
		}
		auto kind = kinds[idx];
		return idx < key_columns ? kind == ResultChunk::Kind::TEXT || kind == ResultChunk::Kind::INTEGER
		                         : kind != ResultChunk::Kind::OTHER;
	};
	auto select_list = [&](bool as_text) {
		std::string select;
		for (size_t idx = 0; idx < column; idx++) {
			std::string name = std::string("\"") + (idx < key_columns ? "k" : "v") + std::to_string(idx) + "\"";
			std::string cell = ground + name;
			if (as_text || !typed(idx)) {
				cell = "CAST(" + cell + " AS VARCHAR)";
			}
			select += std::string(idx ? ", " : "") + cell + " AS " + name;
		}
		if (presence_only) {
			select = "CAST(" + ground + "\"present\" AS VARCHAR)";
		}
		return select;
	};
	// Rows are sorted on every column, so that equal rows arrive next to each other and are read
	// once (the consumer drops a row equal to the one before it): the set of distinct bindings,
	// in the keys' order, without a hash aggregate over the whole result.
	std::string order;
	for (size_t idx = 0; idx < column && !presence_only; idx++) {
		order += std::string(idx ? ", " : "") + ground + "\"" + (idx < key_columns ? "k" : "v") +
		         std::to_string(idx) + "\"";
	}
	// First the rows are read as they come, unsorted, and put in order here when their first key is
	// an integer that no two rows share: such rows are distinct, and ordered by that key they stand
	// as the sort over every column gives them (a concept's rows read by its integer key, the common
	// case), which saves the sort. When a first key is not an integer, NULL or repeated, the rows are
	// read again, sorted.
	bool unsorted = columns_ != nullptr && key_columns > 0 && !presence_only;
	std::vector<int64_t> first_keys;
	auto wrapped = [&](bool values_as_text) {
		if (presence_only) {
			return "SELECT " + select_list(values_as_text) + " FROM (SELECT DISTINCT * FROM (" + sql +
			       ") AS \"__sovra_rows\") AS \"__sovra_ground\"";
		}
		std::string select = "SELECT " + select_list(values_as_text) + " FROM (" + sql + ") AS \"__sovra_ground\"";
		return unsorted ? select : select + " ORDER BY " + order;
	};
	ScopeRows out;
	out.key_width = presence_only ? 0 : key_columns;
	out.value_width = presence_only ? 0 : values.size();
	auto consume = [&](const ResultChunk &chunk) {
		ConsumeChunk(chunk, unsorted, key_columns, values, context, out, first_keys);
	};
	auto query_start = std::chrono::steady_clock::now();
	try {
		bool as_text = columns_ == nullptr;
		while (true) {
			try {
				if (columns_ && !as_text) {
					columns_->ScanColumns(wrapped(false), consume);
				} else {
					ScanTextRows(wrapped(true), consume);
				}
				if (unsorted && !InKeyOrder(out, first_keys)) {
					throw NotInKeyOrder();
				}
				break;
			} catch (const NeedsText &) {
				if (as_text) {
					throw std::runtime_error("a value column came back in a type that cannot be read");
				}
				out = ScopeRows {0, out.key_width, out.value_width, {}, {}, {}};
				first_keys.clear();
				if (probed) {
					as_text = true;
					unsorted = false;
				} else {
					probe();
				}
			} catch (const NotInKeyOrder &) {
				out = ScopeRows {0, out.key_width, out.value_width, {}, {}, {}};
				first_keys.clear();
				unsorted = false;
			}
		}
		double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - query_start).count();
		query_seconds += took;
		query_count++;
		if (std::getenv("SOVRA_SOLVER_PROFILE")) {
			fprintf(stderr, "sovra_solver_query %.6f %zu %s\n", took, out.count, wrapped(false).c_str());
		}

	} catch (const ProblemError &) {
		throw;
	} catch (const std::exception &error) {
		throw ProblemError(std::string(kFn) + context + ": the grounding query failed: " + error.what());
	}
	return out;
}

void Grounder::ConsumeChunk(const ResultChunk &chunk, bool unsorted, size_t key_columns,
                  const std::vector<const AstNode *> &values, const std::string &context, ScopeRows &out,
                  std::vector<int64_t> &first_keys) {
	if (chunk.size == 0) {
		return;
	}
	if (unsorted) {
		auto &first = chunk.columns[0];
		if (first.kind != ResultChunk::Kind::INTEGER) {
			throw NotInKeyOrder();
		}
		for (size_t row = 0; row < chunk.size; row++) {
			if (!first.valid[row]) {
				throw NotInKeyOrder();
			}
			first_keys.push_back(first.integer[row]);
		}
	}
	for (size_t k = 0; k < out.key_width; k++) {
		auto kind = chunk.columns[k].kind;
		if (kind != ResultChunk::Kind::TEXT && kind != ResultChunk::Kind::INTEGER) {
			throw NeedsText();
		}
	}
	for (size_t v = 0; v < out.value_width; v++) {
		if (chunk.columns[key_columns + v].kind == ResultChunk::Kind::OTHER) {
			throw NeedsText();
		}
	}
	for (size_t row = 0; row < chunk.size; row++) {
		for (size_t k = 0; k < out.key_width; k++) {
			auto &cells = chunk.columns[k];
			if (!cells.valid[row]) {
				out.keys.push_back(key_pool.Intern(std::string_view()));
			} else if (cells.kind == ResultChunk::Kind::INTEGER) {
				out.keys.push_back(key_pool.InternInteger(cells.integer[row]));
			} else {
				out.keys.push_back(key_pool.Intern(cells.text[row]));
			}
		}
		for (size_t v = 0; v < out.value_width; v++) {
			auto &cells = chunk.columns[key_columns + v];
			if (!cells.valid[row]) {
				out.values.push_back(0.0);
				out.present.push_back(0);
				continue;
			}
			double number = cells.kind == ResultChunk::Kind::NUMBER    ? cells.number[row]
			                : cells.kind == ResultChunk::Kind::INTEGER ? static_cast<double>(cells.integer[row])
			                                                           : 0.0;
			std::string_view text = cells.kind == ResultChunk::Kind::TEXT ? cells.text[row] : std::string_view();
			number = CellNumber(cells.kind, number, text, *values[v], context);
			out.values.push_back(number);
			out.present.push_back(1);
		}
		if (out.count > 0 && SameAsPrevious(out)) {
			if (unsorted) {
				throw NotInKeyOrder(); // a repeated row repeats its first key
			}
			out.keys.resize(out.keys.size() - out.key_width);
			out.values.resize(out.values.size() - out.value_width);
			out.present.resize(out.present.size() - out.value_width);
		} else {
			out.count++;
		}
	}
}

bool Grounder::KeyOrder(const std::vector<int64_t> &first_keys, std::vector<uint32_t> &order, bool &already) {
	size_t count = first_keys.size();
	order.clear();
	already = true;
	if (count < 2) {
		return true;
	}
	bool increasing = true; // as a table read in its keys' order comes
	for (size_t row = 1; row < count && increasing; row++) {
		increasing = first_keys[row - 1] < first_keys[row];
	}
	if (increasing) {
		return true;
	}
	order.reserve(count);
	auto [low, high] = std::minmax_element(first_keys.begin(), first_keys.end());
	uint64_t span = static_cast<uint64_t>(*high) - static_cast<uint64_t>(*low);
	if (span < 4 * static_cast<uint64_t>(count) + 1024) {
		// Dense keys: each key's row found by its place in the range.
		std::vector<int32_t> at(static_cast<size_t>(span) + 1, -1);
		for (size_t row = 0; row < count; row++) {
			auto slot = static_cast<size_t>(static_cast<uint64_t>(first_keys[row]) - static_cast<uint64_t>(*low));
			if (at[slot] >= 0) {
				return false;
			}
			at[slot] = static_cast<int32_t>(row);
		}
		for (int32_t row : at) {
			if (row >= 0) {
				order.push_back(static_cast<uint32_t>(row));
			}
		}
	} else {
		for (size_t row = 0; row < count; row++) {
			order.push_back(static_cast<uint32_t>(row));
		}
		std::sort(order.begin(), order.end(),
		          [&](uint32_t a, uint32_t b) { return first_keys[a] < first_keys[b]; });
		for (size_t at = 1; at < count; at++) {
			if (first_keys[order[at - 1]] == first_keys[order[at]]) {
				return false;
			}
		}
	}
	for (size_t at = 0; at < count && already; at++) {
		already = order[at] == at;
	}
	return true;
}

bool Grounder::InKeyOrder(ScopeRows &rows, const std::vector<int64_t> &first_keys) {
	size_t count = rows.count;
	if (count != first_keys.size()) {
		return false;
	}
	std::vector<uint32_t> order;
	bool already = true;
	if (!KeyOrder(first_keys, order, already)) {
		return false;
	}
	if (already) {
		return true;
	}
	size_t keys = rows.key_width, width = rows.value_width;
	std::vector<int> sorted_keys(rows.keys.size());
	std::vector<double> sorted_values(rows.values.size());
	std::vector<uint8_t> sorted_present(rows.present.size());
	for (size_t at = 0; at < count; at++) {
		size_t from = order[at];
		std::copy_n(rows.keys.begin() + from * keys, keys, sorted_keys.begin() + at * keys);
		std::copy_n(rows.values.begin() + from * width, width, sorted_values.begin() + at * width);
		std::copy_n(rows.present.begin() + from * width, width, sorted_present.begin() + at * width);
	}
	rows.keys = std::move(sorted_keys);
	rows.values = std::move(sorted_values);
	rows.present = std::move(sorted_present);
	return true;
}

bool Grounder::SameAsPrevious(const ScopeRows &rows) {
	size_t keys = rows.key_width, width = rows.value_width, count = rows.count;
	if (!std::equal(rows.keys.begin() + (count - 1) * keys, rows.keys.begin() + count * keys,
	                rows.keys.begin() + count * keys)) {
		return false;
	}
	for (size_t v = 0; v < width; v++) {
		size_t before = (count - 1) * width + v, now = count * width + v;
		if (rows.present[before] != rows.present[now] ||
		    (rows.present[now] && rows.values[before] != rows.values[now])) {
			return false;
		}
	}
	return true;
}

void Grounder::ScanTextRows(const std::string &sql, const std::function<void(const ResultChunk &)> &consume) {
	std::vector<SqlRunner::Row> rows = sql_.Query(sql);
	ResultChunk chunk;
	chunk.size = rows.size();
	size_t width = rows.empty() ? 0 : rows[0].size();
	chunk.columns.resize(width);
	for (size_t c = 0; c < width; c++) {
		auto &column = chunk.columns[c];
		column.kind = ResultChunk::Kind::TEXT;
		column.text.resize(rows.size());
		column.valid.resize(rows.size());
		for (size_t r = 0; r < rows.size(); r++) {
			if (rows[r][c]) {
				column.text[r] = *rows[r][c];
				column.valid[r] = 1;
			}
		}
	}
	consume(chunk);
}

double Grounder::CellNumber(ResultChunk::Kind kind, double number, std::string_view text, const AstNode &node,
                         const std::string &context) {
	if (kind == ResultChunk::Kind::TEXT) {
		return ParseNumber(std::string(text), node, context);
	}
	if (std::isnan(number)) {
		throw NanData(node, context);
	}
	return number;
}

ProblemError Grounder::NanData(const AstNode &node, const std::string &context) {
	return ProblemError(std::string(kFn) + context + ": the data value " + DescribeNode(node) +
	                    " is NaN for some rows; fill the data or filter those rows out (NaN, like NULL, "
	                    "gives no number to solve with).");
}

std::string Grounder::EncodeField(const std::string &field) {
	std::string node = WriteNode(*NewNode(NodeCode::CONSTANT, field));
	// "[5,<encoded>,]"
	return node.substr(3, node.size() - 5);
}

double Grounder::ParseNumber(const std::string &text, const AstNode &node, const std::string &context) {
	std::string trimmed = text;
	if (trimmed == "true") {
		return 1.0;
	}
	if (trimmed == "false") {
		return 0.0;
	}
	char *end = nullptr;
	double value = std::strtod(trimmed.c_str(), &end);
	if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) {
		throw ProblemError(std::string(kFn) + context + ": the value '" + text + "' of " + DescribeNode(node) +
		                   " is not a number; only numeric data can enter a linear model.");
	}
	if (std::isnan(value)) {
		throw NanData(node, context);
	}
	return value;
}

} // namespace solver_internal
} // namespace sovra
