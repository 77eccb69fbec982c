// Entity retirement and the derived-key notes: the statements each sends, built from names alone and checked
// against texts worked out by hand, and the order its runner sends them in over a runner that answers from a
// script (no database).
#include "derived_keys.hpp"
#include "entity_retirement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace sovra;
using namespace sovra::rule_internal;

namespace {

// Records statements; answers a statement by the first scripted text it contains, else no rows. Columns read
// as numbers come from `columns` the same way (none: the runner reads no columns).
class ScriptRunner : public SqlRunner {
public:
	// The statement is recorded before any answer is looked for, so one that gets no rows still
	// shows in the order a test compares. The scripted texts are tried in the order given and the
	// first match wins, so a narrower text has to come before a broader one it overlaps with.
	std::vector<Row> Query(const std::string &sql) override {
		statements.push_back(sql);
		for (auto &answer : answers) {
			if (sql.find(answer.first) != std::string::npos) {
				return answer.second;
			}
		}
		return {};
	}
	// Answers only a read of one integer column (kinds "i"). A false result leaves `out`
	// untouched, yet the statement has already been recorded, so an unanswered read still counts
	// as sent.
	bool ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) override {
		statements.push_back(sql);
		for (auto &column : columns) {
			if (kinds == "i" && sql.find(column.first) != std::string::npos) {
				out.ints = {column.second};
				return true;
			}
		}
		return false;
	}
	std::vector<std::pair<std::string, std::vector<Row>>> answers;
	std::vector<std::pair<std::string, std::vector<int64_t>>> columns;
	// Both kinds of read append here, so one list shows how text queries and column reads
	// interleave.
	std::vector<std::string> statements;
};

// One row of one non-null text cell, the shape of a count's or a type's answer.
SqlRunner::Row One(const std::string &text) {
	return SqlRunner::Row {text};
}

} // namespace

TEST(RetireStatements, SpelledForPlainAndQuotedNames) {
	struct Case {
		const char *table;
		const char *key;
		// LIMIT 0 takes the key column's type and no rows, so a first run starts with nothing
		// remembered; IF NOT EXISTS keeps what earlier runs remembered.
		const char *remember;
		// Stale means remembered but not derived now: with 1, 2, 3 remembered and 2, 3 in d, the
		// count is 1 and the delete below removes only entity 1.
		const char *count_stale;
		const char *delete_stale;
		// The NULL filter matters because NOT IN over a set holding a NULL is never true. With 1,
		// 2 remembered and 2, NULL in d, key 1 is forgotten; unfiltered, the test on 1 would give
		// NULL and the key would stay.
		const char *forget_stale;
		// EXCEPT leaves out keys remembered already, so repeating the statement adds no second row
		// for a key.
		const char *remember_created;
	};
	const Case cases[] = {
	    {"person", "id",
	     "CREATE TABLE IF NOT EXISTS \"sovra_rule_entities_person\" AS SELECT \"id\" AS \"k\" FROM \"person\" LIMIT 0",
	     "SELECT count(*) FROM (SELECT \"k\" FROM \"sovra_rule_entities_person\" EXCEPT SELECT \"k\" FROM \"d\")",
	     "DELETE FROM \"person\" WHERE \"id\" IN (SELECT \"k\" FROM \"sovra_rule_entities_person\" EXCEPT SELECT \"k\" "
	     "FROM \"d\")",
	     "DELETE FROM \"sovra_rule_entities_person\" WHERE \"k\" NOT IN (SELECT \"k\" FROM \"d\" WHERE \"k\" IS NOT "
	     "NULL)",
	     "INSERT INTO \"sovra_rule_entities_person\" SELECT DISTINCT \"k\" FROM \"c\" WHERE \"k\" IS NOT NULL EXCEPT "
	     "SELECT \"k\" FROM \"sovra_rule_entities_person\""},
	    // The remembered table's name is the concept table's, lower case; a quote in a name is doubled.
	    {"Order \"Line\"", "Line No",
	     "CREATE TABLE IF NOT EXISTS \"sovra_rule_entities_order \"\"line\"\"\" AS SELECT \"Line No\" AS \"k\" FROM "
	     "\"Order \"\"Line\"\"\" LIMIT 0",
	     "SELECT count(*) FROM (SELECT \"k\" FROM \"sovra_rule_entities_order \"\"line\"\"\" EXCEPT SELECT \"k\" FROM "
	     "\"d\")",
	     "DELETE FROM \"Order \"\"Line\"\"\" WHERE \"Line No\" IN (SELECT \"k\" FROM \"sovra_rule_entities_order "
	     "\"\"line\"\"\" EXCEPT SELECT \"k\" FROM \"d\")",
	     "DELETE FROM \"sovra_rule_entities_order \"\"line\"\"\" WHERE \"k\" NOT IN (SELECT \"k\" FROM \"d\" WHERE "
	     "\"k\" IS NOT NULL)",
	     "INSERT INTO \"sovra_rule_entities_order \"\"line\"\"\" SELECT DISTINCT \"k\" FROM \"c\" WHERE \"k\" IS NOT "
	     "NULL EXCEPT SELECT \"k\" FROM \"sovra_rule_entities_order \"\"line\"\"\""},
	};
	for (const Case &c : cases) {
		// "d" names the table of keys derived now and "c" the table of keys created now; both
		// expose their key as column "k".
		auto s = retire_statements::Statements(c.table, c.key, "d", "c");
		EXPECT_EQ(s.remember, c.remember) << c.table;
		EXPECT_EQ(s.count_stale, c.count_stale) << c.table;
		EXPECT_EQ(s.delete_stale, c.delete_stale) << c.table;
		EXPECT_EQ(s.forget_stale, c.forget_stale) << c.table;
		EXPECT_EQ(s.remember_created, c.remember_created) << c.table;
	}
}

