// What the graph calls keep between calls and when they forget it: the kept graphs, the journal of
// announced writes, and per graph the answers of calls without node sets and the node sets read.
#include "graph_caches.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace sovra::graph;
using sovra::DataVersion;

namespace {

std::shared_ptr<const void> Box(int value) {
	return std::make_shared<int>(value);
}

int Unbox(const std::optional<GraphCache::Kept> &kept) {
	return kept ? *static_cast<const int *>(kept->graph.get()) : -1;
}

TEST(GraphCache, KeepsTheTwoLatestGraphsReadSinceEveryTableLastMoved) {
	GraphCache cache;
	cache.Store("a", "s", Box(1), 3);
	cache.Store("b", "s", Box(2), 4);
	EXPECT_EQ(Unbox(cache.Find("a")), 1);  // now the most recently used
	cache.Store("c", "s", Box(3), 5);           // the least recently used (b) goes
	EXPECT_EQ(Unbox(cache.Find("b")), -1);
	EXPECT_EQ(Unbox(cache.Find("a")), 1);
	EXPECT_EQ(Unbox(cache.Find("c")), 3);
	EXPECT_EQ(cache.Find("c")->mark, 5u);
	cache.Store("a", "t", Box(4), 6);  // the same queries again (at another stamp): replaced
	EXPECT_EQ(Unbox(cache.Find("a")), 4);
	EXPECT_EQ(cache.Find("a")->mark, 6u);
	EXPECT_EQ(cache.Find("a")->stamp, "t");
	EXPECT_EQ(Unbox(cache.Find("c")), 3);
	// Every table moved at 6: the graphs read before it go, the one read at it stays.
	cache.Store("d", "s", Box(5), 7, 6);
	EXPECT_EQ(Unbox(cache.Find("c")), -1);
	EXPECT_EQ(Unbox(cache.Find("a")), 4);
	EXPECT_EQ(Unbox(cache.Find("d")), 5);
	// A graph kept at no mark answers no later call: the next store drops it.
	cache.Store("e", "s", Box(6), 0);
	EXPECT_EQ(Unbox(cache.Find("e")), 6);
	cache.Store("f", "s", Box(7), 8);
	EXPECT_EQ(Unbox(cache.Find("e")), -1);
	EXPECT_EQ(Unbox(cache.Find("f")), 7);
}

TEST(GraphCache, GivesAGraphOutOnlyWhenNoCallHoldsIt) {
	GraphCache cache;
	cache.Store("a", "s", Box(1), 3);
	{
		auto held = cache.Find("a");  // a call reading it
		EXPECT_FALSE(cache.TakeIfAlone("a"));
		EXPECT_EQ(Unbox(cache.Find("a")), 1);  // and it stays kept
	}
	auto taken = cache.TakeIfAlone("a");
	ASSERT_TRUE(taken);
	EXPECT_EQ(Unbox(taken), 1);
	EXPECT_EQ(taken->mark, 3u);
	EXPECT_FALSE(cache.Find("a"));  // taken out until stored again
	EXPECT_FALSE(cache.TakeIfAlone("missing"));
}

TEST(GraphCache, HandsOverToFollowWritesOnlyTheGraphTheCallerJudged) {
	GraphCache cache;
	auto judge = [&](const std::string &key) {
		auto kept = cache.Find(key);
		return std::make_pair(kept->graph.get(), kept->mark);
	};
	cache.Store("a", "s", Box(1), 3);
	auto a = judge("a");
	{
		auto held = cache.Find("a");  // a call reading it: handed over to be copied, and it stays kept
		auto copy = cache.TakeToFollow("a", a.first, a.second);
		EXPECT_FALSE(copy.alone);
		EXPECT_EQ(*static_cast<const int *>(copy.graph.get()), 1);
		EXPECT_EQ(Unbox(cache.Find("a")), 1);
	}
	auto taken = cache.TakeToFollow("a", a.first, a.second);  // nothing else holds it: taken out, to change where it lies
	EXPECT_TRUE(taken.alone);
	EXPECT_EQ(*static_cast<const int *>(taken.graph.get()), 1);
	EXPECT_EQ(taken.graph.use_count(), 1);
	EXPECT_FALSE(cache.Find("a"));
	// Stored again since it was judged (another graph, or the same at a later mark): not handed over, and
	// it stays kept for the calls that find it, whether a call reads it or not.
	cache.Store("b", "s", Box(2), 3);
	auto b = judge("b");
	cache.Store("b", "s", Box(2), 4);
	EXPECT_FALSE(cache.TakeToFollow("b", b.first, b.second).graph);
	EXPECT_EQ(Unbox(cache.Find("b")), 2);
	auto box = Box(3);
	cache.Store("c", "s", box, 3);
	auto c = judge("c");
	cache.Store("c", "s", box, 5);
	{
		auto held = cache.Find("c");
		EXPECT_FALSE(cache.TakeToFollow("c", c.first, c.second).graph);
	}
	EXPECT_EQ(Unbox(cache.Find("c")), 3);
	EXPECT_FALSE(cache.TakeToFollow("missing", c.first, c.second).graph);
}

TEST(GraphKey, TellsApartTheSettingsThatShapeAGraphAndWhereItsNodeQueryEnds) {
	const std::map<std::string, std::string> settings = {{"directed", "1"}, {"weighted", "0"}, {"aggregator", "sum"},
	                                                     {"keys", "any"},   {"stamp", "5"},    {"full", "1"}};
	const std::string key = GraphKey(settings, "SELECT a", "SELECT b");
	auto with = [&](const std::string &name, const std::string &value) {
		auto changed = settings;
		changed[name] = value;
		return GraphKey(changed, "SELECT a", "SELECT b");
	};
	// The stamp and the answer's own settings say nothing of the graph read.
	EXPECT_EQ(with("stamp", "6"), key);
	EXPECT_EQ(with("full", "0"), key);
	for (const char *name : {"directed", "weighted", "aggregator", "keys"}) {
		EXPECT_NE(with(name, "x"), key) << name;
	}
	EXPECT_NE(GraphKey(settings, "SELECT aS", "ELECT b"), key);
	EXPECT_EQ(GraphKey({}, "n", "e"), GraphKey({{"stamp", "1"}}, "n", "e"));
}

GraphJournal::Entry Step(const std::string &before, const std::string &after, size_t row_bytes = 4) {
	GraphJournal::Entry entry;
	entry.before = before;
	entry.after = after;
	entry.columns = "\"k\"";
	entry.rows = std::string(row_bytes, 'x');
	entry.row_count = 1;
	return entry;
}

TEST(GraphJournal, ListsTheAnnouncedWritesSinceAMarkAndKnowsATablesLastWrite) {
	DataVersion version;
	GraphJournal journal;
	uint64_t mark = version.Mark();
	auto write = [&](const std::string &table, const std::string &rows) {
		uint64_t begun = journal.Begin(version, table);
		GraphJournal::Entry entry = Step("", "");
		entry.rows = rows;
		journal.Announce(version, table, entry, begun);
		return begun;
	};
	auto rows = [&](uint64_t since) {
		auto entries = journal.EntriesSince("t", since, version.LastMoved("t"));
		if (!entries) {
			return std::string("gap");
		}
		std::string text;
		for (auto &entry : *entries) {
			text += "<" + entry.rows;
		}
		return text;
	};
	uint64_t first = write("t", "a");
	uint64_t second = write("t", "b");
	EXPECT_EQ(rows(mark), "<a<b");
	EXPECT_TRUE(journal.LastIsWrite("t", second, version.LastMoved("t")));
	EXPECT_FALSE(journal.LastIsWrite("t", first, version.LastMoved("t")));
	// Another table's write leaves the chain; a move the journal was not told of ends it.
	write("u", "c");
	EXPECT_EQ(rows(mark), "<a<b");
	EXPECT_TRUE(journal.LastIsWrite("t", second, version.LastMoved("t")));
	version.TablesMoved({"t"});
	EXPECT_EQ(rows(mark), "gap");
	EXPECT_FALSE(journal.LastIsWrite("t", second, version.LastMoved("t")));
	// From a mark after that move the writes since are listed again.
	uint64_t later = version.Mark();
	write("t", "d");
	EXPECT_EQ(rows(later), "<d");
	// A write begun twice before its announcement follows no move.
	uint64_t begun = journal.Begin(version, "t");
	journal.Begin(version, "t");
	journal.Announce(version, "t", Step("", ""), begun);
	EXPECT_EQ(rows(later), "gap");
	EXPECT_FALSE(journal.LastIsWrite("t", begun, version.LastMoved("t")));
}

TEST(GraphJournal, TellsWhetherATableStandsAsReadAtAMarkButForTheWriteBegunLast) {
	DataVersion version;
	GraphJournal journal;
	auto announce = [&](uint64_t begun) { journal.Announce(version, "t", Step("", ""), begun); };
	announce(journal.Begin(version, "t"));
	uint64_t mark = version.Mark();
	// Nothing since, another table's move, and the begin of a write not announced yet: it stands.
	EXPECT_TRUE(journal.StandsSince(version, "t", mark));
	version.TablesMoved({"u"});
	EXPECT_TRUE(journal.StandsSince(version, "t", mark));
	uint64_t begun = journal.Begin(version, "t");
	EXPECT_TRUE(journal.StandsSince(version, "t", mark));
	// Once that write is announced the rows read at the mark no longer are the table; nor after a move
	// the journal was not told of, a second begin, a move of every table, or from a mark never given.
	announce(begun);
	EXPECT_FALSE(journal.StandsSince(version, "t", mark));
	EXPECT_TRUE(journal.StandsSince(version, "t", version.Mark()));
	mark = version.Mark();
	version.TablesMoved({"t"});
	journal.Begin(version, "t");
	EXPECT_FALSE(journal.StandsSince(version, "t", mark));
	mark = version.Mark();
	journal.Begin(version, "t");
	journal.Begin(version, "t");
	EXPECT_FALSE(journal.StandsSince(version, "t", mark));
	mark = version.Mark();
	version.Moved();
	EXPECT_FALSE(journal.StandsSince(version, "t", mark));
	EXPECT_FALSE(journal.StandsSince(version, "t", 0));
}

TEST(GraphJournal, ForgetsTheOldestEntriesPastItsBounds) {
	DataVersion version;
	GraphJournal journal;
	// Each write announced as the package announces it; `marks[table][n]`: the mark before its n-th write.
	std::map<std::string, std::vector<uint64_t>> marks;
	auto write = [&](const std::string &table, size_t row_bytes) {
		marks[table].push_back(version.Mark());
		uint64_t begun = journal.Begin(version, table);
		journal.Announce(version, table, Step("", "", row_bytes), begun);
	};
	auto count = [&](const std::string &table, size_t from) {
		auto entries = journal.EntriesSince(table, marks[table][from], version.LastMoved(table));
		return entries ? static_cast<int>(entries->size()) : -1;
	};
	for (size_t at = 0; at <= GraphJournal::ENTRIES_PER_TABLE; at++) {
		write("t", 4);
	}
	// One entry more than a table keeps: the first is gone, the rest still follow each other.
	EXPECT_EQ(count("t", 0), -1);
	EXPECT_EQ(count("t", 1), static_cast<int>(GraphJournal::ENTRIES_PER_TABLE));
	// Row texts over the bound of all tables together: the oldest entries go, a table at a time, until they
	// fit; here dropping the first big one is enough and the other table keeps its own.
	write("big", GraphJournal::TEXT_BYTES / 2);
	write("big", GraphJournal::TEXT_BYTES / 2);
	EXPECT_EQ(count("big", 0), -1);
	EXPECT_EQ(count("big", 1), 1);
	EXPECT_EQ(count("t", 1), static_cast<int>(GraphJournal::ENTRIES_PER_TABLE));
	// One more big text: then the oldest of every table go in turn (t's first among them).
	write("big", GraphJournal::TEXT_BYTES);
	EXPECT_EQ(count("big", 1), -1);
	EXPECT_EQ(count("t", 1), -1);
	EXPECT_EQ(count("t", 2), static_cast<int>(GraphJournal::ENTRIES_PER_TABLE) - 1);

	std::string names;
	std::vector<std::string> types;
	EXPECT_FALSE(journal.KnownColumns("t@1", names, types));
	journal.KeepColumns("t@1", "\"k\", \"w\"", {"BIGINT", "DOUBLE"});
	ASSERT_TRUE(journal.KnownColumns("t@1", names, types));
	EXPECT_EQ(names, "\"k\", \"w\"");
	EXPECT_EQ(types, (std::vector<std::string> {"BIGINT", "DOUBLE"}));
}

std::shared_ptr<const Result> Answer(size_t rows, int64_t value = 0) {
	auto result = std::make_shared<Result>();
	ResultColumn column;
	column.name = "n";
	column.ints.assign(rows, value);
	result->columns.push_back(column);
	return result;
}

TEST(KeptAnswers, KeepsOneRowAnswersAlwaysAndLongerOnesWithinTheBudget) {
	EXPECT_EQ(KeptAnswers::Bytes(*Answer(1)), 0u);
	EXPECT_EQ(KeptAnswers::Bytes(*Answer(10)), 10 * sizeof(int64_t));
	KeptAnswers answers;
	size_t budget = 25 * sizeof(int64_t);
	answers.Keep("count", Answer(1, 7), 0);  // no budget needed
	answers.Keep("degree;a", Answer(20), budget);
	answers.Keep("degree;b", Answer(10), budget);  // 30 rows would pass the budget
	answers.Keep("degree;c", Answer(5), budget);   // 25 rows fit
	EXPECT_EQ(answers.Find("count")->columns[0].ints[0], 7);
	EXPECT_TRUE(answers.Find("degree;a"));
	EXPECT_FALSE(answers.Find("degree;b"));
	EXPECT_TRUE(answers.Find("degree;c"));
	EXPECT_FALSE(answers.Find("missing"));
	// An answer kept is not replaced by a later one under the same key.
	answers.Keep("count", Answer(1, 8), budget);
	EXPECT_EQ(answers.Find("count")->columns[0].ints[0], 7);
	EXPECT_EQ(answers.All().size(), 3u);
}

TEST(KeptAnswers, ForgetsAllPastTheMostAndCountsWhatReplacedThem) {
	KeptAnswers answers;
	for (size_t at = 0; at < KeptAnswers::MOST; at++) {
		answers.Keep("sweep;" + std::to_string(at), Answer(1), 0);
	}
	EXPECT_TRUE(answers.Find("sweep;0"));
	answers.Keep("sweep;last", Answer(1), 0);  // parameters swept in a loop: only the latest stays
	EXPECT_FALSE(answers.Find("sweep;0"));
	EXPECT_TRUE(answers.Find("sweep;last"));
	EXPECT_EQ(answers.All().size(), 1u);
	// What replaces the kept answers counts against the budget as they do.
	answers.Replace({{"degree;a", Answer(20)}, {"count", Answer(1)}});
	EXPECT_FALSE(answers.Find("sweep;last"));
	answers.Keep("degree;b", Answer(10), 25 * sizeof(int64_t));
	EXPECT_FALSE(answers.Find("degree;b"));
	answers.Keep("degree;c", Answer(5), 25 * sizeof(int64_t));
	EXPECT_TRUE(answers.Find("degree;c"));
	answers.Replace({});
	answers.Keep("degree;b", Answer(10), 25 * sizeof(int64_t));
	EXPECT_TRUE(answers.Find("degree;b"));
}

TEST(KeptAnswers, TellsTheRowsChangedSinceEachNumberItHadWhileItKeepsTheSteps) {
	// 1000 rows: steps of at most 116 rows altogether are kept (a tenth and 16).
	Result answer = *Answer(1000);
	answer.serial = KeptAnswers::NextSerial();
	uint64_t first = answer.serial;
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, first), std::vector<int32_t> {});
	EXPECT_FALSE(KeptAnswers::ChangedSince(answer, 0));
	EXPECT_FALSE(KeptAnswers::ChangedSince(answer, first + 1000000));  // never its number
	KeptAnswers::NoteStep(answer, {3, 9});
	uint64_t second = answer.serial;
	EXPECT_GT(second, first);
	KeptAnswers::NoteStep(answer, {1, 9, 40});
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, first), (std::vector<int32_t> {1, 3, 9, 40}));
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, second), (std::vector<int32_t> {1, 9, 40}));
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, answer.serial), std::vector<int32_t> {});
	// A step past the rows the steps may hold together forgets the oldest ones.
	uint64_t third = answer.serial;
	std::vector<int32_t> many;
	for (int32_t row = 100; row < 212; row++) {  // 112 rows: 117 with both steps before
		many.push_back(row);
	}
	KeptAnswers::NoteStep(answer, many);
	EXPECT_FALSE(KeptAnswers::ChangedSince(answer, first));
	std::vector<int32_t> since_second = {1, 9, 40};
	since_second.insert(since_second.end(), many.begin(), many.end());
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, second), since_second);  // 115 rows still fit
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, third), many);
	// A step of more rows than that keeps nothing to go back to: asked from before it, the whole answer.
	uint64_t fourth = answer.serial;
	std::vector<int32_t> most(200);
	for (int32_t row = 0; row < 200; row++) {
		most[static_cast<size_t>(row)] = row;
	}
	KeptAnswers::NoteStep(answer, most);
	EXPECT_FALSE(KeptAnswers::ChangedSince(answer, fourth));
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, answer.serial), std::vector<int32_t> {});
	// Only the latest steps, at most MOST_STEPS of them.
	uint64_t from = answer.serial;
	for (size_t step = 0; step <= KeptAnswers::MOST_STEPS; step++) {
		KeptAnswers::NoteStep(answer, {7});
	}
	EXPECT_FALSE(KeptAnswers::ChangedSince(answer, from));
	EXPECT_EQ(answer.steps.size(), KeptAnswers::MOST_STEPS);
	EXPECT_EQ(KeptAnswers::ChangedSince(answer, answer.steps.front().from), std::vector<int32_t> {7});
}

