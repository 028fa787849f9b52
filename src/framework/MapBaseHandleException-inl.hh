/*
 * Connects a map's error handling to the converter factory: HandleException gives RecordFailure
 * the data, the exception and the class name, with a FactoryDocuments that converts between T and
 * a JSON document in both directions.
 */
#ifndef KELM_FRAMEWORK_MAPBASEHANDLEEXCEPTION_INL_HH
#define KELM_FRAMEWORK_MAPBASEHANDLEEXCEPTION_INL_HH

#include <exception>
#include <string>

#include <json/value.h>

#include "conversion/ConverterFactory.hh"
#include "services/SpillFailureRecord.hh"

namespace KELM {

namespace MapBaseErrorHandling {

/** The spill document conversions of a map's error handling, through the
 *  converter factory. */
template <typename T>
class FactoryDocuments {
 public:
  Json::Value* ToDocument(const T* data) const { return _factory.convert<T, Json::Value>(data); }
  T* FromDocument(const Json::Value* document) const { return _factory.convert<Json::Value, T>(document); }

 private:
  ConverterFactory _factory;
};

}  // namespace MapBaseErrorHandling

template <typename T>
void MapBase<T>::HandleException(T** data, std::exception* exc, std::string class_name) const {
  // Passes on the address of the caller's pointer, through which the caller receives the
  // replacement spill.
  RecordFailure(data, exc, class_name, MapBaseErrorHandling::FactoryDocuments<T>());
}

}  // namespace KELM

#endif
