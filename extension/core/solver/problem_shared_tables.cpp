// One read per concept: the grounding queries the bound plan calls table projections of a concept,
// answered from one scan of its rows.
#include "bound_plan.hpp"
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

void Grounder::NoteMembersRead() {
	// Every property the problem reads as data of a plain reference to a concept, outside filters (a
	// query with a filter is no table projection): what the concept's one scan reads beside its entities.
	if (!problem_.root) {
		return;
	}
	std::vector<const AstNode *> stack {problem_.root.get()};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::FILTERS)) {
			continue;
		}
		if (node->Is(NodeCode::COLUMN) && node->children.empty() && !node->bridge) {
			const AstNode *reference = Reference(node->value);
			if (reference && reference->children.empty() && VariableOf(*node) < 0 &&
			    catalog_.FindProperty(reference->value, node->name)) {
				members_read_[reference->value].insert(node->name);
			}
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
}

Grounder::SharedTable *Grounder::ReadSharedTable(const plan::TableProjection &projection) {
	auto found = shared_.find(projection.concept_name);
	if (found != shared_.end()) {
		return found->second.failed ? nullptr : &found->second;
	}
	SharedTable &table = shared_[projection.concept_name];
	table.concept_name = projection.concept_name;
	table.members.emplace_back(); // the entity first: its keys put the rows in order
	for (auto &member : members_read_[projection.concept_name]) {
		table.members.push_back(member);
	}
	for (auto &member : projection.members) {
		if (std::find(table.members.begin(), table.members.end(), member) == table.members.end()) {
			table.members.push_back(member);
		}
	}
	// An entity identified by several integer fields is read as those fields, not as the text of its
	// key (which the database would make for every row): its key is numbered from the integers.
	std::vector<std::string> parts = IdentityParts(projection.concept_name);
	std::string sql;
	auto start = std::chrono::steady_clock::now();
	if (!parts.empty() && !ScanSharedTable(table, parts, sql)) {
		table.columns.clear();
		table.count = 0;
		ScanSharedTable(table, {}, sql); // a field of another type, or missing somewhere: the key's text
	} else if (parts.empty()) {
		ScanSharedTable(table, {}, sql);
	}
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	query_count++; // its time is counted with the query that asked for it
	if (std::getenv("SOVRA_SOLVER_PROFILE")) {
		fprintf(stderr, "sovra_solver_query %.6f %zu %s\n", took, table.count, sql.c_str());
	}
	return table.failed ? nullptr : &table;
}

std::vector<std::string> Grounder::IdentityParts(const std::string &concept_name) const {
	const ConceptInfo *info = catalog_.FindConcept(concept_name);
	if (!info || info->key_columns.size() < 2 ||
	    std::find(info->key_columns.begin(), info->key_columns.end(), "id") != info->key_columns.end()) {
		return {};
	}
	std::vector<std::string> parts;
	auto properties = catalog_.PropertiesOf(concept_name);
	for (auto &column : info->key_columns) {
		const PropertyInfo *found = nullptr;
		for (auto *property : properties) {
			if (property->column == column) {
				found = property;
				break;
			}
		}
		if (!found) {
			return {};
		}
		parts.push_back(found->member);
	}
	return parts;
}