// An identity of several fields none of which keys the entity alone: every statement keys by all of them.
TEST(RetireStatements, AKeyOfSeveralFieldsIsOneValue) {
	// Packing the fields into one struct keeps the remembered table at a single column "k", so the
	// same EXCEPT and IN serve keys of any width.
	const EntityKey key = {"id", "c"};
	const std::string whole = "struct_pack(\"id\" := \"id\", \"c\" := \"c\")";
	auto s = retire_statements::Statements("tally", key, "d", "c");
	EXPECT_EQ(s.remember, "CREATE TABLE IF NOT EXISTS \"sovra_rule_entities_tally\" AS SELECT " + whole +
	                          " AS \"k\" FROM \"tally\" LIMIT 0");
	EXPECT_EQ(s.delete_stale, "DELETE FROM \"tally\" WHERE " + whole +
	                              " IN (SELECT \"k\" FROM \"sovra_rule_entities_tally\" EXCEPT SELECT \"k\" FROM \"d\")");
	// The key says what is selected, the last argument says what is matched: "total" is compared
	// too although it is no part of the key. The key's fields carry the table's name here, where
	// the statements above leave them bare.
	EXPECT_EQ(retire_statements::KeysOfRows("tally", key, "r", {"id", "c", "total"}),
	          "SELECT struct_pack(\"id\" := \"tally\".\"id\", \"c\" := \"tally\".\"c\") AS \"k\" FROM \"tally\" "
	          "WHERE EXISTS (SELECT 1 FROM \"r\" AS \"__n\" WHERE \"tally\".\"id\" IS NOT DISTINCT FROM \"__n\".\"id\" "
	          "AND \"tally\".\"c\" IS NOT DISTINCT FROM \"__n\".\"c\" AND \"tally\".\"total\" IS NOT DISTINCT FROM "
	          "\"__n\".\"total\")");
	// A single field stays a plain column with no struct around it, and an empty table name gives
	// no qualifier.
	EXPECT_EQ(retire_statements::KeyOf("", {"id"}), "\"id\"");
}