TEST(KeptAnswers, TakesEveryAnswerOutAndFreesTheirBudget) {
	KeptAnswers answers;
	size_t budget = 25 * sizeof(int64_t);
	answers.Keep("degree;a", Answer(20), budget);
	answers.Keep("count", Answer(1, 7), budget);
	auto taken = answers.TakeAll();
	ASSERT_EQ(taken.size(), 2u);
	EXPECT_EQ(taken.at("count")->columns[0].ints[0], 7);
	// Nothing is kept after it, and the taken answers no longer count against the budget.
	EXPECT_FALSE(answers.Find("degree;a"));
	EXPECT_TRUE(answers.All().empty());
	answers.Keep("degree;b", Answer(25), budget);
	EXPECT_TRUE(answers.Find("degree;b"));
	// The cache keeps no copy of what it gave up: the map taken holds each answer alone.
	EXPECT_EQ(taken.at("degree;a").use_count(), 1);
}

TEST(AnswerOf, ComputesAnAnswerOnceWhileKeptAndOnlyForACallThatKeepsIt) {
	Graph graph(std::vector<std::string> {"a", "b"}, GraphSettings());
	graph.Finish();
	KeptAnswers answers;
	int computed = 0;
	auto compute = [&]() {
		computed++;
		return *Answer(1, computed);
	};
	AlgorithmRequest request;
	request.algorithm = "count";
	auto first = AnswerOf(answers, graph, request, true, compute);
	auto again = AnswerOf(answers, graph, request, true, compute);
	EXPECT_EQ(computed, 1);
	EXPECT_EQ(again.result, first.result);
	EXPECT_TRUE(first.kept && again.kept);
	EXPECT_NE(first.result->serial, 0u);
	// Another parameter, or the full answer, is another answer.
	request.params["damping"] = 0.5;
	auto damped = AnswerOf(answers, graph, request, true, compute);
	request.full = true;
	AnswerOf(answers, graph, request, true, compute);
	EXPECT_EQ(computed, 3);
	EXPECT_NE(damped.result->serial, first.result->serial);
	// A call that keeps no answer (node sets) computes each time, and what it gets has no number.
	request = AlgorithmRequest();
	request.algorithm = "count";
	for (int call = 0; call < 2; call++) {
		auto unkept = AnswerOf(answers, graph, request, false, compute);
		EXPECT_FALSE(unkept.kept);
		EXPECT_EQ(unkept.result->serial, 0u);
		EXPECT_EQ(unkept.result->columns[0].ints[0], 4 + call);
	}
	EXPECT_EQ(AnswerOf(answers, graph, request, true, compute).result, first.result);
}