bool Grounder::ScanSharedTable(SharedTable &table, const std::vector<std::string> &parts, std::string &sql) {
	const std::string alias = "__sovra_scan";
	std::string source = "[0," + alias + "," + EncodeField(table.concept_name) + "]";
	std::string text = "[9,,,[10,,,";
	// The members' columns c0, c1, ... (the entity's own only without parts), then the parts' p0, p1, ...
	for (size_t c = 0; c < table.members.size(); c++) {
		const std::string &member = table.members[c];
		if (member.empty() && !parts.empty()) {
			continue;
		}
		text += "[7,c" + std::to_string(c) + ",," +
		        (member.empty() ? source : "[1," + EncodeField(member) + "," + alias + "]") + "]";
	}
	table.columns.assign(table.members.size(), SharedColumn());
	// The chunk column of each member (-1: the entity, made from the parts), and of each part: a part the
	// members read already is taken from that member's column, the others are read after the members.
	std::vector<int> at_of(table.members.size(), -1);
	size_t at = 0;
	for (size_t c = 0; c < table.members.size(); c++) {
		if (!(table.members[c].empty() && !parts.empty())) {
			at_of[c] = static_cast<int>(at++);
		}
	}
	std::vector<size_t> part_at(parts.size());
	for (size_t p = 0; p < parts.size(); p++) {
		auto member = std::find(table.members.begin(), table.members.end(), parts[p]);
		if (member != table.members.end()) {
			part_at[p] = static_cast<size_t>(at_of[static_cast<size_t>(member - table.members.begin())]);
			continue;
		}
		part_at[p] = at++;
		text += "[7,p" + std::to_string(p) + ",,[1," + EncodeField(parts[p]) + "," + alias + "]]";
	}
	text += "][11,,,][12,,,][13,,," + source + "][15,,,]]";
	bool parts_usable = true;
	std::vector<int64_t> tuples; // a chunk's keys, the parts of each row one after another
	try {
		sql = CompileQuery(text, catalog_, QueryOptions()).sql;
		columns_->ScanColumns(sql, [&](const ResultChunk &chunk) {
			if (chunk.size == 0 || !parts_usable) {
				return;
			}
			if (table.count == 0 && chunk.result_rows > chunk.size) {
				// Room for every row at the first chunk: the columns and the keys then grow by appending.
				if (!parts.empty()) {
					key_pool.ReserveParts(chunk.result_rows, parts.size());
				}
				for (size_t c = 0; c < table.columns.size(); c++) {
					auto &column = table.columns[c];
					auto kind = at_of[c] < 0 ? ResultChunk::Kind::TEXT : chunk.columns[static_cast<size_t>(at_of[c])].kind;
					column.valid.reserve(chunk.result_rows);
					if (kind == ResultChunk::Kind::INTEGER) {
						column.integer.reserve(chunk.result_rows);
					} else if (kind == ResultChunk::Kind::NUMBER) {
						column.number.reserve(chunk.result_rows);
					} else if (kind == ResultChunk::Kind::TEXT) {
						column.key.reserve(chunk.result_rows);
					}
				}
			}
			for (size_t p = 0; p < parts.size(); p++) {
				auto &cells = chunk.columns[part_at[p]];
				if (cells.kind != ResultChunk::Kind::INTEGER ||
				    std::find(cells.valid.begin(), cells.valid.begin() + chunk.size, 0) !=
				        cells.valid.begin() + chunk.size) {
					parts_usable = false;
					return;
				}
			}
			for (size_t c = 0; c < table.columns.size(); c++) {
				auto &column = table.columns[c];
				if (at_of[c] < 0) {
					column.kind = ResultChunk::Kind::TEXT;
					column.valid.insert(column.valid.end(), chunk.size, 1);
					tuples.resize(chunk.size * parts.size());
					for (size_t p = 0; p < parts.size(); p++) {
						const auto &integers = chunk.columns[part_at[p]].integer;
						for (size_t row = 0; row < chunk.size; row++) {
							tuples[row * parts.size() + p] = integers[row];
						}
					}
					size_t before = column.key.size();
					column.key.resize(before + chunk.size);
					key_pool.InternManyParts(tuples.data(), chunk.size, parts.size(), column.key.data() + before);
					continue;
				}
				auto &cells = chunk.columns[static_cast<size_t>(at_of[c])];
				if (!column.usable) {
					continue;
				}
				if (cells.kind == ResultChunk::Kind::OTHER || (table.count > 0 && cells.kind != column.kind)) {
					column = SharedColumn();
					column.usable = false;
					continue;
				}
				column.kind = cells.kind;
				column.valid.insert(column.valid.end(), cells.valid.begin(), cells.valid.begin() + chunk.size);
				if (cells.kind == ResultChunk::Kind::INTEGER) {
					column.integer.insert(column.integer.end(), cells.integer.begin(),
					                      cells.integer.begin() + chunk.size);
				} else if (cells.kind == ResultChunk::Kind::NUMBER) {
					column.number.insert(column.number.end(), cells.number.begin(), cells.number.begin() + chunk.size);
				} else {
					for (size_t row = 0; row < chunk.size; row++) {
						column.key.push_back(
						    key_pool.Intern(cells.valid[row] ? cells.text[row] : std::string_view()));
					}
				}
			}
			table.count += chunk.size;
		});
	} catch (const std::exception &) {
		// The scan reads members of several queries at once; each query then runs by itself and a
		// fault it meets is reported as its own (naming its constraint or objective).
		if (!parts.empty()) {
			return false; // made again from the key's text, which may read where the parts did not
		}
		auto members = std::move(table.members);
		auto name = std::move(table.concept_name);
		table = SharedTable();
		table.members = std::move(members);
		table.concept_name = std::move(name);
		table.failed = true;
		return true;
	}
	return parts_usable;
}

