/*
 * Turns a JSON transformer configuration and per-row property values into a float matrix, collects
 * edges as row-number pairs, and reads predictions back from logits. ParseTransformerConfig fills
 * the configuration, PlanFeatures gives each encoded part of a property a matrix column, and
 * FeatureMatrix writes values through that plan, addressing sources by their index in it. The plan
 * points into the configuration's category maps and the matrix keeps a reference to the plan, so
 * the configuration must outlive the plan and the plan the matrix. EdgeListBuilder works apart
 * from these on two parallel vectors, which its methods keep the same length.
 */
#include "onnx_features.hpp"
#include "onnx_json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace sovra {
namespace onnx {

namespace {

// The table of these is searched by halving, so it has to stay sorted by `code`. `lower` is
// appended as a NUL-terminated string and may therefore hold more than one code point.
struct LowerEntry {
	uint32_t code;
	const char *lower;
};

// Both ends are inclusive. InRanges needs its ranges ascending and without overlap.
struct CodeRange {
	uint32_t low;
	uint32_t high;
};

#include "onnx_text_tables.inc"

template <size_t N>
bool InRanges(const CodeRange (&ranges)[N], uint32_t cp) {
	size_t lo = 0, hi = N;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (ranges[mid].high < cp) {
			lo = mid + 1;
		} else if (ranges[mid].low > cp) {
			hi = mid;
		} else {
			return true;
		}
	}
	return false;
}

// Returns nullptr for a code point without an entry; LowerText then writes the code point
// unchanged.
const char *LowerOf(uint32_t cp) {
	size_t lo = 0, hi = sizeof(kLowerTable) / sizeof(kLowerTable[0]);
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (kLowerTable[mid].code < cp) {
			lo = mid + 1;
		} else if (kLowerTable[mid].code > cp) {
			hi = mid;
		} else {
			return kLowerTable[mid].lower;
		}
	}
	return nullptr;
}

// Decodes the code point at `pos` and advances; invalid bytes decode as themselves
// one at a time (texts from the database are valid UTF-8).
uint32_t Decode(std::string_view text, size_t &pos, size_t &len) {
	unsigned char c = static_cast<unsigned char>(text[pos]);
	len = 1;
	uint32_t cp = c;
	if (c >= 0xF0) {
		len = 4;
		cp = c & 0x07;
	} else if (c >= 0xE0) {
		len = 3;
		cp = c & 0x0F;
	} else if (c >= 0xC0) {
		len = 2;
		cp = c & 0x1F;
	} else {
		// ASCII and stray continuation bytes (below 0xC0) take one byte.
		pos += 1;
		return cp;
	}
	// A sequence cut off by the end of the text yields its lead byte alone and advances by one, so
	// the bytes after it are decoded on their own.
	if (pos + len > text.size()) {
		len = 1;
		pos += 1;
		return c;
	}
	for (size_t i = 1; i < len; i++) {
		unsigned char next = static_cast<unsigned char>(text[pos + i]);
		if ((next & 0xC0) != 0x80) {
			len = 1;
			pos += 1;
			return c;
		}
		// Six more bits per continuation byte: C3 89 starts as 0x03 and becomes 0x03 << 6 | 0x09 =
		// 0xC9.
		cp = (cp << 6) | (next & 0x3F);
	}
	pos += len;
	return cp;
}

bool IsSpace(uint32_t cp) {
	return InRanges(kSpaceRanges, cp);
}

const std::string kMissingCategory = "missing";

// Order and duplicates are kept as written, and an empty list is accepted; PlanFeatures deals with
// repeated names.
std::vector<std::string> NameList(const JsonValue &root, const char *key, const std::string &function_name) {
	const JsonValue *member = root.Find(key);
	if (!member) {
		throw OnnxError(function_name + ": the transformer configuration lacks the member \"" + key +
		                "\"; pass the text PropertyTransformer.to_json() writes.");
	}
	if (member->kind != JsonValue::Kind::Array) {
		throw OnnxError(function_name + ": the transformer configuration's \"" + key + "\" is not a list of names.");
	}
	std::vector<std::string> names;
	for (auto &item : member->items) {
		if (item.kind != JsonValue::Kind::String) {
			throw OnnxError(function_name + ": the transformer configuration's \"" + key +
			                "\" holds an entry that is not a name.");
		}
		names.push_back(item.text);
	}
	return names;
}

