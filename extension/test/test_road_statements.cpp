// The statements the roads of a stratum send, built from heads made by hand and checked against texts
// worked out by hand: no database, no compile (the heads' reads are stand-in texts).
#include "road_pairs.hpp"
#include "rule_roads.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

using namespace sovra;
using namespace sovra::rule_internal;

namespace {

// path(src, tgt): a set of pairs in a bridge.
HeadRelation PathBridge() {
	HeadRelation head;
	head.relation.kind = StorageKind::BRIDGE_JT;
	head.relation.table = "path";
	head.relation.path = "Node.path";
	head.row_columns = {"src", "tgt"};
	head.delta_table = "d";
	head.new_table = "n";
	return head;
}

// tags(k, i, v): a concept's values in a bridge, with an index column.
HeadRelation TagBridge() {
	HeadRelation head;
	head.relation.kind = StorageKind::BRIDGE_JV;
	head.relation.table = "tags";
	head.relation.path = "Node.tags";
	head.row_columns = {"k", "i", "v"};
	head.delta_table = "d";
	head.new_table = "n";
	return head;
}

// A property of node (key column id) combined by `addition`.
HeadRelation Property(const std::string &column, SemiringAddition addition, bool flag = false) {
	HeadRelation head;
	head.relation.kind = StorageKind::PROPERTY_COLUMN;
	head.relation.table = "node";
	head.relation.key_column = "id";
	head.relation.column = column;
	head.relation.path = "Node." + column;
	head.row_columns = {"k", "v"};
	head.has_value = true;
	head.flag = flag;
	Semiring semiring;
	semiring.name = addition == SemiringAddition::MIN ? "tropical" : addition == SemiringAddition::MAX ? "viterbi" : "counting";
	semiring.addition = addition;
	head.semiring = semiring;
	head.delta_table = "d";
	head.new_table = "n";
	head.work_table = "w";
	return head;
}

// The combined rows of one read of path: both ends required.
std::string PathRows(const std::string &read) {
	return "SELECT \"__c0\" AS \"src\", \"__c1\" AS \"tgt\" FROM (SELECT * FROM (" + read +
	       ") AS \"__u0\") AS \"__rows\" WHERE \"__c0\" IS NOT NULL AND \"__c1\" IS NOT NULL";
}

TEST(RoadStatements, OneRecursiveStatementReadsTheDeltaByName) {
	EXPECT_EQ(one_statement::Rows(PathBridge(), {"BASE"}, {"STEP"}),
	          "WITH RECURSIVE \"d\"(\"src\", \"tgt\") AS (" + PathRows("BASE") + " UNION " + PathRows("STEP") +
	              ") SELECT \"src\", \"tgt\" FROM \"d\"");
}

// Bringing a bridge to its derived rows: sorted into an empty table; the ends compared with "=", an index
// or value column (which may hold NULL) as not distinct.
TEST(RoadStatements, BringToComparesEndsAndOtherColumns) {
	struct Case {
		const char *what;
		HeadRelation head;
		std::string insert_all, delete_lost, count_missing;
	};
	std::vector<Case> cases = {
	    {"pairs", PathBridge(),
	     "INSERT INTO \"path\" (\"src\", \"tgt\") SELECT * FROM (Q) ORDER BY \"src\", \"tgt\"",
	     "DELETE FROM \"path\" WHERE NOT EXISTS (SELECT 1 FROM \"n\" AS \"__n\" WHERE \"path\".\"src\" = "
	     "\"__n\".\"src\" AND \"path\".\"tgt\" = \"__n\".\"tgt\")",
	     "SELECT count(*) FROM \"n\" AS \"__n\" WHERE NOT EXISTS (SELECT 1 FROM \"path\" AS \"__s\" WHERE "
	     "\"__s\".\"src\" = \"__n\".\"src\" AND \"__s\".\"tgt\" = \"__n\".\"tgt\")"},
	    {"values with an index", TagBridge(),
	     "INSERT INTO \"tags\" (\"k\", \"i\", \"v\") SELECT * FROM (Q) ORDER BY \"k\", \"i\", \"v\"",
	     "DELETE FROM \"tags\" WHERE NOT EXISTS (SELECT 1 FROM \"n\" AS \"__n\" WHERE \"tags\".\"k\" = \"__n\".\"k\" "
	     "AND \"tags\".\"i\" IS NOT DISTINCT FROM \"__n\".\"i\" AND \"tags\".\"v\" IS NOT DISTINCT FROM \"__n\".\"v\")",
	     "SELECT count(*) FROM \"n\" AS \"__n\" WHERE NOT EXISTS (SELECT 1 FROM \"tags\" AS \"__s\" WHERE "
	     "\"__s\".\"k\" = \"__n\".\"k\" AND \"__s\".\"i\" IS NOT DISTINCT FROM \"__n\".\"i\" AND \"__s\".\"v\" IS NOT "
	     "DISTINCT FROM \"__n\".\"v\")"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto statements = one_statement::BringToRows(c.head, "Q");
		EXPECT_EQ(statements.insert_all, c.insert_all);
		EXPECT_EQ(statements.delete_lost, c.delete_lost);
		EXPECT_EQ(statements.count_missing, c.count_missing);
	}
}

// The keyed statement: the seeds cast to the plan's types at round 0, then per round the keys whose value
// improves on the best so far (combined per key first, or, flat, compared one derivation at a time).
TEST(RoadStatements, KeyedStatementImprovesOnTheBestOfEachKey) {
	auto combined = [](const std::string &aggregate, const std::string &read) {
		return "SELECT \"__c0\" AS \"k\", " + aggregate + "(\"__c1\") AS \"v\" FROM (SELECT * FROM (" + read +
		       ") AS \"__u0\") AS \"__rows\" WHERE \"__c0\" IS NOT NULL AND \"__c1\" IS NOT NULL GROUP BY \"__c0\"";
	};
	const std::string best = " LEFT JOIN recurring.\"d\" AS \"__best\" ON \"__best\".\"k\" = \"__c\".\"k\"";
	struct Case {
		const char *what;
		SemiringAddition addition;
		bool flat;
		std::string improved;
	};
	std::vector<Case> cases = {
	    {"least, combined", SemiringAddition::MIN, false,
	     "SELECT \"__c\".\"k\", \"__c\".\"v\" FROM (" + combined("min", "STEP") + ") AS \"__c\"" + best +
	         " WHERE (\"__best\".\"v\" IS NULL OR \"__c\".\"v\" < \"__best\".\"v\")"},
	    {"greatest, flat", SemiringAddition::MAX, true,
	     "SELECT \"__c\".\"k\", max(\"__c\".\"v\") AS \"v\" FROM (SELECT \"__c0\" AS \"k\", \"__c1\" AS \"v\" FROM "
	     "(FLAT) AS \"__u0\") AS \"__c\"" + best + " WHERE \"__c\".\"k\" IS NOT NULL AND \"__c\".\"v\" IS NOT NULL "
	     "AND (\"__best\".\"v\" IS NULL OR \"__c\".\"v\" > \"__best\".\"v\") GROUP BY \"__c\".\"k\""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		HeadRelation head = Property("dist", c.addition);
		head.flat_variant_sql = {{}, {"FLAT"}};
		StratumPlan plan;
		plan.road = StratumRoad::KEYED_STATEMENT;
		plan.keyed_flat = c.flat;
		plan.key_type = "BIGINT";
		plan.value_type = "DOUBLE";
		const std::string aggregate = c.addition == SemiringAddition::MIN ? "min" : "max";
		EXPECT_EQ(keyed::Rows(plan, head, {"BASE"}, {"STEP"}, 7),
		          "WITH RECURSIVE \"d\"(\"k\", \"v\", \"__r\") USING KEY (\"k\") AS (SELECT CAST(\"k\" AS BIGINT), "
		          "CAST(\"v\" AS DOUBLE), 0 FROM (" + combined(aggregate, "BASE") + ") AS \"__a\" UNION SELECT "
		          "CAST(\"__i\".\"k\" AS BIGINT), CAST(\"__i\".\"v\" AS DOUBLE), \"__n\".\"r\" FROM (" + c.improved +
		          ") AS \"__i\", (SELECT max(\"__r\") + 1 AS \"r\" FROM \"d\") AS \"__n\" WHERE \"__n\".\"r\" <= 7) "
		          "SELECT \"k\", \"v\", \"__r\" FROM \"d\"");
	}
}

// The rounds of a sum bring the storage to the round's rows: a column by one update of the values that
// changed (a key no longer derived cleared, to FALSE for a flag); a bridge by one merge.
TEST(RoadStatements, SumRoundReplacesOnlyWhatChanged) {
	HeadRelation weighted = PathBridge();
	weighted.row_columns = {"src", "tgt", "w"};
	weighted.has_value = true;
	struct Case {
		const char *what;
		HeadRelation head;
		std::string replace;
	};
	auto column = [](const std::string &name, const std::string &cleared) {
		return "UPDATE \"node\" SET \"" + name + "\" = \"__n\".\"v\" FROM (SELECT \"__w\".\"k\", CASE WHEN "
		       "\"__w\".\"__live\" THEN \"__w\".\"v\" ELSE " + cleared + " END AS \"v\" FROM \"w\" AS \"__w\") AS "
		       "\"__n\" WHERE \"node\".\"id\" = \"__n\".\"k\" AND \"node\".\"" + name + "\" IS DISTINCT FROM \"__n\".\"v\"";
	};
	std::vector<Case> cases = {
	    {"a count", Property("paths", SemiringAddition::SUM), column("paths", "NULL")},
	    {"a flag", Property("reach", SemiringAddition::SUM, true), column("reach", "FALSE")},
	    {"weighted pairs", weighted,
	     "MERGE INTO \"path\" AS \"__s\" USING \"n\" AS \"__n\" ON \"__s\".\"src\" = \"__n\".\"src\" AND "
	     "\"__s\".\"tgt\" = \"__n\".\"tgt\" WHEN MATCHED AND \"__s\".\"w\" IS DISTINCT FROM \"__n\".\"w\" THEN "
	     "UPDATE SET \"w\" = \"__n\".\"w\" WHEN NOT MATCHED THEN INSERT (\"src\", \"tgt\", \"w\") VALUES "
	     "(\"__n\".\"src\", \"__n\".\"tgt\", \"__n\".\"w\") WHEN NOT MATCHED BY SOURCE THEN DELETE"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(sum_rounds::Replace(c.head), c.replace);
	}
}

// A key the rules give two values stops the statement with an error carrying the key between two marks;
// the key is read back from the database's message, whatever surrounds it.
TEST(RoadStatements, ConflictKeyReadBackFromTheError) {
	std::string rows = CombinedRows(Property("dist", SemiringAddition::MIN), {"R"}, true, false, true);
	EXPECT_EQ(rows.find("error("), std::string::npos) << "a head with a semiring combines its values";
	HeadRelation plain = Property("dist", SemiringAddition::MIN);
	plain.semiring.reset();
	rows = CombinedRows(plain, {"R"}, true, false, true);
	const std::string open = "sovra rule conflict at key [", close = "] end of sovra rule conflict";
	ASSERT_NE(rows.find(open), std::string::npos);
	ASSERT_NE(rows.find(close), std::string::npos);
	struct Case {
		std::string error;
		std::optional<std::string> key;
	};
	std::vector<Case> cases = {
	    {"Invalid Input Error: " + open + "42" + close, std::string("42")},
	    {open + "[a] b" + close + "\n\nLINE 1: ...", std::string("[a] b")},
	    {open + "NULL" + close, std::string("NULL")},
	    {"Conversion Error: could not convert", std::nullopt},
	    {close + "7" + open, std::nullopt},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.error);
		EXPECT_EQ(ConflictIn(c.error), c.key);
	}
}

// The pair rounds' statements over a table whose name needs quoting: each names it once, quoted, and
// compares or writes the two ends in order.
TEST(RoadStatements, PairStatementsQuoteTheTableAndKeepTheEndsInOrder) {
	HeadRelation head = PathBridge();
	head.relation.table = "pa\"th";
	struct Case {
		const char *what;
		std::string got, want;
	};
	const std::vector<Case> cases = {
	    {"stored pairs", pair_statements::StoredPairs(head),
	     "SELECT CAST(\"src\" AS BIGINT), CAST(\"tgt\" AS BIGINT) FROM \"pa\"\"th\" WHERE \"src\" IS NOT NULL AND "
	     "\"tgt\" IS NOT NULL"},
	    {"count", pair_statements::CountStored(head), "SELECT count(*) FROM \"pa\"\"th\""},
	    {"nulls", pair_statements::DeleteNulls(head), "DELETE FROM \"pa\"\"th\" WHERE \"src\" IS NULL OR \"tgt\" IS NULL"},
	    {"delete", pair_statements::DeletePairs(head, "\"d\"", false),
	     "DELETE FROM \"pa\"\"th\" USING \"d\" AS \"__d\" WHERE \"pa\"\"th\".\"src\" = \"__d\".\"__a\" AND "
	     "\"pa\"\"th\".\"tgt\" = \"__d\".\"__b\""},
	    {"insert", pair_statements::InsertFrom(head, "\"n\"", false),
	     "INSERT INTO \"pa\"\"th\" (\"src\", \"tgt\") SELECT \"__a\", \"__b\" FROM \"n\""},
	    {"insert counted", pair_statements::InsertFrom(head, "\"n\"", true),
	     "INSERT INTO \"pa\"\"th\" (\"src\", \"tgt\") SELECT \"__a\", \"__b\" FROM \"n\" RETURNING hash(row(\"src\", "
	     "\"tgt\"))"},
	    {"read of a call's rows", pair_statements::PairsOf("SELECT 1", "x", "y"),
	     "SELECT CAST(\"__p\".\"x\" AS BIGINT), CAST(\"__p\".\"y\" AS BIGINT) FROM (SELECT 1) AS \"__p\" WHERE "
	     "\"__p\".\"x\" IS NOT NULL AND \"__p\".\"y\" IS NOT NULL"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.got, c.want) << c.what;
	}
}

// Pairs written out in the statement: each end's numbers as one BIGINT list, the two unnested side by side;
// the least BIGINT anywhere leaves them to be staged.
TEST(RoadStatements, PairsWrittenOutUnlessAnEndHasNoLiteral) {
	EXPECT_EQ(pair_statements::WrittenOut({1, 3}, {2, -4}),
	          "(SELECT unnest(CAST('[1,3]' AS BIGINT[])) AS \"__a\", unnest(CAST('[2,-4]' AS BIGINT[])) AS \"__b\")");
	EXPECT_EQ(pair_statements::WrittenOut({INT64_MAX}, {0}),
	          "(SELECT unnest(CAST('[9223372036854775807]' AS BIGINT[])) AS \"__a\", "
	          "unnest(CAST('[0]' AS BIGINT[])) AS \"__b\")");
	EXPECT_EQ(pair_statements::WrittenOut({1, 5}, {2, INT64_MIN}), "");
	EXPECT_EQ(pair_statements::WrittenOut({INT64_MIN}, {2}), "");
}

// The test a delete's scan makes of the pairs' first ends: numbers close together share a range, far ones
// do not; numbers in too many places, or the least BIGINT (no literal), give no test; the widest spread
// of numbers is measured without overflow.
TEST(RoadStatements, FirstEndsNearTheirPairsAsFewRanges) {
	struct Case {
		const char *what;
		std::vector<int64_t> values;
		std::string want;
	};
	const std::vector<Case> cases = {
	    {"one number", {7}, "(\"a\" BETWEEN 7 AND 7)"},
	    {"close, repeated, unsorted", {40, 3, 40, 1027}, "(\"a\" BETWEEN 3 AND 1027)"},
	    {"two far apart", {5, 1029, 33324, 57586, 57545}, "(\"a\" BETWEEN 5 AND 1029 OR \"a\" BETWEEN 33324 AND 33324 OR "
	                                                     "\"a\" BETWEEN 57545 AND 57586)"},
	    {"the widest spread", {INT64_MAX, -INT64_MAX}, "(\"a\" BETWEEN -9223372036854775807 AND -9223372036854775807 OR "
	                                                   "\"a\" BETWEEN 9223372036854775807 AND 9223372036854775807)"},
	    {"eight places", {0, 2000, 4000, 6000, 8000, 10000, 12000, 14000},
	     "(\"a\" BETWEEN 0 AND 0 OR \"a\" BETWEEN 2000 AND 2000 OR \"a\" BETWEEN 4000 AND 4000 OR \"a\" BETWEEN 6000 "
	     "AND 6000 OR \"a\" BETWEEN 8000 AND 8000 OR \"a\" BETWEEN 10000 AND 10000 OR \"a\" BETWEEN 12000 AND 12000 OR "
	     "\"a\" BETWEEN 14000 AND 14000)"},
	    {"nine places", {0, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000}, ""},
	    {"the least BIGINT", {INT64_MIN, 3}, ""},
	};
	for (auto &c : cases) {
		EXPECT_EQ(pair_statements::NearAll("\"a\"", c.values), c.want) << c.what;
	}
	HeadRelation head = PathBridge();
	std::vector<int64_t> first = {9, 2};
	EXPECT_EQ(pair_statements::DeletePairs(head, "\"d\"", true, &first),
	          "DELETE FROM \"path\" USING \"d\" AS \"__d\" WHERE \"path\".\"src\" = \"__d\".\"__a\" AND \"path\".\"tgt\" = "
	          "\"__d\".\"__b\" AND (\"path\".\"src\" BETWEEN 2 AND 9) RETURNING hash(row(\"path\".\"src\", \"path\".\"tgt\"))");
}

// Pairs taken back from the rows the last write put them in: the ids looked at run from the first pair's to
// the last's (the rows written last end at `end`), each given the pair it holds and the rows kept among them
// none; nothing is sent when a pair was not written last, or the ids cannot be told.
TEST(RoadStatements, PairsTakenBackWhereTheLastWritePutThem) {
	PairRowPlaces places;
	places.end = 110;
	places.last_first = {1, 1, 2, 3, 3};
	places.last_second = {7, 8, 9, 7, 8};
	HeadRelation head = PathBridge();
	EXPECT_EQ(pair_statements::DeletePlaced(head, places, {3, 1}, {7, 8}),
	          "DELETE FROM \"path\" WHERE rowid BETWEEN 106 AND 108 AND \"src\" = CAST('[1,NULL,3]' AS BIGINT[])[rowid - "
	          "106 + 1] AND \"tgt\" = CAST('[8,NULL,7]' AS BIGINT[])[rowid - 106 + 1] RETURNING hash(row(\"src\", \"tgt\"))");
	// Pairs filling their span of ids: the rows of those ids go whole, their values handed back.
	EXPECT_EQ(pair_statements::DeletePlaced(head, places, {2, 3}, {9, 7}),
	          "DELETE FROM \"path\" WHERE rowid BETWEEN 107 AND 108 RETURNING hash(row(\"src\", \"tgt\")), \"src\", "
	          "\"tgt\"");
	struct Case {
		const char *what;
		int64_t end;
		std::vector<int64_t> first, second;
		std::string ids; // the ids looked at, or empty: nothing sent
		bool whole;      // the span's rows deleted whole, not each tested for its pair
	};
	const std::vector<Case> cases = {
	    {"the first pair written", 110, {1}, {7}, "rowid BETWEEN 105 AND 105 ", true},
	    {"the last pair written", 110, {3}, {8}, "rowid BETWEEN 109 AND 109 ", true},
	    {"every pair, in another order", 110, {3, 2, 1, 1, 3}, {8, 9, 7, 8, 7}, "rowid BETWEEN 105 AND 109 ", true},
	    {"the first and the last, kept ones between", 110, {1, 3}, {7, 8}, "rowid BETWEEN 105 AND 109 ", false},
	    {"the table's first rows", 5, {1, 2}, {8, 9}, "rowid BETWEEN 1 AND 2 ", true},
	    {"a pair not written last", 110, {1, 4}, {7, 4}, "", false},
	    {"ends swapped", 110, {7}, {1}, "", false},
	    {"the ids not known", -1, {1}, {7}, "", false},
	    {"fewer ids than pairs written", 4, {1}, {7}, "", false},
	    {"no pair", 110, {}, {}, "", false},
	};
	for (auto &c : cases) {
		places.end = c.end;
		std::string sent = pair_statements::DeletePlaced(head, places, c.first, c.second);
		size_t at = sent.find("rowid BETWEEN");
		size_t end = std::min(sent.find("AND \"", at), sent.find("RETURNING", at));
		std::string ids = at == std::string::npos ? std::string() : sent.substr(at, end - at);
		EXPECT_EQ(ids, c.ids) << c.what;
		EXPECT_EQ(sent.empty(), c.ids.empty()) << c.what;
		EXPECT_EQ(!sent.empty() && sent.find("[rowid") == std::string::npos, c.whole) << c.what;
	}
	// An end named as DuckDB names the row id would be read for it.
	head.row_columns = {"rowid", "tgt"};
	places.end = 110;
	EXPECT_EQ(pair_statements::DeletePlaced(head, places, {1}, {7}), "") << "a column named rowid";
}

// The rows a whole span's DELETE handed back that are no pair taken back (numbered otherwise since) are put
// back as they were, each pair matching one row; the hashes left are the pairs' rows' alone.
TEST(RoadStatements, RowsOfThePlacedIdsThatAreNoPairGoBack) {
	HeadRelation head = PathBridge();
	using Row = SqlRunner::Row;
	auto row = [](const char *hash, std::optional<std::string> first, std::optional<std::string> second) {
		return Row {std::string(hash), std::move(first), std::move(second)};
	};
	struct Case {
		const char *what;
		std::vector<Row> deleted;
		std::vector<int64_t> first, second;
		std::vector<std::string> hashes; // left, in order
		std::string back;                // the statement putting rows back, or empty
	};
	const std::vector<Case> cases = {
	    {"every row a pair", {row("11", "1", "7"), row("12", "3", "8")}, {3, 1}, {8, 7}, {"11", "12"}, ""},
	    {"one row another's", {row("11", "1", "7"), row("13", "4", "4")}, {1, 3}, {7, 8}, {"11"},
	     "INSERT INTO \"path\" (\"src\", \"tgt\") VALUES (4, 4)"},
	    {"ends swapped", {row("14", "7", "1")}, {1}, {7}, {}, "INSERT INTO \"path\" (\"src\", \"tgt\") VALUES (7, 1)"},
	    {"a pair matched once", {row("11", "1", "7"), row("11", "1", "7")}, {1}, {7}, {"11"},
	     "INSERT INTO \"path\" (\"src\", \"tgt\") VALUES (1, 7)"},
	    {"a NULL end", {row("15", std::nullopt, "7")}, {1}, {7}, {}, "INSERT INTO \"path\" (\"src\", \"tgt\") VALUES (NULL, 7)"},
	    {"nothing deleted", {}, {1}, {7}, {}, ""},
	};
	for (auto &c : cases) {
		std::vector<Row> deleted = c.deleted;
		EXPECT_EQ(pair_statements::PlacedNotGone(head, deleted, c.first, c.second), c.back) << c.what;
		std::vector<std::string> hashes;
		for (auto &left : deleted) {
			ASSERT_EQ(left.size(), 1u) << c.what;
			hashes.push_back(*left[0]);
		}
		EXPECT_EQ(hashes, c.hashes) << c.what;
	}
	// Rows of the form that tests each row's pair hand back their hash alone, and stay.
	std::vector<Row> tested = {{std::string("16")}};
	EXPECT_EQ(pair_statements::PlacedNotGone(head, tested, {1}, {7}), "");
	EXPECT_EQ(tested.size(), 1u);
}

// The contents of a pairs table after rows put in or taken out, from the contents before and the rows'
// hashes: a table with no sum yet starts from 0, and one emptied has an empty sum.
TEST(RoadStatements, PairContentsFollowTheRowsWritten) {
	EXPECT_EQ(pair_statements::ContentsAfterInsert("0", "", "\"n\""),
	          "SELECT CAST(0 + count(*) AS VARCHAR) || ':' || CAST(CAST(0 AS HUGEINT) + sum(hash(row(\"__a\", "
	          "\"__b\"))) AS VARCHAR) FROM \"n\"");
	EXPECT_EQ(pair_statements::ContentsAfterDelete("3", "-17", "\"d\""),
	          "SELECT CAST(3 - count(*) AS VARCHAR) || ':' || CASE WHEN 3 - count(*) = 0 THEN '' ELSE "
	          "CAST(CAST(-17 AS HUGEINT) - coalesce(sum(hash(row(\"__a\", \"__b\"))), 0) AS VARCHAR) END FROM \"d\"");
	struct Case {
		const char *contents;
		bool parts;
		const char *count, *sum;
	};
	const std::vector<Case> cases = {
	    {"3:-17", true, "3", "-17"}, {"0:", true, "0", ""}, {":5", false, "", ""},
	    {"x:1", false, "", ""},      {"12", false, "", ""}, {"3:1.5", false, "", ""},
	};
	for (auto &c : cases) {
		std::string count, sum;
		bool parts = ContentsParts(c.contents, count, sum);
		EXPECT_EQ(parts, c.parts) << c.contents;
		if (c.parts) {
			EXPECT_EQ(count, c.count) << c.contents;
			EXPECT_EQ(sum, c.sum) << c.contents;
		}
	}
}

} // namespace