// The columns of an answer, as numbers, to compare two answers by.
std::vector<std::vector<double>> Cells(const Result &result) {
	std::vector<std::vector<double>> cells;
	for (auto &column : result.columns) {
		cells.emplace_back(column.ints.begin(), column.ints.end());
		cells.back().insert(cells.back().end(), column.reals.begin(), column.reals.end());
	}
	return cells;
}

// a - b and c apart; the change adds b - c. Degrees follow a change, triangle counts are computed again.
TEST(FollowKeptAnswers, BringsTheAnswersThatFollowAlongAndChangesInPlaceOnlyWhatNothingElseHolds) {
	for (bool in_place : {false, true}) {
		for (bool held_elsewhere : {false, true}) {
			Graph graph(std::vector<std::string> {"a", "b", "c"}, GraphSettings());
			graph.AddEdge("a", "b", std::nullopt);
			graph.Finish();
			const std::vector<Graph::EdgeChange> changes = {{graph.Find("b"), graph.Find("c"), 1.0, 1}};
			KeptAnswers from;
			for (const char *algorithm : {"degree", "triangle_count"}) {
				AlgorithmRequest request {algorithm};
				auto answer = std::make_shared<Result>(RunAlgorithm(graph, request));
				answer->serial = KeptAnswers::NextSerial();
				from.Keep(AnswerKey(request), answer, KeptAnswers::Budget(graph));
			}
			const std::string degree = AnswerKey(AlgorithmRequest {"degree"});
			std::shared_ptr<const Result> held = held_elsewhere ? from.Find(degree) : nullptr;
			const Result *before = from.Find(degree).get();
			std::vector<std::vector<double>> cells_before = Cells(*from.Find(degree));
			uint64_t serial_before = from.Find(degree)->serial;

			std::unique_ptr<Graph> changed_copy;
			if (in_place) {
				ASSERT_TRUE(graph.Change(changes));
			} else {
				changed_copy = graph.Changed(changes);
				ASSERT_TRUE(changed_copy);
			}
			const Graph &changed = in_place ? graph : *changed_copy;
			KeptAnswers copies;
			KeptAnswers &to = in_place ? from : copies;
			EXPECT_EQ(FollowKeptAnswers(from, to, changed, changes), 1u);

			auto followed = to.Find(degree);
			ASSERT_TRUE(followed);
			EXPECT_EQ(Cells(*followed), Cells(RunAlgorithm(changed, AlgorithmRequest {"degree"})));
			EXPECT_NE(followed->serial, serial_before);
			EXPECT_EQ(KeptAnswers::ChangedSince(*followed, serial_before), (std::vector<int32_t> {1, 2}));
			EXPECT_FALSE(to.Find(AnswerKey(AlgorithmRequest {"triangle_count"})));
			// Changed where it lies only when the graph is and nothing else holds the answer; what another
			// call holds, or the graph not changed keeps, is as it was.
			EXPECT_EQ(followed.get() == before, in_place && !held_elsewhere);
			if (held) {
				EXPECT_EQ(Cells(*held), cells_before);
			}
			if (!in_place) {
				EXPECT_EQ(Cells(*from.Find(degree)), cells_before);
			}
		}
	}
}