const JsonValue &ObjectMember(const JsonValue &root, const char *key, const std::string &function_name) {
	const JsonValue *member = root.Find(key);
	if (!member) {
		throw OnnxError(function_name + ": the transformer configuration lacks the member \"" + key +
		                "\"; pass the text PropertyTransformer.to_json() writes.");
	}
	if (member->kind != JsonValue::Kind::Object) {
		throw OnnxError(function_name + ": the transformer configuration's \"" + key + "\" is not an object.");
	}
	return *member;
}

// Below 2^53 in magnitude a double holds each whole number exactly, so the casts to int64_t that
// follow this check lose nothing. Negative numbers pass.
bool IsWholeNumber(const JsonValue &value) {
	return value.kind == JsonValue::Kind::Number && std::isfinite(value.number) &&
	       value.number == std::floor(value.number) && std::fabs(value.number) < 9007199254740992.0;
}

} // namespace

TransformerConfig ParseTransformerConfig(const std::string &json, const std::string &function_name) {
	JsonValue root = ParseJson(json, function_name + ": the transformer configuration");
	if (root.kind != JsonValue::Kind::Object) {
		throw OnnxError(function_name + ": the transformer configuration is not a JSON object; pass the text "
		                                "PropertyTransformer.to_json() writes.");
	}
	TransformerConfig config;
	config.category = NameList(root, "category", function_name);
	config.continuous = NameList(root, "continuous", function_name);
	config.datetime = NameList(root, "datetime", function_name);
	config.integer = NameList(root, "integer", function_name);
	config.text = NameList(root, "text", function_name);
	for (auto &member : ObjectMember(root, "category_maps", function_name).members) {
		if (member.second.kind != JsonValue::Kind::Object) {
			throw OnnxError(function_name + ": the category map of \"" + member.first + "\" is not an object.");
		}
		auto &codes = config.category_maps[member.first];
		// Should a name occur twice among the members, the later map replaces the earlier one
		// instead of merging with it.
		codes.clear();
		for (auto &entry : member.second.members) {
			if (!IsWholeNumber(entry.second)) {
				throw OnnxError(function_name + ": the category map of \"" + member.first +
				                "\" holds a code that is not a whole number.");
			}
			codes[entry.first] = static_cast<int64_t>(entry.second.number);
		}
	}
	for (auto &member : ObjectMember(root, "continuous_stats", function_name).members) {
		auto &value = member.second;
		if (value.kind != JsonValue::Kind::Array || value.items.size() != 2 ||
		    value.items[0].kind != JsonValue::Kind::Number || value.items[1].kind != JsonValue::Kind::Number) {
			throw OnnxError(function_name + ": the statistics of \"" + member.first +
			                "\" are not a list of two numbers [mean, std].");
		}
		// Mean and spread are stored as given. SetNumber divides by the spread, so it has to be
		// checked elsewhere for being above 0.
		config.continuous_stats[member.first] = {value.items[0].number, value.items[1].number};
	}
	for (auto &member : ObjectMember(root, "text_dims", function_name).members) {
		if (!IsWholeNumber(member.second) || member.second.number < 0) {
			throw OnnxError(function_name + ": the text width of \"" + member.first + "\" is not a whole number.");
		}
		// Any non-negative width is stored; PlanFeatures compares it with kTextBuckets, and only
		// for properties it really encodes.
		config.text_dims[member.first] = static_cast<int64_t>(member.second.number);
	}
	return config;
}

// Unsigned arithmetic makes the overflow wrap modulo 2^32. "a" gives 5381 * 33 + 97 = 177670,
// while a byte such as 0xC3 adds -61 because it is sign-extended.
int32_t Djb2HashWord(std::string_view word) {
	uint32_t h = 5381;
	for (char byte : word) {
		int32_t c = static_cast<signed char>(byte);
		h = h * 33u + static_cast<uint32_t>(c);
	}
	return static_cast<int32_t>(h);
}

