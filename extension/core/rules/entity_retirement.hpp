// Entity retirement: an entity the rules created leaves again once no rule derives it; one that was there
// before the rules stays. The keys of the entities the rules created are remembered in a table of their own
// beside the concept's table. The statements are functions of the table's names alone, so that their text
// is checked without a database; the runner sends them in order.
#pragma once

#include "rule_engine.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace rule_internal {

// The statements writing the entities one rule derives: its rows into a working table, then those new to the
// concept's table into it. `identity`: the fields that name an entity, each (the table's column, the field
// written), empty when the head leaves part of the identity out.
// The columns that key an entity: one column, or every field of an identity none of whose fields keys the
// entity alone (the key is then all of them, one value).
using EntityKey = std::vector<std::string>;

namespace entity_statements {

using Identity = std::vector<std::pair<std::string, std::string>>;

// The working table `rows` made of the distinct rows of the compiled `body` (its columns __c0, __c1, ...),
// named as the head's fields `columns`.
std::string Derive(const std::string &rows, const std::vector<std::string> &columns, const std::string &body);
// An entity derived again with other values keeps its row and takes the new values there; empty when the
// head writes no field beside the identity (or has none).
std::string Update(const std::string &table, const std::string &rows, const Identity &identity,
                   const std::vector<std::string> &columns);
// The working table `fresh` made of the rows of `rows` that are not in the table yet: by the identity, when
// there is one (and it is known), else by every field.
std::string Fresh(const std::string &table, const std::string &rows, const std::string &fresh,
                  const Identity &identity, const std::vector<std::string> &columns);
// The rows of `fresh` inserted into the table.
std::string Insert(const std::string &table, const std::string &fresh, const std::vector<std::string> &columns);
// The keys (retire_statements::KeysOfRows) of the table's rows that `rows` holds, into the working table
// `keys`: made by the first rule of the concept (`first`), added to by the others.
std::string Keys(const std::string &keys, bool first, const std::string &table, const std::string &key_column,
                 const std::string &rows, const std::vector<std::string> &columns);
std::string Keys(const std::string &keys, bool first, const std::string &table, const EntityKey &key,
                 const std::string &rows, const std::vector<std::string> &columns);

} // namespace entity_statements

namespace retire_statements {

// The table that remembers which entities of `table` the rules created (their keys, column "k").
std::string CreatedTable(const std::string &table);

// Keys (column "k") of the rows of `table` (key column `key_column`) that equal a row of `rows` in every
// column of `columns`.
std::string KeysOfRows(const std::string &table, const std::string &key_column, const std::string &rows,
                       const std::vector<std::string> &columns);
std::string KeysOfRows(const std::string &table, const EntityKey &key, const std::string &rows,
                       const std::vector<std::string> &columns);
// The value of `key` in a row of `table` (unqualified when `table` is empty).
std::string KeyOf(const std::string &table, const EntityKey &key);

// The statements of one retirement of `table`'s entities, given the keys the rules derive now (`derived`)
// and those this pass inserted (`created`), in the order the runner sends them: `remember` always, then
// `count_stale`; `delete_stale` and `forget_stale` only when it counts some; `remember_created` last.
struct Retire {
	std::string remember;         // the remembered keys' table, made empty the first time
	std::string count_stale;      // how many remembered keys no rule derives now
	std::string delete_stale;     // those entities out of the concept's table
	std::string forget_stale;     // and out of the remembered keys
	std::string remember_created; // the keys this pass created, each once
};
Retire Statements(const std::string &table, const std::string &key_column, const std::string &derived,
                  const std::string &created);
Retire Statements(const std::string &table, const EntityKey &key, const std::string &derived,
                  const std::string &created);

} // namespace retire_statements

// What retirement hands on across the strata of one evaluation.
struct RetireState {
	// Whether a retirement wrote the remembered keys (a table beside the heads').
	bool wrote_beside_heads = false;
};

class EntityRetirement {
public:
	EntityRetirement(SqlRunner &sql, RetireState &state) : sql_(sql), state_(state) {
	}
	// Removes from `table` the entities the rules created earlier that `derived` no longer holds, and
	// remembers those `created` holds. Returns how many entities left.
	int64_t Run(const std::string &table, const std::string &key_column, const std::string &derived,
	            const std::string &created);
	int64_t Run(const std::string &table, const EntityKey &key, const std::string &derived,
	            const std::string &created);

private:
	SqlRunner &sql_;
	RetireState &state_;
};

} // namespace rule_internal
} // namespace sovra
