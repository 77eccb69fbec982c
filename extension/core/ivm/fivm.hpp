// Incremental views: views kept up to date from the rows propagated to them.
//
// A view is defined by rules whose bodies are conjunctive SELECTs over base
// tables (and, for recursive views, over the view itself). The view never
// scans a table: it keeps a shadow copy of every base relation, built from
// the propagated rows (per-row multiplicities clamped at zero), and maintains
// its own rows from them:
//   - payload-free recursive views (boolean): semi-naive insertion and
//     delete-and-rederive retraction, both local to the changed rows;
//   - weighted recursive views (tropical, real): payloads combined by the
//     semiring; insertions relax tropical views in place, anything a minimum or
//     a sum cannot undo marks the view for recomputation from the shadows at
//     its next read;
//   - non-recursive views (natural, boolean): derivation counts.
//
// DuckDB-free: the registration layer hands in the column lists of base tables.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "view_body.hpp"

namespace sovra {
namespace fivm {

class FivmError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

enum class Semiring { BOOLEAN, NATURAL, TROPICAL, REAL };
// Parses "boolean", "natural", "tropical", "real" (any case); throws naming `function_name`.
Semiring ParseSemiring(const std::string &name, const std::string &function_name);
const char *SemiringName(Semiring semiring);
bool IsPayloadFree(Semiring semiring);

// How values of a column are compared: texts converted to one canonical form.
enum class ValueKind { TEXT, INTEGER, FLOAT, BOOLEAN };
ValueKind KindOfType(const std::string &sql_type);

// NULL is one reserved text; every other value is its canonical text.
extern const std::string kNull;
std::string Canonical(const std::optional<std::string> &text, ValueKind kind);

struct Column {
	std::string name;
	std::string sql_type; // DuckDB type text
	ValueKind kind = ValueKind::TEXT;
};

using Row = std::vector<std::string>;
struct RowHash {
	size_t operator()(const Row &row) const;
};

// Columns of a base table in declaration order; empty when there is no such table.
using ColumnLookup = std::function<std::vector<Column>(const std::string &schema, const std::string &table)>;

// A body written as SQL with explicit JOIN ... ON clauses: the source reading
// `first_table` first, then each source joined by the equalities that tie it to
// the ones before (a recursive CTE plans cross joins filtered by WHERE poorly).
std::string BodyAsJoins(const ViewBody &body, const std::string &first_table);
// The recursive body `recursive_body` (reading the view `view_name`, columns `columns`)
// for filling the view with one recursive query over the tables, written as BodyAsJoins
// does from the view, less each source that only checks that a column of the view's row
// is a value of its own: the source's one column read equals a view column that every
// rule (`other_bodies` and this one) fills with values of that same table column. Every
// row of the fixpoint passes such a check, so the query derives the same rows.
std::string FillBodyAsJoins(ViewBody recursive_body, const std::string &view_name,
                            const std::vector<Column> &columns, const std::vector<ViewBody> &other_bodies);

// "\"a\" INTEGER, \"b\" VARCHAR" -> columns. Throws FivmError naming `function_name`.
std::vector<Column> ParseSchema(const std::string &schema, const std::string &function_name);

// The rows of a table grouped by the values of some of their columns (the key).
// Rows are found by a 64-bit hash of their key columns in an open-addressing
// table (linear probing); a slot holds every row whose key hashes alike, so a
// lookup compares the key columns as well and two keys sharing a hash are kept
// apart. No key is copied: the slots point at the stored rows.
class KeyIndex {
public:
	// `hash_mask` keeps only some bits of each hash (all by default); fewer bits
	// make keys share slots, as distinct keys sometimes do.
	explicit KeyIndex(std::vector<int> columns, uint64_t hash_mask = ~uint64_t(0))
	    : columns_(std::move(columns)), hash_mask_(hash_mask) {
	}
	const std::vector<int> &Columns() const {
		return columns_;
	}
	// Room for `keys` distinct keys without growing.
	void Reserve(size_t keys);
	void Insert(const Row *row);
	// Removes `row` (the stored row's address); false when it was not indexed.
	bool Erase(const Row *row);
	// Appends to `out` the rows whose key columns equal `key` (one value per key column).
	void Find(const std::vector<const std::string *> &key, std::vector<const Row *> &out) const;
	// Number of distinct key hashes kept.
	size_t Slots() const {
		return used_;
	}

private:
	struct Slot {
		uint64_t hash = 0;
		const Row *first = nullptr; // nullptr: the slot is free
		std::vector<const Row *> more;
	};
	uint64_t HashOf(const Row &row) const;
	uint64_t HashOf(const std::vector<const std::string *> &key) const;
	// The slot holding `hash`, or the free slot where it would go.
	size_t Probe(uint64_t hash) const;
	void Grow(size_t capacity);
	void Free(size_t at);