// `buckets` must not be 0. C++ remainders take the sign of the hash, so a negative one is shifted
// up: with 16 buckets, -5 becomes 11, and 177670 (the word "a") lands in 6.
int64_t TextHashBucket(std::string_view word, int64_t buckets) {
	int64_t h = Djb2HashWord(word);
	int64_t r = h % buckets;
	if (r != 0 && ((r < 0) != (buckets < 0))) {
		r += buckets;
	}
	return r;
}

std::string LowerText(std::string_view text) {
	std::string out;
	out.reserve(text.size());
	// Decode once: the final sigma rule looks at both neighbours.
	std::vector<uint32_t> points;
	points.reserve(text.size());
	for (size_t pos = 0; pos < text.size();) {
		if (static_cast<unsigned char>(text[pos]) < 0x80) {
			points.push_back(static_cast<unsigned char>(text[pos]));
			pos++;
			continue;
		}
		size_t len;
		points.push_back(Decode(text, pos, len));
	}
	for (size_t i = 0; i < points.size(); i++) {
		uint32_t cp = points[i];
		if (cp < 0x80) {
			out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
			continue;
		}
		// Capital sigma is the one letter whose lower case depends on its neighbours, so it is
		// handled before the table: at the end of a word it becomes U+03C2, elsewhere, or standing
		// alone, U+03C3.
		if (cp == 0x03A3) {
			// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
			size_t j = i;
			uint32_t before = 0;
			bool found = false;
			while (j > 0) {
				before = points[--j];
				if (!InRanges(kIgnorableRanges, before)) {
					found = true;
					break;
				}
			}
			bool final_sigma = found && InRanges(kCasedRanges, before);
			if (final_sigma && i + 1 < points.size()) {
				size_t k = i + 1;
				uint32_t after = 0;
				bool stopped = false;
				for (; k < points.size(); k++) {
					after = points[k];
					if (!InRanges(kIgnorableRanges, after)) {
						stopped = true;
						break;
					}
				}
				// Reaching the end of the text without meeting a non-ignorable character also
				// counts as the end of a word.
				final_sigma = !stopped || !InRanges(kCasedRanges, after);
			}
			AppendUtf8(out, final_sigma ? 0x03C2 : 0x03C3);
			continue;
		}
		const char *lower = LowerOf(cp);
		if (lower) {
			out += lower;
		} else {
			AppendUtf8(out, cp);
		}
	}
	return out;
}

// The returned views point into `text`, whose buffer must stay alive while they are used. Leading,
// trailing and repeated white space yields no empty words; blank text yields an empty list.
std::vector<std::string_view> SplitWords(std::string_view text) {
	std::vector<std::string_view> words;
	size_t start = std::string_view::npos;
	for (size_t pos = 0; pos < text.size();) {
		// Offset where the current code point begins; a word ends here, before the white space
		// that closes it.
		size_t at = pos;
		uint32_t cp;
		if (static_cast<unsigned char>(text[pos]) < 0x80) {
			cp = static_cast<unsigned char>(text[pos]);
			pos++;
		} else {
			size_t len;
			cp = Decode(text, pos, len);
		}
		if (IsSpace(cp)) {
			if (start != std::string_view::npos) {
				words.push_back(text.substr(start, at - start));
				start = std::string_view::npos;
			}
		} else if (start == std::string_view::npos) {
			start = at;
		}
	}
	if (start != std::string_view::npos) {
		words.push_back(text.substr(start));
	}
	return words;
}

void HashTextInto(std::string_view text, double *row) {
	// Kept in a named variable because the words are views into it.
	std::string lowered = LowerText(text);
	for (auto word : SplitWords(lowered)) {
		row[TextHashBucket(word, kTextBuckets)] += 1.0;
	}
}