TEST(NodeSetOf, ReadsASetOnceWhileItHoldsAndKeepsNoneWhereTheDatabaseHasViews) {
	struct Case {
		const char *what;
		const char *stamp;  // the first call's
		const char *then;   // the second call's
		const char *sql;
		bool views;
		std::function<void(DataVersion &)> between;  // after the first call
		int reads;
	};
	const std::string chosen = "SELECT k FROM chosen";
	const std::vector<Case> cases = {
	    {"kept", "s", "s", chosen.c_str(), false, [](DataVersion &) {}, 1},
	    {"another table moved", "s", "s", chosen.c_str(), false, [](DataVersion &v) { v.TablesMoved({"other"}); }, 1},
	    {"its table moved", "s", "s", chosen.c_str(), false, [](DataVersion &v) { v.TablesMoved({"chosen"}); }, 2},
	    {"every table moved", "s", "s", chosen.c_str(), false, [](DataVersion &v) { v.Moved(); }, 2},
	    {"another stamp", "s", "t", chosen.c_str(), false, [](DataVersion &) {}, 2},
	    {"a call that keeps nothing", "", "", chosen.c_str(), false, [](DataVersion &) {}, 2},
	    {"a function call", "s", "s", "SELECT k FROM read_csv('c.csv')", false, [](DataVersion &) {}, 2},
	    {"views", "s", "s", chosen.c_str(), true, [](DataVersion &) {}, 2},
	};
	for (auto &c : cases) {
		KeptNodeSets sets;
		DataVersion version;
		int reads = 0, asked = 0;
		auto read = [&]() {
			reads++;
			return std::vector<int32_t> {3, 1};
		};
		auto has_views = [&]() {
			asked++;
			return c.views;
		};
		EXPECT_EQ(NodeSetOf(sets, version, c.sql, c.stamp, version.Mark(), read, has_views),
		          (std::vector<int32_t> {3, 1}))
		    << c.what;
		c.between(version);
		EXPECT_EQ(NodeSetOf(sets, version, c.sql, c.then, version.Mark(), read, has_views),
		          (std::vector<int32_t> {3, 1}))
		    << c.what;
		EXPECT_EQ(reads, c.reads) << c.what;
		if (c.views) {
			EXPECT_EQ(asked, 1) << c.what;  // not asked again while the sight of them stands
		}
	}
}

