#ifndef KELM_CONVERSION_CONVERTERFACTORY_HH
#define KELM_CONVERSION_CONVERTERFACTORY_HH

#include <Python.h>

#include <memory>
#include <string>

#include <json/value.h>

#include "conversion/CppJsonSpillConverter.hh"
#include "conversion/DataDataConverter.hh"
#include "conversion/DisallowedConverter.hh"
#include "conversion/JsonCppSpillConverter.hh"
#include "conversion/PyDictDataConverter.hh"
#include "conversion/StringDataConverter.hh"
#include "core/IConverter.hh"
#include "event/Data.hh"
#include "event/ImageData.hh"
#include "event/JobFooterData.hh"
#include "event/JobHeaderData.hh"
#include "event/RunFooterData.hh"
#include "event/RunHeaderData.hh"

namespace KELM {

/** The converter class that serves the conversion In -> Out, as `type`.
 *  Only the pairs the factory offers have one. */
template <typename In, typename Out>
struct ConverterFor {
  static constexpr bool offered = false;
};

/** Specialisation for an offered pair, served by Converter. */
template <typename Converter>
struct OfferedConverter {
  static constexpr bool offered = true;
  using type = Converter;
};

template <>
struct ConverterFor<PyObject, Data> : OfferedConverter<PyDictDataConverter> {};
template <>
struct ConverterFor<std::string, Data> : OfferedConverter<StringDataConverter> {};
template <>
struct ConverterFor<Json::Value, Data> : OfferedConverter<JsonCppSpillConverter> {};
template <>
struct ConverterFor<Data, Data> : OfferedConverter<DataDataConverter> {};
template <>
struct ConverterFor<JobHeaderData, Data> : OfferedConverter<DisallowedConverter<JobHeaderData, Data>> {};
template <>
struct ConverterFor<JobFooterData, Data> : OfferedConverter<DisallowedConverter<JobFooterData, Data>> {};
template <>
struct ConverterFor<RunHeaderData, Data> : OfferedConverter<DisallowedConverter<RunHeaderData, Data>> {};
template <>
struct ConverterFor<RunFooterData, Data> : OfferedConverter<DisallowedConverter<RunFooterData, Data>> {};
template <>
struct ConverterFor<ImageData, Data> : OfferedConverter<DisallowedConverter<ImageData, Data>> {};
template <>
struct ConverterFor<Data, Json::Value> : OfferedConverter<CppJsonSpillConverter> {};

/** The one way to ask for a conversion: names the two types and gets a new
 *  object, without choosing a converter. Stateless. */
class ConverterFactory {
 public:
  /** Converts `input` with a converter created for this call alone and
   *  returns a new object that the caller owns; the input stays the
   *  caller's. A null input throws NullInputException under the converter's
   *  name; whatever the conversion throws passes through unchanged. Only the
   *  pairs of ConverterFor compile. The PyObject pair needs the interpreter
   *  lock. */
  template <typename In, typename Out>
  Out* convert(const In* input) const {
    static_assert(ConverterFor<In, Out>::offered,
                  "ConverterFactory::convert<In, Out>: no converter for this pair of types. Offered: "
                  "PyObject, std::string, Json::Value, Data, JobHeaderData, JobFooterData, RunHeaderData, "
                  "RunFooterData, ImageData -> Data; Data -> Json::Value");
    if constexpr (ConverterFor<In, Out>::offered) {
      const std::unique_ptr<const IConverter<In, Out>> converter(new typename ConverterFor<In, Out>::type());
      return converter->convert(input);
    }
  }
};

}  // namespace KELM

#endif
