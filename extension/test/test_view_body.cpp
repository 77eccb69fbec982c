/*
 * Checks how a SELECT body becomes a ViewBody and how the view registry maintains or refuses one.
 * Captured parse trees go through ReadBodyParseTree, and the result is flattened to one line of
 * text for comparison. The registry tests instead hand over a body reader, made from a tree or
 * from a body built in code, along with a stub lookup of table columns. A view must be created
 * before writes are propagated to it by name, and its rows are read back last. Refusals arrive as
 * FivmError, and nearly all are compared by their whole message.
 */
#include "fivm.hpp"
#include "view_body.hpp"
#include "view_body_parse_trees.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace sovra::fivm;

namespace {

// A body's reading, written out: items, then sources, then conditions, each group in order.
std::string Shown(const ViewBody &body) {
	// Literals marked as text get quotes, and quotes inside them are not doubled, so o'b shows as
	// 'o'b'. That tells the string '1' from the number 1, but the output is not SQL.
	auto operand = [](const Operand &o) -> std::string {
		switch (o.kind) {
		case Operand::COLUMN:
			return (o.column.qualifier.empty() ? "" : o.column.qualifier + ".") + o.column.column;
		case Operand::NULL_LITERAL:
			return "NULL";
		default:
			return o.text ? "'" + o.literal + "'" : o.literal;
		}
	};
	// The three group words are written even when a group is empty, so a body without conditions
	// ends in a bare "where".
	std::string out = "select";
	for (auto &item : body.items) {
		out += " " + operand(item.expr) + (item.alias.empty() ? "" : " as " + item.alias) + ";";
	}
	out += " from";
	for (auto &source : body.sources) {
		out += " " + (source.schema.empty() ? "" : source.schema + ".") + source.table + " as " + source.alias + ";";
	}
	out += " where";
	for (auto &c : body.conditions) {
		// The two NULL tests take no right operand, so it is left out of the text.
		out += " " + operand(c.left) + " " + c.op +
		       (c.op == "IS NULL" || c.op == "IS NOT NULL" ? "" : " " + operand(c.right)) + ";";
	}
	return out;
}

struct ReadCase {
	// Also the key under which the captured parse tree is found, so it must match the captured
	// text byte for byte.
	const char *sql;
	const char *reading;
	// Null where both kinds of release read alike.
	const char *typed_reading; // where a release that prints constants as typed values reads otherwise
};

// The readings show what is normalised: != becomes <>, == becomes =, TRUE becomes true, and a
// table without an alias takes its own name as alias. With typed constants -1.5e3 arrives as
// -1500.0, which is why that case has two readings.
const std::vector<ReadCase> kAccepted = {
    // a join, its ON clause's equalities before the WHERE clause's filters
    {"SELECT e.s, r.t FROM e JOIN \"R\" AS r ON e.t = r.s WHERE e.s <> 0",
     "select e.s; r.t; from e as e; R as r; where e.t = r.s; e.s <> 0;", nullptr},
    // cross joins and a comma list filtered by WHERE, aliases with and without AS
    {"SELECT x.id AS \"id\", z.id FROM node AS x CROSS JOIN node z, e l WHERE l.s = x.id AND l.t = z.id",
     "select x.id as id; z.id; from node as x; node as z; e as l; where l.s = x.id; l.t = z.id;", nullptr},
    // INNER JOIN with two keys, a schema-qualified table, bracketed conditions
    {"select distinct a.k from main.a inner join b on (a.k = b.k and a.v = b.v) where (a.v >= 2);",
     "select a.k; from main.a as a; b as b; where a.k = b.k; a.v = b.v; a.v >= 2;", nullptr},
    // literals in the head and in filters: strings with quotes, negative and exponent numbers, words, NULL
    {"SELECT 'o''b' AS tag, -1.5e3, TRUE, NULL, s FROM e WHERE t IS NOT NULL AND s IS NULL AND t != -2 AND s == 'x'",
     "select 'o'b' as tag; -1.5e3; true; NULL; s; from e as e; where t IS NOT NULL; s IS NULL; t <> -2; s = 'x';",
     "select 'o'b' as tag; -1500.0; true; NULL; s; from e as e; where t IS NOT NULL; s IS NULL; t <> -2; s = 'x';"},
    // quoted names keep their case and their doubled quotes
    {"SELECT \"A\".\"Odd \"\"col\"\"\" FROM \"Main\".\"T\" AS \"A\"", "select A.Odd \"col\"; from Main.T as A; where",
     nullptr},
    // the comparisons the views filter by
    {"SELECT s FROM e WHERE s < 1 AND s <= 2 AND s > 0 AND s >= t AND 3 = s",
     "select s; from e as e; where s < 1; s <= 2; s > 0; s >= t; 3 = s;", nullptr},
    // decimals, and integers past a double's 53 bits and past 64 bits, kept digit for digit
    {"SELECT 1.5, 0.005, -2.25, 12345678901234567890, -9223372036854775808, 9007199254740993, false FROM e",
     "select 1.5; 0.005; -2.25; 12345678901234567890; -9223372036854775808; 9007199254740993; false; from e as e; "
     "where",
     nullptr},
};

TEST(ViewBodyReading, ReadsJoinsFiltersAndLiteralsFromEachReleasesParseTree) {
	for (auto &release : captured::Releases()) {
		// Only the first character decides, so these strings must begin with the major version
		// itself, without a leading v.
		bool typed = release.duckdb[0] == '1';
		for (auto &c : kAccepted) {
			auto found = release.trees.find(c.sql);
			// Fatal, unlike the comparison below, because the next step dereferences the iterator.
			ASSERT_NE(found, release.trees.end()) << release.duckdb << ": " << c.sql;
			const char *reading = typed && c.typed_reading ? c.typed_reading : c.reading;
			EXPECT_EQ(Shown(ReadBodyParseTree(found->second, "f")), reading) << release.duckdb << ": " << c.sql;
		}
	}
}

// Opens with a bracket that closes the one begun by "cannot maintain this body (" in each message.
const char *const kRefusedTail =
    "); an incremental view's body is SELECT columns FROM tables joined ON equalities [WHERE comparisons joined by "
    "AND].";

// What DuckDB's parser refused, and trees of bodies the views cannot maintain, refused naming the call
// (the whole range of refused SQL is checked against a real database in the Python tests).
TEST(ViewBodyReading, RefusesWhatTheViewsCannotMaintainNamingTheCall) {
	// Pairs of a parse tree and the full message it must give. Errors reported by DuckDB are
	// written by hand as JSON: the parser type reads as SQL that cannot be read, and the not
	// implemented type as a statement that is no SELECT. The last tree is 16 bytes long, so byte
	// 16 is where the text runs out.
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {captured::TreeOf("SELECT count(s) FROM e"),
	     std::string("f: cannot maintain this body (function calls are not supported") + kRefusedTail},
	    {captured::TreeOf("SELECT * FROM e"),
	     std::string("f: cannot maintain this body (SELECT * is not supported; name the columns") + kRefusedTail},
	    {captured::TreeOf("SELECT s FROM e WHERE s IN (1)"),
	     std::string("f: cannot maintain this body ('IN' is not supported here; a condition is a comparison or IS [NOT] "
	                 "NULL") +
	         kRefusedTail},
	    {"{\"error\":true,\"error_type\":\"parser\",\"error_message\":\"unterminated string literal\"}",
	     "f: cannot read the body SQL (unterminated string literal); write it as SELECT columns FROM tables joined ON "
	     "equalities [WHERE conditions]."},
	    {"{\"error\":true,\"error_type\":\"not implemented\",\"error_message\":\"Only SELECT statements can be "
	     "serialized to json!\"}",
	     std::string("f: cannot maintain this body (only one SELECT can be a view's body: Only SELECT statements can "
	                 "be serialized to json!") +
	         kRefusedTail},
	    {"{\"error\":false,\"statements\":[]}", std::string("f: cannot maintain this body (the body is empty") + kRefusedTail},
	    {"{\"statements\":[1", "f: the body's parse tree is not valid JSON: it ends early (at byte 16)."},
	};
	for (auto &c : cases) {
		try {
			ReadBodyParseTree(c.first, "f");
			// Reached only when nothing was thrown; without it an accepted body would pass
			// unnoticed.
			ADD_FAILURE() << "read: " << c.first;
		} catch (const FivmError &error) {
			EXPECT_EQ(std::string(error.what()), c.second) << c.first;
		}
	}
}

