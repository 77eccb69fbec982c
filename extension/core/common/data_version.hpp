// One database's data version as the extension knows it: what every verdict the extension keeps between
// calls rests on, read from this one place.
//
// The extension cannot see another connection's commits itself (its own connection reads committed rows,
// and nothing tells it when they change). The version moves for what it is told and for what it does:
//
// - Moved(): any table may have changed. The package's connection proxy, whose data version sees every
//   writer of the database (its probes of DuckDB's transaction numbers and, when they do not follow, its
//   read of every table's row count and hash sum), says so before its next compile or rule evaluation
//   whenever its data generation moved (sovra_forget_key_checks, sovra_compile_ast_noted(tree, true)).
// - TablesMoved(tables): the extension's own writes to these tables (the rules' evaluation), which the
//   package cannot name before they are made.
//
// A reader takes a Mark() before it reads; what it found holds while Holds(mark, tables), the tables it
// read. Found without naming its tables, it rests on every table and holds only while nothing moved.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sovra {

class DataVersion {
public:
	// The version now: what a read begun now rests on. Never 0.
	uint64_t Mark() const;
	// Any table may have changed; returns the version after the move.
	uint64_t Moved();
	// The name a table is known by here: its last part, without quotes, lower-case. A schema or database
	// before it is left out, so that a move of a table is never missed for a reader that named it otherwise
	// (at worst a move of one schema's table is taken for another's of the same name).
	static std::string TableKey(const std::string &table);
	// These tables (compared by TableKey) changed; returns the version after the move.
	uint64_t TablesMoved(const std::vector<std::string> &tables);
	// A write of the extension's own to `tables`, whose writer began reading at `since`: the tables move,
	// and the version at which what the writer found still holds is returned, unless anything moved
	// between `since` and now (nullopt: what it found may rest on rows from before another change).
	std::optional<uint64_t> MoveOwnTables(const std::vector<std::string> &tables, uint64_t since);
	// Whether what was read of `tables` at `mark` still holds (empty: it rests on every table).
	bool Holds(uint64_t mark, const std::vector<std::string> &tables) const;
	// The version of the last Moved() (0 when none): nothing found before it holds.
	uint64_t MovedAllAt() const;
	// The tables (by TableKey) moved after `mark`; nullopt when any table may have moved since (a Moved()
	// after it, or a mark this version never gave).
	std::optional<std::vector<std::string>> MovedSince(uint64_t mark) const;
	// The version of the last move that reached `table` (a Moved() included; 0 when none did).
	uint64_t LastMoved(const std::string &table) const;
	// `table` moved alone: (the version of the last move that reached it before, the version after).
	std::pair<uint64_t, uint64_t> TableMoved(const std::string &table);

private:
	uint64_t MoveLocked(const std::vector<std::string> &tables);
	mutable std::mutex mutex_;
	uint64_t version_ = 1;
	uint64_t all_moved_at_ = 0;
	std::map<std::string, uint64_t> table_moved_at_;  // TableKey -> version of its last move
};

} // namespace sovra