TEST(KeptNodeSets, UsesASetAgainAtItsStampWhileNoTableItReadsMoved) {
	const std::string sql = "SELECT k FROM chosen";
	struct Case {
		const char *what;
		std::function<void(DataVersion &)> after;
		const char *stamp;  // the finding call's; the set was kept at "s"
		bool reused;
	};
	for (const auto &c : std::vector<Case> {
	         {"nothing moved", [](DataVersion &) {}, "s", true},
	         {"a table the query does not read", [](DataVersion &v) { v.TablesMoved({"other"}); }, "s", true},
	         {"the table it reads", [](DataVersion &v) { v.TablesMoved({"main.Chosen"}); }, "s", false},
	         {"every table", [](DataVersion &v) { v.Moved(); }, "s", false},
	         {"nothing moved, another stamp", [](DataVersion &) {}, "s2", false}}) {
		DataVersion version;
		KeptNodeSets sets;
		sets.Keep(sql, "s", {3, 1, 2}, version.Mark());
		c.after(version);
		auto found = sets.Find(sql, c.stamp, version);
		EXPECT_EQ(found.has_value(), c.reused) << c.what;
		if (found) {
			EXPECT_EQ(*found, (std::vector<int32_t> {3, 1, 2}));
		}
		EXPECT_FALSE(sets.Find("SELECT k FROM other", "s", version));
	}
}

