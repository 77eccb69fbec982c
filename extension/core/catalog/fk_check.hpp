// Judging a foreign key against the data before it enters the store.
#pragma once

#include "catalog.hpp"
#include "data_version.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sovra {

// Runs one SQL statement and returns its rows as texts (NULL as nullopt).
// Throws std::runtime_error with the database's message on failure.
class SqlRunner {
public:
	using Row = std::vector<std::optional<std::string>>;
	virtual ~SqlRunner() = default;
	virtual std::vector<Row> Query(const std::string &sql) = 0;

	// Columns of numbers, for work done outside SQL: `kinds` has one letter per column, 'i' for
	// BIGINT (into `ints`) and 'd' for DOUBLE (into `reals`), in order.
	struct Columns {
		std::vector<std::vector<int64_t>> ints;
		std::vector<std::vector<double>> reals;
	};
	// Reads every row of `sql`, whose columns have exactly the types of `kinds` and hold no NULL.
	// False when the runner reads no columns or the result has another shape; throws the
	// database's error.
	virtual bool ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) {
		(void)sql, (void)kinds, (void)out;
		return false;
	}
	// Appends the rows of `columns` (shaped by `kinds`) to the temporary table `table`, inside the
	// running transaction. False when the runner cannot; throws the database's error.
	virtual bool AppendRows(const std::string &table, const std::string &kinds, const Columns &columns) {
		(void)table, (void)kinds, (void)columns;
		return false;
	}
	// Appends the rows of `columns` to the table `table` of the main schema of the default
	// database (exactly its columns, of exactly those types), inside the running transaction.
	// False when the runner cannot; throws the database's error.
	virtual bool AppendToTable(const std::string &table, const std::string &kinds, const Columns &columns) {
		(void)table, (void)kinds, (void)columns;
		return false;
	}
	// Begins a transaction that writes; answers its transaction number, -1 when the runner cannot say.
	virtual int64_t BeginTransaction() {
		Query("BEGIN TRANSACTION");
		return -1;
	}
	// Ends the transaction BeginTransaction began: COMMIT, or ROLLBACK when `commit` is false.
	virtual void EndTransaction(bool commit) {
		Query(commit ? "COMMIT" : "ROLLBACK");
	}
	// A read in a transaction of its own that ends with ROLLBACK, so that it takes one transaction number
	// (a commit takes one more on DuckDB 1.x), which the runner notes as its own where it can tell readers
	// of the counter (see InternalConnection::QueryAlone); a runner that cannot runs it as Query.
	virtual std::vector<Row> QueryAlone(const std::string &sql) {
		return Query(sql);
	}
	// Asked once the transaction BeginTransaction numbered `number` has ended: whether a transaction not
	// the runner's own may have begun or committed since that one began (its commit then unseen by it).
	// False when the runner cannot say: nothing is taken for another writer's.
	virtual bool OthersTransactedSince(int64_t number) {
		(void)number;
		return false;
	}
	// Runs `reads`, whose statements on this runner then all read one snapshot of the database, as the
	// statements of one transaction that only reads: a commit that lands meanwhile is seen by none of
	// them. A statement that fails ends that transaction (the database refuses the rest of a failed one)
	// and the statements after it read a snapshot of their own. A runner that cannot hold a transaction
	// runs `reads` as they stand. Not to be nested: a runner that holds one refuses a second.
	virtual void Together(const std::function<void()> &reads) {
		reads();
	}
};

// Checks (child table, child column) -> (parent table, parent column):
//  - unknown table or column, or a parent column without a single-column
//    PRIMARY KEY / UNIQUE constraint: CatalogError (structural);
//  - a non-NULL child value without a parent row: CatalogError whose text
//    contains "does not reference".
// Returns the entry to store; `total` is set when the child column is NOT NULL.
ForeignKeyEntry JudgeForeignKey(SqlRunner &sql, const std::string &child_table, const std::string &child_column,
                                const std::string &parent_table, const std::string &parent_column);

// The names of one foreign key to judge: child table, child column, parent table, parent column.
using ForeignKeyNames = std::array<std::string, 4>;

// What JudgeForeignKey gives for one foreign key: the entry to store, or the error it raises.
struct ForeignKeyVerdict {
	std::optional<ForeignKeyEntry> entry;
	std::exception_ptr error;
};

// Runs the reads it is given on one snapshot of the database (a transaction of their own), raising what
// the transaction's start or end raised.
using SnapshotReads = std::function<void(const std::function<void(SqlRunner &)> &)>;

// JudgeForeignKey for each of `keys`, in a number of statements that does not grow with their count, all on
// one snapshot: the tables of all of them are found by one statement, their columns by one, the parents'
// keys by one and the orphans counted by one. Each verdict is what JudgeForeignKey gives for that key
// alone, but for a failure of a statement shared by several keys, which every key of it gets. When the
// count of the orphans fails (and `stopped()`, when given, says the call goes on), they are counted again
// one key at a time on another snapshot, up to the first key whose count fails: a verdict after it is
// never read, as the statement carrying the keys ends at its first refused row.
std::vector<ForeignKeyVerdict> JudgeForeignKeys(const SnapshotReads &read, const std::vector<ForeignKeyNames> &keys,
                                                const std::function<bool()> &stopped = nullptr);

