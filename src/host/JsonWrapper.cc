#include "host/JsonWrapper.hh"

#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "core/Exception.hh"

namespace KELM {

namespace {

// Spills may hold NaN and infinities (seeds of degenerate tracks); they are
// read and written as NaN, Infinity and -Infinity, as Python's json module does.
std::unique_ptr<Json::CharReader> make_reader() {
  Json::CharReaderBuilder builder;
  builder["allowSpecialFloats"] = true;
  builder["failIfExtra"] = true;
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

// jsoncpp's "* Line 1, Column 5\n  Syntax error: ...\n" as one line:
// "Line 1, Column 5: Syntax error: ...".
std::string one_line(const std::string& errors) {
  std::string text;
  std::istringstream lines(errors);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of("* ");
    if (start == std::string::npos) continue;
    if (!text.empty()) text += line[0] == '*' ? "; " : ": ";
    text += line.substr(start);
  }
  return text;
}

}  // namespace

Json::Value JsonWrapper::StringToJson(const std::string& text) {
  // One reader per thread, made once: a spill is parsed on every call of a map.
  thread_local const std::unique_ptr<Json::CharReader> reader = make_reader();
  Json::Value doc;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) {
    throw Exceptions::Exception(Exceptions::recoverable, "Failed to parse JSON text: " + one_line(errors),
                                "JsonWrapper::StringToJson");
  }
  return doc;
}

std::string JsonWrapper::JsonToString(const Json::Value& doc) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = make_writer();
  std::ostringstream text;
  writer->write(doc, &text);
  return text.str();
}

}  // namespace KELM
