// A view's rules: a body made a rule (atoms, variables unified by equalities, filters, head), and the join
// that evaluates a rule over full relations or deltas.
#include "fivm.hpp"
#include "fivm_body.hpp"

#include "hash_mix.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>

namespace sovra {
namespace fivm {

// ---------------------------------------------------------------------------
// View

View::View(std::string name, Semiring semiring, bool recursive, std::vector<Column> columns)
    : name_(std::move(name)), semiring_(semiring), recursive_(recursive), columns_(std::move(columns)),
      state_(columns_.size()) {
	state_.StartTracking();
	// Slot 0 of relations_ stands for the view itself, under its lower-case name, and base tables
	// follow from slot 1. ReadAtoms, FullSource, BaseTables and ReadsTable all count on this, so
	// nothing may be put in front of it.
	BaseRelation self;
	self.name = Lower(name_);
	self.columns = columns_;
	self.present = Table(columns_.size());
	relations_.push_back(std::move(self));
}

// Replaces the column list and throws away the rows held so far, since a Table is built for a
// fixed number of columns. The columns are kept twice, in columns_ and in relations_[0], and both
// must change together: AddRule resolves a recursive body's references against the second.
void View::SetColumns(std::vector<Column> columns) {
	columns_ = std::move(columns);
	state_ = Table(columns_.size());
	// The Table is a new object, so the tracking the constructor started has to be started again
	// on it.
	state_.StartTracking();
	relations_[0].columns = columns_;
	relations_[0].present = Table(columns_.size());
}

std::vector<std::string> View::BaseTables() const {
	std::vector<std::string> names;
	for (size_t i = 1; i < relations_.size(); i++) {
		names.push_back(relations_[i].name);
	}
	return names;
}

bool View::ReadsTable(const std::string &table) const {
	// Index 0 is the view and -1 is no match, so a view never counts as reading itself here, even
	// when its rules are recursive.
	return RelationIndex(Lower(table)) > 0;
}

// Compares names exactly, so the caller passes the name already in lower case, the form in which
// relations_ stores it.
int View::RelationIndex(const std::string &lower_name) const {
	for (size_t i = 0; i < relations_.size(); i++) {
		if (relations_[i].name == lower_name) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

// Gives the index of the table's relation, adding it on first use. Adding can move the elements of
// relations_, so a pointer or reference into that vector must not be held across this call.
int View::EnsureRelation(const SourceRef &source, const ColumnLookup &lookup, const std::string &function_name) {
	const std::string &table = source.table;
	std::string lower = Lower(table);
	// Where the semiring is payload-free, the keys-only mark is dropped. The conflict below can
	// then arise only in a view whose semiring carries payloads.
	bool keys_only = source.keys_only && !IsPayloadFree(semiring_);
	int existing = RelationIndex(lower);
	if (existing >= 0) {
		// One relation serves all rules that read the table, and it has one keys_only setting, so
		// a rule that wants the other reading is refused rather than changing what earlier rules
		// see.
		if (relations_[existing].keys_only != keys_only) {
			throw FivmError(function_name + ": view '" + name_ + "' reads table '" + table +
			                "' both for its rows' payloads and only for its keys; read it one way in every rule.");
		}
		return existing;
	}
	auto columns = lookup(source.schema, table);
	if (columns.empty()) {
		throw FivmError(function_name + ": the body of view '" + name_ + "' reads table '" + table +
		                "', which does not exist (or has no columns); create and commit the table before the view.");
	}
	// The new relation starts with no rows, and its read flags are set later by AddRule, once the
	// rule's variables are known.
	BaseRelation relation;
	relation.name = lower;
	relation.columns = columns;
	relation.keys_only = keys_only;
	relation.present = Table(columns.size());
	relations_.push_back(std::move(relation));
	return static_cast<int>(relations_.size() - 1);
}

// Joins the payloads of two atoms. With payloads 2 and 3, TROPICAL gives 5 and REAL or NATURAL
// gives 6.
double View::Times(double a, double b) const {
	switch (semiring_) {
	case Semiring::TROPICAL:
		return a + b;
	case Semiring::REAL:
	case Semiring::NATURAL:
		return a * b;
	default:
		// A non-recursive Boolean view counts derivations: a retracted row's
		// negative delta must stay negative through the join.
		return recursive_ ? 1 : a * b;
	}
}

double View::One() const {
	// The value that leaves the other operand of Times unchanged: 0 where Times adds, 1 where it
	// multiplies.
	return semiring_ == Semiring::TROPICAL ? 0 : 1;
}

// Merges two derivations of the same row. For payloads 2 and 3, TROPICAL keeps 2, REAL and NATURAL
// give 5, and the Boolean case stays at 1 however many derivations there are.
double View::Plus(double a, double b) const {
	switch (semiring_) {
	case Semiring::TROPICAL:
		return std::min(a, b);
	case Semiring::REAL:
	case Semiring::NATURAL:
		return a + b;
	default:
		return 1;
	}
}

// A row not held yet is always an improvement. A held one improves only in TROPICAL, and only when
// strictly cheaper: 4 improves on 5, but 5 on 5 does not, so going round a cycle at equal cost
// brings nothing new.
bool View::Improves(double candidate, const double *current) const {
	if (!current) {
		return true;
	}
	return semiring_ == Semiring::TROPICAL && candidate < *current;
}

// The map goes from a payload to the number of times it occurs. NATURAL adds up those numbers and
// ignores the payloads themselves, and BOOLEAN is 1 whatever the map holds.
double View::CombinedPayload(const std::map<double, int64_t> &payloads) const {
	if (semiring_ == Semiring::NATURAL) {
		int64_t total = 0;
		for (auto &entry : payloads) {
			total += entry.second;
		}
		return static_cast<double>(total);
	}
	if (semiring_ == Semiring::BOOLEAN) {
		return 1;
	}
	bool first = true;
	double result = 0;
	for (auto &entry : payloads) {
		// A payload whose count has dropped to zero or below no longer supports the row. In
		// TROPICAL, counts {2: 0, 3: 1, 5: 2} give 3, because the 2 is passed over.
		if (entry.second <= 0) {
			continue;
		}
		// The first live payload is taken as it is. Folding it into the initial 0 would make every
		// TROPICAL minimum of positive costs come out as 0.
		result = first ? entry.first : Plus(result, entry.first);
		first = false;
	}
	return result;
}

namespace {

// The column references of one rule body: each (atom, column) read is a term, the terms an equality
// joins are one class (union-find), and each class is one variable of the rule.
class BodyTerms {
public:
	BodyTerms(std::vector<const std::vector<Column> *> atom_columns, const std::vector<std::string> &aliases,
	          const std::string &view_name, const std::string &function_name)
	    : atom_columns_(std::move(atom_columns)), aliases_(aliases), view_name_(view_name),
	      function_name_(function_name) {
	}

	// The term of a column reference, made on first use; throws where no atom or two atoms have the column.
	int Resolve(const ColRef &ref) {
		int atom_index = -1, column_index = -1;
		for (size_t a = 0; a < atom_columns_.size(); a++) {
			// An unqualified name is looked for in every atom, a qualified one only in the atom
			// with that alias. Aliases and atom columns are parallel lists, so index a means the
			// same atom in both.
			if (!ref.qualifier.empty() && Lower(aliases_[a]) != Lower(ref.qualifier)) {
				continue;
			}
			auto &columns = *atom_columns_[a];
			for (size_t c = 0; c < columns.size(); c++) {
				if (Lower(columns[c].name) == Lower(ref.column)) {
					if (atom_index >= 0) {
						throw FivmError(function_name_ + ": the column '" + ref.column + "' in the body of view '" +
						                view_name_ + "' is ambiguous; qualify it with its table's alias.");
					}
					atom_index = static_cast<int>(a);
					column_index = static_cast<int>(c);
				}
			}
		}
		if (atom_index < 0) {
			throw FivmError(function_name_ + ": the body of view '" + view_name_ + "' names the column '" +
			                (ref.qualifier.empty() ? "" : ref.qualifier + ".") + ref.column +
			                "', which none of its tables has.");
		}
		// Terms are keyed by position and not by spelling, so "t.id", "T.ID" and a plain "id" that
		// resolves to the same column share one term.
		auto key = std::make_pair(atom_index, column_index);
		auto it = term_of_.find(key);
		if (it != term_of_.end()) {
			return it->second;
		}
		int id = static_cast<int>(terms_.size());
		terms_.push_back(key);
		term_of_[key] = id;
		parent_.push_back(id);
		return id;
	}

	void Unite(int left, int right) {
		int a = Find(left), b = Find(right);
		if (a != b) {
			parent_[a] = b;
		}
	}

	// Numbers the classes as the rule's variables (in the order of their first term) and writes each
	// atom column's variable; a variable with more than one term is joined.
	void AssignVariables(Rule &rule) {
		// All calls to Unite must come before this, since a later one could change a class's root.
		// With a.id = b.id and a.x as terms 0, 1 and 2, the first two share a root and become
		// variable 0, and a.x becomes variable 1. Only variable 0 has two terms, so only it is
		// marked joined.
		for (size_t t = 0; t < terms_.size(); t++) {
			int root = Find(static_cast<int>(t));
			if (!var_of_root_.count(root)) {
				int var = static_cast<int>(var_of_root_.size());
				var_of_root_[root] = var;
			}
		}
		rule.variables = static_cast<int>(var_of_root_.size());
		rule.constant_of.assign(rule.variables, std::nullopt);
		rule.joined.assign(rule.variables, false);
		std::vector<int> term_count(rule.variables, 0);
		for (size_t t = 0; t < terms_.size(); t++) {
			int var = VarOf(static_cast<int>(t));
			// Columns that no term names keep the -1 given by ReadAtoms, and the join skips them.
			rule.atoms[terms_[t].first].column_vars[terms_[t].second] = var;
			term_count[var]++;
		}
		for (int v = 0; v < rule.variables; v++) {
			// A joined variable refuses NULL during evaluation, as an SQL equality does. A
			// variable that is merely selected may carry NULL through to the head.
			rule.joined[v] = term_count[v] > 1;
		}
	}

	int VarOf(int term) {
		// Valid only after AssignVariables. The map's operator[] would add an unknown root as
		// variable 0 without any error.
		return var_of_root_[Find(term)];
	}
	const Column &ColumnOf(int term) const {
		auto &t = terms_[term];
		return (*atom_columns_[t.first])[t.second];
	}
	ValueKind KindOf(int term) const {
		return ColumnOf(term).kind;
	}

private:
	int Find(int x) {
		while (parent_[x] != x) {
			// Points x at its grandparent on the way up, which shortens the chain for later calls
			// without changing any root.
			parent_[x] = parent_[parent_[x]];
			x = parent_[x];
		}
		return x;
	}

	std::vector<const std::vector<Column> *> atom_columns_;  // per atom: its relation's columns
	// These members are references, so the alias list and both names must outlive the object. In
	// AddRule they do, as they belong to the caller, the view or the enclosing scope.
	const std::vector<std::string> &aliases_;
	const std::string &view_name_;
	const std::string &function_name_;
	std::vector<std::pair<int, int>> terms_;  // (atom, column)
	std::map<std::pair<int, int>, int> term_of_;
	std::vector<int> parent_;
	std::map<int, int> var_of_root_;
};

// A condition of the body with the terms of its column operands (-1 where an operand is a literal).
struct PendingCondition {
	int left = -1, right = -1;
	const Condition *condition;
};

// The body's conditions as the rule's constants and filters; equalities of two columns were unified.
void ReadConditions(const std::vector<PendingCondition> &pending, BodyTerms &terms, Rule &rule) {
	for (auto &p : pending) {
		const Condition &c = *p.condition;
		bool left_col = p.left >= 0, right_col = p.right >= 0;
		if (c.op == "IS NULL" || c.op == "IS NOT NULL") {
			if (!left_col) {
				// With a literal operand the test is decided now: NULL IS NULL holds and adds no
				// filter, while 5 IS NULL makes the whole rule unsatisfiable, and Evaluate then
				// returns at once.
				bool is_null = c.left.kind == Operand::NULL_LITERAL;
				if ((c.op == "IS NULL") != is_null) {
					rule.unsatisfiable = true;
				}
				continue;
			}
			Filter f;
			// The variable is not marked joined here, because a joined variable would refuse the
			// very NULL that IS NULL looks for.
			f.left.var = terms.VarOf(p.left);
			f.op = c.op;
			rule.filters.push_back(f);
			continue;
		}
		if (c.op == "=" && left_col && right_col) {
			continue; // unified
		}
		if ((!left_col && c.left.kind == Operand::NULL_LITERAL) || (!right_col && c.right.kind == Operand::NULL_LITERAL)) {
			rule.unsatisfiable = true; // a comparison with NULL is never true
			continue;
		}
		if (c.op == "=" && (left_col != right_col)) {
			int term = left_col ? p.left : p.right;
			const std::string &literal = left_col ? c.right.literal : c.left.literal;
			int var = terms.VarOf(term);
			// The literal takes the canonical form for the column's kind, because Evaluate
			// compares constants with row values as plain strings.
			std::string value = Canonical(literal, terms.KindOf(term));
			// Two different constants on one variable can never both hold: x = 1 AND x = 2 marks
			// the rule unsatisfiable. The same constant given twice does no harm.
			if (rule.constant_of[var] && *rule.constant_of[var] != value) {
				rule.unsatisfiable = true;
			}
			rule.constant_of[var] = value;
			// A constant counts as a join partner, so the variable is bound before any row is read
			// and PlanJoin can use it as a lookup key.
			rule.joined[var] = true;
			continue;
		}
		Filter f;
		f.op = c.op;
		if (left_col) {
			f.left.var = terms.VarOf(p.left);
			// Marking the variable joined drops a NULL as soon as its row is tried, rather than
			// after the rest of the join, when PassesFilters would reject it.
			rule.joined[f.left.var] = true;
		} else {
			// A literal is put in the form of the column it is compared with. When both sides are
			// literals there is no column to follow and TEXT is used.
			f.left.value = Canonical(c.left.literal, right_col ? terms.KindOf(p.right) : ValueKind::TEXT);
		}
		if (right_col) {
			f.right.var = terms.VarOf(p.right);
			rule.joined[f.right.var] = true;
		} else {
			f.right.value = Canonical(c.right.literal, left_col ? terms.KindOf(p.left) : ValueKind::TEXT);
		}
		rule.filters.push_back(f);
	}
}

// The rule's head: per SELECT item its term (a variable or a constant), name, kind and SQL type.
void ReadHead(const ViewBody &body, const std::vector<int> &head_terms, BodyTerms &terms, Rule &rule) {
	for (size_t i = 0; i < body.items.size(); i++) {
		auto &item = body.items[i];
		Term term;
		std::string name = item.alias;
		if (head_terms[i] >= 0) {
			// After unification the variable may stand for several columns, but name, kind and SQL
			// type come from the one the SELECT item named.
			term.var = terms.VarOf(head_terms[i]);
			auto &column = terms.ColumnOf(head_terms[i]);
			rule.head_kinds.push_back(column.kind);
			rule.head_types.push_back(column.sql_type);
			if (name.empty()) {
				name = column.name;
			}
		} else if (item.expr.kind == Operand::NULL_LITERAL) {
			term.value = kNull;
			rule.head_kinds.push_back(ValueKind::TEXT);
			rule.head_types.push_back("VARCHAR");
		} else {
			term.value = item.expr.literal;
			double number;
			bool numeric = ParseNumber(item.expr.literal, number) && item.expr.literal != "true" && item.expr.literal != "false";
			rule.head_kinds.push_back(numeric ? ValueKind::FLOAT : ValueKind::TEXT);
			rule.head_types.push_back(numeric ? "DOUBLE" : "VARCHAR");
		}
		if (name.empty()) {
			// The number is the item's position from zero, so an unnamed literal in third place
			// becomes "column2".
			name = "column" + std::to_string(i);
		}
		rule.head_names.push_back(name);
		rule.head.push_back(term);
	}
}

} // namespace

// Turns a body into a rule and derives its rows. The steps depend on each other: all references
// are resolved, equalities unite their terms, variables are numbered, and only then can conditions
// and head ask for variables. An exception from any check comes before the rule is stored in
// rules_.
void View::AddRule(const ViewBody &body, const ColumnLookup &lookup, const std::string &function_name) {
	SettleLoads(); // the new rule's rows are derived from complete shadows
	Rule rule;
	std::vector<std::string> aliases = ReadAtoms(body, lookup, function_name, rule);
	std::vector<const std::vector<Column> *> atom_columns;
	for (auto &atom : rule.atoms) {
		// These pointers are taken only after ReadAtoms has added every relation, because growing
		// relations_ could move the column lists they point to.
		atom_columns.push_back(&relations_[atom.relation].columns);
	}
	BodyTerms terms(std::move(atom_columns), aliases, name_, function_name);
	// Resolve every column reference first so that all terms exist.
	std::vector<PendingCondition> pending;
	for (auto &condition : body.conditions) {
		PendingCondition p;
		p.condition = &condition;
		if (condition.left.kind == Operand::COLUMN) {
			p.left = terms.Resolve(condition.left.column);
		}
		if (condition.right.kind == Operand::COLUMN) {
			p.right = terms.Resolve(condition.right.column);
		}
		pending.push_back(p);
	}
	std::vector<int> head_terms;
	for (auto &item : body.items) {
		head_terms.push_back(item.expr.kind == Operand::COLUMN ? terms.Resolve(item.expr.column) : -1);
	}
	for (auto &p : pending) {
		if (p.condition->op == "=" && p.left >= 0 && p.right >= 0) {
			terms.Unite(p.left, p.right);
		}
	}
	terms.AssignVariables(rule);
	ReadConditions(pending, terms, rule);
	ReadHead(body, head_terms, terms, rule);
	// Must follow ReadHead, which fills the head it checks. On a view without columns it calls
	// SetColumns, which replaces relations_[0].columns, and after this point the terms are no
	// longer used.
	FitHead(rule, function_name);
	for (auto &atom : rule.atoms) {
		auto &read = relations_[atom.relation].read;
		// Flags set by earlier rules survive the resize, so read ends up as the union of the
		// columns that all the view's rules use.
		read.resize(atom.column_vars.size(), false);
		for (size_t c = 0; c < atom.column_vars.size(); c++) {
			if (atom.column_vars[c] >= 0) {
				read[c] = true;
			}
		}
	}
	rules_.push_back(rule);
	DeriveFromRule(rules_.back());
}

std::vector<std::string> View::ReadAtoms(const ViewBody &body, const ColumnLookup &lookup,
                                         const std::string &function_name, Rule &rule) {
	std::vector<std::string> aliases;
	for (auto &source : body.sources) {
		Atom atom;
		if (Lower(source.table) == Lower(name_)) {
			// A recursive atom reads the view's own rows. While the view has no columns yet, this
			// atom has none either, and a reference to one of them fails in Resolve.
			atom.relation = 0;
			rule.recursive = true;
		} else {
			atom.relation = EnsureRelation(source, lookup, function_name);
		}
		atom.column_vars.assign(relations_[atom.relation].columns.size(), -1);
		for (auto &alias : aliases) {
			if (Lower(alias) == Lower(source.alias)) {
				throw FivmError(function_name + ": the alias '" + source.alias + "' is used twice in the body of view '" +
				                name_ + "'; give every table its own alias.");
			}
		}
		aliases.push_back(source.alias);
		rule.atoms.push_back(atom);
	}
	// A non-recursive view whose body names the view itself skips this test, so that it gets the
	// more fitting error below.
	if (!recursive_ && !rule.recursive) {
		std::set<int> seen;
		for (auto &atom : rule.atoms) {
			if (!seen.insert(atom.relation).second) {
				throw FivmError(function_name + ": the body of view '" + name_ + "' names table '" +
				                relations_[atom.relation].name +
				                "' twice; a non-recursive incremental view reads each table once.");
			}
		}
	}
	if (rule.recursive && !recursive_) {
		throw FivmError(function_name + ": view '" + name_ +
		                "' is not recursive, so its body cannot read the view itself; create it with "
		                "sovra_create_incremental_view_recursive.");
	}
	return aliases;
}

// Makes the head agree with the view's columns. If the view has none, this head defines them, and
// later rules must then select the same number of columns.
void View::FitHead(Rule &rule, const std::string &function_name) {
	if (!columns_.empty() && rule.head.size() != columns_.size()) {
		throw FivmError(function_name + ": the body selects " + std::to_string(rule.head.size()) +
		                " column(s) but view '" + name_ + "' has " + std::to_string(columns_.size()) +
		                "; select the view's key columns in order.");
	}
	for (size_t i = 0; i < rule.head.size() && !columns_.empty(); i++) {
		if (rule.head[i].var < 0 && rule.head[i].value != kNull) {
			// Constants take the kind of their view column, so that equal values from different
			// rules are the same string and meet in one row. NULL is left alone, as it has no kind
			// to convert to.
			rule.head[i].value = Canonical(rule.head[i].value, columns_[i].kind);
		}
	}
	if (columns_.empty()) {
		std::vector<Column> columns;
		for (size_t i = 0; i < rule.head.size(); i++) {
			Column column;
			column.name = rule.head_names[i];
			column.sql_type = rule.head_types[i];
			column.kind = rule.head_kinds[i];
			columns.push_back(column);
		}
		SetColumns(std::move(columns));
	}
}

void View::DeriveFromRule(const Rule &added) {
	// Rows of the new rule over what the view holds already.
	if (semiring_ == Semiring::TROPICAL || semiring_ == Semiring::REAL) {
		// No rows are derived here for these two semirings; the view is only marked dirty.
		dirty_ = true;
		return;
	}
	std::vector<Source> sources;
	for (auto &atom : added.atoms) {
		sources.push_back(FullSource(atom.relation));
	}
	// Rows are gathered first and stored afterwards, because a recursive rule reads state_ while
	// Evaluate runs and storing would change the table under it.
	std::vector<std::pair<Row, double>> rows;
	Evaluate(added, sources, std::vector<const std::string *>(added.variables, nullptr), [&](const Row &head, double payload) {
		rows.emplace_back(head, payload);
		return true;
	});
	if (recursive_) {
		InsertDerived(std::move(rows), std::numeric_limits<int64_t>::max());
	} else {
		for (auto &entry : rows) {
			const double *current = state_.Find(entry.first);
			// Payloads add up for a row derived more than once: two derivations of payload 1 leave
			// 2, so taking one back later still leaves the row supported.
			state_.Put(entry.first, (current ? *current : 0) + entry.second);
		}
	}
}

View::Source View::FullSource(int relation) {
	Source source;
	// The view's rows live in state_, not in relations_[0].present, so relation 0 has to be sent
	// there.
	source.table = relation == 0 ? &state_ : &relations_[relation].present;
	return source;
}

namespace {

// One step of a join: the atom it reads, the columns bound before it (its lookup key) and their variables.
struct JoinStep {
	int atom = -1;
	std::vector<int> key_columns;
	std::vector<int> key_vars;
};

// Join order: deltas first, then the atom with most bound columns, the smaller relation on a tie.
std::vector<JoinStep> PlanJoin(const Rule &rule, const std::vector<double> &sizes, const std::vector<char> &is_delta,
                               const std::vector<const std::string *> &binding) {
	size_t n = rule.atoms.size();
	std::vector<int> order;
	std::vector<bool> bound(rule.variables, false), used(n, false);
	// Variables fixed by the caller or by a constant count as bound from the start, so an atom
	// holding one can be looked up even as the first step.
	for (int v = 0; v < rule.variables; v++) {
		bound[v] = binding[v] != nullptr;
	}
	for (size_t step = 0; step < n; step++) {
		int best = -1;
		double best_score = -1e300;
		for (size_t a = 0; a < n; a++) {
			if (used[a]) {
				continue;
			}
			const Atom &atom = rule.atoms[a];
			double size = sizes[a];
			int bound_columns = 0;
			for (int var : atom.column_vars) {
				if (var >= 0 && bound[var]) {
					bound_columns++;
				}
			}
			// The weights keep the three criteria apart, as the logarithm stays far below 1e6 for
			// any size. An atom with one bound column and a million rows scores about 999986 and
			// beats an unbound one of ten rows at about -2.4. On equal scores the atom written
			// first wins.
			double score = (is_delta[a] ? 1e12 : 0) + bound_columns * 1e6 - std::log1p(size);
			if (score > best_score) {
				best_score = score;
				best = static_cast<int>(a);
			}
		}
		used[best] = true;
		order.push_back(best);
		for (int var : rule.atoms[best].column_vars) {
			if (var >= 0) {
				bound[var] = true;
			}
		}
	}
	std::vector<JoinStep> plans(n);
	// The chosen order is replayed from the starting bindings, this time noting for each step
	// which columns are bound before it.
	std::fill(bound.begin(), bound.end(), false);
	for (int v = 0; v < rule.variables; v++) {
		bound[v] = binding[v] != nullptr;
	}
	for (size_t step = 0; step < n; step++) {
		plans[step].atom = order[step];
		const Atom &atom = rule.atoms[order[step]];
		for (size_t c = 0; c < atom.column_vars.size(); c++) {
			int var = atom.column_vars[c];
			if (var >= 0 && bound[var]) {
				plans[step].key_columns.push_back(static_cast<int>(c));
				plans[step].key_vars.push_back(var);
			}
		}
		// Variables are marked only after the key is complete. If one atom holds a variable in two
		// columns and nothing bound it earlier, neither column is a key, and the row itself is
		// checked for equal values when it is tried.
		for (int var : atom.column_vars) {
			if (var >= 0) {
				bound[var] = true;
			}
		}
	}
	return plans;
}

// Whether a complete binding passes the rule's filters (a comparison with NULL never does).
bool PassesFilters(const Rule &rule, const std::vector<const std::string *> &binding) {
	for (auto &filter : rule.filters) {
		// Every variable stands in at least one atom column, so once all atoms are joined its
		// binding is set and can be read without a check.
		const std::string *l = filter.left.var >= 0 ? binding[filter.left.var] : &filter.left.value;
		if (filter.op == "IS NULL" || filter.op == "IS NOT NULL") {
			if ((*l == kNull) != (filter.op == "IS NULL")) {
				return false;
			}
			continue;
		}
		const std::string *r = filter.right.var >= 0 ? binding[filter.right.var] : &filter.right.value;
		if (*l == kNull || *r == kNull) {
			return false;
		}
		int cmp = CompareValues(*l, *r);
		// The chain falls through to >=, so a new operator needs a branch of its own before the
		// end.
		bool ok = filter.op == "=" ? cmp == 0
		          : filter.op == "<>" ? cmp != 0
		          : filter.op == "<"  ? cmp < 0
		          : filter.op == "<=" ? cmp <= 0
		          : filter.op == ">"  ? cmp > 0
		                              : cmp >= 0;
		if (!ok) {
			return false;
		}
	}
	return true;
}

} // namespace

// Plans each rule once per atom, with that atom as the delta, and prepares the lookups those plans
// need. It returns the number of distinct pairs of relation and key columns.
size_t View::PrepareLookups() {
	SettleLoads();
	std::set<std::pair<int, std::vector<int>>> ready;
	for (auto &rule : rules_) {
		if (rule.unsatisfiable) {
			continue;
		}
		size_t n = rule.atoms.size();
		// As Evaluate binds them: the body's constants, then (Consequences) one row of one atom.
		std::vector<const std::string *> binding(rule.variables, nullptr);
		for (int v = 0; v < rule.variables; v++) {
			if (rule.constant_of[v]) {
				binding[v] = &*rule.constant_of[v];
			}
		}
		for (size_t delta = 0; delta < n; delta++) {
			std::vector<double> sizes(n);
			std::vector<char> is_delta(n, 0);
			for (size_t a = 0; a < n; a++) {
				// The delta counts as one row and the others at their present estimate. Sizes only
				// settle ties, so a later change in them can alter the order between atoms with
				// equally many bound columns.
				sizes[a] = a == delta ? 1 : static_cast<double>(FullSource(rule.atoms[a].relation).table->Estimate());
			}
			is_delta[delta] = 1;
			for (auto &plan : PlanJoin(rule, sizes, is_delta, binding)) {
				const Atom &atom = rule.atoms[plan.atom];
				// A delta is walked, no key is looked up, and a fully bound atom is a membership test.
				if (is_delta[plan.atom] || plan.key_columns.empty() ||
				    plan.key_columns.size() == atom.column_vars.size()) {
					continue;
				}
				// Rules and deltas often need the same key, and the set lets each one be prepared
				// only once.
				if (ready.emplace(atom.relation, plan.key_columns).second) {
					FullSource(atom.relation).table->PrepareLookup(plan.key_columns);
				}
			}
		}
	}
	return ready.size();
}

// Joins the rule's atoms by nested steps and hands each head row with its payload to emit. Sources
// run parallel to the atoms: one with rows is a delta, otherwise its table is read. The binding is
// a copy, so the caller's own list stays as it was.
void View::Evaluate(const Rule &rule, const std::vector<Source> &sources, std::vector<const std::string *> binding,
                    const Emit &emit) {
	if (rule.unsatisfiable) {
		return;
	}
	for (int v = 0; v < rule.variables; v++) {
		if (rule.constant_of[v]) {
			// A value preset by the caller that differs from the rule's constant can match
			// nothing, so the rule yields no rows.
			if (binding[v] && *binding[v] != *rule.constant_of[v]) {
				return;
			}
			binding[v] = &*rule.constant_of[v];
		} else if (binding[v] && *binding[v] == kNull && rule.joined[v]) {
			return;
		}
	}
	size_t n = rule.atoms.size();
	// An atom over an empty relation joins nothing (a view still empty, say).
	for (size_t a = 0; a < n; a++) {
		if (sources[a].rows ? sources[a].rows->empty() : sources[a].table->Empty()) {
			return;
		}
	}
	std::vector<double> sizes(n);
	std::vector<char> is_delta(n);
	for (size_t a = 0; a < n; a++) {
		sizes[a] = sources[a].rows ? static_cast<double>(sources[a].rows->size())
		                           : static_cast<double>(sources[a].table->Estimate());
		is_delta[a] = sources[a].rows ? 1 : 0;
	}
	const std::vector<JoinStep> plans = PlanJoin(rule, sizes, is_delta, binding);
	bool stop = false;
	// Step k tries the rows of the k-th planned atom and calls step k + 1 for each one that fits.
	// It is a std::function because the lambda has to call itself by name.
	std::function<void(size_t, double)> step_fn = [&](size_t step, double payload) {
		if (stop) {
			return;
		}
		if (step == n) {
			if (!PassesFilters(rule, binding)) {
				return;
			}
			Row head;
			head.reserve(rule.head.size());
			for (auto &term : rule.head) {
				head.push_back(term.var >= 0 ? (binding[term.var] ? *binding[term.var] : kNull) : term.value);
			}
			// When emit returns false the caller wants no more rows. The flag then ends the loops
			// at every level as the recursion unwinds.
			if (!emit(head, payload)) {
				stop = true;
			}
			return;
		}
		const JoinStep &plan = plans[step];
		int a = plan.atom;
		const Atom &atom = rule.atoms[a];
		auto try_row = [&](const Row &row, double row_payload) {
			// Records the variables this row binds, so that just those are released afterwards and
			// the bindings of earlier steps stay.
			std::vector<int> newly;
			bool ok = true;
			for (size_t c = 0; c < atom.column_vars.size() && ok; c++) {
				int var = atom.column_vars[c];
				if (var < 0) {
					continue;
				}
				const std::string &value = row[c];
				if (binding[var]) {
					if (*binding[var] != value || (value == kNull && rule.joined[var])) {
						ok = false;
					}
				} else if (value == kNull && rule.joined[var]) {
					ok = false;
				} else {
					// The binding points into the row rather than copying the value, so the row
					// must stay in place until the deeper steps have returned.
					binding[var] = &value;
					newly.push_back(var);
				}
			}
			if (ok) {
				// The first atom's payload is passed on unchanged, since NaN marks that there is
				// nothing to multiply yet. From the second atom on, Times combines them.
				step_fn(step + 1, std::isnan(payload) ? row_payload : Times(payload, row_payload));
			}
			for (int var : newly) {
				binding[var] = nullptr;
			}
		};
		if (sources[a].rows) {
			// A delta is walked in full even when some of its columns are already bound, and
			// try_row rejects the rows that do not match.
			for (auto &entry : *sources[a].rows) {
				try_row(entry.first, entry.second);
				if (stop) {
					return;
				}
			}
			return;
		}
		Table &table = *sources[a].table;
		if (plan.key_columns.empty()) {
			Table::Matches all;
			table.All(all);
			for (auto &entry : all.rows) {
				try_row(*entry.first, entry.second);
				if (stop) {
					return;
				}
			}
			return;
		}
		std::vector<const std::string *> lookup_key;
		lookup_key.reserve(plan.key_vars.size());
		for (int var : plan.key_vars) {
			if (*binding[var] == kNull) {
				return;
			}
			lookup_key.push_back(binding[var]);
		}
		if (plan.key_columns.size() == atom.column_vars.size()) {
			// Every column bound: a membership test, which needs no index.
			Row probe(atom.column_vars.size());
			for (size_t k = 0; k < plan.key_columns.size(); k++) {
				// The key follows the order of the plan, so each value is put back at its own
				// column to form a whole row for Find.
				probe[plan.key_columns[k]] = *lookup_key[k];
			}
			const double *stored = table.Find(probe);
			if (stored) {
				try_row(probe, *stored);
			}
			return;
		}
		// A list of its own: the rows tried may change the table's indexes.
		Table::Matches matches;
		table.Lookup(plan.key_columns, lookup_key, matches);
		for (auto &entry : matches.rows) {
			try_row(*entry.first, entry.second);
			if (stop) {
				return;
			}
		}
	};
	double start = std::numeric_limits<double>::quiet_NaN(); // "no payload yet"
	if (n == 0) {
		// A body without tables goes straight to the final step and emits one row if its filters
		// pass. Its payload is the neutral one, so SELECT 1 gives a single row with payload 1, or
		// 0 in TROPICAL.
		start = semiring_ == Semiring::TROPICAL ? 0 : 1;
	}
	step_fn(0, start);
}

} // namespace fivm
} // namespace sovra