// Statistics, category maps and text widths are looked up as "<concept>.<property>", and a name
// without an entry for this concept is skipped silently. Dates have no fitted entry and need only
// the column.
FeaturePlan PlanFeatures(const TransformerConfig &config, const std::string &concept_name,
                         const std::function<bool(const std::string &)> &has_column, const std::string &function_name) {
	// Feature key -> source, later kinds replacing earlier ones as the host's encoder does.
	std::map<std::string, FeatureSource> by_key;
	std::vector<std::pair<std::string, FeatureSource>> multi;  // dates and texts (suffixed keys)
	auto state_key = [&](const std::string &name) { return concept_name + "." + name; };

	// Numbers: any listed name with statistics fitted for this concept (a name the
	// configuration lists only as a category can still be another concept's number).
	std::vector<std::string> number_names = config.continuous;
	number_names.insert(number_names.end(), config.integer.begin(), config.integer.end());
	number_names.insert(number_names.end(), config.category.begin(), config.category.end());
	for (auto &name : number_names) {
		auto stats = config.continuous_stats.find(state_key(name));
		if (stats == config.continuous_stats.end() || !has_column(name) || by_key.count(name)) {
			continue;
		}
		FeatureSource source;
		source.kind = FeatureKind::Number;
		source.property = name;
		source.mean = stats->second.first;
		source.std = stats->second.second;
		by_key[name] = source;
	}
	for (auto &name : config.category) {
		auto codes = config.category_maps.find(state_key(name));
		if (codes == config.category_maps.end() || !has_column(name)) {
			continue;
		}
		FeatureSource source;
		source.kind = FeatureKind::Category;
		source.property = name;
		source.codes = &codes->second;
		// Replaces a number source of the same name, so a property with both statistics and a
		// category map is encoded as a category.
		by_key[name] = source;
	}
	std::set<std::string> seen_dates, seen_texts;
	for (auto &name : config.datetime) {
		if (!has_column(name) || !seen_dates.insert(name).second) {
			continue;
		}
		FeatureSource source;
		source.kind = FeatureKind::Date;
		source.property = name;
		multi.emplace_back(name, source);
	}
	for (auto &name : config.text) {
		auto dims = config.text_dims.find(state_key(name));
		if (dims == config.text_dims.end() || !has_column(name) || !seen_texts.insert(name).second) {
			continue;
		}
		// Reached only for a text property this concept has, so another concept's differing width
		// does not stop the plan.
		if (dims->second != kTextBuckets) {
			throw OnnxError(function_name + ": the text property \"" + state_key(name) + "\" is encoded with " +
			                std::to_string(dims->second) + " columns; the in-database inference rebuilds only the "
			                "hashed text encoding of " + std::to_string(kTextBuckets) +
			                " columns (PropertyTransformer(text_encoding=\"hash\")).");
		}
		FeatureSource source;
		source.kind = FeatureKind::Text;
		source.property = name;
		multi.emplace_back(name, source);
	}

	// Every key with the source that writes it, the last writer winning.
	std::map<std::string, std::pair<size_t, size_t>> key_owner;  // key -> (source index, part)
	FeaturePlan plan;
	for (auto &entry : by_key) {
		// Only the winning source keeps a key. If a number is named "d_day" and "d" is a date, the
		// date written later takes that key, and the number source ends up without a column.
		key_owner[entry.first] = {plan.sources.size(), 0};
		plan.sources.push_back(entry.second);
	}
	for (auto &entry : multi) {
		size_t index = plan.sources.size();
		plan.sources.push_back(entry.second);
		const std::string &name = entry.first;
		if (entry.second.kind == FeatureKind::Date) {
			// The position in this list is the part number, and SetDate fills its `parts` array in
			// the same order; change both together.
			const char *parts[] = {"_day", "_dayofweek", "_month", "_year"};
			for (size_t part = 0; part < 4; part++) {
				key_owner[name + parts[part]] = {index, part};
			}
		} else {
			for (int64_t bucket = 0; bucket < kTextBuckets; bucket++) {
				key_owner[name + "_dim_" + std::to_string(bucket)] = {index, static_cast<size_t>(bucket)};
			}
		}
	}
	for (auto &source : plan.sources) {
		size_t parts = source.kind == FeatureKind::Date ? 4 : source.kind == FeatureKind::Text ? kTextBuckets : 1;
		// SIZE_MAX marks a part whose key went to another source; the setters skip it.
		source.columns.assign(parts, SIZE_MAX);
	}
	size_t column = 0;
	// Byte order is not bucket order: "t_dim_10" to "t_dim_15" sort before "t_dim_2", so with "t"
	// as the only feature bucket 2 gets column 8. Hence the setters go through `columns`.
	for (auto &entry : key_owner) {  // std::map: ascending byte order of the keys
		plan.keys.push_back(entry.first);
		plan.sources[entry.second.first].columns[entry.second.second] = column++;
	}
	return plan;
}