// Integer keys made ready for asking whether values are among them: one bit per number of their range
// when the keys are dense enough in it, else the keys sorted.
class KeySet {
public:
	explicit KeySet(std::vector<int64_t> keys);
	// Whether every one of `values` is one of the keys.
	bool HasAll(const std::vector<int64_t> &values) const;
	// How many keys were given (each time it was given).
	size_t Size() const {
		return size_;
	}

private:
	size_t size_ = 0;
	bool dense_ = false;
	int64_t low_ = 0, high_ = 0;
	std::vector<uint64_t> bits_;
	std::vector<int64_t> sorted_;
};

// Whether every one of `values` is one of `keys`.
bool ValuesAreKeys(const std::vector<int64_t> &values, std::vector<int64_t> keys);

// A column's look-up (its name, nullability and type, or none) follows from its table's definition alone:
// the database, schema and name of the table, the statement that defines it as the database gives it now
// (duckdb_tables().sql, which an ALTER rewrites) and the name asked. Kept by that for one database, a
// check repeated after a write to the table's rows (a rule evaluation after an insert, say) finds its
// table again, with its current size, but not its columns.
class ColumnLookupMemo {
public:
	// The key of `table` (a table look-up's row: database, schema, name, estimated size, definition) and
	// `column`; empty when the row holds no definition.
	static std::string Key(const std::vector<std::optional<std::string>> &table, const std::string &column);
	bool Find(const std::string &key, std::optional<std::vector<std::optional<std::string>>> &found) const;
	void Keep(const std::string &key, const std::optional<std::vector<std::optional<std::string>>> &column);

private:
	static constexpr size_t kMaxKept = 4096;
	mutable std::mutex mutex_;
	std::map<std::string, std::optional<std::vector<std::optional<std::string>>>> kept_;
};

// The integer keys of parent columns that one rule evaluation read, with the column's type, kept for the
// next evaluations while the data version says their table has not moved since the mark taken before the
// evaluation's snapshot began. A table the evaluation may write is never kept (its keys read then may be
// rows of its own that it does not commit).
class KeptColumnKeys {
public:
	explicit KeptColumnKeys(const DataVersion &version) : version_(version) {
	}
	struct Keys {
		std::string type;
		// Made ready once when kept: each check while the table stands asks the same set.
		std::shared_ptr<const KeySet> keys;
	};
	// The keys kept of `table`.`column` (by the names asked) while the table stands; nullopt otherwise.
	std::optional<Keys> Find(const std::string &table, const std::string &column) const;
	// Keeps `keys` of `table`.`column`, read on a snapshot begun after the version's `mark`, unless the
	// table moved since.
	void Keep(const std::string &table, const std::string &column, const std::string &type,
	          std::vector<int64_t> keys, uint64_t mark);

private:
	// Keys kept at most, all columns together (8 bytes each).
	static constexpr size_t kMaxKeys = size_t(1) << 22;
	struct Kept {
		Keys keys;
		uint64_t found_at = 0;
	};
	const DataVersion &version_;
	mutable std::mutex mutex_;
	mutable std::map<std::pair<std::string, std::string>, Kept> kept_;
};

// What the checks of one snapshot found of the tables and columns they name (by the names asked), so
// that a later check on the same snapshot does not look them up again.
struct SnapshotLookups {
	// The database's column look-ups kept between snapshots (none: each snapshot looks its columns up).
	ColumnLookupMemo *definitions = nullptr;
	std::map<std::string, std::optional<std::vector<std::optional<std::string>>>> tables;
	std::map<std::pair<std::string, std::string>, std::optional<std::vector<std::optional<std::string>>>> columns;
	// Whether the integer keys a check reads of a parent column are kept in `keys` for the next check of
	// the same column, by the names asked: only for a reader whose snapshot no write changes, or that
	// drops a table's entries before it writes there (a table of `written` is never kept).
	bool keep_keys = false;
	std::set<std::string> written;  // the tables the reader may write, by DataVersion::TableKey
	std::string written_prefix;     // and those whose names begin so (lower-case; empty: none)
	std::map<std::pair<std::string, std::string>, std::vector<int64_t>> keys;
};

// The integer keys kept in `lookups` for `table`.`column` (by the names asked); null when none are.
const std::vector<int64_t> *KeptKeys(const SnapshotLookups &lookups, const std::string &table,
                                     const std::string &column);
