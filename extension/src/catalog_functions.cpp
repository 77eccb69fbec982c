// Catalog registration functions. Each acts once per input row and returns true;
// a refused row raises the function's error (rows before it stay registered).
#include "capi.hpp"
#include "database_state.hpp"
#include "interrupt.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace sovra {

namespace {

constexpr duckdb_type V = DUCKDB_TYPE_VARCHAR;

// Reads the row's arguments; NULL is refused ("no value" is the empty text).
template <size_t N>
std::array<std::string, N> Arguments(const ChunkReader &reader, idx_t row, const char *function_name) {
	std::array<std::string, N> values;
	for (size_t column_idx = 0; column_idx < N; column_idx++) {
		auto cell = reader.Text(column_idx, row);
		if (!cell.valid) {
			throw CatalogError(std::string(function_name) + ": argument " + std::to_string(column_idx + 1) +
			                   " is NULL; pass '' for \"no value\".");
		}
		values[column_idx] = std::move(cell.value);
	}
	return values;
}

template <size_t N, class FN>
void ForEachRow(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, const char *function_name,
                FN &&body) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			body(*state, Arguments<N>(reader, row, function_name));
			SetBool(output, row, true);
		}
	});
}

void RegisterConceptFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<4>(info, input, output, "sovra_register_concept", [](DatabaseState &state, auto args) {
		state.catalog.RegisterConcept(args[0], args[1], args[2], args[3]);
	});
}

void MarkOwnIdentityFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<1>(info, input, output, "sovra_mark_concept_own_identity",
	              [](DatabaseState &state, auto args) { state.catalog.MarkConceptOwnIdentity(args[0]); });
}

void MarkSyntheticFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<1>(info, input, output, "sovra_mark_concept_synthetic",
	              [](DatabaseState &state, auto args) { state.catalog.MarkConceptSynthetic(args[0]); });
}

void RegisterPropertyFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<3>(info, input, output, "sovra_register_property", [](DatabaseState &state, auto args) {
		state.catalog.RegisterProperty(args[0], args[1], args[2]);
	});
}

void RegisterRelationshipFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<4>(info, input, output, "sovra_register_relationship", [](DatabaseState &state, auto args) {
		state.catalog.RegisterRelationship(args[0], args[1], args[2], args[3]);
	});
}

void RegisterRelationshipPropertyFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_register_relationship_property", [](DatabaseState &state, auto args) {
		state.catalog.RegisterRelationshipProperty(args[0], args[1]);
	});
}

void RegisterViewFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_register_view",
	              [](DatabaseState &state, auto args) { state.catalog.RegisterView(args[0], args[1]); });
}

void RegisterConstraintFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_register_constraint",
	              [](DatabaseState &state, auto args) { state.catalog.RegisterConstraint(args[0], args[1]); });
}

// Every row's foreign key is judged before any is stored, by one set of reads in one transaction of the
// extension's connection (one snapshot, one number, noted among the numbers it took); the rows are then
// stored in order up to the first refused one, whose refusal ends the statement.
void RegisterFkFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	static const char *const kName = "sovra_register_fk";
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		std::vector<std::exception_ptr> refused(reader.Size());
		std::vector<ForeignKeyNames> keys;
		std::vector<idx_t> judged;  // the row of each of `keys`
		for (idx_t row = 0; row < reader.Size(); row++) {
			try {
				auto args = Arguments<4>(reader, row, kName);
				for (size_t idx = 0; idx < 4; idx++) {
					if (args[idx].empty()) {
						static const char *what[] = {"child table", "child column", "parent table", "parent column"};
						throw CatalogError(std::string(kName) + ": the " + what[idx] +
						                   " is empty; pass child table, child column, parent table and parent column.");
					}
				}
				keys.push_back({args[0], args[1], args[2], args[3]});
				judged.push_back(row);
			} catch (const std::exception &) {
				refused[row] = std::current_exception();
			}
		}
		std::vector<std::optional<ForeignKeyEntry>> entries(reader.Size());
		if (!keys.empty()) {
			uint64_t epoch = InterruptEpoch();
			auto verdicts = JudgeForeignKeys(
			    [&](const std::function<void(SqlRunner &)> &read) { state->internal.ReadAloneWith(read, std::string()); },
			    keys, [epoch]() { return InterruptEpoch() != epoch; });
			for (size_t k = 0; k < keys.size(); k++) {
				auto row = judged[k];
				if (k < verdicts.size() && verdicts[k].entry) {
					entries[row] = verdicts[k].entry;
					continue;
				}
				try {
					if (k < verdicts.size() && verdicts[k].error) {
						std::rethrow_exception(verdicts[k].error);
					}
					throw CatalogError(std::string(kName) + ": the foreign key was not judged.");
				} catch (const CatalogError &) {
					refused[row] = std::current_exception();
				} catch (const std::exception &error) {
					refused[row] =
					    std::make_exception_ptr(CatalogError(std::string(kName) + ": " + error.what() + "."));
				}
			}
		}
		for (idx_t row = 0; row < reader.Size(); row++) {
			if (refused[row]) {
				std::rethrow_exception(refused[row]);
			}
			state->catalog.RegisterForeignKey(*entries[row]);
			SetBool(output, row, true);
		}
	});
}