TEST(KeptNodeSets, ForgetsSetsPastTheMostAndWhenCleared) {
	DataVersion version;
	KeptNodeSets sets;
	uint64_t mark = version.Mark();
	for (size_t at = 0; at < KeptNodeSets::MOST; at++) {
		sets.Keep("SELECT k FROM t" + std::to_string(at), "s", {int32_t(at)}, mark);
	}
	EXPECT_TRUE(sets.Find("SELECT k FROM t0", "s", version));
	sets.Keep("SELECT k FROM last", "s", {7}, mark);
	EXPECT_FALSE(sets.Find("SELECT k FROM t0", "s", version));
	EXPECT_TRUE(sets.Find("SELECT k FROM last", "s", version));

	EXPECT_FALSE(sets.ViewsSeen("s", version));
	sets.SawViews("s", mark);
	EXPECT_TRUE(sets.ViewsSeen("s", version));
	EXPECT_FALSE(sets.ViewsSeen("s2", version));  // a caller at another stamp is asked again
	version.TablesMoved({"t"});
	EXPECT_TRUE(sets.ViewsSeen("s", version));  // a write makes no view go
	version.Moved();
	EXPECT_FALSE(sets.ViewsSeen("s", version));  // DDL may have
	sets.SawViews("s", version.Mark());
	sets.Clear();
	EXPECT_FALSE(sets.Find("SELECT k FROM last", "s", version));
	EXPECT_FALSE(sets.ViewsSeen("s", version));
}

// The road of one call: the graph kept under its queries used again while its stamp and the data version say
// so, followed where announced writes moved its edge tables (taken out of the cache when nothing else holds
// it), else read; kept afterwards at the call's mark, or at none when a write began meanwhile.
TEST(GraphOf, UsesFollowsOrReadsTheKeptGraphAndKeepsWhatItGives) {
	const std::string nodes = "SELECT id FROM node";
	const std::string edges = "SELECT s, d, NULL FROM rel AS r";
	auto announce = [](DataVersion &v, GraphJournal &j) { j.Announce(v, "rel", Step("", "1"), j.Begin(v, "rel")); };
	struct Case {
		const char *what;
		std::function<void(DataVersion &, GraphJournal &)> after;
		const char *stamp;
		bool same_nodes;  // what the node query gives, when asked
		int follows_to;   // what following gives (0: it cannot follow)
		int gives;        // the graph the call uses: 1 the kept one, 2 a fresh read, others followed
		const char *asked;  // what the call asked: n(odes), f(ollow, then whether alone), r(ead)
	};
	const std::vector<Case> cases = {
	    {"nothing changed", [](DataVersion &, GraphJournal &) {}, "s", true, 0, 1, ""},
	    {"a table neither query names", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"notes"}); }, "s", true, 0, 1,
	     ""},
	    {"another stamp", [](DataVersion &, GraphJournal &) {}, "s2", true, 0, 2, "r"},
	    {"the node table moved, the same nodes", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"node"}); }, "s",
	     true, 0, 1, "n"},
	    {"the node table moved, other nodes", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"node"}); }, "s",
	     false, 0, 2, "nr"},
	    {"an announced write", announce, "s", true, 3, 3, "fA"},
	    {"an announced write that cannot be followed", announce, "s", true, 0, 2, "fAr"},
	    {"a write nobody announced", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"rel"}); }, "s", true, 3, 2, "r"},
	    {"every table moved", [](DataVersion &v, GraphJournal &) { v.Moved(); }, "s", true, 3, 2, "r"},
	};
	for (auto &c : cases) {
		DataVersion version;
		GraphJournal journal;
		GraphCache cache;
		cache.Store("k", "s", Box(1), version.Mark());
		c.after(version, journal);
		std::string asked;
		SameNodes same = [&](const std::shared_ptr<const void> &graph) {
			EXPECT_EQ(*static_cast<const int *>(graph.get()), 1) << c.what;
			asked += "n";
			return c.same_nodes;
		};
		FollowGraph follow = [&](const std::shared_ptr<const void> &graph, bool alone, uint64_t, bool) {
			EXPECT_EQ(*static_cast<const int *>(graph.get()), 1) << c.what;
			asked += alone ? "fA" : "f";
			return c.follows_to ? Box(c.follows_to) : nullptr;
		};
		ReadGraph read = [&]() {
			asked += "r";
			return Box(2);
		};
		uint64_t mark = version.Mark();
		auto graph = GraphOf(cache, version, journal, mark, "k", c.stamp, nodes, edges, same, follow, read);
		EXPECT_EQ(*static_cast<const int *>(graph.get()), c.gives) << c.what;
		EXPECT_EQ(asked, c.asked) << c.what;
		// Kept for the next call, at its stamp and mark.
		auto kept = cache.Find("k");
		EXPECT_EQ(Unbox(kept), c.gives) << c.what;
		EXPECT_EQ(kept->stamp, c.stamp) << c.what;
		EXPECT_EQ(kept->mark, mark) << c.what;
	}
	// Without a stamp nothing is kept or used again: the graph is read.
	{
		DataVersion version;
		GraphJournal journal;
		GraphCache cache;
		cache.Store("k", "", Box(1), version.Mark());
		int reads = 0;
		auto graph = GraphOf(cache, version, journal, version.Mark(), "k", "", nodes, edges, nullptr, nullptr, [&]() {
			reads++;
			return Box(2);
		});
		EXPECT_EQ(*static_cast<const int *>(graph.get()), 2);
		EXPECT_EQ(reads, 1);
	}
	// A graph another call still reads is handed over to be copied, not changed where it lies.
	{
		DataVersion version;
		GraphJournal journal;
		GraphCache cache;
		cache.Store("k", "s", Box(1), version.Mark());
		auto reading = cache.Find("k");
		announce(version, journal);
		bool was_alone = true;
		auto graph = GraphOf(cache, version, journal, version.Mark(), "k", "s", nodes, edges, nullptr,
		                     [&](const std::shared_ptr<const void> &, bool alone, uint64_t, bool) {
			                     was_alone = alone;
			                     return Box(3);
		                     },
		                     nullptr);
		EXPECT_FALSE(was_alone);
		EXPECT_EQ(*static_cast<const int *>(graph.get()), 3);
	}
	// A write to an edge table begun after the call's mark (another connection's, before its rows are
	// announced): a followed graph is read again, and what the call read is kept at no mark.
	{
		DataVersion version;
		GraphJournal journal;
		GraphCache cache;
		cache.Store("k", "s", Box(1), version.Mark());
		announce(version, journal);
		uint64_t mark = version.Mark();
		std::string asked;
		auto graph = GraphOf(
		    cache, version, journal, mark, "k", "s", nodes, edges, nullptr,
		    [&](const std::shared_ptr<const void> &, bool, uint64_t, bool) {
			    journal.Begin(version, "rel");  // meanwhile
			    asked += "f";
			    return Box(3);
		    },
		    [&]() {
			    asked += "r";
			    return Box(2);
		    });
		EXPECT_EQ(asked, "fr");
		EXPECT_EQ(*static_cast<const int *>(graph.get()), 2);
		EXPECT_EQ(cache.Find("k")->mark, 0u);
	}
}

} // namespace

