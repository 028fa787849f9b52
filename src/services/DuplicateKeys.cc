/*
 * Finds a repeated JSON key by letting jsoncpp refuse the text and reading the key out of its
 * error message, and escapes control characters in keys for messages.
 */
#include "services/DuplicateKeys.hh"

#include <cstdio>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

#include "json/JsonWrapper.hh"

namespace KELM {

std::string FirstDuplicateKey(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["allowSpecialFloats"] = true;
  builder["failIfExtra"] = true;
  builder["stackLimit"] = kJsonNestingLimit;
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value doc;
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) return "";
  } catch (const Json::Exception&) {
    return "";
  }
  // jsoncpp's refusal names the key: "... Duplicate key: 'name'\n".
  const std::string marker = "Duplicate key: '";
  const std::size_t start = errors.find(marker);
  // Refused for another reason, such as a syntax error.
  if (start == std::string::npos) return "";
  const std::size_t name = start + marker.size();
  // The newline is part of the search so that a quote inside the key does not end it: a'b comes
  // back whole.
  const std::size_t end = errors.find("'\n", name);
  return errors.substr(name, end == std::string::npos ? std::string::npos : end - name);
}

std::string PrintableKey(const std::string& text) {
  std::string printable;
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass the < 0x20 test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      printable += escaped;
    } else {
      printable += c;
    }
  }
  return printable;
}

}  // namespace KELM