void Grounder::OrderSharedRows(SharedTable &table, const SharedColumn &first) const {
	auto &sorted = table.text_order;
	// Keys made from integer fields: compared field by field as numbers. Rows read in that order
	// already (a table filled in its keys' order) need no sort.
	std::vector<const int64_t *> tuples(table.count);
	size_t width = 0;
	bool by_parts = table.count > 0;
	for (size_t row = 0; row < table.count && by_parts; row++) {
		size_t count = 0;
		by_parts = key_pool.Parts(first.key[row], tuples[row], count) && (row == 0 || count == width);
		width = count;
	}
	if (by_parts) {
		// Parts whose ranges multiply to less than 2^62 are numbered by their places in those ranges, most
		// significant first: one number per row, in the order of the parts compared left to right, which
		// orders the rows without comparing tuples (in linear time when those numbers are dense).
		std::vector<int64_t> low(width), high(width);
		for (size_t p = 0; p < width; p++) {
			low[p] = high[p] = tuples[0][p];
		}
		for (size_t row = 1; row < table.count; row++) {
			for (size_t p = 0; p < width; p++) {
				low[p] = std::min(low[p], tuples[row][p]);
				high[p] = std::max(high[p], tuples[row][p]);
			}
		}
		std::vector<uint64_t> scale(width);
		uint64_t product = 1;
		bool packs = true;
		for (size_t p = width; p-- > 0 && packs;) {
			uint64_t span = static_cast<uint64_t>(high[p]) - static_cast<uint64_t>(low[p]) + 1;
			scale[p] = product;
			packs = span != 0 && span <= (uint64_t(1) << 62) / product;
			product *= packs ? span : 1;
		}
		if (packs) {
			std::vector<int64_t> packed(table.count);
			for (size_t row = 0; row < table.count; row++) {
				uint64_t number = 0;
				for (size_t p = 0; p < width; p++) {
					number += (static_cast<uint64_t>(tuples[row][p]) - static_cast<uint64_t>(low[p])) * scale[p];
				}
				packed[row] = static_cast<int64_t>(number);
			}
			bool already = true;
			if (!KeyOrder(packed, sorted, already)) {
				sorted.clear(); // two rows of one entity: the sorted query keeps them apart
			} else if (already) {
				sorted.clear();
				table.in_read_order = true;
			}
			return;
		}
		auto before = [&](const int64_t *a, const int64_t *b) {
			return std::lexicographical_compare(a, a + width, b, b + width);
		};
		bool increasing = true;
		for (size_t row = 1; row < table.count && increasing; row++) {
			increasing = before(tuples[row - 1], tuples[row]);
		}
		if (increasing) {
			table.in_read_order = true;
			return;
		}
		sorted.resize(table.count);
		for (size_t row = 0; row < table.count; row++) {
			sorted[row] = static_cast<uint32_t>(row);
		}
		std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return before(tuples[a], tuples[b]); });
		for (size_t at = 1; at < table.count; at++) {
			if (!before(tuples[sorted[at - 1]], tuples[sorted[at]])) {
				sorted.clear(); // two rows of one entity: the sorted query keeps them apart
				return;
			}
		}
		return;
	}
	sorted.resize(table.count);
	for (size_t row = 0; row < table.count; row++) {
		sorted[row] = static_cast<uint32_t>(row);
	}
	std::vector<std::string_view> texts(table.count);
	for (size_t row = 0; row < table.count; row++) {
		texts[row] = key_pool.Text(first.key[row]);
	}
	std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
	for (size_t at = 1; at < table.count; at++) {
		if (texts[sorted[at - 1]] == texts[sorted[at]]) {
			sorted.clear(); // two rows of one entity: the sorted query keeps them apart
			break;
		}
	}
}