// A graph read at a mark of the data version, the moves made after it (announced writes go through the
// journal as sovra_graph_journal puts them there), and what the data version then says of the graph.
TEST(ReuseByVersion, ReusesFollowsOrReadsAfreshByWhatMovedSinceTheGraphWasRead) {
	const std::string nodes = "SELECT id FROM node ORDER BY id";
	const std::string edges = "SELECT s.target_id, d.target_id, NULL FROM Rel_Src AS s, rel_dst AS d WHERE s.source_id = "
	                          "d.source_id";
	auto announce = [](DataVersion &version, GraphJournal &journal, const std::string &table) {
		journal.Announce(version, table, Step("", "1"), journal.Begin(version, table));
	};
	struct Case {
		const char *what;
		std::function<void(DataVersion &, GraphJournal &)> after;
		bool fresh;
		Reuse reuse;
		bool nodes_moved;
	};
	const std::vector<Case> cases = {
	    {"nothing moved", [](DataVersion &, GraphJournal &) {}, false, Reuse::GRAPH, false},
	    {"a table neither query names", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"notes"}); }, false,
	     Reuse::GRAPH, false},
	    {"a table whose name holds an edge table's", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"rel_dst_x"}); },
	     false, Reuse::GRAPH, false},
	    {"the node table", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"node"}); }, false,
	     Reuse::IF_SAME_NODES, true},
	    {"the node table, named with its schema and quotes",
	     [](DataVersion &v, GraphJournal &) { v.TablesMoved({"main.\"NODE\""}); }, false, Reuse::IF_SAME_NODES, true},
	    {"every table", [](DataVersion &v, GraphJournal &) { v.Moved(); }, true, Reuse::NONE, false},
	    {"an edge table, not announced", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"rel_src"}); }, true,
	     Reuse::NONE, false},
	    {"announced writes to both edge tables", [&](DataVersion &v, GraphJournal &j) {
		     announce(v, j, "rel_src");
		     announce(v, j, "rel_dst");
		     announce(v, j, "rel_src");
	     }, false, Reuse::NONE, false},
	    {"an announced write and the node table", [&](DataVersion &v, GraphJournal &j) {
		     announce(v, j, "rel_dst");
		     v.TablesMoved({"node"});
	     }, false, Reuse::NONE, true},
	    {"an announced write after one that was not", [&](DataVersion &v, GraphJournal &j) {
		     v.TablesMoved({"rel_src"});
		     announce(v, j, "rel_src");
	     }, true, Reuse::NONE, false},
	    {"a write that was not announced after one that was", [&](DataVersion &v, GraphJournal &j) {
		     announce(v, j, "rel_src");
		     v.TablesMoved({"rel_src"});
	     }, true, Reuse::NONE, false},
	    {"every table, then an announced write", [&](DataVersion &v, GraphJournal &j) {
		     v.Moved();
		     announce(v, j, "rel_src");
	     }, true, Reuse::NONE, false},
	};
	for (auto &c : cases) {
		DataVersion version;
		GraphJournal journal;
		// Announced before the graph was read: a move the graph has seen.
		announce(version, journal, "rel_src");
		uint64_t mark = version.Mark();
		c.after(version, journal);
		auto verdict = ReuseByVersion(version, journal, mark, nodes, edges);
		EXPECT_EQ(verdict.fresh, c.fresh) << c.what;
		if (!c.fresh) {
			EXPECT_EQ(verdict.reuse, c.reuse) << c.what;
			EXPECT_EQ(verdict.nodes_moved, c.nodes_moved) << c.what;
		}
	}
	// A mark the version never gave holds nothing.
	DataVersion version;
	GraphJournal journal;
	EXPECT_TRUE(ReuseByVersion(version, journal, 0, nodes, edges).fresh);
	EXPECT_TRUE(ReuseByVersion(version, journal, version.Mark() + 1, nodes, edges).fresh);
}