	std::vector<int> columns_;
	uint64_t hash_mask_;
	std::vector<Slot> slots_; // a power of two in size, or empty
	size_t used_ = 0;
};

// Rows of integers taken in as they were loaded (`width` values a row, a NULL flag each), never written
// out as texts as a whole: a row is written out only when a reader asks for it. Each column's kind says
// how a value reads as its canonical text (an integer's digits; 0 and 1 as false and true for a Boolean),
// and a text a probe gives is read back the same way, so the rows compare as their texts would. Copies
// of a row are one row to every reader, and are counted when asked (Copies). A row can leave (every copy
// of it; it never comes back). Nothing is hashed when the rows come: the hashes by which rows are found
// on some columns are built on the first lookup by those columns, so a load pays only for the lookups
// later changes make.
class IntegerRows {
public:
	// Whether values of `kind` read back from their texts one to one.
	static bool Holds(ValueKind kind);
	// `values` and `nulls` hold one entry per column a row; `kinds` one per column, each Holds.
	IntegerRows(std::vector<ValueKind> kinds, std::vector<int64_t> values, std::vector<uint8_t> nulls);
	// Whether no row is kept.
	bool Empty() const {
		return live_ == 0;
	}
	// Rows kept, copies counted apart (at least Distinct()).
	size_t Entries() const {
		return live_;
	}
	// Distinct rows kept.
	size_t Distinct() const;
	// How many copies of `row` are kept (0 when none).
	size_t Copies(const Row &row) const;
	// Every copy of `row` leaves; whether there was one.
	bool Remove(const Row &row);
	// Builds now the buckets a Lookup on `columns` would build on first use (none while no row is kept).
	void PrepareLookup(const std::vector<int> &columns) const {
		if (live_ > 0) {
			Group(columns);
		}
	}
	// Appends to `out` each distinct kept row whose columns `columns` equal `key` (texts, one per column).
	void Lookup(const std::vector<int> &columns, const std::vector<const std::string *> &key, std::deque<Row> &out);
	// Every distinct row kept, once, written out.
	void ForEach(const std::function<void(Row &&)> &fn) const;

private:
	// Rows chained by a hash of some of their columns: bucket b's rows are head[b], next[head[b]], ...
	// up to kEnd (the rows kept when it was built, the last one first).
	static constexpr uint32_t kEnd = ~uint32_t(0);
	struct Buckets {
		std::vector<int> columns;
		uint64_t mask = 0;
		std::vector<uint32_t> head;
		std::vector<uint32_t> next;
	};
	const Buckets &Group(const std::vector<int> &columns) const;
	const Buckets &Whole() const;
	uint64_t HashAt(size_t at, const std::vector<int> &columns) const;
	// The value and NULL flag `text` reads back to in `column`; false when no row can hold it.
	bool Read(int column, const std::string &text, int64_t &value, uint8_t &null) const;
	bool SameAt(size_t a, size_t b) const;
	// Calls `fn` with the first kept copy of every distinct row.
	void ForEachFirst(const std::function<void(size_t)> &fn) const;
	// The kept copies of `row`.
	std::vector<uint32_t> CopiesOf(const Row &row) const;
	Row Write(size_t at) const;

