#include "json/JsonWrapper.hh"

#include <cstddef>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "core/Exception.hh"
#include "json/FastJsonDocument.hh"
#include "json/SpillJsonMembers.hh"

namespace KELM {

namespace {

const char* const kParseLocation = "JsonWrapper::StringToJson";
const char* const kParseFailure = "Failed to parse JSON text: ";

// Spills may hold NaN and infinities (seeds of degenerate tracks); they are
// read and written as NaN, Infinity and -Infinity, as Python's json module does.
std::unique_ptr<Json::CharReader> make_reader() {
  Json::CharReaderBuilder builder;
  builder["allowSpecialFloats"] = true;
  builder["failIfExtra"] = true;
  builder["stackLimit"] = kJsonNestingLimit;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Compact text; 17 significant digits give every double back exactly.
std::unique_ptr<Json::StreamWriter> make_writer() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["useSpecialFloats"] = true;
  builder["precision"] = 17;
  builder["precisionType"] = "significant";
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// The first of jsoncpp's errors, "* Line 1, Column 5\n  Syntax error: ...\n",
// as one line: "Line 1, Column 5: Syntax error: ...". A value that ends the
// parse early is followed by a second error, "Extra non-whitespace after
// JSON value.", about the text left unread: a consequence of the first,
// which is dropped.
std::string first_error(const std::string& errors) {
  std::string text;
  std::istringstream lines(errors);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of("* ");
    if (start == std::string::npos) continue;
    if (line[0] == '*' && !text.empty()) break;
    if (!text.empty()) text += ": ";
    text += line.substr(start);
  }
  return text;
}

// The UTF-8 byte order mark, which jsoncpp skips before it counts columns.
const std::string_view kByteOrderMark = "\xef\xbb\xbf";

std::size_t start_of_document(const std::string& text) {
  return text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0 ? kByteOrderMark.size() : 0;
}

// "Line 3, Column 7" of the character at `offset`, counted as jsoncpp
// counts them: lines end at "\n", "\r\n" or "\r", columns start at 1.
std::string line_and_column(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = start_of_document(text);
  for (std::size_t i = line_start; i < offset && i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\r' || text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "Line " + std::to_string(line) + ", Column " + std::to_string(offset - line_start + 1);
}

// Just past the string that begins with the quote at `quote`.
std::size_t end_of_string(const std::string& text, std::size_t quote) {
  std::size_t i = quote + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Just past the comment (/* */ or // to the end of the line) at `slash`.
std::size_t end_of_comment(const std::string& text, std::size_t slash) {
  if (text.compare(slash, 2, "/*") == 0) {
    const std::size_t end = text.find("*/", slash + 2);
    return end == std::string::npos ? text.size() : end + 2;
  }
  const std::size_t end = text.find_first_of("\r\n", slash);
  return end == std::string::npos ? text.size() : end;
}

// Where the first value nested deeper than kJsonNestingLimit starts in
// `text`, which jsoncpp has read well-formed up to that value; the end of
// the text if there is none.
std::size_t first_value_too_deep(const std::string& text) {
  std::vector<char> open;  // '[' or '{' of every container around the scan
  bool member_name_next = false;
  std::size_t i = start_of_document(text);
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':') {
      ++i;
    } else if (c == '/') {
      i = end_of_comment(text, i);
    } else if (c == ',') {
      member_name_next = !open.empty() && open.back() == '{';
      ++i;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
      member_name_next = false;
      ++i;
    } else if (member_name_next) {
      member_name_next = false;
      i = end_of_string(text, i);
    } else if (open.size() >= static_cast<std::size_t>(kJsonNestingLimit)) {
      return i;
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      member_name_next = c == '{';
      ++i;
    } else if (c == '"') {
      i = end_of_string(text, i);
    } else {
      i = text.find_first_of(" \t\r\n,:]}/", i);
      if (i == std::string::npos) i = text.size();
    }
  }
  return text.size();
}

[[noreturn]] void fail_to_parse(const std::string& problem) {
  throw Exceptions::Exception(Exceptions::recoverable, kParseFailure + problem, kParseLocation);
}

// Everything the fast parser refuses: jsoncpp accepts more, and names the
// place of a fault.
Json::Value parse_with_jsoncpp(const std::string& text) {
  // One reader per thread, made once: a spill is parsed on every call of a map.
  thread_local const std::unique_ptr<Json::CharReader> reader = make_reader();
  Json::Value doc;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &doc, &errors);
  } catch (const Json::Exception&) {
    // jsoncpp throws, without a place, for nesting beyond its limit.
    fail_to_parse(line_and_column(text, first_value_too_deep(text)) + ": Value nested deeper than " +
                  std::to_string(kJsonNestingLimit) + " levels of arrays and objects.");
  }
  if (!parsed) fail_to_parse(first_error(errors));
  return doc;
}

// `value` moved into `out` by its payload alone: `out` carries no comments
// or offsets, so the rest of a swap would be wasted.
void put(Json::Value value, Json::Value& out) { out.swapPayload(value); }

// `out` becomes the value `in`; members and elements are built in place.
void build(simdjson::dom::element in, Json::Value& out) {
  using simdjson::dom::element_type;
  switch (in.type()) {
    case element_type::ARRAY:
      put(Json::Value(Json::arrayValue), out);
      for (const simdjson::dom::element item : simdjson::dom::array(in)) build(item, out.append(Json::Value()));
      return;
    case element_type::OBJECT:
      put(Json::Value(Json::objectValue), out);
      // The member already there for a repeated name is the one rebuilt:
      // the last one read is kept, as jsoncpp keeps it. The names of the
      // spill format, which most documents are made of, are kept without a
      // copy each.
      for (const simdjson::dom::key_value_pair member : simdjson::dom::object(in)) {
        const char* const spill_name = SpillJsonMemberName(member.key);
        build(member.value, spill_name ? out[Json::StaticString(spill_name)]
                                       : *out.demand(member.key.data(), member.key.data() + member.key.size()));
      }
      return;
    case element_type::INT64:
      put(Json::Value(Json::Int64(in.get_int64().value_unsafe())), out);
      return;
    case element_type::UINT64:
      // simdjson gives this type only above the largest Int64, where jsoncpp
      // makes an unsigned value too.
      put(Json::Value(Json::UInt64(in.get_uint64().value_unsafe())), out);
      return;
    case element_type::DOUBLE:
      put(Json::Value(in.get_double().value_unsafe()), out);
      return;
    case element_type::STRING: {
      const std::string_view text = in.get_string().value_unsafe();
      put(Json::Value(text.data(), text.data() + text.size()), out);
      return;
    }
    case element_type::BOOL:
      put(Json::Value(in.get_bool().value_unsafe()), out);
      return;
    case element_type::NULL_VALUE:
      put(Json::Value(), out);
      return;
  }
}

}  // namespace

Json::Value JsonWrapper::StringToJson(const std::string& text) {
  {
    const FastJsonDocument fast(text);
    if (fast.parsed()) {
      Json::Value doc;
      build(fast.root(), doc);
      return doc;
    }
  }
  return parse_with_jsoncpp(text);
}

std::string JsonWrapper::JsonToString(const Json::Value& doc) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = make_writer();
  std::ostringstream text;
  writer->write(doc, &text);
  return text.str();
}

}  // namespace KELM
