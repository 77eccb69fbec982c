/*
 * Tests the concept catalog, the foreign-key check, the memo of check verdicts and the kept column
 * keys with in-memory objects and a fake SQL runner. Catalog tests register by name, take a
 * snapshot and read through it, so many of them also pin that a snapshot stays fixed while the
 * catalog moves on. The memo and kept-key tests share one pattern: a DataVersion is moved to stand
 * for writes, and a mark taken before reading decides whether a result may be kept. Refusals are
 * checked by their message text, which a helper collects from the thrown CatalogError.
 */
#include "catalog.hpp"
#include "fk_check.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

using namespace sovra;

namespace {

// Returns the text of the CatalogError the body throws, or an empty string when it returns
// normally. Searching an empty string for a sentence finds nothing, so a refusal that never
// happens fails the caller's check. Other exception types pass through and fail the test.
std::string Message(const std::function<void()> &body) {
	try {
		body();
	} catch (const CatalogError &error) {
		return error.what();
	}
	return "";
}

// A single key column is used under its own name. A composite key gets the name "id", unless one
// of its columns already has that name in whatever position; then "__sovra_key" avoids the clash.
TEST(EntityKeyColumn, FollowsTheKeyRule) {
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
	    {{"id"}, "id"},
	    {{"code"}, "code"},
	    {{"region", "number"}, "id"},
	    {{"id", "number"}, "__sovra_key"},
	    {{"number", "id"}, "__sovra_key"},
	    {{"a", "id", "b"}, "__sovra_key"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(EntityKeyColumn(c.first), c.second);
	}
}

TEST(Catalog, RegistersAndUpsertsConcepts) {
	Catalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	// The second registration replaces the whole entry, not just the fields that differ: table,
	// key columns and parents are all new below, and the concept count stays at 1.
	catalog.RegisterConcept("Person", "people", "region,number", "Agent");
	auto snapshot = catalog.Snapshot();
	auto person = snapshot.FindConcept("Person");
	ASSERT_NE(person, nullptr);
	EXPECT_EQ(person->table, "people");
	EXPECT_EQ(person->key_columns, (std::vector<std::string> {"region", "number"}));
	EXPECT_EQ(person->parents, (std::vector<std::string> {"Agent"}));
	// The key is now region and number, neither called "id", so the composite rule yields "id".
	EXPECT_EQ(snapshot.EntityKey("Person"), "id");
	EXPECT_EQ(snapshot.FindConcept("person"), nullptr);  // names are case-sensitive
	EXPECT_EQ(snapshot.Data().concepts.size(), 1u);
}

TEST(Catalog, ForgetsOneRegistrationAndKeepsTheRest) {
	Catalog catalog;
	catalog.RegisterConcept("Node", "node", "id", "");
	catalog.RegisterProperty("Node", "name", "name");
	catalog.RegisterConcept("Seed", "seed", "id", "");
	// The synthetic mark is set apart from the registration, so unregistering the concept has to
	// clear it too; IsSynthetic checks that below.
	catalog.MarkConceptSynthetic("Seed");
	catalog.RegisterProperty("Seed", "id", "id");
	catalog.RegisterRelationship("Node", "links_to", "Node", "JT:links:source_id:target_id");
	catalog.RegisterRelationship("Node", "reaches", "Node", "JT:reach:source_id:target_id");
	catalog.RegisterRelationshipProperty("reaches", "transitive");
	catalog.RegisterRelationshipProperty("reaches", "reflexive");
	auto before = catalog.Snapshot();
	auto version = catalog.Version();

	catalog.UnregisterConcept("Seed");
	catalog.UnregisterProperty("Seed", "id");
	catalog.UnregisterRelationship("Node", "links_to");
	catalog.UnregisterRelationshipProperty("reaches", "reflexive");
	auto after = catalog.Snapshot();
	// Unregistering something that was held must raise the version, or a reader comparing versions
	// would go on using stale content.
	EXPECT_GT(after.Version(), version);
	EXPECT_EQ(after.FindConcept("Seed"), nullptr);
	EXPECT_FALSE(after.IsSynthetic("Seed"));
	EXPECT_EQ(after.FindOwnProperty("Seed", "id"), nullptr);
	EXPECT_EQ(after.FindOwnRelationship("Node", "links_to"), nullptr);
	// The two properties of "reaches" are held separately: dropping reflexive leaves transitive in
	// place.
	EXPECT_TRUE(after.HasRelationshipProperty("reaches", RelationshipPropertyKind::TRANSITIVE));
	EXPECT_FALSE(after.HasRelationshipProperty("reaches", RelationshipPropertyKind::REFLEXIVE));
	ASSERT_NE(after.FindConcept("Node"), nullptr);
	ASSERT_NE(after.FindOwnProperty("Node", "name"), nullptr);
	ASSERT_NE(after.FindOwnRelationship("Node", "reaches"), nullptr);
	// A snapshot taken before keeps what it saw.
	EXPECT_NE(before.FindConcept("Seed"), nullptr);
	// Snapshots own what they show; an unregistration must not edit the data an earlier snapshot
	// points to.
	EXPECT_NE(before.FindOwnRelationship("Node", "links_to"), nullptr);

	// Registered again, the catalog holds what it held: the same content.
	catalog.RegisterConcept("Seed", "seed", "id", "");
	catalog.MarkConceptSynthetic("Seed");
	catalog.RegisterProperty("Seed", "id", "id");
	catalog.RegisterRelationship("Node", "links_to", "Node", "JT:links:source_id:target_id");
	catalog.RegisterRelationshipProperty("reaches", "reflexive");
	// Content is compared without the version, which has moved on. "links_to" now comes after
	// "reaches", the reverse of the first round, so equality must not depend on registration order
	// here.
	EXPECT_TRUE(SameContent(before.Data(), catalog.Snapshot().Data()));

	// Forgetting what is not held changes nothing.
	version = catalog.Version();
	catalog.UnregisterConcept("Missing");
	catalog.UnregisterProperty("Node", "missing");
	// The relationship is identified by source and member together. "reaches" exists, but under
	// "Node", so naming "Missing" as its source must leave it alone.
	catalog.UnregisterRelationship("Missing", "reaches");
	catalog.UnregisterRelationshipProperty("links_to", "symmetric");
	// A call that removes nothing must not raise the version, since that would signal a change
	// that did not happen.
	EXPECT_EQ(catalog.Version(), version);
	// Unlike an unknown name, an empty name or an unknown property kind is an error, even when
	// unregistering.
	EXPECT_NE(Message([&] { catalog.UnregisterConcept(""); }).find("sovra_unregister_concept"), std::string::npos);
	EXPECT_NE(Message([&] { catalog.UnregisterRelationshipProperty("reaches", "sideways"); }), "");
}

TEST(Catalog, AcceptsForwardReferences) {
	Catalog catalog;
	// The mark, the property and the view for "Q" all arrive before the concept itself. They are
	// held by name and take effect once "Q" is registered further down.
	catalog.MarkConceptSynthetic("Q");
	catalog.RegisterProperty("Q", "col_0", "col_0");
	catalog.RegisterView("Q", "SELECT 1 AS col_0");
	catalog.RegisterConcept("Child", "child", "id", "Parent");
	catalog.RegisterRelationship("Child", "knows", "Later", "FK:later_id");
	catalog.RegisterConcept("Q", "Q", "id", "");
	auto snapshot = catalog.Snapshot();
	EXPECT_TRUE(snapshot.FindConcept("Q")->synthetic);
	EXPECT_NE(snapshot.FindProperty("Q", "col_0"), nullptr);
	ASSERT_NE(snapshot.FindView("Q"), nullptr);
	EXPECT_EQ(*snapshot.FindView("Q"), "SELECT 1 AS col_0");
	EXPECT_EQ(snapshot.FindRelationship("Child", "knows")->target, "Later");
	// "Parent" is never registered. Its descendants still come out, because the walk relies on the
	// parent lists of the concepts that are held.
	EXPECT_TRUE(snapshot.Descendants("Parent") == std::vector<std::string> {"Child"});
}

class HierarchyTest : public ::testing::Test {
protected:
	// GoogleTest builds a new fixture for each test, so a test may add to this hierarchy or bend
	// it without affecting the others.
	void SetUp() override {
		// Animal <- Pet <- Dog, Animal <- Wild; Dog also extends Guard.
		catalog.RegisterConcept("Animal", "animal", "id", "");
		catalog.RegisterConcept("Pet", "pet", "id", "Animal");
		catalog.RegisterConcept("Wild", "wild", "id", "Animal");
		catalog.RegisterConcept("Guard", "guard", "id", "");
		// The order of the parent list matters: "Pet" before "Guard" fixes the order in which
		// ancestors are listed and searched.
		catalog.RegisterConcept("Dog", "dog", "id", "Pet,Guard");
		catalog.RegisterProperty("Animal", "name", "animal_name");
		catalog.RegisterProperty("Pet", "name", "pet_name");
		catalog.RegisterProperty("Guard", "post", "post");
		// "Food" is not registered as a concept; a relationship may name a target the catalog does
		// not hold.
		catalog.RegisterRelationship("Animal", "eats", "Food", "JT:eats:src:tgt");
	}
	Catalog catalog;
};

TEST_F(HierarchyTest, LooksUpMembersThroughParents) {
	auto snapshot = catalog.Snapshot();
	EXPECT_EQ(snapshot.FindProperty("Dog", "name")->column, "pet_name");  // nearest ancestor wins
	EXPECT_EQ(snapshot.FindProperty("Wild", "name")->column, "animal_name");
	EXPECT_EQ(snapshot.FindProperty("Dog", "post")->column, "post");
	EXPECT_EQ(snapshot.FindProperty("Animal", "post"), nullptr);
	// The Own variant does not climb to parents, so the name that FindProperty finds through "Pet"
	// is absent here.
	EXPECT_EQ(snapshot.FindOwnProperty("Dog", "name"), nullptr);
	// An inherited relationship keeps the concept that declared it as its source, not the concept
	// it was asked for.
	EXPECT_EQ(snapshot.FindRelationship("Dog", "eats")->source, "Animal");
	EXPECT_EQ(snapshot.FindRelationship("Guard", "eats"), nullptr);
	// An unknown concept gives null, the same answer as a known concept without the member; a
	// caller that needs to tell them apart must look up the concept first.
	EXPECT_EQ(snapshot.FindRelationship("Unknown", "eats"), nullptr);
}

TEST_F(HierarchyTest, ListsAConceptsOwnRelationships) {
	catalog.RegisterRelationship("Animal", "lives", "Place", "FK:place_id");
	// "Animals" begins with "Animal", so a lookup that matched sources by prefix would wrongly
	// list "counted" too. The source name has to match in full.
	catalog.RegisterRelationship("Animals", "counted", "Census", "FK:census_id");
	auto snapshot = catalog.Snapshot();
	std::vector<std::string> members;
	for (auto *r : snapshot.RelationshipsOf("Animal")) {
		// Writing the parsed mapping back to text also checks that parsing lost nothing: the
		// results equal the strings that were registered.
		members.push_back(r->member + "=" + WriteMappingText(r->mapping));
	}
	EXPECT_EQ(members, (std::vector<std::string> {"eats=JT:eats:src:tgt", "lives=FK:place_id"}));
	EXPECT_TRUE(snapshot.RelationshipsOf("Dog").empty());  // inherited ones are not its own
	EXPECT_TRUE(snapshot.RelationshipsOf("Unknown").empty());
}

TEST_F(HierarchyTest, WalksDescendantsAndAncestors) {
	auto snapshot = catalog.Snapshot();
	// Descendants come level by level: the direct children "Pet" and "Wild" first, then "Dog" one
	// level below.
	EXPECT_EQ(snapshot.Descendants("Animal"), (std::vector<std::string> {"Pet", "Wild", "Dog"}));
	EXPECT_EQ(snapshot.Descendants("Guard"), (std::vector<std::string> {"Dog"}));
	EXPECT_TRUE(snapshot.Descendants("Dog").empty());
	// Both direct parents come before the grandparent. A depth-first walk would give Pet, Animal,
	// Guard instead, and nearest-ancestor lookup would lose its meaning.
	EXPECT_EQ(snapshot.Ancestors("Dog"), (std::vector<std::string> {"Pet", "Guard", "Animal"}));
	EXPECT_TRUE(snapshot.IsSameOrDescendant("Dog", "Animal"));
	EXPECT_FALSE(snapshot.IsSameOrDescendant("Animal", "Dog"));
}

TEST_F(HierarchyTest, SurvivesParentCycles) {
	// Registering "Animal" again with parent "Dog" closes the loop Animal, Dog, Pet, Animal.
	// Registration accepts it, so the walks must remember where they have been in order to end.
	catalog.RegisterConcept("Animal", "animal", "id", "Dog");
	auto snapshot = catalog.Snapshot();
	// A missing name is the hard case for a cycle: no match stops the search early, so it ends
	// only once the reachable ancestors are used up.
	EXPECT_EQ(snapshot.FindProperty("Animal", "missing"), nullptr);
	// From "Dog" the walk reaches "Animal", then "Pet" and "Wild". "Pet" leads back to "Dog",
	// which is not counted as its own descendant, so the size is 3.
	EXPECT_EQ(snapshot.Descendants("Dog").size(), 3u);
}

TEST(Catalog, SnapshotsDoNotSeeLaterRegistrations) {
	Catalog catalog;
	catalog.RegisterConcept("A", "a", "id", "");
	auto before = catalog.Snapshot();
	catalog.RegisterProperty("A", "x", "x");
	catalog.Clear();
	EXPECT_NE(before.FindConcept("A"), nullptr);
	EXPECT_EQ(before.FindProperty("A", "x"), nullptr);
	// The registration and the clearing after the snapshot move the version forward; Clear does
	// not reset it to a starting value.
	EXPECT_LT(before.Version(), catalog.Version());
	EXPECT_EQ(catalog.Snapshot().FindConcept("A"), nullptr);
}

TEST(Catalog, ASnapshotReadsRenamedTablesInPlaceOfTheirs) {
	Catalog catalog;
	catalog.RegisterConcept("Node", "Node_Rows", "id", "");
	catalog.RegisterConcept("Other", "other", "id", "");
	catalog.RegisterRelationship("Node", "reaches", "Node", "JT:rel_reaches:source_id:target_id");
	catalog.RegisterRelationship("Node", "links", "Node", "JT:rel_links:source_id:target_id");
	catalog.RegisterRelationship("Node", "owner", "Other", "FK:owner_id");
	// The key names the table as "node_rows" while the concept says "Node_Rows"; the two spellings
	// mean the same table.
	catalog.RegisterForeignKey({"rel_reaches", "source_id", "node_rows", "id", true});
	auto base = catalog.Snapshot();
	// Names compare without case, as DuckDB compares them; the tables in their place are taken as given.
	auto renamed = base.WithTablesRenamed({{"node_rows", "Stand_In_Nodes"}, {"rel_reaches", "stand_in_reaches"}});
	EXPECT_EQ(renamed.FindConcept("Node")->table, "Stand_In_Nodes");
	EXPECT_EQ(renamed.FindConcept("Other")->table, "other");
	auto reaches = renamed.FindRelationship("Node", "reaches");
	EXPECT_EQ(reaches->mapping.table, "stand_in_reaches");
	// The parsed mapping and its text must be rewritten together, or a reader of the text would
	// still go to the old table.
	EXPECT_EQ(reaches->mapping_text, "JT:stand_in_reaches:source_id:target_id");
	EXPECT_EQ(renamed.FindRelationship("Node", "links")->mapping.table, "rel_links");
	// An FK mapping names a column and no table, so a renaming has nothing to change in it.
	EXPECT_EQ(renamed.FindRelationship("Node", "owner")->mapping_text, "FK:owner_id");
	// Foreign keys are not renamed: the key is still found under the original child table name.
	EXPECT_NE(renamed.FindForeignKey("rel_reaches", "source_id"), nullptr);
	// Renaming gives another view of the same catalog state, so the version carries over and must
	// not be taken as proof that two snapshots read the same tables.
	EXPECT_EQ(renamed.Version(), base.Version());
	// The snapshot it came from, and the catalog, are as registered.
	EXPECT_EQ(base.FindConcept("Node")->table, "Node_Rows");
	EXPECT_EQ(catalog.Snapshot().FindRelationship("Node", "reaches")->mapping.table, "rel_reaches");
	// With nothing to rename the same data object is shared rather than copied, which is why the
	// addresses are compared and not the content.
	EXPECT_EQ(&base.WithTablesRenamed({}).Data(), &base.Data());
}

TEST(Catalog, ClearKeepsForeignKeys) {
	Catalog catalog;
	catalog.RegisterConcept("A", "a", "id", "");
	catalog.RegisterConstraint("c", "SELECT 1");
	catalog.RegisterRelationshipProperty("knows", "symmetric");
	catalog.RegisterForeignKey({"orders", "customer_id", "customer", "id", false});
	// Registered again in other case, the key replaces the first instead of adding a second, so
	// the size is 1 and total ends up true.
	catalog.RegisterForeignKey({"ORDERS", "Customer_ID", "customer", "id", true});  // same key, other case
	catalog.Clear();
	auto snapshot = catalog.Snapshot();
	EXPECT_TRUE(snapshot.Data().concepts.empty());
	EXPECT_FALSE(snapshot.HasRelationshipProperty("knows", RelationshipPropertyKind::SYMMETRIC));
	// With no constraints the result is still a valid JSON object, not an empty string.
	EXPECT_EQ(catalog.ConstraintsJson(), "{}");
	ASSERT_EQ(snapshot.ForeignKeys().size(), 1u);
	auto key = snapshot.FindForeignKey("Orders", "customer_id");
	ASSERT_NE(key, nullptr);
	EXPECT_TRUE(key->total);
}

TEST(Catalog, UnregistersOneForeignKeyByItsChildColumn) {
	Catalog catalog;
	catalog.RegisterForeignKey({"orders", "customer_id", "customer", "id", true});
	catalog.RegisterForeignKey({"orders", "shop_id", "shop", "id", true});
	auto before = catalog.Snapshot();
	catalog.UnregisterForeignKey("ORDERS", "Customer_ID");  // compared without case
	// Unregistering a child column that has no key is silently ignored, and the "shop_id" key
	// stays.
	catalog.UnregisterForeignKey("orders", "no_such_column");
	auto after = catalog.Snapshot();
	EXPECT_EQ(after.FindForeignKey("orders", "customer_id"), nullptr);
	ASSERT_NE(after.FindForeignKey("orders", "shop_id"), nullptr);
	EXPECT_EQ(after.ForeignKeys().size(), 1u);
	// A snapshot taken before keeps what it saw.
	EXPECT_NE(before.FindForeignKey("orders", "customer_id"), nullptr);
}

TEST(Catalog, WritesConstraintsAsJsonInRegistrationOrder) {
	Catalog catalog;
	catalog.RegisterConstraint("b", "SELECT 1;");
	catalog.RegisterConstraint("a \"q\"", "SELECT '\\'\n");
	// Registering "b" again replaces its SQL but keeps its first position, so it is still written
	// ahead of the other constraint.
	catalog.RegisterConstraint("b", "SELECT 2");
	// Quotes, backslashes and newlines must be escaped in names as well as in SQL, or the output
	// would not parse as JSON.
	EXPECT_EQ(catalog.ConstraintsJson(), "{\"b\": \"SELECT 2\", \"a \\\"q\\\"\": \"SELECT '\\\\'\\n\"}");
}

TEST(Catalog, RecordsRelationshipProperties) {
	Catalog catalog;
	catalog.RegisterRelationshipProperty("knows", "symmetric");
	catalog.RegisterRelationshipProperty("knows", "transitive");
	auto snapshot = catalog.Snapshot();
	EXPECT_TRUE(snapshot.HasRelationshipProperty("knows", RelationshipPropertyKind::SYMMETRIC));
	EXPECT_TRUE(snapshot.HasRelationshipProperty("knows", RelationshipPropertyKind::TRANSITIVE));
	EXPECT_FALSE(snapshot.HasRelationshipProperty("knows", RelationshipPropertyKind::REFLEXIVE));
}

TEST(Catalog, RefusesBadArgumentsWithSentences) {
	Catalog catalog;
	// Each entry pairs a refused call with a part of the sentence it must give. The list cases
	// cover a gap in the middle ("x,,y") and a trailing comma ("B,"); "JT:t:s" lacks the third
	// part that other JT mappings have; "Symmetric" shows that kinds are matched by case.
	const std::vector<std::pair<std::function<void()>, std::string>> cases = {
	    {[&] { catalog.RegisterConcept("", "t", "id", ""); }, "sovra_register_concept: the concept name is empty"},
	    {[&] { catalog.RegisterConcept("A", "", "id", ""); }, "sovra_register_concept: the table name is empty"},
	    {[&] { catalog.RegisterConcept("A", "a", "", ""); }, "key column list of concept 'A' is empty"},
	    {[&] { catalog.RegisterConcept("A", "a", "x,,y", ""); }, "the key column list 'x,,y' has an empty entry"},
	    {[&] { catalog.RegisterConcept("A", "a", "id", "B,"); }, "the parent concept list 'B,' has an empty entry"},
	    {[&] { catalog.RegisterConcept("A", "a", "id", "A"); }, "names itself as a parent"},
	    {[&] { catalog.RegisterProperty("A", "x", ""); }, "sovra_register_property: the column name is empty"},
	    {[&] { catalog.RegisterRelationship("A", "r", "B", "JT:t:s"); }, "sovra_register_relationship: mapping text"},
	    {[&] { catalog.RegisterRelationshipProperty("r", "Symmetric"); }, "unknown property kind 'Symmetric'"},
	    {[&] { catalog.RegisterView("V", ""); }, "sovra_register_view: the view SQL is empty"},
	};
	for (auto &c : cases) {
		auto message = Message(c.first);
		EXPECT_NE(message.find(c.second), std::string::npos) << "got: " << message;
	}
	// Arguments are checked before anything is stored, so a refused call leaves no half-made
	// concept or relationship behind.
	EXPECT_TRUE(catalog.Snapshot().Data().concepts.empty());
	EXPECT_TRUE(catalog.Snapshot().Data().relationships.empty());
}

TEST(Catalog, KeepsTheParsedMappingOfARelationship) {
	Catalog catalog;
	catalog.RegisterRelationship("Stock", "price", "", "JV:rel_stock_price:source_id:price!day");
	auto relationship = catalog.Snapshot().FindRelationship("Stock", "price");
	ASSERT_NE(relationship, nullptr);
	EXPECT_EQ(relationship->mapping.kind, MappingKind::JV);
	// In the mapping text, the part after "!" becomes the index columns; "price!day" therefore
	// gives the single index column "day".
	EXPECT_EQ(relationship->mapping.index_columns, std::vector<std::string> {"day"});
	EXPECT_EQ(relationship->mapping_text, "JV:rel_stock_price:source_id:price!day");
}

// Answers the catalog queries of the foreign-key check from a small table model.
class FakeDatabase : public SqlRunner {
public:
	// Chooses the answer by a telling piece of the SQL text. A change in how the check words its
	// queries can therefore break these tests without any change in behaviour.
	std::vector<Row> Query(const std::string &sql) override {
		if (sql.find("FROM duckdb_tables()") != std::string::npos) {
			for (auto &table : tables) {
				// Matches the table name as a quoted literal inside lower(), exactly as spelled in
				// the SQL, so names in the model have to be written as the tests pass them.
				if (sql.find("lower('" + table + "')") != std::string::npos) {
					return {{std::string("memory"), std::string("main"), table}};
				}
			}
			return {};
		}
		if (sql.find("FROM pragma_table_info(") != std::string::npos) {
			for (auto &column : columns) {
				// The table must be the last quoted part of the qualified name and the column must
				// match too; a match on just one of them could return another table's column.
				if (sql.find(".\"" + column.first.first + "\"')") != std::string::npos &&
				    sql.find("lower('" + column.first.second + "')") != std::string::npos) {
					return {{column.first.second, std::string(column.second ? "true" : "false")}};
				}
			}
			return {};
		}
		if (sql.find("FROM duckdb_constraints()") != std::string::npos) {
			return {{std::string(unique_parent ? "1" : "0")}};
		}
		// A query that matches none of the catalog sources above is taken to be the orphan count,
		// so a new kind of query in the check needs its own branch before this line.
		return {{std::to_string(orphans)}};
	}
	std::vector<std::string> tables {"orders", "customer"};
	std::map<std::pair<std::string, std::string>, bool> columns {
	    {{"orders", "customer_id"}, false}, {{"customer", "id"}, false}};  // -> nullable
	bool unique_parent = true;
	int orphans = 0;
};

TEST(ForeignKeyCheck, SeparatesOrphansFromStructuralRefusals) {
	FakeDatabase database;
	// With the defaults, the child column is not nullable, the parent is unique and there are no
	// orphans; the key is judged total.
	auto entry = JudgeForeignKey(database, "orders", "customer_id", "customer", "id");
	EXPECT_TRUE(entry.total);

	database.orphans = 3;
	auto orphan = Message([&] { JudgeForeignKey(database, "orders", "customer_id", "customer", "id"); });
	EXPECT_NE(orphan.find("\"orders\".\"customer_id\" does not reference \"customer\".\"id\": 3 child value(s)"),
	          std::string::npos)
	    << orphan;

	// The first case below fails on uniqueness, the others on a missing table or column. The
	// orphan count is still 3, so these refusals must come ahead of the one about orphans.
	database.unique_parent = false;
	const std::vector<std::vector<std::string>> structural = {
	    {"orders", "customer_id", "customer", "id"},
	    {"nope", "customer_id", "customer", "id"},
	    {"orders", "nope", "customer", "id"},
	    {"orders", "customer_id", "nope", "id"},
	};
	for (auto &args : structural) {
		auto message = Message([&] { JudgeForeignKey(database, args[0], args[1], args[2], args[3]); });
		// A result of 0 means the message starts with the function name; this also fails when
		// nothing was thrown.
		EXPECT_EQ(message.rfind("sovra_register_fk: ", 0), 0u) << message;
		// The phrase "does not reference" belongs to orphans. Keeping it out of structural
		// refusals lets the two kinds be told apart by text.
		EXPECT_EQ(message.find("does not reference"), std::string::npos) << message;
	}
}

TEST(KeyCheckMemo, KeepsAVerdictUntilTheDataVersionMoves) {
	DataVersion version;
	KeyCheckMemo memo(version);
	int runs = 0;
	bool holds = true;
	auto check = [&]() {
		runs++;
		return holds;
	};
	EXPECT_TRUE(memo.Verdict("a", check));
	EXPECT_TRUE(memo.Verdict("a", check));
	EXPECT_EQ(runs, 1);
	// A write broke the key: once the version moved, the check runs again and its new verdict is kept.
	holds = false;
	// The old verdict still comes back although the check would now say false: the memo cannot see
	// writes and relies on the version being moved for them.
	EXPECT_TRUE(memo.Verdict("a", check));
	version.Moved();
	EXPECT_FALSE(memo.Verdict("a", check));
	EXPECT_FALSE(memo.Verdict("a", check));
	// Two questions after the move cost one run, so a false verdict is kept just like a true one.
	EXPECT_EQ(runs, 2);
	// Other keys are checked on their own.
	EXPECT_FALSE(memo.Verdict("b", check));
	EXPECT_EQ(runs, 3);
}

TEST(KeyCheckMemo, KeepsNothingFromACheckThatRacedAMoveOrFailed) {
	DataVersion version;
	KeyCheckMemo memo(version);
	// The version moved while the check read the rows: its verdict may describe rows from before the write.
	EXPECT_TRUE(memo.Verdict("a", [&]() {
		// Moving the version inside the check imitates a concurrent write. The caller still gets
		// the verdict, but it must not be stored for later callers.
		version.Moved();
		return true;
	}));
	EXPECT_EQ(memo.Size(), 0u);
	// So does one whose own tables moved meanwhile; one whose tables did not is kept.
	EXPECT_TRUE(memo.Verdict("b", [&]() {
		// "Orders" hits the declared table "orders": table names are compared without case here as
		// well.
		version.TablesMoved({"Orders"});
		return true;
	}, {"orders", "customer"}));
	EXPECT_FALSE(memo.Known("b").has_value());
	EXPECT_TRUE(memo.Verdict("c", [&]() {
		version.TablesMoved({"other"});
		return true;
	}, {"orders", "customer"}));
	EXPECT_EQ(memo.Known("c"), std::optional<bool>(true));
	// A snapshot begun before the call: the mark taken then decides.
	uint64_t since = version.Mark();
	version.TablesMoved({"customer"});
	// The check itself races with nothing. What keeps "d" out is the mark, taken before "customer"
	// moved, so the rows it read may be older than that write.
	EXPECT_TRUE(memo.Verdict("d", []() { return true; }, {"orders", "customer"}, since));
	EXPECT_FALSE(memo.Known("d").has_value());
	// That move took "c" with it: it read "customer" too.
	EXPECT_FALSE(memo.Known("c").has_value());
	// The exception reaches the caller and leaves no entry, so the next question for the same key
	// runs its check afresh.
	EXPECT_THROW(memo.Verdict("a", []() -> bool { throw std::runtime_error("no such table"); }), std::runtime_error);
	EXPECT_EQ(memo.Size(), 0u);
	EXPECT_FALSE(memo.Verdict("a", []() { return false; }));
	EXPECT_EQ(memo.Size(), 1u);
}

TEST(KeyCheckMemo, KeepsWhatAnEvaluationFoundOnlyIfNothingMovedMeanwhile) {
	DataVersion version;
	KeyCheckMemo memo(version);
	EXPECT_FALSE(memo.Verdict("edges", []() { return false; }, {"edge", "node"}));
	EXPECT_TRUE(memo.Verdict("other", []() { return true; }, {"other", "node2"}));
	EXPECT_FALSE(memo.Known("pairs").has_value());
	uint64_t since = version.Mark();
	// The evaluation wrote "edge" and found the pairs' ends all keys of "node".
	memo.Keep({{"pairs", {"pair", "node"}}}, version.MoveOwnTables({"EDGE"}, since));
	// The evaluation's own write to "edge" drops the verdict that read it, while "pairs" is kept
	// because neither "pair" nor "node" moved since the mark.
	EXPECT_FALSE(memo.Known("edges").has_value());
	EXPECT_EQ(memo.Known("other"), std::optional<bool>(true));
	EXPECT_EQ(memo.Known("pairs"), std::optional<bool>(true));
	// Dropped with the tables it rests on, like any verdict.
	version.TablesMoved({"Node"});
	EXPECT_FALSE(memo.Known("pairs").has_value());
	// A move between the start of the evaluation and its end: what it found may be older.
	since = version.Mark();
	version.Moved();
	// MoveOwnTables runs before Keep, as it supplies the argument. It is given the mark from the
	// start, and with the foreign move in between, Keep stores nothing.
	memo.Keep({{"pairs", {"pair", "node"}}}, version.MoveOwnTables({"edge"}, since));
	EXPECT_FALSE(memo.Known("pairs").has_value());
	// The move of all tables also dropped "other", so the memo is empty.
	EXPECT_EQ(memo.Size(), 0u);
}

TEST(ValuesAreKeys, AgreesWithASetOnDenseAndSparseKeys) {
	// The fixed seed makes a failure repeatable; the round number in the message then leads back
	// to the same data.
	std::mt19937_64 random(7);
	for (int round = 0; round < 400; round++) {
		bool dense = round % 2 == 0;
		// The bases lie close to both ends of int64 so that range arithmetic in the code under
		// test would overflow if done carelessly. The offsets leave room: the lowest probe is min
		// + 100, the highest max - 901.
		int64_t base = round % 3 == 0 ? std::numeric_limits<int64_t>::min() + 200
		                              : (round % 3 == 1 ? std::numeric_limits<int64_t>::max() - 4000 : -2000);
		std::vector<int64_t> keys;
		// The count runs from 0 to 59, so empty key lists occur too.
		size_t count = random() % 60;
		for (size_t i = 0; i < count; i++) {
			keys.push_back(dense ? base + static_cast<int64_t>(random() % 3000)
			                     : static_cast<int64_t>(random()) / (1 + static_cast<int64_t>(random() % 4)));
		}
		std::set<int64_t> set(keys.begin(), keys.end());
		std::vector<int64_t> values;
		size_t probes = random() % 6;
		for (size_t i = 0; i < probes; i++) {
			// Three out of four probes are drawn from the keys when there are some; purely random
			// sparse probes would almost always miss and leave the true answer untested.
			bool from_keys = !keys.empty() && random() % 4 != 0;
			int64_t value = from_keys ? keys[random() % keys.size()]
			                          : (dense ? base + static_cast<int64_t>(random() % 3200) - 100
			                                   : static_cast<int64_t>(random()));
			values.push_back(value);
		}
		// Starts as true, so an empty list of values counts as all being keys, even when there are
		// no keys.
		bool expected = true;
		for (int64_t value : values) {
			expected = expected && set.count(value) > 0;
		}
		EXPECT_EQ(ValuesAreKeys(values, keys), expected) << "round " << round;
		// One set made of the keys, asked again and again, answers as each call does.
		KeySet made(keys);
		// Asking repeatedly, with the full list and a single value in turn, checks that no
		// question changes the answer to a later one.
		for (int asked = 0; asked < 3; asked++) {
			EXPECT_EQ(made.HasAll(values), expected) << "round " << round << " asked " << asked;
			// Takes the first value if there is one; the min keeps the range valid for an empty
			// list.
			std::vector<int64_t> one(values.begin(), values.begin() + std::min<size_t>(values.size(), 1));
			EXPECT_EQ(made.HasAll(one), one.empty() || set.count(one[0]) > 0) << "round " << round;
		}
	}
}

TEST(KeyCheckMemo, TakesATrueVerdictAgainOnlyWhereTheWritesSinceLeaveItTrue) {
	DataVersion version;
	KeyCheckMemo memo(version);
	int runs = 0;
	auto check = [&]() {
		runs++;
		return true;
	};
	std::vector<uint64_t> asked;
	bool leaves_true = true;
	// Stands for a cheap test of the writes since a verdict was found. It records the mark it is
	// handed, so the test can see both whether it was asked and from where.
	auto extends = [&](uint64_t found_at) {
		asked.push_back(found_at);
		return leaves_true;
	};
	uint64_t first = version.Mark();
	EXPECT_TRUE(memo.Verdict("fk", check, {"child", "parent"}, first, extends));
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(asked.empty());  // nothing kept yet
	// The child table moved: the writes since are asked about from the version the verdict was found at,
	// and the verdict is kept again from the new mark.
	version.TablesMoved({"child"});
	uint64_t second = version.Mark();
	// The whole check is not run: the callback vouches for the writes since the first mark, and
	// the verdict now counts from the second.
	EXPECT_TRUE(memo.Verdict("fk", check, {"child", "parent"}, second, extends));
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(asked, std::vector<uint64_t>({first}));
	EXPECT_EQ(memo.Known("fk"), std::optional<bool>(true));
	// Writes that do not leave it true: the whole check runs.
	version.TablesMoved({"child"});
	leaves_true = false;
	EXPECT_TRUE(memo.Verdict("fk", check, {"child", "parent"}, version.Mark(), extends));
	EXPECT_EQ(runs, 2);
	// The second question starts at the second mark, not the first, which proves that the verdict
	// taken again was stored with its newer mark.
	EXPECT_EQ(asked, std::vector<uint64_t>({first, second}));
	// After a move of every table nothing is asked: the check runs.
	leaves_true = true;
	version.Moved();
	EXPECT_TRUE(memo.Verdict("fk", check, {"child", "parent"}, version.Mark(), extends));
	EXPECT_EQ(runs, 3);
	EXPECT_EQ(asked.size(), 2u);
	// A false verdict is never taken again on the writes' word.
	EXPECT_FALSE(memo.Verdict("broken", []() { return false; }, {"child", "parent"}, version.Mark(), extends));
	version.TablesMoved({"child"});
	// Writes that leave a true verdict true say nothing about a false one, since they may have
	// mended the key. The callback is not consulted and the check runs.
	EXPECT_FALSE(memo.Verdict("broken", []() { return false; }, {"child", "parent"}, version.Mark(), extends));
	EXPECT_EQ(asked.size(), 2u);
}

TEST(KeptColumnKeys, HoldsAColumnsKeysWhileItsTableStands) {
	DataVersion version;
	KeptColumnKeys kept(version);
	EXPECT_FALSE(kept.Find("node", "id").has_value());
	uint64_t mark = version.Mark();
	// The keys are given unsorted on purpose; the questions below must not depend on their order.
	kept.Keep("node", "id", "BIGINT", {3, 1, 2}, mark);
	auto found = kept.Find("node", "id");
	ASSERT_TRUE(found.has_value());
	EXPECT_EQ(found->type, "BIGINT");
	EXPECT_EQ(found->keys->Size(), 3u);
	EXPECT_TRUE(found->keys->HasAll({1, 2, 3}));
	EXPECT_FALSE(found->keys->HasAll({2, 4}));
	EXPECT_FALSE(found->keys->HasAll({0}));
	EXPECT_FALSE(kept.Find("node", "other").has_value());
	// Another table's move leaves them; the table's own drops them.
	version.TablesMoved({"edge"});
	EXPECT_TRUE(kept.Find("node", "id").has_value());
	version.TablesMoved({"Node"});
	EXPECT_FALSE(kept.Find("node", "id").has_value());
	// Keys read on a snapshot begun before a move of their table are not kept.
	uint64_t before = version.Mark();
	version.TablesMoved({"node"});
	// The mark is older than the move of "node", so the keys may miss that write and are dropped.
	// The same call with a fresh mark is kept.
	kept.Keep("node", "id", "BIGINT", {1}, before);
	EXPECT_FALSE(kept.Find("node", "id").has_value());
	kept.Keep("node", "id", "BIGINT", {1}, version.Mark());
	EXPECT_TRUE(kept.Find("node", "id").has_value());
	version.Moved();
	EXPECT_FALSE(kept.Find("node", "id").has_value());
}

TEST(KeyCheckMemo, KeysTellEveryCheckApart) {
	std::vector<KeyedTable> one = {{"customer", "id", {"region", "number"}}};
	std::vector<KeyedTable> two = {{"customer", "id", {"region", "number"}}, {"vip", "id", {"region", "number"}}};
	// Here "number" is a table name instead of a key column. A key text that ran the parts
	// together without marking where lists end could confuse this with the first list.
	std::vector<KeyedTable> shifted = {{"customer", "id", {"region"}}, {"number", "id", {}}};
	// The last entry splits the names elsewhere: "ord" and "ercustomer_id" join to the same
	// letters as "order" and "customer_id". Two checks sharing a key would share a verdict, so the
	// parts need clear boundaries.
	const std::vector<std::string> keys = {
	    KeyCheckKey("order", "customer_id", one),  KeyCheckKey("order", "customer_id", two),
	    KeyCheckKey("order", "buyer_id", one),     KeyCheckKey("orders", "customer_id", one),
	    KeyCheckKey("order", "customer_id", shifted), KeyCheckKey("ord", "ercustomer_id", one),
	};
	for (size_t i = 0; i < keys.size(); i++) {
		for (size_t j = i + 1; j < keys.size(); j++) {
			EXPECT_NE(keys[i], keys[j]) << i << " " << j;
		}
	}
	// Equal input must give an equal key, or a kept verdict would never be found again.
	EXPECT_EQ(KeyCheckKey("order", "customer_id", one), keys[0]);
}

TEST(Quoting, DoublesEmbeddedQuotes) {
	// Identifiers are wrapped in double quotes and literals in single quotes. Only the quote sign
	// that ends the text needs doubling, so that a"b becomes "a""b" and stays one name.
	EXPECT_EQ(sql::Ident("a\"b"), "\"a\"\"b\"");
	EXPECT_EQ(sql::Literal("it's"), "'it''s'");
}

} // namespace