	std::vector<ValueKind> kinds_;
	std::vector<int64_t> values_;
	std::vector<uint8_t> nulls_;
	std::vector<uint8_t> gone_;
	size_t live_ = 0;
	mutable std::optional<size_t> distinct_;
	// One per column set looked up by, built on first use. A probe of a whole row walks the
	// first one built (on the first column when none is), until a walk meets many rows that
	// differ from the probe on the other columns: then the one on every column (`whole_`).
	mutable std::vector<std::unique_ptr<Buckets>> by_keys_;
	mutable const Buckets *whole_ = nullptr;
};

// A set of rows with payloads and lazily built hash indexes on column subsets.
// Rows loaded in bulk as integers may be kept as such (IntegerRows) beside the
// others: every read sees both, a row is in one of them at most, and a change to
// a kept row moves it to the others.
class Table {
public:
	explicit Table(size_t arity = 0) : arity_(arity) {
	}
	size_t Arity() const {
		return arity_;
	}
	size_t Size() const {
		return rows_.size() + (integers_ ? integers_->Distinct() : 0);
	}
	bool Empty() const {
		return rows_.empty() && (!integers_ || integers_->Empty());
	}
	// Size() or more (copies of rows kept as integers counted apart), found without counting them.
	size_t Estimate() const {
		return rows_.size() + (integers_ ? integers_->Entries() : 0);
	}
	const double *Find(const Row &row) const;
	// How many times `row` was taken in (IntegerRows::Copies); 1 for any other row the table holds.
	size_t Copies(const Row &row) const;
	// Takes in rows of integers, each at payload `payload`, kept as they are (IntegerRows) until a
	// change reaches them; only while the table holds no row and has adopted none. Not logged, as
	// PutUnlogged (the version does not move either).
	void Adopt(IntegerRows rows, double payload);
	bool CanAdopt() const {
		return rows_.empty() && !integers_;
	}
	// Inserts or overwrites the payload.
	void Put(const Row &row, double payload);
	// Inserts a row (initial contents): the version moves on (unless `versioned` is
	// false: the caller moved it already), the change log does not list it.
	bool PutUnlogged(Row &&row, double payload, bool versioned = true);
	// Moves the version on, as a change the log does not list.
	void Advance() {
		if (tracking_) {
			version_++;
		}
	}
	// Room for `more` rows put beside those held, so a bulk load does not rehash as it grows.
	void ReserveMore(size_t more);
	// The hash index on `columns`, built now if it is not kept yet.
	void BuildIndex(const std::vector<int> &columns);
	// What a Lookup on `columns` would build on first use, built now: the index of the rows held as
	// texts and the buckets of the rows kept as integers.
	void PrepareLookup(const std::vector<int> &columns);
	bool Erase(const Row &row);
	void Clear();
	// Rows found by a lookup, with their payloads; a row kept as integers is written out into `written`,
	// so every pointer stays valid as long as the matches do.
	struct Matches {
		std::vector<std::pair<const Row *, double>> rows;
		std::deque<Row> written;
		void Clear() {
			rows.clear();
			written.clear();
		}
	};
	// Rows whose columns `columns` equal `key` (one value per column), into `out`
	// (cleared first); the index on `columns` is built on first use.
	void Lookup(const std::vector<int> &columns, const std::vector<const std::string *> &key, Matches &out);
	void Lookup(const std::vector<int> &columns, const Row &key, Matches &out);
	// Every row once, with its payload, in no particular order (rows kept as integers written out).
	void ForEach(const std::function<void(const Row &, double)> &fn) const;
	// The rows, as Lookup gives them.
	void All(Matches &out) const;