// Knows e and f, both with integer columns s and t, and ignores its first argument. An empty list
// stands for a table that does not exist, which the refusal of g relies on. The shared column
// names are what make an unqualified s ambiguous in a join of the two.
ColumnLookup Tables() {
	return [](const std::string &, const std::string &table) -> std::vector<Column> {
		if (table == "e" || table == "f") {
			return {{"s", "INTEGER", ValueKind::INTEGER}, {"t", "INTEGER", ValueKind::INTEGER}};
		}
		return {};
	};
}

// Keeps the first half of each row pair and drops the second. As a set it also ignores order and
// merges equal rows, so a comparison covers which rows exist and nothing more.
std::set<std::vector<std::string>> RowsOf(ViewRegistry &views, const std::string &name) {
	std::set<std::vector<std::string>> rows;
	for (auto &row : views.Read(name, 100).rows) {
		rows.insert(row.first);
	}
	return rows;
}

Operand Col(const std::string &qualifier, const std::string &column) {
	Operand o;
	o.kind = Operand::COLUMN;
	o.column = {qualifier, column};
	return o;
}

// Sets only the literal and relies on Operand's defaults for the rest. They must go on meaning an
// unquoted literal, or the filter f.t > 1 built below changes its meaning.
Operand Number(const std::string &literal) {
	Operand o;
	o.literal = literal;
	return o;
}

