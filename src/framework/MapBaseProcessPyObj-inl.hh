#ifndef KELM_FRAMEWORK_MAPBASEPROCESSPYOBJ_INL_HH
#define KELM_FRAMEWORK_MAPBASEPROCESSPYOBJ_INL_HH

#include <Python.h>

#include <exception>
#include <memory>
#include <string>

#include <json/value.h>

#include "conversion/ConverterFactory.hh"
#include "conversion/PyErrorPending.hh"
#include "conversion/PyObjectWrapper.hh"
#include "conversion/PyReference.hh"
#include "core/Exception.hh"
#include "services/SpillFailureRecord.hh"

namespace KELM {

namespace MapBasePythonInput {

/** A new T converted from whatever representation `py_input` holds.
 *  The unwrapped value is released as soon as its conversion has ended,
 *  whether the conversion returned or threw. Throws Exceptions::Exception
 *  when `py_input` unwraps to nothing ("Failed to do the lazy conversion:
 *  " and the reason); the refused record types throw from the factory. */
template <typename T>
T* ConvertPythonInput(PyObject* py_input) {
  PyObject* dict = nullptr;
  std::string* text = nullptr;
  Json::Value* json = nullptr;
  Data* data = nullptr;
  JobHeaderData* job_header = nullptr;
  JobFooterData* job_footer = nullptr;
  RunHeaderData* run_header = nullptr;
  RunFooterData* run_footer = nullptr;
  ImageData* image = nullptr;
  PyObjectWrapper::lazy_unwrap(py_input, &dict, &text, &json, &data, &job_header, &job_footer, &run_header, &run_footer,
                               &image);
  // lazy_unwrap fills nothing when it throws; from here on what it filled
  // is released on every path.
  const PyReference dict_owner(dict);
  const std::unique_ptr<std::string> text_owner(text);
  const std::unique_ptr<Json::Value> json_owner(json);
  const std::unique_ptr<Data> data_owner(data);
  const std::unique_ptr<JobHeaderData> job_header_owner(job_header);
  const std::unique_ptr<JobFooterData> job_footer_owner(job_footer);
  const std::unique_ptr<RunHeaderData> run_header_owner(run_header);
  const std::unique_ptr<RunFooterData> run_footer_owner(run_footer);
  const std::unique_ptr<ImageData> image_owner(image);

  const ConverterFactory factory;
  if (dict) return factory.convert<PyObject, T>(dict);
  if (text) return factory.convert<std::string, T>(text);
  if (json) return factory.convert<Json::Value, T>(json);
  if (data) return factory.convert<Data, T>(data);
  if (job_header) return factory.convert<JobHeaderData, T>(job_header);
  if (job_footer) return factory.convert<JobFooterData, T>(job_footer);
  if (run_header) return factory.convert<RunHeaderData, T>(run_header);
  if (run_footer) return factory.convert<RunFooterData, T>(run_footer);
  if (image) return factory.convert<ImageData, T>(image);
  throw Exceptions::Exception(Exceptions::recoverable,
                              "Failed to do the lazy conversion: " + PyObjectWrapper::why_not_unwrapped(py_input),
                              "PyObjectWrapper::unwrap_pyobject");
}

}  // namespace MapBasePythonInput

template <typename T>
PyObject* MapBase<T>::process_pyobj(PyObject* py_input) const {
  std::unique_ptr<T> data;
  // HandleException replaces the spill (deleting the old one) or throws,
  // having deleted it already.
  const auto record_failure = [&](std::exception& exc) {
    T* spill = data.release();
    HandleException(&spill, &exc, GetClassName());
    data.reset(spill);
  };
  try {
    data.reset(MapBasePythonInput::ConvertPythonInput<T>(py_input));
    _process(data.get());
  } catch (const PyErrorPending&) {
    // The user's Ctrl-C (or an exhausted memory), set in Python: no error
    // record, it goes back to the caller as it is.
    throw;
  } catch (std::exception&) {
    // A framework exception's stack trace goes to the log first.
    RecordCaughtFailure(record_failure);
  } catch (...) {
    data.reset();
    throw Exceptions::Exception(Exceptions::recoverable, GetClassName() + " threw an unhandled exception",
                                "MapBase::process_pyobj");
  }
  PyObject* proxy = PyObjectWrapper::wrap_root_object_proxy<T>(data.get(), "KELM::Data");
  // The proxy owns the spill from here on.
  static_cast<void>(data.release());
  return proxy;
}

}  // namespace KELM

#endif