	// Change log, kept once tracking is on: every row put with another payload,
	// erased or cleared since it was last acknowledged, with whether it was a row
	// at the last acknowledged version and each later change (its version, and
	// whether the row is there after it; versions only grow).
	struct Logged {
		bool was_present = false;
		std::vector<std::pair<uint64_t, bool>> steps;
	};
	void StartTracking() {
		tracking_ = true;
	}
	uint64_t Version() const {
		return version_;
	}
	const std::unordered_map<Row, Logged, RowHash> &Changed() const {
		return changed_;
	}
	// Forgets the changes made up to `version`; later ones stay logged, each row
	// then counted as there or not as it was at `version`.
	void Acknowledge(uint64_t version);

private:
	// Adds a newly stored row to every index kept.
	void Index(const Row *stored);
	void Touch(const Row &row, bool was_there, bool is_there) {
		if (!tracking_) {
			return;
		}
		auto logged = changed_.try_emplace(row);
		if (logged.second) {
			logged.first->second.was_present = was_there;
		}
		logged.first->second.steps.emplace_back(++version_, is_there);
	}

	size_t arity_;
	std::unique_ptr<IntegerRows> integers_;
	double integer_payload_ = 1;
	bool tracking_ = false;
	uint64_t version_ = 0;
	std::unordered_map<Row, Logged, RowHash> changed_;
	std::unordered_map<Row, double, RowHash> rows_;
	KeyIndex *IndexOn(const std::vector<int> &columns);

	std::vector<KeyIndex> indexes_; // few: one per column set some rule looks rows up by
};

// One rule: atoms over relations, variables unified by equalities, a head.
struct Atom {
	int relation = -1;             // index into the view's relations (0 = the view itself)
	std::vector<int> column_vars;  // variable of each column of the relation, -1 when unused
};
struct Term {
	int var = -1;      // variable, or
	std::string value; // a constant (canonical) when var < 0
};
struct Filter {
	Term left;
	std::string op; // = <> < <= > >= "IS NULL" "IS NOT NULL"
	Term right;
};
struct Rule {
	std::vector<Atom> atoms;
	std::vector<Term> head;
	std::vector<Filter> filters;
	int variables = 0;
	std::vector<std::optional<std::string>> constant_of; // per variable: bound by the body to a constant
	std::vector<bool> joined;                             // per variable: read in more than one place
	bool unsatisfiable = false;
	bool recursive = false;
	std::vector<std::string> head_names; // output column names of the SELECT
	std::vector<ValueKind> head_kinds;
	std::vector<std::string> head_types;
};

class View {
public:
	View(std::string name, Semiring semiring, bool recursive, std::vector<Column> columns);

	const std::string &Name() const {
		return name_;
	}
	Semiring GetSemiring() const {
		return semiring_;
	}
	const std::vector<Column> &Columns() const {
		return columns_;
	}
	// Lower-cased names of the base tables its rules read.
	std::vector<std::string> BaseTables() const;
	bool ReadsTable(const std::string &table) const;