std::optional<ScopeRows> Grounder::FromSharedTable(const plan::TableProjection &projection, size_t key_columns,
                                                   const std::vector<const AstNode *> &values,
                                                   const std::string &context,
                                                   const std::vector<uint8_t> &negated) {
	if (key_columns == 0 || projection.members.size() != key_columns + values.size() ||
	    !projection.members[0].empty()) {
		return std::nullopt;
	}
	SharedTable *shared = ReadSharedTable(projection);
	if (!shared) {
		return std::nullopt;
	}
	SharedTable &table = *shared;
	std::vector<SharedColumn *> columns;
	for (auto &member : projection.members) {
		auto at = std::find(table.members.begin(), table.members.end(), member);
		if (at == table.members.end() || !table.columns[static_cast<size_t>(at - table.members.begin())].usable) {
			return std::nullopt;
		}
		columns.push_back(&table.columns[static_cast<size_t>(at - table.members.begin())]);
	}
	const SharedColumn &first = *columns[0];
	if ((first.kind != ResultChunk::Kind::INTEGER && first.kind != ResultChunk::Kind::TEXT) ||
	    std::find(first.valid.begin(), first.valid.end(), 0) != first.valid.end()) {
		return std::nullopt;
	}
	// Entities identified by a text (a composite identity) come in the order of their texts' bytes, as
	// the sorted query gives them; entities whose keys were all made from integer fields come in the
	// order of those fields, compared as numbers, left to right. The order is found once per concept.
	const std::vector<uint32_t> *order = nullptr;
	if (first.kind == ResultChunk::Kind::TEXT) {
		if (!table.text_order_known) {
			table.text_order_known = true;
			OrderSharedRows(table, first);
		}
		if (table.text_order.size() != table.count && !table.in_read_order) {
			return std::nullopt;
		}
		order = table.in_read_order ? nullptr : &table.text_order;
	} else {
		if (!table.integer_order_known) {
			table.integer_order_known = true;
			table.integer_order_found = KeyOrder(first.integer, table.integer_order, table.in_integer_order);
		}
		if (!table.integer_order_found) {
			return std::nullopt;
		}
		order = table.in_integer_order ? nullptr : &table.integer_order;
	}
	for (size_t k = 0; k < key_columns; k++) {
		if (columns[k]->kind != ResultChunk::Kind::INTEGER && columns[k]->kind != ResultChunk::Kind::TEXT) {
			return std::nullopt;
		}
	}
	for (size_t v = 0; v < negated.size() && v < values.size(); v++) {
		if (negated[v] && columns[key_columns + v]->kind != ResultChunk::Kind::INTEGER &&
		    columns[key_columns + v]->kind != ResultChunk::Kind::NUMBER) {
			return std::nullopt; // a text turned into a number: the query converts it as it would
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
			out.keys[row * key_columns + k] = column.key[order ? (*order)[row] : row];
		}
	}
	for (size_t v = 0; v < values.size(); v++) {
		const SharedColumn &column = *columns[key_columns + v];
		double *numbers = out.values.data() + v;
		uint8_t *present = out.present.data() + v;
		size_t width = values.size();
		for (size_t row = 0; row < table.count; row++) {
			size_t from = order ? (*order)[row] : row;
			if (!column.valid[from]) {
				continue;
			}
			double number = column.kind == ResultChunk::Kind::NUMBER    ? column.number[from]
			                : column.kind == ResultChunk::Kind::INTEGER ? static_cast<double>(column.integer[from])
			                                                            : 0.0;
			std::string_view text;
			if (column.kind == ResultChunk::Kind::TEXT) {
				text = key_pool.Text(column.key[from]);
			}
			double cell = CellNumber(column.kind, number, text, *values[v], context);
			if (v < negated.size() && negated[v]) {
				cell = column.kind == ResultChunk::Kind::INTEGER ? 0.0 - cell : -cell; // an integer's product has no -0
			}
			numbers[row * width] = cell;
			present[row * width] = 1;
		}
	}
	return out;
}

} // namespace solver_internal
} // namespace sovra
