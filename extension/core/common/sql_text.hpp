// The one place that produces SQL quotes: identifiers, string literals and
// typed constants taken from the syntax-tree text.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace sql {

// "x" with embedded '"' doubled.
std::string Ident(const std::string &name);
// "a"."c" (its owner noted by the innermost QualifiedReads alive on this thread)
std::string Qualified(const std::string &owner, const std::string &column);

// The owners of the names Qualified writes on this thread while one of these lives: what the text written
// meanwhile reads by two names, known as it is written. The innermost one alive takes each owner, and hands
// what it took to the one around it when it ends, so every one alive holds what was written inside it.
class QualifiedReads {
public:
	QualifiedReads();
	~QualifiedReads();
	QualifiedReads(const QualifiedReads &) = delete;
	QualifiedReads &operator=(const QualifiedReads &) = delete;
	const std::set<std::string> &Owners() const {
		return owners_;
	}

private:
	friend std::string Qualified(const std::string &owner, const std::string &column);
	QualifiedReads *around_;
	std::set<std::string> owners_;
};
// 'x' with embedded '\'' doubled.
std::string Literal(const std::string &text);
// A dotted table name ("main.sales") with each component quoted.
std::string DottedName(const std::string &name);

enum class ConstantKind { STRING, PARAMETER, BOOLEAN, NULL_VALUE, INTEGER, NUMBER, SPECIAL_FLOAT, DATE, TIMESTAMP, TIME };

struct Constant {
	ConstantKind kind;
	std::string sql; // rendered SQL literal
	std::string text; // decoded constant text (string constants: the unquoted content)
};

// Classifies the decoded text of a value constant and renders it as SQL.
// Throws std::invalid_argument with a sentence when the text fits no class.
Constant ClassifyConstant(const std::string &text);

// True when the decoded text of a constant is a query parameter, "$<plain name>": the tree writes a parameter so,
// and a text constant is always quoted, so no value a user writes reads as one.
bool IsParameter(const std::string &text);

// True for [A-Za-z_][A-Za-z0-9_]*
bool IsPlainName(const std::string &s);

// `name` as DuckDB prints it in the text it names an unnamed item by (count(o."name"), count(o.qty)): bare
// when it is a plain name and, in lower case, none of `keywords` (duckdb_keywords(), in lower case; null when
// not known, and then no name is one), else quoted as Ident quotes it.
std::string PrintedName(const std::string &name, const std::set<std::string> *keywords);
// `text` (SQL whose every name is quoted, as Ident writes it) with each quoted name printed by PrintedName;
// string literals are left as they are.
std::string PrintedNames(const std::string &text, const std::set<std::string> *keywords);

// `text` (SQL whose every name is quoted, as Ident writes it) with each column read by two names, "owner"."column"
// (none of a longer dotted name), replaced by what `replace` answers for (owner, column), unquoted; nullopt
// leaves it as it is. String literals are left as they are.
std::string ReplaceQualifiedNames(
    const std::string &text,
    const std::function<std::optional<std::string>(const std::string &owner, const std::string &column)> &replace);

// The columns `text` (SQL whose every name is quoted, as Ident writes it) reads by two names, (owner, column), in
// the order written: the names ReplaceQualifiedNames is asked about.
std::vector<std::pair<std::string, std::string>> QualifiedNames(const std::string &text);

// A statement the database names an unnamed item of `expression` by (the text of a value as the database
// prints it, or as the compiler writes it): SELECT of `expression` over one row of NULLs for every column the
// text reads by two names (owner.column, each plain or quoted), grouped by them, answering no rows. The name of its first
// column is the name the database gives that value wherever it stands as the item of one statement. A
// parameter ($name) reads a column of that row of its own, "__sovra_param_<name>", which DatabaseItemName
// spells back. Empty where the text holds a query or a positional parameter, for which no such row stands.
std::string ItemNameProbe(const std::string &expression);
// The name the database gives an unnamed item of `expression`: `first_column_name` (the name the database
// gives the first column of a statement, "" where it cannot say) asked of ItemNameProbe's statement, each
// parameter's column spelled as the parameter ($name). Empty where it cannot be asked or cannot say.
std::string DatabaseItemName(const std::string &expression,
                             const std::function<std::string(const std::string &statement)> &first_column_name);

// Whether two names are equal but for the case of their ASCII letters (as DuckDB compares identifiers).
bool SameName(const std::string &a, const std::string &b);

// Type text accepted by cast/try_cast: alphanumerics, blank, '(', ')', ',', '_',
// and parenthesised sections of digits, commas and blanks only.
bool IsValidTypeText(const std::string &s);

// Whether `type` (a type name as DESCRIBE or duckdb_columns() writes it) is an integer type every value
// of which a BIGINT holds.
bool FitsBigint(const std::string &type);

// The first `bytes` bytes of `text`, shortened to end on a character boundary
// of UTF-8, so that a cut message never splits a character.
std::string Utf8Prefix(const std::string &text, size_t bytes);

// The whole character of UTF-8 `text` that byte `pos` belongs to, for a message that quotes
// one character of the user's text ("" past the end; "?" for bytes that are no character).
std::string Utf8CharacterAt(const std::string &text, size_t pos);

// What the aggregate `name` answers over no rows as a literal (a count's 0, an entropy's 0.0), or empty where
// that is NULL (a sum, a minimum).
std::string AggregateOverNoRows(const std::string &name);

// The call of the aggregate `name` as `call` computes it, answering its value over no rows in every sub-query:
// DuckDB 1.5 answers a correlated scalar sub-query over no rows with NULL for an aggregate other than a count,
// so the call itself reads that value (an approx_count_distinct or an entropy is never NULL over rows).
std::string AggregateAnsweringNoRows(const std::string &name, const std::string &call);

// The argument `arg` of a sum, as CompileOptions::sums_without_range writes it: `CASE WHEN (arg) IS NOT NULL
// THEN arg END` sums the same values, and its ELSE NULL leaves the database no range of them even where it
// proves the condition (`CASE WHEN true THEN arg END` is folded back to `arg`). `evaluated_once`, for an
// argument holding a sub-query or a volatile call, which the CASE evaluates twice: `greatest(arg, NULL)`, the
// same values (greatest passes over a NULL), of which DuckDB 2.0 keeps no range either, evaluated once; it
// costs more than the CASE over a plain value.
std::string SumWithoutRange(const std::string &arg, bool evaluated_once = false);

} // namespace sql
} // namespace sovra