FeatureMatrix::FeatureMatrix(const FeaturePlan &plan, size_t rows)
    : plan_(plan), rows_(rows), width_(plan.Width()), data_(rows * plan.Width(), 0.0f) {
}

// Rows lie one after another, so growing keeps earlier ones in place by index, but it may
// reallocate and invalidate pointers taken from Data().
size_t FeatureMatrix::AddRow() {
	data_.resize((rows_ + 1) * width_, 0.0f);
	return rows_++;
}

void FeatureMatrix::SetNumber(size_t source, size_t row, std::optional<double> value) {
	auto &src = plan_.sources[source];
	if (src.columns[0] == SIZE_MAX) {
		return;
	}
	// The 0.0 is put in before standardising, so a NULL with mean 10 and spread 2 is stored as -5,
	// not 0.
	double x = value && !std::isnan(*value) ? *value : 0.0;
	data_[row * width_ + src.columns[0]] = static_cast<float>((x - src.mean) / src.std);
}

void FeatureMatrix::SetText(size_t source, size_t row, const std::optional<std::string_view> &value) {
	auto &src = plan_.sources[source];
	if (src.kind == FeatureKind::Category) {
		if (src.columns[0] == SIZE_MAX) {
			return;
		}
		// A category the map does not list gets code 0, as does NULL when the map has no "missing"
		// entry.
		int64_t code = 0;
		auto found = value ? src.codes->find(std::string(*value)) : src.codes->find(kMissingCategory);
		if (found != src.codes->end()) {
			code = found->second;
		}
		data_[row * width_ + src.columns[0]] = static_cast<float>(code);
		return;
	}
	// Counts are gathered apart and then assigned, so setting the same cell twice replaces the
	// first text instead of adding to it.
	double counts[kTextBuckets] = {0};
	if (value) {
		HashTextInto(*value, counts);
	}
	for (int64_t bucket = 0; bucket < kTextBuckets; bucket++) {
		size_t col = src.columns[bucket];
		if (col != SIZE_MAX) {
			data_[row * width_ + col] = static_cast<float>(counts[bucket]);
		}
	}
}

void FeatureMatrix::SetDate(size_t source, size_t row, const std::optional<CalendarDate> &value) {
	auto &src = plan_.sources[source];
	// The default date, 2000-01-01 with weekday 0, makes all four parts 0. By contrast Friday
	// 2024-03-15 gives 14/31, 4/7, 2/12 and 2.4.
	CalendarDate date = value ? *value : CalendarDate();
	// Column order of the parts: day, dayofweek, month, year.
	double parts[4] = {static_cast<double>(date.day - 1) / 31.0, static_cast<double>(date.day_of_week) / 7.0,
	                   static_cast<double>(date.month - 1) / 12.0, static_cast<double>(date.year - 2000) / 10.0};
	for (size_t part = 0; part < 4; part++) {
		if (src.columns[part] != SIZE_MAX) {
			data_[row * width_ + src.columns[part]] = static_cast<float>(parts[part]);
		}
	}
}

bool EdgeListBuilder::Add(int64_t source, int64_t target) {
	// TakeTensor indexes its counters by target without a further check, so it relies on this
	// test.
	if (source < 0 || target < 0 || static_cast<uint64_t>(source) >= node_count_ ||
	    static_cast<uint64_t>(target) >= node_count_) {
		return false;
	}
	sources_.push_back(source);
	targets_.push_back(target);
	return true;
}

void EdgeListBuilder::AddReversed() {
	// Fixed before the loop, which would otherwise chase its own additions. A self-loop is doubled
	// too, and a second call doubles everything again.
	size_t count = sources_.size();
	sources_.reserve(2 * count);
	targets_.reserve(2 * count);
	for (size_t i = 0; i < count; i++) {
		sources_.push_back(targets_[i]);
		targets_.push_back(sources_[i]);
	}
}

