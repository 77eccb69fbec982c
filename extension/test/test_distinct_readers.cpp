// The two things a `distinct(...)` call stands for, as the planners read them: the wrapper of a query's
// projected items (distinct rows: `plan::ProjectedItems` reads its values in its place,
// `plan::DistinctProjection` the wrapper itself) and the wrapper of an aggregate's argument
// (`count(distinct(x))`: `plan::DistinctArgument` reads x). Each case prints what the readers return and
// checks the SQL the compile writes from it.
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace sovra;

namespace {

using query_trees::Root;

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age"});
	}
};

const std::string PEOPLE = "[0,p,Person]";

struct ReaderCase {
	const char *name;
	std::string projections;
	// One line per projected item, then "distinct rows" when the query has a wrapper of its items, then
	// "argument <tree>" for each projected aggregate whose argument is a wrapper of one value.
	std::string read;
	// Text the compiled SQL holds, and text it must not hold; or, when `refused` is set, the words of the
	// compile's error.
	std::string holds;
	std::string lacks;
	std::string refused;
};

std::string Read(const AstNode &query) {
	std::string out;
	for (auto *item : plan::ProjectedItems(query)) {
		out += "item " + DumpTree(*item) + "\n";
	}
	if (const AstNode *wrapper = plan::DistinctProjection(query)) {
		out += "distinct rows of " + std::to_string(wrapper->ChildCount()) + "\n";
	}
	for (auto *item : plan::ProjectedItems(query)) {
		const AstNode *call = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item;
		for (auto &child : call->children) {
			if (!plan::IsAggregateCall(*call)) {
				break;
			}
			if (const AstNode *value = plan::DistinctArgument(*child)) {
				out += "argument " + DumpTree(*value) + "\n";
			}
		}
	}
	return out;
}

class DistinctReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(DistinctReaders, ReadTheWrapperTheyMean) {
	const ReaderCase &c = GetParam();
	std::string tree = Root(c.projections, "", PEOPLE);
	AstNodePtr root = ReadTree(tree);
	EXPECT_EQ(Read(*root), c.read);
	Model m;
	if (!c.refused.empty()) {
		try {
			CompileQuery(tree, m.catalog.Snapshot(), CompileOptions());
			ADD_FAILURE() << "the compile took " << c.name;
		} catch (const std::runtime_error &e) {
			EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
		}
		return;
	}
	std::string sql = CompileQuery(tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find(c.holds), std::string::npos) << sql;
	if (!c.lacks.empty()) {
		EXPECT_EQ(sql.find(c.lacks), std::string::npos) << sql;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DistinctReaders,
    ::testing::Values(
        ReaderCase {"plain_items", "[1,name,p][1,age,p]", "item [1,name,p]\nitem [1,age,p]\n", "SELECT ",
                    "DISTINCT", ""},
        ReaderCase {"distinct_rows", "[6,distinct,,[1,name,p][1,age,p]]",
                    "item [1,name,p]\nitem [1,age,p]\ndistinct rows of 2\n", "SELECT DISTINCT ", "", ""},
        // The wrapper's values stand in its place, before the items after it.
        ReaderCase {"distinct_rows_then_an_item", "[6,distinct,,[1,name,p]][7,years,,[1,age,p]]",
                    "item [1,name,p]\nitem [7,years,,[1,age,p]]\ndistinct rows of 1\n", "SELECT DISTINCT ", "", ""},
        // A wrapper inside an aggregate is the aggregate's, not the query's: its rows are not distinct.
        ReaderCase {"distinct_argument", "[1,name,p][6,count,,[6,distinct,,[1,age,p]]]",
                    "item [1,name,p]\nitem [6,count,,[6,distinct,,[1,age,p]]]\nargument [1,age,p]\n",
                    "count(DISTINCT ", "SELECT DISTINCT", ""},
        ReaderCase {"named_distinct_argument", "[7,ages,,[6,count,,[6,distinct,,[1,age,p]]]]",
                    "item [7,ages,,[6,count,,[6,distinct,,[1,age,p]]]]\nargument [1,age,p]\n", "count(DISTINCT ",
                    "SELECT DISTINCT", ""},
        // Both at once: distinct rows of a distinct count.
        ReaderCase {"both", "[6,distinct,,[1,name,p][6,count,,[6,distinct,,[1,age,p]]]]",
                    "item [1,name,p]\nitem [6,count,,[6,distinct,,[1,age,p]]]\ndistinct rows of 2\n"
                    "argument [1,age,p]\n",
                    "SELECT DISTINCT ", "", ""},
        // A wrapper of two values in an aggregate is no argument of one value: the compile refuses it.
        ReaderCase {"two_values_in_an_aggregate", "[6,count,,[6,distinct,,[1,name,p][1,age,p]]]",
                    "item [6,count,,[6,distinct,,[1,name,p][1,age,p]]]\n", "", "",
                    "distinct inside an aggregate takes one value"},
        // Outside a projection and an aggregate's argument a wrapper means nothing: refused.
        ReaderCase {"wrapper_in_a_value", "[6,coalesce,,[6,distinct,,[1,age,p]][5,,0]]",
                    "item [6,coalesce,,[6,distinct,,[1,age,p]][5,,0]]\n", "", "",
                    "distinct(...) stands only as a projection"}),
    [](const ::testing::TestParamInfo<ReaderCase> &info) { return std::string(info.param.name); });

} // namespace