// The undo of a refused declaration withdraws the key it registered for a column (or table) it dropped.
void UnregisterFkFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_unregister_fk",
	              [](DatabaseState &state, auto args) { state.catalog.UnregisterForeignKey(args[0], args[1]); });
}

// Each forgets one registration of the kind its name gives, keyed as the registration keys it: what a
// narrowed model registered for one query is taken back without a clear. Forgetting what is not held is
// no error.
void UnregisterConceptFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<1>(info, input, output, "sovra_unregister_concept",
	              [](DatabaseState &state, auto args) { state.catalog.UnregisterConcept(args[0]); });
}

void UnregisterPropertyFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_unregister_property",
	              [](DatabaseState &state, auto args) { state.catalog.UnregisterProperty(args[0], args[1]); });
}

void UnregisterRelationshipFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_unregister_relationship",
	              [](DatabaseState &state, auto args) { state.catalog.UnregisterRelationship(args[0], args[1]); });
}

void UnregisterRelationshipPropertyFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<2>(info, input, output, "sovra_unregister_relationship_property", [](DatabaseState &state, auto args) {
		state.catalog.UnregisterRelationshipProperty(args[0], args[1]);
	});
}

void ClearCatalogFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow<0>(info, input, output, "sovra_clear_catalog",
	              [](DatabaseState &state, auto) {
		              state.catalog.Clear();
		              state.rules.Clear();
	              });
}

// The count of the catalog's changes: every registration, forgetting and clear moves it on, whichever
// connection sent it. A caller that knows the count after its own registrations finds out from it whether
// anyone else changed the catalog since.
void CatalogChangesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto changes = static_cast<int64_t>(StateOf(info)->catalog.Version());
		auto result = static_cast<int64_t *>(duckdb_vector_get_data(output));
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			result[row] = changes;
		}
	});
}

void GetConstraintsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			SetText(output, row, state->catalog.ConstraintsJson());
		}
	});
}

void DebugCatalogFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			SetText(output, row, state->catalog.DebugJson());
		}
	});
}

// One VARCHAR column of a flat input chunk, read in place.
class TextColumn {
public:
	TextColumn(duckdb_data_chunk chunk, idx_t column) {
		auto vector = duckdb_data_chunk_get_vector(chunk, column);
		data_ = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
		validity_ = duckdb_vector_get_validity(vector);
	}
	bool Valid(idx_t row) const {
		return !validity_ || duckdb_validity_row_is_valid(validity_, row);
	}
	// Points into the chunk: valid while the chunk is. Read from the string's own layout (the
	// header's): a short string lies inside it, a longer one behind its pointer.
	std::string_view View(idx_t row) const {
		auto &text = data_[row].value;
		uint32_t length = text.inlined.length;
		return std::string_view(length <= kInlinedLength ? text.inlined.inlined : text.pointer.ptr, length);
	}

private:
	static constexpr uint32_t kInlinedLength = sizeof(duckdb_string_t::value.inlined.inlined);

	duckdb_string_t *data_;
	uint64_t *validity_;
};

// The write roads announce each pair of values a write links through two columns (both ways); nothing
// answers from announcements (sovra_edge_neighbours and the graphs read the tables' committed rows), so
// an announcement is only acknowledged: true for a row with every argument given, false for one with a
// NULL. Two forms: (table, first column, second column, first value, second value) with the values as
// text, and the same with the values in their own types and a sixth argument, true to announce the pair
// in both directions at once (what a write's own statement sends: no cast, one call a row).
// Never fails, whatever the table and columns.
void AddEdgeFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		idx_t size = duckdb_data_chunk_get_size(input);
		idx_t columns = duckdb_data_chunk_get_column_count(input);
		std::vector<uint64_t *> validity;
		for (idx_t column = 0; column < columns; column++) {
			auto *mask = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(input, column));
			if (mask) {
				validity.push_back(mask);
			}
		}
		auto result = static_cast<bool *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < size; row++) {
			bool complete = true;
			for (auto *mask : validity) {
				complete = complete && duckdb_validity_row_is_valid(mask, row);
			}
			result[row] = complete;
		}
	});
}

