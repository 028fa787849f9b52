#ifndef KELM_FRAMEWORK_MAPBASEHANDLEEXCEPTION_INL_HH
#define KELM_FRAMEWORK_MAPBASEHANDLEEXCEPTION_INL_HH

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <json/value.h>

#include "conversion/ConverterFactory.hh"
#include "core/Exception.hh"
#include "event/Data.hh"
#include "event/Spill.hh"
#include "services/CppErrorHandler.hh"

namespace KELM {

namespace MapBaseErrorHandling {

/** The document of `data`, or null when there is no spill or it cannot be
 *  converted: the error record then goes into an empty spill instead. */
template <typename T>
std::unique_ptr<Json::Value> DocumentOrNothing(const ConverterFactory& factory, const T* data) {
  try {
    return std::unique_ptr<Json::Value>(factory.convert<T, Json::Value>(data));
  } catch (...) {
    return nullptr;
  }
}

/** The document of a fresh T holding an empty Spill. */
template <typename T>
std::unique_ptr<Json::Value> EmptySpillDocument(const ConverterFactory& factory) {
  T fallback;
  fallback.SetSpill(new Spill());
  std::unique_ptr<Json::Value> document(factory.convert<T, Json::Value>(&fallback));
  if (!document)
    throw Exceptions::Exception(Exceptions::recoverable, "Failed to convert an empty spill to JSON",
                                "MapBase::HandleException");
  return document;
}

/** Has the error handler record `exc` in `*document` (which then holds the
 *  handler's result) and returns a new T built from it. */
template <typename T>
T* RecordError(const ConverterFactory& factory, Json::Value* document, std::exception& exc,
               const std::string& class_name) {
  *document = CppErrorHandler::getInstance()->HandleStdExc(*document, exc, class_name);
  return factory.convert<Json::Value, T>(document);
}

}  // namespace MapBaseErrorHandling

template <typename T>
void MapBase<T>::HandleException(T** data, std::exception* exc, std::string class_name) const {
  if (!data) throw std::exception();
  const ConverterFactory factory;
  std::unique_ptr<Json::Value> document;
  try {
    document = MapBaseErrorHandling::DocumentOrNothing(factory, *data);
    delete *data;
    // Nothing may keep the deleted address, whichever way this ends.
    *data = nullptr;
    if (!document) document = MapBaseErrorHandling::EmptySpillDocument<T>(factory);
    try {
      *data = MapBaseErrorHandling::RecordError<T>(factory, document.get(), *exc, class_name);
    } catch (...) {
      // The spill's own content goes; the error record survives in an empty spill.
      document.reset();
      document = MapBaseErrorHandling::EmptySpillDocument<T>(factory);
      *data = MapBaseErrorHandling::RecordError<T>(factory, document.get(), *exc, class_name);
    }
  } catch (...) {
    std::cerr << "Unhandled exception" << std::endl;
    throw;
  }
}

}  // namespace KELM

#endif