// A body given as it is, for the views to read.
BodyReader Given(ViewBody body) {
	// The body is captured by value, so the reader can outlive the argument and gives a fresh copy
	// at each call.
	return [body](const std::string &) { return body; };
}

} // namespace

TEST(ViewBodyReading, ABodyBuiltInCodeIsMaintainedLikeTheSameBodyReadFromText) {
	// e JOIN f ON e.t = f.s WHERE f.t > 1, selecting e.s and f.t
	ViewBody built;
	built.items = {{Col("e", "s"), ""}, {Col("f", "t"), "u"}};
	// The alias is given even where it equals the table's name, as the parse tree reader does.
	built.sources = {{"", "e", "e"}, {"", "f", "f"}};
	// The join's equality comes before the filter, the order in which the reader lists ON and
	// WHERE conditions. The comparison of the two bodies at the end expects them to match in form.
	built.conditions = {{Col("e", "t"), "=", Col("f", "s")}, {Col("f", "t"), ">", Number("1")}};
	ViewRegistry views;
	views.Create("built", Given(built), "natural", Tables());
	views.Create("read", BodyFromParseTree(captured::TreeOf("SELECT e.s, f.t AS u FROM e JOIN f ON e.t = f.s WHERE f.t > 1")),
	             "natural", Tables());
	// e (1,2) meets f (2,3) and gives (1,3). f (2,0) joins too but fails f.t > 1. e (4,2) then
	// finds the earlier f (2,3) and gives (4,3), and f (5,9) passes the filter but has no partner.
	// Matches are thus completed once by a write to f and once by a write to e.
	const std::vector<std::pair<const char *, std::vector<std::string>>> writes = {
	    {"e", {"1", "2"}}, {"f", {"2", "3"}}, {"f", {"2", "0"}}, {"e", {"4", "2"}}, {"f", {"5", "9"}}};
	for (auto &write : writes) {
		std::vector<std::optional<std::string>> values(write.second.begin(), write.second.end());
		// Each write is sent to both views by name, so they see the same sequence.
		views.Propagate("built", write.first, 1, values, std::string("true"), 100);
		views.Propagate("read", write.first, 1, values, std::string("true"), 100);
	}
	std::set<std::vector<std::string>> expected = {{"1", "3"}, {"4", "3"}};
	EXPECT_EQ(RowsOf(views, "built"), expected);
	EXPECT_EQ(RowsOf(views, "read"), expected);
	// The alias given in the body becomes the view's column name.
	EXPECT_EQ(views.Read("built", 100).columns[1].name, "u");
	// Equal rows could come from different bodies, so the joined forms are compared as well.
	EXPECT_EQ(BodyAsJoins(built, "f"), BodyAsJoins(ReadBodyParseTree(captured::TreeOf("SELECT e.s, f.t AS u FROM e JOIN f ON e.t = f.s WHERE f.t > 1"), "f"),
	                      "f"));
}

