/*
 * Records exceptions in a JSON document as message lists grouped by class name, through a
 * process-wide handler that can be swapped. HandleStdExc works on its own copy of the document, so
 * when it throws, the caller's document is unchanged.
 */
#include "services/CppErrorHandler.hh"

#include "core/Exception.hh"

namespace KELM {

namespace {

// Not owned; null selects the built-in handler.
CppErrorHandler* g_replacement = nullptr;

// `doc[key]`, made an empty value of `type` when absent or null; throws when
// it holds something else, since appending would then destroy data.
Json::Value& member_of_type(Json::Value& doc, const std::string& key, Json::ValueType type, const std::string& path,
                            const char* expected) {
  // For an absent key, operator[] inserts a null member, so absent and null take the same path
  // below.
  Json::Value& member = doc[key];
  if (member.isNull()) member = Json::Value(type);
  if (member.type() != type) {
    throw Exceptions::Exception(Exceptions::recoverable, "Cannot record the error: " + path + " is not " + expected,
                                "CppErrorHandler::HandleStdExc");
  }
  return member;
}

}  // namespace

CppErrorHandler* CppErrorHandler::getInstance() {
  static CppErrorHandler built_in;
  return g_replacement ? g_replacement : &built_in;
}

CppErrorHandler* CppErrorHandler::SetInstanceForTesting(CppErrorHandler* handler) {
  // Read through getInstance before the assignment, so the result is never null and can be passed
  // back later to restore the earlier handler.
  CppErrorHandler* previous = getInstance();
  g_replacement = handler;
  return previous;
}

Json::Value CppErrorHandler::HandleStdExc(Json::Value doc, std::exception& exc, std::string class_name) {
  if (doc.isNull()) doc = Json::Value(Json::objectValue);
  if (!doc.isObject()) {
    throw Exceptions::Exception(Exceptions::recoverable, "Cannot record the error: the document is not an object",
                                "CppErrorHandler::HandleStdExc");
  }
  // Both references point into doc, so the append changes the returned document: a second "b"
  // after "a" under "M" gives {"errors": {"M": ["a", "b"]}}.
  Json::Value& errors = member_of_type(doc, "errors", Json::objectValue, "errors", "an object");
  Json::Value& messages = member_of_type(errors, class_name, Json::arrayValue, "errors/" + class_name, "a list");
  messages.append(exc.what());
  return doc;
}

}  // namespace KELM