	// Adds a rule; its rows over the current shadows join the view.
	void AddRule(const ViewBody &body, const ColumnLookup &lookup, const std::string &function_name);
	// Applies one propagated row; returns the number of view rows changed.
	int64_t Propagate(const std::string &relation, int64_t weight, const std::vector<std::optional<std::string>> &values,
	                  const std::optional<std::string> &payload, int64_t max_iterations);
	// Loads one row of a recursive Boolean view without deriving from it: a row of a
	// base table into its shadow copy, or (`relation` naming the view) a row of the
	// view itself, not logged as a change. The caller loads rows that make the view
	// a fixpoint of its rules over the shadows (the result of one recursive query
	// over the same tables). Returns 1 when the row was new.
	int64_t Load(const std::string &relation, const std::vector<std::optional<std::string>> &values);
	// Load of many rows of one relation; the number that were new.
	int64_t LoadMany(const std::string &relation, const std::vector<std::vector<std::optional<std::string>>> &rows);
	// Load of rows whose values are all integers, `width` values a row in `values`
	// (`nulls` marks NULLs), kept as they are until the view is next used. Then a
	// table that held no row keeps them as integers (IntegerRows) when every column
	// it keeps reads back from its text one to one; the others take them as texts.
	// Same meaning as LoadMany.
	void LoadIntegers(const std::string &relation, size_t width, const int64_t *values, const uint8_t *nulls,
	                  size_t rows);
	// Settles the rows loaded in bulk and builds now the indexes an inserted row of any relation the
	// rules read looks rows up by, so the first change after a load does not pay for them. Returns how
	// many lookups (relation, columns) are ready.
	size_t PrepareLookups();
	// Current rows (keys in column order) and payloads.
	std::vector<std::pair<Row, double>> Snapshot(int64_t max_iterations);
	// Rows changed since the changes were last acknowledged: each with whether it is
	// a row of the view now and its payload then; `version` receives the version
	// the list is complete up to.
	struct Change {
		Row row;
		bool present = false;
		double payload = 0;
		bool was_present = false; // a row of the view at the last acknowledged version
	};
	std::vector<Change> Changes(int64_t max_iterations, uint64_t &version);
	// How many listed rows joined the view, and how many left it, since the last
	// acknowledged version (a row that left and came back, or the reverse, is in neither).
	struct NetCounts {
		uint64_t version = 0;
		uint64_t added = 0;
		uint64_t removed = 0;
	};
	NetCounts NetChanges(int64_t max_iterations);
	// The version of the latest change (pending recomputation done first).
	uint64_t ChangeVersion(int64_t max_iterations) {
		if (dirty_) {
			Recompute(max_iterations);
		}
		return state_.Version();
	}
	void AcknowledgeChanges(uint64_t version) {
		state_.Acknowledge(version);
	}

	// Used by non-recursive creation to name and type the view's columns from the first rule.
	void SetColumns(std::vector<Column> columns);

private:
	struct BaseRelation {
		std::string name; // lower case; the view itself for relation 0
		std::vector<Column> columns;
		// Columns some rule reads; the others are not kept, so writes that only
		// change them leave the view alone.
		std::vector<bool> read;
		// Its rows carry no payload of their own: each counts as the semiring's one (SourceRef::keys_only).
		bool keys_only = false;
		// row -> payload -> multiplicity (clamped at zero); a row loaded in bulk once is in
		// `present` alone (one copy at payload 1) until a propagated row counts it
		std::unordered_map<Row, std::map<double, int64_t>, RowHash> counts;
		Table present; // rows with a positive multiplicity and their combined payload
	};

	int RelationIndex(const std::string &lower_name) const;
	// The relation a load names, checked as every load checks it.
	int LoadedRelation(const std::string &relation_name, size_t width, const std::string &function_name);
	// One loaded row (canonical values) into the view's rows or a shadow; whether it was
	// new. `versioned`: a new row of the view moves its version on.
	bool LoadRow(int relation, Row row, bool versioned);
	// Moves the rows LoadIntegers kept into the view's tables (see LoadIntegers).
	void SettleLoads();
	int EnsureRelation(const SourceRef &source, const ColumnLookup &lookup, const std::string &function_name);
	double CombinedPayload(const std::map<double, int64_t> &payloads) const;
	double Times(double a, double b) const;
	// The payload that Times leaves unchanged.
	double One() const;
	double Plus(double a, double b) const;
	bool Improves(double candidate, const double *current) const;

	// Source of one atom during an evaluation.
	struct Source {
		Table *table = nullptr;                            // full relation, or
		const std::vector<std::pair<Row, double>> *rows = nullptr; // a delta
	};
	// AddRule's steps: the body's atoms (relations made on first use, each alias once; returns the
	// aliases), the head fitted to the view's columns (or naming them), the new rule's rows over what
	// the view holds.
	std::vector<std::string> ReadAtoms(const ViewBody &body, const ColumnLookup &lookup,
	                                   const std::string &function_name, Rule &rule);
	void FitHead(Rule &rule, const std::string &function_name);
	void DeriveFromRule(const Rule &rule);

	using Emit = std::function<bool(const Row &head, double payload)>; // return false to stop
	void Evaluate(const Rule &rule, const std::vector<Source> &sources, std::vector<const std::string *> binding,
	              const Emit &emit);
	Source FullSource(int relation);

