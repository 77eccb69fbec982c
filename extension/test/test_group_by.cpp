// The GROUP BY of one statement from the keys the plan takes (DecideGroupBy) and its one printer
// (PrintGroupBy): hand-made parts, each with the text its writer would have given it, to the clause printed.
#include "ast.hpp"
#include "group_by.hpp"
#include "group_by_parts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using namespace sovra;
using compile::GroupByParts;
using compile::SourcesDecision;

namespace {

// The parts of a query grouped per company c, with items, values, a window's member and per() keys.
struct Parts {
	AstNodePtr company = NewNode(NodeCode::VARIABLE, "c", "Company");
	AstNodePtr title = NewNode(NodeCode::COLUMN, "title", "c");
	AstNodePtr name = NewNode(NodeCode::COLUMN, "name", "p");
	AstNodePtr age = NewNode(NodeCode::COLUMN, "age", "p");
	AstNodePtr rank_of = NewNode(NodeCode::COLUMN, "since", "p");
	AstNodePtr person = NewNode(NodeCode::VARIABLE, "p", "Person");
	AstNodePtr order = NewNode(NodeCode::VARIABLE, "o", "Order");
	std::map<const AstNode *, std::string> correlated_sql {{person.get(), "\"p\".\"id\""},
	                                                       {order.get(), "\"o\".\"id\""}};
	SourcesDecision::GroupKeys decided;
	GroupByParts written;
	// Per company, its title an item the groups take, the person's name one grouped already; a condition on the
	// groups reading the person's age; a window ranking them by the person's start; totals per person and per
	// order beside the groups, the order's key grouped already.
	Parts() {
		decided.keys = {company.get()};
		decided.items = {title.get(), name.get()};
		decided.values = {age.get()};
		decided.joining = {title.get(), age.get()};
		decided.windows = {rank_of.get()};
		decided.windows_joining = {rank_of.get()};
		decided.correlated = {person.get(), order.get()};
		decided.correlated_joining = {person.get()};
		written.aggregates = true;
		written.keys = {{company.get(), "\"c\".\"id\""}};
		written.plain_items = {{title.get(), "\"c\".\"title\""}, {name.get(), "\"p\".\"name\""}};
		written.items_and_values = {{title.get(), "\"c\".\"title\""}, {name.get(), "\"p\".\"name\""},
		                            {age.get(), "\"p\".\"age\""}};
		written.window_values = {{rank_of.get(), "\"p\".\"since\""}};
		written.correlated = [this](const AstNode &key) { return correlated_sql.at(&key); };
		written.entity_tags = {"\"c\".\"__sovra_tag\""};
	}
};

struct GroupByCase {
	const char *name;
	std::function<void(Parts &)> change;  // what the case changes of the query above
	std::string printed;
};

class GroupByOfStatement : public ::testing::TestWithParam<GroupByCase> {};

TEST_P(GroupByOfStatement, TakesThePartsThePlanJoins) {
	Parts parts;
	GetParam().change(parts);
	EXPECT_EQ(plan::PrintGroupBy(compile::DecideGroupBy(parts.decided, parts.written)), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, GroupByOfStatement,
    ::testing::Values(
        // The key, the item and the value the groups join by, the window's member, the person the total is
        // correlated on (not the order, grouped already), then the company's tag.
        GroupByCase {"keys_items_values_windows_correlated_and_tags", [](Parts &) {},
                     " GROUP BY \"c\".\"id\", \"c\".\"title\", \"p\".\"age\", \"p\".\"since\", \"p\".\"id\", "
                     "\"c\".\"__sovra_tag\""},
        // No key named, the query aggregating its rows: its plain items group it, beside the correlated key and
        // the tag; what the plan takes of items and values is not read.
        GroupByCase {"plain_items_where_no_key",
                     [](Parts &p) {
	                     p.decided.keys.clear();
	                     p.written.keys.clear();
                     },
                     " GROUP BY \"c\".\"title\", \"p\".\"name\", \"p\".\"id\", \"c\".\"__sovra_tag\""},
        // Neither a key nor an aggregate over the rows: no groups, whatever is correlated or tagged.
        GroupByCase {"no_groups_without_a_key_or_an_aggregate",
                     [](Parts &p) {
	                     p.decided.keys.clear();
	                     p.written.keys.clear();
	                     p.written.aggregates = false;
	                     p.decided.joining.clear();
	                     p.decided.windows_joining.clear();
                     },
                     ""},
        // Under rollup the dimensions alone: no item, value, window member, correlated key or tag joins them.
        GroupByCase {"rollup_takes_its_dimensions",
                     [](Parts &p) {
	                     p.written.rollup = true;
	                     p.written.keys.push_back({p.title.get(), "\"c\".\"title\""});
	                     p.written.entity_tags.clear();
                     },
                     " GROUP BY ROLLUP (\"c\".\"id\", \"c\".\"title\")"},
        // Correlated on both keys: both join the groups, in the order the plan found them.
        GroupByCase {"every_correlated_key_joining",
                     [](Parts &p) {
	                     p.decided.correlated_joining.insert(p.order.get());
	                     p.written.entity_tags.clear();
	                     p.decided.windows_joining.clear();
                     },
                     " GROUP BY \"c\".\"id\", \"c\".\"title\", \"p\".\"age\", \"p\".\"id\", \"o\".\"id\""}),
    [](const ::testing::TestParamInfo<GroupByCase> &info) { return std::string(info.param.name); });

// A correlated key is written only where the GROUP BY takes it: writing one joins what it reads.
TEST(GroupByOfStatement, AsksTheWriterOnlyForTheCorrelatedKeysItTakes) {
	Parts parts;
	std::vector<const AstNode *> asked;
	parts.written.correlated = [&](const AstNode &key) {
		asked.push_back(&key);
		return parts.correlated_sql.at(&key);
	};
	compile::DecideGroupBy(parts.decided, parts.written);
	EXPECT_EQ(asked, std::vector<const AstNode *>({parts.person.get()}));
	parts.written.rollup = true;
	asked.clear();
	compile::DecideGroupBy(parts.decided, parts.written);
	EXPECT_TRUE(asked.empty());
}

} // namespace