// With "=" a stored row whose "Last Name" is NULL would match no derived row, and its key would be
// missing from the result.
TEST(RetireStatements, KeysOfRowsMatchEveryColumnNullsAlike) {
	struct Case {
		std::vector<std::string> columns;
		const char *expected;
	};
	const Case cases[] = {
	    {{"id"},
	     "SELECT \"person\".\"id\" AS \"k\" FROM \"person\" WHERE EXISTS (SELECT 1 FROM \"r\" AS \"__n\" WHERE "
	     "\"person\".\"id\" IS NOT DISTINCT FROM \"__n\".\"id\")"},
	    {{"first", "Last Name"},
	     "SELECT \"person\".\"id\" AS \"k\" FROM \"person\" WHERE EXISTS (SELECT 1 FROM \"r\" AS \"__n\" WHERE "
	     "\"person\".\"first\" IS NOT DISTINCT FROM \"__n\".\"first\" AND \"person\".\"Last Name\" IS NOT DISTINCT "
	     "FROM \"__n\".\"Last Name\")"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(retire_statements::KeysOfRows("person", "id", "r", c.columns), c.expected);
	}
}

TEST(EntityRetirement, DeletesOnlyWhenSomeRememberedEntityIsNoLongerDerived) {
	struct Case {
		const char *stale; // what the count answers
		int64_t gone;
		// The order carries meaning: the count needs the remembered table to exist, and the delete
		// works out the stale keys from that table, so forgetting them first would leave it
		// nothing to delete.
		std::vector<std::string> sent; // which statements, in order
	};
	const Case cases[] = {
	    {"0", 0, {"remember", "count_stale", "remember_created"}},
	    {"3", 3, {"remember", "count_stale", "delete_stale", "forget_stale", "remember_created"}},
	};
	for (const Case &c : cases) {
		auto s = retire_statements::Statements("person", "id", "d", "c");
		std::map<std::string, std::string> by_name = {{"remember", s.remember},
		                                              {"count_stale", s.count_stale},
		                                              {"delete_stale", s.delete_stale},
		                                              {"forget_stale", s.forget_stale},
		                                              {"remember_created", s.remember_created}};
		ScriptRunner runner;
		// Of the five statements only count_stale contains this text; the others get no rows.
		runner.answers = {{"SELECT count(*)", {One(c.stale)}}};
		RetireState state;
		EXPECT_EQ(EntityRetirement(runner, state).Run("person", "id", "d", "c"), c.gone) << c.stale;
		// Set even in the case where nothing is stale and no entity is deleted.
		EXPECT_TRUE(state.wrote_beside_heads);
		std::vector<std::string> expected;
		for (auto &name : c.sent) {
			expected.push_back(by_name.at(name));
		}
		// Whole lists are compared, so an extra, missing or moved statement fails as well as a
		// misspelled one.
		EXPECT_EQ(runner.statements, expected) << c.stale;
	}
}

TEST(DerivedKeyStatements, SpelledForPlainAndQuotedNames) {
	// Names are compared here as string literals, hence lower case on both sides. When several
	// tables share the name, a match in the current database comes first, then one in the current
	// schema, since DESC sorts true before false.
	EXPECT_EQ(derived_key_statements::ColumnType("Person", "ID"),
	          "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = 'person' AND lower(column_name) = "
	          "'id' ORDER BY (database_name = current_database()) DESC, (schema_name = current_schema()) DESC LIMIT 1");
	// Inside a literal it is the single quote that is doubled.
	EXPECT_EQ(derived_key_statements::ColumnType("o'brien", "k"),
	          "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = 'o''brien' AND lower(column_name) = "
	          "'k' ORDER BY (database_name = current_database()) DESC, (schema_name = current_schema()) DESC LIMIT 1");
	// Here the names are identifiers, double-quoted and left in their own case. NULLs are skipped,
	// as they are no key a row could refer to.
	EXPECT_EQ(derived_key_statements::ColumnKeys("person", "id"),
	          "SELECT CAST(\"id\" AS BIGINT) FROM \"person\" WHERE \"id\" IS NOT NULL");
	EXPECT_EQ(derived_key_statements::ColumnKeys("Person Table", "Key"),
	          "SELECT CAST(\"Key\" AS BIGINT) FROM \"Person Table\" WHERE \"Key\" IS NOT NULL");
}

TEST(DerivedKeyState, WritingATableDropsWhatWasNotedOnItOrOfIt) {
	// The first two entries are the same tables in different spellings, so a lookup sensitive to
	// case would drop only one of them.
	const std::vector<DerivedForeignKey> noted = {{"Link", "src", "Node", "id"},
	                                              {"link", "tgt", "node", "id"},
	                                              {"edge", "a", "place", "id"}};
	struct Case {
		const char *table;
		bool parent_only;
		std::vector<std::string> left; // child columns still noted
	};
	const Case cases[] = {
	    {"LINK", false, {"a"}},             // child table, either spelling
	    {"node", false, {"a"}},             // parent table
	    {"node", true, {"a"}},              // entities of the parent left
	    {"link", true, {"src", "tgt", "a"}}, // a child table is no parent
	    {"other", false, {"src", "tgt", "a"}},
	};
	for (const Case &c : cases) {
		DerivedKeyState state;
		state.noted = noted;
		// ForgetParent looks at the parent side alone: for "link" it keeps all three entries,
		// while ForgetTable would drop the two whose child is link.
		if (c.parent_only) {
			state.ForgetParent(c.table);
		} else {
			state.ForgetTable(c.table);
		}
		std::vector<std::string> left;
		for (auto &key : state.noted) {
			left.push_back(key.child_column);
		}
		EXPECT_EQ(left, c.left) << c.table << " " << c.parent_only;
	}
	DerivedKeyState state;
	state.AddColumn("Link", "Src");
	EXPECT_TRUE(state.IsDerived("link", "src"));
	EXPECT_TRUE(state.IsDerived("LINK", "SRC"));
	EXPECT_FALSE(state.IsDerived("link", "tgt"));
	// Table and column have to match each on its own; moving the boundary between the two names
	// must not find the noted column.
	EXPECT_FALSE(state.IsDerived("lin", "k.src"));
}

TEST(DerivedKeys, KeysAreInReadsTheTypeThenTheKeysOfAnIntegerColumnOnly) {
	struct Case {
		const char *what;
		// With no value the runner is given no answer, so the type query returns no rows, as for a
		// column that does not exist.
		std::optional<std::string> type; // what the type query answers (none: no row)
		std::vector<int64_t> stored;     // the column's keys
		std::vector<int64_t> asked;
		bool in;
		bool reads_keys;
	};
	// Asked keys may come in any order, and an empty list counts as contained, though both reads
	// are still made. For the text, HUGEINT and absent columns the asked key is among the stored
	// ones, so the false can only come from the type.
	const Case cases[] = {
	    {"all keys", std::string("INTEGER"), {1, 2, 3}, {3, 1}, true, true},
	    {"one missing", std::string("BIGINT"), {1, 2, 3}, {1, 4}, false, true},
	    {"no keys asked", std::string("INTEGER"), {}, {}, true, true},
	    {"text column", std::string("VARCHAR"), {1}, {1}, false, false},
	    {"a huge integer", std::string("HUGEINT"), {1}, {1}, false, false},
	    {"no such column", std::nullopt, {1}, {1}, false, false},
	};
	for (const Case &c : cases) {
		ScriptRunner runner;
		if (c.type) {
			runner.answers = {{"duckdb_columns()", {One(*c.type)}}};
		}
		// Scripted for every case, including those that must stop at the type: a key read made by
		// mistake would be answered and show up as a second statement.
		runner.columns = {{"FROM \"node\"", c.stored}};
		EvaluationOptions options;
		Catalog catalog;
		CatalogSnapshot snapshot = catalog.Snapshot();
		DerivedKeyState state;
		EXPECT_EQ(DerivedKeys(runner, options, snapshot, state).KeysAreIn(c.asked, "node", "id"), c.in) << c.what;
		std::vector<std::string> expected = {derived_key_statements::ColumnType("node", "id")};
		if (c.reads_keys) {
			expected.push_back(derived_key_statements::ColumnKeys("node", "id"));
		}
		EXPECT_EQ(runner.statements, expected) << c.what;
	}
}

TEST(DerivedKeys, NoteReadsEachParentOnceAndNotesTheEndsItHolds) {
	Catalog catalog;
	// Both ends of link point at one parent, while hop's ends point at two; the cases below rest
	// on that difference.
	catalog.RegisterForeignKey(ForeignKeyEntry {"link", "src", "node", "id", true});
	catalog.RegisterForeignKey(ForeignKeyEntry {"link", "tgt", "node", "id", true});
	catalog.RegisterForeignKey(ForeignKeyEntry {"hop", "a", "node", "id", true});
	catalog.RegisterForeignKey(ForeignKeyEntry {"hop", "b", "place", "id", true});
	CatalogSnapshot snapshot = catalog.Snapshot();
	struct Case {
		const char *table;
		std::vector<std::string> row_columns;
		std::vector<int64_t> keys;
		size_t key_reads;                 // parent columns read
		std::vector<std::string> noted;   // child columns noted
	};
	// All the keys are tested against each end's parent. For hop, 1 and 2 are both in node (1, 2,
	// 3), so "a" is noted; place holds only 2 and 3, so "b" is not. For link, the 9 is missing
	// from node and rules out both ends.
	const Case cases[] = {
	    {"link", {"src", "tgt"}, {1, 2}, 1, {"src", "tgt"}}, // both ends on one parent: read once
	    {"link", {"src", "tgt"}, {1, 9}, 1, {}},
	    {"hop", {"a", "b"}, {1, 2}, 2, {"a"}},               // place holds no 1
	    {"pair", {"x", "y"}, {1}, 0, {}},                    // no foreign key registered
	};
	for (const Case &c : cases) {
		ScriptRunner runner;
		runner.answers = {{"duckdb_columns()", {One("INTEGER")}}};
		runner.columns = {{"FROM \"node\"", {1, 2, 3}}, {"FROM \"place\"", {2, 3}}};
		std::vector<DerivedForeignKey> out;
		EvaluationOptions options;
		// Setting this pointer is what turns noting on; the last part of the test leaves it unset.
		options.derived_foreign_keys = &out;
		DerivedKeyState state;
		DerivedKeys(runner, options, snapshot, state).Note(c.table, c.row_columns, c.keys);
		std::vector<std::string> noted;
		for (auto &key : state.noted) {
			noted.push_back(key.child_column);
		}
		EXPECT_EQ(noted, c.noted) << c.table;
		// Each parent column costs two statements, its type and then its keys: 2 for link, 4 for
		// hop, none for pair.
		EXPECT_EQ(runner.statements.size(), 2 * c.key_reads) << c.table;
		EXPECT_TRUE(out.empty()); // handed on by the evaluation at its end, not here
	}
	// Without a place to hand them on, nothing is read or noted.
	ScriptRunner runner;
	EvaluationOptions options;
	DerivedKeyState state;
	DerivedKeys(runner, options, snapshot, state).Note("link", {"src", "tgt"}, {1});
	EXPECT_TRUE(runner.statements.empty());
	EXPECT_TRUE(state.noted.empty());
}

TEST(EntityStatements, DerivedRowsNamedAsTheHeadsFields) {
	// Columns are renamed by position, "__c0" to the first field and "__c1" to the second, so the
	// field list has to follow the order of the query's projections. DISTINCT merges rows derived
	// more than once.
	EXPECT_EQ(entity_statements::Derive("r", {"id", "Full Name"}, "SELECT 1"),
	          "CREATE OR REPLACE TEMP TABLE \"r\" AS SELECT DISTINCT \"__c0\" AS \"id\", \"__c1\" AS \"Full Name\" "
	          "FROM (SELECT 1) AS \"__rows\"");
	// Naming the columns on both sides makes the insert independent of the order the table
	// declares them in.
	EXPECT_EQ(entity_statements::Insert("person", "f", {"id", "Full Name"}),
	          "INSERT INTO \"person\" (\"id\", \"Full Name\") SELECT \"id\", \"Full Name\" FROM \"f\"");
}

TEST(EntityStatements, AnEntityIsFoundByItsIdentityElseByEveryField) {
	using Identity = entity_statements::Identity;
	struct Case {
		const char *what;
		Identity identity;
		std::vector<std::string> columns;
		// Only columns outside the identity are set; when none remain there is nothing to change
		// and the text is empty.
		const char *update; // empty: none sent
		// Take derived rows 1, 2 and NULL with 1 already stored: the update handles 1 and only 2
		// is fresh. Without the IS NOT NULL test the NULL row would pass, since "=" never finds it
		// a match. With no identity, whole rows are compared by EXCEPT, which treats NULLs as
		// equal and matches columns by position.
		const char *fresh;
	};
	const Case cases[] = {
	    {"key written, a value beside it", {{"id", "id"}}, {"id", "name"},
	     "UPDATE \"person\" SET \"name\" = \"__n\".\"name\" FROM \"r\" AS \"__n\" WHERE \"person\".\"id\" = "
	     "\"__n\".\"id\"",
	     "CREATE OR REPLACE TEMP TABLE \"f\" AS SELECT \"id\", \"name\" FROM \"r\" AS \"__n\" WHERE \"__n\".\"id\" IS "
	     "NOT NULL AND NOT EXISTS (SELECT 1 FROM \"person\" WHERE \"person\".\"id\" = \"__n\".\"id\")"},
	    {"the key alone", {{"id", "id"}}, {"id"}, "",
	     "CREATE OR REPLACE TEMP TABLE \"f\" AS SELECT \"id\" FROM \"r\" AS \"__n\" WHERE \"__n\".\"id\" IS NOT NULL "
	     "AND NOT EXISTS (SELECT 1 FROM \"person\" WHERE \"person\".\"id\" = \"__n\".\"id\")"},
	    {"an identity of two columns", {{"first", "first"}, {"last", "last"}}, {"first", "last", "age"},
	     "UPDATE \"person\" SET \"age\" = \"__n\".\"age\" FROM \"r\" AS \"__n\" WHERE \"person\".\"first\" = "
	     "\"__n\".\"first\" AND \"person\".\"last\" = \"__n\".\"last\"",
	     "CREATE OR REPLACE TEMP TABLE \"f\" AS SELECT \"first\", \"last\", \"age\" FROM \"r\" AS \"__n\" WHERE "
	     "\"__n\".\"first\" IS NOT NULL AND \"__n\".\"last\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM \"person\" "
	     "WHERE \"person\".\"first\" = \"__n\".\"first\" AND \"person\".\"last\" = \"__n\".\"last\")"},
	    {"no identity written", {}, {"name"}, "",
	     "CREATE OR REPLACE TEMP TABLE \"f\" AS SELECT * FROM \"r\" EXCEPT SELECT \"name\" FROM \"person\""},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(entity_statements::Update("person", "r", c.identity, c.columns), c.update) << c.what;
		EXPECT_EQ(entity_statements::Fresh("person", "r", "f", c.identity, c.columns), c.fresh) << c.what;
	}
}

TEST(EntityStatements, KeysMadeByTheFirstRuleAndAddedToByTheOthers) {
	std::string keys = retire_statements::KeysOfRows("person", "id", "r", {"id"});
	// The first rule replaces the table, so keys left from an earlier use are gone; a later rule
	// passing true would lose the keys of the rules before it.
	EXPECT_EQ(entity_statements::Keys("d", true, "person", "id", "r", {"id"}),
	          "CREATE OR REPLACE TEMP TABLE \"d\" AS " + keys);
	// Nothing here removes repeats, so a key found by two rules may stand in the table twice. The
	// retirement statements read it through EXCEPT and NOT IN, where a repeat changes nothing.
	EXPECT_EQ(entity_statements::Keys("d", false, "person", "id", "r", {"id"}), "INSERT INTO \"d\" " + keys);
}