	// Recursive, payload-free.
	int64_t InsertDerived(std::vector<std::pair<Row, double>> delta, int64_t max_iterations);
	std::vector<std::pair<Row, double>> Consequences(int relation, const std::vector<std::pair<Row, double>> &rows);
	int64_t RetractBoolean(int relation, const Row &row, int64_t max_iterations);
	bool Rederivable(const Row &row);
	// Weighted.
	void Recompute(int64_t max_iterations);
	int64_t RelaxTropical(std::vector<std::pair<Row, double>> candidates, int64_t max_iterations);
	// Non-recursive: derivation counts.
	int64_t CountDelta(int relation, const Row &row, double delta);

	std::string name_;
	Semiring semiring_;
	bool recursive_;
	std::vector<Column> columns_;
	std::vector<Rule> rules_;
	std::vector<BaseRelation> relations_; // [0] = seeds into the view itself
	Table state_;                         // the view's rows
	bool dirty_ = false;
	// Rows loaded by LoadIntegers and not yet in the tables, in load order.
	struct PendingLoad {
		int relation = 0;
		size_t width = 0;
		std::vector<int64_t> values;
		std::vector<uint8_t> nulls;
	};
	std::vector<PendingLoad> pending_;
};

// Views of one database instance.
class ViewRegistry {
public:
	// A second creation under a name replaces the view with an empty one. Each body is read once
	// the call's other arguments have been checked; `function_name` names the call in the errors.
	void CreateRecursive(const std::string &name, const std::string &schema, const BodyReader &body,
	                     const std::string &semiring, const ColumnLookup &lookup,
	                     const std::string &function_name = "sovra_create_incremental_view_recursive");
	void Create(const std::string &name, const BodyReader &body, const std::string &semiring,
	            const ColumnLookup &lookup);
	void AddRule(const std::string &name, const BodyReader &body, const ColumnLookup &lookup,
	             const std::string &function_name = "sovra_add_incremental_view_rule");
	int64_t Propagate(const std::string &name, const std::string &relation, int64_t weight,
	                  const std::vector<std::optional<std::string>> &values, const std::optional<std::string> &payload,
	                  int64_t max_iterations);
	int64_t Load(const std::string &name, const std::string &relation,
	             const std::vector<std::vector<std::optional<std::string>>> &rows);
	void LoadIntegers(const std::string &name, const std::string &relation, size_t width, const int64_t *values,
	                  const uint8_t *nulls, size_t rows);
	struct Contents {
		std::vector<Column> columns;
		Semiring semiring;
		std::vector<std::pair<Row, double>> rows;
	};
	Contents Read(const std::string &name, int64_t max_iterations);
	// The rows of the view changed since the last acknowledgement (View::Changes).
	struct ChangeList {
		std::vector<Column> columns;
		Semiring semiring;
		std::vector<View::Change> changes;
		uint64_t version = 0;
	};
	ChangeList Changes(const std::string &name, int64_t max_iterations);
	uint64_t ChangeVersion(const std::string &name, int64_t max_iterations);
	// View::PrepareLookups.
	size_t PrepareLookups(const std::string &name);
	void AcknowledgeChanges(const std::string &name, uint64_t version);
	// The changes up to `copied` acknowledged (when above 0), then View::NetChanges.
	View::NetCounts NetChanges(const std::string &name, uint64_t copied, int64_t max_iterations);
	// Names of the views that read `table` (case-insensitive); payload-free ones only when asked.
	std::vector<std::string> ViewsForTable(const std::string &table, bool payload_free_only) const;

private:
	struct Slot {
		explicit Slot(View made) : view(std::move(made)) {
		}
		std::mutex mutex;
		View view;
	};
	std::shared_ptr<Slot> Find(const std::string &name, const std::string &function_name) const;

	mutable std::mutex mutex_;
	std::map<std::string, std::shared_ptr<Slot>> views_;
};

} // namespace fivm
} // namespace sovra
