#include "onnx_sessions.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace sovra::onnx;

namespace {

struct Probe {
	int number;
};

using Cache = KeptSessions<Probe>;

std::shared_ptr<Probe> Make(int number) {
	return std::make_shared<Probe>(Probe {number});
}

int NumberOf(const std::shared_ptr<Probe> &probe) {
	return probe ? probe->number : -1;
}

} // namespace

// A session answers only the bytes it was opened from: a file rewritten in place, with the same size or
// not, misses and its new session takes the old one's place; the use is part of the key.
TEST(KeptSessions, AnswersOnlyTheBytesASessionWasOpenedFrom) {
	Cache cache(4, 1000);
	cache.Keep("infer/1", "/m.onnx", "network A", Make(1));
	struct Case {
		const char *use;
		const char *path;
		const char *bytes;
		int expected;
	};
	const Case cases[] = {
	    {"infer/1", "/m.onnx", "network A", 1},
	    {"infer/1", "/m.onnx", "network B", -1},   // rewritten, same size
	    {"infer/1", "/m.onnx", "network A2", -1},  // rewritten, longer
	    {"infer/1", "/m.onnx", "network", -1},     // a prefix of the kept bytes
	    {"infer/1", "/n.onnx", "network A", -1},   // another file with the same bytes
	    {"quantiles/1", "/m.onnx", "network A", -1},
	};
	for (auto &c : cases) {
		EXPECT_EQ(NumberOf(cache.Find(c.use, c.path, c.bytes)), c.expected) << c.use << " " << c.path << " " << c.bytes;
	}
	cache.Keep("infer/1", "/m.onnx", "network B", Make(2));
	EXPECT_EQ(cache.Count(), 1u);
	EXPECT_EQ(cache.Bytes(), 9u);
	EXPECT_EQ(NumberOf(cache.Find("infer/1", "/m.onnx", "network A")), -1);
	EXPECT_EQ(NumberOf(cache.Find("infer/1", "/m.onnx", "network B")), 2);
	cache.Keep("quantiles/1", "/m.onnx", "network B", Make(3));
	EXPECT_EQ(NumberOf(cache.Find("infer/1", "/m.onnx", "network B")), 2);
	EXPECT_EQ(NumberOf(cache.Find("quantiles/1", "/m.onnx", "network B")), 3);
}

// Beyond the number of sessions or the bytes of their files the least recently used go (a find counts as
// a use); a file above the byte bound is not kept; a dropped session lives on while a caller holds it.
TEST(KeptSessions, KeepsWithinItsBoundsDroppingTheLeastRecentlyUsed) {
	Cache cache(3, 100);
	cache.Keep("u", "/a", std::string(30, 'a'), Make(1));
	cache.Keep("u", "/b", std::string(30, 'b'), Make(2));
	cache.Keep("u", "/c", std::string(30, 'c'), Make(3));
	EXPECT_EQ(NumberOf(cache.Find("u", "/a", std::string(30, 'a'))), 1);  // /b is now the least recent
	std::shared_ptr<Probe> held = cache.Find("u", "/b", std::string(30, 'b'));
	cache.Find("u", "/a", std::string(30, 'a'));
	cache.Find("u", "/c", std::string(30, 'c'));  // order: b, a, c
	std::weak_ptr<Probe> dropped = held;
	cache.Keep("u", "/d", std::string(5, 'd'), Make(4));  // four sessions: /b goes
	EXPECT_EQ(cache.Count(), 3u);
	EXPECT_EQ(NumberOf(cache.Find("u", "/b", std::string(30, 'b'))), -1);
	EXPECT_EQ(NumberOf(held), 2);
	held.reset();
	EXPECT_TRUE(dropped.expired());
	cache.Keep("u", "/e", std::string(70, 'e'), Make(5));  // /a goes for the number, then /c for the bytes
	EXPECT_EQ(cache.Count(), 2u);
	EXPECT_EQ(cache.Bytes(), 75u);
	EXPECT_EQ(NumberOf(cache.Find("u", "/c", std::string(30, 'c'))), -1);
	EXPECT_EQ(NumberOf(cache.Find("u", "/d", std::string(5, 'd'))), 4);
	EXPECT_EQ(NumberOf(cache.Find("u", "/e", std::string(70, 'e'))), 5);
	cache.Keep("u", "/f", std::string(101, 'f'), Make(6));
	EXPECT_EQ(NumberOf(cache.Find("u", "/f", std::string(101, 'f'))), -1);
	EXPECT_EQ(cache.Count(), 2u);
	cache.Keep("u", "/d", std::string(101, 'd'), Make(7));  // a rewrite above the bound drops the old one too
	EXPECT_EQ(NumberOf(cache.Find("u", "/d", std::string(5, 'd'))), -1);
	EXPECT_EQ(cache.Count(), 1u);
	EXPECT_EQ(cache.Bytes(), 70u);
}

// A file is read whole, also past one read's buffer; a missing file, a folder and an empty file read as
// nothing (their session is opened from the path, whose error names the file).
TEST(ModelFiles, ReadWholeOrNotAtAll) {
	char folder[] = "/tmp/sovra_sessions_XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	std::string dir = folder;
	std::string big(200000, '\0');
	for (size_t i = 0; i < big.size(); i++) {
		big[i] = static_cast<char>(i * 7 % 251);
	}
	std::ofstream(dir + "/big.onnx", std::ios::binary) << big;
	std::ofstream(dir + "/empty.onnx", std::ios::binary).close();
	auto read = ReadModelFile(dir + "/big.onnx");
	ASSERT_TRUE(read.has_value());
	EXPECT_EQ(*read, big);
	EXPECT_FALSE(ReadModelFile(dir + "/absent.onnx").has_value());
	EXPECT_FALSE(ReadModelFile(dir).has_value());
	EXPECT_FALSE(ReadModelFile(dir + "/empty.onnx").has_value());
	std::remove((dir + "/big.onnx").c_str());
	std::remove((dir + "/empty.onnx").c_str());
	rmdir(folder);
}

TEST(ModelFiles, AModelThatMayNameAnotherFileIsSeen) {
	// A tensor's external data entry: key "location", value the file's name.
	std::string external = std::string("\x0a\x08location\x12\x0bweights.bin", 23);
	EXPECT_TRUE(MayNameOtherFiles("graph" + external + "rest"));
	EXPECT_FALSE(MayNameOtherFiles("graph\x0a\x06offset\x12\x01" "0 rest"));
}