// A write is told when it begins and when its rows are announced; a graph read between the two (by any
// connection) may hold the write's rows or not, and follows neither it nor a write whose table moved
// otherwise between its begin and its announcement.
TEST(ReuseByVersion, FollowsOnlyWritesBegunAfterTheGraphWasRead) {
	const std::string nodes = "SELECT id FROM node";
	const std::string edges = "SELECT s.target_id, d.target_id, NULL FROM rel_src AS s, rel_dst AS d WHERE s.source_id = "
	                          "d.source_id";
	// Each case reads the graph (`read()` takes the mark) where its writes say.
	struct Case {
		const char *what;
		std::function<void(DataVersion &, GraphJournal &, const std::function<void()> &)> run;
		bool fresh;
	};
	auto announce = [](DataVersion &v, GraphJournal &j, uint64_t begun) {
		j.Announce(v, "rel_src", Step("", "1"), begun);
	};
	const std::vector<Case> cases = {
	    {"begun and announced after the read", [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     announce(v, j, j.Begin(v, "rel_src"));
	     }, false},
	    {"two writes, each begun after the one before was announced",
	     [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     announce(v, j, j.Begin(v, "rel_src"));
		     announce(v, j, j.Begin(v, "rel_src"));
	     }, false},
	    {"begun before the read, announced after", [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     uint64_t begun = j.Begin(v, "rel_src");
		     read();
		     announce(v, j, begun);
	     }, true},
	    {"begun after the read, not announced yet", [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     j.Begin(v, "rel_src");
	     }, true},
	    {"begun, the table moved otherwise, then announced",
	     [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     uint64_t begun = j.Begin(v, "rel_src");
		     v.TablesMoved({"rel_src"});
		     announce(v, j, begun);
	     }, true},
	    {"two writes of the table begun before either was announced",
	     [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     uint64_t first = j.Begin(v, "rel_src");
		     uint64_t second = j.Begin(v, "rel_src");
		     announce(v, j, second);
		     announce(v, j, first);
	     }, true},
	    {"the same, announced in the order they began",
	     [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     uint64_t first = j.Begin(v, "rel_src");
		     uint64_t second = j.Begin(v, "rel_src");
		     announce(v, j, first);
		     announce(v, j, second);
	     }, true},
	    {"announced with a number no begin gave", [&](DataVersion &v, GraphJournal &j, const std::function<void()> &read) {
		     read();
		     uint64_t begun = j.Begin(v, "rel_src");
		     announce(v, j, begun + 7);
	     }, true},
	};
	for (auto &c : cases) {
		DataVersion version;
		GraphJournal journal;
		uint64_t mark = 0;
		c.run(version, journal, [&]() { mark = version.Mark(); });
		auto verdict = ReuseByVersion(version, journal, mark, nodes, edges);
		EXPECT_EQ(verdict.fresh, c.fresh) << c.what;
		if (!c.fresh) {
			EXPECT_EQ(verdict.reuse, Reuse::NONE) << c.what;
		}
	}
}

// At the stamp it was kept at, the data version alone judges a kept graph: it follows the writes since only
// where they were all announced writes to its edge tables. At another stamp it is read again.
TEST(JudgeKept, ReusesFollowsOrReadsAfreshByTheDataVersionAtItsStamp) {
	const std::string nodes = "SELECT id FROM node";
	const std::string edges = "SELECT s, d, NULL FROM rel AS r";
	struct Case {
		const char *what;
		std::function<void(DataVersion &, GraphJournal &)> after;
		Reuse reuse;
		bool follow;
		const char *stamp = "s";  // the call's; the graph was kept at "s"
	};
	auto announce = [](DataVersion &v, GraphJournal &j) { j.Announce(v, "rel", Step("", "1"), j.Begin(v, "rel")); };
	const std::vector<Case> cases = {
	    {"nothing changed", [](DataVersion &, GraphJournal &) {}, Reuse::GRAPH, false},
	    {"the node table moved", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"node"}); },
	     Reuse::IF_SAME_NODES, false},
	    {"an announced write", announce, Reuse::NONE, true},
	    {"an announced write and the node table", [&](DataVersion &v, GraphJournal &j) {
		     announce(v, j);
		     v.TablesMoved({"node"});
	     },
	     Reuse::NONE, true},
	    {"a write nobody announced", [](DataVersion &v, GraphJournal &) { v.TablesMoved({"rel"}); }, Reuse::NONE,
	     false},
	    {"every table moved", [](DataVersion &v, GraphJournal &) { v.Moved(); }, Reuse::NONE, false},
	    {"nothing changed, another stamp", [](DataVersion &, GraphJournal &) {}, Reuse::NONE, false, "s2"},
	    {"an announced write, another stamp", announce, Reuse::NONE, false, "s2"},
	};
	for (auto &c : cases) {
		DataVersion version;
		GraphJournal journal;
		GraphCache::Kept kept {Box(1), "s", version.Mark()};
		c.after(version, journal);
		auto verdict = JudgeKept(version, journal, kept, c.stamp, nodes, edges);
		EXPECT_EQ(verdict.reuse, c.reuse) << c.what;
		EXPECT_EQ(verdict.follow, c.follow) << c.what;
	}
}
