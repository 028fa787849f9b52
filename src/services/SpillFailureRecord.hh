#ifndef KELM_SERVICES_SPILLFAILURERECORD_HH
#define KELM_SERVICES_SPILLFAILURERECORD_HH

#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include <json/value.h>

#include "core/Exception.hh"
#include "event/Data.hh"
#include "event/Spill.hh"
#include "services/CppErrorHandler.hh"
#include "services/Squeak.hh"

namespace KELM {

/** The conversions between a spill and its JSON document that the error
 *  recording makes, done by the spill reader and writer themselves (a map
 *  makes the same ones through its converter factory). */
class SpillDocuments {
 public:
  /** A new document of `data`, which the caller owns; null for a null
   *  `data`, and a null document for a Data without a spill. */
  Json::Value* ToDocument(const Data* data) const;
  /** A new Data read from `document`, which the caller owns; throws
   *  Exceptions::Exception for a document that is not a spill. */
  Data* FromDocument(const Json::Value* document) const;
};

namespace SpillFailureRecord {

/** The document of `data`, or null when there is no spill or it cannot be
 *  converted: the error record then goes into an empty spill instead. */
template <typename T, typename Documents>
std::unique_ptr<Json::Value> DocumentOrNothing(const Documents& documents, const T* data) {
  try {
    return std::unique_ptr<Json::Value>(documents.ToDocument(data));
  } catch (...) {
    return nullptr;
  }
}

/** The document of a fresh T holding an empty Spill. */
template <typename T, typename Documents>
std::unique_ptr<Json::Value> EmptySpillDocument(const Documents& documents) {
  T fallback;
  fallback.SetSpill(new Spill());
  std::unique_ptr<Json::Value> document(documents.ToDocument(&fallback));
  if (!document)
    throw Exceptions::Exception(Exceptions::recoverable, "Failed to convert an empty spill to JSON",
                                "MapBase::HandleException");
  return document;
}

/** Has the error handler record `exc` in `*document` (which then holds the
 *  handler's result) and returns a new T built from it. */
template <typename T, typename Documents>
T* RecordError(const Documents& documents, Json::Value* document, std::exception& exc, const std::string& class_name) {
  *document = CppErrorHandler::getInstance()->HandleStdExc(*document, exc, class_name);
  return documents.FromDocument(document);
}

}  // namespace SpillFailureRecord

/** Replaces `*data` by a new T carrying the error record of `exc` that the
 *  framework's error handler (CppErrorHandler) writes under `class_name`
 *  into the spill's JSON document; `documents` makes the conversions
 *  (ToDocument, FromDocument: a new object, or a throw). The object `*data`
 *  pointed to on entry is deleted. This is what every map's HandleException
 *  does, and what seeding outside a map does with a failure.
 *
 *  Without a usable spill (null, or one that cannot be converted) the
 *  record goes into an empty spill; if the handler or the conversion back
 *  fails, a second attempt records it into an empty spill. Throws a plain
 *  std::exception for a null `data`; if the handling itself breaks down it
 *  writes "Unhandled exception" to standard error and rethrows, `*data`
 *  then holding null. */
template <typename T, typename Documents>
void RecordFailure(T** data, std::exception* exc, const std::string& class_name, const Documents& documents) {
  if (!data) throw std::exception();
  std::unique_ptr<Json::Value> document;
  try {
    document = SpillFailureRecord::DocumentOrNothing(documents, *data);
    delete *data;
    // Nothing may keep the deleted address, whichever way this ends.
    *data = nullptr;
    if (!document) document = SpillFailureRecord::EmptySpillDocument<T>(documents);
    try {
      *data = SpillFailureRecord::RecordError<T>(documents, document.get(), *exc, class_name);
    } catch (...) {
      // The spill's own content goes; the error record survives in an empty spill.
      document.reset();
      document = SpillFailureRecord::EmptySpillDocument<T>(documents);
      *data = SpillFailureRecord::RecordError<T>(documents, document.get(), *exc, class_name);
    }
  } catch (...) {
    std::cerr << "Unhandled exception" << std::endl;
    throw;
  }
}

/** Inside a handler that caught a std::exception: hands it to `record`
 *  (called with a std::exception&), after writing "Stack trace:" and the
 *  trace of a framework exception (Exceptions::Exception) to the log at
 *  level debug, as a map does for every failure it records. */
template <typename Record>
void RecordCaughtFailure(Record&& record) {
  try {
    throw;
  } catch (Exceptions::Exception& exc) {
    Squeak::mout(Squeak::debug) << "Stack trace:" << exc.GetStackTrace() << std::endl;
    record(exc);
  } catch (std::exception& exc) {
    record(exc);
  }
}

}  // namespace KELM

#endif