std::vector<int64_t> EdgeListBuilder::TakeTensor() {
	// A counting sort by target: every target is a row number below node_count_.
	size_t count = sources_.size();
	std::vector<size_t> start(node_count_ + 1, 0);
	for (int64_t target : targets_) {
		start[static_cast<size_t>(target) + 1]++;
	}
	// The running sum turns counts into the first slot of each target's block.
	for (size_t node = 0; node < node_count_; node++) {
		start[node + 1] += start[node];
	}
	std::vector<int64_t> data(2 * count);
	for (size_t i = 0; i < count; i++) {
		// Advancing the slot after each use keeps input order within a target: edges 5->1, 2->0,
		// 7->1 give sources 2, 5, 7 and targets 0, 1, 1.
		size_t at = start[static_cast<size_t>(targets_[i])]++;
		data[at] = sources_[i];
		data[count + at] = targets_[i];
	}
	// Swapping with an empty vector releases the memory, which clear() would keep.
	std::vector<int64_t>().swap(sources_);
	std::vector<int64_t>().swap(targets_);
	return data;
}

std::optional<std::string> UndirectedEdgeBase(const std::string &edges_sql) {
	static const std::string line = "\n            ";
	static const std::string head = line + "SELECT src, src_type, dst, dst_type, weight FROM (";
	static const std::string middle = ")" + line + "UNION ALL" + line + "SELECT dst, dst_type, src, src_type, weight FROM (";
	static const std::string tail = ")\n        ";
	size_t fixed = head.size() + middle.size() + tail.size();
	// The size test comes first so that the subtractions here cannot wrap below zero.
	if (edges_sql.size() < fixed || (edges_sql.size() - fixed) % 2 != 0 ||
	    edges_sql.compare(0, head.size(), head) != 0 ||
	    edges_sql.compare(edges_sql.size() - tail.size(), tail.size(), tail) != 0) {
		return std::nullopt;
	}
	// The base length follows from the total length alone, so a base that itself contains the
	// joining text is still split correctly.
	size_t base_size = (edges_sql.size() - fixed) / 2;
	std::string base = edges_sql.substr(head.size(), base_size);
	if (base.empty() || edges_sql.compare(head.size() + base_size, middle.size(), middle) != 0 ||
	    edges_sql.compare(head.size() + base_size + middle.size(), base_size, base) != 0) {
		return std::nullopt;
	}
	return base;
}

// Keeps the order of insertion and, unlike TakeTensor, leaves the builder's edges in place.
std::vector<int64_t> EdgeListBuilder::Tensor() const {
	std::vector<int64_t> data(sources_);
	data.insert(data.end(), targets_.begin(), targets_.end());
	return data;
}

Prediction ReadPrediction(const float *logits, size_t width, bool regression) {
	Prediction out;
	if (width == 0) {
		return out;
	}
	if (regression) {
		double v = logits[0];
		out.probs = 1.0;
		if (!std::isnan(v)) {
			out.value = v;
			double t = std::trunc(v);
			// Checked before the cast, which is undefined outside the int32 range. An infinite
			// output therefore keeps its value but gets no label, while -2.5 gives label -2.
			if (t >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
			    t <= static_cast<double>(std::numeric_limits<int32_t>::max())) {
				out.label = static_cast<int32_t>(t);
			}
		}
		return out;
	}
	size_t best = 0;
	for (size_t i = 1; i < width; i++) {
		if (logits[i] > logits[best]) {
			best = i;
		}
	}
	// Subtracting the largest logit caps each exponent at 0, so large logits do not overflow
	// exp().
	double top = logits[best];
	double total = 0.0;
	for (size_t i = 0; i < width; i++) {
		total += std::exp(static_cast<double>(logits[i]) - top);
	}
	// The probability belongs to class 1 even when another class wins: logits {2, 0} give label 0
	// and probs of about 0.119.
	size_t pick = width > 1 ? 1 : 0;
	out.probs = std::exp(static_cast<double>(logits[pick]) - top) / total;
	out.label = static_cast<int32_t>(best);
	out.value = 0.0;
	return out;
}

} // namespace onnx
} // namespace sovra