// Whether `lookups` keeps keys of `table`: it keeps keys and the reader does not write the table.
bool KeepsKeysOf(const SnapshotLookups &lookups, const std::string &table);
// Keeps `keys` of `table`.`column` in `lookups` when it keeps keys and the reader does not write the table.
void KeepKeys(SnapshotLookups &lookups, const std::string &table, const std::string &column,
              const std::vector<int64_t> &keys);

// The type of `table`.`column` as checks found it in `lookups` (by the names they were asked); nullopt when
// none looked it up or found it.
std::optional<std::string> FoundColumnType(const SnapshotLookups &lookups, const std::string &table,
                                           const std::string &column);

// Whether every non-NULL child value has a parent row right now. `lookups`, when given, keeps the tables
// and columns found for the next check on the same snapshot (only while no table is created, dropped or
// altered in between).
bool ForeignKeyHolds(SqlRunner &sql, const std::string &child_table, const std::string &child_column,
                     const std::string &parent_table, const std::string &parent_column,
                     SnapshotLookups *lookups = nullptr);

// One table of the rows a concept variable ranges over: the concept's own table or a subtype's.
struct KeyedTable {
	std::string table;
	std::string key_column;                // the entity key column (the computed "id" of a composite identity)
	std::vector<std::string> key_columns;  // the identity columns (one for a single identity)
};

// Whether a join "child"."column" = <entity key of the union of `parents`> may be replaced by
// "child"."column" IS NOT NULL right now: every table's key is unique (a PRIMARY KEY or UNIQUE
// constraint over exactly its identity columns), no key occurs in two of the tables (unless `merged`:
// the rows are read one per key), and every non-NULL child value is a key of one of them. False (never
// an error) when any check fails. `lookups` as for ForeignKeyHolds.
bool ConceptKeyReferenceHolds(SqlRunner &sql, const std::string &child_table, const std::string &child_column,
                              const std::vector<KeyedTable> &parents, bool merged = false,
                              SnapshotLookups *lookups = nullptr);

// Whether no entity is stored in two of `tables` right now: every table's key is unique (a PRIMARY KEY or
// UNIQUE constraint over exactly its identity columns) and no key occurs in two of the tables. Then the
// union of the tables holds each entity once and needs no merge by key. False (never an error) when any
// check fails, and for fewer than two tables. `lookups` as for ForeignKeyHolds.
bool ConceptTablesDisjoint(SqlRunner &sql, const std::vector<KeyedTable> &tables, SnapshotLookups *lookups = nullptr);

// Verdicts of the key checks that decide whether a join may be removed. The checks read every child row,
// so they are worth keeping; each verdict is kept with the data version it was found at (the mark taken
// before its rows were read) and the tables it read, and holds while the version says none of them moved
// since (data_version.hpp: the package tells the version of every writer's change before its next
// compile, the rules' evaluation of its own writes). The memo keeps no notion of change of its own.
class KeyCheckMemo {
public:
	explicit KeyCheckMemo(const DataVersion &version) : version_(version) {
	}
	// The verdict kept under `key` while it holds; otherwise check() (outside the lock), kept unless one of
	// `tables` (none: any table) moved meanwhile (it may have read rows from before that write). A check
	// that reads a snapshot begun before the call passes `since`, the version's mark taken before the
	// snapshot began. An exception from check() propagates and keeps nothing.
	// A true verdict that no longer holds is taken again without check() when `extends`, given the
	// version it was found at, says the moves since leave it true (it reads what they changed).
	bool Verdict(const std::string &key, const std::function<bool()> &check,
	             const std::vector<std::string> &tables = {}, std::optional<uint64_t> since = std::nullopt,
	             const std::function<bool(uint64_t found_at)> &extends = nullptr);
	// The verdict kept under `key` while it holds, never checking; nullopt when none is.
	std::optional<bool> Known(const std::string &key) const;
	// Keeps every (key, tables it rests on) of `holding` as true, found at the version `at` (nullopt: found
	// on rows something else moved meanwhile, so nothing is kept).
	void Keep(const std::vector<std::pair<std::string, std::vector<std::string>>> &holding, std::optional<uint64_t> at);
	// How many kept verdicts still hold.
	size_t Size() const;

private:
	struct Kept {
		bool verdict = false;
		uint64_t found_at = 0;
		std::vector<std::string> tables;  // the tables its check read; none: every table
	};
	void KeepLocked(const std::string &key, bool verdict, uint64_t found_at, const std::vector<std::string> &tables);
	// The kept entry under `key` while it holds; one that no longer does is dropped.
	const Kept *HoldingLocked(const std::string &key) const;
	const DataVersion &version_;
	mutable std::mutex mutex_;
	mutable std::map<std::string, Kept> verdicts_;
	// The version's MovedAllAt() when the memo last dropped what it kept for it.
	mutable uint64_t cleared_at_ = 0;
};

// The memo's key of a check of "child"."column" against these tables.
std::string KeyCheckKey(const std::string &child_table, const std::string &child_column,
                        const std::vector<KeyedTable> &parents);

} // namespace sovra