TEST(ViewBodyReading, ViewsRefuseBodiesTheyCannotMaintainWithTheirOwnMessages) {
	struct Case {
		// Chooses the create call, and with it the function name the message must begin with.
		bool recursive;
		const char *sql;
		const char *message;
	};
	const std::vector<Case> cases = {
	    {false, "SELECT e.s FROM e JOIN f AS e ON e.s = e.t",
	     "sovra_create_incremental_view: the alias 'e' is used twice in the body of view 'v'; give every table its "
	     "own alias."},
	    {false, "SELECT a.s FROM e AS a JOIN e AS b ON a.t = b.s",
	     "sovra_create_incremental_view: the body of view 'v' names table 'e' twice; a non-recursive incremental view "
	     "reads each table once."},
	    {false, "SELECT v.s FROM e JOIN v ON e.s = v.s",
	     "sovra_create_incremental_view: view 'v' is not recursive, so its body cannot read the view itself; create it "
	     "with sovra_create_incremental_view_recursive."},
	    {false, "SELECT s FROM e JOIN f ON e.t = f.s",
	     "sovra_create_incremental_view: the column 's' in the body of view 'v' is ambiguous; qualify it with its "
	     "table's alias."},
	    {false, "SELECT e.u FROM e", "sovra_create_incremental_view: the body of view 'v' names the column 'e.u', which "
	                                 "none of its tables has."},
	    {false, "SELECT g.s FROM g", "sovra_create_incremental_view: the body of view 'v' reads table 'g', which does "
	                                 "not exist (or has no columns); create and commit the table before the view."},
	    {true, "SELECT e.s, e.t FROM e JOIN v ON e.t = v.s",
	     "sovra_create_incremental_view_recursive: the body selects 2 column(s) but view 'v' has 1; select the view's "
	     "key columns in order."},
	    {true, "SELECT count(s) FROM e",
	     "sovra_create_incremental_view_recursive: cannot maintain this body (function calls are not supported); an "
	     "incremental view's body is SELECT columns FROM tables joined ON equalities [WHERE comparisons joined by "
	     "AND]."},
	};
	for (auto &c : cases) {
		// A new registry for each case, so that the name v is free and no earlier case leaves
		// state behind.
		ViewRegistry views;
		try {
			if (c.recursive) {
				// One key column is declared here, which is why a body selecting e.s and e.t is
				// refused as 2 against 1.
				views.CreateRecursive("v", "\"s\" INTEGER", BodyFromParseTree(captured::TreeOf(c.sql)), "boolean", Tables());
			} else {
				views.Create("v", BodyFromParseTree(captured::TreeOf(c.sql)), "natural", Tables());
			}
			ADD_FAILURE() << "created: " << c.sql;
		} catch (const FivmError &error) {
			EXPECT_EQ(std::string(error.what()), c.message) << c.sql;
		}
	}
	// The body is read after the call's other arguments are checked.
	ViewRegistry views;
	try {
		// This body would be refused for SELECT * once read. Getting the semiring message instead
		// shows that the reader runs only after the semiring check, so the reader must put off its
		// own refusal until it is called.
		views.CreateRecursive("v", "\"s\" INTEGER", BodyFromParseTree(captured::TreeOf("SELECT * FROM e")), "natural", Tables());
		ADD_FAILURE() << "created with the natural semiring";
	} catch (const FivmError &error) {
		// Only the part that names the cause is compared, so the rest of the message may change
		// freely.
		EXPECT_NE(std::string(error.what()).find("cannot use the 'natural' semiring"), std::string::npos) << error.what();
	}
}