// The values `table` links `first_value` to, from `first_column` to `second_column`, in text order, one
// per line (empty when none): read from the table's committed rows, one snapshot per value asked, each
// value at most once per chunk. Announcements (sovra_add_edge) are not consulted, so every committed write
// shows, announced or not (a DELETE, one of another connection or process), and a rolled-back one never.
void EdgeNeighboursFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	static const char *const kName = "sovra_edge_neighbours";
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		const TextColumn columns[4] = {TextColumn(input, 0), TextColumn(input, 1), TextColumn(input, 2),
		                               TextColumn(input, 3)};
		std::map<std::array<std::string, 4>, std::string> answered;
		for (idx_t row = 0; row < size; row++) {
			std::array<std::string, 4> args;
			bool complete = true;
			for (size_t idx = 0; idx < 4; idx++) {
				complete = complete && columns[idx].Valid(row);
				if (complete) {
					args[idx] = std::string(columns[idx].View(row));
				}
			}
			if (!complete) {
				SetText(output, row, std::string());
				continue;
			}
			auto found = answered.find(args);
			if (found == answered.end()) {
				std::string sql = "SELECT DISTINCT CAST(" + sql::Ident(args[2]) + " AS VARCHAR) FROM " +
				                  sql::Ident(args[0]) + " WHERE CAST(" + sql::Ident(args[1]) + " AS VARCHAR) = $1 AND " +
				                  sql::Ident(args[2]) + " IS NOT NULL";
				std::vector<std::string> values;
				state->internal.ReadPreparedChunks(sql, 1, {args[3]}, kName, [&](duckdb_data_chunk chunk) {
					TextColumn value(chunk, 0);
					idx_t count = duckdb_data_chunk_get_size(chunk);
					for (idx_t at = 0; at < count; at++) {
						if (value.Valid(at)) {  // the head row, which carries the read's number, has none
							values.emplace_back(value.View(at));
						}
					}
				});
				std::sort(values.begin(), values.end());
				std::string text;
				for (size_t i = 0; i < values.size(); i++) {
					text += (i ? "\n" : "") + values[i];
				}
				found = answered.emplace(std::move(args), std::move(text)).first;
			}
			SetText(output, row, found->second);
		}
	});
}

} // namespace

void RegisterCatalogFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	const ScalarDefinition definitions[] = {
	    {"sovra_register_concept", {V, V, V, V}, DUCKDB_TYPE_BOOLEAN, RegisterConceptFn},
	    {"sovra_mark_concept_synthetic", {V}, DUCKDB_TYPE_BOOLEAN, MarkSyntheticFn},
	    {"sovra_mark_concept_own_identity", {V}, DUCKDB_TYPE_BOOLEAN, MarkOwnIdentityFn},
	    {"sovra_register_property", {V, V, V}, DUCKDB_TYPE_BOOLEAN, RegisterPropertyFn},
	    {"sovra_register_relationship", {V, V, V, V}, DUCKDB_TYPE_BOOLEAN, RegisterRelationshipFn},
	    {"sovra_register_relationship_property", {V, V}, DUCKDB_TYPE_BOOLEAN, RegisterRelationshipPropertyFn},
	    {"sovra_register_view", {V, V}, DUCKDB_TYPE_BOOLEAN, RegisterViewFn},
	    {"sovra_register_constraint", {V, V}, DUCKDB_TYPE_BOOLEAN, RegisterConstraintFn},
	    {"sovra_register_fk", {V, V, V, V}, DUCKDB_TYPE_BOOLEAN, RegisterFkFn},
	    {"sovra_unregister_fk", {V, V}, DUCKDB_TYPE_BOOLEAN, UnregisterFkFn},
	    {"sovra_unregister_concept", {V}, DUCKDB_TYPE_BOOLEAN, UnregisterConceptFn},
	    {"sovra_unregister_property", {V, V}, DUCKDB_TYPE_BOOLEAN, UnregisterPropertyFn},
	    {"sovra_unregister_relationship", {V, V}, DUCKDB_TYPE_BOOLEAN, UnregisterRelationshipFn},
	    {"sovra_unregister_relationship_property", {V, V}, DUCKDB_TYPE_BOOLEAN, UnregisterRelationshipPropertyFn},
	    {"sovra_clear_catalog", {}, DUCKDB_TYPE_BOOLEAN, ClearCatalogFn},
	    {"sovra_catalog_changes", {}, DUCKDB_TYPE_BIGINT, CatalogChangesFn},
	    {"sovra_get_constraints", {}, DUCKDB_TYPE_VARCHAR, GetConstraintsFn},
	    {"sovra_debug_catalog", {}, DUCKDB_TYPE_VARCHAR, DebugCatalogFn},
	    {"sovra_edge_neighbours", {V, V, V, V}, V, EdgeNeighboursFn},
	};
	for (auto &definition : definitions) {
		RegisterScalar(connection, state, definition);
	}
	duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
	duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	RegisterSet(connection, "sovra_add_edge",
	            {MakeScalar(state, "sovra_add_edge", {text, text, text, text, text}, boolean, AddEdgeFn, false),
	             MakeScalar(state, "sovra_add_edge", {text, text, text, any, any, boolean}, boolean, AddEdgeFn,
	                        false)});
	duckdb_destroy_logical_type(&boolean);
	duckdb_destroy_logical_type(&any);
	duckdb_destroy_logical_type(&text);
}

} // namespace sovra
